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

enum : int { DATA_OUT = 0, DATA_IN = 1, COMMAND = 2, STATUS = 3, MSG_OUT = 6, MSG_IN = 7 };

// Selection of target 2 by initiator 6 and a command, ready for what follows.
void connect(VcdWriter &v, bool atn = false) {
    v.arbitrate(1 << 6);
    v.select(6, 2, atn);
}

// Status GOOD, COMMAND COMPLETE, bus free: the end of a command.
void finish(VcdWriter &v) {
    v.phase(STATUS);
    v.byte(0x00);
    v.phase(MSG_IN);
    v.byte(0x00);
    v.bus_free();
}

std::vector<std::string> decode(VcdWriter &v, const std::string &name,
                                const std::string &options = "", bool active_low = false) {
    std::string path = temp_path(name + ".vcd");
    std::ofstream(path) << v.text(active_low);
    auto lines = scsi_decode(path, options);
    unlink(path.c_str());
    return lines;
}

// Synchronous input bytes: REQ pulses every period, the ACK pulses `lag`
// REQs behind, so that up to lag + 1 REQs are outstanding.
void sync_in(VcdWriter &v, const std::vector<uint8_t> &bytes, int lag) {
    const uint64_t period = 200;
    size_t n = bytes.size();
    for (size_t k = 0; k < n + lag; k++) {
        if (k < n) v.data(bytes[k]);
        v.wait(10);
        if (k < n) v.set(REQ, 1);
        v.wait(10);
        if (k >= size_t(lag)) v.set(ACK, 1);
        v.wait(60);
        v.set(REQ, 0);
        v.wait(20);
        v.set(ACK, 0);
        v.wait(period - 100);
    }
}

struct DecoderCase {
    std::string name;
    std::function<void(VcdWriter &)> draw;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
};

TEST(ScsiDecoder, HandMadeTraces) {
    const DecoderCase cases[] = {
        {"arbitration-and-selection",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7 | 1 << 6 | 1 << 2);
             v.select(7, 3, true);
             v.phase(MSG_OUT);
             v.byte(0xC1);
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             finish(v);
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
             v.wait(100);
             v.set(REQ, 1);
             v.wait(50);
             v.set(ACK, 1);
             v.wait(50);
             v.set(REQ, 0);
             v.wait(50);
             v.set(ACK, 0);
             v.phase(MSG_IN);
             v.byte(0x00);
             v.bus_free();
         },
         {"Warning: Phase changed while REQ asserted"},
         {"Warning: Phase changed while REQ asserted", "Warning: Command of 5 bytes"}},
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
         {"Command TEST UNIT READY", "Warning: ACK without REQ", "Status: BUSY"},
         {"Warning: ACK without REQ"}},
        {"synchronous-offset-above-the-agreement",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.bytes({0x80, 0x01, 0x03, 0x01, 0x32, 0x02});
             v.phase(MSG_IN);
             v.bytes({0x01, 0x03, 0x01, 0x32, 0x02});
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 2);
             finish(v);
         },
         {"Message out: IDENTIFY: LUN 0, no disconnect",
          "Message out: SDTR: period 200 ns (factor 50), offset 2",
          "Message in: SDTR: period 200 ns (factor 50), offset 2",
          "Data in: 6 bytes: 10 11 12 13 14 15",
          "Synchronous, period 200 ns, at most 3 REQs outstanding", "Status: GOOD"},
         {"Warning: Synchronous offset 3 above the negotiated 2"}},
        {"synchronous-within-the-agreement",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.bytes({0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             v.phase(MSG_IN);
             v.bytes({0x01, 0x03, 0x01, 0x32, 0x03});
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 2);
             finish(v);
         },
         {"Data in: 6 bytes: 10 11 12 13 14 15",
          "Synchronous, period 200 ns, at most 3 REQs outstanding", "Status: GOOD"},
         {}},
        {"synchronous-after-a-rejected-agreement",
         [](VcdWriter &v) {
             connect(v, true);
             v.phase(MSG_OUT);
             v.bytes({0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             v.phase(MSG_IN);
             v.byte(0x07);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(DATA_IN);
             sync_in(v, {0x10, 0x11}, 1);
             finish(v);
         },
         {"Message in: MESSAGE REJECT", "Synchronous, period 200 ns, at most 2 REQs outstanding"},
         {"Warning: Synchronous transfer where asynchronous was agreed"}},
        {"selection-time-out",
         [](VcdWriter &v) {
             v.arbitrate(1 << 7);
             v.data(1 << 7 | 1 << 5);
             v.wait(100);
             v.set(BSY, 0);
             v.wait(250000000); // nobody answers for 250 ms
             v.release_data();
             v.wait(200);
             v.set(SEL, 0);
             v.wait(2000);
         },
         {"Arbitration: ID 7 wins", "Selection: initiator 7, target 5, without ATN: no answer",
          "Warning: Selection of ID 5 timed out after 250.0 ms", "Bus free"},
         {"Warning: Selection of ID 5 timed out"}},
        {"target-drops-bsy-in-a-data-phase",
         [](VcdWriter &v) {
             connect(v);
             v.phase(COMMAND);
             v.bytes({0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
             v.phase(DATA_IN);
             v.bytes({0x55, 0x66, 0x77});
             v.data(0x88);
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
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             finish(v);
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
             v.phase(COMMAND);
             v.bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
             finish(v);
         },
         {"Command WRITE(6) [0A 00] (group 0: 6 bytes) incomplete: 2 of 6 bytes", "Bus reset",
          "Bus free", "Arbitration: ID 6 wins", "Command TEST UNIT READY", "Status: GOOD"},
         {"Warning: Command of 2 bytes"}},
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
        if (c.name == "synchronous-offset-above-the-agreement" ||
            c.name == "arbitration-and-selection") {
            // A capture of a real bus, active low, reads the same with the option.
            auto low = decode(v, c.name + "-low", ":polarity=active-low", true);
            EXPECT_EQ(joined(low), joined(lines));
        }
    }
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
                       "SELECTION {'initiator': 7, 'target': 1, 'atn': True}",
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
    std::mt19937 rng(11);
    const int control[] = {BSY, SEL, MSG, CD, IO, REQ, ACK, REQ, ACK, ATN};
    for (int trace = 0; trace < 20; trace++) {
        SCOPED_TRACE("trace " + std::to_string(trace));
        VcdWriter v;
        int level[VCD_LINES] = {};
        for (int step = 0; step < 3000; step++) {
            v.wait(1 + rng() % 300);
            for (int n = 1 + rng() % 3; n > 0; n--) {
                int line = rng() % 10 < 4 ? int(rng() % VCD_LINES) : control[rng() % 10];
                if (line == RST && rng() % 8) continue; // resets are rare
                level[line] ^= 1;
                v.set(line, level[line]);
            }
        }
        std::string path = temp_path("random.vcd");
        std::ofstream(path) << v.text();
        std::string out;
        int st = run_shell("SIGROKDECODE_DIR='" + std::string(V16_DECODERS_DIR) +
                               "' sigrok-cli -i '" + path + "' -I vcd -P scsi -A scsi=warnings",
                           &out);
        unlink(path.c_str());
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(out.find("srd:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
    }
}

} // namespace
