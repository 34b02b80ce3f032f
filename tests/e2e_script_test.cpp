// The program run from a script: every key typed ahead into a pipe, then the
// end of the input. The run must come out the same every time, end by
// itself, and say by its exit status whether anything failed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/operator.h"
#include "tests/support/terminal.h"
#include "tests/support/vcd.h"

namespace {

struct ScriptRun {
    int status;
    std::string out, err;
    long ms; // wall time from start to exit
};

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Starts the program, types all of `keys` at once and closes the input.
std::unique_ptr<Session> start(const std::string &keys, const std::vector<std::string> &args) {
    auto s = std::make_unique<Session>(args);
    s->send(keys);
    return s;
}

ScriptRun finish(Session &s, long started, int timeout_ms = 20000) {
    int status = s.finish(timeout_ms);
    return {status, s.output(), s.stderr_text(), now_ms() - started};
}

ScriptRun script(const std::string &keys, const std::vector<std::string> &args = {}) {
    long t0 = now_ms();
    auto s = start(keys, args);
    return finish(*s, t0);
}

// The number that follows `label` in the --stats report, -1 if it is not there.
long stat(const std::string &err, const std::string &label) {
    size_t at = err.find(label);
    if (at == std::string::npos) return -1;
    return strtol(err.c_str() + at + label.size(), nullptr, 10);
}

const char TYPICAL[] = "\nSelection without ATN ... complete\nData In ... complete"
                       "\nStatus and Message ... good\nDisconnected\n";
const char KEY_ABORT[] = "Keyboard hit while waiting for interrupt";

} // namespace

// The README's example, typed ahead: the space after the command is the key
// for the pause, never a key that ends one of the command's waits.
TEST(ScriptE2E, TypedAheadExampleGivesTheFullTraceEveryTime) {
    constexpr int RUNS = 200, AT_ONCE = 10;
    int bad = 0;
    std::string first_bad;
    for (int k = 0; k < RUNS; k += AT_ONCE) {
        std::vector<std::unique_ptr<Session>> batch;
        long t0 = now_ms();
        for (int j = 0; j < AT_ONCE; j++)
            batch.push_back(start("e08\n q", {}));
        for (auto &s : batch) {
            ScriptRun r = finish(*s, t0);
            bool ok = r.status == 0 && r.out.find(TYPICAL) != std::string::npos &&
                      r.out.find(KEY_ABORT) == std::string::npos &&
                      r.out.find(PAUSE) != std::string::npos;
            if (!ok && bad++ == 0) first_bad = "status " + std::to_string(r.status) + "\n" + r.out;
        }
    }
    EXPECT_EQ(bad, 0) << first_bad;
}

struct SettledCase {
    const char *name;
    std::string keys;
    std::vector<std::string> args;
    std::vector<std::string> screen; // in this order
    int status;
    const char *stat_label; // the --stats figure after this must be above zero
};

