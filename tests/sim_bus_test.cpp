// The simulated chip as initiator against the built-in peer on one bus: each
// step of the bus sequences checked in the registers as the program reads
// them (status, sequence step, interrupt, FIFO flags).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/support/peer_bus_rig.h"

namespace {

TEST_F(PeerBusSim, ReadSixStepByStep) {
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x07, 0x01, 0x00});
    Snap st = snap();
    ASSERT_TRUE(Is(st, 0x81, 0x18, 4));
    EXPECT_EQ(st.flags, 0);
    EXPECT_TRUE(s->bus.busy);

    dma(BUF, 512, true);
    transfer(512);
    st = snap();
    ASSERT_TRUE(Is(st, 0x93, 0x10));
    EXPECT_EQ(st.flags, 0);
    EXPECT_EQ(count(), 0);
    // A block never written reads as zeros; nothing lands past it although
    // the channel had a word to spare.
    for (uint32_t i = 0; i < 512; i++)
        ASSERT_EQ(s->mem[B][BUF + i], 0) << "byte " << i;
    EXPECT_EQ(s->mem[B][BUF + 512], 0xEE);
    EXPECT_EQ(s->mem[B][BUF + 513], 0xEE);

    cmd(CMD_DMA | CMD_NOP); // reloads the count: count zero goes
    EXPECT_EQ(count(), 512);
    cmd(CMD_INIT_CMD_COMPLETE);
    st = snap();
    ASSERT_TRUE(Is(st, 0x87, 0x08));
    EXPECT_EQ(st.flags, 2);
    EXPECT_EQ(fifo(), (std::vector<uint8_t>{0x00, 0x00}));
    cmd(CMD_MSG_ACCEPTED);
    ASSERT_TRUE(Is(snap(), 0x80, 0x20));
    EXPECT_FALSE(s->bus.busy);
    EXPECT_EQ(s->bus.init, -1);
    EXPECT_EQ(s->bus.targ, -1);
}

// The peer keeps every block ever written, however many other blocks are
// read; a block never written reads as zeros and takes no room, at any
// logical block address a Read(6) or Read(10) can name.
TEST_F(PeerBusSim, EveryWrittenBlockIsKept) {
    auto read = [&](std::initializer_list<uint8_t> cdb) {
        memset(s->mem[B] + BUF, 0xEE, 512);
        data_command(cdb, true, BUF);
        return std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512);
    };
    for (int lba = 0; lba < 64; lba++)
        write_block(uint8_t(lba), pattern(512, uint8_t(lba * 3 + 1)));
    const uint32_t used = peer().store_chunks;
    const std::vector<uint8_t> zeros(512, 0);
    for (int k = 0; k < 1000; k++) {
        uint32_t lba = 64 + uint32_t(k) * 2081; // up to the top of Read(6)'s 21 bits
        ASSERT_EQ(read({0x08, uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0x01, 0x00}),
                  zeros)
            << lba;
    }
    EXPECT_EQ(read({0x28, 0x00, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x01, 0x00}), zeros);
    EXPECT_EQ(peer().store_chunks, used) << "a read of a block never written took room";
    for (int lba = 0; lba < 64; lba++)
        ASSERT_EQ(read({0x08, 0x00, 0x00, uint8_t(lba), 0x01, 0x00}),
                  pattern(512, uint8_t(lba * 3 + 1)))
            << lba;

    // The top of Read(10)'s 32-bit range is a block like any other.
    memcpy(s->mem[B] + BUF2, pattern(512, 0x77).data(), 512);
    data_command({0x2A, 0x00, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x01, 0x00}, false, BUF2);
    EXPECT_EQ(read({0x28, 0x00, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x01, 0x00}),
              pattern(512, 0x77));
    EXPECT_EQ(read({0x08, 0x00, 0x00, 0x00, 0x01, 0x00}), pattern(512, 1));
}

struct RwCase {
    const char *name;
    uint8_t write_op, read_op;
};

class PeerBusRwSim : public PeerBusSim, public ::testing::WithParamInterface<RwCase> {};

