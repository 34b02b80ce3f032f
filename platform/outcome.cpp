#include "platform/outcome.h"

#include "platform/console.h"

namespace {

struct Counts {
    unsigned long commands;        // main-menu commands (and one the end of the run cut short)
    unsigned long commands_failed; // of those, with a failure
    unsigned long steps_failed;    // failed steps and sequence checks
    unsigned long tests_failed;    // self-tests and data tests that gave FAIL
    unsigned long key_stops;       // tests and commands that a key stopped
    unsigned long passes;          // automatic-test passes completed
    unsigned long passes_failed;   // passes (complete or cut short) with a failure
    unsigned long idle_resets;     // bus resets that reached the board while idle
};

Counts n;
unsigned long failures;      // every failure counted, for the exit status
unsigned long cmd_failures;  // failures in the command now running
unsigned long pass_failures; // failures in the automatic-test pass now running
unsigned long cmd_events;    // reports in the command now running
bool cmd_open;               // a main-menu command is running
bool pass_open;              // an automatic-test pass is running
// A key stopped the test (or, outside the automatic test, the command) now
// running: what fails after it in that test or command follows from the stop.
bool key_stop;
bool cmd_key_stopped; // a key stopped something in the command now running

void note_key_stop() {
    if (!key_stop) n.key_stops++;
    key_stop = cmd_key_stopped = true;
}

void count_failure() {
    failures++;
    cmd_failures++;
    pass_failures++;
}

} // namespace

void outcome_step_failed() {
    cmd_events++;
    if (con_key_reported()) note_key_stop();
    if (key_stop) return;
    n.steps_failed++;
    count_failure();
}

void outcome_key_abort() {
    cmd_events++;
    if (key_stop) return;
    if (con_key_ended_long_wait()) { // the step was not coming
        n.steps_failed++;
        count_failure();
        return;
    }
    note_key_stop();
}

void outcome_test_done(bool failed) {
    cmd_events++;
    if (con_key_reported()) note_key_stop();
    if (failed && !key_stop) {
        n.tests_failed++;
        count_failure();
    }
    key_stop = false;
    con_stop_over(); // a key that stopped this test stops no other
}

void outcome_pass_begin() {
    cmd_events++;
    pass_open = true;
    pass_failures = 0;
}

void outcome_pass_done() {
    n.passes++;
    if (pass_failures) n.passes_failed++;
    pass_open = false;
}

void outcome_at_prompt() {
    if (!cmd_events) cmd_open = false; // an invalid key ran nothing
}

void outcome_command_begin() {
    cmd_open = true;
    cmd_events = 0;
}

// Closes the command now running (and a pass it cut short).
static void close_command() {
    if (!cmd_open) return;
    n.commands++;
    if (cmd_failures) n.commands_failed++;
    if (pass_open && pass_failures) n.passes_failed++;
    cmd_open = pass_open = key_stop = cmd_key_stopped = false;
    cmd_failures = 0;
}

void outcome_command_done(bool failed) {
    // A failure the program flagged without reporting it here (a sequence
    // check of its own) still fails the command, unless a key stopped it.
    if (con_key_reported()) note_key_stop();
    if (failed && cmd_failures == 0 && !cmd_key_stopped) outcome_step_failed();
    cmd_open = true;
    close_command();
}

void outcome_idle_reset() {
    cmd_events++;
    n.idle_resets++;
}

int outcome_exit_status() {
    // A command that the end of the run cut short counts if it got as far as
    // reporting anything (q itself reports nothing).
    if (cmd_events == 0) cmd_open = false;
    close_command();
    return failures ? 1 : 0;
}

void outcome_print(FILE *out) {
    fprintf(out,
            "v16test run: %lu commands, %lu failed; %lu steps failed, %lu tests failed; %lu "
            "stopped by a key\n",
            n.commands, n.commands_failed, n.steps_failed, n.tests_failed, n.key_stops);
    fprintf(out, "  automatic test: %lu passes, %lu failed\n", n.passes, n.passes_failed);
    fprintf(out, "  bus resets seen while idle: %lu\n", n.idle_resets);
}

void outcome_reset() {
    n = Counts{};
    failures = cmd_failures = pass_failures = cmd_events = 0;
    cmd_open = pass_open = key_stop = cmd_key_stopped = false;
}
