// A third board's bus reset that lands between two commands of B's l loop,
// on purpose: A in target mode, B looping against it, C idle. The test stops
// B's program (SIGSTOP) at random moments until the bus object shows the
// bus free and B's controller between two commands, has C reset the bus,
// waits until A has reported the reset, and lets B go on. B reports the
// reset at its next command and goes on looping; neither board fails.
//
// B's controller is modelled in the shared bus object and run forward by
// whichever program touches the hardware, so a stopped B does not stop its
// chip: a selection B had written would go on without it, and the reset
// would cross it (B could then fail it, and its recovery A's command).
// The stop is therefore taken only where the object shows that B's next
// selection has not been set up: no interrupt pending, nothing in progress
// or waited for, the FIFO empty and the last command written the previous
// command's message accepted (a selection's set-up starts with a FIFO
// flush), and A's controller armed for the next selection (not holding a
// command it disconnected). From there on B's program judges a reset up to the moment it
// writes its selection command, so no outcome but the one above is allowed.
//
// RESET_BETWEEN_RUNS resets (default 8), RESET_SEED the seed; a failure
// names both.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/sim.h"
#include "tests/support/bus_boards.h"
#include "tests/support/operator.h"

namespace {

const char DETECTED[] = "\n SCSI Reset Detected";
const char TARGET_FAILED[] = "\n\nhit any key to continue";

// Three boards on one bus and a view of the bus object they share.
class ResetBetweenE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = &boards_.start({"--stats"});
        b_ = &boards_.start({"--stats"});
        c_ = &boards_.start({});
        setup(*a_, {{"m", "2\n"}, {"t", "6\n"}, {"d", "n"}});
        ASSERT_TRUE(a_->answer(PROMPT, "t"));
        ASSERT_TRUE(a_->expect(TARGET_MODE));
        setup(*c_, {{"m", "5\n"}}, a_);
        ASSERT_TRUE(expect_draining(*b_, a_, PROMPT));
        std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + boards_.bus();
        fd_ = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0) << strerror(errno);
        void *p = mmap(nullptr, sizeof(Sim), PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(p, MAP_FAILED);
        sim_ = static_cast<const Sim *>(p);
    }
    void TearDown() override {
        if (b_stopped_) kill(b_->pid(), SIGCONT);
        if (sim_) munmap(const_cast<Sim *>(sim_), sizeof(Sim));
        if (fd_ >= 0) close(fd_);
    }

    void pump(int ms) { boards_.pump(ms); }
    bool wait(Session &s, const std::string &text, size_t from) {
        return boards_.wait(s, text, from);
    }

    // Stops B's program; false if it ended instead.
    bool stop_b() {
        kill(b_->pid(), SIGSTOP);
        siginfo_t info{};
        if (waitid(P_PID, id_t(b_->pid()), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return false;
        b_stopped_ = info.si_code == CLD_STOPPED;
        return b_stopped_;
    }
    void continue_b() {
        kill(b_->pid(), SIGCONT);
        b_stopped_ = false;
    }

    // The chip of the board `s` runs, if it has one on the bus.
    const Chip *chip_of(const Session &s) const {
        for (const Slot &sl : sim_->slot)
            if (sl.kind == SLOT_BOARD && sl.owner == s.pid()) return &sl.chip;
        return nullptr;
    }

    // With B stopped: the bus is free, B's next command has not begun, and
    // A waits for a selection. A bus free alone is not enough: a command
    // that A has disconnected is still under way (B waits for A's
    // reselection), and a reset crosses it.
    bool b_between_commands() const {
        const Sim &s = *sim_;
        if (__atomic_load_n(&s.lock_owner, __ATOMIC_ACQUIRE) == b_->pid()) return false;
        if (s.bus.busy || s.bus.sel_held || s.waiting) return false;
        const Chip *b = chip_of(*b_), *a = chip_of(*a_);
        if (!b || !a) return false;
        bool a_armed = a->sel_enabled && a->cmd_reg == CMD_ENABLE_SEL && a->act == CA_NONE;
        return a_armed && !b->int_pending && b->held_n == 0 && b->act == CA_NONE &&
               !b->pending_sel && b->fifo_n == 0 && b->cmd_reg == CMD_MSG_ACCEPTED;
    }

    std::string outputs() const {
        auto tail = [](const Session &s) {
            std::string o = s.output();
            return o.substr(o.size() > 3000 ? o.size() - 3000 : 0);
        };
        return "\n--- A:\n" + tail(*a_) + "\n--- B:\n" + tail(*b_) + "\n--- C:\n" + tail(*c_);
    }

    // RESET_BETWEEN_RUNS times (seeded by RESET_SEED) a reset between two of
    // B's commands, once B's run has started.
    void resets_between_commands(const char *failed) {
        const long runs = env_number("RESET_BETWEEN_RUNS", 8);
        const long seed = env_number("RESET_SEED", 1);
        std::mt19937 rng{unsigned(seed)};
        pump(50);
        for (long n = 0; n < runs && !HasFailure(); n++)
            reset_between_commands("seed " + std::to_string(seed) + ", reset " + std::to_string(n),
                                   rng, failed);
    }

    // Stops B between two of its commands, has C reset the bus, lets B go
    // on: B's next command reports the reset and neither board fails. `failed`
    // is what B prints when something does.
    void reset_between_commands(const std::string &run, std::mt19937 &rng, const char *failed) {
        // Between two commands of the automatic test's sweep is a moment in a
        // few thousand; give up only after seconds of trying.
        std::uniform_int_distribution<int> gap_us(0, 200);
        bool between = false;
        for (long end = ms_now() + 20000; !between && ms_now() < end;) {
            pump(0);
            usleep(useconds_t(gap_us(rng)));
            ASSERT_TRUE(stop_b()) << run << ": B ended" << outputs();
            between = b_between_commands();
            if (!between) continue_b();
        }
        ASSERT_TRUE(between) << run << ": B never stopped between two commands" << outputs();

        const size_t a0 = a_->raw().size(), b0 = b_->raw().size();
        const size_t c0 = c_->raw().size();
        c_->send("R");
        ASSERT_TRUE(wait(*a_, DETECTED, a0)) << run << ": A saw no reset" << outputs();
        ASSERT_TRUE(wait(*c_, PROMPT, c0)) << run << outputs();
        continue_b();
        long end = ms_now() + 10000;
        while (!has(*b_, DETECTED, b0) && !has(*b_, failed, b0) && ms_now() < end)
            pump(1);
        pump(30); // B goes on
        const size_t b_end = b_->raw().size();
        auto in_b_run = [&](const char *piece) {
            size_t at = b_->raw().find(piece, b0);
            return at != std::string::npos && at < b_end;
        };
        EXPECT_TRUE(in_b_run(DETECTED)) << run << ": B did not report the reset" << outputs();
        EXPECT_FALSE(in_b_run(failed)) << run << ": B failed" << outputs();
        EXPECT_FALSE(has(*a_, TARGET_FAILED, a0))
            << run << ": A failed a command the reset did not cross" << outputs();
    }

    // Boards still running (the automatic test's) are killed at the end.
    BusBoards boards_{"rb-" + std::to_string(getpid())};
    Session *a_, *b_, *c_;
    int fd_ = -1;
    const Sim *sim_ = nullptr;
    bool b_stopped_ = false;
};

} // namespace

