// Initiator sequences against scripted controller registers: which bytes go
// to which port in which order, where a sequence stops after a failed step,
// and what it prints.
#include <algorithm>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "hw/v14.h"
#include "platform/console.h"
#include "tests/support/scripted_ports.h"

namespace {

using Writes = std::vector<std::pair<uint16_t, uint8_t>>;

// Command codes, FIFO bytes and the two halves of the transfer count go to these ports; a count of
// 0x123 shows up as 0x23 on TC_LO and 0x01 on TC_HI. The DMA form of a command has bit 0x80 added
// to the plain code: 0x10 becomes 0x90, 0x41 becomes 0xC1.
constexpr uint16_t CMD = 0x103, FIFO = 0x102, TC_LO = 0x100, TC_HI = 0x101;

class InitiatorSteps : public ::testing::Test {
  protected:
    ScriptedPorts p;

    // The globals outlive a test, so whatever a sequence may have changed is put back here. The
    // defaults give a selection without ATN, 512-byte blocks, detailed tracing and asynchronous
    // transfer; a test overrides just what it is about.
    void SetUp() override {
        con_capture(true);
        dmabyte = far_cast<uint8_t>(dma_buf);
        parms = {};
        parms.tid = 2;
        parms.mid = 6;
        parms.atn = 'n';
        parms.msg_byte = 0x80;
        parms.sync_period = 5;
        parms.blksize = 512;
        parms.timeout = 153;
        parms.parity = 'y';
        parms.clock = 5;
        parms.burst = 'n';
        parms.detail = 'y';
        strcpy(synch_string, "Asynchronous");
        // The offset comes first, then the period. Offset 0 means asynchronous transfer, which
        // agrees with the text in synch_string.
        agreement = {0, 5};
        scsi_error = 0;
        pause_flag = 0;
        status = 0;
        // A wait that the script did not foresee ends at once and fails its
        // phase instead of spinning forever.
        p.set_default(0x104, 0xFF);
    }
    void TearDown() override { con_capture(false); }

    // Writes to the controller's ports, in order.
    Writes chip_writes() const {
        // The port range drops the DMA channel's set-up (0xC4, 0xC6, 0xD4, 0xD6) and all reads.
        // Writes to the configuration registers 0x10B and 0x10C lie inside the range, so they
        // count when a test skips a fixed number of entries.
        Writes w;
        for (auto &a : p.log)
            if (a.write && a.port >= 0x100 && a.port <= 0x10F) w.push_back({a.port, a.value});
        return w;
    }
    // Position in the log of the first write to a port (-1 if none).
    int first_write(uint16_t port, int from = 0) const {
        // The index refers to the whole log, with reads and DMA ports included, so positions of
        // writes to different devices can be compared to prove their order.
        for (size_t k = from; k < p.log.size(); k++)
            if (p.log[k].write && p.log[k].port == port) return int(k);
        return -1;
    }
    // The value is needed because one port takes many different writes: 0x01 goes to the command
    // port before 0x41, so the first write to that port is not yet the selection.
    int first_write_of(uint16_t port, uint8_t value) const {
        for (size_t k = 0; k < p.log.size(); k++)
            if (p.log[k].write && p.log[k].port == port && p.log[k].value == value) return int(k);
        return -1;
    }

