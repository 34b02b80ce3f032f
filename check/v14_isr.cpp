// The phase checker: isr(phase) waits for the controller's interrupt (or a
// key), takes the register snapshot and judges it against what the named
// step of a bus sequence must produce. A mismatch prints the register dump
// and sets scsi_error; the caller abandons its sequence.
//
// Every phase is one row of the phase table below: its accepted forms, its
// dump, and the few actions some phases take themselves (bytes taken from
// the FIFO before the judgement, a command written on success).
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

#include <cstring>

namespace {

// ===== Dump lines =====
// The stems of the register dump's lines; a phase appends its own
// expectation text to some of them ("   expected 80h", "    expected 87 H").

#define STATUS_LINE "\n  Status Register    = %02X"
#define INT_LINE "\n  Interrupt Register = %02X"
#define SEQ_REG_LINE "\n  Sequence Step Reg  = %02X"
#define SEQ_LINE "\n  Sequence Step      = %02X"
#define FIFO_LINE "\n  FIFO flags         = %02X"
#define COUNT_LINE "\n  Transfer Count     = %04X"
#define COUNT_SHORT_LINE "\n  Transfer Count   = %04X" // two spaces fewer before the '='

const char PARITY_NOTE[] = "  PARITY ERROR"; // behind a status with 0x20 set

// What a further line of a dump prints.
enum Value : uint8_t {
    NONE,      // unused slot
    SEQ,       // seq (snapshot)
    FIFO,      // fifo_flags (snapshot)
    FIFO_LIVE, // a fresh read of FIFO Flags
    COUNT,     // x_count (snapshot)
    STATBYTE,  // statbyte
    MSG,       // msg
};

struct Line {
    Value value;
    const char *fmt;
};

// How a dump ends, after its further lines: the command line, the config
// lines, the FIFO contents; some phases vary one piece of it.
struct End {
    const char *count_after_command; // a transfer count line between command and config 1, or null
    const char *fifo_header;         // before the FIFO bytes
    bool header_always;              // the header even when the FIFO is empty
    const char *byte_fmt;            // each FIFO byte
    const char *tail;                // printed last
};

const End STANDARD_END = {nullptr, "\n  FIFO contents = ", false, "%02X ", ""};
const End STANDARD_END_NL = {nullptr, "\n  FIFO contents = ", false, "%02X ", "\n"};
const End COUNT_AFTER_COMMAND_END = {COUNT_LINE, "\n  FIFO contents = ", false, "%02X ", ""};
const End ALIGNED_FIFO_END = {nullptr, "\n  FIFO contents      = ", true, "%02X ", "\n"};
const End BARE_FIFO_END = {nullptr, "  FIFO contents = ", false, "%02X ", ""};
const End FULL_DUMP_END = {nullptr, "\n  FIFO contents = ", false, " %02X", ""};

// Whether the parity note follows the error header too, not only the status line.
enum HeaderNote : uint8_t { PLAIN, PARITY_TOO };

struct Dump {
    const char *header; // printed with the phase number (most ignore it)
    HeaderNote note;
    const char *status_line;
    const char *int_line;
    Line lines[4]; // further lines, in order; NONE ends the list
    const End *end;
};

// The full register dump of a keyboard abort.
const Dump FULL_DUMP = {"\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(%d)",
                        PLAIN,
                        STATUS_LINE,
                        INT_LINE,
                        {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}, {COUNT, COUNT_LINE}},
                        &FULL_DUMP_END};

// The value as printf's %X takes it.
unsigned u(uint16_t v) {
    return v;
}

uint16_t read_fifo_flags() {
    return inportb(0x107) & 0x1F;
}

// The names of the registers in the reports.
const char STATUS_NAME[] = "status", INT_NAME[] = "interrupt", SEQ_NAME[] = "sequence_step",
           FIFO_NAME[] = "fifo_flags", COUNT_NAME[] = "transfer_count",
           STATBYTE_NAME[] = "status_byte", MSG_NAME[] = "message_byte";

