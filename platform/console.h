// The text console: what the program uses in place of the DOS console.
//
// Keys come from standard input. On a terminal it is put into raw mode (no
// line discipline, no echo) and restored however the program ends; when
// standard input is not a terminal its bytes are the keys, so the program can
// be scripted. Keys typed ahead wait in order and a key test sees them.
//
// When standard input is not a terminal, a byte typed ahead is a key for the
// next key read at once, but a key test (kbhit) reports it only once the
// settle time (con_set_settle_ms) has passed since the program last read a
// key: once the program has been that long in the wait or loop that tests.
// So that the bytes after it always reach the same prompts, a byte that ends
// a wait or a loop is always taken at the same place:
// - in a loop that stops at its own key test between commands (con_loop,
//   con_loop_kbhit), that test takes it; a wait inside the loop takes a byte
//   only once it has stalled (polled without news for the time of
//   con_key_ended_long_wait), and a second key test of the loop
//   (con_terminal_kbhit) takes none;
// - a byte that a wait took (the keyboard abort) ends that wait only: until
//   the next key read at a prompt or menu, or the end of the test
//   (con_stop_over), no wait takes another byte; one that has had no news
//   for a second (it can never end by itself) ends as by a key whose read
//   gets Escape, the bytes staying where they are.
//
// The end of the input is not a key. A key test reports it, after the settle
// time, as a key, so that a loop or a wait that cannot end still ends; the
// key read that follows such a report gets Escape, and the command goes on to
// its end. Any other key read at the end of the input ends the program, with
// the status of outcome_exit_status.
#pragma once
#include <cstddef>

// Starts the console (raw mode when standard input is a terminal). Called by
// platform_start before the program runs; safe to call more than once.
void con_open();
// Restores the terminal and writes any pending output. Registered with atexit.
void con_close();

// Catches the signals that end the program from outside: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, and the others whose default is to end it
// (SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU; not the profilers' SIGPROF and
// SIGVTALRM), except those ignored when the program started (SIGHUP under
// nohup); SIGXFSZ is ignored, so that a file grown too large is a failed
// write. The handler only notes the signal; `action` runs with it
// at the next key test, key read or con_check_signal call, and is expected
// not to return. Faults of the program itself (SIGSEGV and the like) restore
// the terminal and end it at once. Without this call con_open installs the
// handlers with no action: the noted signal then restores the terminal and
// ends the program as it would have.
void con_catch_signals(void (*action)(int sig));
// Runs the action for a signal caught and not yet acted on; else nothing.
// Cheap enough for every port access.
#include <csignal>
extern volatile sig_atomic_t con_caught_signal;
void con_act_on_signal();
inline void con_check_signal() {
    if (con_caught_signal) con_act_on_signal();
}
// Marks the start of the way out of the program (con_close does it too):
// from then on signals no longer end the program at once; the exit path runs
// to its end and a write that fails on it is dropped.
void con_begin_exit();
// Whether a signal from outside came during the way out: what is left to
// write (the statistics, the screen) is dropped; the board still leaves.
bool con_output_cut();

void clrscr();                    // clear the screen, cursor home
int cprintf(const char *fmt, ...) // formatted output
    __attribute__((format(printf, 1, 2)));
void con_flush(); // push pending output to the screen
// Ends the screen's last line if it is not ended (before text on standard
// error at exit, so that it starts on a line of its own), then flushes.
void con_end_line();

// Formatted input: reads one whole line, echoed, with Backspace editing,
// ended by Enter; converts what the format asks for (as sscanf would, with
// the Enter as a '\n' that a trailing %c receives) and discards the rest of
// the line. Fields that do not convert keep their values. Returns the number
// of fields converted.
int cscanf(const char *fmt, ...) __attribute__((format(scanf, 1, 2)));
// The longest line cscanf keeps: typed beyond it, a line's characters are
// neither echoed nor kept (Backspace still edits what was kept).
constexpr size_t CON_LINE_MAX = 80;

int getch();  // read one key without echo; blocks without using the CPU
int getche(); // read one key and echo it
int kbhit();  // nonzero if a key is waiting; does not read it

// A loop that stops at its own key test between its commands (the l loop,
// target mode): con_loop(true) before its first command, con_loop(false)
// after it stops; con_loop_kbhit is its key test. On a terminal they change
// nothing.
void con_loop(bool running);
int con_loop_kbhit();
// A second key test of such a loop that only a terminal answers: scripted,
// it reports no key, so that the loop's stop is taken at its one place
// (target mode's wait for a selection, not the end of its cycle).
int con_terminal_kbhit();
// A test gave its verdict: a key that stopped one of its waits no longer
// keeps the waits after it from taking a byte.
void con_stop_over();

// Ends the run where it stands, as the end of the input ends one: the
// screen's last output, the exit status of outcome_exit_status.
[[noreturn]] void con_end_run();

// Marks whether the program is waiting at its main menu's key prompt: an end
// of the input elsewhere ends the run in the middle of a command.
void con_at_main_prompt(bool at_prompt);

// When standard output is not a terminal the screen is written as a
// transcript (platform/transcript.h); with this call, before con_open, it is
// written as a terminal gets it.
void con_set_raw_screen();

// The settle time of scripted input, in milliseconds (default 100; 0: a key
// test sees a byte at once, as on a terminal). No effect on a terminal.
void con_set_settle_ms(long ms);

// Whether the last key that a key test reported ended a poll loop that had
// run for a long time without news (50 ms, or half the settle time if
// shorter): a step that had stalled, rather than a loop or test the operator
// stopped.
bool con_key_ended_long_wait();
// Whether a key test has reported a key that no key read has taken yet (the
// operator's: not the platform's stop at --duration).
bool con_key_reported();

// ----- Test hooks -----
// With capture on, output goes into a string instead of standard output, and
// keys come only from what con_script queued (a key read with none queued
// ends the program as the end of input does).
#include <string>
void con_capture(bool on);
void con_script(const std::string &keys); // keys queued as if typed ahead
std::string con_take_output();            // output captured since the last call
