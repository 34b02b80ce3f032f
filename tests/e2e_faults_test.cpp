// The fault matrix: every fault that --fault injects, with each command that
// meets it. The step that must report the fault reports it, the main menu's
// recovery follows, and the next command works: the same command again for a
// peer's one-shot fault, a command that does not use the faulty part for a
// permanent fault of the board's chip or DMA channel.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/support/operator.h"
#include "tests/support/vcd.h"

namespace {

const char KEY_ABORT_10[] = "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(10)";
const char TIMEOUT[] = "Selection without ATN ... Timeout\n\n\n\n";
const char PARITY[] = "expected 93h  PARITY ERROR";

// A command as its menu keys: an SCSI command code ("e08"), c or o with a
// direction ("cr", "ow"), the l loop ("lr"), a self-test ("f", "x") or the
// automatic test ("4").
struct MatrixCase {
    const char *fault;
    const char *command;
    std::vector<std::string> report; // pieces of the command's screen, in order
    const char *next;                // the command that must then work
    std::vector<std::string> works;  // pieces of its screen
    const char *identify = nullptr;  // select with ATN and this identify first; the
                                     // command then waits for a key
    const char *offset = nullptr;    // first a synchronous agreement at this offset
};

const std::vector<std::string> GOOD = {GOOD_END};
// A good Test Unit Ready after the automatic test, which turns the trace off.
const std::vector<std::string> QUIET_GOOD = {"\nTest Unit Ready Command\n" + std::string(PAUSE)};

// Runs a command from the main menu's prompt up to its report; returns the
// screen it left.
// A command whose wait only a key ends (`waits`) gets one after half a second.
std::string run(Session &s, const std::string &command, bool waits = false) {
    std::string shown;
    EXPECT_TRUE(s.expect(PROMPT)) << s.output();
    char key = command[0];
    s.send(std::string(1, key));
    if (key == 'e') {
        EXPECT_TRUE(s.answer("\n\n ? ", command.substr(1) + "\n"));
    } else if (key == 'c' || key == 'o') {
        EXPECT_TRUE(s.answer("\nread or write ? ", command.substr(1)));
    } else if (key == 'l') {
        EXPECT_TRUE(s.answer("\nenter read or write ? ", command.substr(1)));
    } else if (key == '4') {
        // The automatic test stops at the first failure with its prompt.
        EXPECT_TRUE(s.expect(CONTINUE)) << s.output();
        shown = s.screen();
        s.send("q");
        return shown;
    }
    if (waits) {
        // A wait that nothing ends but a key (a peer that never reselects):
        // the operator presses one.
        s.drain(500);
        s.send("k");
    }
    EXPECT_TRUE(s.expect(PAUSE)) << s.output();
    shown = s.screen();
    s.send(" ");
    return shown;
}

TEST(FaultMatrix, EachFaultReportedAtItsStepThenRecovered) {
    const std::vector<std::string> FIFO_FAIL = {"\n\nTesting FIFO ............................. ",
                                                "\nERROR  FIFO  = ", "FAIL"};
    const std::vector<std::string> FIFO_PASS = {
        "\n\nTesting FIFO ............................. pass"};
    const std::vector<std::string> COUNTER_PASS = {"\nTesting Transfer Counter ................. ",
                                                   "pass"};
    const std::vector<std::string> DROP = {"\nData In ... ERROR isr(2)\n",
                                           "\n  Interrupt Register = 20   expected 10h"};
    const std::vector<std::string> CHECK = {"\nStatus and Message ... status = 02 check condition"};
    const std::vector<std::string> BAD_MSG = {
        "\nMessage In ... complete ... received unsupported message = 03 hex"};
    const std::vector<std::string> OVERRUN_IN = {"\nData In ... ERROR isr(2)\n",
                                                 "\n  Status Register    = C1   expected 93h",
                                                 "\n  Interrupt Register = 00   expected 10h"};
    const MatrixCase cases[] = {
        // the board's chip and DMA channel: permanent
        {"fifo-bit", "f", FIFO_FAIL, "x", COUNTER_PASS},
        {"fifo-bit",
         "e00",
         {"\nStatus and Message ... ERROR isr(3)\n", "\n  Status Byte        = 04   expected 00"},
         "x",
         COUNTER_PASS},
        {"fifo-bit",
         "4",
         {"\n\nTesting FIFO ............................. FAIL"},
         "x",
         COUNTER_PASS},
        {"count-bit",
         "x",
         {"\nTesting Transfer Counter ................. ",
          "\nERROR  Counter value = 0000    expected 1000", "FAIL"},
         "f",
         FIFO_PASS},
        {"count-bit",
         "4",
         {"\nERROR  Counter value = 0000    expected 1000", "FAIL"},
         "e00",
         QUIET_GOOD},
        {"dma-bit",
         "4",
         {"\nInitiator Asynchronous test .............. ",
          "ERROR!\n  error beginning at location 01", "FAIL\n  Data In not equal to Data Out"},
         "e00",
         QUIET_GOOD},
        // the peer: each fault strikes the next command that can meet it
        {"parity", "e08", {"\nData In ... ERROR isr(2)\n", PARITY}, "e08", GOOD},
        {"parity", "e28", {"\nData In ... ERROR isr(2)\n", PARITY}, "e28", GOOD},
        {"parity",
         "cr",
         {"\nDMA Select without ATN ... complete", "\nData In ... ERROR isr(2)\n", PARITY},
         "cr",
         GOOD},
        {"parity", "lr", {"\nData In ... ERROR isr(2)\n", PARITY}, "e08", GOOD},
        {"parity",
         "or",
         {"\nData In ... complete, first byte", "\nData In ... Parity ERROR isr(7)",
          "expected 100X 000X b  PARITY ERROR"},
         "or",
         GOOD},
        // a bad byte among the first eight of the sense data
        {"parity", "e03", {"\nData In ... Parity ERROR isr(6), extended reply"}, "e03", GOOD},
        // the odd-byte read's middle step moves the bad byte by DMA
        {"parity",
         "or",
         {"\nData In ... Parity ERROR isr(7)", "B1   expected 100X 000X b  PARITY ERROR"},
         "or",
         GOOD},
        {"no-select", "e00", {"\nTest Unit Ready Command\n", TIMEOUT}, "e00", GOOD},
        {"no-select", "e08", {TIMEOUT}, "e08", GOOD},
        {"no-select", "e0a", {TIMEOUT}, "e0a", GOOD},
        {"no-select", "e50", {"Timeout, cannot select device\n\n"}, "e50", GOOD},
        {"no-select", "cw", {"\n\nDMA Select without ATN ... Timeout"}, "cw", GOOD},
        {"no-select", "ow", {TIMEOUT}, "ow", GOOD},
        {"drop-off", "e08", DROP, "e08", GOOD},
        {"drop-off", "cr", DROP, "cr", GOOD},
        {"drop-off", "e0a", {"\nData Out ... ERROR isr(2)\n"}, "e0a", GOOD},
        {"check-condition", "e08", CHECK, "e08", GOOD},
        {"check-condition", "e0a", CHECK, "e0a", GOOD},
        {"check-condition", "e28", CHECK, "e28", GOOD},
        {"check-condition", "e2a", CHECK, "e2a", GOOD},
        {"sync-fast",
         "e50",
         {"\nERROR! Synchronous Period too small; 200 is the minimum", "\n  period = 160 ns"},
         "e50",
         GOOD},
        {"sync-offset", "e50", {"\n  ERROR!  Synchronougs Offset out of range"}, "e50", GOOD},
        {"msg-reject",
         "e50",
         {"\nMessage in ... 07h ", "\n\nTest Unit Ready", GOOD_END},
         "e50",
         GOOD},
        // a synchronous data phase with one REQ beyond the agreed offset:
        // the initiator's chip reports a gross error at that REQ, so the
        // Read or Write fails at its data step; after the recovery's bus
        // reset the same command runs asynchronously
        {"offset-overrun", "e08", OVERRUN_IN, "e08", GOOD, nullptr, "8"},
        {"offset-overrun",
         "e0a",
         {"\nData Out ... ERROR isr(2)\n", "\n  Status Register    = C0   expected 93h",
          "\n  Interrupt Register = 00   expected 10h"},
         "e0a",
         GOOD,
         nullptr,
         "15"},
        {"offset-overrun", "cr", OVERRUN_IN, "cr", GOOD, nullptr, "1"},
        {"offset-overrun", "lr", OVERRUN_IN, "e08", GOOD, nullptr, "8"},
        // REQs faster than agreed reach the initiator's chip all the same
        // (only the trace shows them)
        {"period-fast", "e08", GOOD, "e0a", GOOD, nullptr, "8"},
        {"bad-msg", "e0a", BAD_MSG, "e0a", GOOD},
        {"bad-msg", "e08", BAD_MSG, "e08", GOOD},
        {"no-reselect", "e08", {"\nDisconnected\n", KEY_ABORT_10}, "e08", GOOD, "c0"},
        {"no-reselect", "e0a", {"\nDisconnected\n", KEY_ABORT_10}, "e0a", GOOD, "c0"},
        // the peer as a disk, for the whole run: the first command after
        // power-on and after every reset gets Check Condition. Test Unit
        // Ready reports it and leaves the bus as it is, so the next command
        // works; a Read goes to the status phase instead of data in and
        // fails its selection step, and after the recovery's bus reset
        // Request Sense takes the unit attention as its sense data
        {"unit-attention", "e00", CHECK, "e00", GOOD},
        {"unit-attention",
         "e08",
         {"\nSelection without ATN ... ERROR isr(1)\n",
          "\n  Status Register    = 83   expected 81h"},
         "e03",
         GOOD},
        // the DMA-fed command block asks for 120 blocks: the peer goes on
        // with the data phase when the board's count has run out
        {"transfer-length",
         "cr",
         {"\nDMA Select without ATN ... complete", "\nData In ... ERROR isr(2)\n",
          "\n  Status Register    = 91   expected 93h",
          "\n  Interrupt Register = 10   expected 10h"},
         "e08",
         GOOD},
        {"transfer-length",
         "cw",
         {"\nData Out ... ERROR isr(2)\n", "\n  Status Register    = 90   expected 93h"},
         "e2a",
         GOOD},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " met by " + c.command);
        Session s({"--fault", c.fault});
        if (c.identify) select_with_atn(s, c.identify);
        if (c.offset) {
            setup(s, {{"o", std::string(c.offset) + "\n"}});
            std::string agreed = run(s, "e50");
            EXPECT_NE(agreed.find(std::string("Offset: ") + c.offset), std::string::npos) << agreed;
        }
        std::string report = run(s, c.command, c.identify != nullptr);
        EXPECT_TRUE(in_order(report, c.report)) << report;
        std::string next = run(s, c.next);
        EXPECT_TRUE(in_order(next, c.works)) << c.next << "\n" << next;
        EXPECT_EQ(next.find("ERROR"), std::string::npos) << c.next << "\n" << next;
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("q");
        int status = s.wait_exit();
        EXPECT_TRUE(status == 0 || status == 1) << status;
    }
}

