// The screen as a transcript: see transcript.h.
#include "platform/transcript.h"

// A line this long is ended as if by a line feed: nothing the program writes
// comes near it, and it keeps a line of echoed input from growing unbounded.
constexpr size_t LONGEST_LINE = 4096;

void Transcript::put(const char *p, size_t n, std::string &out) {
    for (size_t k = 0; k < n; k++) {
        unsigned char c = (unsigned char)p[k];
        if (c == '\n') {
            end_line(out);
        } else if (c == '\r') {
            col_ = 0;
        } else if (c == '\b') {
            if (col_ > 0) col_--;
        } else if (c < 0x20 || c == 0x7F) {
            // Not text: a control sequence's bytes, an echoed control key.
        } else {
            if (col_ < line_.size())
                line_[col_] = char(c);
            else
                line_ += char(c);
            col_++;
            if (line_.size() >= LONGEST_LINE) end_line(out);
        }
    }
}

void Transcript::end_line(std::string &out) {
    // Blanks at the end of a line are not seen on the screen (the
    // synchronous test blanks its progress text): dropped, but never what
    // was written already.
    size_t end = line_.find_last_not_of(' ');
    end = end == std::string::npos ? 0 : end + 1;
    if (end < shown_.size()) end = shown_.size();
    std::string final_text = line_.substr(0, end);
    if (final_text.compare(0, shown_.size(), shown_) == 0)
        out += final_text.substr(shown_.size());
    else
        out += "\n" + final_text;
    out += '\n';
    line_.clear();
    shown_.clear();
    col_ = 0;
}

void Transcript::clear(std::string &out) {
    finish(out);
    out += '\n';
}

void Transcript::notices(const std::vector<std::string> &lines, std::string &out) {
    if (!shown_.empty()) { // the line goes on below them, written again whole
        out += '\n';
        shown_.clear();
    }
    for (const std::string &l : lines) {
        std::string text;
        for (char c : l)
            if ((unsigned char)c >= 0x20 && c != 0x7F) text += c;
        out += text + '\n';
    }
}

void Transcript::show(std::string &out) {
    if (line_ == shown_) return;
    if (line_.compare(0, shown_.size(), shown_) == 0 && line_.size() >= shown_.size())
        out += line_.substr(shown_.size());
    else
        out += "\n" + line_;
    shown_ = line_;
}

void Transcript::finish(std::string &out) {
    if (!line_.empty() || !shown_.empty()) end_line(out);
}
