// Two simulated boards on one bus, one chip as initiator and the other as
// target, each driven through its own registers and DMA channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/support/sim_rig.h"
#include "tests/support/vcd.h"

namespace {

constexpr int I = 0; // initiator board
constexpr int T = 1; // target board
constexpr uint8_t I_ID = 6, T_ID = 2;
constexpr uint8_t BUS_ID_BYTE = 1 << I_ID | 1 << T_ID;
constexpr uint32_t BUF = 0x12340;

class TwoChipsSim : public ::testing::Test, protected SimRig {
  protected:
    TwoChipsSim() {
        board(I, I_ID);
        board(T, T_ID);
    }
    // The target armed, the initiator selecting it with the given bytes.
    void select(uint8_t command, std::initializer_list<uint8_t> bytes) {
        cmd(T, CMD_ENABLE_SEL);
        cmd(I, CMD_FLUSH_FIFO);
        fifo_in(I, bytes);
        wr(I, REG_DEST_ID, T_ID);
        cmd(I, command);
    }
    // A Read(6) of one block from BUF of the target's memory to BUF of the
    // initiator's: the target chip sends it by DMA, the initiator's channel
    // and count are set for its transfer.
    void start_read() {
        select(CMD_SELECT, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
        ASSERT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
        cmd(T, CMD_FLUSH_FIFO);
        dma(T, BUF, 512, false);
        load_count(T, 512);
        cmd(T, CMD_NOP);
        cmd(T, CMD_DMA | CMD_SEND_DATA);
        ASSERT_TRUE(Is(snap(I), 0x81, 0x18, 4));
        dma(I, BUF, 512, true);
        load_count(I, 512);
    }
    // The target ends the command with status and command complete; the
    // initiator takes both and frees the bus.
    void terminate(uint8_t status_byte) {
        cmd(T, CMD_FLUSH_FIFO);
        fifo_in(T, {status_byte, 0x00});
        cmd(T, CMD_TERMINATE_SEQ);
        ASSERT_TRUE(Is(snap(I), 0x93, 0x10)) << "initiator in status phase";
        cmd(I, CMD_DMA | CMD_NOP);
        cmd(I, CMD_INIT_CMD_COMPLETE);
        ASSERT_TRUE(Is(snap(I), 0x87, 0x08));
        EXPECT_EQ(fifo(I), (std::vector<uint8_t>{status_byte, 0x00}));
        EXPECT_LT(rd(T, REG_STATUS), STAT_INT) << "the target waits for the message byte's ACK";
        cmd(I, CMD_FLUSH_FIFO);
        cmd(I, CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(I), 0x80, 0x20));
        Snap t = snap(T);
        EXPECT_EQ(t.intr, 0x28);
        EXPECT_EQ(t.seq, 2);
        EXPECT_FALSE(s->bus.busy);
    }
};

struct SelCase {
    const char *name;
    uint8_t command; // CMD_SELECT or CMD_SELECT_ATN
    uint8_t opcode;  // first command byte
    uint8_t len;     // command bytes the initiator sends
    bool valid;      // a command group the chip accepts
};

class TwoChipsSelectSim : public TwoChipsSim, public ::testing::WithParamInterface<SelCase> {};

// The target's FIFO after a selection: bus ID byte, identify (0x80 made up
// without ATN), command block.
TEST_P(TwoChipsSelectSim, TargetSeesIdIdentifyAndCommandBlock) {
    const SelCase &c = GetParam();
    bool atn = c.command == CMD_SELECT_ATN;
    cmd(T, CMD_ENABLE_SEL);
    EXPECT_LT(rd(T, REG_STATUS), STAT_INT) << "enabling alone does not interrupt";
    cmd(I, CMD_FLUSH_FIFO);
    if (atn) wr(I, REG_FIFO, 0xC0);
    std::vector<uint8_t> cdb(c.len);
    cdb[0] = c.opcode;
    for (uint8_t i = 1; i < c.len; i++)
        cdb[i] = uint8_t(0x10 + i);
    for (uint8_t b : cdb)
        wr(I, REG_FIFO, b);
    wr(I, REG_DEST_ID, T_ID);
    cmd(I, c.command);

    Snap t = snap(T);
    EXPECT_TRUE(Is(t, 0x82 | (c.valid ? 0x08 : 0), atn ? 0x0A : 0x09, 2));
    std::vector<uint8_t> want = {BUS_ID_BYTE, uint8_t(atn ? 0xC0 : 0x80)};
    want.insert(want.end(), cdb.begin(), cdb.end());
    EXPECT_EQ(t.flags, want.size());
    EXPECT_EQ(fifo(T), want);
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT) << "the initiator waits for the target's next phase";
    EXPECT_TRUE(s->bus.busy);
    EXPECT_EQ(s->bus.init, I);
    EXPECT_EQ(s->bus.targ, T);
}