    // The Status Register reads before a selection's FIFO is loaded and
    // just before its command: no interrupt.
    void quiet_bus() { p.push(0x104, {0x00, 0x00}); }
    // Successful snapshots of the steps the sequences wait for.
    void selected(uint8_t st) {
        quiet_bus();
        script_snapshot(p, st, 0x18, 4);
    }
    void data_done() { script_snapshot(p, 0x93, 0x10); }
    void status_and_message() {
        script_snapshot(p, 0x87, 0x08, 0, 2);
        p.push(FIFO, {0x00, 0x00});
    }
    void disconnected() { script_snapshot(p, 0x80, 0x20); }
    void completion() {
        status_and_message();
        disconnected();
    }
    void message_byte(uint8_t m) {
        script_snapshot(p, 0x87, 0x08, 0, 1);
        p.push(FIFO, {m});
    }
    // Save Data Pointers, Disconnect, bus free, reselection by target 2 with
    // identify 0x80, then the data phase the target asks for.
    void disconnect_and_reselect(uint8_t data_phase_status) {
        message_byte(0x02);
        script_snapshot(p, 0x87, 0x10); // still in message in
        message_byte(0x04);
        disconnected();
        script_snapshot(p, 0x87, 0x0C, 0, 2);
        p.push(FIFO, {0x04, 0x80});
        script_snapshot(p, data_phase_status, 0x10);
    }
};

// ===== Selection, completion, Test Unit Ready =====

TEST_F(InitiatorSteps, SelectLoadsIdentifyAndCommandBlockThenSelects) {
    struct Case {
        uint16_t atn, msg_byte, len;
        Writes expected;
        const char *trace;
    } cases[] = {
        {'y',
         0x80,
         6,
         {{CMD, 0x01},
          {FIFO, 0x80},
          {FIFO, 0x10},
          {FIFO, 0x11},
          {FIFO, 0x12},
          {FIFO, 0x13},
          {FIFO, 0x14},
          {FIFO, 0x15},
          {CMD, 0x42}},
         "\nSelection with ATN ... "},
        {'n',
         0x80,
         6,
         {{CMD, 0x01},
          {FIFO, 0x10},
          {FIFO, 0x11},
          {FIFO, 0x12},
          {FIFO, 0x13},
          {FIFO, 0x14},
          {FIFO, 0x15},
          {CMD, 0x41}},
         "\nSelection without ATN ... "},
        {'y', 0x1C0, 0, {{CMD, 0x01}, {FIFO, 0xC0}, {CMD, 0x42}}, "\nSelection with ATN ... "},
        {'n', 0x80, 0, {{CMD, 0x01}, {CMD, 0x41}}, "\nSelection without ATN ... "},
        {'Y', 0x80, 1, {{CMD, 0x01}, {FIFO, 0x10}, {CMD, 0x41}}, "\nSelection without ATN ... "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "atn " << char(c.atn) << " len " << c.len);
        p.log.clear();
        for (int k = 0; k < 16; k++)
            cdb[k] = uint8_t(0x10 + k);
        parms.atn = c.atn;
        parms.msg_byte = c.msg_byte;
        scsi_error = 1;
        quiet_bus();
        select(c.len);
        EXPECT_EQ(chip_writes(), c.expected);
        EXPECT_EQ(scsi_error, 0);
        EXPECT_EQ(i, int16_t(c.len));
        EXPECT_EQ(con_take_output(), c.trace);
    }
}

// A count that ran out in a command cut short (by a reset after its data
// moved, or a failed step before the count was loaded again) still shows
// count zero: the selection loads the count again first, so that its own
// step shows 81h, not 91h. With the count loaded, nothing extra is written.
TEST_F(InitiatorSteps, CountZeroLeftBeforeASelectionIsLoadedAwayFirst) {
    for (uint8_t before : {uint8_t(0x00), uint8_t(0x10)}) {
        SCOPED_TRACE(int(before));
        p.log.clear();
        parms.atn = 'n';
        p.push(0x104, {before, before});
        select(0);
        Writes expected = {{CMD, 0x01}, {CMD, 0x41}};
        if (before & 0x10) expected.insert(expected.begin(), {CMD, 0x80});
        EXPECT_EQ(chip_writes(), expected);
        con_take_output();
    }
}

// An interrupt raised after the check before a command, while the selection
// is set up (its trace line printed, the last thing a board does before a
// selection, or its FIFO loaded): another board's bus reset is reported,
// ends the agreement, and the selection is set up again and sent after it,
// with its trace line again; any other interrupt fails the command before
// its selection, with no step waiting for it. No selection goes out behind
// either.
TEST_F(InitiatorSteps, InterruptAsTheSelectionIsSetUpIsJudgedAsTheCheckBeforeACommandDoes) {
    const char *const reported =
        "\nSelection without ATN ... \n SCSI Reset Detected\nSelection without ATN ... complete";
    const char *const failed =
        "\nSelection without ATN ... \n\nERROR!\n\nInterrupt pending before "
        "the selection\n  Status Register    = 81\n  Interrupt Register = 04";
    struct Case {
        bool fifo_loaded; // the interrupt came after the FIFO was loaded
        uint8_t intstat;
        const char *shown;
    } cases[] = {
        {false, 0x80, reported},
        {true, 0x80, reported},
        {false, 0x04, failed},
        {true, 0x04, failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fifo_loaded << " " << int(c.intstat));
        p.log.clear();
        con_take_output();
        set_agreement(5, 8);
        if (c.fifo_loaded) p.push(0x104, {0x00, 0x81}); // none, then one before the command
        p.push(0x104, {0x81, 0x81});                    // seen, then read by the check
        p.push(0x106, {0});
        p.push(0x105, {c.intstat});
        p.push(0x107, {0});
        const bool selects = c.intstat == 0x80;
        if (selects) {
            selected(0x81);
            data_done();
            completion();
        }
        data_driver('r', 6, 512);
        std::vector<uint8_t> cmds = p.writes_to(CMD);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), uint8_t(0x41)), selects ? 1 : 0)
            << p.describe();
        EXPECT_EQ(p.writes_to(FIFO).size(), (c.fifo_loaded ? 6u : 0u) + (selects ? 6u : 0u));
        EXPECT_EQ(scsi_error, selects ? 0 : 1);
        std::string out = con_take_output();
        EXPECT_EQ(out.find(c.shown), 0u) << out;
        EXPECT_EQ(out.find("isr("), std::string::npos) << out;
        // Only the reset ends the agreement: the chip's offset, the label.
        EXPECT_EQ(agreement.sync_offset, selects ? 0 : 8);
        EXPECT_STREQ(synch_string, selects ? "Asynchronous" : "Synchronous ");
        if (selects) {
            EXPECT_EQ(p.writes_to(0x107).back(), 0x00);
        }
    }
}

// cmdcomp() prints its heading when detail is on, while message() is silent even then. Both send
// 0x01 first, so that bytes left in the FIFO cannot be taken for the status and message about to
// arrive.
TEST_F(InitiatorSteps, CompletionPrimitivesFlushTheFifoFirst) {
    cmdcomp();
    EXPECT_EQ(chip_writes(), (Writes{{CMD, 0x01}, {CMD, 0x11}}));
    EXPECT_EQ(con_take_output(), "\nStatus and Message ... ");
    p.log.clear();
    message();
    EXPECT_EQ(chip_writes(), (Writes{{CMD, 0x01}, {CMD, 0x12}}));
    EXPECT_EQ(con_take_output(), "");
    parms.detail = 'n';
    cmdcomp();
    EXPECT_EQ(con_take_output(), "");
}

TEST_F(InitiatorSteps, TestUnitReadyWithAtnRunsTheWholeSequence) {
    parms.atn = 'y';
    for (int k = 0; k < 6; k++)
        cdb[k] = 0xEE;
    quiet_bus();
    script_snapshot(p, 0x83, 0x18, 4);
    completion();
    tur();
    EXPECT_EQ(chip_writes(), (Writes{{CMD, 0x01},
                                     {FIFO, 0x80},
                                     {FIFO, 0},
                                     {FIFO, 0},
                                     {FIFO, 0},
                                     {FIFO, 0},
                                     {FIFO, 0},
                                     {FIFO, 0},
                                     {CMD, 0x42},
                                     {CMD, 0x01},
                                     {CMD, 0x11},
                                     {CMD, 0x01},
                                     {CMD, 0x12}}))
        << p.describe();
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(con_take_output(), "\nTest Unit Ready Command\n\nSelection with ATN ... complete"
                                 "\nStatus and Message ... good\nDisconnected\n");
}

TEST_F(InitiatorSteps, TestUnitReadyWithoutDetailPrintsOnlyItsTitle) {
    parms.detail = 'n';
    quiet_bus();
    script_snapshot(p, 0x83, 0x18, 4);
    completion();
    tur();
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x41, 0x01, 0x11, 0x01, 0x12}));
    EXPECT_EQ(con_take_output(), "\nTest Unit Ready Command\n");
}

TEST_F(InitiatorSteps, TestUnitReadyStopsAfterAFailedSelection) {
    struct Case {
        uint8_t status, intstat;
        const char *report;
    } cases[] = {
        {0x80, 0x20, "Timeout\n\n\n\n"}, // nobody answered
        {0x80, 0x18, "ERROR isr(5)\n"},  // target wants data out
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.report);
        p.log.clear();
        quiet_bus();
        script_snapshot(p, c.status, c.intstat, 4);
        tur();
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x41})) << p.describe();
        EXPECT_NE(con_take_output().find(c.report), std::string::npos);
    }
}

