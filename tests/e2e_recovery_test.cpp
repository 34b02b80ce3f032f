// The verdicts right after target mode, a crossed bus reset and a failed test
// of the automatic test: each command that follows must start from a clean
// controller, so that a healthy board passes it the first time.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/operator.h"

namespace {

// A command of the main menu: its key, then the answer to its question (a
// SCSI command code, a direction). Waits for the pause after it; the
// command's output is then the screen.
struct Command {
    const char *key;
    const char *answer;
};

void run(Session &s, const Command &c, Session *other = nullptr) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send(c.key);
    if (*c.answer) {
        ASSERT_TRUE(s.answer("? ", c.answer));
    }
    ASSERT_TRUE(expect_draining(s, other, PAUSE)) << c.key << c.answer << "\n" << s.output();
    s.send(" ");
}

void enter_target_mode(Session &t, Session *other = nullptr) {
    ASSERT_TRUE(expect_draining(t, other, PROMPT));
    t.send("t");
    ASSERT_TRUE(t.expect(TARGET_MODE)) << t.output();
}

// Leaves target mode with a key; no failure, so no pause.
void leave_target_mode(Session &t) {
    t.send("x");
    ASSERT_TRUE(t.expect("DMA start address")) << t.output();
}

// Ends a run of the automatic test with a key, as an operator must, and
// answers whatever follows: the prompt of a failed test, or the pause after
// a failed synchronous test.
void stop_autotest(Session &s) {
    s.send("k");
    long end = ms_now() + 10000;
    while (ms_now() < end) {
        std::string rest = s.since_mark();
        if (rest.find(CONTINUE) != std::string::npos) {
            s.send("q");
            return;
        }
        if (rest.find(ALL_DONE) != std::string::npos) {
            ASSERT_TRUE(s.answer(PAUSE, " "));
            return;
        }
        s.drain(20);
    }
    FAIL() << "the run did not end\n" << s.since_mark();
}

// Ten commands of initiator B that target mode on A serves, each passing.
void ten_good_commands(Session &b, Session &a) {
    unsigned long served = last_iocount(a);
    size_t a_before = a.output().size();
    const Command commands[] = {{"e", "08\n"}, {"e", "0a\n"}, {"e", "00\n"}, {"e", "03\n"},
                                {"e", "08\n"}, {"c", "w"},    {"c", "r"},    {"o", "w"},
                                {"o", "r"},    {"e", "0a\n"}};
    for (auto &c : commands) {
        SCOPED_TRACE(std::string(c.key) + " " + c.answer);
        run(b, c, &a);
        EXPECT_NE(b.screen().find(GOOD_END), std::string::npos) << b.screen();
        EXPECT_EQ(b.screen().find("ERROR"), std::string::npos) << b.screen();
        ASSERT_TRUE(a.expect(iocount_line(++served))) << a.output().substr(a_before);
    }
    EXPECT_EQ(a.output().find("ERROR", a_before), std::string::npos) << a.output().substr(a_before);
}

// One bus per test, removed at the end with every board on it. Keys reach
// the boards' waits as a terminal's would, without a settle time.
class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name_ = "rc-" + test.substr(0, 20) + "-" + std::to_string(getpid());
    }
    void TearDown() override { clear_bus(); }
    void clear_bus() {
        boards_.clear();
        shm_unlink(("/v16test-" + std::to_string(getuid()) + "-" + name_).c_str());
    }
    Session &board(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--bus", name_, "--settle", "0"});
        boards_.push_back(std::make_unique<Session>(args));
        return *boards_.back();
    }
    std::string name_;
    std::vector<std::unique_ptr<Session>> boards_;
};

struct FollowUp {
    Command command;
    std::vector<std::string> passes; // pieces of its trace, in order
};

