// The shared bus object, joined and left: making a new one, checking and
// mapping the one found at a bus's name, and letting go of it. Its layout and
// checks are in sim/bus_layout.cpp, the processes that use it in
// sim/bus_users.cpp.
#include "sim/board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sim/board_internal.h"
#include "sim/sim.h"

namespace board_impl {

// The mapping of the bus object, and what is said if its file loses the
// memory behind it.
static uint8_t *volatile map_base;
static char lost_message[400];

// ----- Making and mapping a shared bus object -----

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
