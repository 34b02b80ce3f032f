#include "sim/board.h"

#include <algorithm>
#include <map>
#include <set>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "sim/sim.h"

constexpr uint64_t SWEEP_NS = 20000000; // look for boards whose program died every 20 ms
// ... and every 100 ms while the program sleeps in an idle poll, so that a
// board waiting for a selection wakes as little as it can
constexpr uint64_t IDLE_SWEEP_NS = 100000000;
static uint64_t sweep_every_ns = SWEEP_NS;

// Every fault --fault can inject, with its help text and how it is armed:
// the chip and DMA faults stay for the whole run, a peer fault strikes the
// next command that can meet it.
const FaultInfo board_faults[] = {
    {"fifo-bit", "chip: FIFO data bit 2 stuck at 1", [](Slot &b) { b.chip.fault_fifo_bit = 0x04; },
     0},
    {"count-bit", "chip: transfer counter bit 12 stuck at 0",
     [](Slot &b) { b.chip.fault_count_mask = 0x1000; }, 0},
    {"dma-bit", "DMA: data bit 0 stuck at 0 on writes to memory",
     [](Slot &b) { b.dma.fault_data_bit = 0x01; }, 0},
    {"parity", "peer: next data-in phase sends one byte with wrong parity", nullptr, PF_PARITY},
    {"no-select", "peer: does not answer the next selection", nullptr, PF_NO_SELECT},
    {"drop-off", "peer: drops off the bus in the middle of the next data phase", nullptr, PF_DROP},
    {"check-condition", "peer: ends the next Read or Write with Check Condition", nullptr,
     PF_CHECK},
    {"sync-fast", "peer: answers the next synchronous request with 160 ns", nullptr, PF_SYNC_FAST},
    {"sync-offset", "peer: answers the next synchronous request with offset 17", nullptr,
     PF_SYNC_OFFSET},
    {"msg-reject", "peer: answers the next synchronous request with Message Reject", nullptr,
     PF_MSG_REJECT},
    {"bad-msg", "peer: sends Restore Pointers before the next data phase", nullptr, PF_BAD_MSG},
    {"no-reselect", "peer: disconnects from the next Read or Write and never reselects", nullptr,
     PF_NO_RESELECT},
};
const int board_fault_count = int(sizeof board_faults / sizeof board_faults[0]);

static Sim *sim;           // the hardware: private, or mapped from the shared bus
static int my_slot = -1;   // this board
static int peer_slot = -1; // the built-in peer attached by this program
static std::string bus_name;
static uint64_t last_sweep_ns;
static unsigned status_reads;
static void (*wait_hook)(); // run while the lock is waited for

constexpr uint64_t STALL_NS = 100000000;       // a lock held this long is reported
constexpr uint64_t START_WAIT_NS = 1000000000; // start-up and leaving wait no longer

// ----- Processes -----

