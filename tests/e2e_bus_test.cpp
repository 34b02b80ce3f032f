// Two programs on one shared bus: one board in target mode, the other running
// the initiator commands against it, each driven as its operator would.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <memory>
#include <time.h>
#include <unistd.h>

#include "tests/support/operator.h"

namespace {

const char TARGET_FAILED[] = "\n\nhit any key to continue";
const char TIMEOUT[] = "\nSelection without ATN ... Timeout\n\n\n\n";

void fill(Session &s, const char *kind, const std::string &start, Session *other = nullptr) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send(kind);
    ASSERT_TRUE(s.answer("? ", start + "\n"));
}

// Shows the first page of the buffer and checks that it starts with `line`.
void dump_starts_with(Session &s, const std::string &line, Session *other = nullptr) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send("b");
    EXPECT_TRUE(s.expect("\n\n\n" + line)) << s.screen();
    s.send("q");
}

// Runs c or o with a direction and waits for the pause after it.
void menu_transfer(Session &s, const char *key, const char *rw, Session *other) {
    ASSERT_TRUE(expect_draining(s, other, PROMPT));
    s.send(key);
    ASSERT_TRUE(s.answer("\nread or write ? ", rw));
    ASSERT_TRUE(expect_draining(s, other, PAUSE)) << key << rw << "\n" << s.output();
    s.send(" ");
}

