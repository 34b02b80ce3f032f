// The --json report, the words both reports use, and the writing of both:
// at the end of the run, and during a long command as a run in progress.
#include "platform/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/out_file.h"
#include "platform/report_internal.h"
#include "platform/unattended.h"
#include "sim/board.h"

#ifndef V16_VERSION
// A build that does not define V16_VERSION itself puts "dev" in the report's version field.
#define V16_VERSION "dev"
#endif

using json = nlohmann::ordered_json;
using namespace report_impl;

namespace {

// The format's version: raised when a field changes its meaning or goes.
constexpr int FORMAT_VERSION = 2;

// Filled by report_start and kept for the whole run. run_info hands out a pointer to it, and
// report_write keeps references to its paths, so it must not be replaced while a report is being
// built.
ReportOptions opts;
std::string host;
timespec start_wall, start_mono, end_wall;
// Each guards one stage: started allows a capture or a final report, captured freezes the end time
// and counts once, written lets the final report go out once. report_start resets the last two.
bool started, written, captured;
// The counts as report_capture froze them. The final JSON uses these even when it is written a
// second time, so both writings agree.
json stats_at_end;
timespec last_rewrite;              // the last rewrite in progress (or the start)
bool json_given_up, junit_given_up; // a rewrite in progress failed: the end tries again

// Seconds from a to b. The nanosecond part may be negative and corrects the whole seconds: from
// 1.9 to 3.1 is 2 - 0.8 = 1.2.
double seconds_since(const timespec &a, const timespec &b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

// An ISO 8601 time in UTC, to the millisecond.
std::string iso_time(const timespec &t) {
    // Cut down to the millisecond, not rounded: 45678901 ns gives 45 and so ".045Z". The remainder
    // by 1000 bounds the number to three digits, which keeps the text within the buffer.
    char ms[8];
    snprintf(ms, sizeof ms, ".%03dZ", int(t.tv_nsec / 1000000) % 1000);
    return iso_seconds(t) + ms;
}

// An accepted value: the number when the step judges every bit, else the
// bits from the highest down, X for one it does not judge ("1000X111").
json accepted(const StepRegister &r, const StepRegister::Accepted &a) {
    // An empty string from accepted_bits means that every bit is judged. A reader of the report
    // must therefore expect both numbers and strings among the expected values.
    std::string bits = accepted_bits(r, a);
    return bits.empty() ? json(a.value) : json(bits);
}

// A phase below 0 and a step of 0 mean that there is none, and become null; phase 0 is a real
// value and is kept.
json step_json(const StepReport &r) {
    json j;
    j["phase"] = r.phase >= 0 ? json(r.phase) : json(nullptr);
    j["step"] = r.step ? json(r.step) : json(nullptr);
    j["fault"] = fault_name(r.fault);
    j["message"] = step_title(r);
    json regs = json::array();
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
        // A register can have several accepted values, so "expected" is a list even when it holds
        // only one.
        json e = json::array();
        for (int a = 0; a < g.n_expected; a++)
            e.push_back(accepted(g, g.expected[a]));
        regs.push_back({{"name", g.name}, {"found", g.found}, {"expected", e}});
    }
    j["registers"] = regs;
    json fifo = json::array();
    for (int k = 0; k < r.n_fifo; k++)
        fifo.push_back(r.fifo[k]);
    j["fifo_contents"] = fifo;
    return j;
}

// Starts from json::array() because a default json is null: without failures the field must read
// [] and not null.
json steps_json(const std::vector<StepReport> &v) {
    json a = json::array();
    for (const StepReport &r : v)
        a.push_back(step_json(r));
    return a;
}

// A braced list in which each element is a pair starting with a string becomes a JSON object. An
// element of another shape would turn the whole into an array.
json setup_json(const RunSetup &s) {
    return {{"own_id", s.own_id},
            {"target_id", s.target_id},
            {"atn", s.atn},
            {"identify_message", s.identify},
            {"sync_offset", s.sync_offset},
            {"sync_period", s.sync_period},
            {"block_size", s.block_size},
            {"timeout", s.timeout},
            {"parity", s.parity},
            {"detail", s.detail},
            {"burst", s.burst}};
}

json test_json(const TestRecord &t) {
    json j = {{"name", t.name}, {"outcome", t.outcome}, {"failures", steps_json(t.failures)}};
    // Fields without a value are written as null instead of being left out, so each test has the
    // same keys.
    j["check_failed"] = t.check_failed ? json(t.check) : json(nullptr);
    j["found"] = t.found.empty() ? json(nullptr) : json(t.found);
    j["miscompare"] = t.miscompare.seen ? json{{"location", t.miscompare.location},
                                               {"found", t.miscompare.found},
                                               {"expected", t.miscompare.expected}}
                                        : json(nullptr);
    return j;
}

json pass_json(const PassRecord &p) {
    json tl = json::array();
    for (const TestRecord &t : p.tests)
        tl.push_back(test_json(t));
    return {{"pass", p.number}, {"complete", p.complete}, {"tests", tl}};
}

json sense_json(const SenseRecord &s) {
    // Without sense data the whole field is null, so zeros in it are values that were really
    // received.
    if (!s.seen) return nullptr;
    // Null for a key without a name. It is tested before it goes into the json, which cannot make
    // a string from a null pointer.
    const char *name = sense_key_name(s.key);
    return {{"response_code", s.response_code},
            {"sense_key", s.key},
            {"sense_key_name", name ? json(name) : json(nullptr)},
            {"additional_sense_code", s.asc},
            {"additional_sense_code_qualifier", s.ascq},
            {"bytes", s.bytes}};
}

json automatic_test_json(const CommandRecord &c) {
    json tallies = json::array();
    for (const TestTally &t : c.tallies) {
        // The time is rounded to milliseconds: 1.23456 s becomes 1234.56, then 1235, and is
        // written as 1.235.
        json tj = {{"name", t.name},       {"passed", t.passed},
                   {"failed", t.failed},   {"stopped", t.stopped},
                   {"not_run", t.not_run}, {"time_s", std::round(t.time_s * 1e3) / 1e3}};
        tj["first_failed_pass"] = t.failed ? json(t.first_failed_pass) : json(nullptr);
        // Given only from the second failure on. A test that failed once, in pass 7, has 7 as its
        // first failed pass and null here.
        tj["last_failed_pass"] = t.failed > 1 ? json(t.last_failed_pass) : json(nullptr);
        tallies.push_back(tj);
    }
    json passes = json::array();
    for (const PassRecord &p : c.failed_passes)
        passes.push_back(pass_json(p));
    // passes_failed counts beyond the passes that are kept in full. With 12 failed and 10 kept the
    // last one is added on its own; with 10 and 10 it would only repeat the list.
    bool more = c.passes_failed > c.failed_passes.size();
    return {{"passes", c.passes},
            {"passes_failed", c.passes_failed},
            {"tests", tallies},
            {"failed_passes", passes},
            {"last_failed_pass", more ? pass_json(c.last_failed_pass) : json(nullptr)},
            {"test_under_way", c.test_under_way.empty() ? json(nullptr) : json(c.test_under_way)}};
}

// The common fields come first and are the same for each command; the keys l, 4 and t then add a
// section of their own.
json command_json(const CommandRecord &c) {
    json j;
    j["key"] = key_text(c.key);
    j["code"] = c.code >= 0 ? json(c.code) : json(nullptr);
    const char *dir = direction_name(c.direction);
    j["direction"] = dir ? json(dir) : json(nullptr);
    j["outcome"] = c.outcome;
    j["cut_short"] = !c.ended;
    j["ended_by"] = c.ended_by.empty() ? json(nullptr) : json(c.ended_by);
    // Both times are rounded to the microsecond: 0.12345678 s becomes 0.123457. The bus time stays
    // in whole nanoseconds.
    j["start_s"] = std::round(c.start_s * 1e6) / 1e6;
    j["wall_time_s"] = std::round(c.wall_s * 1e6) / 1e6;
    j["bus_time_ns"] = c.bus_ns;
    j["data_phases"] = c.data_commands;
    j["failures"] = steps_json(c.failures);
    // A counter of its own, not the length of the list above it.
    j["failures_total"] = c.failures_total;
    j["operator_stops"] = steps_json(c.stops);
    json tests = json::array();
    for (const TestRecord &t : c.tests)
        tests.push_back(test_json(t));
    j["tests"] = tests;
    json cc = json::array();
    for (const CheckCondition &k : c.check_conditions)
        cc.push_back({{"status_byte", k.status_byte},
                      {"test", k.test.empty() ? json(nullptr) : json(k.test)}});
    j["check_conditions"] = cc;
    j["check_conditions_total"] = c.check_conditions_total;
    j["sense"] = sense_json(c.sense);
    if (c.key == 'l')
        j["loop"] = {{"data_phases", c.data_commands},
                     {"commands_failed", c.failures.empty() ? 0 : 1}};
    if (c.key == '4') j["automatic_test"] = automatic_test_json(c);
    // A null count says that the number served is not known, which differs from 0 served.
    if (c.key == 't')
        j["target_mode"] = {{"commands_served", c.has_served ? json(c.served) : json(nullptr)},
                            {"failures", c.failures_total}};
    return j;
}

// Reads the counters as they stand at the call: once through report_capture for the final report,
// and afresh for each rewrite in progress.
json stats_json() {
    RunCounts n = outcome_counts();
    json j;
    BoardStats b;
    // Without board statistics the time and both directions are null, not 0, while the counts of
    // the run below are still given.
    if (board_stats(&b)) {
        auto dir = [](const BoardDataStats &d) {
            return json{{"data_phases", d.commands}, {"bytes", d.bytes}, {"bus_time_ns", d.ns}};
        };
        j["simulated_time_ns"] = b.bus_ns;
        j["data_in"] = dir(b.in);
        j["data_out"] = dir(b.out);
    } else {
        j["simulated_time_ns"] = nullptr;
        j["data_in"] = j["data_out"] = nullptr;
    }
    j["menu_commands"] = n.commands;
    j["commands_failed"] = n.commands_failed;
    j["steps_failed"] = n.steps_failed;
    j["tests_failed"] = n.tests_failed;
    j["stopped_by_key"] = n.key_stops;
    j["passes"] = n.passes;
    j["passes_failed"] = n.passes_failed;
    j["resets_seen_while_idle"] = n.idle_resets;
    return j;
}

// Builds both the final document and the one in progress. The json type keeps insertion order, so
// the order of these statements is the order of the fields in the file.
json run_json(const RunRecord &rec, const RunInfo &info) {
    json j;
    j["program"] = "v16test";
    j["version"] = V16_VERSION;
    j["format_version"] = FORMAT_VERSION;
    j["ended"] = !info.in_progress;
    j["start_time"] = iso_time(start_wall);
    if (!info.in_progress) j["end_time"] = iso_time(end_wall);
    j["host"] = info.host;
    j["command_line"] = opts.argv;
    // Peer id 0 is valid; only a negative id means that there is no peer.
    json peer = nullptr;
    if (opts.peer_id >= 0) peer = {{"id", opts.peer_id}, {"block_size", opts.peer_block_size}};
    j["platform"] = {
        {"bus", opts.bus.empty() ? json(nullptr) : json(opts.bus)},
        {"peer", peer},
        {"faults", opts.faults},
        {"settle_ms", opts.settle_ms},
        {"trace_file", opts.trace_file.empty() ? json(nullptr) : json(opts.trace_file)}};
    // Commands without a recorded setup are passed over. The start is the state before the first
    // that has one, the end the state after the last; a single such command supplies both.
    const CommandRecord *first = nullptr, *last = nullptr;
    for (const CommandRecord &c : rec.commands)
        if (c.has_setup) {
            if (!first) first = &c;
            last = &c;
        }
    j["setup_at_start"] = first ? setup_json(first->before) : json(nullptr);
    j["setup_at_end"] = last ? setup_json(last->after) : json(nullptr);
    json cmds = json::array();
    for (const CommandRecord &c : rec.commands)
        cmds.push_back(command_json(c));
    j["commands"] = cmds;
    j["stats"] = info.in_progress ? stats_json() : stats_at_end;
    j["trace_complete"] = opts.trace_file.empty() ? json(nullptr) : json(info.trace_whole);
    j["report_errors"] = info.report_errors;
    // These fields are left out of a report in progress, so a reader has to look at "ended" before
    // relying on them.
    if (!info.in_progress) {
        j["exit_status"] = info.status >= 0 ? json(info.status) : json(nullptr);
        int sig = outcome_signal_number();
        j["signal"] = sig ? json(sig) : json(nullptr);
        j["end_reason"] = info.end_reason.empty() ? json(nullptr) : json(info.end_reason);
        // What ended the run, by name; end_reason says it in words when it
        // was neither q nor the end of the input.
        const char *why = sig                        ? "signal"
                          : plan_ended_by()          ? plan_ended_by()
                          : !info.end_reason.empty() ? "error"
                                                     : nullptr;
        // The signal wins over the plan's reason, and that over a bare end_reason: a run that has
        // both a signal and a plan's reason says "signal".
        j["ended_by"] = why ? json(why) : json(nullptr);
    }
    // An object from the start, so that a run without labels shows {}. If a label is given twice,
    // the later value replaces the earlier one.
    json labels = json::object();
    for (const auto &l : opts.labels)
        labels[l.first] = l.second;
    j["labels"] = labels;
    PlanRecord plan = plan_record();
    const char *fail = plan.on_fail == OnFail::QUIT       ? "quit"
                       : plan.on_fail == OnFail::CONTINUE ? "continue"
                                                          : nullptr;
    // A limit of 0 passes or 0 seconds means no limit and becomes null.
    j["run_limits"] = {{"passes", plan.passes ? json(plan.passes) : json(nullptr)},
                       {"duration_s", plan.duration_s ? json(plan.duration_s) : json(nullptr)},
                       {"on_fail", fail ? json(fail) : json(nullptr)},
                       {"reached", plan.asked ? json(plan.reached) : json(nullptr)}};
    return j;
}

RunInfo run_info(bool in_progress, bool trace_ok) {
    RunInfo info;
    info.opts = &opts;
    info.host = host;
    info.start_wall = start_wall;
    info.in_progress = in_progress;
    info.trace_whole = trace_ok;
    info.end_reason = outcome_end_reason();
    // A run in progress has no status yet; -1 stands for that, and the final status is asked for
    // only at the end.
    info.status = in_progress ? -1 : outcome_final_status();
    return info;
}

// The document on one line: the first failed passes in full stay well under
// a megabyte so.
std::string json_text(const RunRecord &rec, const RunInfo &info) {
    return run_json(rec, info).dump() + "\n";
}

// The status that the run ends with when a report or the trace failed.
void fail_status(RunInfo &info) {
    // Only a status of 0 is raised to 1. A run that already ends with 2 keeps its 2, and -1 stays
    // as well.
    if (info.status == 0 && (!info.trace_whole || !info.report_errors.empty())) info.status = 1;
}

} // namespace

