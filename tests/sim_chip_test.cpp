// The simulated controller chip through its sixteen registers: alone on a
// bus, with nothing to talk to.
#include <gtest/gtest.h>

#include <cstdint>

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
    uint8_t flags() { return rd(0x7) & 0x1F; }
    void load_count(uint16_t n) { load_count(BOARD, n); }
    uint16_t count() { return count(BOARD); }
};

TEST_F(Chip1Sim, FifoKeepsSixteenBytesInOrder) {
    EXPECT_EQ(flags(), 0);
    for (int i = 0; i < 16; i++) {
        wr(0x2, uint8_t(0xA0 + i * 3));
        EXPECT_EQ(flags(), i + 1);
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(rd(0x2), uint8_t(0xA0 + i * 3)) << "byte " << i;
        EXPECT_EQ(flags(), 15 - i);
    }
    // Emptied, the FIFO works again from the start.
    wr(0x2, 0x42);
    EXPECT_EQ(flags(), 1);
    EXPECT_EQ(rd(0x2), 0x42);
}

TEST_F(Chip1Sim, FlushEmptiesTheFifo) {
    for (int i = 0; i < 5; i++)
        wr(0x2, uint8_t(i + 1));
    cmd(0x01);
    EXPECT_EQ(flags(), 0);
    wr(0x2, 0x99);
    EXPECT_EQ(flags(), 1);
    EXPECT_EQ(rd(0x2), 0x99); // not a byte from before the flush
    EXPECT_LT(rd(0x4), 0x80); // flush does not interrupt
}

class Chip1CountSim : public Chip1Sim, public ::testing::WithParamInterface<uint16_t> {};

// The start count written low then high becomes the readable current count
// through a DMA command, here the DMA no-operation.
TEST_P(Chip1CountSim, DmaNopLoadsTheCounter) {
    uint16_t n = GetParam();
    load_count(n);
    EXPECT_EQ(count(), 0) << "the current count changes only with a DMA command";
    cmd(0x80);
    EXPECT_EQ(count(), n);
    EXPECT_EQ(rd(0x4) & 0x10, 0) << "count zero with a count still to go";
    EXPECT_LT(rd(0x4), 0x80);
    // A plain no-operation leaves the counter alone.
    load_count(0x5555);
    cmd(0x00);
    EXPECT_EQ(count(), n);
}

INSTANTIATE_TEST_SUITE_P(SimChip, Chip1CountSim,
                         ::testing::Values(uint16_t(0x0001), uint16_t(0xFFFF), uint16_t(0x0200),
                                           uint16_t(0x1234), uint16_t(0x8000)));

TEST_F(Chip1Sim, ResetChipClearsFifoCounterInterruptAndConfig) {
    wr(0xB, 0x80);
    wr(0xC, 0x07);
    for (int i = 0; i < 4; i++)
        wr(0x2, uint8_t(i));
    load_count(0x0123);
    cmd(0x80);
    cmd(0x10); // not connected: leaves an interrupt pending
    ASSERT_GE(rd(0x4), 0x80);

    cmd(0x02);
    EXPECT_EQ(flags(), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(rd(0x4), 0x00);
    EXPECT_EQ(rd(0x5), 0x00);
    EXPECT_EQ(rd(0x6) & 7, 0);
    EXPECT_EQ(rd(0xB), 0x00);
    EXPECT_EQ(rd(0xC), 0x00);
    cmd(0x80); // the start count is gone too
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
                         ::testing::Values(CfgCase{0x8, 0x16}, CfgCase{0x8, 0x07},
                                           CfgCase{0xB, 0x80}, CfgCase{0xB, 0x00},
                                           CfgCase{0xC, 0x03}, CfgCase{0xC, 0x04},
                                           CfgCase{0xC, 0x07}));

TEST_F(Chip1Sim, CommandRegisterReadsBackTheLastCommand) {
    for (uint8_t c : {0x00, 0x01, 0x80, 0x44, 0x01}) {
        cmd(c);
        EXPECT_EQ(rd(0x3), c);
    }
    cmd(0x11); // refused here, but still the last command written
    EXPECT_EQ(rd(0x3), 0x11);
}

class Chip1RefusedSim : public Chip1Sim, public ::testing::WithParamInterface<uint8_t> {};

// Initiator and target commands need a connection in that role. Without
// one the chip reports the command instead of ignoring it.
TEST_P(Chip1RefusedSim, CommandWithoutConnectionInterrupts) {
    uint8_t c = GetParam();
    cmd(c);
    uint8_t status = rd(0x4);
    uint8_t intr = rd(0x5);
    EXPECT_GE(status, 0x80) << "command " << std::hex << int(c);
    EXPECT_EQ(intr, 0x40) << "invalid command, not a bus event: " << std::hex << int(c);
    EXPECT_LT(rd(0x4), 0x80) << "the interrupt read ends it";
    EXPECT_FALSE(s->bus.busy);
}

INSTANTIATE_TEST_SUITE_P(SimChip, Chip1RefusedSim,
                         ::testing::Values(uint8_t(0x10), uint8_t(0x90), uint8_t(0x11),
                                           uint8_t(0x12), uint8_t(0x98), uint8_t(0x20),
                                           uint8_t(0x22), uint8_t(0xA2), uint8_t(0x23),
                                           uint8_t(0x24), uint8_t(0x27), uint8_t(0x28),
                                           uint8_t(0xAA)));

TEST_F(Chip1Sim, HousekeepingCommandsDoNotInterrupt) {
    for (uint8_t c : {0x00, 0x01, 0x80, 0x44}) {
        cmd(c);
        EXPECT_LT(rd(0x4), 0x80) << "command " << std::hex << int(c);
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
    wr(0x5, c.timeout);
    wr(0x9, c.clock);
    wr(0x4, 3);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
        wr(0x2, b);
    uint64_t before = s->bus_ns;
    cmd(c.cmd);
    uint8_t status = rd(0x4);
    uint8_t intr = rd(0x5);
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(intr, 0x20);
    uint64_t spent = s->bus_ns - before;
    EXPECT_GE(spent, c.ns);
    EXPECT_LE(spent, c.ns + c.ns / 100);
    EXPECT_FALSE(s->bus.busy);
    // The chip is free for the next selection.
    cmd(c.cmd);
    EXPECT_EQ(rd(0x5), 0x20);
}

INSTANTIATE_TEST_SUITE_P(SimChip, Chip1TimeoutSim,
                         ::testing::Values(TimeoutCase{0x41, 153, 5, 250675200},
                                           TimeoutCase{0x42, 153, 5, 250675200},
                                           TimeoutCase{0xC1, 153, 5, 250675200},
                                           TimeoutCase{0x43, 77, 5, 126156800},
                                           TimeoutCase{0x41, 100, 0, 262144000}));

TEST_F(Chip1Sim, ReselectionOfAnAbsentIdTimesOut) {
    wr(0x4, 3);
    wr(0x2, 0x80);
    uint64_t before = s->bus_ns;
    cmd(0x40);
    uint8_t status = rd(0x4);
    uint8_t intr = rd(0x5);
    EXPECT_EQ(status, 0x80);
    EXPECT_EQ(intr, 0x20);
    EXPECT_GE(s->bus_ns - before, 250000000u);
}

TEST_F(Chip1Sim, BusResetInterruptsEvenWithoutAConnection) {
    uint64_t before = s->bus_ns;
    cmd(0x03);
    EXPECT_GE(rd(0x4), 0x80);
    EXPECT_EQ(rd(0x5), 0x80);
    EXPECT_GT(s->bus_ns, before);
}

} // namespace
