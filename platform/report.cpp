// The --json and --junit report files, made from the run's record.
#include "platform/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/out_file.h"
#include "platform/run_record.h"
#include "platform/unattended.h"
#include "sim/board.h"

#ifndef V16_VERSION
#define V16_VERSION "dev"
#endif

using json = nlohmann::ordered_json;

namespace {

// The format's version: raised when a field changes its meaning or goes.
constexpr int FORMAT_VERSION = 1;

ReportOptions opts;
timespec start_wall, start_mono, end_wall;
bool started, written, captured;
json stats_at_end;
bool trace_whole = true;

double seconds_since(const timespec &a, const timespec &b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

// An ISO 8601 time in UTC, to the millisecond.
std::string iso_time(const timespec &t) {
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char ms[8];
    snprintf(ms, sizeof ms, ".%03dZ", int(t.tv_nsec / 1000000) % 1000);
    return std::string(buf) + ms;
}

std::string hex2(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "%02X", v & 0xFFFF);
    return b;
}

std::string key_text(int key) {
    if (key >= 0x21 && key < 0x7F) return std::string(1, char(key));
    return "0x" + hex2(unsigned(key));
}

const char *fault_name(StepFault f) {
    switch (f) {
    case StepFault::REGISTERS: return "registers";
    case StepFault::TIMEOUT: return "timeout";
    case StepFault::KEY_ABORT: return "keyboard_abort";
    case StepFault::PARITY: return "parity_error";
    case StepFault::SEQUENCE: return "sequence_check";
    case StepFault::NO_SUCH_STEP: return "no_such_step";
    }
    return "sequence_check";
}

// An accepted value: the number when the step judges every bit, else the
// bits from the highest down, X for one it does not judge ("1000X111").
json accepted(const StepRegister &r, const StepRegister::Accepted &a) {
    uint16_t all = r.bits == 16 ? 0xFFFF : 0xFF;
    if ((a.mask & all) == all) return a.value;
    std::string s;
    for (int b = r.bits - 1; b >= 0; b--)
        s += (a.mask >> b & 1) ? ((a.value >> b & 1) ? '1' : '0') : 'X';
    return s;
}

// "81h", or "one of 80h 87h", or "1000X111b"; empty when not judged.
std::string accepted_text(const StepRegister &r) {
    std::string s;
    for (int k = 0; k < r.n_expected; k++) {
        json a = accepted(r, r.expected[k]);
        if (k) s += " ";
        if (a.is_number())
            s += (r.bits == 16 ? hex2(unsigned(a) >> 8) + hex2(unsigned(a) & 0xFF)
                               : hex2(unsigned(a))) +
                 "h";
        else
            s += a.get<std::string>() + "b";
    }
    return r.n_expected > 1 ? "one of " + s : s;
}

std::string step_title(const StepReport &r) {
    std::string s;
    if (r.step)
        s = "step " + std::to_string(r.phase) + " (" + r.step + ")";
    else if (r.phase >= 0)
        s = "phase " + std::to_string(r.phase) + " (no such step)";
    else
        s = "the sequence's own check";
    return s + ": " + fault_name(r.fault);
}

// The register dump as text: one line a register, found and expected.
std::string dump_text(const StepReport &r) {
    std::string s = step_title(r) + "\n";
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
        char line[96];
        snprintf(line, sizeof line, "  %-18s = %sh", g.name,
                 g.bits == 16 ? (hex2(g.found >> 8) + hex2(g.found & 0xFF)).c_str()
                              : hex2(g.found).c_str());
        s += line;
        std::string e = accepted_text(g);
        if (!e.empty()) s += "   expected " + e;
        s += "\n";
    }
    if (r.n_fifo) {
        s += "  fifo_contents      =";
        for (int k = 0; k < r.n_fifo; k++)
            s += " " + hex2(r.fifo[k]);
        s += "\n";
    }
    return s;
}

