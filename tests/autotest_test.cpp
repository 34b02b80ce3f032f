// The automatic test and its data tests, run against a small fake target
// behind the port layer: a controller whose far end answers the initiator's
// selections, negotiations and data commands, keeps the last block written,
// and fails where a test asks it to.
#include <deque>
#include <set>
#include <gtest/gtest.h>
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FakeTarget : public PortBackend {
  public:
    FakeTarget() : previous_(set_port_backend(this)) {}
    ~FakeTarget() override { set_port_backend(previous_); }

    // ----- The far end and its faults -----
    Bytes block = Bytes(4096); // the block the target holds
    bool present = true;       // false: nobody answers a selection
    // Negotiations (counted from 0) whose selection fails with a register dump.
    std::set<int> bad_negotiations;
    // Negotiations (counted from 0) answered with Message Reject.
    std::set<int> rejected_negotiations;
    int fail_write_data = -1;  // this write's data phase fails, the block unchanged
    int fail_read_data = -1;   // this read's data phase fails, nothing delivered
    int fail_read_status = -1; // this read delivers its data, then fails in status
    int corrupt_read = -1;     // this read delivers byte 5 of the block inverted
    // After this write's bus free the controller holds one more interrupt
    // (Interrupt Register value; 0x80 a bus reset another board made), which
    // it presents once the bus free has been read.
    int event_after_write = -1;
    uint8_t event_intstat = 0x80;
    // Keys typed when a register dump reads the Command Register back, one
    // string per dump: a key typed ahead would end the next wait instead.
    std::deque<std::string> keys_at_dump;

    // ----- What it saw -----
    int negotiations = 0, writes = 0, reads = 0, atn_selections = 0;
    std::vector<std::pair<int, int>> requests; // period factor and offset asked for
    Bytes identifies;                          // identify bytes after selection with ATN
    Bytes written_first;                       // block[0] after each write
    Bytes read_offsets; // the Synchronous Offset register at each read's selection

    uint8_t in(uint16_t port) override {
        switch (port) {
        case 0x100: return uint8_t(count_ & 0xFF);
        case 0x101: return uint8_t(count_ >> 8);
        case 0x102: {
            if (fifo_.empty()) return 0;
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            return b;
        }
        case 0x103:
            if (!keys_at_dump.empty()) {
                con_script(keys_at_dump.front());
                keys_at_dump.pop_front();
            }
            return last_command_;
        case 0x104: return st_;
        case 0x105: { // reading it ends the interrupt and presents one held behind it
            uint8_t v = is_;
            st_ &= 0x7F;
            if (held_shown_) is_ = 0; // the held one is over: the bus is free
            held_shown_ = held_ >= 0;
            if (held_ >= 0) {
                set(0x80, uint8_t(held_));
                held_ = -1;
            }
            return v;
        }
        case 0x106: return sq_;
        case 0x107: return uint8_t(fifo_.size());
        case 0x108: return config1_;
        case 0x10B: return config2_;
        case 0x10C: return config3_;
        default: return 0xFF;
        }
    }

    void out(uint16_t port, uint8_t v) override {
        switch (port) {
        case 0x100: start_count_ = uint16_t((start_count_ & 0xFF00) | v); break;
        case 0x101: start_count_ = uint16_t((start_count_ & 0x00FF) | (v << 8)); break;
        case 0x102:
            if (fifo_.size() < 16) fifo_.push_back(v);
            break;
        case 0x103:
            last_command_ = v;
            command(v);
            break;
        case 0x107: offset_ = v; break;
        case 0x108: config1_ = v; break;
        case 0x10B: config2_ = v; break;
        case 0x10C: config3_ = v; break;
        case 0xD8: high_byte_ = false; break; // clear the byte-pointer flip-flop
        case 0xC4:
            address_ = high_byte_ ? uint16_t((address_ & 0x00FF) | (v << 8))
                                  : uint16_t((address_ & 0xFF00) | v);
            high_byte_ = !high_byte_;
            break;
        case 0x8B: page_ = v; break;
        default: break;
        }
    }

  private:
    enum Phase { FREE, DATA_OUT, DATA_IN, STATUS, MSG_OUT, SDTR_REPLY, COMMAND, MSG_IN };

    void set(uint8_t status, uint8_t intstat, uint8_t seq = 0) {
        st_ = status;
        is_ = intstat;
        sq_ = seq;
    }
    void drop_bus() {
        phase_ = FREE;
        set(0x80, 0x20);
    }
    // The byte of real memory at the host channel's address plus k.
    uint8_t &memory(long k) {
        uint32_t phys = (uint32_t(page_ & 0xFE) << 16) + (uint32_t(address_) << 1) + uint32_t(k);
        return real_mem()[phys & (REAL_MEM_SIZE - 1)];
    }

    void command(uint8_t c) {
        switch (c) {
        case 0x01: fifo_.clear(); break;
        case 0x02: fifo_.clear(); break;
        case 0x80: count_ = start_count_; break;
        case 0x41:
        case 0x42:
        case 0xC1:
        case 0xC2: select(c); break;
        case 0x43: negotiate(); break;
        case 0x10: transfer_byte(); break;
        case 0x90: transfer_dma(); break;
        case 0x98: // the pad ends when the target goes to the status phase
            if (phase_ == COMMAND) {
                phase_ = STATUS;
                reading_ = false;
                set(0x83, 0x10);
            }
            break;
        case 0x11:
            if (phase_ != STATUS) break;
            if (reading_ && nth_ == fail_read_status) {
                drop_bus();
                break;
            }
            fifo_ = {0x00, 0x00}; // good status, command complete
            phase_ = MSG_IN;
            set(0x87, 0x08);
            break;
        case 0x12:
            if (phase_ == SDTR_REPLY) {
                if (reply_pos_ < reply_.size()) {
                    set(0x87, 0x10);
                } else {
                    phase_ = COMMAND;
                    set(0x82, 0x10);
                }
            } else if (phase_ == MSG_IN) {
                drop_bus();
                if (event_after_write >= 0 && !reading_ && nth_ == event_after_write)
                    held_ = event_intstat;
            }
            break;
        default: break;
        }
    }

    void select(uint8_t c) {
        if (!present) {
            fifo_.clear();
            drop_bus();
            return;
        }
        if (c == 0x42 || c == 0xC2) {
            atn_selections++;
            identifies.push_back(fifo_.front());
            fifo_.pop_front();
        }
        Bytes cdb;
        count_zero_ = c & 0x80; // the command block came by DMA
        if (count_zero_) {
            for (long k = 0; k < start_count_; k++)
                cdb.push_back(memory(k));
            count_ = 0;
        } else {
            cdb.assign(fifo_.begin(), fifo_.end());
        }
        fifo_.clear();
        devpos_ = 0;
        uint8_t cz = count_zero_ ? 0x10 : 0x00;
        uint8_t op = cdb.empty() ? 0xFF : cdb[0];
        if (op == 0x0A) {
            phase_ = DATA_OUT;
            reading_ = false;
            nth_ = writes++;
            set(0x80 | cz, 0x18, 4);
        } else if (op == 0x08) {
            phase_ = DATA_IN;
            reading_ = true;
            nth_ = reads++;
            read_offsets.push_back(offset_);
            set(0x81 | cz, 0x18, 4);
        } else {
            drop_bus();
        }
    }

    void negotiate() {
        int n = negotiations++;
        if (!present) {
            fifo_.clear();
            drop_bus();
            return;
        }
        if (bad_negotiations.count(n)) {
            fifo_.clear();
            phase_ = FREE;
            set(0x80, 0x08); // neither selected nor timed out: a dump follows
            return;
        }
        identifies.push_back(fifo_.front());
        fifo_.pop_front();
        phase_ = MSG_OUT;
        set(0x86, 0x18, 1);
    }

    // After a data byte or a DMA piece: still in the data phase, or done.
    void data_step() {
        if (devpos_ >= parms.blksize) {
            phase_ = STATUS;
            set(0x93, 0x10);
        } else {
            set(uint8_t(0x80 | (count_zero_ ? 0x10 : 0) | (phase_ == DATA_IN ? 1 : 0)), 0x10);
        }
    }

    void transfer_byte() {
        switch (phase_) {
        case MSG_OUT: {
            Bytes request(fifo_.begin(), fifo_.end());
            fifo_.clear();
            if (request.size() >= 5) requests.push_back({request[3], request[4]});
            reply_ = request; // agree to whatever was asked
            if (rejected_negotiations.count(negotiations - 1)) reply_ = {0x07};
            reply_pos_ = 0;
            phase_ = SDTR_REPLY;
            set(0x87, 0x10);
            break;
        }
        case SDTR_REPLY:
            if (reply_pos_ < reply_.size()) fifo_.push_back(reply_[reply_pos_++]);
            set(0x87, 0x08);
            break;
        case DATA_OUT:
            if (!fifo_.empty()) {
                block[devpos_++] = fifo_.front();
                fifo_.pop_front();
            }
            if (devpos_ >= parms.blksize) written_first.push_back(block[0]);
            data_step();
            break;
        case DATA_IN:
            fifo_.push_back(block[devpos_++]);
            data_step();
            break;
        default: break;
        }
    }

    void transfer_dma() {
        count_ = start_count_;
        if (phase_ != DATA_OUT && phase_ != DATA_IN) return;
        bool out = phase_ == DATA_OUT;
        if (nth_ == (out ? fail_write_data : fail_read_data)) {
            drop_bus();
            return;
        }
        long n = std::min<long>(count_, long(parms.blksize) - devpos_);
        for (long k = 0; k < n; k++) {
            long at = devpos_ + k;
            if (out) {
                block[at] = memory(k);
            } else {
                uint8_t b = block[at];
                if (nth_ == corrupt_read && at == 5) b = uint8_t(~b);
                memory(k) = b;
            }
        }
        devpos_ += n;
        count_ = 0;
        count_zero_ = true;
        if (out && devpos_ >= parms.blksize) written_first.push_back(block[0]);
        data_step();
    }

    PortBackend *previous_;
    std::deque<uint8_t> fifo_;
    uint8_t st_ = 0, is_ = 0, sq_ = 0, last_command_ = 0;
    uint8_t config1_ = 0, config2_ = 0, config3_ = 0, offset_ = 0;
    int held_ = -1;           // an interrupt presented after the one pending
    bool held_shown_ = false; // it is pending now
    uint16_t start_count_ = 0, count_ = 0, address_ = 0;
    uint8_t page_ = 0;
    bool high_byte_ = false, count_zero_ = false, reading_ = false;
    Phase phase_ = FREE;
    long devpos_ = 0;
    int nth_ = -1;
    Bytes reply_;
    size_t reply_pos_ = 0;
};

