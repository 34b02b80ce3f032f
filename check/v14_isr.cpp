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

void print_dump(int16_t phase, const Dump &d) {
    cprintf(d.header, phase);
    if (d.note == PARITY_TOO && (status & 0x20)) cprintf("%s", PARITY_NOTE);
    cprintf(d.status_line, u(status));
    if (status & 0x20) cprintf("%s", PARITY_NOTE);
    cprintf(d.int_line, u(intstat));
    for (const Line &l : d.lines) {
        switch (l.value) {
        case NONE: break;
        case SEQ: cprintf(l.fmt, u(seq)); break;
        case FIFO: cprintf(l.fmt, u(fifo_flags)); break;
        case FIFO_LIVE: cprintf(l.fmt, u(read_fifo_flags())); break;
        case COUNT: cprintf(l.fmt, u(x_count)); break;
        case STATBYTE: cprintf(l.fmt, u(statbyte)); break;
        case MSG: cprintf(l.fmt, u(msg)); break;
        }
    }
    const End &e = *d.end;
    cprintf("\n  Command Register   = %02X", inportb(0x103));
    if (e.count_after_command) cprintf(e.count_after_command, u(x_count));
    cprintf("\n  Config 1 register  = %02X", inportb(0x108));
    cprintf("\n  Config 2 register  = %02X", inportb(0x10B));
    cprintf("\n  Config 3 register  = %02X", inportb(0x10C));
    if (fifo_flags > 0 || e.header_always) cprintf("%s", e.fifo_header);
    for (i = 0; i < fifo_flags; i++)
        cprintf(e.byte_fmt, inportb(0x102));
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
    bool (*also)() = nullptr;                              // a further condition
    const char *trace_text = nullptr;                      // printed when parms.detail is 'y'
    const char *always_text = nullptr;                     // printed whatever parms.detail is

    constexpr Form status_masked(uint8_t m) const { return with(&Form::st_mask, m); }
    constexpr Form int_masked(uint8_t m) const { return with(&Form::in_mask, m); }
    constexpr Form step(int s) const { return with(&Form::want_seq, s); }
    constexpr Form fifo_count(int n) const { return with(&Form::want_fifo, n); }
    constexpr Form xfer_count(int n) const { return with(&Form::want_count, n); }
    constexpr Form when(bool (*p)()) const { return with(&Form::also, p); }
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
               (want_count == ANY || want_count == x_count) && (!also || also());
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

bool good_status() {
    return statbyte == 0 && msg == 0;
}
bool check_condition() {
    return statbyte == 2 && msg == 0;
}
bool identify_message() {
    return (temp2 & 0x80) != 0;
}

const char TIMEOUT_MSG[] = "Timeout\n\n\n\n";

struct Phase {
    int16_t number;
    Form forms[3];               // tested in order; the first that holds decides
    Dump dump;                   // failure output, unless `fail` is set
    void (*prepare)() = nullptr; // before the judgement: bytes taken from the FIFO
    void (*succeed)() = nullptr; // after the accepted form's messages
    void (*fail)() = nullptr;    // instead of the dump when no form holds
};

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
    bool parity = status & 0x20;
    if (parity) cprintf("Parity ERROR isr(6), ");
    cprintf("extended reply");
    uint8_t n = dmabyte[7];
    initIBMdma(dmabyte + 8, n, 'r');
    dma_xfer_data('r', n);
    isr(2);
    if (parity && !scsi_error) {
        outcome_step_failed();
        scsi_error = 1;
    }
}

// ===== The phase table =====

