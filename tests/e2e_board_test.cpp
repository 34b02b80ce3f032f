// The simulated board in sequences a user meets after leaving target mode by
// a key: the controller is then still enabled for selection and reselection
// when the built-in peer reselects it, and every later command must work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/support/operator.h"

namespace {

const char PASS_COUNT[] = "\n\npass count      = ";

std::string pass_count_line(unsigned n) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%12u d", PASS_COUNT, n);
    return buf;
}

void leave_target_mode_by_a_key(Session &s) {
    ASSERT_TRUE(s.answer(PROMPT, "t"));
    ASSERT_TRUE(s.expect(TARGET_MODE));
    s.send("x");
}

// Waits for the automatic test's tenth pass to start; false at the first
// failure it reports (the run then waits at its prompt) or on time-out.
bool tenth_pass_or_failure(Session &s) {
    long end = ms_now() + 30000;
    while (ms_now() < end) {
        std::string rest = s.since_mark();
        if (rest.find("FAIL") != std::string::npos || rest.find("ERROR") != std::string::npos)
            return false;
        if (rest.find(pass_count_line(10)) != std::string::npos) return true;
        s.drain(20);
    }
    return false;
}

// Runs c or o with a direction and returns the screen after it.
std::string menu_transfer(Session &s, const char *key, const char *rw) {
    EXPECT_TRUE(s.answer(PROMPT, key));
    EXPECT_TRUE(s.answer("\nread or write ? ", rw));
    EXPECT_TRUE(s.expect(PAUSE)) << key << rw << "\n" << s.output();
    std::string screen = s.screen();
    s.send(" ");
    return screen;
}

TEST(BoardE2E, CommandsAfterTargetModeLeftByAKey) {
    for (const char *identify : {"", "c0", "80"}) {
        SCOPED_TRACE(*identify ? std::string("identify ") + identify : "without ATN");
        Session s;
        leave_target_mode_by_a_key(s);
        if (*identify) select_with_atn(s, identify);
        for (const char *code : {"08", "0a", "08", "00"}) {
            scsi_command(s, code);
            EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << code << "\n" << s.screen();
            EXPECT_EQ(s.screen().find("ERROR"), std::string::npos) << code << "\n" << s.screen();
        }
        for (const char *key : {"c", "o"}) {
            for (const char *rw : {"w", "r"}) {
                std::string screen = menu_transfer(s, key, rw);
                EXPECT_NE(screen.find(GOOD_END), std::string::npos) << key << rw << "\n" << screen;
                EXPECT_EQ(screen.find("ERROR"), std::string::npos) << key << rw << "\n" << screen;
            }
        }
        // Ten passes of the automatic test without a failure.
        ASSERT_TRUE(s.answer(PROMPT, "4"));
        ASSERT_TRUE(tenth_pass_or_failure(s)) << s.output().substr(s.output().size() - 3000);
        std::string out = s.output();
        size_t from = out.find(pass_count_line(0));
        ASSERT_NE(from, std::string::npos);
        std::string passes = out.substr(from);
        EXPECT_EQ(passes.find("FAIL"), std::string::npos) << passes.substr(0, 4000);
        EXPECT_EQ(passes.find("ERROR"), std::string::npos) << passes.substr(0, 4000);
        s.kill_now();
    }
}

// Commands a board's --stats report counts in a direction ("data in").
unsigned long stats_commands(const std::string &err, const std::string &dir) {
    size_t at = err.find("  " + dir + " ");
    if (at == std::string::npos) return 0;
    return strtoul(err.c_str() + at + 2 + dir.size(), nullptr, 10);
}

// Two boards on one cable and the built-in peer contend for the bus without
// pause: each board loops on reads with disconnection, so that selections of
// one board meet the peer's reselections of the other. Arbitration sorts
// them out; neither board sees a failed step.
TEST(BoardE2E, TwoBoardsAndThePeerShareTheBus) {
    const std::string bus = "arb-" + std::to_string(getpid());
    {
        Session a({"--bus", bus, "--peer", "2", "--stats"});
        Session b({"--bus", bus, "--stats"});
        setup(b, {{"m", "7\n"}, {"d", "n"}}, &a);
        setup(a, {{"d", "n"}}, &b);
        select_with_atn(a, "c0", &b);
        select_with_atn(b, "c0", &a);
        for (Session *s : {&a, &b}) {
            Session *other = s == &a ? &b : &a;
            ASSERT_TRUE(expect_draining(*s, other, PROMPT));
            s->send("l");
            ASSERT_TRUE(s->answer("\nenter read or write ? ", s == &a ? "r" : "w"));
        }
        long end = ms_now() + 500;
        while (ms_now() < end) {
            a.drain(10);
            b.drain(10);
        }
        // Until a key stops a loop (its recovery resets the bus, which the
        // other board then reports), no step fails.
        for (Session *s : {&a, &b}) {
            std::string out = s->output();
            EXPECT_EQ(out.find("ERROR"), std::string::npos)
                << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
            EXPECT_EQ(out.find(PAUSE, out.find("enter read or write")), std::string::npos)
                << "the loop still runs";
        }
        a.send("x");
        b.send("x");
        for (Session *s : {&a, &b}) {
            Session *other = s == &a ? &b : &a;
            ASSERT_TRUE(expect_draining(*s, other, PAUSE)) << s->output();
            s->send(" ");
        }
        quit(a, &b);
        quit(b);
        unsigned long reads = stats_commands(a.stderr_text(), "data in");
        unsigned long writes = stats_commands(b.stderr_text(), "data out");
        EXPECT_GE(reads, 20u) << a.stderr_text();
        EXPECT_GE(writes, 20u) << b.stderr_text();
    }
    remove_bus(bus);
}

// Two boards on one cable use the built-in peer, one at a synchronous
// offset it agreed with it and the other asynchronous, then the other way
// round: an agreement is between the peer and one board, so each board's
// commands move their data as that board agreed, in any order.
TEST(BoardE2E, TwoBoardsKeepTheirOwnAgreementsWithThePeer) {
    const std::string bus = "agree-" + std::to_string(getpid());
    {
        Session a({"--bus", bus, "--peer", "2"});
        Session b({"--bus", bus});
        setup(b, {{"m", "7\n"}}, &a);
        setup(a, {{"o", "8\n"}}, &b);
        scsi_command(a, "50", &b);
        EXPECT_NE(a.screen().find("Offset: 8"), std::string::npos) << a.screen();
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round ? "both synchronous" : "b asynchronous");
            for (const char *code : {"08", "0a", "28", "2a"}) {
                for (Session *s : {&b, &a}) {
                    Session *other = s == &a ? &b : &a;
                    scsi_command(*s, code, other);
                    EXPECT_NE(s->screen().find(GOOD_END), std::string::npos) << code << "\n"
                                                                             << s->screen();
                }
            }
            if (round == 0) {
                setup(b, {{"o", "15\n"}}, &a);
                scsi_command(b, "50", &a);
                EXPECT_NE(b.screen().find("Offset: 15"), std::string::npos) << b.screen();
            }
        }
        quit(a, &b);
        quit(b);
    }
}

} // namespace
