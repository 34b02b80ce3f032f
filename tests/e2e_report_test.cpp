// The run's report files, --json and --junit, read as a CI server reads them:
// the JSON document against the schema in the repository, the JUnit file with
// junitparser. Every kind of ending and failure gives both files, and they
// name the step that failed with its registers as found and as expected.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/report.h"
#include "tests/support/operator.h"
#include "tests/support/reports.h"
#include "tests/support/scratch.h"
#include "tests/support/vcd.h"

using nlohmann::json;

namespace {

// Takes `a` by value, so the caller's vector is left as it was. The arguments of `b` always follow
// those of `a`, which puts the report options last on the command line.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Types `keys` ahead, closes the input, and reads the reports.
Reports scripted(const std::string &name, const std::string &keys,
                 const std::vector<std::string> &args) {
    // The file paths must exist as strings before the session starts, because they go onto its
    // command line. The reports are read only after finish() has returned, when the program has
    // written its last version of them. The exit status and both output streams go into the same
    // Reports, so a check can compare them with the documents.
    ReportFiles files(name);
    Session s(with(args, files.args()));
    s.send(keys);
    Reports r;
    r.status = s.finish(30000);
    r.out = s.output();
    r.err = s.stderr_text();
    read_reports(files.json_path, files.junit_path, &r);
    return r;
}

// Returns a pointer into `step`, so the result is valid only as long as the document it came from.
// A name that is not in the list gives nullptr.
const json *reg(const json &step, const std::string &name) {
    for (const json &g : step["registers"])
        if (g["name"] == name) return &g;
    return nullptr;
}

// One run of the program: `args` come before the report options, `keys` are typed ahead in one go,
// and `status` is the expected exit status. `check` holds what is particular to the case; what
// holds for every run is tested in the loop below the table.
struct ReportCase {
    const char *name;
    std::vector<std::string> args;
    const char *keys;
    int status;
    std::function<void(const Reports &)> check;
};

TEST(ReportE2E, EveryKindOfRunGivesReportsThatNameWhatFailed) {
    const ReportCase cases[] = {
        {"passing",
         {},
         "e08\n q",
         0,
         [](const Reports &r) {
             // The checks get a const Reports, and operator[] on a const json must not be given a
             // missing key or an index past the end. That is why sizes are asserted before an
             // element is used.
             const json &c = r.doc["commands"][0];
             EXPECT_EQ(c["key"], "e");
             EXPECT_EQ(c["code"], 8);
             EXPECT_EQ(c["outcome"], "passed");
             EXPECT_EQ(c["data_phases"], 1);
             // The totals of the run equal those of its single command: one data phase of 512
             // bytes.
             EXPECT_EQ(r.doc["stats"]["data_in"]["bytes"], 512);
             EXPECT_EQ(r.doc["stats"]["data_in"]["data_phases"], 1);
             EXPECT_EQ(r.doc["setup_at_start"]["target_id"], 2);
             EXPECT_EQ(r.doc["platform"]["peer"]["id"], 2);
             ASSERT_NE(r.find("e 08"), nullptr);
             EXPECT_EQ(r.find("e 08")->result, "passed");
         }},
        {"failed step",
         {"--fault", "drop-off"},
         "e08\n q",
         1,
         [](const Reports &r) {
             const json &c = r.doc["commands"][0];
             EXPECT_EQ(c["outcome"], "failed");
             // Exactly one failure: the command reports the first step that went wrong and no
             // further ones from the steps behind it.
             ASSERT_EQ(c["failures"].size(), 1u);
             const json &f = c["failures"][0];
             EXPECT_EQ(f["phase"], 2);
             EXPECT_EQ(f["step"], "data transfer, status phase next");
             EXPECT_EQ(f["fault"], "registers");
             const json *st = reg(f, "status");
             ASSERT_NE(st, nullptr);
             // The JSON holds registers as numbers, while the message writes them in hexadecimal
             // with an h: 0x80 here is "80h" in the JUnit text below.
             EXPECT_EQ((*st)["found"], 0x80);
             // `expected` is an array because a step may accept more than one value. One accepted
             // value still gives an array of one.
             EXPECT_EQ((*st)["expected"], json::array({0x93}));
             EXPECT_EQ((*reg(f, "interrupt"))["found"], 0x20);
             EXPECT_EQ((*reg(f, "command"))["expected"], json::array()); // not judged
             // The fault given on the command line is recorded in the report, so a reader can tell
             // a provoked failure from a real one.
             EXPECT_EQ(r.doc["platform"]["faults"], json::array({"drop-off"}));
             ASSERT_NE(r.find("e 08"), nullptr);
             EXPECT_EQ(r.find("e 08")->result, "failure");
             // The text is built from the JSON fields: `phase` 2 becomes "step 2", then come the
             // step, the fault and the registers that differ. The command register is left out, as
             // nothing was expected of it.
             EXPECT_EQ(r.find("e 08")->message,
                       "step 2 (data transfer, status phase next): registers: status 80h, "
                       "expected 93h, interrupt 20h, expected 10h");
         }},
        {"status and message bytes",
         {"--fault", "fifo-bit"},
         "e08\n q",
         1,
         [](const Reports &r) {
             // The same keys as in the case before, but the failure is in a later step, whose
             // registers have names of their own.
             const json &f = r.doc["commands"][0]["failures"][0];
             EXPECT_EQ(f["step"], "status and message bytes");
             // Good status or check condition: the set the step accepts.
             EXPECT_EQ((*reg(f, "status_byte"))["expected"], json::array({0, 2}));
             EXPECT_EQ((*reg(f, "message_byte"))["expected"], json::array({0}));
         }},
        {"time-out",
         {"--peer", "none"},
         "e08\n q",
         1,
         [](const Reports &r) {
             const json &f = r.doc["commands"][0]["failures"][0];
             EXPECT_EQ(f["fault"], "timeout");
             EXPECT_EQ(f["step"], "selection and command, data in next");
             EXPECT_EQ((*reg(f, "interrupt"))["found"], 0x20);
             // Two values are accepted here, 81h or 87h, and both are listed.
             EXPECT_EQ((*reg(f, "status"))["expected"], json::array({0x81, 0x87}));
             // With `--peer none` the peer is null, where the passing case has an object with an
             // id.
             EXPECT_EQ(r.doc["platform"]["peer"], nullptr);
             // For a time-out the message stops after the fault. The registers are in the JSON all
             // the same, as the checks above show.
             EXPECT_EQ(r.find("e 08")->message,
                       "step 1 (selection and command, data in next): timeout");
         }},
        {"a wait that the end of the input ended",
         {"--fault", "no-reselect"},
         "sayc0\nqe08\n",
         1,
         [](const Reports &r) {
             // The set-up command "s" is commands[0], so the "e" typed after it is commands[1].
             // The keys have no final q: the input runs out while the program still waits for the
             // reselection, and that ends the wait.
             const json &c = r.doc["commands"][1];
             EXPECT_EQ(c["key"], "e");
             const json &f = c["failures"][0];
             EXPECT_EQ(f["fault"], "keyboard_abort");
             EXPECT_EQ(f["step"], "reselection");
             EXPECT_TRUE(r.doc["setup_at_end"]["atn"]);
             // The "c0" typed in the set-up is read as hexadecimal and comes back as 0xC0. The
             // set-up at the start must still show the old state, so the two are separate copies
             // and not one taken at the end.
             EXPECT_EQ(r.doc["setup_at_end"]["identify_message"], 0xC0);
             EXPECT_FALSE(r.doc["setup_at_start"]["atn"]);
             EXPECT_EQ(r.find("s")->result, "passed");
             EXPECT_EQ(r.find("e 08")->result, "failure");
         }},
        {"data miscompare",
         {"--fault", "dma-bit"},
         "4q",
         1,
         [](const Reports &r) {
             const json &a = r.doc["commands"][0]["automatic_test"];
             // A pass that fails is counted in `passes_failed` only. The single pass here failed,
             // so `passes` stays 0.
             EXPECT_EQ(a["passes"], 0);
             EXPECT_EQ(a["passes_failed"], 1);
             ASSERT_EQ(a["failed_passes"].size(), 1u);
             const json &p = a["failed_passes"][0];
             EXPECT_EQ(p["pass"], 1);
             EXPECT_FALSE(p["complete"]); // the operator quit at the prompt
             // The operator quit at the failure, so the last test recorded in the pass is the one
             // that failed.
             const json &t = p["tests"].back();
             EXPECT_EQ(t["name"], "asynchronous data test");
             EXPECT_EQ(t["check_failed"], "Data In not equal to Data Out");
             EXPECT_EQ(r.find("FIFO test")->result, "passed");
             EXPECT_EQ(r.find("asynchronous data test")->result, "failure");
             // The message gives location and values in hexadecimal without a mark: "10, expected
             // 11" is 0x10 and 0x11 in the `miscompare` object checked below.
             EXPECT_EQ(r.find("asynchronous data test")->message,
                       "Data In not equal to Data Out: error beginning at location 01: buffer "
                       "value = 10, expected 11");
             EXPECT_EQ(t["miscompare"],
                       json({{"location", 1}, {"found", 0x10}, {"expected", 0x11}}));
             // The tests that did not run after the miscompare must not count as failures, so the
             // total is one.
             EXPECT_EQ(r.failures(), 1);
         }},
        {"a parity error",
         {"--fault", "parity"},
         "e08\n q",
         1,
         [](const Reports &r) {
             const json &f = r.doc["commands"][0]["failures"][0];
             EXPECT_EQ(f["fault"], "parity_error");
             // The step is the one of the "failed step" case, but the fault has its own name. B3h
             // and 93h differ in the one bit 20h. JSON and JUnit must carry the same text word for
             // word.
             const std::string said = "step 2 (data transfer, status phase next): parity_error: "
                                      "status B3h, expected 93h";
             EXPECT_EQ(f["message"], said);
             EXPECT_EQ(r.find("e 08")->message, said);
         }},
        {"a sequence's own check",
         {"--fault", "msg-reject"},
         "so8\nqe50\n q",
         1,
         [](const Reports &r) {
             // The set-up typed first is commands[0] again. A sequence's own check gives a plain
             // sentence, with neither the step number nor the registers in front of it.
             const json &f = r.doc["commands"][1]["failures"][0];
             EXPECT_EQ(f["fault"], "sequence_check");
             const std::string said = "The target rejected the synchronous transfer request";
             EXPECT_EQ(f["message"], said);
             EXPECT_EQ(r.find("e 50")->message, said);
         }},
        {"Check Condition and the sense data read after it",
         {"--fault", "unit-attention"},
         "e00\n e03\n q",
         0,
         [](const Reports &r) {
             const json &tur = r.doc["commands"][0];
             EXPECT_EQ(tur["outcome"], "passed");
             // A Check Condition is recorded but is not a failure: the command passes and the run
             // ends with 0. `test` is null because the command was typed by hand and not issued by
             // an automatic test.
             EXPECT_EQ(tur["check_conditions"],
                       json::array({{{"status_byte", 2}, {"test", nullptr}}}));
             // The sense data belongs to the command that read it, the "e 03", not to the one that
             // met the Check Condition.
             const json &sense = r.doc["commands"][1]["sense"];
             EXPECT_EQ(sense["sense_key"], 6);
             EXPECT_EQ(sense["sense_key_name"], "UNIT ATTENTION");
             EXPECT_EQ(r.find("e 00")->result, "passed");
             EXPECT_EQ(r.find("e 03")->result, "passed");
         }},
        {"tests the operator quit before",
         {"--fault", "count-bit"},
         "4q",
         1,
         [](const Reports &r) {
             const json &tests = r.doc["commands"][0]["automatic_test"]["tests"];
             // All six tests are listed although the operator quit at the second. Index 1 is the
             // transfer counter test that failed, and the four from index 2 on were not run.
             ASSERT_EQ(tests.size(), 6u);
             EXPECT_EQ(tests[1]["failed"], 1);
             EXPECT_EQ(tests[2]["not_run"], 1);
             EXPECT_EQ(r.find("transfer counter test")->message,
                       "count not read back as loaded: Counter value = 0000    expected 1000");
             // The tests not run are "skipped" with a reason, so they count neither as passed nor
             // as failed.
             for (const char *t : {"asynchronous data test", "command block by DMA test",
                                   "odd-byte test", "synchronous data test"}) {
                 ASSERT_NE(r.find(t), nullptr) << t;
                 EXPECT_EQ(r.find(t)->result, "skipped") << t;
                 EXPECT_EQ(r.find(t)->message,
                           "not run: the operator quit the automatic test after a failure");
             }
         }},
        {"the operator stops the loop",
         {},
         "lr q",
         0,
         [](const Reports &r) {
             const json &c = r.doc["commands"][0];
             EXPECT_EQ(c["outcome"], "stopped");
             EXPECT_EQ(c["direction"], "read");
             // How many data phases fit in before the loop stops depends on the machine's speed,
             // so only "more than none" can be asked for.
             EXPECT_GT(c["loop"]["data_phases"].get<long>(), 0);
             EXPECT_EQ(c["loop"]["commands_failed"], 0);
             // A loop has no end of its own to pass. Stopped without a failure it is "skipped" in
             // JUnit and the exit status stays 0.
             EXPECT_EQ(r.find("l 08 read")->result, "skipped");
         }},
        {"the automatic test stopped by the operator",
         {"--settle", "300"},
         "4 q",
         0,
         [](const Reports &r) {
             const json &a = r.doc["commands"][0]["automatic_test"];
             EXPECT_GT(a["passes"].get<long>(), 0);
             EXPECT_EQ(a["passes_failed"], 0);
             EXPECT_EQ(a["failed_passes"], json::array());
             EXPECT_EQ(a["tests"].size(), 6u);
             // Only one automatic test ran, so the total of the run must equal its own count,
             // whatever that was.
             EXPECT_EQ(r.doc["stats"]["passes"], a["passes"]);
             EXPECT_EQ(r.failures(), 0); // green
             // One case for each of the six tests and nothing more: a run that ends well adds no
             // case for the trace, the reports or the end of the run.
             EXPECT_EQ(r.cases.size(), 6u);
         }},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reports r = scripted("case", c.keys, c.args);
        // EXPECT and not ASSERT, so that a wrong status is shown together with whatever the
        // reports say.
        EXPECT_EQ(r.status, c.status) << r.err;
        // Nothing below makes sense without readable documents, so a problem here ends the whole
        // test, the remaining cases included.
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.doc["exit_status"], c.status);
        EXPECT_EQ(r.doc["program"], "v16test");
        EXPECT_EQ(r.doc["trace_complete"], nullptr); // no trace asked for
        // The JUnit file holds a failure if and only if the run failed.
        EXPECT_EQ(r.failures() > 0, c.status == 1);
        // An ASSERT that fails inside a check returns from that lambda only; the loop goes on with
        // the next case.
        c.check(r);
    }
}

