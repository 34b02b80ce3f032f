// Cost of the port path on the simulated board, of one phase check, and of
// whole in-process Read(6) commands against the built-in peer.
//
// The board is attached the way the program's start-up attaches it (board
// memory as real-mode memory, every port access forwarded to the board), then
// init() programs the controller. Console output is captured so that nothing
// prints, and trace messages are off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"
#include "platform/realmem.h"
#include "sim/board.h"

namespace {

class BoardPorts : public PortBackend {
  public:
    uint8_t in(uint16_t port) override { return board_in(port); }
    void out(uint16_t port, uint8_t value) override { board_out(port, value); }
};

BoardPorts board_ports;
int attached_blksize = -1;

constexpr int PEER_ID = 2;   // the built-in peer, the program's default target
constexpr int ABSENT_ID = 5; // nobody answers there: a selection times out at once
constexpr uint16_t FIFO_DEPTH = 16;

// Attaches a fresh board whose built-in peer moves `blksize` bytes per block,
// and initialises the program for it: asynchronous, no trace messages.
void attach(uint16_t blksize) {
    if (attached_blksize >= 0) board_close();
    BoardConfig cfg;
    cfg.peer_id = PEER_ID;
    cfg.peer_blksize = blksize;
    std::string err;
    if (!board_open(cfg, &err)) {
        fprintf(stderr, "port_bench: %s\n", err.c_str());
        exit(2);
    }
    set_real_mem(board_memory());
    set_port_backend(&board_ports);
    con_capture(true);
    init();
    parms.detail = 'n';
    parms.blksize = blksize;
    attached_blksize = blksize;
}

void fail(benchmark::State &state, const char *what) {
    std::string out = con_take_output();
    fprintf(stderr, "port_bench: %s\n%s\n", what, out.c_str());
    state.SkipWithError(what);
}

// ----- The port path -----

// Status Register reads while nothing is pending. The board slows a program
// that has polled for a long time without news (so that an idle wait does not
// hold a core); one FIFO Flags read every 4096 status reads counts as news
// and keeps the figure on the fast path. That read is inside the timed loop.
void BM_StatusRead(benchmark::State &state) {
    attach(512);
    unsigned n = 0;
    uint8_t acc = 0;
    for (auto _ : state) {
        acc ^= inportb(0x104);
        if ((++n & 4095) == 0) acc ^= inportb(0x107);
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StatusRead);

// Status Register reads while an interrupt is pending (the value that ends a
// wait, and the first read of every snapshot).
void BM_StatusReadPending(benchmark::State &state) {
    attach(512);
    outportb(0x104, ABSENT_ID);
    outportb(0x103, 0x41); // select without ATN: times out, interrupt pending
    if (inportb(0x104) < 0x80) return fail(state, "no interrupt after a selection time-out");
    uint8_t acc = 0;
    for (auto _ : state)
        acc ^= inportb(0x104);
    benchmark::DoNotOptimize(acc);
    inportb(0x105);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StatusReadPending);

// Writes to the FIFO register. The FIFO holds 16 bytes: every 16th write is
// followed by a flush FIFO command, inside the timed loop and not counted as
// an item, so the figure is FIFO writes per second with the flush included.
void BM_FifoWrite(benchmark::State &state) {
    attach(512);
    outportb(0x103, 0x01);
    uint8_t x = 0;
    for (auto _ : state) {
        outportb(0x102, x);
        if ((++x & (FIFO_DEPTH - 1)) == 0) outportb(0x103, 0x01);
    }
    outportb(0x103, 0x01);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FifoWrite);

// ----- One phase check on a step that is already complete -----
//
// The completed step: a selection of an ID where nobody answers, which the
// simulated bus times out at once (Status Register 0x80, Interrupt Register
// 0x20: what phase 4 accepts as bus free). Reading the Interrupt Register ends
// the interrupt, so every iteration selects again and waits for the interrupt
// before the check. BM_IsrSetup is that preparation alone, ending the
// interrupt with one Interrupt Register read; the cost of the check is
// BM_IsrStep minus BM_IsrSetup, plus about one port read.

bool start_completed_step() {
    outportb(0x103, 0x41);
    unsigned polls = 0;
    while (inportb(0x104) < 0x80)
        if (++polls > 1000000) return false;
    return true;
}

void BM_IsrSetup(benchmark::State &state) {
    attach(512);
    outportb(0x104, ABSENT_ID);
    for (auto _ : state) {
        if (!start_completed_step()) return fail(state, "selection did not time out");
        benchmark::DoNotOptimize(inportb(0x105));
    }
    outportb(0x104, uint8_t(parms.tid));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IsrSetup);

void BM_IsrStep(benchmark::State &state) {
    attach(512);
    outportb(0x104, ABSENT_ID);
    scsi_error = 0;
    for (auto _ : state) {
        if (!start_completed_step()) return fail(state, "selection did not time out");
        isr(4);
        if (scsi_error) return fail(state, "phase 4 did not accept the completed step");
    }
    outportb(0x104, uint8_t(parms.tid));
    con_take_output();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IsrStep);

// A whole Test Unit Ready against the peer: selection (phase 5), status and
// message (phase 3), bus free (phase 4).
void BM_TestUnitReady(benchmark::State &state) {
    attach(512);
    for (auto _ : state) {
        scsi_error = 0;
        tur();
        if (scsi_error) return fail(state, "Test Unit Ready failed");
        con_take_output(); // tur() always prints its title line
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TestUnitReady);

// ----- Whole Read(6) commands -----

// One Read(6) of one block, as the l loop and EXSCSI run it.
void read_blocks(benchmark::State &state) {
    for (auto _ : state) {
        EXSCSI('r');
        if (scsi_error) return fail(state, "Read(6) failed");
    }
    con_take_output();
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * parms.blksize);
}

void BM_Read6Async(benchmark::State &state) {
    attach(uint16_t(state.range(0)));
    read_blocks(state);
}
BENCHMARK(BM_Read6Async)->Arg(512)->Arg(4094);

// Synchronous, offset 15, after the negotiation with the peer.
void BM_Read6Sync(benchmark::State &state) {
    attach(uint16_t(state.range(0)));
    parms.sync_offset = 15;
    scsi_error = 0;
    sync_nego(200, 15);
    if (scsi_error || strcmp(synch_string, "Synchronous ") != 0)
        return fail(state, "synchronous negotiation failed");
    read_blocks(state);
}
BENCHMARK(BM_Read6Sync)->Arg(512)->Arg(4094);

// ----- The tests of one automatic test pass, one at a time -----

// As the automatic test runs them: no trace messages, identify with
// disconnection; the data tests talk to the built-in peer.
template <void (*Test)()> void BM_PassPart(benchmark::State &state) {
    attach(512);
    parms.msg_byte = 0xC0;
    for (auto _ : state) {
        Test();
        if (test_error) return fail(state, "the test failed");
        con_take_output();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_PassPart, FIFO_Test)->Name("BM_PassPart/FIFO_Test");
BENCHMARK_TEMPLATE(BM_PassPart, x_count_test)->Name("BM_PassPart/x_count_test");
BENCHMARK_TEMPLATE(BM_PassPart, asynch_test)->Name("BM_PassPart/asynch_test");
BENCHMARK_TEMPLATE(BM_PassPart, dma_cdb_test)->Name("BM_PassPart/dma_cdb_test");
BENCHMARK_TEMPLATE(BM_PassPart, odd_test)->Name("BM_PassPart/odd_test");
BENCHMARK_TEMPLATE(BM_PassPart, synch_test)->Name("BM_PassPart/synch_test");

} // namespace

BENCHMARK_MAIN();
