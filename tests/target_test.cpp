// Target emulation, checked at the ports: the target mode loop, the command
// handlers and the synchronous reply, each against scripted register values.
#include <functional>
#include <gtest/gtest.h>
#include "hw/v14.h"
#include "platform/console.h"
#include "tests/support/scripted_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Scripted ports that can also type a key at a chosen port access, so that a
// key appears only once the program has got that far (a key typed ahead
// would end the program's waits at once).
class Ports : public ScriptedPorts {
  public:
    uint8_t in(uint16_t port) override {
        uint8_t v = ScriptedPorts::in(port);
        if (hook) hook(log.back());
        return v;
    }
    void out(uint16_t port, uint8_t value) override {
        ScriptedPorts::out(port, value);
        if (hook) hook(log.back());
    }

    // Types `key` when the controller is armed for selection for the nth time.
    void key_on_arm(int n, char key = 'x') {
        auto arms = std::make_shared<int>(0);
        hook = [=](const PortAccess &a) {
            if (a.write && a.port == 0x103 && a.value == 0x44 && ++*arms == n)
                con_script(std::string(1, key));
        };
    }
    // Types `key` at the first read of `port`.
    void key_on_read(uint16_t port, char key = 'x') {
        auto done = std::make_shared<bool>(false);
        hook = [=](const PortAccess &a) {
            if (!a.write && a.port == port && !*done) {
                *done = true;
                con_script(std::string(1, key));
            }
        };
    }

    std::function<void(const PortAccess &)> hook;
};

// The selection interrupt as target_mode reads it: the Status Register at the
// top of the cycle (nothing pending yet, so the loop flushes and arms), for
// the wait and again for the snapshot, Sequence Step, Interrupt Register,
// FIFO Flags, then the bytes the FIFO holds.
void script_selection(Ports &p, uint8_t status, uint8_t intstat, const Bytes &fifo,
                      uint8_t seq = 0) {
    p.push(0x104, {0x00, status, status});
    p.push(0x106, {seq});
    p.push(0x105, {intstat});
    p.push(0x107, {uint8_t(fifo.size())});
    for (uint8_t b : fifo)
        p.push(0x102, {b});
}

// A six-byte command block behind the bus ID byte and the identify message.
Bytes command(uint8_t op, uint8_t identify = 0x80) {
    return {0x06, identify, op, 0x00, 0x01, 0x00, 0x01, 0x00};
}

// The status phase: disconnected and function complete at sequence step 2.
void script_status_phase_ok(Ports &p) {
    script_snapshot(p, 0x80, 0x28, 2);
}

// Accepted completions of the handlers' own phases.
void script_data_phase_ok(Ports &p) {
    script_snapshot(p, 0x93, 0x08);
} // phase 53
void script_disconnect_ok(Ports &p) {
    script_snapshot(p, 0x80, 0x28, 2);
} // phase 54
void script_reselect_ok(Ports &p) {
    script_snapshot(p, 0x81, 0x08, 4);
} // phase 56

class TargetSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        con_capture(true);
        init();
        parms.detail = 'n';
        scsi_error = 0;
        statbyte = 0;
        iocount = 0;
        clrscr();
        banner = con_take_output() + "\n\n     Target Mode\nhit any key to Exit";
        ports.log.clear();
    }
    void TearDown() override { con_capture(false); }

    Bytes commands() const { return ports.writes_to(0x103); }

    std::string banner; // the cleared screen and target mode's title

    Ports ports;
};

// ===== target_mode =====

struct DispatchCase {
    const char *name;
    uint8_t op;
    Bytes command_writes; // the Command Register writes of one served command
};