// The initiator script that any target must pass: Test Unit Ready, one block
// written and read back equal, Request Sense, then a negotiation with an
// offset and a synchronous write and read that compare equal. `other` is the
// session to keep reading while the initiator is waited for.
void standard_script(Session &s, Session *other) {
    scsi_command(s, "00", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nTest Unit Ready Command\n", GOOD_END})) << s.screen();

    fill(s, "i", "10", other);
    scsi_command(s, "0a", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nData Out ... complete", GOOD_END})) << s.screen();
    fill(s, "d", "ff", other);
    scsi_command(s, "08", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nData In ... complete", GOOD_END})) << s.screen();
    dump_starts_with(s, "10  11  12  13  14  15  16  17  18  19  1A  1B  1C  1D  1E  1F  ", other);

    scsi_command(s, "03", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nData In ... ", "complete", GOOD_END})) << s.screen();
    EXPECT_EQ(s.screen().find("ERROR"), std::string::npos) << s.screen();

    setup(s, {{"o", "8\n"}}, other);
    scsi_command(s, "50", other);
    EXPECT_TRUE(in_order(
        s.screen(), {"\n  Period: 200nS   Offset: 8", "\n  Synchronous Offset Register set to: 8"}))
        << s.screen();
    EXPECT_EQ(s.screen().find("ERROR"), std::string::npos) << s.screen();

    fill(s, "i", "30", other);
    scsi_command(s, "0a", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nData Out ... complete", GOOD_END})) << s.screen();
    fill(s, "i", "99", other);
    scsi_command(s, "08", other);
    EXPECT_TRUE(in_order(s.screen(), {"\nData In ... complete", GOOD_END})) << s.screen();
    dump_starts_with(s, "30  31  32  33  34  35  36  37  38  39  3A  3B  3C  3D  3E  3F  ", other);
}

// One bus per test, named after it, removed at the end. Boards are started
// and driven through the fixture, and every one is killed when the test ends.
class BusE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name_ = test.substr(0, 20) + "-" + std::to_string(getpid());
    }
    void TearDown() override { clear_bus(); }

    // Kills every board of the test and removes the bus.
    void clear_bus() {
        boards_.clear();
        remove_bus(name_);
    }

    Session &board(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--bus", name_});
        boards_.push_back(std::make_unique<Session>(args));
        return *boards_.back();
    }

    // A board that answers as ID `my_id` and reselects ID 6, in target mode.
    Session &target(char detail = 'y', const std::string &my_id = "2") {
        Session &t = board();
        std::vector<std::pair<std::string, std::string>> items = {{"t", "6\n"}};
        if (!my_id.empty()) items.push_back({"m", my_id + "\n"});
        items.push_back({"d", std::string(1, detail)});
        setup(t, items);
        enter_target_mode(t);
        return t;
    }

    static void enter_target_mode(Session &t) {
        ASSERT_TRUE(t.answer(PROMPT, "t"));
        ASSERT_TRUE(t.expect(TARGET_MODE)) << t.output();
    }

    // Kills a board's program and waits until it is gone, as a crash would
    // leave the bus.
    static void crash(Session &s) {
        s.kill_now();
        EXPECT_EQ(s.wait_exit(), 128 + SIGKILL);
    }

    std::string name_;
    std::vector<std::unique_ptr<Session>> boards_;
};

struct IdentifyMode {
    const char *name;
    const char *identify; // nullptr: selection without ATN
};

const IdentifyMode identify_modes[] = {
    {"without ATN", nullptr}, {"identify 80", "80"}, {"identify C0", "c0"}};

struct CommandCase {
    const char *code;
    const char *title;                  // what the initiator prints before selecting
    std::vector<std::string> initiator; // pieces of the initiator's trace, in order
    std::vector<std::string> target;    // pieces of the target's trace, in order
    bool disconnects;                   // with identify C0, the target disconnects first
};

TEST_F(BusE2E, CommandCodesServedByTargetModeWithAndWithoutAtn) {
    const CommandCase cases[] = {
        {"00", "\nTest Unit Ready Command\n", {GOOD_END}, {"\nTest Unit Ready"}, false},
        {"03",
         "\nRequest Sense  (display buffer memory to see sense data)\n",
         {"\nData In ... complete", GOOD_END},
         {"\nRequest Sense Data In ... complete"},
         false},
        {"0a", "", {"\nData Out ... complete", GOOD_END}, {"\nData Out ... complete"}, true},
        {"08", "", {"\nData In ... complete", GOOD_END}, {"\nData In ... complete"}, true},
    };
    Session &t = target();
    Session &in = board();
    unsigned long served = 0;
    for (auto &mode : identify_modes) {
        if (mode.identify) select_with_atn(in, mode.identify, &t);
        bool c0 = mode.identify && std::string(mode.identify) == "c0";
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", code " + c.code);
            scsi_command(in, c.code, &t);
            std::vector<std::string> want = {c.title, mode.identify
                                                          ? "\nSelection with ATN ... complete"
                                                          : "\nSelection without ATN ... complete"};
            if (c0 && c.disconnects)
                want.insert(want.end(),
                            {"\nMessage In ... complete ... Save Data Pointers",
                             "\nMessage In ... complete ... Disconnect Message", "\nDisconnected\n",
                             "\nReSelected by device 44  ID Message = 80"});
            want.insert(want.end(), c.initiator.begin(), c.initiator.end());
            EXPECT_TRUE(in_order(in.screen(), want)) << in.screen();
            EXPECT_EQ(in.screen().find("ERROR"), std::string::npos) << in.screen();
            EXPECT_EQ(in.screen().find("extended reply"), std::string::npos)
                << "target mode sends exactly 8 sense bytes\n"
                << in.screen();

            served++;
            std::vector<std::string> served_trace = {mode.identify ? "\n\nSelected with ATN"
                                                                   : "\n\nSelected"};
            if (c0 && c.disconnects)
                served_trace.insert(served_trace.end(),
                                    {"\nMessage In: Save Data pointers and Disconnect Message ... ",
                                     "\n\nReSelect ... "});
            served_trace.insert(served_trace.end(), c.target.begin(), c.target.end());
            served_trace.insert(served_trace.end(),
                                {"\nStatus and Message ... ", iocount_line(served)});
            ASSERT_TRUE(t.expect(iocount_line(served))) << t.output();
            size_t from = t.output().rfind("\n\nSelected");
            std::string cycle = t.output().substr(from == std::string::npos ? 0 : from);
            EXPECT_TRUE(in_order(cycle, served_trace)) << cycle;
            if (!(c0 && c.disconnects)) {
                EXPECT_EQ(cycle.find("ReSelect"), std::string::npos) << cycle;
            }
        }
    }
    // The fixed sense data of the emulated device.
    scsi_command(in, "03", &t);
    dump_starts_with(in, "70  00  05  00  00  41  FF  00  ", &t);
    quit(in, &t);
    // The key is for target mode's wait for the next selection: it is sent
    // once the target has served the last command (a key that meets the
    // target still sending status would end that step instead).
    ASSERT_TRUE(t.expect(iocount_line(served + 1))) << t.output();
    t.send("x");
    ASSERT_TRUE(t.expect("DMA start address")) << "a key ends target mode\n" << t.output();
    quit(t);
}

TEST_F(BusE2E, WriteThenReadBackComparesEqual) {
    Session &t = target('n');
    Session &in = board();
    fill(in, "i", "5a", &t);
    scsi_command(in, "0a", &t);
    fill(in, "d", "ff", &t);
    dump_starts_with(in, "FF  FE  FD  ", &t);
    scsi_command(in, "08", &t);
    dump_starts_with(in, "5A  5B  5C  5D  5E  5F  60  61  62  63  64  65  66  67  68  69  ", &t);
    ASSERT_TRUE(t.expect(iocount_line(2)));
    EXPECT_EQ(t.output().find("Selected"), std::string::npos) << "no trace with detail off";
    quit(in, &t);
}

TEST_F(BusE2E, CdbByDmaOddByteAndLoopWithEachIdentify) {
    for (auto &mode : identify_modes) {
        SCOPED_TRACE(mode.name);
        clear_bus();
        Session &t = target();
        Session &in = board();
        if (mode.identify) select_with_atn(in, mode.identify, &t);
        const std::string sel =
            std::string(mode.identify ? "\n\nDMA Select with ATN" : "\n\nDMA Select without ATN") +
            " ... complete";
        fill(in, "i", "60", &t);
        for (const char *rw : {"w", "r"}) {
            menu_transfer(in, "c", rw, &t);
            EXPECT_TRUE(in_order(
                in.screen(),
                {sel, std::string(*rw == 'w' ? "\nData Out" : "\nData In") + " ... complete",
                 GOOD_END}))
                << in.screen();
        }
        for (const char *rw : {"w", "r"}) {
            menu_transfer(in, "o", rw, &t);
            std::string dir = *rw == 'w' ? "\nData Out ... " : "\nData In ... ";
            EXPECT_TRUE(in_order(in.screen(), {"\nOdd-byte and Misaligned Boundry test\n",
                                               dir + "complete, first byte",
                                               dir + "complete, DMA 510 bytes", GOOD_END}))
                << in.screen();
        }
        // The odd-byte read put the block written from offset 1 back there.
        dump_starts_with(in, "60  61  62  63  64  ", &t);
        ASSERT_TRUE(t.expect(iocount_line(4))) << t.output();
        if (mode.identify && std::string(mode.identify) == "c0") {
            EXPECT_NE(t.output().find("\n\nReSelect ... "), std::string::npos);
            EXPECT_NE(in.output().find("\nReSelected by device"), std::string::npos);
        }

        // The loop runs until a key; the target counts every command.
        setup(in, {{"d", "n"}}, &t);
        ASSERT_TRUE(expect_draining(in, &t, PROMPT));
        in.send("l");
        ASSERT_TRUE(in.answer("\nenter read or write ? ", "w"));
        // Let it run a few commands, then stop it with a key.
        ASSERT_TRUE(expect_draining(t, &in, iocount_line(4 + 3))) << t.output();
        in.send("x");
        ASSERT_TRUE(expect_draining(in, &t, PAUSE)) << in.output();
        in.send(" ");
        for (size_t seen = 0; seen != t.output().size();) { // the target's whole trace
            seen = t.output().size();
            t.drain(50);
        }
        EXPECT_GE(last_iocount(t), 4u + 3u) << t.output().substr(t.output().size() - 2000);
        quit(in, &t);
    }
}

struct RefusedCase {
    const char *code;
    std::vector<std::string> initiator;
    const char *captured; // the command block as target mode prints it
};

TEST_F(BusE2E, ExtendedReadAndWriteAreRefusedByTargetMode) {
    const RefusedCase cases[] = {
        {"28",
         {"\nSelection without ATN ... ERROR isr(1)\n",
          "\n  Status Register    = 83   expected 81h"},
         "28 00 00 00 01 00 00 00 01 00 "},
        {"2a",
         {"\nSelection without ATN ... ERROR isr(0)\n",
          "\n  Status Register    = 83   expected 80h"},
         "2A 00 00 00 01 00 00 00 01 00 "},
    };
    Session &t = target();
    Session &in = board();
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        scsi_command(in, c.code, &t);
        EXPECT_TRUE(in_order(in.screen(), c.initiator)) << in.screen();
        EXPECT_EQ(in.screen().find("\nData "), std::string::npos) << in.screen();
        ASSERT_TRUE(t.expect("\n unsupported command")) << t.output();
        ASSERT_TRUE(t.expect(c.captured)) << t.output();
        ASSERT_TRUE(t.expect("\nStatus and Message ... "));
        // The initiator never takes the status: its recovery resets the bus,
        // which ends target mode in the middle of the status phase.
        ASSERT_TRUE(t.expect(TARGET_FAILED)) << t.output();
        EXPECT_EQ(t.output().find("number IO's"), std::string::npos) << "nothing was served";
        t.send(" ");
        enter_target_mode(t);
        // Target mode's recovery reset the bus, which the initiator's board
        // still holds as an interrupt; its own reset clears it, and target
        // mode sees that one.
        ASSERT_TRUE(expect_draining(in, &t, PROMPT));
        in.send("R");
        ASSERT_TRUE(t.expect("\n SCSI Reset Detected")) << t.output();
    }
    scsi_command(in, "00", &t);
    EXPECT_NE(in.screen().find(GOOD_END), std::string::npos) << in.screen();
    EXPECT_TRUE(t.expect(iocount_line(1))) << t.output();
    quit(in, &t, 1);
}

