// The bus trace of the program's own commands, read back with the
// logic-analyser tools: the file is readable by sigrok and GTKWave, and the
// SCSI decoder finds in it what the program issued, with no protocol warning
// unless a fault was injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/operator.h"
#include "tests/support/session.h"
#include "tests/support/vcd.h"

// Runs the program with a trace, lets `keys` drive it, quits, and decodes.
static std::vector<std::string> traced_run(const std::string &name,
                                           const std::vector<std::string> &args,
                                           const std::function<void(Session &)> &keys,
                                           int status = 0) {
    std::string path = temp_path(name + ".vcd");
    std::vector<std::string> all = args;
    all.push_back("--trace");
    all.push_back(path);
    {
        Session s(all);
        keys(s);
        EXPECT_TRUE(s.answer(PROMPT, "q"));
        EXPECT_EQ(s.wait_exit(), status) << s.stderr_text();
    }
    auto lines = scsi_decode(path);
    unlink(path.c_str());
    return lines;
}

static void dma_command(Session &s, const char *rw) {
    ASSERT_TRUE(s.answer(PROMPT, "c"));
    ASSERT_TRUE(s.answer("\nread or write ? ", rw));
    ASSERT_TRUE(s.expect(PAUSE));
    s.send(" ");
}

static void fill_incrementing(Session &s, const std::string &start) {
    ASSERT_TRUE(s.answer(PROMPT, "i"));
    ASSERT_TRUE(s.answer("? ", start + "\n"));
}

// The events of one command without disconnection, from arbitration to bus free.
static std::vector<std::string> plain(const std::string &command, const std::string &data,
                                      const std::string &status = "GOOD") {
    std::vector<std::string> v = {"Arbitration: ID 6 wins",
                                  "Selection: initiator 6, target 2, without ATN",
                                  "Command " + command};
    if (!data.empty()) {
        v.push_back(data);
        v.push_back("Asynchronous");
    }
    v.push_back("Status: " + status);
    v.push_back("Message in: COMMAND COMPLETE");
    v.push_back("Bus free");
    return v;
}

static std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TracedCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Session &)> keys;
    std::vector<std::string> events;   // in this order, each at the start of a decoded line
    std::vector<std::string> warnings; // exactly these, in this order (timing ones too)
    int status;                        // of the run: 1 when a step failed
};