// Board A serves a Read in target mode, its operator leaves with a key and
// turns to board B's built-in peer: the first command A then runs passes.
TEST_F(Recovery, FirstCommandAfterTargetModeLeftByAKeyPasses) {
    const FollowUp cases[] = {
        {{"e", "00\n"}, {"\nTest Unit Ready Command\n", GOOD_END}},
        {{"e", "08\n"},
         {"\nSelection without ATN ... complete", "\nData In ... complete", GOOD_END}},
        {{"o", "w"},
         {"\nSelection without ATN ... complete", "\nData Out ... complete, first byte",
          "complete, DMA 510 bytes", GOOD_END}},
        {{"e", "50\n"}, {"\n  Period: 200nS   Offset: 0", GOOD_END}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.command.key) + " " + c.command.answer);
        clear_bus();
        Session &a = board();
        setup(a, {{"m", "2\n"}, {"t", "6\n"}});
        enter_target_mode(a);
        Session &b = board({"--peer", "3"});
        run(b, {"e", "08\n"}, &a);
        EXPECT_NE(b.screen().find(GOOD_END), std::string::npos) << b.screen();
        ASSERT_TRUE(a.expect(iocount_line(1))) << a.output();
        leave_target_mode(a);
        setup(a, {{"t", "3\n"}});
        run(a, c.command, &b);
        EXPECT_TRUE(in_order(a.screen(), c.passes)) << a.screen();
        EXPECT_EQ(a.screen().find("ERROR"), std::string::npos) << a.screen();
        quit(a, &b);
        quit(b);
    }
}

// A key on board A that ends target mode while B's selection is arriving
// leaves that selection unserved. The controller afterwards holds none of
// its bytes, and no longer answers selections: B's next command times out
// instead of waiting for a board that is not serving.
TEST_F(Recovery, SelectionLeftUnservedByAKeyLeavesNothingBehind) {
    Session &a = board();
    setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
    enter_target_mode(a);
    Session &b = board();
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    // A's program stops while its chip, armed, answers B's selection.
    kill(a.pid(), SIGSTOP);
    b.send("l");
    ASSERT_TRUE(b.answer("\nenter read or write ? ", "r"));
    ASSERT_TRUE(b.expect("\nSelection without ATN ... ")) << b.output();
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    a.send("x"); // the key is waiting when the selection interrupt is seen
    kill(a.pid(), SIGCONT);
    ASSERT_TRUE(a.expect("DMA start address")) << a.output();
    // B's step ends with the connection A let go; B recovers.
    ASSERT_TRUE(expect_draining(b, &a, PAUSE)) << b.output();
    b.send(" ");

    run(a, {"f", ""}, &b);
    EXPECT_NE(a.screen().find("\n\nTesting FIFO ............................. pass"),
              std::string::npos)
        << a.screen();
    EXPECT_EQ(a.screen().find("ERROR"), std::string::npos) << a.screen();

    setup(b, {{"t", "2\n"}}, &a);
    run(b, {"e", "00\n"}, &a);
    EXPECT_NE(b.screen().find("\nSelection without ATN ... Timeout"), std::string::npos)
        << b.screen();
    quit(a, &b);
    quit(b, nullptr, 1);
}

// A bus reset that crosses a command target mode has taken, but not yet
// served, fails that command on both boards. Once both have recovered, the
// aborted command's bytes are gone: every command is served as sent.
TEST_F(Recovery, CommandCutShortByAResetIsNotServedLater) {
    Session &a = board();
    setup(a, {{"m", "2\n"}, {"t", "6\n"}});
    enter_target_mode(a);
    Session &b = board();
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    // A's chip takes B's Write(6) while A's program is stopped; B's operator
    // gives up on it, and B's recovery resets the bus.
    kill(a.pid(), SIGSTOP);
    b.send("e");
    ASSERT_TRUE(b.answer("\n\n ? ", "0a\n"));
    ASSERT_TRUE(b.expect("\nSelection without ATN ... "));
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    b.send("k");
    ASSERT_TRUE(b.expect(PAUSE)) << b.output();
    b.send(" ");
    kill(a.pid(), SIGCONT);
    // A sees the reset, or first the selection it then cannot serve; after a
    // failure its operator goes back to target mode.
    long end = ms_now() + 10000;
    bool failed = false;
    while (ms_now() < end) {
        std::string rest = a.since_mark();
        if (rest.find("\n SCSI Reset Detected") != std::string::npos) break;
        if (rest.find("\n\nhit any key to continue") != std::string::npos) {
            failed = true;
            break;
        }
        a.drain(20);
    }
    if (failed) {
        ASSERT_TRUE(a.answer("\n\nhit any key to continue", " "));
        enter_target_mode(a, &b);
    }

    // A's recovery reset the bus, which B's controller still holds as an
    // interrupt: B's operator resets the bus too, which A, waiting for
    // selection, sees and goes on.
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    b.send("R");
    ASSERT_TRUE(a.expect("\n SCSI Reset Detected")) << a.output();
    ten_good_commands(b, a);
    quit(b, &a, 1);
    leave_target_mode(a);
    quit(a, nullptr, failed ? 1 : 0);
}

