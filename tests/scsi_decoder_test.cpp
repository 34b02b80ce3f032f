// The SCSI decoder on small hand-made traces: the cases a bus analyser must
// recognise that the program's own traces do not contain.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>

#include "tests/support/session.h"
#include "tests/support/vcd.h"

namespace {

// Draws SCSI bus traffic edge by edge with a VcdWriter, saves it as a VCD file, has the sigrok
// decoder read it, and compares the lines that come back with the expected ones. Small helpers
// draw the usual stretches (a connection, a command, synchronous data, the ending), so a case is a
// sequence of them, often with an irregularity put in by hand. Two tests walk tables of such
// cases, one for protocol events and one for bus times. The others cover channels mapped by name,
// a decoder stacked on this one, and random line changes. Each trace starts from a fresh writer,
// so cases can be reordered freely.
enum : int { DATA_OUT = 0, DATA_IN = 1, COMMAND = 2, STATUS = 3, MSG_OUT = 6, MSG_IN = 7 };

// Selection of target 2 by initiator 6 and a command, ready for what follows.
void connect(VcdWriter &v, bool atn = false) {
    // arbitrate() takes a bit mask of the competing IDs, select() plain ID numbers: ID 6 is 1 << 6
    // here and 6 in the next line.
    v.arbitrate(1 << 6);
    v.select(6, 2, atn);
}

// Status GOOD, COMMAND COMPLETE, bus free: the end of a command.
void finish(VcdWriter &v) {
    // The phase gives each of the two zero bytes its meaning: 00h is GOOD as a status and COMMAND
    // COMPLETE as a message. A case that needs another status or message draws these steps itself.
    v.phase(STATUS);
    v.byte(0x00);
    v.phase(MSG_IN);
    v.byte(0x00);
    v.bus_free();
}

std::vector<std::string> decode(VcdWriter &v, const std::string &name,
                                const std::string &options = "", bool active_low = false,
                                uint64_t step_ns = 1) {
    std::string path = temp_path(name + ".vcd");
    std::ofstream(path) << v.text(active_low, step_ns);
    auto lines = scsi_decode(path, options);
    unlink(path.c_str());
    return lines;
}

// Synchronous input bytes at SCSI-2's 5 MB/s times: data set up 60 ns before
// each REQ, REQ and ACK asserted 100 ns; the ACK pulses `lag` REQs behind, so
// that up to lag + 1 REQs are outstanding. periods[k], if given, is the time
// from the k-th REQ to the next (200 ns otherwise); without `all_acks` the
// last `lag` REQs are never acknowledged.
void sync_in(VcdWriter &v, const std::vector<uint8_t> &bytes, int lag,
             const std::vector<uint64_t> &periods = {}, bool all_acks = true) {
    size_t n = bytes.size();
    // Each turn is one REQ slot, and the `lag` extra turns carry only the ACKs still due. With 4
    // bytes and lag 2, turns 0 to 3 pulse REQ and turns 2 to 5 pulse ACK.
    for (size_t k = 0; k < n + lag; k++) {
        // Stopping here leaves n - lag ACKs: 4 bytes with lag 2 get 2, and a lag equal to the
        // number of bytes gets none.
        if (k >= n && !all_acks) break;
        if (k < n) v.data(bytes[k]);
        v.wait(60);
        if (k < n) v.set(REQ, 1);
        v.wait(10);
        // The ACK comes 10 ns after the REQ of the same turn, so for that moment one REQ more than
        // `lag` is outstanding. With lag 0 each ACK answers its own REQ and the pulses interlock
        // as in an asynchronous handshake.
        if (k >= size_t(lag)) v.set(ACK, 1);
        v.wait(90);
        v.set(REQ, 0);
        v.wait(10);
        v.set(ACK, 0);
        // The waits above add up to 60 + 10 + 90 + 10 = 170 ns, and this fills the period up: 30
        // ns more for 200. The subtraction is unsigned, so a period below 170 would wrap to an
        // enormous wait.
        v.wait((k < periods.size() ? periods[k] : 200) - 170);
    }
}

// A selection with ATN, IDENTIFY and the initiator's SDTR (period factor
// times 4 ns), and the target's SDTR answer with offset `answer` (or, below
// 0, MESSAGE REJECT).
void negotiate(VcdWriter &v, uint8_t factor, uint8_t offset, int answer) {
    connect(v, true);
    v.phase(MSG_OUT);
    v.bytes({0x80, 0x01, 0x03, 0x01, factor, offset});
    v.phase(MSG_IN);
    if (answer < 0)
        v.byte(0x07);
    else
        v.bytes({0x01, 0x03, 0x01, factor, uint8_t(answer)});
}

// The command phase of a READ(6) of `blocks`.
void read6(VcdWriter &v, uint8_t blocks = 1) {
    v.phase(COMMAND);
    v.bytes({0x08, 0x00, 0x00, 0x00, blocks, 0x00});
}

// The initiator asks with ATN to answer the target's last message and
// rejects it; then a READ(6) whose two bytes come synchronously.
void reject_then_read_synchronously(VcdWriter &v) {
    v.set(ATN, 1);
    v.wait(100);
    v.phase(MSG_OUT);
    v.byte(0x07);
    read6(v);
    v.phase(DATA_IN);
    sync_in(v, {1, 2}, 1);
    finish(v);
}

// An agreement of period 200 ns and the given offset, then a READ(6).
void agree_and_read(VcdWriter &v, uint8_t offset) {
    negotiate(v, 0x32, offset, offset);
    read6(v);
}

// A TEST UNIT READY from its command phase to bus free.
void test_unit_ready(VcdWriter &v) {
    v.phase(COMMAND);
    v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    finish(v);
}

// A READ(6) in a connection without ATN, up to its data in phase.
void plain_read(VcdWriter &v) {
    // Nothing is negotiated here, so the transfer is judged by the agreement left from earlier
    // connections in the trace: none, if this is the first.
    connect(v);
    v.phase(COMMAND);
    // The command asks for one block, while the cases send only a few bytes. The decoder does not
    // compare the two, so short data brings no warning.
    v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    v.phase(DATA_IN);
}

// The line at the other level for `ns`, then back, and 100 ns more.
void pulse(VcdWriter &v, int line, uint64_t ns) {
    // Any line but BSY is taken to rest at 0. That holds for REQ and ACK between bytes, but not
    // for a phase line that the current phase asserts: I/O in a data in phase would end up at the
    // wrong level.
    int was = line == BSY ? 1 : 0; // BSY is asserted in a connection
    v.set(line, 1 - was);
    v.wait(ns);
    v.set(line, was);
    v.wait(100);
}

// Every line let go at once, without the wait bus_free() adds.
void drop_all(VcdWriter &v) {
    // No time passes between the changes, so BSY and SEL fall together and the caller's next wait
    // is measured from exactly that moment.
    for (int k = 0; k < VCD_LINES; k++)
        if (k != RST) v.set(k, 0);
}

struct DecoderCase {
    std::string name;
    std::function<void(VcdWriter &)> draw;
    std::vector<std::string> events;
    std::vector<std::string> warnings; // exactly these, protocol and timing
    std::string options = "";
    bool active_low = false; // the cable's own levels, as an analyser on it reads them
    uint64_t step_ns = 1;    // the analyser's sample period
};

// Each case's events in order and exactly its warnings.
void check_cases(const std::vector<DecoderCase> &cases) {
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        VcdWriter v;
        c.draw(v);
        std::string options = c.options + (c.active_low ? ":polarity=active-low" : "");
        auto lines = decode(v, c.name, options, c.active_low, c.step_ns);
        EXPECT_TRUE(lines_in_order(lines, c.events)) << joined(lines);
        auto w = warnings_in(lines);
        EXPECT_EQ(w.size(), c.warnings.size()) << joined(w);
        EXPECT_TRUE(lines_in_order(w, c.warnings)) << joined(w);
    }
}

