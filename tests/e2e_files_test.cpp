// The report and trace files as the program writes them on a machine that
// other users share: a device or FIFO written in place and left what it is,
// the user's own symlinks followed, a file replaced whole keeping its mode and
// owner, whatever another user planted in a shared folder refused, names that
// cannot be made refused at start-up, and no stray file left beside them
// however the run ends.
//
// Device nodes are made in the test's own folder when the tests run as root
// (a mistake then harms a copy, never the machine's /dev/null), else the
// machine's are used; the second user is nobody, acted as with setresuid, so
// those cases need root and are skipped with a message elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <nlohmann/json.hpp>
#include <random>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/operator.h"
#include "tests/support/scratch.h"
#include "tests/support/vcd.h"

using nlohmann::json;

namespace {

const uid_t NOBODY = 65534;

bool as_root() {
    return geteuid() == 0;
}

// An empty folder of the test's own, in the scratch folder.
std::string folder(const std::string &name, mode_t mode = 0755) {
    std::string dir = scratch_file(name);
    EXPECT_EQ(mkdir(dir.c_str(), mode), 0) << dir;
    chmod(dir.c_str(), mode); // past the umask
    return dir;
}

// The names a folder holds, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct stat lstat_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

std::string link_of(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

struct Ended {
    int status;
    std::string out, err;
};

// A run that quits at once: the files are written as it ends.
Ended run(const std::vector<std::string> &args, const std::string &keys = "q") {
    Session s(args);
    s.send(keys);
    Ended r;
    r.status = s.finish(30000);
    r.out = s.output();
    r.err = s.stderr_text();
    return r;
}

// What each option writes, and whether `text` is a whole one of it.
bool whole(const std::string &option, const std::string &text) {
    if (option == "--json") {
        json doc = json::parse(text, nullptr, false);
        return !doc.is_discarded() && doc.contains("exit_status");
    }
    if (option == "--junit")
        return text.rfind("<?xml", 0) == 0 && text.size() > 14 &&
               text.compare(text.size() - 14, 14, "</testsuites>\n") == 0;
    // A trace ends with the timestamp after its last change.
    size_t last = text.rfind('\n', text.size() - 2);
    return text.rfind("$version", 0) == 0 && text.find("$enddefinitions") != std::string::npos &&
           text.back() == '\n' && last != std::string::npos && text[last + 1] == '#';
}

// Runs `f` as the user nobody in a child process; false if it could not be
// that user or `f` failed.
bool as_nobody(const std::function<bool()> &f) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                  setresuid(NOBODY, NOBODY, NOBODY) == 0 && f();
        _exit(ok ? 0 : 1);
    }
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs the test from `dir`, so that names can be relative; back at the end.
struct InFolder {
    std::string was;
    explicit InFolder(const std::string &dir) {
        char buf[4096];
        was = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(was.c_str()), 0); }
};

// A null and a full device (1,3 and 1,7): made in `dir` where this user may
// make devices (root, outside a user namespace), else the machine's own.
std::pair<std::string, std::string> devices(const std::string &dir) {
    std::string null = dir + "/null", full = dir + "/full";
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return {"/dev/null", "/dev/full"};
    EXPECT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    return {null, full};
}

// ----- Devices and FIFOs -----

