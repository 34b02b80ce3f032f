// The chip's data paths: DMA words paired into bus bytes and back, and the
// bytes that cross the cable between the connected initiator and target with
// their time.
#include "sim/chip_internal.h"

// ----- DMA through the FIFO -----

// Bytes a DMA command still has to move: its current count (0 before any
// byte counts as 65536).
static uint32_t bytes_to_count(const Chip &c) {
    return c.counter ? c.counter : 0x10000;
}

bool dma_out_peek(Sim &s, int k, uint8_t *v) {
    Chip &c = chip_of(s, k);
    if (c.fifo_n == 0) {
        uint16_t w;
        if (!dma_to_device(dma_of(s, k), mem_of(s, k), &w)) return false;
        fifo_push(s, k, uint8_t(w));
        if (bytes_to_count(c) > 1) fifo_push(s, k, uint8_t(w >> 8));
    }
    *v = c.fifo[c.fifo_head];
    return true;
}

// Words from the FIFO to memory while the channel takes them.
static void dma_drain(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    Dma8237 &d = dma_of(s, k);
    while (c.fifo_n >= 2 && dma_words_left(d, true) > 0) {
        uint8_t lo = fifo_pop(c);
        uint8_t hi = fifo_pop(c);
        dma_to_memory(d, mem_of(s, k), uint16_t(lo | hi << 8));
    }
}

bool dma_in_room(Sim &s, int k) {
    dma_drain(s, k);
    return chip_of(s, k).fifo_n < FIFO_SIZE;
}

void dma_in_take(Sim &s, int k, uint8_t v) {
    fifo_push(s, k, v);
    dma_drain(s, k);
}

// ----- Bytes between initiator and target -----

static void targ_byte(Sim &s, uint8_t byte, bool parity_bad) {
    int t = s.bus.targ;
    if (s.slot[t].kind == SLOT_PEER)
        peer_byte(s, t, byte, parity_bad);
    else
        chip_targ_byte(s, t, byte, parity_bad);
}

uint64_t byte_ns(Sim &s) {
    const BusState &b = s.bus;
    if (!phase_is_data(b.phase)) return ASYNC_BYTE_NS;
    const Slot &t = s.slot[b.targ];
    const Chip &ic = s.slot[b.init].chip;
    uint8_t offset = t.kind == SLOT_PEER ? t.peer.sync_offset : chip_offset(t.chip);
    if (offset == 0 || chip_offset(ic) == 0) return ASYNC_BYTE_NS;
    if (phase_is_input(b.phase))
        return t.kind == SLOT_PEER ? uint64_t(t.peer.sync_factor) * 4 : t.chip.sync_period * 40ull;
    return ic.sync_period * 40ull;
}

// Both asynchronous, or both synchronous with the target's offset within the
// initiator's and the sender pacing no faster than 200 ns.
bool data_mode_ok(Sim &s) {
    const BusState &b = s.bus;
    const Slot &t = s.slot[b.targ];
    const Chip &ic = s.slot[b.init].chip;
    uint8_t t_off = t.kind == SLOT_PEER ? t.peer.sync_offset : chip_offset(t.chip);
    uint8_t i_off = chip_offset(ic);
    if ((t_off == 0) != (i_off == 0)) return false;
    if (t_off == 0) return true;
    if (t_off > i_off) return false;
    return byte_ns(s) >= 200;
}

// The handshake breaks down, and both chips flag a gross error and stop.
void data_mode_fault(Sim &s) {
    BusState &b = s.bus;
    Chip &ic = chip_of(s, b.init);
    raise_int(ic, INT_BS, SEQ_NONE, b.phase, STAT_GROSS_ERR);
    ic.act = CA_NONE;
    if (s.slot[b.targ].kind == SLOT_BOARD) {
        Chip &tc = chip_of(s, b.targ);
        raise_int(tc, INT_FC, SEQ_NONE, b.phase, STAT_GROSS_ERR);
        tc.act = CA_NONE;
    }
}

void account(Sim &s, uint64_t ns, uint32_t n) {
    s.bus_ns += ns * n;
    if (phase_is_data(s.bus.phase)) {
        DataStats &st =
            phase_is_input(s.bus.phase) ? s.slot[s.bus.init].in : s.slot[s.bus.init].out;
        st.bytes += n;
        st.ns += ns * n;
        if (!s.bus.data_started) st.commands++;
    }
    s.bus.data_started = 1;
}

uint8_t take_byte(Sim &s, int k) {
    BusState &b = s.bus;
    Chip &c = chip_of(s, k);
    uint8_t v = b.data;
    bool bad = b.parity_bad;
    if (bad && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
    uint64_t ns = byte_ns(s);
    trace_byte(s, v, bad, ns);
    account(s, ns);
    b.req = 0;
    if (b.phase == PH_MSG_IN) b.ack_hold = 1;
    targ_byte(s, v, bad);
    return v;
}

void give_byte(Sim &s, uint8_t v) {
    BusState &b = s.bus;
    b.data = v;
    b.parity_bad = 0;
    uint64_t ns = byte_ns(s);
    trace_byte(s, v, false, ns);
    account(s, ns);
    b.req = 0;
    targ_byte(s, v, false);
}