// Loops, target mode and the automatic test run until the settle time has
// passed, then end on the next byte or on the end of the input; a wait that
// can never end ends too, with the keyboard-abort report.
TEST(ScriptE2E, LoopsAndWaitsEndAfterTheSettleTime) {
    const std::vector<std::string> settle = {"--settle", "300", "--stats"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), settle.begin(), settle.end());
        return more;
    };
    const SettledCase cases[] = {
        {"loop, end of input",
         "sdnqlr",
         with({}),
         {"\nenter read or write ? r", PAUSE},
         0,
         "data in "},
        {"loop, key then quit",
         "sdnqlw q",
         with({}),
         {"\nenter read or write ? w", PAUSE, PROMPT},
         0,
         "data out "},
        {"automatic test, end of input",
         "4",
         with({}),
         {"70V16 Automatic Test", KEY_ABORT},
         0,
         "automatic test: "},
        {"automatic test, key then quit",
         "4 q",
         with({}),
         {"70V16 Automatic Test", KEY_ABORT, PROMPT},
         0,
         "automatic test: "},
        {"target mode, end of input",
         "t",
         with({"--peer", "none"}),
         {"hit any key to Exit", PROMPT},
         0,
         nullptr},
        {"peer never reselects, end of input",
         "sayc0\nqe08\n",
         with({"--fault", "no-reselect"}),
         {"\nDisconnected\n", std::string(KEY_ABORT) + ": isr(10)", PAUSE},
         1,
         "1 failed; "}, // the steps that failed
        {"peer never reselects, key",
         "sayc0\nqe08\n q",
         with({"--fault", "no-reselect"}),
         {"\nDisconnected\n", std::string(KEY_ABORT) + ": isr(10)", PAUSE, PROMPT},
         1,
         "1 failed; "}, // the steps that failed
        // In the l loop a step's wait takes a byte only when it has stalled:
        // the failed step's pause then takes the next byte.
        {"loop, peer never reselects, key then quit",
         "sayc0\nqlr  q",
         with({"--fault", "no-reselect"}),
         {"\nDisconnected\n", std::string(KEY_ABORT) + ": isr(10)", PAUSE,
          PROMPT + std::string("q")},
         1,
         "1 failed; "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun r = script(c.keys, c.args);
        EXPECT_EQ(r.status, c.status)
            << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0) << r.err;
        EXPECT_TRUE(in_order(r.out, c.screen))
            << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
        EXPECT_GE(r.ms, 300) << "ended before the settle time";
        if (c.stat_label) {
            EXPECT_GT(stat(r.err, c.stat_label), 0) << r.err;
        }
    }
}

// With --settle 0 a byte typed ahead ends the next wait at once, as a key
// pressed on a terminal would: the command is stopped, which is not a
// failure of the board. The l loop stops at its key test after its first
// command; the automatic test at its first wait, and the next byte goes to
// its prompt.
TEST(ScriptE2E, SettleZeroLetsATypedAheadKeyEndTheFirstWait) {
    struct {
        const char *name;
        std::string keys;
        std::vector<std::string> screen; // in this order
        size_t key_aborts;
        long reads; // Read(6) commands the board ran, -1: not judged
    } const cases[] = {
        {"read", "e08\n q", {std::string(KEY_ABORT) + ": isr(1)", PAUSE}, 1, 0},
        {"l loop", "lr q", {"\nenter read or write ? r", GOOD_END, PAUSE}, 0, 1},
        {"automatic test", "4 q", {"70V16 Automatic Test", KEY_ABORT, CONTINUE}, 1, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun r = script(c.keys, {"--settle", "0", "--stats"});
        EXPECT_TRUE(in_order(r.out, c.screen)) << r.out;
        EXPECT_EQ(count(r.out, KEY_ABORT), c.key_aborts) << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("0 steps failed, 0 tests failed; 1 stopped by a key"),
                  std::string::npos)
            << r.err;
        if (c.reads >= 0) {
            EXPECT_EQ(stat(r.err, "data in "), c.reads) << r.err;
        }
    }
}

struct StatusCase {
    const char *name;
    std::string keys;
    std::vector<std::string> args;
    int status;
    std::string report; // a line of the --stats report
};

