// The program run as a user runs it, on its simulated board: menus, setup,
// buffer tools, self-tests, and the command line of the simulated platform.
#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>

#include "tests/support/operator.h"

// The full text of the main menu, ending in its prompt. It is matched character for character,
// spacing and spelling included, so any change to the program's menu must be copied here. The DMA
// address is part of the text, so the simulated board has to come up with that same address on
// each run.
static const char MAIN_MENU[] =
    "\n\n DMA start address = 020000"
    "\n\n     ************************ V16 AT Board Test Menu ************************\n"
    "\n  b .................... display buffer memory"
    "\n  c .................... DMA CDB into FIFO"
    "\n  d .................... init buffer with decrementing pattern"
    "\n  e .................... execute an SCSI command"
    "\n  f .................... FIFO Test"
    "\n  i .................... init buffer with incrementing pattern"
    "\n  j .................... fill buffer with alternating 0C 0D"
    "\n  l .................... loop on read or write"
    "\n  o .................... odd-byte and misaligned boundry test"
    "\n  q .................... quit; exit this program"
    "\n  R .................... Reset SCSI bus"
    "\n  s .................... setup menu"
    "\n  t .................... target mode"
    "\n  x .................... Transfer Counter Test"
    "\n  4 .................... Automatic Test"
    "\n\n ? ";

// Two of the three refused keys are menu letters in the wrong case: the menu has R and q, so r and
// Q must not work. The third, z, is not in the menu at all. Each refusal echoes the key and
// repeats only the prompt.
TEST(ConsoleE2E, MainMenuInvalidKeysAndQuit) {
    Session s;
    ASSERT_TRUE(s.expect(MAIN_MENU));
    // Waiting for the menu shows that it arrived; the equality check adds that nothing else was
    // printed before it.
    EXPECT_EQ(s.screen(), MAIN_MENU);
    for (const char *bad : {"r", "Q", "z"}) {
        s.send(bad);
        ASSERT_TRUE(s.expect(std::string(bad) +
                             "\n\nInvalid response.  Enter a case sensitive letter "
                             "from the menu.\n\n ? "))
            << bad;
    }
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
    // The search starts at offset 6, beyond a five-character marker at the very start of the
    // output. The first screen clear is therefore allowed, and a later one fails the test.
    EXPECT_EQ(s.output().find("<CLS>", 6), std::string::npos) << "no redraw after invalid keys";
}

// Running out of input counts as a normal end, at the main prompt or one menu deeper, so both
// sessions must report status 0.
TEST(ConsoleE2E, EndOfInputExitStatus) {
    {
        Session s; // input ends at the main menu's prompt
        ASSERT_TRUE(s.expect(PROMPT));
        EXPECT_EQ(s.finish(), 0);
    }
    {
        Session s; // input ends inside the setup menu: nothing failed
        ASSERT_TRUE(s.answer(PROMPT, "s"));
        ASSERT_TRUE(s.expect("\n\n ? "));
        EXPECT_EQ(s.finish(), 0);
    }
}

// Values are typed in decimal, but the block size is shown in hex: 4094 comes back as 0FFE. Each
// change is checked by the line of the redrawn menu, and the steps build on one another within a
// single session.
TEST(ConsoleE2E, SetupChangesShowAndRefuseOutOfRange) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "s"));
    ASSERT_TRUE(s.expect("Set-Up Menu"));
    ASSERT_TRUE(s.expect("\n  b - block size ......................... 0200"));
    ASSERT_TRUE(s.answer("\n\n ? ", "b"));
    ASSERT_TRUE(s.answer("\n New Block Size in decimal ? ", "5000\n"));
    // 5000 is above the limit, so the question comes again, this time with its range. Waiting for
    // the longer wording proves that the first answer was refused.
    ASSERT_TRUE(s.answer("\n New Block Size in decimal (10-4094, even) ? ", "4094\n"));
    ASSERT_TRUE(s.expect("\n  b - block size ......................... 0FFE"));
    ASSERT_TRUE(s.answer("\n\n ? ", "t"));
    ASSERT_TRUE(s.answer("\nnew Target ID in decimal (0-7) ? ", "xyz\n")); // old value 2 kept
    ASSERT_TRUE(s.expect("\n  t - Target ID ..........................    2"));
    ASSERT_TRUE(s.answer("\n\n ? ", "t"));
    ASSERT_TRUE(s.answer("\nnew Target ID in decimal (0-7) ? ", "9\n"));
    // The same question a second time shows that 9 was refused, since an accepted value would have
    // led back to the menu.
    ASSERT_TRUE(s.answer("\nnew Target ID in decimal (0-7) ? ", "7\n"));
    ASSERT_TRUE(s.expect("\n  t - Target ID ..........................    7"));
    ASSERT_TRUE(s.answer("\n\n ? ", "d"));
    // The y/n question takes a capital N and shows it as a small n, while the menu itself stays
    // case sensitive: the capital S sent next is refused.
    ASSERT_TRUE(s.answer("\n Verbose mode during SCSI (y/n) ? ", "N"));
    ASSERT_TRUE(s.expect("\n  d - Detailed Messages to CRT ...........    n"));
    ASSERT_TRUE(s.answer("\n\n ? ", "S"));
    ASSERT_TRUE(s.expect("Invalid response.  Enter a case sensitive letter from the menu.\n ? "));
    // In the setup menu q only goes back to the main menu, so a second q is needed to end the
    // program.
    s.send("q");
    ASSERT_TRUE(s.expect(MAIN_MENU));
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
}

