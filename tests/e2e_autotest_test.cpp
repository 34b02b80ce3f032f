// The automatic test run end to end: clean passes against the built-in peer
// and against target mode in a second program, and every injected fault met
// by the test that must report it.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include "tests/support/operator.h"

namespace {

const char PASS_COUNT[] = "\n\npass count      = ";
const char SWEEP_TITLE[] = "\nInitiator Synchronous test ...                           ";
const char COMPARE_FAIL[] = "FAIL\n  Data In not equal to Data Out";

std::string pass_count_line(unsigned n) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%12u d", PASS_COUNT, n);
    return buf;
}

// Waits for one of two texts, reading `other` meanwhile; returns the one
// found first ("" on time-out) and moves the mark past it.
std::string expect_either(Session &s, const std::string &a, const std::string &b,
                          Session *other = nullptr, int timeout_ms = 10000) {
    long end = ms_now() + timeout_ms;
    while (ms_now() < end) {
        std::string rest = s.since_mark();
        size_t ia = rest.find(a), ib = rest.find(b);
        if (ia != std::string::npos || ib != std::string::npos) {
            const std::string &first = ia <= ib ? a : b;
            s.expect(first, 0);
            return first;
        }
        s.drain(20);
        if (other) other->drain();
    }
    return "";
}

