// A simulated bus traced into a file, as by a board's program, and what the
// file shows of the lines afterwards.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "sim/trace.h"
#include "tests/support/vcd.h"

// The bus traced from construction, as by the program of the board in `slot`.
class TracedBus {
  public:
    TracedBus(Sim &s, const char *name, int slot = 0) : path_(temp_path(name)) {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_TRUE(trace_open(fd, path_.c_str()));
        trace_attach(s, slot);
    }
    // Every change drawn until now, in time order; the tracing ends.
    std::vector<VcdChange> finish() {
        EXPECT_TRUE(trace_close());
        std::vector<std::string> names;
        std::vector<VcdChange> changes;
        uint64_t end = 0;
        std::string why;
        EXPECT_TRUE(vcd_read(path_, &names, &changes, &end, &why)) << why;
        unlink(path_.c_str());
        return changes;
    }

  private:
    std::string path_;
};

// The REQ and ACK edges among the changes, in time order.
struct Edges {
    std::vector<uint64_t> req, req_off, ack, ack_off;
};

inline Edges edges_of(const std::vector<VcdChange> &changes) {
    Edges e;
    for (const VcdChange &c : changes) {
        if (c.name == "REQ") (c.v ? e.req : e.req_off).push_back(c.t);
        if (c.name == "ACK") (c.v ? e.ack : e.ack_off).push_back(c.t);
    }
    return e;
}

// The most REQs asserted and not yet answered by an ACK (an ACK at the
// instant of a REQ answers first).
inline size_t most_unanswered(const Edges &e) {
    size_t most = 0, a = 0;
    for (size_t r = 0; r < e.req.size(); r++) {
        while (a < e.ack.size() && e.ack[a] <= e.req[r])
            a++;
        most = std::max(most, r + 1 - std::min(a, r + 1));
    }
    return most;
}

// When a line first changes to v at or after t (0 if it never does).
inline uint64_t first_change(const std::vector<VcdChange> &changes, const std::string &line, int v,
                             uint64_t t = 0) {
    for (const VcdChange &c : changes)
        if (c.t >= t && c.name == line && c.v == v) return c.t;
    return 0;
}
