// The setup menu, the buffer tools and the controller self-tests, driven
// with scripted keys and checked on the captured screen and at the ports.
#include <deque>
#include <gtest/gtest.h>
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"
#include "tests/support/scripted_ports.h"

namespace {

const std::string CLEAR = "\x1b[H\x1b[2J"; // what clrscr puts on the screen

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// What is on the screen since it was last cleared.
std::string last_screen(const std::string &out) {
    size_t p = out.rfind(CLEAR);
    return p == std::string::npos ? out : out.substr(p + CLEAR.size());
}

// Defaults from init, output captured, keys only from the script.
class ConsoleSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        con_capture(true);
        init();
        ports.log.clear();
        con_take_output();
    }
    void TearDown() override { con_capture(false); }

    std::string run_setup(const std::string &keys) {
        con_script(keys);
        setup();
        return con_take_output();
    }

    ScriptedPorts ports;
};

// ===== Setup menu =====

TEST_F(ConsoleSteps, SetupDrawsEveryItemWithItsValue) {
    std::string out = run_setup("q");
    EXPECT_EQ(out, CLEAR + "\n\n     **************************** Set-Up Menu "
                           "****************************\n"
                           "\n  a - select with ATN ....................    n"
                           "\n  b - block size ......................... 0200"
                           "\n  c - Check Parity .......................    y"
                           "\n  d - Detailed Messages to CRT ...........    y"
                           "\n  i - ID message byte ....................   80"
                           "\n  m - My ID ..............................   06"
                           "\n  o - synchronous offset .................    0"
                           "\n  p - synchronous transfer period ........    5"
                           "\n  q - Exit this menu"
                           "\n  r - Timeout register value..............   153"
                           "\n  t - Target ID ..........................    2"
                           "\n  8 - DMA Burst mode......................    n"
                           "\n\n ? q");
    EXPECT_TRUE(ports.log.empty()) << ports.describe();
}

TEST_F(ConsoleSteps, SetupInvalidKeysAreAnsweredWithoutRedraw) {
    std::string out = run_setup("sQ\rq");
    EXPECT_EQ(count_of(out, CLEAR), 1);
    EXPECT_EQ(count_of(out, "Set-Up Menu"), 1);
    const std::string invalid =
        "Invalid response.  Enter a case sensitive letter from the menu.\n ? ";
    EXPECT_NE(out.find("\n\n ? s" + invalid + "Q" + invalid + "\n" + invalid + "q"),
              std::string::npos)
        << out;
}

