// The screen as a transcript, for standard output on a pipe or a file: no
// terminal control sequences, and each line as the screen last showed it.
// A clear screen ends the line and becomes an empty line; text overwritten
// on a line (after a backspace or a carriage return) is written as the
// line's final state, once the line ends; other control characters are
// dropped. A line not yet ended is written as it stands when the program
// waits for a key (show), so that a prompt is seen; if it changes after that
// in what was written, its new state follows on a line of its own.
#pragma once
#include <string>
#include <vector>

class Transcript {
  public:
    // The screen's output; what is final goes to `out`.
    void put(const char *p, size_t n, std::string &out);
    // A clear screen.
    void clear(std::string &out);
    // Lines that the screen shows apart from its text (warnings on its top
    // lines): each on a line of its own, before the line not yet ended.
    void notices(const std::vector<std::string> &lines, std::string &out);
    // The line not yet ended, as it stands.
    void show(std::string &out);
    // Ends the line not yet ended, if it holds anything (at exit).
    void finish(std::string &out);

  private:
    void end_line(std::string &out);
    std::string line_;  // the line the cursor is on
    size_t col_ = 0;    // the cursor's column in it
    std::string shown_; // what of it has been written already
};
