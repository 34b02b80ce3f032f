/*
 * Drives one program through pipes: keys go in with send(), and pump() appends what comes back to
 * out_text_ and err_text_. expect() searches out_text_ from mark_ and moves mark_ past the match,
 * so successive calls match successive pieces of output. status_ stays -2 until wait_exit() has
 * reaped the process; kill_now() and the destructor test it so as not to signal a pid that may by
 * then belong to another process.
 */
#include "tests/support/session.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long ms_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// The tests read the screen as a terminal gets it (clear screens, the
// counter line's carriage return), not the transcript a pipe gets by
// default; --list-buses and --remove take no other option.
static std::vector<std::string> raw_screen(const std::vector<std::string> &args) {
    std::vector<std::string> with;
    bool raw = true;
    for (const std::string &a : args) {
        if (a == "--list-buses" || a == "--remove" || a == "--raw-screen" || a == "--transcript")
            raw = false;
        if (a != "--transcript") with.push_back(a);
    }
    if (raw) with.push_back("--raw-screen");
    return with;
}

Session::Session(const std::vector<std::string> &args, void (*in_child)())
    : child_(spawn(V16TEST_BIN, raw_screen(args), in_child)) {
    // Writing to a program that has ended would otherwise kill the test process; now write just
    // fails. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
}

Session::~Session() {
    end_child(child_, status_ == -2);
}

void Session::send(const std::string &keys) {
    if (child_.in >= 0 && !keys.empty()) {
        ssize_t w = write(child_.in, keys.data(), keys.size());
        (void)w;
    }
}

// Reads what the program wrote, waiting up to timeout_ms for something.
void Session::pump(int timeout_ms) {
    read_pipes({{&child_.out, &out_text_}, {&child_.err, &err_text_}}, timeout_ms);
}

bool Session::expect(const std::string &text, int timeout_ms) {
    long end = ms_now() + timeout_ms;
    for (;;) {
        // The search starts at mark_ again after each read, so text that arrives split over two
        // reads is still found.
        size_t at = out_text_.find(text, mark_);
        if (at != std::string::npos) {
            mark_ = at + text.size();
            return true;
        }
        long left = end - ms_now();
        // Tested after the search, so text already received matches even with a time-out of 0 or a
        // closed pipe.
        if (left <= 0 || child_.out < 0) return false;
        pump(int(left > 50 ? 50 : left));
    }
}

bool Session::answer(const std::string &text, const std::string &keys, int timeout_ms) {
    if (!expect(text, timeout_ms)) return false;
    send(keys);
    return true;
}

static std::string show_cls(const std::string &s) {
    std::string r;
    const std::string cls = "\x1b[H\x1b[2J";
    for (size_t k = 0; k < s.size();) {
        if (s.compare(k, cls.size(), cls) == 0) {
            r += "<CLS>";
            k += cls.size();
        } else {
            r += s[k++];
        }
    }
    return r;
}

std::string Session::output() const {
    return show_cls(out_text_);
}

std::string Session::screen() const {
    size_t at = out_text_.rfind("\x1b[H\x1b[2J");
    // The clear-screen sequence is 7 bytes long: 3 for the cursor home and 4 for the erase.
    return at == std::string::npos ? out_text_ : out_text_.substr(at + 7);
}

std::string Session::since_mark() const {
    return out_text_.substr(mark_);
}

int Session::wait_exit(int timeout_ms) {
    if (status_ != -2) return status_;
    long end = ms_now() + timeout_ms;
    for (;;) {
        int st;
        // Does not block, because a program stuck on a full pipe ends only if its output is read
        // meanwhile.
        pid_t r = waitpid(child_.pid, &st, WNOHANG);
        if (r == child_.pid) {
            // Output written just before the end may still be in the pipes; both are read until
            // they close, so the text is complete when the status is returned.
            while (child_.out >= 0 || child_.err >= 0)
                pump(100);
            // A program killed by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (ms_now() > end) return -1;
        // Also the pause of this loop: with both pipes closed, poll merely sleeps for the 20 ms.
        pump(20);
    }
}

int Session::finish(int timeout_ms) {
    if (child_.in >= 0) {
        close(child_.in);
        // Keeps send() and end_child() off a descriptor number that may be reused.
        child_.in = -1;
    }
    return wait_exit(timeout_ms);
}

void Session::kill_now() {
    if (child_.pid > 0 && status_ == -2) kill(child_.pid, SIGKILL);
}

void Session::drain(int timeout_ms) {
    if (child_.out >= 0 || child_.err >= 0) pump(timeout_ms);
}

void Session::close_output() {
    if (child_.out >= 0) close(child_.out);
    child_.out = -1;
}

std::string Session::stderr_text() const {
    return err_text_;
}

size_t count(const std::string &text, const std::string &piece) {
    size_t n = 0;
    // Steps by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

bool in_order(const std::string &text, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (auto &p : pieces) {
        size_t f = text.find(p, at);
        if (f == std::string::npos) return false;
        // The next piece must start after this one ends: "ab" then "b" is not in order in "ab".
        at = f + p.size();
    }
    return true;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long env_number(const char *name, long fallback) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

long repeats(const char *name, long full) {
#ifdef V16_SANITIZED
    // 12 becomes 2, and 3 becomes 1 rather than 0. A number from the environment is not divided.
    full = full / 5 > 0 ? full / 5 : 1;
#endif
    return env_number(name, full);
}