// The block an incrementing fill from `start` leaves, as the target stores it.
Bytes pattern(int start, size_t n = 512) {
    Bytes b(4096);
    for (size_t k = 0; k < n; k++)
        b[k] = uint8_t(start + int(k));
    return b;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

const char DATA_FAIL[] = "FAIL\n  Data In not equal to Data Out";
const char ASYNCH_TITLE[] = "\nInitiator Asynchronous test .............. ";
const char DMA_TITLE[] = "\nDMA the CDB Test ......................... ";
const char ODD_TITLE[] = "\nOdd Byte and Misaligned Boundary Test .... ";
const std::string SYNCH_TITLE = "\nInitiator Synchronous test ..." + std::string(27, ' ');
const std::string BS26(26, '\b');

class AutotestSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        con_capture(true);
        {
            FakeTarget quiet;
            init();
        }
        parms.detail = 'n';
        scsi_error = 0;
        test_error = 0;
    }
    void TearDown() override { con_capture(false); }
};

// ===== The data tests =====

struct DataTest {
    const char *name;
    void (*run)();
    std::string title;
};

const DataTest all_data_tests[] = {
    {"asynch_test", asynch_test, ASYNCH_TITLE},
    {"dma_cdb_test", dma_cdb_test, DMA_TITLE},
    {"odd_test", odd_test, ODD_TITLE},
    {"synch_test", synch_test, SYNCH_TITLE},
};

