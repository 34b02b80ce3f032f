// The text console: what the program uses in place of the DOS console.
//
// Keys come from standard input. On a terminal it is put into raw mode (no
// line discipline, no echo) and restored however the program ends; when
// standard input is not a terminal its bytes are the keys, so the program can
// be scripted. Keys typed ahead wait in order and a key test sees them.
//
// When the input ends, the next key read ends the program: with status 0 if
// it happened at the main menu's key prompt (see con_at_main_prompt), 1
// elsewhere. A key test after the end of input reports a key waiting, so that
// every wait of the program ends and reaches a key read.
#pragma once

// Starts the console (raw mode when standard input is a terminal). Called by
// platform_start before the program runs; safe to call more than once.
void con_open();
// Restores the terminal and writes any pending output. Registered with atexit.
void con_close();

void clrscr();                    // clear the screen, cursor home
int cprintf(const char *fmt, ...) // formatted output
    __attribute__((format(printf, 1, 2)));
void con_flush(); // push pending output to the screen

// Formatted input: reads one whole line, echoed, with Backspace editing,
// ended by Enter; converts what the format asks for (as sscanf would, with
// the Enter as a '\n' that a trailing %c receives) and discards the rest of
// the line. Fields that do not convert keep their values. Returns the number
// of fields converted.
int cscanf(const char *fmt, ...) __attribute__((format(scanf, 1, 2)));

int getch();  // read one key without echo; blocks without using the CPU
int getche(); // read one key and echo it
int kbhit();  // nonzero if a key is waiting; does not read it

// Marks whether the program is waiting at its main menu's key prompt, which
// decides the exit status when the input ends there.
void con_at_main_prompt(bool at_prompt);

// ----- Test hooks -----
// With capture on, output goes into a string instead of standard output, and
// keys come only from what con_script queued (a key read with none queued
// ends the program as the end of input does).
#include <string>
void con_capture(bool on);
void con_script(const std::string &keys); // keys queued as if typed ahead
std::string con_take_output();            // output captured since the last call
