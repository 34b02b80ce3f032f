#include "platform/outcome.h"

#include <csignal>

#include "platform/console.h"
#include "platform/progress.h"
#include "platform/run_record.h"
#include "platform/unattended.h"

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
bool cmd_at_target;   // the platform ends the run at the target of the command now running
int final_status = -1;
int end_signal;

// ----- The record for the reports -----
RunRecord record;
CommandRecord *rec;  // the command now running, or null
TestRecord test_rec; // the test now running
PassRecord pass_rec; // the automatic-test pass now running
uint64_t start_cmds, start_bus_ns;
uint32_t served_before;             // target-mode commands served before the command now running
uint32_t served_now;                // and the count target mode showed last
std::vector<std::string> pass_plan; // the tests of a whole pass, in order
std::string test_running;           // the test begun and not yet done, in a pass
double test_start_s;                // when it (or the pass) began
std::string end_reason;             // why the run ended, if not by q or the end of the input

double now_s() {
    double t;
    uint64_t c, b;
    report_sample(&t, &c, &b);
    return t;
}

CommandRecord &current() {
    if (!rec) { // a report outside a command: from the program's start-up
        record.commands.emplace_back();
        rec = &record.commands.back();
        report_sample(&rec->start_s, &start_cmds, &start_bus_ns);
    }
    return *rec;
}

void open_record(int key) {
    record.commands.emplace_back();
    rec = &record.commands.back();
    rec->key = key;
    report_sample(&rec->start_s, &start_cmds, &start_bus_ns);
    test_rec = TestRecord{};
}

// The times and counts of the command running, as of now.
void fill_times(CommandRecord &r) {
    double now;
    uint64_t cmds, bus;
    report_sample(&now, &cmds, &bus);
    r.wall_s = now - r.start_s;
    r.data_commands = cmds - start_cmds;
    r.bus_ns = bus - start_bus_ns;
}

bool has_failed(const CommandRecord &r) {
    return r.failures_total || r.passes_failed || r.test_failed;
}

// Ends the record of the command now running; `ended`: it ended by itself.
void close_record(bool ended) {
    if (!rec) return;
    fill_times(*rec);
    rec->ended = ended;
    if (!ended) rec->ended_by = end_reason;
    if (has_failed(*rec))
        rec->outcome = "failed";
    else if (!ended && !end_reason.empty())
        rec->outcome = "error";
    else if (!rec->stops.empty() || !ended || cmd_key_stopped)
        rec->outcome = "stopped";
    rec = nullptr;
}

TestTally &tally(CommandRecord &c, const std::string &name) {
    for (TestTally &t : c.tallies)
        if (t.name == name) return t;
    c.tallies.push_back(TestTally{});
    c.tallies.back().name = name;
    return c.tallies.back();
}

void note_failure(const StepReport &r) {
    CommandRecord &c = current();
    if (c.failures.size() < KEPT) c.failures.push_back(r);
    c.failures_total++;
    if (test_rec.failures.size() < KEPT) test_rec.failures.push_back(r);
}

// Keeps a failed pass: in full among the first KEPT, else as the latest.
void keep_failed_pass(CommandRecord &c, const PassRecord &p) {
    if (c.failed_passes.size() < KEPT)
        c.failed_passes.push_back(p);
    else
        c.last_failed_pass = p;
    c.passes_failed++;
}

// The pass the end of the command cuts short, with the test the end of the
// run cut short in it when a step of that test failed.
PassRecord cut_pass() {
    PassRecord p = pass_rec;
    if (!test_rec.failures.empty()) {
        TestRecord t = test_rec;
        t.name = test_running.empty() ? "test cut short" : test_running;
        t.outcome = "failed";
        p.tests.push_back(t);
    }
    p.complete = false;
    return p;
}

// A failed pass (complete or cut short) is kept.
void keep_pass(bool complete) {
    if (!pass_failures) return;
    if (complete) {
        pass_rec.complete = true;
        keep_failed_pass(current(), pass_rec);
    } else {
        keep_failed_pass(current(), cut_pass());
    }
}

// The tests of the pass that the end of the command left unrun: the one
// under way is cut short, the ones after it never ran.
void note_unrun_tests(CommandRecord &c, bool ended) {
    if (!ended && !test_running.empty()) {
        c.test_under_way = test_running;
        tally(c, test_running); // shown, by name, even in the first pass
    }
    size_t first = pass_rec.tests.size() + (test_running.empty() ? 0 : 1);
    for (size_t k = first; k < pass_plan.size(); k++)
        tally(c, pass_plan[k]).not_run++;
}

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

void outcome_step_failed(const StepReport &r) {
    cmd_events++;
    if (con_key_reported()) note_key_stop();
    if (key_stop) return;
    n.steps_failed++;
    count_failure();
    note_failure(r);
}

