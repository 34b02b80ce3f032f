#include "platform/outcome.h"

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
uint32_t served_before; // target-mode commands served before the command now running
uint32_t served_now;    // and the count target mode showed last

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

// Ends the record of the command now running; `ended`: it ended by itself.
void close_record(bool ended) {
    if (!rec) return;
    double now;
    uint64_t cmds, bus;
    report_sample(&now, &cmds, &bus);
    rec->wall_s = now - rec->start_s;
    rec->data_commands = cmds - start_cmds;
    rec->bus_ns = bus - start_bus_ns;
    rec->ended = ended;
    if (!rec->failures.empty() || rec->passes_failed)
        rec->outcome = "failed";
    else if (!rec->stops.empty() || !ended || cmd_key_stopped)
        rec->outcome = "stopped";
    rec = nullptr;
}

TestTally &tally(const std::string &name) {
    for (TestTally &t : current().tallies)
        if (t.name == name) return t;
    current().tallies.push_back(TestTally{});
    current().tallies.back().name = name;
    return current().tallies.back();
}

void note_failure(const StepReport &r) {
    current().failures.push_back(r);
    test_rec.failures.push_back(r);
}

// A failed pass (complete or cut short) is kept in full, with the test the
// end of the run cut short in it when a step of that test failed.
void keep_pass(bool complete) {
    if (!pass_failures) return;
    if (!complete && !test_rec.failures.empty()) {
        test_rec.name = "test cut short";
        test_rec.outcome = "failed";
        pass_rec.tests.push_back(test_rec);
    }
    pass_rec.complete = complete;
    current().failed_passes.push_back(pass_rec);
    current().passes_failed++;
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
        TestTally &t = tally(test_rec.name);
        if (counted) {
            if (!t.failed++) {
                t.first_failed_pass = current().passes + 1;
                t.first_failure = test_rec;
            }
        } else if (key_stop) {
            t.stopped++;
        } else {
            t.passed++;
        }
        pass_rec.tests.push_back(test_rec);
    } else {
        current().tests.push_back(test_rec);
    }
    test_rec = TestRecord{};
    key_stop = false;
    con_stop_over(); // a key that stopped this test stops no other
    if (counted && pass_open) plan_test_failed();
}

void outcome_pass_begin() {
    cmd_events++;
    pass_open = true;
    pass_failures = 0;
    pass_rec = PassRecord{};
    pass_rec.number = current().passes + 1;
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
    if (pass_open) keep_pass(false);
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

void outcome_signal(int sig) {
    end_signal = sig;
    outcome_exit_status();
    final_status = 128 + sig;
}

int outcome_signal_number() {
    return end_signal;
}

const RunRecord &outcome_record() {
    return record;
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
}