TEST_F(TargetSteps, DispatchesOnOperationCodeAtPositionTwoAndCompletesEachCommand) {
    const DispatchCase cases[] = {
        {"test unit ready", 0x00, {0x01, 0x44, 0x01, 0x01, 0x24, 0x01, 0x44}},
        {"request sense", 0x03, {0x01, 0x44, 0x01, 0x22, 0x01, 0x24, 0x01, 0x44}},
        {"read", 0x08, {0x01, 0x44, 0x01, 0x00, 0xA2, 0x01, 0x24, 0x01, 0x44}},
        {"write", 0x0A, {0x01, 0x44, 0x01, 0x00, 0xAA, 0x01, 0x24, 0x01, 0x44}},
        {"unsupported", 0x12, {0x01, 0x44, 0x01, 0x24, 0x01, 0x44}},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        Ports p;
        p.key_on_arm(2);
        iocount = 0;
        scsi_error = 0;
        statbyte = 0x02; // left by an earlier command
        con_take_output();

        script_selection(p, 0x8A, 0x01, command(c.op));
        if (c.op == 0x03) script_snapshot(p, 0x81, 0x08);          // sense data sent
        if (c.op == 0x08 || c.op == 0x0A) script_data_phase_ok(p); // block moved
        script_status_phase_ok(p);

        target_mode();

        EXPECT_EQ(scsi_error, 0);
        EXPECT_EQ(iocount, 1u);
        EXPECT_EQ(p.writes_to(0x103), c.command_writes) << p.describe();
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(cdb[k], command(c.op)[k]) << "cdb " << k;

        // The status byte is the handler's, or the one left over for a
        // command without a handler; the message is command complete.
        Bytes fifo = p.writes_to(0x102);
        ASSERT_GE(fifo.size(), 2u);
        Bytes status_msg(fifo.end() - 2, fifo.end());
        EXPECT_EQ(status_msg, (Bytes{uint8_t(c.op == 0x12 ? 0x02 : 0x00), 0x00}));

        std::string out = con_take_output();
        EXPECT_EQ(out.find("\n unsupported command") != std::string::npos, c.op == 0x12);
        if (c.op == 0x12) {
            EXPECT_NE(out.find("\n unsupported command06 80 12 00 01 00 01 00 "), std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("\nTest Unit Ready") != std::string::npos, c.op == 0x00);
    }
}

TEST_F(TargetSteps, IdentifyWithDisconnectPrivilegeMakesReadDisconnectAndReselectFirst) {
    ports.key_on_arm(2);
    script_selection(ports, 0x8A, 0x01, command(0x08, 0xC0));
    script_disconnect_ok(ports);
    script_reselect_ok(ports);
    script_data_phase_ok(ports);
    script_status_phase_ok(ports);

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(commands(),
              (Bytes{0x01, 0x44, 0x01, 0x23, 0x40, 0x01, 0x00, 0xA2, 0x01, 0x24, 0x01, 0x44}))
        << ports.describe();
}

struct CountCase {
    uint32_t before;
    const char *line;
};

TEST_F(TargetSteps, CounterLineShowsTheWholeCountInHexAndDecimalWithoutLineFeed) {
    const CountCase cases[] = {
        {0, "\rnumber IO's =        1 h               1 d"},
        {0xFFFF, "\rnumber IO's =    10000 h           65536 d"},
        {0xFFFFFFFE, "\rnumber IO's = FFFFFFFF h      4294967295 d"},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.line + 1);
        Ports p;
        p.key_on_arm(2);
        iocount = c.before;
        con_take_output();
        script_selection(p, 0x8A, 0x01, command(0x00));
        script_status_phase_ok(p);

        target_mode();

        EXPECT_EQ(iocount, c.before + 1);
        EXPECT_EQ(con_take_output(), banner + "\nTest Unit Ready" + c.line);
    }
}

TEST_F(TargetSteps, CountsEachCommandOfOneVisitAndKeepsCountingAcrossVisits) {
    ports.key_on_arm(3);
    iocount = 41;
    script_selection(ports, 0x8A, 0x01, command(0x00));
    script_status_phase_ok(ports);
    script_selection(ports, 0x8A, 0x01, command(0x00));
    script_status_phase_ok(ports);

    target_mode();

    EXPECT_EQ(iocount, 43u);
    std::string out = con_take_output();
    EXPECT_NE(out.find("\rnumber IO's =       2A h              42 d"), std::string::npos);
    EXPECT_NE(out.find("\rnumber IO's =       2B h              43 d"), std::string::npos);
}

