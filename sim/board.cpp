// This program's board: its attachment to a bus of its own or a shared
// one, the faults injected into it, its ports, and its statistics. The
// shared bus object is in sim/bus_object.cpp, sim/bus_layout.cpp and
// sim/bus_users.cpp, the lock and idle sleeping in sim/board_lock.cpp.
#include "sim/board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sim/board_internal.h"
#include "sim/sim.h"

// Every fault --fault can inject, with its help text and how it is armed:
// the chip and DMA faults stay for the whole run, a peer fault strikes the
// next command that can meet it, except the last two, which make the peer
// behave as a disk rather than the board in target mode for the whole run.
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
    {"offset-overrun",
     "peer: next synchronous data phase runs one REQ beyond the agreed offset, outpacing the "
     "board at 4/5 of the agreed period",
     nullptr, PF_OFFSET_OVERRUN},
    {"period-fast", "peer: next synchronous data phase sends REQs at 4/5 of the agreed period",
     nullptr, PF_PERIOD_FAST},
    {"unit-attention",
     "peer, as a disk: Check Condition with unit attention on each initiator's first command "
     "after every reset",
     nullptr, PF_UNIT_ATTENTION},
    {"transfer-length",
     "peer, as a disk: every Read and Write moves the blocks its command asks for, not one",
     nullptr, PF_TRANSFER_LENGTH},
};
const int board_fault_count = int(sizeof board_faults / sizeof board_faults[0]);

namespace board_impl {

// The board's state, shared by its files: what each is is said in
// sim/board_internal.h.
Sim *sim;
int my_slot = -1;
int peer_slot = -1;
std::string bus_name;
uint64_t last_sweep_ns;
uint64_t sweep_every_ns = SWEEP_NS;
bool (*wait_hook)(bool keys);
int32_t my_pid;
bool shared;
bool stalled;
bool damaged;
volatile sig_atomic_t lost;
int shm_fd = -1;
std::string shm_file;
uint32_t idle_reads;
uint64_t idle_since_ns;
bool slept;

static unsigned status_reads;

// ----- Attaching -----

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
        peer_arm_fault(sim->slot[peer_slot].peer, fault.peer_fault);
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

// Leaves a bus whose object cannot be trusted (it failed a check, or its file
// lost memory): this program's places on it are freed as they stand, without
// running the bus on what it holds, and the object is left where it is for
// the other programs and the user to see.
static void leave_plainly() {
    const int mine[2] = {my_slot, peer_slot};
    my_slot = peer_slot = -1; // nothing else of the bus is looked at meanwhile
    bool locked = lock_within(STALL_NS, false);
    for (int k : mine) {
        if (k < 0) continue;
        sim->slot[k].kind = SLOT_FREE;
        sim->tracers = uint8_t(sim->tracers & ~(1u << k));
        __atomic_fetch_and(&sim->asleep, ~(1u << k), __ATOMIC_SEQ_CST);
    }
    if (locked) unlock();
}

alignas(64) static unsigned char private_sim[sizeof(Sim)];

// ----- Ports -----

// The bus object was changed by something other than a program of this bus
// into a state the simulation cannot be in: this board leaves it as it is,
// but for its own places on it.
[[noreturn]] static void bus_damaged(const char *what) {
    damaged = true;
    unlock();
    char why[400];
    snprintf(why, sizeof why, "bus '%s' (%s) was damaged while in use: it holds %s",
             bus_name.c_str(), shm_file.c_str(), what);
    fprintf(stderr, "\nv16test: %s\n", why);
    end_run(2, why);
}

// The object's contents as the sweep checks them: a connection half made by a
// program that died is mended by freeing its slots, anything else ends the run.
__attribute__((noinline)) static void check_object() {
    if (!sim_problem(*sim, true)) return;
    sweep_dead();
    if (const char *what = sim_problem(*sim, true)) bus_damaged(what);
}

// Every CHECK_EVERY locked accesses a board on a shared bus checks the
// object's indices, phases and states, also while it is never idle (the
// sweep for dead boards runs only in waits): the values are masked where they
// are used, and this turns a damaged one into the end of the run.
constexpr unsigned CHECK_EVERY = 4096;
static unsigned locked_accesses;

// Counts a locked access of a shared bus (the caller knows the bus is shared).
static inline void check_now_and_then() {
    if ((++locked_accesses & (CHECK_EVERY - 1)) == 0) check_object();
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

// Warnings given on standard error that the screen has not shown yet.
static std::string notices;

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

// ----- Statistics -----

static void print_dir(FILE *out, const char *name, const DataStats &d) {
    double ms = double(d.ns) / 1e6;
    fprintf(out, "  %-9s %10llu data phases %14llu bytes %12.3f ms bus time", name,
            (unsigned long long)d.commands, (unsigned long long)d.bytes, ms);
    if (d.ns) fprintf(out, "  %8.2f MB/s", double(d.bytes) * 1e3 / double(d.ns));
    fprintf(out, "\n");
}

} // namespace board_impl

using namespace board_impl;

bool board_open(const BoardConfig &cfg, std::string *err) {
    my_pid = getpid();
    // The trace file is opened first: a start-up refused for it leaves
    // nothing on any bus.
    if (cfg.trace_fd >= 0 && !trace_open(cfg.trace_fd, cfg.trace_file.c_str())) {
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
    if (damaged || lost) {
        leave_plainly();
        detach_shared(false);
        trace_close();
        closing = false;
        return;
    }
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

uint8_t *board_memory() {
    return sim->mem[my_slot];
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
            if (wait_hook) wait_hook(false);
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
            check_object_name();
        }
    }
    check_now_and_then();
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

std::string board_take_notices() {
    std::string n;
    n.swap(notices);
    return n;
}

void board_out(uint16_t port, uint8_t v) {
    idle_reads = 0;
    // A board alone on its bus takes no lock and has no object to check: one
    // test of `shared` on the way, as on every port access.
    if (shared) {
        if (!try_lock()) lock_shared_within(0, true);
        stalled = false;
        check_now_and_then();
    }
    if (port >= 0x100 && port <= 0x10F) {
        uint8_t old_id = sim->slot[my_slot].chip.cfg1 & 7;
        chip_write(*sim, my_slot, uint8_t(port - 0x100), v);
        if (port == 0x108 && (v & 7) != old_id) check_doubled_id();
    } else {
        dma_write_port(sim->slot[my_slot].dma, port, v);
    }
    unlock_and_wake();
}

void board_print_stats(FILE *out) {
    if (!sim || my_slot < 0 || damaged || lost) return;
    bool locked = lock_within(START_WAIT_NS, false); // else read as it is: only counts
    Slot &me = sim->slot[my_slot];
    fprintf(out, "v16test bus statistics (simulated time %.3f ms)\n", double(sim->bus_ns) / 1e6);
    print_dir(out, "data in", me.in);
    print_dir(out, "data out", me.out);
    if (locked) unlock();
}

bool board_trace_ok() {
    return trace_close(); // closed by now: says whether any write failed
}

// Read without the bus lock: the reports take them at every menu command,
// where a board must not wait for a program that holds the bus; they are
// counts that only grow, each read whole.
bool board_stats(BoardStats *out) {
    if (!sim || my_slot < 0 || damaged) return false;
    const Slot &me = sim->slot[my_slot];
    *out = BoardStats{sim->bus_ns,
                      {me.in.commands, me.in.bytes, me.in.ns},
                      {me.out.commands, me.out.bytes, me.out.ns}};
    return true;
}
