// Boards cabled to one shared bus for the end-to-end tests, each a Session,
// read together so that none of them blocks on a full pipe while another is
// waited for. Positions in their output are offsets in Session::raw().
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/session.h"

class BusBoards {
  public:
    explicit BusBoards(std::string bus) : bus_(std::move(bus)) {}
    // Ends the boards still running, in the order they started, and removes
    // the bus object, which the last board to leave would have removed.
    ~BusBoards();

    const std::string &bus() const { return bus_; }
    // Starts a board on the bus with no settle time, then `args`.
    Session &start(std::vector<std::string> args);
    // Reads every board for ms (at least once).
    void pump(int ms);
    // Waits until `text` appears in s's output at or after `from`, reading
    // every board meanwhile; false on time-out.
    bool wait(Session &s, const std::string &text, size_t from, int timeout_ms = 20000);

  private:
    std::string bus_;
    std::vector<std::unique_ptr<Session>> boards_;
};

// Whether `piece` appears in s's output at or after `from`.
inline bool has(const Session &s, const std::string &piece, size_t from) {
    return s.raw().find(piece, from) != std::string::npos;
}