// A signal in the middle of the automatic test, and of a loop that has
// reported nothing yet: both reports are written, the command cut short, and
// the case under way has an error that names the signal.
TEST(ReportE2E, ASignalEndsTheRunWithBothReports) {
    // `running` is output that shows the command is under way, so the signal cannot arrive while
    // the program is still at its prompt.
    const struct {
        const char *keys, *running, *key;
    } cases[] = {{"4", "pass count", "4"}, {"lr", "enter read or write ? r", "l"}};
    const std::string TERM = "ended by signal 15 (SIGTERM)";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        ReportFiles files(std::string("signal-") + c.key);
        Session s(files.args());
        ASSERT_TRUE(s.answer(PROMPT, c.keys));
        ASSERT_TRUE(s.expect(c.running));
        usleep(100000);
        kill(s.pid(), SIGTERM);
        // The shell's convention for a death by signal: 128 + 15 = 143. The report must give the
        // same number as the process.
        EXPECT_EQ(s.wait_exit(), 128 + SIGTERM);
        Reports r;
        read_reports(files.json_path, files.junit_path, &r);
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.doc["exit_status"], 128 + SIGTERM);
        EXPECT_EQ(r.doc["signal"], SIGTERM);
        ASSERT_EQ(r.doc["commands"].size(), 1u);
        const json &cmd = r.doc["commands"][0];
        EXPECT_EQ(cmd["key"], c.key);
        EXPECT_TRUE(cmd["cut_short"]);
        EXPECT_EQ(cmd["outcome"], "error");
        EXPECT_EQ(cmd["ended_by"], TERM);
        EXPECT_EQ(r.doc["end_reason"], TERM);
        // A signal is an error and not a failure: nothing was found wrong with the board, but the
        // run is not complete either.
        EXPECT_EQ(r.failures(), 0);
        ASSERT_EQ(r.count("error"), 1);
        for (const JunitCase &k : r.cases)
            if (k.result == "error") {
                EXPECT_EQ(k.message, TERM);
                if (*c.key == 'l') {
                    EXPECT_EQ(k.name, "l"); // cut short before it said what it ran
                } else {
                    // For the automatic test the error goes to the test that was running, not to
                    // the key "4".
                    EXPECT_EQ(k.name, cmd["automatic_test"]["test_under_way"]);
                }
            }
    }
    // No temporary file is left beside the reports.
    std::string out;
    // grep -c exits with 1 when no line matches, so 1 is the good result here. `ls -A` leaves out
    // "." and "..", so the second pattern can match only real hidden files.
    EXPECT_EQ(run_shell("ls -A '" + scratch_dir() + "' | grep -c -e tmp -e '^\\.'", &out), 1)
        << out;
}

