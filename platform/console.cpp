// The text console on a Linux terminal or a pipe.
//
// Output is collected in a buffer and written when the program reads or tests
// for a key (the moments the operator looks at the screen), when the buffer
// grows large, and at exit. Keys are read from standard input into a queue;
// a key test looks into the queue and, at most once a millisecond (one tick
// of the coarse clock, a few milliseconds at most), asks the kernel whether
// more bytes have arrived, so that the busy polls of the program stay cheap.
// When standard output is not a terminal (and --raw-screen was not given),
// what the program writes passes through a transcript (platform/transcript.h)
// on its way into the buffer.
//
// Scripted input (not a terminal) is made to give the same run every time: a
// byte typed ahead is a key for the next key read at once, but a key test
// sees it only once the settle time has passed since the last key was read,
// that is once the program has been that long in the wait or loop that tests
// for it. A command that completes in microseconds therefore always
// completes, and the byte goes to the menu after it. A byte that ends a loop
// is taken at one place too: the l loop's own key test between commands,
// target mode's wait for a selection (a wait inside the loop takes one only
// when it has stalled), and after a wait
// took a key no other wait takes a byte until a prompt or menu reads one.
//
// A run nobody watches (platform/unattended.h) plays the operator here: it
// answers a failed test's prompt at the key read, gives a loop its key at
// the loop's own key test once --duration has passed, and holds the end of
// the input back from the key tests while the run has a target of its own.
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/outcome.h"
#include "platform/port.h"
#include "platform/progress.h"
#include "platform/transcript.h"
#include "platform/unattended.h"
#include "sim/board.h"

// ===== State =====

static bool opened;                    // con_open has run
static bool is_tty;                    // standard input is a terminal in raw mode
static struct termios saved_tio;       // terminal settings to restore
static std::string outbuf;             // output not yet written
static std::deque<unsigned char> keys; // keys read from the input, not yet taken
static bool input_ended;               // standard input reached its end
static long last_poll_ns;              // when the input was last asked for bytes
static long settle_ns = 100000000;     // scripted input: how long a byte waits for a key test
static long last_read_ns;              // when the program last read a key (or started)
static long read_not_run_ns;           // the time it could not run, then (time_not_run_ns)
static long unsettled_look_ns;         // coarse time of the last look that found a byte unsettled
static bool end_promised;              // a key test reported the end of the input as a key
static long wait_start_ns;             // when the current poll loop began
static long wait_start_run_ns;         // scripted: the settle clock then (at most)
static long run_look_ns;               // scripted: when the settle clock was last read
static long run_at_look_ns;            // what it read then
static long hit_wait_ns;               // how long that loop had run when a key test last hit
static bool hit_seen;                  // a key test has hit since the last key read
static bool in_loop;                   // a loop that stops at its own key test is running
static bool stop_taken;                // a wait took a key; no byte ends another until a prompt
static bool no_byte_promised;          // a key test reported a key that no byte stands for
static bool planned_stop;              // and that key is the platform's: --duration has passed
static bool in_step_wait;              // the key test now is a step's, waiting for the bus

static bool raw_screen;       // --raw-screen: the screen as a terminal gets it, also on a pipe
static bool transcript_on;    // standard output is a pipe or a file: the screen is a transcript
static Transcript transcript; // then its line not yet ended

static bool capturing; // test hook: output to captured, keys from script
static std::string captured;

