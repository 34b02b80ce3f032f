// The phase checker isr(): the wait, the register snapshot, the keyboard
// abort, the undefined-phase default and every phase's judgement, success
// actions and failure dump, driven through scripted ports and a captured
// console.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/run_record.h"
#include "tests/support/scripted_ports.h"
#include "tests/support/session.h"

namespace {

// What the dump's live lines read in these tests.
constexpr uint8_t COMMAND_REG = 0x11, CONFIG1 = 0x16, CONFIG2 = 0x80, CONFIG3 = 0x04;

// The command and config lines as every dump prints them with the values above.
const std::string END_LINES = "\n  Command Register   = 11"
                              "\n  Config 1 register  = 16"
                              "\n  Config 2 register  = 80"
                              "\n  Config 3 register  = 04";

// A register snapshot as the controller presents it, plus the bytes
// waiting behind the FIFO register.
struct Snap {
    // The tables fill this struct by position, so the order status, intstat, seq, fifo_flags,
    // count, fifo must stay as it is. Leaving out trailing values gives zero or empty, as in
    // {0x80, 0x20}.
    uint8_t status, intstat, seq = 0, fifo_flags = 0;
    // Read as two ports, high byte first: 0x1234 is expected as 0x12 from port 0x101 and then 0x34
    // from port 0x100.
    uint16_t count = 0;
    // Independent of fifo_flags on purpose. A row may queue more bytes than the flags announce, so
    // a test can tell bytes taken while judging a phase from bytes read later by the failure dump.
    std::vector<uint8_t> fifo = {};
};

// isr() leaves its results in global variables rather than returning them, so the fixture puts
// those globals into a known state before a test and the tests read them directly afterwards.
class IsrSteps : public ::testing::Test {
  protected:
    ScriptedPorts ports;

    // This resets the globals but not the ports queues or log. The step report test also calls it
    // by hand between its cases, so it has to stay repeatable within one test.
    void SetUp() override {
        con_capture(true);
        parms = parms_t{};
        parms.detail = 'y';
        // Phase 13's expected message names 511 bytes, one less than this block size, so changing
        // the value means changing SYNC_READ_DONE as well.
        parms.blksize = 512;
        parms.burst = 'n';
        // Phase 6 takes the length of an extended reply from dmabyte[7], so the pointer must refer
        // to the real buffer before a test stores a length there.
        dmabyte = far_cast<uint8_t>(dma_buf);
        status = seq = intstat = fifo_flags = x_count = 0;
        scsi_error = 0;
        pause_flag = 0;
        statbyte = msg = 0;
        temp1 = temp2 = 0;
        temp = 0;
        i = j = 0;
        // A default answers reads for which nothing is queued. The dump reads these four registers
        // live, so the values set here are the ones END_LINES spells out.
        ports.set_default(0x103, COMMAND_REG);
        ports.set_default(0x108, CONFIG1);
        ports.set_default(0x10B, CONFIG2);
        ports.set_default(0x10C, CONFIG3);
        // A test that scripts too few status reads ends its wait instead of hanging.
        ports.set_default(0x104, 0x80);
    }
    void TearDown() override { con_capture(false); }