// Prints the dump, and notes each value it shows in the step's report.
void print_dump(int16_t phase, const Dump &d, StepReport &r) {
    cprintf(d.header, phase);
    if (d.note == PARITY_TOO && (status & 0x20)) cprintf("%s", PARITY_NOTE);
    cprintf(d.status_line, u(status));
    if (status & 0x20) cprintf("%s", PARITY_NOTE);
    cprintf(d.int_line, u(intstat));
    r.add(STATUS_NAME, status);
    r.add(INT_NAME, intstat);
    for (const Line &l : d.lines) {
        switch (l.value) {
        case NONE: break;
        case SEQ:
            cprintf(l.fmt, u(seq));
            r.add(SEQ_NAME, seq);
            break;
        case FIFO:
            cprintf(l.fmt, u(fifo_flags));
            r.add(FIFO_NAME, fifo_flags);
            break;
        case FIFO_LIVE: {
            uint16_t now = read_fifo_flags();
            cprintf(l.fmt, u(now));
            r.add("fifo_flags_read_again", now);
            break;
        }
        case COUNT:
            cprintf(l.fmt, u(x_count));
            r.add(COUNT_NAME, x_count, 16);
            break;
        case STATBYTE:
            cprintf(l.fmt, u(statbyte));
            r.add(STATBYTE_NAME, statbyte);
            break;
        case MSG:
            cprintf(l.fmt, u(msg));
            r.add(MSG_NAME, msg);
            break;
        }
    }
    const End &e = *d.end;
    uint8_t v = inportb(0x103);
    cprintf("\n  Command Register   = %02X", v);
    r.add("command", v);
    if (e.count_after_command) cprintf(e.count_after_command, u(x_count));
    const struct {
        const char *fmt, *name;
        uint16_t port;
    } configs[] = {{"\n  Config 1 register  = %02X", "config_1", 0x108},
                   {"\n  Config 2 register  = %02X", "config_2", 0x10B},
                   {"\n  Config 3 register  = %02X", "config_3", 0x10C}};
    for (const auto &c : configs) {
        v = inportb(c.port);
        cprintf(c.fmt, v);
        r.add(c.name, v);
    }
    if (fifo_flags > 0 || e.header_always) cprintf("%s", e.fifo_header);
    for (i = 0; i < fifo_flags; i++) {
        v = inportb(0x102);
        cprintf(e.byte_fmt, v);
        if (r.n_fifo < sizeof r.fifo) r.fifo[r.n_fifo++] = v;
    }
    cprintf("%s", e.tail);
}

// ===== Expectations =====

enum Outcome : uint8_t { UNUSED, ACCEPT, TIMEOUT };

constexpr int ANY = -1; // a register the form does not judge

// One accepted (or timeout) form of the snapshot. Built as, for example,
// is(0x80, 0x18).step(4).trace("complete").
struct Form {
    Outcome outcome = UNUSED;
    uint8_t st_mask = 0, st = 0;                           // (status & st_mask) == st
    uint8_t in_mask = 0, in = 0;                           // (intstat & in_mask) == in
    int want_seq = ANY, want_fifo = ANY, want_count = ANY; // seq, fifo_flags, x_count
    int want_statbyte = ANY, want_msg = ANY;               // statbyte, msg
    bool identify = false;             // temp2 must be an identify message (bit 7 set)
    const char *trace_text = nullptr;  // printed when parms.detail is 'y'
    const char *always_text = nullptr; // printed whatever parms.detail is

    constexpr Form status_masked(uint8_t m) const { return with(&Form::st_mask, m); }
    constexpr Form int_masked(uint8_t m) const { return with(&Form::in_mask, m); }
    constexpr Form step(int s) const { return with(&Form::want_seq, s); }
    constexpr Form fifo_count(int n) const { return with(&Form::want_fifo, n); }
    constexpr Form xfer_count(int n) const { return with(&Form::want_count, n); }
    constexpr Form status_byte(int s) const { return with(&Form::want_statbyte, s); }
    constexpr Form message_byte(int m) const { return with(&Form::want_msg, m); }
    constexpr Form identify_message() const { return with(&Form::identify, true); }
    constexpr Form trace(const char *t) const { return with(&Form::trace_text, t); }
    constexpr Form always(const char *t) const { return with(&Form::always_text, t); }

