// Drives the built v16test as an operator would and prints measured figures,
// one plain line each. Keys are sent only when the program shows the prompt
// that waits for them: a key typed ahead would end the next wait instead.
//
//   drive BIN [--cpus N] loop r|w async|sync SECONDS BLOCK
//   drive BIN [--cpus N] autotest SECONDS
//   drive BIN [--cpus N] cross-idle SECONDS
//   drive BIN [--cpus N] cross-loop SECONDS
//   drive BIN [--cpus N] cross-autotest SECONDS
//
// --cpus N keeps the started programs on the first N processors this driver
// may use; with --pin after it each program gets one of them to itself.
// Throughput comes from the board statistics that --stats prints at
// exit; MB are 10^6 bytes.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace {

const char PROMPT[] = "\n\n ? "; // main, setup and SCSI command menus
const char PAUSE[] = "\nhit any key to return to main menu";
const char TARGET_READY[] = "hit any key to Exit";
const char TARGET_ERROR[] = "\n\nhit any key to continue";
const char TEST_PROMPT[] = "\n\nspace bar to continue or q to quit";
const char PASS_LINE[] = "\n\npass count      = ";

std::string bin;
int cpus = 0; // 0: no restriction
// --pin: each started program keeps to one of those processors of its own,
// in the order they are started, so that two programs on one bus never share
// one (the scheduler may put them together otherwise).
bool pin = false;
int next_cpu = 0;  // the processor, of those allowed, for the program started next
int child_cpu = 0; // the one for the program being started

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "drive: %s\n", msg.c_str());
    exit(1);
}

void limit_cpus() {
    if (cpus <= 0) return;
    cpu_set_t have, want;
    if (sched_getaffinity(0, sizeof have, &have) != 0) return;
    CPU_ZERO(&want);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < cpus; c++)
        if (CPU_ISSET(c, &have)) {
            if (!pin || n == child_cpu % cpus) CPU_SET(c, &want);
            n++;
        }
    sched_setaffinity(0, sizeof want, &want);
}

// Run in each started program before its exec: it dies with the driver and
// keeps to the processors --cpus allows.
void in_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    limit_cpus();
}

class Proc;
std::vector<Proc *> procs;

// The screen as a terminal gets it, which the figures are read from.
std::vector<std::string> raw_screen(std::vector<std::string> args) {
    args.push_back("--raw-screen");
    return args;
}

// One running v16test, its keyboard and its screen.
class Proc {
  public:
    Proc(const std::string &name, const std::vector<std::string> &args)
        : name_(name), child_((child_cpu = next_cpu++, spawn(bin, raw_screen(args), in_child))) {
        if (child_.pid < 0) die("cannot start " + bin + ": " + std::string(strerror(errno)));
        procs.push_back(this);
    }
    ~Proc() {
        end_child(child_, !exited_);
        for (auto it = procs.begin(); it != procs.end(); ++it)
            if (*it == this) {
                procs.erase(it);
                break;
            }
    }

    void send(const std::string &keys) {
        if (child_.in >= 0 && write(child_.in, keys.data(), keys.size()) < 0)
            die(name_ + ": write failed");
    }

    // Waits for text after the mark; the mark moves past it.
    void expect(const std::string &text, double timeout_s = 10) {
        if (try_expect({text}, timeout_s) < 0) fail("did not show \"" + printable(text) + "\"");
    }
    void answer(const std::string &text, const std::string &keys) {
        expect(text);
        send(keys);
    }
    // Waits for the first of several texts; returns its index, or -1.
    int try_expect(const std::vector<std::string> &texts, double timeout_s) {
        double end = now_s() + timeout_s;
        for (;;) {
            size_t best = std::string::npos;
            int which = -1;
            for (size_t k = 0; k < texts.size(); k++) {
                size_t at = out_text_.find(texts[k], mark_);
                if (at < best) {
                    best = at;
                    which = int(k);
                }
            }
            if (which >= 0) {
                mark_ = best + texts[size_t(which)].size();
                return which;
            }
            double left = end - now_s();
            if (left <= 0 || child_.out < 0) return -1;
            pump_all(left > 0.05 ? 50 : int(left * 1000) + 1);
        }
    }

    const std::string &out() const { return out_text_; }
    size_t mark() const { return mark_; }
    const std::string &err() const { return err_text_; }
    pid_t pid() const { return child_.pid; }