// Each file option at a device, a FIFO with a reader and the user's link to
// standard output (as /dev/stdout is): written where it is, left what it was,
// nothing made beside it.
TEST(FilesE2E, DevicesAndFifosAreWrittenInPlace) {
    const std::string dir = folder("in-place");
    auto [null, full] = devices(dir);
    const std::string fifo = dir + "/fifo", out = dir + "/stdout";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", out.c_str()), 0);
    const std::vector<std::string> before = names_in(dir);
    for (const char *option : {"--json", "--junit", "--trace"}) {
        SCOPED_TRACE(option);
        { // the null device takes it
            Ended r = run({option, null});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(S_ISCHR(lstat_of(null).st_mode));
        }
        { // the full one refuses it: a failed write, the run fails
            Ended r = run({option, full});
            EXPECT_TRUE(S_ISCHR(lstat_of(full).st_mode));
            if (std::string(option) == "--trace") { // its header is written at start-up
                EXPECT_EQ(r.status, 2);
                EXPECT_NE(r.err.find("cannot write the trace file '" + full +
                                     "': No space left on device"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(
                    r.err.find("cannot write the report '" + full + "': No space left on device"),
                    std::string::npos)
                    << r.err;
            }
        }
        { // a FIFO: its reader gets the whole file, once, at the end
            int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            Ended r = run({option, fifo});
            EXPECT_EQ(r.status, 0) << r.err;
            std::string got;
            char buf[4096];
            for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
                got.append(buf, size_t(n));
            close(reader);
            EXPECT_TRUE(whole(option, got)) << got;
            EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
        }
        { // standard output through the user's link: after the screen
            Ended r = run({option, out});
            EXPECT_EQ(r.status, 0) << r.err;
            size_t at = r.out.find(std::string(option) == "--json"    ? "{\"program\""
                                   : std::string(option) == "--junit" ? "<?xml"
                                                                      : "$version");
            ASSERT_NE(at, std::string::npos) << r.out;
            EXPECT_TRUE(whole(option, r.out.substr(at))) << r.out.substr(at);
            EXPECT_EQ(link_of(out), "/proc/self/fd/1");
        }
    }
    EXPECT_EQ(names_in(dir), before);
}

// ----- Regular files -----

// A new file gets 0666 less the umask; a file that was there keeps its mode
// and (as root) its owner; the user's symlinks, also one to a file not yet
// made and one to a folder on the way, lead to the file that gets it, and
// stay as they were.
TEST(FilesE2E, RegularFilesAreReplacedWholeThroughTheUsersLinks) {
    const std::string dir = folder("regular");
    InFolder here(dir);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(symlink("sub", "sub-link"), 0);
    const struct {
        const char *option, *given, *written;
        const char *link; // the symlink made at `given` to `written`, if any
        bool existed;
        mode_t mode; // of the file before (if it existed) and after
    } cases[] = {
        {"--json", "new.json", "new.json", nullptr, false, 0640},
        {"--junit", "kept.xml", "kept.xml", nullptr, true, 0604},
        {"--trace", "kept.vcd", "kept.vcd", nullptr, true, 0600},
        {"--json", "link.json", "target.json", "target.json", true, 0644},
        {"--trace", "link.vcd", "made.vcd", "made.vcd", false, 0640},
        {"--junit", "sub-link/r.xml", "sub/r.xml", nullptr, false, 0640},
    };
    mode_t old_mask = umask(027);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.given);
        if (c.existed) {
            write_text(c.written, "old contents\n");
            chmod(c.written, c.mode);
            if (as_root()) {
                ASSERT_EQ(chown(c.written, NOBODY, NOBODY), 0);
            }
        }
        if (c.link) {
            ASSERT_EQ(symlink(c.link, c.given), 0);
        }
        Ended r = run({c.option, c.given});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st = lstat_of(c.written);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.existed && as_root() ? NOBODY : geteuid());
        EXPECT_TRUE(whole(c.option, read_file(c.written))) << read_file(c.written);
        if (c.link) {
            EXPECT_EQ(link_of(c.given), c.link);
        }
    }
    umask(old_mask);
    EXPECT_EQ(names_in("."),
              (std::vector<std::string>{"kept.vcd", "kept.xml", "link.json", "link.vcd", "made.vcd",
                                        "new.json", "sub", "sub-link", "target.json"}));
    EXPECT_EQ(names_in("sub"), std::vector<std::string>{"r.xml"});
}

// ----- Refused at start-up -----