// Each fill is read back through the dump command. The start values sit next to the wrap of a
// byte: counting up from FE gives FE FF 00 01, and counting down from 01 gives 01 00 FF FE.
TEST(ConsoleE2E, FillAndDumpBuffer) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("\n Enter starting value in hex ? ", "fe\n"));
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n\n\nFE  FF  00  01  02  "));
    ASSERT_TRUE(s.expect("\n\n   1 pages left.  \n space bar to continue or q to quit"));
    s.send(" ");
    ASSERT_TRUE(s.expect("\n\n   0 pages left.  "));
    // The last page also waits for a key, even with 0 pages left. Without this space the next menu
    // letter would be taken by the pause.
    s.send(" ");
    ASSERT_TRUE(s.answer(PROMPT, "j"));
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n0C  0D  0C  0D  "));
    // Here q answers the pause of the dump and returns to the main menu; it does not end the
    // program.
    s.send("q");
    ASSERT_TRUE(s.answer(PROMPT, "d"));
    ASSERT_TRUE(s.answer("\n Enter starting value in hex ? ", "1\n"));
    ASSERT_TRUE(s.answer(PROMPT, "b"));
    ASSERT_TRUE(s.expect("\n01  00  FF  FE  "));
    s.send("q");
    quit(s);
}

struct SelfTestCase {
    std::vector<std::string> args;
    // The result word expected from each of the two tests, exactly as printed. The words also
    // decide whether error lines are looked for and which exit status is expected.
    std::string fifo, counter;
};

TEST(ConsoleE2E, SelfTestsPassAndFailUnderFaults) {
    const SelfTestCase cases[] = {
        {{}, "pass", "pass"},
        {{"--fault", "fifo-bit"}, "FAIL", "pass"},
        {{"--fault", "count-bit"}, "pass", "FAIL"},
    };
    // Each case gets a fresh session, because the faults are set on the command line. Both tests
    // run in every case, which shows that a fault in one leaves the other passing.
    for (auto &c : cases) {
        Session s(c.args);
        ASSERT_TRUE(s.answer(PROMPT, "f"));
        ASSERT_TRUE(s.expect("\n\nTesting FIFO ............................. "));
        ASSERT_TRUE(s.expect(c.fifo + PAUSE));
        if (c.fifo == "FAIL") {
            // The value read differs from the expected 00 in a single bit, 04.
            EXPECT_NE(s.output().find("\nERROR  FIFO  = 04 h  should be 00 h"), std::string::npos);
        }
        s.send(" ");
        ASSERT_TRUE(s.answer(PROMPT, "x"));
        ASSERT_TRUE(s.expect("\nTesting Transfer Counter ................. ", 20000));
        ASSERT_TRUE(s.expect(c.counter + PAUSE, 20000));
        if (c.counter == "FAIL") {
            // The fault shows as one lost bit: 1000 hex is expected and 0000 is read.
            EXPECT_NE(s.output().find("\nERROR  Counter value = 0000    expected 1000"),
                      std::string::npos);
        }
        s.send(" ");
        // The conditional covers the whole "or" expression, so one failed test is enough to expect
        // status 1 at exit, although the session went on normally after the failure.
        quit(s, nullptr, c.fifo == "FAIL" || c.counter == "FAIL" ? 1 : 0);
    }
}