TEST_F(TargetSteps, FailedStatusPhaseEndsTargetModeUncounted) {
    script_selection(ports, 0x8A, 0x01, command(0x00));
    script_snapshot(ports, 0x80, 0x08, 1); // not disconnected

    target_mode();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(iocount, 0u);
    std::string out = con_take_output();
    EXPECT_EQ(out.find("number IO's"), std::string::npos);
    EXPECT_NE(out.find("isr(54)"), std::string::npos) << out;
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44, 0x01, 0x01, 0x24})); // not re-armed
}

TEST_F(TargetSteps, FailedHandlerSendsNoStatus) {
    script_selection(ports, 0x8A, 0x01, command(0x0A));
    script_snapshot(ports, 0x80, 0x20); // the initiator went away during the data phase

    target_mode();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(statbyte, 0x02);
    EXPECT_EQ(iocount, 0u);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44, 0x01, 0x00, 0xAA}));
}

TEST_F(TargetSteps, KeyDuringTheWaitEndsTargetModeAndIsConsumed) {
    ports.key_on_arm(1, 'k');

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(temp, 'k');
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(ports.writes(), (std::vector<PortAccess>{{true, 0x103, 0x01}, {true, 0x103, 0x44}}));
    EXPECT_EQ(con_take_output(), banner);
}

TEST_F(TargetSteps, KeyWaitingWhenTheSelectionArrivesLeavesItUnserved) {
    ports.key_on_read(0x104, 'k');
    script_selection(ports, 0x8A, 0x01, command(0x00));

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(temp, 'k');
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(ports.reads_of(0x105), 0);
    EXPECT_EQ(ports.reads_of(0x102), 0);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44}));
}

// The reset also ends the agreement an earlier SDTR reply put in force: the
// board is asynchronous, as the initiator is after it, and the setup keeps
// the values.
TEST_F(TargetSteps, BusResetIsReportedAndTheBoardWaitsAgain) {
    ports.key_on_arm(2);
    script_selection(ports, 0x80, 0x80, {});
    parms.sync_offset = 8;
    parms.sync_period = 7;
    set_agreement(7, 8);
    ports.log.clear();

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(iocount, 0u);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44, 0x01, 0x44}));
    EXPECT_EQ(con_take_output(), banner + "\n SCSI Reset Detected");
    EXPECT_EQ(ports.writes_to(0x107), (Bytes{0}));
    EXPECT_EQ(agreement.sync_offset, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(parms.sync_offset, 8);
}

// Another board resets the bus after the answer to a synchronous request:
// the disconnect that follows the answer reaches a controller the reset has
// disconnected, which refuses it (an illegal-command interrupt behind the
// reset's). The reset is reported, the refusal fails nothing, and the board
// waits for a selection again. An illegal command on its own still fails.
TEST_F(TargetSteps, DisconnectRefusedBehindABusResetFailsNothing) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset);
        ports = Ports();
        con_take_output();
        scsi_error = 0;
        ports.key_on_arm(2);
        script_selection(ports, 0x86, 0x12, {}); // selected with ATN, message out
        script_snapshot(ports, 0x86, 0x08);      // the request received
        ports.push(0x107, {7});
        ports.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x01, 0x32, 0x08});
        script_snapshot(ports, 0x87, 0x08); // the answer sent
        // Each interrupt at the top of the cycle (not armed over), in the
        // wait, in the snapshot.
        if (reset) {
            ports.push(0x104, {0x80, 0x80, 0x80});
            ports.push(0x106, {0});
            ports.push(0x105, {0x80});
            ports.push(0x107, {0});
        }
        ports.push(0x104, {0x86, 0x86, 0x86});
        ports.push(0x106, {0});
        ports.push(0x105, {0x40});
        ports.push(0x107, {0});

        target_mode();

        std::string out = con_take_output();
        EXPECT_EQ(scsi_error, reset ? 0 : 1) << out;
        EXPECT_EQ(out.find("SCSI Reset Detected") != std::string::npos, reset) << out;
        EXPECT_EQ(out.find("not Selection or Reselection") != std::string::npos, !reset) << out;
        Bytes armed = {0x01, 0x44, 0x28, 0x20, 0x27, 0x01, 0x44};
        EXPECT_EQ(commands(), reset ? armed : Bytes(armed.begin(), armed.end() - 2))
            << ports.describe();
    }
}

