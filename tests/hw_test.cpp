// Controller initialisation and the host DMA channel, checked at the ports.
#include <cstring>
#include <gtest/gtest.h>
#include "hw/v14.h"
#include "platform/console.h"
#include "tests/support/scripted_ports.h"

namespace {

using Log = std::vector<PortAccess>;

PortAccess W(uint16_t port, uint8_t value) {
    return {true, port, value};
}

PortAccess R(uint16_t port, uint8_t value) {
    return {false, port, value};
}

// initV14's accesses for the given values, in order: the agreement's period
// and offset, then Config 3 read (as the scripted port reads it) and written
// back with the burst bits.
Log init_v14_writes(uint8_t clock, uint8_t config1, uint8_t tid, uint8_t timeout, uint8_t period,
                    uint8_t offset, uint8_t config3_read = 0x00, uint8_t config3 = 0x00) {
    return {W(0x103, 0x02),         W(0x103, 0x00),    W(0x109, clock),  W(0x108, config1),
            W(0x104, tid),          W(0x105, timeout), W(0x106, period), W(0x107, offset),
            R(0x10C, config3_read), W(0x10C, config3)};
}

// initIBMdma's writes for a buffer's address bytes, a word count and a mode.
Log dma_writes(uint8_t ls, uint8_t md, uint8_t ms, uint8_t count_lo, uint8_t count_hi,
               uint8_t mode) {
    return {W(0xD2, 0x01),     W(0xD4, 0x95), W(0xD8, 0x00), W(0xC4, ls),
            W(0xC4, md),       W(0x8B, ms),   W(0xD8, 0x00), W(0xC6, count_lo),
            W(0xC6, count_hi), W(0xD6, mode), W(0xD4, 0x01)};
}

class HwSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        con_capture(true);
        init();
        ports.log.clear();
    }
    void TearDown() override { con_capture(false); }
    ScriptedPorts ports;
};

TEST_F(HwSteps, InitSetsDefaultsProgramsControllerAndArmsChannelForDefaultBlock) {
    memset(&parms, 0xAA, sizeof parms);
    strcpy(synch_string, "Synchronous ");
    ports.log.clear();
    init();

    EXPECT_EQ(parms.atn, 'n');
    EXPECT_EQ(parms.msg_byte, 0x80);
    EXPECT_EQ(parms.blksize, 512);
    EXPECT_EQ(parms.tid, 2);
    EXPECT_EQ(parms.timeout, 153);
    EXPECT_EQ(parms.sync_period, 5);
    EXPECT_EQ(parms.sync_offset, 0);
    EXPECT_EQ(parms.mid, 6);
    EXPECT_EQ(parms.clock, 5);
    EXPECT_EQ(parms.parity, 'y');
    EXPECT_EQ(parms.burst, 'n');
    EXPECT_EQ(parms.detail, 'y');
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(dmabyte.phys(), dma_buf.phys());

    // Config 1 is own ID 6 with parity (0x16); the offset register is 0, so
    // transfers start asynchronous. No reset of the SCSI bus (0x03).
    Log expected = init_v14_writes(0x05, 0x16, 0x02, 0x99, 0x05, 0x00);
    uint32_t phys = dma_buf.phys();
    Log dma =
        dma_writes(uint8_t(phys >> 1), uint8_t(phys >> 9), uint8_t(phys >> 16), 0x00, 0x01, 0x49);
    expected.insert(expected.end(), dma.begin(), dma.end());
    EXPECT_EQ(ports.log, expected) << ports.describe();
    EXPECT_EQ(abs_adrs, phys);
    EXPECT_EQ(con_take_output(), "");
}