json step_json(const StepReport &r) {
    json j;
    j["phase"] = r.phase >= 0 ? json(r.phase) : json(nullptr);
    j["step"] = r.step ? json(r.step) : json(nullptr);
    j["fault"] = fault_name(r.fault);
    json regs = json::array();
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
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

json steps_json(const std::vector<StepReport> &v) {
    json a = json::array();
    for (const StepReport &r : v)
        a.push_back(step_json(r));
    return a;
}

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
    j["check_failed"] = t.check_failed ? json(t.check) : json(nullptr);
    return j;
}

const char *direction_name(char d) {
    return d == 'r' ? "read" : d == 'w' ? "write" : nullptr;
}

json command_json(const CommandRecord &c) {
    json j;
    j["key"] = key_text(c.key);
    j["code"] = c.code >= 0 ? json(c.code) : json(nullptr);
    const char *dir = direction_name(c.direction);
    j["direction"] = dir ? json(dir) : json(nullptr);
    j["outcome"] = c.outcome;
    j["cut_short"] = !c.ended;
    j["start_s"] = std::round(c.start_s * 1e6) / 1e6;
    j["wall_time_s"] = std::round(c.wall_s * 1e6) / 1e6;
    j["bus_time_ns"] = c.bus_ns;
    j["data_phases"] = c.data_commands;
    j["failures"] = steps_json(c.failures);
    j["operator_stops"] = steps_json(c.stops);
    json tests = json::array();
    for (const TestRecord &t : c.tests)
        tests.push_back(test_json(t));
    j["tests"] = tests;
    if (c.key == 'l')
        j["loop"] = {{"data_phases", c.data_commands},
                     {"commands_failed", c.failures.empty() ? 0 : 1}};
    if (c.key == '4') {
        json tallies = json::array();
        for (const TestTally &t : c.tallies) {
            json tj = {{"name", t.name},
                       {"passed", t.passed},
                       {"failed", t.failed},
                       {"stopped", t.stopped}};
            tj["first_failed_pass"] = t.failed ? json(t.first_failed_pass) : json(nullptr);
            tallies.push_back(tj);
        }
        json passes = json::array();
        for (const PassRecord &p : c.failed_passes) {
            json tl = json::array();
            for (const TestRecord &t : p.tests)
                tl.push_back(test_json(t));
            passes.push_back({{"pass", p.number}, {"complete", p.complete}, {"tests", tl}});
        }
        j["automatic_test"] = {{"passes", c.passes},
                               {"passes_failed", c.passes_failed},
                               {"tests", tallies},
                               {"failed_passes", passes}};
    }
    if (c.key == 't')
        j["target_mode"] = {{"commands_served", c.has_served ? json(c.served) : json(nullptr)},
                            {"failures", c.failures.size()}};
    return j;
}