// The initiator's operator resets the bus between commands, typed ahead, so
// that the reset may reach target mode while it still holds the interrupt of
// the command it just completed: the controller then presents the reset and
// the next selection one after the other, and target mode must serve that
// selection's own command, not the one before.
TEST_F(Recovery, ResetsBetweenCommandsNeverServeAnotherCommand) {
    Session &a = board();
    setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
    enter_target_mode(a);
    const int rounds = 100;
    std::string keys;
    for (int round = 0; round < rounds; round++)
        keys += "R e0a\n R e08\n ";
    Session b({"--bus", name_, "--settle", "20"});
    b.send(keys + "q");
    long end = ms_now() + 20000;
    while (ms_now() < end && b.wait_exit(10) == -1)
        a.drain(10);
    EXPECT_EQ(b.wait_exit(1), 0) << b.output().substr(0, 4000);
    EXPECT_EQ(b.output().find("ERROR"), std::string::npos) << b.output().substr(0, 4000);
    EXPECT_TRUE(a.expect(iocount_line(2 * rounds))) << a.output();
    EXPECT_EQ(a.output().find("ERROR"), std::string::npos) << a.output();
    leave_target_mode(a);
    quit(a);
}

// ===== One reset, at most one failure on each board =====

// Target mode ended on a failure; its operator must press a key.
const char TARGET_FAILED[] = "\n\nhit any key to continue";

// The number that follows `label` in a board's --stats report, -1 if absent.
long stat_of(const Session &s, const std::string &label) {
    std::string err = s.stderr_text();
    size_t at = err.find(label);
    if (at == std::string::npos) return -1;
    return strtol(err.c_str() + at + label.size(), nullptr, 10);
}

// Failed commands in a board's --stats report ("N commands, M failed").
long failed_commands(const Session &s) {
    std::string err = s.stderr_text();
    size_t at = err.find(" commands, ");
    if (at == std::string::npos) return -1;
    return strtol(err.c_str() + at + strlen(" commands, "), nullptr, 10);
}

// A failure of target mode on A: its operator reads the report, lets the
// main menu recover and starts target mode again.
void restart_target_mode_after_failure(Session &a, Session &b) {
    ASSERT_TRUE(expect_draining(a, &b, TARGET_FAILED)) << a.output();
    a.send(" ");
    enter_target_mode(a, &b);
}

// What B's reset did to A in target mode: true when it crossed a command A
// was serving (target mode ended with its report), false when A, waiting,
// reported it or saw nothing within two seconds.
bool crossed_in_a_command(Session &a, Session &b) {
    long end = ms_now() + 2000;
    while (ms_now() < end) {
        std::string rest = a.since_mark();
        if (rest.find("\n SCSI Reset Detected") != std::string::npos) return false;
        if (rest.find(TARGET_FAILED) != std::string::npos) return true;
        a.drain(20);
        b.drain();
    }
    return false;
}

// Ends both runs and checks their --stats: at most `a_failed` failed commands
// on A (target mode counts as one command each time it runs) and `b_failed`
// on B, and the resets each saw while idle.
void quit_both(Session &a, Session &b, long a_failed, long b_failed) {
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    b.send("q");
    int b_status = b.wait_exit();
    leave_target_mode(a);
    quit(a, nullptr, a_failed ? 1 : 0);
    EXPECT_EQ(b_status, b_failed ? 1 : 0) << b.stderr_text();
    EXPECT_EQ(failed_commands(a), a_failed) << a.stderr_text();
    EXPECT_EQ(failed_commands(b), b_failed) << b.stderr_text();
}