TEST_P(PeerBusRwSim, WriteThenReadReturnsTheData) {
    const RwCase &c = GetParam();
    auto cdb = [&](uint8_t op, uint8_t lba) {
        if (op >> 5 == 0) return std::vector<uint8_t>{op, 0x00, 0x00, lba, 0x01, 0x00};
        return std::vector<uint8_t>{op, 0x00, 0x00, 0x00, 0x00, lba, 0x00, 0x00, 0x01, 0x00};
    };
    auto run = [&](const std::vector<uint8_t> &block, bool in, uint32_t phys) {
        cmd(CMD_FLUSH_FIFO);
        for (uint8_t b : block)
            wr(REG_FIFO, b);
        wr(REG_DEST_ID, PEER_ID);
        cmd(CMD_SELECT);
        ASSERT_TRUE(Is(snap(), in ? 0x81 : 0x80, 0x18, 4));
        block_then_complete(phys, in);
    };
    const auto a = pattern(512, 0x11), b = pattern(512, 0x5C);
    memcpy(s->mem[B] + BUF, a.data(), 512);
    run(cdb(c.write_op, 3), false, BUF);
    memcpy(s->mem[B] + BUF, b.data(), 512);
    run(cdb(c.write_op, 9), false, BUF);

    run(cdb(c.read_op, 3), true, BUF2);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF2, s->mem[B] + BUF2 + 512), a);
    run(cdb(c.read_op, 9), true, BUF2);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF2, s->mem[B] + BUF2 + 512), b);
}

INSTANTIATE_TEST_SUITE_P(SimBus, PeerBusRwSim,
                         ::testing::Values(RwCase{"Six", 0x0A, 0x08}, RwCase{"Ten", 0x2A, 0x28},
                                           RwCase{"WriteTenReadSix", 0x2A, 0x08}),
                         [](const ::testing::TestParamInfo<RwCase> &i) {
                             return std::string(i.param.name);
                         });

// With the disconnect privilege in the identify byte the peer sends Save
// Data Pointers and Disconnect, frees the bus and reselects once the board
// is enabled for it.
TEST_F(PeerBusSim, DisconnectPrivilegeDisconnectsAndReselects) {
    const auto data = pattern(512, 0x3D);
    struct Leg {
        uint8_t op;
        bool in;
        uint32_t phys;
    };
    memcpy(s->mem[B] + BUF, data.data(), 512);
    for (const Leg &leg : {Leg{0x0A, false, BUF}, Leg{0x08, true, BUF2}}) {
        SCOPED_TRACE(leg.in ? "read" : "write");
        select(CMD_SELECT_ATN, {0xC0, leg.op, 0x00, 0x00, 0x04, 0x01, 0x00});
        ASSERT_TRUE(Is(snap(), 0x87, 0x18, 4));
        cmd(CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(), 0x87, 0x08));
        EXPECT_EQ(rd(REG_FIFO), 0x02); // Save Data Pointers
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), 0x87, 0x10));
        cmd(CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(), 0x87, 0x08));
        EXPECT_EQ(rd(REG_FIFO), 0x04); // Disconnect
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), 0x80, 0x20));
        EXPECT_FALSE(s->bus.busy);

        // Not enabled yet: no reselection.
        EXPECT_LT(rd(REG_STATUS), STAT_INT);
        EXPECT_FALSE(s->bus.busy);

        cmd(CMD_ENABLE_SEL);
        Snap st = snap();
        ASSERT_TRUE(Is(st, 0x87, 0x0C));
        EXPECT_EQ(fifo(), (std::vector<uint8_t>{1 << MY_ID | 1 << PEER_ID, 0x80}));
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), leg.in ? 0x81 : 0x80, 0x10));

        block_then_complete(leg.phys, leg.in);
    }
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF2, s->mem[B] + BUF2 + 512), data);
}

