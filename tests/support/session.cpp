#include "tests/support/session.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long ms_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

Session::Session(const std::vector<std::string> &args) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(V16TEST_BIN));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(V16TEST_BIN, argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in_ = pin[1];
    out_ = pout[0];
    err_ = perr[0];
    signal(SIGPIPE, SIG_IGN);
}

Session::~Session() {
    if (status_ == -2 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

void Session::send(const std::string &keys) {
    if (in_ >= 0 && !keys.empty()) {
        ssize_t w = write(in_, keys.data(), keys.size());
        (void)w;
    }
}

// Reads what the program wrote, waiting up to timeout_ms for something.
void Session::pump(int timeout_ms) {
    struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return;
    char buf[65536];
    for (int k = 0; k < 2; k++) {
        if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(p[k].fd, buf, sizeof buf);
        if (n > 0)
            (k == 0 ? out_text_ : err_text_).append(buf, size_t(n));
        else if (n == 0) {
            if (k == 0) {
                close(out_);
                out_ = -1;
            } else {
                close(err_);
                err_ = -1;
            }
        }
    }
}

bool Session::expect(const std::string &text, int timeout_ms) {
    long end = ms_now() + timeout_ms;
    for (;;) {
        size_t at = out_text_.find(text, mark_);
        if (at != std::string::npos) {
            mark_ = at + text.size();
            return true;
        }
        long left = end - ms_now();
        if (left <= 0 || out_ < 0) return false;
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
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            while (out_ >= 0 || err_ >= 0) {
                if (out_ < 0 && err_ >= 0) {
                    char buf[4096];
                    ssize_t n = read(err_, buf, sizeof buf);
                    if (n > 0)
                        err_text_.append(buf, size_t(n));
                    else {
                        close(err_);
                        err_ = -1;
                    }
                    continue;
                }
                pump(100);
            }
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (ms_now() > end) return -1;
        pump(20);
    }
}

int Session::finish(int timeout_ms) {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    return wait_exit(timeout_ms);
}

void Session::kill_now() {
    if (pid_ > 0 && status_ == -2) kill(pid_, SIGKILL);
}

void Session::drain(int timeout_ms) {
    if (out_ >= 0 || err_ >= 0) pump(timeout_ms);
}

std::string Session::stderr_text() const {
    return err_text_;
}

bool in_order(const std::string &text, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (auto &p : pieces) {
        size_t f = text.find(p, at);
        if (f == std::string::npos) return false;
        at = f + p.size();
    }
    return true;
}