// Memory that runs out under a shared bus: /dev/shm full when a bus is made
// or joined, or when the built-in peer keeps a block, and a file size limit
// below the bus object's size. Each is a message and a status, never a
// SIGBUS. A small tmpfs on /dev/shm in a private mount namespace stands for
// a full /dev/shm; without the right to make one (not root) those rows skip.
TEST(FaultMatrix, MemoryThatRunsOutIsAMessageAndAStatus) {
    const std::string v16 = V16TEST_BIN;
    const std::string bus =
        "v16test-" + std::to_string(getuid()) + "-mem" + std::to_string(getpid());
    const std::string name = "mem" + std::to_string(getpid());
    const long hardware_kib = long(SIM_STORE_OFFSET >> 10);
    struct MemoryCase {
        const char *what;
        long shm_kib; // size of the tmpfs on /dev/shm, 0: the machine's own
        std::string script;
        std::vector<std::string> said; // each on standard output or error
    };
    const std::string run = "'" + v16 + "' --bus " + name;
    const MemoryCase cases[] = {
        {"/dev/shm full when the bus is made",
         hardware_kib / 2,
         "printf q | " + run + "; echo status=$?",
         {"v16test: cannot make bus '" + name + "': no room for its " +
              std::to_string(hardware_kib) + " KiB in /dev/shm/ (No space left on device)",
          "status=2"}},
        {"/dev/shm full when a second board joins",
         hardware_kib + 64,
         "(sleep 1; printf q) | " + run +
             " & sleep 0.3; cat /dev/zero > /dev/shm/filler 2>/dev/null;"
             " printf 'e00\\n q' | " +
             run + " --peer 2; echo status=$?; wait",
         {GOOD_END, "status=0"}},
        {"/dev/shm full when the built-in peer keeps a block",
         hardware_kib + 8,
         "printf 'e0a\\n e00\\n q' | " + run + " --peer 2; echo status=$?",
         {"\nSelection without ATN ... ERROR isr(0)\n", "Status Register    = 83   expected 80h",
          "v16test: no memory for a block of the built-in peer at ID 2 (No space left on device): "
          "its Write ends with a medium error",
          GOOD_END, "status=1"}},
        {"a file size limit below the bus object's size",
         0,
         "ulimit -f 100000; printf q | " + run + "; echo status=$?",
         {"v16test: cannot make bus '" + name + "': File too large (the bus is a sparse file of " +
              std::to_string(SIM_BUS_BYTES) +
              " bytes: the file size limit, ulimit -f, must allow that)",
          "status=2"}},
    };
    for (const MemoryCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/tmp/" + bus + ".sh", wrap = "bash ";
        std::string script = c.script;
        if (c.shm_kib) {
            std::string out;
            if (run_shell("unshare -m true", &out) != 0) {
                std::cout << "skipped (" << c.what << "): no private mount namespace: " << out;
                continue;
            }
            script = "mount -t tmpfs -o size=" + std::to_string(c.shm_kib) +
                     "k tmpfs /dev/shm || exit\n" + script;
            wrap = "unshare -m bash ";
        }
        {
            std::ofstream f(path);
            f << script << "\n";
        }
        std::string out;
        run_shell(wrap + path, &out);
        unlink(path.c_str());
        for (const std::string &piece : c.said)
            EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_NE(access(("/dev/shm/" + bus).c_str(), F_OK), 0) << "nothing left on this machine";
    }
}

} // namespace

