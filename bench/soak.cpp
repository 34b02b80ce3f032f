// Runs the automatic test across two programs on one shared bus for a given
// time, as an operator would leave it running, and prints what a long run
// shows: passes, failed passes, commands the target served, and each
// program's resident memory and open descriptors at the start and the end.
//
//   soak BIN SECONDS
//
// A failed pass stops the automatic test at its prompt; the soak counts it
// and goes on with the space bar. A target mode that fails is restarted.
// Exit status 0 when no pass failed, 1 otherwise.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace {

const char PROMPT[] = "\n\n ? ";
const char TARGET_READY[] = "hit any key to Exit";
const char TARGET_ERROR[] = "\n\nhit any key to continue";
const char TEST_PROMPT[] = "\n\nspace bar to continue or q to quit";
const char PASS_LINE[] = "\n\npass count      = ";
const char IOCOUNT[] = "\rnumber IO's = ";

std::string bin;

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void in_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// One program, with the output not yet looked at.
struct Prog {
    const char *name;
    Child child;
    std::string text, err;
};

[[noreturn]] void die(const Prog &p, const std::string &what) {
    std::string tail = p.text.size() > 1500 ? p.text.substr(p.text.size() - 1500) : p.text;
    fprintf(stderr, "soak: %s %s\n--- screen (end) ---\n%s\n--- stderr ---\n%s\n", p.name,
            what.c_str(), tail.c_str(), p.err.c_str());
    exit(2);
}

void pump(std::vector<Prog *> progs, int ms) {
    std::vector<PipeText> pipes;
    for (Prog *p : progs) {
        if (p->child.out >= 0) pipes.push_back({&p->child.out, &p->text});
        if (p->child.err >= 0) pipes.push_back({&p->child.err, &p->err});
    }
    read_pipes(pipes, ms);
}

// Waits for text in p's output and drops the output up to its end.
void expect(Prog &p, std::vector<Prog *> all, const std::string &what, double timeout_s = 10) {
    double end = now_s() + timeout_s;
    for (;;) {
        size_t at = p.text.find(what);
        if (at != std::string::npos) {
            p.text.erase(0, at + what.size());
            return;
        }
        if (now_s() > end) die(p, "did not show \"" + what + "\"");
        pump(all, 50);
    }
}

void send(Prog &p, const std::string &keys) {
    if (write(p.child.in, keys.data(), keys.size()) < 0) die(p, "input write failed");
}

long rss_kb(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    fclose(f);
    return kb;
}

int fd_count(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The last number after `label` in text, or `fallback`.
unsigned long last_number(const std::string &text, const char *label, unsigned long fallback) {
    size_t at = text.rfind(label);
    if (at == std::string::npos) return fallback;
    const char *p = text.c_str() + at + strlen(label);
    if (strcmp(label, IOCOUNT) == 0) { // "%8lX h    %12lu d": the decimal one
        const char *h = strstr(p, " h ");
        if (!h) return fallback;
        p = h + 3;
    }
    char *end;
    unsigned long n = strtoul(p, &end, 10);
    return end == p || *end == '\0' ? fallback : n;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || atof(argv[2]) <= 0) {
        fprintf(stderr, "usage: soak BIN SECONDS\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bin = argv[1];
    double seconds = atof(argv[2]);
    std::string bus = "soak" + std::to_string(getpid());
    Prog target{"target", spawn(bin, {"--bus", bus, "--raw-screen"}, in_child), "", ""};
    Prog init{"initiator", spawn(bin, {"--bus", bus, "--raw-screen"}, in_child), "", ""};
    std::vector<Prog *> all = {&target, &init};
    if (target.child.pid < 0 || init.child.pid < 0) {
        fprintf(stderr, "soak: cannot start %s\n", bin.c_str());
        return 2;
    }
    // The target: ID 2, reselecting ID 6, no trace messages; target mode.
    expect(target, all, PROMPT);
    send(target, "s");
    for (const char *item : {"t", "m", "d"}) {
        expect(target, all, PROMPT);
        send(target, item);
        expect(target, all, "?");
        send(target, *item == 't' ? "6\n" : *item == 'm' ? "2\n" : "n");
    }
    expect(target, all, PROMPT);
    send(target, "q");
    expect(target, all, PROMPT);
    send(target, "t");
    expect(target, all, TARGET_READY);
    expect(init, all, PROMPT);
    send(init, "4");
    expect(init, all, PASS_LINE);

    double t0 = now_s();
    long rss0[2] = {rss_kb(target.child.pid), rss_kb(init.child.pid)};
    int fd0[2] = {fd_count(target.child.pid), fd_count(init.child.pid)};
    unsigned long passes = 0, served = 0, failed = 0, target_failures = 0;
    unsigned long first_pass = ~0ul;
    std::string first_failure;
    while (now_s() - t0 < seconds) {
        pump(all, 50);
        passes = last_number(init.text, PASS_LINE, passes);
        if (first_pass == ~0ul) first_pass = passes;
        size_t fail_at = init.text.find(TEST_PROMPT);
        if (fail_at != std::string::npos) { // a test of this pass failed
            if (failed++ == 0) first_failure = init.text.substr(0, fail_at);
            init.text.erase(0, fail_at + sizeof TEST_PROMPT - 1);
            send(init, " ");
        }
        served = last_number(target.text, IOCOUNT, served);
        size_t terr = target.text.find(TARGET_ERROR);
        if (terr != std::string::npos) {
            target_failures++;
            target.text.erase(0, terr + sizeof TARGET_ERROR - 1);
            send(target, " ");
            expect(target, all, PROMPT);
            send(target, "t");
            expect(target, all, TARGET_READY);
        }
        // Keep only the recent output: a long run prints a lot.
        for (Prog *p : all)
            if (p->text.size() > 65536) p->text.erase(0, p->text.size() - 4096);
    }
    double secs = now_s() - t0;
    long rss1[2] = {rss_kb(target.child.pid), rss_kb(init.child.pid)};
    int fd1[2] = {fd_count(target.child.pid), fd_count(init.child.pid)};
    // Both leave by SIGTERM, as a service manager would end them; the bus
    // goes with them.
    for (Prog *p : all) {
        kill(p->child.pid, SIGTERM);
        waitpid(p->child.pid, nullptr, 0);
        end_child(p->child, false);
    }

    unsigned long ran = first_pass == ~0ul ? 0 : passes - first_pass;
    printf("soak: %.0f s, automatic test across two programs\n", secs);
    printf("passes %lu, failed passes %lu, commands served by the target %lu, target mode "
           "failures %lu\n",
           ran, failed, served, target_failures);
    const char *names[2] = {"target", "initiator"};
    for (int k = 0; k < 2; k++)
        printf("%-9s RSS %ld kB at the start, %ld kB at the end; descriptors %d, %d\n", names[k],
               rss0[k], rss1[k], fd0[k], fd1[k]);
    if (failed) printf("first failed pass:\n%s\n", first_failure.c_str());
    return failed || target_failures ? 1 : 0;
}
