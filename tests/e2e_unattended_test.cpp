// A run nobody watches: --passes, --duration and --on-fail end it as the
// operator would, --label names it in both reports, --progress tells a log
// how it goes, and the screen on a pipe is a transcript a log can keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/wait.h>

#include "tests/support/operator.h"
#include "tests/support/reports.h"
#include "tests/support/scratch.h"
#include "tests/support/terminal.h"

using nlohmann::json;

namespace {

// Runs the program with `keys` typed ahead and then the end of its input, as
// a pipe gives them, with both reports, read as a CI server reads them.
Reports run(const std::string &name, const std::string &keys, std::vector<std::string> args,
            int timeout_ms = 60000) {
    Reports r;
    ReportFiles files(name);
    for (const std::string &a : files.args())
        args.push_back(a);
    Session s(args);
    s.send(keys);
    r.status = s.finish(timeout_ms);
    r.out = s.output();
    r.err = s.stderr_text();
    read_reports(files.json_path, files.junit_path, &r);
    return r;
}

// The command of the main menu that `key` ran.
const json &command(const Reports &r, char key) {
    for (const json &c : r.doc["commands"])
        if (c["key"] == std::string(1, key)) return c;
    static const json none;
    return none;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

} // namespace

// A piped `4` with --passes 50 ends after pass 50 as the end of the input
// ends a run: status 0, both reports whole, the target recorded as reached,
// the automatic test as a command that ended by itself, and the labels in
// the JSON and in every JUnit suite's properties.
TEST(UnattendedE2E, PassesEndTheRunWithLabelledReports) {
    Reports r = run("passes", "4",
                    {"--passes", "50", "--label", "serial=SN-0042", "--label", "station=line 3",
                     "--label", "operator=J\xc3\xbcrgen"});
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.doc["exit_status"], 0);
    EXPECT_EQ(r.doc["ended_by"], "passes");
    EXPECT_EQ(
        r.doc["run_limits"],
        json({{"passes", 50}, {"duration_s", nullptr}, {"on_fail", "quit"}, {"reached", true}}));
    const json &at = command(r, '4');
    EXPECT_EQ(at["automatic_test"]["passes"], 50);
    EXPECT_EQ(at["outcome"], "passed");
    EXPECT_EQ(at["cut_short"], false);
    EXPECT_EQ(r.doc["stats"]["passes"], 50);
    EXPECT_EQ(r.doc["labels"],
              json({{"serial", "SN-0042"}, {"station", "line 3"}, {"operator", "J\xc3\xbcrgen"}}));
    EXPECT_EQ(r.failures(), 0);
    ASSERT_FALSE(r.cases.empty());
    std::set<std::string> suites;
    for (const JunitCase &c : r.cases)
        suites.insert(c.suite);
    for (const std::string &suite : suites) {
        std::map<std::string, std::string> props;
        for (const JunitProperty &p : r.properties)
            if (p.suite == suite) props[p.name] = p.value;
        EXPECT_EQ(props["label.serial"], "SN-0042") << suite;
        EXPECT_EQ(props["label.station"], "line 3") << suite;
        EXPECT_EQ(props["label.operator"], "J\xc3\xbcrgen") << suite;
        // Beside them, where and how the run was made.
        EXPECT_EQ(props["host"], r.doc["host"]) << suite;
        EXPECT_NE(props["command_line"].find(" --passes 50 --label serial=SN-0042 --label "),
                  std::string::npos)
            << props["command_line"];
    }
    EXPECT_FALSE(r.doc["host"].get<std::string>().empty());
    const json &argv = r.doc["command_line"];
    ASSERT_TRUE(argv.is_array());
    auto at_passes = std::find(argv.begin(), argv.end(), "--passes");
    ASSERT_NE(at_passes, argv.end()) << argv;
    EXPECT_EQ(*(at_passes + 1), "50");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "station=line 3"), argv.end()) << argv;
    // The run ended at the pass's end: the screen shows 50 passes begun.
    EXPECT_EQ(count(r.out, "pass count      = "), 50u);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
}