TEST(Trace, DecodedEventsAreWhatTheProgramIssued) {
    const std::string READ6 = "READ(6), LBA 256, length 1 [08 00 01 00 01 00] (group 0: 6 bytes)";
    const std::string WRITE6 = "WRITE(6), LBA 256, length 1 [0A 00 01 00 01 00] (group 0: 6 bytes)";
    const std::vector<std::string> disconnected_read = {
        "Arbitration: ID 6 wins",
        "Selection: initiator 6, target 2, with ATN",
        "Message out: IDENTIFY: LUN 0, disconnect allowed",
        "Command " + READ6,
        "Message in: SAVE DATA POINTERS",
        "Message in: DISCONNECT",
        "Bus free",
        "Arbitration: ID 2 wins",
        "Reselection: target 2, initiator 6",
        "Message in: IDENTIFY: LUN 0",
        "Data in: 512 bytes: 10 11 12 13 14 15 16 17 ...",
        "Asynchronous",
        "Status: GOOD",
        "Message in: COMMAND COMPLETE",
        "Bus free"};
    std::vector<std::string> disconnected_write = disconnected_read;
    disconnected_write[3] = "Command " + WRITE6;
    disconnected_write[10] = "Data out: 512 bytes: 10 11 12 13 14 15 16 17 ...";
    const TracedCase cases[] = {
        {"plain",
         {},
         [](Session &s) {
             fill_incrementing(s, "40");
             scsi_command(s, "0a");
             scsi_command(s, "08");
             scsi_command(s, "00");
             scsi_command(s, "03");
         },
         plain(WRITE6, "Data out: 512 bytes: 40 41 42 43 44 45 46 47 ...") +
             plain(READ6, "Data in: 512 bytes: 40 41 42 43 44 45 46 47 ...") +
             plain("TEST UNIT READY [00 00 00 00 00 00] (group 0: 6 bytes)", "") +
             plain("REQUEST SENSE, length 255 [03 00 00 00 FF 00] (group 0: 6 bytes)",
                   "Data in: 18 bytes: 70 00 00 00 00 00 00 0A ..."),
         {},
         0},
        {"disconnect",
         {},
         [](Session &s) {
             fill_incrementing(s, "10");
             select_with_atn(s, "c0");
             scsi_command(s, "0a");
             scsi_command(s, "08");
         },
         disconnected_write + disconnected_read,
         {},
         0},
        {"dma-cdb",
         {},
         [](Session &s) {
             fill_incrementing(s, "60");
             dma_command(s, "w");
             dma_command(s, "r");
         },
         plain("WRITE(6), LBA 1193046, length 120 [0A 12 34 56 78 9A] (group 0: 6 bytes)",
               "Data out: 512 bytes: 60 61 62 63 64 65 66 67 ...") +
             plain("READ(6), LBA 1193046, length 120 [08 12 34 56 78 9A] (group 0: 6 bytes)",
                   "Data in: 512 bytes: 60 61 62 63 64 65 66 67 ..."),
         {},
         0},
        // Periods 26 to 35 ask for the largest SDTR factor (1020 ns) and run
        // at the board's slowest, 1000 ns: the same as the decoder shows it.
        {"sync-slowest",
         {},
         [](Session &s) {
             setup(s, {{"o", "8\n"}, {"p", "30\n"}});
             scsi_command(s, "50");
             scsi_command(s, "28");
         },
         {"Message in: SDTR: period 1020 ns (factor 255), offset 8", "Data in: 512 bytes",
          "Synchronous, REQ period 1.0 us, ACK period 1.0 us", "Status: GOOD"},
         {},
         0},
        {"sync",
         {},
         [](Session &s) {
             setup(s, {{"o", "8\n"}});
             scsi_command(s, "50");
             scsi_command(s, "08");
         },
         {"Selection: initiator 6, target 2, with ATN",
          "Message out: IDENTIFY: LUN 0, no disconnect",
          "Message out: SDTR: period 200 ns (factor 50), offset 8",
          "Message in: SDTR: period 200 ns (factor 50), offset 8", "Command TEST UNIT READY",
          "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free",
          "Selection: initiator 6, target 2, without ATN", "Command " + READ6, "Data in: 512 bytes",
          "Synchronous, REQ period 200 ns, ACK period 200 ns, at most 1 REQ outstanding",
          "Status: GOOD", "Message in: COMMAND COMPLETE", "Bus free"},
         {},
         0},
        // the odd-byte transfers, synchronous: the read primes the
        // alignment byte and moves the whole block by DMA, the write sends its
        // first and last bytes from the FIFO around the DMA middle
        {"odd-sync",
         {},
         [](Session &s) {
             setup(s, {{"o", "8\n"}});
             scsi_command(s, "50");
             fill_incrementing(s, "50");
             ASSERT_TRUE(s.answer(PROMPT, "o"));
             ASSERT_TRUE(s.answer("\nread or write ? ", "w"));
             ASSERT_TRUE(s.expect(PAUSE));
             s.send(" ");
             ASSERT_TRUE(s.answer(PROMPT, "o"));
             ASSERT_TRUE(s.answer("\nread or write ? ", "r"));
             ASSERT_TRUE(s.expect(PAUSE));
             s.send(" ");
         },
         {"Command WRITE(6)", "Data out: 512 bytes: 51 52 53", "Synchronous", "Status: GOOD",
          "Command READ(6)", "Data in: 512 bytes: 51 52 53", "Synchronous", "Status: GOOD"},
         {},
         0},
        // the peer drops off in the middle of a synchronous Read, at its
        // 257th REQ: the board had answered each one before it
        {"drop-off-sync",
         {"--fault", "drop-off"},
         [](Session &s) {
             setup(s, {{"o", "8\n"}});
             scsi_command(s, "50");
             scsi_command(s, "08");
         },
         {"Command " + READ6, "Data in: 256 bytes", "Synchronous", "Bus free", "Bus reset"},
         {"Warning: Unexpected bus free: the target released BSY in the data in phase"},
         1},
        // REQs at 160 ns where 200 ns were agreed: the board takes them, the
        // decoder flags the period and the pulses too short for 5 MB/s
        {"period-fast",
         {"--fault", "period-fast"},
         [](Session &s) {
             setup(s, {{"o", "8\n"}});
             scsi_command(s, "50");
             scsi_command(s, "08");
         },
         {"Command " + READ6, "Data in: 512 bytes", "Synchronous", "Status: GOOD"},
         {"Warning: Synchronous REQ period 160 ns, below the agreed 200 ns",
          "Timing: REQ asserted 80 ns", "Timing: REQ negated 80 ns"},
         0},
        // REQs at 160 ns and one beyond the agreed offset: the peer gains on
        // the board's ACKs until the ninth unanswered REQ overruns it
        {"offset-overrun",
         {"--fault", "offset-overrun"},
         [](Session &s) {
             setup(s, {{"o", "8\n"}});
             scsi_command(s, "50");
             scsi_command(s, "08");
         },
         {"Command " + READ6, "Data in: 31 bytes",
          "Synchronous, REQ period 160 ns, ACK period 200 ns, at most 9 REQs",
          "Warning: Synchronous offset 9 above the negotiated 8", "Bus reset"},
         {"Warning: Synchronous offset 9 above the negotiated 8",
          "Warning: Synchronous REQ period 160 ns, below the agreed 200 ns",
          "Timing: REQ asserted 80 ns", "Timing: REQ negated 80 ns"},
         1},
        {"parity",
         {"--fault", "parity"},
         [](Session &s) { scsi_command(s, "08"); },
         {"Command " + READ6, "Warning: Parity error on byte", "Data in: 512 bytes", "Bus reset"},
         {"Warning: Parity error on byte 00h in the data in phase"},
         1},
        {"drop-off",
         {"--fault", "drop-off"},
         [](Session &s) { scsi_command(s, "08"); },
         {"Command " + READ6, "Data in: 256 bytes",
          "Warning: Unexpected bus free: the target released BSY in the data in phase", "Bus free",
          "Bus reset"},
         {"Warning: Unexpected bus free"},
         1},
        {"no-select",
         {"--fault", "no-select"},
         [](Session &s) { scsi_command(s, "08"); },
         {"Arbitration: ID 6 wins", "Selection: initiator 6, target 2, without ATN: no answer",
          "Warning: Selection of ID 2 timed out after 250.9 ms", "Bus free", "Bus reset"},
         {"Warning: Selection of ID 2 timed out"},
         1},
        {"odd-byte",
         {},
         [](Session &s) {
             fill_incrementing(s, "70");
             for (const char *rw : {"w", "r"}) {
                 ASSERT_TRUE(s.answer(PROMPT, "o"));
                 ASSERT_TRUE(s.answer("\nread or write ? ", rw));
                 ASSERT_TRUE(s.expect(PAUSE));
                 s.send(" ");
             }
         },
         // the odd byte and the misaligned block are the DMA side's: on the bus
         // each is one block (from the buffer's offset 1)
         plain(WRITE6, "Data out: 512 bytes: 71 72 73 74 75 76 77 78 ...") +
             plain(READ6, "Data in: 512 bytes: 71 72 73 74 75 76 77 78 ..."),
         {},
         0},
        {"msg-reject",
         {"--fault", "msg-reject"},
         [](Session &s) {
             scsi_command(s, "50");
             scsi_command(s, "08");
         },
         {"Message out: SDTR: period 200 ns (factor 50), offset 0", "Message in: MESSAGE REJECT",
          "Command TEST UNIT READY", "Status: GOOD", "Command " + READ6, "Data in: 512 bytes",
          "Asynchronous", "Status: GOOD"},
         {},
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = traced_run(c.name, c.args, c.keys, c.status);
        EXPECT_TRUE(lines_in_order(lines, c.events)) << joined(lines);
        auto w = warnings_in(lines);
        EXPECT_EQ(w.size(), c.warnings.size()) << joined(w);
        EXPECT_TRUE(lines_in_order(w, c.warnings)) << joined(w);
    }
}

TEST(Trace, FileReadsInSigrokAndGtkwave) {
    std::string path = temp_path("tools.vcd");
    {
        Session s({"--trace", path});
        fill_incrementing(s, "00");
        select_with_atn(s, "c0");
        scsi_command(s, "0a");
        ASSERT_TRUE(s.answer(PROMPT, "q"));
        ASSERT_EQ(s.wait_exit(), 0);
    }
    std::vector<std::string> names;
    std::vector<VcdChange> changes;
    uint64_t end = 0;
    std::string why;
    ASSERT_TRUE(vcd_read(path, &names, &changes, &end, &why)) << why;
    const std::vector<std::string> cable = {"DB0", "DB1", "DB2", "DB3", "DB4", "DB5",
                                            "DB6", "DB7", "DBP", "BSY", "SEL", "ATN",
                                            "MSG", "CD",  "IO",  "REQ", "ACK", "RST"};
    EXPECT_EQ(names, cable);
    ASSERT_FALSE(changes.empty());
    EXPECT_GT(end, changes.back().t); // the last changes are not at the file's end
    for (auto &name : cable) {        // every line moves in a command with disconnection
        bool moved = false;
        for (auto &c : changes)
            moved |= c.name == name;
        EXPECT_TRUE(moved || name == "RST") << name;
    }

    // sigrok reads every channel, and as many samples as the trace is long.
    std::string out;
    ASSERT_EQ(run_shell("sigrok-cli -I vcd -i '" + path + "' --show", &out), 0) << out;
    EXPECT_NE(out.find("Channels: 18\n"), std::string::npos) << out;
    for (auto &name : cable)
        EXPECT_NE(out.find("- " + name + ": logic\n"), std::string::npos) << name << "\n" << out;
    EXPECT_NE(out.find("Logic sample count: " + std::to_string(end) + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Unsupported"), std::string::npos) << out;

    // Through sigrok's own VCD output and back, every transition stays.
    std::string again = path + ".sigrok.vcd";
    ASSERT_EQ(run_shell("sigrok-cli -I vcd -i '" + path + "' -O vcd -o '" + again + "'", &out), 0)
        << out;
    std::vector<std::string> names2;
    std::vector<VcdChange> changes2;
    uint64_t end2 = 0;
    ASSERT_TRUE(vcd_read(again, &names2, &changes2, &end2, &why)) << why;
    EXPECT_EQ(names2, cable);
    auto by_time = [](const VcdChange &a, const VcdChange &b) {
        return a.t != b.t ? a.t < b.t : a.name < b.name;
    };
    std::sort(changes.begin(), changes.end(), by_time);
    std::sort(changes2.begin(), changes2.end(), by_time);
    EXPECT_EQ(changes.size(), changes2.size());
    EXPECT_TRUE(changes == changes2);

    // GTKWave's converter takes it without a word.
    std::string fst = path + ".fst";
    EXPECT_EQ(run_shell("vcd2fst '" + path + "' '" + fst + "'", &out), 0) << out;
    std::string lower = out;
    for (auto &ch : lower)
        ch = char(tolower(uint8_t(ch)));
    EXPECT_EQ(lower.find("warning"), std::string::npos) << out;
    EXPECT_EQ(lower.find("error"), std::string::npos) << out;
    for (auto &f : {path, again, fst})
        unlink(f.c_str());
}

TEST(Trace, AFileThatCannotBeWrittenIsReportedAndFailsTheRun) {
    { // a full disk at the start: refused before the program starts
        Session s({"--trace", "/dev/full"});
        EXPECT_EQ(s.wait_exit(), 2);
        const std::string said = "cannot write the trace file '/dev/full': No space left on device";
        size_t at = s.stderr_text().find(said);
        EXPECT_NE(at, std::string::npos) << s.stderr_text();
        EXPECT_EQ(s.stderr_text().find("the trace file", at + said.size()), std::string::npos)
            << "said once: " << s.stderr_text();
    }
    // A limit reached while the program runs (a file size limit; SIGXFSZ ends
    // the program as its default would, after the board has left the bus):
    // the failed write is said when it happens, the incomplete file again at
    // exit, and the run does not end with 0.
    std::string path = temp_path("full.vcd");
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    limit.rlim_cur = 20000;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Session s({"--trace", path});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    for (int k = 0; k < 4 && s.answer(PROMPT, "e", 3000); k++) {
        if (!s.answer("\n\n ? ", "08\n", 3000) || !s.expect(PAUSE, 3000)) break;
        s.send(" ");
    }
    s.send("q");
    int status = s.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    std::string err = s.stderr_text();
    std::string at_once = "v16test: cannot write the trace file '" + path + "': File too large";
    std::string at_exit = "v16test: incomplete: the trace file '" + path + "'";
    EXPECT_TRUE(in_order(err, {at_once, at_exit})) << err;
    EXPECT_EQ(err.find(at_once, err.find(at_once) + 1), std::string::npos) << err; // said once
    unlink(path.c_str());
}

// A FIFO as the trace file: without a reader the start-up is refused at once
// (it never waits for one); a reader that goes away is a failed write of the
// trace, which fails the run, not a signal that ends it.
TEST(Trace, AFifoIsWrittenWhileItHasAReader) {
    std::string path = temp_path("fifo.vcd");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    {
        Session s({"--trace", path});
        EXPECT_EQ(s.wait_exit(3000), 2);
        EXPECT_NE(s.stderr_text().find("cannot write the trace file '" + path +
                                       "': it is a FIFO that no program reads"),
                  std::string::npos)
            << s.stderr_text();
    }
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Session s({"--trace", path, "--peer", "2"});
    ASSERT_TRUE(s.expect(PROMPT));
    char buf[4096];
    EXPECT_GT(read(reader, buf, sizeof buf), 0) << "the header came through";
    close(reader);
    s.send("l");
    ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
    const std::string said = "v16test: cannot write the trace file '" + path + "': Broken pipe";
    for (int k = 0; k < 250 && s.stderr_text().find(said) == std::string::npos; k++)
        s.drain(20);
    ASSERT_NE(s.stderr_text().find(said), std::string::npos) << s.stderr_text();
    s.send("x");
    ASSERT_TRUE(s.answer(PAUSE, " "));
    quit(s, nullptr, 1);
    EXPECT_NE(s.stderr_text().find("v16test: incomplete: the trace file '" + path + "'"),
              std::string::npos)
        << s.stderr_text();
    unlink(path.c_str());
}

TEST(Trace, ReadmeListingIsTheDecodersOutput) {
    std::ifstream readme(std::string(V16_DECODERS_DIR) + "/../README.md");
    std::string line, command, shown;
    while (command.empty() && std::getline(readme, line))
        if (line.compare(0, 18, "    $ sigrok-cli -") == 0) command = line.substr(6);
    while (std::getline(readme, line) && !line.empty())
        shown += line.substr(4) + "\n";
    ASSERT_FALSE(command.empty());
    ASSERT_FALSE(shown.empty());

    std::string path = temp_path("readme.vcd");
    {
        Session s({"--trace", path});
        scsi_command(s, "08");
        ASSERT_TRUE(s.answer(PROMPT, "q"));
        ASSERT_EQ(s.wait_exit(), 0);
    }
    size_t at = command.find("trace.vcd");
    ASSERT_NE(at, std::string::npos);
    command.replace(at, 9, path);
    std::string out;
    EXPECT_EQ(
        run_shell(std::string("SIGROKDECODE_DIR='") + V16_DECODERS_DIR + "' " + command, &out), 0);
    EXPECT_EQ(out, shown);
    unlink(path.c_str());
}

// Two boards on one bus: one in target mode at ID 2, one traced to `path`
// that `initiator` drives (each of its commands served by the other, `t`);
// both quit after it.
static void two_boards(const std::string &path,
                       const std::function<void(Session &s, Session &t)> &initiator) {
    static int runs = 0;
    std::string bus = "trace-" + std::to_string(getpid()) + "-" + std::to_string(runs++);
    Session t({"--bus", bus});
    setup(t, {{"t", "6\n"}, {"m", "2\n"}, {"d", "n"}});
    ASSERT_TRUE(t.answer(PROMPT, "t"));
    ASSERT_TRUE(t.expect(TARGET_MODE));
    Session s({"--bus", bus, "--trace", path});
    initiator(s, t);
    quit(s, &t);
    t.send("x"); // leaves target mode
    quit(t);
}

// Two boards agree on synchronous transfers, then a Write and a Read: the
// decoder gives the protocol warnings the design gives and no other. A board
// in target mode answers the SDTR and leaves the bus without a message, and
// sends its REQs at the bottom of its table's band for the agreed period.
TEST(Trace, TwoBoardsSynchronousGiveOnlyTheDesignsWarnings) {
    const std::string BUS_FREE =
        "Warning: Unexpected bus free: the target released BSY in the message in phase";
    struct Case {
        int period; // setup item p: x 40 ns
        std::vector<std::string> warnings;
    } cases[] = {
        {5, {BUS_FREE}},
        {6,
         {BUS_FREE, "Warning: Synchronous REQ period 200 ns, below the agreed 240 ns",
          "Warning: Synchronous REQ period 200 ns, below the agreed 240 ns"}},
        {20,
         {BUS_FREE, "Warning: Synchronous REQ period 720 ns, below the agreed 800 ns",
          "Warning: Synchronous REQ period 720 ns, below the agreed 800 ns"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.period));
        std::string path = temp_path("two-sync.vcd");
        two_boards(path, [&](Session &s, Session &t) {
            setup(s, {{"o", "8\n"}, {"p", std::to_string(c.period) + "\n"}});
            fill_incrementing(s, "20");
            scsi_command(s, "50", &t);
            scsi_command(s, "0a", &t);
            scsi_command(s, "08", &t);
        });
        auto lines = scsi_decode(path);
        unlink(path.c_str());
        std::string sdtr = "SDTR: period " + std::to_string(c.period * 40) + " ns";
        EXPECT_TRUE(lines_in_order(lines, {"Message out: " + sdtr, "Message in: " + sdtr,
                                           "Data out: 512 bytes: 20 21 22", "Synchronous",
                                           "Data in: 512 bytes: 20 21 22", "Synchronous"}))
            << joined(lines);
        auto w = warnings_in(lines);
        EXPECT_EQ(w.size(), c.warnings.size()) << joined(w);
        EXPECT_TRUE(lines_in_order(w, c.warnings)) << joined(w);
    }
}

TEST(Trace, TwoBoardsOnOneBusTraceTheWholeCommand) {
    // The target board's program in target mode, the initiator's traced:
    // the trace holds every phase, also those the target's program ran.
    std::string path = temp_path("two.vcd");
    two_boards(path, [](Session &s, Session &t) {
        fill_incrementing(s, "20");
        select_with_atn(s, "c0", &t);
        scsi_command(s, "0a", &t);
        scsi_command(s, "08", &t);
    });
    auto lines = scsi_decode(path);
    unlink(path.c_str());
    EXPECT_TRUE(lines_in_order(
        lines,
        {"Selection: initiator 6, target 2, with ATN",
         "Message out: IDENTIFY: LUN 0, disconnect allowed", "Command WRITE(6)",
         "Data out: 512 bytes: 20 21 22 23 24 25 26 27 ...", "Status: GOOD",
         "Message in: COMMAND COMPLETE", "Bus free", "Selection: initiator 6, target 2, with ATN",
         "Command READ(6)", "Data in: 512 bytes: 20 21 22 23 24 25 26 27 ...", "Status: GOOD",
         "Message in: COMMAND COMPLETE", "Bus free"}))
        << joined(lines);
    EXPECT_TRUE(warnings_in(lines).empty()) << joined(lines);
}

// What the lines of a trace show of its synchronous data phases, read from
// the VCD file itself: per data phase, the most REQs asserted ahead of the
// ACKs that answer them and the shortest time between two REQs and between
// two ACKs (0 when a phase has fewer than two).
struct DataPhaseLines {
    bool in;
    int most_outstanding;
    uint64_t req_gap, ack_gap;
    int bytes;
};

static std::vector<DataPhaseLines> data_phases(const std::string &path) {
    std::vector<std::string> names;
    std::vector<VcdChange> changes;
    uint64_t end = 0;
    std::string why;
    std::vector<DataPhaseLines> phases;
    EXPECT_TRUE(vcd_read(path, &names, &changes, &end, &why)) << why;
    std::map<std::string, int> level;
    bool in_data = false;
    int outstanding = 0;
    uint64_t last_req = 0, last_ack = 0;
    for (const VcdChange &c : changes) {
        level[c.name] = c.v;
        bool data = level["BSY"] && !level["SEL"] && !level["MSG"] && !level["CD"];
        if (data && (!in_data || (c.name == "IO" && !phases.empty()))) {
            phases.push_back({level["IO"] == 1, 0, 0, 0, 0});
            outstanding = 0;
            last_req = last_ack = 0;
        }
        in_data = data;
        if (!data || c.v != 1) continue;
        DataPhaseLines &p = phases.back();
        auto gap = [&](uint64_t *last, uint64_t *least) {
            if (*last && (*least == 0 || c.t - *last < *least)) *least = c.t - *last;
            *last = c.t;
        };
        if (c.name == "REQ") {
            p.most_outstanding = std::max(p.most_outstanding, ++outstanding);
            gap(&last_req, &p.req_gap);
        } else if (c.name == "ACK") {
            outstanding--;
            p.bytes++;
            gap(&last_ack, &p.ack_gap);
        }
    }
    // The lines between a selection and the target's first phase read as
    // data out: only phases with a byte count.
    phases.erase(std::remove_if(phases.begin(), phases.end(),
                                [](const DataPhaseLines &p) { return p.bytes == 0; }),
                 phases.end());
    return phases;
}

// Negotiations at offsets 1, 8 and 15 and several periods, each followed by
// a Write and a Read: the board answers each REQ as it comes, so the trace
// shows one REQ outstanding at a time whatever the offset, the target's REQs
// and the initiator's ACKs each at the agreed period.
TEST(Trace, SynchronousPhasesShowTheAgreedOffsetAndPeriods) {
    struct Case {
        int offset, period_reg; // setup items o and p (period register: x 40 ns)
    };
    const Case cases[] = {{1, 5}, {1, 25}, {8, 5}, {8, 7}, {15, 5}, {15, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", period register " +
                     std::to_string(c.period_reg));
        std::string path = temp_path("sync.vcd");
        {
            Session s({"--trace", path});
            setup(s, {{"o", std::to_string(c.offset) + "\n"},
                      {"p", std::to_string(c.period_reg) + "\n"}});
            scsi_command(s, "50");
            fill_incrementing(s, "30");
            scsi_command(s, "0a");
            scsi_command(s, "08");
            EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
            quit(s);
        }
        auto phases = data_phases(path);
        auto lines = scsi_decode(path);
        unlink(path.c_str());
        ASSERT_EQ(phases.size(), 2u);
        uint64_t period = uint64_t(c.period_reg) * 40;
        for (const DataPhaseLines &p : phases) {
            SCOPED_TRACE(p.in ? "data in" : "data out");
            EXPECT_EQ(p.bytes, 512);
            EXPECT_EQ(p.most_outstanding, 1);
            EXPECT_EQ(p.req_gap, period);
            EXPECT_EQ(p.ack_gap, period);
        }
        // The decoder reads the same.
        EXPECT_TRUE(lines_in_order(lines, {"Data out: 512 bytes: 30 31 32", "Synchronous",
                                           "Data in: 512 bytes: 30 31 32", "Synchronous"}))
            << joined(lines);
        std::string most = "at most 1 REQ outstanding";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) {
                                    return l.rfind("Synchronous", 0) == 0 &&
                                           l.find(most) != std::string::npos;
                                }),
                  2)
            << joined(lines);
        EXPECT_TRUE(warnings_in(lines).empty()) << joined(lines);
    }
}