// A selection that the controller took while the reset before it was still
// unread is presented next, its bytes in the FIFO: the loop neither flushes
// nor re-arms over it, and serves its command.
TEST_F(TargetSteps, SelectionHeldBehindAResetIsServedWithItsOwnBytes) {
    ports.key_on_arm(2);
    script_selection(ports, 0x80, 0x80, {});
    ports.push(0x104, {0x8A}); // top of the next cycle: the selection is pending
    ports.push(0x104, {0x8A, 0x8A});
    ports.push(0x106, {0});
    ports.push(0x105, {0x01});
    Bytes tur = command(0x00);
    ports.push(0x107, {uint8_t(tur.size())});
    for (uint8_t b : tur)
        ports.push(0x102, {b});
    script_status_phase_ok(ports);

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(iocount, 1u);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44, 0x01, 0x01, 0x24, 0x01, 0x44}));
}

// A selection whose FIFO holds no operation code is not served with the code
// an earlier command left behind: target mode reports it and fails.
TEST_F(TargetSteps, SelectionWithoutACommandBlockFails) {
    cdb[2] = 0x0A; // a Write served before
    script_selection(ports, 0x8A, 0x01, {0x44, 0x80});

    target_mode();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(iocount, 0u);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44})) << "nothing served, no status sent";
    EXPECT_EQ(con_take_output(),
              banner + "\n  no command block after the selection, FIFO Flags = 02");
}

TEST_F(TargetSteps, KeyFoundAtTheEndOfACycleEndsTargetModeAndIsLeftUnread) {
    ports.key_on_read(0x107, 'k'); // typed while the reset was being handled
    script_selection(ports, 0x80, 0x80, {});

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44})); // not re-armed
    EXPECT_TRUE(kbhit());
    EXPECT_EQ(getch(), 'k');
}

TEST_F(TargetSteps, InterruptThatIsNotASelectionDumpsTheRegistersAndFails) {
    script_selection(ports, 0x8A, 0x08, {0x11, 0x22}, 3);
    ports.push(0x103, {0x44});

    target_mode();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(con_take_output(), banner + "\nInterrupt detected, but not Selection or Reselection"
                                          "\n  Status Register    = 8A"
                                          "\n  Interrupt Register = 08"
                                          "\n  Sequence Step      = 03"
                                          "\n  FIFO Flags         = 02"
                                          "\n  Command Register   = 44");
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44}));
}

TEST_F(TargetSteps, ReservedGroupReportsTheFifoBytesAndWaitsForAKey) {
    // The key appears only after the snapshot: target mode must wait for it.
    ports.key_on_read(0x107, 'k');
    script_selection(ports, 0x82, 0x01, {0x06, 0x80, 0x5A});

    target_mode();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_FALSE(kbhit()); // the key was read
    EXPECT_EQ(ports.reads_of(0x102), 3);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44}));
    EXPECT_EQ(con_take_output(), banner + "\n  group 2, 3 or 4 Reserved Command !  06 80 5A");
}