// Each name that could not be written, or would be written twice, is refused
// before anything is made: status 2, one line that says why and the pointer
// to --help, no menu, nothing new in the folder.
TEST(FilesE2E, NamesThatCannotBeWrittenAreRefusedAtStartUp) {
    const std::string dir = folder("refused");
    InFolder here(dir);
    ASSERT_EQ(mkdir("folder", 0755), 0);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    write_text("r.json", "old\n");
    ASSERT_EQ(symlink("r.json", "link.json"), 0);
    ASSERT_EQ(link("r.json", "hard.json"), 0);
    const std::string long_name(256, 'a');
    struct Case {
        std::vector<std::string> args;
        const char *said;
    };
    std::vector<Case> cases = {
        {{"--json", "folder"}, "the report 'folder': it is a folder"},
        {{"--trace", "."}, "the trace file '.': it is a folder"},
        {{"--junit", "new/"}, "the report 'new/': it names a folder"},
        {{"--json", "no-such/r.json"}, "the report 'no-such/r.json': no such folder"},
        {{"--trace", "r.json/t.vcd"}, "the trace file 'r.json/t.vcd': Not a directory"},
        {{"--json", long_name}, "': File name too long"},
        {{"--json", "fifo"}, "the report 'fifo': it is a FIFO that no program reads"},
        {{"--trace", "fifo"}, "the trace file 'fifo': it is a FIFO that no program reads"},
        {{"--json", "n.json", "--junit", "./n.json"},
         "the report './n.json': it is the file that --json names"},
        {{"--json", "link.json", "--junit", "r.json"},
         "the report 'r.json': it is the file that --json names"},
        {{"--json", "hard.json", "--trace", dir + "/r.json"},
         "the report 'hard.json': it is the file that --trace names"},
    };
    // A block device that no driver has, so that a mistake could not reach a
    // disk; where this user may make one.
    if (mknod("disk", S_IFBLK | 0600, makedev(240, 7)) == 0)
        cases.push_back({{"--json", "disk"}, "the report 'disk': it is a block device"});
    const std::vector<std::string> before = names_in(".");
    const std::string old = read_file("r.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Ended r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("v16test: cannot write "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nTry 'v16test --help' for the options.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(r.out, "") << "the program did not start";
        EXPECT_EQ(names_in("."), before);
    }
    EXPECT_EQ(read_file("r.json"), old);
}

// ----- Another user's files -----