// The exit status says whether anything failed; --stats says what.
TEST(ScriptE2E, ExitStatusAndReportTellWhatFailed) {
    const StatusCase cases[] = {
        {"good read, quit",
         "e08\n q",
         {},
         0,
         "v16test run: 1 menu commands, 0 failed; 0 steps failed, 0 tests failed; 0 stopped by a "
         "key"},
        {"good read, end of input at the pause",
         "e08\n",
         {},
         0,
         "v16test run: 1 menu commands, 0 failed; 0 steps failed"},
        {"end of input inside the setup menu", "s", {}, 0, "v16test run: 0 menu commands"},
        {"failed step, then a good command",
         "e08\n e08\n q",
         {"--fault", "parity"},
         1,
         "v16test run: 2 menu commands, 1 failed; 1 steps failed, 0 tests failed"},
        {"empty bus",
         "e00\n q",
         {"--peer", "none"},
         1,
         "1 menu commands, 1 failed; 1 steps failed"},
        {"settle 0: the end of the input still lets the command run to its time-out",
         "e00\n",
         {"--peer", "none", "--settle", "0"},
         1,
         "1 menu commands, 1 failed; 1 steps failed"},
        {"settle 0: the end of the input ends a wait that never ends, as a failed step",
         "sayC0\nqe08\n",
         {"--fault", "no-reselect", "--settle", "0"},
         1,
         "1 steps failed"},
        {"self-test FAIL",
         "f q",
         {"--fault", "fifo-bit"},
         1,
         "1 menu commands, 1 failed; 0 steps failed, 1 tests failed"},
        {"self-tests pass",
         "f x q",
         {},
         0,
         "2 menu commands, 0 failed; 0 steps failed, 0 tests failed"},
        {"unsupported command code is the operator's",
         "e77\n q",
         {},
         0,
         "1 menu commands, 0 failed"},
        {"automatic test with a bad DMA bit: three prompts, the failed sweep ends the run",
         "4    q",
         {"--fault", "dma-bit"},
         1,
         "  automatic test: 1 passes, 1 failed"},
        {"automatic test quit at the first prompt",
         "4q",
         {"--fault", "count-bit"},
         1,
         "  automatic test: 0 passes, 1 failed"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--stats");
        ScriptRun r = script(c.keys, args);
        EXPECT_EQ(r.status, c.status)
            << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    }
}

// On a screen where standard error follows the program's output, the --stats
// report starts on a line of its own, not behind the prompt's key.
TEST(ScriptE2E, StatsStartOnALineOfTheirOwn) {
    std::string out;
    ASSERT_EQ(run_shell("printf 'e08\\n q' | '" V16TEST_BIN "' --stats", &out), 0) << out;
    EXPECT_NE(out.find("\n ? q\nv16test bus statistics"), std::string::npos) << out;
    EXPECT_NE(out.find("data in            1 data phases"), std::string::npos) << out;
    EXPECT_NE(out.find("\nv16test run: 1 menu commands, 0 failed"), std::string::npos) << out;
}

TEST(ScriptE2E, BadSettleValuesAreRefused) {
    for (const char *bad : {"", "-1", "x", "1.5", " 2", "+2", "3600001", "99999999999"}) {
        Session s({"--settle", bad});
        EXPECT_EQ(s.wait_exit(), 2) << "'" << bad << "'";
        EXPECT_NE(s.stderr_text().find("--settle"), std::string::npos) << s.stderr_text();
    }
}

// On a terminal the settle time does not apply: a key pressed in target mode
// ends it at once, as on the real board.
TEST(ScriptE2E, OnATerminalAKeyEndsAWaitAtOnce) {
    Terminal t({"--settle", "600000", "--peer", "none"});
    ASSERT_TRUE(t.expect(" ? "));
    ASSERT_TRUE(t.type("t"));
    ASSERT_TRUE(t.expect("hit any key to Exit"));
    t.out.clear();
    ASSERT_TRUE(t.type(" "));
    EXPECT_TRUE(t.expect(" ? ")) << "target mode did not end on the key";
    ASSERT_TRUE(t.type("q"));
    int st = t.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The built-in peer that ignores a selection is a time-out of the bus, not a
// wait for another program: a script with the default settle time gets the
// time-out report, and the command after it runs.
TEST(ScriptE2E, IgnoredSelectionTimesOutInBusTime) {
    ScriptRun r = script("e08\n e08\n q", {"--fault", "no-select", "--stats"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(in_order(r.out, {"Selection without ATN ... Timeout", TYPICAL})) << r.out;
    EXPECT_EQ(r.out.find(KEY_ABORT), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("2 menu commands, 1 failed"), std::string::npos) << r.err;
}

// A file size limit (as service managers and CI sandboxes set) does not keep
// the built-in peer from storing what it is sent.
TEST(ScriptE2E, FileSizeLimitLeavesThePeerWorking) {
    std::string out;
    int status = run_shell(
        std::string("ulimit -f 200; printf 'e0a\\n e08\\n q' | ") + V16TEST_BIN + " --stats", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("2 menu commands, 0 failed"), std::string::npos) << out;
}

namespace {

struct RepeatCase {
    const char *name;
    std::string keys;
    std::vector<std::string> args;
    std::vector<std::string> route; // what the screen shows, in this order, every time
    int key_aborts;                 // keyboard-abort reports, every time; -1: not judged
    int status;                     // the exit status, every time; -1: not judged here
};

// What a run came to: the same text for every run that took the same way
// through the program's prompts.
std::string outcome(const RepeatCase &c, size_t key_aborts, bool route_taken, int status) {
    std::string o = route_taken ? "every prompt reached" : "another way through the prompts";
    if (c.key_aborts >= 0) o += ", " + std::to_string(key_aborts) + " keyboard aborts";
    if (c.status >= 0) o += ", status " + std::to_string(status);
    return o;
}

} // namespace

// A byte that stops a loop or the automatic test is taken at the same place
// every time, however the processes are scheduled, so the bytes after it
// reach the same prompts: the l loop stops between two commands (never in a
// step's wait, which would leave its keyboard-abort pause to take the `e`),
// and the byte that stops the automatic test ends one wait only (the read
// after a stopped write never takes the `q`). Many runs at once load the
// machine. scripts/fuzz.sh runs more of them (SAME_RUNS).
TEST(ScriptE2E, TypedAheadStopGoesToTheSamePromptsEveryTime) {
    constexpr int AT_ONCE = 25;
    const int RUNS = int((repeats("SAME_RUNS", 100) + AT_ONCE - 1) / AT_ONCE * AT_ONCE);
    const RepeatCase cases[] = {
        // Trace messages off: with them, each loop writes megabytes of step
        // lines, and reading 25 programs' screens at once would load a small
        // machine more than the programs themselves.
        {"l loop, then a negotiation that gets a bad answer",
         "sdnqlr e50\n q",
         {"--fault", "sync-fast", "--settle", "20"},
         {"\nenter read or write ? r", PAUSE, PROMPT, "Synchronous Negotiation",
          PROMPT + std::string("50\n"), PAUSE, PROMPT + std::string("q")},
         0,
         1},
        // Where the stop lands decides what the stopped test shows after it
        // (a read whose selection times out when the stop came between the
        // write's disconnect and its reselection, say), so the reports are
        // not counted; the prompts and the exit status are judged.
        {"automatic test, then a read",
         "4 qe08\n q",
         {},
         {"70V16 Automatic Test", KEY_ABORT, "SCSI Command Menu", PROMPT + std::string("08\n"),
          PAUSE, PROMPT + std::string("q")},
         -1,
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = outcome(c, size_t(c.key_aborts), true, c.status);
        std::map<std::string, int> seen;
        std::string first_other;
        for (int k = 0; k < RUNS; k += AT_ONCE) {
            std::vector<std::unique_ptr<Session>> batch;
            for (int j = 0; j < AT_ONCE; j++)
                batch.push_back(start(c.keys, c.args));
            // Every program of the batch is read while it runs, so that none
            // waits on a full pipe and all of them load the processors.
            std::vector<int> status(AT_ONCE, -1);
            long end = now_ms() + 60000;
            for (int left = AT_ONCE; left > 0 && now_ms() < end;) {
                for (int j = 0; j < AT_ONCE; j++) {
                    if (status[j] >= 0) continue;
                    status[j] = batch[j]->finish(0);
                    if (status[j] >= 0) left--;
                }
            }
            for (int j = 0; j < AT_ONCE; j++) {
                std::string out = batch[j]->output();
                std::string o = status[j] < 0 ? "did not end"
                                              : outcome(c, count(out, KEY_ABORT),
                                                        in_order(out, c.route), status[j]);
                if (seen[o]++ == 0 && o != expected)
                    first_other = o + "\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
            }
        }
        EXPECT_EQ(seen[expected], RUNS) << first_other;
    }
}

// Target mode follows the l loop's rule: a byte that settles while it serves
// a command is taken at its wait for the next selection, never by a step's
// wait (whose keyboard-abort report would make "hit any key to continue"
// take the next byte), so the bytes after it always reach the same prompts.
// The target, scripted in full, stops after its settle time while an
// initiator's l loop keeps it busy; the initiator's loop then fails at a
// selection that nobody answers, and that is the initiator's verdict alone.
// scripts/fuzz.sh runs more of them (TARGET_STOP_RUNS).
TEST(ScriptE2E, TargetModeStopGoesToTheSamePromptsEveryTime) {
    constexpr int AT_ONCE = 4;
    const int RUNS = int((env_number("TARGET_STOP_RUNS", 12) + AT_ONCE - 1) / AT_ONCE * AT_ONCE);
    const RepeatCase target = {"target stopped while it serves",
                               "sm2\nt6\ndnqt sq",
                               {"--settle", "1000", "--stats"},
                               {TARGET_MODE, "Set-Up Menu", PROMPT + std::string("q")},
                               0,
                               0};
    const std::string expected = outcome(target, 0, true, 0) + ", served";
    std::map<std::string, int> seen;
    std::string first_other;
    for (int k = 0; k < RUNS; k += AT_ONCE) {
        std::vector<std::string> buses;
        std::vector<std::unique_ptr<Session>> targets, initiators;
        for (int j = 0; j < AT_ONCE; j++) {
            buses.push_back("ts-" + std::to_string(getpid()) + "-" + std::to_string(k + j));
            std::vector<std::string> args = target.args;
            args.insert(args.end(), {"--bus", buses.back()});
            targets.push_back(start(target.keys, args));
        }
        for (int j = 0; j < AT_ONCE; j++) {
            ASSERT_TRUE(targets[j]->expect(TARGET_MODE)) << targets[j]->output();
            auto s = start("sdnqlr", {"--bus", buses[j], "--settle", "600000"});
            s->finish(-1); // the end of the input, typed ahead too
            initiators.push_back(std::move(s));
        }
        for (auto &t : targets)
            t->finish(-1); // the end of the input, after the bytes typed ahead
        // Every program is read without a pause, so that none waits on a
        // full pipe: a target writes a count line for every command.
        std::vector<int> status(AT_ONCE, -1), istatus(AT_ONCE, -1);
        long end = now_ms() + 60000;
        for (int left = 2 * AT_ONCE; left > 0 && now_ms() < end;) {
            for (int j = 0; j < AT_ONCE; j++) {
                targets[j]->drain(0);
                initiators[j]->drain(0);
                if (status[j] < 0 && (status[j] = targets[j]->wait_exit(-1)) >= 0) left--;
                if (istatus[j] < 0 && (istatus[j] = initiators[j]->wait_exit(-1)) >= 0) left--;
            }
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        for (int j = 0; j < AT_ONCE; j++) {
            std::string out = targets[j]->output();
            std::string o = status[j] < 0 ? "did not end"
                                          : outcome(target, count(out, KEY_ABORT),
                                                    in_order(out, target.route), status[j]);
            o += last_iocount(*targets[j]) > 0 ? ", served" : ", served nothing";
            if (seen[o]++ == 0 && o != expected)
                first_other = o + "\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0) +
                              "\ninitiator:\n" + initiators[j]->output() +
                              initiators[j]->stderr_text();
            EXPECT_EQ(istatus[j], 1) << initiators[j]->output().substr(0, 3000);
            remove_bus(buses[j]);
        }
    }
    EXPECT_EQ(seen[expected], RUNS) << first_other;
}
