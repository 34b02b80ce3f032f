// Synchronous data phases between the board's chip and the built-in peer:
// what each end does follows from its own setting and the lines, checked in
// the registers and in the bus trace's log, one REQ at a time and in one
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "sim/trace.h"
#include "tests/support/peer_bus_rig.h"
#include "tests/support/traced_bus.h"

namespace {

// The board set up for synchronous transfers at factor x 4 ns and the
// offset, agreed with the peer (a Test Unit Ready's command block sent as
// pad zeros after the negotiation).
class PeerSyncSim : public PeerBusSim {
  protected:
    void agree(uint8_t factor, uint8_t offset) {
        std::vector<uint8_t> reply;
        negotiate(factor, offset, &reply);
        if (HasFatalFailure()) return;
        load_count(512);
        cmd(CMD_DMA | CMD_TRANSFER_PAD);
        ASSERT_TRUE(Is(snap(), 0x83, 0x10));
        complete(0x00);
        wr(REG_SYNC_PERIOD, uint8_t(factor / 10));
        wr(REG_SYNC_OFFSET, offset);
    }
};

struct SyncCase {
    uint8_t req_factor, req_offset, factor, offset;
};

class PeerBusSyncSim : public PeerBusSim, public ::testing::WithParamInterface<SyncCase> {};

// The reply to a synchronous request, then data at the agreed rate.
TEST_P(PeerBusSyncSim, NegotiatesAndMovesDataAtThePeriod) {
    const SyncCase &c = GetParam();
    std::vector<uint8_t> reply;
    negotiate(c.req_factor, c.req_offset, &reply);
    if (HasFatalFailure()) return;
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x03, 0x01, c.factor, c.offset}));

    // The command block as transfer pad zeros: Test Unit Ready.
    load_count(512);
    cmd(CMD_DMA | CMD_TRANSFER_PAD);
    ASSERT_TRUE(Is(snap(), 0x83, 0x10));
    complete(0x00);

    wr(REG_SYNC_PERIOD, uint8_t(c.factor / 10));
    wr(REG_SYNC_OFFSET, c.offset);
    const auto data = pattern(512, 0x77);
    write_block(1, data);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x01, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    uint64_t before = s->bus_ns;
    transfer(512);
    uint64_t spent = s->bus_ns - before;
    ASSERT_TRUE(Is(snap(), 0x93, 0x10));
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512), data);
    uint64_t period = c.factor * 4ull;
    EXPECT_GE(spent, 511 * period);
    EXPECT_LE(spent, 512 * period + 10000);
}

INSTANTIATE_TEST_SUITE_P(SimBus, PeerBusSyncSim,
                         ::testing::Values(SyncCase{25, 8, 50, 8}, SyncCase{50, 15, 50, 15},
                                           SyncCase{62, 20, 62, 15}, SyncCase{0xFA, 1, 0xFA, 1},
                                           SyncCase{12, 16, 50, 15}));

