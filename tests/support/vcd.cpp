/*
 * Draws SCSI bus traces as VCD text, reads VCD files back as a list of changes, and runs the
 * sigrok-cli decoder on them. The writer keeps a current time and the level of each line; its
 * sequence helpers all end in set(), which appends to the body, and text() puts the header in
 * front and applies sampling and inversion. Calls draw in the order they are made, since time only
 * moves forward. The decoder's output is reduced to lines that the last helpers filter, match in
 * order or join.
 */
#include "tests/support/vcd.h"

#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Indexed by VcdLine, so the order must match the enum. vcd_read() returns these names from the
// header, and callers compare against them.
static const char *const line_names[VCD_LINES] = {"DB0", "DB1", "DB2", "DB3", "DB4", "DB5",
                                                  "DB6", "DB7", "DBP", "BSY", "SEL", "ATN",
                                                  "MSG", "CD",  "IO",  "REQ", "ACK", "RST"};

VcdWriter::VcdWriter() = default;

// Sets the current level too, so a later set() to the same value draws nothing. The value appears
// only in the header's $dumpvars block.
void VcdWriter::initial(int line, int v) {
    level_[line] = initial_[line] = v;
}

// A time already passed is ignored, which keeps the timestamps in the body from going backwards.
void VcdWriter::at(uint64_t t) {
    if (t > now_) now_ = t;
}

void VcdWriter::wait(uint64_t ns) {
    now_ += ns;
}

// A level the line already has draws nothing. A timestamp is written only when time has moved
// since the last change, so changes at one instant share it, and those at time 0 fall under the
// header's #0. The identifier is one character counted from '!': DB0 is '!', REQ (15) is '0'.
void VcdWriter::set(int line, int v) {
    if (level_[line] == v) return;
    if (now_ != last_) body_ += "#" + std::to_string(now_) + "\n";
    last_ = now_;
    level_[line] = v;
    body_ += std::string(1, char('0' + v)) + char('!' + line) + "\n";
}

// Odd parity counts DBP itself: 0x03 has two ones, so DBP is 1; 0x01 has one, so DBP is 0.
void VcdWriter::data(uint8_t v) {
    for (int b = 0; b < 8; b++)
        set(DB0 + b, (v >> b) & 1);
    set(DBP, __builtin_popcount(v) % 2 ? 0 : 1);
}

void VcdWriter::data_bad(uint8_t v) {
    data(v);
    set(DBP, 1 - level_[DBP]);
}

// Parity goes to 0 as well, unlike data(0), which leaves DBP at 1.
void VcdWriter::release_data() {
    for (int b = 0; b <= DBP; b++)
        set(b, 0);
}

// Leaves BSY, SEL and the ID bits asserted, the state select() and reselect() start from.
void VcdWriter::arbitrate(uint8_t ids) {
    wait(800); // bus free delay
    set(BSY, 1);
    for (int b = 0; b < 8; b++)
        set(DB0 + b, (ids >> b) & 1);
    wait(2400); // arbitration delay
    set(SEL, 1);
    wait(1200); // bus clear and settle
}

// Both ID bits are on the bus at once: initiator 7 and target 0 give 0x81. ATN is settled before
// BSY falls and stays as set until phase() leaves message out.
void VcdWriter::select(int init, int targ, bool atn) {
    data(uint8_t(1 << init | 1 << targ));
    set(ATN, atn);
    wait(100);
    set(BSY, 0);
    wait(1000);
    set(BSY, 1); // the target answers
    wait(100);
    set(SEL, 0);
    release_data();
    wait(400);
}

// I/O is what tells this from a selection. It stays asserted afterwards, so a following phase into
// the initiator has no turnaround.
void VcdWriter::reselect(int targ, int init) {
    data(uint8_t(1 << init | 1 << targ));
    set(IO, 1);
    wait(100);
    set(BSY, 0);
    wait(1000);
    set(BSY, 1); // the initiator answers, the target takes BSY over
    wait(100);
    set(SEL, 0);
    release_data();
    wait(400);
}

// p holds MSG, C/D and I/O as bits 2, 1 and 0, so 6 is message out.
void VcdWriter::phase(int p) {
    if (phase_ == 6 && p != 6) set(ATN, 0); // the initiator's messages are all sent
    // Must be worked out before I/O is set below, as it depends on the old level.
    bool turnaround = (p & 1) && !level_[IO];
    phase_ = p;
    set(MSG, (p >> 2) & 1);
    set(CD, (p >> 1) & 1);
    set(IO, p & 1);
    wait(turnaround ? 800 : 400); // the data lines turn round: a data release delay more
}