constexpr long POLL_INTERVAL_NS = 1000000; // key test asks the kernel at most every 1 ms
// The key a key test promised at the end of the input, for the read that
// takes it: Escape, which no menu takes as an answer.
constexpr int END_KEY = 0x1B;
// A key that ends a wait which had run this long (or half the settle time,
// if that is shorter) ended a step that was not coming.
constexpr long LONG_WAIT_NS = 50000000;
// The least time the end of the input waits before a key test reports it.
constexpr long END_SETTLE_NS = 100000000;
// A wait that has had no news this long (longer than any selection time-out)
// can never end by itself. After a wait took a key, such a wait ends as by a
// key; inside a loop that stops at its own key test, it is the only wait that
// takes a byte. A step of a few microseconds can be held for tens of
// milliseconds under load, by this program or the board at the other end
// not getting a processor, and must not take the byte meant for the loop's
// key test.
constexpr long NEVER_ENDS_NS = 1000000000;
// While the end of the input is held back (a run with a target of its own),
// a wait that has had no news this long can never end by itself: the end of
// the input ends it, as a step that was not coming.
constexpr long HELD_END_STALL_NS = 5000000000;

static long fine_now_ns();
static long time_not_run_ns();
static void finish_transcript();

// ===== Terminal mode =====

static void restore_terminal() {
    if (is_tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
}

// A fault of the program itself (SIGSEGV and the like): only the terminal is
// restored, with what is safe in a signal handler, and the program dies of it.
static void fatal_signal(int sig) {
    restore_terminal(); // tcsetattr is async-signal-safe
    signal(sig, SIG_DFL);
    raise(sig);
}

// A signal from outside that ends the program is noted here and acted on at
// the next key test, key read, screen write or port access, where nothing is
// half done. Once the way out has begun (after a signal, `q`, the end of the
// input or any exit) it runs to its end: SIGPIPE then only says that a write
// failed, which is dropped; another signal from outside drops what is left
// to write, but the board still leaves the bus.
volatile sig_atomic_t con_caught_signal;
static volatile sig_atomic_t exiting;   // the way out has begun
static volatile sig_atomic_t cut_short; // a signal came during it: write nothing more
static void (*signal_action)(int);
static int signal_pipe[2] = {-1, -1}; // the handler writes a byte here, to wake a key read
static bool screen_gone;              // a write of the screen failed: nothing more goes there

// Notes a signal to be acted on, and wakes a key read that waits.
static void note_signal(int sig) {
    con_caught_signal = sig;
    int saved = errno;
    if (signal_pipe[1] >= 0) {
        ssize_t w = write(signal_pipe[1], "s", 1);
        (void)w;
    }
    errno = saved;
}

static void ending_signal(int sig, siginfo_t *info, void *) {
    // A SIGPIPE that this program's own write raised (the kernel sends it
    // in the writer's name) rather than one sent from outside.
    bool own_write = sig == SIGPIPE && info->si_code == SI_USER && info->si_pid == getpid();
    if (own_write && board_trace_writing) return; // the trace's reader left: a failed write
    if (exiting || con_caught_signal) {
        if (!own_write) cut_short = board_trace_give_up = 1;
        return;
    }
    note_signal(sig);
}

// A SIGBUS in the shared bus object's mapping is not a fault of the program:
// the object's file lost its memory (truncated by something else). The board
// puts zeros where the page was, so that the access ends, and the program
// leaves through its exit path as on a signal from outside.
static void bus_error(int sig, siginfo_t *info, void *) {
    if (!board_memory_fault(info->si_addr)) {
        fatal_signal(sig);
        return;
    }
    if (!exiting && !con_caught_signal) note_signal(sig);
}

void con_catch_signals(void (*action)(int)) {
    signal_action = action;
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = ending_signal; // no SA_RESTART: a blocked read returns to look
    sa.sa_flags = SA_SIGINFO;
    for (int sig :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU}) {
        // A signal ignored when the program started (SIGHUP under nohup)
        // stays ignored; SIGPIPE is always caught: the screen has gone.
        struct sigaction old;
        if (sig != SIGPIPE && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    // A file grown past its size limit (the trace) is a failed write,
    // reported as such, not the end of the program.
    signal(SIGXFSZ, SIG_IGN);
    sa.sa_flags = 0;
    sa.sa_handler = fatal_signal;
    for (int sig : {SIGSEGV, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = nullptr;
    sa.sa_sigaction = bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, nullptr);
}

void con_act_on_signal() {
    if (!con_caught_signal || exiting) return;
    if (signal_action) signal_action(con_caught_signal);
    con_close(); // no action given: the signal ends the program as it would have
    signal(con_caught_signal, SIG_DFL);
    raise(con_caught_signal);
}

void con_begin_exit() {
    exiting = 1;
}

bool con_output_cut() {
    return cut_short;
}

static long write_ns; // time spent writing the screen (blocked on a slow reader)

static void write_all(const char *p, size_t n) {
    long started = fine_now_ns();
    while (n > 0 && !screen_gone && !cut_short) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR && !con_caught_signal) continue;
            // Nowhere left to write (SIGPIPE has been noted with EPIPE and
            // ends the run), or the run is ending: the rest is dropped.
            if (errno != EINTR) screen_gone = true;
            return;
        }
        p += w;
        n -= size_t(w);
    }
    write_ns += fine_now_ns() - started;
}

