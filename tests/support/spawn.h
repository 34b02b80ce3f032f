// Starts a program with its standard input, output and error on pipes, and
// reads what it writes: the one fork/exec and pipe reader under the test
// harness's Session and the benchmark driver.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct Child {
    pid_t pid = -1;                  // -1: the program could not be started
    int in = -1, out = -1, err = -1; // our ends: its keyboard, its screen, its standard error
};

// Starts path with args. `in_child`, if given, runs in the child just before
// the exec (to set its processor affinity, for example). On failure returns
// a Child with pid -1 and errno set.
Child spawn(const std::string &path, const std::vector<std::string> &args,
            void (*in_child)() = nullptr);

// One output pipe of a child and the text read from it so far.
struct PipeText {
    int *fd; // -1 once the pipe has ended
    std::string *text;
};

// Waits up to timeout_ms for any of the pipes to have something, then appends
// what each one holds to its text; a pipe that has ended is closed.
void read_pipes(const std::vector<PipeText> &pipes, int timeout_ms);

// Kills the child if it is still running and waits for it, then closes our
// ends of its pipes.
void end_child(Child &c, bool still_running);

// Processor time (user and system) a running process has used so far, in
// seconds, from /proc; 0 when it cannot be read.
double cpu_seconds(pid_t pid);
