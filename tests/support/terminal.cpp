/*
 * Runs the program on a pseudo-terminal and gathers what it prints in out. expect and wait both
 * keep reading while they wait, so the program is not held up by a full terminal buffer. expect
 * searches the whole of out and keeps no position, so a text that has appeared once matches at
 * once in later calls.
 */
#include "tests/support/terminal.h"

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/session.h"

Terminal::Terminal(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(V16TEST_BIN));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        execv(V16TEST_BIN, argv.data());
        _exit(127);
    }
}

Terminal::~Terminal() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool Terminal::type(const std::string &keys) {
    return write(master_, keys.data(), keys.size()) == ssize_t(keys.size());
}

void Terminal::read_some(int timeout_ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    // On Linux this read fails once the program's side is closed, while poll reports the terminal
    // ready at once; the sleep below keeps the waiting loops from spinning.
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0)
        out.append(buf, size_t(n));
    else
        usleep(10000); // the program has closed its side
}

bool Terminal::expect(const std::string &text, int timeout_ms) {
    long end = ms_now() + timeout_ms;
    while (out.find(text) == std::string::npos && ms_now() < end)
        read_some(50);
    return out.find(text) != std::string::npos;
}

int Terminal::wait(int timeout_ms) {
    long end = ms_now() + timeout_ms;
    int st = 0;
    while (ms_now() < end) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            ended_ = true;
            // This is the raw status from waitpid, to be taken apart with WIFEXITED and its
            // relatives: an exit with 1 arrives as 256.
            return st;
        }
        read_some(20);
    }
    return -1;
}
