// The simulated controller chip through its sixteen registers: alone on a
// bus, with nothing to talk to.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "sim/sim.h"
#include "tests/support/sim_rig.h"

namespace {

constexpr int BOARD = 0;

class Chip1Sim : public ::testing::Test, protected SimRig {
  protected:
    Chip1Sim() { board(BOARD, 6); }

    // The rig's per-slot helpers for the one board.
    using SimRig::cmd;
    using SimRig::count;
    using SimRig::load_count;
    using SimRig::rd;
    using SimRig::wr;
    uint8_t rd(uint8_t reg) { return rd(BOARD, reg); }
    void wr(uint8_t reg, uint8_t v) { wr(BOARD, reg, v); }
    void cmd(uint8_t c) { cmd(BOARD, c); }
    uint8_t flags() { return rd(REG_FIFO_FLAGS) & FIFO_FLAGS_COUNT; }
    void load_count(uint16_t n) { load_count(BOARD, n); }
    uint16_t count() { return count(BOARD); }
};

TEST_F(Chip1Sim, FifoKeepsSixteenBytesInOrder) {
    EXPECT_EQ(flags(), 0);
    for (int i = 0; i < 16; i++) {
        wr(REG_FIFO, uint8_t(0xA0 + i * 3));
        EXPECT_EQ(flags(), i + 1);
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(rd(REG_FIFO), uint8_t(0xA0 + i * 3)) << "byte " << i;
        EXPECT_EQ(flags(), 15 - i);
    }
    // Emptied, the FIFO works again from the start.
    wr(REG_FIFO, 0x42);
    EXPECT_EQ(flags(), 1);
    EXPECT_EQ(rd(REG_FIFO), 0x42);
}

// A seventeenth byte is lost and raises a gross error with an interrupt, so
// that a program polling the status sees it; the sixteen stay.
TEST_F(Chip1Sim, FifoOverrunInterruptsWithGrossError) {
    for (int i = 0; i < 16; i++)
        wr(REG_FIFO, uint8_t(i));
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
    wr(REG_FIFO, 0x99);
    EXPECT_EQ(rd(REG_STATUS), STAT_INT | STAT_GROSS_ERR);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);
    EXPECT_EQ(rd(REG_STATUS), 0x00) << "the interrupt read ends it";
    EXPECT_EQ(flags(), 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(rd(REG_FIFO), i);

    // Behind an interrupt already pending the overrun waits its turn.
    cmd(CMD_TRANSFER_INFO); // refused: not connected
    for (int i = 0; i < 17; i++)
        wr(REG_FIFO, uint8_t(i));
    EXPECT_EQ(rd(REG_STATUS), STAT_INT);
    EXPECT_EQ(rd(REG_INTERRUPT), INT_ILLEGAL);
    EXPECT_EQ(rd(REG_STATUS), STAT_INT | STAT_GROSS_ERR);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
}

// Events that come while an interrupt is pending are presented one by one,
// in order, each after the Interrupt Register read before it; a chip reset
// drops them.
TEST_F(Chip1Sim, HeldInterruptsComeOneAtATimeUntilAReset) {
    cmd(CMD_RESET_BUS);
    cmd(CMD_TRANSFER_INFO);
    cmd(CMD_INIT_CMD_COMPLETE);
    EXPECT_EQ(rd(REG_STATUS), STAT_INT);
    EXPECT_EQ(rd(REG_INTERRUPT), INT_RESET);
    EXPECT_EQ(rd(REG_INTERRUPT), INT_ILLEGAL);
    EXPECT_EQ(rd(REG_INTERRUPT), INT_ILLEGAL);
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);

    cmd(CMD_RESET_BUS);
    cmd(CMD_TRANSFER_INFO);
    cmd(CMD_RESET_CHIP); // as the program's re-initialisation does
    EXPECT_EQ(rd(REG_STATUS), 0x00);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);
    EXPECT_EQ(rd(REG_STATUS), 0x00) << "nothing held survives the reset";
}

TEST_F(Chip1Sim, FlushEmptiesTheFifo) {
    for (int i = 0; i < 5; i++)
        wr(REG_FIFO, uint8_t(i + 1));
    cmd(CMD_FLUSH_FIFO);
    EXPECT_EQ(flags(), 0);
    wr(REG_FIFO, 0x99);
    EXPECT_EQ(flags(), 1);
    EXPECT_EQ(rd(REG_FIFO), 0x99);       // not a byte from before the flush
    EXPECT_LT(rd(REG_STATUS), STAT_INT); // flush does not interrupt
}

