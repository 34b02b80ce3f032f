// The simulated hardware: SCSI controller chips on their boards, each board's
// 8237 DMA controller and real-mode memory, built-in peer devices, and the
// SCSI bus that connects them.
//
// All of it lives in one plain struct, `Sim`, with no pointers inside, so that
// it can sit either in the process's own memory (a board alone with its
// built-in peer) or in a shared memory object that several running programs
// map (boards cabled to one bus). Whoever touches the hardware, through a port
// access, runs the bus forward: a chip's answer to a selection, a REQ or an
// ACK never waits for its own program to poll. Programs only wait for each
// other where a real bus would too: for a command that the other program has
// not issued yet.
//
// Bus time is virtual: every byte, selection and time-out adds the time it
// would take on a cable to `Sim::bus_ns`. Real time is used for one thing
// only: a selection or reselection of a device that is present but not (yet)
// enabled to answer waits, in real time, up to the modelled time-out (and at
// least a quarter of a second) for its program to enable it.
#pragma once
#include <cstdint>

#include "sim/bounded.h"
#include "sim/chip.h"
#include "sim/dma8237.h"
#include "sim/peer.h"
#include "sim/trace.h"

constexpr int SIM_SLOTS = 8; // devices on one SCSI bus

// Bus phases in the standard MSG, C/D, I/O encoding.
enum : uint8_t {
    PH_DATA_OUT = 0,
    PH_DATA_IN = 1,
    PH_COMMAND = 2,
    PH_STATUS = 3,
    PH_MSG_OUT = 6,
    PH_MSG_IN = 7,
};
inline bool phase_is_input(uint8_t ph) {
    return ph & 1;
} // I/O set: target to initiator
inline bool phase_is_data(uint8_t ph) {
    return ph < 2;
}

// A data phase in which either end transfers synchronously
// (sim/chip_sync.cpp), one REQ and one ACK at a time in the order of the
// bus. The phase's timing is fixed at its first REQ; a SyncRing keeps the
// times of the REQs and ACKs that the next ones follow.
constexpr int SYNC_RING = 32; // more than the most REQs a 5-bit offset leaves outstanding
struct SyncRun {
    uint32_t req_ns;      // the target's period: from one REQ pulse to the next
    uint32_t ack_ns;      // the initiator's period: from one ACK pulse to the next
    uint32_t target_left; // data REQs the target has still to send in this phase
    uint32_t target_sent; // data REQs it sent in this phase
    uint32_t acks;        // ACKs the initiator sent in this phase
    uint32_t missed;      // REQ pulses an asynchronous initiator never saw asserted
    uint8_t offset;       // REQs the target keeps outstanding at most; 0: it holds each REQ
    uint8_t first_held;   // the phase's first REQ is asserted, not yet drawn or taken
    uint8_t unused[6];
    uint64_t first_ns;   // when the phase's first REQ is asserted
    uint64_t ack_off_ns; // when the latest ACK was released
    uint64_t end;        // the last line release drawn or due
};

// The times and bytes of the latest REQs and ACKs of the synchronous data
// phase in progress. Kept apart from the bus state, which every connection
// clears: each entry is written before it is read.
struct SyncRing {
    Bounded<uint64_t, SYNC_RING> req_at; // REQ k asserted, at k % SYNC_RING
    Bounded<uint64_t, SYNC_RING> ack_at; // ACK j asserted, at j % SYNC_RING
    Bounded<uint8_t, SYNC_RING> bytes;   // the data-in byte of REQ k
    Bounded<uint8_t, SYNC_RING> bad;     // and whether its parity was wrong
};

// Signals and connection of the bus.
struct BusState {
    uint8_t busy;         // BSY: a connection holds the bus
    int8_t init;          // slot of the connected initiator, -1 if none
    int8_t targ;          // slot of the connected target, -1 if none
    uint8_t phase;        // current information transfer phase
    uint8_t atn;          // ATN asserted by the initiator
    uint8_t req;          // REQ asserted by the target, byte not yet transferred
    uint8_t ack_hold;     // the initiator holds ACK on a received message byte
    uint8_t data;         // the data lines (for input phases, the target's byte)
    uint8_t parity_bad;   // the byte on the data lines carries wrong parity
    uint8_t data_started; // the first byte of the current data phase has moved
    uint8_t arb_ids;      // the IDs' bits on the data lines in the last arbitration
    uint8_t phase_set;    // the target has set the phase lines since the connection began
    uint8_t sync_phase;   // the synchronous timing of this data phase is fixed (SyncRun)
    uint8_t req_drawn;    // the trace shows that REQ already
    // The winner of the last arbitration holds SEL while its selection or
    // reselection waits for an answer in real time: nobody else arbitrates
    // until it is answered or given up.
    uint8_t sel_held;
    uint8_t sel_slot; // the slot of that winner
    uint64_t req_ns;  // when the target asserted the REQ up now
    SyncRun sync;     // the synchronous data phase in progress (sim/chip_sync.cpp)
};

// The least real time that a selection waits for a board that is present
// but not yet armed to answer (see resolve in sim/bus.cpp).
constexpr uint64_t REAL_WAIT_FLOOR_NS = 250000000;