TEST(ConsoleE2E, PlatformOptions) {
    {
        Session s({"--help"});
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_NE(s.output().find("--fault NAME"), std::string::npos);
        EXPECT_NE(s.output().find("fifo-bit"), std::string::npos);
        EXPECT_NE(s.output().find("no-reselect"), std::string::npos);
        // What a script needs: the report options and every exit status,
        // on lines that fit an 80-column terminal.
        for (const char *piece :
             {"--json FILE", "--junit FILE", "--stats", "--passes N", "--duration TIME",
              "--on-fail ACTION", "--label KEY=VALUE", "--progress", "--raw-screen",
              "\nExit status:\n", "\n  0 ", "\n  1 ", "\n  2 ", "\n  128 + N  ended by signal N"})
            EXPECT_NE(s.output().find(piece), std::string::npos) << piece;
        // Lines are split without their newline, so the limit below allows at most 79 visible
        // characters.
        std::istringstream lines(s.output());
        std::string line;
        while (std::getline(lines, line))
            EXPECT_LT(line.size(), 80u) << line;
    }
    // One refusal of each kind: an unknown option, an unknown fault name, a peer ID above 7 and a
    // bus name with a slash.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"--frobnicate"}, {"--fault", "melted"}, {"--peer", "9"}, {"--bus", "a/b"}}) {
        Session s(bad);
        EXPECT_EQ(s.wait_exit(), 2) << bad[0];
    }
    Session v({"--version"});
    EXPECT_EQ(v.wait_exit(), 0);
    EXPECT_NE(v.output().find("v16test "), std::string::npos);
}

struct BadOptions {
    std::vector<std::string> args;
    // Compared as a prefix of the error output, so a case may stop before the hint in parentheses.
    // The hint is spelled out in the first bad-value case of an option and left off in later ones.
    const char *message; // the one line that names the fault
};

// Every refused command line ends with status 2 before the program starts:
// its one line, one line pointing to --help, nothing on the screen.
TEST(ConsoleE2E, OptionsAreTakenStrictly) {
    // Many values sit just past a limit. For --peer, 4096 is even but above 4094, 511 is odd and 8
    // is below 10. For --passes, 4294967296 is one above the maximum. For --duration, 8760h equals
    // 525600m, so 525601m is one minute too long. In the case of --bus followed by --peer, the
    // second option must not be swallowed as the bus name.
    const BadOptions cases[] = {
        {{"--peer", " 2"}, "v16test: bad --peer value ' 2' (ID 0-7, block 10-4094 even, or none)"},
        {{"--peer", "+2"}, "v16test: bad --peer value '+2'"},
        {{"--peer", "2:+512"}, "v16test: bad --peer value '2:+512'"},
        {{"--peer", "2:"}, "v16test: bad --peer value '2:'"},
        {{"--peer", "2:0"}, "v16test: bad --peer value '2:0'"},
        {{"--peer", "2:4097"}, "v16test: bad --peer value '2:4097'"},
        {{"--peer", "2:4096"}, "v16test: bad --peer value '2:4096'"},
        {{"--peer", "2:511"}, "v16test: bad --peer value '2:511'"},
        {{"--peer", "2:8"}, "v16test: bad --peer value '2:8'"},
        {{"--peer", "2x"}, "v16test: bad --peer value '2x'"},
        {{"--peer", ""}, "v16test: bad --peer value ''"},
        {{"--bus", "--peer", "3"}, "v16test: missing value for --bus"},
        {{"--bus"}, "v16test: missing value for --bus"},
        {{"--trace", ""}, "v16test: --trace needs a file name"},
        {{"--bus", "a", "--bus", "b"}, "v16test: --bus given twice"},
        {{"--peer", "2", "--peer", "3"}, "v16test: --peer given twice"},
        {{"--trace", "/dev/null", "--trace", "/dev/null"}, "v16test: --trace given twice"},
        {{"--stats", "--stats"}, "v16test: --stats given twice"},
        {{"--fault", "melted"}, "v16test: unknown fault 'melted'"},
        {{"--peer", "none", "--fault", "parity"},
         "v16test: fault 'parity' needs the built-in peer (--peer)"},
        {{"--bus", "x", "--fault", "no-select"},
         "v16test: fault 'no-select' needs the built-in peer (--peer)"},
        {{"--remove"}, "v16test: --remove takes --bus NAME and no other option"},
        {{"--list-buses", "--stats"}, "v16test: --list-buses takes no other option"},
        {{"--frobnicate"}, "v16test: unknown option '--frobnicate'"},
        {{"--passes", "0"}, "v16test: bad --passes value '0' (a count of passes, 1-4294967295)"},
        {{"--passes", "4294967296"}, "v16test: bad --passes value '4294967296'"},
        {{"--passes", "-5"}, "v16test: bad --passes value '-5'"},
        {{"--passes", "+5"}, "v16test: bad --passes value '+5'"},
        {{"--passes", "5x"}, "v16test: bad --passes value '5x'"},
        {{"--passes", "1", "--passes", "2"}, "v16test: --passes given twice"},
        {{"--duration", "0"},
         "v16test: bad --duration value '0' (seconds, or a number with s, m or h: 1s-8760h)"},
        {{"--duration", "0h"}, "v16test: bad --duration value '0h'"},
        {{"--duration", "1.5h"}, "v16test: bad --duration value '1.5h'"},
        {{"--duration", "8761h"}, "v16test: bad --duration value '8761h'"},
        {{"--duration", "525601m"}, "v16test: bad --duration value '525601m'"},
        {{"--duration", "2d"}, "v16test: bad --duration value '2d'"},
        {{"--duration", "h"}, "v16test: bad --duration value 'h'"},
        {{"--duration", " 90s"}, "v16test: bad --duration value ' 90s'"},
        {{"--on-fail", "stop"}, "v16test: bad --on-fail value 'stop' (continue or quit)"},
        {{"--on-fail", "Quit"}, "v16test: bad --on-fail value 'Quit'"},
        {{"--label", "serial"}, "v16test: bad --label value 'serial' (KEY=VALUE"},
        {{"--label", "=x"}, "v16test: bad --label value '=x'"},
        {{"--label", "serial="}, "v16test: bad --label value 'serial='"},
        {{"--label", "se rial=1"}, "v16test: bad --label value 'se rial=1'"},
        {{"--label", "serial=a\tb"}, "v16test: bad --label value 'serial=a\tb'"},
        {{"--label", "serial=\xff"}, "v16test: bad --label value 'serial=\xff'"},
        {{"--label", "serial=" + std::string(201, 'x')}, "v16test: bad --label value 'serial=x"},
        {{"--label", "s=1", "--label", "s=2"}, "v16test: --label s given twice"},
        {{"--progress", "--progress"}, "v16test: --progress given twice"},
    };
    for (auto &c : cases) {
        std::string line;
        for (auto &a : c.args)
            line += "[" + a + "] ";
        // The brackets make empty arguments and leading spaces visible when a case fails.
        SCOPED_TRACE(line);
        Session s(c.args);
        EXPECT_EQ(s.wait_exit(), 2);
        std::string err = s.stderr_text();
        EXPECT_EQ(err.find(c.message), 0u) << err;
        // Exactly two newlines: the message and the pointer to --help, with no further output such
        // as a second complaint.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_NE(err.find("\nTry 'v16test --help' for the options.\n"), std::string::npos) << err;
        EXPECT_EQ(s.output(), "");
    }
    // Repeated faults are fine, and so is a value that merely starts with a dash.
    Session ok({"--fault", "parity", "--fault", "no-select", "--peer", "3:1024"});
    // Both faults need the built-in peer, which --peer 3:1024 supplies with a valid ID and an even
    // block size in range.
    quit(ok);
}

