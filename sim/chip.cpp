#include "sim/chip.h"

#include <cstring>

#include "sim/bus.h"
#include "sim/sim.h"

// Interrupt register bits.
enum : uint8_t {
    INT_RESET = 0x80,
    INT_ILLEGAL = 0x40, // a command the chip cannot run in its state
    INT_DISC = 0x20,
    INT_BS = 0x10,
    INT_FC = 0x08,
    INT_RESEL = 0x04,
    INT_SEL_ATN = 0x02,
    INT_SEL = 0x01,
};

constexpr uint8_t ACT_PHASE_ANY = 0xFF; // a transfer takes the phase of its first REQ
constexpr uint8_t STAGE_RESELECTED = 1; // a message-in receive that completes a reselection

static Chip &chip_of(Sim &s, int k) {
    return s.slot[k].chip;
}

void chip_reset(Chip &c) {
    uint8_t fifo_bit = c.fault_fifo_bit;
    uint16_t count_mask = c.fault_count_mask;
    memset(&c, 0, sizeof c);
    c.sync_period = 5; // power-on value: 5 clocks, 200 ns
    c.fault_fifo_bit = fifo_bit;
    c.fault_count_mask = count_mask;
}

uint64_t chip_timeout_ns(const Chip &c) {
    uint64_t factor = c.clock_conv ? c.clock_conv : 8;
    return 8192ull * factor * c.timeout_reg * 40;
}

uint8_t chip_offset(const Chip &c) {
    return c.sync_offset & 0x1F;
}

// ----- FIFO and interrupt -----

static void fifo_push(Chip &c, uint8_t v) {
    if (c.fifo_n < 16) {
        c.fifo[(c.fifo_head + c.fifo_n) & 15] = v;
        c.fifo_n++;
    } else {
        c.gross_err = 1; // overrun: the byte is lost
    }
}

static uint8_t fifo_pop(Chip &c) {
    if (c.fifo_n == 0) return c.fifo[c.fifo_head]; // an empty FIFO repeats its last cell
    uint8_t v = c.fifo[c.fifo_head];
    c.fifo_head = (c.fifo_head + 1) & 15;
    c.fifo_n--;
    return v;
}

static void raise_int(Chip &c, uint8_t bits, uint8_t seq, uint8_t phase) {
    if (!c.int_pending) {
        c.seq_step = seq;
        c.latched_phase = phase;
    }
    c.int_reg |= bits;
    c.int_pending = 1;
}

static bool connected(const Sim &s, int k) {
    return s.bus.init == k || s.bus.targ == k;
}

static uint8_t status_reg(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    uint8_t phase = 0;
    if (c.int_pending)
        phase = c.latched_phase;
    else if (connected(s, k))
        phase = s.bus.phase;
    return uint8_t((c.int_pending ? 0x80 : 0) | (c.gross_err ? 0x40 : 0) |
                   (c.parity_err ? 0x20 : 0) | (c.cz ? 0x10 : 0) | (c.vgc ? 0x08 : 0) | phase);
}