TEST_F(TargetSteps, TracesTheKindOfSelectionOnlyWithDetail) {
    struct Case {
        uint8_t intstat;
        const char *trace;
    };
    const Case cases[] = {
        {0x01, "\n\nSelected\nTest Unit Ready"},
        {0x03, "\n\nSelected\nTest Unit Ready"},
        {0x02, "\n\nSelected with ATN\nTest Unit Ready"},
        {0x04, "\n\nReselected\nTest Unit Ready"},
    };
    for (const Case &c : cases) {
        for (char detail : {'y', 'n'}) {
            SCOPED_TRACE(std::to_string(c.intstat) + detail);
            Ports p;
            p.key_on_arm(2);
            parms.detail = uint16_t(detail);
            con_take_output();
            script_selection(p, 0x8A, c.intstat, command(0x00));
            script_status_phase_ok(p);

            target_mode();

            std::string out = con_take_output();
            EXPECT_EQ(out.find(c.trace) != std::string::npos, detail == 'y') << out;
            EXPECT_EQ(out.find("\nStatus and Message ... ") != std::string::npos, detail == 'y');
            EXPECT_NE(out.find("\nTest Unit Ready"), std::string::npos);
        }
    }
}

TEST_F(TargetSteps, MessageOutAfterSelectionWithAtnGoesToTheSynchronousReplyUncounted) {
    ports.key_on_arm(2);
    // Message-out phase, valid group bit clear: not a command block yet.
    script_selection(ports, 0x86, 0x12, {});
    script_snapshot(ports, 0x86, 0x08); // message bytes received
    ports.push(0x107, {7});
    ports.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x01, 0x32, 0x08});
    script_snapshot(ports, 0x87, 0x08); // answer sent

    target_mode();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(iocount, 0u);
    EXPECT_EQ(commands(), (Bytes{0x01, 0x44, 0x28, 0x20, 0x27, 0x01, 0x44})) << ports.describe();
    EXPECT_EQ(con_take_output().find("Reserved"), std::string::npos);
}

// ===== Command handlers =====

TEST_F(TargetSteps, TestUnitReadyAlwaysPrintsItsTitleAndSetsGoodStatus) {
    statbyte = 0x02;
    Ttest_ready();
    EXPECT_EQ(statbyte, 0);
    EXPECT_EQ(ports.writes(), (std::vector<PortAccess>{{true, 0x103, 0x01}}));
    EXPECT_EQ(con_take_output(), "\nTest Unit Ready");
}

TEST_F(TargetSteps, RequestSenseSendsTheFixedSenseBytesFromTheFifo) {
    for (bool completes : {true, false}) {
        SCOPED_TRACE(completes);
        Ports p;
        scsi_error = 0;
        statbyte = 0x02;
        if (completes)
            script_snapshot(p, 0x91, 0x08); // count zero set: not judged
        else
            script_snapshot(p, 0x81, 0x10); // the initiator wants more

        Trqsense();

        const uint8_t sense[] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
        std::vector<PortAccess> expect = {{true, 0x103, 0x01}};
        for (uint8_t b : sense)
            expect.push_back({true, 0x102, b});
        expect.push_back({true, 0x103, 0x22});
        EXPECT_EQ(p.writes(), expect);
        EXPECT_EQ(p.reads_of(0x105), 1); // one completion check
        EXPECT_EQ(scsi_error, completes ? 0 : 1);
        EXPECT_EQ(statbyte, 0); // whatever the check found
    }
}

struct DataCase {
    const char *name;
    void (*handler)();
    uint8_t identify;
    uint8_t dma_mode; // host channel mode: 0x45 into memory, 0x49 out of it
    Bytes command_writes;
};

