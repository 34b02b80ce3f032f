/*
 * Starts a program with its standard streams on three pipes, collects its output and ends it. A
 * descriptor of -1 in Child means closed: read_pipes() sets it at end of file, poll then ignores
 * it, and end_child() skips it. cpu_seconds() stands apart and reads a process's CPU time from
 * /proc.
 */
#include "tests/support/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

Child spawn(const std::string &path, const std::vector<std::string> &args, void (*in_child)()) {
    Child c;
    int pin[2], pout[2], perr[2];
    // Close-on-exec: a program started later must not hold this one's pipes
    // open (its input would then never end).
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return c;
    c.pid = fork();
    if (c.pid == 0) {
        // Runs before the dup2 calls, so it still has the test process's own standard streams.
        if (in_child) in_child();
        // The copies made by dup2 are not close-on-exec, so 0, 1 and 2 survive the exec.
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (c.pid < 0) {
        // close may change errno, and the caller should see fork's.
        int e = errno;
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        errno = e;
        return c;
    }
    // While this process held the write ends of the output pipes, reading them would never reach
    // end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    return c;
}

void read_pipes(const std::vector<PipeText> &pipes, int timeout_ms) {
    std::vector<pollfd> p;
    for (const PipeText &t : pipes)
        p.push_back({*t.fd, POLLIN, 0}); // poll passes over a negative fd
    if (poll(p.data(), p.size(), timeout_ms) <= 0) return;
    char buf[65536];
    for (size_t n = 0; n < p.size(); n++) {
        if (p[n].fd < 0 || !(p[n].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One read per pipe and call, at most 64 KiB; poll reported the pipe ready, so it does not
        // block.
        ssize_t got = read(p[n].fd, buf, sizeof buf);
        if (got > 0) {
            pipes[n].text->append(buf, size_t(got));
        } else if (got == 0 || errno != EINTR) {
            // End of file or a real error; an interrupted read leaves the pipe open for the next
            // call.
            close(p[n].fd);
            *pipes[n].fd = -1;
        }
    }
}

void end_child(Child &c, bool still_running) {
    if (still_running && c.pid > 0) {
        kill(c.pid, SIGKILL);
        // Reaps the killed process, so that no zombie is left.
        waitpid(c.pid, nullptr, 0);
    }
    for (int *fd : {&c.in, &c.out, &c.err})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

double cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')'); // the command name may hold spaces
    if (!p) return 0;
    unsigned long long ut = 0, st = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return 0;
    // The times are in clock ticks: 250 ticks at 100 a second give 2.5.
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}
