#include "sim/board.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sim/sim.h"

constexpr uint32_t SIM_MAGIC = 0x56313642; // "V16B"
constexpr uint32_t SIM_VERSION = 4;
constexpr uint64_t SWEEP_NS = 20000000; // look for boards whose program died every 20 ms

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

// ----- Locking -----

static void sweep_dead();
static bool alive(int32_t pid);

// The hardware is locked by a spin lock that names its holder, so that a
// program that dies holding it (killed at any moment) does not stop the bus:
// a waiter that finds the holder gone takes the lock over and frees the dead
// program's boards. Hold times are a few microseconds.
static int32_t my_pid; // getpid is a system call: asked once

static bool shared; // the hardware is mapped from a shared bus

static void lock() {
    if (!shared) return; // a bus of one program's board needs no lock
    int32_t me = my_pid;
    for (unsigned spins = 0;; spins++) {
        int32_t free_ = 0;
        if (__atomic_compare_exchange_n(&sim->lock_owner, &free_, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        if ((spins & 0xFFF) == 0xFFF) {
            int32_t holder = free_;
            if (holder != me && !alive(holder) &&
                __atomic_compare_exchange_n(&sim->lock_owner, &holder, me, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
                sweep_dead();
                return;
            }
            sched_yield();
        } else {
            __builtin_ia32_pause();
        }
    }
}
static void unlock() {
    if (shared) __atomic_store_n(&sim->lock_owner, 0, __ATOMIC_RELEASE);
}

// Whether the program that attached a slot still runs. A program that has
// ended but not yet been reaped by its parent (a zombie) no longer runs.
static bool alive(int32_t pid) {
    if (pid == my_pid) return true;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[32], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return true; // no /proc: trust kill
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *state = strrchr(buf, ')'); // the state follows the command name
    return !(state && state[1] == ' ' && (state[2] == 'Z' || state[2] == 'X'));
}

static void sweep_dead() {
    for (int k = 0; k < SIM_SLOTS; k++)
        if (sim->slot[k].kind != SLOT_FREE && !alive(sim->slot[k].owner)) bus_release_slot(*sim, k);
}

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

static int shm_fd = -1;      // the shared bus object, kept open to lock it
static std::string shm_name; // its name for shm_open

// Maps the shared bus, creating it if needed. Returns with the object's file
// lock held, so that joining (which claims a slot) and the last board's
// leaving (which removes the object) never overlap.
static Sim *map_shared(const std::string &name, std::string *err) {
    shm_name = "/v16test-" + std::to_string(getuid()) + "-" + name;
    int fd;
    struct stat st;
    for (;;) {
        fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            *err = "cannot open bus '" + name + "': " + strerror(errno);
            return nullptr;
        }
        flock(fd, LOCK_EX);
        // The last board may have removed the object while we waited for
        // the lock: then open the name again.
        struct stat now;
        std::string file = "/dev/shm" + shm_name;
        if (fstat(fd, &st) == 0 && stat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino) break;
        close(fd);
    }
    if (st.st_uid != getuid() || (st.st_mode & 077)) {
        *err = "bus '" + name + "' belongs to another user or is open to others";
        close(fd);
        return nullptr;
    }
    if (size_t(st.st_size) < sizeof(Sim) && ftruncate(fd, sizeof(Sim)) != 0) {
        *err = "cannot size bus '" + name + "': " + strerror(errno);
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = "cannot map bus '" + name + "': " + strerror(errno);
        close(fd);
        return nullptr;
    }
    Sim *s = static_cast<Sim *>(p);
    if (s->magic != SIM_MAGIC || s->version != SIM_VERSION) init_sim(s);
    shm_fd = fd;
    return s;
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

alignas(64) static unsigned char private_sim[sizeof(Sim)];

bool board_open(const BoardConfig &cfg, std::string *err) {
    my_pid = getpid();
    if (!cfg.bus.empty()) {
        if (!board_bus_name_ok(cfg.bus)) {
            *err = "bus name '" + cfg.bus + "': use letters, digits, '-' and '_' (at most 32)";
            return false;
        }
        sim = map_shared(cfg.bus, err);
        if (!sim) return false;
        shared = true;
        bus_name = cfg.bus;
    } else {
        sim = new (private_sim) Sim;
        init_sim(sim);
    }
    lock();
    sweep_dead();
    int need = cfg.peer_id >= 0 ? 2 : 1;
    int have = free_slot_count();
    if (have < need) {
        unlock();
        unlock_shared();
        *err = "bus '" + bus_name + "' already has " + std::to_string(SIM_SLOTS - have) +
               " devices; a SCSI bus takes 8";
        return false;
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
    for (auto &f : cfg.faults) {
        if (!apply_fault(f, err)) {
            bus_release_slot(*sim, my_slot);
            if (peer_slot >= 0) bus_release_slot(*sim, peer_slot);
            my_slot = peer_slot = -1;
            unlock();
            unlock_shared();
            return false;
        }
    }
    unlock();
    unlock_shared();
    if (!cfg.trace_file.empty() && !trace_open(cfg.trace_file.c_str())) {
        *err = "cannot write the trace file '" + cfg.trace_file + "': " + strerror(errno);
        return false;
    }
    atexit(board_close);
    return true;
}

void board_close() {
    if (!sim || my_slot < 0) return;
    if (shm_fd >= 0) flock(shm_fd, LOCK_EX);
    lock();
    bus_release_slot(*sim, my_slot);
    if (peer_slot >= 0) bus_release_slot(*sim, peer_slot);
    bus_run(*sim);
    sweep_dead();
    bool empty = free_slot_count() == SIM_SLOTS;
    unlock();
    if (shm_fd >= 0) {
        if (empty) shm_unlink(shm_name.c_str()); // the last board takes the bus away
        unlock_shared();
    }
    my_slot = -1;
    peer_slot = -1;
    trace_close();
}

uint8_t *board_memory() {
    return sim->mem[my_slot];
}

// ----- Ports -----

// Status reads in a row that found nothing pending; a program that has
// polled for a while without news is slowed to one read per IDLE_SLEEP_NS, so
// that a board waiting for a selection does not keep a whole core busy.
static uint32_t idle_reads;
constexpr uint32_t IDLE_READS_BEFORE_SLEEP = 1u << 16;
constexpr long IDLE_SLEEP_NS = 200000;

// The Status Register without taking the lock, while no interrupt is pending
// and no answer is waited for: polling then never slows the other programs on
// the bus. An interrupt, once pending, stays pending until this program reads
// the interrupt register, so a wait that sees it here sees it in the snapshot.
static bool status_unlocked(uint8_t *v) {
    const Chip &c = sim->slot[my_slot].chip;
    if (__atomic_load_n(&c.int_pending, __ATOMIC_ACQUIRE)) return false;
    // Now and then the read takes the lock instead: while an answer is waited
    // for (it may have timed out), and every SWEEP_NS on a shared bus to look
    // for boards whose program died. The lock is held as little as possible,
    // because a program that is stopped while holding it stops the bus.
    if ((++status_reads & 255) == 0) {
        if (__atomic_load_n(&sim->waiting, __ATOMIC_RELAXED)) return false;
        if (shared && sim_real_ns() - last_sweep_ns > SWEEP_NS) return false;
    }
    *v = chip_status_relaxed(*sim, my_slot);
    if (++idle_reads > IDLE_READS_BEFORE_SLEEP) {
        struct timespec ts = {0, IDLE_SLEEP_NS};
        nanosleep(&ts, nullptr);
    }
    return true;
}

uint8_t board_in(uint16_t port) {
    if (port < 0x100 || port > 0x10F) return 0xFF; // nothing else answers a read
    uint8_t fast;
    if (port == 0x104 && status_unlocked(&fast)) return fast;
    if (port != 0x104) idle_reads = 0;
    lock();
    if (port == 0x104 && !bus_name.empty()) {
        uint64_t now = sim_real_ns();
        if (now - last_sweep_ns > SWEEP_NS) {
            last_sweep_ns = now;
            sweep_dead();
            bus_run(*sim);
        }
    }
    uint8_t v = chip_read(*sim, my_slot, uint8_t(port - 0x100));
    unlock();
    if (v & 0x80) idle_reads = 0;
    return v;
}

static void check_doubled_id() {
    int id = sim->slot[my_slot].chip.cfg1 & 7;
    if (devices_at_id(*sim, id) <= 1) return;
    if (shared)
        fprintf(stderr, "\nv16test: SCSI ID %d is used by another device on bus '%s' too\n", id,
                bus_name.c_str());
    else
        fprintf(stderr, "\nv16test: SCSI ID %d is the built-in peer's ID too\n", id);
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
    unlock();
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
    if (!sim || my_slot < 0) return;
    lock();
    Slot &me = sim->slot[my_slot];
    fprintf(out, "v16test bus statistics (simulated time %.3f ms)\n", double(sim->bus_ns) / 1e6);
    print_dir(out, "data in", me.in);
    print_dir(out, "data out", me.out);
    unlock();
}
