// A run nobody watches: --passes, --duration and --on-fail.
#include "platform/unattended.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "platform/outcome.h"

namespace {

unsigned long want_passes; // 0: not asked
long want_s;               // 0: not asked
OnFail on_fail = OnFail::ASK;
long start_ms; // coarse monotonic milliseconds at the start of the run

int running_key;      // the main-menu command now running, 0 between commands
bool answer_pending;  // a failed test's prompt may follow: the platform answers it
bool run_over;        // the run ends at the next key read
bool reached;         // --passes or --duration was reached
const char *ended_by; // what ended the run

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool time_up() {
    return want_s > 0 && now_ms() - start_ms >= want_s * 1000;
}

// A target was asked for: the run ends when the automatic test does.
bool has_target() {
    return want_passes || want_s;
}

// Ends the run where it stands, as the end of the input ends one; the
// command now running ends with it as one that ended by itself.
[[noreturn]] void end_run(const char *why) {
    plan_run_ended(why);
    outcome_command_reached_target();
    con_end_line(); // the shell's prompt, or a log's next line, on a line of its own
    con_end_run();
}

} // namespace

bool parse_digits(const char *s, size_t len, unsigned long max, unsigned long *out) {
    if (len == 0 || len > 10) return false;
    unsigned long v = 0;
    for (size_t k = 0; k < len; k++) {
        if (!isdigit((unsigned char)s[k])) return false;
        v = v * 10 + unsigned(s[k] - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool plan_parse_passes(const char *arg, unsigned long *passes) {
    unsigned long n;
    if (!parse_digits(arg, strlen(arg), 4294967295UL, &n) || n == 0) return false;
    *passes = n;
    return true;
}

bool plan_parse_duration(const char *arg, long *seconds) {
    size_t len = strlen(arg);
    unsigned long unit = 1;
    if (len > 0) {
        char u = arg[len - 1];
        unit = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : 0;
        if (unit)
            len--;
        else
            unit = 1;
    }
    const unsigned long most = 8760UL * 3600; // a year
    unsigned long n;
    if (!parse_digits(arg, len, most, &n) || n == 0 || n > most / unit) return false;
    *seconds = long(n * unit);
    return true;
}

void plan_set(unsigned long passes, long duration_s, OnFail fail) {
    want_passes = passes;
    want_s = duration_s;
    on_fail = fail;
    // Asked for a target but not for an answer: a failed board ends the run.
    if (on_fail == OnFail::ASK && (passes || duration_s)) on_fail = OnFail::QUIT;
    start_ms = now_ms();
}

bool plan_unattended() {
    return on_fail != OnFail::ASK;
}

void plan_pass_done(unsigned long passes) {
    answer_pending = false;
    if (want_passes && passes >= want_passes) {
        reached = true;
        end_run("passes");
    }
    if (time_up()) {
        reached = true;
        end_run("duration");
    }
}

void plan_test_failed() {
    if (plan_unattended() && running_key == '4') answer_pending = true;
}

void plan_pass_over() {
    answer_pending = false;
}

int plan_prompt_answer() {
    if (!answer_pending) return 0;
    answer_pending = false;
    return on_fail == OnFail::CONTINUE ? ' ' : 'q';
}

void plan_command_begin(int key) {
    running_key = key;
    answer_pending = false;
}

void plan_command_done(int key, bool failed) {
    running_key = 0;
    answer_pending = false;
    if (key == '4' && has_target()) {
        plan_run_ended(failed ? "failure" : "automatic_test_ended");
        run_over = true;
    }
}

bool plan_run_over() {
    return run_over;
}

bool plan_loop_time_up() {
    if (!time_up()) return false;
    reached = true;
    return true;
}

bool plan_holds_end_of_input(bool in_loop) {
    if (run_over) return false;
    if (running_key == '4' && has_target()) return true;
    return in_loop && want_s > 0 && !time_up();
}

void plan_run_ended(const char *why) {
    if (!ended_by) ended_by = why;
}

const char *plan_ended_by() {
    return ended_by;
}

PlanRecord plan_record() {
    bool asked = want_passes || want_s || on_fail != OnFail::ASK;
    return PlanRecord{want_passes, want_s, on_fail, asked, reached};
}

void plan_reset() {
    want_passes = 0;
    want_s = 0;
    on_fail = OnFail::ASK;
    running_key = 0;
    answer_pending = run_over = reached = false;
    ended_by = nullptr;
}