TEST(ScsiDecoder, HandMadeTraces) {
    // A read with 5 ns of crosstalk on REQ between two bytes.
    auto req_glitch = [](VcdWriter &v) {
        plain_read(v);
        v.bytes({0x21, 0x22});
        pulse(v, REQ, 5);
        v.bytes({0x23, 0x24});
        finish(v);
    };
    const DecoderCase cases[] = {
        {"arbitration-and-selection",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7 | 1 << 6 | 1 << 2);
             v.select(7, 3, true);
             v.phase(MSG_OUT);
             v.byte(0xC1);
             test_unit_ready(v);
         },
         {"Arbitration: IDs 2, 6, 7, ID 7 wins", "Selection: initiator 7, target 3, with ATN",
          "Message out: IDENTIFY: LUN 1, disconnect allowed",
          "Command TEST UNIT READY [00 00 00 00 00 00] (group 0: 6 bytes)", "Status: GOOD",
          "Message in: COMMAND COMPLETE", "Bus free"},
         {}},
        {"reselection",
         [](VcdWriter &v) {
             v.arbitrate(1 << 3 | 1 << 1);
             v.reselect(3, 7);
             v.phase(MSG_IN);
             v.byte(0x80);
             v.phase(MSG_IN);
             v.byte(0x03);
             finish(v);
         },
         {"Arbitration: IDs 1, 3, ID 3 wins", "Reselection: target 3, initiator 7",
          "Message in: IDENTIFY: LUN 0", "Message in: RESTORE POINTERS", "Status: GOOD"},
         {}},
        {"ten-byte-command",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x28, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00, 0x01, 0x02, 0x00});
             v.phase(DATA_IN);
             v.bytes({0xDE, 0xAD});
             finish(v);
         },
         {"Command READ(10), LBA 1193046, length 258 [28 00 00 12 34 56 00 01 02 00] "
          "(group 1: 10 bytes)",
          "Data in: 2 bytes: DE AD", "Asynchronous", "Status: GOOD"},
         {}},
        {"twelve-byte-command",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0xAA, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
             v.phase(DATA_OUT);
             v.bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
             finish(v);
         },
         {"Command WRITE(12), LBA 256, length 4, LUN 1 [AA 20 00 00 01 00 00 00 00 04 00 00] "
          "(group 5: 12 bytes)",
          "Data out: 9 bytes: 01 02 03 04 05 06 07 08 ...", "Status: GOOD"},
         {}},
        {"parity-error-on-a-command-byte",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.byte(0x08, false);
             v.bytes({0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(STATUS);
             v.byte(0x02);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
         },
         {"Command READ(6)", "Status: CHECK CONDITION", "Message in: COMMAND COMPLETE"},
         {"Warning: Parity error on byte 08h in the command phase"}},
        {"phase-change-under-req",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00});
             v.data(0x00);
             v.set(REQ, 1); // the sixth byte is asked for ...
             v.wait(100);
             v.set(CD, 1); // ... and the phase changes under it to status
             v.set(IO, 1);
             v.wait(100);
             v.set(REQ, 0);
             v.handshake(100);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
         },
         {"Warning: Phase changed while REQ asserted"},
         {"Warning: Phase changed while REQ asserted", "Warning: Command of 5 bytes",
          "Timing: I/O asserted to the first REQ 200 ns, below the 800 ns minimum (data release "
          "delay plus bus settle delay): 1 time"}},
        {"ack-without-req",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             v.phase(STATUS);
             v.set(ACK, 1);
             v.wait(100);
             v.set(ACK, 0);
             v.wait(100);
             v.byte(0x08);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
         },
         {"Warning: ACK without REQ", "Command TEST UNIT READY", "Status: BUSY"},
         {"Warning: ACK without REQ"}},
        {"synchronous-offset-above-the-agreement",
         [](VcdWriter &v) {
             negotiate(v, 0x32, 2, 2);
             read6(v);
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 2);
             finish(v);
         },
         {"Message out: IDENTIFY: LUN 0, no disconnect",
          "Message out: SDTR: period 200 ns (factor 50), offset 2",
          "Message in: SDTR: period 200 ns (factor 50), offset 2",
          "Data in: 6 bytes: 10 11 12 13 14 15",
          "Synchronous, REQ period 200 ns, ACK period 200 ns, at most 3 REQs outstanding",
          "Status: GOOD"},
         {"Warning: Synchronous offset 3 above the negotiated 2"}},
        {"synchronous-within-the-agreement",
         [](VcdWriter &v) {
             negotiate(v, 0x32, 4, 3);
             read6(v);
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 2);
             finish(v);
         },
         {"Data in: 6 bytes: 10 11 12 13 14 15",
          "Synchronous, REQ period 200 ns, ACK period 200 ns, at most 3 REQs outstanding",
          "Status: GOOD"},
         {}},
        {"synchronous-after-a-rejected-agreement",
         [](VcdWriter &v) {
             negotiate(v, 0x32, 4, -1);
             read6(v);
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11}, 1);
             finish(v);
         },
         {"Message in: MESSAGE REJECT",
          "Synchronous, REQ period 200 ns, ACK period 200 ns, at most 2 REQs outstanding"},
         {"Warning: Synchronous transfer where asynchronous was agreed"}},
        {"selection-time-out",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7);
             v.data(1 << 7 | 1 << 5);
             v.wait(100);
             v.set(BSY, 0);
             v.wait(250000000); // nobody answers for 250 ms
             v.release_data();
             v.wait(200100); // a selection abort time and two deskew delays
             v.set(SEL, 0);
             v.wait(2000);
         },
         {"Arbitration: ID 7 wins", "Selection: initiator 7, target 5, without ATN: no answer",
          "Warning: Selection of ID 5 timed out after 250.2 ms", "Bus free"},
         {"Warning: Selection of ID 5 timed out"}},
        {"target-drops-bsy-in-a-data-phase",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(DATA_IN);
             v.bytes({0x55, 0x66, 0x77});
             v.data(0x88);
             v.wait(60);
             v.set(REQ, 1);
             v.wait(100);
             v.bus_free(); // gone, with REQ still up
         },
         {"Data in: 3 bytes: 55 66 77",
          "Warning: Unexpected bus free: the target released BSY in the data in phase", "Bus free"},
         {"Warning: Unexpected bus free"}},
        {"messages-and-status-by-name",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.bytes({0xC0, 0x01, 0x02, 0x03, 0x01, 0x20, 0x07});
             v.phase(COMMAND);
             v.bytes({0xC5, 0x01, 0x02});
             v.phase(STATUS);
             v.byte(0x18);
             v.phase(MSG_IN);
             v.bytes({0x0A, 0x55, 0x01, 0x03, 0x01, 0x19, 0x10});
             v.phase(MSG_IN);
             v.byte(0x04);
             v.bus_free();
         },
         {"Message out: IDENTIFY: LUN 0, disconnect allowed", "Message out: WDTR: 16-bit",
          "Message out: SIMPLE QUEUE TAG 07h",
          "Command operation C5h [C5 01 02] (group 6 (vendor specific))",
          "Status: RESERVATION CONFLICT", "Message in: LINKED COMMAND COMPLETE",
          "Message in: unknown message 55h",
          "Message in: SDTR: period 100 ns (factor 25), offset 16", "Message in: DISCONNECT",
          "Bus free"},
         {}},
        {"disconnect-without-the-privilege",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.byte(0x80); // IDENTIFY without disconnect privilege
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(MSG_IN);
             v.bytes({0x02, 0x04});
             v.bus_free();
             connect(v); // without ATN: no privilege either
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(MSG_IN);
             v.byte(0x04);
             v.bus_free();
         },
         {"Message out: IDENTIFY: LUN 0, no disconnect", "Message in: DISCONNECT",
          "Warning: Target disconnected without the disconnect privilege", "Bus free",
          "Message in: DISCONNECT",
          "Warning: Target disconnected without the disconnect privilege"},
         {"Warning: Target disconnected", "Warning: Target disconnected"}},
        {"capture-starting-inside-a-connection",
         [](VcdWriter &v) {
             v.initial(BSY, 1); // the selection and command happened before
             v.initial(IO, 1);
             v.wait(500);
             v.bytes({0x31, 0x32});
             v.phase(STATUS);
             v.byte(0x00);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
             connect(v);
             test_unit_ready(v);
         },
         {"Data in: 2 bytes: 31 32", "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free",
          "Arbitration: ID 6 wins", "Command TEST UNIT READY", "Status: GOOD"},
         {}},
        {"bus-reset-in-a-connection",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x0A, 0x00});
             v.set(RST, 1);
             v.wait(800);
             v.bus_free();
             v.wait(25000);
             v.set(RST, 0);
             v.wait(1000);
             connect(v);
             test_unit_ready(v);
         },
         {"Command WRITE(6) [0A 00] (group 0: 6 bytes) incomplete: 2 of 6 bytes", "Bus reset",
          "Bus free", "Arbitration: ID 6 wins", "Command TEST UNIT READY", "Status: GOOD"},
         {"Warning: Command of 2 bytes"}},
        // Lines qualified as SCSI-2 says: glitches are ignored, a bus free is
        // BSY and SEL false for a bus settle delay.
        {"req-glitch",
         req_glitch,
         {"Data in: 4 bytes: 21 22 23 24", "Asynchronous", "Status: GOOD"},
         {"Timing: a pulse on REQ shorter than the 20 ns glitch filter, ignored"}},
        {"req-glitch-unfiltered",
         req_glitch,
         // without the filter the handshake tells: a REQ that falls before
         // any ACK is no byte of an interlocked phase
         {"Warning: REQ negated before its ACK in the data in phase, 1 time: not a byte",
          "Data in: 4 bytes: 21 22 23 24", "Asynchronous"},
         {"Warning: REQ negated before its ACK in the data in phase, 1 time: not a byte"},
         ":glitch=0"},
        {"data-line-glitch-before-req",
         [](VcdWriter &v) {
             plain_read(v);
             v.byte(0x20);
             v.data(0x21);
             v.wait(30);
             v.set(DB0 + 3, 1); // 5 ns of crosstalk 30 ns before REQ
             v.wait(5);
             v.set(DB0 + 3, 0);
             v.handshake(25);
             finish(v);
         },
         {"Data in: 2 bytes: 20 21", "Asynchronous", "Status: GOOD"},
         {"Timing: a pulse on the data lines shorter than the 20 ns glitch filter, ignored"}},
        {"bsy-dip",
         [](VcdWriter &v) {
             plain_read(v);
             v.bytes({0x31, 0x32});
             pulse(v, BSY, 10);
             v.bytes({0x33});
             finish(v);
         },
         {"Data in: 3 bytes: 31 32 33", "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free"},
         {"Timing: a pulse on BSY shorter than the 20 ns glitch filter, ignored"}},
        {"bsy-released-shorter-than-a-bus-settle-delay",
         [](VcdWriter &v) {
             plain_read(v);
             v.bytes({0x31});
             pulse(v, BSY, 300);
             v.bytes({0x32});
             finish(v);
         },
         {"Warning: BSY and SEL false for 300 ns in the connection, less than a bus settle "
          "delay: not a bus free",
          "Data in: 2 bytes: 31 32", "Status: GOOD", "Bus free"},
         {"Warning: BSY and SEL false for 300 ns"}},
        // Status and command bytes.
        {"status-with-reserved-bits",
         [](VcdWriter &v) {
             for (uint8_t status : {0x01, 0x40, 0x82}) {
                 connect(v);
                 v.phase(COMMAND);
                 v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
                 v.phase(STATUS);
                 v.byte(status);
                 v.phase(MSG_IN);
                 v.byte(0x00);
                 v.bus_free();
             }
         },
         {"Status: GOOD", "Warning: Status byte 01h with reserved bit 0 set", "Status: GOOD",
          "Warning: Status byte 40h with reserved bit 6 set", "Status: CHECK CONDITION",
          "Warning: Status byte 82h with reserved bit 7 set"},
         {"Warning: Status byte 01h", "Warning: Status byte 40h", "Warning: Status byte 82h"}},
        {"seven-byte-command",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             finish(v);
         },
         {"Command TEST UNIT READY [00 00 00 00 00 00 00] (group 0: 6 bytes) too long: 7 bytes",
          "Warning: Command of 7 bytes, its group code takes 6", "Status: GOOD"},
         {"Warning: Command of 7 bytes, its group code takes 6"}},
        // Protocol faults.
        {"data-before-the-command",
         [](VcdWriter &v) {
             connect(v);
             v.phase(DATA_IN);
             v.bytes({0x41, 0x42});
             test_unit_ready(v);
         },
         {"Warning: Data in phase before any command phase", "Data in: 2 bytes: 41 42",
          "Command TEST UNIT READY"},
         {"Warning: Data in phase before any command phase"}},
        {"no-identify-after-a-selection-with-atn",
         [](VcdWriter &v) {
             connect(v, true); // the target ignores ATN
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             v.set(ATN, 0);
             finish(v);
             connect(v, true); // the first message is not IDENTIFY
             v.phase(MSG_OUT);
             v.byte(0x08);
             test_unit_ready(v);
         },
         {"Warning: No IDENTIFY after the selection with ATN: the target went to the command "
          "phase",
          "Command TEST UNIT READY", "Bus free", "Message out: NO OPERATION",
          "Warning: No IDENTIFY after the selection with ATN: the first message is NO "
          "OPERATION"},
         {"Warning: No IDENTIFY after the selection with ATN: the target",
          "Warning: No IDENTIFY after the selection with ATN: the first"}},
        {"no-identify-after-a-reselection",
         [](VcdWriter &v) {
             v.arbitrate(1 << 3);
             v.reselect(3, 7);
             v.phase(DATA_IN);
             v.bytes({0x51});
             finish(v);
         },
         {"Reselection: target 3, initiator 7",
          "Warning: No IDENTIFY after the reselection: the target went to the data in phase",
          "Data in: 1 byte: 51"},
         {"Warning: No IDENTIFY after the reselection"}},
        {"atn-held-through-a-data-phase-to-bus-free",
         [](VcdWriter &v) {
             plain_read(v);
             v.byte(0x61);
             v.set(ATN, 1); // the initiator asks for message out ...
             v.wait(100);
             v.byte(0x62);
             finish(v); // ... and the target never gives it
         },
         {"Data in: 2 bytes: 61 62", "Message in: COMMAND COMPLETE",
          "Warning: ATN asserted since the data in phase and never answered with a message out "
          "phase",
          "Bus free"},
         {"Warning: ATN asserted since the data in phase"}},
        {"reserved-phase",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             v.phase(4);
             v.byte(0x00);
             finish(v);
         },
         {"Command TEST UNIT READY",
          "Warning: Reserved phase: MSG asserted with C/D negated (I/O negated)", "Status: GOOD"},
         {"Warning: Reserved phase"}},
        {"one-synchronous-byte-faster-than-agreed",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             sync_in(v, {1, 2, 3, 4, 5, 6}, 0, {200, 200, 190, 200, 200});
             finish(v);
         },
         {"Data in: 6 bytes: 01 02 03 04 05 06",
          "Synchronous, REQ period 198 ns, ACK period 198 ns, at most 1 REQ outstanding",
          "Warning: Synchronous REQ period 190 ns, below the agreed 200 ns, on 1 byte",
          "Warning: Synchronous ACK period 190 ns, below the agreed 200 ns, on 1 byte"},
         {"Warning: Synchronous REQ period 190 ns", "Warning: Synchronous ACK period 190 ns"}},
        {"reqs-unacknowledged-at-the-phase-change",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             sync_in(v, {1, 2, 3, 4}, 2, {}, false);
             finish(v);
         },
         {"Data in: 2 bytes: 01 02", "Warning: Data in phase ended with 2 REQs unacknowledged",
          "Status: GOOD"},
         {"Warning: Data in phase ended with 2 REQs unacknowledged"}},
        {"offset-overrun-ended-by-a-bus-reset",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             sync_in(v, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, {}, false); // no ACK at all
             v.set(RST, 1);
             v.wait(800);
             v.bus_free();
             v.wait(25000);
             v.set(RST, 0);
             v.wait(2000);
         },
         {"Data in: 0 bytes", "Synchronous, REQ period 200 ns, at most 9 REQs outstanding",
          "Warning: Synchronous offset 9 above the negotiated 8", "Bus reset"},
         {"Warning: Synchronous offset 9 above the negotiated 8"}},
        {"synchronous-after-a-bus-reset",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             sync_in(v, {1, 2}, 1);
             finish(v);
             v.set(RST, 1);
             v.wait(25000);
             v.set(RST, 0);
             v.wait(1000);
             plain_read(v);
             sync_in(v, {3, 4}, 1);
             finish(v);
         },
         {"Data in: 2 bytes: 01 02", "Synchronous", "Bus reset", "Data in: 2 bytes: 03 04",
          "Synchronous",
          "Warning: Synchronous transfer where asynchronous was agreed: a bus reset ended the "
          "agreement"},
         {"Warning: Synchronous transfer where asynchronous was agreed: a bus reset"}},
        {"synchronous-after-bus-device-reset",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             sync_in(v, {1, 2}, 1);
             finish(v);
             connect(v, true);
             v.phase(MSG_OUT);
             v.byte(0x0C);
             v.bus_free();
             plain_read(v);
             sync_in(v, {3, 4}, 1);
             finish(v);
         },
         {"Message out: BUS DEVICE RESET", "Bus free", "Data in: 2 bytes: 03 04", "Synchronous",
          "Warning: Synchronous transfer where asynchronous was agreed: BUS DEVICE RESET ended "
          "the agreement"},
         {"Warning: Synchronous transfer where asynchronous was agreed: BUS DEVICE RESET"}},
        {"initiator-rejects-the-targets-sdtr",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.byte(0x80);
             v.phase(MSG_IN);
             v.bytes({0x01, 0x03, 0x01, 0x32, 0x08});
             reject_then_read_synchronously(v);
         },
         {"Message in: SDTR: period 200 ns (factor 50), offset 8", "Message out: MESSAGE REJECT",
          "Data in: 2 bytes: 01 02", "Synchronous",
          "Warning: Synchronous transfer where asynchronous was agreed: the initiator rejected "
          "the target's SDTR"},
         {"Warning: Synchronous transfer where asynchronous was agreed: the initiator"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        VcdWriter v;
        c.draw(v);
        auto lines = decode(v, c.name, c.options);
        EXPECT_TRUE(lines_in_order(lines, c.events)) << joined(lines);
        auto w = warnings_in(lines);
        EXPECT_EQ(w.size(), c.warnings.size()) << joined(w);
        EXPECT_TRUE(lines_in_order(w, c.warnings)) << joined(w);
        if (c.name == "synchronous-offset-above-the-agreement" ||
            c.name == "arbitration-and-selection") {
            // A capture of a real bus, active low, reads the same with the option.
            auto low = decode(v, c.name + "-low", ":polarity=active-low", true);
            EXPECT_EQ(joined(low), joined(lines));
        }
    }
}

