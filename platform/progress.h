// --progress: a line on standard error during a long command (the automatic
// test, the l loop, target mode) once it has run a second: the time it has
// run, its passes (or commands, or commands served), the failed ones and the
// rate. On a terminal the line is rewritten in place once a second; on a
// pipe or a file a line is written every 10 seconds, and one when the
// command ends.
#pragma once
#include <string>

void progress_enable();
// Called often (the console's key tests, at most once a millisecond): writes
// the line when it is due.
void progress_tick();
// The command now running ends (by itself or with the run): its last line,
// if it ran long enough to have one.
void progress_command_end();

// The line for a command `key` that has run `elapsed_s` seconds with `done`
// passes (commands) of which `failed` failed.
std::string progress_line(int key, double elapsed_s, unsigned long done, unsigned long failed);