// Synchronous on one end only: each end does what its own setting says, and
// the lines carry the data all the same. A synchronous board answers the
// asynchronous peer's held REQ with an ACK pulse, which the peer sees before
// it lets REQ go; an asynchronous board handshakes each REQ pulse of the
// synchronous peer, whose pulses at 200 ns outlast its answer.
class PeerBusOneSidedSim : public PeerSyncSim, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerBusOneSidedSim, OneEndSynchronousStillMovesTheBlock) {
    bool board_sync = GetParam();
    if (board_sync) {
        wr(REG_SYNC_PERIOD, 5);
        wr(REG_SYNC_OFFSET, 8); // the peer stays asynchronous
    } else {
        agree(50, 8);
        if (HasFatalFailure()) return;
        wr(REG_SYNC_OFFSET, 0); // the board stays asynchronous
    }
    const auto data = pattern(512, 0x3C);
    write_block(1, data);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x01, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    TracedBus trace(*s, "one-sided.vcd");
    transfer(512);
    Edges e = edges_of(trace.finish());
    EXPECT_TRUE(Is(snap(), 0x93, 0x10));
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512), data);
    ASSERT_EQ(e.req.size(), 512u);
    ASSERT_EQ(e.ack.size(), 512u);
    EXPECT_EQ(most_unanswered(e), 1u);
    for (size_t k = 0; k < 512; k++) {
        SCOPED_TRACE(k);
        if (board_sync) { // the peer's REQ held until it sees the ACK pulse
            EXPECT_GT(e.req_off[k], e.ack[k]);
            EXPECT_LT(e.req_off[k], e.ack_off[k]);
        } else { // the board's ACK held until it sees the REQ pulse end
            EXPECT_GT(e.ack_off[k], e.req_off[k]);
            if (k > 0) {
                EXPECT_EQ(e.req[k] - e.req[k - 1], 200u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SimBus, PeerBusOneSidedSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "BoardOnly" : "PeerOnly");
                         });

// An asynchronous board facing the synchronous peer's pulses sees only the
// REQs asserted while it looks: the pulse that comes after its command's
// last byte has ended before its next command looks, so that command takes
// the byte after it, and the peer waits for the ACK of the pulse never seen
// while the board waits for a REQ: the transfer stalls, one byte short.
TEST_F(PeerSyncSim, AnAsynchronousBoardNeverSeesAPulseThatCameBetweenItsCommands) {
    agree(50, 8);
    if (HasFatalFailure()) return;
    wr(REG_SYNC_OFFSET, 0); // the board alone asynchronous
    const auto data = pattern(512, 0x55);
    write_block(5, data);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x05, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    transfer(8);
    Snap st = snap();
    EXPECT_TRUE(Is(st, 0x91, 0x10)) << "the ninth REQ asks for service";
    EXPECT_EQ(st.flags, 0) << "its byte was not taken";
    transfer(504);
    EXPECT_LT(snap().status, STAT_INT) << "no interrupt: the transfer stalls";
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(s->mem[B][BUF + 8], data[9]) << "the byte after the missed one";
    EXPECT_TRUE(s->bus.busy);
}

// The target knows only the ACKs it has seen and its own count: in a Write
// whose first byte goes from the FIFO alone (as the odd-byte write sends
// it), the peer's second REQ comes one period after its first, not after the
// board's ACK; the board reports bus service with it unanswered, and its
// next command answers it first.
TEST_F(PeerSyncSim, TheTargetDoesNotWaitForTheInitiatorsCount) {
    agree(50, 8);
    if (HasFatalFailure()) return;
    auto data = pattern(512, 0x61);
    memcpy(s->mem[B] + BUF, data.data() + 1, 511);
    select(CMD_SELECT, {0x0A, 0x00, 0x00, 0x03, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x80, 0x18, 4));
    TracedBus trace(*s, "no-count-gate.vcd");
    cmd(CMD_FLUSH_FIFO);
    fifo_in(B, {data[0]});
    cmd(CMD_TRANSFER_INFO);
    Edges e = edges_of(trace.finish());
    EXPECT_TRUE(Is(snap(), 0x80, 0x10));
    ASSERT_EQ(e.req.size(), 2u);
    EXPECT_EQ(e.req[1] - e.req[0], 200u) << "one period, not the ACK";
    ASSERT_EQ(e.ack.size(), 1u);
    EXPECT_LT(e.ack[0], e.req[1]);
    // The rest by DMA: the unanswered REQ takes the channel's first byte.
    dma(BUF, 512, false);
    transfer(511);
    ASSERT_TRUE(Is(snap(), 0x93, 0x10));
    cmd(CMD_DMA | CMD_NOP);
    complete(0x00);
    memset(s->mem[B] + BUF, 0xEE, 512);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x03, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    block_then_complete(BUF, true);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512), data);
}

