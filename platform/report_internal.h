// What the two report files share: the run as they describe it, and the
// words both use for a step, a command and a test. Internal to
// platform/report.cpp and platform/report_junit.cpp.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "platform/report.h"
#include "platform/run_record.h"

namespace report_impl {

// The run as the reports describe it, besides the record of its commands.
struct RunInfo {
    const ReportOptions *opts = nullptr;
    std::string host;
    timespec start_wall{};
    bool in_progress = false;               // a rewrite in the middle of the run
    bool trace_whole = true;                // the trace (if any) was written whole
    std::vector<std::string> report_errors; // reports that could not be written, and why
    std::string end_reason;                 // a signal or the platform ended the run
    int status = -1;                        // the exit status; -1 in progress
};

std::string hex2(unsigned v);
std::string key_text(int key);
const char *fault_name(StepFault f);
const char *direction_name(char d);
// An accepted value as the bits the step judges, from the highest down, X
// for one it does not judge ("1000X111"); empty when it judges every bit.
std::string accepted_bits(const StepRegister &g, const StepRegister::Accepted &a);
// "ended by signal 15 (SIGTERM)" and the like; "step 2 (data transfer...):
// registers: status 80h, expected 93h" for a failed step.
std::string step_title(const StepReport &r);
// The registers the step did not accept, as found and as accepted.
std::string step_mismatch(const StepReport &r);
// The register dump as text: one line a register, found and expected.
std::string dump_text(const StepReport &r);
// The name of a sense key ("UNIT ATTENTION").
const char *sense_key_name(unsigned key);
// What a Check Condition and the sense data read say, one line each.
std::string check_condition_text(const CheckCondition &c);
std::string sense_text(const SenseRecord &s);
// The command line, each word quoted for a shell where it needs it.
std::string command_line_text(const std::vector<std::string> &argv);
// A time in UTC to the second, without a zone ("2027-01-03T16:02:16").
std::string iso_seconds(const timespec &t);

// The JUnit file.
std::string junit_text(const RunRecord &rec, const RunInfo &info);

} // namespace report_impl
