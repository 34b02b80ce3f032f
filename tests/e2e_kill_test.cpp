// Two programs on one shared bus, one of them killed with SIGKILL at a random
// moment of their traffic: the survivor reports what it met (a time-out, a
// disconnect, an error) and is back at its menu (the longest time that took
// is printed: within a second on an idle machine), a fresh
// program on the same bus name then works with it, and once all are gone
// nothing is left in the shared-memory folder.
//
// The moments come from a seeded generator: KILL_TRIALS=N runs N trials
// (20 by default), KILL_SEED=K starts at seed K (scripts/fuzz.sh sets both).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim.h"
#include "tests/support/operator.h"

namespace {

const char TARGET_FAILED[] = "\n\nhit any key to continue";

class Kill : public ::testing::Test {
  protected:
    std::unique_ptr<Session> board(const std::string &bus) {
        return std::make_unique<Session>(std::vector<std::string>{"--bus", bus});
    }
    // A board in target mode at ID 2 that reselects ID 6, with no trace.
    std::unique_ptr<Session> target(const std::string &bus, Session *other) {
        auto t = board(bus);
        setup(*t, {{"t", "6\n"}, {"m", "2\n"}, {"d", "n"}}, other);
        EXPECT_TRUE(expect_draining(*t, other, PROMPT));
        t->send("t");
        EXPECT_TRUE(expect_draining(*t, other, TARGET_MODE));
        return t;
    }
    // A board at ID 6 that traces its steps when `detail`.
    std::unique_ptr<Session> initiator(const std::string &bus, Session *other, bool detail) {
        auto in = board(bus);
        if (!detail) setup(*in, {{"d", "n"}}, other);
        return in;
    }
    static void kill_now(Session &s) {
        s.kill_now();
        EXPECT_EQ(s.wait_exit(), 128 + SIGKILL);
    }
    static void leave(Session &s, Session *other = nullptr) {
        ASSERT_TRUE(expect_draining(s, other, PROMPT)) << s.output();
        s.send("q");
        int status = s.wait_exit();
        EXPECT_TRUE(status == 0 || status == 1) << status;
    }
};

// The part of the output after the loop was started.
std::string since(const Session &s, const std::string &from) {
    std::string out = s.output();
    size_t at = out.rfind(from);
    return at == std::string::npos ? out : out.substr(at);
}

// Removes a bus object file when it goes out of scope.
struct RemoveAtEnd {
    std::string file;
    ~RemoveAtEnd() { unlink(file.c_str()); }
};

// Whether a process still owns a slot of the bus object in `file`.
bool owns_a_slot(const std::string &file, pid_t pid) {
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    void *p = mmap(nullptr, sizeof(Sim), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    const Sim *s = static_cast<const Sim *>(p);
    bool owns = false;
    for (auto &sl : s->slot)
        owns |= sl.kind != SLOT_FREE && sl.owner == pid;
    munmap(p, sizeof(Sim));
    return owns;
}

TEST_F(Kill, EitherSideKilledAtRandomMomentsOfTraffic) {
    long slowest_ms = 0;
    long trials = env_number("KILL_TRIALS", 20);
    long first = env_number("KILL_SEED", 1);
    for (long seed = first; seed < first + trials; seed++) {
        std::mt19937 rng{unsigned(seed)};
        bool kill_target = rng() % 2 == 0;
        bool write = rng() % 2 == 0;
        int delay_us = int(rng() % 30000);
        std::string bus = "kill-" + std::to_string(getpid()) + "-" + std::to_string(seed);
        std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + bus;
        RemoveAtEnd cleanup{file}; // even when a trial fails half-way
        SCOPED_TRACE("seed " + std::to_string(seed) + (kill_target ? ": target" : ": initiator") +
                     " killed, " + (write ? "writes" : "reads") + " after " +
                     std::to_string(delay_us) + " us");
        {
            auto t = target(bus, nullptr);
            auto in = initiator(bus, t.get(), false);
            ASSERT_TRUE(expect_draining(*in, t.get(), PROMPT));
            in->send("l");
            ASSERT_TRUE(in->answer("\nenter read or write ? ", write ? "w" : "r"));
            ASSERT_TRUE(expect_draining(*t, in.get(), iocount_line(1))) << t->output();
            usleep(useconds_t(delay_us));
            if (kill_target) {
                kill_now(*t);
                long killed = ms_now();
                // The loop meets the dead target at once: its step fails or
                // its next selection times out, and the pause follows. How
                // soon is a figure (slowest_ms), not a test: a loaded machine
                // may take longer than the second it takes at most when idle.
                ASSERT_TRUE(in->expect(PAUSE)) << since(*in, "enter read or write");
                slowest_ms = std::max(slowest_ms, ms_now() - killed);
                std::string report = since(*in, "enter read or write");
                EXPECT_TRUE(report.find("ERROR") != std::string::npos ||
                            report.find("Timeout") != std::string::npos ||
                            report.find("Disconnected") != std::string::npos)
                    << report;
                in->send(" ");
                ASSERT_TRUE(in->expect("DMA start address")) << "back at the menu";
                auto fresh = target(bus, in.get());
                scsi_command(*in, "00", fresh.get());
                EXPECT_NE(in->screen().find("\nTest Unit Ready Command\n\nhit any key"),
                          std::string::npos)
                    << "good, so untraced\n"
                    << in->screen();
                ASSERT_TRUE(expect_draining(*fresh, in.get(), iocount_line(1)));
                leave(*in, fresh.get());
                fresh->send("x");
                leave(*fresh);
            } else {
                pid_t dead = in->pid();
                kill_now(*in);
                long killed = ms_now();
                // Killed between commands, the initiator leaves the target
                // waiting for the next selection; killed inside one, it
                // leaves the target at a step that fails, once the target
                // has seen the initiator gone (freed its slot on the bus).
                while (owns_a_slot(file, dead) && ms_now() - killed < 10000)
                    t->drain(5);
                EXPECT_FALSE(owns_a_slot(file, dead)) << "the target never saw the initiator go";
                bool failed = t->expect(TARGET_FAILED, 500);
                if (failed) {
                    slowest_ms = std::max(slowest_ms, ms_now() - killed);
                    t->send(" ");
                    ASSERT_TRUE(t->expect(PROMPT)) << "back at the menu";
                    t->send("t");
                    ASSERT_TRUE(t->expect(TARGET_MODE));
                }
                auto fresh = initiator(bus, t.get(), true);
                size_t before = t->output().size();
                scsi_command(*fresh, "00", t.get());
                EXPECT_NE(fresh->screen().find(GOOD_END), std::string::npos) << fresh->screen();
                // The target has counted the command before a key ends it.
                for (long end = ms_now() + 10000;
                     t->output().find("number IO's", before) == std::string::npos &&
                     ms_now() < end;)
                    t->drain(20);
                leave(*fresh, t.get());
                t->send("x");
                leave(*t);
            }
        }
        struct stat st;
        EXPECT_NE(lstat(file.c_str(), &st), 0) << "the bus object was left behind";
        if (HasFatalFailure()) return;
    }
    printf("longest time from a kill to the survivor's report: %ld ms\n", slowest_ms);
    RecordProperty("slowest_ms", int(slowest_ms));
}

// Signals repeated during the way out (a second SIGTERM, SIGINT, a SIGPIPE
// sent from outside), each at a seeded moment just after the first signal,
// while the board is in its l loop with the statistics to print: the board
// dies of the first signal and its place on the bus is free, however the
// later ones cut the exit path short; the other board stays, and once it
// has gone nothing is left.
TEST_F(Kill, SignalsRepeatedDuringTheWayOutStillLeaveTheBus) {
    long trials = env_number("KILL_TRIALS", 20);
    long first = env_number("KILL_SEED", 1);
    std::string bus = "again-" + std::to_string(getpid());
    std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + bus;
    RemoveAtEnd cleanup{file};
    auto stays = board(bus);
    ASSERT_TRUE(stays->expect(PROMPT));
    const int again[] = {SIGTERM, SIGINT, SIGPIPE, SIGHUP};
    for (long seed = first; seed - first < trials; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng{unsigned(seed)};
        Session s({"--bus", bus, "--peer", "3", "--stats"});
        ASSERT_TRUE(s.answer(PROMPT, "l"));
        ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
        usleep(20000 + rng() % 30000);
        kill(s.pid(), SIGTERM);
        usleep(rng() % 2000);
        for (int k = 0, n = 1 + int(rng() % 3); k < n; k++)
            kill(s.pid(), again[rng() % 4]);
        EXPECT_EQ(s.wait_exit(), 128 + SIGTERM);
        EXPECT_FALSE(owns_a_slot(file, s.pid())) << "the signalled board left the bus";
        EXPECT_EQ(s.stderr_text().find("Sanitizer"), std::string::npos) << s.stderr_text();
        stays->drain();
    }
    stays->send("q");
    EXPECT_EQ(stays->wait_exit(), 0);
    struct stat st;
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "the bus was left behind";
}

} // namespace