void outcome_check_failed(const char *message) {
    StepReport r;
    r.fault = StepFault::SEQUENCE;
    r.message = message;
    outcome_step_failed(r);
}

void outcome_check_condition(uint8_t status_byte) {
    cmd_events++;
    CommandRecord &c = current();
    if (c.check_conditions.size() < KEPT) c.check_conditions.push_back({status_byte, test_running});
    c.check_conditions_total++;
}

void outcome_sense_data(const uint8_t *data, unsigned n_bytes) {
    cmd_events++;
    SenseRecord &s = current().sense;
    s = SenseRecord{};
    s.seen = true;
    s.bytes.assign(data, data + n_bytes);
    // The fixed format (response code 70h or 71h) holds the key in byte 2
    // and the additional sense code and its qualifier in bytes 12 and 13.
    if (n_bytes > 0) s.response_code = data[0] & 0x7F;
    if (n_bytes > 2) s.key = data[2] & 0x0F;
    if (n_bytes > 12) s.asc = data[12];
    if (n_bytes > 13) s.ascq = data[13];
}

void outcome_test_found(const char *text) {
    if (test_rec.found.empty()) test_rec.found = text;
}

void outcome_miscompare(unsigned location, unsigned found, unsigned expected) {
    if (test_rec.miscompare.seen) return;
    test_rec.miscompare = Miscompare{true, location, found, expected};
    char text[96];
    snprintf(text, sizeof text,
             "error beginning at location %02x: buffer value = %02x, expected %02x", location,
             found, expected);
    outcome_test_found(text);
}

void outcome_key_abort(const StepReport &r) {
    cmd_events++;
    if (key_stop) return;
    if (con_key_ended_long_wait()) { // the step was not coming
        n.steps_failed++;
        count_failure();
        note_failure(r);
        return;
    }
    note_key_stop();
    current().stops.push_back(r);
}

void outcome_test_done(bool failed, const char *test, const char *check) {
    cmd_events++;
    if (con_key_reported()) note_key_stop();
    bool counted = failed && !key_stop;
    if (counted) {
        n.tests_failed++;
        count_failure();
    }
    test_rec.name = test ? test : "test";
    test_rec.check = check ? check : "";
    test_rec.outcome = counted ? "failed" : key_stop ? "stopped" : "passed";
    test_rec.check_failed = counted && test_rec.failures.empty();
    if (pass_open) {
        double now = now_s();
        TestTally &t = tally(current(), test_rec.name);
        t.time_s += now - test_start_s;
        test_start_s = now;
        test_running.clear();
        if (counted) {
            if (!t.failed++) {
                t.first_failed_pass = current().passes + 1;
                t.first_failure = test_rec;
            } else {
                t.last_failed_pass = current().passes + 1;
                t.last_failure = test_rec;
            }
        } else if (key_stop) {
            t.stopped++;
        } else {
            t.passed++;
        }
        pass_rec.tests.push_back(test_rec);
    } else {
        if (counted) current().test_failed = true;
        current().tests.push_back(test_rec);
    }
    test_rec = TestRecord{};
    key_stop = false;
    con_stop_over(); // a key that stopped this test stops no other
    if (counted && pass_open) plan_test_failed();
}

void outcome_pass_begin(const char *const *tests, int n_tests) {
    cmd_events++;
    pass_open = true;
    pass_failures = 0;
    pass_rec = PassRecord{};
    pass_rec.number = current().passes + 1;
    pass_plan.assign(tests, tests + n_tests);
    test_running.clear();
    test_start_s = now_s();
}

void outcome_test_begin(const char *test) {
    if (!pass_open) return;
    test_running = test;
    test_start_s = now_s();
}

void outcome_pass_done() {
    n.passes++;
    if (pass_failures) n.passes_failed++;
    pass_open = false;
    keep_pass(true);
    current().passes++;
    plan_pass_done(current().passes);
}

void outcome_at_prompt() {
    if (!cmd_events) cmd_open = false; // an invalid key ran nothing
    if (rec && !cmd_events) {
        record.commands.pop_back();
        rec = nullptr;
    }
}

void outcome_command_begin(int key) {
    cmd_open = true;
    cmd_events = 0;
    if (rec && rec->key == 0 && rec->failures.empty()) record.commands.pop_back(); // nothing ran
    rec = nullptr;
    open_record(key);
    served_now = served_before;
    plan_command_begin(key);
}

// Closes the command now running (and a pass it cut short); `ended`: it ended
// by itself rather than by the end of the run.
static void close_command(bool ended) {
    if (!cmd_open) return;
    n.commands++;
    if (cmd_failures) n.commands_failed++;
    if (pass_open && pass_failures) n.passes_failed++;
    if (pass_open) {
        keep_pass(false);
        note_unrun_tests(current(), ended);
    }
    close_record(ended);
    cmd_open = pass_open = key_stop = cmd_key_stopped = false;
    cmd_failures = 0;
}