// Setup items c and 8 take Y and N as y and n: parity checking turned on with
// Y finds the peer's bad byte, and turned off with N lets it through.
TEST(FaultMatrix, ParityAnsweredInUpperCaseIsInForce) {
    struct Case {
        const char *answer;
        bool reported;
    } cases[] = {{"Y", true}, {"N", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        Session s({"--fault", "parity"});
        setup(s, {{"c", c.answer}});
        EXPECT_NE(s.screen().find("\n  c - Check Parity .......................    " +
                                  std::string(c.reported ? "y" : "n")),
                  std::string::npos)
            << s.screen();
        std::string report = run(s, "e08");
        EXPECT_EQ(report.find(PARITY) != std::string::npos, c.reported) << report;
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("q");
        EXPECT_EQ(s.wait_exit(), c.reported ? 1 : 0);
    }
}

// A negotiation fault strikes once: the reply the board cannot run (or the
// Message Reject) leaves both sides asynchronous, although the setup asked
// for an offset, and every data command after it passes.
TEST(FaultMatrix, NegotiationFaultLeavesBothSidesAsynchronous) {
    const char REJECTED[] = "\n  ERROR! The target rejected the synchronous transfer request";
    const struct {
        const char *fault;
        const char *report;
    } cases[] = {
        {"msg-reject", REJECTED},
        {"sync-fast", "\nERROR! Synchronous Period too small; 200 is the minimum"},
        {"sync-offset", "\n  ERROR!  Synchronougs Offset out of range"},
    };
    const std::string LABEL = "\n  50 ...Synchronous Negotiation... ";
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Session s({"--fault", c.fault, "--stats"});
        setup(s, {{"o", "8\n"}});
        std::string report = run(s, "e50");
        // The offset typed in the setup was in force until the negotiation.
        EXPECT_NE(report.find(LABEL + "Synchronous "), std::string::npos) << report;
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        for (const char *next : {"e08", "e0a", "e08"}) {
            std::string shown = run(s, next);
            EXPECT_NE(shown.find(LABEL + "Asynchronous"), std::string::npos) << shown;
            EXPECT_NE(shown.find(GOOD_END), std::string::npos) << next << "\n" << shown;
            EXPECT_EQ(shown.find("ERROR"), std::string::npos) << next << "\n" << shown;
        }
        // The setup still holds the offset to ask for.
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("s");
        ASSERT_TRUE(s.expect("\n\n ? "));
        EXPECT_NE(s.screen().find("\n  o - synchronous offset .................    8"),
                  std::string::npos)
            << s.screen();
        s.send("q");
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("q");
        EXPECT_EQ(s.wait_exit(), 1);
        // The setup twice, the negotiation that failed, three good commands.
        EXPECT_NE(s.stderr_text().find("6 menu commands, 1 failed"), std::string::npos)
            << s.stderr_text();
    }
}