void VcdWriter::byte(uint8_t v, bool parity_ok) {
    if (parity_ok)
        data(v);
    else
        data_bad(v);
    handshake(60); // a deskew and a cable skew delay
}

// With byte()'s setup of 60 ns, one byte takes 60 + 4 * 50 = 260 ns.
void VcdWriter::handshake(uint64_t setup) {
    wait(setup);
    set(REQ, 1);
    wait(50);
    set(ACK, 1);
    wait(50);
    set(REQ, 0);
    wait(50);
    set(ACK, 0);
    wait(50);
}

void VcdWriter::bytes(const std::vector<uint8_t> &v) {
    for (uint8_t b : v)
        byte(b);
}

void VcdWriter::bus_free() {
    for (int k = 0; k < VCD_LINES; k++)
        if (k != RST) set(k, 0);
    // Forgets the last phase, so the first phase() of the next connection does not drop an ATN
    // raised by its selection.
    phase_ = -1;
    wait(1000);
}

std::string VcdWriter::text(bool active_low, uint64_t step_ns) {
    std::string body;
    if (step_ns <= 1)
        body = body_;
    else { // timestamps in samples, rounded up; changes of one sample merged
        std::istringstream in(body_);
        std::string line;
        // No real timestamp equals this start value, so the first one is kept.
        uint64_t last = UINT64_MAX;
        while (std::getline(in, line)) {
            if (line[0] == '#') {
                // Rounds up to the next sample: with a step of 100, 201 to 300 all become 3.
                uint64_t t = (std::stoull(line.substr(1)) + step_ns - 1) / step_ns;
                if (t == last) continue;
                last = t;
                line = "#" + std::to_string(t);
            }
            body += line + "\n";
        }
    }
    // Done before the header is added, whose initial values are inverted separately. Identifiers
    // '0' and '1' (REQ and ACK) are untouched because they come second on their line.
    if (active_low) { // every value token is a 0 or 1 at the start of a line
        for (size_t k = 0; k < body.size(); k++)
            if ((k == 0 || body[k - 1] == '\n') && (body[k] == '0' || body[k] == '1'))
                body[k] = body[k] == '0' ? '1' : '0';
    }
    std::string head = "$timescale " + std::to_string(step_ns > 1 ? step_ns : 1) +
                       "ns $end\n$scope module scsi $end\n";
    for (int k = 0; k < VCD_LINES; k++)
        head += std::string("$var wire 1 ") + char('!' + k) + " " + line_names[k] + " $end\n";
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int k = 0; k < VCD_LINES; k++)
        head +=
            std::string(1, char('0' + (initial_[k] ^ (active_low ? 1 : 0)))) + char('!' + k) + "\n";
    head += "$end\n";
    // The extra 1000 ns gives the last levels some length in the trace.
    return head + body + "#" + std::to_string((now_ + 1000) / (step_ns > 1 ? step_ns : 1)) + "\n";
}

bool VcdWriter::save(const std::string &path) {
    std::ofstream f(path);
    f << text();
    return bool(f);
}

