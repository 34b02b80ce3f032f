// Block sizes: every size the setup menu accepts works in every command and
// in the automatic test, and the built-in peer keeps every block written,
// also for programs that share its bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/session.h"

namespace {

const char PROMPT[] = "\n\n ? ";
const char PAUSE[] = "\nhit any key to return to main menu";
const char GOOD_END[] = "\nStatus and Message ... good\nDisconnected\n";
const char REASK[] = "\n New Block Size in decimal (10-4094, even) ? ";

// Failures in a stretch of output, leaving out a step that a key ended.
int failures(const std::string &text) {
    const std::string key = "ERROR!\n\nKeyboard hit while waiting for interrupt";
    int n = 0;
    for (size_t at = text.find("ERROR"); at != std::string::npos; at = text.find("ERROR", at + 1))
        if (text.compare(at, key.size(), key) != 0) n++;
    for (const char *f : {"FAIL", "failed", "Timeout"})
        for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1))
            n++;
    return n;
}

// Runs a command of the main menu (its key, then its answer if it asks
// something) and waits for the pause after it; returns what it printed.
std::string run(Session &s, const std::string &key, const std::string &answer) {
    EXPECT_TRUE(s.expect(PROMPT));
    size_t from = s.output().size();
    s.send(key);
    if (!answer.empty()) {
        EXPECT_TRUE(s.answer("? ", answer));
    }
    EXPECT_TRUE(s.expect(PAUSE)) << key << answer << "\n" << s.output().substr(from);
    s.send(" ");
    return s.output().substr(from);
}

void fill(Session &s, const char *kind, const char *start) {
    ASSERT_TRUE(s.expect(PROMPT));
    s.send(kind);
    ASSERT_TRUE(s.answer("? ", std::string(start) + "\n"));
}

struct SizeCase {
    int size;
    bool accepted;
};