// A single-initiator bus (no arbitration, as on SCSI-1 and many embedded
// buses): after a bus free the IDs go on the data lines, SEL follows 90 ns
// later with BSY false, the selected device answers with BSY, and SEL and
// the IDs are let go 90 ns after that. With I/O it is a reselection.
void select_without_arbitration(VcdWriter &v, uint8_t ids, bool atn, bool io = false) {
    v.wait(2000);
    v.data(ids);
    v.set(ATN, atn);
    v.set(IO, io);
    v.wait(90);
    v.set(SEL, 1);
    v.wait(1000);
    v.set(BSY, 1);
    v.wait(90);
    v.set(SEL, 0);
    v.release_data();
    v.wait(400);
}

// A command with the data it reads, status GOOD and COMMAND COMPLETE.
void command_reading(VcdWriter &v, const std::vector<uint8_t> &cdb,
                     const std::vector<uint8_t> &data) {
    v.phase(COMMAND);
    v.bytes(cdb);
    v.phase(DATA_IN);
    v.bytes(data);
    finish(v);
}

// What real buses do that the program's own traces never show: hand-made,
// so that a change of the simulated bus does not move them.
TEST(ScsiDecoder, WhatRealBusesDo) {
    // BSY let go for `dip` ns in a data in phase, then taken back.
    auto bsy_dip = [](uint64_t dip) {
        return [=](VcdWriter &v) {
            plain_read(v);
            v.bytes({0x31, 0x32});
            v.set(BSY, 0);
            v.wait(dip);
            v.set(BSY, 1);
            v.wait(100);
            v.bytes({0x33});
            finish(v);
        };
    };
    // Message out bytes, then (if in_msg >= 0) a command and that message
    // in, then the `next` phase where a bus free is due.
    auto stays = [](const std::vector<uint8_t> &out, int in_msg, int next) {
        return [=](VcdWriter &v) {
            connect(v, true);
            v.phase(MSG_OUT);
            v.bytes(out);
            if (in_msg >= 0) {
                v.phase(COMMAND);
                v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
                v.phase(MSG_IN);
                v.byte(uint8_t(in_msg));
            }
            v.phase(next);
            v.byte(0x00);
            if (next != STATUS) {
                v.phase(STATUS);
                v.byte(0x00);
            }
            v.phase(MSG_IN);
            v.byte(0x00);
            v.bus_free();
        };
    };
    // Agreed period 1020 ns (factor 255) and offset 8, then synchronous
    // bytes at `period`.
    auto agreed_1020 = [](uint64_t period) {
        return [=](VcdWriter &v) {
            negotiate(v, 0xFF, 8, 8);
            read6(v, 4);
            v.phase(DATA_IN);
            sync_in(v, {1, 2, 3, 4}, 1, std::vector<uint64_t>(5, period));
            finish(v);
        };
    };
    const std::vector<DecoderCase> cases = {
        // A capture of the cable at 50 MHz: active low, 20 ns samples.
        {"selections-without-arbitration",
         [](VcdWriter &v) {
             select_without_arbitration(v, 1 << 7 | 1 << 2, false);
             test_unit_ready(v);
             select_without_arbitration(v, 1 << 2, true); // the target's ID alone
             v.phase(MSG_OUT);
             v.byte(0x80);
             command_reading(v, {0x03, 0x00, 0x00, 0x00, 0x04, 0x00}, {0x70, 0x00, 0x06, 0x00});
             select_without_arbitration(v, 1 << 7 | 1 << 2, false);
             command_reading(v, {0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
                             {0x00, 0x12, 0x01, 0x01});
         },
         {"Selection without arbitration: IDs 2 and 7, without ATN", "Command TEST UNIT READY",
          "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free",
          "Selection without arbitration: initiator ?, target 2, with ATN",
          "Message out: IDENTIFY: LUN 0, no disconnect",
          "Command REQUEST SENSE, length 4 [03 00 00 00 04 00]", "Data in: 4 bytes: 70 00 06 00",
          "Bus free", "Selection without arbitration: IDs 2 and 7, without ATN",
          "Command READ TOC [43 00 00 00 00 00 00 00 04 00] (group 2: 10 bytes)",
          "Data in: 4 bytes: 00 12 01 01", "Status: GOOD", "Bus free"},
         {},
         "",
         true,
         20},
        {"reselection-without-arbitration",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7);
             v.select(7, 2, true); // tells which of the two is the initiator
             v.phase(MSG_OUT);
             v.byte(0xC0);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(MSG_IN);
             v.bytes({0x02, 0x04});
             v.bus_free();
             select_without_arbitration(v, 1 << 7 | 1 << 2, false, true);
             v.phase(MSG_IN);
             v.byte(0x80);
             v.phase(DATA_IN);
             v.bytes({0x5A, 0xA5});
             finish(v);
         },
         {"Selection: initiator 7, target 2, with ATN", "Message in: DISCONNECT", "Bus free",
          "Reselection without arbitration: target 2, initiator 7", "Message in: IDENTIFY: LUN 0",
          "Data in: 2 bytes: 5A A5", "Status: GOOD"},
         {}},
        {"bsy-without-sel-after-a-bus-free",
         [](VcdWriter &v) {
             v.wait(2000); // a device holds BSY for a while, nothing more
             v.set(BSY, 1);
             v.wait(500);
             v.set(BSY, 0);
             v.wait(2000);
             connect(v, true);
             v.phase(MSG_OUT);
             v.byte(0xC0);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(MSG_IN);
             v.bytes({0x02, 0x04});
             v.bus_free();
             v.wait(1000);
             v.set(BSY, 1); // the target takes the bus back without reselecting
             v.wait(400);
             v.phase(DATA_IN);
             v.bytes({0x41, 0x42});
             finish(v);
         },
         {"Warning: BSY asserted for 500 ns without SEL or an ID: not an arbitration",
          "Message in: DISCONNECT", "Bus free",
          "Warning: BSY asserted after the bus free without SEL, then REQ: a transfer without a "
          "selection",
          "Data in: 2 bytes: 41 42", "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free"},
         {"Warning: BSY asserted for 500 ns", "Warning: BSY asserted after the bus free"}},
        // A bus settle delay or more of BSY and SEL false is a bus free
        // (SCSI-2); the target that takes BSY back and goes on is read on.
        {"bsy-dip-of-a-bus-settle-delay",
         bsy_dip(400),
         {"Data in: 2 bytes: 31 32",
          "Warning: Unexpected bus free: the target released BSY in the data in phase", "Bus free",
          "Warning: BSY asserted after the bus free without SEL, then REQ", "Data in: 1 byte: 33",
          "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free"},
         {"Warning: Unexpected bus free", "Warning: BSY asserted after the bus free",
          "Timing: bus free to arbitration 400 ns, below the 1.2 us minimum"}},
        {"bsy-dip-of-a-microsecond",
         bsy_dip(1000),
         {"Data in: 2 bytes: 31 32", "Warning: Unexpected bus free", "Bus free",
          "Data in: 1 byte: 33", "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free"},
         {"Warning: Unexpected bus free", "Warning: BSY asserted after the bus free",
          "Timing: bus free to arbitration 1.0 us, below the 1.2 us minimum"}},
        // A REQ of 25 ns that falls before any ACK: crosstalk or a fault, no
        // byte of an interlocked phase, and the phase stays asynchronous.
        {"short-req-in-an-interlocked-phase",
         [](VcdWriter &v) {
             plain_read(v);
             v.byte(0x11);
             pulse(v, REQ, 25);
             v.bytes({0x22, 0x33});
             finish(v);
         },
         {"Warning: REQ negated before its ACK in the data in phase, 1 time: not a byte",
          "Data in: 3 bytes: 11 22 33", "Asynchronous", "Status: GOOD"},
         {"Warning: REQ negated before its ACK in the data in phase, 1 time: not a byte"}},
        // A fast agreement (160 ns) whose REQ is negated for 12 ns between
        // bytes, below the glitch filter: every pulse is a byte, and the
        // timing check judges the negation.
        {"synchronous-negations-below-the-glitch-filter",
         [](VcdWriter &v) {
             negotiate(v, 40, 8, 8);
             read6(v);
             v.phase(DATA_IN);
             v.data(1);
             v.wait(60);
             for (int k = 0; k < 16; k++) {
                 v.set(REQ, 1);
                 v.wait(10);
                 if (k) v.set(ACK, 1); // for the byte before
                 v.wait(60);
                 v.set(ACK, 0);
                 v.wait(30);
                 v.data(uint8_t(k + 2));
                 v.wait(50);
                 v.set(REQ, 0);
                 v.wait(12);
             }
             v.wait(10);
             v.set(ACK, 1);
             v.wait(60);
             v.set(ACK, 0);
             v.wait(100);
             finish(v);
         },
         {"Data in: 16 bytes: 01 02 03 04 05 06 07 08 ...",
          "Synchronous, REQ period 162 ns, ACK period 162 ns, at most 2 REQs outstanding",
          "Status: GOOD"},
         {"Timing: REQ negated 12 ns, below the 30 ns minimum (fast negation period): 15 times"}},
        {"initiator-rejects-the-targets-sdtr-answer",
         [](VcdWriter &v) {
             negotiate(v, 0x32, 8, 8);
             reject_then_read_synchronously(v);
         },
         {"Message in: SDTR: period 200 ns (factor 50), offset 8", "Message out: MESSAGE REJECT",
          "Data in: 2 bytes: 01 02", "Synchronous",
          "Warning: Synchronous transfer where asynchronous was agreed: the initiator rejected "
          "the target's SDTR answer"},
         {"Warning: Synchronous transfer where asynchronous was agreed"}},
        // The target stays on the bus after a message that ends the
        // connection (SCSI-2: it goes to bus free).
        {"target-stays-after-command-complete",
         stays({0x80}, 0x00, STATUS),
         {"Message in: COMMAND COMPLETE",
          "Warning: The target stayed on the bus after COMMAND COMPLETE: the status phase "
          "followed instead of a bus free",
          "Status: GOOD", "Bus free"},
         {"Warning: The target stayed on the bus after COMMAND COMPLETE"}},
        {"target-stays-after-disconnect",
         stays({0xC0}, 0x04, DATA_IN),
         {"Message in: DISCONNECT",
          "Warning: The target stayed on the bus after DISCONNECT: the data in phase followed "
          "instead of a bus free"},
         {"Warning: The target stayed on the bus after DISCONNECT"}},
        {"target-stays-after-abort",
         stays({0x80, 0x06}, -1, STATUS),
         {"Message out: ABORT",
          "Warning: The target stayed on the bus after ABORT: the status phase followed instead "
          "of a bus free"},
         {"Warning: The target stayed on the bus after ABORT"}},
        {"target-stays-after-bus-device-reset",
         stays({0x80, 0x0C}, -1, STATUS),
         {"Message out: BUS DEVICE RESET",
          "Warning: The target stayed on the bus after BUS DEVICE RESET: the status phase"},
         {"Warning: The target stayed on the bus after BUS DEVICE RESET"}},
        {"atn-let-go-before-sel-in-a-selection-that-times-out",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7);
             v.data(1 << 7 | 1 << 5);
             v.set(ATN, 1);
             v.wait(100);
             v.set(BSY, 0);
             v.wait(1000000);
             v.set(ATN, 0); // let go first ...
             v.wait(100);
             v.release_data();
             v.wait(200100);
             v.set(SEL, 0); // ... SEL after it
             v.wait(2000);
         },
         {"Selection: initiator 7, target 5, with ATN: no answer",
          "Warning: Selection of ID 5 timed out after 1.2 ms",
          "Warning: ATN released before SEL in a selection that timed out", "Bus free"},
         {"Warning: Selection of ID 5 timed out", "Warning: ATN released before SEL"}},
        {"identify-from-the-target-with-bit-6",
         [](VcdWriter &v) {
             v.arbitrate(1 << 3);
             v.reselect(3, 7);
             v.phase(MSG_IN);
             v.byte(0xC0);
             v.phase(DATA_IN);
             v.byte(0x51);
             finish(v);
         },
         {"Message in: IDENTIFY: LUN 0",
          "Warning: IDENTIFY from the target with the reserved bit 6 set", "Data in: 1 byte: 51"},
         {"Warning: IDENTIFY from the target with the reserved bit 6 set"}},
        // Periods compared as they are shown: 1000 ns reads as the agreed
        // 1020 ns (both 1.0 us), 960 ns does not.
        {"synchronous-period-that-reads-as-the-agreed-one",
         agreed_1020(1000),
         {"Message in: SDTR: period 1020 ns (factor 255), offset 8",
          "Synchronous, REQ period 1.0 us, ACK period 1.0 us, at most 2 REQs outstanding"},
         {}},
        {"synchronous-period-below-the-agreed-one",
         agreed_1020(960),
         {"Synchronous, REQ period 960 ns, ACK period 960 ns",
          "Warning: Synchronous REQ period 960 ns, below the agreed 1.0 us, on 3 bytes",
          "Warning: Synchronous ACK period 960 ns, below the agreed 1.0 us, on 3 bytes"},
         {"Warning: Synchronous REQ period 960 ns", "Warning: Synchronous ACK period 960 ns"}},
        // Commands of the other device types: by the one that has the code,
        // or by the type the INQUIRY data gave.
        {"commands-of-other-device-types",
         [](VcdWriter &v) {
             connect(v);
             command_reading(v, {0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
                             {0x00, 0x12, 0x01, 0x01});
             connect(v);
             command_reading(v, {0x12, 0x00, 0x00, 0x00, 0x04, 0x00}, {0x01, 0x80, 0x02, 0x02});
             connect(v);
             test_unit_ready(v);
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
             finish(v);
             connect(v);
             command_reading(v, {0x08, 0x01, 0x00, 0x00, 0x02, 0x00}, {0x61, 0x62});
         },
         {"Command READ TOC [43 00 00 00 00 00 00 00 04 00] (group 2: 10 bytes)",
          "Command INQUIRY, length 4", "Data in: 4 bytes: 01 80 02 02", "Command TEST UNIT READY",
          "Command REWIND [01 00 00 00 00 00]",
          "Command READ(6), length 2 blocks [08 01 00 00 02 00]"},
         {}},
    };
    check_cases(cases);
}

