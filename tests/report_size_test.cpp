// However long an automatic test fails, its JSON report stays small: the
// first failed passes are kept in full, then counts per test and the latest
// failed pass. The program's reports to platform/outcome are made here as an
// automatic test makes them, pass after pass, each pass failing in every test
// it prompts after (the heaviest pass the record keeps).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>

#include "platform/outcome.h"
#include "platform/report.h"
#include "tests/support/scratch.h"
#include "tests/support/session.h"

namespace {

const char *const TESTS[] = {
    "FIFO test",     "transfer counter test", "asynchronous data test", "command block by DMA test",
    "odd-byte test", "synchronous data test"};

// A failed step with a full register dump and FIFO contents.
StepReport heavy_step() {
    StepReport r;
    r.phase = 2;
    r.step = "data transfer, status phase next";
    r.fault = StepFault::REGISTERS;
    static const char *const names[] = {"status",     "interrupt",      "sequence_step",
                                        "fifo_flags", "transfer_count", "command",
                                        "config_1",   "config_2",       "config_3"};
    for (const char *name : names) {
        StepRegister *g = r.add(name, 0x80);
        g->expected[g->n_expected++] = {0x93, 0xFF};
    }
    for (int k = 0; k < 16; k++)
        r.fifo[r.n_fifo++] = uint8_t(k);
    return r;
}

// The size of the JSON report of an automatic test of `passes` passes,
// every one failing.
long report_size(unsigned long passes, const std::string &path) {
    outcome_reset();
    ReportOptions o;
    o.json_file = path;
    o.argv = {"v16test"};
    report_start(o);
    outcome_command_begin('4');
    const StepReport step = heavy_step();
    for (unsigned long p = 0; p < passes; p++) {
        outcome_pass_begin(TESTS, 6);
        for (int t = 0; t < 6; t++) {
            outcome_test_begin(TESTS[t]);
            bool fails = t < 5;
            if (t >= 2 && fails) outcome_step_failed(step);
            if (t == 1) outcome_test_found("Counter value = 0000    expected 1000");
            if (t == 2) outcome_miscompare(1, 0x10, 0x11);
            outcome_check_condition(0x02);
            outcome_test_done(fails, TESTS[t], "Data In not equal to Data Out");
        }
        outcome_pass_done();
    }
    outcome_command_done(CommandReport{});
    outcome_exit_status();
    EXPECT_TRUE(report_write(true));
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    nlohmann::json doc = nlohmann::json::parse(read_file(path));
    const auto &a = doc["commands"][0]["automatic_test"];
    EXPECT_EQ(a["passes_failed"], passes);
    EXPECT_EQ(a["failed_passes"].size(), std::min<size_t>(passes, 100));
    if (passes > 100) {
        EXPECT_EQ(a["last_failed_pass"]["pass"], passes);
    }
    EXPECT_EQ(a["tests"][1]["failed"], passes);
    EXPECT_EQ(doc["commands"][0]["check_conditions_total"], passes * 6);
    return long(st.st_size);
}

TEST(ReportSize, ALongFailingRunStaysUnderAMegabyte) {
    long at_5000 = report_size(5000, scratch_file("5000.json"));
    long at_20000 = report_size(20000, scratch_file("20000.json"));
    EXPECT_LT(at_5000, 1000000);
    EXPECT_LT(at_20000, 1000000);
    EXPECT_LT(double(at_20000), 1.1 * double(at_5000)) << at_5000 << " and " << at_20000;
    outcome_reset();
}

} // namespace