// The state letter of a process in /proc (R, S, D, T, t, Z, X...), 0 if unknown.
static char proc_state(int32_t pid) {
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

static std::string describe_process(int32_t pid) {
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

// The bus object's file, once it is open: what a process that uses it has mapped.
static dev_t object_dev;
static ino_t object_ino;

// Whether a process has the bus object mapped; true when that cannot be
// seen. A live process that does not map it cannot be inside the bus lock,
// nor run a board on it: its process ID was reused after a program died.
static bool uses_object(int32_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/maps", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return errno != ENOENT;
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

// ----- Locking -----

static void sweep_dead(bool joining = false);
static bool alive(int32_t pid);
static bool member(int32_t pid);

// The hardware is locked by a spin lock that names its holder, so that a
// program that dies holding it (killed at any moment) does not stop the bus:
// a waiter that finds the holder gone takes the lock over and frees the dead
// program's boards. Hold times are a few microseconds.
static int32_t my_pid; // getpid is a system call: asked once

static bool shared;  // the hardware is mapped from a shared bus
static bool stalled; // the lock has been waited for past STALL_NS, and that was said

static bool try_lock() {
    int32_t free_ = 0;
    return __atomic_compare_exchange_n(&sim->lock_owner, &free_, my_pid, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Says once, while the lock is waited for too long, which process holds it.
static void report_stall(int32_t holder) {
    stalled = true;
    fprintf(stderr, "\nv16test: bus '%s' is held by %s; this board waits for it\n",
            bus_name.c_str(), describe_process(holder).c_str());
}

// Takes the lock over from a holder that is no program of the bus any more:
// one that has ended, or (looked at only when `slow`, after a long wait) a
// live process that does not use the object, whose process ID was reused.
static bool take_over(int32_t holder, bool slow) {
    if (holder == 0 || holder == my_pid) return false;
    if (alive(holder) && !(slow && !uses_object(holder))) return false;
    if (!__atomic_compare_exchange_n(&sim->lock_owner, &holder, my_pid, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    if (my_slot >= 0) sweep_dead(); // at start-up, only once the contents are checked
    stalled = false;
    return true;
}

// Takes the lock, waiting at most `bound_ns` (0: as long as it takes).
// While it waits it runs the wait hook (which may end the program on a
// signal), reports a holder that keeps the lock too long, and takes the lock
// over from a holder that is no program of the bus any more (take_over).
static bool lock_shared_within(uint64_t bound_ns, bool hook);

static inline bool lock_within(uint64_t bound_ns, bool hook = true) {
    if (!shared) return true; // a bus of one program's board needs no lock
    if (try_lock()) {
        stalled = false;
        return true;
    }
    return lock_shared_within(bound_ns, hook);
}

// The wait of lock_within, once the lock was not free at once.
__attribute__((noinline)) static bool lock_shared_within(uint64_t bound_ns, bool hook) {
    uint64_t start = 0;
    for (unsigned spins = 1;; spins++) {
        if (try_lock()) {
            stalled = false;
            return true;
        }
        if ((spins & 0xFFF) != 0) {
            __builtin_ia32_pause();
            continue;
        }
        int32_t holder = __atomic_load_n(&sim->lock_owner, __ATOMIC_RELAXED);
        if (take_over(holder, start != 0 && sim_real_ns() - start >= STALL_NS)) return true;
        uint64_t now = sim_real_ns();
        if (!start) start = now;
        if (hook && wait_hook) wait_hook();
        if (!stalled && now - start >= STALL_NS && holder != 0 && wait_hook) report_stall(holder);
        if (bound_ns && now - start >= bound_ns) return false;
        if (now - start > 1000000) {
            struct timespec ts = {0, 100000};
            nanosleep(&ts, nullptr);
        } else {
            sched_yield();
        }
    }
}

static inline void lock() {
    lock_within(0);
}
static inline void unlock() {
    if (shared) __atomic_store_n(&sim->lock_owner, 0, __ATOMIC_RELEASE);
}

// Unlocks after an access that may have given another board an interrupt,
// and wakes the boards asleep in an idle poll if one of them has one now.
// Only an interrupt ends a program's wait, so nothing else needs a wake-up;
// the sleepers' time-outs do the rest. A board marks itself asleep before it
// looks at its interrupt a last time with the lock held (see idle_sleep):
// either that look sees the interrupt, or this look sees the mark.
static void wake_sleepers();

static inline void unlock_and_wake() {
    if (!shared) return;
    unlock();
    if (__atomic_load_n(&sim->asleep, __ATOMIC_ACQUIRE)) wake_sleepers();
}

__attribute__((noinline)) static void wake_sleepers() {
    uint32_t asleep = __atomic_load_n(&sim->asleep, __ATOMIC_ACQUIRE);
    if (!asleep) return;
    for (int k = 0; k < SIM_SLOTS; k++) {
        if (!(asleep & (1u << k)) ||
            !__atomic_load_n(&sim->slot[k].chip.int_pending, __ATOMIC_ACQUIRE))
            continue;
        __atomic_add_fetch(&sim->bus_seq, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &sim->bus_seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        return;
    }
}

// Whether the program that attached a slot still runs. A program that has
// ended but not yet been reaped by its parent (a zombie) no longer runs.
static bool alive(int32_t pid) {
    if (pid == my_pid) return true;
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char st = proc_state(pid);
    return st != 'Z' && st != 'X'; // no /proc: trust kill
}

static bool member(int32_t pid) {
    for (int k = 0; k < SIM_SLOTS; k++)
        if (sim->slot[k].kind != SLOT_FREE && sim->slot[k].owner == pid) return true;
    return false;
}

// Frees the slots of programs that have ended. A joining program also frees
// those of live processes that do not use the object (reused process IDs).
static void sweep_dead(bool joining) {
    for (int k = 0; k < SIM_SLOTS; k++) {
        const Slot &sl = sim->slot[k];
        if (sl.kind == SLOT_FREE || sl.owner == my_pid) continue;
        if (!alive(sl.owner) || (joining && !uses_object(sl.owner))) bus_release_slot(*sim, k);
    }
}

void board_set_wait_hook(void (*hook)()) {
    wait_hook = hook;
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
static const char *sim_problem(const Sim &s, bool whole) {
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

static bool damaged; // the object failed a check while in use: it is left as it is

// ----- Attaching -----

bool board_bus_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 32) return false;
    for (char ch : name)
        if (!(isalnum((unsigned char)ch) || ch == '-' || ch == '_')) return false;
    return true;
}

static void init_sim(Sim *s) {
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

static int shm_fd = -1;      // the shared bus object, kept open to lock it
static std::string shm_file; // its path

// Takes the object's file lock, waiting at most START_WAIT_NS.
static bool lock_file(int fd, const struct stat &st, const std::string &what, std::string *err) {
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
    if (fchmod(fd, 0600) == 0 && flock(fd, LOCK_EX) == 0 &&
        ftruncate(fd, off_t(SIM_BUS_BYTES)) == 0)
        p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = "cannot make bus '" + name + "': " + strerror(errno);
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
static Sim *map_shared(const std::string &name, std::string *err) {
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
        if (uint64_t(st.st_size) != SIM_BUS_BYTES) {
            close(fd);
            *err = refusal(name, file,
                           "has " + std::to_string(st.st_size) + " bytes, not the " +
                               std::to_string(SIM_BUS_BYTES) + " of a bus of this program",
                           &st);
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
        auto refuse = [&](const std::string &what) -> Sim * {
            munmap(p, SIM_BUS_BYTES);
            close(fd);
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
        if (holder != 0 && alive(holder) && !uses_object(holder))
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
        peer_store_attach(reinterpret_cast<uint8_t *>(p) + SIM_STORE_OFFSET);
        return s;
    }
    *err = "bus '" + name + "' keeps being made and removed; try again";
    return nullptr;
}

static void unlock_shared() {
    if (shm_fd >= 0) flock(shm_fd, LOCK_UN);
}

static int free_slot_count() {
    int n = 0;
    for (int k = 0; k < SIM_SLOTS; k++)
        n += sim->slot[k].kind == SLOT_FREE;
    return n;
}

static int free_slot() {
    for (int k = 0; k < SIM_SLOTS; k++)
        if (sim->slot[k].kind == SLOT_FREE) return k;
    return -1;
}

static void claim(int k, uint8_t kind) {
    Slot &sl = sim->slot[k];
    memset(static_cast<void *>(&sl), 0, sizeof sl);
    sl.kind = kind;
    sl.owner = my_pid;
    __atomic_fetch_and(&sim->asleep, ~(1u << k), __ATOMIC_SEQ_CST); // of a program killed asleep
}

static bool apply_fault(const std::string &f, std::string *err) {
    for (const FaultInfo &fault : board_faults) {
        if (f != fault.name) continue;
        if (fault.arm_board) {
            fault.arm_board(sim->slot[my_slot]);
            return true;
        }
        if (peer_slot < 0) {
            *err = "fault '" + f + "' needs the built-in peer (--peer)";
            return false;
        }
        sim->slot[peer_slot].peer.faults |= fault.peer_fault;
        return true;
    }
    *err = "unknown fault '" + f + "' (see --help)";
    return false;
}

// Takes this program's devices off the bus, with the hardware lock held, and
// says whether the bus is now empty.
static bool release_mine() {
    if (my_slot >= 0) bus_release_slot(*sim, my_slot);
    if (peer_slot >= 0) bus_release_slot(*sim, peer_slot);
    my_slot = peer_slot = -1;
    if (damaged) return false;
    bus_run(*sim);
    sweep_dead();
    return free_slot_count() == SIM_SLOTS;
}

// Lets go of the shared object: removes it when `empty` (the file lock is
// held), unlocks and closes it.
static void detach_shared(bool empty) {
    if (shm_fd < 0) return;
    if (empty) unlink(shm_file.c_str()); // the last board takes the bus away
    flock(shm_fd, LOCK_UN);
    close(shm_fd);
    shm_fd = -1;
}

alignas(64) static unsigned char private_sim[sizeof(Sim)];

bool board_open(const BoardConfig &cfg, std::string *err) {
    my_pid = getpid();
    // The trace file is opened first: a start-up refused for it leaves
    // nothing on any bus.
    if (!cfg.trace_file.empty() && !trace_open(cfg.trace_file.c_str())) {
        *err = "cannot write the trace file '" + cfg.trace_file + "': " + strerror(errno);
        return false;
    }
    if (!cfg.bus.empty()) {
        if (!board_bus_name_ok(cfg.bus)) {
            *err = "bus name '" + cfg.bus + "': use letters, digits, '-' and '_' (at most 32)";
            trace_close();
            return false;
        }
        bus_name = cfg.bus;
        if (!map_shared(cfg.bus, err)) {
            sim = nullptr;
            shared = false;
            trace_close();
            return false;
        }
    } else {
        sim = new (private_sim) Sim;
        init_sim(sim);
    }
    // A refused start-up after this point takes back what it claimed, and
    // removes the bus if no one else is on it.
    auto refuse = [&]() {
        bool empty = release_mine();
        unlock();
        detach_shared(empty);
        trace_close();
        return false;
    };
    sweep_dead();
    int need = cfg.peer_id >= 0 ? 2 : 1;
    int have = free_slot_count();
    if (have < need) {
        *err = "bus '" + bus_name + "' already has " + std::to_string(SIM_SLOTS - have) +
               " devices; a SCSI bus takes 8";
        return refuse();
    }
    my_slot = free_slot();
    claim(my_slot, SLOT_BOARD);
    chip_reset(sim->slot[my_slot].chip);
    dma_reset(sim->slot[my_slot].dma);
    memset(sim->mem[my_slot], 0, sizeof sim->mem[my_slot]);
    if (cfg.peer_id >= 0) {
        peer_slot = free_slot();
        claim(peer_slot, SLOT_PEER);
        peer_init(sim->slot[peer_slot].peer, uint8_t(cfg.peer_id), cfg.peer_blksize);
    }
    for (auto &f : cfg.faults)
        if (!apply_fault(f, err)) return refuse();
    trace_attach(*sim, my_slot);
    unlock();
    unlock_shared();
    atexit(board_close);
    return true;
}

void board_close() {
    static bool closing;
    if (closing || !sim || my_slot < 0) {
        trace_close();
        return;
    }
    closing = true;
    trace_detach(); // the trace takes the bus's last changes while it is still mapped
    // Leaving waits a bounded time for the locks: a program that cannot get
    // them leaves its slots to be freed as a dead program's.
    bool file_locked = true;
    if (shm_fd >= 0) {
        struct stat st;
        std::string ignored;
        file_locked = fstat(shm_fd, &st) == 0 && lock_file(shm_fd, st, "bus", &ignored);
    }
    bool empty = false;
    if (!damaged && lock_within(START_WAIT_NS, false)) {
        empty = release_mine() && file_locked;
        unlock_and_wake(); // the other end may see the bus go free
    }
    detach_shared(empty);
    my_slot = -1;
    peer_slot = -1;
    trace_close();
    closing = false;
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

uint8_t *board_memory() {
    return sim->mem[my_slot];
}

// ----- Ports -----

// The bus object was changed by something other than a program of this bus
// into a state the simulation cannot be in: this board leaves it as it is.
[[noreturn]] static void bus_damaged(const char *what) {
    damaged = true;
    unlock();
    fprintf(stderr, "\nv16test: bus '%s' (%s) was damaged while in use: it holds %s\n",
            bus_name.c_str(), shm_file.c_str(), what);
    exit(2);
}

// Status reads in a row that found nothing pending. A program that has
// polled a few times without news lets another program that is runnable on
// its processor (the one it waits for, perhaps) run between its reads: two
// programs that the scheduler put on one processor hand the bus to each
// other at once instead of at the end of a time slice. One that has polled
// for SPIN_NS without news sleeps in the kernel between reads, on the bus's
// futex: another board that gives it an interrupt wakes it at once; a
// time-out limits the sleep, so that the program still tests its keyboard
// (IDLE_SLEEP_NS) and a modelled time-out in real time is still counted
// (WAITING_SLEEP_NS). The polls of a running transfer never get this far.
static uint32_t idle_reads;
static uint64_t idle_since_ns; // when the polls without news began to yield
static bool slept;             // the last sleep timed out: check the slow things now
constexpr uint32_t IDLE_READS_BEFORE_YIELD = 1u << 4;
constexpr uint64_t SPIN_NS = 200000;
constexpr long IDLE_SLEEP_NS = 20000000;
constexpr long WAITING_SLEEP_NS = 1000000;

static void idle_sleep();
static void idle_poll_slow();

static inline void idle_poll() {
    ++idle_reads;
    // Alone on its bus: no other program to let run, nothing that can wake
    // it but the keyboard and the clock. It looks at the clock once every
    // 4096 polls and sleeps after SPIN_NS.
    if (!shared && (idle_reads & 4095) != 0) return;
    if (shared && idle_reads < IDLE_READS_BEFORE_YIELD) return;
    idle_poll_slow();
}

__attribute__((noinline)) static void idle_poll_slow() {
    if (!shared) {
        if (idle_reads == 4096)
            idle_since_ns = sim_real_ns();
        else if (sim_real_ns() - idle_since_ns > SPIN_NS)
            idle_sleep();
        return;
    }
    if (idle_reads == IDLE_READS_BEFORE_YIELD) { // a new wait without news
        idle_since_ns = sim_real_ns();
        sweep_every_ns = SWEEP_NS;
    }
    if ((idle_reads & 3) != 0) return;
    if (sim_real_ns() - idle_since_ns > SPIN_NS)
        idle_sleep();
    else
        sched_yield(); // the program awaited may be runnable on this processor
}

static void idle_sleep() {
    uint32_t seq = __atomic_load_n(&sim->bus_seq, __ATOMIC_SEQ_CST);
    // Marked asleep before the last look at the interrupt, which is taken
    // with the lock held: a board that gives this one an interrupt after the
    // look sees the mark when it unlocks, and wakes it.
    const uint32_t me = 1u << my_slot;
    __atomic_fetch_or(&sim->asleep, me, __ATOMIC_SEQ_CST);
    const Chip &c = sim->slot[my_slot].chip;
    // A lock that is not free at once (its holder may be stopped) gives no
    // such look: the sleep is then short, and an interrupt given meanwhile is
    // seen at the latest when it ends.
    bool looked = !shared || try_lock();
    bool news = false;
    if (looked) {
        news = __atomic_load_n(&c.int_pending, __ATOMIC_ACQUIRE);
        unlock();
    } else {
        news = __atomic_load_n(&c.int_pending, __ATOMIC_ACQUIRE);
    }
    if (news) {
        __atomic_fetch_and(&sim->asleep, ~me, __ATOMIC_SEQ_CST);
        idle_reads = 0;
        return;
    }
    long ns = !looked || __atomic_load_n(&sim->waiting, __ATOMIC_RELAXED) ? WAITING_SLEEP_NS
                                                                          : IDLE_SLEEP_NS;
    struct timespec ts = {0, ns};
    long r = syscall(SYS_futex, &sim->bus_seq, FUTEX_WAIT, seq, &ts, nullptr, 0);
    bool timed_out = r != 0 && errno == ETIMEDOUT;
    __atomic_fetch_and(&sim->asleep, ~me, __ATOMIC_SEQ_CST);
    if (timed_out) {
        slept = true; // time for the slow checks
        sweep_every_ns = IDLE_SWEEP_NS;
    } else {
        idle_reads = 0; // news: answer it before anything else
        sweep_every_ns = SWEEP_NS;
    }
}

// The Status Register without taking the lock, while no interrupt is pending
// and no answer is waited for: polling then never slows the other programs on
// the bus. An interrupt, once pending, stays pending until this program reads
// the interrupt register, so a wait that sees it here sees it in the snapshot.
static uint8_t status_seen; // the last full look at the Status Register

// The Status Register's bits that this board's chip holds itself.
static uint8_t chip_own_status_relaxed(const Chip &c) {
    auto ld = [](const uint8_t &b) { return __atomic_load_n(&b, __ATOMIC_RELAXED); };
    return uint8_t((ld(c.gross_err) ? STAT_GROSS_ERR : 0) |
                   (ld(c.parity_err) ? STAT_PARITY_ERR : 0) | (ld(c.cz) ? STAT_COUNT_ZERO : 0) |
                   (ld(c.vgc) ? STAT_VALID_GROUP : 0));
}

__attribute__((always_inline)) static inline bool status_unlocked(uint8_t *v) {
    const Chip &c = sim->slot[my_slot].chip;
    if (__atomic_load_n(&c.int_pending, __ATOMIC_ACQUIRE)) return false;
    // Now and then the read takes the lock instead: while an answer is waited
    // for (it may have timed out), and every SWEEP_NS on a shared bus to look
    // for boards whose program died. The lock is held as little as possible,
    // because a program that is stopped while holding it stops the bus.
    if ((++status_reads & 255) == 0 || slept) {
        slept = false;
        if (__atomic_load_n(&sim->waiting, __ATOMIC_RELAXED)) return false;
        // Only a program that has waited a while without news looks for dead
        // boards: the look reads /proc under the lock, too slow for the first
        // poll of a step.
        if (shared && idle_reads >= IDLE_READS_BEFORE_YIELD &&
            sim_real_ns() - last_sweep_ns > sweep_every_ns)
            return false;
    }
    // A poll that finds nothing pending reads only this board's own chip; the
    // bus phase it shows comes from a look at the bus at most 64 polls old.
    // The bus lines are written by every step of whoever runs the bus: read
    // at every poll they would cost the program the poll waits for a cache
    // miss at each of its steps.
    if ((status_reads & 63) == 0 || idle_reads < 2) {
        status_seen = chip_status_relaxed(*sim, my_slot);
        *v = status_seen;
    } else {
        *v = uint8_t((status_seen & STAT_PHASE_MASK) | chip_own_status_relaxed(c));
    }
    return true;
}

// A read of a board alone on its bus: no lock to take, no other program
// to look for or to wake.
static inline uint8_t private_in(uint16_t port) {
    uint8_t v;
    if (port == 0x104) {
        if (!status_unlocked(&v)) v = chip_read_status(*sim, my_slot);
        if (v & 0x80)
            idle_reads = 0;
        else
            idle_poll();
        return v;
    }
    idle_reads = 0;
    return chip_read(*sim, my_slot, uint8_t(port - 0x100));
}

uint8_t board_in(uint16_t port) {
    if (trace_enabled) trace_drain();              // what other programs ran on the bus
    if (port < 0x100 || port > 0x10F) return 0xFF; // nothing else answers a read
    if (!shared) return private_in(port);
    uint8_t fast;
    if (port == 0x104 && status_unlocked(&fast)) {
        if (!(fast & 0x80)) idle_poll();
        return fast;
    }
    if (port != 0x104) idle_reads = 0;
    bool got;
    static unsigned stall_polls;
    if (stalled && shared) { // known to be held: one try, else a short sleep, not a spin
        got = try_lock() || take_over(__atomic_load_n(&sim->lock_owner, __ATOMIC_RELAXED),
                                      ++stall_polls % 64 == 0);
        if (got) stalled = false;
        if (!got) {
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
            if (wait_hook) wait_hook();
        }
    } else {
        got = lock_within(port == 0x104 ? STALL_NS : 0);
    }
    if (!got) {
        // The bus is held by a program that does not let go (stopped, or in
        // a debugger): the status shows nothing new, so that the program's
        // wait goes on testing its keyboard, and the registers of the
        // snapshot after a key show what they hold, unchanged.
        if (port != 0x102) return chip_peek(*sim, my_slot, uint8_t(port - 0x100));
        lock();
    }
    // Only a program that has waited a while without news looks for dead
    // boards: the look reads /proc under the lock, too slow for the first
    // poll of a step.
    if (port == 0x104 && shared && idle_reads >= IDLE_READS_BEFORE_YIELD) {
        uint64_t now = sim_real_ns();
        if (now - last_sweep_ns > sweep_every_ns) {
            last_sweep_ns = now;
            sweep_dead();
            if (const char *what = sim_problem(*sim, true)) bus_damaged(what);
            bus_run(*sim);
        }
    }
    uint8_t v = chip_read(*sim, my_slot, uint8_t(port - 0x100));
    unlock_and_wake();
    if (port == 0x104) {
        if (v & 0x80)
            idle_reads = 0;
        else
            idle_poll();
    }
    return v;
}

// Warnings given on standard error that the screen has not shown yet.
static std::string notices;

std::string board_take_notices() {
    std::string n;
    n.swap(notices);
    return n;
}

__attribute__((noinline)) static void check_doubled_id() {
    int id = sim->slot[my_slot].chip.cfg1 & 7;
    if (devices_at_id(*sim, id) <= 1) return;
    char line[160];
    if (shared)
        snprintf(line, sizeof line, "v16test: SCSI ID %d is used by another device on bus '%s' too",
                 id, bus_name.c_str());
    else
        snprintf(line, sizeof line, "v16test: SCSI ID %d is the built-in peer's ID too", id);
    fprintf(stderr, "\n%s\n", line);
    notices += line;
    notices += '\n';
}

void board_out(uint16_t port, uint8_t v) {
    idle_reads = 0;
    lock();
    if (port >= 0x100 && port <= 0x10F) {
        uint8_t old_id = sim->slot[my_slot].chip.cfg1 & 7;
        chip_write(*sim, my_slot, uint8_t(port - 0x100), v);
        if (port == 0x108 && (v & 7) != old_id) check_doubled_id();
    } else {
        dma_write_port(sim->slot[my_slot].dma, port, v);
    }
    unlock_and_wake();
}

// ----- Statistics -----

static void print_dir(FILE *out, const char *name, const DataStats &d) {
    double ms = double(d.ns) / 1e6;
    fprintf(out, "  %-9s %10llu commands %14llu bytes %12.3f ms bus time", name,
            (unsigned long long)d.commands, (unsigned long long)d.bytes, ms);
    if (d.ns) fprintf(out, "  %8.2f MB/s", double(d.bytes) * 1e3 / double(d.ns));
    fprintf(out, "\n");
}

void board_print_stats(FILE *out) {
    if (!sim || my_slot < 0 || damaged) return;
    bool locked = lock_within(START_WAIT_NS, false); // else read as it is: only counts
    Slot &me = sim->slot[my_slot];
    fprintf(out, "v16test bus statistics (simulated time %.3f ms)\n", double(sim->bus_ns) / 1e6);
    print_dir(out, "data in", me.in);
    print_dir(out, "data out", me.out);
    if (locked) unlock();
}
