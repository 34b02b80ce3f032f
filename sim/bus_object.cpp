// The shared bus object: the processes that use it (from /proc), the checks
// of an object found at a bus's name and of its contents, making and mapping
// it, and finding and removing the user's buses.
#include "sim/board.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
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

// The processes other than this one that have a file mapped or open, found
// in /proc (only the user's own processes can be seen there).
using FileKey = std::pair<dev_t, ino_t>;
using FileUsers = std::map<FileKey, std::vector<int32_t>>;

// For each of some files, the processes other than this one that have it
// mapped or open, found in one pass over /proc (only the user's own
// processes can be seen there).
static FileUsers users_of_files(const std::set<FileKey> &files) {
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

static std::vector<int32_t> users_of(const struct stat &file) {
    FileKey key{file.st_dev, file.st_ino};
    return users_of_files({key})[key];
}

// The mapping of the bus object, and what is said if its file loses the
// memory behind it.
static uint8_t *volatile map_base;
static char lost_message[400];

// The bus object's file, once it is open: what a process that uses it has
// mapped, and the descriptor that asks for the marks on it.
static dev_t object_dev;
static ino_t object_ino;
static int object_fd = -1;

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

static std::string pid_list(const std::vector<int32_t> &pids) {
    std::string s;
    for (int32_t p : pids)
        s += (s.empty() ? "" : ", ") + std::to_string(p);
    return s;
}

// The process holding a file lock on a file, from /proc/locks; 0 if none found.
static int32_t flock_holder(const struct stat &file) {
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

// ----- Checks of a shared bus object -----

static bool valid_phase(uint8_t ph) {
    return ph <= PH_STATUS || ph == PH_MSG_OUT || ph == PH_MSG_IN;
}

static bool chip_valid(const Chip &c) {
    return c.fifo_head < 16 && c.fifo_n <= 16 && c.role <= ROLE_TARG && c.act <= CA_T_RESELECT &&
           c.latched_phase < 8 && c.int_pending <= 1 && c.pending_sel <= 1 && c.cmd_len <= 16 &&
           c.held_n <= HELD_INTS;
}

// What is wrong in the contents of a bus object, or nullptr when every
// slot, index, phase and state in it is one the simulation can be in. With
// `whole`, also that a connection joins two devices that are on the bus (a
// program killed while it held the lock may leave one half made, which
// freeing its slots mends: so this part is checked after that).
const char *sim_problem(const Sim &s, bool whole) {
    const BusState &b = s.bus;
    if (s.waiting > 1) return "a waiting flag that is neither 0 nor 1";
    for (int k = 0; k < SIM_SLOTS; k++) {
        const Slot &sl = s.slot[k];
        if (sl.kind > SLOT_PEER) return "a device slot of unknown kind";
        if ((s.tracers >> k & 1) && sl.kind != SLOT_BOARD) return "a trace flag of no board";
        if (sl.kind != SLOT_FREE && sl.owner <= 0) return "a device slot with no process";
        if (sl.kind == SLOT_BOARD && !chip_valid(sl.chip)) return "a board in an undefined state";
        if (sl.kind == SLOT_PEER && !peer_valid(sl.peer)) return "a peer in an undefined state";
    }
    if (b.busy > 1 || b.atn > 1 || b.req > 1 || b.ack_hold > 1 || b.parity_bad > 1)
        return "bus signals that are neither 0 nor 1";
    if (!valid_phase(b.phase)) return "an undefined bus phase";
    if (b.init < -1 || b.init >= SIM_SLOTS || b.targ < -1 || b.targ >= SIM_SLOTS)
        return "a connection to a slot out of range";
    if (whole && b.busy &&
        (b.init < 0 || b.targ < 0 || b.init == b.targ || s.slot[b.init].kind != SLOT_BOARD ||
         s.slot[b.targ].kind == SLOT_FREE))
        return "a connection between devices that are not on the bus";
    return nullptr;
}

// ----- Making and mapping a shared bus object -----

void init_sim(Sim *s) {
    memset(static_cast<void *>(s), 0, offsetof(Sim, mem));
    s->bus.init = -1;
    s->bus.targ = -1;
    s->version = SIM_VERSION;
    s->magic = SIM_MAGIC;
}

static const char SHM_DIR[] = "/dev/shm/";

static std::string bus_prefix() {
    return "v16test-" + std::to_string(getuid()) + "-";
}

static std::string bus_file(const std::string &name) {
    return SHM_DIR + bus_prefix() + name;
}

// Takes the object's file lock, waiting at most START_WAIT_NS.
bool lock_file(int fd, const struct stat &st, const std::string &what, std::string *err) {
    uint64_t start = sim_real_ns();
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *err = "cannot lock " + what + ": " + strerror(errno);
            return false;
        }
        if (sim_real_ns() - start > START_WAIT_NS) {
            int32_t holder = flock_holder(st);
            *err = what + " has been locked for over a second by " +
                   (holder ? describe_process(holder) : std::string("another process")) +
                   "; end that process, or try again";
            return false;
        }
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// The refusal of an object found at a bus's name: names it, says what was
// found and how to remove it.
static std::string refusal(const std::string &name, const std::string &file,
                           const std::string &found, const struct stat *st) {
    std::string msg = "bus '" + name + "' (" + file + ") " + found;
    if (st && st->st_uid != getuid())
        return msg + "\n  it belongs to user " + std::to_string(st->st_uid) +
               ": only that user or the administrator can remove it";
    std::vector<int32_t> users;
    if (st) users = users_of(*st);
    if (!users.empty()) msg += "\n  processes using it: " + pid_list(users);
    msg += "\n  remove it with: v16test --bus " + name + " --remove";
    if (!users.empty()) msg += " (once they have ended)";
    return msg;
}

static std::string describe_errno_open(int e) {
    if (e == ELOOP) return "is a symbolic link";
    if (e == EISDIR) return "is a directory";
    return std::string("cannot be opened: ") + strerror(e);
}

// Reserves the memory of the hardware part of a bus object (the slots, the
// boards' memory): a full memory is then a refusal at start-up, not a SIGBUS
// at the first touch. The file's size is never changed by it, so an object
// truncated from outside stays truncated for every board that looks.
// Returns 0, or -1 with errno set.
static int reserve_hardware(int fd) {
    int r = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(SIM_STORE_OFFSET));
    return r != 0 && errno == EOPNOTSUPP ? 0 : r;
}

// Makes a new bus object at `file`: an unnamed file is sized, initialised and
// locked first, and then given the name in one step, so that a bus object
// found at a name is always a whole one. Returns the descriptor, -1 with *err
// set, or -1 with *err empty when another program made the name first.
static int create_shared(const std::string &name, const std::string &file, std::string *err) {
    int fd = open(SHM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string tmp;
    if (fd < 0) { // no unnamed files here: a private name first
        tmp = file + ".new-" + std::to_string(getpid());
        fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        *err = "cannot create bus '" + name + "': " + strerror(errno);
        return -1;
    }
    void *p = MAP_FAILED;
    const char *step = "";
    if (fchmod(fd, 0600) == 0 && flock(fd, LOCK_EX) == 0) {
        if (ftruncate(fd, off_t(SIM_BUS_BYTES)) != 0)
            step = "size";
        else if (reserve_hardware(fd) != 0)
            step = "memory";
        else
            p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
        int e = errno;
        *err = "cannot make bus '" + name + "': " + strerror(e);
        if (step[0] == 's')
            *err += " (the bus is a sparse file of " + std::to_string(SIM_BUS_BYTES) +
                    " bytes: the file size limit, ulimit -f, must allow that)";
        else if (step[0] == 'm')
            *err = "cannot make bus '" + name + "': no room for its " +
                   std::to_string(SIM_STORE_OFFSET >> 10) + " KiB in " + SHM_DIR + " (" +
                   strerror(e) + ")";
        if (!tmp.empty()) unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    init_sim(static_cast<Sim *>(p));
    munmap(p, sizeof(Sim));
    int r;
    if (tmp.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        r = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        r = link(tmp.c_str(), file.c_str());
        unlink(tmp.c_str());
    }
    if (r != 0) {
        int e = errno;
        close(fd);
        if (e != EEXIST) *err = "cannot make bus '" + name + "': " + strerror(e);
        return -1;
    }
    return fd;
}

// Maps the shared bus, creating it if needed, after checking the object found
// at its name: a regular file of this user's, open to no one else, of the
// size, magic number and layout version of this program's, whose contents
// pass sim_problem, whose lock is free or held by a member. Returns with the
// object's file lock held, so that joining (which claims a slot) and the last
// board's leaving (which removes the object) never overlap, and with the
// hardware lock held.
Sim *map_shared(const std::string &name, std::string *err) {
    std::string file = bus_file(name);
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            err->clear();
            fd = create_shared(name, file, err);
            if (fd < 0 && err->empty()) continue; // made by another program meanwhile
            if (fd < 0) return nullptr;
        } else if (fd < 0) {
            int e = errno;
            struct stat st;
            bool seen = lstat(file.c_str(), &st) == 0;
            *err = refusal(name, file, describe_errno_open(e), seen ? &st : nullptr);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            *err = "cannot examine bus '" + name + "': " + strerror(errno);
            close(fd);
            return nullptr;
        }
        std::string found;
        if (!S_ISREG(st.st_mode))
            found = S_ISFIFO(st.st_mode) ? "is a FIFO" : "is not a regular file";
        else if (st.st_uid != getuid())
            found = "is not this user's";
        else if (st.st_mode & 077) {
            char mode[16];
            snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            found = std::string("is open to other users (mode ") + mode + ")";
        }
        if (!found.empty()) {
            close(fd);
            *err = refusal(name, file, found, &st);
            return nullptr;
        }
        if (!lock_file(fd, st, "bus '" + name + "' (" + file + ")", err)) {
            close(fd);
            return nullptr;
        }
        // The last board may have removed the object while we waited for
        // the lock: then open the name again.
        struct stat now;
        if (stat(file.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
            fstat(fd, &st) != 0) {
            close(fd);
            continue;
        }
        mark_object(fd); // before this program can hold the bus lock
        if (uint64_t(st.st_size) != SIM_BUS_BYTES) {
            close(fd);
            *err = refusal(name, file,
                           "has " + std::to_string(st.st_size) + " bytes, not the " +
                               std::to_string(SIM_BUS_BYTES) + " of a bus of this program",
                           &st);
            return nullptr;
        }
        if (reserve_hardware(fd) != 0) {
            int e = errno;
            close(fd);
            *err = "cannot join bus '" + name + "' (" + file + "): no room for its hardware in " +
                   SHM_DIR + " (" + strerror(e) + ")";
            return nullptr;
        }
        void *p =
            mmap(nullptr, SIM_BUS_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (p == MAP_FAILED) {
            *err = "cannot map bus '" + name + "': " + strerror(errno);
            close(fd);
            return nullptr;
        }
        Sim *s = static_cast<Sim *>(p);
        snprintf(lost_message, sizeof lost_message,
                 "\nv16test: bus '%s' (%s) lost its memory while in use (its file was truncated): "
                 "this board leaves it\n",
                 name.c_str(), file.c_str());
        map_base = static_cast<uint8_t *>(p);
        auto refuse = [&](const std::string &what) -> Sim * {
            map_base = nullptr;
            munmap(p, SIM_BUS_BYTES);
            close(fd);
            object_fd = -1;
            *err = refusal(name, file, what, &st);
            return nullptr;
        };
        if (s->magic != SIM_MAGIC) return refuse("is not a bus (wrong magic number)");
        if (s->version != SIM_VERSION)
            return refuse("has layout version " + std::to_string(s->version) +
                          ", this program uses " + std::to_string(SIM_VERSION) +
                          " (a bus of another build of v16test)");
        // A lock holder that is alive but on no slot is no program of this
        // bus: joining and leaving programs hold the file lock, which this
        // one has now. Taken over only when no other process uses the object.
        sim = s;
        shared = true;
        int32_t holder = __atomic_load_n(&s->lock_owner, __ATOMIC_RELAXED);
        object_dev = st.st_dev;
        object_ino = st.st_ino;
        object_fd = fd;
        if (holder != 0 && (holder == my_pid || (alive(holder) && !uses_object(holder))))
            __atomic_compare_exchange_n(&s->lock_owner, &holder, 0, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED); // a stale holder
        else if (holder != 0 && alive(holder) && !member(holder))
            return refuse("is locked by " + describe_process(holder) + ", which is not on the bus");
        if (!lock_within(START_WAIT_NS, false)) {
            holder = __atomic_load_n(&s->lock_owner, __ATOMIC_RELAXED);
            return refuse("has been held for over a second by " + describe_process(holder) +
                          "; end or continue that process, or try again");
        }
        const char *what = sim_problem(*s, false);
        if (!what) {
            sweep_dead(true);
            what = sim_problem(*s, true);
        }
        if (what) {
            unlock();
            return refuse(std::string("is damaged: it holds ") + what);
        }
        shm_fd = fd;
        shm_file = file;
        peer_store_attach(reinterpret_cast<uint8_t *>(p) + SIM_STORE_OFFSET, fd, SIM_STORE_OFFSET);
        return s;
    }
    *err = "bus '" + name + "' keeps being made and removed; try again";
    return nullptr;
}

void unlock_shared() {
    if (shm_fd >= 0) flock(shm_fd, LOCK_UN);
}

// Lets go of the shared object: removes it when `empty` (the file lock is
// held), unlocks and closes it.
// Whether the object this board mapped is still the file at the bus's name
// (the same device and inode): a user may have removed it, or moved another
// file over it.
static bool at_its_name() {
    struct stat st;
    return stat(shm_file.c_str(), &st) == 0 && st.st_dev == object_dev && st.st_ino == object_ino;
}

void check_object_name() {
    static bool said;
    if (said || shm_fd < 0 || at_its_name()) return;
    said = true;
    fprintf(stderr,
            "\nv16test: bus '%s' is no longer the file %s (it was removed or replaced): "
            "this board stays on its bus, but boards that join '%s' now are on another bus\n",
            bus_name.c_str(), shm_file.c_str(), bus_name.c_str());
}

void detach_shared(bool empty) {
    if (shm_fd < 0) return;
    // The last board takes the bus away: the object it mapped, never a file
    // that has taken its name since.
    if (empty && at_its_name()) unlink(shm_file.c_str());
    flock(shm_fd, LOCK_UN);
    close(shm_fd);
    shm_fd = -1;
    object_fd = -1;
}

// ----- Finding and removing buses -----

// What a program sees of a bus object: its size, whether it is a bus of this
// version, and the processes on it or using it.
struct BusInfo {
    struct stat st;
    std::string kind;           // "" for a bus of this program, else what it is
    std::vector<int32_t> users; // live processes on it or with it mapped or open
};

// `users` holds the users of the files looked at; when null, they are found.
static BusInfo examine(const std::string &file, FileUsers *users = nullptr) {
    BusInfo info;
    if (lstat(file.c_str(), &info.st) != 0) {
        info.kind = "gone";
        return info;
    }
    if (S_ISLNK(info.st.st_mode)) {
        info.kind = "a symbolic link";
        return info;
    }
    if (!S_ISREG(info.st.st_mode))
        info.kind = S_ISFIFO(info.st.st_mode) ? "a FIFO" : "not a file";
    else if (uint64_t(info.st.st_size) != SIM_BUS_BYTES)
        info.kind = "not a bus of this program (" + std::to_string(info.st.st_size) + " bytes)";
    info.users = users ? (*users)[{info.st.st_dev, info.st.st_ino}] : users_of(info.st);
    if (!info.kind.empty()) return info;
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(Sim), PROT_READ, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    if (p == MAP_FAILED) {
        info.kind = "unreadable";
        return info;
    }
    const Sim *s = static_cast<const Sim *>(p);
    if (s->magic != SIM_MAGIC || s->version != SIM_VERSION)
        info.kind = "not a bus of this program (magic or layout version)";
    else
        for (int k = 0; k < SIM_SLOTS; k++) {
            int32_t owner = s->slot[k].owner;
            if (s->slot[k].kind != SLOT_FREE && owner > 0 && alive(owner) &&
                std::find(info.users.begin(), info.users.end(), owner) == info.users.end())
                info.users.push_back(owner);
        }
    munmap(p, sizeof(Sim));
    return info;
}

// The memory a bus object takes (its peers' store is sparse: far smaller than
// its length).
static std::string size_text(const struct stat &st) {
    off_t n = off_t(st.st_blocks) * 512;
    char buf[32];
    if (n >= 1000000)
        snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
    else
        snprintf(buf, sizeof buf, "%lld bytes", (long long)n);
    return buf;
}

} // namespace board_impl

using namespace board_impl;

bool board_memory_fault(void *addr) {
    static volatile sig_atomic_t said;
    auto *a = static_cast<uint8_t *>(addr);
    if (!map_base || a < map_base || a >= map_base + SIM_BUS_BYTES) return false;
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t(4095));
    if (mmap(page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        return false;
    lost = 1;
    if (!said) {
        said = 1;
        ssize_t w = write(STDERR_FILENO, lost_message, strlen(lost_message));
        (void)w;
    }
    return true;
}

bool board_bus_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 32) return false;
    for (char ch : name)
        if (!(isalnum((unsigned char)ch) || ch == '-' || ch == '_')) return false;
    return true;
}

int board_list_buses(FILE *out) {
    DIR *d = opendir(SHM_DIR);
    if (!d) {
        fprintf(stderr, "v16test: cannot read %s: %s\n", SHM_DIR, strerror(errno));
        return 1;
    }
    std::string prefix = bus_prefix();
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) == 0 && board_bus_name_ok(n.substr(prefix.size())))
            names.push_back(n.substr(prefix.size()));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names.empty()) fprintf(out, "no shared buses of user %u\n", unsigned(getuid()));
    std::set<FileKey> files;
    for (auto &n : names) {
        struct stat st;
        if (lstat(bus_file(n).c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
    }
    FileUsers users = users_of_files(files); // one look through /proc for all of them
    for (auto &n : names) {
        BusInfo info = examine(bus_file(n), &users);
        if (info.kind == "gone") continue;
        std::string what =
            info.users.empty()
                ? "no program uses it: remove it with v16test --bus " + n + " --remove"
                : "used by " + pid_list(info.users);
        if (!info.kind.empty()) what = info.kind + "; " + what;
        fprintf(out, "%-32s %10s  %s\n", n.c_str(), size_text(info.st).c_str(), what.c_str());
    }
    return 0;
}

int board_remove_bus(const std::string &name) {
    std::string file = bus_file(name);
    BusInfo info = examine(file);
    if (info.kind == "gone") {
        fprintf(stderr, "v16test: there is no bus '%s' (%s)\n", name.c_str(), file.c_str());
        return 1;
    }
    if (info.st.st_uid != getuid()) {
        fprintf(stderr, "v16test: bus '%s' (%s) belongs to user %u: not removed\n", name.c_str(),
                file.c_str(), unsigned(info.st.st_uid));
        return 2;
    }
    // Joining programs hold the object's file lock: taken, so that no one
    // joins while it goes.
    int fd = -1;
    if (S_ISREG(info.st.st_mode)) {
        fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::string err;
        if (fd >= 0 && !lock_file(fd, info.st, "bus '" + name + "' (" + file + ")", &err)) {
            fprintf(stderr, "v16test: %s\n", err.c_str());
            close(fd);
            return 2;
        }
        info = examine(file);
    }
    if (!info.users.empty()) {
        fprintf(stderr, "v16test: bus '%s' (%s) is in use by %s %s: not removed\n", name.c_str(),
                file.c_str(), info.users.size() > 1 ? "processes" : "process",
                pid_list(info.users).c_str());
        if (fd >= 0) close(fd);
        return 2;
    }
    int r = S_ISDIR(info.st.st_mode) ? rmdir(file.c_str()) : unlink(file.c_str());
    int e = errno;
    if (fd >= 0) close(fd);
    if (r != 0) {
        fprintf(stderr, "v16test: cannot remove %s: %s\n", file.c_str(), strerror(e));
        return 2;
    }
    printf("removed bus '%s' (%s, %s)\n", name.c_str(), file.c_str(), size_text(info.st).c_str());
    return 0;
}