    template <class T> constexpr Form with(T Form::*field, T value) const {
        Form f = *this;
        f.*field = value;
        return f;
    }

    bool holds() const {
        return (status & st_mask) == st && (intstat & in_mask) == in &&
               (want_seq == ANY || want_seq == seq) &&
               (want_fifo == ANY || want_fifo == fifo_flags) &&
               (want_count == ANY || want_count == x_count) &&
               (want_statbyte == ANY || want_statbyte == statbyte) &&
               (want_msg == ANY || want_msg == msg) && (!identify || (temp2 & 0x80));
    }
};

// status and intstat exactly these values
constexpr Form is(uint8_t st, uint8_t in) {
    Form f;
    f.outcome = ACCEPT;
    f.st_mask = 0xFF, f.st = st, f.in_mask = 0xFF, f.in = in;
    return f;
}
// intstat alone; status not judged
constexpr Form int_is(uint8_t in) {
    return is(0, in).status_masked(0);
}
// no device answered the selection or reselection
constexpr Form timeout(const char *message) {
    Form f = int_is(0x20).always(message);
    f.outcome = TIMEOUT;
    return f;
}

const char TIMEOUT_MSG[] = "Timeout\n\n\n\n";

struct Phase {
    int16_t number;
    const char *name;            // the step, as the reports name it
    Form forms[3];               // tested in order; the first that holds decides
    Dump dump;                   // failure output, unless `fail` is set
    void (*prepare)() = nullptr; // before the judgement: bytes taken from the FIFO
    void (*succeed)() = nullptr; // after the accepted form's messages
    void (*fail)() = nullptr;    // instead of the dump when no form holds
};

// ===== What the reports say of a failed step =====

const Phase *find_phase(int16_t number);

void accept(StepRegister &g, int value, uint16_t mask) {
    if (!mask || value == ANY) return;
    StepRegister::Accepted a{uint16_t(value & mask), mask};
    for (int k = 0; k < g.n_expected; k++)
        if (g.expected[k].value == a.value && g.expected[k].mask == a.mask) return;
    if (g.n_expected < sizeof g.expected / sizeof g.expected[0]) g.expected[g.n_expected++] = a;
}

// A report of step `phase`: the values each of its registers may have, from
// the forms the phase accepts (not its time-out form, which is a failure).
StepReport step_report(int16_t phase, StepFault fault) {
    StepReport r;
    r.phase = phase;
    r.fault = fault;
    const Phase *p = find_phase(phase);
    if (p) r.step = p->name;
    return r;
}

void note_expectations(StepReport &r) {
    const Phase *p = find_phase(int16_t(r.phase));
    if (!p) return;
    for (const Form &f : p->forms) {
        if (f.outcome != ACCEPT) continue;
        if (f.identify && (r.fault == StepFault::REGISTERS || r.fault == StepFault::PARITY)) {
            // the byte was taken
            bool listed = false;
            for (int k = 0; k < r.n_regs; k++)
                listed |= strcmp(r.regs[k].name, "identify_message") == 0;
            if (!listed) r.add("identify_message", uint8_t(temp2));
        }
        for (int k = 0; k < r.n_regs; k++) {
            StepRegister &g = r.regs[k];
            if (g.name == STATUS_NAME) accept(g, f.st, f.st_mask);
            if (g.name == INT_NAME) accept(g, f.in, f.in_mask);
            if (g.name == SEQ_NAME) accept(g, f.want_seq, 0xFF);
            if (g.name == FIFO_NAME) accept(g, f.want_fifo, 0xFF);
            if (g.name == COUNT_NAME) accept(g, f.want_count, 0xFFFF);
            if (g.name == STATBYTE_NAME) accept(g, f.want_statbyte, 0xFF);
            if (g.name == MSG_NAME) accept(g, f.want_msg, 0xFF);
            if (f.identify && strcmp(g.name, "identify_message") == 0) accept(g, 0x80, 0x80);
        }
    }
}