// Sets all three outputs in every case: the time is 0 before report_start, and the counts are 0
// also when the board gives no statistics.
void report_sample(double *wall_s, uint64_t *data_commands, uint64_t *bus_ns) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    *wall_s = started ? seconds_since(start_mono, now) : 0;
    BoardStats b{};
    if (started && board_stats(&b)) {
        *data_commands = b.in.commands + b.out.commands;
        *bus_ns = b.in.ns + b.out.ns;
    } else {
        *data_commands = *bus_ns = 0;
    }
}

void report_start(const ReportOptions &o) {
    opts = o;
    // The wall clock supplies the dates in the report. Durations use the monotonic clock, which a
    // change of the system time does not make jump.
    clock_gettime(CLOCK_REALTIME, &start_wall);
    clock_gettime(CLOCK_MONOTONIC, &start_mono);
    last_rewrite = start_mono;
    // Zeroed, and one byte longer than the size passed on, so the name is terminated even if
    // gethostname cuts it short.
    char name[256] = {};
    host = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    started = true;
    written = captured = json_given_up = junit_given_up = false;
    report_ticking = !opts.json_file.empty() || !opts.junit_file.empty();
}

// May be called ahead of report_write to fix the end time and the counts early; the call in there
// then changes nothing.
void report_capture() {
    if (!started || captured) return;
    captured = true;
    clock_gettime(CLOCK_REALTIME, &end_wall);
    stats_at_end = stats_json();
}

