// Runs the built v16test as a user would, with scripted keys: keys are sent
// only when the screen shows what a user would wait for, so typed-ahead keys
// never reach a wait they were not meant for.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/spawn.h"

class Session {
  public:
    // Runs the program with `args` and --raw-screen; with "--transcript"
    // among them, without it (and without "--transcript", which is no option
    // of the program): its screen is then the transcript of a pipe.
    // `in_child`, if given, runs in the program's process just before the
    // exec (as spawn's does).
    explicit Session(const std::vector<std::string> &args = {}, void (*in_child)() = nullptr);
    ~Session();

    void send(const std::string &keys);
    // Waits until `text` appears in the output after the point reached by the
    // last expect; returns false on time-out (or if the program ended first).
    bool expect(const std::string &text, int timeout_ms = 10000);
    // Sends keys after waiting for text.
    bool answer(const std::string &text, const std::string &keys, int timeout_ms = 10000);
    // Output since the program started, clear-screen sequences shown as "<CLS>".
    std::string output() const;
    // The output as it came, clear-screen sequences as written, without the
    // copy that output() makes: for programs that write fast (a loop's
    // trace, target mode's counter) and are searched often.
    const std::string &raw() const { return out_text_; }
    // Output after the last clear screen.
    std::string screen() const;
    // Output since the last expect matched (up to now).
    std::string since_mark() const;
    // Closes the input and waits for the program to end; returns its exit status
    // (128 + signal if killed, -1 on time-out).
    int finish(int timeout_ms = 10000);
    int wait_exit(int timeout_ms = 10000);
    void kill_now();
    std::string stderr_text() const;
    pid_t pid() const { return child_.pid; }
    // Reads whatever the program has written so far, waiting up to timeout_ms
    // for something; keeps a program that is not being expected from blocking
    // on a full pipe while another session is waited for.
    void drain(int timeout_ms = 0);
    // Closes this end of the program's standard output, as a reader that
    // goes away does.
    void close_output();

  private:
    void pump(int timeout_ms);
    Child child_;
    std::string out_text_, err_text_;
    size_t mark_ = 0;
    int status_ = -2;
};

// Milliseconds of the monotonic clock.
long ms_now();

// Strips the trace of the stderr of sanitizers etc. Returns true if every
// expected piece appears in order in text.
bool in_order(const std::string &text, const std::vector<std::string> &pieces);

// How many times `piece` appears in `text`.
size_t count(const std::string &text, const std::string &piece);

// The whole content of a file, empty if it cannot be read.
std::string read_file(const std::string &path);

// The number in environment variable `name` (a longer run from a script in
// scripts/), `fallback` when it is not set.
long env_number(const char *name, long fallback);

// How many runs a randomized or repeated case makes: environment variable
// `name` when set, else `full`; a fifth of it (at least one) in a build under
// the sanitizers, whose pass looks for memory and undefined-behaviour errors
// in every path, while the normal pass gives the repeat counts their power.
long repeats(const char *name, long full);