// Items o, p and t ask again while the value is out of range, and write the
// accepted value to their register.
TEST_F(ConsoleSteps, SetupBoundedItemsAskAgainUntilInRange) {
    struct Case {
        const char *keys;
        uint16_t parms_t::*field;
        uint16_t port;
        uint16_t value;
        const char *prompt;
        int asked;
    } cases[] = {
        {"t9\n7\nq", &parms_t::tid, 0x104, 7, "\nnew Target ID in decimal (0-7) ? ", 2},
        {"t-1\n0\nq", &parms_t::tid, 0x104, 0, "\nnew Target ID in decimal (0-7) ? ", 2},
        {"t8\n99\n3\nq", &parms_t::tid, 0x104, 3, "\nnew Target ID in decimal (0-7) ? ", 3},
        {"o16\n15\nq", &parms_t::sync_offset, 0x107, 15,
         "\nnew synchronous offset in decimal (0-15) ? ", 2},
        {"o0\nq", &parms_t::sync_offset, 0x107, 0, "\nnew synchronous offset in decimal (0-15) ? ",
         1},
        {"p3\n36\n4\nq", &parms_t::sync_period, 0x106, 4,
         "\n new Synchronous Period in decimal (4-35) ? ", 3},
        {"p35\nq", &parms_t::sync_period, 0x106, 35,
         "\n new Synchronous Period in decimal (4-35) ? ", 1},
        // Text that is not a number keeps the old, valid value.
        {"tabc\nq", &parms_t::tid, 0x104, 2, "\nnew Target ID in decimal (0-7) ? ", 1},
        // A number is judged whole, not by its low 16 bits.
        {"t65538\n-65534\n1\nq", &parms_t::tid, 0x104, 1, "\nnew Target ID in decimal (0-7) ? ", 3},
        {"o65551\n99999999999999999999\n5\nq", &parms_t::sync_offset, 0x107, 5,
         "\nnew synchronous offset in decimal (0-15) ? ", 3},
        // The time-out register takes one byte; only a refused value asks
        // again, with the range.
        {"r300\n256\n255\nq", &parms_t::timeout, 0x105, 255,
         "\nNew decimal value to be loaded into Timeout register (0-255) ?", 2},
        {"r-1\n0\nq", &parms_t::timeout, 0x105, 0,
         "\nNew decimal value to be loaded into Timeout register (0-255) ?", 1},
        {"r44\nq", &parms_t::timeout, 0x105, 44,
         "\nNew decimal value to be loaded into Timeout register ?", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        init();
        ports.log.clear();
        std::string out = run_setup(c.keys);
        EXPECT_EQ(parms.*c.field, c.value);
        EXPECT_EQ(ports.writes_to(c.port), std::vector<uint8_t>{uint8_t(c.value)})
            << ports.describe();
        // A new target ID also puts the agreement made with it in force:
        // both synchronous registers.
        EXPECT_EQ(ports.writes().size(), c.port == 0x104 ? 3u : 1u) << ports.describe();
        EXPECT_EQ(count_of(out, c.prompt), c.asked) << out;
    }
}

TEST_F(ConsoleSteps, SetupNonNumberJudgesTheOldValue) {
    parms.tid = 9; // out of range, as if set elsewhere
    std::string out = run_setup("tx\n5\nq");
    EXPECT_EQ(count_of(out, "\nnew Target ID in decimal (0-7) ? "), 2);
    EXPECT_EQ(parms.tid, 5);
    EXPECT_EQ(ports.writes_to(0x104), std::vector<uint8_t>{0x05});
}

TEST_F(ConsoleSteps, SetupBlockSizeStaysWithinTheBuffer) {
    struct Case {
        const char *keys;
        uint16_t blksize;
        int reasked;
    } cases[] = {
        {"b4094\nq", 4094, 0},
        {"b10\nq", 10, 0},
        // Refused: past the buffer, odd, too small, negative.
        {"b4096\n4095\n9\n8\n-1\n0\n11\n256\nq", 256, 7},
        {"bxyz\nq", 512, 0}, // not a number: the old size stays
        // Refused whole, whatever their low 16 bits: 65546 is not 10.
        {"b65546\n4294967306\n-65526\n12\nq", 12, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        init();
        ports.log.clear();
        std::string out = run_setup(c.keys);
        EXPECT_EQ(parms.blksize, c.blksize);
        std::vector<PortAccess> expected = {{true, 0x100, uint8_t(c.blksize & 0xFF)},
                                            {true, 0x101, uint8_t(c.blksize >> 8)}};
        EXPECT_EQ(ports.log, expected) << ports.describe();
        EXPECT_EQ(count_of(out, "\n New Block Size in decimal ? "), 1);
        EXPECT_EQ(count_of(out, "\n New Block Size in decimal (10-4094, even) ? "), c.reasked);
    }
}

TEST_F(ConsoleSteps, SetupLargestBlockSizeShowsInHexadecimal) {
    std::string out = run_setup("b4094\nq");
    EXPECT_NE(last_screen(out).find("\n  b - block size ......................... 0FFE"),
              std::string::npos)
        << out;
}

TEST_F(ConsoleSteps, SetupOwnIdAndParityWriteConfig1) {
    struct Case {
        uint16_t parity;
        const char *keys;
        uint16_t mid_after, parity_after;
        uint8_t config1;
        const char *shown;
    } cases[] = {
        {'y', "m5\nq", 5, 'y', 0x15, "\n  m - My ID ..............................   05"},
        {'n', "m5\nq", 5, 'n', 0x05, "\n  m - My ID ..............................   05"},
        // Only the ID's three bits may reach Config 1: larger IDs ask again.
        {'y', "m263\n8\n7\nq", 7, 'y', 0x17, "\n  m - My ID ..............................   07"},
        {'n', "m-1\n0\nq", 0, 'n', 0x00, "\n  m - My ID ..............................   00"},
        {'y', "cn", 6, 'n', 0x06, "\n  c - Check Parity .......................    n"},
        {'n', "cy", 6, 'y', 0x16, "\n  c - Check Parity .......................    y"},
        {'y', "cx", 6, 'x', 0x06, "\n  c - Check Parity .......................    x"},
        // Upper-case answers count as lower case: the menu shows what is in force.
        {'n', "cY", 6, 'y', 0x16, "\n  c - Check Parity .......................    y"},
        {'y', "cN", 6, 'n', 0x06, "\n  c - Check Parity .......................    n"},
        // A key without a printable character is stored but shown as '?'.
        {'y', "c\r", 6, '\r', 0x06, "\n  c - Check Parity .......................    ?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        init();
        parms.parity = c.parity;
        ports.log.clear();
        std::string keys = c.keys;
        if (keys.back() != 'q') keys += 'q';
        std::string out = run_setup(keys);
        EXPECT_EQ(parms.mid, c.mid_after);
        EXPECT_EQ(parms.parity, c.parity_after);
        std::vector<PortAccess> expected = {{true, 0x108, c.config1}};
        EXPECT_EQ(ports.log, expected) << ports.describe();
        EXPECT_NE(last_screen(out).find(c.shown), std::string::npos) << out;
    }
}

TEST_F(ConsoleSteps, SetupDetailTakesYesOrNoInEitherCase) {
    struct Case {
        uint16_t before;
        char key;
        uint16_t after;
        bool refused;
    } cases[] = {
        {'n', 'Y', 'y', false}, {'y', 'N', 'n', false}, {'n', 'y', 'y', false},
        {'y', 'n', 'n', false}, {'y', 'x', 'y', true},  {'n', '\r', 'n', true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        parms.detail = c.before;
        std::string out = run_setup(std::string("d") + c.key + "q");
        EXPECT_EQ(parms.detail, c.after);
        EXPECT_EQ(count_of(out, "\n\nDetail setting not changed"), c.refused ? 1 : 0);
        std::string line = "\n  d - Detailed Messages to CRT ...........    ";
        EXPECT_NE(last_screen(out).find(line + char(c.after)), std::string::npos) << out;
    }
    EXPECT_TRUE(ports.log.empty()) << ports.describe();
}

TEST_F(ConsoleSteps, SetupBurstSetsOrClearsConfig3LowBits) {
    struct Case {
        uint8_t config3;
        char key;
        uint8_t written;
        char stored; // Y and N count as y and n; other keys are stored as typed
    } cases[] = {{0x04, 'y', 0x07, 'y'}, {0x07, 'n', 0x04, 'n'}, {0xFC, 'Y', 0xFF, 'y'},
                 {0x07, 'N', 0x04, 'n'}, {0xFF, 'x', 0xFC, 'x'}, {0x00, 'y', 0x03, 'y'}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        ports.log.clear();
        ports.push(0x10C, {c.config3});
        std::string out = run_setup(std::string("8") + c.key + "q");
        EXPECT_EQ(parms.burst, uint16_t(c.stored));
        std::vector<PortAccess> expected = {{false, 0x10C, c.config3}, {true, 0x10C, c.written}};
        EXPECT_EQ(ports.log, expected) << ports.describe();
        EXPECT_NE(last_screen(out).find(
                      std::string("\n  8 - DMA Burst mode......................    ") + c.stored),
                  std::string::npos);
    }
}

TEST_F(ConsoleSteps, SetupSelectWithAtnAsksForMessageByteOnlyAfterYes) {
    struct Case {
        const char *keys;
        uint16_t atn, msg_byte;
        int asked, asked_byte;
    } cases[] = {
        {"anq", 'n', 0x80, 1, 0},
        {"ay3F\nq", 'y', 0x3F, 1, 1},
        {"aQYny", 'n', 0x80, 3, 0},   // only lower-case y or n is taken
        {"aykk\nq", 'y', 0x80, 1, 1}, // not hexadecimal: the byte stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        init();
        ports.log.clear();
        std::string keys = c.keys;
        if (keys.back() != 'q') keys += 'q';
        std::string out = run_setup(keys);
        EXPECT_EQ(parms.atn, c.atn);
        EXPECT_EQ(parms.msg_byte, c.msg_byte);
        EXPECT_EQ(count_of(out, "\n Select with Attention  (y/n) ?"), c.asked);
        EXPECT_EQ(count_of(out, "\n ID Message byte in hex ?"), c.asked_byte);
        EXPECT_TRUE(ports.log.empty()) << ports.describe();
    }
}

TEST_F(ConsoleSteps, SetupMessageByteTakesAnyNumber) {
    std::string out = run_setup("i1C3\nizz\nq");
    EXPECT_EQ(parms.msg_byte, 0x1C3);
    EXPECT_EQ(count_of(out, "\nnew ID Message Byte in hex ? "), 2);
    EXPECT_TRUE(ports.log.empty()) << ports.describe();
    EXPECT_NE(last_screen(out).find("\n  i - ID message byte ....................   1C3"),
              std::string::npos);
}

TEST_F(ConsoleSteps, SetupOwnIdAboveSevenAsksAgainWithTheRange) {
    std::string out = run_setup("m9\n2\nq");
    EXPECT_EQ(count_of(out, "\n New ID of this machine in decimal ? "), 1);
    EXPECT_EQ(count_of(out, "\n New ID of this machine in decimal (0-7) ? "), 1);
    EXPECT_EQ(parms.mid, 2);
}

// ===== Buffer tools =====

class BufferSteps : public ConsoleSteps {
  protected:
    void SetUp() override {
        ConsoleSteps::SetUp();
        for (int k = 0; k < 4096 + 2; k++)
            dmabyte[k] = 0x5A; // the block and the guard word
    }
    std::vector<uint8_t> bytes(int n) {
        std::vector<uint8_t> v;
        for (int k = 0; k < n; k++)
            v.push_back(dmabyte[k]);
        return v;
    }
};

TEST_F(BufferSteps, FillPatterns) {
    struct Case {
        uint16_t blksize;
        uint8_t pattern;
        int16_t start;
        std::vector<uint8_t> expected; // the block and one byte after it
    } cases[] = {
        {4, 'i', 0xFE, {0xFE, 0xFF, 0x00, 0x01, 0x5A}},
        {4, 'd', 0x01, {0x01, 0x00, 0xFF, 0xFE, 0x5A}},
        {4, 'i', 0x1FE, {0xFE, 0xFF, 0x00, 0x01, 0x5A}},
        {4, 'd', -1, {0xFF, 0xFE, 0xFD, 0xFC, 0x5A}},
        {5, 'j', 0x33, {0x0C, 0x0D, 0x0C, 0x0D, 0x0C, 0x5A}},
        {4, 'x', 0x10, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
        {4, 'I', 0x10, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << char(c.pattern) << " " << c.start);
        for (int k = 0; k < 8; k++)
            dmabyte[k] = 0x5A;
        parms.blksize = c.blksize;
        fillbuff(c.pattern, c.start);
        EXPECT_EQ(bytes(int(c.expected.size())), c.expected);
    }
    EXPECT_EQ(con_take_output(), "");
}

TEST_F(BufferSteps, FillsWrapModulo256AndStopAtTheBlock) {
    struct Case {
        uint16_t blksize;
        uint8_t pattern;
    } cases[] = {{512, 'i'}, {4096, 'i'}, {4096, 'd'}, {4096, 'j'}, {300, 'd'}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << char(c.pattern) << " " << c.blksize);
        for (int k = 0; k < 4096 + 2; k++)
            dmabyte[k] = 0x5A;
        parms.blksize = c.blksize;
        fillbuff(c.pattern, 0x20);
        for (int k = 0; k < 4096 + 2; k++) {
            uint8_t want = 0x5A;
            if (k < c.blksize) {
                if (c.pattern == 'i') want = uint8_t(0x20 + k);
                if (c.pattern == 'd') want = uint8_t(0x20 - k);
                if (c.pattern == 'j') want = k % 2 ? 0x0D : 0x0C;
            }
            ASSERT_EQ(dmabyte[k], want) << "index " << k;
        }
    }
}

// One page of the dump as it appears on the screen: rows of up to 16 bytes,
// for the bytes from..from+n-1, then the pages-left line.
std::string dump_page(int from, int n, int left) {
    std::string s = "\n\n";
    char buf[64];
    for (int k = 0; k < n; k++) {
        if (k % 16 == 0) s += "\n";
        snprintf(buf, sizeof buf, "%02X  ", dmabyte[from + k]);
        s += buf;
    }
    snprintf(buf, sizeof buf, "\n\n   %d pages left.  ", left);
    return s + buf + "\n space bar to continue or q to quit";
}

TEST_F(BufferSteps, DumpShowsEveryPageOfTheBlock) {
    for (int k = 0; k < 4096; k++)
        dmabyte[k] = uint8_t(k * 7 + k / 256);
    struct Case {
        uint16_t blksize;
        const char *keys;
        std::vector<int> page_bytes; // bytes shown on each page
    } cases[] = {
        {512, "  ", {256, 256}},
        {512, "Qx", {256, 256}}, // any key but q goes on
        {300, "  ", {256, 44}},  // the remainder gets a page of its own
        {100, " ", {100}},
        {8, " ", {8}},
        {4096, "                ", std::vector<int>(16, 256)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blksize);
        parms.blksize = c.blksize;
        con_script(c.keys);
        dumpbuf();
        std::string expected = CLEAR;
        int pages = int(c.page_bytes.size());
        for (int p = 0; p < pages; p++)
            expected += dump_page(p * 256, c.page_bytes[p], pages - p - 1);
        EXPECT_EQ(con_take_output(), expected);
        EXPECT_EQ(pagemax, pages);
        EXPECT_EQ(page, pages);
    }
}

TEST_F(BufferSteps, DumpQuitsOnLowerCaseQ) {
    fillbuff('i', 0);
    con_script("q");
    dumpbuf();
    EXPECT_EQ(con_take_output(), CLEAR + dump_page(0, 256, 1));
    EXPECT_EQ(temp, 'q');
}

TEST_F(BufferSteps, CheckBufReportsOnlyTheFirstDifference) {
    struct Case {
        int16_t fill_start, check_start;
        std::vector<int> broken; // indices overwritten with 0xEE after the fill
        std::string report;
    } cases[] = {
        {0x10, 0x10, {}, ""},
        {0x10,
         0x11,
         {},
         "ERROR!\n  error beginning at location 00\n  buffer start = 11"
         "\n  buffer value = 10    expected 11\n"},
        {0x00,
         0x00,
         {5, 9},
         "ERROR!\n  error beginning at location 05\n  buffer start = 00"
         "\n  buffer value = ee    expected 05\n"},
        {0x00,
         0x00,
         {300},
         "ERROR!\n  error beginning at location 12c\n  buffer start = 00"
         "\n  buffer value = ee    expected 2c\n"},
        {0x50,
         0x50,
         {511},
         "ERROR!\n  error beginning at location 1ff\n  buffer start = 50"
         "\n  buffer value = ee    expected 4f\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        fillbuff('i', c.fill_start);
        for (int k : c.broken)
            dmabyte[k] = 0xEE;
        test_error = 1; // a pass clears what an earlier compare left
        check_buf(c.check_start);
        EXPECT_EQ(test_error, c.report.empty() ? 0 : 1);
        EXPECT_EQ(con_take_output(), c.report);
    }
}

TEST_F(BufferSteps, CheckBufLooksOnlyInsideTheBlock) {
    parms.blksize = 16;
    fillbuff('i', 3);
    dmabyte[16] = 0x00; // just past the block
    check_buf(3);
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(con_take_output(), "");
}

// ===== Self-tests =====

// A controller reduced to what the self-tests use: a 16-byte FIFO with its
// byte count in FIFO Flags (upper bits set, as other status bits would be),
// and a transfer counter whose start value becomes readable after a DMA
// no-operation. Faults can be switched on.
class FakeController : public PortBackend {
  public:
    FakeController() { previous_ = set_port_backend(this); }
    ~FakeController() override { set_port_backend(previous_); }

    std::deque<uint8_t> fifo;
    int fifo_reads = 0;
    int bad_read = -1; // this FIFO read (counted from 0) returns bad_value
    uint8_t bad_value = 0;
    bool high_stuck_zero = false; // the counter's high byte always reads 0

    uint8_t in(uint16_t port) override {
        switch (port) {
        case 0x102: {
            uint8_t v = 0;
            if (!fifo.empty()) {
                v = fifo.front();
                fifo.pop_front();
            }
            return fifo_reads++ == bad_read ? bad_value : v;
        }
        case 0x107: return uint8_t(0xC0 | fifo.size());
        case 0x100: return uint8_t(current_);
        case 0x101: return high_stuck_zero ? 0 : uint8_t(current_ >> 8);
        default: return 0xFF;
        }
    }
    void out(uint16_t port, uint8_t value) override {
        switch (port) {
        case 0x102:
            if (fifo.size() < 16) fifo.push_back(value);
            break;
        case 0x100: start_ = uint16_t((start_ & 0xFF00) | value); break;
        case 0x101: start_ = uint16_t((start_ & 0x00FF) | value << 8); break;
        case 0x103:
            if (value == 0x80) current_ = start_;
            break;
        default: break;
        }
    }

  private:
    PortBackend *previous_;
    uint16_t start_ = 0, current_ = 0;
};

const std::string FIFO_HEADER = "\n\nTesting FIFO ............................. ";
const std::string COUNTER_HEADER = "\nTesting Transfer Counter ................. ";

TEST_F(ConsoleSteps, FifoTestPassesOnAWorkingFifo) {
    FakeController board;
    test_error = 1;
    FIFO_Test();
    EXPECT_EQ(con_take_output(), FIFO_HEADER + "pass");
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(board.fifo_reads, 256);
    EXPECT_TRUE(board.fifo.empty());
}

TEST_F(ConsoleSteps, FifoTestReportsAWrongByteOnlyInVerboseMode) {
    struct Case {
        uint16_t detail;
        std::string output;
    } cases[] = {
        {'y', FIFO_HEADER + "\nERROR  FIFO  = 35 h  should be 34 h" +
                  "\n       flags = 12 d  should be 12 d\n" + "FAIL"},
        {'n', FIFO_HEADER + "FAIL"},
    };
    for (const Case &c : cases) {
        FakeController board;
        board.bad_read = 3 * 16 + 4; // pass 3, position 4
        board.bad_value = 0x35;
        parms.detail = c.detail;
        FIFO_Test();
        EXPECT_EQ(con_take_output(), c.output);
        EXPECT_EQ(test_error, 1);
        EXPECT_EQ(board.fifo_reads, 256); // the test goes on after the mismatch
    }
}

TEST_F(ConsoleSteps, FifoTestFailsWhenTheFifoIsNotEmptyAtTheStart) {
    FakeController board;
    board.fifo.push_back(0xAA);
    FIFO_Test();
    std::string out = con_take_output();
    EXPECT_EQ(out.rfind(FIFO_HEADER + "\nERROR  FIFO  = aa h  should be 00 h", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "FAIL");
    EXPECT_EQ(test_error, 1);
}

TEST_F(ConsoleSteps, CounterTestPassesAndLeavesCountZeroAndPause) {
    FakeController board;
    pause_flag = 0;
    test_error = 1;
    x_count_test();
    EXPECT_EQ(con_take_output(), COUNTER_HEADER + "pass");
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(x_count, 0);
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(ConsoleSteps, CounterTestReportsEveryValueWithAStuckHighByte) {
    for (uint16_t detail : {'y', 'n'}) {
        SCOPED_TRACE(char(detail));
        FakeController board;
        board.high_stuck_zero = true;
        parms.detail = detail;
        x_count_test();
        std::string out = con_take_output();
        const std::string line = "\nERROR  Counter value = ";
        EXPECT_EQ(count_of(out, line), 65280);
        EXPECT_EQ(out.rfind(COUNTER_HEADER + line + "0000    expected 0100" + line +
                                "0001    expected 0101",
                            0),
                  0u);
        const std::string tail = line + "00FF    expected FFFF" + "FAIL";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        EXPECT_EQ(test_error, 1);
        EXPECT_EQ(x_count, 0);
    }
}

// The count is loaded low byte first and read back high byte first.
TEST_F(ConsoleSteps, CounterTestPortOrder) {
    ports.push(0x101, {0x00, 0x00});
    ports.push(0x100, {0x01, 0x02});
    parms.detail = 'n';
    x_count_test();
    std::vector<PortAccess> first(ports.log.begin(), ports.log.begin() + 10);
    std::vector<PortAccess> expected = {
        {true, 0x100, 0x01},  {true, 0x101, 0x00},  {true, 0x103, 0x80}, {false, 0x101, 0x00},
        {false, 0x100, 0x01}, {true, 0x100, 0x02},  {true, 0x101, 0x00}, {true, 0x103, 0x80},
        {false, 0x101, 0x00}, {false, 0x100, 0x02},
    };
    EXPECT_EQ(first, expected);
    EXPECT_EQ(ports.log.size(), 65535u * 5);
    std::string out = con_take_output();
    EXPECT_EQ(out.find("expected 0001"), std::string::npos);
    EXPECT_EQ(out.find("expected 0002"), std::string::npos);
    EXPECT_NE(out.find("\nERROR  Counter value = 0000    expected 0003"), std::string::npos);
}

} // namespace

namespace {

// The offset typed in the setup is in force at once, as the operator's
// forcing of a mode: the menu's label says so, and a bus reset ends it while
// the setup keeps the value to ask for.
TEST_F(ConsoleSteps, SetupOffsetIsInForceUntilTheNextReset) {
    init();
    run_setup("o8\np25\nq");
    EXPECT_EQ(agreement.sync_offset, 8);
    EXPECT_EQ(agreement.sync_period, 25);
    EXPECT_STREQ(synch_string, "Synchronous ");
    reset_scsi_bus(1);
    EXPECT_EQ(agreement.sync_offset, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(parms.sync_offset, 8);
    EXPECT_EQ(parms.sync_period, 25);
    std::string out = run_setup("q");
    EXPECT_NE(out.find("\n  o - synchronous offset .................    8"), std::string::npos)
        << out;
    run_setup("o0\nq");
    EXPECT_STREQ(synch_string, "Asynchronous");
}

// An agreement holds with the device it was made with: a new target ID puts
// the agreement made with that ID in force (asynchronous if none), so a
// board never runs one target's synchronous mode with another. A refused
// request ends the agreement with its target alone; a bus reset ends all.
TEST_F(ConsoleSteps, SetupTargetIdPutsTheAgreementWithThatTargetInForce) {
    init();
    run_setup("t3\nq");
    set_agreement(25, 8); // as a negotiation with ID 3 leaves it
    ports.log.clear();
    run_setup("t2\nq");
    EXPECT_EQ(agreement.sync_offset, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
    EXPECT_EQ(ports.writes_to(0x107), std::vector<uint8_t>{0x00}) << ports.describe();
    end_agreement_with_tid(); // ID 2 refused a request
    ports.log.clear();
    run_setup("t3\nq");
    EXPECT_EQ(agreement.sync_offset, 8);
    EXPECT_EQ(agreement.sync_period, 25);
    EXPECT_STREQ(synch_string, "Synchronous ");
    EXPECT_EQ(ports.writes_to(0x106), std::vector<uint8_t>{25}) << ports.describe();
    EXPECT_EQ(ports.writes_to(0x107), std::vector<uint8_t>{8}) << ports.describe();
    run_setup("t2\nq");
    reset_scsi_bus(2);
    run_setup("t3\nq");
    EXPECT_EQ(agreement.sync_offset, 0);
    EXPECT_STREQ(synch_string, "Asynchronous");
}

} // namespace