// On success names is replaced, while changes is appended to and never cleared here. On failure
// why is set, and changes may already hold some entries.
bool vcd_read(const std::string &path, std::vector<std::string> *names,
              std::vector<VcdChange> *changes, uint64_t *end_ns, std::string *why) {
    std::ifstream f(path);
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    std::vector<std::string> ids, sig_names;
    std::vector<int> value;
    uint64_t scale = 1, t = 0;
    bool in_defs = true, initial = true;
    std::string tok;
    auto find = [&](const std::string &id) {
        for (size_t k = 0; k < ids.size(); k++)
            if (ids[k] == id) return int(k);
        return -1;
    };
    while (f >> tok) {
        if (in_defs) {
            if (tok == "$timescale") {
                std::string a, b;
                f >> a;
                // Accepts both "1ns" and "1 ns": a token of digits alone means the unit is the
                // next one.
                if (a.find_first_not_of("0123456789") == std::string::npos) f >> b, a += b;
                uint64_t n = std::stoull(a);
                std::string unit = a.substr(a.find_first_not_of("0123456789"));
                scale = unit == "ps" ? 0 : unit == "ns" ? n : unit == "us" ? n * 1000 : n * 1000000;
                if (scale == 0) {
                    *why = "timescale below 1 ns";
                    return false;
                }
            } else if (tok == "$var") {
                std::string type, width, id, name;
                f >> type >> width >> id >> name;
                if (width != "1") {
                    *why = "signal " + name + " is " + width + " bits wide";
                    return false;
                }
                ids.push_back(id);
                sig_names.push_back(name);
                // -1 means no value seen yet, so a signal first given a value after time 0 counts
                // as changed.
                value.push_back(-1);
            } else if (tok == "$enddefinitions") {
                in_defs = false;
            }
            // Skips the rest of any section up to its $end, including what $var and $timescale
            // left unread.
            if (tok[0] == '$' && tok != "$end") {
                while (tok != "$end" && f >> tok) {
                }
            }
            continue;
        }
        if (tok[0] == '#') {
            t = std::stoull(tok.substr(1)) * scale;
            // Everything up to the first nonzero timestamp counts as initial values: recorded, but
            // not reported as changes.
            if (t > 0) initial = false;
            continue;
        }
        if (tok[0] == '$') continue; // $dumpvars, $end
        if (tok[0] == '0' || tok[0] == '1') {
            int k = find(tok.substr(1));
            if (k < 0) {
                *why = "unknown identifier " + tok.substr(1);
                return false;
            }
            int v = tok[0] - '0';
            if (value[k] != v && !initial) changes->push_back({t, sig_names[k], v});
            value[k] = v;
            continue;
        }
        *why = "unexpected '" + tok + "'";
        return false;
    }
    *names = sig_names;
    *end_ns = t;
    return true;
}

// Returns -1 if the command cannot be started, and 128 plus the signal number if a signal ended
// the shell. Output is read to its end before pclose(), so a command with much output cannot block
// on a full pipe.
int run_shell(const std::string &cmd, std::string *out) {
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The options string is joined straight onto the decoder name, so it must bring its own separator.
std::vector<std::string> scsi_decode(const std::string &vcd_path, const std::string &options) {
    std::string out;
    std::string cmd = std::string("SIGROKDECODE_DIR='") + V16_DECODERS_DIR + "' sigrok-cli -i '" +
                      vcd_path + "' -I vcd -P scsi" + options + " -A scsi";
    int st = run_shell(cmd, &out);
    std::vector<std::string> lines;
    if (st != 0) {
        // Starts with "sigrok-cli" so that warnings_in() picks the failure up as a warning.
        lines.push_back("sigrok-cli failed (" + std::to_string(st) + "): " + out);
        return lines;
    }
    std::istringstream in(out);
    std::string line;
    static const char *const phases[] = {
        "Command phase",    "Data in phase",     "Data out phase",     "Status phase",
        "Message in phase", "Message out phase", "Reserved (msg, data"};
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (line.compare(0, 5, "scsi-") != 0 || colon == std::string::npos) {
            lines.push_back(line); // anything else the tool said
            continue;
        }
        std::string text = line.substr(colon + 2);
        // A text of exactly two hex digits is a single byte's annotation.
        if (text.size() == 2 && isxdigit(uint8_t(text[0])) && isxdigit(uint8_t(text[1]))) continue;
        bool is_phase = false;
        for (const char *p : phases)
            is_phase |= text.compare(0, strlen(p), p) == 0;
        if (!is_phase) lines.push_back(text);
    }
    return lines;
}

std::vector<std::string> warnings_in(const std::vector<std::string> &lines) {
    std::vector<std::string> w;
    for (auto &l : lines)
        if (l.compare(0, 8, "Warning:") == 0 || l.compare(0, 7, "Timing:") == 0 ||
            l.compare(0, 10, "sigrok-cli") == 0)
            w.push_back(l);
    return w;
}

// Taking the earliest match leaves the most lines for later pieces, so a possible match is not
// missed. Lines {A, B} fail for pieces {A, A}, and no pieces at all succeed.
bool lines_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (auto &p : pieces) {
        while (at < lines.size() && lines[at].compare(0, p.size(), p) != 0)
            at++;
        if (at == lines.size()) return false;
        at++;
    }
    return true;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines)
        s += l + "\n";
    return s;
}

std::string temp_path(const std::string &name) {
    return scratch_file(name);
}
