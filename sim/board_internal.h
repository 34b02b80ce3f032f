// What the files of this program's board share: sim/board.cpp (attaching,
// the ports, the statistics), sim/bus_object.cpp (joining and leaving the
// shared bus object), sim/bus_layout.cpp (its layout and checks, finding and
// removing buses), sim/bus_users.cpp (the processes that use it) and
// sim/board_lock.cpp (the bus lock, idle polls and sleeping). The board's
// state is here, and the lock's and the idle poll's fast paths, which every
// port access takes and so are inline.
#pragma once
#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace board_impl {

constexpr uint64_t SWEEP_NS = 20000000; // look for boards whose program died every 20 ms
// ... and every 100 ms while the program sleeps in an idle poll, so that a
// board waiting for a selection wakes as little as it can
constexpr uint64_t IDLE_SWEEP_NS = 100000000;
extern uint64_t sweep_every_ns;

extern Sim *sim;      // the hardware: private, or mapped from the shared bus
extern int my_slot;   // this board
extern int peer_slot; // the built-in peer attached by this program
extern std::string bus_name;
extern uint64_t last_sweep_ns;
extern bool (*wait_hook)(bool keys); // run while the lock is waited for
// Ends the run with `status`, after the exit hook has heard why.
[[noreturn]] void end_run(int status, const char *why);

constexpr uint64_t STALL_NS = 100000000;       // a lock held this long is reported
constexpr uint64_t START_WAIT_NS = 1000000000; // start-up and leaving wait no longer

// The hardware is locked by a spin lock that names its holder, so that a
// program that dies holding it (killed at any moment) does not stop the bus:
// a waiter that finds the holder gone takes the lock over and frees the dead
// program's boards. Hold times are a few microseconds.
extern int32_t my_pid; // getpid is a system call: asked once

extern bool shared;  // the hardware is mapped from a shared bus
extern bool stalled; // the lock has been waited for past STALL_NS, and that was said

extern bool damaged;               // the object failed a check while in use: it is left as it is
extern volatile sig_atomic_t lost; // the object's file lost memory this board had mapped

extern int shm_fd;           // the shared bus object, kept open to lock it
extern std::string shm_file; // its path

// ----- The processes that use a bus object (sim/bus_users.cpp) -----

// The state letter of a process in /proc (R, S, D, T, t, Z, X...), 0 if unknown.
char proc_state(int32_t pid);
// "process PID (name)", and whether it is stopped.
std::string describe_process(int32_t pid);
// For each of some files, the processes other than this one that have it
// mapped or open, found in one pass over /proc (only the user's own
// processes can be seen there).
using FileKey = std::pair<dev_t, ino_t>;
using FileUsers = std::map<FileKey, std::vector<int32_t>>;
FileUsers users_of_files(const std::set<FileKey> &files);
std::vector<int32_t> users_of(const struct stat &file);
// "1, 2, 3"
std::string pid_list(const std::vector<int32_t> &pids);
// The process holding a file lock on a file, from /proc/locks; 0 if none found.
int32_t flock_holder(const struct stat &file);
// The bus object's file, once this program has it open: the device and inode
// a process that uses it has mapped, and the descriptor that asks for the
// marks on it (-1: none).
extern dev_t object_dev;
extern ino_t object_ino;
extern int object_fd;
// Whether a process uses the bus object: it holds its mark on the object (a
// record lock every board takes at its process ID's offset), or /proc shows
// the object in its mappings. A process whose mappings cannot be read (another
// user's) and holds no mark does not use it.
bool uses_object(int32_t pid);
// Takes this program's mark on the object open at `fd`.
bool mark_object(int fd);

// ----- The object's layout and checks (sim/bus_layout.cpp) -----

// What is wrong in the contents of a bus object, or nullptr.
const char *sim_problem(const Sim &s, bool whole);
// A fresh bus, with nobody on it.
void init_sim(Sim *s);
// Where the user's buses are, and the file of the bus `name`.
extern const char SHM_DIR[];
std::string bus_prefix();
std::string bus_file(const std::string &name);

// ----- Joining and leaving (sim/bus_object.cpp) -----

// Takes the object's file lock, waiting at most START_WAIT_NS.
bool lock_file(int fd, const struct stat &st, const std::string &what, std::string *err);
// Maps the shared bus, creating it if needed, after checking what is found
// at its name; returns with the object's file lock and the hardware lock held.
Sim *map_shared(const std::string &name, std::string *err);
void unlock_shared();           // lets go of the object's file lock
void detach_shared(bool empty); // lets go of the object, removing it when `empty`
// Says once on standard error when the object is no longer the file at the
// bus's name.
void check_object_name();

// ----- Locking (sim/board_lock.cpp) -----

void sweep_dead(bool joining = false);
bool alive(int32_t pid);
bool member(int32_t pid);
bool take_over(int32_t holder, bool slow);

inline bool try_lock() {
    int32_t free_ = 0;
    return __atomic_compare_exchange_n(&sim->lock_owner, &free_, my_pid, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Takes the lock, waiting at most `bound_ns` (0: as long as it takes).
// While it waits it runs the wait hook (which may end the program on a
// signal), reports a holder that keeps the lock too long, and takes the lock
// over from a holder that is no program of the bus any more (take_over).
bool lock_shared_within(uint64_t bound_ns, bool hook);

inline bool lock_within(uint64_t bound_ns, bool hook = true) {
    if (!shared) return true; // a bus of one program's board needs no lock
    if (try_lock()) {
        stalled = false;
        return true;
    }
    return lock_shared_within(bound_ns, hook);
}

inline void lock() {
    lock_within(0);
}
inline void unlock() {
    if (shared) __atomic_store_n(&sim->lock_owner, 0, __ATOMIC_RELEASE);
}

// Unlocks after an access that may have given another board an interrupt,
// and wakes the boards asleep in an idle poll if one of them has one now.
// Only an interrupt ends a program's wait, so nothing else needs a wake-up;
// the sleepers' time-outs do the rest. A board marks itself asleep before it
// looks at its interrupt a last time with the lock held (see idle_sleep):
// either that look sees the interrupt, or this look sees the mark.
void wake_sleepers();

inline void unlock_and_wake() {
    if (!shared) return;
    unlock();
    if (__atomic_load_n(&sim->asleep, __ATOMIC_ACQUIRE)) wake_sleepers();
}

// ----- Idle polls (sim/board_lock.cpp) -----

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
extern uint32_t idle_reads;
extern uint64_t idle_since_ns; // when the polls without news began to yield
extern bool slept;             // the last sleep timed out: check the slow things now
constexpr uint32_t IDLE_READS_BEFORE_YIELD = 1u << 4;
constexpr uint64_t SPIN_NS = 200000;
constexpr long IDLE_SLEEP_NS = 20000000;
constexpr long WAITING_SLEEP_NS = 1000000;

void idle_poll_slow();

inline void idle_poll() {
    ++idle_reads;
    // Alone on its bus: no other program to let run, nothing that can wake
    // it but the keyboard and the clock. It looks at the clock once every
    // 4096 polls and sleeps after SPIN_NS.
    if (!shared && (idle_reads & 4095) != 0) return;
    if (shared && idle_reads < IDLE_READS_BEFORE_YIELD) return;
    idle_poll_slow();
}

} // namespace board_impl
