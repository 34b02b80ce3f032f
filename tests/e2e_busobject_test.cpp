// The shared bus object as outside input: what the program leaves behind
// when it ends in each way it can, how it treats an object it did not make
// (stale, of another build, damaged, another user's, locked, not a file),
// how a user finds and removes buses, and how a board behaves while another
// program holds the bus and does not let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "sim/sim.h"
#include "tests/support/operator.h"
#include "tests/support/reports.h"
#include "tests/support/terminal.h"
#include "tests/support/vcd.h"

namespace {

// What a check may have changed of an object: its size and everything before
// the boards' memory.
std::string object_state(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    std::ifstream f(path, std::ios::binary);
    std::string head(std::min(size_t(st.st_size), offsetof(Sim, mem)), '\0');
    f.read(&head[0], std::streamsize(head.size()));
    return std::to_string(st.st_size) + ":" + head;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A child process that only waits, to stand for another program.
struct Bystander {
    pid_t pid;
    Bystander() {
        pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
    }
    ~Bystander() { end(); }
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// One bus name per test; every file the test made at it is removed at the end.
class BusObject : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name_ = test.substr(0, 16) + "-" + std::to_string(getpid());
        file_ = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + name_;
        trace_ = temp_path(name_ + ".vcd");
    }
    void TearDown() override {
        boards_.clear();
        unmap();
        clear_name();
        unlink(trace_.c_str());
    }
    void clear_name() {
        struct stat st;
        if (lstat(file_.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode))
            rmdir(file_.c_str());
        else
            unlink(file_.c_str());
    }

    Session &board(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--bus", name_});
        boards_.push_back(std::make_unique<Session>(args));
        return *boards_.back();
    }

    // Writes a whole bus object of this program's layout at the name, as
    // `edit` leaves it, and keeps it mapped (the test is then a process that
    // uses it) when `keep`.
    Sim *make_object(const std::function<void(Sim &)> &edit, bool keep = false) {
        int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(ftruncate(fd, off_t(SIM_BUS_BYTES)), 0);
        void *p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(p, MAP_FAILED);
        Sim *s = static_cast<Sim *>(p);
        s->magic = SIM_MAGIC;
        s->version = SIM_VERSION;
        s->bus.init = -1;
        s->bus.targ = -1;
        edit(*s);
        fd_ = fd;
        map_ = s;
        if (!keep) unmap();
        return s;
    }
    void unmap() {
        if (map_) munmap(map_, sizeof(Sim));
        map_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Maps the bus object that the boards made.
    Sim *map_object() {
        int fd = open(file_.c_str(), O_RDWR);
        if (fd < 0) return nullptr;
        void *p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        fd_ = fd;
        map_ = p == MAP_FAILED ? nullptr : static_cast<Sim *>(p);
        return map_;
    }
    static int slots_of(const Sim &s, pid_t pid) {
        int n = 0;
        for (auto &sl : s.slot)
            n += sl.kind != SLOT_FREE && sl.owner == pid;
        return n;
    }

    std::string name_, file_, trace_;
    std::vector<std::unique_ptr<Session>> boards_;
    int fd_ = -1;
    Sim *map_ = nullptr;
};

// Quits a board that is already at its main menu's prompt.
void leave(Session &s) {
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 0);
}

bool sanitizer_report(const std::string &err) {
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos;
}

// ----- Nothing is left behind -----

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM};

// A board alone on its bus, ended by each signal at its menu after a traced
// command, and again in the middle of a loop of commands: it dies of the
// signal, the bus object is gone, the statistics are printed, and the trace
// file is the one that quitting at the same moment writes.
TEST_F(BusObject, EachEndingSignalLeavesNothingAndCompletesTheTrace) {
    {
        Session ref({"--bus", name_, "--peer", "2", "--trace", trace_});
        scsi_command(ref, "08");
        quit(ref);
    }
    const std::string reference = read_file(trace_);
    ASSERT_GT(reference.size(), 16384u) << "the trace is longer than an output buffer";
    for (int sig : ENDING_SIGNALS) {
        SCOPED_TRACE(strsignal(sig));
        for (bool in_loop : {false, true}) {
            SCOPED_TRACE(in_loop ? "in a loop" : "at the menu");
            unlink(trace_.c_str());
            Session &s = board({"--peer", "2", "--trace", trace_, "--stats"});
            if (in_loop) {
                setup(s, {{"d", "n"}});
                ASSERT_TRUE(s.answer(PROMPT, "l"));
                ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
                usleep(100000);
            } else {
                scsi_command(s, "08");
                ASSERT_TRUE(s.expect(PROMPT));
            }
            kill(s.pid(), sig);
            EXPECT_EQ(s.wait_exit(), 128 + sig);
            EXPECT_FALSE(exists(file_)) << "the bus object was left behind";
            EXPECT_NE(s.stderr_text().find("v16test bus statistics"), std::string::npos)
                << s.stderr_text();
            EXPECT_FALSE(sanitizer_report(s.stderr_text())) << s.stderr_text();
            std::string trace = read_file(trace_);
            if (in_loop) {
                EXPECT_GT(trace.size(), reference.size());
                EXPECT_EQ(trace.back(), '\n');
            } else {
                EXPECT_EQ(trace.size(), reference.size());
                EXPECT_TRUE(trace == reference) << "the trace differs from the one quitting writes";
            }
            boards_.clear();
        }
    }
}

