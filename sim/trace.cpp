// The bus trace: every signal change of the SCSI bus as a VCD file, timed in
// simulated bus time (1 ns units), for waveform viewers and logic-analyser
// software. Levels are 1 = asserted.
//
// Each byte is drawn as its REQ/ACK handshake within the byte's time: the
// data lines change first, then REQ rises. Asynchronous bytes interlock (ACK
// rises while REQ is asserted, REQ falls, then ACK falls); synchronous bytes
// show REQ as a pulse that ends before its ACK pulse starts, so the offset
// used is one. A selection shows the arbitration (BSY with the winner's ID
// bit), SEL, the two IDs on the data lines with ATN (or I/O for a
// reselection), the initiator releasing BSY, the answer on BSY and SEL
// released; a bus reset shows as an RST pulse. On a shared bus the trace shows
// the activity that this program's board took part in while it ran the bus.
#include "sim/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim/sim.h"

bool trace_enabled;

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
static uint64_t now_ns;                       // time of the changes being gathered
static uint64_t last_ns;                      // time of the last change written
static int8_t level[SIGNALS], shown[SIGNALS]; // now, and as written so far

static void say(const char *what) {
    char line[512];
    int n = snprintf(line, sizeof line, "\nv16test: %s the trace file '%s': %s\n", what, path_text,
                     strerror(failed_errno));
    if (n > 0) {
        ssize_t w = write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line);
        (void)w;
    }
}

static bool flush_buf() {
    const char *p = buf;
    size_t n = used;
    used = 0;
    if (failed) return false;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failed = true;
            failed_errno = w < 0 ? errno : ENOSPC;
            say("cannot write");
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

// Writes the lines that differ from the file at the current time. Changes
// are gathered per timestamp, so a line set and set back at one instant
// leaves no zero-width glitch.
static void emit() {
    bool stamped = false;
    for (int k = 0; k < SIGNALS; k++) {
        if (level[k] == shown[k]) continue;
        if (!stamped && now_ns != 0) put_time(now_ns);
        stamped = true;
        shown[k] = level[k];
        char line[3] = {char('0' + level[k]), char('!' + k), '\n'};
        put(line, 3);
    }
    if (stamped) last_ns = now_ns;
}

static void at(uint64_t t) {
    if (t <= now_ns) return;
    emit();
    now_ns = t;
}

static void set(int sig, int v) {
    level[sig] = int8_t(v);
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

bool trace_open(const char *path) {
    int f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return false;
    fd = f;
    snprintf(path_text, sizeof path_text, "%s", path);
    failed = false;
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
    puts_("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int k = 0; k < SIGNALS; k++) {
        shown[k] = -1;
        level[k] = 0;
    }
    now_ns = last_ns = 0;
    emit();
    puts_("$end\n");
    // Written now, so that a file that cannot be written is refused at once.
    if (!flush_buf()) {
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

bool trace_close() {
    if (fd >= 0) {
        emit();
        put_time(last_ns + 1000); // the tools end the signals at the last timestamp
        flush_buf();
        if (close(fd) != 0 && !failed) {
            failed = true;
            failed_errno = errno;
        }
        fd = -1;
        trace_enabled = false;
        if (failed) say("incomplete:");
    }
    return !failed;
}

bool trace_failed() {
    return failed;
}

void trace_bus(const Sim &s) {
    if (fd < 0) return;
    const BusState &b = s.bus;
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
}

void trace_select(const Sim &s, int from_id, int to_id, bool atn, bool reselection, bool answered,
                  uint64_t ns) {
    if (fd < 0) return;
    uint64_t t = s.bus_ns - ns;
    uint8_t own = uint8_t(1u << (from_id & 7));
    uint8_t arb = uint8_t(own | s.bus.arb_ids);
    uint8_t both = uint8_t(own | 1u << (to_id & 7));
    // The standard's delays: the bus free for the bus free delay, then
    // arbitration (BSY and the bit of each arbitrating ID) for the
    // arbitration delay; SEL for the winner, alone on the data lines; after a
    // bus clear and a bus settle delay both IDs with ATN (or I/O for a
    // reselection) and, two deskew delays later, BSY released; the answer on
    // BSY after a bus settle delay, SEL released two deskew delays later. A
    // time-out holds SEL until its end.
    at(t += BUS_FREE_NS);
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
    } else {
        at(s.bus_ns - DESKEW_NS);
        set_data(0, 0);
        set(ATN, 0);
        set(IO, 0);
        at(s.bus_ns);
        set(SEL, 0);
    }
    at(s.bus_ns);
}

void trace_reset(const Sim &s, uint64_t ns) {
    if (fd < 0) return;
    // The pulse starts a little after the bus time at which it was asked
    // for, so that what the bus did just before (a target leaving it) shows;
    // every other line is released a bus clear delay after RST rises.
    uint64_t t = s.bus_ns - ns + ns / 25;
    at(t);
    set(RST, 1);
    at(t + 800);
    set_data(0, 0);
    for (int k = BSY; k < RST; k++)
        set(k, 0);
    at(s.bus_ns);
    set(RST, 0);
}

// Whether the current data phase moves synchronously: both ends set up with
// an offset, as the chip's timing sees it.
static bool synchronous(const Sim &s) {
    const BusState &b = s.bus;
    if (!phase_is_data(b.phase) || b.targ < 0 || b.init < 0) return false;
    const Slot &t = s.slot[b.targ];
    uint8_t t_off = t.kind == SLOT_PEER ? t.peer.sync_offset : chip_offset(t.chip);
    return t_off != 0 && chip_offset(s.slot[b.init].chip) != 0;
}

void trace_byte(const Sim &s, uint8_t byte, bool parity_bad, uint64_t ns) {
    if (fd < 0) return;
    uint64_t t = s.bus_ns;
    at(t);
    set_data(byte, odd_parity(byte) ^ (parity_bad ? 1 : 0));
    set(ATN, s.bus.atn);
    at(t + ns / 8);
    set(REQ, 1);
    if (synchronous(s)) {
        at(t + ns * 3 / 8);
        set(REQ, 0);
        at(t + ns / 2);
        set(ACK, 1);
        at(t + ns * 7 / 8);
        set(ACK, 0);
    } else {
        at(t + ns / 2);
        set(ACK, 1);
        at(t + ns * 3 / 4);
        set(REQ, 0);
        at(t + ns);
        set(ACK, 0);
    }
}