TEST_F(AutotestSteps, EachDataTestPassesAgainstAWorkingTargetAndLeavesItsBlockThere) {
    const std::pair<const char *, int> written[] = {
        {"asynch_test", 0x10}, {"dma_cdb_test", 0x50}, {"odd_test", 0x61}, {"synch_test", 0x5A}};
    for (size_t t = 0; t < 4; t++) {
        const DataTest &d = all_data_tests[t];
        SCOPED_TRACE(d.name);
        FakeTarget target;
        test_error = 1;
        dmabyte[512] = 0x60; // odd_test also sends the byte after the filled block
        con_take_output();

        d.run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 0);
        EXPECT_EQ(out.substr(0, d.title.size()), d.title);
        EXPECT_TRUE(ends_with(out, "pass")) << out;
        EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
        EXPECT_EQ(target.block, pattern(written[t].second));
        EXPECT_EQ(target.writes, d.run == synch_test ? 315 : 1);
        EXPECT_EQ(target.reads, d.run == synch_test ? 315 : 1);
    }
}

// Between the write and the read of a step of the synchronous sweep the
// controller holds an interrupt. Another board's bus reset is reported,
// ends the agreement (the read runs asynchronously, as the reset left the
// target) and fails nothing; any other interrupt fails the read before its
// selection, and the test.
TEST_F(AutotestSteps, SweepReadAfterAHeldInterruptStartsAsACommandOfTheMenuDoes) {
    struct Case {
        uint8_t intstat;
        const char *said;
        int reads_of_first_step;
        bool fails;
    } cases[] = {
        {0x80, "\n SCSI Reset Detected", 1, false},
        {0x20, "\n\nERROR!\n\nInterrupt pending before the selection", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        FakeTarget target;
        target.event_after_write = 0;
        target.event_intstat = c.intstat;
        con_take_output();
        synch_test();
        std::string out = con_take_output();
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(test_error, c.fails ? 1 : 0) << out;
        ASSERT_GE(target.read_offsets.size(), size_t(c.reads_of_first_step));
        if (c.reads_of_first_step) {
            EXPECT_EQ(target.read_offsets[0], 0);     // asynchronous after the reset
            EXPECT_EQ(target.read_offsets.back(), 1); // the last step agreed again
        }
        if (c.fails) {
            EXPECT_EQ(target.reads, 0);
        }
    }
}

TEST_F(AutotestSteps, EachDataTestStartsWithAFailureLeftByAnEarlierTestCleared) {
    for (const DataTest &d : all_data_tests) {
        SCOPED_TRACE(d.name);
        FakeTarget target;
        scsi_error = 1; // from a failed test the operator continued past
        con_take_output();

        d.run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 0);
        EXPECT_EQ(out.find("negotiation failed"), std::string::npos) << out;
        EXPECT_TRUE(ends_with(out, "pass")) << out;
    }
}