// A Read whose count ends before the target's data: the peer's next REQ
// comes all the same, its byte latched into the FIFO and reported with bus
// service; the next command takes it first, so the block arrives whole.
TEST_F(PeerSyncSim, ACountShorterThanTheTargetsDataLeavesItsNextByteInTheFifo) {
    agree(50, 8);
    if (HasFatalFailure()) return;
    const auto data = pattern(512, 0x0F);
    write_block(4, data);
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x04, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    dma(BUF, 512, true);
    transfer(8);
    Snap st = snap();
    EXPECT_TRUE(Is(st, 0x91, 0x10));
    EXPECT_EQ(st.flags, 1) << "the ninth byte, unanswered";
    transfer(504);
    ASSERT_TRUE(Is(snap(), 0x93, 0x10));
    EXPECT_EQ(std::vector<uint8_t>(s->mem[B] + BUF, s->mem[B] + BUF + 512), data);
}

} // namespace

namespace {

// A synchronous data phase moved one REQ and ACK at a time (as when someone
// traces) and in one step (where no one does) ends with the same registers,
// counts, memory, bus time and statistics; the traced run shows what the
// two ends do on the lines.
struct BothWaysCase {
    uint8_t factor, offset; // asked for and agreed (the peer answers the same)
    uint16_t fault;         // the peer's, armed for the measured command
    bool in;                // a Read (else a Write)
    uint16_t count;         // the initiator's transfer count
};

struct Outcome {
    Snap snap;
    uint16_t count;
    uint64_t bus_ns;
    DataStats in, out;
    std::vector<uint8_t> memory, block;
    uint16_t peer_pos;
    Edges edges; // the traced run's
};

class SyncBothWaysSim : public PeerBusSim, public ::testing::WithParamInterface<BothWaysCase> {
  protected:
    // A bus as the fixture starts it.
    void fresh() {
        memset(static_cast<void *>(s.get()), 0, offsetof(Sim, mem));
        s->bus.init = s->bus.targ = -1;
        board(B, MY_ID);
        s->slot[P].kind = SLOT_PEER;
        peer_init(peer(), PEER_ID, 512);
        memset(s->mem[B] + BUF, 0xEE, 0x2000);
    }

    Outcome run(const BothWaysCase &c, bool traced) {
        Outcome o{};
        fresh();
        std::vector<uint8_t> reply;
        negotiate(c.factor, c.offset, &reply);
        load_count(512);
        cmd(CMD_DMA | CMD_TRANSFER_PAD); // the command block: Test Unit Ready
        EXPECT_TRUE(Is(snap(), 0x83, 0x10));
        complete(0x00);
        wr(REG_SYNC_PERIOD, uint8_t(c.factor / 10));
        wr(REG_SYNC_OFFSET, c.offset);
        write_block(1, pattern(512, 0x5A));
        peer().faults = c.fault;
        auto out = pattern(512, 0x19);
        memcpy(s->mem[B] + BUF, out.data(), out.size());
        select(CMD_SELECT, {uint8_t(c.in ? 0x08 : 0x0A), 0x00, 0x00, 0x01, 0x01, 0x00});
        EXPECT_TRUE(Is(snap(), c.in ? 0x81 : 0x80, 0x18, 4));
        dma(BUF, c.count, c.in);
        uint64_t before = s->bus_ns;
        s->slot[B].in = s->slot[B].out = DataStats{};
        std::unique_ptr<TracedBus> trace;
        if (traced) trace = std::make_unique<TracedBus>(*s, "both-ways.vcd");
        transfer(c.count);
        if (traced) o.edges = edges_of(trace->finish());
        o.snap = snap();
        o.count = count();
        o.bus_ns = s->bus_ns - before;
        o.in = s->slot[B].in;
        o.out = s->slot[B].out;
        o.memory.assign(s->mem[B] + BUF, s->mem[B] + BUF + 600);
        o.peer_pos = peer().data_pos;
        return o;
    }
};

TEST_P(SyncBothWaysSim, OneStepAndOneReqAtATimeAgree) {
    const BothWaysCase &c = GetParam();
    Outcome traced = run(c, true);
    if (HasFatalFailure()) return;
    Outcome block = run(c, false);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Is(block.snap, traced.snap.status, traced.snap.intr, traced.snap.seq));
    EXPECT_EQ(block.snap.flags, traced.snap.flags);
    EXPECT_EQ(block.count, traced.count);
    EXPECT_EQ(block.bus_ns, traced.bus_ns);
    for (auto [b, t] : {std::pair{block.in, traced.in}, std::pair{block.out, traced.out}}) {
        EXPECT_EQ(b.bytes, t.bytes);
        EXPECT_EQ(b.ns, t.ns);
        EXPECT_EQ(b.commands, t.commands);
    }
    EXPECT_EQ(block.memory, traced.memory);
    EXPECT_EQ(block.peer_pos, traced.peer_pos);