TEST_F(HwSteps, InitV14Config1TakesParityOnlyFromLowerCaseY) {
    struct Case {
        uint16_t parity;
        uint8_t config1;
    } cases[] = {{'y', 0x16}, {'n', 0x06}, {'Y', 0x06}, {'x', 0x06}, {0, 0x06}};
    for (const Case &c : cases) {
        parms.parity = c.parity;
        ports.log.clear();
        initV14();
        EXPECT_EQ(ports.log, init_v14_writes(0x05, c.config1, 0x02, 0x99, 0x05, 0x00))
            << "parity " << c.parity << "\n"
            << ports.describe();
    }
}

TEST_F(HwSteps, InitV14WritesLowByteOfWideFields) {
    parms.clock = 0x1FF;
    parms.mid = 0x107; // 0x07 | parity
    parms.tid = 0x302;
    parms.timeout = 300;
    agreement = {0x10F, 0x223};
    initV14();
    EXPECT_EQ(ports.log, init_v14_writes(0xFF, 0x17, 0x02, 0x2C, 0x23, 0x0F)) << ports.describe();
}

// The controller is programmed with the agreement in force, never with the
// request that the setup keeps; and the reset chip command's clearing of
// Config 3 does not drop the burst mode that the setup shows.
TEST_F(HwSteps, InitV14ProgramsTheAgreementAndTheBurstBits) {
    struct Case {
        agreement_t agreed;
        uint16_t burst;
        uint8_t config3_read, config3;
    } cases[] = {
        {{0, 5}, 'n', 0x00, 0x00},
        {{8, 25}, 'n', 0x07, 0x04},
        {{15, 5}, 'y', 0x00, 0x03},
        {{0, 12}, 'y', 0x04, 0x07},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.agreed.sync_offset);
        parms.sync_offset = 3; // the request: never what initV14 writes
        parms.sync_period = 9;
        parms.burst = c.burst;
        agreement = c.agreed;
        ports.log.clear();
        ports.push(0x10C, {c.config3_read});
        initV14();
        EXPECT_EQ(ports.log,
                  init_v14_writes(0x05, 0x16, 0x02, 0x99, uint8_t(c.agreed.sync_period),
                                  uint8_t(c.agreed.sync_offset), c.config3_read, c.config3))
            << ports.describe();
    }
}