void con_flush() {
    if (outbuf.empty()) return;
    write_all(outbuf.data(), outbuf.size());
    outbuf.clear();
}

void con_close() {
    con_begin_exit(); // every way out passes here first
    if (transcript_on) finish_transcript();
    con_flush();
    restore_terminal();
    is_tty = false;
}

void con_open() {
    if (opened) return;
    opened = true;
    last_read_ns = fine_now_ns();
    read_not_run_ns = time_not_run_ns();
    atexit(con_close);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
        struct termios raw = saved_tio;
        // Keys one at a time, unechoed; Ctrl-C still interrupts, output
        // processing still turns "\n" into a new line.
        raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
        raw.c_iflag &= ~(IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) is_tty = true;
    }
    transcript_on = !raw_screen && !isatty(STDOUT_FILENO);
    if (!signal_action) con_catch_signals(nullptr);
    // The program cannot be suspended (Ctrl-Z): a board stopped in the middle
    // of a port access would stop every other board on its bus.
    signal(SIGTSTP, SIG_IGN);
}

// ===== Output =====

static bool at_line_start = true; // the screen's last output ended a line

static void put(const char *p, size_t n) {
    if (capturing) {
        captured.append(p, n);
        return;
    }
    if (n) at_line_start = p[n - 1] == '\n';
    if (transcript_on)
        transcript.put(p, n, outbuf);
    else
        outbuf.append(p, n);
    if (outbuf.size() >= 65536) con_flush();
}

// The transcript's last line, ended.
static void finish_transcript() {
    transcript.finish(outbuf);
    at_line_start = true;
}

void con_end_line() {
    if (!at_line_start) put("\n", 1);
    con_flush();
}

int cprintf(const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    if (size_t(n) < sizeof small) {
        put(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        va_start(ap, fmt);
        vsnprintf(&big[0], big.size(), fmt, ap);
        va_end(ap);
        put(big.data(), size_t(n));
    }
    return n;
}

void clrscr() {
    if (transcript_on && !capturing) {
        transcript.clear(outbuf);
        at_line_start = true;
        return;
    }
    static const char seq[] = "\x1b[H\x1b[2J";
    put(seq, sizeof seq - 1);
}

// ===== Keys =====

// The coarse clock is read without a system call and costs a few
// nanoseconds; its ticks (a few milliseconds) are fine enough for keys.
static long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Moves the bytes waiting on standard input into the key queue; with `block`
// waits for at least one. Marks the end of input when there is no more.
static void fill_keys(bool block) {
    if (input_ended) return;
    if (!block) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) return;
    }
    // A blocking read waits for the input or a signal, whichever comes
    // first: a signal caught just before the read must not wait for a key.
    while (block && signal_pipe[0] >= 0) {
        struct pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
        int r = poll(pfd, 2, -1);
        con_check_signal();
        if (r > 0 && (pfd[0].revents || !(pfd[1].revents & POLLIN))) break;
    }
    unsigned char buf[256];
    ssize_t n;
    for (;;) {
        n = read(STDIN_FILENO, buf, sizeof buf);
        if (n >= 0 || errno != EINTR) break;
        con_check_signal();
    }
    if (n <= 0) {
        input_ended = true;
        return;
    }
    keys.insert(keys.end(), buf, buf + n);
}