// ===== Data driver and messages =====

TEST_F(InitiatorSteps, DataDriverWithoutDisconnectArmsDmaBeforeSelecting) {
    // The direction shows twice: in the phase the target must enter after the command, 0x80 for a
    // write and 0x81 for a read, and in the DMA mode, 0x49 for memory to device and 0x45 for
    // device to memory.
    struct Case {
        uint8_t rw, sel_status, mode;
    } cases[] = {{'w', 0x80, 0x49}, {'r', 0x81, 0x45}};
    for (auto &c : cases) {
        SCOPED_TRACE(char(c.rw));
        p.log.clear();
        for (int k = 0; k < 6; k++)
            cdb[k] = uint8_t(0x20 + k);
        selected(c.sel_status);
        data_done();
        completion();
        data_driver(c.rw, 6, 0x123);
        EXPECT_EQ(scsi_error, 0) << p.describe();
        EXPECT_EQ(pause_flag, 1);
        // Four stages follow one another: flush, command block and selection; the count and 0x90
        // to start the data; 0x80 once the data is done; then the two completion steps. The count
        // 0x123 goes out low byte first.
        EXPECT_EQ(chip_writes(), (Writes{{CMD, 0x01},
                                         {FIFO, 0x20},
                                         {FIFO, 0x21},
                                         {FIFO, 0x22},
                                         {FIFO, 0x23},
                                         {FIFO, 0x24},
                                         {FIFO, 0x25},
                                         {CMD, 0x41},
                                         {TC_LO, 0x23},
                                         {TC_HI, 0x01},
                                         {CMD, 0x90},
                                         {CMD, 0x80},
                                         {CMD, 0x01},
                                         {CMD, 0x11},
                                         {CMD, 0x01},
                                         {CMD, 0x12}}));
        // The whole channel set-up (ending with the unmask) precedes the selection.
        int mode = first_write(0xD6);
        // An assertion that ends the test is needed here, because the next line uses the position
        // as an index into the log and -1 would read outside it.
        ASSERT_GE(mode, 0);
        EXPECT_EQ(p.log[mode].value, c.mode);
        EXPECT_EQ(p.writes_to(0xC6), (std::vector<uint8_t>{0x91, 0x00})); // 0x123 / 2 words
        EXPECT_LT(first_write_of(0xD4, 0x01), first_write(CMD));
    }
}

TEST_F(InitiatorSteps, DataDriverStopsAtTheFirstFailedStep) {
    struct Case {
        const char *where;
        int failing_step; // 0 selection, 1 data, 2 status and message
        std::vector<uint8_t> commands;
    } cases[] = {
        {"selection", 0, {0x01, 0x41}},
        {"data phase", 1, {0x01, 0x41, 0x90}},
        {"status", 2, {0x01, 0x41, 0x90, 0x80, 0x01, 0x11}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.where);
        p.log.clear();
        if (c.failing_step == 0) {
            quiet_bus();
            script_snapshot(p, 0x83, 0x18, 4);
        } else
            selected(0x80);
        if (c.failing_step == 1)
            script_snapshot(p, 0x83, 0x10); // count not run out
        else if (c.failing_step > 1)
            data_done();
        if (c.failing_step == 2) script_snapshot(p, 0x87, 0x10); // no function complete
        data_driver('w', 6, 512);
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(p.writes_to(CMD), c.commands) << p.describe();
        con_take_output();
    }
}

TEST_F(InitiatorSteps, DisconnectAndReselectionBeforeTheDataPhase) {
    struct Case {
        uint8_t rw, data_phase_status;
    } cases[] = {{'r', 0x81}, {'w', 0x80}};
    for (auto &c : cases) {
        SCOPED_TRACE(char(c.rw));
        p.log.clear();
        // Bit 0x40 in the identify message 0xC0 permits the target to disconnect, and the message
        // is sent just when selecting with ATN, so both settings are needed for this sequence.
        parms.atn = 'y';
        parms.msg_byte = 0xC0;
        selected(0x87); // the target goes to message in after the command
        disconnect_and_reselect(c.data_phase_status);
        data_done();
        completion();
        data_driver(c.rw, 6, 512);
        EXPECT_EQ(scsi_error, 0) << p.describe();
        // After the selection the pairs 0x10, 0x12 fetch and accept one message each, here Save
        // Data Pointers and Disconnect. 0x44 then waits for the target to come back, 0x12 accepts
        // its identify message, and from 0x90 on the run is the same as without a disconnect.
        EXPECT_EQ(p.writes_to(CMD),
                  (std::vector<uint8_t>{0x01, 0x42, 0x10, 0x12, 0x10, 0x12, 0x44, 0x12, 0x90, 0x80,
                                        0x01, 0x11, 0x01, 0x12}));
        std::string out = con_take_output();
        const char *steps[] = {"\nMessage In ... complete ... Save Data Pointers\nclear ACK "
                               "...message accepted",
                               "\nMessage In ... complete ... Disconnect Message\nDisconnected\n",
                               "\nReSelected by device 04  ID Message = 80\nfunction complete",
                               "complete\nStatus and Message ... good\nDisconnected\n"};
        // The search for a piece starts where the last one was found, so the pieces must appear in
        // this order while other text may stand between them. A missing piece leaves the start
        // where it was, and the remaining ones are still checked.
        size_t at = 0;
        for (const char *s : steps) {
            size_t found = out.find(s, at);
            EXPECT_NE(found, std::string::npos) << s << "\nin:\n" << out;
            if (found != std::string::npos) at = found;
        }
    }
}

TEST_F(InitiatorSteps, UnsupportedMessageIsLeftUnaccepted) {
    selected(0x87);
    message_byte(0x07); // Message Reject
    data_driver('r', 6, 512);
    EXPECT_EQ(scsi_error, 1);
    // The message is fetched with 0x10, but there is no 0x12 to accept it and nothing after it:
    // the sequence ends with the message still pending.
    EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x41, 0x10})) << p.describe();
    EXPECT_NE(con_take_output().find("\nMessage In ... complete ... received unsupported message "
                                     "= 07 hex"),
              std::string::npos);

    // The message is reported also without detail tracing.
    p.log.clear();
    // Message_In() is called on its own here. The heading and the word "complete" disappear with
    // detail off, the report of the failure does not.
    parms.detail = 'n';
    scsi_error = 0;
    message_byte(0x80);
    Message_In('r');
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(con_take_output(), " ... received unsupported message = 80 hex");
}

