// The record of a run that the reports (--json, --junit) are written from:
// what platform/outcome learnt at each call the program made, kept in order.
// However long a run fails, the record stays small: the first KEPT failures
// of a kind are kept in full, then only counts and the latest one.
// Internal to the platform.
#pragma once
#include <cstdint>
#include <string>
#include <deque>
#include <vector>

#include "platform/outcome.h"

// How many failed steps, failed passes and Check Conditions of one command
// are kept in full.
constexpr size_t KEPT = 100;

// The first byte that a data compare found different.
struct Miscompare {
    bool seen = false;
    unsigned location = 0, found = 0, expected = 0;
};

// The verdict of one self-test or data test.
struct TestRecord {
    std::string name;
    std::string check;                // what the test itself compares
    std::string outcome;              // "passed", "failed", "stopped"
    std::vector<StepReport> failures; // the steps that failed in it, in order
    bool check_failed = false;        // failed with no failed step: its own compare
    std::string found;                // what its compare found first, as the screen said
    Miscompare miscompare;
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
    unsigned long not_run = 0;           // passes the operator quit before it
    double time_s = 0;                   // its time, summed over every pass
    unsigned long first_failed_pass = 0; // 0: none
    TestRecord first_failure;
    unsigned long last_failed_pass = 0;
    TestRecord last_failure;
};

// A command that ended with Check Condition.
struct CheckCondition {
    uint8_t status_byte = 0;
    std::string test; // the automatic test's test it came in, empty outside one
};

// The sense data a Request Sense read: the key and the additional code.
struct SenseRecord {
    bool seen = false;
    uint8_t response_code = 0, key = 0, asc = 0, ascq = 0;
    std::vector<uint8_t> bytes;
};

// One command of the main menu.
struct CommandRecord {
    int key = 0;
    int code = -1;                    // SCSI operation code, -1 for none
    char direction = 0;               // 'r', 'w' or 0
    std::string outcome = "passed";   // "passed", "failed", "stopped"; "running" in progress
    bool ended = false;               // false: cut short by the end of the run
    std::string ended_by;             // what cut it short, when not the end of the input
    std::vector<StepReport> failures; // the first KEPT failed steps and sequence checks
    unsigned long failures_total = 0;
    std::vector<StepReport> stops;                // waits a key stopped (the operator's stop)
    std::vector<TestRecord> tests;                // f and x: the test's verdict
    std::vector<CheckCondition> check_conditions; // the first KEPT
    unsigned long check_conditions_total = 0;
    SenseRecord sense;              // e 03: the sense data read
    bool test_failed = false;       // a test it ran gave FAIL
    double start_s = 0, wall_s = 0; // seconds from the start of the run; wall time taken
    uint64_t bus_ns = 0;            // simulated bus time of its data phases
    uint64_t data_commands = 0;     // commands with a data phase, as initiator
    bool has_setup = false;
    RunSetup before{}, after{};
    // The automatic test.
    unsigned long passes = 0, passes_failed = 0;
    std::vector<PassRecord> failed_passes; // the first KEPT
    PassRecord last_failed_pass;           // the latest, once more failed than are kept
    std::vector<TestTally> tallies;
    std::string test_under_way; // the test the end of the run cut short
    // Target mode.
    bool has_served = false;
    uint32_t served = 0;
};

struct RunRecord {
    std::deque<CommandRecord> commands; // a deque: a command's record stays where it is
};

// The record so far (platform/outcome.cpp).
const RunRecord &outcome_record();
// The record as it stands in the middle of the run: the command running is
// shown as it is so far ("running", or "failed" once something failed),
// with the pass running if something failed in it.
RunRecord outcome_record_so_far();
// The key of the command running, 0 when none is.
int outcome_running_key();

// Wall time since the start of the run, and this board's data-phase commands
// and their bus time so far (platform/report.cpp).
void report_sample(double *wall_s, uint64_t *data_commands, uint64_t *bus_ns);

// The counts of --stats.
struct RunCounts {
    unsigned long commands, commands_failed, steps_failed, tests_failed, key_stops, passes,
        passes_failed, idle_resets;
};
RunCounts outcome_counts();
