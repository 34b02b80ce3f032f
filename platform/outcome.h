// The run's verdict: what the program reported failed, for the exit status
// and the --stats report.
//
// The program tells the platform where it already shows a result: a step or
// sequence check that failed, a wait ended by a key (the keyboard abort), a
// test's verdict, the end of an automatic-test pass, the end of a main-menu
// command. A key that stops a loop or a test that was running normally is the
// operator's stop, not a failure of the board: the abort it causes, and the
// FAIL that the stopped test then prints, are not counted as failures. A key
// that ends a wait which had waited for a long time (a step that was not
// coming, see con_key_ended_long_wait) counts as a failed step.
#pragma once
#include <cstdio>

void outcome_step_failed();             // a step or sequence check reported a failure
void outcome_key_abort();               // a key ended a wait of the phase checker
void outcome_test_done(bool failed);    // a self-test or data test gave its verdict
void outcome_pass_begin();              // an automatic-test pass starts
void outcome_pass_done();               // it ended
void outcome_at_prompt();               // the main menu waits for its key
void outcome_command_begin();           // a main-menu key was read
void outcome_command_done(bool failed); // the command ended (failed: scsi_error set)
// A bus reset reached the board while it was not in the middle of a command
// (at a menu, or waiting in target mode): reported, not a failure.
void outcome_idle_reset();

// The exit status for an end of the run (at q or at the end of the input):
// 0 when nothing failed, 1 otherwise. A command (or pass) still running is
// counted as one that ended.
int outcome_exit_status();

// Commands, failed commands and steps, automatic-test passes, bus resets seen
// while idle, for --stats.
void outcome_print(FILE *out);

// For tests: forgets every count.
void outcome_reset();