// A bus reset ends the agreement: the controller is reprogrammed
// asynchronous, the label says so, and the request stays for the next
// negotiation.
TEST_F(HwSteps, BusResetEndsTheAgreementAndKeepsTheRequest) {
    for (int times : {1, 2}) {
        SCOPED_TRACE(times);
        parms.sync_offset = 8;
        parms.sync_period = 25;
        set_agreement(25, 8);
        EXPECT_STREQ(synch_string, "Synchronous ");
        ports.log.clear();
        reset_scsi_bus(times);
        Log expected(size_t(times), W(0x103, 0x03));
        Log init = init_v14_writes(0x05, 0x16, 0x02, 0x99, 25, 0x00);
        expected.insert(expected.end(), init.begin(), init.end());
        EXPECT_EQ(ports.log, expected) << ports.describe();
        EXPECT_EQ(agreement.sync_offset, 0);
        EXPECT_STREQ(synch_string, "Asynchronous");
        EXPECT_EQ(parms.sync_offset, 8);
        EXPECT_EQ(parms.sync_period, 25);
    }
    // An agreement with offset 0 is asynchronous, whatever its period.
    ports.log.clear();
    set_agreement(5, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(ports.log, (Log{W(0x106, 5), W(0x107, 0)})) << ports.describe();
}

TEST(CalcAbsAdrsSteps, PhysicalAddressAndChannelBytes) {
    struct Case {
        uint16_t seg, off;
        uint32_t abs;
        uint8_t ls, md, ms;
    } cases[] = {
        // An odd address: the channel is given the word one byte lower.
        {0x0010, 0x000F, 0x0010F, 0x87, 0x00, 0x00},
        {0x0000, 0x0000, 0x00000, 0x00, 0x00, 0x00},
        {0x1000, 0x0000, 0x10000, 0x00, 0x80, 0x01}, // second 64 KB: page 1
        {0x0FFF, 0x000F, 0x0FFFF, 0xFF, 0x7F, 0x00}, // last byte of the first 64 KB
        {0x2000, 0x1010, 0x21010, 0x08, 0x08, 0x02},
        {0x1234, 0x5678, 0x179B8, 0xDC, 0xBC, 0x01},
        // The sum is 32-bit and is not wrapped at 1 MB.
        {0xFFFF, 0xFFFF, 0x10FFEF, 0xF7, 0x7F, 0x10},
    };
    for (const Case &c : cases) {
        calc_abs_adrs(MK_FP<uint8_t>(c.seg, c.off));
        SCOPED_TRACE(testing::Message() << std::hex << c.seg << ":" << c.off);
        EXPECT_EQ(seg, c.seg);
        EXPECT_EQ(off, c.off);
        EXPECT_EQ(abs_adrs, c.abs);
        EXPECT_EQ(lsB, c.ls);
        EXPECT_EQ(mdB, c.md);
        EXPECT_EQ(msB, c.ms);
    }
}

TEST_F(HwSteps, InitIBMdmaWordCountIsHalfTheBytesTruncated) {
    struct Case {
        int16_t numbytes;
        uint8_t lo, hi;
    } cases[] = {{512, 0x00, 0x01}, {6, 0x03, 0x00},    {511, 0xFF, 0x00}, {1, 0x00, 0x00},
                 {0, 0x00, 0x00},   {4096, 0x00, 0x08}, {-3, 0xFF, 0xFF}};
    for (const Case &c : cases) {
        ports.log.clear();
        initIBMdma(MK_FP<uint8_t>(0x0010, 0x000F), c.numbytes, 'r');
        EXPECT_EQ(ports.log, dma_writes(0x87, 0x00, 0x00, c.lo, c.hi, 0x45))
            << "numbytes " << c.numbytes << "\n"
            << ports.describe();
    }
}

TEST_F(HwSteps, InitIBMdmaModeByteFromBurstAndDirection) {
    struct Case {
        uint16_t burst;
        uint8_t rw, mode;
    } cases[] =
        {
            {'n', 'r', 0x45}, {'n', 'w', 0x49}, {'n', 'x', 0x05},
            {'n', 'W', 0x05}, {'y', 'w', 0x09}, {'y', 'r', 0x05},
            {'y', 'x', 0x05}, {'Y', 'w', 0x49}, {'Y', 'r', 0x45}, // upper-case Y is not burst
        };
    for (const Case &c : cases) {
        parms.burst = c.burst;
        ports.log.clear();
        initIBMdma(MK_FP<uint8_t>(0x1000, 0x0002), 512, c.rw);
        EXPECT_EQ(ports.log, dma_writes(0x01, 0x80, 0x01, 0x00, 0x01, c.mode))
            << "burst " << char(c.burst) << " rw " << char(c.rw) << "\n"
            << ports.describe();
    }
}

TEST_F(HwSteps, DmaXferDataLoadsCountLowThenHighThenStarts) {
    struct Case {
        uint8_t rw;
        uint16_t count;
        uint16_t detail;
        const char *trace;
    } cases[] = {
        {'w', 0x0200, 'y', "\nData Out ... "},
        {'r', 0x0200, 'y', "\nData In ... "},
        {'x', 0x1234, 'y', "\nData In ... "},
        {'w', 0xFF01, 'n', ""},
        {'r', 0x0006, 'Y', ""},
    };
    for (const Case &c : cases) {
        parms.detail = c.detail;
        ports.log.clear();
        dma_xfer_data(c.rw, c.count);
        Log expected = {W(0x100, uint8_t(c.count)), W(0x101, uint8_t(c.count >> 8)),
                        W(0x103, 0x90)};
        EXPECT_EQ(ports.log, expected) << ports.describe();
        EXPECT_EQ(con_take_output(), c.trace);
    }
}

} // namespace