void con_end_run() {
    con_flush();
    exit(outcome_exit_status());
}

[[noreturn]] static void end_of_input() {
    plan_run_ended("end_of_input");
    con_end_run();
}

// The fine clock, for the settle time: read only while a byte waits.
static long fine_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// The settle time is time the program spent in its wait or loop. Time in
// which it could not run is not: waiting for a processor while other
// processes ran (the scheduler's run delay of this process), or blocked
// writing the screen to a slow reader; nor time in which the programs of the
// other boards on its bus waited for a processor, since a step that waits
// for another board cannot end then. Under load a command of a few
// microseconds can be held that long, and a byte meant for the prompt after
// it would otherwise end one of its waits.
static int schedstat_fd = -1;
static pid_t schedstat_pid;            // the process the descriptor was opened for
constexpr long RUN_FLOOR_NS = 1000000; // the most one look counts as run whatever the waits

static long time_not_run_ns() {
    pid_t me = getpid();
    if (schedstat_pid != me) { // first use, or a forked child
        if (schedstat_fd >= 0) close(schedstat_fd);
        schedstat_fd = open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
        schedstat_pid = me;
    }
    long delay = schedstat_fd >= 0 ? std::max(0L, board_run_delay_ns(schedstat_fd)) : 0;
    // Another board's waits count only while this program waits for the
    // bus in a step (when it waits for nothing, another program that yields
    // to others has nothing to do either). Of this program's own wait and
    // the others' since the last look, the longer counts: they overlap in
    // real time, and their sum would take out more than the time that
    // passed (two busy programs on two processors then settled a byte
    // after a minute, not a second). A sixty-fourth of the time between
    // two looks, up to a millisecond, always counts as run: a program that
    // polls and yields the processor to busy processes accrues run delay
    // for nearly all of its time, though nothing holds it off, and its
    // bytes must still settle in the end. One long hold-off of the whole
    // program (the scheduler not running it for a second) so counts as a
    // millisecond run at most.
    static long total, last_own, last_others, last_look;
    long own = delay + write_ns, others = board_others_not_run_ns();
    long now = fine_now_ns();
    long d_own = own - last_own, d_others = in_step_wait ? others - last_others : 0;
    long passed = now - last_look;
    long most = passed - std::min(passed / 64, RUN_FLOOR_NS);
    last_own = own;
    last_others = others;
    last_look = now;
    total += std::min(most, std::max({0L, d_own, d_others}));
    return total;
}

// Whether a byte waiting (or the end of the input) may count as a key for a
// key test now. The end of the input is not a key: it ends a wait only once
// the settle time has passed, and at least END_SETTLE_NS even when bytes
// count at once (--settle 0), so that the command in progress still runs to
// its end.
static bool settled() {
    if (is_tty) return true;
    long need = settle_ns;
    if (keys.empty() && need < END_SETTLE_NS) need = END_SETTLE_NS;
    if (need == 0) return true;
    long in_wait = fine_now_ns() - last_read_ns;
    if (in_wait < need) return false;
    // Only the time the program ran counts. At most once a tick of the
    // coarse clock, since the look costs a system call.
    long t = now_ns();
    if (t == unsettled_look_ns) return false;
    if (in_wait - (time_not_run_ns() - read_not_run_ns) >= need) return true;
    unsettled_look_ns = t;
    return false;
}

// The settle clock of a poll loop, read at most once a millisecond: the
// monotonic clock less the time the program could not run. Scripted, a poll
// loop's stall is measured on it as the settle time is, so that a wait the
// program spent waiting for a processor never counts as a stalled step.
static void look_at_run_clock(long t) {
    if (is_tty || t - run_look_ns < POLL_INTERVAL_NS) return;
    run_look_ns = t;
    run_at_look_ns = t - time_not_run_ns();
}