// The snapshot's registers, for a step that printed no dump.
void note_snapshot(StepReport &r) {
    r.add(STATUS_NAME, status);
    r.add(INT_NAME, intstat);
    r.add(SEQ_NAME, seq);
    r.add(FIFO_NAME, fifo_flags);
    r.add(COUNT_NAME, x_count, 16);
}

// ===== Phase actions =====

void dma_nop() {
    outportb(0x103, 0x80); // DMA no-operation
}

// Phase 6 when the sense data did not fit the first transfer: fetch the
// additional sense bytes that byte 7 announces, into the buffer from byte 8.
// A parity error among the first eight bytes fails the step once the rest
// has been moved: the snapshot is the only place that still shows it, since
// reading the Interrupt Register cleared it.
void extended_reply() {
    StepReport r = step_report(6, StepFault::PARITY);
    note_snapshot(r);
    note_expectations(r);
    bool parity = status & 0x20;
    if (parity) cprintf("Parity ERROR isr(6), ");
    cprintf("extended reply");
    uint8_t n = dmabyte[7];
    initIBMdma(dmabyte + 8, n, 'r');
    dma_xfer_data('r', n);
    isr(2);
    if (parity && !scsi_error) {
        outcome_step_failed(r);
        scsi_error = 1;
    }
}

// ===== The phase table =====

