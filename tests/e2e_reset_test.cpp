// Three boards on one bus: A in target mode, B running the l loop or the
// automatic test against it, and C, idle at its menu, whose operator resets
// the bus at a random moment. A reset fails at most the one command it
// crossed on each board, and the target only when it crossed a command the
// target was serving: a reset that lands between two of B's commands is
// reported by B's next command ("SCSI Reset Detected") and fails nothing.
//
// Several trios run at once, each on a bus of its own, in threads of their
// own. RESET_RUNS sets how many runs in all (half l loop, half automatic
// test), RESET_SEED the first seed; a failure names the seed, the trio and
// the run, so that it can be repeated.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/bus_boards.h"
#include "tests/support/operator.h"

namespace {

const char DETECTED[] = "\n SCSI Reset Detected";
const char TARGET_FAILED[] = "\n\nhit any key to continue";

// How many times `piece` appears in text[from, to).
size_t count_in(const std::string &text, const std::string &piece, size_t from, size_t to) {
    return count(text.substr(from, to - from), piece);
}

// One bus with its three boards, driven from one thread.
class Trio {
  public:
    Trio(const std::string &bus, unsigned seed) : boards_(bus), rng_(seed) {
        a_ = &boards_.start({"--stats"});
        b_ = &boards_.start({"--stats"});
        c_ = &boards_.start({});
    }

    // Brings A into target mode at ID 2, naming B (ID 6) as its initiator;
    // C takes ID 5.
    bool begin() {
        return set_up(*a_, "sm2\nt6\ndn", "Detailed Messages to CRT ...........    n") &&
               enter_target_mode(0) &&
               set_up(*c_, "sm5\n", "My ID ..............................   05") &&
               wait(*b_, PROMPT, 0);
    }

    // One run: B starts the l loop (autotest: false) or the automatic test,
    // C resets the bus a random time later. What went wrong, empty if nothing.
    std::string run(bool autotest, int n) {
        const size_t a0 = a_->raw().size(), b0 = b_->raw().size();
        if (autotest) {
            b_->send("4");
            if (!wait(*b_, "70V16 Automatic Test", b0)) return "no automatic test";
        } else {
            b_->send("l");
            if (!wait(*b_, "\nenter read or write ? ", b0)) return "no loop";
            b_->send(n % 2 ? "w" : "r");
        }
        std::uniform_int_distribution<int> delay_ms(30, autotest ? 600 : 300);
        pump(delay_ms(rng_));

        // C's reset. A sees it waiting for a selection (reported) or in a
        // command it serves (failed); B at its next command (reported) or
        // in the command it crossed (failed).
        const size_t a1 = a_->raw().size(), b1 = b_->raw().size();
        const size_t c1 = c_->raw().size();
        c_->send("R");
        const char *b_ends[] = {DETECTED, autotest ? CONTINUE : PAUSE, ALL_DONE};
        bool a_seen = false, b_failed = false, b_seen = false;
        long end = ms_now() + 20000;
        while (!(a_seen && b_seen) && ms_now() < end) {
            pump(5);
            size_t at = a_->raw().find(TARGET_FAILED, a1);
            size_t idle = a_->raw().find(DETECTED, a1);
            a_seen |= at != std::string::npos || idle != std::string::npos;
            for (const char *e : b_ends)
                b_seen |= has(*b_, e, b1);
            if (!restart_if_failed(a1)) return "target mode not restarted";
        }
        if (!a_seen || !b_seen)
            return std::string("no sign of the reset on ") + (a_seen ? "B" : "A");
        if (!wait(*c_, PROMPT, c1)) return "C did not redraw its menu";

        // B's run ends: the failed test's prompt is answered with q, a loop
        // that failed is over; a run the reset did not fail is stopped with
        // a key. A failure of A after that stop is the stop's doing.
        pump(50);
        if (!restart_if_failed(a1)) return "target mode not restarted";
        const size_t b_judged = b_->raw().size();
        b_failed = has(*b_, autotest ? CONTINUE : PAUSE, b1) || has(*b_, ALL_DONE, b1);
        size_t a_judged = std::string::npos;
        if (!b_failed) {
            a_judged = a_->raw().size();
            b_->send("k");
        }
        end = ms_now() + 20000;
        for (bool done = false; !done;) {
            if (ms_now() > end) return "B's run did not end";
            pump(2);
            if (!restart_if_failed(a1)) return "target mode not restarted";
            if (!autotest && has(*b_, PAUSE, b1)) {
                b_->send(" ");
                done = true;
            } else if (autotest && has(*b_, CONTINUE, b1)) {
                b_->send("q");
                done = true;
            } else if (autotest && has(*b_, ALL_DONE, b1) && has(*b_, PAUSE, b1)) {
                b_->send(" ");
                done = true;
            }
        }
        if (!wait(*b_, "DMA start address", b1)) return "B did not reach its menu";
        pump(50); // B's recovery, if it failed, reaches A as A waits
        if (!restart_if_failed(a1)) return "target mode not restarted";
        if (a_judged == std::string::npos) a_judged = a_->raw().size();

        std::string faults;
        size_t a_fails = count_in(a_->raw(), TARGET_FAILED, a0, a_judged);
        size_t b_fails = autotest ? count_in(b_->raw(), CONTINUE, b0, b_judged) +
                                        count_in(b_->raw(), ALL_DONE, b0, b_judged)
                                  : count_in(b_->raw(), "ERROR", b0, b_judged);
        if (a_fails > 1) faults += "A failed more than once; ";
        if (b_fails > 1) faults += "B failed more than once; ";
        if (a_fails && !b_failed) faults += "A failed, B did not; ";
        // An A that reported the reset while it waited for a selection was in
        // none of its commands: it fails afterwards only behind a selection
        // step of B's that failed on a reset (one that lands as B's
        // selection goes out crosses the selection on both boards), whose
        // recovery then crossed A's command.
        const std::string &ao = a_->raw();
        size_t idle = ao.find(DETECTED, a1), failed = ao.find(TARGET_FAILED, a1);
        if (idle != std::string::npos && idle < failed && failed < a_judged &&
            !selection_failed_on_reset(b1, b_judged))
            faults += "A failed after it reported the reset while idle; ";
        if (!b_failed && count_in(b_->raw(), DETECTED, b1, b_judged) == 0)
            faults += "B neither failed nor reported the reset; ";
        (autotest ? autotest_failures_ : loop_failures_) += b_failed;
        return faults;
    }