// One bus time below SCSI-2's minimum (or above its maximum) in each
// capture: exactly one timing warning for it, and none with the check off.
TEST(ScsiDecoder, TimingCheck) {
    // Arbitration by ID 6 (BSY to SEL, SEL to the IDs), then a selection of
    // ID 2 (IDs to BSY released, BSY released to the answer) and a TEST UNIT
    // READY.
    auto selection = [](uint64_t arbitration, uint64_t clear, uint64_t ids, uint64_t answer) {
        return [=](VcdWriter &v) {
            v.wait(2000);
            v.set(BSY, 1);
            v.data(1 << 6);
            v.wait(arbitration);
            v.set(SEL, 1);
            v.wait(clear);
            v.data(1 << 6 | 1 << 2);
            v.wait(ids);
            v.set(BSY, 0);
            v.wait(answer);
            v.set(BSY, 1);
            v.wait(100);
            v.set(SEL, 0);
            v.release_data();
            v.wait(400);
            test_unit_ready(v);
        };
    };
    const DecoderCase cases[] = {
        {"bus-free-delay",
         [](VcdWriter &v) {
             plain_read(v);
             v.byte(0x01);
             v.phase(STATUS);
             v.byte(0x00);
             v.phase(MSG_IN);
             v.byte(0x00);
             drop_all(v);
             v.wait(200);
             v.arbitrate(1 << 6); // 800 ns more, where 1.2 us are due
             v.select(6, 2, false);
             test_unit_ready(v);
         },
         {"Bus free", "Arbitration: ID 6 wins"},
         {"Timing: bus free to arbitration 1.0 us, below the 1.2 us minimum (bus settle delay "
          "plus bus free delay): 1 time"}},
        {"arbitration-delay",
         selection(1000, 1200, 100, 1000),
         {"Arbitration: ID 6 wins", "Selection: initiator 6, target 2, without ATN"},
         {"Timing: arbitration (BSY to SEL) 1.0 us, below the 2.4 us minimum (arbitration "
          "delay): 1 time"}},
        {"bus-clear-delay",
         selection(2400, 600, 100, 1000),
         {"Selection: initiator 6, target 2, without ATN"},
         {"Timing: SEL to the winner driving the bus 600 ns, below the 1.2 us minimum (bus clear "
          "delay plus bus settle delay): 1 time"}},
        {"two-deskew-delays-in-selection",
         selection(2400, 1200, 40, 1000),
         {"Selection: initiator 6, target 2, without ATN"},
         {"Timing: selection IDs to BSY released 40 ns, below the 90 ns minimum (two deskew "
          "delays): 1 time"}},
        {"selection-abort-time",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7);
             v.data(1 << 7 | 1 << 5);
             v.wait(100);
             v.set(BSY, 0);
             v.wait(1000000); // a short time-out, quicker to decode
             v.release_data();
             v.wait(100000); // SEL let go half a selection abort time early
             v.set(SEL, 0);
             v.wait(2000);
         },
         {"Selection: initiator 7, target 5, without ATN: no answer"},
         {"Warning: Selection of ID 5 timed out after 1.1 ms",
          "Timing: SEL held after the IDs were released 100.0 us, below the 200.1 us minimum "
          "(selection abort time plus two deskew delays): 1 time"}},
        {"selection-answered-late",
         selection(2400, 1200, 100, 300000),
         {"Selection: initiator 6, target 2, without ATN", "Command TEST UNIT READY"},
         {"Timing: selection answered after 300.0 us, above the 200.4 us maximum (bus settle "
          "delay plus selection abort time): 1 time"}},
        {"reset-hold-time",
         [](VcdWriter &v) {
             v.wait(1000);
             v.set(RST, 1);
             v.wait(10000);
             v.set(RST, 0);
             v.wait(2000);
         },
         {"Bus reset", "Bus free"},
         {"Timing: RST held 10.0 us, below the 25.0 us minimum (reset hold time): 1 time"}},
        {"bus-settle-delay",
         [](VcdWriter &v) {
             plain_read(v);
             v.byte(0x01);
             v.set(CD, 1); // status, with REQ 100 ns later
             v.wait(40);
             v.data(0x00);
             v.handshake(60);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
         },
         {"Status: GOOD"},
         {"Timing: phase lines to REQ 100 ns, below the 400 ns minimum (bus settle delay): 1 "
          "time"}},
        {"bus-turnaround",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.set(CD, 0); // data in, the data lines driven 500 ns later
             v.set(IO, 1);
             v.wait(500);
             v.data(0x5A);
             v.handshake(60);
             finish(v);
         },
         {"Data in: 1 byte: 5A"},
         {"Timing: I/O asserted to the data lines driven 500 ns, below the 800 ns minimum (data "
          "release delay plus bus settle delay): 1 time",
          "Timing: I/O asserted to the first REQ 560 ns, below the 800 ns minimum (data release "
          "delay plus bus settle delay): 1 time"}},
        {"data-set-up",
         [](VcdWriter &v) {
             plain_read(v);
             v.data(0x5A);
             v.handshake(20);
             finish(v);
         },
         {"Data in: 1 byte: 5A"},
         {"Timing: data set-up before REQ 20 ns, below the 55 ns minimum (deskew delay plus "
          "cable skew delay): 1 time"}},
        {"asynchronous-data-hold",
         [](VcdWriter &v) {
             plain_read(v);
             v.data(0x5A);
             v.wait(60);
             v.set(REQ, 1);
             v.wait(30);
             v.data(0xA5); // changed before the ACK that takes it
             v.wait(30);
             v.set(ACK, 1);
             v.wait(50);
             v.set(REQ, 0);
             v.wait(50);
             v.set(ACK, 0);
             v.wait(50);
             finish(v);
         },
         {"Data in: 1 byte: 5A"},
         {"Timing: data in changed before its ACK: 1 time"}},
        {"synchronous-assertion-period",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             v.data(0x01);
             v.wait(60);
             v.set(REQ, 1);
             v.wait(10);
             v.set(ACK, 1);
             v.wait(40); // REQ asserted 50 ns
             v.set(REQ, 0);
             v.wait(90);
             v.set(ACK, 0);
             v.wait(100);
             sync_in(v, {2, 3}, 0);
             finish(v);
         },
         {"Data in: 3 bytes: 01 02 03", "Synchronous"},
         {"Timing: REQ asserted 50 ns, below the 90 ns minimum (assertion period): 1 time"}},
        {"synchronous-data-hold",
         [](VcdWriter &v) {
             agree_and_read(v, 8);
             v.phase(DATA_IN);
             v.data(0x01);
             v.wait(60);
             v.set(REQ, 1);
             v.wait(10);
             v.set(ACK, 1);
             v.wait(90);
             v.set(REQ, 0);
             v.wait(10);
             v.set(ACK, 0);
             v.wait(30);
             v.data(0x02); // 140 ns after REQ, where 100 are due ...
             v.wait(60);
             v.set(REQ, 1);
             v.wait(10);
             v.set(ACK, 1);
             v.wait(40);
             v.data(0x03); // ... and here 50 ns
             v.wait(50);
             v.set(REQ, 0);
             v.wait(10);
             v.set(ACK, 0);
             v.wait(200);
             finish(v);
         },
         {"Data in: 2 bytes: 01 02", "Synchronous"},
         {"Timing: data held after REQ 50 ns, below the 100 ns minimum (deskew delay, cable skew "
          "delay and hold time): 1 time"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        VcdWriter v;
        c.draw(v);
        auto lines = decode(v, c.name);
        EXPECT_TRUE(lines_in_order(lines, c.events)) << joined(lines);
        auto w = warnings_in(lines);
        EXPECT_EQ(w.size(), c.warnings.size()) << joined(w);
        EXPECT_TRUE(lines_in_order(w, c.warnings)) << joined(w);
        std::vector<std::string> protocol;
        for (auto &l : c.warnings)
            if (l.compare(0, 8, "Warning:") == 0) protocol.push_back(l);
        EXPECT_EQ(joined(warnings_in(decode(v, c.name + "-off", ":timing=no"))), joined(protocol));
    }
}