const Phase PHASES[] = {
    // initiator: selection and command sent, data out next
    {0,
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
     {is(0x87, 0x08).when(good_status).trace("good"),
      is(0x87, 0x08).when(check_condition).always("status = 02 check condition")},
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
     }},
    // target disconnected after message accepted
    {4,
     {is(0x80, 0x20).trace("\nDisconnected\n")},
     {"\nMessage Accepted Command ERROR isr(4)\n",
      PLAIN,
      STATUS_LINE "   expected 80h",
      INT_LINE "   expected 20h",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // selection and command sent, status phase next
    {5,
     {is(0x83, 0x18).trace("complete"), timeout(TIMEOUT_MSG)},
     {"ERROR isr(5)\n",
      PLAIN,
      STATUS_LINE "   expected 83h",
      INT_LINE "   expected 18h",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // Request Sense data received; anything else takes the extended reply
    {6, {is(0x93, 0x10).trace("complete")}, {}, nullptr, dma_nop, extended_reply},
    // a single byte or the DMA part of an odd-byte transfer moved
    {7,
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
     {is(0x87, 0x10).trace("message accepted")},
     {"ERROR ! isr(9)",
      PLAIN,
      STATUS_LINE "    expected 87 H",
      INT_LINE "    expected 10 H",
      {{FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // reselected by the target
    {10,
     {is(0x87, 0x0C).when(identify_message)},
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
     {is(0x81, 0x10).trace("\nfunction complete")},
     {"ERROR isr(11)\n",
      PLAIN,
      STATUS_LINE "   expected 81h",
      INT_LINE "   expected 10h",
      {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // after the reselection: data out
    {12,
     {is(0x80, 0x10).trace("\nfunction complete")},
     {"ERROR isr(12)\n",
      PLAIN,
      STATUS_LINE "   expected 80h",
      INT_LINE "   expected 10h",
      {{SEQ, SEQ_REG_LINE}, {FIFO, FIFO_LINE}},
      &STANDARD_END}},
    // synchronous odd-byte read: DMA part done, last byte in the FIFO
    {13,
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
     {is(0x86, 0x18).step(1).trace("complete"), timeout("Timeout, cannot select device\n\n")},
     {"ERROR isr(16)\n",
      PLAIN,
      STATUS_LINE "   expected 86h",
      INT_LINE "   expected 18h",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // synchronous transfer request sent
    {17,
     {is(0x87, 0x10).fifo_count(0).trace("sent")},
     {"ERROR isr(17)\n",
      PARITY_TOO,
      STATUS_LINE "   expected 87h",
      INT_LINE "   expected 10h",
      {{FIFO, FIFO_LINE "   expected  0"}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // one byte of the target's reply received
    {18,
     {is(0x87, 0x08)},
     {"ERROR isr(18)\n",
      PLAIN,
      "  Status Register    = %02X   expected 87h",
      INT_LINE "   expected 08h",
      {{FIFO, FIFO_LINE "   expected  0"}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // Test Unit Ready sent after the negotiation
    {19,
     {is(0x83, 0x10).trace("complete")},
     {"ERROR isr(%d)",
      PLAIN,
      STATUS_LINE "   expected 83h",
      INT_LINE "   expected 10h",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target: Request Sense data sent, data-in phase
    {52,
     {is(0x81, 0x08).status_masked(0xEF).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 81 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target data transfer done
    {53,
     {is(0x90, 0x08).status_masked(0xF8).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 90 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target sent its closing messages and left the bus
    {54,
     {int_is(0x28).step(2).trace("good\nDisconnected")},
     {"ERROR !  isr(%d)",
      PLAIN,
      STATUS_LINE,
      INT_LINE "    expected 28 H",
      {{SEQ, SEQ_LINE "    expected 02 H"}, {FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target sent its reply message
    {55,
     {is(0x87, 0x08).status_masked(0xEF).trace("complete")},
     {"ERROR ! isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 87 or 97 H",
      INT_LINE "    expected 08 H",
      {{FIFO, FIFO_LINE}, {COUNT, COUNT_SHORT_LINE}},
      &STANDARD_END}},
    // target reselected the initiator
    {56,
     {int_is(0x08).trace("complete"), timeout("Time Out")},
     {"ERROR!  isr(%d)",
      PLAIN,
      STATUS_LINE "    expected 97 or 87 H",
      INT_LINE "    expected 08 H",
      {{SEQ, SEQ_LINE}, {FIFO, FIFO_LINE}},
      &BARE_FIFO_END}},
    // message-out bytes received: status 0x86 or 0x96, intstat 0x18 or 0x08
    {57,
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
    outcome_key_abort();
    print_dump(phase, FULL_DUMP);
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
    fifo_flags = read_fifo_flags();
    uint16_t high = inportb(0x101);
    x_count = uint16_t(high * 256 + inportb(0x100));

    if (kbhit()) {
        keyboard_abort(phase);
        return;
    }

    const Phase *p = find_phase(phase);
    if (!p) {
        cprintf("\nInput argument error to isr().  phase = %d", phase);
        scsi_error = 1;
        outcome_step_failed();
        return;
    }

    if (p->prepare) p->prepare();
    for (const Form &f : p->forms) {
        if (f.outcome == UNUSED || !f.holds()) continue;
        if (f.trace_text && parms.detail == 'y') cprintf("%s", f.trace_text);
        if (f.always_text) cprintf("%s", f.always_text);
        if (f.outcome == TIMEOUT) {
            scsi_error = 1;
            outcome_step_failed();
            return;
        }
        if (p->succeed) p->succeed();
        return;
    }

    if (p->fail) {
        p->fail();
        return;
    }
    print_dump(phase, p->dump);
    scsi_error = 1;
    outcome_step_failed();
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
            cprintf("\n  Command Register   = %02X", inportb(0x103));
            scsi_error = 1;
            pause_flag = 1;
            outcome_step_failed();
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
        }
        reset_seen = true;
    }
    return true;
}