const Phase PHASES[] = {
    // initiator: selection and command sent, data out next
    {0,
     "selection and command, data out next",
     {is(0x80, 0x18).step(4).trace("complete"), timeout(TIMEOUT_MSG),
      is(0x87, 0x18).step(4).trace("complete")},
     {"ERROR isr(0)\n",
      PLAIN,
      STATUS_LINE "   expected 80h",
      INT_LINE "   expected 18h",
      {{SEQ, SEQ_REG_LINE "   expected 04h"}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // selection and command sent, data in next
    {1,
     "selection and command, data in next",
     {is(0x81, 0x18).step(4).trace("complete"), timeout(TIMEOUT_MSG),
      is(0x87, 0x18).step(4).trace("complete")},
     {"ERROR isr(1)\n",
      PLAIN,
      STATUS_LINE "   expected 81h",
      INT_LINE "   expected 18h",
      {{SEQ, SEQ_REG_LINE "   expected 04h"}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // data transfer done, target in status phase
    {2,
     "data transfer, status phase next",
     {is(0x93, 0x10).trace("complete")},
     {"ERROR isr(2)\n",
      PLAIN,
      STATUS_LINE "   expected 93h",
      INT_LINE "   expected 10h",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_LINE}, {FIFO_LIVE, FIFO_LINE}},
      &STANDARD_END},
     nullptr,
     dma_nop},
    // status and message bytes received
    {3,
     "status and message bytes",
     {is(0x87, 0x08).status_byte(0).message_byte(0).trace("good"),
      is(0x87, 0x08).status_byte(2).message_byte(0).always("status = 02 check condition")},
     {"ERROR isr(3)\n",
      PLAIN,
      STATUS_LINE "   expected 87h",
      INT_LINE "   expected 08h",
      {{STATBYTE, "\n  Status Byte        = %02X   expected 00"},
       {MSG, "\n  Message Byte       = %02X   expected 00"},
       {FIFO, FIFO_LINE}},
      &STANDARD_END},
     [] { // the status and message bytes of the completed command; 0xFF where none came
         statbyte = fifo_flags > 0 ? inportb(0x102) : 0xFF;
         msg = fifo_flags > 1 ? inportb(0x102) : 0xFF;
     },
     [] { // Check Condition is a report, not a failure: the reports show it too
         if (statbyte == 0x02) outcome_check_condition(uint8_t(statbyte));
     }},
    // target disconnected after message accepted
    {4,
     "message accepted, disconnect",
     {is(0x80, 0x20).trace("\nDisconnected\n")},
     {"\nMessage Accepted Command ERROR isr(4)\n",
      PLAIN,
      STATUS_LINE "   expected 80h",
      INT_LINE "   expected 20h",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // selection and command sent, status phase next
    {5,
     "selection and command, status phase next",
     {is(0x83, 0x18).trace("complete"), timeout(TIMEOUT_MSG)},
     {"ERROR isr(5)\n",
      PLAIN,
      STATUS_LINE "   expected 83h",
      INT_LINE "   expected 18h",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // Request Sense data received; anything else takes the extended reply
    {6,
     "request sense data",
     {is(0x93, 0x10).trace("complete")},
     {},
     nullptr,
     dma_nop,
     extended_reply},
    // a single byte or the DMA part of an odd-byte transfer moved
    {7,
     "single byte or odd-byte DMA part",
     {is(0x80, 0x10).status_masked(0xEE).int_masked(0x10)},
     {"ERROR isr(7)\n",
      PLAIN,
      STATUS_LINE "   expected 100X 000X b",
      INT_LINE "   expected XXX1 XXXX b",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_LINE}},
      &STANDARD_END},
     [] {
         if (status & 0x20) cprintf("Parity ERROR isr(7)");
     }},
    // one message byte received
    {8,
     "message byte in",
     {is(0x87, 0x08).trace("complete")},
     {"ERROR ! isr(8)",
      PLAIN,
      STATUS_LINE "    expected 87 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}},
      &COUNT_AFTER_COMMAND_END},
     nullptr,
     [] { // the message byte
         temp1 = inportb(0x102);
     }},
    // Save Data Pointers accepted
    {9,
     "save data pointers accepted",
     {is(0x87, 0x10).trace("message accepted")},
     {"ERROR ! isr(9)",
      PLAIN,
      STATUS_LINE "    expected 87 H",
      INT_LINE "    expected 10 H",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // reselected by the target
    {10,
     "reselection",
     {is(0x87, 0x0C).identify_message()},
     {"ERROR isr(10)\n",
      PLAIN,
      STATUS_LINE "   expected 87h",
      INT_LINE "   expected 0Ch",
      {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}},
      &STANDARD_END},
     [] { // the reselecting device's ID bit and its identify message
         temp1 = inportb(0x102);
         temp2 = inportb(0x102);
     },
     [] {
         outportb(0x103, 0x12); // message accepted
         if (parms.detail == 'y')
             cprintf("\nReSelected by device %02X  ID Message = %02X", unsigned(temp1),
                     unsigned(temp2));
     }},
    // after the reselection: data in
    {11,
     "data in after reselection",
     {is(0x81, 0x10).trace("\nfunction complete")},
     {"ERROR isr(11)\n",
      PLAIN,
      STATUS_LINE "   expected 81h",
      INT_LINE "   expected 10h",
      {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // after the reselection: data out
    {12,
     "data out after reselection",
     {is(0x80, 0x10).trace("\nfunction complete")},
     {"ERROR isr(12)\n",
      PLAIN,
      STATUS_LINE "   expected 80h",
      INT_LINE "   expected 10h",
      {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // synchronous odd-byte read: DMA part done, last byte in the FIFO
    {13,
     "synchronous odd-byte read",
     {is(0x91, 0x10).fifo_count(1).xfer_count(0)},
     {"ERROR isr(13)\n",
      PLAIN,
      STATUS_LINE "   expected   91h",
      INT_LINE "   expected   10h",
      {{FIFO, FIFO_LINE "   expected    1"}, {COUNT, COUNT_SHORT_LINE "   expected 0000"}},
      &ALIGNED_FIFO_END},
     nullptr,
     [] {
         cprintf("complete, DMA %d bytes", parms.blksize - 1);
         cprintf("\nData In ... complete, last byte = %02X", inportb(0x102));
     }},
    // selection with the command block fed by DMA, data out next
    {14,
     "selection, command block by DMA, data out next",
     {is(0x90, 0x18).step(4).trace("complete"), timeout(TIMEOUT_MSG),
      is(0x97, 0x18).step(4).trace("complete")},
     {"ERROR isr(14)\n",
      PLAIN,
      STATUS_LINE "   expected 90h",
      INT_LINE "   expected 18h",
      {{SEQ, SEQ_REG_LINE "   expected 04h"},
       {FIFO, FIFO_LINE "   expected  0"},
       {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // the same, data in next
    {15,
     "selection, command block by DMA, data in next",
     {is(0x91, 0x18).step(4).trace("complete"), timeout(TIMEOUT_MSG),
      is(0x97, 0x18).step(4).trace("complete")},
     {"ERROR isr(15)\n",
      PLAIN,
      STATUS_LINE "   expected 91h",
      INT_LINE "   expected 18h",
      {{SEQ, SEQ_REG_LINE "   expected 04h"},
       {FIFO, FIFO_LINE "   expected  0"},
       {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END_NL}},
    // selection with ATN and stop, target in message out
    {16,
     "selection with ATN and stop",
     {is(0x86, 0x18).step(1).trace("complete"), timeout("Timeout, cannot select device\n\n")},
     {"ERROR isr(16)\n",
      PLAIN,
      STATUS_LINE "   expected 86h",
      INT_LINE "   expected 18h",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // synchronous transfer request sent
    {17,
     "synchronous transfer request sent",
     {is(0x87, 0x10).fifo_count(0).trace("sent")},
     {"ERROR isr(17)\n",
      PARITY_TOO,
      STATUS_LINE "   expected 87h",
      INT_LINE "   expected 10h",
      {{FIFO, FIFO_LINE "   expected  0"}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // one byte of the target's reply received
    {18,
     "reply message byte",
     {is(0x87, 0x08)},
     {"ERROR isr(18)\n",
      PLAIN,
      "  Status Register    = %02X   expected 87h",
      INT_LINE "   expected 08h",
      {{FIFO, FIFO_LINE "   expected  0"}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // Test Unit Ready sent after the negotiation
    {19,
     "test unit ready after negotiation",
     {is(0x83, 0x10).trace("complete")},
     {"ERROR isr(%d)",
      PLAIN,
      STATUS_LINE "   expected 83h",
      INT_LINE "   expected 10h",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target: Request Sense data sent, data-in phase
    {52,
     "target: request sense data sent",
     {is(0x81, 0x08).status_masked(0xEF).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 81 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target data transfer done
    {53,
     "target: data transfer",
     {is(0x90, 0x08).status_masked(0xF8).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 90 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target sent its closing messages and left the bus
    {54,
     "target: status, message, disconnect",
     {int_is(0x28).step(2).trace("good\nDisconnected")},
     {"ERROR !  isr(%d)",
      PLAIN,
      STATUS_LINE,
      INT_LINE "    expected 28 H",
      {{SEQ, SEQ_LINE "    expected 02 H"}, {FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target sent its reply message
    {55,
     "target: reply message sent",
     {is(0x87, 0x08).status_masked(0xEF).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 87 or 97 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target reselected the initiator
    {56,
     "target: reselection",
     {int_is(0x08).trace("complete"), timeout("Time Out")},
     {"ERROR!  isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 97 or 87 H",
      INT_LINE "    expected 08 H",
      {{SEQ, SEQ_LINE}, {FIFO, FIFO_LINE}},
      &BARE_FIFO_END}},
    // message-out bytes received: status 0x86 or 0x96, intstat 0x18 or 0x08
    {57,
     "target: message out received",
     {is(0x86, 0x08).status_masked(0xEF).int_masked(0xEF)},
     {"ERROR!  isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 86H",
      INT_LINE "    expected 18H or 08H",
      {{SEQ, SEQ_LINE}, {FIFO, FIFO_LINE}},
      &BARE_FIFO_END}},
};

const Phase *find_phase(int16_t number) {
    for (const Phase &p : PHASES)
        if (p.number == number) return &p;
    return nullptr;
}

void keyboard_abort(int16_t phase) {
    temp = uint8_t(getch());
    StepReport r = step_report(phase, StepFault::KEY_ABORT);
    print_dump(phase, FULL_DUMP, r);
    note_expectations(r);
    outcome_key_abort(r);
    scsi_error = 1;
    pause_flag = 1;
}

} // namespace

// ===== The phase checker =====

void isr(int16_t phase) {
    // Wait for interrupt pending or a key; no time limit.
    while (!kbhit() && inportb(0x104) < 0x80) {
    }

    status = inportb(0x104);
    seq = inportb(0x106) & 0x07;
    intstat = inportb(0x105);
    judge_snapshot(phase);
}

void judge_snapshot(int16_t phase) {
    fifo_flags = read_fifo_flags();
    uint16_t high = inportb(0x101);
    x_count = uint16_t(high * 256 + inportb(0x100));
    // Whatever the step expected, a bus reset (another board's, say) ended
    // every agreement on the bus: the target is asynchronous now, and so is
    // this board from here on, also for a command its test runs next
    // without the recovery of the main menu.
    if (intstat & 0x80) end_agreement();

    if (kbhit()) {
        keyboard_abort(phase);
        return;
    }

    const Phase *p = find_phase(phase);
    if (!p) {
        cprintf("\nInput argument error to isr().  phase = %d", phase);
        scsi_error = 1;
        outcome_step_failed(step_report(phase, StepFault::NO_SUCH_STEP));
        return;
    }

    if (p->prepare) p->prepare();
    for (const Form &f : p->forms) {
        if (f.outcome == UNUSED || !f.holds()) continue;
        if (f.trace_text && parms.detail == 'y') cprintf("%s", f.trace_text);
        if (f.always_text) cprintf("%s", f.always_text);
        if (f.outcome == TIMEOUT) {
            scsi_error = 1;
            StepReport r = step_report(phase, StepFault::TIMEOUT);
            note_snapshot(r);
            note_expectations(r);
            outcome_step_failed(r);
            return;
        }
        if (p->succeed) p->succeed();
        return;
    }

    if (p->fail) {
        p->fail();
        return;
    }
    // A parity error the chip flagged is the failure's cause, as the dump's
    // PARITY ERROR says.
    StepReport r = step_report(phase, status & 0x20 ? StepFault::PARITY : StepFault::REGISTERS);
    print_dump(phase, p->dump, r);
    note_expectations(r);
    scsi_error = 1;
    outcome_step_failed(r);
}

// ===== Before a command's first selection =====

bool bus_idle_check() {
    // A board that resets the bus in its recovery resets it twice; the
    // controller presents each reset once the one before has been read.
    bool reset_seen = false;
    for (;;) {
        status = inportb(0x104); // Status Register
        if (status < 0x80) break;
        seq = inportb(0x106) & 0x07;
        intstat = inportb(0x105); // reading it clears the interrupt
        fifo_flags = inportb(0x107) & 0x1F;
        if (!(intstat & 0x80)) {
            // Nothing this board started can still be running: the
            // controller holds an event it did not expect.
            cprintf("\n\nERROR!\n\nInterrupt pending before the selection");
            cprintf("\n  Status Register    = %02X", status);
            cprintf("\n  Interrupt Register = %02X", intstat);
            cprintf("\n  Sequence Step      = %02X", seq);
            cprintf("\n  FIFO Flags         = %02X", fifo_flags);
            uint8_t command = inportb(0x103);
            cprintf("\n  Command Register   = %02X", command);
            scsi_error = 1;
            pause_flag = 1;
            StepReport r;
            r.step = "no interrupt pending before the selection";
            r.fault = StepFault::REGISTERS;
            note_snapshot(r);
            accept(r.regs[0], 0x00, 0x80); // the status: no interrupt pending
            r.add("command", command);
            outcome_step_failed(r);
            return false;
        }
        // Another board's reset (its recovery, its R) that came while this
        // one sat at a menu: it crossed no command of this board. Resetting
        // the bus or the controller for it would only cross the other
        // board's next command in turn.
        outportb(0x103, 0x01); // flush FIFO
        if (!reset_seen) {
            cprintf("\n SCSI Reset Detected");
            outcome_idle_reset();
            end_agreement(); // what the other side does after a reset
        }
        reset_seen = true;
    }
    return true;
}