TEST_F(InitiatorSteps, ExscsiSendsReadOrWriteOfOneBlock) {
    // The operation code is set for 'w' and 'r'. With 'x' the code already in cdb[0] stays, 0x28
    // here, and the transfer runs as a read.
    struct Case {
        uint8_t rw, sel_status, op;
    } cases[] = {{'w', 0x80, 0x0A}, {'r', 0x81, 0x08}, {'x', 0x81, 0x28}};
    // A block size that fills both halves of the count: 300 is 0x12C, so 0x2C goes to TC_LO and
    // 0x01 to TC_HI.
    parms.blksize = 300;
    for (auto &c : cases) {
        SCOPED_TRACE(char(c.rw));
        p.log.clear();
        cdb[0] = 0x28;
        selected(c.sel_status);
        data_done();
        completion();
        EXSCSI(c.rw);
        EXPECT_EQ(scsi_error, 0) << p.describe();
        EXPECT_EQ(p.writes_to(FIFO), (std::vector<uint8_t>{c.op, 0x00, 0x01, 0x00, 0x01, 0x00}));
        EXPECT_EQ(p.writes_to(TC_LO), std::vector<uint8_t>{0x2C});
        EXPECT_EQ(p.writes_to(TC_HI), std::vector<uint8_t>{0x01});
        con_take_output();
    }
}

TEST_F(InitiatorSteps, RequestSenseTakesEightBytesFirst) {
    for (int k = 0; k < 6; k++)
        cdb[k] = uint8_t(k == 0 ? 0x03 : 0);
    selected(0x81);
    data_done();
    completion();
    rqsense(6);
    EXPECT_EQ(scsi_error, 0) << p.describe();
    EXPECT_EQ(pause_flag, 1);
    // The channel is given more room than is used: 256 bytes are 0x80 words, while the controller
    // is asked for just the 8 bytes loaded into TC_LO. The amount transferred is thus set by the
    // controller's count, not by the channel's.
    EXPECT_EQ(p.writes_to(0xC6), (std::vector<uint8_t>{0x80, 0x00})); // armed for 256 bytes
    EXPECT_EQ(p.writes_to(0xD6), std::vector<uint8_t>{0x45});
    EXPECT_EQ(p.writes_to(TC_LO), std::vector<uint8_t>{0x08});
    EXPECT_EQ(p.writes_to(CMD),
              (std::vector<uint8_t>{0x01, 0x41, 0x90, 0x80, 0x01, 0x11, 0x01, 0x12}));
    // The channel is armed after the selection, for the data phase only.
    EXPECT_GT(first_write(0xD6), first_write_of(CMD, 0x41));
}

// ===== Command block fed by DMA =====

TEST_F(InitiatorSteps, DmaCdbSelectsWithoutDisconnect) {
    // The six command bytes go by DMA, so their count is loaded first and the selection uses the
    // DMA codes 0xC1 and 0xC2. With ATN the message byte still goes into the FIFO by hand. The
    // good selection status carries 0x10, as in 0x90, because the count of six has run out.
    struct Case {
        uint16_t atn;
        uint8_t rw, sel_status, op;
        Writes start;
    } cases[] = {
        {'n', 'w', 0x90, 0x0A, {{TC_LO, 6}, {TC_HI, 0}, {CMD, 0xC1}}},
        {'n', 'r', 0x91, 0x08, {{TC_LO, 6}, {TC_HI, 0}, {CMD, 0xC1}}},
        {'y', 'r', 0x91, 0x08, {{TC_LO, 6}, {TC_HI, 0}, {FIFO, 0xC0}, {CMD, 0xC2}}},
    };
    parms.msg_byte = 0xC0;
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << char(c.atn) << char(c.rw));
        p.log.clear();
        parms.atn = c.atn;
        selected(c.sel_status);
        data_done();
        completion();
        DMA_CDB(c.rw);
        EXPECT_EQ(scsi_error, 0) << p.describe();
        EXPECT_EQ(pause_flag, 1);
        // DMA_CDB() fills the block itself with a fixed pattern behind the operation code, and
        // leaves it in cdb after the run.
        uint8_t block[6] = {c.op, 0x12, 0x34, 0x56, 0x78, 0x9A};
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(cdb[k], block[k]) << k;
        Writes w = chip_writes();
        // The next two lines split the list at this length, and a shorter list would put the
        // iterators past its end.
        ASSERT_GE(w.size(), c.start.size());
        EXPECT_EQ(Writes(w.begin(), w.begin() + long(c.start.size())), c.start);
        EXPECT_EQ(Writes(w.begin() + long(c.start.size()), w.end()), (Writes{{CMD, 0x01},
                                                                             {TC_LO, 0x00},
                                                                             {TC_HI, 0x02},
                                                                             {CMD, 0x90},
                                                                             {CMD, 0x80},
                                                                             {CMD, 0x01},
                                                                             {CMD, 0x11},
                                                                             {CMD, 0x01},
                                                                             {CMD, 0x12}}));
        // First the channel reads the six command bytes from the block, then
        // it is set up again for the data.
        uint32_t words = cdb.phys() >> 1;
        // The 16-bit channel takes word addresses, hence the shift by one. The last two values are
        // the low 16 bits of the data buffer's word address; they are zero when the buffer starts
        // at a multiple of 0x20000 bytes.
        EXPECT_EQ(p.writes_to(0xC4),
                  (std::vector<uint8_t>{uint8_t(words), uint8_t(words >> 8), 0x00, 0x00}));
        // Counts in words, low byte first: 6 / 2 = 3 for the command block, then 512 / 2 = 0x100
        // for the data.
        EXPECT_EQ(p.writes_to(0xC6), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x01}));
        // The first mode is 0x49 even for a read, because the command block itself travels from
        // memory to the device. The second one follows the direction of the data.
        EXPECT_EQ(p.writes_to(0xD6),
                  (std::vector<uint8_t>{0x49, uint8_t(c.rw == 'r' ? 0x45 : 0x49)}));
        con_take_output();
    }
}

