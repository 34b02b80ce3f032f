#include "tests/support/bus_boards.h"

#include "tests/support/operator.h"

BusBoards::~BusBoards() {
    for (auto &b : boards_)
        b.reset();
    remove_bus(bus_);
}

Session &BusBoards::start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bus", bus_, "--settle", "0"});
    boards_.push_back(std::make_unique<Session>(args));
    return *boards_.back();
}

void BusBoards::pump(int ms) {
    long end = ms_now() + ms;
    do {
        // The first board is waited for up to a millisecond, so that a long
        // pump does not spin (target mode writes a line per command).
        for (size_t k = 0; k < boards_.size(); k++)
            boards_[k]->drain(k == 0 && ms > 0 ? 1 : 0);
    } while (ms_now() < end);
}

bool BusBoards::wait(Session &s, const std::string &text, size_t from, int timeout_ms) {
    long end = ms_now() + timeout_ms;
    while (!has(s, text, from)) {
        if (ms_now() > end) return false;
        pump(1);
    }
    return true;
}