TEST_F(AutotestSteps, WithoutATargetEachTestReportsItsFirstStepFailed) {
    const std::pair<void (*)(), const char *> cases[] = {
        {asynch_test, "\n  asynchronous negotiation failed"},
        {dma_cdb_test, "\n  asynchronous negotiation failed"},
        {synch_test, "\n\n  failed synchronous negotiation"},
        {odd_test, "ERROR! in sending data"},
    };
    for (auto [run, message] : cases) {
        SCOPED_TRACE(message);
        FakeTarget target;
        target.present = false;
        con_take_output();

        run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 1);
        EXPECT_TRUE(ends_with(out, message)) << out;
        EXPECT_EQ(out.find("pass"), std::string::npos);
        EXPECT_EQ(out.find("FAIL"), std::string::npos);
        EXPECT_LE(target.negotiations, 1);
    }
}

TEST_F(AutotestSteps, AFailedTransferFailsTheTestEvenWhenTheDataCompareEqual) {
    struct Case {
        const char *name;
        void (*run)();
        int held_pattern; // what the target already holds
        bool write_fails, read_fails_after_data;
    };
    const Case cases[] = {
        {"asynch, write fails", asynch_test, 0x10, true, false},
        {"asynch, read fails after its data", asynch_test, 0x10, false, true},
        {"synch, write fails", synch_test, 0x20, true, false},
        {"synch, read fails after its data", synch_test, 0x20, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTarget target;
        target.block = pattern(c.held_pattern);
        if (c.write_fails) target.fail_write_data = 0;
        if (c.read_fails_after_data) target.fail_read_status = 0;
        con_take_output();

        c.run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 1);
        EXPECT_TRUE(ends_with(out, DATA_FAIL)) << out;
        EXPECT_EQ(target.reads, 1); // the read still runs after a failed write
        EXPECT_EQ(out.find("error beginning"), std::string::npos); // the data did compare
        EXPECT_EQ(out.find("pass"), std::string::npos);
    }
}

