// Start-up of the simulated PC: the platform's command-line options, the
// board behind the ports, the console, and the ways out of the program.
#include "platform/platform.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/out_file.h"
#include "platform/outcome.h"
#include "platform/port.h"
#include "platform/realmem.h"
#include "platform/progress.h"
#include "platform/report.h"
#include "platform/unattended.h"
#include "sim/board.h"

#ifndef V16_VERSION
#define V16_VERSION "dev"
#endif

// The simulated board, as the port layer sees it. A signal that ends the
// program is acted on here, between two port accesses, where the board holds
// nothing on the bus.
class SimulatedBoard : public PortBackend {
  public:
    uint8_t in(uint16_t port) override {
        con_check_signal();
        report_tick();
        return board_in(port);
    }
    void out(uint16_t port, uint8_t value) override {
        con_check_signal();
        report_tick();
        board_out(port, value);
    }
};

static SimulatedBoard simulated_board;
static bool want_stats;

// Prints `text` from column `indent`, the cursor being at column `at`, in
// lines that fit 80 columns, broken between words.
static void print_wrapped(FILE *out, const char *text, int at, int indent) {
    const int width = 79;
    std::string word;
    bool first = true;
    for (const char *p = text;; p++) {
        if (*p && *p != ' ') {
            word += *p;
            continue;
        }
        if (!word.empty()) {
            int need = int(word.size()) + (first ? 0 : 1);
            if (!first && at + need > width) {
                fprintf(out, "\n%*s", indent, "");
                at = indent;
                need = int(word.size());
            } else if (!first) {
                fputc(' ', out);
            }
            fputs(word.c_str(), out);
            at += need;
            first = false;
            word.clear();
        }
        if (!*p) break;
    }
    fputc('\n', out);
}

static void usage(FILE *out) {
    fprintf(out, "usage: v16test [options]\n"
                 "Board test program for the V16 AT Board, on a simulated board and SCSI bus.\n"
                 "The program itself takes no options; these set up the simulated PC:\n"
                 "  --bus NAME          cable this board to the shared bus NAME (letters, digits,\n"
                 "                      '-', '_'), with every other v16test started with it\n"
                 "  --peer ID[:BLOCK]   attach the built-in peer device at SCSI ID (default 2,\n"
                 "                      block size 512); on a shared bus it is off unless asked\n"
                 "  --peer none         no peer: an empty bus, every selection times out\n"
                 "  --fault NAME        inject a fault (repeatable); NAME is one of:\n");
    for (int k = 0; k < board_fault_count; k++) {
        fprintf(out, "    %-17s ", board_faults[k].name);
        print_wrapped(out, board_faults[k].what, 22, 22);
    }
    fprintf(out, "  --trace FILE        write the bus lines as a VCD file in simulated time, for\n"
                 "                      sigrok-cli, PulseView (with the SCSI decoder) and GTKWave\n"
                 "  --settle MS         keys from a pipe or a file: a byte ends a wait or a loop\n"
                 "                      only once the program has been in it MS ms of real\n"
                 "                      time (default 100; 0: at once, as on a terminal)\n"
                 "  --raw-screen        write the screen as a terminal gets it also when standard\n"
                 "                      output is a pipe or a file (there, by default, it is a\n"
                 "                      transcript: each line as the screen last showed it, no\n"
                 "                      control sequences)\n"
                 "A run nobody watches:\n"
                 "  --passes N          end the run when pass N of the automatic test is\n"
                 "                      complete (1-4294967295), as the end of the input does\n"
                 "  --duration TIME     end the run at the end of the automatic-test pass under\n"
                 "                      way once TIME has passed (90s, 30m, 8h, or seconds; at\n"
                 "                      most 8760h); stop the l loop and target mode then as a\n"
                 "                      key would, between two commands, and go on with the input\n"
                 "  --on-fail ACTION    answer a failing test's \"space bar to continue or q to\n"
                 "                      quit\": continue or quit (default, with --passes or\n"
                 "                      --duration: quit, and the run ends)\n"
                 "  --label KEY=VALUE   name the run in both reports (repeatable): the board's\n"
                 "                      serial number, the station, the operator; KEY of letters,\n"
                 "                      digits, '_', '-', '.'; VALUE: 1-200 printable characters\n"
                 "  --progress          on standard error, a line during a long command: its\n"
                 "                      time, passes or commands, failed ones, the rate (each\n"
                 "                      second on a terminal, else every 10 s and at its end)\n"
                 "Reports, written when the run ends (the JSON and JUnit files also every 10 s\n"
                 "of a long command, marked as a run in progress):\n"
                 "  --stats             on standard error: this board's data phases per direction\n"
                 "                      (count, bytes, bus time); menu commands, steps and tests\n"
                 "                      that failed; automatic-test passes\n"
                 "  --json FILE         the run as one JSON document: setup, every command, the\n"
                 "                      step that failed with its registers, the counts\n"
                 "  --junit FILE        the run as a JUnit XML report, for a CI server\n"
                 "Shared buses:\n"
                 "  --list-buses        list this user's shared buses, their programs and size\n"
                 "  --bus NAME --remove remove the shared bus NAME if no program uses it\n"
                 "  --help              show this text\n"
                 "  --version           show the version\n"
                 "Exit status:\n"
                 "  0        the run ended at q, at the end of the input or at --passes or\n"
                 "           --duration, and nothing failed\n"
                 "  1        something failed: a step's error report, a time-out, a self-test or\n"
                 "           data test FAIL, \"Data In not equal to Data Out\"; or the trace or a\n"
                 "           report file could not be written\n"
                 "  2        bad options, a report or trace file that cannot be written\n"
                 "           safely, or a shared bus that cannot be used\n"
                 "  128 + N  ended by signal N\n");
}