// Bus timing of the standard, in nanoseconds: each time the bus engine and
// the trace use is at least the SCSI-2 minimum for the 5 MB/s rate.
constexpr uint64_t BUS_SETTLE_NS = 400; // bus settle delay
constexpr uint64_t BUS_FREE_NS = 800; // bus free delay: after bus free is seen, before arbitrating
constexpr uint64_t ARBITRATION_NS = 2400; // arbitration delay: IDs on the data lines
constexpr uint64_t BUS_CLEAR_NS = 800;    // bus clear delay
constexpr uint64_t DESKEW_NS = 45;        // deskew delay
constexpr uint64_t CABLE_SKEW_NS = 10;    // cable skew delay
// Data lines valid before the REQ or ACK that carries them: deskew plus cable skew.
constexpr uint64_t DATA_SETUP_NS = DESKEW_NS + CABLE_SKEW_NS;
constexpr uint64_t HOLD_NS = 45;          // synchronous data held after REQ or ACK
constexpr uint64_t DATA_RELEASE_NS = 400; // the initiator lets go of the data lines after I/O rises
constexpr uint64_t SELECTION_ABORT_NS = 200000; // selection abort time
constexpr uint64_t RESET_HOLD_NS = 25000;       // reset hold time: RST asserted this long
// From the bus going free (BSY and SEL released) to SEL asserted by the
// winner of the arbitration: bus free seen after a bus settle delay, the
// bus free delay, then the arbitration delay.
constexpr uint64_t ARBITRATION_WON_NS = BUS_SETTLE_NS + BUS_FREE_NS + ARBITRATION_NS;
// From SEL to a selection answered: bus clear and settle before both IDs
// and the release of BSY, the target's BSY after a bus settle delay, SEL
// released two deskew delays later.
constexpr uint64_t SELECTION_NS =
    BUS_CLEAR_NS + BUS_SETTLE_NS + 2 * DESKEW_NS + BUS_SETTLE_NS + 2 * DESKEW_NS;
// An unanswered selection after its time-out: the data lines released, then
// SEL after a selection abort time and two deskew delays.
constexpr uint64_t SELECTION_GIVE_UP_NS = SELECTION_ABORT_NS + 2 * DESKEW_NS;
// A phase change: the new phase lines settle before the next REQ; when I/O
// rises the initiator first lets go of the data lines.
constexpr uint64_t PHASE_SETTLE_NS = BUS_SETTLE_NS;
constexpr uint64_t TURNAROUND_NS = DATA_RELEASE_NS + BUS_SETTLE_NS;

struct DataStats {
    uint64_t commands; // commands whose data phase went this way
    uint64_t bytes;    // data bytes moved
    uint64_t ns;       // simulated bus time of those data phases
};

enum : uint8_t { SLOT_FREE = 0, SLOT_BOARD = 1, SLOT_PEER = 2 };

struct Slot {
    uint8_t kind;      // SLOT_FREE, SLOT_BOARD or SLOT_PEER
    int32_t owner;     // process that attached it (its death frees the slot)
    Chip chip;         // SLOT_BOARD: the controller chip
    Dma8237 dma;       // SLOT_BOARD: channel 5 of the board's PC
    Peer peer;         // SLOT_PEER: the built-in target device
    DataStats in, out; // per direction, for --stats
};

// A shared bus object starts with these; a program refuses an object whose
// layout version is not its own. Bump the version whenever the layout of
// Sim or of anything in it changes.
constexpr uint32_t SIM_MAGIC = 0x56313642; // "V16B"
constexpr uint32_t SIM_VERSION = 10;

struct Sim {
    uint32_t magic;     // set once the shared object is initialised
    uint32_t version;   // layout version of this struct
    int32_t lock_owner; // process that holds the hardware (0: nobody)
    uint8_t waiting;    // a selection or reselection waits for an answer in real time
    // A bit for each board slot whose program writes a bus trace: the bus
    // draws its lines into `trace` while any is set.
    uint8_t tracers;
    // Bumped by a board that gave a sleeping board an interrupt: a board
    // whose program polls with nothing happening sleeps on it (a futex) until
    // then. `asleep` has a bit for each slot whose board sleeps.
    uint32_t bus_seq;
    uint32_t asleep;
    uint64_t bus_ns; // simulated bus time
    BusState bus;
    SyncRing sync_ring; // of the synchronous data phase in progress
    Bounded<Slot, SIM_SLOTS> slot;
    TraceLog trace;                           // the lines' changes, while a board traces
    Bounded<uint8_t[1 << 20], SIM_SLOTS> mem; // real-mode memory of each board
};

// Some board on the bus writes a trace: the bus engine draws its lines.
inline bool trace_on(const Sim &s) {
    return s.tracers != 0;
}

// A shared bus object holds the hardware and, after it on a page boundary,
// the store area of the built-in peers (sparse: only written blocks take
// memory), so that every program on the bus reaches their blocks.
static_assert(PEER_STORE_REGIONS == SIM_SLOTS, "one store region per slot");
constexpr uint64_t SIM_STORE_OFFSET = (sizeof(Sim) + 4095) & ~uint64_t(4095);
constexpr uint64_t SIM_BUS_BYTES = SIM_STORE_OFFSET + PEER_STORE_BYTES;
// Each program on a shared bus holds a read lock (fcntl) on the one byte at
// SIM_MARK_OFFSET + its process ID of the object: the mark that says it uses
// the object, which the kernel drops when the program ends.
constexpr uint64_t SIM_MARK_OFFSET = uint64_t(1) << 40;

// Wall-clock time in nanoseconds, for the waits described above.
uint64_t sim_real_ns();

// ----- The bus engine (sim/bus.cpp) -----

// Runs the bus until nothing more can happen without a program's command.
void bus_run(Sim &s);
// A chip on the bus asserts RST: every device sees a bus reset.
void bus_reset(Sim &s);
// A slot's device left the bus (its program ended or died): releases what it held.
void bus_release_slot(Sim &s, int slot);
// A device lets go of every bus signal it holds; the other end sees the bus go free.
void bus_drop(Sim &s, int slot);
// SCSI ID of the device in a slot, or -1 for a free slot.
int slot_scsi_id(const Sim &s, int slot);
// Number of devices in slots that answer to a SCSI ID.
int devices_at_id(const Sim &s, int id);