    // Ends the program from whatever prompt it shows, and waits for its exit.
    void quit() {
        const std::vector<std::string> prompts = {PROMPT, PAUSE, TARGET_ERROR, TEST_PROMPT};
        for (int rounds = 0; rounds < 20 && !exited_; rounds++) {
            int k = -1;
            // A prompt already passed by an expect, if the program still waits at it.
            if (mark_ == out_text_.size() && answered_at_ != mark_)
                for (size_t n = 0; n < prompts.size(); n++)
                    if (ends_with(prompts[n])) k = int(n);
            if (k < 0) k = try_expect(prompts, 5);
            answered_at_ = mark_;
            if (k == 0) {
                send("q");
                if (wait_exit(5)) return;
            } else if (k == 1 || k == 2) {
                send(" ");
            } else if (k == 3) {
                send("q");
            } else {
                break;
            }
        }
        if (!exited_) fail("did not quit");
    }

    bool ends_with(const std::string &t) const {
        return out_text_.size() >= t.size() &&
               out_text_.compare(out_text_.size() - t.size(), t.size(), t) == 0;
    }

    bool wait_exit(double timeout_s) {
        double end = now_s() + timeout_s;
        while (!exited_) {
            int st;
            if (waitpid(child_.pid, &st, WNOHANG) == child_.pid) {
                exited_ = true;
                while (child_.out >= 0 || child_.err >= 0)
                    pump_all(100);
                break;
            }
            if (now_s() > end) return false;
            pump_all(10);
        }
        return true;
    }

    [[noreturn]] void fail(const std::string &what) {
        std::string tail =
            out_text_.size() > 2000 ? out_text_.substr(out_text_.size() - 2000) : out_text_;
        die(name_ + " " + what + "\n--- screen (end) ---\n" + printable(tail) +
            "\n--- stderr ---\n" + err_text_);
    }

    // Reads what every program wrote, waiting up to timeout_ms for anything.
    static void pump_all(int timeout_ms) {
        std::vector<PipeText> pipes;
        for (Proc *q : procs) {
            if (q->child_.out >= 0) pipes.push_back({&q->child_.out, &q->out_text_});
            if (q->child_.err >= 0) pipes.push_back({&q->child_.err, &q->err_text_});
        }
        if (pipes.empty()) {
            usleep(useconds_t(timeout_ms) * 1000);
            return;
        }
        read_pipes(pipes, timeout_ms);
    }

    static std::string printable(const std::string &s) {
        std::string r;
        for (char c : s) {
            if (c == '\x1b')
                r += "<ESC>";
            else
                r += c;
        }
        return r;
    }

  private:
    std::string name_;
    Child child_;
    bool exited_ = false;
    std::string out_text_, err_text_;
    size_t mark_ = 0;
    size_t answered_at_ = std::string::npos; // where quit() last answered a prompt
};

// Lets the programs run for a while, reading their output meanwhile.
void run_for(double seconds) {
    double end = now_s() + seconds;
    for (double left; (left = end - now_s()) > 0;)
        Proc::pump_all(left > 0.05 ? 50 : int(left * 1000) + 1);
}

// Opens the setup menu, answers its items, leaves it.
void setup(Proc &p, const std::vector<std::pair<std::string, std::string>> &items) {
    p.answer(PROMPT, "s");
    for (auto &it : items) {
        p.answer(PROMPT, it.first);
        p.answer("?", it.second);
    }
    p.answer(PROMPT, "q");
}

// Negotiates synchronous transfers with the setup's offset (SCSI command 50).
void negotiate(Proc &p) {
    p.answer(PROMPT, "e");
    p.answer(PROMPT, "50\n");
    p.expect(PAUSE);
    std::string shown = p.out().substr(p.out().rfind("\x1b[H\x1b[2J"));
    if (shown.find("ERROR") != std::string::npos) p.fail("negotiation failed");
    p.send(" ");
    // The command menu shows the label the negotiation set.
    p.answer(PROMPT, "e");
    p.expect("Synchronous Negotiation... ");
    if (p.out().compare(p.mark(), 12, "Synchronous ") != 0) p.fail("still asynchronous");
    p.answer(PROMPT, "01\n"); // unsupported: back to the main menu, no pause
    p.expect("Unsupported Command !");
}

struct Stats {
    unsigned long long commands = 0, bytes = 0;
};

// The board statistics of one direction, from --stats.
Stats stats(Proc &p, const char *dir) {
    Stats s;
    size_t at = p.err().find(std::string("  ") + dir + " ");
    if (at == std::string::npos ||
        sscanf(p.err().c_str() + at + 2 + strlen(dir), " %llu data phases %llu bytes", &s.commands,
               &s.bytes) != 2)
        p.fail(std::string("printed no statistics for ") + dir);
    return s;
}

