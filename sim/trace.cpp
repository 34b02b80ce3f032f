// The bus trace: every signal change of the SCSI bus as a VCD file, timed in
// simulated bus time (1 ns units), for waveform viewers and logic-analyser
// software. Levels are 1 = asserted.
//
// An asynchronous byte is drawn as its interlocked REQ/ACK handshake within
// the byte's time, the driving side's data lines a set-up time (deskew plus
// cable skew) before the REQ (input) or ACK (output) that carries them.
// A synchronous data phase is drawn as the bus engine moves it: REQ pulses
// at the target's period, each answered by an ACK pulse of the initiator's
// (see sim/chip_sync.cpp), each pulse asserted for half its period; an
// asynchronous end's REQ or ACK is held until it sees the other's. A REQ the
// initiator never takes shows from when it was asserted until the reset or
// bus free that ends it. When I/O rises the initiator lets go of the data
// lines a deskew delay later. A selection shows the arbitration (BSY with
// the winner's ID bit) after the bus free and settle delays, SEL, the two
// IDs on the data lines with ATN (or I/O for a reselection), the initiator
// releasing BSY, the answer on BSY and SEL released; one that times out
// releases the data lines and then, a selection abort time later, SEL with
// ATN (or I/O). A bus reset shows as an RST pulse of the reset hold time.
//
// The drawing goes into the bus's log (TraceLog, in the Sim), gathered per
// timestamp so that a line set and set back at one instant leaves no
// zero-width glitch; each traced program copies the log into its own file.
// A program that falls more than the log's length behind (it did not touch
// its hardware while others moved that much: it sat at a menu while another
// board ran a loop, say) notes the loss in its file and says so on standard
// error, at once and at the end; its trace is then not whole, which fails
// the run as a trace that could not be written does.
#include "sim/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sim/board.h"
#include "sim/sim.h"

bool trace_enabled;
volatile sig_atomic_t board_trace_writing;
volatile sig_atomic_t board_trace_give_up;

// Signal identifiers, in the order of the declarations.
enum { DB0, DBP = 8, BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST, SIGNALS };
static const char *const names[SIGNALS] = {"DB0", "DB1", "DB2", "DB3", "DB4", "DB5",
                                           "DB6", "DB7", "DBP", "BSY", "SEL", "ATN",
                                           "MSG", "CD",  "IO",  "REQ", "ACK", "RST"};

static int fd = -1;         // the trace file, or -1
static char path_text[256]; // its name, for messages
static bool failed;         // a write failed: the file is incomplete
static int failed_errno;
static char buf[1 << 16]; // written out when full and at close
static size_t used;

// Copying the log into the file.
static const Sim *source;   // the bus whose log is copied, while attached
static uint64_t cursor;     // next log entry to copy
static uint32_t file_lines; // the lines as the file has them
static uint64_t last_ns;    // time of the last change written
static bool dumped;         // the initial levels are written

constexpr uint32_t ALL_LINES = (1u << SIGNALS) - 1;
static void say(const char *what) {
    char line[512];
    int n = snprintf(line, sizeof line, "\nv16test: %s the trace file '%s': %s\n", what, path_text,
                     strerror(failed_errno));
    if (n > 0) {
        ssize_t w = write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line);
        (void)w;
    }
}

static bool quiet; // a failed write is reported by the caller, not here

// Changes of the bus that this program copied too late: the log had moved on.
static uint64_t lost_total;

static void say_lost(bool at_end, uint64_t n) {
    char line[512];
    int k = at_end ? snprintf(line, sizeof line,
                              "\nv16test: the trace file '%s' is incomplete: %llu changes of the "
                              "bus lost\n",
                              path_text, (unsigned long long)n)
                   : snprintf(line, sizeof line,
                              "\nv16test: the trace file '%s' lost %llu changes of the bus: this "
                              "program fell behind the bus's log\n",
                              path_text, (unsigned long long)n);
    if (k > 0) {
        ssize_t w = write(STDERR_FILENO, line, size_t(k) < sizeof line ? size_t(k) : sizeof line);
        (void)w;
    }
}

