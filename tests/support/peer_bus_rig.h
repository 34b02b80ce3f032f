// The simulated chip as initiator against the built-in peer on one bus, as
// the program drives them through its ports: the fixture of the tests that
// check each step of the bus sequences in the registers as the program reads
// them (status, sequence step, interrupt, FIFO flags).
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "sim/sim.h"
#include "tests/support/sim_rig.h"

constexpr int B = 0; // the board
constexpr int P = 1; // the peer
constexpr uint8_t MY_ID = 6, PEER_ID = 2;
constexpr uint32_t BUF = 0x12340; // an even physical address, as the data buffer
constexpr uint32_t BUF2 = 0x23000;

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

class PeerBusSim : public ::testing::Test, protected SimRig {
  protected:
    PeerBusSim() {
        board(B, MY_ID);
        s->slot[P].kind = SLOT_PEER;
        peer_init(peer(), PEER_ID, 512);
        memset(s->mem[B] + BUF, 0xEE, 0x2000);
    }

    // The rig's per-slot helpers for the one board, B.
    using SimRig::cmd;
    using SimRig::count;
    using SimRig::dma;
    using SimRig::fifo;
    using SimRig::load_count;
    using SimRig::rd;
    using SimRig::snap;
    using SimRig::wr;
    Peer &peer() { return s->slot[P].peer; }
    uint8_t rd(uint8_t reg) { return rd(B, reg); }
    void wr(uint8_t reg, uint8_t v) { wr(B, reg, v); }
    void cmd(uint8_t c) { cmd(B, c); }
    Snap snap() { return snap(B); }
    std::vector<uint8_t> fifo() { return fifo(B); }
    uint16_t count() { return count(B); }
    void load_count(uint16_t n) { load_count(B, n); }
    void dma(uint32_t phys, uint16_t bytes, bool to_memory) { dma(B, phys, bytes, to_memory); }
    // Flush, the message and command bytes into the FIFO, then the selection.
    void select(uint8_t command, std::initializer_list<uint8_t> bytes, uint8_t id = PEER_ID) {
        cmd(CMD_FLUSH_FIFO);
        fifo_in(B, bytes);
        wr(REG_DEST_ID, id);
        cmd(command);
    }
    void transfer(uint16_t n) {
        load_count(n);
        cmd(CMD_DMA | CMD_TRANSFER_INFO);
    }
    // Initiator command complete, then message accepted and bus free.
    void complete(uint8_t status_byte) {
        cmd(CMD_INIT_CMD_COMPLETE);
        ASSERT_TRUE(Is(snap(), 0x87, 0x08));
        EXPECT_EQ(fifo(), (std::vector<uint8_t>{status_byte, 0x00}));
        cmd(CMD_FLUSH_FIFO);
        cmd(CMD_MSG_ACCEPTED);
        ASSERT_TRUE(Is(snap(), 0x80, 0x20));
        EXPECT_FALSE(s->bus.busy);
    }
    // One block's data phase by DMA to its end in the status phase, then the
    // status byte and command complete.
    void block_then_complete(uint32_t phys, bool in, uint8_t status_byte = 0x00) {
        dma(phys, 512, in);
        transfer(512);
        ASSERT_TRUE(Is(snap(), 0x93, 0x10));
        EXPECT_EQ(count(), 0);
        cmd(CMD_DMA | CMD_NOP);
        complete(status_byte);
    }
    // A Read or Write of one block without disconnection, checked step by step.
    void data_command(std::initializer_list<uint8_t> cdb, bool in, uint32_t phys) {
        select(CMD_SELECT, cdb);
        ASSERT_TRUE(Is(snap(), in ? 0x81 : 0x80, 0x18, 4));
        block_then_complete(phys, in);
    }
    void write_block(uint8_t lba, const std::vector<uint8_t> &data) {
        memcpy(s->mem[B] + BUF2, data.data(), data.size());
        data_command({0x0A, 0x00, 0x00, lba, 0x01, 0x00}, false, BUF2);
    }
    void test_unit_ready() {
        select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        ASSERT_TRUE(Is(snap(), 0x83, 0x18, 4));
        complete(0x00);
    }
    // Synchronous transfer request after the identify byte, up to the
    // command phase; leaves the reply in *reply.
    void negotiate(uint8_t factor, uint8_t offset, std::vector<uint8_t> *reply) {
        select(CMD_SELECT_ATN_STOP, {0xC0, 0x01, 0x03, 0x01, factor, offset});
        Snap st = snap();
        ASSERT_TRUE(Is(st, 0x86, 0x18, 1));
        EXPECT_EQ(st.flags, 5);
        cmd(CMD_TRANSFER_INFO);
        st = snap();
        ASSERT_TRUE(Is(st, 0x87, 0x10));
        EXPECT_EQ(st.flags, 0);
        cmd(CMD_FLUSH_FIFO);
        for (int i = 0; i < 5; i++) {
            cmd(CMD_TRANSFER_INFO);
            ASSERT_TRUE(Is(snap(), 0x87, 0x08)) << "reply byte " << i;
            cmd(CMD_MSG_ACCEPTED);
            if (i < 4) {
                ASSERT_TRUE(Is(snap(), 0x87, 0x10)) << "after reply byte " << i;
            }
        }
        ASSERT_TRUE(Is(snap(), 0x82, 0x10)); // on to the command phase
        *reply = fifo();
    }
};
