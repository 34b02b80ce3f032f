// The progress line of --progress.
#include "platform/progress.h"

#include <cstdio>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/outcome.h"

namespace {

bool enabled;
bool on_terminal;  // standard error is a terminal: the line is rewritten in place
bool line_open;    // on a terminal, a line is shown and not yet ended
long last_look;    // when the line was last looked for (tenths of a second)
double due_s;      // the command's time at which its next line is due
int line_key;      // the command the line is about, 0 before its first look
bool long_command; // the command now running has had a line

constexpr double FIRST_S = 1.0; // a command shows progress once it has run this long
constexpr double PIPE_S = 10.0; // on a pipe, a line this often

// The coarse clock in tenths of a second: how often the line is looked for.
long coarse_tenths() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 10 + ts.tv_nsec / 100000000;
}

// The terminal's width, so that a line rewritten in place never wraps (a
// wrapped line is not rewritten by a carriage return); 80 if unknown.
size_t terminal_columns() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

void emit(std::string line, bool last) {
    std::string out;
    if (on_terminal) {
        size_t room = terminal_columns() - 1;
        if (line.size() > room) line.resize(room);
        out = "\r" + line + "\x1b[K" + (last ? "\n" : "");
    } else {
        out = line + "\n";
    }
    ssize_t w = write(STDERR_FILENO, out.data(), out.size());
    (void)w;
    line_open = on_terminal && !last;
}

// A count of passes or commands, with the noun for one and for many.
std::string count(unsigned long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string progress_line(int key, double elapsed_s, unsigned long done, unsigned long failed) {
    long t = long(elapsed_s);
    char clock[32];
    snprintf(clock, sizeof clock, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    const char *what = key == '4' ? "automatic test" : key == 'l' ? "l loop" : "target mode";
    const char *unit = key == '4' ? "passes" : "commands";
    std::string n = key == '4'   ? count(done, "pass", "passes")
                    : key == 't' ? count(done, "served", "served")
                                 : count(done, "command", "commands");
    double rate = elapsed_s > 0 ? double(done) / elapsed_s : 0;
    char r[32];
    snprintf(r, sizeof r, rate < 10 ? "%.2f" : rate < 100 ? "%.1f" : "%.0f", rate);
    return std::string("v16test ") + clock + "  " + what + ": " + n + ", " +
           std::to_string(failed) + " failed, " + r + " " + unit + "/s";
}

void progress_enable() {
    enabled = true;
    on_terminal = isatty(STDERR_FILENO);
}

void progress_tick() {
    if (!enabled) return;
    long now = coarse_tenths();
    if (now == last_look) return;
    last_look = now;
    LiveCommand c;
    if (!outcome_live(&c)) return;
    if (c.key != line_key) { // a new command: its lines are due from its own start
        line_key = c.key;
        due_s = on_terminal ? FIRST_S : PIPE_S;
    }
    if (c.elapsed_s >= FIRST_S) long_command = true;
    if (c.elapsed_s < due_s) return;
    const double every = on_terminal ? 1.0 : PIPE_S;
    while (due_s <= c.elapsed_s)
        due_s += every;
    emit(progress_line(c.key, c.elapsed_s, c.done, c.failed), false);
}

void progress_command_end() {
    if (!enabled) return;
    LiveCommand c;
    bool live = outcome_live(&c);
    if (live && long_command)
        emit(progress_line(c.key, c.elapsed_s, c.done, c.failed), true);
    else if (line_open)
        emit("", true);
    long_command = line_open = false;
    line_key = 0;
}
