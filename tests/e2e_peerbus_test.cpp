// Randomized runs of two and three boards on one cable that all use the
// built-in peer at the same time: each board with its own SCSI ID, identify
// message and synchronous agreement, all of them starting a command at once,
// round after round. Healthy hardware gives no failed step: every screen
// must end its command without an error.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/operator.h"

namespace {

// Waits for text from s while the others are read too.
bool expect_reading_all(Session &s, const std::vector<Session *> &all, const std::string &text) {
    long end = ms_now() + 20000;
    while (ms_now() < end) {
        if (s.expect(text, 20)) return true;
        for (Session *o : all)
            if (o != &s) o->drain();
    }
    return false;
}

// A command as its menu keys: an SCSI command code ("e08"), or c or o with a
// direction ("cr", "ow").
void start(Session &s, const std::vector<Session *> &all, const std::string &command) {
    ASSERT_TRUE(expect_reading_all(s, all, PROMPT));
    s.send(command.substr(0, 1));
    if (command[0] == 'e')
        ASSERT_TRUE(s.answer("\n\n ? ", command.substr(1) + "\n"));
    else
        ASSERT_TRUE(s.answer("\nread or write ? ", command.substr(1)));
}

TEST(PeerBusE2E, RandomizedBoardsThatShareThePeerSeeNoFailure) {
    // V16_PEERBUS_RUNS runs from V16_PEERBUS_FIRST (a run is its seed).
    const long first = env_number("V16_PEERBUS_FIRST", 0);
    const long runs = first + env_number("V16_PEERBUS_RUNS", 16);
    const char *commands[] = {"e00", "e03", "e08", "e0a", "e28", "e2a", "cr", "cw", "or", "ow"};
    const char *identifies[] = {"", "80", "c0"};
    const char *ids[] = {"6", "7", "5"};
    for (long run = first; run < runs; run++) {
        std::mt19937 rng(unsigned(run) * 2654435761u + 1);
        const int boards = 2 + int(run % 2);
        const std::string bus = "peerbus-" + std::to_string(getpid()) + "-" + std::to_string(run);
        std::vector<std::unique_ptr<Session>> own;
        std::vector<Session *> all;
        for (int b = 0; b < boards; b++) {
            std::vector<std::string> args = {"--bus", bus};
            if (b == 0) args.insert(args.end(), {"--peer", "2"});
            own.push_back(std::make_unique<Session>(args));
            all.push_back(own.back().get());
        }
        // The peer is on the bus once the first board shows its menu.
        for (long end = ms_now() + 10000;
             all[0]->output().find(PROMPT) == std::string::npos && ms_now() < end;)
            for (Session *s : all)
                s->drain(5);
        // Each board its own ID first (they all start at 6), the last first.
        for (int b = boards - 1; b > 0; b--)
            setup(*all[b], {{"m", std::string(ids[b]) + "\n"}}, all[0]);
        std::string plan = "run " + std::to_string(run) + ":";
        for (int b = 0; b < boards; b++) {
            Session &s = *all[b];
            const char *identify = identifies[rng() % 3];
            unsigned offset = rng() % 2 ? 1 + rng() % 15 : 0;
            plan += std::string(" board ") + ids[b] + " identify '" + identify + "' offset " +
                    std::to_string(offset) + ";";
            if (*identify) select_with_atn(s, identify, all[(b + 1) % boards]);
            if (offset) {
                setup(s, {{"o", std::to_string(offset) + "\n"}}, all[(b + 1) % boards]);
                scsi_command(s, "50", all[(b + 1) % boards]);
                ASSERT_NE(s.screen().find("Offset: " + std::to_string(offset)), std::string::npos)
                    << plan << "\n"
                    << s.output() << "\n--- stderr:\n"
                    << s.stderr_text();
            }
        }
        SCOPED_TRACE(plan);
        for (int round = 0; round < 6; round++) {
            std::vector<std::string> now;
            for (int b = 0; b < boards; b++) {
                now.push_back(commands[rng() % (sizeof commands / sizeof commands[0])]);
                start(*all[b], all, now.back());
            }
            for (int b = 0; b < boards; b++) {
                Session &s = *all[b];
                ASSERT_TRUE(expect_reading_all(s, all, PAUSE))
                    << "round " << round << " board " << ids[b] << " " << now[b] << "\n"
                    << s.output().substr(s.output().size() > 3000 ? s.output().size() - 3000 : 0);
                std::string screen = s.screen();
                EXPECT_EQ(screen.find("ERROR"), std::string::npos)
                    << "round " << round << " board " << ids[b] << " " << now[b] << "\n"
                    << screen;
                EXPECT_EQ(screen.find("Timeout"), std::string::npos)
                    << "round " << round << " board " << ids[b] << " " << now[b] << "\n"
                    << screen;
            }
            for (Session *s : all)
                s->send(" ");
        }
        for (int b = boards - 1; b >= 0; b--)
            quit(*all[b], all[(b + 1) % boards]);
    }
}

} // namespace