// A long command rewrites both reports as a run in progress (at most every
// REWRITE_S seconds): the JSON without an exit status, "ended": false and the
// command running; the JUnit file with an error, so that no CI server reads
// it as green. A run then killed outright leaves those files, whole.
TEST(ReportE2E, ALongCommandLeavesAReportInProgressThatIsNotGreen) {
    // Both commands must outlast the rewrite period. The loop runs until it is stopped; the
    // automatic test gets a million passes and goes on after each failure, which also puts failed
    // passes into the report.
    const struct {
        const char *keys, *running, *key;
        std::vector<std::string> args;
    } cases[] = {{"lr", "enter read or write ? r", "l", {}},
                 {"4",
                  "pass count",
                  "4",
                  {"--fault", "count-bit", "--on-fail", "continue", "--passes", "1000000"}}};
    // `sessions`, `files` and `cases` share one index.
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<ReportFiles> files;
    for (const auto &c : cases) { // side by side: each waits the same seconds
        files.emplace_back(std::string("progress-") + c.key);
        sessions.push_back(std::make_unique<Session>(with(c.args, files.back().args())));
        ASSERT_TRUE(sessions.back()->answer(PROMPT, c.keys));
        ASSERT_TRUE(sessions.back()->expect(c.running));
    }
    // Every program's output is read while they wait, so that none blocks.
    long until = ms_now() + (REWRITE_S + 20) * 1000L;
    // One deadline serves all the programs, so the total wait does not grow with their number. If
    // it passes without a file, the loop just ends and the check of `problem` below fails the
    // test.
    for (size_t k = 0; k < files.size(); k++)
        while (access(files[k].junit_path.c_str(), F_OK) != 0 && ms_now() < until)
            for (auto &s : sessions)
                s->drain(20);
    for (size_t k = 0; k < files.size(); k++) {
        SCOPED_TRACE(cases[k].keys);
        // The program must be dead before its files are read, or it could rewrite them in between.
        sessions[k]->kill_now(); // SIGKILL: nothing more is written
        Reports r;
        read_reports(files[k].json_path, files[k].junit_path, &r);
        ASSERT_EQ(r.problem, "");
        EXPECT_FALSE(r.doc["ended"]);
        // contains() is needed here: operator[] on this non-const document would add the missing
        // key as null.
        EXPECT_FALSE(r.doc.contains("exit_status"));
        const json &cmd = r.doc["commands"].back();
        EXPECT_EQ(cmd["key"], cases[k].key);
        // A failure shows at once, so the automatic test is already "failed" while it still runs.
        // The loop has none and is "running".
        EXPECT_EQ(cmd["outcome"], std::string(*cases[k].key == '4' ? "failed" : "running"));
        // This case stands for the end that has not come. It is in the file from the first
        // rewrite, so even a program killed by SIGKILL leaves an error behind.
        ASSERT_NE(r.find("end of the run"), nullptr);
        EXPECT_EQ(r.find("end of the run")->result, "error");
        EXPECT_EQ(r.find("end of the run")->message, "the run did not end");
        if (*cases[k].key == '4') {
            EXPECT_GT(cmd["automatic_test"]["passes_failed"].get<long>(), 0);
            EXPECT_EQ(r.find("transfer counter test")->result, "failure");
        }
    }
}

