// A run nobody watches: the platform plays the operator's part.
//
// --passes N ends the run when pass N of the automatic test is complete;
// --duration TIME ends it at the end of the automatic-test pass under way
// once TIME has passed since the start of the run, and stops the l loop and
// target mode with a key at their own key test between commands (or at the
// wait for a selection), after which the run goes on with the rest of the
// input. --on-fail answers a failing test's "space bar to continue or q to
// quit" (with --passes or --duration, quit unless asked otherwise). With a
// target (--passes or --duration) the end of the input is not a key for the
// automatic test, which ends at its target instead, and the run ends when
// the automatic test ends, however it ends. The run ends "as the end of the input ends
// one": the reports are written, the board leaves the bus, the status is 0
// if nothing failed, else 1.
#pragma once
#include <cstddef>
#include <string>

enum class OnFail { ASK, CONTINUE, QUIT }; // ASK: the prompt reads the keyboard

// ----- The options (platform_start) -----
// A number of digits only (no sign, no spaces; 1 to 10 of them), at most
// `max`: how every numeric option value is taken.
bool parse_digits(const char *s, size_t len, unsigned long max, unsigned long *out);
// A count of passes: digits only, 1 to 4294967295.
bool plan_parse_passes(const char *arg, unsigned long *passes);
// A time: digits with an optional unit s, m or h (plain: seconds); at
// least one second, at most 8760 hours.
bool plan_parse_duration(const char *arg, long *seconds);
void plan_set(unsigned long passes, long duration_s, OnFail on_fail);

// ----- Calls from the platform -----
// An automatic-test pass is complete (the command's passes so far): ends
// the run when its target is reached.
void plan_pass_done(unsigned long passes);
// A test of an automatic-test pass failed: its prompt, if one follows, is
// the platform's to answer.
void plan_test_failed();
// The pass or the command is over: no prompt is pending.
void plan_pass_over();
// A main-menu command starts (its key).
void plan_command_begin(int key);
// The key that answers a prompt now, or 0 when the keyboard is to be read.
int plan_prompt_answer();
// A main-menu command ended (its key, and whether it failed).
void plan_command_done(int key, bool failed);
// Whether the run is to end at the next key read (the automatic test of an
// unattended run has ended).
bool plan_run_over();
// Whether a loop's key test between commands gets a key now: --duration
// has passed. Notes that the time was reached.
bool plan_loop_time_up();
// Whether the end of the input is held back from the key tests now: an
// unattended automatic test is running (it ends at its target), or a loop
// runs whose --duration has not passed.
bool plan_holds_end_of_input(bool in_loop);

// What ended the run, as the reports name it: "q", "end_of_input",
// "passes", "duration", "failure" or "automatic_test_ended" (an
// unattended automatic test that ended before its target), "signal". The
// first one noted stands.
void plan_run_ended(const char *why);
const char *plan_ended_by(); // null: none noted

// The record of what was asked, for the JSON report.
struct PlanRecord {
    unsigned long passes; // 0: not asked
    long duration_s;      // 0: not asked
    OnFail on_fail;       // ASK: not asked
    bool asked;           // any of the three
    bool reached;         // a target asked for was reached
};
PlanRecord plan_record();
// Whether the automatic test is unattended (--passes, --duration or --on-fail).
bool plan_unattended();

// For tests: back to no plan at all.
void plan_reset();