TEST_F(ResetBetweenE2E, ThirdBoardsResetBetweenTwoLoopCommandsFailsNothing) {
    b_->send("l");
    ASSERT_TRUE(wait(*b_, "\nenter read or write ? ", 0));
    b_->send("r");
    resets_between_commands("ERROR");
    if (HasFailure()) return;

    // B's loop stops at a key; nobody failed anything.
    const size_t b1 = b_->raw().size();
    b_->send("k");
    ASSERT_TRUE(wait(*b_, PAUSE, b1)) << outputs();
    b_->send(" ");
    ASSERT_TRUE(wait(*b_, PROMPT, b1)) << outputs();
    EXPECT_FALSE(has(*a_, "ERROR", 0)) << outputs();
    quit(*b_, a_);
    quit(*c_, a_);
    a_->send("x");
    quit(*a_);
}

// The same inside the automatic test, which runs pass after pass: B is
// stopped between two of its commands (a negotiation, a write or a read of
// the synchronous sweep, say). The test's next command reports the reset,
// the reset has ended the agreement on both boards, and every test passes.
// A key would end the test as a failed step, so the boards are ended by
// killing them.
TEST_F(ResetBetweenE2E, ThirdBoardsResetBetweenTwoCommandsOfTheAutomaticTestFailsNothing) {
    b_->send("4");
    ASSERT_TRUE(wait(*b_, "70V16 Automatic Test", 0));
    resets_between_commands("FAIL");
    EXPECT_FALSE(has(*b_, CONTINUE, 0)) << outputs();
    EXPECT_FALSE(has(*a_, "ERROR", 0)) << outputs();
}
