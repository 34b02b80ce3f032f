// The run's report files, --json FILE and --junit FILE: written once when the
// run ends, however it ends while it can still run code (q, the end of the
// input, a signal), from what the program reported to platform/outcome. Each
// file is written as platform/out_file writes: in place for a device or FIFO,
// else whole under a name no one can guess and renamed in.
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
    std::vector<std::pair<std::string, std::string>> labels; // --label KEY=VALUE, in order
};

// Notes the options and the start time of the run.
void report_start(const ReportOptions &o);
// Takes the end time and the statistics, while the board is still on its bus.
void report_capture();
// Writes the files asked for (once; later calls do nothing). The exit status
// is outcome_final_status(), or 1 for a run that passed but whose trace was
// not written whole (`trace_ok` false). Returns false if a file could not be
// written, after saying so on standard error.
bool report_write(bool trace_ok);
