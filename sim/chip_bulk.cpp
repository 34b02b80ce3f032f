// Block moves of DMA data phases: the bytes that the byte-at-a-time
// handshake would move until the count, a DMA channel or the other end's
// data runs out, moved at once with the same result in memory, counters,
// bus time and statistics. A speed-up only: the chip's behaviour is in
// sim/chip.cpp, sim/chip_initiator.cpp and sim/chip_target.cpp.
#include "sim/chip_internal.h"

// Between two boards whose chips both move the data by DMA: from the
// target's memory to the initiator's (data in) or back (data out). For data
// in the target holds one word in its FIFO, its low byte on the bus; for data
// out both FIFOs are empty.
uint32_t chips_block_size(Sim &s, int k, const Chip &c, bool in) {
    int t = s.bus.targ;
    const Chip &tc = chip_of(s, t);
    uint8_t top = tc.act_cmd & CMD_CODE;
    if (!tc.act_dma || (in ? tc.act != CA_T_SEND || top != CMD_SEND_DATA
                           : tc.act != CA_T_RECV || top != CMD_RECEIVE_DATA))
        return 0;
    if (tc.fifo_n != (in ? 2 : 0)) return 0;
    uint32_t count = c.counter ? c.counter : 0x10000;
    uint32_t tcount = tc.counter ? tc.counter : 0x10000;
    uint32_t n = count < tcount ? count : tcount;
    uint32_t room = dma_words_left(dma_of(s, k), in) * 2;
    uint32_t troom = dma_words_left(dma_of(s, t), !in) * 2 + (in ? 2 : 0);
    if (n > room) n = room;
    if (n > troom) n = troom;
    n &= ~1u;
    return n < 2 ? 0 : n;
}

void chips_block_move(Sim &s, int k, Chip &c, bool in, uint32_t n) {
    int t = s.bus.targ;
    Chip &tc = chip_of(s, t);
    uint32_t count = c.counter ? c.counter : 0x10000;
    uint32_t tcount = tc.counter ? tc.counter : 0x10000;
    uint8_t buf[4096];
    uint32_t done = 0;
    if (in) { // the word already half on the bus
        buf[0] = fifo_pop(tc);
        buf[1] = fifo_pop(tc);
        dma_bulk_to_memory(dma_of(s, k), mem_of(s, k), buf, 1);
        done = 2;
    }
    while (done < n) {
        uint32_t chunk = n - done < sizeof buf ? n - done : uint32_t(sizeof buf);
        if (in) {
            dma_bulk_to_device(dma_of(s, t), mem_of(s, t), buf, chunk / 2);
            dma_bulk_to_memory(dma_of(s, k), mem_of(s, k), buf, chunk / 2);
        } else {
            dma_bulk_to_device(dma_of(s, k), mem_of(s, k), buf, chunk / 2);
            dma_bulk_to_memory(dma_of(s, t), mem_of(s, t), buf, chunk / 2);
        }
        done += chunk;
    }
    c.counter = uint16_t(count - n);
    if (count == n) c.cz = 1;
    tc.counter = uint16_t(tcount - n);
    if (tcount == n) tc.cz = 1;
}

static bool bulk_chips(Sim &s, int k, Chip &c, uint8_t ph) {
    bool in = phase_is_input(ph);
    uint32_t n = chips_block_size(s, k, c, in);
    if (n == 0) return false;
    chips_block_move(s, k, c, in, n);
    s.bus.req = 0;
    account(s, byte_ns(s), n);
    if (c.cz) c.act = CA_XFER_DONE;
    return true;
}

// With the built-in peer: straight between its block and the board's memory.
bool bulk_data(Sim &s, int k, Chip &c, uint8_t ph) {
    int t = s.bus.targ;
    // A byte on the bus with wrong parity goes through the byte path, which
    // is where the chip notices it.
    if (trace_on(s) || c.fifo_n != 0 || s.bus.parity_bad) return false;
    if (s.slot[t].kind == SLOT_BOARD) return bulk_chips(s, k, c, ph);
    bool in = phase_is_input(ph);
    uint8_t *bytes;
    uint32_t avail;
    if (!peer_data_span(s, t, in, &bytes, &avail)) return false;
    uint32_t count = c.counter ? c.counter : 0x10000;
    uint32_t n = avail < count ? avail : count;
    uint32_t room = dma_words_left(dma_of(s, k), in) * 2;
    if (n > room) n = room;
    n &= ~1u;
    if (n < 2) return false;
    if (in)
        dma_bulk_to_memory(dma_of(s, k), mem_of(s, k), bytes, n / 2);
    else
        dma_bulk_to_device(dma_of(s, k), mem_of(s, k), bytes, n / 2);
    s.bus.req = 0;
    account(s, byte_ns(s), n);
    peer_data_advance(s, t, n);
    c.counter = uint16_t(count - n);
    if (count == n) {
        c.cz = 1;
        c.act = CA_XFER_DONE;
    }
    return true;
}