// A trace that a file size limit cuts short ends the run with status 1 (see
// the trace tests): the reports say so too, so that a CI server's verdict is
// the exit status's.
TEST(ReportE2E, AnIncompleteTraceFailsTheReports) {
    ReportFiles files("cut-trace");
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    // Only the soft limit is lowered. The hard one stays, so the old limit can be put back without
    // privileges.
    limit.rlim_cur = 20000; // more than a report, less than the trace of four reads
    // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets the write fail
    // with EFBIG instead, and the program can go on to report it. An ignored signal stays ignored
    // across exec, as the limit does, so both are set before the session starts.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Session s(with({"--trace", scratch_file("cut.vcd")}, files.args()));
    // Restored as soon as the program is started, so that the limit does not hold for the test
    // process and the tests after it.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    for (int k = 0; k < 4; k++)
        scsi_command(s, "08");
    quit(s, nullptr, 1);
    Reports r;
    read_reports(files.json_path, files.junit_path, &r);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.doc["trace_complete"], false);
    EXPECT_EQ(r.doc["exit_status"], 1);
    EXPECT_EQ(r.doc["commands"][0]["outcome"], "passed"); // the board itself passed
    ASSERT_NE(r.find("trace file"), nullptr);
    EXPECT_EQ(r.find("trace file")->result, "failure");
    // The trace is the only failure; the four reads do not become failures because their trace is
    // cut.
    EXPECT_EQ(r.failures(), 1);
}