    // Queues one wait and snapshot plus its FIFO bytes. Calls add to the queues, so two calls in a
    // row serve a phase that waits twice, as the extended reply of phase 6 does.
    void script(const Snap &s) {
        script_snapshot(ports, s.status, s.intstat, s.seq, s.fifo_flags, s.count);
        for (uint8_t b : s.fifo)
            ports.push(0x102, {b});
    }
    // Taking the output also empties the capture, so a test can call this repeatedly and compare
    // the text of one isr() call at a time.
    std::string run(int16_t phase, const Snap &s) {
        script(s);
        isr(phase);
        return con_take_output();
    }
};

// The first member of PortAccess is the direction: false marks a read, true marks a write.
PortAccess rd(uint16_t port, uint8_t v) {
    return {false, port, v};
}
PortAccess wr(uint16_t port, uint8_t v) {
    return {true, port, v};
}

// ===== Wait and snapshot =====

TEST_F(IsrSteps, SnapshotReadsThePortsInOrderAndMasks) {
    // With the trace off a successful phase 4 prints nothing, so the port log holds just the wait
    // and the snapshot, with no dump reads behind them.
    parms.detail = 'n';
    // The raw values carry extra high bits to show the masking: 0xFD keeps its low three bits and
    // becomes 5, and 0x35 keeps its low five bits and becomes 0x15.
    std::string out = run(4, {0x80, 0x20, 0xFD, 0x35, 0x1234});
    // Status is read twice, once to end the wait and once for the snapshot. The order after that
    // is part of the check: sequence step, interrupt, FIFO flags, then the count from its high
    // byte down.
    std::vector<PortAccess> want = {rd(0x104, 0x80), rd(0x104, 0x80), rd(0x106, 0xFD),
                                    rd(0x105, 0x20), rd(0x107, 0x35), rd(0x101, 0x12),
                                    rd(0x100, 0x34)};
    EXPECT_EQ(ports.log, want) << ports.describe();
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(seq, 5);
    EXPECT_EQ(intstat, 0x20);
    EXPECT_EQ(fifo_flags, 0x15);
    EXPECT_EQ(x_count, 0x1234);
    EXPECT_EQ(out, "");
    EXPECT_EQ(scsi_error, 0);
}

TEST_F(IsrSteps, WaitPollsUntilInterruptPendingThenReadsStatusAgain) {
    // None of these reaches 0x80, and 0x7F is the largest value that must keep the wait going.
    // Three such reads, the one that ends the wait and the snapshot's own make the five counted
    // below.
    ports.push(0x104, {0x00, 0x40, 0x7F});
    script_snapshot(ports, 0x80, 0x20);
    isr(4);
    EXPECT_EQ(ports.reads_of(0x104), 5);
    EXPECT_EQ(ports.log[3], rd(0x104, 0x80)); // the value that ends the wait
    EXPECT_EQ(ports.log[4], rd(0x104, 0x80)); // the snapshot's own read
    EXPECT_EQ(ports.log[5].port, 0x106);
    EXPECT_EQ(scsi_error, 0);
}

TEST_F(IsrSteps, StatusAtOrAbove0x80EndsTheWaitWhateverTheOtherBits) {
    // 0x7F keeps the wait going and 0xFF ends it, so the third read is the snapshot's. It returns
    // 0x80, which proves that status comes from the new read and not from the polled 0xFF.
    ports.push(0x104, {0x7F, 0xFF});
    script_snapshot(ports, 0x80, 0x20);
    isr(4);
    EXPECT_EQ(ports.reads_of(0x104), 3);
    EXPECT_EQ(status, 0x80) << "the value that ended the wait is not kept";
}

// ===== Keyboard abort =====

TEST_F(IsrSteps, KeyboardAbortPrintsTheFullDumpWithFifoBytes) {
    con_script("x");
    // Phase 5 would accept this status and interrupt at whatever step, as its rows in ACCEPTS
    // show, so the failure can come from nothing but the key.
    std::string out = run(5, {0x83, 0x18, 4, 3, 0x0200, {0xAA, 0x01, 0x5F}});
    EXPECT_EQ(out, "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(5)"
                   "\n  Status Register    = 83"
                   "\n  Interrupt Register = 18"
                   "\n  Sequence Step Reg  = 04"
                   "\n  FIFO flags         = 03"
                   "\n  Transfer Count     = 0200" +
                       END_LINES + "\n  FIFO contents =  AA 01 5F");
    EXPECT_EQ(temp, 'x');
    EXPECT_EQ(kbhit(), 0) << "the key is consumed";
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
    // The expected value equals fifo_flags, the number of bytes the dump read out.
    EXPECT_EQ(i, 3);
    EXPECT_EQ(ports.reads_of(0x102), 3);
}

TEST_F(IsrSteps, KeyEndsTheWaitAtOnceAndTheSnapshotShowsTheIdleController) {
    con_script("k");
    // One value per register is enough because the pending key ends the wait before a status read.
    // 0x05 is below 0x80, so a wait that polled first would take it and the snapshot would see
    // something else.
    ports.push(0x104, {0x05});
    ports.push(0x106, {0x00});
    ports.push(0x105, {0x00});
    ports.push(0x107, {0x00});
    isr(4);
    std::string out = con_take_output();
    // No status read in the wait: the key test comes first.
    std::vector<PortAccess> head(ports.log.begin(), ports.log.begin() + 6);
    // The count ports were not scripted and answer 0. The comparison stops after six accesses
    // because the dump's live register reads follow them in the log.
    std::vector<PortAccess> want = {rd(0x104, 0x05), rd(0x106, 0), rd(0x105, 0),
                                    rd(0x107, 0),    rd(0x101, 0), rd(0x100, 0)};
    EXPECT_EQ(head, want) << ports.describe();
    EXPECT_EQ(out, "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(4)"
                   "\n  Status Register    = 05"
                   "\n  Interrupt Register = 00"
                   "\n  Sequence Step Reg  = 00"
                   "\n  FIFO flags         = 00"
                   "\n  Transfer Count     = 0000" +
                       END_LINES);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(IsrSteps, KeyWithInterruptPendingIsStillAnAbortAndThePhaseIsNotJudged) {
    con_script("q");
    std::string out = run(4, {0x80, 0x20}); // would be a success of phase 4
    EXPECT_EQ(out.find("Disconnected"), std::string::npos);
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(out.rfind("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(4)", 0), 0u);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(IsrSteps, KeyboardAbortShowsTheParityNote) {
    con_script(" ");
    // 0xA3 is 0x83 with bit 0x20 added, and that bit is what brings the parity note onto the
    // status line.
    std::string out = run(2, {0xA3, 0x10});
    EXPECT_NE(out.find("\n  Status Register    = A3  PARITY ERROR\n  Interrupt Register = 10"),
              std::string::npos)
        << out;
}

// ===== Undefined phases =====

class IsrUndefinedPhaseSteps : public IsrSteps, public ::testing::WithParamInterface<int16_t> {};

// An unknown phase still goes through the wait and the snapshot, but ends with one line of text:
// no dump, no FIFO read and no command, although two FIFO bytes are waiting.
TEST_P(IsrUndefinedPhaseSteps, ReportsTheArgumentAndSetsScsiErrorOnly) {
    // Running with pause_flag at 0 and at 1 shows that it is left alone, where a single run could
    // not tell an untouched flag from one set to the same value.
    for (uint8_t pause : {0, 1}) {
        pause_flag = pause;
        scsi_error = 0;
        // 77 is a marker that no path here would produce, so finding it afterwards proves that the
        // variable was not written.
        i = 77;
        std::string out = run(GetParam(), {0x87, 0x08, 0, 2, 0, {0x01, 0x02}});
        EXPECT_EQ(out, "\nInput argument error to isr().  phase = " + std::to_string(GetParam()));
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(pause_flag, pause);
        EXPECT_EQ(i, 77);
        EXPECT_EQ(status, 0x87) << "the snapshot is taken";
    }
    // The log is not cleared between the two rounds, so this covers both of them.
    EXPECT_EQ(ports.reads_of(0x102), 0);
    EXPECT_TRUE(ports.writes().empty());
}

INSTANTIATE_TEST_SUITE_P(Phases, IsrUndefinedPhaseSteps,
                         ::testing::Values(int16_t(20), int16_t(21), int16_t(51), int16_t(58),
                                           int16_t(-1), int16_t(100), int16_t(-32768)),
                         [](const ::testing::TestParamInfo<int16_t> &p) {
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so a minus sign is spelled out. Widening to int before
                             // negating keeps -32768 in range and gives minus32768.
                             return p.param < 0 ? "minus" + std::to_string(-int(p.param))
                                                : std::to_string(p.param);
                         });

// ===== Accepted snapshots =====

struct Accept {
    // Becomes the suffix of the generated test name, so it must be unique within the table and
    // made of letters, digits and underscores.
    const char *name;
    int16_t phase;
    // The FIFO list must hold exactly the bytes the phase takes on success, because the test
    // compares the number of FIFO reads with its length. Phase 18 lists none although its flags
    // say 3.
    Snap snap;
    // Compared as the whole output, so an empty string means that the phase must print nothing
    // even with the trace on.
    std::string out_y; // output with parms.detail 'y'
    // Mostly empty. The check condition and the end of the synchronous read are expected here too,
    // since those messages do not depend on the trace setting.
    std::string out_n; // output with parms.detail 'n'
};

// GoogleTest finds this overload by argument lookup and uses it to show the parameter. Without it
// a failing row would be shown as raw bytes.
void PrintTo(const Accept &c, std::ostream *os) {
    *os << c.name;
}

class IsrAcceptsSteps : public IsrSteps, public ::testing::WithParamInterface<Accept> {};

// A row runs twice, first with the trace on and scsi_error clear, then with the trace off and
// scsi_error already set. The second run shows that a success does not wipe an earlier error.
TEST_P(IsrAcceptsSteps, SucceedsWithItsMessagesAndLeavesScsiErrorAlone) {
    const Accept &c = GetParam();
    i = 77;
    EXPECT_EQ(run(c.phase, c.snap), c.out_y);
    EXPECT_EQ(scsi_error, 0);

    parms.detail = 'n';
    scsi_error = 1;
    EXPECT_EQ(run(c.phase, c.snap), c.out_n);
    EXPECT_EQ(scsi_error, 1) << "a success never clears scsi_error";
    EXPECT_EQ(pause_flag, 0);
    EXPECT_EQ(i, 77) << "success paths leave i alone";
    // The snapshot does not touch the Command Register port but the dump reads it, so zero reads
    // of 0x103 over both runs mean that no dump was made.
    EXPECT_EQ(ports.reads_of(0x103), 0) << "no dump";
    // The factor of two stands for the two runs above, which queue the same FIFO bytes again.
    EXPECT_EQ(ports.reads_of(0x102), int(2 * c.snap.fifo.size()));
}

// Shared by both output columns of phase 3: a check condition is told to the operator even with
// the trace off, while a good status is silent then.
const char CHECK_CONDITION[] = "status = 02 check condition";
// 511 follows from the block size of 512 set by the fixture, and 5A is the single FIFO byte queued
// in the phase 13 row.
const char SYNC_READ_DONE[] = "complete, DMA 511 bytes\nData In ... complete, last byte = 5A";

// clang-format off
const Accept ACCEPTS[] = {
    {"p0_data_out",       0, {0x80, 0x18, 4}, "complete", ""},
    {"p0_message_in",     0, {0x87, 0x18, 4}, "complete", ""},
    {"p1_data_in",        1, {0x81, 0x18, 4}, "complete", ""},
    {"p1_message_in",     1, {0x87, 0x18, 4}, "complete", ""},
    {"p2",                2, {0x93, 0x10, 0, 0, 0}, "complete", ""},
    {"p3_good",           3, {0x87, 0x08, 0, 2, 0, {0x00, 0x00}}, "good", ""},
    {"p3_check",          3, {0x87, 0x08, 0, 2, 0, {0x02, 0x00}}, CHECK_CONDITION, CHECK_CONDITION},
    {"p4",                4, {0x80, 0x20}, "\nDisconnected\n", ""},
    {"p5",                5, {0x83, 0x18, 0}, "complete", ""},
    {"p5_any_step",       5, {0x83, 0x18, 7}, "complete", ""},
    {"p6",                6, {0x93, 0x10}, "complete", ""},
    {"p7_80",             7, {0x80, 0x10}, "", ""},
    {"p7_81",             7, {0x81, 0x10}, "", ""},
    {"p7_90",             7, {0x90, 0x10}, "", ""},
    {"p7_91_int_free",    7, {0x91, 0x1F}, "", ""},
    {"p8",                8, {0x87, 0x08, 0, 1, 0, {0x02}}, "complete", ""},
    {"p9",                9, {0x87, 0x10}, "message accepted", ""},
    {"p10",              10, {0x87, 0x0C, 0, 2, 0, {0x04, 0x80}},
                         "\nReSelected by device 04  ID Message = 80", ""},
    {"p10_disc_priv",    10, {0x87, 0x0C, 0, 2, 0, {0x40, 0xC0}},
                         "\nReSelected by device 40  ID Message = C0", ""},
    {"p11",              11, {0x81, 0x10}, "\nfunction complete", ""},
    {"p12",              12, {0x80, 0x10}, "\nfunction complete", ""},
    {"p13",              13, {0x91, 0x10, 0, 1, 0, {0x5A}}, SYNC_READ_DONE, SYNC_READ_DONE},
    {"p14_data_out",     14, {0x90, 0x18, 4}, "complete", ""},
    {"p14_message_in",   14, {0x97, 0x18, 4}, "complete", ""},
    {"p15_data_in",      15, {0x91, 0x18, 4}, "complete", ""},
    {"p15_message_in",   15, {0x97, 0x18, 4}, "complete", ""},
    {"p16",              16, {0x86, 0x18, 1}, "complete", ""},
    {"p17",              17, {0x87, 0x10, 0, 0}, "sent", ""},
    {"p18",              18, {0x87, 0x08, 0, 3, 0x0010}, "", ""},
    {"p19",              19, {0x83, 0x10}, "complete", ""},
    {"p52",              52, {0x81, 0x08}, "complete", ""},
    {"p52_count_zero",   52, {0x91, 0x08, 0, 0, 0}, "complete", ""},
    {"p53_90",           53, {0x90, 0x08}, "complete", ""},
    {"p53_93",           53, {0x93, 0x08}, "complete", ""},
    {"p53_97",           53, {0x97, 0x08}, "complete", ""},
    {"p54",              54, {0x00, 0x28, 2}, "good\nDisconnected", ""},
    {"p54_any_status",   54, {0xFF, 0x28, 2, 1}, "good\nDisconnected", ""},
    {"p55_87",           55, {0x87, 0x08}, "complete", ""},
    {"p55_97",           55, {0x97, 0x08}, "complete", ""},
    {"p56",              56, {0x47, 0x08, 5}, "complete", ""},
    {"p57_86_18",        57, {0x86, 0x18}, "", ""},
    {"p57_86_08",        57, {0x86, 0x08}, "", ""},
    {"p57_96_18",        57, {0x96, 0x18}, "", ""},
    {"p57_96_08",        57, {0x96, 0x08}, "", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Phases, IsrAcceptsSteps, ::testing::ValuesIn(ACCEPTS),
                         [](const ::testing::TestParamInfo<Accept> &p) { return p.param.name; });

// ===== Rejected snapshots =====

struct Reject {
    // Used as the test name suffix under the same restrictions as in the table of accepted
    // snapshots. It tells which value of the row is the wrong one.
    const char *name;
    int16_t phase;
    Snap snap;
    // Just a prefix is compared, since the rest of the dump differs from phase to phase and is
    // pinned by the exact dump tests further down. Where the prefix runs on to the status line, it
    // also fixes the line breaks between the two.
    std::string header; // the start of the output
};

void PrintTo(const Reject &c, std::ostream *os) {
    *os << c.name;
}

class IsrRejectsSteps : public IsrSteps, public ::testing::WithParamInterface<Reject> {};

// A row differs from an accepted snapshot of its phase in one or more judged values. The trace is
// switched off to show that the dump of a failure does not depend on it.
TEST_P(IsrRejectsSteps, FailsWithItsHeaderAndDump) {
    const Reject &c = GetParam();
    parms.detail = 'n';
    std::string out = run(c.phase, c.snap);
    // substr cuts at the end of the string, so an output shorter than the header fails the
    // comparison instead of throwing.
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << out;
    // This line and the Config 3 line are the first and last of the live register lines, so
    // finding both shows that the dump ran to that point.
    EXPECT_NE(out.find("\n  Command Register   = 11"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  Config 3 register  = 04"), std::string::npos) << out;
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 0);
    // Measured against fifo_flags and not against the number of bytes queued. In p3_status_phase
    // four bytes wait, two are taken as status and message, and the dump still reads the two that
    // the flags announced.
    EXPECT_EQ(i, c.snap.fifo_flags);
    // Phases 2, 6 and 10 write a command when they succeed. After a failure the controller must be
    // left as it was found.
    EXPECT_EQ(ports.writes_to(0x103), std::vector<uint8_t>{}) << "no command on failure";
}

// clang-format off
const Reject REJECTS[] = {
    {"p0_step3",          0, {0x80, 0x18, 3}, "ERROR isr(0)\n"},
    {"p0_data_in",        0, {0x81, 0x18, 4}, "ERROR isr(0)\n"},
    {"p0_no_bus_service", 0, {0x80, 0x08, 4}, "ERROR isr(0)\n"},
    {"p0_msg_in_step3",   0, {0x87, 0x18, 3}, "ERROR isr(0)\n"},
    {"p1_data_out",       1, {0x80, 0x18, 4}, "ERROR isr(1)\n"},
    {"p1_step2",          1, {0x81, 0x18, 2}, "ERROR isr(1)\n"},
    {"p2_data_in",        2, {0x91, 0x10}, "ERROR isr(2)\n"},
    {"p2_int18",          2, {0x93, 0x18}, "ERROR isr(2)\n"},
    {"p3_status_1",       3, {0x87, 0x08, 0, 2, 0, {0x01, 0x00}}, "ERROR isr(3)\n"},
    {"p3_message_1",      3, {0x87, 0x08, 0, 2, 0, {0x00, 0x01}}, "ERROR isr(3)\n"},
    {"p3_nothing_came",   3, {0x87, 0x08, 0, 0}, "ERROR isr(3)\n"},
    {"p3_no_message",     3, {0x87, 0x08, 0, 1, 0, {0x00, 0x00}}, "ERROR isr(3)\n"},
    {"p3_status_phase",   3, {0x83, 0x08, 0, 2, 0, {0x00, 0x00, 0x00, 0x00}}, "ERROR isr(3)\n"},
    {"p4_int28",          4, {0x80, 0x28}, "\nMessage Accepted Command ERROR isr(4)\n"},
    {"p4_data_in",        4, {0x81, 0x20}, "\nMessage Accepted Command ERROR isr(4)\n"},
    {"p5_int08",          5, {0x83, 0x08}, "ERROR isr(5)\n"},
    {"p5_message_in",     5, {0x87, 0x18}, "ERROR isr(5)\n"},
    {"p7_command_phase",  7, {0x82, 0x10}, "ERROR isr(7)\n"},
    {"p7_status_phase",   7, {0x83, 0x10}, "ERROR isr(7)\n"},
    {"p7_bit40",          7, {0xC0, 0x10}, "ERROR isr(7)\n"},
    {"p7_bit08",          7, {0x88, 0x10}, "ERROR isr(7)\n"},
    {"p7_parity",         7, {0xA0, 0x10}, "Parity ERROR isr(7)ERROR isr(7)\n"},
    {"p7_no_bus_service", 7, {0x80, 0x08}, "ERROR isr(7)\n"},
    {"p8_int10",          8, {0x87, 0x10, 0, 1, 0, {0x02}}, "ERROR ! isr(8)"},
    {"p9_int08",          9, {0x87, 0x08}, "ERROR ! isr(9)"},
    {"p10_no_identify",  10, {0x87, 0x0C, 0, 2, 0, {0x04, 0x7F, 0x00, 0x00}}, "ERROR isr(10)\n"},
    {"p10_int08",        10, {0x87, 0x08, 0, 0, 0, {0x04, 0x80}}, "ERROR isr(10)\n"},
    {"p11_data_out",     11, {0x80, 0x10}, "ERROR isr(11)\n"},
    {"p12_data_in",      12, {0x81, 0x10}, "ERROR isr(12)\n"},
    {"p13_fifo_2",       13, {0x91, 0x10, 0, 2, 0, {0x01, 0x02}}, "ERROR isr(13)\n"},
    {"p13_count_1",      13, {0x91, 0x10, 0, 1, 1, {0x01}}, "ERROR isr(13)\n"},
    {"p13_status_93",    13, {0x93, 0x10, 0, 1, 0, {0x01}}, "ERROR isr(13)\n"},
    {"p13_int18",        13, {0x91, 0x18, 0, 1, 0, {0x01}}, "ERROR isr(13)\n"},
    {"p14_data_in",      14, {0x91, 0x18, 4}, "ERROR isr(14)\n"},
    {"p14_step3",        14, {0x90, 0x18, 3}, "ERROR isr(14)\n"},
    {"p14_no_count_zero",14, {0x87, 0x18, 4}, "ERROR isr(14)\n"},
    {"p15_data_out",     15, {0x90, 0x18, 4}, "ERROR isr(15)\n"},
    {"p15_step2",        15, {0x97, 0x18, 2}, "ERROR isr(15)\n"},
    {"p16_step2",        16, {0x86, 0x18, 2}, "ERROR isr(16)\n"},
    {"p16_int10",        16, {0x86, 0x10, 1}, "ERROR isr(16)\n"},
    {"p17_fifo_1",       17, {0x87, 0x10, 0, 1, 0, {0x01}}, "ERROR isr(17)\n"},
    {"p17_count_zero",   17, {0x97, 0x10}, "ERROR isr(17)\n"},
    {"p18_int18",        18, {0x87, 0x18}, "ERROR isr(18)\n  Status Register"},
    {"p19_int18",        19, {0x83, 0x18}, "ERROR isr(19)\n  Status Register"},
    {"p52_status_phase", 52, {0x83, 0x08}, "ERROR ! isr(52)\n  Status Register"},
    {"p52_int18",        52, {0x81, 0x18}, "ERROR ! isr(52)"},
    {"p52_parity",       52, {0xA1, 0x08}, "ERROR ! isr(52)"},
    {"p53_98",           53, {0x98, 0x08}, "ERROR ! isr(53)\n  Status Register"},
    {"p53_no_count_zero",53, {0x80, 0x08}, "ERROR ! isr(53)"},
    {"p53_parity",       53, {0xB0, 0x08}, "ERROR ! isr(53)"},
    {"p53_int18",        53, {0x90, 0x18}, "ERROR ! isr(53)"},
    {"p54_step3",        54, {0x80, 0x28, 3}, "ERROR !  isr(54)\n  Status Register"},
    {"p54_int20",        54, {0x80, 0x20, 2}, "ERROR !  isr(54)"},
    {"p54_int08",        54, {0x80, 0x08, 2}, "ERROR !  isr(54)"},
    {"p55_86",           55, {0x86, 0x08}, "ERROR ! isr(55)\n  Status Register"},
    {"p55_int18",        55, {0x87, 0x18}, "ERROR ! isr(55)"},
    {"p55_parity",       55, {0xA7, 0x08}, "ERROR ! isr(55)"},
    {"p56_int18",        56, {0x87, 0x18}, "ERROR!  isr(56)\n  Status Register"},
    {"p56_int28",        56, {0x97, 0x28}, "ERROR!  isr(56)"},
    {"p57_87",           57, {0x87, 0x08}, "ERROR!  isr(57)\n  Status Register"},
    {"p57_int10",        57, {0x86, 0x10}, "ERROR!  isr(57)"},
    {"p57_int28",        57, {0x86, 0x28}, "ERROR!  isr(57)"},
    {"p57_parity",       57, {0xA6, 0x18}, "ERROR!  isr(57)"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Phases, IsrRejectsSteps, ::testing::ValuesIn(REJECTS),
                         [](const ::testing::TestParamInfo<Reject> &p) { return p.param.name; });

// ===== Timeouts =====

struct Timeout {
    int16_t phase;
    // The complete output, expected to be the same with the trace on and off.
    std::string message;
};

void PrintTo(const Timeout &c, std::ostream *os) {
    *os << "phase " << c.phase;
}

class IsrTimeoutsSteps : public IsrSteps, public ::testing::WithParamInterface<Timeout> {};

// A timeout is treated as an ordinary outcome: it sets scsi_error but reads no live registers,
// leaves the FIFO bytes where they are and does not raise pause_flag as a keyboard abort does.
TEST_P(IsrTimeoutsSteps, PrintTheMessageWithoutADump) {
    const Timeout &c = GetParam();
    for (uint16_t detail : {'y', 'n'}) {
        parms.detail = detail;
        // Cleared in each round, so the check below proves that this very call set it.
        scsi_error = 0;
        i = 77;
        // status and seq as the accepted form wants them: only intstat 0x20 counts
        EXPECT_EQ(run(c.phase, {0x80, 0x20, 4, 2, 0, {0x01, 0x02}}), c.message);
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(i, 77);
    }
    EXPECT_EQ(pause_flag, 0);
    EXPECT_EQ(ports.reads_of(0x103), 0);
    EXPECT_EQ(ports.reads_of(0x102), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, IsrTimeoutsSteps,
    ::testing::Values(Timeout{0, "Timeout\n\n\n\n"}, Timeout{1, "Timeout\n\n\n\n"},
                      Timeout{5, "Timeout\n\n\n\n"}, Timeout{14, "Timeout\n\n\n\n"},
                      Timeout{15, "Timeout\n\n\n\n"},
                      Timeout{16, "Timeout, cannot select device\n\n"}, Timeout{56, "Time Out"}),
    [](const ::testing::TestParamInfo<Timeout> &p) { return "p" + std::to_string(p.param.phase); });

TEST_F(IsrSteps, TimeoutNeedsIntstatExactly0x20) {
    // 0x28 contains the bit 0x20 along with 0x08. Testing the bit alone would call this a timeout,
    // whereas the whole value has to match, so phase 0 reports an ordinary error with its dump.
    std::string out = run(0, {0x80, 0x28, 4});
    EXPECT_EQ(out.rfind("ERROR isr(0)\n", 0), 0u) << out;
    EXPECT_EQ(scsi_error, 1);
}

// ===== Exact failure dumps =====

TEST_F(IsrSteps, Phase0Dump) {
    // Step 3 instead of 4 is the single wrong value. The count of 6 is scripted but does not
    // appear, because the dump of this phase has no Transfer Count line.
    std::string out = run(0, {0x80, 0x18, 3, 2, 0x0006, {0x01, 0x02}});
    EXPECT_EQ(out, "ERROR isr(0)\n"
                   "\n  Status Register    = 80   expected 80h"
                   "\n  Interrupt Register = 18   expected 18h"
                   "\n  Sequence Step Reg  = 03   expected 04h"
                   "\n  FIFO flags         = 02" +
                       END_LINES + "\n  FIFO contents = 01 02 ");
    EXPECT_EQ(i, 2);
    EXPECT_EQ(scsi_error, 1);
}

TEST_F(IsrSteps, Phase2DumpReadsFifoFlagsAgainAndWritesNothing) {
    script({0x91, 0x10, 0, 2, 0x0010, {0x0A, 0x0B}});
    // Queued behind the snapshot's 2, so the second flags line shows 01. The dump nevertheless
    // prints two FIFO bytes, which shows that its loop runs on the snapshot's count and not on the
    // live one.
    ports.push(0x107, {0x01}); // the live read of the second FIFO flags line
    isr(2);
    EXPECT_EQ(con_take_output(), "ERROR isr(2)\n"
                                 "\n  Status Register    = 91   expected 93h"
                                 "\n  Interrupt Register = 10   expected 10h"
                                 "\n  FIFO flags         = 02"
                                 "\n  Transfer Count     = 0010"
                                 "\n  FIFO flags         = 01" +
                                     END_LINES + "\n  FIFO contents = 0A 0B ");
    // A successful phase 2 writes 0x80 to the Command Register. After a failure that write must be
    // missing.
    EXPECT_TRUE(ports.writes().empty());
}

TEST_F(IsrSteps, Phase3DumpShowsTheBytesTakenAndEmptiesTheFifo) {
    // The first two bytes are taken as status 01 and message 00, and the status fails the phase.
    // The dump then reads two more, 33 and 44, because it counts from the snapshot's flags and not
    // from what is left.
    std::string out = run(3, {0x87, 0x08, 0, 2, 0, {0x01, 0x00, 0x33, 0x44}});
    EXPECT_EQ(out, "ERROR isr(3)\n"
                   "\n  Status Register    = 87   expected 87h"
                   "\n  Interrupt Register = 08   expected 08h"
                   "\n  Status Byte        = 01   expected 00"
                   "\n  Message Byte       = 00   expected 00"
                   "\n  FIFO flags         = 02" +
                       END_LINES + "\n  FIFO contents = 33 44 ");
    EXPECT_EQ(statbyte, 1);
    EXPECT_EQ(msg, 0);
    EXPECT_EQ(ports.reads_of(0x102), 4);
}

TEST_F(IsrSteps, Phase3TakesNoByteThatIsNotThere) {
    // With no byte announced both values are shown as FF. The fixture had set them to 0, which
    // would pass for a good status, so the FF must come from isr() itself.
    std::string out = run(3, {0x87, 0x08, 0, 0});
    EXPECT_NE(out.find("\n  Status Byte        = FF   expected 00"
                       "\n  Message Byte       = FF   expected 00"),
              std::string::npos)
        << out;
    EXPECT_EQ(ports.reads_of(0x102), 0);
    EXPECT_EQ(scsi_error, 1);

    scsi_error = 0;
    // Clearing the log limits the FIFO count below to the second call.
    ports.log.clear();
    // One byte is announced, so 00 is taken as the status and the message stays FF although 0x55
    // is waiting. The dump then reads that 0x55.
    out = run(3, {0x87, 0x08, 0, 1, 0, {0x00, 0x55}});
    EXPECT_EQ(statbyte, 0);
    EXPECT_EQ(msg, 0xFF);
    EXPECT_EQ(ports.reads_of(0x102), 2); // one taken, one by the dump
    EXPECT_EQ(scsi_error, 1);
}

TEST_F(IsrSteps, Phase3CheckConditionIsReportedNotFailed) {
    parms.detail = 'n';
    // Three bytes are announced but the phase needs two. The third, 0x99, must stay in the FIFO,
    // and status 02 counts as a result to report and not as a failed step.
    std::string out = run(3, {0x87, 0x08, 0, 3, 0, {0x02, 0x00, 0x99}});
    EXPECT_EQ(out, "status = 02 check condition");
    EXPECT_EQ(statbyte, 2);
    EXPECT_EQ(msg, 0);
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(ports.reads_of(0x102), 2) << "at most two bytes taken";
}

TEST_F(IsrSteps, Phase7ParityMessageThenDump) {
    // 0xA1 without the parity bit 0x20 is 0x81, which phase 7 accepts, and the interrupt value
    // fits as well. Parity alone therefore causes the failure, and both messages follow each other
    // on one line.
    std::string out = run(7, {0xA1, 0x10, 0, 0, 0x0100});
    EXPECT_EQ(out, "Parity ERROR isr(7)ERROR isr(7)\n"
                   "\n  Status Register    = A1   expected 100X 000X b  PARITY ERROR"
                   "\n  Interrupt Register = 10   expected XXX1 XXXX b"
                   "\n  FIFO flags         = 00"
                   "\n  Transfer Count     = 0100" +
                       END_LINES);
}

TEST_F(IsrSteps, Phase8DumpPutsTheTransferCountAfterTheCommandLine) {
    std::string out = run(8, {0x87, 0x10, 0, 1, 0x0005, {0x04}});
    // END_LINES cannot be used here, because the count stands between the Command Register line
    // and the config lines.
    EXPECT_EQ(out, "ERROR ! isr(8)"
                   "\n  Status Register    = 87    expected 87 H"
                   "\n  Interrupt Register = 10    expected 08 H"
                   "\n  FIFO flags         = 01"
                   "\n  Command Register   = 11"
                   "\n  Transfer Count     = 0005"
                   "\n  Config 1 register  = 16"
                   "\n  Config 2 register  = 80"
                   "\n  Config 3 register  = 04"
                   "\n  FIFO contents = 04 ");
    // The dump did read the 04 out of the FIFO, so this shows that a byte fetched for the dump is
    // not stored as a message.
    EXPECT_EQ(temp1, 0) << "temp1 only on success";
}

TEST_F(IsrSteps, Phase13DumpShowsWhatItJudgesAndAlwaysTheFifoHeader) {
    // Status and interrupt are right, while the empty FIFO and the count of 1 are both wrong. The
    // FIFO heading appears even with no bytes to list, unlike in the other dumps with an empty
    // FIFO.
    std::string out = run(13, {0x91, 0x10, 0, 0, 0x0001});
    EXPECT_EQ(out, "ERROR isr(13)\n"
                   "\n  Status Register    = 91   expected   91h"
                   "\n  Interrupt Register = 10   expected   10h"
                   "\n  FIFO flags         = 00   expected    1"
                   "\n  Transfer Count   = 0001   expected 0000" +
                       END_LINES + "\n  FIFO contents      = \n");
    EXPECT_EQ(i, 0);
}

TEST_F(IsrSteps, Phase13DumpWithFifoBytes) {
    std::string out = run(13, {0x93, 0x10, 0, 2, 0x0000, {0xC1, 0xC2}});
    // 31 is the length of the expected tail with its two newlines, so this compares the very end
    // of the output. A change to the text needs a new number.
    EXPECT_EQ(out.substr(out.size() - 31), "\n  FIFO contents      = C1 C2 \n");
}

TEST_F(IsrSteps, Phase15DumpEndsWithANewline) {
    // Bit 0x01 is missing from the status, which makes it data out where phase 15 wants data in.
    // The FIFO is empty, so the closing newline follows the config lines directly.
    std::string out = run(15, {0x90, 0x18, 4, 0, 0x0002});
    EXPECT_EQ(out, "ERROR isr(15)\n"
                   "\n  Status Register    = 90   expected 91h"
                   "\n  Interrupt Register = 18   expected 18h"
                   "\n  Sequence Step Reg  = 04   expected 04h"
                   "\n  FIFO flags         = 00   expected  0"
                   "\n  Transfer Count   = 0002" +
                       END_LINES + "\n");
}

TEST_F(IsrSteps, Phase17ShowsAParityErrorTwice) {
    // 0xA7 is the accepted 0x87 plus the parity bit 0x20. The note is expected once beneath the
    // header and once more at the end of the status line.
    std::string out = run(17, {0xA7, 0x10, 0, 0, 0x0003});
    EXPECT_EQ(out, "ERROR isr(17)\n  PARITY ERROR"
                   "\n  Status Register    = A7   expected 87h  PARITY ERROR"
                   "\n  Interrupt Register = 10   expected 10h"
                   "\n  FIFO flags         = 00   expected  0"
                   "\n  Transfer Count   = 0003" +
                       END_LINES);
}

TEST_F(IsrSteps, Phase18StatusLineHasNoLeadingNewline) {
    // The header ends with a newline and the status line adds none, so no blank line separates
    // them, in contrast to the phase 0 dump.
    std::string out = run(18, {0x87, 0x10, 0, 1, 0x0000, {0x0F}});
    EXPECT_EQ(out, "ERROR isr(18)\n"
                   "  Status Register    = 87   expected 87h"
                   "\n  Interrupt Register = 10   expected 08h"
                   "\n  FIFO flags         = 01   expected  0"
                   "\n  Transfer Count   = 0000" +
                       END_LINES + "\n  FIFO contents = 0F ");
}

TEST_F(IsrSteps, Phase19HeaderCarriesThePhaseNumber) {
    // The status matches and the interrupt value is the wrong one: 08 where 10 is expected. Here
    // the header has no newline of its own, so the one before the status line ends it.
    std::string out = run(19, {0x83, 0x08, 0, 0, 0x0200});
    EXPECT_EQ(out, "ERROR isr(19)"
                   "\n  Status Register    = 83   expected 83h"
                   "\n  Interrupt Register = 08   expected 10h"
                   "\n  FIFO flags         = 00"
                   "\n  Transfer Count   = 0200" +
                       END_LINES);
}

TEST_F(IsrSteps, Phase52Dump) {
    // 0x80 instead of 0x81 fails the phase although the interrupt value is right. The nonzero
    // count is printed without an expected value, since phase 52 also accepts a count of zero.
    std::string out = run(52, {0x80, 0x08, 0, 0, 0x0004});
    EXPECT_EQ(out, "ERROR ! isr(52)"
                   "\n  Status Register    = 80    expected 81 H"
                   "\n  Interrupt Register = 08    expected 08 H"
                   "\n  FIFO flags         = 00"
                   "\n  Transfer Count   = 0004" +
                       END_LINES);
}

TEST_F(IsrSteps, Phase54Dump) {
    ports.push(0x104, {0x80}); // ends the wait; the snapshot then reads 0x0A
    // The step of 3 causes the failure. The status line carries no expected value because phase 54
    // does not judge the status, which is also why both 0x00 and 0xFF appear among its accepted
    // rows.
    std::string out = run(54, {0x0A, 0x28, 3, 0, 0x0012});
    EXPECT_EQ(out, "ERROR !  isr(54)"
                   "\n  Status Register    = 0A"
                   "\n  Interrupt Register = 28    expected 28 H"
                   "\n  Sequence Step      = 03    expected 02 H"
                   "\n  FIFO flags         = 00"
                   "\n  Transfer Count   = 0012" +
                       END_LINES);
}

TEST_F(IsrSteps, Phase56DumpHasTheBareFifoHeader) {
    // The interrupt value is the wrong one. Step 3 is printed without an expectation, and the FIFO
    // heading has no newline in front, so it continues the Config 3 line.
    std::string out = run(56, {0x87, 0x18, 3, 2, 0x0000, {0x80, 0x00}});
    EXPECT_EQ(out, "ERROR!  isr(56)"
                   "\n  Status Register    = 87    expected 97 or 87 H"
                   "\n  Interrupt Register = 18    expected 08 H"
                   "\n  Sequence Step      = 03"
                   "\n  FIFO flags         = 02" +
                       END_LINES + "  FIFO contents = 80 00 ");
    EXPECT_EQ(i, 2);
}

TEST_F(IsrSteps, Phase57Dump) {
    // Both status and interrupt are wrong here. The step of 1 is information only, and the FIFO
    // heading continues the Config 3 line as in phase 56.
    std::string out = run(57, {0x87, 0x10, 1, 1, 0x0000, {0x01}});
    EXPECT_EQ(out, "ERROR!  isr(57)"
                   "\n  Status Register    = 87    expected 86H"
                   "\n  Interrupt Register = 10    expected 18H or 08H"
                   "\n  Sequence Step      = 01"
                   "\n  FIFO flags         = 01" +
                       END_LINES + "  FIFO contents = 01 ");
}

TEST_F(IsrSteps, DumpWithEmptyFifoLeavesIAtZero) {
    // A value other than 0 beforehand shows that the dump itself sets it to 0 when there are no
    // bytes to read, where a success would have left the 77.
    i = 77;
    std::string out = run(4, {0x80, 0x08});
    EXPECT_EQ(out, "\nMessage Accepted Command ERROR isr(4)\n"
                   "\n  Status Register    = 80   expected 80h"
                   "\n  Interrupt Register = 08   expected 20h"
                   "\n  FIFO flags         = 00" +
                       END_LINES);
    EXPECT_EQ(i, 0);
}

// ===== Phase actions =====

TEST_F(IsrSteps, Phases2And6WriteDmaNoOperationEvenWithoutTrace) {
    // Both phases accept the same snapshot and must write 0x80 to the Command Register. Clearing
    // the log in each round keeps the write of phase 2 from counting for phase 6.
    for (int16_t phase : {2, 6}) {
        ports.log.clear();
        parms.detail = 'n';
        EXPECT_EQ(run(phase, {0x93, 0x10}), "");
        EXPECT_EQ(ports.writes(), std::vector<PortAccess>{wr(0x103, 0x80)}) << phase;
        EXPECT_EQ(scsi_error, 0);
    }
}

TEST_F(IsrSteps, Phase8StoresTheMessageByteWithoutTrace) {
    // The trace setting governs the printing alone. The message byte still has to be fetched and
    // kept in temp1 when nothing is shown.
    parms.detail = 'n';
    EXPECT_EQ(run(8, {0x87, 0x08, 0, 1, 0, {0x04}}), "");
    EXPECT_EQ(temp1, 0x04);
    EXPECT_EQ(ports.reads_of(0x102), 1);
}

TEST_F(IsrSteps, Phase10TakesTwoBytesAndAcceptsTheMessageOnlyOnSuccess) {
    std::string out = run(10, {0x87, 0x0C, 0, 2, 0, {0x04, 0x80}});
    EXPECT_EQ(out, "\nReSelected by device 04  ID Message = 80");
    EXPECT_EQ(temp1, 0x04);
    EXPECT_EQ(temp2, 0x80);
    EXPECT_EQ(ports.reads_of(0x102), 2);
    // On success phase 10 writes 0x12 to the Command Register, which accepts the message.
    EXPECT_EQ(ports.writes(), std::vector<PortAccess>{wr(0x103, 0x12)});
    EXPECT_EQ(scsi_error, 0);

    ports.log.clear();
    // 0x7F lacks bit 0x80 and so is not an identify message. The two bytes are stored in temp1 and
    // temp2 before they are judged, the accepting write is left out, and the dump reads another
    // two bytes.
    out = run(10, {0x87, 0x0C, 5, 2, 0, {0x08, 0x7F, 0xE1, 0xE2}});
    EXPECT_EQ(out, "ERROR isr(10)\n"
                   "\n  Status Register    = 87   expected 87h"
                   "\n  Interrupt Register = 0C   expected 0Ch"
                   "\n  Sequence Step Reg  = 05"
                   "\n  FIFO flags         = 02" +
                       END_LINES + "\n  FIFO contents = E1 E2 ");
    EXPECT_EQ(temp1, 0x08);
    EXPECT_EQ(temp2, 0x7F);
    EXPECT_EQ(ports.reads_of(0x102), 4) << "the dump still reads fifo_flags bytes";
    EXPECT_TRUE(ports.writes().empty());
    EXPECT_EQ(scsi_error, 1);
}

TEST_F(IsrSteps, Phase10ReadsTwoBytesEvenWithAnEmptyFifo) {
    parms.detail = 'n';
    // Phase 3 takes no more bytes than the flags announce, but phase 10 reads its two whatever
    // they say: with flags at 0 the pair 02 and 80 is still taken and accepted.
    EXPECT_EQ(run(10, {0x87, 0x0C, 0, 0, 0, {0x02, 0x80}}), "");
    EXPECT_EQ(temp1, 0x02);
    EXPECT_EQ(temp2, 0x80);
    EXPECT_EQ(ports.writes_to(0x103), std::vector<uint8_t>{0x12});
}

// ===== Phase 6 extended reply =====

// The writes of the extended reply for n additional sense bytes: DMA channel 5
// armed for n bytes at buffer offset 8 (physical 0x20008, word 0x10004),
// device to memory, single mode; then the Transfer Count and 0x90.
std::vector<PortAccess> extended_reply_writes(uint8_t n) {
    // The 8237 behind channel 5 counts words and moves one more than its count register holds. For
    // n = 10 the register gets 5, room for six words; for 255 it gets 127, room for 256 bytes. The
    // SCSI controller's own count gets n unchanged. Writing 0xD8 resets the byte pointer, so the
    // low byte of a register pair comes first.
    return {wr(0xD2, 0x01),  wr(0xD4, 0x95), wr(0xD8, 0x00), wr(0xC4, 0x04),
            wr(0xC4, 0x00),  wr(0x8B, 0x02), wr(0xD8, 0x00), wr(0xC6, uint8_t(n / 2)),
            wr(0xC6, 0x00),  wr(0xD6, 0x45), wr(0xD4, 0x01), wr(0x100, n),
            wr(0x101, 0x00), wr(0x103, 0x90)};
}

TEST_F(IsrSteps, Phase6ExtendedReplyFetchesTheAdditionalSenseBytes) {
    // The length byte of the sense data already in the buffer. It sets how many further bytes are
    // fetched, here 10, to be placed right after it at offset 8.
    dmabyte[7] = 10;
    script({0x81, 0x18, 0, 0, 0x0000}); // still in data in: more sense bytes
    script({0x93, 0x10, 0, 0, 0x0000}); // the nested phase 2
    isr(6);
    EXPECT_EQ(con_take_output(), "extended reply\nData In ... complete");
    std::vector<PortAccess> want = extended_reply_writes(10);
    want.push_back(wr(0x103, 0x80)); // the nested phase 2's DMA no-operation
    EXPECT_EQ(ports.writes(), want) << ports.describe();
    // Each wait reads the status twice, once to end it and once for the snapshot, so four reads
    // mean that the nested phase 2 ran a full wait of its own.
    EXPECT_EQ(ports.reads_of(0x104), 4) << "two complete waits";
    EXPECT_EQ(status, 0x93) << "the snapshot of the nested wait";
    EXPECT_EQ(intstat, 0x10);
    EXPECT_EQ(scsi_error, 0);
}

TEST_F(IsrSteps, Phase6ExtendedReplyWithoutTrace) {
    parms.detail = 'n';
    // The largest length a byte can hold, and an odd one: it checks that the word count is rounded
    // down to 127 while the controller still receives 255.
    dmabyte[7] = 0xFF;
    // The interrupt value 0x18 starts the extended reply here. With the same status and 0x10,
    // phase 6 would simply complete.
    script({0x93, 0x18});
    script({0x93, 0x10});
    isr(6);
    // The notice of the extended reply appears with the trace off too, but without the line that
    // announces the data transfer.
    EXPECT_EQ(con_take_output(), "extended reply");
    std::vector<PortAccess> want = extended_reply_writes(0xFF);
    want.push_back(wr(0x103, 0x80));
    EXPECT_EQ(ports.writes(), want) << ports.describe();
    EXPECT_EQ(scsi_error, 0);
}

TEST_F(IsrSteps, Phase6ExtendedReplyReportsTheNestedFailure) {
    dmabyte[7] = 10;
    script({0x81, 0x18});
    // Data in with a count of 2 left is not what phase 2 accepts, so the nested check fails after
    // the second transfer has been set up.
    script({0x91, 0x10, 0, 0, 0x0002});
    // The dump of phase 2 reads the FIFO flags a second time, and this is the value for that read.
    ports.push(0x107, {0x00});
    isr(6);
    std::string out = con_take_output();
    EXPECT_EQ(out.rfind("extended reply\nData In ... ERROR isr(2)\n"
                        "\n  Status Register    = 91   expected 93h",
                        0),
              0u)
        << out;
    // The DMA and controller setup is already done when the nested check fails, so those writes
    // are expected and just the closing 0x80 is missing.
    EXPECT_EQ(ports.writes(), extended_reply_writes(10)) << "no 0x80 after a failed phase 2";
    EXPECT_EQ(scsi_error, 1);
}

} // namespace

// ===== What the reports learn of a failed step =====

// The expected values as "value/mask" pieces, for comparison.
std::string accepted_of(const StepReport &r, const char *name) {
    // Turns one register of a report into text so that a mismatch is easy to read. A status found
    // as 0x81 with two accepted values gives 81: 80/FF 87/FF, in hexadecimal without leading
    // zeros.
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
        if (strcmp(g.name, name) != 0) continue;
        std::string s;
        char b[32];
        snprintf(b, sizeof b, "%X:", unsigned(g.found));
        s = b;
        // A register that is printed but not judged has no expected values. The loop then adds
        // nothing and the text ends at the colon, as in 2: for the FIFO flags of phase 0.
        for (int a = 0; a < g.n_expected; a++) {
            snprintf(b, sizeof b, " %X/%X", unsigned(g.expected[a].value),
                     unsigned(g.expected[a].mask));
            s += b;
        }
        return s;
    }
    // Distinct from a register that is present without expected values, so a missing entry cannot
    // pass for an unjudged one.
    return "absent";
}

struct StepReportCase {
    int16_t phase;
    Snap snap;
    const char *step;
    // A selection of the registers in the report. Those not listed here are not checked, so a new
    // register in a dump does not break a case.
    std::vector<std::pair<const char *, const char *>> regs; // name, "found: value/mask ..."
};

// Each step's report names its row of the phase table and carries, for every
// register of the dump, the value found and each value the step accepts under
// the bits it judges; a register the step does not judge has none.
TEST_F(IsrSteps, AFailedStepReportsItsNameAndWhatItAccepts) {
    // A value passes when its masked bits equal the expected ones. For phase 7, 80/EE lets 0x91
    // through, since 0x91 masked with 0xEE is 0x80, but 0x82 stays 0x82 and fails. For phase 57,
    // 8/EF covers both interrupt values 08 and 18.
    const StepReportCase cases[] = {
        {0,
         {0x81, 0x18, 4, 2, 0, {0x11, 0x22}},
         "selection and command, data out next",
         {{"status", "81: 80/FF 87/FF"},
          {"interrupt", "18: 18/FF"},
          {"sequence_step", "4: 4/FF"},
          {"fifo_flags", "2:"},
          {"command", "11:"},
          {"config_1", "16:"}}},
        {7,
         {0x82, 0x00, 0, 0, 0x10},
         "single byte or odd-byte DMA part",
         {{"status", "82: 80/EE"}, {"interrupt", "0: 10/10"}, {"transfer_count", "10:"}}},
        {54,
         {0x87, 0x20, 1, 0},
         "target: status, message, disconnect",
         {{"status", "87:"}, {"interrupt", "20: 28/FF"}, {"sequence_step", "1: 2/FF"}}},
        {57,
         {0x80, 0x00, 0, 0},
         "target: message out received",
         {{"status", "80: 86/EF"}, {"interrupt", "0: 8/EF"}}},
        {13,
         {0x91, 0x10, 0, 2, 1},
         "synchronous odd-byte read",
         {{"fifo_flags", "2: 1/FF"}, {"transfer_count", "1: 0/FFFF"}}},
        {10,
         {0x87, 0x0C, 0, 2, 0, {0x04, 0x00}},
         "reselection",
         {{"identify_message", "0: 80/80"}, {"interrupt", "C: C/FF"}}},
    };
    for (const StepReportCase &c : cases) {
        SCOPED_TRACE(c.phase);
        // The cases share one test, so the globals have to be reset by hand. Otherwise scsi_error
        // from the case before would satisfy the check below.
        SetUp();
        outcome_reset();
        // A failure is filed under the command that is open, so one must be begun first. Together
        // with the reset it makes this case's failure the first entry of the first command.
        outcome_command_begin('e');
        run(c.phase, c.snap);
        ASSERT_EQ(scsi_error, 1);
        const RunRecord &rec = outcome_record();
        // ASSERT and not EXPECT, because the next lines index these lists and must not run when
        // they are empty.
        ASSERT_EQ(rec.commands.size(), 1u);
        ASSERT_EQ(rec.commands[0].failures.size(), 1u);
        const StepReport &r = rec.commands[0].failures[0];
        EXPECT_EQ(r.phase, c.phase);
        EXPECT_STREQ(r.step, c.step);
        EXPECT_EQ(r.fault, StepFault::REGISTERS);
        for (auto &g : c.regs)
            EXPECT_EQ(accepted_of(r, g.first), g.second) << g.first;
        EXPECT_EQ(r.n_fifo, c.snap.fifo_flags); // the bytes the dump read out
    }
    // The run record is global, so it is emptied here to keep this failure out of tests that run
    // later.
    outcome_reset();
}
namespace {

// ===== Before a command's first selection =====

TEST_F(IsrSteps, IdleCheckClearsAHeldBusResetAndFailsOnAnyOtherInterrupt) {
    // The expected reaction to a held reset: a write of 0x01 to the Command Register, which
    // empties the FIFO.
    const PortAccess FLUSH = {true, 0x103, 0x01};
    // The reset ends the agreement (period 25, offset 8 before): asynchronous.
    const PortAccess PERIOD = {true, 0x106, 25}, ASYNC = {true, 0x107, 0};
    // In the expected writes below, ports 0x106 and 0x107 take the synchronous period and offset,
    // whereas reading the same addresses gives the sequence step and the FIFO flags.
    struct Case {
        const char *name;
        // One pair is used up per round of the check. Bit 0x80 of the second value marks a bus
        // reset and lets the check go on, also with 0x20 beside it as in 0xA0; 0x04 without that
        // bit ends it with an error.
        std::vector<std::pair<uint8_t, uint8_t>> held; // status and interrupt, in turn
        bool runs;                                     // the command may go on
        // With two resets the period and offset are expected once, after the first one. By the
        // second the agreement is already asynchronous, so just the flush is repeated.
        std::vector<PortAccess> writes;                // what the check writes
        std::vector<std::string> printed;              // in order; empty: nothing printed
    } cases[] = {
        {"nothing held", {}, true, {}, {}},
        {"a bus reset from while idle",
         {{0x80, 0x80}},
         true,
         {FLUSH, PERIOD, ASYNC},
         {"\n SCSI Reset Detected"}},
        {"a reset with a disconnect beside it",
         {{0x80, 0xA0}},
         true,
         {FLUSH, PERIOD, ASYNC},
         {"\n SCSI Reset Detected"}},
        // Another board's recovery resets twice: one line for both.
        {"two resets",
         {{0x80, 0x80}, {0x80, 0x80}},
         true,
         {FLUSH, PERIOD, ASYNC, FLUSH},
         {"\n SCSI Reset Detected"}},
        {"a reselection nobody asked for",
         {{0x87, 0x04}},
         false,
         {},
         {"\n\nERROR!\n\nInterrupt pending before the selection", "\n  Status Register    = 87",
          "\n  Interrupt Register = 04", "\n  Command Register   = 11"}},
        {"a reset, then a reselection",
         {{0x80, 0x80}, {0x87, 0x04}},
         false,
         {FLUSH, PERIOD, ASYNC},
         {"\n SCSI Reset Detected", "\n\nERROR!\n\nInterrupt pending before the selection"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ports.log.clear();
        for (auto &h : c.held) {
            ports.push(0x104, {h.first});
            ports.push(0x105, {h.second});
        }
        // A status below 0x80 tells the check that nothing is pending. Without it the fixture's
        // default of 0x80 would look like another interrupt. The failing cases stop before such a
        // read, and a value left in the queue would spill into the next case.
        if (c.runs) ports.push(0x104, {0x00}); // then nothing more
        // Offset 8 and period 25, a synchronous agreement set anew for each case so that a reset
        // has something to end.
        agreement = {8, 25};
        scsi_error = 0;
        pause_flag = 0;
        EXPECT_EQ(bus_idle_check(), c.runs);
        EXPECT_EQ(scsi_error, c.runs ? 0 : 1);
        // An unexpected interrupt raises pause_flag as well as scsi_error, as a keyboard abort
        // does, while a reset that was cleared raises neither.
        EXPECT_EQ(pause_flag, c.runs ? 0 : 1);
        EXPECT_EQ(ports.writes(), c.writes) << ports.describe();
        std::string out = con_take_output();
        if (c.printed.empty()) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(ports.log.size(), 1u) << ports.describe(); // the Status Register alone
        } else {
            EXPECT_TRUE(in_order(out, c.printed)) << out;
            size_t resets = 0;
            // Counts how often the reset is announced, because an ordered search alone would not
            // notice the line being printed twice.
            for (size_t at = out.find("Reset Detected"); at != std::string::npos;
                 at = out.find("Reset Detected", at + 1))
                resets++;
            // Looking at the first pair is enough, since the cases with a reset begin with it. The
            // index is valid because a case that prints something holds at least one pair.
            EXPECT_EQ(resets, c.held[0].second & 0x80 ? 1u : 0u) << out;
            // A reset drops the offset to 0. An interrupt of another kind must leave the agreement
            // of 8 in place.
            EXPECT_EQ(agreement.sync_offset, resets ? 0 : 8);
        }
    }
}

} // namespace
