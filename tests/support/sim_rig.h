// A rig for driving the simulated hardware directly, as the program does
// through its ports: one Sim with boards in its slots, each board's chip
// registers and DMA channel 5 reached by slot number.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <vector>

#include "sim/sim.h"

// What the program reads after an interrupt, in its order: status, sequence
// step, interrupt, FIFO flags.
struct Snap {
    uint8_t status, seq, intr, flags;
};

// Status and interrupt as expected, and the sequence step too unless seq < 0.
inline ::testing::AssertionResult Is(const Snap &g, int status, int intr, int seq = -1) {
    if (g.status == status && g.intr == intr && (seq < 0 || g.seq == seq))
        return ::testing::AssertionSuccess();
    std::ostringstream m;
    m << std::hex << "status " << int(g.status) << " interrupt " << int(g.intr) << " step "
      << int(g.seq) << " flags " << int(g.flags) << ", expected " << status << " / " << intr;
    if (seq >= 0) m << " step " << seq;
    return ::testing::AssertionFailure() << m.str();
}

class SimRig {
  public:
    // An empty bus: every slot free, nobody connected.
    SimRig() : s(std::make_unique<Sim>()) {
        memset(static_cast<void *>(s.get()), 0, offsetof(Sim, mem));
        s->bus.init = s->bus.targ = -1;
    }

    // A board in slot k, set up as the program does at start: SCSI ID and
    // parity checking, selection time-out, clock conversion.
    void board(int k, uint8_t id, bool parity = true) {
        s->slot[k].kind = SLOT_BOARD;
        chip_reset(s->slot[k].chip);
        dma_reset(s->slot[k].dma);
        wr(k, REG_CONFIG1, uint8_t(id | (parity ? CFG1_PARITY_CHECK : 0)));
        wr(k, REG_TIMEOUT, 153);
        wr(k, REG_CLOCK_CONV, 5);
    }

    uint8_t rd(int k, uint8_t reg) { return chip_read(*s, k, reg); }
    void wr(int k, uint8_t reg, uint8_t v) { chip_write(*s, k, reg, v); }
    void cmd(int k, uint8_t c) { wr(k, REG_COMMAND, c); }
    Snap snap(int k) {
        Snap n;
        n.status = rd(k, REG_STATUS);
        n.seq = rd(k, REG_SEQ_STEP) & 7;
        n.intr = rd(k, REG_INTERRUPT);
        n.flags = rd(k, REG_FIFO_FLAGS) & FIFO_FLAGS_COUNT;
        return n;
    }
    // Everything in the FIFO, emptying it.
    std::vector<uint8_t> fifo(int k) {
        std::vector<uint8_t> v(rd(k, REG_FIFO_FLAGS) & FIFO_FLAGS_COUNT);
        for (auto &b : v)
            b = rd(k, REG_FIFO);
        return v;
    }
    void fifo_in(int k, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            wr(k, REG_FIFO, b);
    }
    // The current transfer count, high byte read first.
    uint16_t count(int k) {
        uint8_t hi = rd(k, REG_COUNT_HI);
        uint8_t lo = rd(k, REG_COUNT_LO);
        return uint16_t(hi << 8 | lo);
    }
    // The start count, low byte then high.
    void load_count(int k, uint16_t n) {
        wr(k, REG_COUNT_LO, uint8_t(n));
        wr(k, REG_COUNT_HI, uint8_t(n >> 8));
    }
    // Channel 5 as the program sets it up: word count bytes / 2, single mode.
    void dma(int k, uint32_t phys, uint16_t bytes, bool to_memory) {
        Dma8237 &d = s->slot[k].dma;
        dma_write_port(d, 0xD2, 0x01);
        dma_write_port(d, 0xD4, 0x95);
        dma_write_port(d, 0xD8, 0x00);
        dma_write_port(d, 0xC4, uint8_t(phys >> 1));
        dma_write_port(d, 0xC4, uint8_t(phys >> 9));
        dma_write_port(d, 0x8B, uint8_t(phys >> 16));
        dma_write_port(d, 0xD8, 0x00);
        dma_write_port(d, 0xC6, uint8_t(bytes / 2));
        dma_write_port(d, 0xC6, uint8_t((bytes / 2) >> 8));
        dma_write_port(d, 0xD6, to_memory ? 0x45 : 0x49);
        dma_write_port(d, 0xD4, 0x01);
    }

    std::unique_ptr<Sim> s;
};
