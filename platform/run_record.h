// The record of a run that the reports (--json, --junit) are written from:
// what platform/outcome learnt at each call the program made, kept in order.
// Internal to the platform.
#pragma once
#include <cstdint>
#include <string>
#include <deque>
#include <vector>

#include "platform/outcome.h"

// The verdict of one self-test or data test.
struct TestRecord {
    std::string name;
    std::string check;                // what the test itself compares
    std::string outcome;              // "passed", "failed", "stopped"
    std::vector<StepReport> failures; // the steps that failed in it, in order
    bool check_failed = false;        // failed with no failed step: its own compare
};

// A failed automatic-test pass, in full.
struct PassRecord {
    unsigned long number = 0; // 1 for the first pass
    bool complete = false;    // false: the operator quit or the run ended in it
    std::vector<TestRecord> tests;
};

// One test of the automatic test over all its passes.
struct TestTally {
    std::string name;
    unsigned long passed = 0, failed = 0, stopped = 0;
    unsigned long first_failed_pass = 0; // 0: none
    TestRecord first_failure;
};

// One command of the main menu.
struct CommandRecord {
    int key = 0;
    int code = -1;                    // SCSI operation code, -1 for none
    char direction = 0;               // 'r', 'w' or 0
    std::string outcome = "passed";   // "passed", "failed", "stopped"
    bool ended = false;               // false: cut short by the end of the run
    std::vector<StepReport> failures; // failed steps and sequence checks, in order
    std::vector<StepReport> stops;    // waits a key stopped (the operator's stop)
    std::vector<TestRecord> tests;    // f and x: the test's verdict
    double start_s = 0, wall_s = 0;   // seconds from the start of the run; wall time taken
    uint64_t bus_ns = 0;              // simulated bus time of its data phases
    uint64_t data_commands = 0;       // commands with a data phase, as initiator
    bool has_setup = false;
    RunSetup before{}, after{};
    // The automatic test.
    unsigned long passes = 0, passes_failed = 0;
    std::vector<PassRecord> failed_passes;
    std::vector<TestTally> tallies;
    // Target mode.
    bool has_served = false;
    uint32_t served = 0;
};

struct RunRecord {
    std::deque<CommandRecord> commands; // a deque: a command's record stays where it is
};

// The record so far (platform/outcome.cpp).
const RunRecord &outcome_record();

// Wall time since the start of the run, and this board's data-phase commands
// and their bus time so far (platform/report.cpp).
void report_sample(double *wall_s, uint64_t *data_commands, uint64_t *bus_ns);

// The counts of --stats.
struct RunCounts {
    unsigned long commands, commands_failed, steps_failed, tests_failed, key_stops, passes,
        passes_failed, idle_resets;
};
RunCounts outcome_counts();