json stats_json() {
    RunCounts n = outcome_counts();
    json j;
    BoardStats b;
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

json run_json() {
    const RunRecord &rec = outcome_record();
    json j;
    j["program"] = "v16test";
    j["version"] = V16_VERSION;
    j["format_version"] = FORMAT_VERSION;
    j["start_time"] = iso_time(start_wall);
    j["end_time"] = iso_time(end_wall);
    json peer = nullptr;
    if (opts.peer_id >= 0) peer = {{"id", opts.peer_id}, {"block_size", opts.peer_block_size}};
    j["platform"] = {
        {"bus", opts.bus.empty() ? json(nullptr) : json(opts.bus)},
        {"peer", peer},
        {"faults", opts.faults},
        {"settle_ms", opts.settle_ms},
        {"trace_file", opts.trace_file.empty() ? json(nullptr) : json(opts.trace_file)}};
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
    j["stats"] = stats_at_end;
    j["trace_complete"] = opts.trace_file.empty() ? json(nullptr) : json(trace_whole);
    int status = outcome_final_status();
    if (status == 0 && !trace_whole) status = 1;
    j["exit_status"] = status >= 0 ? json(status) : json(nullptr);
    int sig = outcome_signal_number();
    j["signal"] = sig ? json(sig) : json(nullptr);
    json labels = json::object();
    for (const auto &l : opts.labels)
        labels[l.first] = l.second;
    j["labels"] = labels;
    PlanRecord plan = plan_record();
    const char *fail = plan.on_fail == OnFail::QUIT       ? "quit"
                       : plan.on_fail == OnFail::CONTINUE ? "continue"
                                                          : nullptr;
    j["run_limits"] = {{"passes", plan.passes ? json(plan.passes) : json(nullptr)},
                       {"duration_s", plan.duration_s ? json(plan.duration_s) : json(nullptr)},
                       {"on_fail", fail ? json(fail) : json(nullptr)},
                       {"reached", plan.asked ? json(plan.reached) : json(nullptr)}};
    const char *why = sig ? "signal" : plan_ended_by();
    j["ended_by"] = why ? json(why) : json(nullptr);
    return j;
}

// ----- JUnit -----

std::string xml(const std::string &s) {
    std::string o;
    for (char ch : s) {
        unsigned char c = (unsigned char)ch;
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '"')
            o += "&quot;";
        else if (c < 0x20 && c != '\n' && c != '\t')
            o += "?"; // not a character XML 1.0 can hold
        else
            o += ch;
    }
    return o;
}

struct Case {
    std::string name, classname;
    double time = 0;
    std::string failure_message, failure_text; // a failure when the message is set
    std::string failure_type;                  // "step" or "check"
    std::string skipped;                       // skipped when set
    std::string out;                           // system-out
};

std::string seconds(double s) {
    char b[32];
    snprintf(b, sizeof b, "%.6f", s);
    return b;
}