TEST_F(BusE2E, NegotiationThenSynchronousTransfers) {
    Session &t = target();
    Session &in = board({"--stats"});
    setup(in, {{"o", "8\n"}}, &t);
    select_with_atn(in, "c0", &t);
    scsi_command(in, "50", &t);
    EXPECT_TRUE(
        in_order(in.screen(),
                 {"\n\nSynchronous Negotiation", "\nMessage in ... 01h 03h 01h 32h 08h ",
                  "\n  Period: 200nS   Offset: 8", "\n  Synchronous Offset Register set to: 8"}))
        << in.screen();
    // Target mode disconnects after its answer: no Test Unit Ready follows.
    EXPECT_EQ(in.screen().find("\n\nTest Unit Ready\n"), std::string::npos) << in.screen();
    EXPECT_EQ(in.screen().find("ERROR"), std::string::npos) << in.screen();
    ASSERT_TRUE(t.expect("\nDisconnnect\n")) << t.output();
    EXPECT_TRUE(
        in_order(t.output(),
                 {"\n\nSelected with ATN", "\nMessage Out ... complete",
                  "\n  SDTR Message received 01 03 01 32 08", "\n  Period = 200  Offset = 8",
                  "\n  Synchronous Transfer Period register set to 5",
                  "\n  Synchronous Offset register set to 8", "\nMessage In; SDTR message ... "}))
        << t.output();
    EXPECT_EQ(t.output().find("number IO's"), std::string::npos) << "a negotiation is not counted";

    fill(in, "i", "21", &t);
    scsi_command(in, "0a", &t);
    fill(in, "i", "77", &t);
    scsi_command(in, "08", &t);
    EXPECT_TRUE(in_order(in.screen(), {"\nReSelected by device 44  ID Message = 80",
                                       "\nData In ... complete", GOOD_END}))
        << in.screen();
    dump_starts_with(in, "21  22  23  24  25  26  27  28  ", &t);
    quit(in, &t);
    // Both data phases ran synchronously: 512 bytes at 200 ns each, each
    // REQ answered a set-up time after it (102.4 us).
    EXPECT_NE(in.stderr_text().find("data in            1 data phases            512 bytes"),
              std::string::npos)
        << in.stderr_text();
    EXPECT_NE(in.stderr_text().find("0.102 ms bus time"), std::string::npos) << in.stderr_text();
}

