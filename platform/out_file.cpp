// The files the program writes, checked at start-up and written safely (see
// platform/out_file.h).
#include "platform/out_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "platform/console.h"

namespace {

// ===== One file the run writes =====

struct OutFile {
    std::string option, what, path; // "--json", "the report", as given
    int dir = -1;                   // the folder that holds it (O_PATH), for a file renamed in
    std::string name;               // its name in that folder, every symlink followed
    int in_place = -1;              // a device or FIFO, open from start-up; -1 once written
    bool has_place = false;         // written in place (else renamed in)
    dev_t dev = 0;                  // what it is: the object found, or the folder
    ino_t ino = 0;                  //   for a name that did not exist
    bool fresh = false;             // no file at the name at start-up
    int stream = -1;                // a streamed file's temporary file, until finished
    std::string temp;               // its name where it has one (no O_TMPFILE); else ""
    bool finished = false, finish_ok = true;
};

std::vector<OutFile> files;

OutFile *find(const std::string &path) {
    for (OutFile &f : files)
        if (f.path == path) return &f;
    return nullptr;
}

std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

// A name no one can guess, for a file of this program's own in a folder that
// others may write: a link made to it, or a file created with O_EXCL, fails
// when anything is there, so a planted name is never used.
std::string random_name() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    ssize_t n;
    do
        n = getrandom(bytes, sizeof bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof bytes)) {
        // A kernel without getrandom: the clock and the process, harder to
        // guess than a counter; O_EXCL still keeps a planted name unused.
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        for (size_t k = 0; k < sizeof bytes; k++)
            bytes[k] = (unsigned char)((t.tv_nsec >> (k % 4 * 8)) ^ (getpid() >> (k % 3 * 8)) ^ k);
    }
    std::string s = ".v16test-";
    for (unsigned char b : bytes)
        s += digits[b % (sizeof digits - 1)];
    return s;
}

// ===== Finding the file: every symlink followed, none that was planted =====

// Whether something at a name in `dir` was planted by another user: the
// folder is sticky and every user may write it, and the thing belongs
// neither to this user nor to the folder's owner. The kernel's rule for
// following symlinks and for opening FIFOs and files there, applied always.
bool planted(int dir, const struct stat &st) {
    struct stat d;
    if (fstat(dir, &d) != 0) return false;
    bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return shared && st.st_uid != d.st_uid && st.st_uid != geteuid();
}

const char *kind(mode_t m) {
    if (S_ISLNK(m)) return "symlink";
    if (S_ISFIFO(m)) return "FIFO";
    if (S_ISCHR(m) || S_ISBLK(m)) return "device";
    if (S_ISSOCK(m)) return "socket";
    return "file";
}

std::string planted_text(const struct stat &st) {
    return std::string("it is a ") + kind(st.st_mode) + " of another user (uid " +
           std::to_string(st.st_uid) + ") in a folder that every user may write: not " +
           (S_ISLNK(st.st_mode) ? "followed" : "written");
}