// Two boards: the target board's REQs at the period its table gives for the
// agreed one, the initiator's ACKs at the agreed period itself, each read
// from the trace. A target faster than the initiator gains on its ACKs until
// it has as many REQs outstanding as agreed; one at the same period has one
// at a time.
TEST(Trace, TwoBoardsPulseEachAtItsOwnPeriod) {
    struct Case {
        int offset, period_reg;  // the initiator's setup items o and p
        uint64_t req_ns, ack_ns; // the target board's REQs, the initiator's ACKs
    };
    const Case cases[] = {{8, 6, 200, 240}, {15, 20, 720, 800}, {4, 5, 200, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", period register " +
                     std::to_string(c.period_reg));
        std::string path = temp_path("periods.vcd");
        two_boards(path, [&](Session &s, Session &t) {
            setup(s, {{"o", std::to_string(c.offset) + "\n"},
                      {"p", std::to_string(c.period_reg) + "\n"}});
            fill_incrementing(s, "40");
            scsi_command(s, "50", &t);
            scsi_command(s, "0a", &t);
            scsi_command(s, "08", &t);
            EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
        });
        auto phases = data_phases(path);
        unlink(path.c_str());
        ASSERT_EQ(phases.size(), 2u);
        for (const DataPhaseLines &p : phases) {
            SCOPED_TRACE(p.in ? "data in" : "data out");
            EXPECT_EQ(p.bytes, 512);
            EXPECT_EQ(p.most_outstanding, c.req_ns < c.ack_ns ? c.offset : 1);
            EXPECT_EQ(p.req_gap, c.req_ns);
            EXPECT_EQ(p.ack_gap, c.ack_ns);
        }
    }
}