// A board still enabled for reselection when the peer disconnects (as target
// mode leaves it after a key): the reselection comes at once, while the
// disconnect is not yet read. The chip presents the disconnect alone, then
// the reselection with its own phase and step, whatever the program did to
// the chip in between short of resetting it.
TEST_F(PeerBusSim, ReselectionIsHeldBehindAnUnreadDisconnect) {
    struct Between {
        const char *name;
        std::vector<uint8_t> commands; // written after the disconnect's status read
    };
    for (const Between &b :
         {Between{"nothing", {}}, Between{"no-operations", {CMD_NOP, CMD_DMA | CMD_NOP}},
          Between{"enable again", {CMD_ENABLE_SEL}}}) {
        SCOPED_TRACE(b.name);
        cmd(CMD_ENABLE_SEL);
        select(CMD_SELECT_ATN, {0xC0, 0x08, 0x00, 0x00, 0x04, 0x01, 0x00});
        ASSERT_TRUE(Is(snap(), 0x87, 0x18, 4));
        for (uint8_t msg : {0x02, 0x04}) {
            cmd(CMD_TRANSFER_INFO);
            ASSERT_TRUE(Is(snap(), 0x87, 0x08));
            EXPECT_EQ(rd(REG_FIFO), msg);
            cmd(CMD_MSG_ACCEPTED);
            if (msg == 0x02) {
                ASSERT_TRUE(Is(snap(), 0x87, 0x10));
            }
        }
        EXPECT_TRUE(s->bus.busy) << "reselected while the disconnect is unread";
        uint8_t status = rd(REG_STATUS);
        for (uint8_t c : b.commands)
            cmd(c);
        uint8_t seq = rd(REG_SEQ_STEP) & 7;
        uint8_t intr = rd(REG_INTERRUPT);
        EXPECT_TRUE(Is(Snap{status, seq, intr, 0}, 0x80, 0x20, 0));
        Snap st = snap();
        ASSERT_TRUE(Is(st, 0x87, 0x0C, 0));
        EXPECT_EQ(fifo(), (std::vector<uint8_t>{1 << MY_ID | 1 << PEER_ID, 0x80}));
        EXPECT_LT(rd(REG_STATUS), STAT_INT) << "nothing more is held";
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), 0x81, 0x10));
        block_then_complete(BUF, true);
    }
}

// Every byte of a DMA data out passes through the FIFO: bytes left in it go
// out first and count against the transfer count, then the channel's.
TEST_F(PeerBusSim, DmaDataOutSendsTheFifosBytesFirst) {
    for (uint8_t left : {1, 3, 16}) {
        SCOPED_TRACE(int(left));
        const auto mem = pattern(512, uint8_t(0x30 + left));
        memcpy(s->mem[B] + BUF, mem.data(), 512);
        select(CMD_SELECT, {0x0A, 0x00, 0x00, 0x05, 0x01, 0x00});
        ASSERT_TRUE(Is(snap(), 0x80, 0x18, 4));
        std::vector<uint8_t> want;
        for (uint8_t i = 0; i < left; i++) {
            want.push_back(uint8_t(0xA0 + i));
            wr(REG_FIFO, want.back());
        }
        want.insert(want.end(), mem.begin(), mem.begin() + (512 - left));
        dma(BUF, 512, false);
        transfer(512);
        Snap st = snap();
        ASSERT_TRUE(Is(st, 0x93, 0x10));
        EXPECT_EQ(st.flags, 0);
        EXPECT_EQ(count(), 0);
        cmd(CMD_DMA | CMD_NOP);
        complete(0x00);

        select(CMD_SELECT, {0x08, 0x00, 0x00, 0x05, 0x01, 0x00});
        ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
        dma(BUF2, 512, true);
        transfer(512);
        ASSERT_TRUE(Is(snap(), 0x93, 0x10));
        EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF2, s->mem[B] + BUF2 + 512), want);
        cmd(CMD_DMA | CMD_NOP);
        complete(0x00);
    }
}

struct ShortChannelCase {
    const char *name;
    uint16_t chip_count;  // transfer count of the chip
    uint16_t host_bytes;  // bytes the host channel takes
    uint8_t status, intr; // after the transfer
    uint8_t fifo_left;    // bytes left in the FIFO
};

class PeerBusShortChannelSim : public PeerBusSim,
                               public ::testing::WithParamInterface<ShortChannelCase> {};

