// The text console on a Linux terminal or a pipe.
//
// Output is collected in a buffer and written when the program reads or tests
// for a key (the moments the operator looks at the screen), when the buffer
// grows large, and at exit. Keys are read from standard input into a queue;
// a key test looks into the queue and, at most once a millisecond (one tick
// of the coarse clock, a few milliseconds at most), asks the kernel whether
// more bytes have arrived, so that the busy polls of the program stay cheap.
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// ===== State =====

static bool opened;                    // con_open has run
static bool is_tty;                    // standard input is a terminal in raw mode
static struct termios saved_tio;       // terminal settings to restore
static std::string outbuf;             // output not yet written
static std::deque<unsigned char> keys; // keys read from the input, not yet taken
static bool input_ended;               // standard input reached its end
static bool at_main_prompt;            // the program waits at its main menu's key prompt
static long last_poll_ns;              // when the input was last asked for bytes

static bool capturing; // test hook: output to captured, keys from script
static std::string captured;

constexpr long POLL_INTERVAL_NS = 1000000; // key test asks the kernel at most every 1 ms

// ===== Terminal mode =====

static void restore_terminal() {
    if (is_tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
}

static void fatal_signal(int sig) {
    restore_terminal(); // tcsetattr is async-signal-safe
    signal(sig, SIG_DFL);
    raise(sig);
}

static void write_all(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return; // nowhere left to write; nothing to be done about it
        }
        p += w;
        n -= size_t(w);
    }
}

void con_flush() {
    if (outbuf.empty()) return;
    write_all(outbuf.data(), outbuf.size());
    outbuf.clear();
}

void con_close() {
    con_flush();
    restore_terminal();
    is_tty = false;
}

void con_open() {
    if (opened) return;
    opened = true;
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        signal(sig, fatal_signal);
    // The program cannot be suspended (Ctrl-Z): a board stopped in the middle
    // of a port access would stop every other board on its bus.
    signal(SIGTSTP, SIG_IGN);
}

// ===== Output =====

static void put(const char *p, size_t n) {
    if (capturing) {
        captured.append(p, n);
        return;
    }
    outbuf.append(p, n);
    if (outbuf.size() >= 65536) con_flush();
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
    unsigned char buf[256];
    ssize_t n;
    do {
        n = read(STDIN_FILENO, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        input_ended = true;
        return;
    }
    keys.insert(keys.end(), buf, buf + n);
}

[[noreturn]] static void end_of_input() {
    con_flush();
    exit(at_main_prompt ? 0 : 1);
}

int kbhit() {
    if (!keys.empty()) return 1;
    if (capturing) return 0;
    if (input_ended) return 1; // lets every wait end and reach a key read
    long t = now_ns();
    if (t - last_poll_ns < POLL_INTERVAL_NS) return 0;
    last_poll_ns = t;
    con_flush();
    fill_keys(false);
    return !keys.empty() || input_ended;
}

int getch() {
    if (keys.empty()) {
        if (capturing) {
            fprintf(stderr, "console: the key script ran out\n");
            abort();
        }
        con_flush();
        fill_keys(true);
        if (keys.empty()) end_of_input();
    }
    int c = keys.front();
    keys.pop_front();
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

int getche() {
    int c = getch();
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

void con_at_main_prompt(bool on) {
    at_main_prompt = on;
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