class Chip1CountSim : public Chip1Sim, public ::testing::WithParamInterface<uint16_t> {};

// The start count written low then high becomes the readable current count
// through a DMA command, here the DMA no-operation.
TEST_P(Chip1CountSim, DmaNopLoadsTheCounter) {
    uint16_t n = GetParam();
    load_count(n);
    EXPECT_EQ(count(), 0) << "the current count changes only with a DMA command";
    cmd(CMD_DMA | CMD_NOP);
    EXPECT_EQ(count(), n);
    EXPECT_EQ(rd(REG_STATUS) & STAT_COUNT_ZERO, 0) << "count zero with a count still to go";
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
    // A plain no-operation leaves the counter alone.
    load_count(0x5555);
    cmd(CMD_NOP);
    EXPECT_EQ(count(), n);
}

INSTANTIATE_TEST_SUITE_P(SimChip, Chip1CountSim,
                         ::testing::Values(uint16_t(0x0001), uint16_t(0xFFFF), uint16_t(0x0200),
                                           uint16_t(0x1234), uint16_t(0x8000)));

TEST_F(Chip1Sim, ResetChipClearsFifoCounterInterruptAndConfig) {
    wr(REG_CONFIG2, 0x80);
    wr(REG_CONFIG3, 0x07);
    for (int i = 0; i < 4; i++)
        wr(REG_FIFO, uint8_t(i));
    load_count(0x0123);
    cmd(CMD_DMA | CMD_NOP);
    cmd(CMD_TRANSFER_INFO); // not connected: leaves an interrupt pending
    ASSERT_GE(rd(REG_STATUS), STAT_INT);

    cmd(CMD_RESET_CHIP);
    EXPECT_EQ(flags(), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(rd(REG_STATUS), 0x00);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);
    EXPECT_EQ(rd(REG_SEQ_STEP) & 7, 0);
    EXPECT_EQ(rd(REG_CONFIG2), 0x00);
    EXPECT_EQ(rd(REG_CONFIG3), 0x00);
    cmd(CMD_DMA | CMD_NOP); // the start count is gone too
    EXPECT_EQ(count(), 0);
}

struct CfgCase {
    uint8_t reg, value;
};

class Chip1ConfigSim : public Chip1Sim, public ::testing::WithParamInterface<CfgCase> {};

TEST_P(Chip1ConfigSim, ReadsBackWhatWasWritten) {
    const CfgCase &c = GetParam();
    wr(c.reg, c.value);
    EXPECT_EQ(rd(c.reg), c.value);
    // Setting and clearing bits by read, modify, write keeps the others.
    wr(c.reg, uint8_t(rd(c.reg) | 0x01));
    EXPECT_EQ(rd(c.reg), uint8_t(c.value | 0x01));
    wr(c.reg, uint8_t(rd(c.reg) & ~0x01));
    EXPECT_EQ(rd(c.reg), uint8_t(c.value & ~0x01));
}

INSTANTIATE_TEST_SUITE_P(SimChip, Chip1ConfigSim,
                         ::testing::Values(CfgCase{REG_CONFIG1, 0x16}, CfgCase{REG_CONFIG1, 0x07},
                                           CfgCase{REG_CONFIG2, 0x80}, CfgCase{REG_CONFIG2, 0x00},
                                           CfgCase{REG_CONFIG3, 0x03}, CfgCase{REG_CONFIG3, 0x04},
                                           CfgCase{REG_CONFIG3, 0x07}));

TEST_F(Chip1Sim, CommandRegisterReadsBackTheLastCommand) {
    for (uint8_t c : std::initializer_list<uint8_t>{CMD_NOP, CMD_FLUSH_FIFO, CMD_DMA | CMD_NOP,
                                                    CMD_ENABLE_SEL, CMD_FLUSH_FIFO}) {
        cmd(c);
        EXPECT_EQ(rd(REG_COMMAND), c);
    }
    cmd(CMD_INIT_CMD_COMPLETE); // refused here, but still the last command written
    EXPECT_EQ(rd(REG_COMMAND), CMD_INIT_CMD_COMPLETE);
}

class Chip1RefusedSim : public Chip1Sim, public ::testing::WithParamInterface<uint8_t> {};