// With another board on the bus the object stays, and the signalled board's
// slots are free at once; the last board then takes the object away.
TEST_F(BusObject, SignalledBoardFreesItsSlotsWhileOthersStay) {
    Session &stays = board();
    ASSERT_TRUE(stays.expect(PROMPT));
    for (int sig : ENDING_SIGNALS) {
        SCOPED_TRACE(strsignal(sig));
        Session &s = board({"--peer", "3"});
        ASSERT_TRUE(s.expect(PROMPT));
        pid_t pid = s.pid();
        kill(pid, sig);
        EXPECT_EQ(s.wait_exit(), 128 + sig);
        Sim *sim = map_object();
        ASSERT_NE(sim, nullptr) << "the bus went while a board was on it";
        EXPECT_EQ(slots_of(*sim, pid), 0);
        EXPECT_EQ(slots_of(*sim, stays.pid()), 1);
        unmap();
    }
    leave(stays);
    EXPECT_FALSE(exists(file_));
}

// On a terminal: Ctrl-C at the menu and in the middle of a loop, and
// SIGTERM, each restore the terminal's modes, and the bus goes.
TEST_F(BusObject, SignalsOnATerminalRestoreItAndLeaveNothing) {
    struct Way {
        const char *what;
        bool in_loop;
        int sig; // 0: Ctrl-C typed on the terminal
    };
    const Way ways[] = {{"Ctrl-C at the menu", false, 0},
                        {"Ctrl-C in the l loop", true, 0},
                        {"SIGTERM in the l loop", true, SIGTERM}};
    for (auto &w : ways) {
        SCOPED_TRACE(w.what);
        Terminal t({"--bus", name_, "--peer", "2"});
        ASSERT_TRUE(t.expect(" ? "));
        struct termios raw;
        ASSERT_EQ(tcgetattr(t.master(), &raw), 0);
        EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO)) << "the program runs the terminal raw";
        if (w.in_loop) {
            ASSERT_TRUE(t.type("l"));
            ASSERT_TRUE(t.expect("read or write ? "));
            ASSERT_TRUE(t.type("r"));
            usleep(100000);
        }
        if (w.sig)
            kill(t.pid(), w.sig);
        else
            ASSERT_TRUE(t.type("\x03"));
        int st = t.wait();
        EXPECT_TRUE(WIFSIGNALED(st)) << st;
        EXPECT_EQ(WTERMSIG(st), w.sig ? w.sig : SIGINT);
        struct termios after;
        ASSERT_EQ(tcgetattr(t.master(), &after), 0);
        EXPECT_TRUE(after.c_lflag & ICANON) << "line mode restored";
        EXPECT_TRUE(after.c_lflag & ECHO) << "echo restored";
        EXPECT_FALSE(exists(file_)) << "the bus object was left behind";
    }
}

// A signal ignored when the program starts (SIGHUP under nohup) stays
// ignored; so does SIGXFSZ, which only makes a write too large fail.
TEST_F(BusObject, SignalsIgnoredAtTheStartStayIgnored) {
    auto old = signal(SIGHUP, SIG_IGN);
    Session &s = board();
    signal(SIGHUP, old);
    ASSERT_TRUE(s.expect(PROMPT));
    kill(s.pid(), SIGHUP);
    kill(s.pid(), SIGXFSZ);
    usleep(50000);
    s.send("s");
    ASSERT_TRUE(s.expect("Set-Up Menu")) << "still running";
    ASSERT_TRUE(s.answer(PROMPT, "q"));
    leave(s);
    EXPECT_FALSE(exists(file_));
}

// The reader of the screen goes away: the next write meets a broken pipe.
TEST_F(BusObject, ReaderOfTheScreenGoingAwayLeavesNothing) {
    Session &s = board();
    ASSERT_TRUE(s.expect(PROMPT));
    s.close_output();
    s.send("s");
    EXPECT_EQ(s.wait_exit(), 128 + SIGPIPE);
    EXPECT_FALSE(exists(file_));
}

// Runs a bash script (the program is $V16); returns what it echoed.
std::string run_script(const std::string &name, const std::string &script) {
    std::string path = "/tmp/v16test-" + name + ".sh";
    {
        std::ofstream f(path);
        f << "V16='" << V16TEST_BIN << "'\n" << script << "\n";
    }
    std::string out;
    run_shell("bash '" + path + "'", &out);
    unlink(path.c_str());
    return out;
}