// The six result lines of one clean pass, in order.
void expect_clean_pass(const std::string &pass, bool atn) {
    const std::string erase = std::string(26, '\b') + std::string(26, ' ') + std::string(26, '\b');
    EXPECT_TRUE(
        in_order(pass, {std::string("\nSelect with ATN = ") + (atn ? "Yes" : "No") + "\n\n",
                        "\n\nTesting FIFO ............................. pass",
                        "\nTesting Transfer Counter ................. pass",
                        "\nInitiator Asynchronous test .............. pass",
                        "\nDMA the CDB Test ......................... pass",
                        "\nOdd Byte and Misaligned Boundary Test .... pass", SWEEP_TITLE,
                        std::string(26, '\b') + "Period = 0200  Offset = 15",
                        std::string(26, '\b') + "Period = 1000  Offset = 01", erase + "pass"}))
        << pass;
    EXPECT_EQ(pass.find("FAIL"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("ERROR"), std::string::npos) << pass;
}

// Runs the automatic test until its fourth pass starts and checks the first
// three; then ends the run with a key, as an operator must, and returns to
// the main menu.
void three_clean_passes(Session &s, Session *other) {
    ASSERT_TRUE(s.answer(PROMPT, "4"));
    ASSERT_TRUE(expect_draining(s, other, pass_count_line(3))) << s.output();
    std::string out = s.output();
    size_t first = out.find(pass_count_line(0));
    ASSERT_NE(first, std::string::npos);
    for (unsigned k = 0; k < 3; k++) {
        SCOPED_TRACE("pass " + std::to_string(k + 1));
        size_t from = out.find(pass_count_line(k), first);
        size_t to = out.find(pass_count_line(k + 1), first);
        ASSERT_NE(to, std::string::npos);
        expect_clean_pass(out.substr(from, to - from), k % 2 == 1);
    }
    // The key aborts the step it meets: the test there fails and prompts,
    // or the sweep fails and the run ends.
    s.send("k");
    std::string end = expect_either(s, CONTINUE, ALL_DONE, other);
    ASSERT_NE(end, "") << s.output().substr(s.output().size() - 2000);
    if (end == CONTINUE) {
        s.send("q");
    } else {
        ASSERT_TRUE(s.expect(PAUSE));
        s.send(" ");
    }
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
}

TEST(AutotestE2E, CleanPassesAgainstTheBuiltInPeer) {
    Session s;
    three_clean_passes(s, nullptr);
    // The run leaves its settings: no trace, identify with disconnection.
    s.send("s");
    ASSERT_TRUE(s.expect("\n\n ? "));
    EXPECT_NE(s.screen().find("\n  d - Detailed Messages to CRT ...........    n"),
              std::string::npos)
        << s.screen();
    EXPECT_NE(s.screen().find("\n  i - ID message byte ....................   C0"),
              std::string::npos)
        << s.screen();
    s.send("q");
    quit(s);
}

TEST(AutotestE2E, CleanPassesAgainstTargetModeOnASharedBus) {
    std::string bus = "autotest-" + std::to_string(getpid());
    {
        Session t({"--bus", bus});
        setup(t, {{"t", "6\n"}, {"m", "2\n"}, {"d", "n"}});
        ASSERT_TRUE(t.answer(PROMPT, "t"));
        ASSERT_TRUE(t.expect("\n\n     Target Mode\nhit any key to Exit"));
        Session s({"--bus", bus});
        three_clean_passes(s, &t);
        // Target mode served every command of the three passes.
        t.drain(50);
        EXPECT_NE(t.output().find("\rnumber IO's = "), std::string::npos);
        s.send("q");
        EXPECT_EQ(s.wait_exit(), 0);
    }
    remove_bus(bus);
}

// The asynchronous tests ask for offset 0. With an offset set in the setup
// and a target that rejects that request, both sides stay asynchronous, as
// asked: every pass is clean.
TEST(AutotestE2E, RejectedAsynchronousRequestWithAnOffsetSetPasses) {
    Session s({"--fault", "msg-reject"});
    setup(s, {{"o", "8\n"}});
    three_clean_passes(s, nullptr);
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
}

struct FaultCase {
    const char *fault;
    std::vector<std::string> report; // from the failing test's title on
};

TEST(AutotestE2E, EveryInjectedFaultFailsTheTestThatMeetsIt) {
    const char *const ASYNCH = "\nInitiator Asynchronous test .............. ";
    const FaultCase cases[] = {
        {"fifo-bit", {"\n\nTesting FIFO ............................. FAIL"}},
        {"count-bit",
         {"\nTesting Transfer Counter ................. ",
          "\nERROR  Counter value = 0000    expected 1000", "FAIL"}},
        {"dma-bit", {ASYNCH, "ERROR!\n  error beginning at location 01", COMPARE_FAIL}},
        {"no-select",
         {ASYNCH, "Timeout, cannot select device\n\n", "\n  asynchronous negotiation failed"}},
        {"sync-fast",
         {ASYNCH, "\nERROR! Synchronous Period too small; 200 is the minimum",
          "\n  asynchronous negotiation failed"}},
        {"drop-off",
         {ASYNCH, "ERROR isr(2)\n", "\n  Interrupt Register = 20   expected 10h", COMPARE_FAIL}},
        {"parity", {ASYNCH, "ERROR isr(2)\n", "expected 93h  PARITY ERROR", COMPARE_FAIL}},
        {"bad-msg", {ASYNCH, " ... received unsupported message = 03 hex", COMPARE_FAIL}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Session s({"--fault", c.fault});
        ASSERT_TRUE(s.answer(PROMPT, "4"));
        ASSERT_TRUE(s.expect(CONTINUE)) << s.output();
        std::string run = s.output().substr(s.output().find(pass_count_line(0)));
        std::vector<std::string> want = c.report;
        want.push_back(CONTINUE);
        EXPECT_TRUE(in_order(run, want)) << run;
        // Quitting returns to the main menu at once, without a pause.
        size_t before = s.output().size();
        s.send("q");
        ASSERT_TRUE(s.expect(PROMPT));
        EXPECT_EQ(s.output().find(PAUSE, before), std::string::npos) << s.output().substr(before);
        EXPECT_NE(s.output().find("DMA start address", before), std::string::npos);
        s.send("q");
        EXPECT_EQ(s.wait_exit(), 1) << "a failed test fails the run";
    }
}

TEST(AutotestE2E, PromptAsksAgainContinuesWithTheNextTestAndQuitsWithUpperQ) {
    Session s({"--fault", "count-bit"});
    ASSERT_TRUE(s.answer(PROMPT, "4"));
    ASSERT_TRUE(s.answer(CONTINUE, "x"));
    ASSERT_TRUE(s.answer(CONTINUE, " ")) << "another key asks again";
    ASSERT_TRUE(s.expect("\nInitiator Asynchronous test .............. pass")) << s.output();
    // The failure does not end the run: the pass goes on and the next starts.
    ASSERT_TRUE(s.expect(pass_count_line(1))) << s.output();
    EXPECT_NE(s.screen().find("\nSelect with ATN = Yes\n\n"), std::string::npos) << s.screen();
    ASSERT_TRUE(s.answer(CONTINUE, "Q"));
    size_t before = s.output().size();
    ASSERT_TRUE(s.expect(PROMPT));
    EXPECT_EQ(s.output().find(PAUSE, before), std::string::npos);
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 1);
}

TEST(AutotestE2E, FailedSweepEndsTheRunWithAPause) {
    // Every data compare fails: three prompts answered with space, then the
    // failed sweep ends the run.
    Session s({"--fault", "dma-bit"});
    ASSERT_TRUE(s.answer(PROMPT, "4"));
    for (const char *title : {"\nInitiator Asynchronous test .............. ",
                              "\nDMA the CDB Test ......................... ",
                              "\nOdd Byte and Misaligned Boundary Test .... "}) {
        ASSERT_TRUE(s.expect(title)) << s.output();
        ASSERT_TRUE(s.expect(COMPARE_FAIL)) << title << "\n" << s.output();
        ASSERT_TRUE(s.answer(CONTINUE, " "));
    }
    ASSERT_TRUE(s.expect(SWEEP_TITLE));
    ASSERT_TRUE(s.expect(std::string(26, '\b') + "Period = 0200  Offset = 15"));
    ASSERT_TRUE(s.expect(COMPARE_FAIL)) << s.output();
    ASSERT_TRUE(s.expect(ALL_DONE));
    ASSERT_TRUE(s.expect(PAUSE));
    EXPECT_EQ(s.output().find(pass_count_line(1)), std::string::npos) << "the run ended";
    EXPECT_EQ(s.output().find("Offset = 14"), std::string::npos) << "the sweep stopped";
    s.send(" ");
    quit(s, nullptr, 1);
}

} // namespace