TEST_F(TargetSteps, ReadAndWriteMoveOneBlockByDmaAndDisconnectWhenAllowed) {
    const DataCase cases[] = {
        {"write", Twrite, 0x80, 0x45, {0x01, 0x00, 0xAA}},
        {"read", Tread, 0x80, 0x49, {0x01, 0x00, 0xA2}},
        {"write, disconnect", Twrite, 0xC0, 0x45, {0x01, 0x23, 0x40, 0x01, 0x00, 0xAA}},
        {"read, disconnect", Tread, 0xC0, 0x49, {0x01, 0x23, 0x40, 0x01, 0x00, 0xA2}},
        {"disconnect bit alone", Tread, 0x40, 0x49, {0x01, 0x23, 0x40, 0x01, 0x00, 0xA2}},
    };
    for (const DataCase &c : cases) {
        SCOPED_TRACE(c.name);
        Ports p;
        scsi_error = 0;
        statbyte = 0x02;
        parms.blksize = 0x0345;
        cdb[1] = c.identify;
        bool disconnects = c.identify & 0x40;
        if (disconnects) {
            script_disconnect_ok(p);
            script_reselect_ok(p);
        }
        script_data_phase_ok(p);

        c.handler();

        EXPECT_EQ(scsi_error, 0);
        EXPECT_EQ(statbyte, 0);
        EXPECT_EQ(p.writes_to(0x103), c.command_writes) << p.describe();
        // Save data pointers and disconnect, then identify without privilege.
        EXPECT_EQ(p.writes_to(0x102), disconnects ? (Bytes{0x02, 0x04, 0x80}) : Bytes{});
        EXPECT_EQ(p.writes_to(0x100), (Bytes{0x45}));
        EXPECT_EQ(p.writes_to(0x101), (Bytes{0x03}));
        EXPECT_EQ(p.writes_to(0xD6), (Bytes{c.dma_mode}));
        // The channel points at the start of the buffer.
        EXPECT_EQ(abs_adrs, dma_buf.phys());

        // The channel is armed before the controller's DMA command.
        size_t armed = 0, started = 0;
        for (size_t k = 0; k < p.log.size(); k++) {
            if (p.log[k].write && p.log[k].port == 0xD6) armed = k;
            if (p.log[k].write && p.log[k].port == 0x103 && (p.log[k].value & 0x80)) started = k;
        }
        EXPECT_LT(armed, started);
    }
    parms.blksize = 512;
}

TEST_F(TargetSteps, ReadAndWriteStopAtTheFirstFailedStep) {
    struct Case {
        const char *name;
        void (*handler)();
        int failing_step; // 0 disconnect, 1 reselection, 2 data phase
        Bytes command_writes;
        uint16_t statbyte_after;
        const char *message;
    };
    const Case cases[] = {
        {"disconnect", Twrite, 0, {0x01, 0x23}, 0x55, "isr(54)"},
        {"reselection timeout", Tread, 1, {0x01, 0x23, 0x40}, 0x55, "Time Out"},
        {"data phase", Tread, 2, {0x01, 0x23, 0x40, 0x01, 0x00, 0xA2}, 0x02, "isr(53)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ports p;
        scsi_error = 0;
        statbyte = 0x55;
        cdb[1] = 0xC0;
        con_take_output();
        if (c.failing_step == 0) script_snapshot(p, 0x80, 0x20, 1);
        if (c.failing_step > 0) script_disconnect_ok(p);
        if (c.failing_step == 1) script_snapshot(p, 0x80, 0x20);
        if (c.failing_step > 1) script_reselect_ok(p);
        if (c.failing_step == 2) script_snapshot(p, 0x98, 0x08);

        c.handler();

        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(statbyte, c.statbyte_after);
        EXPECT_EQ(p.writes_to(0x103), c.command_writes);
        EXPECT_NE(con_take_output().find(c.message), std::string::npos);
    }
}

TEST_F(TargetSteps, HandlersTraceTheirStepsOnlyWithDetail) {
    parms.detail = 'y';
    cdb[1] = 0xC0;
    script_disconnect_ok(ports);
    script_reselect_ok(ports);
    script_data_phase_ok(ports);

    Twrite();

    std::string out = con_take_output();
    size_t a = out.find("\nMessage In: Save Data pointers and Disconnect Message ... ");
    size_t b = out.find("\n\nReSelect ... ");
    size_t c = out.find("\nData Out ... ");
    EXPECT_NE(a, std::string::npos) << out;
    EXPECT_NE(b, std::string::npos) << out;
    EXPECT_NE(c, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);

    parms.detail = 'n';
    Ports quiet;
    script_disconnect_ok(quiet);
    script_reselect_ok(quiet);
    script_data_phase_ok(quiet);
    Tread();
    EXPECT_EQ(con_take_output(), "");
}

// ===== serv_ATN =====

// One synchronous transfer request from the initiator: the receive message
// completion, the FIFO contents, and the completion of the answer.
void script_sdtr(Ports &p, uint8_t factor, uint8_t offset) {
    script_snapshot(p, 0x86, 0x08);
    p.push(0x107, {7});
    p.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x01, factor, offset});
    script_snapshot(p, 0x97, 0x08);
}