TEST_F(InitiatorSteps, DmaCdbEndsTheDmaAndFlushesBeforeEachMessage) {
    parms.atn = 'y';
    parms.msg_byte = 0xC0;
    selected(0x97); // command block sent, the target has messages
    disconnect_and_reselect(0x80);
    data_done();
    completion();
    DMA_CDB('w');
    EXPECT_EQ(scsi_error, 0) << p.describe();
    // Compared with the run whose command block goes through the FIFO, 0x80 and 0x01 come before
    // each message fetch, and one more 0x01 before the data starts. Leftovers of the DMA selection
    // must not mix with message or data bytes.
    EXPECT_EQ(p.writes_to(CMD),
              (std::vector<uint8_t>{0xC2, 0x80, 0x01, 0x10, 0x12, 0x80, 0x01, 0x10, 0x12, 0x44,
                                    0x12, 0x01, 0x90, 0x80, 0x01, 0x11, 0x01, 0x12}));
    EXPECT_EQ(p.writes_to(FIFO), std::vector<uint8_t>{0xC0});
}

// ===== Odd-byte transfers =====

class InitiatorOddByteSteps : public InitiatorSteps {
  protected:
    // The block occupies dmabyte[1] to dmabyte[16], so it starts at an odd address. A DMA by words
    // can then cover 14 bytes from offset 2 and leaves one byte at either end.
    static constexpr int N = 16;
    void SetUp() override {
        // Must come first: it points dmabyte at the buffer and sets a block size of 512, which the
        // next line replaces.
        InitiatorSteps::SetUp();
        parms.blksize = N;
        for (int k = 0; k < N; k++)
            dmabyte[k] = uint8_t(0x60 + k);
        // A value outside the 0x60 pattern marks the last byte of the block, so sending it or
        // overwriting it cannot be missed.
        dmabyte[N] = 0xEE;
    }
    // The shift drops the lowest address bit: offset 1 gives the word that also holds byte 0,
    // while offset 2 gives the next word.
    uint32_t word_of(int offset) const { return (dmabyte + offset).phys() >> 1; }
};

TEST_F(InitiatorOddByteSteps, WriteSendsTheFirstAndLastByteByHand) {
    parms.sync_offset = 8; // a write ignores the synchronous special case
    selected(0x80);
    script_snapshot(p, 0x80, 0x10); // first byte sent
    script_snapshot(p, 0x90, 0x10); // the middle sent
    data_done();
    completion();
    odd_byte('w', 6);
    EXPECT_EQ(scsi_error, 0) << p.describe();
    EXPECT_EQ(pause_flag, 1);
    Writes w = chip_writes();
    // Eight entries are skipped: the flush, six command bytes and the selection command.
    Writes tail(w.begin() + 8, w.end()); // after the selection
    // dmabyte[1] = 0x61 goes through the FIFO with a plain 0x10, then 14 bytes by DMA from offset
    // 2, then dmabyte[16] = 0xEE through the FIFO: 1 + 14 + 1 = 16. Nothing may flush the FIFO
    // between loading a byte and its 0x10, or the byte would be lost.
    EXPECT_EQ(tail, (Writes{{FIFO, 0x61},
                            {CMD, 0x10},
                            {TC_LO, N - 2},
                            {TC_HI, 0},
                            {CMD, 0x90},
                            {FIFO, 0xEE},
                            {CMD, 0x10},
                            {CMD, 0x80},
                            {CMD, 0x01},
                            {CMD, 0x11},
                            {CMD, 0x01},
                            {CMD, 0x12}}));
    EXPECT_EQ(p.writes_to(0x10B), std::vector<uint8_t>{});
    EXPECT_EQ(p.writes_to(0x10C), std::vector<uint8_t>{});
    EXPECT_EQ(p.writes_to(0xC4),
              (std::vector<uint8_t>{uint8_t(word_of(2)), uint8_t(word_of(2) >> 8)}));
    EXPECT_EQ(p.writes_to(0xD6), std::vector<uint8_t>{0x49});
    EXPECT_EQ(con_take_output(), "\nSelection without ATN ... complete"
                                 "\nData Out ... complete, first byte"
                                 "\nData Out ... complete, DMA 14 bytes"
                                 "\nData Out ... complete, last byte"
                                 "\nStatus and Message ... good\nDisconnected\n");
}

TEST_F(InitiatorOddByteSteps, AsynchronousReadStoresFirstAndLastByteFromTheFifo) {
    parms.sync_offset = 8; // asked for, but not agreed: the transfers are asynchronous
    selected(0x81);
    script_snapshot(p, 0x81, 0x10);
    p.push(FIFO, {0xA1});
    script_snapshot(p, 0x91, 0x10);
    data_done();
    p.push(FIFO, {0xB2});
    completion();
    odd_byte('r', 6);
    EXPECT_EQ(scsi_error, 0) << p.describe();
    // The byte below the odd start does not belong to the block and must keep its old value.
    EXPECT_EQ(dmabyte[0], 0x60);
    EXPECT_EQ(dmabyte[1], 0xA1);
    EXPECT_EQ(dmabyte[N], 0xB2);
    // Each single byte is fetched by a flush and a plain 0x10, so that the byte read from the FIFO
    // is the one just received. The middle part has no flush of its own, and it is the one part
    // that loads a count.
    EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x41, 0x01, 0x10, 0x90, 0x01, 0x10,
                                                      0x80, 0x01, 0x11, 0x01, 0x12}));
    EXPECT_EQ(p.writes_to(TC_LO), std::vector<uint8_t>{N - 2});
    EXPECT_EQ(p.writes_to(0x10B), std::vector<uint8_t>{});
    EXPECT_EQ(con_take_output(), "\nSelection without ATN ... complete"
                                 "\nData In ... complete, first byte"
                                 "\nData In ... complete, DMA 14 bytes"
                                 "\nData In ... complete, last byte"
                                 "\nStatus and Message ... good\nDisconnected\n");
}