[[noreturn]] static void bad_usage(const std::string &msg) {
    fprintf(stderr, "v16test: %s\nTry 'v16test --help' for the options.\n", msg.c_str());
    exit(2);
}

// A decimal number of digits only (no sign, no spaces), at most `max`.
static bool parse_number(const char *s, size_t len, long max, long *out) {
    unsigned long v;
    if (len > 6 || !parse_digits(s, len, (unsigned long)max, &v)) return false;
    *out = long(v);
    return true;
}

// Parses ID[:BLOCKSIZE].
static bool parse_peer(const char *arg, BoardConfig &cfg) {
    if (strcmp(arg, "none") == 0) {
        cfg.peer_id = -1;
        return true;
    }
    const char *colon = strchr(arg, ':');
    size_t id_len = colon ? size_t(colon - arg) : strlen(arg);
    long id, bs = 512;
    if (!parse_number(arg, id_len, 7, &id)) return false;
    // The peer's block size must be one the program's setup can match: even
    // (the board moves words) and 10 to 4094.
    if (colon && (!parse_number(colon + 1, strlen(colon + 1), 4094, &bs) || bs < 10 || bs % 2))
        return false;
    cfg.peer_id = int(id);
    cfg.peer_blksize = uint16_t(bs);
    return true;
}

static const FaultInfo *find_fault(const std::string &name) {
    for (int k = 0; k < board_fault_count; k++)
        if (name == board_faults[k].name) return &board_faults[k];
    return nullptr;
}

static bool report_failed;
static std::string trace_file; // --trace, empty for none

// At the end of the run: the statistics, taken while the board is still on
// its bus; then the board leaves it, and the report files say how the trace
// ended too.
static void print_stats() {
    report_capture();
    if (want_stats && !con_output_cut()) {
        want_stats = false;
        con_end_line(); // the report starts on a line of its own
        board_print_stats(stderr);
        outcome_print(stderr);
    }
    board_close();
    bool trace_ok = board_trace_ok();
    if (!trace_file.empty()) trace_ok &= out_file_finish(trace_file);
    if (!report_write(trace_ok)) report_failed = true;
}

// Runs last of all at exit: a run whose report could not be written does not
// end with status 0.
static void fail_if_report_failed() {
    if (!report_failed) return;
    fflush(nullptr);
    _exit(1);
}

// Checks a file the run will write, before anything is made: one that
// cannot be written, or not safely, is refused as a bad option is.
static void check_out_file(const char *option, const char *what, const std::string &file) {
    if (file.empty()) return;
    std::string why = out_file_check(option, what, file);
    if (!why.empty()) bad_usage(why);
}

// The length in characters of `s` if it is printable text (ASCII without its
// controls, or well-formed UTF-8 without the C1 controls), else -1.
static long printable_length(const std::string &s) {
    long chars = 0;
    for (size_t k = 0; k < s.size(); chars++) {
        unsigned char c = (unsigned char)s[k];
        size_t more = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : 9;
        if (c < 0x20 || c == 0x7F || more == 9 || c == 0xC0 || c == 0xC1 || c > 0xF4) return -1;
        if (more && k + more >= s.size()) return -1; // cut short
        unsigned long cp = more ? c & (0x3F >> more) : c;
        for (size_t m = 1; m <= more; m++) {
            unsigned char d = (unsigned char)s[k + m];
            if ((d & 0xC0) != 0x80) return -1;
            cp = cp << 6 | (d & 0x3F);
        }
        static const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp < 0xA0))
            return -1;
        k += more + 1;
    }
    return chars;
}