TEST_F(TargetSteps, PeriodFactorsConvertByTheBandTable) {
    const std::pair<uint8_t, uint16_t> cases[] = {
        {50, 5},   {60, 5},   {61, 6},   {70, 6},   {71, 7},   {100, 9},  {101, 10}, {180, 17},
        {181, 18}, {190, 18}, {200, 18}, {201, 19}, {210, 19}, {211, 20}, {241, 23}, {250, 23},
    };
    for (auto [factor, reg] : cases) {
        SCOPED_TRACE(int(factor));
        Ports p;
        scsi_error = 0;
        parms.sync_period = 4;
        script_sdtr(p, factor, 8);

        serv_ATN();

        EXPECT_EQ(scsi_error, 0);
        EXPECT_EQ(parms.sync_period, reg);
        EXPECT_EQ(parms.sync_offset, 8);
        EXPECT_EQ(p.writes_to(0x106), (Bytes{uint8_t(reg)}));
        EXPECT_EQ(p.writes_to(0x107), (Bytes{8}));
        // The reply puts the agreement in force on this side too.
        EXPECT_EQ(agreement.sync_offset, 8);
        EXPECT_EQ(agreement.sync_period, reg);
        EXPECT_STREQ(synch_string, "Synchronous ");
    }
}

TEST_F(TargetSteps, OutOfRangeRequestsAreRefusedWithoutAnswer) {
    struct Case {
        uint8_t factor, offset;
        const char *message; // null: accepted
    };
    const Case cases[] = {
        {49, 0, "\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)"},
        {251, 0, "\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)"},
        {0, 0, "\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)"},
        {100, 17, "\n  ERROR! Offset out of range (zero minimum 16 maximum)"},
        {100, 255, "\n  ERROR! Offset out of range (zero minimum 16 maximum)"},
        {100, 16, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + "/" + std::to_string(c.offset));
        Ports p;
        scsi_error = 0;
        parms.sync_period = 5;
        parms.sync_offset = 0;
        con_take_output();
        script_sdtr(p, c.factor, c.offset);

        serv_ATN();

        std::string out = con_take_output();
        if (c.message) {
            EXPECT_EQ(scsi_error, 1);
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(p.writes_to(0x103), (Bytes{0x28})); // nothing sent
            EXPECT_TRUE(p.writes_to(0x102).empty());
            EXPECT_TRUE(p.writes_to(0x106).empty());
            EXPECT_TRUE(p.writes_to(0x107).empty());
            EXPECT_EQ(parms.sync_period, 5);
            EXPECT_EQ(parms.sync_offset, 0);
        } else {
            EXPECT_EQ(scsi_error, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(parms.sync_offset, 16);
            EXPECT_EQ(p.writes_to(0x107), (Bytes{16}));
        }
    }
}

TEST_F(TargetSteps, AnswerRepeatsTheRequestAfterProgrammingTheRegisters) {
    // Two receive messages: the first ends with bus service still asserted.
    script_snapshot(ports, 0x86, 0x18);
    script_snapshot(ports, 0x96, 0x08);
    ports.push(0x107, {7});
    ports.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x01, 0x4B, 0x0C});
    script_snapshot(ports, 0x87, 0x08);

    serv_ATN();

    EXPECT_EQ(scsi_error, 0);
    std::vector<PortAccess> w = ports.writes();
    std::vector<PortAccess> expect = {
        {true, 0x103, 0x28}, {true, 0x103, 0x28}, {true, 0x106, 7},    {true, 0x107, 0x0C},
        {true, 0x102, 0x01}, {true, 0x102, 0x03}, {true, 0x102, 0x01}, {true, 0x102, 0x4B},
        {true, 0x102, 0x0C}, {true, 0x103, 0x20}, {true, 0x103, 0x27},
    };
    EXPECT_EQ(w, expect) << ports.describe();
    EXPECT_EQ(Bytes(SDTR_out, SDTR_out + 5), (Bytes{0x01, 0x03, 0x01, 0x4B, 0x0C}));
    EXPECT_EQ(Bytes(SDTR_in, SDTR_in + 7), (Bytes{0x06, 0xC0, 0x01, 0x03, 0x01, 0x4B, 0x0C}));
}