// The way out runs to its end whatever its output meets: statistics written
// to a reader that has gone after q end with the run's status; a reader of
// the screen that goes away in the middle of a loop or of the automatic test
// ends the run with SIGPIPE's status. Each time the bus is gone, however
// often the exit path's writes meet the broken pipe.
TEST_F(BusObject, ExitPathRunsToItsEndWhateverTheOutputDoes) {
    struct Way {
        const char *what;
        std::string pipeline; // ends by echoing the program's status
        const char *status;
    };
    const std::string bus = " --bus " + name_;
    // The stop key goes only once the reader has gone (or after 20 s), so a
    // slow build or a loaded machine cannot end the run before the reader
    // leaves it.
    const std::string until_gone =
        "for k in $(seq 200); do [ -e \"$gone\" ] && break; sleep 0.1; done";
    const Way ways[] = {
        {"statistics to a reader that is gone, after q",
         "(sleep 0.5; printf q) | \"$V16\"" + bus +
             " --stats >/dev/null 2> >(exec true); echo status=$?",
         "status=0"},
        {"the screen's reader leaves during the l loop",
         "(sleep 0.3; printf lr; " + until_gone + "; printf ' q') | \"$V16\"" + bus +
             " --peer 2 --stats 2>/dev/null | { head -c 5000 >/dev/null; touch \"$gone\"; }; "
             "echo status=${PIPESTATUS[1]}",
         "status=141"},
        {"the screen's reader leaves during the automatic test",
         "(sleep 0.3; printf 4; " + until_gone + "; printf ' q') | \"$V16\"" + bus +
             " --peer 2 --stats 2>&1 | { head -c 20000 >/dev/null; touch \"$gone\"; }; "
             "echo status=${PIPESTATUS[1]}",
         "status=141"},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        for (int k = 0; k < 2; k++) {
            std::string out = run_script(name_, "gone_dir=$(mktemp -d); gone=$gone_dir/gone\n" +
                                                    w.pipeline + "\nrm -rf \"$gone_dir\"");
            EXPECT_NE(out.find(w.status), std::string::npos) << out;
            EXPECT_FALSE(exists(file_)) << "the bus object was left behind";
            clear_name();
        }
    }
}

// Standard descriptors closed when the program starts: a closed input is
// the end of the input, a closed output or error drops what goes there, and
// none of them is taken by the program's own files (the screen read back as
// keys, a warning written into the signal pipe).
TEST_F(BusObject, ClosedStandardDescriptorsAreTheEndOfInputOrDropped) {
    struct Way {
        const char *what;
        std::string command;
    };
    const std::string v16 = "timeout 10 \"$V16\" --bus " + name_;
    const Way ways[] = {
        {"input closed", v16 + " <&- >/dev/null 2>&1"},
        {"input and output closed", v16 + " --stats <&- >&- 2>/tmp/v16test-" + name_ + ".err"},
        {"output and error closed, with a start-up warning",
         "(sleep 0.3; printf q) | " + v16 + " --peer 6 >&- 2>&-"},
    };
    const std::string err_file = "/tmp/v16test-" + name_ + ".err";
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        long start = ms_now();
        std::string out = run_script(name_, w.command + "; echo status=$?");
        EXPECT_NE(out.find("status=0"), std::string::npos) << out;
        EXPECT_LT(ms_now() - start, 5000) << "ended by itself";
        EXPECT_FALSE(exists(file_)) << "the bus object was left behind";
        clear_name();
    }
    // No key was read from anywhere: the run had no command.
    std::string err = read_file(err_file);
    EXPECT_NE(err.find("v16test run: 0 menu commands"), std::string::npos) << err;
    unlink(err_file.c_str());
}

// Start-ups refused once the bus could have been made leave no object and
// take no slot; with a board on the bus, its object stays as it was.
TEST_F(BusObject, RefusedStartUpsLeaveNothing) {
    const std::vector<std::vector<std::string>> refused = {
        {"--trace", "/nonexistent-dir/trace.vcd"},
        {"--peer", "2", "--trace", "/nonexistent-dir/trace.vcd"},
        {"--fault", "parity"},
    };
    for (bool alone : {true, false}) {
        Session *stays = nullptr;
        if (!alone) {
            stays = &board();
            ASSERT_TRUE(stays->expect(PROMPT));
        }
        for (auto &args : refused) {
            SCOPED_TRACE(args[0] + " " + args[1] + (alone ? ", alone" : ", with another board"));
            Session &s = board(args);
            EXPECT_EQ(s.wait_exit(), 2);
            EXPECT_NE(s.stderr_text().find("v16test: "), std::string::npos);
            EXPECT_EQ(exists(file_), !alone);
            if (!alone) {
                Sim *sim = map_object();
                ASSERT_NE(sim, nullptr);
                EXPECT_EQ(slots_of(*sim, s.pid()), 0);
                unmap();
            }
        }
        if (stays) leave(*stays);
        EXPECT_FALSE(exists(file_));
    }
}

// ----- Objects the program did not make -----

struct HostileCase {
    const char *what;
    std::vector<std::string> message; // after "v16test: bus 'NAME' (FILE) ", in order
};

class HostileObject : public BusObject {
  public:
    void make_public(const std::function<void(Sim &)> &edit, bool keep = false) {
        make_object(edit, keep);
    }
    void write_bytes(size_t n) {
        int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        std::string bytes(n, '\x5a');
        ASSERT_EQ(write(fd, bytes.data(), n), ssize_t(n));
        close(fd);
    }
    std::string file() const { return file_; }
};

