// Warnings given at start-up reach the operator: on standard error, and on
// the screen once the first menu is drawn (its clear would wipe them
// otherwise).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tests/support/session.h"

namespace {

const char PROMPT[] = "\n\n ? ";

// The screen's top line, written at the prompt with the cursor saved and
// restored.
std::string on_top_line(const std::string &text) {
    return "\x1b"
           "7\x1b[1;1H" +
           text +
           "\x1b"
           "8";
}

TEST(StartUpWarning, BuiltInPeerAtTheBoardsOwnIdIsOnTheFirstScreen) {
    const std::string warning = "v16test: SCSI ID 6 is the built-in peer's ID too";
    Session s({"--peer", "6"});
    ASSERT_TRUE(s.expect(PROMPT));
    ASSERT_TRUE(s.expect(on_top_line(warning))) << s.output();
    s.drain(50);
    EXPECT_NE(s.stderr_text().find(warning), std::string::npos) << s.stderr_text();
    // Shown once: the next menu is the menu alone.
    s.send("j");
    ASSERT_TRUE(s.expect(PROMPT));
    s.drain(50);
    EXPECT_EQ(s.screen().find(warning), std::string::npos) << s.screen();
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(StartUpWarning, DoubledIdOnASharedBusIsOnTheSecondBoardsFirstScreen) {
    const std::string bus = "warn-" + std::to_string(getpid());
    {
        Session a({"--bus", bus});
        ASSERT_TRUE(a.expect(PROMPT));
        Session b({"--bus", bus});
        ASSERT_TRUE(b.expect(PROMPT));
        const std::string warning =
            "v16test: SCSI ID 6 is used by another device on bus '" + bus + "' too";
        ASSERT_TRUE(b.expect(on_top_line(warning))) << b.output();
        EXPECT_EQ(a.output().find(warning), std::string::npos) << "the first board was alone";
        for (Session *s : {&a, &b}) {
            s->send("q");
            EXPECT_EQ(s->wait_exit(), 0);
        }
    }
    shm_unlink(("/v16test-" + std::to_string(getuid()) + "-" + bus).c_str());
}

} // namespace
