// Initiator commands run end to end against the built-in peer on the
// simulated bus: every step judged by the program, as the operator sees it.
#include <gtest/gtest.h>

#include "tests/support/operator.h"
#include "tests/support/vcd.h"

// The whole reply, from the echo of the typed code to the pause prompt, is matched as one joined
// string. Extra text between two steps therefore fails here, while the lists given to in_order
// elsewhere hold only chosen fragments. A changed message has to be changed here letter for
// letter.
TEST(InitiatorE2E, TypicalRequestTraceTextForText) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "e"));
    ASSERT_TRUE(s.expect("\n  50 ...Synchronous Negotiation... Asynchronous\n\n ? "));
    s.send("08\n");
    ASSERT_TRUE(s.expect(std::string("08\n") + "\nSelection without ATN ... complete" +
                         "\nData In ... complete" + GOOD_END + PAUSE));
    s.send(" ");
    quit(s);
}

// The code is kept as the text to type, not as a number, because the spelling is under test too: 8
// must work without its leading zero, and A must do the same as 0a.
struct CodeCase {
    std::string code;
    std::vector<std::string> trace;
};

// All codes run in one session, so each command also has to work from the state the one before it
// left behind. The negotiation comes last of the supported codes, and the two rejected codes
// follow it.
TEST(InitiatorE2E, EveryCodeOfTheCommandMenu) {
    // In the answer to code 50 the bytes 01 03 01 32 00 are an extended message of three bytes:
    // the SDTR code 01, the period 32h and the offset 0. The period counts in units of 4 ns, so
    // 32h = 50 gives the 200 ns printed, and offset 0 means asynchronous transfer.
    const CodeCase cases[] = {
        {"00", {"\nTest Unit Ready Command\n", "\nSelection without ATN ... complete", GOOD_END}},
        {"03",
         {"\nRequest Sense  (display buffer memory to see sense data)\n",
          "\nData In ... extended reply", "\nData In ... complete", GOOD_END}},
        {"8", {"\nData In ... complete", GOOD_END}},
        {"0a", {"\nData Out ... complete", GOOD_END}},
        {"A", {"\nData Out ... complete", GOOD_END}},
        {"28", {"\nData In ... complete", GOOD_END}},
        {"2a", {"\nData Out ... complete", GOOD_END}},
        {"50",
         {"\n\nSynchronous Negotiation", "\n\nSelect with ATN and stop ... complete",
          "\nSDTR message ... sent", "\nMessage in ... 01h 03h 01h 32h 00h ",
          "\n  SDTR message received  03 01 32 00", "\n  Period: 200nS   Offset: 0",
          "\n\nTest Unit Ready\n\nCommand Out ... complete", GOOD_END}},
    };
    Session s;
    for (auto &c : cases) {
        ASSERT_TRUE(s.answer(PROMPT, "e"));
        ASSERT_TRUE(s.answer("\n\n ? ", c.code + "\n"));
        ASSERT_TRUE(s.expect(PAUSE)) << c.code;
        EXPECT_TRUE(in_order(s.screen(), c.trace)) << c.code << "\n" << s.screen();
        EXPECT_EQ(s.screen().find("ERROR"), std::string::npos) << s.screen();
        s.send(" ");
    }
    // Decimal 50 is not the negotiation's code: unsupported, no pause.
    for (const char *bad : {"32", "01"}) {
        ASSERT_TRUE(s.answer(PROMPT, "e"));
        ASSERT_TRUE(s.answer("\n\n ? ", std::string(bad) + "\n"));
        ASSERT_TRUE(s.expect("\n   Unsupported Command !"));
        // No key is sent after the rejected code, so a program that paused here would never get to
        // this text and the wait would fail.
        ASSERT_TRUE(s.expect("DMA start address")) << "no pause after an unsupported code";
    }
    quit(s);
}

// The rising pattern from 10 is written to the peer, the buffer is then filled with ff, and the
// block is read back. Without the ff fill the display at the end would show the pattern even if
// the read had moved nothing.
TEST(InitiatorE2E, DataWrittenAndReadBackCompareEqual) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("? ", "10\n"));
    scsi_command(s, "0a");
    ASSERT_TRUE(s.answer(PROMPT, "d"));
    ASSERT_TRUE(s.answer("? ", "ff\n"));
    scsi_command(s, "08");
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n\n\n10  11  12  13  14  15  16  17  18  19  1A  1B  1C  1D  1E  1F  "));
    s.send("q");
    quit(s);
}