TEST_F(BusE2E, KeyEndsTargetModeAndBusResetIsSeen) {
    Session &t = target();
    Session &in = board();
    ASSERT_TRUE(in.answer(PROMPT, "R"));
    ASSERT_TRUE(t.expect("\n SCSI Reset Detected")) << t.output();
    // Still waiting for selection after the reset.
    scsi_command(in, "00", &t);
    EXPECT_NE(in.screen().find(GOOD_END), std::string::npos) << in.screen();
    ASSERT_TRUE(t.expect(iocount_line(1)));

    // A key ends target mode without an error: the menu is back at once.
    t.send("x");
    ASSERT_TRUE(t.expect(PROMPT)) << t.output();
    EXPECT_EQ(t.output().find(TARGET_FAILED), std::string::npos) << t.output();
    // The count goes on across visits to target mode.
    t.send("t");
    ASSERT_TRUE(t.expect(TARGET_MODE));
    scsi_command(in, "00", &t);
    EXPECT_NE(in.screen().find(GOOD_END), std::string::npos) << in.screen();
    EXPECT_TRUE(t.expect(iocount_line(2))) << t.output();
    quit(in, &t);
}

TEST_F(BusE2E, KilledTargetLeavesTheInitiatorWithATimeout) {
    Session &t = target();
    Session &in = board();
    scsi_command(in, "00", &t);
    EXPECT_NE(in.screen().find(GOOD_END), std::string::npos) << in.screen();
    crash(t);
    scsi_command(in, "08");
    EXPECT_NE(in.screen().find(TIMEOUT), std::string::npos) << in.screen();
    scsi_command(in, "50");
    EXPECT_NE(in.screen().find("Timeout, cannot select device\n\n"), std::string::npos)
        << in.screen();
    quit(in, nullptr, 1);
}

