// The processes that use a shared bus object: what /proc says of a process,
// the processes that have a file mapped or open, the mark each board puts on
// the object it uses, and the holder of a file lock.
#include "sim/board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sim/board_internal.h"
#include "sim/sim.h"

namespace board_impl {

// ----- Processes -----

// The state letter of a process in /proc (R, S, D, T, t, Z, X...), 0 if unknown.
char proc_state(int32_t pid) {
    char path[32], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *state = strrchr(buf, ')'); // the state follows the command name
    return state && state[1] == ' ' ? state[2] : 0;
}

static bool proc_stopped(int32_t pid) {
    char st = proc_state(pid);
    return st == 'T' || st == 't';
}

// A process's command name, in parentheses, or "" if unknown.
static std::string proc_comm(int32_t pid) {
    char path[32], buf[64];
    snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    while (n > 0 && buf[n - 1] == '\n')
        n--;
    return " (" + std::string(buf, n) + ")";
}

std::string describe_process(int32_t pid) {
    return "process " + std::to_string(pid) + proc_comm(pid) +
           (proc_stopped(pid) ? ", which is stopped" : "");
}

// For each of some files, the processes other than this one that have it
// mapped or open, found in one pass over /proc (only the user's own
// processes can be seen there).
FileUsers users_of_files(const std::set<FileKey> &files) {
    FileUsers found;
    DIR *d = opendir("/proc");
    if (!d || files.empty()) {
        if (d) closedir(d);
        return found;
    }
    int32_t self = int32_t(getpid());
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        std::set<FileKey> uses;
        std::string dir = "/proc/" + std::string(e->d_name);
        if (FILE *f = fopen((dir + "/maps").c_str(), "re")) {
            char line[512];
            while (fgets(line, sizeof line, f)) {
                unsigned maj, min;
                unsigned long long ino;
                if (sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &ino) != 3 || ino == 0)
                    continue;
                FileKey key{makedev(maj, min), ino_t(ino)};
                if (files.count(key)) uses.insert(key);
            }
            fclose(f);
        }
        if (DIR *fds = opendir((dir + "/fd").c_str())) {
            while (struct dirent *fe = readdir(fds)) {
                struct stat st;
                if (fe->d_name[0] == '.') continue;
                if (stat((dir + "/fd/" + fe->d_name).c_str(), &st) == 0 &&
                    files.count({st.st_dev, st.st_ino}))
                    uses.insert({st.st_dev, st.st_ino});
            }
            closedir(fds);
        }
        for (auto &key : uses)
            found[key].push_back(int32_t(pid));
    }
    closedir(d);
    return found;
}

std::vector<int32_t> users_of(const struct stat &file) {
    FileKey key{file.st_dev, file.st_ino};
    return users_of_files({key})[key];
}

// The bus object's file, once it is open: what a process that uses it has
// mapped, and the descriptor that asks for the marks on it.
dev_t object_dev;
ino_t object_ino;
int object_fd = -1;

// Every board marks the object it uses with a read lock of one byte at its
// process ID's offset, far past the end of the object. The kernel drops the
// mark when the process ends, and any process can ask whether another one
// holds it, also one of another user or in another PID namespace.
constexpr off_t MARK_BASE = off_t(SIM_MARK_OFFSET);

bool mark_object(int fd) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = MARK_BASE + getpid();
    fl.l_len = 1;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

static bool holds_mark(int32_t pid) {
    if (object_fd < 0 || pid <= 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK; // conflicts with the mark, if it is there
    fl.l_whence = SEEK_SET;
    fl.l_start = MARK_BASE + pid;
    fl.l_len = 1;
    return fcntl(object_fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid == pid;
}

// Whether a process uses the bus object: it holds the mark, or it has the
// object mapped (a process that maps it without being a board, such as a
// debugger's helper). A live process that does neither cannot be inside the
// bus lock, nor run a board on it: its process ID was reused after a program
// died, or written there by something else. Mappings that cannot be read
// (another user's process) are not taken as a use.
bool uses_object(int32_t pid) {
    if (holds_mark(pid)) return true;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/maps", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char line[512];
    bool uses = false;
    while (!uses && fgets(line, sizeof line, f)) {
        unsigned maj, min;
        unsigned long long ino;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &ino) == 3 && ino == object_ino &&
            makedev(maj, min) == object_dev)
            uses = true;
    }
    fclose(f);
    return uses;
}

std::string pid_list(const std::vector<int32_t> &pids) {
    std::string s;
    for (int32_t p : pids)
        s += (s.empty() ? "" : ", ") + std::to_string(p);
    return s;
}

// The process holding a file lock on a file, from /proc/locks; 0 if none found.
int32_t flock_holder(const struct stat &file) {
    FILE *f = fopen("/proc/locks", "re");
    if (!f) return 0;
    char line[256];
    int32_t holder = 0;
    while (!holder && fgets(line, sizeof line, f)) {
        char kind[16];
        int pid;
        unsigned maj, min;
        unsigned long long ino;
        if (strstr(line, "->")) continue; // a waiter, not a holder
        if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &maj, &min, &ino) == 5 &&
            ino == file.st_ino && makedev(maj, min) == file.st_dev && pid > 0)
            holder = pid;
    }
    fclose(f);
    return holder;
}

} // namespace board_impl