// Data in: the FIFO fills from the bus and drains to the channel; what the
// channel does not take stays in the FIFO and shows in its flags. Beyond
// sixteen bytes the chip stops taking bytes and the transfer stalls.
TEST_P(PeerBusShortChannelSim, BytesTheChannelDidNotTakeStayInTheFifo) {
    const ShortChannelCase &c = GetParam();
    const auto data = pattern(512, 0x6B);
    write_block(4, data);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x04, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, uint16_t(c.host_bytes - 2), true); // count n takes n + 1 words
    transfer(c.chip_count);
    uint8_t status = rd(REG_STATUS);
    EXPECT_EQ(status, c.status) << std::hex << int(status);
    EXPECT_EQ(rd(REG_FIFO_FLAGS) & FIFO_FLAGS_COUNT, c.fifo_left);
    if (status & STAT_INT) {
        EXPECT_EQ(rd(REG_INTERRUPT), c.intr);
    }
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + c.host_bytes),
              std::vector<uint8_t>(data.begin(), data.begin() + c.host_bytes));
    EXPECT_EQ(s->mem[B][BUF + c.host_bytes], 0xEE);
    EXPECT_EQ(fifo(), std::vector<uint8_t>(data.begin() + c.host_bytes,
                                           data.begin() + c.host_bytes + c.fifo_left));
    EXPECT_EQ(count(), c.chip_count - c.host_bytes - c.fifo_left);
}

INSTANTIATE_TEST_SUITE_P(
    SimBus, PeerBusShortChannelSim,
    ::testing::Values(ShortChannelCase{"TwelveLeft", 512, 500, 0x93, 0x10, 12},
                      ShortChannelCase{"OddLastByte", 511, 510, 0x91, 0x10, 1},
                      ShortChannelCase{"FullFifoStalls", 512, 480, 0x01, 0x00, 16}),
    [](const ::testing::TestParamInfo<ShortChannelCase> &i) { return std::string(i.param.name); });

// Bus time of a command: bus free, arbitration and selection take the
// standard's delays, then each byte its handshake, and each phase change a
// bus settle delay (with the data lines' turnaround when I/O rises).
TEST_F(PeerBusSim, ArbitrationAndSelectionTakeTheStandardsDelays) {
    uint64_t before = s->bus_ns;
    test_unit_ready(); // six command bytes, status, message
    EXPECT_EQ(s->bus_ns - before, ARBITRATION_WON_NS + SELECTION_NS + 8 * ASYNC_BYTE_NS +
                                      PHASE_SETTLE_NS + TURNAROUND_NS + PHASE_SETTLE_NS);

    // Time-outs come on top of the arbitration.
    peer().faults = PF_NO_SELECT;
    before = s->bus_ns;
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    for (int polls = 0; polls < 3000 && rd(REG_STATUS) < STAT_INT; polls++)
        usleep(1000);
    ASSERT_TRUE(Is(snap(), 0x80, 0x20));
    EXPECT_EQ(s->bus_ns - before,
              ARBITRATION_WON_NS + chip_timeout_ns(s->slot[B].chip) + SELECTION_GIVE_UP_NS);
}

// A command the chip cannot run reports the phase on the bus, and waits
// behind an interrupt already pending.
TEST_F(PeerBusSim, IllegalCommandShowsTheBusPhaseAndWaitsItsTurn) {
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    cmd(CMD_DMA | CMD_SEND_DATA); // a target command while initiator in data in
    ASSERT_TRUE(Is(snap(), 0x81, 0x40, 0));

    cmd(CMD_MSG_ACCEPTED); // nothing held: bus service comes at the next REQ
    Snap first = snap();
    EXPECT_TRUE(Is(first, 0x81, 0x10)) << "the bus service alone";
    cmd(CMD_SEND_MSG);
    cmd(CMD_RECEIVE_DATA);
    EXPECT_TRUE(Is(snap(), 0x81, 0x40, 0));
    EXPECT_TRUE(Is(snap(), 0x81, 0x40, 0)) << "two illegal commands, two interrupts";
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
    block_then_complete(BUF, true);
}