TEST_F(InitiatorOddByteSteps, SynchronousReadPrimesTheAlignmentRegister) {
    agreement.sync_offset = 8; // the mode in force, whatever the setup asks for
    dmabyte[0] = 0x5A;
    p.push(0x10B, {0x01});
    p.push(0x10C, {0x02});
    selected(0x81);
    script_snapshot(p, 0x91, 0x10, 0, 1, 0); // one byte left in the FIFO
    p.push(FIFO, {0x77});
    completion();
    odd_byte('r', 6);
    EXPECT_EQ(scsi_error, 0) << p.describe();
    // Config 2 and 3: read, bit added, written back, before the selection.
    std::vector<PortAccess> config;
    for (auto &a : p.log)
        if (a.port == 0x10B || a.port == 0x10C) config.push_back(a);
    // One bit is added to what was read and the others are kept: 0x01 becomes 0x81 and 0x02
    // becomes 0x06.
    EXPECT_EQ(
        config,
        (std::vector<PortAccess>{
            {false, 0x10B, 0x01}, {true, 0x10B, 0x81}, {false, 0x10C, 0x02}, {true, 0x10C, 0x06}}));
    EXPECT_LT(first_write(0x10C), first_write(CMD));
    Writes w = chip_writes();
    // Ten entries are skipped: two configuration writes, then the eight of the selection.
    Writes tail(w.begin() + 10, w.end()); // after config and selection
    // The DMA begins at the word holding bytes 0 and 1, so the byte below the block, 0x5A, is
    // given to the controller first and memory gets it back unchanged. The count is 17: that byte
    // plus the 16 of the block. Of these 16, 15 reach memory and the last stays in the FIFO, where
    // it is read for the trace.
    EXPECT_EQ(tail, (Writes{{0x10F, 0x5A},
                            {TC_LO, N + 1},
                            {TC_HI, 0},
                            {CMD, 0x90},
                            {CMD, 0x80},
                            {CMD, 0x01},
                            {CMD, 0x11},
                            {CMD, 0x01},
                            {CMD, 0x12}}));
    EXPECT_EQ(p.writes_to(0xC4),
              (std::vector<uint8_t>{uint8_t(word_of(1)), uint8_t(word_of(1) >> 8)}));
    EXPECT_EQ(p.writes_to(0xD6), std::vector<uint8_t>{0x45});
    EXPECT_EQ(dmabyte[N], 0xEE); // the last byte stays in the FIFO
    std::string out = con_take_output();
    EXPECT_NE(out.find("\n\nspecial Synchronous case\nSelection without ATN ... complete"
                       "\nData In ... complete, DMA 15 bytes"
                       "\nData In ... complete, last byte = 77"
                       "\nStatus and Message ... good"),
              std::string::npos)
        << out;
}

// ===== Synchronous negotiation =====

TEST_F(InitiatorSteps, SyncNegoRequestBytes) {
    struct Case {
        int16_t period, offset;
        uint8_t factor, off;
    } cases[] = {
        {200, 0, 0x32, 0x00},  {1000, 15, 0xFA, 0x0F}, {160, 8, 0x28, 0x08},
        {1020, 4, 0xFF, 0x04}, {1024, 0, 0xFF, 0x00},  {1400, 8, 0xFF, 0x08},
    };
    parms.msg_byte = 0xC0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.period);
        p.log.clear();
        quiet_bus();
        script_snapshot(p, 0x80, 0x20); // nobody answers
        sync_nego(c.period, c.offset);
        EXPECT_EQ(chip_writes(), (Writes{{CMD, 0x01},
                                         {FIFO, 0xC0},
                                         {FIFO, 0x01},
                                         {FIFO, 0x03},
                                         {FIFO, 0x01},
                                         {FIFO, c.factor},
                                         {FIFO, c.off},
                                         {CMD, 0x43}}));
        EXPECT_EQ(SDTR_out[3], c.factor);
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(pause_flag, 1);
        EXPECT_EQ(con_take_output(),
                  "\n\nSelect with ATN and stop ... Timeout, cannot select device\n\n");
        scsi_error = 0;
    }
}

class InitiatorSyncNegoSteps : public InitiatorSteps {
  protected:
    // Selection, the request sent, then the reply one byte per pass, each
    // pass ending with the inline wait (one poll below interrupt pending
    // first), the Interrupt Register and a fresh Status Register read.
    // after_reply is the bus phase the target shows once the reply is done,
    // last_int the interrupt that ends the last pass.
    void reply(std::vector<uint8_t> bytes, uint8_t after_reply, uint8_t last_int = 0x10) {
        quiet_bus();
        quiet_bus();
        script_snapshot(p, 0x86, 0x18, 1);
        script_snapshot(p, 0x87, 0x10, 0, 0);
        for (size_t k = 0; k < bytes.size(); k++) {
            script_snapshot(p, 0x87, 0x08, 0, uint8_t(k + 1));
            bool last = k + 1 == bytes.size();
            p.push(0x104, {0x07, uint8_t(last ? 0x80 | after_reply : 0x87)});
            p.push(0x105, {uint8_t(last ? last_int : 0x08)});
            p.push(0x104, {uint8_t(last ? 0x80 | after_reply : 0x87)});
        }
        p.push(0x107, {uint8_t(bytes.size())});
        for (uint8_t b : bytes)
            p.push(FIFO, {b});
    }
};