// A report whose folder went away during the run: the run ends with status
// 1, and the other report says so, with a failed case in the JUnit file.
TEST(ReportE2E, AReportThatCannotBeWrittenAtTheEndFailsTheOther) {
    for (bool json_lost : {true, false}) {
        SCOPED_TRACE(json_lost ? "the JSON report" : "the JUnit report");
        std::string gone = scratch_file(json_lost ? "gone-json" : "gone-junit");
        // The folder has to be there at first, because a report that cannot be written is refused
        // at start-up.
        ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
        ReportFiles files(json_lost ? "lost-json" : "lost-junit");
        // A reference into `files`: the assignment below changes the path that files.args() hands
        // out, so it has to come before the session is made.
        std::string &lost = json_lost ? files.json_path : files.junit_path;
        lost = gone + "/run";
        Session s(files.args());
        scsi_command(s, "00");
        // rmdir removes only an empty folder, so this also shows that nothing was written there
        // before the end of the run.
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        quit(s, nullptr, 1);
        EXPECT_NE(s.stderr_text().find("cannot write the report '" + lost + "'"), std::string::npos)
            << s.stderr_text();
        // Ends before the system's own reason, whose wording is not compared.
        const std::string why = "the report " + lost + " could not be written: ";
        if (json_lost) {
            std::string out;
            // Only one report exists, so the checker is called directly for the JUnit file, with
            // "-" in the places of the other two arguments.
            EXPECT_EQ(run_shell("/usr/bin/python3 '" V16_SOURCE_DIR
                                "/tests/support/check_report.py' --junit-only - - '" +
                                    files.junit_path + "'",
                                &out),
                      0)
                << out;
            // The checker prints one line per case with its fields separated by tabs: group, name,
            // result, message. The "e 00" itself must still be listed as passed.
            EXPECT_NE(out.find("case\tplatform\treport file\tfailure\t" + why), std::string::npos)
                << out;
            EXPECT_NE(out.find("case\tcommands\te 00\tpassed"), std::string::npos) << out;
        } else {
            json doc = json::parse(read_file(files.json_path));
            EXPECT_EQ(doc["exit_status"], 1);
            ASSERT_EQ(doc["report_errors"].size(), 1u);
            // rfind with position 0 looks only at the start of the string, so a result of 0 means
            // that the text begins with `why`.
            EXPECT_EQ(doc["report_errors"][0].get<std::string>().rfind(why, 0), 0u)
                << doc["report_errors"];
            EXPECT_EQ(doc["commands"][0]["outcome"], "passed");
        }
    }
}

