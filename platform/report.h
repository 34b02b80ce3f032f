// The run's report files, --json FILE and --junit FILE: written whole when
// the run ends, however it ends while it can still run code (q, the end of
// the input, a signal, a shared bus that cannot be used), from what the
// program reported to platform/outcome; and rewritten whole now and then
// during a long command, marked as a run in progress, so that a run killed
// outright leaves a recent report that no CI server reads as green. Each
// file is written as platform/out_file writes: in place for a device or FIFO
// (once, at the end), else whole under a name no one can guess and renamed
// in.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct ReportOptions {
    std::string json_file, junit_file; // empty: not asked for
    std::string bus;                   // shared bus name, empty for a bus of its own
    int peer_id = -1;                  // the built-in peer's ID, -1 none
    int peer_block_size = 0;
    std::vector<std::string> faults;
    long settle_ms = 100;
    std::string trace_file;
    std::vector<std::string> argv;                           // the command line, program name first
    std::vector<std::pair<std::string, std::string>> labels; // --label KEY=VALUE, in order
};

// Notes the options and the start time of the run.
void report_start(const ReportOptions &o);
// Takes the end time and the statistics, while the board is still on its bus.
void report_capture();
// Writes the files asked for (once; later calls do nothing). The exit status
// is outcome_final_status(), or 1 for a run that passed but whose trace was
// not written whole (`trace_ok` false) or one of whose reports could not be
// written: each report then says so of the other. Returns false if a file
// could not be written, after saying so on standard error.
bool report_write(bool trace_ok);
// Called often during the run (at each port access): during a long command
// (the automatic test, the l loop, target mode) rewrites both reports as a
// run in progress, at most every REWRITE_S seconds.
// Tested in line at every port access, so that a run without reports, and
// every access between two looks at the clock, costs no call.
inline bool report_ticking;   // reports are asked for and not yet written
inline unsigned report_ticks; // port accesses since the clock was last read
void report_tick_due();
inline void report_tick() {
    if (report_ticking && ++report_ticks >= 4096) report_tick_due();
}
constexpr int REWRITE_S = 10;