static bool flush_buf() {
    const char *p = buf;
    size_t n = used;
    used = 0;
    if (failed) return false;
    while (n > 0) {
        board_trace_writing = 1;
        ssize_t w = write(fd, p, n);
        board_trace_writing = 0;
        if (w < 0 && errno == EINTR && !board_trace_give_up) continue;
        if (w <= 0) {
            failed = true;
            failed_errno = w < 0 ? errno : ENOSPC;
            if (!quiet) say("cannot write");
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

static void put(const char *p, size_t n) {
    if (used + n > sizeof buf) flush_buf();
    memcpy(buf + used, p, n);
    used += n;
}

static void puts_(const char *p) {
    put(p, strlen(p));
}

static void put_time(uint64_t t) {
    char line[24];
    char *p = line + sizeof line;
    *--p = '\n';
    for (uint64_t v = t; p == line + sizeof line - 1 || v != 0; v /= 10)
        *--p = char('0' + v % 10);
    *--p = '#';
    put(p, size_t(line + sizeof line - p));
}

// The lines as the file starts with them: the bus as it stands when this
// program starts tracing (on a shared bus, possibly in the middle of a
// connection).
static void write_initial(uint64_t ns, uint32_t lines) {
    lines &= ALL_LINES;
    put_time(ns);
    puts_("$dumpvars\n");
    for (int k = 0; k < SIGNALS; k++) {
        char line[3] = {(lines >> k) & 1 ? '1' : '0', char('!' + k), '\n'};
        put(line, 3);
    }
    puts_("$end\n");
    file_lines = lines;
    last_ns = ns;
    dumped = true;
}

// The file's side: one log entry, the lines from ns on.
static void write_lines(uint64_t ns, uint32_t lines) {
    lines &= ALL_LINES;
    if (!dumped) write_initial(ns, 0);
    if (lines == file_lines) return;
    if (ns < last_ns) ns = last_ns; // time never runs back in the file
    if (ns != last_ns) put_time(ns);
    last_ns = ns;
    for (int k = 0; k < SIGNALS; k++) {
        uint32_t bit = 1u << k;
        if ((lines ^ file_lines) & bit) {
            char line[3] = {(lines & bit) ? '1' : '0', char('!' + k), '\n'};
            put(line, 3);
        }
    }
    file_lines = lines;
}

void trace_drain() {
    if (fd < 0 || !source) return;
    const TraceLog &log = source->trace;
    uint64_t lost = 0;
    for (;;) {
        uint64_t w = __atomic_load_n(&log.written, __ATOMIC_ACQUIRE);
        if (w < cursor) cursor = w; // a log started again: go on from its end
        if (w - cursor > TRACE_LOG_SIZE) {
            lost += w - cursor - TRACE_LOG_SIZE;
            cursor = w - TRACE_LOG_SIZE;
        }
        if (cursor == w) break;
        const TraceLog::Entry &e = log.at[cursor % TRACE_LOG_SIZE];
        uint64_t ns = __atomic_load_n(&e.ns, __ATOMIC_RELAXED);
        uint32_t lines = __atomic_load_n(&e.lines, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // An entry overwritten while it was read is lost, not misread.
        if (__atomic_load_n(&log.written, __ATOMIC_RELAXED) - cursor > TRACE_LOG_SIZE) continue;
        if (lost) {
            // Said at once the first time; the total is said at the end.
            if (!lost_total) say_lost(false, lost);
            lost_total += lost;
            char line[96];
            int n = snprintf(line, sizeof line,
                             "$comment %llu changes of the bus lost: the trace fell behind $end\n",
                             (unsigned long long)lost);
            put(line, size_t(n));
            lost = 0;
        }
        write_lines(ns, lines);
        cursor++;
    }
}

// The drawing side, on the bus's log.
static TraceLog *pen;

static void log_now() {
    if (pen->level == pen->logged) return;
    uint64_t w = pen->written;
    TraceLog::Entry &e = pen->at[w % TRACE_LOG_SIZE];
    __atomic_store_n(&e.ns, pen->now_ns, __ATOMIC_RELAXED);
    __atomic_store_n(&e.lines, pen->level, __ATOMIC_RELAXED);
    __atomic_store_n(&pen->written, w + 1, __ATOMIC_RELEASE);
    pen->logged = pen->level;
}

static void at(uint64_t t) {
    if (t <= pen->now_ns) return;
    log_now();
    pen->now_ns = t;
}

static void set(int sig, int v) {
    uint32_t bit = 1u << sig;
    pen->level = (pen->level & ~bit) | (v ? bit : 0);
}

// Starts drawing if any board traces.
static bool begin(Sim &s) {
    if (!trace_on(s)) return false;
    pen = &s.trace;
    pen->level &= ALL_LINES;
    return true;
}

// Ends a drawing: this program's own file takes what is in the log.
static void end() {
    pen = nullptr;
    trace_drain();
}

static int odd_parity(uint8_t v) {
    return (__builtin_popcount(v) & 1) ? 0 : 1; // the parity bit makes the count of ones odd
}

static void set_data(uint8_t v, int parity) {
    for (int bit = 0; bit < 8; bit++)
        set(DB0 + bit, (v >> bit) & 1);
    set(DBP, parity);
}

// Runs after the board has left the bus: a program whose trace could not be
// written does not end with status 0.
static void end_of_program() {
    if (trace_close()) return;
    fflush(nullptr);
    _exit(1);
}

bool trace_open(int file, const char *name) {
    fd = file;
    snprintf(path_text, sizeof path_text, "%s", name);
    failed = false;
    lost_total = 0;
    used = 0;
    puts_("$version v16test simulated SCSI bus $end\n"
          "$comment Levels: 1 = asserted (the cable's active-low lines inverted). "
          "CD is C/D, IO is I/O. $end\n"
          "$timescale 1ns $end\n$scope module scsi $end\n");
    for (int k = 0; k < SIGNALS; k++) {
        char line[64];
        int n = snprintf(line, sizeof line, "$var wire 1 %c %s $end\n", '!' + k, names[k]);
        put(line, size_t(n));
    }
    puts_("$upscope $end\n$enddefinitions $end\n");
    file_lines = 0;
    last_ns = 0;
    dumped = false;
    // Written now, so that a file that cannot be written is refused at once
    // (the refusal says why).
    quiet = true;
    bool written = flush_buf();
    quiet = false;
    if (!written) {
        close(fd);
        fd = -1;
        errno = failed_errno;
        failed = false;
        return false;
    }
    trace_enabled = true;
    static bool registered;
    if (!registered) atexit(end_of_program);
    registered = true;
    return true;
}

void trace_attach(Sim &s, int slot) {
    if (fd < 0) return;
    s.tracers = uint8_t(s.tracers | 1u << slot);
    source = &s;
    cursor = __atomic_load_n(&s.trace.written, __ATOMIC_ACQUIRE);
    if (!dumped) write_initial(s.trace.now_ns, s.trace.logged);
}

void trace_detach() {
    if (!source) return;
    trace_drain();
    // The changes still being gathered at the bus's last instant.
    write_lines(__atomic_load_n(&source->trace.now_ns, __ATOMIC_RELAXED),
                __atomic_load_n(&source->trace.level, __ATOMIC_RELAXED));
    source = nullptr;
}

bool trace_close() {
    if (fd >= 0) {
        trace_detach();
        if (!dumped) write_initial(0, 0);
        put_time(last_ns + 1000); // the tools end the signals at the last timestamp
        flush_buf();
        if (close(fd) != 0 && !failed) {
            failed = true;
            failed_errno = errno;
        }
        fd = -1;
        trace_enabled = false;
        if (failed) say("incomplete:");
        if (lost_total) say_lost(true, lost_total);
    }
    return !failed && !lost_total;
}

static void due_until(uint64_t t);

// A synchronous data phase ended by a phase change, a bus free or a reset:
// what was due of it up to now is drawn, the rest was never to be.
static void due_end(uint64_t now) {
    due_until(now);
    pen->due_n = 0;
}

void trace_bus(Sim &s) {
    if (!begin(s)) return;
    const BusState &b = s.bus;
    due_end(s.bus_ns);
    at(s.bus_ns);
    if (!b.busy) { // bus free: every line released
        set_data(0, 0);
        set(SEL, 0);
        set(REQ, 0);
        set(ACK, 0);
    }
    set(BSY, b.busy);
    set(ATN, b.busy && b.atn);
    set(MSG, b.busy && (b.phase & 4) ? 1 : 0);
    set(CD, b.busy && (b.phase & 2) ? 1 : 0);
    set(IO, b.busy && (b.phase & 1) ? 1 : 0);
    end();
}

void trace_select(Sim &s, int from_id, int to_id, bool atn, bool reselection, bool answered,
                  uint64_t ns) {
    if (!begin(s)) return;
    uint64_t t = s.bus_ns - ns;
    uint8_t own = uint8_t(1u << (from_id & 7));
    uint8_t arb = uint8_t(own | s.bus.arb_ids);
    uint8_t both = uint8_t(own | 1u << (to_id & 7));
    // The standard's delays: the bus free for a bus settle delay (when it is
    // seen to be free) and the bus free delay, then
    // arbitration (BSY and the bit of each arbitrating ID) for the
    // arbitration delay; SEL for the winner, alone on the data lines; after a
    // bus clear and a bus settle delay both IDs with ATN (or I/O for a
    // reselection) and, two deskew delays later, BSY released; the answer on
    // BSY after a bus settle delay, SEL released two deskew delays later. A
    // time-out holds SEL until its end.
    at(t += BUS_SETTLE_NS + BUS_FREE_NS);
    set_data(arb, odd_parity(arb));
    set(BSY, 1);
    at(t += ARBITRATION_NS);
    set(SEL, 1);
    set_data(own, odd_parity(own));
    at(t += BUS_CLEAR_NS + BUS_SETTLE_NS);
    set_data(both, odd_parity(both));
    if (reselection)
        set(IO, 1);
    else
        set(ATN, atn);
    at(t += 2 * DESKEW_NS);
    set(BSY, 0);
    if (answered) {
        at(t += BUS_SETTLE_NS);
        set(BSY, 1);
        at(t += 2 * DESKEW_NS);
        set(SEL, 0);
        set_data(0, 0);
    } else { // the data lines released at the time-out; SEL, and ATN or I/O, when it is given up
        at(s.bus_ns - SELECTION_GIVE_UP_NS);
        set_data(0, 0);
        at(s.bus_ns);
        set(SEL, 0);
        set(ATN, 0);
        set(IO, 0);
    }
    at(s.bus_ns);
    end();
}

void trace_reset(Sim &s, uint64_t ns) {
    if (!begin(s)) return;
    // The pulse ends the reset's bus time and starts after what the bus did
    // just before it (a target leaving it); every other line is released a
    // bus clear delay after RST rises.
    uint64_t t = s.bus_ns - ns;
    due_end(t);
    at(t);
    set(RST, 1);
    at(t + BUS_CLEAR_NS);
    set_data(0, 0);
    for (int k = BSY; k < RST; k++)
        set(k, 0);
    at(s.bus_ns);
    set(RST, 0);
    end();
}

void trace_release_data(Sim &s, uint64_t t) {
    if (!begin(s)) return;
    at(t);
    set_data(0, 0);
    end();
}

void trace_held_req(Sim &s) {
    BusState &b = s.bus;
    if (!b.busy || !b.req || b.req_drawn || (b.sync_phase && !b.sync.first_held)) return;
    if (!begin(s)) return;
    b.req_drawn = 1;
    due_end(b.req_ns);
    at(b.req_ns);
    if (phase_is_input(b.phase)) { // its byte a set-up time before it
        set_data(b.data, odd_parity(b.data) ^ (b.parity_bad ? 1 : 0));
        at(b.req_ns + DATA_SETUP_NS);
    }
    set(REQ, 1);
    end();
}

// The connection's lines as the bus has them: on a shared bus the phase may
// have been set while another program ran the bus.
static void connection_lines(const Sim &s) {
    set(BSY, 1);
    set(ATN, s.bus.atn);
    set(MSG, (s.bus.phase >> 2) & 1);
    set(CD, (s.bus.phase >> 1) & 1);
    set(IO, s.bus.phase & 1);
}

void trace_byte(Sim &s, uint8_t byte, bool parity_bad, uint64_t ns) {
    if (!begin(s)) return;
    uint64_t t = s.bus_ns;
    int parity = odd_parity(byte) ^ (parity_bad ? 1 : 0);
    at(t);
    connection_lines(s);
    // The interlocked handshake in the byte's time (200 ns): the driving
    // side's data a set-up time before its own edge, ACK once REQ is seen,
    // REQ released once ACK is seen, then ACK.
    if (phase_is_input(s.bus.phase)) {
        set_data(byte, parity);
        at(t + DATA_SETUP_NS);
        set(REQ, 1);
    } else {
        set(REQ, 1);
        at(t + DESKEW_NS);
        set_data(byte, parity);
    }
    at(t + ns / 2);
    set(ACK, 1);
    at(t + ns / 2 + DESKEW_NS);
    set(REQ, 0);
    at(t + ns / 2 + 2 * DESKEW_NS);
    set(ACK, 0);
    end();
}

// ----- Synchronous data: pulses that overlap -----

enum { DUE_REQ = 0, DUE_ACK = 1, DUE_DATA = 2 };

static void apply(const TraceLog::Due &d) {
    if (d.what == DUE_DATA)
        set_data(d.v, d.parity);
    else
        set(d.what == DUE_REQ ? REQ : ACK, d.v);
}

// Draws what is due up to time t (all of it when t is the largest time).
static void due_until(uint64_t t) {
    uint32_t n = pen->due_n < 16 ? pen->due_n : 16;
    uint32_t k = 0;
    for (; k < n && pen->due[k].ns <= t; k++) {
        at(pen->due[k].ns);
        apply(pen->due[k]);
    }
    memmove(pen->due, pen->due + k, (n - k) * sizeof pen->due[0]);
    pen->due_n = n - k;
}

static void due_add(uint64_t ns, uint8_t what, uint8_t v, uint8_t parity = 0) {
    if (pen->due_n >= 16) { // never more than a few: draw the earliest now
        at(pen->due[0].ns);
        apply(pen->due[0]);
        memmove(pen->due, pen->due + 1, 15 * sizeof pen->due[0]);
        pen->due_n = 15;
    }
    uint32_t k = pen->due_n;
    while (k > 0 && pen->due[k - 1].ns > ns) {
        pen->due[k] = pen->due[k - 1];
        k--;
    }
    pen->due[k] = TraceLog::Due{ns, what, v, parity, {}};
    pen->due_n++;
}

// Each REQ or ACK comes with changes up to a set-up time before it and a
// pulse after it; the bus engine calls them in the order of the REQs and
// ACKs, so whatever is due before the set-up time ahead of this one is final.
static void sync_pulse(Sim &s, int line, uint64_t t, uint64_t width, bool data, uint8_t byte,
                       int parity) {
    due_until(t - DATA_SETUP_NS - 1);
    connection_lines(s);
    if (data) due_add(t - DATA_SETUP_NS, DUE_DATA, byte, uint8_t(parity));
    due_add(t, line == REQ ? DUE_REQ : DUE_ACK, 1);
    if (width) due_add(t + width, line == REQ ? DUE_REQ : DUE_ACK, 0);
}

void trace_sync_req(Sim &s, uint64_t t, uint64_t width, bool in, uint8_t byte, bool parity_bad) {
    if (!begin(s)) return;
    sync_pulse(s, REQ, t, width, in, byte, odd_parity(byte) ^ (parity_bad ? 1 : 0));
    end();
}

void trace_sync_req_off(Sim &s, uint64_t t) {
    if (!begin(s)) return;
    due_add(t, DUE_REQ, 0);
    end();
}

void trace_sync_ack(Sim &s, uint64_t t, uint64_t width, bool in, uint8_t byte) {
    if (!begin(s)) return;
    sync_pulse(s, ACK, t, width, !in, byte, odd_parity(byte));
    end();
}

void trace_sync_flush(Sim &s) {
    if (!begin(s)) return;
    due_until(~0ull);
    end();
}