// The order matters: the offset and the identify message are set first, then code 50 agrees the
// offset with the peer, and only then do the data commands run. In the identify message c0, bit 6
// is what permits the peer to disconnect, and the write below expects it to do so.
TEST(InitiatorE2E, NegotiatedSynchronousTransfersWithDisconnect) {
    Session s({"--stats"});
    setup(s, {{"o", "8\n"}});
    select_with_atn(s, "c0");
    scsi_command(s, "50");
    EXPECT_TRUE(in_order(s.screen(), {"\n  Period: 200nS   Offset: 8",
                                      "\n  Synchronous Offset Register set to: 8", GOOD_END}))
        << s.screen();
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("? ", "a0\n"));
    ASSERT_TRUE(s.answer(PROMPT, "e"));
    // The menu shows the mode now in force. It read Asynchronous in a fresh session, so this text
    // confirms that the negotiation took effect before any data move.
    ASSERT_TRUE(s.expect("\n  50 ...Synchronous Negotiation... Synchronous \n\n ? "));
    s.send("0a\n");
    ASSERT_TRUE(s.expect(PAUSE));
    // The peer lets go of the bus in the middle of the command: it has the data pointers saved,
    // disconnects, and reselects before the data phase. The list is in bus order, so a data phase
    // that came before the reselection would fail.
    EXPECT_TRUE(in_order(
        s.screen(),
        {"\nSelection with ATN ... complete", "\nMessage In ... complete ... Save Data Pointers",
         "\nclear ACK ...message accepted", "\nMessage In ... complete ... Disconnect Message",
         "\nDisconnected\n", "\nReSelected by device 44  ID Message = 80", "\nfunction complete",
         "\nData Out ... complete", GOOD_END}))
        << s.screen();
    s.send(" ");
    ASSERT_TRUE(s.answer(PROMPT, "d"));
    ASSERT_TRUE(s.answer("? ", "ff\n"));
    scsi_command(s, "08");
    EXPECT_TRUE(in_order(s.screen(), {"\nData In ... complete", GOOD_END})) << s.screen();
    // What came back synchronously is what went out.
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n\n\nA0  A1  A2  A3  A4  A5  A6  A7  A8  A9  AA  AB  AC  AD  AE  AF  "));
    s.send("q");
    // The statistics are read from standard error after the program has quit. The blanks in the
    // searched line are part of the match, so a changed column width in that report breaks it.
    quit(s);
    // Both data phases ran synchronously: 512 bytes at 200 ns each, each
    // REQ answered a set-up time after it (102.4 us).
    EXPECT_NE(s.stderr_text().find("data in            1 data phases            512 bytes"),
              std::string::npos)
        << s.stderr_text();
    // 512 bytes at 0.2 us make 0.1024 ms, which shows as 0.102 with three decimals.
    EXPECT_NE(s.stderr_text().find("0.102 ms bus time"), std::string::npos) << s.stderr_text();
}

// An offset forced in the setup that the peer never agreed to: each end
// acts on its own setting, the board's ACK pulses answer the peer's held
// REQs, and the data move as if both were asynchronous.
TEST(InitiatorE2E, MismatchedTransferModesStillMoveTheData) {
    Session s;
    setup(s, {{"o", "8\n"}}); // synchronous here, the peer never agreed to it
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("? ", "40\n"));
    // No code 50 is sent before this write, which is what keeps the two ends in different modes.
    scsi_command(s, "0a");
    EXPECT_TRUE(in_order(s.screen(), {"\nData Out ... complete", GOOD_END})) << s.screen();
    ASSERT_TRUE(s.answer(PROMPT, "d"));
    ASSERT_TRUE(s.answer("? ", "ff\n"));
    scsi_command(s, "08");
    EXPECT_TRUE(in_order(s.screen(), {"\nData In ... complete", GOOD_END})) << s.screen();
    EXPECT_EQ(s.screen().find("ERROR"), std::string::npos) << s.screen();
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n\n\n40  41  42  43  44  45  46  47  48  49  4A  4B  4C  4D  4E  4F  "));
    s.send("q");
    quit(s);
}

TEST(InitiatorE2E, LoopRunsUntilAKeyIsPressed) {
    Session s({"--stats"});
    setup(s, {{"d", "n"}});
    ASSERT_TRUE(s.answer(PROMPT, "l"));
    ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
    // The pause gives the loop time to go round more than once before the key stops it; the check
    // at the end needs at least two data phases.
    usleep(300000);
    s.send("x");
    ASSERT_TRUE(s.expect(PAUSE));
    s.send(" ");
    quit(s);
    unsigned long commands = 0;
    // The blank in the format skips any run of spaces, so the count is found whatever the column
    // width. It is the number of data in phases, one for each read the loop made.
    sscanf(s.stderr_text().c_str() + s.stderr_text().find("data in"), "data in %lu", &commands);
    EXPECT_GT(commands, 1u) << s.stderr_text(); // it looped, not just ran once
}