// The trace with its channels declared in the opposite order, as a capture
// from an analyser wired otherwise: sigrok gives them by position.
std::string reversed_channels(const std::string &text) {
    std::string vars, rest;
    std::vector<std::string> var_lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at) + 1;
        std::string line = text.substr(at, end - at);
        if (line.compare(0, 4, "$var") == 0)
            var_lines.insert(var_lines.begin(), line); // reversed
        else if (!var_lines.empty() && vars.empty() && line.compare(0, 4, "$ups") == 0) {
            for (auto &l : var_lines)
                vars += l;
            rest += vars + line;
        } else
            rest += line;
        at = end;
    }
    return rest;
}

// A capture of a small analyser: the lines in another order, without DBP,
// ATN and RST, mapped by name. The decoder says what it cannot check, and
// decodes the rest.
TEST(ScsiDecoder, ChannelsMappedByNameWithoutTheOptionalOnes) {
    VcdWriter v;
    connect(v, true);
    v.phase(MSG_OUT);
    v.byte(0xC0);
    v.phase(COMMAND);
    v.byte(0x0A, false); // a parity error nobody can see
    v.bytes({0x00, 0x00, 0x00, 0x01, 0x00});
    v.phase(DATA_OUT);
    v.bytes({0x71, 0x72});
    v.set(RST, 1); // a bus reset, seen as the target leaving
    v.wait(800);
    v.bus_free();
    v.wait(25000);
    v.set(RST, 0);
    v.wait(2000);
    std::string rest = reversed_channels(v.text());
    std::string path = temp_path("by-name.vcd");
    std::ofstream(path) << rest;
    std::string map;
    for (const char *name : {"DB0", "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "BSY", "SEL",
                             "MSG", "CD", "IO", "REQ", "ACK"}) {
        std::string id = name;
        for (auto &ch : id)
            ch = char(tolower(uint8_t(ch)));
        map += ":" + id + "=" + name;
    }
    auto lines = scsi_decode(path, map);
    unlink(path.c_str());
    EXPECT_TRUE(lines_in_order(
        lines, {"Without DBP: parity not checked", "Without ATN:", "Without RST:",
                "Arbitration: ID 6 wins", "Selection: initiator 6, target 2",
                "Message out: IDENTIFY: LUN 0, disconnect allowed",
                "Command WRITE(6), LBA 0, length 1", "Data out: 2 bytes: 71 72",
                "Warning: Unexpected bus free: the target released BSY in the data out phase",
                "Bus free"}))
        << joined(lines);
    EXPECT_EQ(joined(warnings_in(lines)),
              "Warning: Unexpected bus free: the target released BSY in the data out phase\n");
    for (auto &l : lines)
        EXPECT_EQ(l.find("with ATN"), std::string::npos) << l;
}