const char *met(bool ok) {
    return ok ? "met" : "NOT met";
}

// Runs the l loop for `seconds` and stops it with a key; returns the seconds
// from the direction key to the stop key.
double l_loop(Proc &p, char rw, double seconds) {
    p.answer(PROMPT, "l");
    p.expect("\nenter read or write ? ");
    double t0 = now_s();
    p.send(std::string(1, rw));
    run_for(seconds);
    double t1 = now_s();
    p.send("x"); // ends the step being waited for; the program reports it
    p.answer(PAUSE, " ");
    return t1 - t0;
}

void print_loop(const char *what, const Stats &s, double secs) {
    printf("%s: %.0f commands/s, %.1f MB/s (%llu commands in %.2f s)\n", what,
           double(s.commands) / secs, double(s.bytes) / secs / 1e6, s.commands, secs);
}

int scenario_loop(char rw, bool sync, double seconds, int block) {
    std::string peer = "2:" + std::to_string(block);
    Proc p("v16test", {"--stats", "--peer", peer});
    setup(p, {{"d", "n"}, {"b", std::to_string(block) + "\n"}});
    if (sync) {
        setup(p, {{"o", "15\n"}});
        negotiate(p);
    }
    double secs = l_loop(p, rw, seconds);
    p.quit();
    Stats s = stats(p, rw == 'r' ? "data in" : "data out");
    char what[128];
    snprintf(what, sizeof what, "l loop %s %s %d B", rw == 'r' ? "read" : "write",
             sync ? "sync" : "async", block);
    print_loop(what, s, secs);
    if (rw == 'r' && block == 4094) {
        double cps = double(s.commands) / secs, mbs = double(s.bytes) / secs / 1e6;
        printf("goal l loop %s %s 4094 B >= 100000 commands/s and >= 400 MB/s: %s\n",
               rw == 'r' ? "read" : "write", sync ? "sync" : "async",
               met(cps >= 100000 && mbs >= 400));
    }
    return 0;
}

// Runs the automatic test for `seconds`; returns milliseconds per pass, from
// the first and the last pass count line that appeared.
double autotest(Proc &p, double seconds, unsigned long *passes, bool started = false) {
    if (!started) p.answer(PROMPT, "4");
    p.expect(PASS_LINE);
    double end = now_s() + seconds;
    double t_first = now_s(), t_last = t_first;
    unsigned long n_first = strtoul(p.out().c_str() + p.mark(), nullptr, 10), n_last = n_first;
    size_t seen = p.mark();
    while (now_s() < end) {
        Proc::pump_all(5);
        size_t at = p.out().rfind(PASS_LINE);
        if (at != std::string::npos && at + sizeof PASS_LINE + 12 < p.out().size() && at >= seen) {
            unsigned long n = strtoul(p.out().c_str() + at + sizeof PASS_LINE - 1, nullptr, 10);
            if (n != n_last) {
                n_last = n;
                t_last = now_s();
            }
            seen = at;
        }
        if (p.out().find("FAIL", seen) != std::string::npos) p.fail("failed a test");
    }
    p.send("x"); // ends a wait: that test fails, or the run ends after the last one
    *passes = n_last - n_first;
    if (n_last == n_first) p.fail("finished no pass");
    return (t_last - t_first) * 1000.0 / double(n_last - n_first);
}

int scenario_autotest(double seconds) {
    Proc p("v16test", {});
    unsigned long passes;
    double c0 = cpu_seconds(p.pid()), t0 = now_s();
    double ms = autotest(p, seconds, &passes);
    double cpu = (cpu_seconds(p.pid()) - c0) * 100 / (now_s() - t0);
    p.quit();
    printf("automatic test in-process: %.2f ms per pass (%lu passes, %.0f%% of a core)\n", ms,
           passes, cpu);
    printf("goal automatic test in-process < 20 ms per pass: %s\n", met(ms < 20));
    return 0;
}

// ----- Two programs on one shared bus -----

std::string bus_name() {
    return "bench" + std::to_string(getpid()) + "_" + std::to_string(long(now_s() * 1000) % 100000);
}

// Program A as the target: ID 2, reselecting ID 6, no trace messages.
void start_target(Proc &a) {
    setup(a, {{"t", "6\n"}, {"m", "2\n"}, {"d", "n"}});
    a.answer(PROMPT, "t");
    a.expect(TARGET_READY);
}