TEST_F(BusE2E, TargetKilledWhileTheLoopRunsEndsTheLoopWithAReport) {
    Session &t = target();
    Session &in = board();
    select_with_atn(in, "c0", &t);
    setup(in, {{"d", "n"}}, &t);
    ASSERT_TRUE(in.answer(PROMPT, "l"));
    ASSERT_TRUE(in.answer("\nenter read or write ? ", "r"));
    ASSERT_TRUE(expect_draining(t, &in, iocount_line(5)));
    ASSERT_TRUE(expect_draining(t, &in, "\n\nSelected with ATN"));
    kill(t.pid(), SIGSTOP);
    in.drain(50);
    crash(t);
    // Stopped between commands the target lets the next selection time out;
    // stopped inside one it leaves the initiator at a step that then fails.
    // Died while disconnected, it leaves the initiator waiting for its
    // reselection, a wait that only the operator ends.
    if (!in.expect(PAUSE, 1000)) {
        in.send("k");
        ASSERT_TRUE(in.expect("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(10)"))
            << in.output().substr(in.output().rfind("\nenter read or write ? "));
        ASSERT_TRUE(in.expect(PAUSE));
    }
    std::string report = in.output().substr(in.output().rfind("\nenter read or write ? "));
    EXPECT_TRUE(report.find("ERROR") != std::string::npos ||
                report.find("Timeout\n\n\n\n") != std::string::npos)
        << report;
    in.send(" ");
    scsi_command(in, "00");
    EXPECT_NE(in.screen().find("\nTest Unit Ready Command\nTimeout\n\n\n\n"), std::string::npos)
        << in.screen();
    quit(in, nullptr, 1);
}

