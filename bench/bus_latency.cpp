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
// Prints the time from the start of the command to the selection's end (the
// target's chip answers it) and to the command's end (the target's program
// has sent status and message): median, 90th percentile, maximum.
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
#include "initiator/steps.h"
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
    Child target = spawn(bin, {"--bus", bus, "--settle", "0", "--raw-screen"}, in_child);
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

    // One Test Unit Ready, as the program's own sequence runs it: the
    // selection (which the target's chip answers by itself), then the status
    // and message, which the target's program sends once it has seen the
    // command.
    struct Times {
        std::vector<double> selection, command;
    };
    auto run = [&](int gap) {
        Times t;
        for (int k = 0; k < commands; k++) {
            // The quiet is waited out busily: the initiator's processor stays
            // awake, as a program's does while it runs a command, and the
            // figure is the target's answer, not this program's own wake-up.
            for (double until = now_us() + gap * 1000.0; now_us() < until;) {
            }
            for (int b = 0; b < 6; b++)
                cdb[b] = 0x00;
            double t0 = now_us();
            select(6);
            isr(5);
            double t1 = now_us();
            if (!scsi_error) complete_command();
            double t2 = now_us();
            if (scsi_error) {
                fprintf(stderr, "bus_latency: Test Unit Ready failed:\n%s\n",
                        con_take_output().c_str());
                exit(1);
            }
            con_take_output();
            t.selection.push_back(t1 - t0);
            t.command.push_back(t2 - t0);
            read_pipes({{&out, &screen}, {&err, &errors}}, 0);
            screen.clear();
        }
        return t;
    };
    double c0 = cpu_seconds(target.pid), w0 = now_us();
    Times idle = run(gap_ms);
    double cpu = (cpu_seconds(target.pid) - c0) / ((now_us() - w0) / 1e6);
    Times busy = run(0);

    auto show = [](const char *what, const std::vector<double> &v) {
        Figures f = figures(v);
        printf("%s: median %.1f us, 90%% %.1f us, max %.1f us\n", what, f.median, f.p90, f.max);
        return f;
    };
    printf("Test Unit Ready to target mode asleep after %d ms of quiet (%d commands%s):\n", gap_ms,
           commands, cpus > 0 ? (", " + std::to_string(cpus) + " CPUs").c_str() : "");
    Figures sel = show("  selection answered", idle.selection);
    show("  whole command (the target's program woken, status and message)", idle.command);
    printf("Test Unit Ready back to back:\n");
    show("  selection answered", busy.selection);
    show("  whole command", busy.command);
    printf("target CPU while it waits between commands: %.2f%% of a core\n", cpu * 100);
    printf("goal selection answered within 50 us of the command: %s\n",
           sel.median <= 50 ? "met" : "NOT met");
    if (write(target.in, "x", 1) != 1) return 1;
    end_child(target, true);
    return 0;
}
