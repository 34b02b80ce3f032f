// The built program on a pseudo-terminal, as a user's terminal runs it: raw
// keys, the program's own terminal settings, Ctrl-C as a key.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

class Terminal {
  public:
    explicit Terminal(const std::vector<std::string> &args);
    ~Terminal(); // kills the program if it still runs

    // Types keys as a user would.
    bool type(const std::string &keys);
    // Waits until `text` has appeared on the terminal; false on time-out.
    bool expect(const std::string &text, int timeout_ms = 10000);
    // Waits for the program to end, reading the terminal meanwhile; returns
    // its wait status, or -1 on time-out.
    int wait(int timeout_ms = 10000);

    int master() const { return master_; }
    pid_t pid() const { return pid_; }
    std::string out; // everything the program wrote so far

  private:
    void read_some(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
};