TEST(BlockSize, EveryAcceptedSizeWorksEverywhereAndTheOthersAreAskedAgain) {
    const SizeCase cases[] = {{8, false},    {9, false},   {10, true},    {11, false},
                              {12, true},    {511, false}, {512, true},   {4092, true},
                              {4093, false}, {4094, true}, {4095, false}, {4096, false}};
    for (const SizeCase &c : cases) {
        const std::string size = std::to_string(c.size);
        SCOPED_TRACE(size);
        // The peer takes only sizes the setup can match; a refused size is
        // tried against the default peer.
        Session s(c.accepted ? std::vector<std::string>{"--peer", "2:" + size, "--settle", "0"}
                             : std::vector<std::string>{"--settle", "0"});
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("s");
        ASSERT_TRUE(s.answer("\n\n ? ", "b"));
        ASSERT_TRUE(s.answer("\n New Block Size in decimal ? ", size + "\n"));
        if (!c.accepted) {
            ASSERT_TRUE(s.answer(REASK, "512\n")) << s.output();
            ASSERT_TRUE(s.expect("\n  b - block size ......................... 0200"));
            ASSERT_TRUE(s.answer("\n\n ? ", "q"));
            ASSERT_TRUE(s.answer(PROMPT, "q"));
            EXPECT_EQ(s.wait_exit(), 0);
            continue;
        }
        char shown[8];
        snprintf(shown, sizeof shown, "%04X", unsigned(c.size));
        ASSERT_TRUE(s.expect(std::string("\n  b - block size ......................... ") + shown));
        EXPECT_EQ(s.output().find(REASK), std::string::npos);
        s.send("q");

        fill(s, "i", "21");
        std::string out = run(s, "e", "0a\n");
        EXPECT_TRUE(in_order(out, {"\nData Out ... complete", GOOD_END})) << out;
        fill(s, "d", "ff");
        out = run(s, "e", "08\n");
        EXPECT_TRUE(in_order(out, {"\nData In ... complete", GOOD_END})) << out;
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("b"); // the block came back as written
        std::string first = "\n\n\n";
        for (int k = 0; k < 10 && k < c.size; k++) {
            char b[8];
            snprintf(b, sizeof b, "%02X  ", 0x21 + k);
            first += b;
        }
        ASSERT_TRUE(s.expect(first)) << s.output();
        s.send("q");
        for (const char *rw : {"w", "r"}) {
            out = run(s, "c", rw);
            EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
            EXPECT_EQ(failures(out), 0) << out;
            out = run(s, "o", rw);
            EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
            EXPECT_EQ(failures(out), 0) << out;
        }
        // The negotiation runs its padded Test Unit Ready on the count the
        // odd-byte transfer left.
        out = run(s, "e", "50\n");
        EXPECT_NE(out.find("\n  Period: 200nS   Offset: 0"), std::string::npos) << out;
        EXPECT_EQ(failures(out), 0) << out;

        // Synchronous transfers: a block written and read back by the
        // odd-byte transfer, whose read then takes its synchronous path.
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("s");
        ASSERT_TRUE(s.answer("\n\n ? ", "o"));
        ASSERT_TRUE(s.answer("? ", "15\n"));
        ASSERT_TRUE(s.answer("\n\n ? ", "q"));
        out = run(s, "e", "50\n");
        EXPECT_NE(out.find("\n  Period: 200nS   Offset: 15"), std::string::npos) << out;
        fill(s, "i", "40");
        out = run(s, "o", "w");
        EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
        EXPECT_EQ(failures(out), 0) << out;
        fill(s, "d", "ff");
        out = run(s, "o", "r");
        EXPECT_TRUE(in_order(out, {"\n\nspecial Synchronous case", "\nData In ... complete, DMA ",
                                   "\nData In ... complete, last byte = ", GOOD_END}))
            << out;
        EXPECT_EQ(failures(out), 0) << out;
        // Offset 0 keeps its byte (through the alignment register); the block
        // is back from offset 1 on.
        ASSERT_TRUE(s.expect(PROMPT));
        s.send("b");
        std::string back = "\n\n\nFF  ";
        for (int k = 1; k < 10; k++) {
            char b[8];
            snprintf(b, sizeof b, "%02X  ", 0x40 + k);
            back += b;
        }
        ASSERT_TRUE(s.expect(back)) << s.output().substr(s.output().size() - 2000);
        s.send("q");

        // The loop, for a moment.
        ASSERT_TRUE(s.expect(PROMPT));
        size_t from = s.output().size();
        s.send("l");
        ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
        struct timespec moment = {0, 50000000};
        nanosleep(&moment, nullptr);
        s.send("x");
        ASSERT_TRUE(s.answer(PAUSE, " "));
        out = s.output().substr(from);
        EXPECT_NE(out.find(GOOD_END), std::string::npos);
        EXPECT_EQ(failures(out), 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);

        // Three passes of the automatic test.
        ASSERT_TRUE(s.answer(PROMPT, "4"));
        from = s.output().size();
        ASSERT_TRUE(s.expect("\n\npass count      =            3 d", 20000)) << s.output();
        out = s.output().substr(from);
        EXPECT_EQ(failures(out), 0) << out;
        EXPECT_TRUE(in_order(out, {"\nOdd Byte and Misaligned Boundary Test .... pass", "pass",
                                   "\nOdd Byte and Misaligned Boundary Test .... pass", "pass",
                                   "\nOdd Byte and Misaligned Boundary Test .... pass", "pass"}))
            << out;
        s.kill_now(); // the end of the run is not what this test is about
    }
}

// Blocks written through the built-in peer of one program are read back by
// another program on the same bus: the store is the bus's, not a program's.
TEST(BlockSize, PeerStoreIsSharedByTheProgramsOnItsBus) {
    const std::string bus = "peerstore-" + std::to_string(getpid());
    {
        Session a({"--bus", bus, "--peer", "3", "--settle", "0"});
        Session b({"--bus", bus, "--settle", "0"});
        for (Session *s : {&a, &b}) {
            ASSERT_TRUE(s->expect(PROMPT));
            s->send("s");
            ASSERT_TRUE(s->answer("\n\n ? ", "t"));
            ASSERT_TRUE(s->answer("? ", "3\n"));
            ASSERT_TRUE(s->answer("\n\n ? ", "q"));
        }
        fill(b, "i", "4c");
        std::string out = run(b, "e", "0a\n");
        EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
        fill(a, "d", "ff");
        out = run(a, "e", "08\n");
        EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
        ASSERT_TRUE(a.expect(PROMPT));
        a.send("b");
        ASSERT_TRUE(a.expect("\n\n\n4C  4D  4E  4F  50  51  ")) << a.output();
        a.send("q");
        for (Session *s : {&a, &b}) {
            ASSERT_TRUE(s->answer(PROMPT, "q"));
            EXPECT_EQ(s->wait_exit(), 0);
        }
    }
    shm_unlink(("/v16test-" + std::to_string(getuid()) + "-" + bus).c_str());
}

} // namespace