// An agreement holds until the next bus reset: after `R`, or after a failed
// command's recovery, the data moves asynchronously, although the setup still
// holds the offset and period; a new negotiation asks for them again and the
// data then moves at the agreed period.
TEST(Trace, AfterABusResetBothSidesAreAsynchronousUntilTheNextNegotiation) {
    const std::string SDTR = "Message in: SDTR: period 1000 ns (factor 250), offset 8";
    const std::string SYNC = "Synchronous, REQ period 1.0 us";
    const std::string ASYNC = "Asynchronous";
    const std::string RESET = "Bus reset";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *reset_by;           // the command whose end resets the bus
        std::vector<std::string> modes; // each data phase's mode, the resets, the SDTR replies
        std::vector<std::string> warnings;
        int status;
    } cases[] = {
        {"R", {}, "R", {SDTR, SYNC, RESET, ASYNC, ASYNC, SDTR, SYNC}, {}, 0},
        // The Read fails at its bad byte (moved synchronously); the recovery
        // resets the bus twice.
        {"recovery",
         {"--fault", "parity"},
         "e08",
         {SDTR, SYNC, SYNC, RESET, RESET, ASYNC, ASYNC, SDTR, SYNC},
         {"Warning: Parity error on byte 00h in the data in phase"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = traced_run(
            "agreement", c.args,
            [&](Session &s) {
                setup(s, {{"o", "8\n"}, {"p", "25\n"}});
                scsi_command(s, "50");
                scsi_command(s, "0a");
                if (std::string(c.reset_by) == "R") {
                    ASSERT_TRUE(s.answer(PROMPT, "R"));
                } else {
                    scsi_command(s, "08");
                }
                scsi_command(s, "0a");
                scsi_command(s, "08");
                scsi_command(s, "50");
                scsi_command(s, "0a");
            },
            c.status);
        std::vector<std::string> modes;
        for (const std::string &l : lines)
            for (const std::string &m : {SDTR, SYNC, ASYNC, RESET})
                if (l.compare(0, m.size(), m) == 0) modes.push_back(m);
        EXPECT_EQ(modes, c.modes) << joined(lines);
        EXPECT_EQ(warnings_in(lines), c.warnings) << joined(lines);
    }
}

// A traced board that sits at its menu while another board runs a loop on
// the shared bus copies the bus's log only when it touches its hardware
// again: far more changes than the log holds have gone by, and the file
// cannot hold them. The run says so on standard error when the loss is
// found and at the end, the report says the trace is not complete, and the
// status is 1, as for a trace that could not be written.
TEST(Trace, ChangesLostWhileTheTracedBoardWaitsAreReported) {
    std::string path = temp_path("lost.vcd"), report = temp_path("lost.json");
    std::string bus = "trace-lost-" + std::to_string(getpid());
    Session t({"--bus", bus, "--settle", "0"});
    setup(t, {{"t", "6\n"}, {"m", "2\n"}, {"d", "n"}});
    ASSERT_TRUE(t.answer(PROMPT, "t"));
    ASSERT_TRUE(t.expect(TARGET_MODE));
    Session traced({"--bus", bus, "--trace", path, "--json", report});
    setup(traced, {{"m", "5\n"}}, &t);
    ASSERT_TRUE(expect_draining(traced, &t, PROMPT));
    Session s({"--bus", bus, "--settle", "0"});
    setup(s, {{"d", "n"}}, &t);
    ASSERT_TRUE(expect_draining(s, &t, PROMPT));
    s.send("l");
    ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
    ASSERT_TRUE(t.expect(iocount_line(200), 20000)) << t.output().substr(0, 2000);
    s.send("k");
    ASSERT_TRUE(expect_draining(s, &t, PAUSE));
    s.send(" ");
    quit(s, &t);
    traced.send("q");
    EXPECT_EQ(traced.wait_exit(), 1) << traced.stderr_text();
    t.send("x");
    quit(t);

    std::string err = traced.stderr_text();
    std::string at_once = "v16test: the trace file '" + path + "' lost ";
    std::string at_exit = "v16test: the trace file '" + path + "' is incomplete: ";
    EXPECT_TRUE(
        in_order(err, {at_once, " changes of the bus", at_exit, " changes of the bus lost"}))
        << err;
    EXPECT_NE(read_file(path).find(" changes of the bus lost: the trace fell behind $end"),
              std::string::npos);
    nlohmann::json run = nlohmann::json::parse(read_file(report), nullptr, false);
    EXPECT_EQ(run["trace_complete"], false) << run;
    EXPECT_EQ(run["exit_status"], 1) << run;
    unlink(path.c_str());
    unlink(report.c_str());
}