// A typed number is one line: Backspace edits it, the rest after the number
// is dropped, and the Enter never reaches the next key read.
TEST(ConsoleE2E, LineInputEditsAndDropsTheRest) {
    Session s;
    ASSERT_TRUE(s.answer(PROMPT, "s"));
    ASSERT_TRUE(s.answer("\n\n ? ", "b"));
    // Both codes for Backspace are tried: 1239 loses the 9 to \x7f and the 3 to \b, then the 4
    // makes 124, which is 7C in hex. The number ends at the space, so "junk" is ignored.
    ASSERT_TRUE(s.answer("\n New Block Size in decimal ? ", "1239\x7f\b4 junk\n"));
    ASSERT_TRUE(s.expect("\n  b - block size ......................... 007C")); // 124
    ASSERT_TRUE(s.expect("\n\n ? "));
    EXPECT_EQ(s.since_mark(), "") << "nothing of the line was read as a key";
    // A line keeps 80 characters: the rest up to its Enter is dropped unseen,
    // however long, and never read as keys (these would quit the menus).
    ASSERT_TRUE(s.answer("", "b"));
    // The three digits and 77 spaces fill the 80 characters exactly, so every q is surplus. The
    // value kept is 126, shown as 7E.
    ASSERT_TRUE(s.answer("\n New Block Size in decimal ? ",
                         "126" + std::string(77, ' ') + std::string(100000, 'q') + "\n"));
    ASSERT_TRUE(s.expect("\n  b - block size ......................... 007E"));
    std::string echoed = s.output();
    // The last occurrence is the question just answered. The search text leaves out the leading
    // newline, so the next newline found is the end of the echoed line.
    size_t at = echoed.rfind(" New Block Size in decimal ? ");
    ASSERT_NE(at, std::string::npos);
    std::string line = echoed.substr(at, echoed.find('\n', at + 1) - at);
    // The question itself contains no q, so any q found here would be echoed surplus.
    EXPECT_EQ(line.find('q'), std::string::npos) << "the surplus is not echoed: " << line;
    ASSERT_TRUE(s.expect("\n\n ? "));
    EXPECT_EQ(s.since_mark(), "") << "nothing of the line was read as a key";
    // The prompt was already matched above, so there is no new text to wait for before the q that
    // leaves the setup menu.
    ASSERT_TRUE(s.answer("", "q"));
    quit(s);
}