TEST_F(HostileObject, EachIsRefusedInBoundedTimeAndLeftAsItWas) {
    const std::string size = std::to_string(SIM_BUS_BYTES);
    const std::string version = std::to_string(SIM_VERSION);
    const std::string next = std::to_string(SIM_VERSION + 1);
    const std::string me = std::to_string(getpid());
    const HostileCase cases[] = {
        {"file lock held by another process",
         {"has been locked for over a second by process " + me}},
        {"wrong magic number",
         {"is not a bus (wrong magic number)", "remove it with: v16test --bus "}},
        {"other layout version, in use",
         {"has layout version " + next + ", this program uses " + version,
          "processes using it: " + me, "--remove (once they have ended)"}},
        {"right header over random bytes", {"is damaged: it holds "}},
        {"lock held by a live process not on the bus",
         {"is locked by process " + me, ", which is not on the bus"}},
        {"lock held by a stopped board",
         {"has been held for over a second by process ", ", which is stopped"}},
        {"size 0", {"has 0 bytes, not the " + size}},
        {"short", {"has 4096 bytes, not the " + size}},
        {"long", {"has " + std::to_string(sizeof(Sim) + 4096) + " bytes"}},
        {"open to other users", {"is open to other users (mode 0644)"}},
        {"symbolic link", {"is a symbolic link"}},
        {"FIFO", {"is a FIFO"}},
        {"directory", {"is a directory"}},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const HostileCase &c = cases[k];
        SCOPED_TRACE(c.what);
        std::unique_ptr<Bystander> board_process;
        std::string target = file_ + "-target";
        int lock_fd = -1;
        switch (k) {
        case 0:
            make_public([](Sim &) {}, true);
            lock_fd = open(file_.c_str(), O_RDONLY);
            ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
            break;
        case 1: make_public([](Sim &s) { s.magic = 0x12345678; }); break;
        case 2: make_public([](Sim &s) { s.version = SIM_VERSION + 1; }, true); break;
        case 3:
            make_public([](Sim &s) {
                std::mt19937 rng(9);
                auto *p = reinterpret_cast<uint8_t *>(&s);
                for (size_t n = offsetof(Sim, lock_owner); n < offsetof(Sim, mem); n++)
                    p[n] = uint8_t(rng());
                s.lock_owner = 0;
            });
            break;
        case 4: make_public([](Sim &s) { s.lock_owner = getpid(); }, true); break;
        case 5: { // a board that has the object mapped, stopped inside the lock
            Sim *sim = make_object([](Sim &) {}, true);
            board_process = std::make_unique<Bystander>();
            pid_t stopped = board_process->pid;
            kill(stopped, SIGSTOP);
            sim->slot[0].kind = SLOT_BOARD;
            sim->slot[0].owner = stopped;
            sim->lock_owner = stopped;
            unmap();
            break;
        }
        case 6: write_bytes(0); break;
        case 7: write_bytes(4096); break;
        case 8: write_bytes(sizeof(Sim) + 4096); break;
        case 9:
            make_public([](Sim &) {});
            chmod(file_.c_str(), 0644);
            break;
        case 10:
            ASSERT_EQ(close(open(target.c_str(), O_RDWR | O_CREAT, 0600)), 0);
            ASSERT_EQ(truncate(target.c_str(), sizeof(Sim)), 0);
            ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
            break;
        case 11: ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); break;
        case 12: ASSERT_EQ(mkdir(file_.c_str(), 0700), 0); break;
        }
        struct stat before;
        ASSERT_EQ(lstat(file_.c_str(), &before), 0);
        std::string contents = S_ISREG(before.st_mode) ? object_state(file_) : "";

        Session &s = board();
        EXPECT_EQ(s.wait_exit(5000), 2) << "refused within the bounded waits";
        std::vector<std::string> want = {"v16test: bus '" + name_ + "' (" + file_ + ") "};
        want.insert(want.end(), c.message.begin(), c.message.end());
        EXPECT_TRUE(in_order(s.stderr_text(), want)) << s.stderr_text();
        EXPECT_EQ(s.output(), "");
        EXPECT_FALSE(sanitizer_report(s.stderr_text())) << s.stderr_text();

        struct stat after;
        ASSERT_EQ(lstat(file_.c_str(), &after), 0) << "the object is still there";
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(before.st_mode)) {
            EXPECT_TRUE(object_state(file_) == contents) << "the object was changed";
        }
        if (lock_fd >= 0) close(lock_fd);
        unmap();
        board_process.reset();
        boards_.clear();
        clear_name();
        unlink(target.c_str());
    }
}

// A bus whose boards all died, whose process IDs now belong to live
// processes that do not use it: the next board takes it over, lock and slots.
TEST_F(HostileObject, StaleObjectWithReusedProcessIdsIsReclaimed) {
    Bystander reused;
    pid_t pid = reused.pid;
    make_public([pid](Sim &s) {
        s.slot[3].kind = SLOT_BOARD;
        s.slot[3].owner = pid;
        s.lock_owner = pid;
    });
    Session &s = board();
    ASSERT_TRUE(s.expect(PROMPT)) << s.stderr_text();
    Sim *sim = map_object();
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(slots_of(*sim, pid), 0);
    EXPECT_EQ(slots_of(*sim, s.pid()), 1);
    unmap();
    leave(s);
    EXPECT_FALSE(exists(file_));
}

