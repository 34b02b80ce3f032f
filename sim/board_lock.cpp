// The bus lock of a shared bus (a spin lock that names its holder, taken
// over from a holder that died), the look for boards whose program died, and
// a board's idle polls: yielding, sleeping on the bus's futex and being woken.
#include "sim/board.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim/board_internal.h"
#include "sim/sim.h"

namespace board_impl {

// ----- Locking -----

// Says once, while the lock is waited for too long, which process holds it.
static void report_stall(int32_t holder) {
    stalled = true;
    fprintf(stderr, "\nv16test: bus '%s' is held by %s; this board waits for it\n",
            bus_name.c_str(), describe_process(holder).c_str());
}

// Takes the lock over from a holder that is no program of the bus any more:
// one that has ended, this program itself (which never waits for a lock it
// holds: the holder was written by something else), or (looked at only when
// `slow`, after a long wait) a live process that does not use the object,
// whose process ID was reused or forged.
bool take_over(int32_t holder, bool slow) {
    if (holder == 0) return false;
    if (holder != my_pid && alive(holder) && !(slow && !uses_object(holder))) return false;
    if (!__atomic_compare_exchange_n(&sim->lock_owner, &holder, my_pid, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    if (my_slot >= 0) sweep_dead(); // at start-up, only once the contents are checked
    stalled = false;
    return true;
}

// The wait of lock_within, once the lock was not free at once.
__attribute__((noinline)) bool lock_shared_within(uint64_t bound_ns, bool hook) {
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
        bool long_wait = now - start >= STALL_NS;
        if (!stalled && long_wait && holder != 0 && wait_hook) report_stall(holder);
        // An access that cannot fail (every one but a status poll, which
        // shows nothing new instead) tests the keyboard once the holder has
        // kept the bus for long: a key ends the run, and the board leaves.
        if (hook && wait_hook && wait_hook(long_wait && bound_ns == 0)) {
            char why[400];
            snprintf(why, sizeof why,
                     "a key ends the run: bus '%s' is still held by %s, and this board's register "
                     "access cannot go on without it",
                     bus_name.c_str(), describe_process(holder).c_str());
            fprintf(stderr, "\nv16test: %s\n", why);
            end_run(1, why);
        }
        if (bound_ns && now - start >= bound_ns) return false;
        if (now - start > 1000000) {
            struct timespec ts = {0, 100000};
            nanosleep(&ts, nullptr);
        } else {
            sched_yield();
        }
    }
}

__attribute__((noinline)) void wake_sleepers() {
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
bool alive(int32_t pid) {
    if (pid == my_pid) return true;
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char st = proc_state(pid);
    return st != 'Z' && st != 'X'; // no /proc: trust kill
}

bool member(int32_t pid) {
    for (int k = 0; k < SIM_SLOTS; k++)
        if (sim->slot[k].kind != SLOT_FREE && sim->slot[k].owner == pid) return true;
    return false;
}

// Frees the slots of programs that have ended. A joining program also frees
// those of live processes that do not use the object (reused process IDs).
void sweep_dead(bool joining) {
    for (int k = 0; k < SIM_SLOTS; k++) {
        const Slot &sl = sim->slot[k];
        if (sl.kind == SLOT_FREE || sl.owner == my_pid) continue;
        if (!alive(sl.owner) || (joining && !uses_object(sl.owner))) bus_release_slot(*sim, k);
    }
}

// ----- Idle polls -----

static void idle_sleep();

__attribute__((noinline)) void idle_poll_slow() {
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

// ----- Other programs' run delay -----

// A program on the bus that is watched: the descriptor of its schedstat and
// its run delay as last read.
struct Watched {
    int32_t pid = 0;
    int fd = -1;
    long delay = 0;
};
static Watched watched[SIM_SLOTS];
static long others_delay; // per look, the largest growth of any program watched, summed

static void unwatch(Watched &w) {
    if (w.fd >= 0) close(w.fd);
    w = Watched{};
}

} // namespace board_impl

using namespace board_impl;

long board_run_delay_ns(int fd) {
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = '\0';
    unsigned long long on_cpu, waiting; // the second figure is the run delay
    if (sscanf(buf, "%llu %llu", &on_cpu, &waiting) != 2) return -1;
    return long(waiting);
}

long board_others_not_run_ns() {
    if (!shared || !sim || my_slot < 0) return others_delay;
    // The programs on the bus now, each once (a program's peer has its pid).
    int32_t now[SIM_SLOTS];
    int n = 0;
    for (int k = 0; k < SIM_SLOTS; k++) {
        int32_t pid = __atomic_load_n(&sim->slot[k].owner, __ATOMIC_RELAXED);
        if (__atomic_load_n(&sim->slot[k].kind, __ATOMIC_RELAXED) == SLOT_FREE || pid <= 0 ||
            pid == my_pid)
            continue;
        bool seen = false;
        for (int j = 0; j < n; j++)
            seen |= now[j] == pid;
        if (!seen) now[n++] = pid;
    }
    for (Watched &w : watched) {
        bool still = false;
        for (int j = 0; j < n; j++)
            still |= now[j] == w.pid;
        if (w.pid && !still) unwatch(w);
    }
    long grown = 0; // the most any one program waited since the last look
    for (int j = 0; j < n; j++) {
        Watched *w = nullptr;
        for (Watched &x : watched)
            if (x.pid == now[j]) w = &x;
        if (!w) { // first seen: its delay counts from now on
            for (Watched &x : watched)
                if (!x.pid && !w) w = &x;
            char path[48];
            snprintf(path, sizeof path, "/proc/%d/schedstat", int(now[j]));
            w->pid = now[j];
            w->fd = open(path, O_RDONLY | O_CLOEXEC);
            w->delay = w->fd >= 0 ? board_run_delay_ns(w->fd) : -1;
            continue;
        }
        long d = w->fd >= 0 ? board_run_delay_ns(w->fd) : -1;
        if (d < 0) continue;
        if (w->delay >= 0 && d - w->delay > grown) grown = d - w->delay;
        w->delay = d;
    }
    others_delay += grown;
    return others_delay;
}

static void (*exit_hook)(int status, const char *why);

void board_set_exit_hook(void (*hook)(int status, const char *why)) {
    exit_hook = hook;
}

void board_impl::end_run(int status, const char *why) {
    if (exit_hook) exit_hook(status, why);
    exit(status);
}

void board_set_wait_hook(bool (*hook)(bool keys)) {
    wait_hook = hook;
}
