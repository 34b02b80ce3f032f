// The --junit report, and the words it shares with the JSON one. The file
// keeps to what both common JUnit schemas allow (the Ant task's and the
// one CI servers' xUnit readers use): suites with a timestamp, host name, id
// and package, a properties block, the cases' output in the suite's
// system-out, times to the millisecond, at most one of skipped, failure or
// error in a case.
#include <cstdio>
#include <cstring>

#include "platform/report_internal.h"

#ifndef V16_VERSION
// Stands in when the build defines no V16_VERSION of its own; it goes out as the "version"
// property of every suite.
#define V16_VERSION "dev"
#endif

namespace report_impl {

// At least two upper-case digits: 8 gives "08", 0x1234 gives "1234". The mask limits the value to
// 16 bits, so an int of -1 cast by the caller comes out as "FFFF" and not as eight digits.
std::string hex2(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "%02X", v & 0xFFFF);
    return b;
}

// Printable ASCII stands for itself, except the space, which would be invisible in a case name: it
// gives "0x20", and Enter gives "0x0D".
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
    // Reached only by a value that matches no case above; the caller still gets a string it can
    // append.
    return "sequence_check";
}

// Gives nullptr for any other value, 0 included, so a caller must test the result before appending
// it, as command_name does.
const char *direction_name(char d) {
    return d == 'r' ? "read" : d == 'w' ? "write" : nullptr;
}

// A 16-bit value goes through hex2 a byte at a time to keep its leading zeros: 0x0012 gives
// "0012h", where a single hex2 would give "12h".
static std::string value_text(const StepRegister &g, uint16_t v) {
    return (g.bits == 16 ? hex2(v >> 8) + hex2(v & 0xFF) : hex2(v)) + "h";
}

// Mask F7h with value 87h on an 8-bit register gives "1000X111": bit 3 is outside the mask. Mask
// bits above the register's width are not looked at.
std::string accepted_bits(const StepRegister &g, const StepRegister::Accepted &a) {
    uint16_t all = g.bits == 16 ? 0xFFFF : 0xFF;
    if ((a.mask & all) == all) return "";
    std::string s;
    for (int b = g.bits - 1; b >= 0; b--)
        s += (a.mask >> b & 1) ? ((a.value >> b & 1) ? '1' : '0') : 'X';
    return s;
}

// An accepted value as text: "93h", or the bits ("1000X111b").
static std::string accepted_value(const StepRegister &g, const StepRegister::Accepted &a) {
    std::string bits = accepted_bits(g, a);
    return bits.empty() ? value_text(g, a.value) : bits + "b";
}

// One accepted value stands alone ("93h"); several become "one of 80h 93h". With none the text is
// empty, so callers ask n_expected first or skip such a register.
static std::string accepted_list(const StepRegister &g) {
    std::string s;
    for (int k = 0; k < g.n_expected; k++)
        s += (k ? " " : "") + accepted_value(g, g.expected[k]);
    return g.n_expected > 1 ? "one of " + s : s;
}

std::string step_mismatch(const StepReport &r) {
    std::string s;
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
        // A register with no expected values is there for the dump only and counts as accepted.
        // For the others one match is enough: found 8Fh under mask F7h is 87h and matches value
        // 87h. Only the found side is masked, so an accepted value must have no bit set outside
        // its own mask, or it could not match anything.
        bool ok = g.n_expected == 0;
        for (int a = 0; a < g.n_expected; a++)
            ok |= (g.found & g.expected[a].mask) == g.expected[a].value;
        if (ok) continue;
        s += (s.empty() ? "" : ", ") + std::string(g.name) + " " + value_text(g, g.found) +
             ", expected " + accepted_list(g);
    }
    return s;
}

std::string step_title(const StepReport &r) {
    if (r.phase < 0 && !r.message.empty()) return r.message; // a sequence's own check
    std::string s;
    if (r.step)
        s = "step " + std::to_string(r.phase) + " (" + r.step + ")";
    else if (r.phase >= 0)
        s = "phase " + std::to_string(r.phase) + " (no such step)";
    else
        s = "the sequence's own check";
    // From here the title is built up as place, fault, detail. The step's own message takes
    // precedence over the register comparison as the detail.
    s += std::string(": ") + fault_name(r.fault);
    if (!r.message.empty()) return s + ": " + r.message;
    // A time-out or a key says it all; the registers are the dump's.
    if (r.fault != StepFault::REGISTERS && r.fault != StepFault::PARITY) return s;
    // Can be empty, for instance for a parity error with every register as expected; the title
    // then ends at the fault's name.
    std::string m = step_mismatch(r);
    return m.empty() ? s : s + ": " + m;
}