// Objects whose header is right and whose devices are live boards and peers
// in random states (bytes mostly 0 or 1, some anything): each is refused, or
// passes the checks and is then safe to use: commands run on it end with a
// report, never a crash or a sanitizer report, and the program ends.
// HOSTILE_SEEDS=N tries N objects (40 by default).
TEST_F(HostileObject, RandomDeviceStatesAreRefusedOrSafe) {
    int refused = 0, used = 0;
    const char *seeds = getenv("HOSTILE_SEEDS"); // more from scripts/fuzz.sh
    unsigned last = seeds && *seeds ? unsigned(atoi(seeds)) : 40;
    for (unsigned seed = 1; seed <= last; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Sim *sim = make_object([](Sim &) {}, true);
        Bystander owner; // forked with the object mapped: a program that uses it
        std::mt19937 rng{seed};
        auto byte = [&]() -> uint8_t {
            unsigned r = rng() % 32;
            return r < 28 ? 0 : r < 30 ? 1 : uint8_t(rng());
        };
        auto scramble = [&](void *p, size_t n) {
            auto *b = static_cast<uint8_t *>(p);
            for (size_t k = 0; k < n; k++)
                b[k] = byte();
        };
        scramble(&sim->slot[0].chip, sizeof sim->slot[0].chip);
        scramble(&sim->slot[0].dma, sizeof sim->slot[0].dma);
        scramble(&sim->slot[1].peer, sizeof(Peer));
        scramble(&sim->bus, sizeof sim->bus);
        sim->slot[0].kind = SLOT_BOARD;
        sim->slot[0].owner = owner.pid;
        sim->slot[1].kind = SLOT_PEER;
        sim->slot[1].owner = owner.pid;
        sim->slot[1].peer.id = uint8_t(rng() % 8);
        sim->slot[1].peer.blksize = 512;
        if (rng() % 2) sim->bus.init = sim->bus.targ = -1;
        unmap();
        Session &s = board({"--settle", "0"});
        s.send("e08\n e00\n e0a\n R q");
        int status = s.finish(20000);
        EXPECT_TRUE(status == 0 || status == 1 || status == 2) << status << "\n" << s.stderr_text();
        EXPECT_FALSE(sanitizer_report(s.stderr_text())) << s.stderr_text();
        if (status == 2) {
            refused++;
            EXPECT_NE(s.stderr_text().find("is damaged: it holds "), std::string::npos)
                << s.stderr_text();
        } else {
            used++;
        }
        owner.end();
        boards_.clear();
        clear_name();
    }
    RecordProperty("refused", refused);
    RecordProperty("used", used);
}

// An object changed under a running board: truncated (the memory behind the
// board's mapping gone), or given values no simulation holds (written again
// and again, as a program that fights the boards would). The board ends its
// run with status 2 and a message that names the object and what happened,
// never with a SIGBUS or a sanitizer report, and a board that joins the
// object after it refuses the same thing. Its reports say the same: status
// 2, the command under way ended by what happened, an error in the JUnit.
TEST_F(HostileObject, ChangedWhileInUseEndsTheRunAndIsRefusedAfter) {
    struct Change {
        const char *what;
        off_t truncate_to;              // -1: not truncated
        std::function<void(Sim &)> set; // else written into the live object
        // What a board that joins after it is refused for; empty: the value
        // was in the leaving board's own slot, now free, and the next board
        // that takes the slot starts it afresh.
        std::string said, refused;
        bool waits = false; // the board waits in target mode, else runs the l loop
    };
    const std::string lost = "lost its memory while in use (its file was truncated)";
    const std::string header = std::to_string(offsetof(Sim, mem));
    const Change changes[] = {
        {"truncated to 0", 0, nullptr, lost, "has 0 bytes, not the "},
        {"truncated to 4 KiB", 4096, nullptr, lost, "has 4096 bytes, not the "},
        {"truncated at the end of the header", off_t(offsetof(Sim, mem)), nullptr, lost,
         "has " + header + " bytes, not the "},
        {"slot index 65 in the bus", -1, [](Sim &s) { s.bus.targ = 65; },
         "it holds a connection to a slot out of range",
         "is damaged: it holds a connection to a slot out of range"},
        {"FIFO head 65", -1, [](Sim &s) { s.slot[0].chip.fifo_head = 65; },
         "it holds a board in an undefined state", "", true},
        {"a connection whose initiator is -1", -1,
         [](Sim &s) {
             s.bus.busy = 1;
             s.bus.init = -1;
         },
         "it holds a connection between devices that are not on the bus",
         "is damaged: it holds a connection between devices that are not on the bus", true},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        ReportFiles files("changed");
        std::vector<std::string> args = files.args();
        args.insert(args.end(), {"--peer", "2"});
        Session &s = board(args);
        if (c.waits) {
            ASSERT_TRUE(s.answer(PROMPT, "t"));
            s.drain(100);
        } else {
            ASSERT_TRUE(s.answer(PROMPT, "l"));
            ASSERT_TRUE(s.answer("\nenter read or write ? ", "r"));
            ASSERT_TRUE(s.expect("Selection without ATN"));
        }
        int status = -1;
        if (c.truncate_to >= 0) {
            ASSERT_EQ(truncate(file_.c_str(), c.truncate_to), 0);
            status = s.wait_exit(5000);
        } else {
            Sim *sim = map_object();
            ASSERT_NE(sim, nullptr);
            for (long end = ms_now() + 5000; status == -1 && ms_now() < end;) {
                for (long spin = ms_now() + 5; ms_now() < spin;)
                    c.set(*sim);
                status = s.wait_exit(0);
            }
            c.set(*sim);
            unmap();
        }
        EXPECT_EQ(status, 2) << s.stderr_text();
        std::string err = s.stderr_text();
        EXPECT_TRUE(in_order(err, {"v16test: bus '" + name_ + "' (" + file_ + ") ", c.said}))
            << err;
        EXPECT_FALSE(sanitizer_report(err)) << err;
        EXPECT_TRUE(exists(file_)) << "left as it was found";
        Reports r;
        read_reports(files.json_path, files.junit_path, &r);
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.doc["exit_status"], 2);
        const nlohmann::json &cmd = r.doc["commands"].back();
        EXPECT_EQ(cmd["key"], c.waits ? "t" : "l");
        EXPECT_EQ(cmd["outcome"], "error");
        EXPECT_NE(cmd["ended_by"].get<std::string>().find(c.said), std::string::npos) << cmd;
        EXPECT_EQ(r.count("error"), 1);
        Session &joins = board();
        if (c.refused.empty()) {
            ASSERT_TRUE(joins.expect(PROMPT)) << joins.stderr_text();
            leave(joins);
        } else {
            EXPECT_EQ(joins.wait_exit(5000), 2);
            EXPECT_TRUE(in_order(joins.stderr_text(),
                                 {"v16test: bus '" + name_ + "' (" + file_ + ") ", c.refused}))
                << joins.stderr_text();
        }
        boards_.clear();
        clear_name();
    }
}

