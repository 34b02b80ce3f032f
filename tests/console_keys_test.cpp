// Where the console lets a byte typed ahead into a pipe end a wait or a loop:
// the key tests of the program's waits and of the l loop, on real scripted
// input. Each case runs in a child process whose standard input is a pipe
// that holds the bytes and then ends, since the console opens standard input
// once per process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/port.h"
#include "tests/support/session.h"

namespace {

constexpr long SETTLE_MS = 20; // a wait has stalled after half of it without news
// A wait that has had no news this long can never end by itself: after a
// stop it ends without a byte, and in a loop it is the only wait that takes
// one.
constexpr long NEVER_ENDS_MS = 1000;

// In the child: a failed check says where and ends it with status 1.
#define KEY_CHECK(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "line %d: %s\n", __LINE__, #cond);                                     \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

// Makes the bytes of `input` (then its end) the child's standard input and
// opens the console on it.
void script_input(const std::string &input) {
    int fd[2];
    KEY_CHECK(pipe(fd) == 0);
    KEY_CHECK(write(fd[1], input.data(), input.size()) == ssize_t(input.size()));
    close(fd[1]);
    KEY_CHECK(dup2(fd[0], STDIN_FILENO) == STDIN_FILENO);
    close(fd[0]);
    con_open();
    con_set_settle_ms(SETTLE_MS);
}

void sleep_us(long us) {
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

// Polls as the program's waits do for up to `ms`, and says whether a key test
// hit. With `news`, the controller answers between two key tests, as in a
// run of healthy steps; without, the wait polls a Status Register that shows
// nothing: it stalls.
bool wait_hits(long ms, bool news) {
    for (long end = ms_now() + ms; ms_now() < end; sleep_us(100)) {
        if (news) port_activity = true;
        if (kbhit()) return true;
    }
    return false;
}

// A key test of the l loop between two commands, after a command of a few
// microseconds; true once it hits.
bool loop_test_hits(long ms) {
    for (long end = ms_now() + ms; ms_now() < end; sleep_us(100)) {
        port_activity = true;
        if (con_loop_kbhit()) return true;
    }
    return false;
}

constexpr int ESCAPE = 0x1B;

// Runs `steps` in a child whose input holds `input`; every check must hold.
void run_scripted(const std::string &input, void (*steps)()) {
    EXPECT_EXIT(
        {
            script_input(input);
            steps();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

// In the l loop the byte that stops it waits for the loop's own key test:
// healthy steps never take it, however long the loop runs; the key stays
// for the pause after the loop.
TEST(ConsoleKeys, LoopStopsAtItsOwnKeyTestNotInAStep) {
    run_scripted(" q", [] {
        con_loop(true);
        KEY_CHECK(!wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(loop_test_hits(100));
        con_loop(false);
        KEY_CHECK(!con_key_ended_long_wait()); // the operator's stop
        KEY_CHECK(getch() == ' ');             // the pause
        KEY_CHECK(getch() == 'q');             // the main menu
    });
}

// A step of the l loop that can never end still ends on the byte, and is a
// failed step, not a stop. One held for less (its board, or the other one,
// not getting a processor under load) leaves the byte for the loop.
TEST(ConsoleKeys, LoopStepThatStallsTakesTheByte) {
    run_scripted(" q", [] {
        con_loop(true);
        KEY_CHECK(!wait_hits(10 * SETTLE_MS, false));
        KEY_CHECK(wait_hits(2 * NEVER_ENDS_MS, false));
        KEY_CHECK(kbhit()); // the key test after the snapshot sees it too
        KEY_CHECK(con_key_ended_long_wait());
        KEY_CHECK(getch() == ' '); // the keyboard abort
        con_loop(false);
        KEY_CHECK(getch() == 'q'); // its pause
    });
}

// Target mode has two key tests: its wait for a selection and the end of
// each cycle. Scripted, the second never reports a byte, so a stop is always
// taken (and read) at the wait, and the next byte reaches the main menu.
TEST(ConsoleKeys, TargetModeStopIsTakenAtItsWaitOnly) {
    run_scripted(" q", [] {
        con_loop(true);
        KEY_CHECK(!wait_hits(10 * SETTLE_MS, true)); // the steps of served commands
        for (long end = ms_now() + 10 * SETTLE_MS; ms_now() < end; sleep_us(100))
            KEY_CHECK(!con_terminal_kbhit()); // the end of a cycle
        KEY_CHECK(loop_test_hits(100));       // the wait for the next selection
        KEY_CHECK(getch() == ' ');
        con_loop(false);
        KEY_CHECK(getch() == 'q');
    });
}

namespace {

// The kernel's account of the time this process has waited for a processor
// (its run delay), in milliseconds; -1 where the kernel keeps none.
long run_delay_ms() {
    FILE *f = fopen("/proc/self/schedstat", "r");
    if (!f) return -1;
    unsigned long long on_cpu, waiting;
    int got = fscanf(f, "%llu %llu", &on_cpu, &waiting);
    fclose(f);
    return got == 2 ? long(waiting / 1000000) : -1;
}

constexpr int CHILD_SKIPPED = 77;

} // namespace

// A command whose steps the scheduler holds off for longer than the settle
// time (other processes have the processor) still completes: only the time
// the program could run counts, so the byte stays for the prompt after it.
// The child shares one processor with a busy process that the scheduler
// prefers, and runs healthy steps for five settle times of wall time.
//
// The program learns of the hold-off from the kernel's run delay. Where the
// kernel keeps none, or the processor itself was taken from the machine (a
// virtual machine's host running something else, which no process can see),
// the case cannot be made here and is skipped.
TEST(ConsoleKeys, TimeTheProgramCouldNotRunIsNoSettleTime) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        script_input(" q");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        KEY_CHECK(sched_setaffinity(0, sizeof one, &one) == 0);
        struct timespec cpu0, cpu1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        long delay0 = run_delay_ms(), start = ms_now();
        pid_t hog = fork();
        if (hog == 0)
            for (;;) {
            }
        struct sched_param sp = {};
        KEY_CHECK(sched_setscheduler(0, SCHED_IDLE, &sp) == 0);
        bool hit = false;
        for (long end = ms_now() + 5 * SETTLE_MS; !hit && ms_now() < end;) {
            port_activity = true; // the controller answered: a healthy step
            hit = kbhit() != 0;
        }
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        long wall_ms = ms_now() - start, delay_ms = run_delay_ms() - delay0;
        kill(hog, SIGKILL);
        waitpid(hog, nullptr, 0);
        long ran_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000;
        // Held off the whole time, as the scheduler does with a process
        // of the idle class next to a busy one.
        if (ran_ms < SETTLE_MS / 2) {
            if (delay0 < 0 || delay_ms < wall_ms - ran_ms - SETTLE_MS / 4) {
                fprintf(stderr, "held off %ld ms of %ld, of which the kernel counted %ld ms\n",
                        wall_ms - ran_ms, wall_ms, delay0 < 0 ? 0 : delay_ms);
                _exit(CHILD_SKIPPED);
            }
            if (hit)
                fprintf(stderr, "byte taken: %ld ms of wall time, %ld ms run, %ld ms waited\n",
                        wall_ms, ran_ms, delay_ms);
            KEY_CHECK(!hit);
        }
        KEY_CHECK(getch() == ' ');
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == CHILD_SKIPPED)
        GTEST_SKIP() << "the kernel did not count the time this process was held off as a wait "
                        "for a processor";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Outside the l loop (the automatic test) a healthy step's wait takes the
// byte once settled; the waits after it take no other byte, however long they
// run, until a key is read at a prompt. One that has had no news for a second
// (it can never end by itself) then ends as by a key whose read gets Escape,
// and the bytes stay for the prompt.
TEST(ConsoleKeys, ByteThatEndsAWaitEndsThatWaitOnly) {
    run_scripted(" qx", [] {
        KEY_CHECK(wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(!con_key_ended_long_wait());
        KEY_CHECK(getch() == ' '); // the keyboard abort: the stop
        KEY_CHECK(!wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(!wait_hits(500, false)); // as long as a selection time-out
        KEY_CHECK(wait_hits(NEVER_ENDS_MS, false));
        KEY_CHECK(kbhit());
        KEY_CHECK(getch() == ESCAPE); // a wait that can never end
        KEY_CHECK(!wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(getch() == 'q'); // the prompt after the stopped test
        // After a key read at a prompt, a wait takes the next byte again.
        KEY_CHECK(wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(getch() == 'x');
    });
}

// A test's verdict ends what its stop holds back: the next test's waits take
// the next byte, and a stalled wait's end that nothing read is not a key for
// the prompt.
TEST(ConsoleKeys, TestVerdictEndsTheStop) {
    run_scripted(" x", [] {
        KEY_CHECK(wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(getch() == ' ');
        KEY_CHECK(wait_hits(2 * NEVER_ENDS_MS, false)); // ends, and nothing reads it
        con_stop_over();
        KEY_CHECK(!con_key_reported());
        KEY_CHECK(wait_hits(10 * SETTLE_MS, true));
        KEY_CHECK(getch() == 'x');
    });
}