TEST_F(TargetSteps, OffsetZeroKeepsThePeriodAndIsAnsweredUnchanged) {
    parms.sync_period = 9;
    parms.sync_offset = 8;
    script_sdtr(ports, 50, 0);

    serv_ATN();

    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(parms.sync_period, 9);
    EXPECT_EQ(parms.sync_offset, 0);
    EXPECT_EQ(ports.writes_to(0x106), (Bytes{9}));
    EXPECT_EQ(ports.writes_to(0x107), (Bytes{0}));
    EXPECT_EQ(ports.writes_to(0x102), (Bytes{0x01, 0x03, 0x01, 0x32, 0x00}));
}

TEST_F(TargetSteps, OtherMessagesAreRefusedWithEveryCapturedByte) {
    script_snapshot(ports, 0x86, 0x08);
    ports.push(0x107, {0x35}); // masked: 21 -> 16 bytes at most are taken
    ports.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x02, 0x32, 0x08, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                       0x0D, 0x0E, 0x0F});

    serv_ATN();

    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(con_take_output(), "\n  ERROR! Unsuported Message 06 C0 01 03 02 32 08 07 08 09 0A "
                                 "0B 0C 0D 0E 0F ");
    EXPECT_EQ(ports.writes_to(0x103), (Bytes{0x28}));
    EXPECT_TRUE(ports.writes_to(0x106).empty());

    Ports p;
    scsi_error = 0;
    script_snapshot(p, 0x86, 0x08);
    p.push(0x107, {5});
    p.push(0x102, {0x06, 0x80, 0x07, 0x03, 0x01});
    serv_ATN();
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(con_take_output(), "\n  ERROR! Unsuported Message 06 80 07 03 01 ");
}

TEST_F(TargetSteps, FailedReceiveOrAnswerStopsTheExchange) {
    script_snapshot(ports, 0x87, 0x08); // not in message-out phase
    serv_ATN();
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(ports.writes_to(0x103), (Bytes{0x28}));
    EXPECT_EQ(ports.writes_to(0x106), Bytes{});

    Ports p;
    scsi_error = 0;
    script_snapshot(p, 0x86, 0x08);
    p.push(0x107, {7});
    p.push(0x102, {0x06, 0xC0, 0x01, 0x03, 0x01, 0x32, 0x08});
    script_snapshot(p, 0x86, 0x10); // the answer did not go out
    serv_ATN();
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(p.writes_to(0x103), (Bytes{0x28, 0x20})); // no disconnect
}

TEST_F(TargetSteps, SynchronousReplyTracesOnlyWithDetail) {
    parms.detail = 'y';
    script_sdtr(ports, 75, 4);
    serv_ATN();
    EXPECT_EQ(con_take_output(), "\nMessage Out ... complete"
                                 "\n  SDTR Message received 01 03 01 4B 04"
                                 "\n  Period = 300  Offset = 4"
                                 "\n  Synchronous Transfer Period register set to 7"
                                 "\n  Synchronous Offset register set to 4"
                                 "\nMessage In; SDTR message ... complete"
                                 "\nDisconnnect\n");
}

} // namespace