// The object at the bus's name taken away from under a running board: moved
// over by another file, or removed. The board says once that its bus is no
// longer at that name; a board that joins the name afterwards is on another
// bus; and the last board of the first bus removes only its own object,
// never the file that now stands at the name.
TEST_F(BusObject, OnlyTheObjectThisBoardMappedIsRemoved) {
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "another file moved over it" : "removed");
        Session &a = board();
        ASSERT_TRUE(a.answer(PROMPT, "t")); // target mode: its waits look at the bus
        a.drain(50);
        std::string other = file_ + "-other";
        if (replaced) {
            {
                std::ofstream f(other);
                f << "not a bus";
            }
            ASSERT_EQ(rename(other.c_str(), file_.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(file_.c_str()), 0);
        }
        const std::string said = "v16test: bus '" + name_ + "' is no longer the file " + file_ +
                                 " (it was removed or replaced): this board stays on its bus, but "
                                 "boards that join '" +
                                 name_ + "' now are on another bus";
        for (int k = 0; k < 100 && a.stderr_text().find(said) == std::string::npos; k++)
            a.drain(20);
        EXPECT_NE(a.stderr_text().find(said), std::string::npos) << a.stderr_text();
        if (!replaced) { // a board that joins makes a bus of its own
            Session &b = board({"--peer", "2"});
            scsi_command(b, "00");
            EXPECT_NE(b.screen().find(GOOD_END), std::string::npos) << b.screen();
            quit(b);
            EXPECT_FALSE(exists(file_)) << "the second bus went with its board";
        }
        int status = a.finish();
        EXPECT_TRUE(status == 0 || status == 1) << status;
        size_t first = a.stderr_text().find(said);
        EXPECT_EQ(a.stderr_text().find(said, first + 1), std::string::npos) << "said once";
        if (replaced) {
            EXPECT_EQ(read_file(file_), "not a bus") << "the file at the name was left alone";
        } else {
            EXPECT_FALSE(exists(file_));
        }
        boards_.clear();
        clear_name();
    }
}

// Another user's object at the name: only a test run as root can make one.
TEST_F(HostileObject, AnotherUsersObjectIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
    make_public([](Sim &) {});
    ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
    Session &s = board();
    EXPECT_EQ(s.wait_exit(5000), 2);
    EXPECT_TRUE(in_order(s.stderr_text(), {"v16test: bus '" + name_ + "' (" + file_ + ") ",
                                           "is not this user's", "it belongs to user 65534"}))
        << s.stderr_text();
    Session rm({"--bus", name_, "--remove"});
    EXPECT_EQ(rm.wait_exit(), 2);
    EXPECT_NE(rm.stderr_text().find("belongs to user 65534: not removed"), std::string::npos);
    EXPECT_TRUE(exists(file_));
}