// Another board's bus reset that comes as the last byte of the reply is
// accepted: the negotiation fails at the reply step, the reset has ended
// the agreement, and the complete reply already in the FIFO sets none.
TEST_F(InitiatorSyncNegoSteps, ResetDuringTheReplyFailsTheNegotiationAndSetsNoAgreement) {
    reply({0x01, 0x03, 0x01, 0x32, 0x08}, 0x00, 0x80); // the bus free after the reset
    sync_nego(200, 8);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(agreement.sync_offset, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
    std::vector<uint8_t> cmds = p.writes_to(CMD);
    EXPECT_EQ(cmds.back(), 0x12) << p.describe(); // no Test Unit Ready after it
    std::string out = con_take_output();
    EXPECT_NE(out.find("ERROR isr(18)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Interrupt Register = 80"), std::string::npos) << out;
}

TEST_F(InitiatorSyncNegoSteps, AcceptedReplyThenTestUnitReady) {
    parms.sync_offset = 3;
    reply({0x01, 0x03, 0x01, 0x32, 0x00}, 0x02);
    p.push(0x104, {0x82}); // the target wants a command
    script_snapshot(p, 0x83, 0x10);
    completion();
    sync_nego(200, 0);
    EXPECT_EQ(scsi_error, 0) << p.describe();
    // 0x10 sends the rest of the request and 0x01 empties the FIFO for the reply, whose five bytes
    // take five pairs of 0x10 and 0x12. The Test Unit Ready then goes out with 0x98 on the same
    // connection, without a second selection.
    EXPECT_EQ(p.writes_to(CMD),
              (std::vector<uint8_t>{0x01, 0x43, 0x10, 0x01, 0x10, 0x12, 0x10, 0x12, 0x10, 0x12,
                                    0x10, 0x12, 0x10, 0x12, 0x98, 0x01, 0x11, 0x80, 0x01, 0x12}));
    // The register counts in steps of 40 ns: the agreed factor 0x32 is 50 * 4 = 200 ns, and 200 /
    // 40 = 5.
    EXPECT_EQ(p.writes_to(0x106), std::vector<uint8_t>{5});
    EXPECT_EQ(p.writes_to(0x107), std::vector<uint8_t>{0});
    EXPECT_EQ(parms.sync_period, 5);
    EXPECT_EQ(parms.sync_offset, 0);
    // An agreement with offset 0 is asynchronous transfer.
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(con_take_output(), "\n\nSelect with ATN and stop ... complete\nSDTR message ... sent"
                                 "\nMessage in ... 01h 03h 01h 32h 00h "
                                 "\n  SDTR message received  03 01 32 00"
                                 "\n  Period: 200nS   Offset: 0"
                                 "\n  Synchronous Transfer Period Register set to: 5"
                                 "\n  Synchronous Offset Register set to: 0"
                                 "\n\nTest Unit Ready\n\nCommand Out ... complete"
                                 "\nStatus and Message ... good\nDisconnected\n");
}

// Only an accepted reply puts an agreement in force (and becomes the
// request); any other reply leaves the board asynchronous, and fails the
// negotiation when a synchronous offset was asked for.
TEST_F(InitiatorSyncNegoSteps, ReplyChecks) {
    const char REJECTED[] = "\n  ERROR! The target rejected the synchronous transfer request";
    // The limits are on the reply, not on what was asked: 200 ns is the shortest period accepted
    // and 16 the largest offset, even if 15 was requested. Factor 62 means 248 ns, and 248 / 40
    // gives 6 in whole numbers. A Message Reject or another message is no failure if offset 0 was
    // asked for, since the board then stays asynchronous as wanted.
    struct Case {
        const char *name;
        int16_t offset; // asked for
        std::vector<uint8_t> bytes;
        uint8_t error;
        const char *report;         // printed also without detail
        int period_reg, offset_reg; // the agreement afterwards, in the registers
        bool accepted;              // the reply became the request too
    } cases[] = {
        {"period too small",
         8,
         {0x01, 0x03, 0x01, 0x28, 0x08},
         1,
         "\nERROR! Synchronous Period too small; 200 is the minimum\n  period = 160 ns",
         4,
         0,
         false},
        {"offset 17",
         8,
         {0x01, 0x03, 0x01, 0x32, 17},
         1,
         "\n  ERROR!  Synchronougs Offset out of range",
         4,
         0,
         false},
        {"offset 16", 15, {0x01, 0x03, 0x01, 0x32, 16}, 0, "", 5, 16, true},
        {"factor 62", 8, {0x01, 0x03, 0x01, 62, 8}, 0, "", 6, 8, true},
        {"period 1020", 8, {0x01, 0x03, 0x01, 0xFF, 8}, 0, "", 25, 8, true},
        {"offset 0 agreed", 8, {0x01, 0x03, 0x01, 0x32, 0}, 0, "", 5, 0, true},
        {"message reject to asynchronous", 0, {0x07}, 0, "", 4, 0, false},
        {"message reject to synchronous", 8, {0x07}, 1, REJECTED, 4, 0, false},
        {"other extended message", 0, {0x01, 0x02, 0x03, 0x01, 0x00}, 0, "", 4, 0, false},
        {"other extended message to synchronous",
         1,
         {0x01, 0x02, 0x03, 0x01, 0x00},
         1,
         REJECTED,
         4,
         0,
         false},
        {"truncated", 8, {0x01, 0x03, 0x01}, 1, REJECTED, 4, 0, false},
    };
    parms.detail = 'n';
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        p.log.clear();
        // Offset 9 occurs in no reply, so a value that was left alone can be told from one that
        // was replaced. The old agreement must go even when the reply is refused.
        parms.sync_period = 4;
        parms.sync_offset = 9;
        agreement = {9, 4}; // forced from the setup before
        scsi_error = 0;
        // The trailing blank brings the text to the same 12 characters as "Asynchronous".
        strcpy(synch_string, "Synchronous ");
        reply(c.bytes, 0x03); // the target goes on to the status phase, not command
        sync_nego(200, c.offset);
        EXPECT_EQ(scsi_error, c.error) << p.describe();
        EXPECT_EQ(con_take_output(), c.report);
        for (size_t k = 0; k < c.bytes.size(); k++)
            EXPECT_EQ(SDTR_in[k], c.bytes[k]);
        EXPECT_EQ(p.writes_to(0x106), std::vector<uint8_t>{uint8_t(c.period_reg)});
        EXPECT_EQ(p.writes_to(0x107), std::vector<uint8_t>{uint8_t(c.offset_reg)});
        EXPECT_EQ(agreement.sync_period, c.period_reg);
        EXPECT_EQ(agreement.sync_offset, c.offset_reg);
        EXPECT_EQ(parms.sync_period, c.accepted ? c.period_reg : 4);
        EXPECT_EQ(parms.sync_offset, c.accepted ? c.offset_reg : 9);
        EXPECT_STREQ(synch_string, c.offset_reg ? "Synchronous " : "Asynchronous");
        EXPECT_EQ(p.writes_to(CMD).back(), 0x12); // no Test Unit Ready
    }
}