    // What the traced run must show in any case. The board answers each
    // REQ at once, its first ACK within two of its periods of the first
    // REQ; a peer no faster than the board has one REQ outstanding at a
    // time, a faster one gains on the ACKs up to its offset; only the
    // faulty peer, faster and one beyond the offset, overruns the board,
    // gaining one REQ in about five (at 4/5 of the period), with the REQ
    // beyond drawn.
    const Edges &e = traced.edges;
    uint64_t board_ns = c.factor / 10 * 40ull;
    uint64_t req_ns = c.factor * 4ull;
    bool faster = c.fault == PF_PERIOD_FAST || c.fault == PF_OFFSET_OVERRUN;
    if (faster) req_ns = req_ns * 4 / 5;
    ASSERT_FALSE(e.req.empty());
    ASSERT_FALSE(e.ack.empty());
    EXPECT_LE(e.ack[0] - e.req[0], 2 * board_ns);
    size_t most = most_unanswered(e);
    if (c.fault == PF_OFFSET_OVERRUN) {
        EXPECT_EQ(traced.snap.status & ~STAT_PHASE_MASK, STAT_INT | STAT_GROSS_ERR);
        EXPECT_EQ(traced.snap.intr, 0);
        EXPECT_EQ(most, c.offset + 1u);
        uint32_t moved = c.count - traced.count;
        EXPECT_GE(moved, 3u * c.offset);
        EXPECT_LE(moved, 6u * c.offset + 6);
        EXPECT_EQ(e.ack.size(), moved);
    } else if (c.count == 512) {
        EXPECT_TRUE(Is(traced.snap, c.fault == PF_PARITY && c.in ? 0xB3 : 0x93, 0x10));
        EXPECT_EQ(traced.count, 0);
        EXPECT_EQ(most, faster && req_ns < board_ns ? c.offset : 1u);
        uint64_t slower = std::max(req_ns, board_ns);
        EXPECT_GE(traced.bus_ns, 511 * slower);
        // with the first byte's set-up and the status phase after it
        EXPECT_LE(traced.bus_ns, 512 * slower + DATA_SETUP_NS + TURNAROUND_NS);
    } else { // the count ends first: the target's next REQ is reported unanswered
        EXPECT_TRUE(Is(traced.snap, c.in ? 0x91 : 0x90, 0x10));
        EXPECT_EQ(traced.snap.flags, c.in ? 1 : 0);
        EXPECT_EQ(e.req.size(), c.count + 1u);
        EXPECT_EQ(most, 1u);
    }
}

std::vector<BothWaysCase> both_ways_cases() {
    std::vector<BothWaysCase> v;
    for (uint8_t factor : {50, 62, 100, 250})
        for (uint8_t offset : {1, 8, 15})
            for (uint16_t fault : {0, int(PF_PERIOD_FAST), int(PF_OFFSET_OVERRUN), int(PF_PARITY)})
                for (bool in : {true, false})
                    v.push_back({factor, offset, fault, in, 512});
    v.push_back({50, 8, 0, true, 256});   // the count ends first: the target has more
    v.push_back({62, 15, 0, false, 100}); // the same out
    return v;
}

INSTANTIATE_TEST_SUITE_P(SimBus, SyncBothWaysSim, ::testing::ValuesIn(both_ways_cases()));

} // namespace