// The automatic test meets an offset overrun in its synchronous sweep: the
// first Write (period 200 ns, offset 15) fails at its data step, which ends
// the run; the next command works.
TEST(FaultMatrix, OffsetOverrunFailsTheSweepAtItsFirstWrite) {
    Session s({"--fault", "offset-overrun"});
    ASSERT_TRUE(s.answer(PROMPT, "4"));
    ASSERT_TRUE(s.expect(ALL_DONE)) << s.output();
    ASSERT_TRUE(s.expect(PAUSE)) << s.output();
    std::string run = s.output().substr(s.output().find("\nInitiator Synchronous test"));
    EXPECT_TRUE(in_order(run, {"\nInitiator Synchronous test", "ERROR isr(2)\n",
                               "\n  Status Register    = C0   expected 93h",
                               "\n  Interrupt Register = 00   expected 10h", "FAIL", ALL_DONE}))
        << run;
    EXPECT_EQ(run.find("Period = 0200  Offset = 14"), std::string::npos) << "the sweep stops there";
    s.send(" ");
    std::string next = ::run(s, "e00");
    EXPECT_TRUE(in_order(next, QUIET_GOOD)) << next;
    EXPECT_EQ(next.find("ERROR"), std::string::npos) << next;
    ASSERT_TRUE(s.expect(PROMPT));
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 1);
}
