// The run's verdict from what the program reports: which reports fail the
// run, which a key that stopped the work excuses, and how commands and
// automatic-test passes are counted.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/outcome.h"
#include "platform/run_record.h"

namespace {

std::string report() {
    char buf[512] = {};
    FILE *f = fmemopen(buf, sizeof buf - 1, "w");
    outcome_print(f);
    fclose(f);
    return buf;
}

struct VerdictCase {
    const char *name;
    std::function<void()> run; // what the program reports, between two menu keys
    int status;
    const char *counts; // the first line of the report, from "commands" on
};

// Without a console a key that ended a wait counts as one that ended it at
// once: the operator's stop of work that was running.
TEST(Outcome, WhatFailsTheRunAndWhatAKeyStopExcuses) {
    const VerdictCase cases[] = {
        {"good command", [] { outcome_command_done({false}); }, 0,
         "1 menu commands, 0 failed; 0 steps failed, 0 tests failed; 0 stopped by a key"},
        {"failed step",
         [] {
             outcome_step_failed();
             outcome_command_done({true});
         },
         1, "1 menu commands, 1 failed; 1 steps failed, 0 tests failed; 0 stopped by a key"},
        {"failure the program flagged without reporting it", [] { outcome_command_done({true}); },
         1, "1 menu commands, 1 failed; 1 steps failed"},
        {"key stops a command",
         [] {
             outcome_key_abort();
             outcome_command_done({true});
         },
         0, "1 menu commands, 0 failed; 0 steps failed, 0 tests failed; 1 stopped by a key"},
        {"what fails after the stop follows from it",
         [] {
             outcome_key_abort();
             outcome_step_failed();
             outcome_command_done({true});
         },
         0, "1 menu commands, 0 failed; 0 steps failed, 0 tests failed; 1 stopped by a key"},
        {"a failure before the stop still counts",
         [] {
             outcome_step_failed();
             outcome_key_abort();
             outcome_test_done(true);
             outcome_command_done({true});
         },
         1, "1 menu commands, 1 failed; 1 steps failed, 0 tests failed; 1 stopped by a key"},
        {"the stop excuses the test it stopped, not the next one",
         [] {
             outcome_pass_begin();
             outcome_key_abort();
             outcome_test_done(true);
             outcome_test_done(true);
             outcome_command_done({false});
         },
         1, "1 menu commands, 1 failed; 0 steps failed, 1 tests failed; 1 stopped by a key"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome_reset();
        outcome_command_begin();
        c.run();
        EXPECT_EQ(outcome_exit_status(), c.status);
        EXPECT_NE(report().find(std::string("v16test run: ") + c.counts), std::string::npos)
            << report();
    }
}

TEST(Outcome, PassesAndCommandsCutShort) {
    outcome_reset();
    outcome_command_begin(); // the automatic test
    for (int pass = 0; pass < 3; pass++) {
        outcome_pass_begin();
        for (int t = 0; t < 6; t++)
            outcome_test_done(pass == 1 && t == 2); // one test fails in pass 2
        outcome_pass_done();
    }
    outcome_pass_begin();
    outcome_step_failed(); // pass 4 fails, and the end of input cuts it short
    EXPECT_EQ(outcome_exit_status(), 1);
    EXPECT_NE(
        report().find("v16test run: 1 menu commands, 1 failed; 1 steps failed, 1 tests failed"),
        std::string::npos)
        << report();
    EXPECT_NE(report().find("automatic test: 3 passes, 2 failed"), std::string::npos) << report();

    // The record for the reports: the counts, and only the failed passes in
    // full, the one cut short among them.
    const RunRecord &rec = outcome_record();
    ASSERT_EQ(rec.commands.size(), 1u);
    const CommandRecord &c = rec.commands[0];
    EXPECT_EQ(c.passes, 3u);
    EXPECT_EQ(c.passes_failed, 2u);
    ASSERT_EQ(c.failed_passes.size(), 2u);
    EXPECT_EQ(c.failed_passes[0].number, 2u);
    EXPECT_TRUE(c.failed_passes[0].complete);
    ASSERT_EQ(c.failed_passes[0].tests.size(), 6u);
    EXPECT_EQ(c.failed_passes[0].tests[2].outcome, "failed");
    EXPECT_TRUE(c.failed_passes[0].tests[2].check_failed); // no step failed in it
    EXPECT_EQ(c.failed_passes[1].number, 4u);
    EXPECT_FALSE(c.failed_passes[1].complete);
    EXPECT_FALSE(c.ended);
    EXPECT_EQ(c.outcome, "failed");
    EXPECT_EQ(c.failed_passes[1].tests.back().name, "test cut short");
    ASSERT_EQ(c.tallies.size(), 1u); // the tests were not named: one tally
    EXPECT_EQ(c.tallies[0].failed, 1u);
    EXPECT_EQ(c.tallies[0].first_failed_pass, 2u);

    // A menu key that ran nothing (an invalid key, q) is no command.
    outcome_reset();
    outcome_command_begin();
    outcome_at_prompt();
    outcome_command_begin();
    EXPECT_EQ(outcome_exit_status(), 0);
    EXPECT_NE(report().find("v16test run: 0 menu commands"), std::string::npos) << report();
}

// How a command ends decides its outcome in the reports: a test's FAIL
// fails it, a signal or the platform's end of the run makes it an error
// that names the cause, a Check Condition leaves it passed; the record in
// the middle of the run shows it running until something fails.
TEST(Outcome, HowACommandEndsIsItsOutcome) {
    static const char *const PASS[] = {"FIFO test", "transfer counter test", "data test"};
    const struct {
        const char *name;
        std::function<void()> run; // from the command's key on
        const char *outcome;
        int status;
        const char *ended_by;
    } cases[] = {
        {"a self-test's FAIL at the menu",
         [] {
             outcome_test_done(true, "FIFO test", "FIFO bytes or flags not as written");
             outcome_command_done({false});
             outcome_exit_status();
         },
         "failed", 1, ""},
        {"a Check Condition",
         [] {
             outcome_check_condition(0x02);
             outcome_command_done({false});
             outcome_exit_status();
         },
         "passed", 0, ""},
        {"a signal in the middle",
         [] {
             outcome_pass_begin(PASS, 3);
             outcome_test_begin("FIFO test");
             outcome_signal(SIGTERM);
         },
         "error", 128 + SIGTERM, "ended by signal 15 (SIGTERM)"},
        {"a shared bus damaged under it",
         [] { outcome_abort(2, "bus 'x' was damaged while in use"); }, "error", 2,
         "bus 'x' was damaged while in use"},
        {"a failure, then the signal",
         [] {
             outcome_step_failed();
             outcome_signal(SIGINT);
         },
         "failed", 128 + SIGINT, "ended by signal 2 (SIGINT)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome_reset();
        outcome_command_begin('4');
        c.run();
        EXPECT_EQ(outcome_final_status(), c.status);
        const CommandRecord &r = outcome_record().commands.back();
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.ended_by, c.ended_by);
        EXPECT_EQ(outcome_end_reason(), c.ended_by);
    }
    const CommandRecord &cut = [&]() -> const CommandRecord & {
        outcome_reset();
        outcome_command_begin('4');
        outcome_pass_begin(PASS, 3);
        outcome_test_begin("FIFO test");
        outcome_signal(SIGTERM);
        return outcome_record().commands.back();
    }();
    EXPECT_EQ(cut.test_under_way, "FIFO test");
    ASSERT_EQ(cut.tallies.size(), 3u); // the one under way, the two never reached
    EXPECT_EQ(cut.tallies[1].not_run, 1u);

    // The operator quits after the second test failed: the third never ran.
    outcome_reset();
    outcome_command_begin('4');
    outcome_pass_begin(PASS, 3);
    for (int t = 0; t < 2; t++) {
        outcome_test_begin(PASS[t]);
        outcome_test_done(t == 1, PASS[t]);
    }
    // In the middle of the run the command is running, then failed.
    EXPECT_EQ(outcome_record_so_far().commands.back().outcome, "failed");
    EXPECT_EQ(outcome_record().commands.back().outcome, "passed"); // still open
    outcome_command_done({false});
    const CommandRecord &quit = outcome_record().commands.back();
    EXPECT_TRUE(quit.test_under_way.empty());
    ASSERT_EQ(quit.tallies.size(), 3u);
    EXPECT_EQ(quit.tallies[2].name, "data test");
    EXPECT_EQ(quit.tallies[2].not_run, 1u);
    EXPECT_EQ(quit.tallies[0].not_run, 0u);

    outcome_reset();
    outcome_command_begin('l');
    EXPECT_EQ(outcome_record_so_far().commands.back().outcome, "running");
    outcome_reset();
}

} // namespace