// The same capture decoded without naming its channels: the lines reach the
// decoder in the wrong places, nothing reads as a connection, and the
// decoder says what to look at instead of leaving the reader with
// arbitrations that came to nothing.
TEST(ScsiDecoder, ChannelsMappedByPositionButNamedOtherwiseGetAHint) {
    VcdWriter v;
    for (int k = 0; k < 3; k++) {
        connect(v, true);
        v.phase(MSG_OUT);
        v.byte(0xC0);
        test_unit_ready(v);
    }
    std::string path = temp_path("by-position.vcd");
    std::ofstream(path) << reversed_channels(v.text());
    auto lines = scsi_decode(path);
    unlink(path.c_str());
    EXPECT_TRUE(lines_in_order(lines, {"Hint: No connection read"})) << joined(lines);
    for (auto &l : lines)
        EXPECT_EQ(l.find("Command"), std::string::npos) << l;
    // Mapped as the cable's order it needs no hint; nor does a scan of IDs
    // that nobody answers.
    EXPECT_FALSE(lines_in_order(decode(v, "in-order"), {"Hint:"}));
    VcdWriter scan;
    for (int id : {3, 4, 5}) {
        scan.arbitrate(1 << 7);
        scan.data(uint8_t(1 << 7 | 1 << id));
        scan.wait(100);
        scan.set(BSY, 0);
        scan.wait(1000000);
        scan.release_data();
        scan.wait(200100);
        scan.set(SEL, 0);
        scan.wait(2000);
    }
    auto scanned = decode(scan, "scan");
    EXPECT_TRUE(lines_in_order(
        scanned, {"Warning: Selection of ID 3 timed out", "Warning: Selection of ID 5 timed out"}))
        << joined(scanned);
    EXPECT_FALSE(lines_in_order(scanned, {"Hint:"})) << joined(scanned);
}