// A JSON report on a FIFO takes one write only, so it goes after the JUnit
// file: when that one cannot be written, the JSON the reader gets says so.
TEST(ReportE2E, AReportWrittenInPlaceGoesAfterTheOneThatFailed) {
    std::string fifo = scratch_file("run.fifo"), gone = scratch_file("gone-junit");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // The reading end is opened first, as opening a FIFO for writing waits for a reader.
    // O_NONBLOCK lets this open return at once although nobody writes yet.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // the pipe holds the report
    ASSERT_GE(reader, 0);
    const std::string lost = gone + "/run.xml";
    Session s({"--json", fifo, "--junit", lost});
    scsi_command(s, "00");
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    quit(s, nullptr, 1);
    std::string text;
    char buf[4096];
    // The program has ended by now, so read() returns 0 once the pipe is empty and the loop stops.
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(reader);
    // parse() throws if anything follows the document, so this also shows that the report was
    // written only once.
    json doc = json::parse(text);
    EXPECT_EQ(doc["exit_status"], 1);
    ASSERT_EQ(doc["report_errors"].size(), 1u) << doc;
    EXPECT_EQ(doc["report_errors"][0].get<std::string>().rfind(
                  "the report " + lost + " could not be written: ", 0),
              0u)
        << doc["report_errors"];
}