// A's operator leaves target mode, resets the bus and starts target mode
// again. B's controller kept that reset while B sat at its menu: B's next
// command reports it, one line, and runs; nothing fails on either board.
TEST_F(Recovery, ResetOnTheTargetBoardFailsNoCommand) {
    Session &a = board({"--stats"});
    setup(a, {{"m", "2\n"}, {"t", "6\n"}});
    enter_target_mode(a);
    Session &b = board({"--stats"});
    run(b, {"e", "08\n"}, &a);
    ASSERT_TRUE(a.expect(iocount_line(1))) << a.output();
    leave_target_mode(a);
    ASSERT_TRUE(a.answer(PROMPT, "R"));
    enter_target_mode(a, &b);

    run(b, {"e", "08\n"}, &a);
    EXPECT_TRUE(in_order(
        b.screen(), {"\n SCSI Reset Detected", "\nSelection without ATN ... complete", GOOD_END}))
        << b.screen();
    EXPECT_EQ(b.screen().find("ERROR"), std::string::npos) << b.screen();
    ten_good_commands(b, a);
    EXPECT_EQ(a.output().find("ERROR"), std::string::npos) << a.output();
    quit_both(a, b, 0, 0);
    EXPECT_EQ(stat_of(b, "bus resets seen while idle: "), 1) << b.stderr_text();
}

// B's operator resets the bus: A, waiting for selection, reports the reset
// and goes on; every command after it passes.
TEST_F(Recovery, ResetOnTheInitiatorBoardFailsNoCommand) {
    Session &a = board({"--stats"});
    setup(a, {{"m", "2\n"}, {"t", "6\n"}});
    enter_target_mode(a);
    Session &b = board({"--stats"});
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    b.send("R");
    ASSERT_TRUE(a.expect("\n SCSI Reset Detected")) << a.output();
    ten_good_commands(b, a);
    quit_both(a, b, 0, 0);
    EXPECT_EQ(stat_of(a, "bus resets seen while idle: "), 1) << a.stderr_text();
    EXPECT_EQ(stat_of(b, "bus resets seen while idle: "), 0) << b.stderr_text();
}

// A key stops B's loop of writes. B's recovery reset crosses what A is
// doing: a command A is serving fails there (once), or A, waiting for
// selection, reports it. A's own recovery then resets the bus while B sits
// at its menu; B reports that reset at its next command and runs it.
TEST_F(Recovery, StoppedLoopFailsAtMostOneCommandOnEachBoard) {
    for (const char *rw : {"w", "r"}) {
        SCOPED_TRACE(rw);
        clear_bus();
        Session &a = board({"--stats"});
        setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
        enter_target_mode(a);
        Session &b = board({"--stats"});
        ASSERT_TRUE(expect_draining(b, &a, PROMPT));
        b.send("l");
        ASSERT_TRUE(b.answer("\nenter read or write ? ", rw));
        ASSERT_TRUE(a.expect(iocount_line(20))) << a.output();
        b.send("k");
        ASSERT_TRUE(expect_draining(b, &a, PAUSE)) << b.output();
        b.send(" ");
        // Whether A was crossed in a command or while waiting depends on
        // where the key fell; either way A goes on serving.
        bool a_failed = crossed_in_a_command(a, b);
        if (a_failed) restart_target_mode_after_failure(a, b);
        ten_good_commands(b, a);
        quit_both(a, b, a_failed ? 1 : 0, 0);
    }
}

// The same after a key that stops B's automatic test, whose sweep left both
// boards synchronous: after the resets both are asynchronous again, and
// every command passes.
TEST_F(Recovery, StoppedAutomaticTestFailsAtMostOneCommandOnEachBoard) {
    Session &a = board({"--stats"});
    setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
    enter_target_mode(a);
    Session &b = board({"--stats"});
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    b.send("4");
    ASSERT_TRUE(expect_draining(b, &a, "\n\npass count      =            2 d")) << b.output();
    stop_autotest(b);
    // A key that stopped a self-test left the bus alone: then A sees nothing.
    bool a_failed = crossed_in_a_command(a, b);
    if (a_failed) restart_target_mode_after_failure(a, b);
    setup(b, {{"d", "y"}}, &a); // the automatic test turned the trace off
    ten_good_commands(b, a);
    quit_both(a, b, a_failed ? 1 : 0, 0);
}