INSTANTIATE_TEST_SUITE_P(SimTwoChips, TwoChipsSelectSim,
                         ::testing::Values(SelCase{"Group0", CMD_SELECT, 0x08, 6, true},
                                           SelCase{"Group0Atn", CMD_SELECT_ATN, 0x0A, 6, true},
                                           SelCase{"Group1", CMD_SELECT, 0x28, 10, true},
                                           SelCase{"Group1Atn", CMD_SELECT_ATN, 0x2A, 10, true},
                                           SelCase{"Group2", CMD_SELECT, 0x40, 10, false},
                                           SelCase{"Group3", CMD_SELECT, 0x60, 6, false},
                                           SelCase{"Group4Atn", CMD_SELECT_ATN, 0x80, 6, false},
                                           SelCase{"Group5", CMD_SELECT, 0xA8, 12, true},
                                           SelCase{"Group6", CMD_SELECT, 0xC0, 6, true}),
                         [](const ::testing::TestParamInfo<SelCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(TwoChipsSim, UnarmedTargetIsNotSelected) {
    // Present but not enabled: the selection waits, then the target's
    // program arms it and the selection goes through.
    cmd(I, CMD_FLUSH_FIFO);
    fifo_in(I, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    wr(I, REG_DEST_ID, T_ID);
    cmd(I, CMD_SELECT);
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT);
    EXPECT_FALSE(s->bus.busy);
    cmd(T, CMD_ENABLE_SEL);
    EXPECT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
}

// A short time-out (register 1: about 1.6 ms) does not cut short the real
// time a target's program may take to be scheduled and arm its chip: the
// initiator keeps polling meanwhile, and the selection is answered.
TEST_F(TwoChipsSim, ShortTimeOutStillWaitsForTheTargetsProgram) {
    wr(I, REG_TIMEOUT, 1);
    cmd(I, CMD_FLUSH_FIFO);
    fifo_in(I, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    wr(I, REG_DEST_ID, T_ID);
    cmd(I, CMD_SELECT);
    for (int polls = 0; polls < 20; polls++) {
        usleep(1000);
        EXPECT_LT(rd(I, REG_STATUS), STAT_INT);
    }
    cmd(T, CMD_ENABLE_SEL);
    EXPECT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
}

// Never armed: the selection waits (in real time) for the target's program
// up to the time-out, then times out as on a bus where nobody answered.
TEST_F(TwoChipsSim, UnarmedTargetTimesOut) {
    cmd(I, CMD_FLUSH_FIFO);
    fifo_in(I, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    wr(I, REG_DEST_ID, T_ID);
    uint64_t before = s->bus_ns;
    cmd(I, CMD_SELECT);
    for (int polls = 0; polls < 3000 && rd(I, REG_STATUS) < STAT_INT; polls++)
        usleep(1000);
    ASSERT_TRUE(Is(snap(I), 0x80, 0x20));
    EXPECT_GE(s->bus_ns - before, 250000000u);
    EXPECT_FALSE(s->bus.busy);
    EXPECT_LT(rd(T, REG_STATUS), STAT_INT);
}

// Read: the target sends a block from its memory with DMA; Write: it
// receives one into its memory. Then status and message end the command.
TEST_F(TwoChipsSim, BlockMovesBothWaysByDma) {
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 29 + 3);
    memcpy(s->mem[T] + BUF, block.data(), 512);
    memset(s->mem[I] + BUF, 0xEE, 1024);

    start_read();
    if (HasFatalFailure()) return;
    cmd(I, CMD_DMA | CMD_TRANSFER_INFO);
    Snap t = snap(T);
    EXPECT_EQ(t.status & 0xF8, 0x90) << std::hex << int(t.status);
    EXPECT_EQ(t.intr, 0x08);
    EXPECT_EQ(count(T), 0);
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT) << "the initiator waits for the next phase";
    EXPECT_EQ(count(I), 0);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[I] + BUF, s->mem[I] + BUF + 512), block);
    EXPECT_EQ(s->mem[I][BUF + 512], 0xEE);
    terminate(0x00);
    if (HasFatalFailure()) return;

    // Write(6): the block comes back into another place of the target's memory.
    for (auto &b : block)
        b = uint8_t(~b);
    memcpy(s->mem[I] + BUF, block.data(), 512);
    memset(s->mem[T] + BUF + 0x1000, 0xEE, 1024);
    select(CMD_SELECT, {0x0A, 0x00, 0x00, 0x00, 0x01, 0x00});
    t = snap(T);
    // Count zero of the last send stays until the next DMA command loads the counter.
    ASSERT_TRUE(Is(Snap{uint8_t(t.status & 0xEF), t.seq, t.intr, t.flags}, 0x8A, 0x09, 2));
    cmd(T, CMD_FLUSH_FIFO);
    dma(T, BUF + 0x1000, 512, true);
    load_count(T, 512);
    cmd(T, CMD_NOP);
    cmd(T, CMD_DMA | CMD_RECEIVE_DATA);
    ASSERT_TRUE(Is(snap(I), 0x80, 0x18, 4));
    dma(I, BUF, 512, false);
    load_count(I, 512);
    cmd(I, CMD_DMA | CMD_TRANSFER_INFO);
    t = snap(T);
    EXPECT_EQ(t.status & 0xF8, 0x90) << std::hex << int(t.status);
    EXPECT_EQ(t.intr, 0x08);
    EXPECT_EQ(count(T), 0);
    EXPECT_EQ(std::vector<uint8_t>(s->mem[T] + BUF + 0x1000, s->mem[T] + BUF + 0x1200), block);
    EXPECT_EQ(s->mem[T][BUF + 0x1200], 0xEE);
    terminate(0x00);
}