// --on-fail answers the prompt after a failing test: quit (the default with
// a target) ends the automatic test and the run at the first failure; with
// continue the run goes on to its target. Either way the status is 1 and
// the reports say what ended the run.
TEST(UnattendedE2E, OnFailAnswersTheFailingTestsPrompt) {
    struct Case {
        std::vector<std::string> args;
        const char *ended_by;
        int passes;
        size_t prompts;
        bool reached;
    };
    const Case cases[] = {
        {{"--passes", "3"}, "failure", 0, 1, false},
        {{"--passes", "3", "--on-fail", "quit"}, "failure", 0, 1, false},
        {{"--passes", "3", "--on-fail", "continue"}, "passes", 3, 3, true},
    };
    int k = 0;
    for (const Case &c : cases) {
        std::string line;
        for (auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fault", "count-bit"});
        Reports r = run("onfail" + std::to_string(k++), "4", args);
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.doc["exit_status"], 1);
        EXPECT_EQ(r.doc["ended_by"], c.ended_by);
        EXPECT_EQ(r.doc["run_limits"]["reached"], c.reached);
        EXPECT_EQ(command(r, '4')["automatic_test"]["passes"], c.passes);
        EXPECT_EQ(command(r, '4')["outcome"], "failed");
        EXPECT_EQ(count(r.out, CONTINUE), c.prompts);
        EXPECT_GE(r.failures(), 1);
        EXPECT_EQ(r.doc["commands"].size(), 1u) << "nothing runs after the automatic test";
    }
}

// A step that can never come (a target that never reselects) still ends an
// unattended run: its wait, held from the end of the input, ends once it has
// had no news for seconds, as a failed step, and quit ends the run.
TEST(UnattendedE2E, AWaitThatCanNeverEndStillEndsTheRun) {
    Reports r = run("stalled", "4", {"--passes", "5", "--fault", "no-reselect"});
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.doc["ended_by"], "failure");
    EXPECT_EQ(r.doc["run_limits"]["reached"], false);
    EXPECT_NE(r.out.find("Keyboard hit while waiting for interrupt: isr(10)"), std::string::npos);
}

// --duration stops the l loop and target mode as a key would, between two
// commands (no step of theirs is cut), and the run goes on with the rest of
// the input; a byte typed ahead that has not settled does not stop them
// first. The automatic test ends the run at the end of the pass under way.
TEST(UnattendedE2E, DurationEndsTheLoopsAndTheAutomaticTest) {
    struct Case {
        const char *name, *keys;
        char key;
        const char *ended_by;
    };
    const Case cases[] = {
        {"l loop", "lre08\n", 'l', "end_of_input"},
        {"target mode", "te08\n", 't', "end_of_input"},
        {"automatic test", "4", '4', "duration"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        long started = ms_now();
        Reports r = run(std::string("duration-") + c.key, c.keys,
                        {"--duration", "1", "--settle", "600000"});
        ASSERT_EQ(r.problem, "");
        EXPECT_GE(ms_now() - started, 1000);
        EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
        EXPECT_EQ(r.doc["ended_by"], c.ended_by);
        EXPECT_EQ(r.doc["run_limits"]["reached"], true);
        const json &cmd = command(r, c.key);
        EXPECT_EQ(cmd["outcome"], "passed");
        EXPECT_EQ(cmd["cut_short"], false);
        // It ended once the time had passed since the run's start, not before.
        EXPECT_GE(cmd["start_s"].get<double>() + cmd["wall_time_s"].get<double>(), 0.99);
        EXPECT_EQ(cmd["operator_stops"].size(), 0u);
        EXPECT_EQ(r.failures(), 0);
        for (const JunitCase &k : r.cases)
            EXPECT_EQ(k.result, "passed") << k.name;
        EXPECT_EQ(r.out.find("Keyboard hit"), std::string::npos);
        if (c.key != '4') { // the rest of the input ran
            EXPECT_EQ(command(r, 'e')["outcome"], "passed");
            EXPECT_NE(r.out.find(GOOD_END), std::string::npos);
        } else {
            EXPECT_GT(cmd["automatic_test"]["passes"].get<int>(), 0);
        }
    }
}

// With --progress, standard error on a pipe gets a line every 10 seconds of
// a long command and one when it ends; a short command gets none.
TEST(UnattendedE2E, ProgressLinesOnAPipe) {
    Reports r = run("progress", "e08\n 4", {"--progress", "--duration", "12"});
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_starting(r.err, "v16test ");
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].find("v16test 0:00:10  automatic test: "), 0u) << lines[0];
    EXPECT_EQ(lines[1].find("v16test 0:00:1"), 0u) << lines[1];
    unsigned long passes = command(r, '4')["automatic_test"]["passes"];
    EXPECT_NE(lines[1].find(": " + std::to_string(passes) + " passes, 0 failed, "),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(" passes/s"), std::string::npos) << lines[1];
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find("v16test 0:"), std::string::npos) << "progress is not on the screen";
}