    // Whether B's output in [from, to) shows a selection step that failed on
    // a bus reset.
    bool selection_failed_on_reset(size_t from, size_t to) const {
        const std::string b = b_->raw().substr(from, to - from);
        if (b.find("Interrupt Register = 80") == std::string::npos) return false;
        for (const char *step : {"ERROR isr(0)\n", "ERROR isr(1)\n", "ERROR isr(14)\n",
                                 "ERROR isr(15)\n", "ERROR isr(16)\n"})
            if (b.find(step) != std::string::npos) return true;
        return false;
    }

    // Quits every board; the statuses say whether each one saw a failure.
    std::string finish() {
        std::string faults;
        b_->send("q");
        int b_status = b_->wait_exit();
        size_t a1 = a_->raw().size();
        a_->send("x");
        if (!wait(*a_, "DMA start address", a1)) faults += "A did not leave target mode; ";
        a_->send("q");
        c_->send("q");
        int a_status = a_->wait_exit(), c_status = c_->wait_exit();
        if (b_status != 0 && b_status != 1) faults += "B ended " + std::to_string(b_status) + "; ";
        if (a_status != 0 && a_status != 1) faults += "A ended " + std::to_string(a_status) + "; ";
        if (c_status != 0)
            faults += "C, which only reset the bus, ended " + std::to_string(c_status);
        return faults;
    }

    std::string outputs() const {
        auto tail = [](const std::string &s) {
            return s.substr(s.size() > 2500 ? s.size() - 2500 : 0);
        };
        return "\n--- A:\n" + tail(a_->output()) + "\n--- B:\n" + tail(b_->output()) +
               "\n--- C:\n" + tail(c_->output());
    }

    int loop_failures_ = 0, autotest_failures_ = 0;

  private:
    void pump(int ms) { boards_.pump(ms); }
    bool wait(Session &s, const std::string &text, size_t from) {
        return boards_.wait(s, text, from);
    }

    // Answers the setup menu's questions with `keys`, waits for `shown`,
    // leaves the menu and waits for the main menu.
    bool set_up(Session &s, const std::string &keys, const std::string &shown) {
        if (!wait(s, PROMPT, 0)) return false;
        s.send(keys);
        if (!wait(s, shown, 0)) return false;
        size_t at = s.raw().size();
        s.send("q");
        return wait(s, PROMPT, at);
    }

    bool enter_target_mode(size_t from) {
        if (!wait(*a_, PROMPT, from)) return false;
        size_t at = a_->raw().size() - 1;
        a_->send("t");
        return wait(*a_, TARGET_MODE, at);
    }

    // A's operator reads the failure, lets the main menu recover, and
    // starts target mode again.
    bool restart_target_mode(size_t from) {
        if (!wait(*a_, TARGET_FAILED, from)) return false;
        size_t at = a_->raw().size();
        a_->send(" ");
        return wait(*a_, "DMA start address", at) && enter_target_mode(at);
    }