// Many decoders in one process (PulseView decodes again and again in one):
// the decoder's use of the library leaves Python's own objects whole, so
// the process ends with status 0 and each decoder read the trace.
TEST(ScsiDecoder, ManyDecodersInOneProcessEndCleanly) {
    VcdWriter v;
    connect(v);
    test_unit_ready(v);
    std::string path = temp_path("many.vcd");
    std::ofstream(path) << v.text();
    std::string decoders, out;
    for (int k = 0; k < 24; k++)
        decoders += " -P scsi";
    int st = run_shell("SIGROKDECODE_DIR='" + std::string(V16_DECODERS_DIR) + "' sigrok-cli -i '" +
                           path + "' -I vcd" + decoders + " -A scsi=info",
                       &out);
    unlink(path.c_str());
    EXPECT_EQ(st, 0) << out;
    size_t commands = 0;
    for (size_t at = out.find("Command TEST UNIT READY"); at != std::string::npos;
         at = out.find("Command TEST UNIT READY", at + 1))
        commands++;
    EXPECT_EQ(commands, 24u) << out;
}

} // namespace

namespace {

// A decoder stacked on the SCSI decoder that lists what it hands up.
const char STACKED_PD[] = R"(import sigrokdecode as srd

class Decoder(srd.Decoder):
    api_version = 3
    id = 'scsistack'
    name = 'SCSI stack'
    longname = 'Lists the SCSI decoder output'
    desc = 'Test decoder.'
    license = 'mit'
    inputs = ['scsi']
    outputs = []
    annotations = (('item', 'Item'),)