std::string dump_text(const StepReport &r) {
    std::string s = step_title(r) + "\n";
    for (int k = 0; k < r.n_regs; k++) {
        const StepRegister &g = r.regs[k];
        // snprintf cuts a line that is too long for the buffer. The expected list is therefore
        // added to the string afterwards, where its length has no limit.
        char line[96];
        snprintf(line, sizeof line, "  %-18s = %s", g.name, value_text(g, g.found).c_str());
        s += line;
        if (g.n_expected) s += "   expected " + accepted_list(g);
        s += "\n";
    }
    if (r.n_fifo) {
        // Padded by hand to put the equals sign in the same column as the %-18s of the register
        // lines.
        s += "  fifo_contents      =";
        for (int k = 0; k < r.n_fifo; k++)
            s += " " + hex2(r.fifo[k]);
        s += "\n";
    }
    return s;
}

const char *sense_key_name(unsigned key) {
    static const char *const names[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     nullptr};
    // nullptr both for key 15, which has no name in the table, and for anything beyond it;
    // sense_text then leaves the parentheses out.
    return key < 16 ? names[key] : nullptr;
}

std::string check_condition_text(const CheckCondition &c) {
    std::string s = "Check Condition: status byte " + hex2(c.status_byte) + "h";
    return c.test.empty() ? s : s + " in the " + c.test;
}

// Key 6 with codes 29h and 0 reads "sense key 06h (UNIT ATTENTION), additional sense code 29h,
// qualifier 00h".
std::string sense_text(const SenseRecord &s) {
    const char *name = sense_key_name(s.key);
    return "sense key " + hex2(s.key) + "h" + (name ? std::string(" (") + name + ")" : "") +
           ", additional sense code " + hex2(s.asc) + "h, qualifier " + hex2(s.ascq) + "h";
}

std::string command_line_text(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &a : argv) {
        // An empty argument starts as not plain, so it is written as '' and does not vanish from
        // the command line.
        bool plain = !a.empty();
        for (char c : a)
            plain &= isalnum((unsigned char)c) || strchr("-_./:=,+@%", c);
        // Inside single quotes a POSIX shell treats only the quote itself as special, so each one
        // closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        std::string q = "'";
        for (char c : a)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        s += (s.empty() ? "" : " ") + (plain ? a : q + "'");
    }
    return s;
}