TEST_F(TwoChipsSim, TerminateWithoutDataCarriesTheStatusByte) {
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
    cmd(T, CMD_FLUSH_FIFO);
    fifo_in(T, {0x02, 0x00});
    cmd(T, CMD_TERMINATE_SEQ);
    ASSERT_TRUE(Is(snap(I), 0x83, 0x18, 4));
    cmd(I, CMD_INIT_CMD_COMPLETE);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x08));
    EXPECT_EQ(fifo(I), (std::vector<uint8_t>{0x02, 0x00}));
    cmd(I, CMD_MSG_ACCEPTED);
    ASSERT_TRUE(Is(snap(I), 0x80, 0x20));
    Snap t = snap(T);
    EXPECT_EQ(t.intr, 0x28);
    EXPECT_EQ(t.seq, 2);
}

// Disconnect sequence with Save Data Pointers and Disconnect, then the
// target reselects; the reselection waits until the initiator enables it.
TEST_F(TwoChipsSim, ReselectWaitsForTheInitiatorToEnable) {
    select(CMD_SELECT_ATN, {0xC0, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(T), 0x8A, 0x0A, 2));
    cmd(T, CMD_FLUSH_FIFO);
    fifo_in(T, {0x02, 0x04});
    cmd(T, CMD_DISCONNECT_SEQ);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x18, 4));
    cmd(I, CMD_TRANSFER_INFO);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x08));
    EXPECT_EQ(rd(I, REG_FIFO), 0x02);
    cmd(I, CMD_MSG_ACCEPTED);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x10));
    cmd(I, CMD_TRANSFER_INFO);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x08));
    EXPECT_EQ(rd(I, REG_FIFO), 0x04);
    cmd(I, CMD_MSG_ACCEPTED);
    ASSERT_TRUE(Is(snap(I), 0x80, 0x20));
    Snap t = snap(T);
    EXPECT_EQ(t.intr, 0x28);
    EXPECT_EQ(t.seq, 2);
    EXPECT_FALSE(s->bus.busy);

    cmd(T, CMD_FLUSH_FIFO);
    wr(T, REG_FIFO, 0x80);
    wr(T, REG_DEST_ID, I_ID);
    cmd(T, CMD_RESELECT);
    EXPECT_LT(rd(T, REG_STATUS), STAT_INT) << "reselection before the initiator is enabled";
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT);
    EXPECT_FALSE(s->bus.busy);

    cmd(I, CMD_ENABLE_SEL);
    ASSERT_TRUE(Is(snap(I), 0x87, 0x0C));
    EXPECT_EQ(fifo(I), (std::vector<uint8_t>{BUS_ID_BYTE, 0x80}));
    EXPECT_LT(rd(T, REG_STATUS), STAT_INT) << "the identify byte is not yet acknowledged";
    cmd(I, CMD_MSG_ACCEPTED);
    t = snap(T);
    EXPECT_EQ(t.status & 0xEF, 0x87) << std::hex << int(t.status);
    EXPECT_EQ(t.intr, 0x08);
    EXPECT_TRUE(s->bus.busy);
    EXPECT_EQ(s->bus.init, I);
    EXPECT_EQ(s->bus.targ, T);
}