    def reset(self):
        pass

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def decode(self, ss, es, data):
        kind, payload = data
        if kind in ('COMMAND', 'DATA', 'MESSAGE'):
            if kind != 'COMMAND':
                payload = (payload[0], ' '.join('%02X' % b for b in payload[1]))
            else:
                payload = ' '.join('%02X' % b for b in payload)
        if kind == 'BYTE':
            return
        self.put(ss, es, self.out_ann, [0, ['%s %s' % (kind, payload)]])
)";

TEST(ScsiDecoder, StackedDecoderReceivesTheDecodedItems) {
    std::string dir = temp_path("stack");
    std::string out;
    ASSERT_EQ(run_shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "/scsistack' && ln -s '" +
                            V16_DECODERS_DIR + "/scsi' '" + dir + "/scsi'",
                        &out),
              0)
        << out;
    std::ofstream(dir + "/scsistack/__init__.py") << "'''Test.'''\nfrom .pd import Decoder\n";
    std::ofstream(dir + "/scsistack/pd.py") << STACKED_PD;

    VcdWriter v;
    v.arbitrate(1 << 7 | 1 << 1);
    v.select(7, 1, true);
    v.phase(MSG_OUT);
    v.byte(0xC0);
    v.phase(COMMAND);
    v.bytes({0x0A, 0x00, 0x00, 0x05, 0x01, 0x00});
    v.phase(DATA_OUT);
    v.bytes({0xAB, 0xCD});
    v.phase(STATUS);
    v.byte(0x02);
    v.phase(MSG_IN);
    v.byte(0x00);
    v.bus_free();
    std::string path = dir + "/t.vcd";
    std::ofstream(path) << v.text();
    ASSERT_EQ(run_shell("SIGROKDECODE_DIR='" + dir + "' sigrok-cli -i '" + path +
                            "' -I vcd -P scsi,scsistack -A scsistack",
                        &out),
              0)
        << out;
    EXPECT_TRUE(
        in_order(out, {"ARBITRATION {'ids': [1, 7], 'winner': 7}",
                       "SELECTION {'initiator': 7, 'target': 1, 'atn': True, 'ids': [1, 7]}",
                       "MESSAGE ('OUT', 'C0')", "PHASE MESSAGE OUT", "COMMAND 0A 00 00 05 01 00",
                       "PHASE COMMAND", "DATA ('DATA OUT', 'AB CD')", "PHASE DATA OUT", "STATUS 2",
                       "MESSAGE ('IN', '00')", "BUS FREE"}))
        << out;
    run_shell("rm -rf '" + dir + "'", &out);
}

} // namespace

namespace {

// Random line changes, mostly on the control lines: whatever the bus does,
// the decoder keeps decoding to the end instead of failing part way.
TEST(ScsiDecoder, RandomTracesDecodeToTheEnd) {
    // A fixed seed, with the raw numbers reduced by % below. The generator's sequence is set by
    // the C++ standard while that of the library distributions is not, so a failing trace can be
    // drawn again anywhere.
    std::mt19937 rng(11);
    // REQ and ACK are listed twice to be drawn twice as often. The choice below uses % 10, which
    // must match the number of entries.
    const int control[] = {BSY, SEL, MSG, CD, IO, REQ, ACK, REQ, ACK, ATN};
    for (int trace = 0; trace < 20; trace++) {
        SCOPED_TRACE("trace " + std::to_string(trace));
        VcdWriter v;
        // The writer is told levels, not toggles, so the current ones are kept here. They start at
        // 0, every line released.
        int level[VCD_LINES] = {};
        for (int step = 0; step < 3000; step++) {
            // Waits of 1 to 300 ns fall on both sides of the 20 ns glitch filter, so some pulses
            // are dropped and others are decoded.
            v.wait(1 + rng() % 300);
            // One to three changes at the same moment, so edges that a real bus would keep apart
            // also coincide. The same line may be drawn twice, which cancels out.
            for (int n = 1 + rng() % 3; n > 0; n--) {
                // Four draws in ten take any line, data and parity included; the other six take a
                // control line, which moves the decoder between its states.
                int line = rng() % 10 < 4 ? int(rng() % VCD_LINES) : control[rng() % 10];
                // Only one in eight of the changes drawn for RST is kept. A reset puts the decoder
                // back to its start, and frequent ones would keep the traces from getting far into
                // a connection.
                if (line == RST && rng() % 8) continue; // resets are rare
                level[line] ^= 1;
                v.set(line, level[line]);
            }
        }
        std::string path = temp_path("random.vcd");
        std::ofstream(path) << v.text();
        std::string out;
        // Run directly rather than through scsi_decode(), because the exit status and the raw
        // output are what is tested. What the decoder warns about does not matter here.
        int st = run_shell("SIGROKDECODE_DIR='" + std::string(V16_DECODERS_DIR) +
                               "' sigrok-cli -i '" + path + "' -I vcd -P scsi -A scsi=warnings",
                           &out);
        unlink(path.c_str());
        EXPECT_EQ(st, 0) << out;
        // Besides the exit status, the output is searched for messages of the decoding library and
        // for a Python traceback, the signs of a decoder that stopped part way.
        EXPECT_EQ(out.find("srd:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
    }
}

} // namespace