// How long the current poll loop has run without news, as of the last look:
// on a terminal in real time; scripted on the settle clock, never more than
// it ran (the loop's start is taken at the latest it can have been).
static long quiet_ns(long t) {
    if (is_tty) return t - wait_start_ns;
    return run_at_look_ns - wait_start_run_ns;
}

// A poll loop that has run this long without news has stalled: the step it
// waits for is not coming. A key that ends it is a failed step.
static long stall_ns() {
    if (!is_tty && settle_ns > 0 && settle_ns / 2 < LONG_WAIT_NS) return settle_ns / 2;
    return LONG_WAIT_NS;
}

// A key test hits: remembers how long the poll loop it ends had run.
static int hit(long t) {
    if (!hit_seen) {
        hit_seen = true;
        hit_wait_ns = quiet_ns(t);
    }
    return 1;
}

// The key test of a wait (wait: true) or of a loop between its commands.
// `loop_stop`: the loop's own key test, where the time of --duration stops it.
static int key_test(bool wait, bool loop_stop = false) {
    con_check_signal();
    if (capturing) return !keys.empty();
    long t = now_ns();
    in_step_wait = wait;
    look_at_run_clock(t);
    if (port_activity) { // the program did something else since: a new wait
        port_activity = false;
        wait_start_ns = t;
        wait_start_run_ns = run_at_look_ns + (t - run_look_ns);
    }
    // What a key test reported stays reported until a key read takes it: the
    // test after a wait's snapshot sees what ended the wait.
    if (hit_seen) return 1;
    // The time asked for has passed: the loop's own way out, without a byte.
    if (loop_stop && in_loop && plan_loop_time_up()) {
        no_byte_promised = planned_stop = true;
        return hit(t);
    }
    // The screen is brought up to date at most once a millisecond, also
    // while bytes typed ahead wait for their settle time: a script's
    // operator (or the other board's) watches target mode's count.
    if (t - last_poll_ns >= POLL_INTERVAL_NS) {
        last_poll_ns = t;
        progress_tick();
        con_flush();
        if (keys.empty()) fill_keys(false);
    }
    if (keys.empty() && !input_ended) return 0;
    if (keys.empty() && plan_holds_end_of_input(in_loop) &&
        !(wait && t - wait_start_ns >= HELD_END_STALL_NS))
        return 0;
    if (!settled()) return 0;
    if (!is_tty) {
        // Scripted input. After a wait took a key, no wait takes a byte: one
        // that can never end by itself ends without one, and the bytes stay
        // for the next prompt. Inside a loop that stops at its own key test,
        // a wait takes a byte only once it can never end by itself.
        long quiet = quiet_ns(t);
        if (stop_taken) {
            if (!wait || quiet < NEVER_ENDS_NS) return 0;
            no_byte_promised = true;
            return hit(t);
        }
        if (wait && in_loop && quiet < NEVER_ENDS_NS) return 0;
    }
    if (keys.empty()) end_promised = true; // lets every wait end and reach a key read
    return hit(t);
}

int kbhit() {
    return key_test(true);
}

int con_loop_kbhit() {
    return key_test(false, true);
}

int con_terminal_kbhit() {
    if (!is_tty && !capturing) return 0;
    return key_test(false);
}

void con_loop(bool running) {
    in_loop = running;
}

void con_stop_over() {
    stop_taken = false;
    // A stalled wait's end that nothing read (a wait that leaves the key for
    // a check that did not come) is not a key for the prompt after the test.
    if (no_byte_promised) no_byte_promised = hit_seen = planned_stop = false;
}