TEST_F(AutotestSteps, AMismatchIsReportedByTheCompareThenAsFail) {
    // Byte 5 of the block lands at buffer position 5, or 6 in odd_test.
    const char *location[] = {"05", "05", "06", "05"};
    for (size_t t = 0; t < 4; t++) {
        const DataTest &d = all_data_tests[t];
        SCOPED_TRACE(d.name);
        FakeTarget target;
        target.corrupt_read = 0;
        con_take_output();

        d.run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 1);
        std::string report = std::string("ERROR!\n  error beginning at location ") + location[t];
        EXPECT_NE(out.find(report), std::string::npos) << out;
        EXPECT_TRUE(ends_with(out, DATA_FAIL)) << out;
        EXPECT_EQ(target.reads, 1);
    }
}

TEST_F(AutotestSteps, CommandBlockAndOddByteTestsStopAtTheFirstFailedTransfer) {
    struct Case {
        void (*run)();
        bool write_fails;
        const char *message;
        int reads;
    };
    const Case cases[] = {
        {dma_cdb_test, true, "ERROR! in sending data", 0},
        {dma_cdb_test, false, "ERROR! in reading data", 1},
        {odd_test, true, "ERROR! in sending data", 0},
        {odd_test, false, "ERROR! in reading data", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.run == odd_test ? "odd " : "dma ") + c.message);
        FakeTarget target;
        if (c.write_fails)
            target.fail_write_data = 0;
        else
            target.fail_read_data = 0;
        con_take_output();

        c.run();

        std::string out = con_take_output();
        EXPECT_EQ(test_error, 1);
        EXPECT_TRUE(ends_with(out, c.message)) << out;
        EXPECT_EQ(target.reads, c.reads);
        EXPECT_EQ(out.find("FAIL"), std::string::npos); // no compare
    }
}

TEST_F(AutotestSteps, OddByteTestMovesTheBlockFromPositionOneAndComparesAfterTheFixUp) {
    FakeTarget target;
    dmabyte[512] = 0xEE; // beyond the fill, sent as the block's last byte
    odd_test();
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(con_take_output(), std::string(ODD_TITLE) + "pass");
    Bytes sent = pattern(0x61, 511); // buffer positions 1 to 511 ...
    sent[511] = 0xEE;                // ... and 512
    EXPECT_EQ(target.block, sent);
    EXPECT_EQ(dmabyte[512], 0xEE); // read back in place
    EXPECT_EQ(dmabyte[0], 0x60);   // the fix-up
    for (int k = 1; k < 512; k++)
        ASSERT_EQ(dmabyte[k], uint8_t(0x60 + k)) << k;
}