// A target whose program stops while it waits for selection still has its
// chip armed: the chip answers the selection and takes the command block,
// then nothing follows. When the program dies the initiator's step ends with
// the disconnect, reported by the program, never a hang.
TEST_F(BusE2E, TargetKilledAfterItsChipTookTheCommandEndsTheInitiatorStep) {
    Session &t = target();
    Session &in = board();
    kill(t.pid(), SIGSTOP);
    ASSERT_TRUE(in.answer(PROMPT, "e"));
    ASSERT_TRUE(in.answer("\n\n ? ", "08\n"));
    ASSERT_TRUE(in.expect("\nSelection without ATN ... "));
    in.drain(100);
    EXPECT_EQ(in.since_mark().find(PAUSE), std::string::npos)
        << "the step waits for the target's program";
    crash(t);
    ASSERT_TRUE(in.expect(PAUSE)) << in.output();
    std::string report = in.screen();
    EXPECT_NE(report.find("\nSelection without ATN ... Timeout\n\n\n\n"), std::string::npos)
        << report;
    EXPECT_EQ(report.find(GOOD_END), std::string::npos) << report;
    in.send(" ");
    quit(in, nullptr, 1);
}

TEST_F(BusE2E, InitiatorsOwnIdInTargetModeIsADoubledId) {
    Session &t = target('y', ""); // stays at ID 6, the initiator's ID
    Session &in = board();
    scsi_command(in, "08", &t);
    EXPECT_NE(in.screen().find(TIMEOUT), std::string::npos) << in.screen();
    in.drain(50);
    EXPECT_NE(in.stderr_text().find("v16test: SCSI ID 6 is used by another device on bus '" +
                                    name_ + "' too"),
              std::string::npos)
        << in.stderr_text();
    quit(in, &t, 1);
}

TEST_F(BusE2E, TwoTargetsAtOneIdFailTheSelection) {
    Session &t1 = target();
    Session &t2 = target();
    Session &in = board();
    t2.drain(50);
    EXPECT_NE(t2.stderr_text().find("v16test: SCSI ID 2 is used by another device on bus '" +
                                    name_ + "' too"),
              std::string::npos)
        << t2.stderr_text();
    scsi_command(in, "08", &t1);
    EXPECT_NE(in.screen().find("\nSelection without ATN ... ERROR isr(1)\n"), std::string::npos)
        << in.screen();
    in.drain(50);
    EXPECT_NE(in.stderr_text().find("v16test: two devices on the bus answer to SCSI ID 2"),
              std::string::npos)
        << in.stderr_text();
    quit(in, &t1, 1);
}

TEST_F(BusE2E, NinthBoardIsRefused) {
    std::vector<Session *> eight;
    for (int k = 0; k < 8; k++) {
        eight.push_back(&board());
        ASSERT_TRUE(eight.back()->expect(PROMPT)) << k;
    }
    Session &ninth = board();
    EXPECT_EQ(ninth.wait_exit(), 2);
    EXPECT_NE(ninth.stderr_text().find("v16test: bus '" + name_ +
                                       "' already has 8 devices; a SCSI bus takes 8"),
              std::string::npos)
        << ninth.stderr_text();
    EXPECT_EQ(ninth.output(), "");
    // A board that went away frees its place.
    eight[3]->send("q");
    EXPECT_EQ(eight[3]->wait_exit(), 0);
    Session &late = board();
    EXPECT_TRUE(late.expect(PROMPT)) << late.stderr_text();
}

TEST(BusScriptE2E, PassesAgainstTheBuiltInPeer) {
    Session s;
    standard_script(s, nullptr);
    quit(s);
}

TEST_F(BusE2E, ScriptPassesAgainstTargetMode) {
    Session &t = target();
    Session &in = board();
    standard_script(in, &t);
    quit(in, &t);
    EXPECT_EQ(in.stderr_text(), "");
}

} // namespace

// The bus lives as long as a board is on it: the last one to leave, even
// after another was killed, takes the shared object away.
TEST_F(BusE2E, LastBoardToLeaveRemovesTheBus) {
    std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + name_;
    Session &a = board();
    Session &b = board();
    ASSERT_TRUE(a.expect(PROMPT));
    ASSERT_TRUE(b.expect(PROMPT));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    crash(a);
    b.send("q");
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the bus outlived its last board";
    Session &c = board(); // a new board finds a new bus
    ASSERT_TRUE(c.expect(PROMPT));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    c.send("q");
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}