void outcome_command_done(const CommandReport &c) {
    progress_command_end();
    // A failure the program flagged without reporting it here (a sequence
    // check of its own) still fails the command, unless a key stopped it.
    if (con_key_reported()) note_key_stop();
    if (c.failed && cmd_failures == 0 && !cmd_key_stopped) outcome_step_failed();
    CommandRecord &r = current();
    r.code = c.code;
    r.direction = c.direction;
    r.has_setup = true;
    r.before = c.before;
    r.after = c.after;
    if (r.key == 't') { // the program counts from its start; the record per command
        r.has_served = true;
        r.served = c.served - served_before;
    }
    served_before = c.served;
    cmd_open = true;
    bool failed = cmd_failures != 0;
    close_command(true);
    plan_command_done(r.key, failed);
}

void outcome_command_reached_target() {
    cmd_at_target = true;
}

void outcome_target_served(uint32_t served) {
    served_now = served;
}

bool outcome_live(LiveCommand *live) {
    if (!cmd_open || !rec || (rec->key != '4' && rec->key != 'l' && rec->key != 't')) return false;
    double now;
    uint64_t cmds, bus;
    report_sample(&now, &cmds, &bus);
    live->key = rec->key;
    live->elapsed_s = now - rec->start_s;
    if (rec->key == '4') {
        live->done = rec->passes;
        live->failed = rec->passes_failed + (pass_open && pass_failures ? 1 : 0);
    } else {
        live->done = rec->key == 'l' ? cmds - start_cmds : served_now - served_before;
        live->failed = cmd_failures ? 1 : 0;
    }
    return true;
}

void outcome_idle_reset() {
    cmd_events++;
    n.idle_resets++;
}

int outcome_exit_status() {
    progress_command_end();
    // A command that the end of the run cut short counts if it got as far as
    // reporting anything (q itself reports nothing).
    if (cmd_events == 0) {
        cmd_open = false;
        if (rec && (rec->key == 'q' || rec->key == 0)) { // q is no command
            if (rec->key == 'q') plan_run_ended("q");
            record.commands.pop_back();
            rec = nullptr;
        }
    }
    close_command(cmd_at_target);
    // A command cut short before it reported anything (a loop that a signal
    // ended) is not counted, but the reports show it, cut short.
    close_record(false);
    final_status = failures ? 1 : 0;
    return final_status;
}

int outcome_final_status() {
    return final_status;
}

// The names of the signals that end a run, for the reports.
static const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGXCPU: return "SIGXCPU";
    case SIGBUS: return "SIGBUS";
    }
    return nullptr;
}

void outcome_signal(int sig) {
    end_signal = sig;
    const char *name = signal_name(sig);
    end_reason =
        "ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    outcome_exit_status();
    final_status = 128 + sig;
}

void outcome_abort(int status, const char *why) {
    if (final_status >= 0) return; // the run had ended already
    end_reason = why;
    outcome_exit_status();
    final_status = status;
}

const std::string &outcome_end_reason() {
    return end_reason;
}

int outcome_signal_number() {
    return end_signal;
}

const RunRecord &outcome_record() {
    return record;
}

RunRecord outcome_record_so_far() {
    RunRecord r = record;
    if (!rec || r.commands.empty()) return r;
    CommandRecord &c = r.commands.back(); // the command running is the last
    fill_times(c);
    if (pass_open && pass_failures) keep_failed_pass(c, cut_pass());
    c.test_under_way = test_running;
    c.outcome = has_failed(c) ? "failed" : "running";
    return r;
}

int outcome_running_key() {
    return cmd_open && rec ? rec->key : 0;
}

RunCounts outcome_counts() {
    return RunCounts{n.commands,  n.commands_failed, n.steps_failed,  n.tests_failed,
                     n.key_stops, n.passes,          n.passes_failed, n.idle_resets};
}

void outcome_print(FILE *out) {
    fprintf(out,
            "v16test run: %lu menu commands, %lu failed; %lu steps failed, %lu tests failed; %lu "
            "stopped by a key\n",
            n.commands, n.commands_failed, n.steps_failed, n.tests_failed, n.key_stops);
    fprintf(out, "  automatic test: %lu passes, %lu failed\n", n.passes, n.passes_failed);
    fprintf(out, "  bus resets seen while idle: %lu\n", n.idle_resets);
}

void outcome_reset() {
    n = Counts{};
    failures = cmd_failures = pass_failures = cmd_events = 0;
    cmd_open = pass_open = key_stop = cmd_key_stopped = cmd_at_target = false;
    record = RunRecord{};
    rec = nullptr;
    test_rec = TestRecord{};
    pass_rec = PassRecord{};
    final_status = -1;
    end_signal = 0;
    served_before = served_now = 0;
    pass_plan.clear();
    test_running.clear();
    end_reason.clear();
}