// In a sticky folder that every user may write, another user's symlink (at
// the name or on the way to it), FIFO or file is refused at start-up, as
// the kernel's protected_symlinks, protected_fifos and protected_regular
// would, whatever the machine's settings: the file they lead to keeps what
// it held, what was planted stays. What the folder's owner put there, this
// user's own, and another user's in a folder that is not shared are
// followed, as the kernel follows them.
TEST(FilesE2E, WhatAnotherUserPlantedInASharedFolderIsRefused) {
    if (!as_root()) GTEST_SKIP() << "acting as a second user (nobody) needs root";
    ASSERT_EQ(chmod(scratch_dir().c_str(), 0711), 0); // nobody may pass through to its folders
    const std::string shared = folder("shared", 01777);
    const std::string owned = folder("nobodys", 01777); // shared, and nobody's
    const std::string plain = folder("plain", 0777);    // every user's, not sticky
    ASSERT_EQ(chown(owned.c_str(), NOBODY, NOBODY), 0);
    const std::string victim = scratch_file("victim");
    write_text(victim, "root's file\n");
    bool planted = as_nobody([&] {
        bool ok = true;
        for (const std::string &d : {shared, owned, plain})
            ok &= symlink(victim.c_str(), (d + "/sym").c_str()) == 0;
        ok &= mkfifo((shared + "/fifo").c_str(), 0666) == 0;
        int fd = open((shared + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ok &= fd >= 0 && write(fd, "nobody's\n", 9) == 9 && close(fd) == 0;
        ok &= symlink(".", (shared + "/dir").c_str()) == 0;
        return ok;
    });
    if (!planted) GTEST_SKIP() << "cannot act as the user nobody here";
    // The reader a FIFO needs, so that only its owner refuses it.
    int reader = open((shared + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string mine = shared + "/mine";
    ASSERT_EQ(symlink(victim.c_str(), mine.c_str()), 0);
    const std::string refused = ") in a folder that every user may write: not ";
    const struct {
        const char *option;
        std::string path, said; // "" for written through
    } cases[] = {
        {"--json", shared + "/sym", "it is a symlink of another user (uid 65534" + refused},
        {"--trace", shared + "/sym", "it is a symlink of another user (uid 65534" + refused},
        {"--junit", shared + "/dir/r.xml", "it is a symlink of another user (uid 65534"},
        {"--json", shared + "/fifo", "it is a FIFO of another user (uid 65534" + refused},
        {"--trace", shared + "/file", "it is a file of another user (uid 65534" + refused},
        {"--json", owned + "/sym", ""},
        {"--junit", plain + "/sym", ""},
        {"--trace", mine, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        write_text(victim, "root's file\n");
        std::vector<std::string> before = names_in(shared);
        struct stat was = lstat_of(c.path);
        Ended r = run({c.option, c.path});
        if (!c.said.empty()) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(read_file(victim), "root's file\n");
            struct stat now = lstat_of(c.path);
            EXPECT_EQ(now.st_ino, was.st_ino) << "what was planted stays";
            EXPECT_EQ(now.st_uid, was.st_uid);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(whole(c.option, read_file(victim))) << read_file(victim);
            EXPECT_EQ(link_of(c.path), victim);
        }
        EXPECT_EQ(names_in(shared), before);
    }
    EXPECT_EQ(read_file(shared + "/file"), "nobody's\n");
    close(reader);

    // A file another user makes at the name while the run goes on is not
    // replaced at the end either: a report that could not be written.
    const std::string late = shared + "/late.json";
    Session s({"--json", late});
    ASSERT_TRUE(s.expect(PROMPT));
    ASSERT_TRUE(as_nobody([&] {
        int fd = open(late.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && write(fd, "nobody's\n", 9) == 9 && close(fd) == 0;
    }));
    s.send("q");
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.stderr_text().find("cannot write the report '" + late +
                                   "': another user (uid 65534) put a file there during the run, "
                                   "in a folder that every user may write: not replaced"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_EQ(read_file(late), "nobody's\n");
    EXPECT_EQ(lstat_of(late).st_uid, NOBODY);
}

// ----- Without unnamed files -----

// Makes the program's file system one without O_TMPFILE, as NFS is: a
// seccomp filter, kept across the exec, fails every openat that asks for it
// with EOPNOTSUPP. The flags are the syscall's third argument, read as its
// low 32 bits (little-endian).
void no_unnamed_files() {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(97);
}

// Whether a process here may set such a filter (a container may forbid it).
bool can_filter() {
    pid_t pid = fork();
    if (pid == 0) {
        no_unnamed_files();
        _exit(0);
    }
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Where the file system has no unnamed files, each file is made with O_EXCL
// at a random hidden name and renamed in: the trace's is there while the run
// goes on, and gone when a signal ends it; the files are whole and a file
// that was there keeps its mode.
TEST(FilesE2E, WithoutUnnamedFilesTheTemporaryNameIsRenamedOrRemoved) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
        GTEST_SKIP() << "the filter reads the flags' low half";
    if (!can_filter()) GTEST_SKIP() << "a seccomp filter cannot be set here";
    const std::string dir = folder("no-tmpfile");
    const std::vector<std::string> names = {"r.json", "r.xml", "t.vcd"};
    write_text(dir + "/r.json", "old\n");
    chmod((dir + "/r.json").c_str(), 0604);
    for (int sig : {0, SIGTERM}) {
        SCOPED_TRACE(sig ? "ended by SIGTERM" : "ended at q");
        Session s({"--json", dir + "/r.json", "--junit", dir + "/r.xml", "--trace", dir + "/t.vcd"},
                  no_unnamed_files);
        scsi_command(s, "08");
        std::vector<std::string> during = names_in(dir);
        size_t temps = 0;
        for (const std::string &n : during)
            temps += n.rfind(".v16test-", 0) == 0;
        EXPECT_EQ(temps, 1u) << "the trace's temporary file, at a name of its own";
        if (sig) {
            kill(s.pid(), sig);
            EXPECT_EQ(s.wait_exit(), 128 + sig);
        } else {
            quit(s);
        }
        EXPECT_EQ(names_in(dir), names);
        const char *option[] = {"--json", "--junit", "--trace"};
        for (size_t k = 0; k < names.size(); k++)
            EXPECT_TRUE(whole(option[k], read_file(dir + "/" + names[k]))) << names[k];
        EXPECT_EQ(lstat_of(dir + "/r.json").st_mode & 0777, 0604u);
    }
}

// ----- However the run ends -----

// Runs with all three files ended by SIGKILL, SIGTERM or SIGINT (or not at
// all) at random moments: half of them in the first milliseconds (the
// checks, the trace's header), half in the first milliseconds after the
// quitting key was read (the writing at the end). The folder then holds the
// three files whole, or fewer, and nothing else. The moments come from a
// seeded generator: KILL_TRIALS=N runs N trials (40 by default), KILL_SEED=K
// starts at seed K (scripts/fuzz.sh sets both).
TEST(FilesE2E, NoStrayFileWhateverEndsTheRun) {
    const std::vector<std::string> names = {"r.json", "r.xml", "t.vcd"};
    const char *option[] = {"--json", "--junit", "--trace"};
    const long trials = env_number("KILL_TRIALS", 40);
    std::mt19937 rng(unsigned(env_number("KILL_SEED", 1)));
    const int ends[] = {SIGKILL, SIGKILL, SIGTERM, SIGINT, 0};
    int left[4] = {}; // runs that left none, one, two or all three files
    for (long t = 0; t < trials; t++) {
        int sig = ends[rng() % 5];
        bool at_end = t % 2;
        useconds_t delay_us = useconds_t(rng() % (at_end ? 2000 : 4000));
        SCOPED_TRACE("trial " + std::to_string(t) + ": " + (sig ? strsignal(sig) : "no signal") +
                     " " + std::to_string(delay_us) + " us after " +
                     (at_end ? "the quitting key" : "the start"));
        const std::string dir = folder("trial-" + std::to_string(t));
        Session s(
            {"--json", dir + "/r.json", "--junit", dir + "/r.xml", "--trace", dir + "/t.vcd"});
        s.send("e08\n q"); // a command, so that the trace has something
        if (at_end) {
            ASSERT_TRUE(s.expect(PAUSE));
            ASSERT_TRUE(s.expect(std::string(PROMPT) + "q"));
        }
        usleep(delay_us);
        if (sig) kill(s.pid(), sig);
        int status = s.wait_exit(30000);
        EXPECT_NE(status, -1);
        std::vector<std::string> found = names_in(dir);
        for (const std::string &n : found) {
            auto at = std::find(names.begin(), names.end(), n);
            ASSERT_NE(at, names.end()) << "a stray file: " << n;
            EXPECT_TRUE(whole(option[at - names.begin()], read_file(dir + "/" + n))) << n;
        }
        if (!sig) {
            EXPECT_EQ(found, names);
        }
        left[std::min<size_t>(found.size(), 3)]++;
    }
    printf("Of %ld runs, %d left no file, %d one or two (ended while writing them), %d all "
           "three\n",
           trials, left[0], left[1] + left[2], left[3]);
}

} // namespace