TEST(InitiatorE2E, DmaFedCommandBlockAndOddByteBothWays) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("? ", "60\n"));
    // The write has to come before the read, so that the peer holds the pattern from 60 when the
    // read asks for it. The same order is kept for the odd-byte test below.
    for (const char *rw : {"w", "r"}) {
        ASSERT_TRUE(s.answer(PROMPT, "c"));
        ASSERT_TRUE(s.answer("\nread or write ? ", rw));
        ASSERT_TRUE(s.expect(PAUSE));
        EXPECT_TRUE(in_order(
            s.screen(),
            {std::string("\n\nDMA Select without ATN ... complete"),
             std::string(*rw == 'w' ? "\nData Out" : "\nData In") + " ... complete", GOOD_END}))
            << s.screen();
        s.send(" ");
    }
    for (const char *rw : {"w", "r"}) {
        ASSERT_TRUE(s.answer(PROMPT, "o"));
        ASSERT_TRUE(s.answer("\nread or write ? ", rw));
        ASSERT_TRUE(s.expect(PAUSE));
        // The block moves in three parts, each with its own line: one byte, 510 bytes by DMA and
        // one last byte, 1 + 510 + 1 = 512.
        std::string dir = *rw == 'w' ? "\nData Out ... " : "\nData In ... ";
        EXPECT_TRUE(
            in_order(s.screen(),
                     {"\nOdd-byte and Misaligned Boundry test\n", dir + "complete, first byte",
                      dir + "complete, DMA 510 bytes", dir + "complete", ", last byte", GOOD_END}))
            << s.screen();
        s.send(" ");
    }
    // The odd-byte read put the block written from offset 1 back at offset 1.
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n\n\n60  61  62  63  "));
    s.send("q");
    // Synchronous odd-byte read through the alignment register.
    setup(s, {{"o", "15\n"}});
    scsi_command(s, "50");
    ASSERT_TRUE(s.answer(PROMPT, "o"));
    ASSERT_TRUE(s.answer("\nread or write ? ", "r"));
    ASSERT_TRUE(s.expect(PAUSE));
    // In synchronous mode the split differs from the one above: DMA moves 511 bytes and only the
    // last byte is handled apart, 511 + 1 = 512.
    EXPECT_TRUE(in_order(s.screen(), {"\n\nspecial Synchronous case", "complete, DMA 511 bytes",
                                      "\nData In ... complete, last byte = ", GOOD_END}))
        << s.screen();
    s.send(" ");
    quit(s);
}

// One injected fault, the command that runs into it, and the fragments its report must show in
// order.
struct FaultCase {
    std::string fault;
    std::string code;
    std::vector<std::string> report;
    bool recovers; // the program resets the bus after the report: a failure
};

TEST(InitiatorE2E, EveryPeerFaultIsReportedAtItsStepAndTheNextCommandWorks) {
    const FaultCase cases[] = {
        {"parity",
         "08",
         {"\nData In ... ERROR isr(2)\n", "= B3   expected 93h  PARITY ERROR"},
         true},
        {"no-select", "08", {"\nSelection without ATN ... Timeout\n\n\n\n"}, true},
        {"drop-off",
         "08",
         {"\nData In ... ERROR isr(2)\n", "\n  Interrupt Register = 20   expected 10h",
          "\n  Transfer Count     = 0100"},
         true},
        {"check-condition", "0a", {"\nStatus and Message ... status = 02 check condition"}, false},
        {"sync-fast",
         "50",
         {"\nERROR! Synchronous Period too small; 200 is the minimum", "\n  period = 160 ns"},
         true},
        {"sync-offset", "50", {"\n  ERROR!  Synchronougs Offset out of range"}, true},
        {"msg-reject", "50", {"\nMessage in ... 07h ", "\n\nTest Unit Ready", GOOD_END}, false},
        {"bad-msg",
         "0a",
         {"\nMessage In ... complete ... received unsupported message = 03 hex"},
         true},
    };
    for (auto &c : cases) {
        // Each fault gets its own session, so the exit status checked at the end belongs to that
        // fault alone.
        Session s({"--fault", c.fault});
        scsi_command(s, c.code);
        std::string report = s.screen();
        EXPECT_TRUE(in_order(report, c.report)) << c.fault << "\n" << report;
        // The same command is sent again in the same session and must now complete, which shows
        // that the report left the program and the bus usable.
        scsi_command(s, c.code);
        EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << c.fault << "\n" << s.screen();
        quit(s, nullptr, c.recovers ? 1 : 0); // a report the board recovers from failed the run
    }
}