bool on_proc(int dir) {
    struct statfs s;
    return fstatfs(dir, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

std::deque<std::string> parts_of(const std::string &path) {
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

struct Found {
    int dir = -1;     // the folder holding the last name (O_PATH)
    std::string name; // the last name
    bool exists = false;
    struct stat st;  // what is there, not followed
    int opened = -1; // the object itself (O_PATH), when a link of /proc named it
};

// Walks `path` a name at a time from a folder held open, as the kernel
// would, but looks at every symlink before following it. Returns "" with
// the last folder and name in *f, else why the path cannot be used.
std::string walk(const std::string &path, Found *f) {
    std::deque<std::string> parts = parts_of(path);
    if (path.back() == '/') return "it names a folder";
    int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return strerror(errno);
    int links = 0;
    auto fail = [&](const std::string &why) {
        close(dir);
        return why;
    };
    while (!parts.empty()) {
        std::string part = parts.front();
        parts.pop_front();
        bool last = parts.empty();
        struct stat st;
        if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                f->dir = dir;
                f->name = part;
                return "";
            }
            return fail(errno == ENOENT ? "no such folder" : strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (planted(dir, st)) return fail(planted_text(st));
            if (++links > 40) return fail(strerror(ELOOP));
            if (on_proc(dir)) {
                // A link of /proc (/dev/stdout leads to /proc/self/fd/1)
                // names an open file, not a path: the kernel follows it.
                int o = openat(dir, part.c_str(), O_PATH | O_CLOEXEC);
                if (o < 0 || fstat(o, &st) != 0) return fail(strerror(errno));
                if (last) {
                    f->dir = dir;
                    f->name = part;
                    f->exists = true;
                    f->st = st;
                    f->opened = o;
                    return "";
                }
                close(dir);
                dir = o;
                if (!S_ISDIR(st.st_mode)) return fail(strerror(ENOTDIR));
                continue;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(dir, part.c_str(), target, sizeof target);
            if (n <= 0 || size_t(n) == sizeof target)
                return fail(strerror(n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG));
            std::string to(target, size_t(n));
            std::deque<std::string> more = parts_of(to);
            parts.insert(parts.begin(), more.begin(), more.end());
            if (to[0] == '/') {
                close(dir);
                dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (dir < 0) return strerror(errno);
            }
            if (parts.empty()) return fail("it is a folder"); // a link to "/"
            continue;
        }
        if (last) {
            f->dir = dir;
            f->name = part;
            f->exists = true;
            f->st = st;
            return "";
        }
        if (!S_ISDIR(st.st_mode)) return fail(strerror(ENOTDIR));
        int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(strerror(errno));
        close(dir);
        dir = next;
    }
    return fail("it is a folder"); // "/", "." or "a/.."
}

// ===== Making and placing a file =====

// A new file of this program's own in `dir`: unnamed (O_TMPFILE), or where
// the file system cannot make one, at a random name (in *temp) made with
// O_EXCL. Mode 0666 less the umask. -1 with errno on failure.
int make_temp(int dir, std::string *temp) {
    temp->clear();
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    for (int tries = 0; tries < 16; tries++) {
        *temp = random_name();
        fd = openat(dir, temp->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) temp->clear();
    return fd;
}

// Named temporary files not yet renamed in: removed however the program ends
// while it can still run code.
void remove_temps() {
    for (OutFile &f : files)
        if (!f.temp.empty() && f.dir >= 0) unlinkat(f.dir, f.temp.c_str(), 0);
}

// The file being replaced keeps its owner and mode; something another user
// put at the name since start-up is not replaced.
bool keep_owner_and_mode(const OutFile &f, int fd, std::string *why) {
    struct stat st;
    if (fstatat(f.dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (planted(f.dir, st)) {
        *why = "another user (uid " + std::to_string(st.st_uid) + ") put a " + kind(st.st_mode) +
               " there during the run, in a folder that every user may write: not replaced";
        errno = EPERM;
        return false;
    }
    if (!S_ISREG(st.st_mode)) return true;
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
        // As root the owner too; else the group, where this user is in it.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, uid_t(-1), st.st_gid) != 0)
            errno = 0; // neither: the new file stays this user's
    }
    // Its permissions; not set-user or set-group-ID, which the kernel too
    // takes from a file that someone else writes.
    return fchmod(fd, st.st_mode & 0777) == 0;
}

// Gives the file open at `fd` (made by make_temp) the file's name, replacing
// what is there in one step.
bool place(const OutFile &f, int fd, const std::string &temp) {
    if (!temp.empty()) return renameat(f.dir, temp.c_str(), f.dir, f.name.c_str()) == 0;
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    auto link_as = [&](const std::string &name) {
        if (linkat(fd, "", f.dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        // Without the capability that AT_EMPTY_PATH needs: through /proc.
        return errno == ENOENT &&
               linkat(AT_FDCWD, proc, f.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    struct stat st;
    if (fstatat(f.dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (link_as(f.name)) return true; // a new name: linked in at once
        if (errno != EEXIST) return false;
    }
    // A link cannot replace a name: linked at a random one, renamed over it.
    for (int tries = 0; tries < 16; tries++) {
        std::string name = random_name();
        if (link_as(name)) {
            if (renameat(f.dir, name.c_str(), f.dir, f.name.c_str()) == 0) return true;
            int e = errno;
            unlinkat(f.dir, name.c_str(), 0);
            errno = e;
            return false;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR && !con_output_cut()) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

void say_cannot(const OutFile &f, int err, const std::string &why = "") {
    fprintf(stderr, "v16test: cannot write %s %s: %s\n", f.what.c_str(), quoted(f.path).c_str(),
            why.empty() ? strerror(err) : why.c_str());
}

// Opens a device or FIFO where it is, without waiting for a FIFO's reader.
std::string open_in_place(OutFile &f, const Found &at) {
    int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd;
    if (at.opened >= 0) {
        char proc[40];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", at.opened);
        // A file this program or another has open (standard output sent to
        // a file): added to, as a redirection would.
        fd = open(proc, flags | (S_ISREG(at.st.st_mode) ? O_APPEND : 0));
    } else {
        fd = openat(at.dir, at.name.c_str(), flags | O_NOFOLLOW);
    }
    if (fd < 0)
        return errno == ENXIO && S_ISFIFO(at.st.st_mode) ? "it is a FIFO that no program reads"
                                                         : strerror(errno);
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK); // writes then wait for a slow reader
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return strerror(errno);
    }
    f.in_place = fd;
    f.has_place = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    return "";
}

std::string check(OutFile &f) {
    Found at;
    std::string why = walk(f.path, &at);
    if (!why.empty()) return why;
    f.dir = at.dir;
    f.name = at.name;
    const struct stat &st = at.st;
    if (at.exists && S_ISDIR(st.st_mode)) return "it is a folder";
    if (at.exists && at.opened < 0 && planted(at.dir, st)) return planted_text(st);
    if (at.exists && S_ISBLK(st.st_mode))
        return "it is a block device: writing would overwrite what the disk holds";
    if (at.exists && S_ISSOCK(st.st_mode)) return "it is a socket";
    if (at.exists && (at.opened >= 0 || !S_ISREG(st.st_mode))) {
        why = open_in_place(f, at);
        if (at.opened >= 0) close(at.opened);
        return why;
    }
    if (at.exists && faccessat(at.dir, at.name.c_str(), W_OK, AT_EACCESS) != 0)
        return strerror(errno);
    // The folder must take a file of this program's own: tried now.
    std::string temp;
    int fd = make_temp(at.dir, &temp);
    if (fd < 0) return strerror(errno);
    close(fd);
    if (!temp.empty()) unlinkat(at.dir, temp.c_str(), 0);
    struct stat d;
    if (at.exists) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    } else if (fstat(at.dir, &d) == 0) {
        f.fresh = true;
        f.dev = d.st_dev;
        f.ino = d.st_ino;
    }
    return "";
}

bool same_file(const OutFile &a, const OutFile &b) {
    return a.dev == b.dev && a.ino == b.ino && a.fresh == b.fresh && (!a.fresh || a.name == b.name);
}

} // namespace

std::string out_file_check(const char *option, const char *what, const std::string &path) {
    OutFile f;
    f.option = option;
    f.what = what;
    f.path = path;
    std::string why = path.empty() ? "no file name" : check(f);
    if (why.empty())
        for (const OutFile &o : files)
            if (same_file(f, o)) why = "it is the file that " + o.option + " names";
    if (!why.empty()) {
        if (f.in_place >= 0) close(f.in_place);
        if (f.dir >= 0) close(f.dir);
        return "cannot write " + f.what + " " + quoted(path) + ": " + why;
    }
    files.push_back(f);
    return "";
}

bool out_file_in_place(const std::string &path) {
    const OutFile *f = find(path);
    return f && f->has_place;
}

bool write_whole(const std::string &path, const std::string &text, bool final) {
    OutFile *f = find(path);
    if (!f) {
        std::string why = out_file_check("--json", "the report", path);
        if (!why.empty()) {
            fprintf(stderr, "v16test: %s\n", why.c_str());
            return false;
        }
        f = find(path);
    }
    if (f->has_place) {
        if (!final) return true;
        if (f->in_place < 0) return true; // written already
        bool ok = write_all(f->in_place, text.data(), text.size());
        int err = errno;
        if (close(f->in_place) != 0 && ok) {
            ok = false;
            err = errno;
        }
        f->in_place = -1;
        if (!ok) say_cannot(*f, err);
        errno = err;
        return ok;
    }
    std::string temp;
    int fd = make_temp(f->dir, &temp);
    bool ok = fd >= 0;
    if (!temp.empty()) f->temp = temp; // removed at exit if not renamed in
    static bool registered;
    if (!temp.empty() && !registered) registered = atexit(remove_temps) == 0;
    std::string why;
    ok = ok && write_all(fd, text.data(), text.size()) && keep_owner_and_mode(*f, fd, &why) &&
         fsync(fd) == 0 && place(*f, fd, temp);
    int err = errno;
    if (fd >= 0) close(fd);
    if (!temp.empty()) {
        if (!ok) unlinkat(f->dir, temp.c_str(), 0);
        f->temp.clear();
    }
    if (!ok) say_cannot(*f, err, why);
    errno = err; // for the caller's own account of it
    return ok;
}

int out_file_stream(const std::string &path) {
    OutFile *f = find(path);
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (f->has_place) return fcntl(f->in_place, F_DUPFD_CLOEXEC, 0);
    if (f->stream < 0) {
        f->stream = make_temp(f->dir, &f->temp);
        if (f->stream < 0) return -1;
        static bool registered;
        if (!f->temp.empty() && !registered) registered = atexit(remove_temps) == 0;
    }
    return fcntl(f->stream, F_DUPFD_CLOEXEC, 0);
}

bool out_file_finish(const std::string &path) {
    OutFile *f = find(path);
    if (!f || f->finished) return !f || f->finish_ok;
    f->finished = true;
    if (f->has_place) {
        if (f->in_place >= 0) close(f->in_place);
        f->in_place = -1;
        return true;
    }
    if (f->stream < 0) return true;
    std::string why;
    bool ok = keep_owner_and_mode(*f, f->stream, &why) && fsync(f->stream) == 0 &&
              place(*f, f->stream, f->temp);
    int err = errno;
    close(f->stream);
    f->stream = -1;
    if (!f->temp.empty()) {
        if (!ok) unlinkat(f->dir, f->temp.c_str(), 0);
        f->temp.clear();
    }
    if (!ok) say_cannot(*f, err, why);
    f->finish_ok = ok;
    return ok;
}