// KEY=VALUE: a key of letters, digits, '_', '-' and '.' (at most 64), a
// value of 1 to 200 printable characters.
static bool parse_label(const std::string &arg, std::pair<std::string, std::string> *label) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq > 64) return false;
    for (size_t k = 0; k < eq; k++) {
        unsigned char c = (unsigned char)arg[k];
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    std::string value = arg.substr(eq + 1);
    long n = printable_length(value);
    if (n < 1 || n > 200) return false;
    *label = {arg.substr(0, eq), value};
    return true;
}

// A whole number of milliseconds, digits only, at most an hour.
static bool parse_ms(const char *arg, long *ms) {
    size_t len = strlen(arg);
    unsigned long v;
    if (len > 7 || !parse_digits(arg, len, 3600000, &v)) return false;
    *ms = long(v);
    return true;
}

// The way out after a signal that ends the program (Ctrl-C, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE): what an exit does (the screen's last output, the
// statistics, the board off the bus, the trace file closed, the terminal
// restored), then the death by that signal that its sender asked for.
[[noreturn]] static void leave_on_signal(int sig) {
    // The shared bus object lost its memory (said already): a bus that
    // cannot be used, left as any run ends.
    if (sig == SIGBUS) {
        outcome_abort(2, "the shared bus lost its memory while in use (its file was truncated)");
        exit(2);
    }
    con_begin_exit();
    con_flush();
    outcome_signal(sig);
    print_stats();
    board_close();
    con_close();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// While the board waits for the bus held by another program, the screen shows
// what the program has printed, a signal still ends it, and (when the board
// asks, in an access that cannot fail) a key is looked for.
static bool while_bus_waited_for(bool keys) {
    con_check_signal();
    con_flush();
    return keys && kbhit();
}

// Descriptors 0, 1 and 2 closed when the program started would be taken by
// the first files it opens (a pipe read as keys, the screen written into the
// signal pipe): each closed one is /dev/null from the start. Standard input
// then ends at once, and what goes to a closed output is dropped.
static void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) { // not the lowest free descriptor: cannot happen
            dup2(n, fd);
            close(n);
        }
    }
}

