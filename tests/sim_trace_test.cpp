// What the bus trace shows where SCSI-2 gives a device a maximum time or
// leaves a line to the end of a sequence: a REQ nobody answers, the data
// lines when I/O rises, and a selection or reselection that times out.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/peer_bus_rig.h"
#include "tests/support/traced_bus.h"

namespace {

// The target's REQ is up in the status phase and the initiator gives up
// instead of taking the byte: the REQ shows from when the target asserted
// it until the reset ends it.
TEST_F(PeerBusSim, AReqNobodyAnswersIsDrawnUntilTheReset) {
    TracedBus trace(*s, "held-req.vcd");
    select(CMD_SELECT, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(Is(snap(), 0x83, 0x18, 4));
    cmd(CMD_RESET_BUS);
    auto changes = trace.finish();
    uint64_t status = first_change(changes, "IO", 1);
    uint64_t rst = first_change(changes, "RST", 1);
    ASSERT_NE(status, 0u);
    ASSERT_NE(rst, 0u);
    uint64_t req = first_change(changes, "REQ", 1, status);
    ASSERT_NE(req, 0u) << "the status phase's REQ is drawn";
    EXPECT_GE(req, status + BUS_SETTLE_NS);
    EXPECT_LT(req, rst);
    EXPECT_GT(first_change(changes, "REQ", 0, req), rst) << "held until the reset";
    EXPECT_EQ(first_change(changes, "ACK", 1, status), 0u);
}

// After the command block (the initiator's last byte on the data lines) the
// target raises I/O for data in: the initiator lets go of the data lines
// within the data release delay, long before the target drives them.
TEST_F(PeerBusSim, TheInitiatorReleasesTheDataLinesWhenIoRises) {
    TracedBus trace(*s, "release.vcd");
    select(CMD_SELECT, {0x08, 0x00, 0x00, 0x01, 0x01, 0x00});
    ASSERT_TRUE(Is(snap(), 0x81, 0x18, 4));
    auto changes = trace.finish();
    uint64_t io = first_change(changes, "IO", 1);
    ASSERT_NE(io, 0u);
    // The data lines' levels, change by change, until all are released.
    std::map<std::string, int> level;
    uint64_t released = 0;
    for (const VcdChange &c : changes) {
        if (c.t > io + DATA_RELEASE_NS) break;
        level[c.name] = c.v;
        if (c.t < io) continue;
        bool any = false;
        for (const char *db : {"DB0", "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP"})
            any |= level[db] == 1;
        if (!any) {
            released = c.t;
            break;
        }
    }
    EXPECT_NE(released, 0u) << "the data lines are still driven " << DATA_RELEASE_NS
                            << " ns after I/O rose";
}

// A selection (with ATN) and a reselection of an ID nobody answers: the
// data lines go at the time-out, SEL a selection abort time and two deskew
// delays later, and ATN (or I/O) with SEL, not before it.
struct TimeOutCase {
    const char *name;
    uint8_t command;
    const char *line; // held with SEL
};

class SelectionTimeOutTraceSim : public PeerBusSim,
                                 public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(SelectionTimeOutTraceSim, AtnOrIoIsHeldUntilSelIsReleased) {
    const TimeOutCase &c = GetParam();
    TracedBus trace(*s, "timeout.vcd");
    select(c.command, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 5);
    EXPECT_TRUE(Is(snap(), 0x80, 0x20));
    auto changes = trace.finish();
    uint64_t sel = first_change(changes, "SEL", 1);
    uint64_t line = first_change(changes, c.line, 1, sel);
    uint64_t sel_off = first_change(changes, "SEL", 0, sel);
    ASSERT_NE(line, 0u);
    ASSERT_NE(sel_off, 0u);
    EXPECT_EQ(first_change(changes, c.line, 0, line), sel_off);
    uint64_t data_off = first_change(changes, "DB5", 0, line);
    EXPECT_EQ(sel_off - data_off, SELECTION_GIVE_UP_NS) << "the data lines at the time-out";
}

INSTANTIATE_TEST_SUITE_P(SimTrace, SelectionTimeOutTraceSim,
                         ::testing::Values(TimeOutCase{"Selection", CMD_SELECT_ATN, "ATN"},
                                           TimeOutCase{"Reselection", CMD_RESELECT, "IO"}),
                         [](const ::testing::TestParamInfo<TimeOutCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