// A key during a pass of the automatic test fails the step it interrupts;
// when the operator goes on, the tests after it start from a clean
// controller and pass.
TEST(AutotestRecovery, TestsAfterAnInterruptedOnePass) {
    Session s({"--settle", "0"});
    ASSERT_TRUE(s.expect(PROMPT));
    // Typed ahead, the key ends the first wait of the pass: the asynchronous
    // test's negotiation, in the middle of its selection.
    s.send("4k");
    ASSERT_TRUE(s.expect("\nInitiator Asynchronous test .............. "));
    ASSERT_TRUE(s.answer(CONTINUE, " ")) << s.output();
    std::string failed = s.output();
    EXPECT_NE(failed.find("Keyboard hit while waiting for interrupt"), std::string::npos) << failed;
    EXPECT_NE(failed.find("\n  asynchronous negotiation failed"), std::string::npos) << failed;
    // Everything after the interrupted test passes, to the end of the pass
    // and through the next one.
    ASSERT_TRUE(s.expect("\n\npass count      =            2 d", 20000)) << s.output();
    std::string rest = s.output().substr(failed.size());
    EXPECT_TRUE(in_order(rest, {"\nDMA the CDB Test ......................... pass",
                                "\nOdd Byte and Misaligned Boundary Test .... pass", "pass",
                                "\nInitiator Asynchronous test .............. pass"}))
        << rest;
    EXPECT_EQ(rest.find("FAIL"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("ERROR"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("failed"), std::string::npos) << rest;
    stop_autotest(s);
    quit(s); // an interrupted step is the operator's doing, not a failure
}

// A real fault still fails its test in every pass: going on from a clean
// controller does not hide it, and the tests after it pass.
TEST(AutotestRecovery, InjectedCounterFaultFailsItsTestInEveryPass) {
    Session s({"--fault", "count-bit", "--settle", "0"});
    ASSERT_TRUE(s.answer(PROMPT, "4"));
    ASSERT_TRUE(s.expect("\nTesting Transfer Counter ................. ")) << s.output();
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(s.answer(CONTINUE, " ")) << s.output();
        size_t from = s.output().size();
        ASSERT_TRUE(s.expect("\nTesting Transfer Counter ................. ", 20000)) << s.output();
        std::string rest = s.output().substr(from);
        EXPECT_TRUE(in_order(rest, {"\nInitiator Asynchronous test .............. pass",
                                    "\nDMA the CDB Test ......................... pass",
                                    "\nOdd Byte and Misaligned Boundary Test .... pass", "pass",
                                    "\nTesting FIFO ............................. pass"}))
            << rest;
        EXPECT_EQ(rest.find("FAIL"), std::string::npos) << rest;
    }
    ASSERT_TRUE(s.answer(CONTINUE, "q")) << s.output();
    quit(s, nullptr, 1);
}

} // namespace

// An agreement is made between two devices. Board B agrees a synchronous
// offset with its built-in peer (ID 3), then turns to board A in target mode
// (ID 2), which agreed nothing: B's commands to A run asynchronously and
// pass on both boards, and back at the peer B is synchronous again, as the
// peer still is.
TEST_F(Recovery, AgreementHoldsWithTheTargetItWasMadeWith) {
    Session &a = board();
    setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
    enter_target_mode(a);
    Session &b = board({"--peer", "3"});
    setup(b, {{"t", "3\n"}, {"o", "8\n"}}, &a);
    scsi_command(b, "50", &a);
    EXPECT_NE(b.screen().find("\n  Period: 200nS   Offset: 8"), std::string::npos) << b.screen();
    const char *codes[] = {"08", "0a"};
    for (const char *id : {"2\n", "3\n"}) {
        setup(b, {{"t", id}}, &a);
        for (const char *code : codes) {
            SCOPED_TRACE(std::string("target ") + id + code);
            scsi_command(b, code, &a);
            EXPECT_NE(b.screen().find(GOOD_END), std::string::npos) << b.screen();
            const char *label =
                *id == '2' ? "Negotiation... Asynchronous" : "Negotiation... Synchronous ";
            EXPECT_NE(b.screen().find(label), std::string::npos) << b.screen();
        }
    }
    ASSERT_TRUE(a.expect(iocount_line(2))) << a.output();
    EXPECT_EQ(a.output().find("ERROR"), std::string::npos) << a.output();
    EXPECT_EQ(b.output().find("ERROR"), std::string::npos) << b.output();
    quit(b, &a);
}
