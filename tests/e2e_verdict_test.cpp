// One verdict: for every fault that --fault injects (the board's own table,
// so that a fault added later is in it) and every command that can meet it,
// alone, after a synchronous agreement and with selection with ATN and
// disconnection, the screen, the exit status, the JSON report and the JUnit
// file say the same: a failure shown on the screen fails all four, and a
// run the screen shows as good passes all four. Both files are valid in
// every run. One test per fault, so that CTest runs them side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/operator.h"
#include "tests/support/reports.h"

namespace {

// What the screen shows for a failure: an error report, a test's FAIL, a
// selection that timed out, a message the sequence does not take.
bool screen_failed(const std::string &out) {
    for (const char *word :
         {"ERROR", "FAIL", "... Timeout", "Timeout, cannot", "unsupported message", "Unsupported"})
        if (out.find(word) != std::string::npos) return true;
    return false;
}

// Each command with the keys that end it: the pause's key, or the key that
// stops the loop. The automatic test runs one pass and answers its prompts.
struct Command {
    const char *keys;
    std::vector<std::string> args;
};
const std::vector<std::string> ONE_PASS = {"--passes", "1", "--on-fail", "continue"};
const Command COMMANDS[] = {
    {"e00\n ", {}}, {"e03\n ", {}}, {"e08\n ", {}}, {"e0a\n ", {}},
    {"e28\n ", {}}, {"e2a\n ", {}}, {"e50\n ", {}}, {"cr ", {}},
    {"cw ", {}},    {"or ", {}},    {"ow ", {}},    {"lr ", {}},
    {"lw ", {}},    {"f ", {}},     {"x ", {}},     {"4 ", ONE_PASS},
};
// What is done before the command: nothing, a synchronous agreement at
// offset 8, selection with ATN and an identify that allows disconnection.
const char *const BEFORE[] = {"", "so8\nqe50\n ", "sayc0\nq"};

class VerdictE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(VerdictE2E, ScreenStatusAndBothReportsAgree) {
    const std::string fault = GetParam();
    struct Run {
        std::string what, out;
        int status;
    };
    std::vector<Run> runs;
    std::vector<ReportFiles> files;
    // One run at a time: a program that shares the machine with many others
    // takes its typed keys later, and a test of the verdict must not depend
    // on the machine's load.
    for (const char *before : BEFORE)
        for (const Command &c : COMMANDS) {
            files.emplace_back(fault + "-" + std::to_string(files.size()));
            std::vector<std::string> args = {"--fault", fault};
            args.insert(args.end(), c.args.begin(), c.args.end());
            for (const std::string &a : files.back().args())
                args.push_back(a);
            Session s(args);
            std::string keys = std::string(before) + c.keys;
            s.send(keys);
            int status = s.finish(60000);
            runs.push_back({keys, s.output(), status});
        }
    std::vector<Reports> reports = read_many_reports(files);
    for (size_t k = 0; k < runs.size(); k++) {
        const Run &run = runs[k];
        const Reports &r = reports[k];
        SCOPED_TRACE("--fault " + fault + ", keys " + ::testing::PrintToString(run.what));
        ASSERT_EQ(r.problem, "");
        bool shown = screen_failed(run.out);
        EXPECT_EQ(run.status, shown ? 1 : 0) << run.out;
        EXPECT_EQ(r.doc["exit_status"], run.status);
        bool json_failed = false;
        for (const auto &c : r.doc["commands"])
            json_failed |= c["outcome"] == "failed";
        EXPECT_EQ(json_failed, shown) << r.doc["commands"];
        EXPECT_EQ(r.count("failure") + r.count("error") > 0, shown);
    }
}

std::vector<std::string> every_fault() {
    std::vector<std::string> names;
    for (int k = 0; k < board_fault_count; k++)
        names.push_back(board_faults[k].name);
    return names;
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
    std::string s;
    for (char c : info.param)
        s += isalnum((unsigned char)c) ? c : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, VerdictE2E, ::testing::ValuesIn(every_fault()), test_name);

} // namespace