// A bus whose boards were all killed keeps its object, which the next board
// to join reclaims, and which --list-buses shows and --remove removes; a bus
// in use is listed with its programs and not removed.
TEST_F(BusObject, ListAndRemoveBuses) {
    auto list = [&]() {
        Session l({"--list-buses"});
        EXPECT_EQ(l.wait_exit(), 0);
        std::string out = l.output();
        size_t at = out.find(name_ + " ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    Session &a = board();
    ASSERT_TRUE(a.expect(PROMPT));
    std::string line = list();
    // The memory it takes: the hardware, not the length of the sparse block
    // store behind it.
    EXPECT_TRUE(std::regex_search(line, std::regex(" [0-9]+\\.[0-9] MB "))) << line;
    EXPECT_NE(line.find("used by " + std::to_string(a.pid())), std::string::npos) << line;
    {
        Session rm({"--bus", name_, "--remove"});
        EXPECT_EQ(rm.wait_exit(), 2);
        EXPECT_NE(rm.stderr_text().find("is in use by process " + std::to_string(a.pid()) +
                                        ": not removed"),
                  std::string::npos)
            << rm.stderr_text();
        EXPECT_TRUE(exists(file_));
    }
    a.kill_now();
    EXPECT_EQ(a.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(exists(file_));
    line = list();
    EXPECT_NE(line.find("no program uses it: remove it with v16test --bus " + name_ + " --remove"),
              std::string::npos)
        << line;
    // The next board reclaims the stale object.
    Session &b = board();
    ASSERT_TRUE(b.expect(PROMPT)) << b.stderr_text();
    b.kill_now();
    EXPECT_EQ(b.wait_exit(), 128 + SIGKILL);
    {
        Session rm({"--bus", name_, "--remove"});
        EXPECT_EQ(rm.wait_exit(), 0) << rm.stderr_text();
        EXPECT_NE(rm.output().find("removed bus '" + name_ + "'"), std::string::npos);
        EXPECT_FALSE(exists(file_));
    }
    {
        Session rm({"--bus", name_, "--remove"});
        EXPECT_EQ(rm.wait_exit(), 1);
        EXPECT_NE(rm.stderr_text().find("there is no bus '" + name_ + "'"), std::string::npos);
    }
    // What is not a bus of this program, and used by no one, goes too.
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    EXPECT_NE(list().find("a FIFO; no program uses it"), std::string::npos) << list();
    Session rm({"--bus", name_, "--remove"});
    EXPECT_EQ(rm.wait_exit(), 0) << rm.stderr_text();
    EXPECT_FALSE(exists(file_));
}

// ----- A board that holds the bus and does not let go -----

// The bus lock is taken, as a stopped board would hold it, while a board
// waits for a reselection that will not come: the waiting board says once
// who holds the bus, still ends its wait on a key, and goes on when the
// holder lets go. A dead holder is taken over without a word.
TEST_F(BusObject, StoppedHolderOfTheBusIsNamedAndKeysStillWork) {
    Bystander unrelated; // a live process that never maps the bus
    Session &s = board({"--peer", "2", "--fault", "no-reselect"});
    select_with_atn(s, "c0");
    ASSERT_TRUE(s.answer(PROMPT, "e"));
    ASSERT_TRUE(s.answer("\n\n ? ", "08\n"));
    ASSERT_TRUE(s.expect("\nDisconnected\n"));
    Sim *sim = map_object();
    ASSERT_NE(sim, nullptr);
    Bystander holder;
    kill(holder.pid, SIGSTOP);
    int32_t free_ = 0;
    while (!__atomic_compare_exchange_n(&sim->lock_owner, &free_, int32_t(holder.pid), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        free_ = 0;
    const std::string said =
        "v16test: bus '" + name_ + "' is held by process " + std::to_string(holder.pid);
    for (int k = 0; k < 100 && s.stderr_text().find(said) == std::string::npos; k++)
        s.drain(20);
    EXPECT_NE(s.stderr_text().find(said + " ("), std::string::npos) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find(", which is stopped; this board waits for it"),
              std::string::npos)
        << s.stderr_text();
    s.send("k");
    ASSERT_TRUE(s.expect("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(10)"));
    s.drain(200);
    EXPECT_EQ(s.since_mark().find(PAUSE), std::string::npos) << "the recovery waits for the bus";
    // The holder continues and lets go.
    kill(holder.pid, SIGCONT);
    __atomic_store_n(&sim->lock_owner, 0, __ATOMIC_RELEASE);
    ASSERT_TRUE(s.expect(PAUSE)) << s.output();
    s.send(" ");
    scsi_command(s, "00");
    EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
    size_t first = s.stderr_text().find(said);
    EXPECT_EQ(s.stderr_text().find(said, first + 1), std::string::npos) << "said once";

    // A holder that dies is taken over.
    free_ = 0;
    while (!__atomic_compare_exchange_n(&sim->lock_owner, &free_, int32_t(holder.pid), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        free_ = 0;
    holder.end();
    scsi_command(s, "00");
    EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();

    // So is a live holder that does not use the bus: a reused process ID.
    free_ = 0;
    while (!__atomic_compare_exchange_n(&sim->lock_owner, &free_, int32_t(unrelated.pid), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        free_ = 0;
    scsi_command(s, "00");
    EXPECT_NE(s.screen().find(GOOD_END), std::string::npos) << s.screen();
    unmap();
    quit(s, nullptr, 1); // the step ended by the key failed
}

// A process that marks the object as a board does, takes the free bus lock
// and stops there: a board stopped from outside in the middle of a port
// access.
struct StoppedHolder {
    pid_t pid = -1;
    explicit StoppedHolder(const std::string &file) {
        pid = fork();
        if (pid != 0) return;
        int fd = open(file.c_str(), O_RDWR);
        struct flock mark = {};
        mark.l_type = F_RDLCK;
        mark.l_whence = SEEK_SET;
        mark.l_start = off_t(SIM_MARK_OFFSET) + getpid();
        mark.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &mark) != 0) _exit(1);
        void *p = mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) _exit(1);
        Sim *sim = static_cast<Sim *>(p);
        int32_t free_ = 0;
        while (!__atomic_compare_exchange_n(&sim->lock_owner, &free_, int32_t(getpid()), false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            free_ = 0;
        raise(SIGSTOP);
        _exit(0);
    }
    ~StoppedHolder() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool stopped() const {
        int st;
        return waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
    }
};

// A board stopped while it holds the bus freezes no other board in a
// register write: the waiting board says once who holds the bus, and a key
// ends its run (status 1) through the exit path.
TEST_F(BusObject, StoppedHolderDuringAPortWriteLetsAKeyEndTheRun) {
    Session &s = board({"--peer", "2"});
    ASSERT_TRUE(s.answer(PROMPT, "e"));
    ASSERT_TRUE(s.expect("\n\n ? "));
    StoppedHolder holder(file_);
    ASSERT_TRUE(holder.stopped());
    s.send("08\n"); // the selection writes the controller's registers
    const std::string said =
        "v16test: bus '" + name_ + "' is held by process " + std::to_string(holder.pid) + " (";
    for (int k = 0; k < 100 && s.stderr_text().find(said) == std::string::npos; k++)
        s.drain(20);
    EXPECT_TRUE(in_order(s.stderr_text(), {said, ", which is stopped; this board waits for it"}))
        << s.stderr_text();
    s.send(" ");
    EXPECT_EQ(s.wait_exit(8000), 1);
    EXPECT_TRUE(
        in_order(s.stderr_text(), {"v16test: a key ends the run: bus '" + name_ +
                                       "' is still held by process " + std::to_string(holder.pid),
                                   "which is stopped"}))
        << s.stderr_text();
    EXPECT_FALSE(sanitizer_report(s.stderr_text())) << s.stderr_text();
}

// A lock holder written into the object while the lock is free: process 1
// (whose mappings a board of another user cannot read) or the waiting
// board's own process ID. Neither holds the bus: the board takes the lock
// over, its command runs, and q ends the run.
TEST_F(BusObject, ForgedLockHoldersAreTakenOver) {
    struct Way {
        const char *what;
        bool own_pid;
        bool as_nobody; // the board runs as user 65534
    };
    const Way ways[] = {{"process 1, board of another user", false, true},
                        {"process 1", false, false},
                        {"the board's own process ID", true, false}};
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        if (w.as_nobody && getuid() != 0) {
            std::cout << "skipped: running a board as another user needs root\n";
            continue;
        }
        std::string uid = w.as_nobody ? "65534" : std::to_string(getuid());
        std::string file = "/dev/shm/v16test-" + uid + "-" + name_;
        pid_t forger = fork();
        if (forger == 0) { // forges the holder once the board is on the bus
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int k = 0; k < 500; k++) {
                int fd = open(file.c_str(), O_RDWR);
                void *p =
                    fd < 0 ? MAP_FAILED
                           : mmap(nullptr, sizeof(Sim), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) {
                    Sim *sim = static_cast<Sim *>(p);
                    int32_t owner = __atomic_load_n(&sim->slot[0].owner, __ATOMIC_ACQUIRE);
                    if (sim->slot[0].kind == SLOT_BOARD && owner > 0) {
                        int32_t holder = w.own_pid ? owner : 1, free_ = 0;
                        while (!__atomic_compare_exchange_n(&sim->lock_owner, &free_, holder, false,
                                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                            free_ = 0;
                        _exit(0);
                    }
                    munmap(p, sizeof(Sim));
                }
                if (fd >= 0) close(fd);
                usleep(10000);
            }
            _exit(1);
        }
        std::string run = "\"$V16\" --bus " + name_ + " --peer 2 --settle 2000";
        if (w.as_nobody) run = "setpriv --reuid=65534 --regid=65534 --clear-groups " + run;
        std::string out = run_script(name_, "(sleep 1; printf 'e00\\n q') | timeout 20 " + run +
                                                "; echo status=$?");
        int st = -1;
        waitpid(forger, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the holder was forged";
        EXPECT_NE(out.find(GOOD_END), std::string::npos) << out;
        EXPECT_NE(out.find("status=0"), std::string::npos) << out;
        struct stat gone;
        EXPECT_NE(lstat(file.c_str(), &gone), 0) << "the bus object was left behind";
        unlink(file.c_str());
    }
}

} // namespace