uint8_t chip_status_relaxed(const Sim &s, int k) {
    const Chip &c = s.slot[k].chip;
    auto ld = [](const uint8_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    int8_t init = __atomic_load_n(&s.bus.init, __ATOMIC_RELAXED);
    int8_t targ = __atomic_load_n(&s.bus.targ, __ATOMIC_RELAXED);
    uint8_t phase = (init == k || targ == k) ? ld(s.bus.phase) : 0;
    return uint8_t((ld(c.gross_err) ? 0x40 : 0) | (ld(c.parity_err) ? 0x20 : 0) |
                   (ld(c.cz) ? 0x10 : 0) | (ld(c.vgc) ? 0x08 : 0) | (phase & 7));
}

// ----- Data paths -----

static Dma8237 &dma_of(Sim &s, int k) {
    return s.slot[k].dma;
}
static uint8_t *mem_of(Sim &s, int k) {
    return s.mem[k];
}

// A byte for the bus from DMA (memory to device), pairing words.
static bool dma_out_byte(Sim &s, int k, uint8_t *v) {
    Chip &c = chip_of(s, k);
    if (c.word_hi_valid) {
        *v = c.word_hi;
        c.word_hi_valid = 0;
        return true;
    }
    uint16_t w;
    if (!dma_to_device(dma_of(s, k), mem_of(s, k), &w)) return false;
    *v = uint8_t(w);
    c.word_hi = uint8_t(w >> 8);
    c.word_hi_valid = 1;
    return true;
}

// Can the chip take a byte from the bus into memory right now?
static bool dma_in_ready(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    return !c.word_hi_valid || dma_words_left(dma_of(s, k), true) > 0;
}

// A byte from the bus to DMA (device to memory): every second byte stores a word.
static void dma_in_byte(Sim &s, int k, uint8_t v) {
    Chip &c = chip_of(s, k);
    if (!c.word_hi_valid) {
        c.word_hi = v; // low byte, waiting for its pair
        c.word_hi_valid = 1;
        return;
    }
    dma_to_memory(dma_of(s, k), mem_of(s, k), uint16_t(c.word_hi | v << 8));
    c.word_hi_valid = 0;
}

// Counts one byte of a DMA command; true when the count reached zero.
static bool count_byte(Chip &c) {
    c.counter--;
    if (c.counter == 0) {
        c.cz = 1;
        return true;
    }
    return false;
}

// ----- Bytes between initiator and target -----

static void targ_byte(Sim &s, uint8_t byte, bool parity_bad) {
    int t = s.bus.targ;
    if (s.slot[t].kind == SLOT_PEER)
        peer_byte(s, t, byte, parity_bad);
    else
        chip_targ_byte(s, t, byte, parity_bad);
}

// Nanoseconds one byte of the current phase takes on the cable.
static uint64_t byte_ns(Sim &s) {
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

// Whether a data byte can cross between the two ends as they are set up:
// both asynchronous, or both synchronous with the target's offset within the
// initiator's and the sender pacing no faster than 200 ns.
static bool data_mode_ok(Sim &s) {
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

// The sender and receiver disagree on the transfer mode: the handshake breaks
// down, and both chips flag a gross error and stop.
static void data_mode_fault(Sim &s) {
    BusState &b = s.bus;
    Chip &ic = chip_of(s, b.init);
    ic.gross_err = 1;
    raise_int(ic, INT_BS, 0, b.phase);
    ic.act = CA_NONE;
    if (s.slot[b.targ].kind == SLOT_BOARD) {
        Chip &tc = chip_of(s, b.targ);
        tc.gross_err = 1;
        raise_int(tc, INT_FC, 0, b.phase);
        tc.act = CA_NONE;
    }
}

// Adds n bytes of ns each to the bus time and the initiator's statistics.
static void account(Sim &s, uint64_t ns, uint32_t n = 1) {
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

// The initiator takes the byte of an input phase. Message-in bytes are held
// with ACK until message accepted.
static uint8_t take_byte(Sim &s, int k) {
    BusState &b = s.bus;
    Chip &c = chip_of(s, k);
    uint8_t v = b.data;
    bool bad = b.parity_bad;
    if (bad && (c.cfg1 & 0x10)) c.parity_err = 1;
    uint64_t ns = byte_ns(s);
    trace_byte(s, v, bad, ns);
    account(s, ns);
    b.req = 0;
    if (b.phase == PH_MSG_IN) b.ack_hold = 1;
    targ_byte(s, v, bad);
    return v;
}

// The initiator drives a byte of an output phase.
static void give_byte(Sim &s, uint8_t v) {
    BusState &b = s.bus;
    b.data = v;
    b.parity_bad = 0;
    uint64_t ns = byte_ns(s);
    trace_byte(s, v, false, ns);
    account(s, ns);
    b.req = 0;
    targ_byte(s, v, false);
}

// A DMA data phase with the built-in peer, moved as a block: the bytes that
// the byte-at-a-time handshake would move until the count, the DMA channel or
// the peer's data runs out, with the same result in memory, counter, time and
// statistics. Returns false (nothing moved) where the bytes must go singly.
static bool bulk_chips(Sim &s, int k, Chip &c, uint8_t ph);

static bool bulk_data(Sim &s, int k, Chip &c, uint8_t ph) {
    int t = s.bus.targ;
    if (trace_enabled || c.word_hi_valid) return false;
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

// The same between two boards whose chips both move the data by DMA: from the
// target's memory to the initiator's (data in) or back (data out). For data
// in the target has put the low byte of a word on the bus and holds its high
// byte; for data out both chips stand at a word boundary.
static bool bulk_chips(Sim &s, int k, Chip &c, uint8_t ph) {
    int t = s.bus.targ;
    Chip &tc = chip_of(s, t);
    bool in = phase_is_input(ph);
    uint8_t top = tc.act_cmd & 0x7F;
    if (!tc.act_dma ||
        (in ? tc.act != CA_T_SEND || top != 0x22 : tc.act != CA_T_RECV || top != 0x2A))
        return false;
    if (in != bool(tc.word_hi_valid)) return false;
    uint32_t count = c.counter ? c.counter : 0x10000;
    uint32_t tcount = tc.counter ? tc.counter : 0x10000;
    uint32_t n = count < tcount ? count : tcount;
    uint32_t room = dma_words_left(dma_of(s, k), in) * 2;
    uint32_t troom = dma_words_left(dma_of(s, t), !in) * 2 + (in ? 2 : 0);
    if (n > room) n = room;
    if (n > troom) n = troom;
    n &= ~1u;
    if (n < 2) return false;
    uint8_t buf[4096];
    uint32_t done = 0;
    if (in) { // the word already half on the bus
        buf[0] = s.bus.data;
        buf[1] = tc.word_hi;
        tc.word_hi_valid = 0;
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
    s.bus.req = 0;
    account(s, byte_ns(s), n);
    c.counter = uint16_t(count - n);
    if (count == n) {
        c.cz = 1;
        c.act = CA_XFER_DONE;
    }
    tc.counter = uint16_t(tcount - n);
    if (tcount == n) tc.cz = 1;
    return true;
}

// ----- Initiator commands at a REQ -----

static bool select_req(Sim &s, int k, Chip &c, uint8_t ph) {
    uint8_t op = c.act_cmd & 0x7F;
    if (ph == PH_MSG_OUT) {
        if (op != 0x41 && c.act_stage == 0) {
            uint8_t v = fifo_pop(c);
            if (op == 0x42) s.bus.atn = 0; // a one-byte message: ATN drops before its ACK
            c.act_stage = 1;
            give_byte(s, v);
            return true;
        }
        raise_int(c, INT_FC | INT_BS, op == 0x43 ? 1 : 2, ph);
        c.act = CA_NONE;
        return true;
    }
    if (ph == PH_COMMAND) {
        if (op == 0x43) { // stopped after the identify: the next REQ ends the command
            raise_int(c, INT_FC | INT_BS, 1, ph);
            c.act = CA_NONE;
            return true;
        }
        uint8_t v = 0;
        bool have = false;
        if (c.fifo_n > 0) {
            v = fifo_pop(c);
            have = true;
        } else if (c.act_dma && c.counter > 0 && dma_out_byte(s, k, &v)) {
            have = true;
        }
        if (!have) {
            if (c.act_dma && c.counter > 0 && !c.word_hi_valid &&
                dma_words_left(dma_of(s, k), false) == 0)
                return false; // the DMA channel does not answer: the transfer stalls
            raise_int(c, INT_FC | INT_BS, 3, ph);
            c.act = CA_NONE;
            return true;
        }
        if (c.act_dma && c.fifo_n == 0) count_byte(c);
        c.act_stage = 2;
        c.act_count++;
        give_byte(s, v);
        return true;
    }
    // The target moved on from the command phase (or never entered it).
    uint8_t seq = c.act_stage == 2 ? 4 : c.act_stage == 1 ? 2 : 0;
    if (c.act_stage == 2 && (c.fifo_n > 0 || (c.act_dma && c.counter > 0))) seq = 3;
    raise_int(c, INT_FC | INT_BS, seq, ph);
    c.act = CA_NONE;
    return true;
}

static bool xfer_req(Sim &s, int k, Chip &c, uint8_t ph) {
    if (c.act_phase == ACT_PHASE_ANY) c.act_phase = ph;
    if (ph != c.act_phase) { // the target changed phase: the transfer ends
        if (c.act_dma && c.word_hi_valid && phase_is_input(c.act_phase)) {
            fifo_push(c, c.word_hi); // an unpaired byte stays in the FIFO
            c.word_hi_valid = 0;
        }
        raise_int(c, INT_BS, 0, ph);
        c.act = CA_NONE;
        return true;
    }
    if (phase_is_data(ph) && !data_mode_ok(s)) {
        data_mode_fault(s);
        return true;
    }
    bool pad = (c.act_cmd & 0x7F) == 0x18;
    if (c.act_dma && !pad && phase_is_data(ph) && bulk_data(s, k, c, ph)) return true;
    if (!phase_is_input(ph)) {
        uint8_t v = 0;
        if (pad) {
            give_byte(s, 0x00);
            if (count_byte(c)) c.act = CA_XFER_DONE;
            return true;
        }
        if (c.act_dma) {
            if (!dma_out_byte(s, k, &v)) return false; // channel not ready: stall
            give_byte(s, v);
            if (count_byte(c)) {
                c.word_hi_valid = 0;
                c.act = CA_XFER_DONE;
            }
            return true;
        }
        if (c.fifo_n == 0) {
            c.act = CA_XFER_DONE;
            return true;
        }
        v = fifo_pop(c);
        if (ph == PH_MSG_OUT && c.fifo_n == 0) s.bus.atn = 0; // last message byte
        give_byte(s, v);
        if (c.fifo_n == 0) c.act = CA_XFER_DONE;
        return true;
    }
    // Input phases.
    if (pad) {
        take_byte(s, k);
        if (count_byte(c)) c.act = CA_XFER_DONE;
        return true;
    }
    if (!c.act_dma) {
        fifo_push(c, take_byte(s, k));
        if (ph == PH_MSG_IN) {
            raise_int(c, INT_FC | (c.act_stage == STAGE_RESELECTED ? INT_RESEL : 0), 0, ph);
            c.act = CA_NONE;
        } else {
            c.act = CA_XFER_DONE;
        }
        return true;
    }
    if (!dma_in_ready(s, k)) return false; // channel not ready: stall
    dma_in_byte(s, k, take_byte(s, k));
    if (count_byte(c)) {
        if (c.word_hi_valid) {
            // An unpaired byte stays in the FIFO; with the alignment byte
            // heading the stream the chip reports at once.
            fifo_push(c, c.word_hi);
            c.word_hi_valid = 0;
            if (c.align_active) {
                raise_int(c, INT_BS, 0, ph);
                c.act = CA_NONE;
                return true;
            }
        }
        c.act = CA_XFER_DONE;
    }
    return true;
}

static bool icc_req(Sim &s, int k, Chip &c, uint8_t ph) {
    if (c.act_stage == 0 && ph == PH_STATUS) {
        fifo_push(c, take_byte(s, k));
        c.act_stage = 1;
        return true;
    }
    if (ph == PH_MSG_IN) {
        fifo_push(c, take_byte(s, k));
        raise_int(c, INT_FC, 0, ph);
        c.act = CA_NONE;
        return true;
    }
    raise_int(c, INT_BS, 0, ph);
    c.act = CA_NONE;
    return true;
}

bool chip_init_step(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    uint8_t ph = s.bus.phase;
    switch (c.act) {
    case CA_SELECT: return select_req(s, k, c, ph);
    case CA_XFER: return xfer_req(s, k, c, ph);
    case CA_ICC: return icc_req(s, k, c, ph);
    case CA_XFER_DONE:
    case CA_WAIT_EVENT: // the target's next REQ asks for service
        raise_int(c, INT_BS, 0, ph);
        c.act = CA_NONE;
        return true;
    default: return false; // the REQ waits for a command
    }
}

// ----- Target side -----

// Command groups the chip accepts: 0 and 1 (6 and 10 bytes), 5 (12 bytes)
// and the vendor groups 6 and 7; groups 2, 3 and 4 are reserved.
static bool group_valid(uint8_t op) {
    uint8_t g = op >> 5;
    return g != 2 && g != 3 && g != 4;
}

// The byte a chip latches from the data lines at (re)selection: the ID bits
// of both devices.
static uint8_t bus_id_byte(Sim &s, int k, int other) {
    return uint8_t(1 << (chip_of(s, k).cfg1 & 7) | 1 << (slot_scsi_id(s, other) & 7));
}

bool chip_answers(const Chip &c) {
    return c.sel_enabled && c.role == ROLE_NONE && !c.pending_sel;
}

void chip_selected(Sim &s, int k, int by, bool atn) {
    Chip &c = chip_of(s, k);
    c.role = ROLE_TARG;
    c.sel_enabled = 0;
    c.act = CA_T_SELECTED;
    c.sel_atn = atn;
    c.act_count = 0;
    c.cmd_len = 0;
    fifo_push(c, bus_id_byte(s, k, by));
    c.act_stage = atn ? 0 : 1;
    if (!atn) fifo_push(c, 0x80); // no identify message: LUN 0, no disconnect privilege
}

void chip_reselected(Sim &s, int k, int by) {
    Chip &c = chip_of(s, k);
    c.role = ROLE_INIT;
    c.sel_enabled = 0;
    fifo_push(c, bus_id_byte(s, k, by));
    c.act = CA_XFER; // receive the identify message
    c.act_cmd = 0x10;
    c.act_dma = 0;
    c.act_phase = PH_MSG_IN;
    c.act_stage = STAGE_RESELECTED;
}

void chip_select_done(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    c.role = c.act == CA_T_RESELECT ? ROLE_TARG : ROLE_INIT;
    c.act_stage = 0;
    c.act_count = 0;
}

void chip_select_failed(Sim &s, int k, bool doubled) {
    Chip &c = chip_of(s, k);
    c.act = CA_NONE;
    c.role = ROLE_NONE;
    if (doubled) { // two targets drove the bus at once
        c.gross_err = 1;
        c.parity_err = 1;
        raise_int(c, INT_FC | INT_BS, 2, PH_COMMAND);
    } else {
        raise_int(c, INT_DISC, 0, 0);
    }
}

// The connection is gone under the chip: whatever it was doing ends.
static void abort_connection(Chip &c, uint8_t why) {
    c.role = ROLE_NONE;
    c.act = CA_NONE;
    c.word_hi_valid = 0;
    raise_int(c, why, 0, 0);
}

void chip_bus_free(Sim &s, int k) {
    abort_connection(chip_of(s, k), INT_DISC);
}

void chip_bus_reset(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    c.pending_sel = 0;
    c.sel_enabled = 0;
    abort_connection(c, INT_RESET);
}

bool chip_targ_step(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    uint8_t op = c.act_cmd & 0x7F;
    switch (c.act) {
    case CA_T_SELECTED:
        if (c.act_stage == 0)
            bus_req(s, PH_MSG_OUT);
        else if (c.act_stage == 1)
            bus_req(s, PH_COMMAND);
        else
            return false;
        return true;
    case CA_T_SEND: {
        uint8_t ph = op == 0x22 ? PH_DATA_IN : PH_MSG_IN;
        if (op == 0x24 && c.act_count == 0) ph = PH_STATUS;
        if (c.act_dma) {
            if (c.counter == 0 || c.cz) {
                raise_int(c, INT_FC, 0, ph);
                c.act = CA_NONE;
                return true;
            }
            uint8_t v;
            if (!dma_out_byte(s, k, &v)) return false; // channel not ready: stall
            bus_req(s, ph, v);
            return true;
        }
        if (c.fifo_n == 0) {
            if (op == 0x23 || op == 0x24) { // the sequence ends by leaving the bus
                c.act = CA_NONE;
                bus_release(s);
                c.role = ROLE_NONE;
                raise_int(c, INT_DISC | INT_FC, 2, 0);
            } else {
                raise_int(c, INT_FC, 0, ph);
                c.act = CA_NONE;
            }
            return true;
        }
        bus_req(s, ph, c.fifo[c.fifo_head]);
        return true;
    }
    case CA_T_RECV: {
        uint8_t ph = op == 0x28 ? PH_MSG_OUT : PH_DATA_OUT;
        if (c.act_dma) {
            if (c.counter == 0 || c.cz) {
                raise_int(c, INT_FC, 0, ph);
                c.act = CA_NONE;
                return true;
            }
            if (!dma_in_ready(s, k)) return false;
        }
        bus_req(s, ph);
        return true;
    }
    case CA_T_RESELECT:
        if (c.pending_sel) return false;
        if (c.fifo_n == 0) {
            raise_int(c, INT_FC, 0, PH_MSG_IN);
            c.act = CA_NONE;
            return true;
        }
        bus_req(s, PH_MSG_IN, c.fifo[c.fifo_head]);
        return true;
    default: return false;
    }
}

void chip_targ_byte(Sim &s, int k, uint8_t byte, bool parity_bad) {
    Chip &c = chip_of(s, k);
    uint8_t op = c.act_cmd & 0x7F;
    bool input = phase_is_input(s.bus.phase);
    if (!input && parity_bad && (c.cfg1 & 0x10)) c.parity_err = 1;
    switch (c.act) {
    case CA_T_SELECTED:
        fifo_push(c, byte);
        if (c.act_stage == 0) {
            if (s.bus.atn) { // the initiator has more to say: stop in message out
                c.act_stage = 2;
                raise_int(c, INT_BS | INT_SEL_ATN, 1, PH_MSG_OUT);
                c.act = CA_NONE;
            } else {
                c.act_stage = 1;
            }
            return;
        }
        if (c.act_count == 0) {
            c.cmd_len = cdb_length(byte);
            c.vgc = group_valid(byte);
        }
        if (++c.act_count >= c.cmd_len) {
            raise_int(c, INT_FC | (c.sel_atn ? INT_SEL_ATN : INT_SEL), 2, PH_COMMAND);
            c.act = CA_NONE;
        }
        return;
    case CA_T_SEND:
        if (c.act_dma)
            count_byte(c);
        else
            fifo_pop(c);
        c.act_count++;
        return;
    case CA_T_RESELECT: fifo_pop(c); return;
    case CA_T_RECV:
        if (op == 0x28) {
            fifo_push(c, byte);
            if (!s.bus.atn) {
                raise_int(c, INT_FC, 0, PH_MSG_OUT);
                c.act = CA_NONE;
            }
            return;
        }
        dma_in_byte(s, k, byte);
        if (count_byte(c) && c.word_hi_valid) {
            fifo_push(c, c.word_hi);
            c.word_hi_valid = 0;
        }
        return;
    default: return;
    }
}

// ----- Commands -----

static void illegal(Chip &c) {
    raise_int(c, INT_ILLEGAL, 0, 0);
}

static void command(Sim &s, int k, uint8_t cmd) {
    Chip &c = chip_of(s, k);
    c.cmd_reg = cmd;
    uint8_t op = cmd & 0x7F;
    bool dma = cmd & 0x80;
    if (dma) { // every DMA command starts from the start count
        c.counter = c.start_count;
        c.cz = 0;
        c.word_hi_valid = 0;
        c.align_active = 0;
        if (op == 0x10 && c.align_loaded && (c.cfg2 & 0x80) && (c.cfg3 & 0x04)) {
            c.align_active = 1;
            c.word_hi = c.align_byte; // the alignment byte heads the stream to memory
            c.word_hi_valid = 1;
            count_byte(c);
        }
        c.align_loaded = 0;
    }
    bool as_init = c.role == ROLE_INIT && s.bus.init == k;
    bool as_targ = c.role == ROLE_TARG && s.bus.targ == k;
    auto start = [&](uint8_t act, uint8_t phase) {
        c.act = act;
        c.act_cmd = cmd;
        c.act_dma = dma;
        c.act_phase = phase;
        c.act_stage = 0;
        c.act_count = 0;
    };
    switch (op) {
    case 0x00: break; // no-operation
    case 0x01:        // flush FIFO
        c.fifo_n = 0;
        c.fifo_head = 0;
        break;
    case 0x02: // reset chip: drops whatever it held on the bus
        if (connected(s, k)) bus_drop(s, k);
        chip_reset(c);
        break;
    case 0x03: bus_reset(s); break;
    case 0x10: // transfer information
    case 0x18: // transfer pad
        if (!as_init) return illegal(c);
        start(CA_XFER, ACT_PHASE_ANY);
        break;
    case 0x11: // initiator command complete
        if (!as_init) return illegal(c);
        start(CA_ICC, ACT_PHASE_ANY);
        break;
    case 0x12: // message accepted
        if (!as_init) return illegal(c);
        s.bus.ack_hold = 0;
        start(CA_WAIT_EVENT, ACT_PHASE_ANY);
        break;
    case 0x41:
    case 0x42:
    case 0x43: // select
        if (c.role != ROLE_NONE) return illegal(c);
        start(CA_SELECT, ACT_PHASE_ANY);
        c.pending_sel = 1;
        c.sel_deadline = 0;
        break;
    case 0x44: c.sel_enabled = 1; break; // enable selection/reselection
    case 0x20:                           // send message
    case 0x22:                           // send data
    case 0x23:                           // disconnect sequence
    case 0x24:                           // terminate sequence
        if (!as_targ) return illegal(c);
        start(CA_T_SEND, 0);
        break;
    case 0x27: // disconnect
        if (!as_targ) return illegal(c);
        c.act = CA_NONE;
        bus_release(s);
        c.role = ROLE_NONE;
        break;
    case 0x28: // receive message
    case 0x2A: // receive data
        if (!as_targ) return illegal(c);
        start(CA_T_RECV, 0);
        break;
    case 0x40: // reselect
        if (c.role != ROLE_NONE) return illegal(c);
        start(CA_T_RESELECT, PH_MSG_IN);
        c.pending_sel = 1;
        c.sel_deadline = 0;
        break;
    default: return illegal(c);
    }
    if (op > 0x01) bus_run(s); // no-operations and a flush change nothing on the bus
}

// ----- Registers -----

uint8_t chip_read(Sim &s, int k, uint8_t reg) {
    Chip &c = chip_of(s, k);
    switch (reg) {
    case 0x0: return uint8_t(c.counter & ~c.fault_count_mask);
    case 0x1: return uint8_t((c.counter & ~c.fault_count_mask) >> 8);
    case 0x2: return uint8_t(fifo_pop(c) | c.fault_fifo_bit);
    case 0x3: return c.cmd_reg;
    case 0x4:
        if (s.waiting) bus_run(s); // a waited-for answer may have timed out
        return status_reg(s, k);
    case 0x5: { // reading the interrupt register ends the interrupt
        uint8_t v = c.int_reg;
        c.int_reg = 0;
        c.int_pending = 0;
        c.seq_step = 0;
        c.parity_err = 0;
        c.gross_err = 0;
        c.vgc = 0;
        bus_run(s);
        return v;
    }
    case 0x6: return uint8_t(0xC0 | c.seq_step);
    case 0x7: return uint8_t(c.fifo_n | c.seq_step << 5);
    case 0x8: return c.cfg1;
    case 0xB: return c.cfg2;
    case 0xC: return c.cfg3;
    default: return 0xFF;
    }
}

void chip_write(Sim &s, int k, uint8_t reg, uint8_t v) {
    Chip &c = chip_of(s, k);
    switch (reg) {
    case 0x0: c.start_count = uint16_t((c.start_count & 0xFF00) | v); break;
    case 0x1: c.start_count = uint16_t((c.start_count & 0x00FF) | v << 8); break;
    case 0x2: fifo_push(c, v); break;
    case 0x3: command(s, k, v); break;
    case 0x4: c.dest_id = v & 7; break;
    case 0x5: c.timeout_reg = v; break;
    case 0x6: c.sync_period = v; break;
    case 0x7: c.sync_offset = v & 0x1F; break;
    case 0x8: c.cfg1 = v; break;
    case 0x9: c.clock_conv = v & 7; break;
    case 0xB: c.cfg2 = v; break;
    case 0xC: c.cfg3 = v; break;
    case 0xF:
        c.align_byte = v;
        c.align_loaded = 1;
        break;
    default: break;
    }
}