// Message c0 lets the peer disconnect, and with this fault it does not come back. The program
// keeps waiting until a key is pressed, reports the missing step, and must then complete the same
// command.
TEST(InitiatorE2E, PeerThatNeverReselectsWaitsForTheOperator) {
    Session s({"--fault", "no-reselect"});
    select_with_atn(s, "c0");
    ASSERT_TRUE(s.answer(PROMPT, "e"));
    ASSERT_TRUE(s.answer("\n\n ? ", "08\n"));
    ASSERT_TRUE(s.expect("\nDisconnected\n"));
    usleep(400000); // longer than the peer's reselection time-out
    s.send("k");
    ASSERT_TRUE(s.expect("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(10)"));
    ASSERT_TRUE(s.expect(PAUSE));
    s.send(" ");
    scsi_command(s, "08");
    EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
    quit(s, nullptr, 1); // the step that did not come failed the run
}

TEST(InitiatorE2E, EmptyBusAndBlockSizeMismatch) {
    {
        Session s({"--peer", "none"});
        scsi_command(s, "00");
        EXPECT_NE(s.screen().find("\nSelection without ATN ... Timeout\n\n\n\n"),
                  std::string::npos);
        scsi_command(s, "50");
        EXPECT_NE(s.screen().find("Timeout, cannot select device\n\n"), std::string::npos);
        quit(s, nullptr, 1);
    }
    {
        Session s({"--peer", "2:1024"}); // the peer moves 1024 bytes, the program expects 512
        scsi_command(s, "08");
        // The low three bits of the status give the bus phase: 93h ends in 011, the status phase,
        // and 91h in 001, data in. After its 512 bytes the program expects status, but the peer
        // still has the rest of its 1024 to send.
        EXPECT_TRUE(in_order(s.screen(), {"\nData In ... ERROR isr(2)\n",
                                          "\n  Status Register    = 91   expected 93h"}))
            << s.screen();
        setup(s, {{"b", "1024\n"}});
        scsi_command(s, "08");
        EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
        // The last command succeeded once the block sizes agreed, yet the status is still 1: an
        // earlier failure in a session is not cleared by a later success.
        quit(s, nullptr, 1);
    }
}

TEST(InitiatorE2E, BusTraceIsAVcdOfTheHandshake) {
    std::string path = temp_path("handshake.vcd");
    {
        // The inner scope ends the session before the trace is read, so the file is complete by
        // then.
        Session s({"--trace", path});
        scsi_command(s, "08");
        quit(s);
    }
    std::string vcd = read_file(path);
    ASSERT_FALSE(vcd.empty()) << "no trace file";
    remove(path.c_str());
    // A value change in a VCD is the new value followed by the signal's identifier, here a single
    // character. With REQ named 0 and ACK named 1, "10" is REQ rising, "11" ACK rising, "00" REQ
    // falling and "01" ACK falling.
    for (const char *var :
         {"$var wire 1 $ DB3 $end", "$var wire 1 ) DBP $end", "$var wire 1 * BSY $end",
          "$var wire 1 + SEL $end", "$var wire 1 . CD $end", "$var wire 1 0 REQ $end",
          "$var wire 1 1 ACK $end", "$var wire 1 2 RST $end"})
        EXPECT_NE(vcd.find(var), std::string::npos) << var;
    // The Read(6) command byte goes out in the command phase (C/D set), with
    // REQ then ACK; 512 data bytes follow, each with its own handshake.
    EXPECT_TRUE(in_order(vcd, {"1*", "1+", "1.", "10", "11", "00", "01"}));
    EXPECT_LT(vcd.find("\n1$"), vcd.find("\n11")); // 08: DB3 is up at the first ACK
    size_t acks = 0;
    // The newline in the pattern ties it to the start of a line, so digits inside a time stamp
    // such as #110 are not counted as an ACK.
    for (size_t at = vcd.find("\n11"); at != std::string::npos; at = vcd.find("\n11", at + 1))
        acks++;
    EXPECT_GE(acks, 6u + 512u + 2u); // command, data, status and message bytes
}
