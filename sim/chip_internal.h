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

// Raises an interrupt: bits for the Interrupt Register, the Sequence Step,
// the bus phase the Status Register shows with it, and the error bits
// (STAT_GROSS_ERR, STAT_PARITY_ERR, STAT_VALID_GROUP) that belong to it. The
// chip presents one interrupt at a time: an event while one is pending is
// held, with its own step, phase and errors, until the Interrupt Register is
// read.
inline void raise_int(Chip &c, uint8_t bits, uint8_t seq, uint8_t phase, uint8_t errs = 0) {
    if (!c.int_pending) {
        c.int_reg = bits;
        c.seq_step = seq;
        c.latched_phase = phase;
        if (errs & STAT_GROSS_ERR) c.gross_err = 1;
        if (errs & STAT_PARITY_ERR) c.parity_err = 1;
        if (errs & STAT_VALID_GROUP) c.vgc = 1;
        c.int_pending = 1;
        return;
    }
    if (c.held_n < HELD_INTS) {
        c.held[c.held_n++] = HeldInt{bits, seq, phase, errs};
    } else { // no room: the newest joins the last one held
        HeldInt &h = c.held[HELD_INTS - 1];
        h.bits |= bits;
        h.errs |= errs;
    }
}

// The bus phase as this chip sees it: the phase lines while it is connected.
inline uint8_t seen_phase(const Sim &s, int k) {
    return connected(s, k) ? s.bus.phase : 0;
}

// A byte into the FIFO; a seventeenth is lost and raises a gross error.
inline void fifo_push(Sim &s, int k, uint8_t v) {
    Chip &c = chip_of(s, k);
    if (c.fifo_n < FIFO_SIZE) {
        c.fifo[(c.fifo_head + c.fifo_n) & (FIFO_SIZE - 1)] = v;
        c.fifo_n++;
    } else {
        raise_int(c, 0, SEQ_NONE, seen_phase(s, k), STAT_GROSS_ERR);
    }
}

inline uint8_t fifo_pop(Chip &c) {
    if (c.fifo_n == 0) return c.fifo[c.fifo_head]; // an empty FIFO repeats its last cell
    uint8_t v = c.fifo[c.fifo_head];
    c.fifo_head = (c.fifo_head + 1) & (FIFO_SIZE - 1);
    c.fifo_n--;
    return v;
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

// Every byte of a DMA transfer passes through the FIFO.
// Data out: the next byte for the bus, the head of the FIFO. An empty FIFO is
// refilled with a word from the channel (only its low byte when one byte is
// left to count). False when the channel has nothing to give: the transfer
// stalls. The caller pops the byte once it has gone.
bool dma_out_peek(Sim &s, int k, uint8_t *v);
// Data in: whether the FIFO can take a byte from the bus, after handing the
// channel the words it takes.
bool dma_in_room(Sim &s, int k);
// Data in: a byte from the bus into the FIFO; whole words go on to memory
// while the channel takes them, the rest stays in the FIFO.
void dma_in_take(Sim &s, int k, uint8_t v);

// ----- Synchronous data (sim/chip_sync.cpp) -----

// The initiator's transfer command in a synchronous data phase: REQs and
// ACKs one at a time in the order of the bus, until the command, the
// target's data or the DMA channel stops it, or (where no one traces) the
// same in one step. Returns progress.
bool sync_xfer(Sim &s, int k, Chip &c, uint8_t ph, bool pad);
// The chip's own synchronous period in ns: the period register's clocks
// of 40 ns, at least 4.
inline uint32_t chip_period_ns(const Chip &c) {
    return (c.sync_period < 4 ? 4u : c.sync_period) * 40u;
}

// ----- Block moves (sim/chip_bulk.cpp) -----

// A DMA data phase moved as a block where the byte-at-a-time handshake would
// give the same result. False (nothing moved) where bytes must go singly.
bool bulk_data(Sim &s, int k, Chip &c, uint8_t ph);
// Between two chips that both move the data by DMA: the bytes a block move
// can take now (0 where they must go singly), and the move of n of them,
// memory to memory, counted on both chips.
uint32_t chips_block_size(Sim &s, int k, const Chip &c, bool in);
void chips_block_move(Sim &s, int k, Chip &c, bool in, uint32_t n);

// ----- Bytes on the cable between initiator and target (inline: every byte
// that does not go in a block move takes this path) -----

// The target device takes the byte the initiator completed.
inline void targ_byte(Sim &s, uint8_t byte, bool parity_bad) {
    int t = s.bus.targ;
    if (s.slot[t].kind == SLOT_PEER)
        peer_byte(s, t, byte, parity_bad);
    else
        chip_targ_byte(s, t, byte, parity_bad);
}

// Nanoseconds one byte of an asynchronous handshake takes on the cable (a
// synchronous data phase is timed by sim/chip_sync.cpp).
inline uint64_t byte_ns(Sim &) {
    return ASYNC_BYTE_NS;
}

// The target's synchronous offset as a device on the bus (0: asynchronous).
inline uint8_t target_offset(const Sim &s) {
    const Slot &t = s.slot[s.bus.targ];
    return t.kind == SLOT_PEER ? t.peer.nexus[t.peer.init_id].sync_offset : chip_offset(t.chip);
}

// Whether a data phase goes through the synchronous model: either end is
// set up with an offset (with only one of them, each end still acts as its
// own setting says: sim/chip_sync.cpp).
inline bool data_sync(const Sim &s) {
    return chip_offset(s.slot[s.bus.init].chip) != 0 || target_offset(s) != 0;
}

// Adds n bytes of ns each to the bus time and the initiator's statistics.
inline void account(Sim &s, uint64_t ns, uint32_t n = 1) {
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

// The initiator takes the byte of an input phase (message-in bytes are held
// with ACK until message accepted).
inline uint8_t take_byte(Sim &s, int k) {
    BusState &b = s.bus;
    Chip &c = chip_of(s, k);
    uint8_t v = b.data;
    bool bad = b.parity_bad;
    if (bad && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
    uint64_t ns = byte_ns(s);
    if (trace_on(s)) trace_byte(s, v, bad, ns);
    account(s, ns);
    b.req = 0;
    if (b.phase == PH_MSG_IN) b.ack_hold = 1;
    targ_byte(s, v, bad);
    return v;
}

// The initiator drives a byte of an output phase.
inline void give_byte(Sim &s, uint8_t v) {
    BusState &b = s.bus;
    b.data = v;
    b.parity_bad = 0;
    uint64_t ns = byte_ns(s);
    if (trace_on(s)) trace_byte(s, v, false, ns);
    account(s, ns);
    b.req = 0;
    targ_byte(s, v, false);
}