static void took_key() {
    last_read_ns = fine_now_ns();
    if (!is_tty) read_not_run_ns = time_not_run_ns();
    // A key that a key test reported ends a wait or a loop; one read
    // without a report answers a prompt or a menu.
    stop_taken = hit_seen;
    hit_seen = planned_stop = false;
}

int getch() {
    if (plan_run_over()) con_end_run();
    if (int answer = plan_prompt_answer()) { // a prompt the platform answers
        took_key();
        return answer;
    }
    if (no_byte_promised) {
        // A stalled wait after a stop: ended as by a key, no byte taken.
        no_byte_promised = false;
        took_key();
        return END_KEY;
    }
    if (keys.empty()) {
        if (capturing) {
            fprintf(stderr, "console: the key script ran out\n");
            abort();
        }
        if (transcript_on) transcript.show(outbuf); // the prompt it waits at
        con_flush();
        fill_keys(true);
        if (keys.empty()) {
            // A key test reported the end as a key: this read takes it, and
            // the command in progress goes on to its end.
            if (!end_promised) end_of_input();
            end_promised = false;
            took_key();
            return END_KEY;
        }
    }
    int c = keys.front();
    keys.pop_front();
    took_key();
    return c;
}

static void echo(int c) {
    if (c == '\r' || c == '\n') {
        put("\n", 1);
    } else {
        char ch = char(c);
        put(&ch, 1);
    }
}

static int last_echoed; // the key getche read last: the main menu's

int getche() {
    int c = getch();
    last_echoed = c;
    echo(c);
    return c;
}

int cscanf(const char *fmt, ...) {
    std::string line;
    for (;;) {
        int c = getch();
        if (c == '\r' || c == '\n') break;
        if (c == 0x08 || c == 0x7F) { // Backspace edits the line
            if (!line.empty()) {
                line.pop_back();
                put("\b \b", 3);
            }
            continue;
        }
        // A line holds CON_LINE_MAX characters; the rest, up to its Enter, is
        // discarded, so that it is never read as menu keys.
        if (line.size() >= CON_LINE_MAX) continue;
        line += char(c);
        echo(c);
    }
    echo('\n');
    line += '\n'; // the Enter, for a %c after the number
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(line.c_str(), fmt, ap);
    va_end(ap);
    return n < 0 ? 0 : n;
}

// Warnings of the simulated board (a doubled SCSI ID, say) go to standard
// error, and at start-up the first clear of the screen would hide them: at
// the main menu's prompt they are written on the screen's top lines, which
// the menu leaves empty, and the cursor goes back to the prompt.
static void show_notices() {
    std::string n = board_take_notices();
    std::vector<std::string> lines;
    for (size_t at = 0; at < n.size();) {
        size_t end = n.find('\n', at);
        if (end == std::string::npos) end = n.size();
        if (end > at) lines.push_back(n.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty()) return;
    if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
    if (transcript_on && !capturing) {
        transcript.notices(lines, outbuf);
        return;
    }
    std::string out = "\x1b"
                      "7";
    for (size_t k = 0; k < lines.size(); k++)
        out += "\x1b[" + std::to_string(k + 1) + ";1H" + lines[k];
    out += "\x1b"
           "8";
    put(out.data(), out.size());
}

void con_at_main_prompt(bool on) {
    if (on) show_notices();
    if (on)
        outcome_at_prompt();
    else
        outcome_command_begin(last_echoed);
}

void con_set_raw_screen() {
    raw_screen = true;
}

void con_set_settle_ms(long ms) {
    settle_ns = ms * 1000000L;
}

bool con_key_reported() {
    return hit_seen && !planned_stop;
}

bool con_key_ended_long_wait() {
    return hit_wait_ns >= stall_ns();
}

// ===== Test hooks =====

void con_capture(bool on) {
    capturing = on;
    keys.clear();
    captured.clear();
}

void con_script(const std::string &k) {
    keys.insert(keys.end(), k.begin(), k.end());
}

std::string con_take_output() {
    std::string s;
    s.swap(captured);
    return s;
}