// Select with ATN and stop: the target chip stops in message out with ATN
// still up, receives the synchronous request and sends it back.
TEST_F(TwoChipsSim, SynchronousRequestToATargetChip) {
    const std::vector<uint8_t> sdtr = {0x01, 0x03, 0x01, 0x32, 0x08};
    select(CMD_SELECT_ATN_STOP, {0xC0, 0x01, 0x03, 0x01, 0x32, 0x08});
    Snap t = snap(T);
    ASSERT_TRUE(Is(t, 0x86, 0x12));
    EXPECT_EQ(fifo(T), (std::vector<uint8_t>{BUS_ID_BYTE, 0xC0}));
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT);

    cmd(T, CMD_RECEIVE_MSG);
    ASSERT_TRUE(Is(snap(I), 0x86, 0x18, 1));
    EXPECT_EQ(rd(I, REG_FIFO_FLAGS) & FIFO_FLAGS_COUNT, 5);
    cmd(I, CMD_TRANSFER_INFO);
    t = snap(T);
    EXPECT_EQ(t.status & 0xEF, 0x86) << std::hex << int(t.status);
    EXPECT_EQ(t.intr, 0x08);
    EXPECT_EQ(fifo(T), sdtr);
    EXPECT_FALSE(s->bus.atn);

    cmd(T, CMD_FLUSH_FIFO);
    for (uint8_t b : sdtr)
        wr(T, REG_FIFO, b);
    cmd(T, CMD_SEND_MSG);
    Snap i = snap(I);
    ASSERT_TRUE(Is(i, 0x87, 0x10));
    EXPECT_EQ(i.flags, 0);
    cmd(I, CMD_FLUSH_FIFO);
    for (size_t n = 0; n < sdtr.size(); n++) {
        cmd(I, CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(I), 0x87, 0x08)) << "reply byte " << n;
        cmd(I, CMD_MSG_ACCEPTED);
        if (n + 1 < sdtr.size()) {
            ASSERT_TRUE(Is(snap(I), 0x87, 0x10)) << "after reply byte " << n;
        }
    }
    EXPECT_EQ(fifo(I), sdtr);
    t = snap(T);
    EXPECT_EQ(t.status & 0xEF, 0x87) << std::hex << int(t.status);
    EXPECT_EQ(t.intr, 0x08);

    cmd(T, CMD_DISCONNECT);
    EXPECT_TRUE(Is(snap(I), 0x80, 0x20));
    EXPECT_FALSE(s->bus.busy);
}