bool report_write(bool trace_ok) {
    if (!started || written) return true;
    report_capture();
    // Set before any file is tried, so a later call returns true at once and does not retry, even
    // if a report failed.
    written = true;
    // From here on no rewrite in progress should replace the final documents.
    report_ticking = false;
    const RunRecord &rec = outcome_record();
    RunInfo info = run_info(false, trace_ok);
    // Applied before any text is built, so an incomplete trace already shows as exit status 1 in
    // both reports.
    fail_status(info);
    // Records the failure in info, from which later texts are built; this is how the second report
    // comes to mention the first one's failure.
    auto failed = [&](const std::string &path) {
        info.report_errors.push_back("the report " + path +
                                     " could not be written: " + strerror(errno));
        fail_status(info);
    };
    // A report that fails makes the other one say so. A device or FIFO takes
    // its report once, so it goes second, after the file that can be written
    // again: the JSON first, unless it is the one written in place.
    struct Report {
        const std::string &path;
        std::string (*text)(const RunRecord &, const RunInfo &);
        bool ok;
    } json{opts.json_file, json_text, true}, junit{opts.junit_file, junit_text, true};
    // With an ordinary JSON file the JSON goes first. With JSON to a FIFO and JUnit to a file,
    // JUnit goes first. If both are written in place, the JSON goes first again.
    bool json_first = !out_file_in_place(opts.json_file) || out_file_in_place(opts.junit_file);
    Report &first = json_first ? json : junit, &second = json_first ? junit : json;
    auto write = [&](Report &r) {
        // The text is made here and not beforehand, so that it includes an error added by the
        // report before it. A report without a path keeps ok as true.
        if (!r.path.empty() && !(r.ok = write_whole(r.path, r.text(rec, info)))) failed(r.path);
    };
    write(first);
    write(second);
    // The first report was complete before the second one failed, so it is written again with that
    // error and the raised status. The result of this second writing does not affect the return
    // value.
    if (!second.ok && first.ok && !first.path.empty())
        write_whole(first.path, first.text(rec, info));
    return json.ok && junit.ok;
}

void report_tick_due() {
    // Restarted before the early returns, so that a call that writes nothing also begins a new
    // count.
    report_ticks = 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (seconds_since(last_rewrite, now) < REWRITE_S) return;
    int key = outcome_running_key();
    // Returns without moving last_rewrite, so a long command that starts after a quiet stretch can
    // get its first rewrite at once.
    if (key != '4' && key != 'l' && key != 't') return;
    // Moved before the writing, so a rewrite that fails also waits the full interval before the
    // next.
    last_rewrite = now;
    // Both documents are made from this one record, so they describe the same moment of the run.
    RunRecord rec = outcome_record_so_far();
    RunInfo info = run_info(true, true);
    if (!opts.json_file.empty() && !json_given_up)
        json_given_up = !write_whole(opts.json_file, json_text(rec, info), false);
    if (!opts.junit_file.empty() && !junit_given_up)
        junit_given_up = !write_whole(opts.junit_file, junit_text(rec, info), false);
#ifdef __GLIBC__
    // The documents were built in memory and freed: give that memory back, so
    // that a long run does not keep the peak of its first rewrite.
    malloc_trim(0);
#endif
}