TEST_F(AutotestSteps, SynchronousSweepCoversEveryPeriodAndOffsetWithProgressText) {
    FakeTarget target;
    synch_test();

    EXPECT_EQ(test_error, 0);
    std::string expect = SYNCH_TITLE;
    std::vector<std::pair<int, int>> asked;
    Bytes starts;
    int start = 0x20;
    for (int period = 200; period <= 1000; period += 40) {
        for (int offset = 15; offset >= 1; offset--) {
            char text[40];
            snprintf(text, sizeof text, "Period = %04d  Offset = %02d", period, offset);
            expect += BS26 + text;
            asked.push_back({period / 4, offset});
            starts.push_back(uint8_t(start++));
        }
    }
    expect += BS26 + std::string(26, ' ') + BS26 + "pass";
    EXPECT_EQ(con_take_output(), expect);
    EXPECT_EQ(target.requests, asked);
    EXPECT_EQ(target.written_first, starts); // start 0x100 writes from 0x00
    EXPECT_EQ(start, 0x15B);
}

TEST_F(AutotestSteps, SynchronousSweepReportsAFailedReadThatTheCompareCannotSee) {
    // At start 0x66 (period 360, offset 5) the refill equals the expected
    // pattern, so only the read's own failure shows.
    FakeTarget target;
    target.fail_read_data = 0x66 - 0x20;
    synch_test();

    EXPECT_EQ(test_error, 1);
    std::string out = con_take_output();
    std::string tail = "Period = 0360  Offset = 05";
    size_t at = out.rfind(BS26);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at + 26, tail.size()), tail);
    EXPECT_TRUE(ends_with(out, DATA_FAIL)) << out;
    EXPECT_EQ(target.negotiations, 0x66 - 0x20 + 1);
}

TEST_F(AutotestSteps, SynchronousSweepStopsAtAFailedNegotiation) {
    FakeTarget target;
    target.bad_negotiations = {3};
    synch_test();
    EXPECT_EQ(test_error, 1);
    std::string out = con_take_output();
    EXPECT_TRUE(ends_with(out, "\n\n  failed synchronous negotiation")) << out;
    EXPECT_EQ(count_of(out, "Period = "), 3u);
    EXPECT_EQ(target.writes, 3);
}

// A target that rejects a request for a synchronous offset never agreed to
// it: that step never ran synchronously, and the sweep must not pass it.
TEST_F(AutotestSteps, SynchronousSweepFailsAtARejectedRequest) {
    FakeTarget target;
    target.rejected_negotiations = {4};
    synch_test();
    EXPECT_EQ(test_error, 1);
    std::string out = con_take_output();
    EXPECT_TRUE(ends_with(out, "\n  ERROR! The target rejected the synchronous transfer request"
                               "\n\n  failed synchronous negotiation"))
        << out;
    EXPECT_EQ(count_of(out, "Period = "), 4u);
    EXPECT_EQ(target.writes, 4);
    EXPECT_EQ(agreement.sync_offset, 0);
}

// The asynchronous tests ask for offset 0: a target that rejects that
// request stays asynchronous, as asked, and the test passes.
TEST_F(AutotestSteps, RejectedAsynchronousRequestIsNoFailure) {
    FakeTarget target;
    target.rejected_negotiations = {0};
    agreement.sync_offset = 8; // an offset forced in the setup before
    asynch_test();
    EXPECT_EQ(test_error, 0);
    EXPECT_TRUE(ends_with(con_take_output(), "pass"));
    EXPECT_EQ(agreement.sync_offset, 0);
}

// ===== test_driver =====

// Negotiations made by one full pass: asynch_test and dma_cdb_test one
// each, then the sweep.
constexpr int NEGOTIATIONS_PER_PASS = 2 + 315;