// Drops the nanoseconds without rounding; a caller that adds a fraction of a second must carry it
// into tv_sec first, as Writer::suite does.
std::string iso_seconds(const timespec &t) {
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

namespace {

// Serves both attribute values and element text, hence the escaped double quote. It goes through
// the input once, character by character, so the ampersands it writes are not escaped again; text
// must pass through it once only.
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

// One case: at most one of failure, error and skipped.
struct Case {
    std::string name, classname;
    double time = 0;
    // Writer::suite writes this word as the element's name and counts by it, so no other spelling
    // will do.
    std::string kind;          // "failure", "error", "skipped", or empty: passed
    std::string message, type; // of the failure, error or skipped
    std::string text;          // the failure's or error's text
    std::string out;           // the case's lines in the suite's system-out
};

// A negative time is written as 0.000; others are rounded to the millisecond, 1.23456 giving
// "1.235".
std::string seconds(double s) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", s < 0 ? 0.0 : s);
    return b;
}

// The properties of the run, the same in every suite. Another property is
// one more line here.
std::vector<std::pair<std::string, std::string>> properties(const RunRecord &rec,
                                                            const RunInfo &info) {
    // The options must have been set: they are used here without a test for null.
    const ReportOptions &o = *info.opts;
    std::vector<std::pair<std::string, std::string>> p = {
        {"version", V16_VERSION},
        {"host", info.host},
        {"command_line", command_line_text(o.argv)},
        {"bus", o.bus.empty() ? "(its own)" : o.bus},
        {"peer", o.peer_id < 0
                     ? "none"
                     : std::to_string(o.peer_id) + ":" + std::to_string(o.peer_block_size)},
    };
    std::string faults;
    for (const std::string &f : o.faults)
        faults += (faults.empty() ? "" : " ") + f;
    p.push_back({"faults", faults.empty() ? "none" : faults});
    // The prefix keeps a label apart from the properties above: --label host=x becomes
    // "label.host" and leaves "host" alone.
    for (const auto &l : o.labels) // --label KEY=VALUE
        p.push_back({"label." + l.first, l.second});
    // Looks for the first command that recorded a setup; if none did, the setup properties are
    // left out altogether.
    for (const CommandRecord &c : rec.commands) {
        if (!c.has_setup) continue;
        const RunSetup &s = c.before; // the setup at the start
        auto yn = [](bool b) { return std::string(b ? "y" : "n"); };
        p.insert(p.end(), {{"setup.own_id", std::to_string(s.own_id)},
                           {"setup.target_id", std::to_string(s.target_id)},
                           {"setup.atn", yn(s.atn)},
                           {"setup.identify_message", hex2(unsigned(s.identify)) + "h"},
                           {"setup.sync_offset", std::to_string(s.sync_offset)},
                           {"setup.sync_period", std::to_string(s.sync_period)},
                           {"setup.block_size", std::to_string(s.block_size)},
                           {"setup.timeout", std::to_string(s.timeout)},
                           {"setup.parity", yn(s.parity)},
                           {"setup.detail", yn(s.detail)},
                           {"setup.burst", yn(s.burst)}});
        // Without this, each further command with a setup would add the same property names a
        // second time.
        break;
    }
    return p;
}

// Collects the whole file in x, one suite after another. It holds references, so the record and
// the run's description must outlive it. junit_text fills the first three members by position, so
// their order matters.
struct Writer {
    const RunRecord &rec;
    const RunInfo &info;
    std::string x;
    // Numbers the suites from 0 in the order they are written, which need not be the order of the
    // commands.
    int next_id = 0;

    // The suite's time is its cases' (an automatic test's: its tests', the
    // prompts between them not counted).
    void suite(const std::string &name, double start_s, const std::vector<Case> &cases) {
        // The totals are attributes of the suite's opening tag, so they have to be known before
        // the first case is written; hence a pass over the cases of its own.
        int failures = 0, errors = 0, skipped = 0;
        double time = 0;
        for (const Case &c : cases) {
            failures += c.kind == "failure";
            errors += c.kind == "error";
            skipped += c.kind == "skipped";
            time += c.time;
        }
        timespec at = info.start_wall;
        // The start's fraction is added before the cast cuts to whole seconds. A run begun at 10.7
        // s with a suite 2.5 s later gives 10 + 3 = 13, the second it really started in; without
        // the fraction it would be 12.
        at.tv_sec += time_t(start_s + double(at.tv_nsec) / 1e9);
        x += "  <testsuite name=\"" + xml(name) + "\" package=\"v16test\" id=\"" +
             std::to_string(next_id++) + "\" timestamp=\"" + iso_seconds(at) + "\" hostname=\"" +
             xml(info.host) + "\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
             std::to_string(skipped) + "\" time=\"" + seconds(time) + "\">\n";
        x += "    <properties>\n";
        for (const auto &p : properties(rec, info))
            x +=
                "      <property name=\"" + xml(p.first) + "\" value=\"" + xml(p.second) + "\"/>\n";
        x += "    </properties>\n";
        // Gathered while the cases are written, because the one system-out element comes after all
        // of them.
        std::string out;
        for (const Case &c : cases) {
            x += "    <testcase name=\"" + xml(c.name) + "\" classname=\"" + xml(c.classname) +
                 "\" time=\"" + seconds(c.time) + "\"";
            if (c.kind.empty()) {
                x += "/>\n";
            } else {
                x += ">\n      <" + c.kind + " message=\"" + xml(c.message) + "\"";
                // The type goes out without escaping, so it must stay one of the fixed words set
                // in this file. A skipped case has none.
                if (c.kind != "skipped") x += " type=\"" + c.type + "\"";
                x += c.text.empty() ? "/>\n" : ">" + xml(c.text) + "</" + c.kind + ">\n";
                x += "    </testcase>\n";
            }
            // The case's output, line by line under its name.
            size_t at_line = 0;
            // Each line gets the case's name, since the whole suite shares one output: "[l 08
            // read] 3 data phases". A last line without a line feed is taken up to the end of the
            // text, and a final line feed adds no empty line.
            while (at_line < c.out.size()) {
                size_t end = c.out.find('\n', at_line);
                if (end == std::string::npos) end = c.out.size();
                out += "[" + c.name + "] " + c.out.substr(at_line, end - at_line) + "\n";
                at_line = end + 1;
            }
        }
        x += "    <system-out>" + xml(out) + "</system-out>\n";
        x += "    <system-err></system-err>\n";
        x += "  </testsuite>\n";
    }
};

// The case's name: the key, and what it ran ("e 08", "l 08 read").
std::string command_name(const CommandRecord &c) {
    std::string s = key_text(c.key);
    if (c.code >= 0) s += " " + hex2(unsigned(c.code));
    if (const char *d = direction_name(c.direction)) s += std::string(" ") + d;
    return s;
}

// A failure from the failed steps, or from the test's own compare.
void fail_case(Case &k, const std::vector<StepReport> &steps, const std::string &check,
               const std::string &found) {
    // The message names the first failed step only; the text holds the dumps of all of them in
    // order. The check and what it found are used only when no step failed, with "failed" as the
    // last resort.
    k.kind = "failure";
    k.type = steps.empty() ? "check" : "step";
    if (!steps.empty()) {
        k.message = step_title(steps.front());
        for (const StepReport &r : steps)
            k.text += dump_text(r);
    } else {
        k.message = check.empty() ? "failed" : check;
        if (!found.empty()) k.message += ": " + found;
        k.text = k.message + "\n";
    }
}

// What ended the run in the middle of the case: an error, unless the case
// had failed already (its failure then says it).
void end_case(Case &k, const std::string &why) {
    // The kind and message of an earlier failure are kept and the reason only joins its text. A
    // passed or skipped case, on the other hand, is turned into an error.
    if (k.kind == "failure") {
        k.text += why + "\n";
        return;
    }
    k.kind = "error";
    k.type = "end_of_run";
    k.message = why;
    k.text = why + "\n";
}

void skip_case(Case &k, const std::string &why) {
    k.kind = "skipped";
    k.message = why;
}

// Tells apart a command that came to its own end, one the input's end cut short, and one with a
// recorded reason such as a signal.
std::string stop_text(const CommandRecord &c) {
    if (c.ended) return "stopped by the operator";
    return c.ended_by.empty() ? "cut short by the end of the run" : c.ended_by;
}

// Writes one suite for the command with a case for each test, summed over all passes, and adds a
// case for what no test's tally shows. n is the command's position in the run, used in the suite's
// name.
void automatic_test(Writer &w, const CommandRecord &c, int n) {
    std::vector<Case> cases;
    for (const TestTally &t : c.tallies) {
        Case k;
        k.name = t.name;
        k.classname = "v16test.automatic_test";
        k.time = t.time_s;
        k.out = "passed " + std::to_string(t.passed) + ", failed " + std::to_string(t.failed) +
                ", stopped " + std::to_string(t.stopped) + ", not run " +
                std::to_string(t.not_run) + "; passes complete: " + std::to_string(c.passes) + "\n";
        // One failed pass is enough to fail the case: 9 passed and 1 failed is a failure. Its
        // details come from the first failure; of the last one only the pass number is told.
        if (t.failed) {
            k.out += "first failed in pass " + std::to_string(t.first_failed_pass) + "\n";
            if (t.failed > 1)
                k.out += "last failed in pass " + std::to_string(t.last_failed_pass) + "\n";
            const TestRecord &f = t.first_failure;
            fail_case(k, f.failures, f.check_failed ? f.check : "", f.found);
        } else if (!t.passed && !t.stopped && t.not_run && c.ended) {
            // For a test that neither passed, failed nor was stopped, in a command that ended by
            // itself. The remaining tests without a pass get the general stop text below; a test
            // that passed even once stays passed.
            skip_case(k, "not run: the operator quit the automatic test after a failure");
        } else if (!t.passed) {
            skip_case(k, stop_text(c));
        }
        // Must come after the verdict above: it overrides a pass or a skip with an error, but only
        // adds a line to a failure.
        if (t.name == c.test_under_way && !c.ended_by.empty()) end_case(k, c.ended_by);
        for (const CheckCondition &cc : c.check_conditions)
            if (cc.test == t.name) k.out += check_condition_text(cc) + "\n";
        cases.push_back(k);
    }
    // Failed steps may be on the command's record while no tally counts a failure; without the
    // extra case the suite would show none of them.
    bool case_failed = false;
    for (const Case &k : cases)
        case_failed |= k.kind == "failure";
    if (!c.failures.empty() && !case_failed) { // in a test the run cut short
        Case k;
        k.name = "test cut short";
        k.classname = "v16test.automatic_test";
        fail_case(k, c.failures, "", "");
        cases.push_back(k);
    }
    // Looked at after the case above may have been added, so that a failed step and the end of the
    // run do not give two cases named "test cut short".
    bool ended_told = false;
    for (const Case &k : cases)
        ended_told |= k.kind == "error" || k.kind == "failure";
    if (!c.ended_by.empty() && !ended_told) {
        Case k;
        k.name = "test cut short";
        k.classname = "v16test.automatic_test";
        end_case(k, c.ended_by);
        cases.push_back(k);
    }
    w.suite("automatic test (command " + std::to_string(n) + ")", c.start_s, cases);
}

} // namespace

