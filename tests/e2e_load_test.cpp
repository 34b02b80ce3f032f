// Scripts on a machine whose every processor is kept busy. These tests load
// the machine on purpose, so CTest runs them alone (RUN_SERIAL): the load
// must not reach the other tests.
#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/operator.h"

namespace {

// Every processor kept busy for the length of a test: one spinning process
// each, which ends by itself after `seconds` should the test not end it.
class CpuLoad {
  public:
    explicit CpuLoad(unsigned seconds) {
        // The processors this test may run on, as nproc counts them (a run
        // pinned with taskset is loaded as a machine of that size would be).
        cpu_set_t cpus;
        long n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        for (long k = 0; k < (n > 0 ? n : 1); k++) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(seconds);
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~CpuLoad() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

const char READ_PASSED[] = "\nSelection without ATN ... complete\nData In ... complete"
                           "\nStatus and Message ... good\nDisconnected\n";
const char KEY_ABORT[] = "Keyboard hit while waiting for interrupt";

} // namespace

// The l loop's stop under load, against a board in target mode: a step of a
// few microseconds that the loaded machine holds for milliseconds (the
// initiator, or the target it waits for, not getting a processor) never
// takes the byte meant for the loop's key test, whose keyboard-abort pause
// would take the `e` and send the rest of the script to the main menu as
// invalid keys. Every run stops between two commands, reads one block and
// quits with status 0; the target serves it all. LOAD_STOP_RUNS sets how
// many runs.
TEST(LoadE2E, LoopStopGoesToTheSamePromptsEveryTime) {
    constexpr int AT_ONCE = 4;
    const int RUNS = int((repeats("LOAD_STOP_RUNS", 100) + AT_ONCE - 1) / AT_ONCE * AT_ONCE);
    const std::string keys = "lr e08\n q";
    const std::vector<std::string> route = {
        "\nenter read or write ? r", PAUSE, PROMPT + std::string("08\n"), READ_PASSED, PAUSE,
        PROMPT + std::string("q")};
    const std::string expected = "every prompt reached, 0 keyboard aborts, status 0";
    std::vector<std::string> buses;
    std::vector<std::unique_ptr<Session>> targets;
    for (int j = 0; j < AT_ONCE; j++) {
        buses.push_back("ld-" + std::to_string(getpid()) + "-" + std::to_string(j));
        targets.push_back(std::make_unique<Session>(
            std::vector<std::string>{"--bus", buses.back(), "--settle", "0"}));
        targets.back()->send("sm2\nt6\ndnqt");
    }
    for (auto &t : targets)
        ASSERT_TRUE(t->expect(TARGET_MODE)) << t->output();
    std::map<std::string, int> seen;
    std::string first_other;
    {
        CpuLoad load(120);
        for (int k = 0; k < RUNS; k += AT_ONCE) {
            std::vector<std::unique_ptr<Session>> batch;
            for (int j = 0; j < AT_ONCE; j++) {
                batch.push_back(std::make_unique<Session>(
                    std::vector<std::string>{"--bus", buses[j], "--settle", "20"}));
                batch.back()->send(keys);
                batch.back()->finish(-1); // the end of the input, after the script
            }
            std::vector<int> status(AT_ONCE, -1);
            long end = ms_now() + 60000;
            for (int left = AT_ONCE; left > 0 && ms_now() < end;) {
                for (int j = 0; j < AT_ONCE; j++) {
                    targets[j]->drain(0);
                    batch[j]->drain(0);
                    if (status[j] < 0 && (status[j] = batch[j]->wait_exit(-1)) >= 0) left--;
                }
                struct timespec ms = {0, 1000000};
                nanosleep(&ms, nullptr);
            }
            for (int j = 0; j < AT_ONCE; j++) {
                std::string out = batch[j]->output();
                std::string o = status[j] < 0
                                    ? "did not end"
                                    : std::string(in_order(out, route) ? "every prompt reached"
                                                                       : "another way") +
                                          ", " + std::to_string(count(out, KEY_ABORT)) +
                                          " keyboard aborts, status " + std::to_string(status[j]);
                std::string t = targets[j]->output();
                if (seen[o]++ == 0 && o != expected)
                    first_other = o + " (run " + std::to_string(k + j) + ")\n" +
                                  out.substr(out.size() > 3000 ? out.size() - 3000 : 0) +
                                  "\ntarget:\n" + t.substr(t.size() > 1500 ? t.size() - 1500 : 0);
            }
        }
    }
    EXPECT_EQ(seen[expected], RUNS) << first_other;
    for (int j = 0; j < AT_ONCE; j++) {
        EXPECT_EQ(targets[j]->output().find("ERROR"), std::string::npos)
            << targets[j]->output().substr(0, 3000);
        targets[j]->send("x");
        EXPECT_TRUE(targets[j]->expect(PROMPT)) << targets[j]->output().substr(0, 3000);
        targets[j]->send("q");
        EXPECT_EQ(targets[j]->wait_exit(), 0);
        remove_bus(buses[j]);
    }
}