TEST_F(AutotestSteps, DriverAlternatesAtnFromPassToPassAndQuitsAtAPrompt) {
    FakeTarget target;
    // The third pass's first negotiation fails; the operator quits there.
    target.bad_negotiations = {2 * NEGOTIATIONS_PER_PASS};
    target.keys_at_dump = {"q"};
    pause_flag = 1;
    parms.atn = 'n';

    test_driver();

    std::string out = con_take_output();
    const std::string banner = "\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  70V16 Automatic Test "
                               "*+*+*+*+*+*+*+*+*+*+*+*+*+*";
    const char *heads[] = {"\n\npass count      =            0 d\nSelect with ATN = No\n\n",
                           "\n\npass count      =            1 d\nSelect with ATN = Yes\n\n",
                           "\n\npass count      =            2 d\nSelect with ATN = No\n\n"};
    size_t at = 0;
    for (const char *head : heads) {
        at = out.find(banner + head, at);
        ASSERT_NE(at, std::string::npos) << head << out.substr(0, 2000);
        at++;
    }
    EXPECT_EQ(count_of(out, banner), 3u);
    EXPECT_EQ(count_of(out, "Testing FIFO ............................. pass"), 3u);
    EXPECT_EQ(count_of(out, "Testing Transfer Counter ................. pass"), 3u);
    EXPECT_EQ(count_of(out, "pass") - count_of(out, "pass count"), 2u * 6 + 2);
    EXPECT_TRUE(ends_with(
        out, "\n  asynchronous negotiation failed\n\nspace bar to continue or q to quit"));
    EXPECT_EQ(out.find("All tests complete"), std::string::npos);

    EXPECT_EQ(pause_flag, 0);
    EXPECT_EQ(parms.detail, 'n');
    EXPECT_EQ(parms.msg_byte, 0xC0);
    EXPECT_EQ(parms.atn, 'n');
    // Data commands selected with ATN in the second pass only: two for each
    // of asynch_test, dma_cdb_test and odd_test, two per sweep step. Every
    // identify message grants disconnection.
    EXPECT_EQ(target.atn_selections, 2 * (3 + 315));
    for (uint8_t id : target.identifies)
        ASSERT_EQ(id, 0xC0);
    EXPECT_EQ(target.writes, 2 * (3 + 315));
}

TEST_F(AutotestSteps, DriverPromptAsksAgainForOtherKeysAndContinuesOnSpace) {
    FakeTarget target;
    target.bad_negotiations = {0, 1}; // asynch_test, then dma_cdb_test
    target.keys_at_dump = {"x7\r ", "Q"};
    pause_flag = 1;

    test_driver();

    std::string out = con_take_output();
    const std::string prompt = "\n\nspace bar to continue or q to quit";
    EXPECT_EQ(count_of(out, prompt), 5u);
    size_t second_test = out.find(DMA_TITLE);
    ASSERT_NE(second_test, std::string::npos);
    EXPECT_EQ(count_of(out.substr(0, second_test), prompt), 4u); // x, 7, Enter, space
    EXPECT_EQ(out.find(ODD_TITLE), std::string::npos);           // quit after dma_cdb_test
    EXPECT_EQ(pause_flag, 0);
    EXPECT_FALSE(kbhit());
}

TEST_F(AutotestSteps, DriverEndsWhenTheSynchronousTestFailsNotOnEarlierFailures) {
    FakeTarget target;
    // asynch_test fails in pass 1 (continued with a space); the sweep fails
    // in pass 2.
    target.bad_negotiations = {0, NEGOTIATIONS_PER_PASS + 2 + 4};
    target.keys_at_dump = {" "};
    pause_flag = 0;
    parms.atn = 'n';

    test_driver();

    std::string out = con_take_output();
    EXPECT_NE(out.find("\n\npass count      =            1 d\nSelect with ATN = Yes\n\n"),
              std::string::npos);
    EXPECT_EQ(out.find("pass count      =            2 d"), std::string::npos);
    EXPECT_EQ(count_of(out, "\n\nspace bar to continue or q to quit"), 1u);
    EXPECT_TRUE(ends_with(out, "\n\n  failed synchronous negotiation\n\n\n All tests complete"))
        << out.substr(out.size() - 200);
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(test_error, 1);
    EXPECT_EQ(parms.atn, 'n'); // toggled after each of the two passes
}

} // namespace