TEST_F(PeerBusSim, UnsupportedCommandThenRequestSenseInTwoParts) {
    select(CMD_SELECT, {0x12, 0x00, 0x00, 0x00, 0x24, 0x00}); // Inquiry: not served
    ASSERT_TRUE(Is(snap(), 0x83, 0x18, 4));
    complete(0x02);

    select(CMD_SELECT, {0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 256, true);
    transfer(8);
    // Eight bytes moved; the peer has more sense data and stays in data in.
    Snap st = snap();
    ASSERT_TRUE(Is(st, 0x91, 0x10));
    EXPECT_EQ(st.flags, 0);
    EXPECT_EQ(count(), 0);
    const uint8_t *m = s->mem[B] + BUF;
    EXPECT_EQ(m[0], 0x70);
    EXPECT_EQ(m[2], 0x05); // illegal request
    ASSERT_EQ(m[7], 10);   // additional length
    EXPECT_EQ(m[8], 0xEE);

    dma(BUF + 8, m[7], true);
    transfer(m[7]);
    ASSERT_TRUE(Is(snap(), 0x93, 0x10));
    EXPECT_EQ(m[12], 0x20); // invalid command operation code
    EXPECT_EQ(m[13], 0x00);
    EXPECT_EQ(m[18], 0xEE);
    cmd(CMD_DMA | CMD_NOP);
    complete(0x00);

    // Sense data is reported once.
    select(CMD_SELECT, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 256, true);
    transfer(18);
    ASSERT_TRUE(Is(snap(), 0x93, 0x10));
    EXPECT_EQ(m[2], 0x00);
    EXPECT_EQ(m[12], 0x00);
}

// has taken the whole reply, until the next bus reset; a request voids the
// old one, and a reply the initiator must refuse (a fault) never holds.
TEST_F(PeerBusSim, PeerAgreesOnceItsReplyIsTakenUntilABusReset) {
    std::vector<uint8_t> reply;
    negotiate(50, 8, &reply);
    if (HasFatalFailure()) return;
    EXPECT_EQ(peer().nexus[MY_ID].sync_offset, 8);
    EXPECT_EQ(peer().nexus[MY_ID].sync_factor, 50);
    cmd(CMD_RESET_BUS);
    snap();
    EXPECT_EQ(peer().nexus[MY_ID].sync_offset, 0) << "a bus reset ends the agreement";

    // Cut short: four of the five reply bytes taken, then the reset of the
    // initiator's recovery.
    select(CMD_SELECT_ATN_STOP, {0xC0, 0x01, 0x03, 0x01, 62, 4});
    ASSERT_TRUE(Is(snap(), 0x86, 0x18, 1));
    cmd(CMD_TRANSFER_INFO);
    ASSERT_TRUE(Is(snap(), 0x87, 0x10));
    cmd(CMD_FLUSH_FIFO);
    for (int i = 0; i < 4; i++) {
        cmd(CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(), 0x87, 0x08)) << "reply byte " << i;
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), 0x87, 0x10)) << "after reply byte " << i;
        EXPECT_EQ(peer().nexus[MY_ID].sync_offset, 0) << "not agreed before the whole reply";
    }
    cmd(CMD_RESET_BUS);
    snap();
    EXPECT_EQ(peer().nexus[MY_ID].sync_offset, 0);

    // A faulty reply, all of it taken: the peer stays asynchronous.
    for (uint16_t fault : {uint16_t(PF_SYNC_FAST), uint16_t(PF_SYNC_OFFSET)}) {
        SCOPED_TRACE(fault);
        peer().faults = fault;
        negotiate(50, 8, &reply);
        if (HasFatalFailure()) return;
        EXPECT_EQ(peer().nexus[MY_ID].sync_offset, 0);
        cmd(CMD_RESET_BUS);
        snap();
    }
}

class PeerBusParitySim : public PeerBusSim, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerBusParitySim, BadParityByteShowsOnlyWithCheckingOn) {
    bool check = GetParam();
    board(B, MY_ID, check);
    const auto data = pattern(512, 0x21);
    write_block(2, data);
    peer().faults = PF_PARITY;
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x02, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    transfer(512);
    ASSERT_TRUE(Is(snap(), check ? 0xB3 : 0x93, 0x10));
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512), data);
    cmd(CMD_DMA | CMD_NOP);
    complete(0x00); // the interrupt read cleared the parity error
}

INSTANTIATE_TEST_SUITE_P(SimBus, PeerBusParitySim, ::testing::Bool());