// Initiator and target commands need a connection in that role. Without
// one the chip reports the command instead of ignoring it.
TEST_P(Chip1RefusedSim, CommandWithoutConnectionInterrupts) {
    uint8_t c = GetParam();
    cmd(c);
    uint8_t status = rd(REG_STATUS);
    uint8_t intr = rd(REG_INTERRUPT);
    EXPECT_GE(status, STAT_INT) << "command " << std::hex << int(c);
    EXPECT_EQ(intr, 0x40) << "invalid command, not a bus event: " << std::hex << int(c);
    EXPECT_LT(rd(REG_STATUS), STAT_INT) << "the interrupt read ends it";
    EXPECT_FALSE(s->bus.busy);
}

INSTANTIATE_TEST_SUITE_P(
    SimChip, Chip1RefusedSim,
    ::testing::Values(uint8_t(CMD_TRANSFER_INFO), uint8_t(CMD_DMA | CMD_TRANSFER_INFO),
                      uint8_t(CMD_INIT_CMD_COMPLETE), uint8_t(CMD_MSG_ACCEPTED),
                      uint8_t(CMD_DMA | CMD_TRANSFER_PAD), uint8_t(CMD_SEND_MSG),
                      uint8_t(CMD_SEND_DATA), uint8_t(CMD_DMA | CMD_SEND_DATA),
                      uint8_t(CMD_DISCONNECT_SEQ), uint8_t(CMD_TERMINATE_SEQ),
                      uint8_t(CMD_DISCONNECT), uint8_t(CMD_RECEIVE_MSG),
                      uint8_t(CMD_DMA | CMD_RECEIVE_DATA)));

TEST_F(Chip1Sim, HousekeepingCommandsDoNotInterrupt) {
    for (uint8_t c : std::initializer_list<uint8_t>{CMD_NOP, CMD_FLUSH_FIFO, CMD_DMA | CMD_NOP,
                                                    CMD_ENABLE_SEL}) {
        cmd(c);
        EXPECT_LT(rd(REG_STATUS), STAT_INT) << "command " << std::hex << int(c);
    }
}

struct TimeoutCase {
    uint8_t cmd;
    uint8_t timeout, clock;
    uint64_t ns; // 8192 x factor x register x 40 ns
};

class Chip1TimeoutSim : public Chip1Sim, public ::testing::WithParamInterface<TimeoutCase> {};

// Nobody answers at the destination ID: the selection times out and the bus
// clock has run the whole time-out.
TEST_P(Chip1TimeoutSim, SelectionOfAnAbsentIdTimesOut) {
    const TimeoutCase &c = GetParam();
    wr(REG_TIMEOUT, c.timeout);
    wr(REG_CLOCK_CONV, c.clock);
    wr(REG_DEST_ID, 3);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
        wr(REG_FIFO, b);
    uint64_t before = s->bus_ns;
    cmd(c.cmd);
    uint8_t status = rd(REG_STATUS);
    uint8_t intr = rd(REG_INTERRUPT);
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(intr, 0x20);
    uint64_t spent = s->bus_ns - before;
    EXPECT_GE(spent, c.ns);
    EXPECT_LE(spent, c.ns + c.ns / 100);
    EXPECT_FALSE(s->bus.busy);
    // The chip is free for the next selection.
    cmd(c.cmd);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x20);
}

INSTANTIATE_TEST_SUITE_P(
    SimChip, Chip1TimeoutSim,
    ::testing::Values(TimeoutCase{uint8_t(CMD_SELECT), 153, 5, 250675200},
                      TimeoutCase{uint8_t(CMD_SELECT_ATN), 153, 5, 250675200},
                      TimeoutCase{uint8_t(CMD_DMA | CMD_SELECT), 153, 5, 250675200},
                      TimeoutCase{uint8_t(CMD_SELECT_ATN_STOP), 77, 5, 126156800},
                      TimeoutCase{uint8_t(CMD_SELECT), 100, 0, 262144000}));

TEST_F(Chip1Sim, ReselectionOfAnAbsentIdTimesOut) {
    wr(REG_DEST_ID, 3);
    wr(REG_FIFO, 0x80);
    uint64_t before = s->bus_ns;
    cmd(CMD_RESELECT);
    uint8_t status = rd(REG_STATUS);
    uint8_t intr = rd(REG_INTERRUPT);
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(intr, 0x20);
    EXPECT_GE(s->bus_ns - before, 250000000u);
}

TEST_F(Chip1Sim, BusResetInterruptsEvenWithoutAConnection) {
    uint64_t before = s->bus_ns;
    cmd(CMD_RESET_BUS);
    EXPECT_GE(rd(REG_STATUS), STAT_INT);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x80);
    EXPECT_GT(s->bus_ns, before);
}

} // namespace