void platform_start(int argc, char **argv) {
    open_standard_descriptors();
    BoardConfig cfg;
    bool peer_given = false, bus_given = false, trace_given = false, stats_given = false;
    bool settle_given = false, json_given = false, junit_given = false;
    bool passes_given = false, duration_given = false, on_fail_given = false;
    bool progress_given = false, raw_given = false;
    unsigned long passes = 0;
    long duration_s = 0;
    OnFail on_fail = OnFail::ASK;
    ReportOptions report;
    bool remove = false, list = false;
    for (int k = 1; k < argc; k++) {
        const std::string a = argv[k];
        auto value = [&]() -> std::string {
            if (k + 1 >= argc || strncmp(argv[k + 1], "--", 2) == 0)
                bad_usage("missing value for " + a);
            return argv[++k];
        };
        auto once = [&](bool *given) {
            if (*given) bad_usage(a + " given twice");
            *given = true;
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--version") {
            printf("v16test %s\n", V16_VERSION);
            exit(0);
        } else if (a == "--bus") {
            once(&bus_given);
            cfg.bus = value();
            if (!board_bus_name_ok(cfg.bus))
                bad_usage("bad bus name '" + cfg.bus +
                          "': use letters, digits, '-' and '_' (at most 32)");
        } else if (a == "--peer") {
            once(&peer_given);
            std::string v = value();
            if (!parse_peer(v.c_str(), cfg))
                bad_usage("bad --peer value '" + v + "' (ID 0-7, block 10-4094 even, or none)");
        } else if (a == "--fault") {
            std::string v = value();
            if (!find_fault(v)) bad_usage("unknown fault '" + v + "'");
            cfg.faults.push_back(v);
        } else if (a == "--trace") {
            once(&trace_given);
            cfg.trace_file = value();
            if (cfg.trace_file.empty()) bad_usage("--trace needs a file name");
        } else if (a == "--settle") {
            once(&settle_given);
            std::string v = value();
            long ms;
            if (!parse_ms(v.c_str(), &ms))
                bad_usage("bad --settle value '" + v + "' (milliseconds, 0-3600000)");
            con_set_settle_ms(ms);
            report.settle_ms = ms;
        } else if (a == "--json") {
            once(&json_given);
            report.json_file = value();
            if (report.json_file.empty()) bad_usage("--json needs a file name");
        } else if (a == "--junit") {
            once(&junit_given);
            report.junit_file = value();
            if (report.junit_file.empty()) bad_usage("--junit needs a file name");
        } else if (a == "--stats") {
            once(&stats_given);
            want_stats = true;
        } else if (a == "--passes") {
            once(&passes_given);
            std::string v = value();
            if (!plan_parse_passes(v.c_str(), &passes))
                bad_usage("bad --passes value '" + v + "' (a count of passes, 1-4294967295)");
        } else if (a == "--duration") {
            once(&duration_given);
            std::string v = value();
            if (!plan_parse_duration(v.c_str(), &duration_s))
                bad_usage("bad --duration value '" + v +
                          "' (seconds, or a number with s, m or h: 1s-8760h)");
        } else if (a == "--on-fail") {
            once(&on_fail_given);
            std::string v = value();
            if (v == "continue")
                on_fail = OnFail::CONTINUE;
            else if (v == "quit")
                on_fail = OnFail::QUIT;
            else
                bad_usage("bad --on-fail value '" + v + "' (continue or quit)");
        } else if (a == "--label") {
            std::string v = value();
            std::pair<std::string, std::string> label;
            if (!parse_label(v, &label))
                bad_usage("bad --label value '" + v +
                          "' (KEY=VALUE: KEY of letters, digits, '_', '-', '.'; VALUE printable, "
                          "1-200 characters)");
            for (auto &l : report.labels)
                if (l.first == label.first) bad_usage("--label " + label.first + " given twice");
            report.labels.push_back(label);
        } else if (a == "--progress") {
            once(&progress_given);
        } else if (a == "--raw-screen") {
            once(&raw_given);
        } else if (a == "--remove") {
            once(&remove);
        } else if (a == "--list-buses") {
            once(&list);
        } else {
            bad_usage("unknown option '" + a + "'");
        }
    }
    if (list) {
        if (argc != 2) bad_usage("--list-buses takes no other option");
        exit(board_list_buses(stdout));
    }
    if (remove) {
        if (!bus_given || argc != 4) bad_usage("--remove takes --bus NAME and no other option");
        exit(board_remove_bus(cfg.bus));
    }
    if (!peer_given && cfg.bus.empty()) cfg.peer_id = 2; // a bus of its own gets the peer
    for (auto &f : cfg.faults)
        if (!find_fault(f)->arm_board && cfg.peer_id < 0)
            bad_usage("fault '" + f + "' needs the built-in peer (--peer)");
    check_out_file("--trace", "the trace file", cfg.trace_file);
    check_out_file("--json", "the report", report.json_file);
    check_out_file("--junit", "the report", report.junit_file);
    trace_file = cfg.trace_file;
    if (!trace_file.empty() && (cfg.trace_fd = out_file_stream(trace_file)) < 0) {
        fprintf(stderr, "v16test: cannot write the trace file '%s': %s\n", trace_file.c_str(),
                strerror(errno));
        exit(2);
    }
    if (progress_given) progress_enable();
    if (raw_given) con_set_raw_screen();

    // Signals that end the program are caught from here on, so that none of
    // them can leave the board on the bus.
    con_catch_signals(leave_on_signal);
    atexit(fail_if_report_failed); // before the board's: runs after them
    std::string err;
    if (!board_open(cfg, &err)) {
        fprintf(stderr, "v16test: %s\n", err.c_str());
        exit(2);
    }
    report.bus = cfg.bus;
    report.peer_id = cfg.peer_id;
    report.peer_block_size = cfg.peer_blksize;
    report.faults = cfg.faults;
    report.trace_file = cfg.trace_file;
    report.argv.assign(argv, argv + argc);
    report_start(report);
    plan_set(passes, duration_s, on_fail); // its time counts from the run's start, as the reports'

    board_set_exit_hook(outcome_abort);
    atexit(print_stats);
    set_real_mem(board_memory());
    set_port_backend(&simulated_board);
    con_open();
    board_set_wait_hook(while_bus_waited_for);
}
