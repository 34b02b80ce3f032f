// The built-in peer as a SCSI-2 target that several initiators use: two
// boards on one bus with the peer, each board's steps checked in its
// registers as the program reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/sim_rig.h"

namespace {

constexpr int X = 0, Y = 1, P = 2; // slots: two boards and the peer
constexpr uint8_t X_ID = 6, Y_ID = 7, PEER_ID = 2;
constexpr uint32_t BUF = 0x12340;

class PeerInitiatorsSim : public ::testing::Test, protected SimRig {
  protected:
    PeerInitiatorsSim() {
        board(X, X_ID);
        board(Y, Y_ID);
        s->slot[P].kind = SLOT_PEER;
        peer_init(peer(), PEER_ID, 512);
    }
    Peer &peer() { return s->slot[P].peer; }

    void select(int k, uint8_t command, std::initializer_list<uint8_t> bytes) {
        cmd(k, CMD_FLUSH_FIFO);
        fifo_in(k, bytes);
        wr(k, REG_DEST_ID, PEER_ID);
        cmd(k, command);
    }
    // Status and command complete: the status byte the peer sent.
    uint8_t complete(int k) {
        cmd(k, CMD_INIT_CMD_COMPLETE);
        EXPECT_TRUE(Is(snap(k), 0x87, 0x08));
        std::vector<uint8_t> sm = fifo(k);
        cmd(k, CMD_FLUSH_FIFO);
        cmd(k, CMD_MSG_ACCEPTED);
        EXPECT_TRUE(Is(snap(k), 0x80, 0x20));
        return sm.empty() ? 0xFF : sm[0];
    }
    uint8_t test_unit_ready(int k) {
        select(k, CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        EXPECT_TRUE(Is(snap(k), 0x83, 0x18, 4));
        return complete(k);
    }
    // The data phase of a command by DMA with `count` bytes, to the
    // snapshot it ends with.
    Snap data_phase(int k, bool in, uint16_t count) {
        dma(k, BUF, count, in);
        load_count(k, count);
        cmd(k, CMD_DMA | CMD_TRANSFER_INFO);
        return snap(k);
    }
    // A Read(6) of one block at address 1 without disconnection; whether
    // its data phase ended in the status phase with the count spent.
    bool read_block(int k) {
        select(k, CMD_SELECT, {0x08, 0x00, 0x00, 0x01, 0x01, 0x00});
        if (!Is(snap(k), 0x81, 0x18, 4)) return false;
        Snap st = data_phase(k, true, 512);
        cmd(k, CMD_DMA | CMD_NOP);
        bool good = Is(st, 0x93, 0x10);
        if (good) good = complete(k) == 0x00;
        EXPECT_TRUE(good) << "status " << std::hex << int(st.status) << " interrupt "
                          << int(st.intr);
        return good;
    }
    // A synchronous request and its reply taken whole, then the command
    // phase ended with Test Unit Ready; the board's registers set to what
    // was agreed.
    void negotiate(int k, uint8_t factor, uint8_t offset) {
        select(k, CMD_SELECT_ATN_STOP, {0xC0, 0x01, 0x03, 0x01, factor, offset});
        ASSERT_TRUE(Is(snap(k), 0x86, 0x18, 1));
        cmd(k, CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(k), 0x87, 0x10));
        cmd(k, CMD_FLUSH_FIFO);
        for (int i = 0; i < 5; i++) {
            cmd(k, CMD_TRANSFER_INFO);
            ASSERT_TRUE(Is(snap(k), 0x87, 0x08)) << "reply byte " << i;
            cmd(k, CMD_MSG_ACCEPTED);
            (void)snap(k);
        }
        std::vector<uint8_t> reply = fifo(k);
        ASSERT_EQ(reply.size(), 5u);
        load_count(k, 6);
        cmd(k, CMD_DMA | CMD_TRANSFER_PAD);
        ASSERT_TRUE(Is(snap(k), 0x93, 0x10));
        cmd(k, CMD_DMA | CMD_NOP);
        ASSERT_EQ(complete(k), 0x00);
        wr(k, REG_SYNC_PERIOD, uint8_t(reply[3] / 10));
        wr(k, REG_SYNC_OFFSET, reply[4]);
    }
};

// An agreement is between two devices: one board's negotiation changes
// neither the transfers of the other, asynchronous or synchronous at
// another offset, nor is it undone by the other's.
TEST_F(PeerInitiatorsSim, AgreementIsBetweenThePeerAndOneInitiator) {
    negotiate(X, 50, 8);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(read_block(Y)) << "Y is still asynchronous";
    EXPECT_TRUE(read_block(X)) << "X at offset 8";
    negotiate(Y, 50, 15);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(read_block(X)) << "X still at offset 8";
    EXPECT_TRUE(read_block(Y)) << "Y at offset 15";
    EXPECT_EQ(peer().nexus[X_ID].sync_offset, 8);
    EXPECT_EQ(peer().nexus[Y_ID].sync_offset, 15);

    // A board that leaves the bus takes its agreement along: a board that
    // joins at its ID starts asynchronous.
    bus_release_slot(*s, Y);
    board(Y, Y_ID);
    EXPECT_TRUE(read_block(Y));
    EXPECT_TRUE(read_block(X));
}

struct EndingMessage {
    const char *name;
    std::vector<uint8_t> bytes; // after the selection: identify, or the message alone
    bool ends_agreements;       // Bus Device Reset: every initiator's agreement ends
};

class PeerEndingMessageSim : public PeerInitiatorsSim,
                             public ::testing::WithParamInterface<EndingMessage> {};

// Abort and Bus Device Reset, alone or after the identify message: the peer
// goes to bus free at once (no message-in phase), and the initiator sees a
// disconnect. Bus Device Reset also ends the other initiator's agreement.
TEST_P(PeerEndingMessageSim, EndsInBusFree) {
    const EndingMessage &c = GetParam();
    negotiate(X, 50, 8);
    if (HasFatalFailure()) return;
    if (c.bytes.size() == 1) {
        select(Y, CMD_SELECT_ATN, {c.bytes[0], 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    } else {
        select(Y, CMD_SELECT_ATN_STOP, {c.bytes[0]});
        ASSERT_TRUE(Is(snap(Y), 0x86, 0x18, 1));
        cmd(Y, CMD_FLUSH_FIFO);
        fifo_in(Y, {c.bytes[1]});
        cmd(Y, CMD_TRANSFER_INFO);
    }
    Snap st = snap(Y);
    EXPECT_EQ(st.intr, INT_DISC) << std::hex << int(st.status) << " " << int(st.intr);
    EXPECT_EQ(st.status & STAT_PHASE_MASK, 0);
    EXPECT_FALSE(s->bus.busy);
    EXPECT_EQ(peer().nexus[X_ID].sync_offset, c.ends_agreements ? 0 : 8);
    EXPECT_EQ(test_unit_ready(Y), 0x00) << "the peer answers the next command";
}

INSTANTIATE_TEST_SUITE_P(
    SimPeer, PeerEndingMessageSim,
    ::testing::Values(EndingMessage{"Abort", {0x06}, false},
                      EndingMessage{"BusDeviceReset", {0x0C}, true},
                      EndingMessage{"IdentifyThenAbort", {0xC0, 0x06}, false},
                      EndingMessage{"IdentifyThenBusDeviceReset", {0x80, 0x0C}, true}),
    [](const ::testing::TestParamInfo<EndingMessage> &i) { return std::string(i.param.name); });

struct LengthCase {
    const char *name;
    bool fault;               // the transfer-length fault: blocks as the command asks
    std::vector<uint8_t> cdb; // a Read
    uint16_t count;           // the initiator's transfer count
    uint8_t status, intr;     // what the data phase ends with
};

class PeerTransferLengthSim : public PeerInitiatorsSim,
                              public ::testing::WithParamInterface<LengthCase> {};

// Like the board in target mode, the peer moves one block whatever the
// command asks; with the fault, as many as it asks, and a count smaller than
// that ends with the data phase still on the bus (count zero, bus service).
TEST_P(PeerTransferLengthSim, DataPhaseAsTheChipShowsIt) {
    const LengthCase &c = GetParam();
    // Blocks 4 and 5 written apart, so that a Read of two shows both.
    std::vector<uint8_t> blocks(1024);
    for (size_t i = 0; i < blocks.size(); i++)
        blocks[i] = uint8_t(i * 7 + (i >> 9));
    for (uint8_t b = 0; b < 2; b++) {
        memcpy(s->mem[X] + BUF, blocks.data() + 512 * b, 512);
        select(X, CMD_SELECT, {0x0A, 0x00, 0x00, uint8_t(4 + b), 0x01, 0x00});
        ASSERT_TRUE(Is(snap(X), 0x80, 0x18, 4));
        ASSERT_TRUE(Is(data_phase(X, false, 512), 0x93, 0x10));
        cmd(X, CMD_DMA | CMD_NOP);
        ASSERT_EQ(complete(X), 0x00);
    }
    if (c.fault) peer().faults = PF_TRANSFER_LENGTH;
    memset(s->mem[X] + BUF, 0xEE, 1024);
    cmd(X, CMD_FLUSH_FIFO);
    for (uint8_t b : c.cdb)
        wr(X, REG_FIFO, b);
    wr(X, REG_DEST_ID, PEER_ID);
    cmd(X, CMD_SELECT);
    Snap sel = snap(X);
    if (c.status == 0x83) { // no data phase
        EXPECT_TRUE(Is(sel, 0x83, 0x18, 4));
        EXPECT_EQ(complete(X), 0x00);
        return;
    }
    ASSERT_TRUE(Is(sel, 0x81, 0x18, 4));
    Snap st = data_phase(X, true, c.count);
    EXPECT_TRUE(Is(st, c.status, c.intr));
    EXPECT_EQ(std::vector<uint8_t>(s->mem[X] + BUF, s->mem[X] + BUF + c.count),
              std::vector<uint8_t>(blocks.begin(), blocks.begin() + c.count));
}

INSTANTIATE_TEST_SUITE_P(
    SimPeer, PeerTransferLengthSim,
    ::testing::Values(
        LengthCase{
            "OneBlockWhateverAsked", false, {0x08, 0x00, 0x00, 0x04, 0x02, 0x00}, 512, 0x93, 0x10},
        LengthCase{
            "TwoBlocksForACountOfOne", true, {0x08, 0x00, 0x00, 0x04, 0x02, 0x00}, 512, 0x91, 0x10},
        LengthCase{"TwoBlocksForACountOfTwo",
                   true,
                   {0x08, 0x00, 0x00, 0x04, 0x02, 0x00},
                   1024,
                   0x93,
                   0x10},
        LengthCase{"ExtendedReadOfTwo",
                   true,
                   {0x28, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00},
                   1024,
                   0x93,
                   0x10},
        LengthCase{"ExtendedReadOfNone",
                   true,
                   {0x28, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},
                   0,
                   0x83,
                   0x18}),
    [](const ::testing::TestParamInfo<LengthCase> &i) { return std::string(i.param.name); });

// Request Sense's eighteen bytes, taken in the data phase.
std::vector<uint8_t> request_sense(SimRig &r, int k) {
    r.cmd(k, CMD_FLUSH_FIFO);
    r.fifo_in(k, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00});
    r.wr(k, REG_DEST_ID, PEER_ID);
    r.cmd(k, CMD_SELECT);
    EXPECT_TRUE(Is(r.snap(k), 0x81, 0x18, 4));
    std::vector<uint8_t> sense;
    for (int i = 0; i < 18; i++) {
        r.cmd(k, CMD_TRANSFER_INFO);
        r.snap(k);
        std::vector<uint8_t> b = r.fifo(k);
        sense.insert(sense.end(), b.begin(), b.end());
    }
    return sense;
}

// With the fault, every reset (bus reset or Bus Device Reset) gives each
// initiator one Check Condition with unit attention, on its first command;
// Request Sense as that command gets the unit attention as its data. Without
// it no command is told of a reset.
TEST_F(PeerInitiatorsSim, UnitAttentionOnceForEachInitiatorAfterEveryReset) {
    cmd(X, CMD_RESET_BUS);
    snap(X), snap(Y);
    EXPECT_EQ(test_unit_ready(X), 0x00) << "none without the fault";

    peer().faults = PF_UNIT_ATTENTION;
    for (int reset = 0; reset < 2; reset++) {
        SCOPED_TRACE(reset);
        cmd(Y, CMD_RESET_BUS);
        snap(X), snap(Y);
        EXPECT_EQ(test_unit_ready(X), 0x02);
        EXPECT_EQ(test_unit_ready(X), 0x00);
        std::vector<uint8_t> sense = request_sense(*this, Y);
        ASSERT_EQ(sense.size(), 18u);
        EXPECT_EQ(sense[2], 0x06) << "unit attention";
        EXPECT_EQ(sense[12], 0x29) << "power on, reset or bus device reset occurred";
        cmd(Y, CMD_DMA | CMD_NOP);
        EXPECT_EQ(complete(Y), 0x00);
        EXPECT_EQ(test_unit_ready(Y), 0x00);
    }
}

// While one initiator's command is disconnected the peer answers another's
// selection, serves it, and then reselects the first.
TEST_F(PeerInitiatorsSim, DisconnectedCommandWaitsWhileAnotherInitiatorIsServed) {
    select(X, CMD_SELECT_ATN, {0xC0, 0x08, 0x00, 0x00, 0x01, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(X), 0x87, 0x18, 4));
    // Y asks for the bus while X is connected; it wins when the peer
    // disconnects (ID 7 over the peer's 2).
    select(Y, CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    for (int msg = 0; msg < 2; msg++) {
        cmd(X, CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(X), 0x87, 0x08));
        cmd(X, CMD_MSG_ACCEPTED);
        (void)snap(X);
    }
    ASSERT_TRUE(Is(snap(Y), 0x83, 0x18, 4)) << "the peer answered Y";
    cmd(X, CMD_ENABLE_SEL);
    EXPECT_EQ(complete(Y), 0x00);
    // The bus is free: the peer reselects X and its Read goes on.
    ASSERT_TRUE(Is(snap(X), 0x87, 0x0C));
    cmd(X, CMD_MSG_ACCEPTED);
    ASSERT_TRUE(Is(snap(X), 0x81, 0x10));
    ASSERT_TRUE(Is(data_phase(X, true, 512), 0x93, 0x10));
    cmd(X, CMD_DMA | CMD_NOP);
    EXPECT_EQ(complete(X), 0x00);
}

} // namespace
