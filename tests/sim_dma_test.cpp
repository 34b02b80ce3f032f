// The simulated 8237, channel 5, driven through its ports the way a PC
// program programs it and by the chip's word requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/dma8237.h"

namespace {

constexpr uint32_t MEM_SIZE = 1u << 20;

class DmaSim : public ::testing::Test {
  protected:
    void SetUp() override { dma_reset(d); }
    void out(uint16_t port, uint8_t v) { dma_write_port(d, port, v); }
    // Channel 5 set up as the program does it: mask, address and page,
    // word count, mode, unmask.
    void program(uint16_t word_addr, uint8_t page, uint16_t count, uint8_t mode) {
        out(0xD4, 0x95);
        out(0xD8, 0x00);
        out(0xC4, uint8_t(word_addr));
        out(0xC4, uint8_t(word_addr >> 8));
        out(0x8B, page);
        out(0xD8, 0x00);
        out(0xC6, uint8_t(count));
        out(0xC6, uint8_t(count >> 8));
        out(0xD6, mode);
        out(0xD4, 0x01);
    }
    Dma8237 d{};
    std::vector<uint8_t> mem = std::vector<uint8_t>(MEM_SIZE);
};

struct AddrCase {
    uint16_t word_addr;
    uint8_t page;
    uint32_t phys;
};

class DmaAddressSim : public DmaSim, public ::testing::WithParamInterface<AddrCase> {};

// A 16-bit channel: the page register's bit 0 is not an address bit; the word
// address supplies physical bits 1-16.
TEST_P(DmaAddressSim, PhysicalAddressFromPageAndWordAddress) {
    const AddrCase &c = GetParam();
    program(c.word_addr, c.page, 0, 0x45);
    EXPECT_EQ(dma_phys(d), c.phys);
    ASSERT_TRUE(dma_to_memory(d, mem.data(), 0xBEEF));
    EXPECT_EQ(mem[c.phys], 0xEF);
    EXPECT_EQ(mem[c.phys + 1], 0xBE);
}

INSTANTIATE_TEST_SUITE_P(
    Sim8237, DmaAddressSim,
    ::testing::Values(AddrCase{0x0000, 0x00, 0x00000}, AddrCase{0x1234, 0x00, 0x02468},
                      AddrCase{0x8000, 0x02, 0x30000}, AddrCase{0x8000, 0x03, 0x30000},
                      AddrCase{0x0001, 0x05, 0x40002}, AddrCase{0xFFFF, 0x0E, 0xFFFFE},
                      AddrCase{0xFFFF, 0x0F, 0xFFFFE}));

TEST_F(DmaSim, FlipFlopOrdersLowThenHighAndIsClearedByD8) {
    // A stray single write leaves the flip-flop on the high byte ...
    out(0xD8, 0x00);
    out(0xC4, 0x77);
    // ... until it is cleared; then low and high land where they belong.
    out(0xD8, 0x00);
    out(0xC4, 0x34);
    out(0xC4, 0x12);
    out(0x8B, 0x00);
    EXPECT_EQ(dma_phys(d), 0x2468u);

    // Address and count share the flip-flop: after the two address bytes it
    // is back on the low byte, so the count may follow without a clear.
    out(0xC6, 0x02);
    out(0xC6, 0x00);
    out(0xD6, 0x45);
    out(0xD4, 0x01);
    EXPECT_EQ(dma_words_left(d, true), 3u);

    // Without the clear, a pair meant as 0x1234 that follows one stray byte
    // lands swapped.
    out(0xD8, 0x00);
    out(0xC4, 0x00); // stray
    out(0xC4, 0x34);
    out(0xC4, 0x12);
    EXPECT_EQ(dma_phys(d), uint32_t(0x3412) << 1);
}

struct CountCase {
    uint16_t count;
    bool to_memory;
};

class DmaCountSim : public DmaSim, public ::testing::WithParamInterface<CountCase> {};

// Count n moves n + 1 words, then terminal count masks the channel.
TEST_P(DmaCountSim, MovesCountPlusOneWordsThenMasks) {
    const CountCase &c = GetParam();
    const uint32_t base = 0x20000;
    program(uint16_t((base >> 1) & 0xFFFF), uint8_t(base >> 16), c.count,
            c.to_memory ? 0x45 : 0x49);
    for (uint32_t i = 0; i < 2u * (c.count + 2u); i++)
        mem[base + i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(dma_words_left(d, c.to_memory), uint32_t(c.count) + 1);

    uint32_t moved = 0;
    for (uint32_t i = 0; i < uint32_t(c.count) + 5; i++) {
        bool ok;
        if (c.to_memory) {
            ok = dma_to_memory(d, mem.data(), uint16_t(0xA500 + i));
        } else {
            uint16_t w = 0;
            ok = dma_to_device(d, mem.data(), &w);
            if (ok) {
                EXPECT_EQ(w, uint16_t(mem[base + 2 * i] | mem[base + 2 * i + 1] << 8))
                    << "word " << i;
            }
        }
        if (!ok) break;
        moved++;
    }
    EXPECT_EQ(moved, uint32_t(c.count) + 1);
    EXPECT_EQ(dma_words_left(d, c.to_memory), 0u);
    EXPECT_TRUE(d.masked);
    if (c.to_memory) {
        for (uint32_t i = 0; i < moved; i++)
            EXPECT_EQ(mem[base + 2 * i], uint8_t(0xA500 + i)) << "word " << i;
        // The word after the last one is untouched.
        EXPECT_EQ(mem[base + 2 * moved], uint8_t(2 * moved * 7 + 1));
    }

    // Unmasking alone does not restart a channel at terminal count; a new
    // count does.
    out(0xD4, 0x01);
    EXPECT_EQ(dma_words_left(d, c.to_memory), 0u);
    out(0xD8, 0x00);
    out(0xC6, 0x00);
    out(0xC6, 0x00);
    EXPECT_EQ(dma_words_left(d, c.to_memory), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sim8237, DmaCountSim,
                         ::testing::Values(CountCase{0, true}, CountCase{3, true},
                                           CountCase{255, true}, CountCase{0, false},
                                           CountCase{256, false}));

struct RefuseCase {
    const char *name;
    uint8_t mode;
    bool unmask;
    bool to_memory;
};

class DmaRefusesSim : public DmaSim, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(DmaRefusesSim, MovesNothing) {
    const RefuseCase &c = GetParam();
    program(0x0100, 0x00, 7, c.mode);
    if (!c.unmask) out(0xD4, 0x05);
    mem[0x200] = 0x11;
    mem[0x201] = 0x22;
    uint32_t before = dma_phys(d);
    EXPECT_EQ(dma_words_left(d, c.to_memory), 0u);
    if (c.to_memory) {
        EXPECT_FALSE(dma_to_memory(d, mem.data(), 0xFFFF));
        EXPECT_EQ(mem[0x200], 0x11);
        EXPECT_EQ(mem[0x201], 0x22);
    } else {
        uint16_t w = 0x5A5A;
        EXPECT_FALSE(dma_to_device(d, mem.data(), &w));
    }
    EXPECT_EQ(dma_phys(d), before); // the address did not advance
}

INSTANTIATE_TEST_SUITE_P(Sim8237, DmaRefusesSim,
                         ::testing::Values(RefuseCase{"MaskedWrite", 0x45, false, true},
                                           RefuseCase{"MaskedRead", 0x49, false, false},
                                           RefuseCase{"ReadModeAskedToWrite", 0x49, true, true},
                                           RefuseCase{"WriteModeAskedToRead", 0x45, true, false}),
                         [](const ::testing::TestParamInfo<RefuseCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(DmaSim, ResetLeavesTheChannelMasked) {
    program(0x0100, 0x00, 7, 0x45);
    dma_reset(d);
    EXPECT_FALSE(dma_to_memory(d, mem.data(), 1));
    EXPECT_EQ(dma_words_left(d, true), 0u);
}

TEST_F(DmaSim, MaskAndModeForOtherChannelsAreIgnored) {
    program(0x0100, 0x00, 7, 0x45);
    out(0xD4, 0x06); // mask channel 6
    out(0xD6, 0x4A); // mode for channel 6
    EXPECT_EQ(dma_words_left(d, true), 8u);
    EXPECT_TRUE(dma_to_memory(d, mem.data(), 1));
}

// The word address wraps inside its 128 KB page; block moves agree with
// word-at-a-time moves there.
TEST_F(DmaSim, WordAddressWrapsInsideThePage) {
    program(0xFFFE, 0x02, 3, 0x45);
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    dma_bulk_to_memory(d, mem.data(), src, 4);
    EXPECT_EQ(mem[0x3FFFC], 1);
    EXPECT_EQ(mem[0x3FFFF], 4);
    EXPECT_EQ(mem[0x20000], 5);
    EXPECT_EQ(mem[0x20003], 8);
    EXPECT_EQ(mem[0x40000], 0); // not into the next page
    EXPECT_EQ(dma_words_left(d, true), 0u);

    std::vector<uint8_t> single(MEM_SIZE);
    program(0xFFFE, 0x02, 3, 0x45);
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(dma_to_memory(d, single.data(), uint16_t(src[2 * i] | src[2 * i + 1] << 8)));
    EXPECT_EQ(single, mem);

    uint8_t back[8] = {};
    program(0xFFFE, 0x02, 3, 0x49);
    dma_bulk_to_device(d, mem.data(), back, 4);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(src, src + 8));
}

} // namespace
