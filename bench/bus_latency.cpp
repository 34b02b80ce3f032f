// How fast a board in target mode that has been waiting, asleep, answers a
// command from another program on the shared bus, and what it costs while it
// waits. This program is the initiator: it runs the program's own Test Unit
// Ready sequence in-process, on a board cabled to a shared bus, against a
// v16test started in target mode on the same bus.
//
//   bus_latency V16TEST [--cpus N] COMMANDS GAP_MS
//
// Each of COMMANDS commands follows GAP_MS of quiet, so that the target is
// asleep when it comes; then the same number back to back for comparison.
// With --cpus N (2 or more) the initiator keeps to the first processor this
// program may use and the target to the second.
// Prints the time from the start of the command (the selection) to its end
// (the target's status and message taken): median, 90th percentile, maximum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "hw/v14.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "tests/support/spawn.h"

namespace {

int cpus = 0;
cpu_set_t allowed; // the processors this program may use

// Keeps the caller to the `which`-th of the first `cpus` processors allowed
// (the initiator on the first, the target on the second).
void pin_to(int which) {
    if (cpus <= 0) return;
    cpu_set_t want;
    CPU_ZERO(&want);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < cpus; c++)
        if (CPU_ISSET(c, &allowed)) {
            if (n == which % cpus) CPU_SET(c, &want);
            n++;
        }
    sched_setaffinity(0, sizeof want, &want);
}

void in_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pin_to(1);
}

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

struct Figures {
    double median, p90, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

} // namespace

int main(int argc, char **argv) {
    int a = 1;
    if (argc < 4) {
        fprintf(stderr, "usage: bus_latency V16TEST [--cpus N] COMMANDS GAP_MS\n");
        return 2;
    }
    std::string bin = argv[a++];
    if (std::string(argv[a]) == "--cpus") {
        cpus = atoi(argv[a + 1]);
        a += 2;
    }
    int commands = atoi(argv[a]);
    int gap_ms = atoi(argv[a + 1]);
    sched_getaffinity(0, sizeof allowed, &allowed);
    pin_to(0);

    std::string bus = "latency-" + std::to_string(getpid());
    Child target = spawn(bin, {"--bus", bus, "--settle", "0"}, in_child);
    if (target.pid < 0) {
        perror("bus_latency: cannot start the target");
        return 1;
    }
    std::string screen, errors;
    int out = target.out, err = target.err;
    // The target answers at ID 2 and reselects the initiator at ID 6.
    const std::string keys = "st6\nm2\nqt";
    if (write(target.in, keys.data(), keys.size()) != ssize_t(keys.size())) return 1;
    while (screen.find("hit any key to Exit") == std::string::npos && out >= 0)
        read_pipes({{&out, &screen}, {&err, &errors}}, 100);
    target.out = out;

    std::string self = "bus_latency";
    std::vector<std::string> args = {self, "--bus", bus};
    std::vector<char *> av;
    for (auto &s : args)
        av.push_back(&s[0]);
    platform_start(int(av.size()), av.data());
    con_capture(true); // the initiator's screen is not wanted
    init();
    parms.detail = 'n';

    auto run = [&](int gap) {
        std::vector<double> us;
        for (int k = 0; k < commands; k++) {
            if (gap) usleep(useconds_t(gap) * 1000);
            scsi_error = 0;
            double t0 = now_us();
            tur();
            double t1 = now_us();
            if (scsi_error) {
                fprintf(stderr, "bus_latency: Test Unit Ready failed:\n%s\n",
                        con_take_output().c_str());
                exit(1);
            }
            con_take_output();
            us.push_back(t1 - t0);
            read_pipes({{&out, &screen}, {&err, &errors}}, 0);
            screen.clear();
        }
        return figures(us);
    };
    double c0 = cpu_seconds(target.pid), w0 = now_us();
    Figures idle = run(gap_ms);
    double cpu = (cpu_seconds(target.pid) - c0) / ((now_us() - w0) / 1e6);
    Figures busy = run(0);

    printf("Test Unit Ready to target mode asleep after %d ms: median %.1f us, 90%% %.1f us, "
           "max %.1f us (%d commands%s)\n",
           gap_ms, idle.median, idle.p90, idle.max, commands,
           cpus > 0 ? (", " + std::to_string(cpus) + " CPUs").c_str() : "");
    printf("Test Unit Ready back to back: median %.1f us, 90%% %.1f us, max %.1f us\n", busy.median,
           busy.p90, busy.max);
    printf("target CPU while it waits between commands: %.2f%% of a core\n", cpu * 100);
    printf("goal selection answered within 50 us of the command: %s\n",
           idle.median <= 50 ? "met" : "NOT met");
    if (write(target.in, "x", 1) != 1) return 1;
    end_child(target, true);
    return 0;
}