int scenario_cross_idle(double seconds) {
    std::string bus = bus_name();
    Proc a("target", {"--bus", bus});
    start_target(a);
    Proc b("initiator", {"--bus", bus});
    b.expect(PROMPT);
    run_for(0.5); // past the start-up, into the idle waits
    double ca = cpu_seconds(a.pid()), cb = cpu_seconds(b.pid()), t0 = now_s();
    run_for(seconds);
    double da = cpu_seconds(a.pid()) - ca, db = cpu_seconds(b.pid()) - cb, dt = now_s() - t0;
    b.quit();
    a.send("x");
    a.quit();
    printf("target mode idle CPU: target %.1f%% of a core, initiator at its menu %.1f%%, "
           "both %.1f%% (%.2f s)\n",
           da * 100 / dt, db * 100 / dt, (da + db) * 100 / dt, dt);
    printf("goal target mode idle <= 0.5%% of a core: %s\n", met(da * 100 / dt <= 0.5));
    return 0;
}

int scenario_cross_loop(double seconds) {
    std::string bus = bus_name();
    Proc a("target", {"--bus", bus, "--stats"});
    start_target(a);
    Proc b("initiator", {"--bus", bus, "--stats"});
    setup(b, {{"d", "n"}});
    double ca = cpu_seconds(a.pid()), cb = cpu_seconds(b.pid());
    double secs = l_loop(b, 'r', seconds);
    double da = cpu_seconds(a.pid()) - ca, db = cpu_seconds(b.pid()) - cb;
    b.quit();
    a.send("x");
    a.quit();
    Stats s = stats(b, "data in");
    char what[128];
    snprintf(what, sizeof what, "cross-process l loop read async 512 B%s",
             cpus > 0 ? (" on " + std::to_string(cpus) + " CPUs").c_str() : "");
    print_loop(what, s, secs);
    printf("cross-process l loop CPU: target %.0f%%, initiator %.0f%% of a core\n", da * 100 / secs,
           db * 100 / secs);
    printf("goal cross-process read 512 B >= 150000 commands/s: %s\n",
           met(double(s.commands) / secs >= 150000));
    return 0;
}

int scenario_cross_autotest(double seconds) {
    std::string bus = bus_name();
    Proc a("target", {"--bus", bus});
    start_target(a);
    Proc b("initiator", {"--bus", bus});
    unsigned long passes;
    b.expect(PROMPT);
    double ca = cpu_seconds(a.pid()), cb = cpu_seconds(b.pid()), t0 = now_s();
    b.send("4");
    double ms = autotest(b, seconds, &passes, true);
    double dt = now_s() - t0;
    double pa = (cpu_seconds(a.pid()) - ca) * 100 / dt, pb = (cpu_seconds(b.pid()) - cb) * 100 / dt;
    b.quit();
    a.send("x");
    a.quit();
    printf("automatic test across two processes%s: %.2f ms per pass (%lu passes; CPU: target "
           "%.0f%%, initiator %.0f%% of a core)\n",
           cpus > 0 ? (" on " + std::to_string(cpus) + " CPUs").c_str() : "", ms, passes, pa, pb);
    printf("goal automatic test across two processes <= 10 ms per pass: %s\n", met(ms <= 10));
    return 0;
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: drive BIN [--cpus N [--pin]] loop r|w async|sync SECONDS BLOCK\n"
                    "       drive BIN [--cpus N [--pin]] autotest|cross-idle|cross-loop|"
                    "cross-autotest SECONDS\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 3) usage();
    bin = a[0];
    a.erase(a.begin());
    if (a[0] == "--cpus") {
        if (a.size() < 4) usage();
        cpus = atoi(a[1].c_str());
        a.erase(a.begin(), a.begin() + 2);
    }
    if (!a.empty() && a[0] == "--pin") {
        if (cpus <= 0 || a.size() < 3) usage();
        pin = true;
        a.erase(a.begin());
    }
    const std::string &what = a[0];
    if (what == "loop") {
        if (a.size() != 5 || (a[1] != "r" && a[1] != "w") || (a[2] != "async" && a[2] != "sync"))
            usage();
        return scenario_loop(a[1][0], a[2] == "sync", atof(a[3].c_str()), atoi(a[4].c_str()));
    }
    if (a.size() != 2) usage();
    double secs = atof(a[1].c_str());
    if (secs <= 0) usage();
    if (what == "autotest") return scenario_autotest(secs);
    if (what == "cross-idle") return scenario_cross_idle(secs);
    if (what == "cross-loop") return scenario_cross_loop(secs);
    if (what == "cross-autotest") return scenario_cross_autotest(secs);
    usage();
}