TEST_F(PeerBusSim, PeerDropsOffMidTransfer) {
    const auto data = pattern(512, 0x44);
    write_block(6, data);
    peer().faults = PF_DROP;
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x06, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    transfer(512);
    Snap st = snap();
    EXPECT_EQ(st.intr, 0x20);
    EXPECT_GE(st.status, STAT_INT);
    EXPECT_EQ(st.status & STAT_COUNT_ZERO, 0) << "count zero after half a block";
    uint16_t left = count();
    EXPECT_NE(left, 0);
    EXPECT_LT(left, 512);
    EXPECT_FALSE(s->bus.busy);
    // What moved before the drop is in memory.
    size_t moved = 512 - left;
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + moved / 2 * 2),
              std::vector<uint8_t>(data.begin(), data.begin() + long(moved / 2 * 2)));
    // The peer answers the next command.
    test_unit_ready();
}

TEST_F(PeerBusSim, CheckConditionStatusInTheFifo) {
    peer().faults = PF_CHECK;
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    block_then_complete(BUF, true, 0x02);
    // One shot: the next command ends well.
    test_unit_ready();
}

TEST_F(PeerBusSim, PeerThatNeverReselects) {
    peer().faults = PF_NO_RESELECT;
    select(CMD_SELECT_ATN, {0xC0, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x87, 0x18, 4));
    for (uint8_t msg : {0x02, 0x04}) {
        cmd(CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(), 0x87, 0x08));
        EXPECT_EQ(rd(REG_FIFO), msg);
        cmd(CMD_MSG_ACCEPTED);
        if (msg == 0x02) {
            ASSERT_TRUE(Is(snap(), 0x87, 0x10));
        }
    }
    ASSERT_TRUE(Is(snap(), 0x80, 0x20));
    cmd(CMD_ENABLE_SEL);
    EXPECT_LT(rd(REG_STATUS), STAT_INT);
    EXPECT_EQ(rd(REG_INTERRUPT), 0x00);
    EXPECT_FALSE(s->bus.busy);
    EXPECT_FALSE(s->waiting);
    test_unit_ready();
}

TEST_F(PeerBusSim, PeerThatIgnoresASelectionTimesOutThenAnswers) {
    peer().faults = PF_NO_SELECT;
    uint64_t before = s->bus_ns;
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    for (int polls = 0; polls < 3000 && rd(REG_STATUS) < STAT_INT; polls++)
        usleep(1000);
    ASSERT_TRUE(Is(snap(), 0x80, 0x20));
    EXPECT_GE(s->bus_ns - before, 250000000u);
    EXPECT_FALSE(s->bus.busy);
    test_unit_ready();
}

TEST_F(PeerBusSim, BusResetEndsTheConnection) {
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    cmd(CMD_RESET_BUS);
    Snap st = snap();
    EXPECT_GE(st.status, STAT_INT);
    EXPECT_EQ(st.intr, 0x80);
    EXPECT_FALSE(s->bus.busy);
    test_unit_ready();
}

struct DoubleCase {
    const char *name;
    bool second_is_board;
};

class PeerBusDoubledSim : public PeerBusSim, public ::testing::WithParamInterface<DoubleCase> {};

// Two devices answer to the selected ID: the selection must not look like
// a clean answer.
TEST_P(PeerBusDoubledSim, SelectionIsNotClean) {
    const int other = 2;
    if (GetParam().second_is_board) {
        board(other, PEER_ID);
        chip_write(*s, other, REG_COMMAND, CMD_ENABLE_SEL);
    } else {
        s->slot[other].kind = SLOT_PEER;
        peer_init(s->slot[other].peer, PEER_ID, 512);
    }
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    Snap st = snap();
    EXPECT_GE(st.status, STAT_INT);
    EXPECT_FALSE(st.status == 0x83 && st.intr == 0x18 && st.seq == 4) << std::hex << int(st.status);
    EXPECT_NE(st.status & (STAT_GROSS_ERR | STAT_PARITY_ERR), 0)
        << "an error bit: " << std::hex << int(st.status);
}

INSTANTIATE_TEST_SUITE_P(SimBus, PeerBusDoubledSim,
                         ::testing::Values(DoubleCase{"TwoPeers", false},
                                           DoubleCase{"PeerAndBoard", true}),
                         [](const ::testing::TestParamInfo<DoubleCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