TEST(ReportE2E, AReportThatCannotBeWrittenIsRefusedAtStartUp) {
    Session s({"--json", scratch_file("no-such-folder/run.json")});
    // Status 2 sets a refused start apart from a run that failed, which ends with 1. No keys are
    // sent: the program has to give up by itself.
    EXPECT_EQ(s.wait_exit(), 2);
    EXPECT_NE(s.stderr_text().find("cannot write the report"), std::string::npos)
        << s.stderr_text();
}

// Two boards on one bus: each program writes its own reports.
TEST(ReportE2E, TwoBoardsEachWriteTheirOwn) {
    // The process id keeps test runs at the same time on one machine off each other's bus.
    std::string bus = "report-" + std::to_string(getpid());
    ReportFiles tf("target"), inf("initiator");
    Session t(with({"--bus", bus}, tf.args()));
    // The 2 given for "m" is read back as `own_id` below. It is the target id that a program has
    // at its start, so the initiator needs no set-up.
    setup(t, {{"t", "6\n"}, {"m", "2\n"}});
    ASSERT_TRUE(t.answer(PROMPT, "t"));
    // The target must be in target mode before the other board sends its command, or nobody would
    // answer the selection.
    ASSERT_TRUE(t.expect(TARGET_MODE));
    Session in(with({"--bus", bus}, inf.args()));
    // The target's session is passed along so that its output is read while the initiator is
    // waited for.
    scsi_command(in, "08", &t);
    ASSERT_TRUE(expect_draining(t, &in, iocount_line(1)));
    quit(in, &t);
    // Target mode lasts until a key is pressed, so it has to be ended before the program can take
    // the q. The initiator has left by then.
    t.send(" ");
    quit(t);

    Reports rt, ri;
    read_reports(tf.json_path, tf.junit_path, &rt);
    read_reports(inf.json_path, inf.junit_path, &ri);
    ASSERT_EQ(rt.problem, "");
    ASSERT_EQ(ri.problem, "");
    EXPECT_EQ(rt.doc["platform"]["bus"], bus);
    // The last command, because the set-up came before it in the list.
    const json &tc = rt.doc["commands"].back();
    EXPECT_EQ(tc["key"], "t");
    EXPECT_EQ(tc["target_mode"]["commands_served"], 1);
    EXPECT_EQ(rt.doc["setup_at_end"]["own_id"], 2);
    EXPECT_EQ(rt.find("t")->result, "passed"); // a key is how target mode ends
    EXPECT_EQ(ri.doc["commands"][0]["outcome"], "passed");
    EXPECT_EQ(ri.find("e 08")->result, "passed");
    EXPECT_EQ(ri.doc["exit_status"], 0);
}

} // namespace