    // A failure of target mode since `from` that is not yet answered is
    // answered, and target mode started again; false if that fails.
    bool restart_if_failed(size_t from) {
        size_t at = a_->raw().rfind(TARGET_FAILED);
        if (at == std::string::npos || at < from || at < answered_) return true;
        answered_ = at + 1;
        return restart_target_mode(at);
    }

    size_t answered_ = 0; // A's output up to here holds no failure left to answer
    BusBoards boards_;
    std::mt19937 rng_;
    Session *a_, *b_, *c_;
};

} // namespace

TEST(ResetE2E, ThirdBoardsResetFailsAtMostTheCommandItCrossed) {
    constexpr int AT_ONCE = 4;
    const long runs = repeats("RESET_RUNS", 100);
    const long seed = env_number("RESET_SEED", 1);
    const int per_trio = int((runs + AT_ONCE - 1) / AT_ONCE);
    struct Result {
        std::string faults;
        int loop_failures = 0, autotest_failures = 0;
    };
    std::vector<Result> results(AT_ONCE);
    std::vector<std::thread> threads;
    for (int k = 0; k < AT_ONCE; k++)
        threads.emplace_back([&, k] {
            std::string bus = "rs-" + std::to_string(getpid()) + "-" + std::to_string(k);
            Trio trio(bus, unsigned(seed * 1000 + k));
            Result &r = results[k];
            std::string where = "seed " + std::to_string(seed) + ", trio " + std::to_string(k);
            if (!trio.begin()) {
                r.faults = where + ": the boards did not start" + trio.outputs();
                return;
            }
            for (int n = 0; n < per_trio; n++) {
                bool autotest = n % 2 == 1;
                std::string f = trio.run(autotest, n);
                if (f.empty()) continue;
                r.faults += where + ", run " + std::to_string(n) +
                            (autotest ? " (automatic test): " : " (l loop): ") + f +
                            (r.faults.empty() ? trio.outputs() : "") + "\n";
                // A wrong verdict leaves the boards as they would be; a run
                // that did not end leaves them in no known state.
                if (f.back() != ' ') return;
            }
            std::string f = trio.finish();
            if (!f.empty()) r.faults += where + ": " + f + trio.outputs();
            r.loop_failures = trio.loop_failures_;
            r.autotest_failures = trio.autotest_failures_;
        });
    for (auto &t : threads)
        t.join();
    int loop_crossed = 0, autotest_crossed = 0;
    for (auto &r : results) {
        EXPECT_EQ(r.faults, "");
        loop_crossed += r.loop_failures;
        autotest_crossed += r.autotest_failures;
    }
    // How many resets crossed one of B's commands; the rest came between two.
    printf("resets that crossed a command of B: %d in l loops, %d in automatic tests\n",
           loop_crossed, autotest_crossed);
}

// The automatic test stops at its prompt after a failed self-test (an
// injected counter fault) and a third board resets the bus meanwhile: the
// reset crossed no command of either board. The data test that follows
// reports it at its first command and passes; the target fails nothing.
TEST(ResetE2E, ResetWhileTheAutomaticTestWaitsAtItsPromptFailsNothing) {
    std::string bus = "rp-" + std::to_string(getpid());
    Session a({"--bus", bus, "--settle", "0"});
    setup(a, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
    ASSERT_TRUE(a.answer(PROMPT, "t"));
    ASSERT_TRUE(a.expect(TARGET_MODE));
    Session b({"--bus", bus, "--settle", "0", "--fault", "count-bit"});
    ASSERT_TRUE(expect_draining(b, &a, PROMPT));
    Session c({"--bus", bus, "--settle", "0"});
    setup(c, {{"m", "5\n"}}, &a);
    b.send("4");
    ASSERT_TRUE(expect_draining(b, &a, "\nTesting Transfer Counter ................. "));
    ASSERT_TRUE(expect_draining(b, &a, CONTINUE)) << b.output();
    ASSERT_TRUE(expect_draining(c, &a, PROMPT));
    c.send("R");
    ASSERT_TRUE(a.expect(DETECTED)) << a.output();
    size_t from = b.output().size();
    b.send(" ");
    ASSERT_TRUE(expect_draining(b, &a, CONTINUE, 30000)) << b.output(); // the next pass's
    std::string pass = b.output().substr(from);
    // Reported by the test's first command, after its title.
    EXPECT_TRUE(in_order(
        pass, {std::string("\nInitiator Asynchronous test .............. ") + DETECTED + "pass",
               "\nDMA the CDB Test ......................... pass",
               "\nOdd Byte and Misaligned Boundary Test .... pass", "pass"}))
        << pass;
    EXPECT_EQ(count(pass, "FAIL"), 1u) << pass; // the counter test of the next pass
    b.send("q");
    EXPECT_EQ(a.output().find("ERROR"), std::string::npos) << a.output();
    quit(c, &a);
    quit(b, &a, 1); // the injected fault
    a.send("x");
    quit(a);
}