// On a terminal the line is rewritten in place every second, and the last
// one stays when the command ends.
TEST(UnattendedE2E, ProgressLineOnATerminal) {
    Terminal t({"--progress", "--duration", "4"});
    ASSERT_TRUE(t.expect(" ? "));
    ASSERT_TRUE(t.type("lr"));
    ASSERT_TRUE(t.expect(PAUSE, 15000));
    EXPECT_GE(count(t.out, "\rv16test 0:00:0"), 2u) << t.out;
    EXPECT_NE(t.out.find("\rv16test 0:00:01  l loop: "), std::string::npos) << t.out;
    size_t last = t.out.rfind("\rv16test 0:00:0");
    ASSERT_NE(last, std::string::npos);
    std::string line = t.out.substr(last, t.out.find('\n', last) - last);
    EXPECT_NE(line.find(" commands, 0 failed, "), std::string::npos) << line;
    EXPECT_NE(line.find("commands/s\x1b[K"), std::string::npos) << line;
    ASSERT_TRUE(t.type(" "));
    ASSERT_TRUE(t.expect(" ? "));
    ASSERT_TRUE(t.type("q"));
    int st = t.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// On a pipe the screen is a transcript: 200 passes of the automatic test
// hold no control sequence, each line as the screen last showed it, in well
// under 2 kB a pass. On a terminal the screen is as it always was.
TEST(UnattendedE2E, TranscriptOfTheAutomaticTest) {
    Session s({"--transcript", "--passes", "200"});
    s.send("4");
    ASSERT_EQ(s.finish(60000), 0);
    const std::string out = s.output();
    EXPECT_LT(out.size(), 400000u);
    for (size_t k = 0; k < out.size(); k++) {
        unsigned char c = (unsigned char)out[k];
        if (c < 0x20 && c != '\n') {
            ADD_FAILURE() << "control byte " << int(c) << " at " << k;
            break;
        }
    }
    EXPECT_NE(out.find("\npass count      =          199 d\n"), std::string::npos);
    EXPECT_EQ(count(out, "\nInitiator Synchronous test ... pass\n"), 200u);
    EXPECT_EQ(out.find("Period = "), std::string::npos) << "overwritten text is gone";
    EXPECT_NE(out.find("\n ? 4\n"), std::string::npos) << "the menu's key is echoed on its line";
    printf("transcript of 200 passes: %zu bytes\n", out.size());

    Terminal t({"--passes", "1"});
    ASSERT_TRUE(t.expect(" ? "));
    ASSERT_TRUE(t.type("4"));
    int st = t.wait(30000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(t.out.find("\x1b[H\x1b[2J"), std::string::npos);
    EXPECT_NE(t.out.find(
                  "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\bPeriod = 0200  Offset = 15"),
              std::string::npos);
}

// Prompts reach a reader of the transcript while the program waits at them,
// and a line typed with Backspace is written as it was entered.
TEST(UnattendedE2E, TranscriptShowsThePromptItWaitsAt) {
    Session s({"--transcript"});
    ASSERT_TRUE(s.expect("\n ? "));
    s.send("i");
    ASSERT_TRUE(s.expect(" Enter starting value in hex ? "));
    s.send("1");
    ASSERT_TRUE(s.expect("1")); // echoed, and shown while the next key is waited for
    s.send("\x7f"
           "20\n");
    ASSERT_TRUE(s.expect("\n ? "));
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string out = s.output();
    EXPECT_NE(out.find(" Enter starting value in hex ? 1\n Enter starting value in hex ? 20\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// On a terminal, target mode stopped by --duration hands the menu no key of
// its own: the stop is taken between two commands it served, and the main
// menu then waits for the operator as after a key.
TEST(UnattendedE2E, DurationEndsTargetModeOnATerminalBetweenCommands) {
    const std::string bus = "unattended-" + std::to_string(getpid());
    Terminal target({"--bus", bus, "--duration", "2"});
    ASSERT_TRUE(target.expect(" ? "));
    ASSERT_TRUE(target.type("st6\rm2\rq"));
    ASSERT_TRUE(target.expect("Exit this menu"));
    ASSERT_TRUE(target.type("t"));
    ASSERT_TRUE(target.expect("hit any key to Exit"));
    Session initiator({"--bus", bus});
    ASSERT_TRUE(initiator.expect(PROMPT));
    initiator.send("lr");
    // The initiator's screen is read meanwhile: a full pipe would stop it
    // in the middle of a command, and the target in that command's step.
    auto target_shows = [&](const std::string &text) {
        for (long end = ms_now() + 10000; ms_now() < end;) {
            initiator.drain(0);
            if (target.expect(text, 50)) return true;
        }
        return false;
    };
    ASSERT_TRUE(target_shows("number IO's = "));
    target.out.clear();
    ASSERT_TRUE(target_shows(" ? ")) << "target mode did not end at its time";
    EXPECT_EQ(target.out.find("Invalid response"), std::string::npos) << target.out;
    ASSERT_TRUE(target.type("q"));
    int st = target.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    initiator.kill_now();
    remove_bus(bus); // the killed initiator could not take the bus away
}