TEST_F(InitiatorSyncNegoSteps, FailedReplyByteStillAcceptsAndCopiesTheFifo) {
    quiet_bus();
    script_snapshot(p, 0x86, 0x18, 1);
    script_snapshot(p, 0x87, 0x10, 0, 0);
    script_snapshot(p, 0x83, 0x08); // the target left message in
    p.push(0x104, {0x83});
    p.push(0x107, {1});
    p.push(FIFO, {0x07});
    sync_nego(200, 0);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x43, 0x10, 0x01, 0x10, 0x12}))
        << p.describe();
    EXPECT_EQ(SDTR_in[0], 0x07);
    std::string out = con_take_output();
    EXPECT_NE(out.find("ERROR isr(18)\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "07h ");
}

TEST_F(InitiatorSyncNegoSteps, StopsAfterSelectionWhenAFailureIsAlreadyFlagged) {
    quiet_bus();
    script_snapshot(p, 0x86, 0x18, 1);
    scsi_error = 1;
    sync_nego(200, 0);
    EXPECT_EQ(p.writes_to(CMD), (std::vector<uint8_t>{0x01, 0x43}));
    EXPECT_EQ(scsi_error, 1);
}

// ===== SCSI command menu =====

class InitiatorMenuSteps : public InitiatorSteps {
  protected:
    void SetUp() override {
        InitiatorSteps::SetUp();
        // Together with the status default of 0xFF, a wait ends at once and finds a timeout. A
        // test thus sees what was loaded and which selection was used without scripting the rest
        // of a sequence.
        p.set_default(0x105, 0x20); // every selection times out
    }
};

TEST_F(InitiatorMenuSteps, ShowsTheOperationsAndTheTransferMode) {
    // Code 01 is not in the list, so the menu is printed without anything being sent to the bus.
    con_script("01\r");
    scsi_menu();
    std::string out = con_take_output();
    size_t menu = out.find("\n****");
    ASSERT_NE(menu, std::string::npos) << out;
    EXPECT_EQ(out.substr(menu),
              "\n****************************** SCSI Command Menu *****************************\n"
              "\n  00 ............................. Test Unit Ready"
              "\n  03 ............................. Request Sense"
              "\n  08 ............................. Read"
              "\n  0a ............................. Write"
              "\n  28 ............................. Extended Read"
              "\n  2a ............................. Extended Write"
              "\n  50 ...Synchronous Negotiation... Asynchronous"
              "\n\n ? 01\n");
}

TEST_F(InitiatorMenuSteps, CodesRunTheirSequence) {
    struct Case {
        const char *typed;
        int16_t code;
        std::vector<uint8_t> fifo; // what the selection loads
        uint8_t select_cmd;        // 0: nothing sent to the bus
        uint8_t dma_mode;          // 0: channel not armed
        const char *printed;       // printed before the sequence runs
        uint8_t cmd_error;
    } cases[] = {
        {"8", 0x08, {0x08, 0, 1, 0, 1, 0}, 0x41, 0x45, "", 0},
        {"08", 0x08, {0x08, 0, 1, 0, 1, 0}, 0x41, 0x45, "", 0},
        {"a", 0x0A, {0x0A, 0, 1, 0, 1, 0}, 0x41, 0x49, "", 0},
        {"A", 0x0A, {0x0A, 0, 1, 0, 1, 0}, 0x41, 0x49, "", 0},
        {"0a", 0x0A, {0x0A, 0, 1, 0, 1, 0}, 0x41, 0x49, "", 0},
        {"28", 0x28, {0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0}, 0x41, 0x45, "", 0},
        {"2a", 0x2A, {0x2A, 0, 0, 0, 1, 0, 0, 0, 1, 0}, 0x41, 0x49, "", 0},
        {"03",
         0x03,
         {0x03, 0, 0, 0, 0xFF, 0},
         0x41,
         0,
         "\nRequest Sense  (display buffer memory to see sense data)\n",
         0},
        {"00", 0x00, {0, 0, 0, 0, 0, 0}, 0x41, 0, "\nTest Unit Ready Command\n", 0},
        {"zz", 0x00, {0, 0, 0, 0, 0, 0}, 0x41, 0, "\nTest Unit Ready Command\n", 0},
        {"50",
         0x50,
         {0x80, 0x01, 0x03, 0x01, 0x32, 0x00},
         0x43,
         0,
         "\n\nSynchronous Negotiation",
         0},
        {"32", 0x32, {}, 0, 0, "", 1},
        {"01", 0x01, {}, 0, 0, "", 1},
        {"10050", 0x50, {}, 0, 0, "", 1},
    };
    parms.detail = 'n';
    for (auto &c : cases) {
        SCOPED_TRACE(c.typed);
        p.log.clear();
        for (int k = 0; k < 16; k++)
            cdb[k] = 0xEE;
        scsi_error = 1;
        cmd_error = 0;
        // A command that uses the bus first looks for an interrupt left
        // from while the board was idle: none here.
        if (c.select_cmd) p.push(0x104, {0x00, 0x00, 0x00}); // and quiet_bus()'s two
        con_script(std::string(c.typed) + "\r");
        scsi_menu();
        EXPECT_EQ(scsicmd, c.code);
        EXPECT_EQ(cmd_error, c.cmd_error);
        EXPECT_EQ(p.writes_to(FIFO), c.fifo);
        std::vector<uint8_t> cmds = p.writes_to(CMD);
        EXPECT_EQ(cmds.empty() ? 0 : cmds.back(), c.select_cmd);
        std::vector<uint8_t> mode = p.writes_to(0xD6);
        EXPECT_EQ(mode.empty() ? 0 : mode.back(), c.dma_mode);
        EXPECT_EQ(scsi_error, c.select_cmd ? 1 : 0); // cleared on entry, then the timeout
        if (c.cmd_error) {
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(cdb[k], 0xEE);
        }
        std::string out = con_take_output();
        std::string after_prompt = out.substr(out.find(" ? ") + 3 + strlen(c.typed) + 1);
        EXPECT_EQ(after_prompt.substr(0, strlen(c.printed)), c.printed);
    }
}

TEST_F(InitiatorMenuSteps, NegotiationUsesTheSetupPeriodAndShowsTheNewMode) {
    struct Case {
        uint16_t period, offset;
        uint8_t factor;
    } cases[] = {{4, 8, 0x28}, {25, 15, 0xFA}, {26, 0, 0xFF}, {35, 3, 0xFF}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.period);
        p.log.clear();
        parms.sync_period = c.period;
        parms.sync_offset = c.offset;
        p.push(0x104, {0x00, 0x00}); // none left from while idle, none before the selection
        con_script("50\r");
        scsi_menu();
        EXPECT_EQ(p.writes_to(FIFO),
                  (std::vector<uint8_t>{0x80, 0x01, 0x03, 0x01, c.factor, uint8_t(c.offset)}));
        con_take_output();
    }
    strcpy(synch_string, "Synchronous ");
    con_script("01\r");
    scsi_menu();
    EXPECT_NE(con_take_output().find("\n  50 ...Synchronous Negotiation... Synchronous \n"),
              std::string::npos);
}

} // namespace
