/*
 * Plays the operator in end-to-end tests: each menu chore first waits for the main menu's prompt,
 * then sends keys as each question appears. The wait for the prompt, and the one for the pause in
 * scsi_command, also read the second session; the questions in between are answered through
 * Session::answer, which reads s alone. An ASSERT that fails returns from the helper only, so the
 * calling test goes on unless it checks for a fatal failure itself.
 */
#include "tests/support/operator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

bool expect_draining(Session &s, Session *other, const std::string &text, int timeout_ms) {
    if (!other) return s.expect(text, timeout_ms);
    long end = ms_now() + timeout_ms;
    // Short slices of 20 ms let other be read in between. A slice that times out leaves the
    // position in s unchanged, so a text that arrives in pieces is still found by a later slice.
    while (ms_now() < end) {
        if (s.expect(text, 20)) return true;
        other->drain();
    }
    return false;
}

void setup(Session &s, const std::vector<std::pair<std::string, std::string>> &items,
           Session *other) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send("s");
    for (auto &it : items) {
        ASSERT_TRUE(s.answer("\n\n ? ", it.first));
        ASSERT_TRUE(s.answer("?", it.second)) << it.first;
    }
    ASSERT_TRUE(s.answer("\n\n ? ", "q"));
}

void select_with_atn(Session &s, const std::string &identify, Session *other) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send("s");
    ASSERT_TRUE(s.answer("\n\n ? ", "a"));
    ASSERT_TRUE(s.answer("\n Select with Attention  (y/n) ?", "y"));
    ASSERT_TRUE(s.answer("\n ID Message byte in hex ?", identify + "\n"));
    ASSERT_TRUE(s.answer("\n\n ? ", "q"));
}

void scsi_command(Session &s, const std::string &code, Session *other) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send("e");
    ASSERT_TRUE(s.answer("\n\n ? ", code + "\n"));
    ASSERT_TRUE(expect_draining(s, other, PAUSE)) << code << "\n" << s.output();
    s.send(" ");
}

void quit(Session &s, Session *other, int status) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send("q");
    EXPECT_EQ(s.wait_exit(), status) << s.output();
}

void remove_bus(const std::string &name) {
    shm_unlink(("/v16test-" + std::to_string(getuid()) + "-" + name).c_str());
}

std::string iocount_line(unsigned long n) {
    char buf[64];
    snprintf(buf, sizeof buf, "\rnumber IO's = %8lX h    %12lu d", n, n);
    return buf;
}

unsigned long last_iocount(const Session &s) {
    std::string out = s.output();
    size_t at = out.rfind("\rnumber IO's = ");
    if (at == std::string::npos) return 0;
    unsigned long hex = 0, dec = 0;
    // Blanks in a sscanf format match a run of any length, so the padding of the columns does not
    // matter.
    if (sscanf(out.c_str() + at, "\rnumber IO's = %lx h %lu d", &hex, &dec) != 2) return 0;
    EXPECT_EQ(hex, dec);
    return dec;
}
