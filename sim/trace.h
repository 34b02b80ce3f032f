// The bus trace: every signal of the SCSI bus as a VCD file in simulated bus
// time. Each line of the cable is a one-bit signal named as on the cable (DB0
// to DB7, DBP, BSY, SEL, ATN, MSG, CD for C/D, IO for I/O, REQ, ACK, RST) with
// 1 = asserted: the cable's active-low levels are inverted, so a waveform
// viewer shows an asserted line high.
//
// The bus engine draws the lines into a log that lives with the bus (in the
// shared object when boards share one), whichever program runs the bus; each
// program that writes a trace copies the log into its file. So on a shared
// bus every traced program's file holds the whole bus, also the phases that
// the other programs ran.
#pragma once
#include <cstdint>

struct Sim;

// The lines' changes, kept with the bus.
constexpr uint32_t TRACE_LOG_SIZE = 1 << 16;
struct TraceLog {
    uint64_t now_ns;  // time of the changes being gathered
    uint32_t level;   // the lines now, bit k = signal k in the file's order
    uint32_t logged;  // the lines as last put in the log
    uint64_t written; // entries ever put in the log
    struct Entry {
        uint64_t ns;
        uint32_t lines; // every line's level from ns on
        uint32_t unused;
    } at[TRACE_LOG_SIZE];
    // Changes of a synchronous data phase drawn ahead of time: REQ and ACK
    // pulses overlap, so a pulse's later edges wait here, in time order,
    // until the drawing has reached them.
    struct Due {
        uint64_t ns;
        uint8_t what; // 0: REQ, 1: ACK, 2: data lines
        uint8_t v;    // the level, or the data byte
        uint8_t parity;
        uint8_t unused[5];
    } due[16];
    uint32_t due_n;
};

extern bool trace_enabled; // this program writes a trace file

// Writes the file's header to `fd`, opened for the trace (`name` for
// messages), which is the trace's from then on; false (errno set, `fd`
// closed) if that write fails.
bool trace_open(int fd, const char *name);
// Starts copying the bus's log from now on, for the board in `slot`.
void trace_attach(Sim &s, int slot);
// Copies what the log holds into the file (called often: at port accesses).
// Reads the log without the bus lock.
void trace_drain();
// Copies the rest of the log and stops copying; before the bus is left.
void trace_detach();
// Completes the file: a timestamp after the last change, the buffer written
// out, the file closed. Uses only write(2) and close(2) on a static buffer, so
// an exit path may call it from a signal handler. Returns false when a write
// of the trace failed at any time, or changes of the bus were lost because
// this program copied the log too late (the message is then on standard
// error).
bool trace_close();
// Whether some board on the bus writes a trace (trace_on, in sim/sim.h):
// bytes then go one at a time.

// What the bus engine draws (with the bus lock held), called only while
// trace_on says so, so that a bus nobody traces pays for one test:
void trace_bus(Sim &s); // BSY, ATN and the phase lines now; bus free releases every line
// An arbitration among the IDs of the bus state's arb_ids won by `from_id`,
// then its selection of `to_id` (or, with `reselection`, the target's
// reselection of the initiator `to_id`), taking the last ns. Unanswered, SEL
// is held until the time-out and released.
void trace_select(Sim &s, int from_id, int to_id, bool atn, bool reselection, bool answered,
                  uint64_t ns);
void trace_reset(Sim &s, uint64_t ns);                               // a reset pulse of the last ns
void trace_byte(Sim &s, uint8_t byte, bool parity_bad, uint64_t ns); // from now on
// The initiator lets go of the data lines at t (I/O rose).
void trace_release_data(Sim &s, uint64_t t);
// The REQ up now, if the initiator never took it: drawn from when it was
// asserted, before a reset or bus free ends it.
void trace_held_req(Sim &s);
// A synchronous data phase: the target's REQ pulse asserted at `t` for
// `width` ns (0: held until trace_sync_req_off), in data in with its byte on
// the data lines a set-up time before, and the initiator's ACK pulse (in
// data out, with its byte). Calls come in the order of the pulses.
void trace_sync_req(Sim &s, uint64_t t, uint64_t width, bool in, uint8_t byte, bool parity_bad);
void trace_sync_req_off(Sim &s, uint64_t t);
void trace_sync_ack(Sim &s, uint64_t t, uint64_t width, bool in, uint8_t byte);
// Draws the changes still due: at the end of a stretch of synchronous data.
void trace_sync_flush(Sim &s);