// Goes through the commands once. An automatic test or target mode becomes a suite at once; the
// others are gathered into a single "commands" suite written after the loop. For the commands e,
// 4, e the file has "automatic test (command 2)" first and then "commands" with two cases. The
// platform suite comes last and only if it has a case.
std::string junit_text(const RunRecord &rec, const RunInfo &info) {
    Writer w{rec, info, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"};
    std::vector<Case> commands;
    // Negative until the first gathered command; the suite then takes that command's start as its
    // own.
    double commands_start = -1;
    int n = 0;
    for (const CommandRecord &c : rec.commands) {
        n++;
        if (c.key == '4') {
            automatic_test(w, c, n);
            continue;
        }
        Case k;
        k.name = command_name(c);
        k.classname = c.key == 't' ? "v16test.target_mode" : "v16test.commands";
        k.time = c.wall_s;
        if (c.key == 'l') k.out = std::to_string(c.data_commands) + " data phases\n";
        if (c.key == 't' && c.has_served) k.out = std::to_string(c.served) + " commands served\n";
        for (const CheckCondition &cc : c.check_conditions)
            k.out += check_condition_text(cc) + "\n";
        // Only the first KEPT are listed one by one; with 250 of them, 100 lines are followed by
        // the total.
        if (c.check_conditions_total > c.check_conditions.size())
            k.out += std::to_string(c.check_conditions_total) + " Check Conditions in all\n";
        if (c.sense.seen) k.out += sense_text(c.sense) + "\n";
        if (c.outcome == "failed") {
            std::string check, found;
            // If several tests failed their own compare, the last one is told.
            for (const TestRecord &t : c.tests)
                if (t.check_failed) check = t.check, found = t.found;
            fail_case(k, c.failures, check, found);
        } else if (c.outcome == "stopped") {
            skip_case(k, stop_text(c));
        }
        // Comes after the outcome is turned into a case, because end_case has to see whether it is
        // already a failure; a skipped case becomes an error here.
        if (!c.ended_by.empty()) end_case(k, c.ended_by);
        if (c.key == 't') {
            w.suite("target mode (command " + std::to_string(n) + ")", c.start_s, {k});
            continue;
        }
        if (commands_start < 0) commands_start = c.start_s;
        commands.push_back(k);
    }
    if (!commands.empty()) w.suite("commands", commands_start, commands);

    // What the platform itself failed: the trace, a report, the end.
    std::vector<Case> platform;
    // The reference points into the vector and the next call may move its elements, so finish one
    // case before asking for another.
    auto platform_case = [&](const std::string &name) -> Case & {
        platform.push_back(Case{});
        platform.back().name = name;
        platform.back().classname = "v16test.platform";
        return platform.back();
    };
    if (!info.trace_whole) { // the run's status is then 1
        Case &k = platform_case("trace file");
        k.kind = "failure";
        k.type = "check";
        k.message = "the trace file " + info.opts->trace_file + " was not written whole";
        k.text = k.message + "\n";
    }
    for (const std::string &e : info.report_errors) {
        Case &k = platform_case("report file");
        k.kind = "failure";
        k.type = "check";
        k.message = e;
        k.text = e + "\n";
    }
    bool told = false; // the end of the run is said in a command's case
    for (const CommandRecord &c : rec.commands)
        told |= !c.ended_by.empty();
    if (info.in_progress) {
        Case &k = platform_case("end of the run");
        end_case(k, "the run did not end");
        // Replaces the type end_case has just set. The kind stays "error", which is what keeps an
        // unfinished report from reading as passed.
        k.type = "in_progress";
    } else if (!info.end_reason.empty() && !told) {
        end_case(platform_case("end of the run"), info.end_reason);
    }
    // A start of 0 gives this suite the timestamp of the run's own start.
    if (!platform.empty()) w.suite("platform", 0, platform);
    w.x += "</testsuites>\n";
    return w.x;
}

} // namespace report_impl