TEST_F(TwoChipsSim, BusResetFromOneChipInterruptsTheOther) {
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
    (void)fifo(T);
    cmd(I, CMD_RESET_BUS);
    Snap t = snap(T);
    EXPECT_GE(t.status, STAT_INT);
    EXPECT_EQ(t.intr, 0x80);
    EXPECT_FALSE(s->bus.busy);
    EXPECT_EQ(s->bus.init, -1);
    EXPECT_EQ(s->bus.targ, -1);

    (void)snap(I); // its own reset interrupt

    // The other way round; afterwards a new selection goes through.
    cmd(T, CMD_RESET_BUS);
    Snap i = snap(I);
    EXPECT_GE(i.status, STAT_INT);
    EXPECT_EQ(i.intr, 0x80);
    (void)snap(T);
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
}

// A third board resets the bus after the initiator last looked at its
// Status Register: the selection it then writes is not started while the
// reset's interrupt is unread, so no target is selected behind the reset.
// Once the interrupt is read, the same selection written again goes out.
TEST_F(TwoChipsSim, SelectionWrittenBehindAnUnreadResetIsNotStarted) {
    constexpr int OTHER = 2;
    board(OTHER, 4);
    cmd(OTHER, CMD_RESET_BUS);
    (void)snap(OTHER);
    (void)snap(T);
    EXPECT_GE(rd(I, REG_STATUS), STAT_INT) << "the reset's interrupt, not yet read";
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(s->bus.busy) << "a selection went out behind the reset";
    EXPECT_LT(rd(T, REG_STATUS), STAT_INT) << "the target was selected";
    Snap i = snap(I);
    EXPECT_EQ(i.intr, 0x80) << "the reset's interrupt stays as it was";
    EXPECT_LT(rd(I, REG_STATUS), STAT_INT) << "nothing behind it";

    cmd(I, CMD_FLUSH_FIFO);
    fifo_in(I, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    cmd(I, CMD_SELECT);
    EXPECT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
    EXPECT_EQ(s->bus.init, I);
    EXPECT_EQ(s->bus.targ, T);
}

// Two chips at one ID, both armed: neither may look cleanly selected to the
// initiator.
TEST_F(TwoChipsSim, TwoTargetsAtOneIdAreNotACleanAnswer) {
    board(2, T_ID);
    cmd(2, CMD_ENABLE_SEL);
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    Snap i = snap(I);
    EXPECT_GE(i.status, STAT_INT);
    EXPECT_NE(i.status & (STAT_GROSS_ERR | STAT_PARITY_ERR), 0) << std::hex << int(i.status);
    EXPECT_FALSE(i.intr == 0x18 && i.seq == 4) << "looks like a complete selection";
}

// A third board at the target's ID that is present but not armed takes no
// part: only the armed one answers, and the selection is clean.
TEST_F(TwoChipsSim, UnarmedBoardAtTheSameIdDoesNotAnswer) {
    board(2, T_ID);
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(Is(snap(T), 0x8A, 0x09, 2));
    EXPECT_LT(rd(2, REG_STATUS), STAT_INT) << "the unarmed board saw nothing";
    EXPECT_EQ(s->bus.targ, T);
}

struct ArbCase {
    const char *name;
    uint8_t a, b, peer; // SCSI IDs of the three that arbitrate at once
    const char *winner; // "a", "b" or "peer"
};

class ArbitrationSim : public ::testing::TestWithParam<ArbCase>, protected SimRig {};

// Two boards select and the peer reselects while the bus is held; when it
// goes free all three arbitrate at once, each with its ID's bit on the data
// lines, and the highest ID wins whatever its slot. The trace shows the
// arbitrating IDs, then the winner's selection with both IDs.
TEST_P(ArbitrationSim, HighestIdWins) {
    const ArbCase &c = GetParam();
    enum { H, G, C, A, B, T, P }; // slots: holder, its target, peer's initiator, ...
    board(H, 7);
    board(G, 1);
    board(C, 3);
    board(A, c.a);
    board(B, c.b);
    board(T, 0);
    s->slot[P].kind = SLOT_PEER;
    peer_init(s->slot[P].peer, c.peer, 512);

    // C's Read with disconnection; H's selection of G waits for the bus
    // meanwhile. When the peer frees the bus to disconnect, H's ID beats
    // the peer's: H holds the bus with G, and the peer waits to reselect.
    cmd(C, CMD_FLUSH_FIFO);
    fifo_in(C, {0xC0, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00});
    wr(C, REG_DEST_ID, c.peer);
    cmd(C, CMD_SELECT_ATN);
    ASSERT_TRUE(Is(snap(C), 0x87, 0x18, 4));
    cmd(G, CMD_ENABLE_SEL);
    fifo_in(H, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    wr(H, REG_DEST_ID, 1);
    cmd(H, CMD_SELECT);
    for (int msg = 0; msg < 2; msg++) {
        cmd(C, CMD_TRANSFER_INFO);
        ASSERT_TRUE(Is(snap(C), 0x87, 0x08));
        cmd(C, CMD_MSG_ACCEPTED);
        (void)snap(C);
    }
    ASSERT_TRUE(Is(snap(G), 0x8A, 0x09, 2));
    ASSERT_EQ(s->bus.init, H);
    cmd(C, CMD_ENABLE_SEL);
    cmd(T, CMD_ENABLE_SEL);
    for (int k : {A, B}) {
        fifo_in(k, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        wr(k, REG_DEST_ID, 0);
        cmd(k, CMD_SELECT);
    }
    EXPECT_EQ(s->bus.init, H) << "nobody takes a busy bus";

    const std::string path = temp_path("arbitration.vcd");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(trace_open(fd, path.c_str()));
    trace_attach(*s, H); // traced as by the holder's program
    uint64_t before = s->bus_ns;
    cmd(G, CMD_DISCONNECT); // the bus goes free: all three arbitrate
    ASSERT_TRUE(trace_close());

    const std::string w = c.winner;
    int init = w == "a" ? A : w == "b" ? B : C;
    int targ = w == "peer" ? P : T;
    EXPECT_EQ(s->bus.init, init);
    EXPECT_EQ(s->bus.targ, targ);
    EXPECT_EQ(s->bus.arb_ids, uint8_t(1 << c.a | 1 << c.b | 1 << c.peer));
    EXPECT_GE(s->bus_ns - before, ARBITRATION_WON_NS + SELECTION_NS);
    for (int k : {A, B}) {
        bool won = (k == A && w == "a") || (k == B && w == "b");
        EXPECT_EQ(bool(s->slot[k].chip.pending_sel), !won) << "a loser waits for the bus";
    }

    int win_id = w == "a" ? c.a : w == "b" ? c.b : c.peer;
    std::vector<uint8_t> ids = {c.a, c.b, c.peer};
    std::sort(ids.begin(), ids.end());
    std::string arb = "Arbitration: IDs " + std::to_string(ids[0]) + ", " + std::to_string(ids[1]) +
                      ", " + std::to_string(ids[2]) + ", ID " + std::to_string(win_id) + " wins";
    std::string sel =
        w == "peer" ? "Reselection: target " + std::to_string(c.peer) + ", initiator 3"
                    : "Selection: initiator " + std::to_string(win_id) + ", target 0, without ATN";
    std::vector<std::string> lines = scsi_decode(path);
    unlink(path.c_str());
    EXPECT_TRUE(lines_in_order(lines, {arb, sel})) << joined(lines);
    EXPECT_TRUE(warnings_in(lines).empty()) << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(TwoChips, ArbitrationSim,
                         ::testing::Values(ArbCase{"PeerHighest", 2, 4, 6, "peer"},
                                           ArbCase{"FirstBoardHighest", 6, 4, 2, "a"},
                                           ArbCase{"SecondBoardHighest", 2, 6, 5, "b"}),
                         [](const ::testing::TestParamInfo<ArbCase> &i) {
                             return std::string(i.param.name);
                         });

// The winner of an arbitration holds SEL until its selection ends: while it
// waits for a target whose program has not armed its chip yet, nobody else
// takes the bus, neither a lower ID nor a higher one that asks later. Once
// the winner is answered and done, the others arbitrate.
TEST(ArbitrationHoldSim, WaitingSelectionHoldsTheBusUntilItEnds) {
    SimRig r;
    enum {
        W,
        U,
        L,
        H,
        T
    }; // slots: the winner, its unarmed target, a lower and a higher ID, theirs
    r.board(W, 5);
    r.board(U, 1);
    r.board(L, 3);
    r.board(H, 7);
    r.board(T, 0);
    r.cmd(T, CMD_ENABLE_SEL);
    auto select = [&](int k, uint8_t id) {
        r.fifo_in(k, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        r.wr(k, REG_DEST_ID, id);
        r.cmd(k, CMD_SELECT);
    };
    select(W, 1); // U is not armed: W waits, holding SEL
    EXPECT_TRUE(r.s->waiting);
    select(L, 0);
    select(H, 0);
    for (int polls = 0; polls < 5; polls++)
        for (int k : {W, L, H})
            EXPECT_LT(r.rd(k, REG_STATUS), STAT_INT) << "slot " << k;
    EXPECT_FALSE(r.s->bus.busy) << "nobody else took the bus";
    EXPECT_TRUE(r.s->slot[L].chip.pending_sel);
    EXPECT_TRUE(r.s->slot[H].chip.pending_sel);

    r.cmd(U, CMD_ENABLE_SEL); // U's program arms its chip: W's selection is answered
    EXPECT_TRUE(Is(r.snap(U), 0x8A, 0x09, 2));
    EXPECT_EQ(r.s->bus.init, W);
    EXPECT_EQ(r.s->bus.targ, U);
    r.cmd(U, CMD_DISCONNECT); // the bus free: H (7) beats L (3)
    EXPECT_EQ(r.s->bus.init, H);
    EXPECT_EQ(r.s->bus.targ, T);
    EXPECT_TRUE(r.s->slot[L].chip.pending_sel) << "the lower ID waits for the bus";
}

} // namespace

namespace {

// A Read(6) served by the target chip with each end's synchronous registers
// set as given: what each chip reports comes out of the REQs and ACKs.
struct SyncChipsCase {
    const char *name;
    uint8_t t_period, t_offset, i_period, i_offset;
    uint8_t i_status, i_intr; // the initiator's data step
    uint16_t i_count;         // its transfer count after it
    uint16_t byte_ns;         // the pace of a block that moves whole
};

// What both chips show after the initiator's data step.
struct SyncChipsResult {
    Snap init, targ;
    uint16_t init_count, targ_count;
    uint64_t bus_ns;
    std::vector<uint8_t> memory;
};

class TwoChipsSyncSim : public TwoChipsSim, public ::testing::WithParamInterface<SyncChipsCase> {
  protected:
    // The Read, on a fresh bus, traced (REQs and ACKs one at a time) or not
    // (where it can, in one step).
    SyncChipsResult read(bool traced) {
        const SyncChipsCase &c = GetParam();
        memset(static_cast<void *>(s.get()), 0, offsetof(Sim, mem));
        s->bus.init = s->bus.targ = -1;
        board(I, I_ID);
        board(T, T_ID);
        s->tracers = traced ? 1 : 0;
        for (size_t i = 0; i < 512; i++)
            s->mem[T][BUF + i] = uint8_t(i * 7 + 1);
        memset(s->mem[I] + BUF, 0xEE, 1024);
        wr(T, REG_SYNC_PERIOD, c.t_period);
        wr(T, REG_SYNC_OFFSET, c.t_offset);
        wr(I, REG_SYNC_PERIOD, c.i_period);
        wr(I, REG_SYNC_OFFSET, c.i_offset);
        start_read();
        uint64_t before = s->bus_ns;
        cmd(I, CMD_DMA | CMD_TRANSFER_INFO);
        SyncChipsResult r;
        r.bus_ns = s->bus_ns - before;
        r.init = snap(I);
        r.targ = snap(T);
        r.init_count = count(I);
        r.targ_count = count(T);
        r.memory.assign(s->mem[I] + BUF, s->mem[I] + BUF + 520);
        return r;
    }
};

TEST_P(TwoChipsSyncSim, ReadAtEachEndsSetting) {
    const SyncChipsCase &c = GetParam();
    SyncChipsResult r = read(false);
    if (c.i_status == 0) { // the whole block moved: the target's send is done
        EXPECT_LT(r.init.status, STAT_INT) << "the initiator waits for the next phase";
        EXPECT_EQ(r.targ.intr, INT_FC);
        EXPECT_EQ(r.targ_count, 0);
        for (size_t i = 0; i < 512; i++)
            ASSERT_EQ(r.memory[i], uint8_t(i * 7 + 1)) << i;
        // At the pace of the slower end (or of the handshake), the status
        // phase after it.
        EXPECT_GE(r.bus_ns, 511ull * c.byte_ns);
        EXPECT_LE(r.bus_ns, 512ull * c.byte_ns + TURNAROUND_NS);
    } else {
        EXPECT_TRUE(Is(r.init, c.i_status, c.i_intr));
    }
    EXPECT_EQ(r.init_count, c.i_count);
    // One REQ and ACK at a time, as when someone traces, the same.
    SyncChipsResult one = read(true);
    for (auto [a, b] : {std::pair{r.init, one.init}, std::pair{r.targ, one.targ}}) {
        EXPECT_TRUE(Is(a, b.status, b.intr, b.seq));
        EXPECT_EQ(a.flags, b.flags);
    }
    EXPECT_EQ(r.init_count, one.init_count);
    EXPECT_EQ(r.targ_count, one.targ_count);
    EXPECT_EQ(r.bus_ns, one.bus_ns);
    EXPECT_EQ(r.memory, one.memory);
}

INSTANTIATE_TEST_SUITE_P(
    SimTwoChips, TwoChipsSyncSim,
    ::testing::Values(SyncChipsCase{"SameSetting", 5, 8, 5, 8, 0, 0, 0, 200},
                      // a target faster than the initiator's own period is still received
                      SyncChipsCase{"TargetFaster", 5, 15, 6, 15, 0, 0, 0, 240},
                      SyncChipsCase{"TargetSlower", 25, 1, 5, 1, 0, 0, 0, 1000},
                      // an offset above the initiator's is no overrun while the target does
                      // not outpace it: the initiator answers each REQ as it comes
                      SyncChipsCase{"OffsetAboveTheInitiators", 5, 15, 5, 8, 0, 0, 0, 200},
                      // outpacing it by one REQ in five, the target gets the initiator's
                      // offset and one more ahead: the REQ beyond overruns it
                      SyncChipsCase{"FasterWithOffsetAboveTheInitiators", 4, 15, 5, 8, 0xC1, 0x00,
                                    512 - 31, 0},
                      // one end asynchronous: each end acts on its own setting and the
                      // data move at the pace of the handshake
                      SyncChipsCase{"OnlyTheTargetSynchronous", 5, 8, 5, 0, 0, 0, 0, 200},
                      SyncChipsCase{"OnlyTheInitiatorSynchronous", 5, 0, 5, 8, 0, 0, 0, 210}),
    [](const ::testing::TestParamInfo<SyncChipsCase> &i) { return std::string(i.param.name); });

} // namespace
