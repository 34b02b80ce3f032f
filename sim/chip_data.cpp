// The chip's DMA data path through its FIFO. The bytes on the cable are in
// sim/chip_internal.h.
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