// `wall_s`: the suite's time when its cases carry none of their own.
void suite_xml(std::string &x, const std::string &name, const std::vector<Case> &cases,
               double wall_s = 0) {
    int failures = 0, skipped = 0;
    double time = wall_s;
    for (const Case &c : cases) {
        failures += !c.failure_message.empty();
        skipped += c.failure_message.empty() && !c.skipped.empty();
        time += c.time;
    }
    x += "  <testsuite name=\"" + xml(name) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + seconds(time) + "\">\n";
    if (!opts.labels.empty()) {
        x += "    <properties>\n";
        for (const auto &l : opts.labels)
            x += "      <property name=\"label." + xml(l.first) + "\" value=\"" + xml(l.second) +
                 "\"/>\n";
        x += "    </properties>\n";
    }
    for (const Case &c : cases) {
        x += "    <testcase name=\"" + xml(c.name) + "\" classname=\"" + xml(c.classname) +
             "\" time=\"" + seconds(c.time) + "\">\n";
        if (!c.failure_message.empty())
            x += "      <failure message=\"" + xml(c.failure_message) + "\" type=\"" +
                 c.failure_type + "\">" + xml(c.failure_text) + "</failure>\n";
        else if (!c.skipped.empty())
            x += "      <skipped message=\"" + xml(c.skipped) + "\"/>\n";
        if (!c.out.empty()) x += "      <system-out>" + xml(c.out) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n";
}

// The case's name: the key, and what it ran ("e 08", "l read").
std::string command_name(const CommandRecord &c) {
    std::string s = key_text(c.key);
    if (c.code >= 0) s += " " + hex2(unsigned(c.code));
    if (const char *d = direction_name(c.direction)) s += std::string(" ") + d;
    return s;
}

// A failure's message and text from the failed steps (or the test's check).
void fail_case(Case &k, const std::vector<StepReport> &steps, const std::string &check) {
    k.failure_type = steps.empty() ? "check" : "step";
    if (!steps.empty()) {
        k.failure_message = step_title(steps.front());
        for (const StepReport &r : steps)
            k.failure_text += dump_text(r);
    } else {
        k.failure_message = check.empty() ? "failed" : check;
        k.failure_text = k.failure_message + "\n";
    }
}

std::string stop_text(const CommandRecord &c) {
    if (!c.ended) {
        int sig = outcome_signal_number();
        return sig ? "ended by signal " + std::to_string(sig) : "cut short by the end of the run";
    }
    return "stopped by the operator";
}

std::string junit_text() {
    const RunRecord &rec = outcome_record();
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"v16test\">\n";
    std::vector<Case> commands;
    int n = 0;
    for (const CommandRecord &c : rec.commands) {
        n++;
        if (c.key == '4') {
            std::vector<Case> cases;
            for (const TestTally &t : c.tallies) {
                Case k;
                k.name = t.name;
                k.classname = "v16test.automatic_test";
                k.out = "passed " + std::to_string(t.passed) + ", failed " +
                        std::to_string(t.failed) + ", stopped " + std::to_string(t.stopped) +
                        "; passes complete: " + std::to_string(c.passes) + "\n";
                if (t.failed) {
                    k.out += "first failed in pass " + std::to_string(t.first_failed_pass) + "\n";
                    fail_case(k, t.first_failure.failures,
                              t.first_failure.check_failed ? t.first_failure.check : "");
                } else if (!t.passed) {
                    k.skipped = stop_text(c);
                }
                cases.push_back(k);
            }
            bool case_failed = false;
            for (const Case &k : cases)
                case_failed |= !k.failure_message.empty();
            if (!c.failures.empty() && !case_failed) { // in a test the run cut short
                Case k;
                k.name = "test cut short";
                k.classname = "v16test.automatic_test";
                fail_case(k, c.failures, "");
                cases.push_back(k);
            }
            // The test's tests take turns pass after pass: the suite carries
            // the wall time of the whole, the cases none of their own.
            std::string name = "automatic test (command " + std::to_string(n) + ")";
            suite_xml(x, name, cases, c.wall_s);
            continue;
        }
        Case k;
        k.name = command_name(c);
        k.classname = c.key == 't' ? "v16test.target_mode" : "v16test.commands";
        k.time = c.wall_s;
        if (c.key == 'l') k.out = std::to_string(c.data_commands) + " data phases\n";
        if (c.key == 't' && c.has_served) k.out = std::to_string(c.served) + " commands served\n";
        if (c.outcome == "failed") {
            std::string check;
            for (const TestRecord &t : c.tests)
                if (t.check_failed) check = t.check;
            fail_case(k, c.failures, check);
        } else if (c.outcome == "stopped") {
            k.skipped = stop_text(c);
        }
        if (c.key == 't') {
            suite_xml(x, "target mode (command " + std::to_string(n) + ")", {k});
            continue;
        }
        commands.push_back(k);
    }
    if (!commands.empty()) suite_xml(x, "commands", commands);
    if (!trace_whole) { // the run's status is then 1
        Case k;
        k.name = "trace file";
        k.classname = "v16test.platform";
        k.failure_type = "check";
        k.failure_message = "the trace file " + opts.trace_file + " was not written whole";
        k.failure_text = k.failure_message + "\n";
        suite_xml(x, "platform", {k});
    }
    x += "</testsuites>\n";
    return x;
}

} // namespace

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
    clock_gettime(CLOCK_REALTIME, &start_wall);
    clock_gettime(CLOCK_MONOTONIC, &start_mono);
    started = true;
    written = captured = false;
}

void report_capture() {
    if (!started || captured) return;
    captured = true;
    clock_gettime(CLOCK_REALTIME, &end_wall);
    stats_at_end = stats_json();
}

bool report_write(bool trace_ok) {
    if (!started || written) return true;
    report_capture();
    written = true;
    trace_whole = trace_ok;
    bool ok = true;
    if (!opts.json_file.empty()) ok &= write_whole(opts.json_file, run_json().dump(2) + "\n");
    if (!opts.junit_file.empty()) ok &= write_whole(opts.junit_file, junit_text());
    return ok;
}
