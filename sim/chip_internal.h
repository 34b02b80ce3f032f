// What the chip's own files share: the FIFO, the interrupt, the DMA word
// pairing and the bytes on the cable. Not for the rest of the simulator.
#pragma once
#include <cstdint>

#include "sim/bus.h"
#include "sim/sim.h"

constexpr uint8_t ACT_PHASE_ANY = 0xFF; // a transfer takes the phase of its first REQ

inline Chip &chip_of(Sim &s, int k) {
    return s.slot[k].chip;
}
inline Dma8237 &dma_of(Sim &s, int k) {
    return s.slot[k].dma;
}
inline uint8_t *mem_of(Sim &s, int k) {
    return s.mem[k];
}

inline bool connected(const Sim &s, int k) {
    return s.bus.init == k || s.bus.targ == k;
}

// ----- FIFO and interrupt (sim/chip.cpp) -----

inline void fifo_push(Chip &c, uint8_t v) {
    if (c.fifo_n < FIFO_SIZE) {
        c.fifo[(c.fifo_head + c.fifo_n) & (FIFO_SIZE - 1)] = v;
        c.fifo_n++;
    } else {
        c.gross_err = 1; // overrun: the byte is lost
    }
}

inline uint8_t fifo_pop(Chip &c) {
    if (c.fifo_n == 0) return c.fifo[c.fifo_head]; // an empty FIFO repeats its last cell
    uint8_t v = c.fifo[c.fifo_head];
    c.fifo_head = (c.fifo_head + 1) & (FIFO_SIZE - 1);
    c.fifo_n--;
    return v;
}

inline void raise_int(Chip &c, uint8_t bits, uint8_t seq, uint8_t phase) {
    if (!c.int_pending) {
        c.seq_step = seq;
        c.latched_phase = phase;
    }
    c.int_reg |= bits;
    c.int_pending = 1;
}

// Counts one byte of a DMA command; true when the count reached zero.
inline bool count_byte(Chip &c) {
    c.counter--;
    if (c.counter == 0) {
        c.cz = 1;
        return true;
    }
    return false;
}

// The byte a chip latches from the data lines at (re)selection: the ID bits
// of both devices (sim/chip.cpp).
uint8_t bus_id_byte(Sim &s, int k, int other);

// ----- DMA words and bytes on the cable (sim/chip_data.cpp) -----

// A byte for the bus from DMA (memory to device), pairing words.
bool dma_out_byte(Sim &s, int k, uint8_t *v);
// Can the chip take a byte from the bus into memory right now?
bool dma_in_ready(Sim &s, int k);
// A byte from the bus to DMA (device to memory): every second byte stores a word.
void dma_in_byte(Sim &s, int k, uint8_t v);

// Nanoseconds one byte of the current phase takes on the cable.
uint64_t byte_ns(Sim &s);
// Whether a data byte can cross between the two ends as they are set up.
bool data_mode_ok(Sim &s);
// The ends disagree on the transfer mode: both chips flag a gross error.
void data_mode_fault(Sim &s);
// Adds n bytes of ns each to the bus time and the initiator's statistics.
void account(Sim &s, uint64_t ns, uint32_t n = 1);
// The initiator takes the byte of an input phase (message-in bytes are held
// with ACK until message accepted).
uint8_t take_byte(Sim &s, int k);
// The initiator drives a byte of an output phase.
void give_byte(Sim &s, uint8_t v);

// ----- Block moves (sim/chip_bulk.cpp) -----

// A DMA data phase moved as a block where the byte-at-a-time handshake would
// give the same result. False (nothing moved) where bytes must go singly.
bool bulk_data(Sim &s, int k, Chip &c, uint8_t ph);
