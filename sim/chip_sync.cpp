// Synchronous data phases, one REQ and one ACK at a time in the order they
// happen on the bus, and the same where no one traces in one step computed
// in closed form.
//
// The timing: the target sends REQ pulses one of its periods apart until it
// has as many outstanding as it sends ahead (its offset, or fewer when its
// data or the initiator's transfer runs out first: the run's window). The
// initiator answers the first a set-up time after the REQ that fills the
// window has been released, the rest of that window one of its own periods
// apart; from then on both go at the slower of the two periods, each ACK
// freeing the place of a later REQ. Each pulse is asserted for half its
// side's period. With REQ k at R(k) and ACK j at A(j), a window w and the
// slower period C:
//
//   R(k) = t0 + k Pt          (k < w)    A(j) = D + S + j Pi               (j < w)
//   R(k) = D + (k - w + 1) C  (k >= w)   A(j) = A(w - 1) + (j - w + 1) C   (j >= w)
//
// where D = R(w - 1) and S = Pt / 2 + the set-up time. Every REQ comes after
// the ACK that freed its place, every ACK after its REQ has been released,
// and each side's pulses are at least its own period apart. A run that
// starts with REQs outstanding counts them among its window.
//
// The receiving side takes each byte as it comes: the initiator latches a
// data-in byte into its FIFO at its REQ, and the target takes a data-out
// byte at its ACK. A target that keeps more REQs outstanding than the
// initiator's offset allows overruns the initiator: the REQ beyond it is
// lost and the chip raises a gross error, as for a FIFO overrun. A period
// shorter than the initiator's own is received as it comes.
#include "sim/chip_internal.h"

// ----- The target's side -----

// The phase's timing and length as the target sets them, at its first REQ.
static void target_phase(Sim &s, bool in, uint8_t *offset, uint32_t *period, uint32_t *bytes) {
    int t = s.bus.targ;
    if (s.slot[t].kind == SLOT_PEER) {
        peer_sync_phase(s, t, offset, period, bytes);
        return;
    }
    const Chip &tc = s.slot[t].chip;
    *offset = chip_offset(tc);
    *period = chip_period_ns(tc);
    uint8_t top = tc.act_cmd & CMD_CODE;
    bool moving = in ? tc.act == CA_T_SEND && top == CMD_SEND_DATA
                     : tc.act == CA_T_RECV && top == CMD_RECEIVE_DATA;
    if (!moving)
        *bytes = 0;
    else if (tc.act_dma)
        *bytes = tc.cz ? 0 : (tc.counter ? tc.counter : 0x10000);
    else
        *bytes = in ? tc.fifo_n : 0;
}

// The target's next REQ of the phase: for data in, its byte on the data
// lines. False when it left the phase or the bus instead.
static bool target_req(Sim &s, bool in) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    if (r.first_held) { // asserted when the phase began
        r.first_held = 0;
        return true;
    }
    int t = b.targ;
    if (!in) return s.slot[t].kind != SLOT_PEER || peer_sync_out_req(s, t, r.target_sent);
    uint8_t ph = b.phase;
    b.req = 0;
    if (s.slot[t].kind == SLOT_PEER)
        peer_step(s, t);
    else
        chip_targ_step(s, t);
    return b.busy && b.req && b.phase == ph;
}

// ----- The run's timing -----

static uint64_t req_at(const SyncRun &r, uint32_t k) {
    uint64_t d = r.t0 + uint64_t(r.window > r.ahead ? r.window - 1 - r.ahead : 0) * r.req_ns;
    if (k < r.window) return r.t0 + uint64_t(k - r.ahead) * r.req_ns;
    uint32_t slow = r.req_ns > r.ack_ns ? r.req_ns : r.ack_ns;
    return d + uint64_t(k - r.window + 1) * slow;
}

static uint64_t ack_at(const SyncRun &r, uint32_t j) {
    uint64_t d = r.t0 + uint64_t(r.window > r.ahead ? r.window - 1 - r.ahead : 0) * r.req_ns;
    uint64_t a = d + r.req_ns / 2 + DATA_SETUP_NS;
    if (j < r.window) return a + uint64_t(j) * r.ack_ns;
    uint32_t slow = r.req_ns > r.ack_ns ? r.req_ns : r.ack_ns;
    return a + uint64_t(r.window - 1) * r.ack_ns + uint64_t(j - r.window + 1) * slow;
}

// Bus time moves to t; the data phase's statistics take it.
static void advance(Sim &s, uint64_t t) {
    if (t <= s.bus_ns) return;
    DataStats &st = phase_is_input(s.bus.phase) ? s.slot[s.bus.init].in : s.slot[s.bus.init].out;
    st.ns += t - s.bus_ns;
    s.bus_ns = t;
}

static void count_moved(Sim &s, uint32_t n) {
    DataStats &st = phase_is_input(s.bus.phase) ? s.slot[s.bus.init].in : s.slot[s.bus.init].out;
    st.bytes += n;
    if (!s.bus.data_started) st.commands++;
    s.bus.data_started = 1;
}

// Bytes the initiator's command takes from now on, beyond the REQs
// outstanding.
static uint32_t init_room(const Chip &c, bool in, bool pad, uint32_t outstanding) {
    uint32_t n;
    if (c.act_dma || pad)
        n = c.cz ? 0 : (c.counter ? c.counter : 0x10000);
    else
        n = in ? 1 : c.fifo_n;
    if (in) return c.act == CA_XFER ? n : 0; // data-in bytes are counted at their REQ
    return n > outstanding ? n - outstanding : 0;
}

static void start_run(Sim &s, const Chip &c, bool in, bool pad) {
    SyncRun &r = s.bus.sync;
    r.active = 1;
    r.ahead = r.outstanding;
    r.reqs = r.outstanding;
    r.acks = 0;
    r.t0 = s.bus_ns + DATA_SETUP_NS;
    uint32_t room = init_room(c, in, pad, r.outstanding);
    uint32_t more = r.target_left < room ? r.target_left : room;
    uint32_t w = r.outstanding + more;
    uint32_t most = r.offset ? r.offset : 1; // an asynchronous target still sends its first
    if (w > most) w = most;
    if (w < r.ahead) w = r.ahead;
    r.window = uint8_t(w);
    r.end = s.bus_ns;
}

// The initiator's command is done once its count (or its FIFO's bytes) has
// gone and every REQ of it is answered.
static bool command_done(const Chip &c, bool in, bool pad, const SyncRun &r) {
    if (r.outstanding) return false;
    if (c.act_dma || pad) return c.cz;
    return in ? r.acks > 0 : c.fifo_n == 0;
}

// Ends the command: with the alignment byte heading a DMA read, bytes the
// channel did not take are reported at once.
static void finish_command(Chip &c, bool in, uint8_t ph) {
    if (in && c.act_dma && c.fifo_n > 0 && c.align_active) {
        raise_int(c, INT_BS, SEQ_NONE, ph);
        c.act = CA_NONE;
        return;
    }
    c.act = CA_XFER_DONE;
}

// Leaves the run: the drawing catches up, and the REQ line stays asserted
// for the initiator while the target has REQs outstanding or more to send.
static void leave(Sim &s, bool done_run) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    if (trace_on(s)) trace_sync_flush(s);
    advance(s, r.end);
    if (done_run) r.active = 0;
    if (b.busy) b.req = r.outstanding > 0 || r.target_left > 0;
}

// ----- One REQ or ACK at a time -----

static bool sync_events(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    bool in = phase_is_input(ph);
    uint8_t init_off = chip_offset(c);
    uint32_t half_req = r.req_ns / 2, half_ack = r.ack_ns / 2;
    uint32_t room = init_room(c, in, pad, r.outstanding);
    bool progress = false;
    for (;;) {
        bool can_req = r.target_left > 0 && room > 0 && r.outstanding < r.window;
        // A FIFO that the channel does not empty holds the REQs back.
        if (can_req && in && c.act_dma && !dma_in_room(s, k)) can_req = false;
        bool can_ack = r.outstanding > 0;
        uint8_t v = 0;
        if (can_ack && !in && !pad) {
            if (c.act_dma) {
                can_ack = dma_out_peek(s, k, &v);
            } else {
                can_ack = c.fifo_n > 0;
                v = c.fifo[c.fifo_head];
            }
        }
        if (!can_req && !can_ack) break;
        uint64_t tr = can_req ? req_at(r, r.reqs) : 0;
        uint64_t ta = can_ack ? ack_at(r, r.acks) : 0;
        if (can_req && (!can_ack || tr < ta)) {
            // The target's REQ.
            if (!target_req(s, in)) { // it left the phase or the bus
                if (!b.busy) return true;
                r.target_left = 0;
                break;
            }
            advance(s, tr);
            uint8_t byte = b.data;
            bool bad = b.parity_bad;
            if (trace_on(s)) trace_sync_req(s, tr, half_req, in, byte, in && bad);
            if (tr + half_req > r.end) r.end = tr + half_req;
            r.reqs++;
            r.target_sent++;
            r.target_left--;
            room--;
            progress = true;
            if (init_off == 0 || r.offset == 0) { // one end asynchronous
                data_mode_fault(s);
                leave(s, true);
                return true;
            }
            if (++r.outstanding > init_off) {    // more than the initiator takes
                if (in) targ_byte(s, byte, bad); // the target sent it; it is lost
                raise_int(c, 0, SEQ_NONE, ph, STAT_GROSS_ERR);
                c.act = CA_NONE;
                leave(s, true);
                return true;
            }
            if (in) {
                if (bad && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
                if (c.act_dma && !pad)
                    dma_in_take(s, k, byte);
                else if (!pad)
                    fifo_push(s, k, byte);
                if (c.act_dma || pad) count_byte(c);
                targ_byte(s, byte, bad);
                if (!b.busy) return true;
            }
            continue;
        }
        // The initiator's ACK.
        advance(s, ta);
        if (!in) {
            if (!pad) fifo_pop(c);
            if (c.act_dma || pad) count_byte(c);
        }
        if (trace_on(s)) trace_sync_ack(s, ta, half_ack, in, v);
        if (ta + half_ack > r.end) r.end = ta + half_ack;
        r.acks++;
        r.outstanding--;
        count_moved(s, 1);
        progress = true;
        if (!in) {
            targ_byte(s, v, false);
            if (!b.busy) return true;
        }
        if (command_done(c, in, pad, r)) {
            finish_command(c, in, ph);
            leave(s, true);
            return true;
        }
    }
    bool done = r.target_left == 0 && r.outstanding == 0;
    leave(s, done);
    return progress || done;
}

// ----- The same in one step -----

// A whole phase from its first REQ, every byte by DMA between the board's
// memory and the peer's block or the target board's memory: the registers,
// counts and bus time that sync_events would give. False (nothing done)
// where bytes must go singly.
static bool sync_block(Sim &s, int k, Chip &c, uint8_t ph) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    int t = b.targ;
    bool in = phase_is_input(ph);
    if (trace_on(s) || !r.first_held || !c.act_dma || c.fifo_n != 0 || b.parity_bad) return false;
    uint8_t init_off = chip_offset(c);
    if (init_off == 0 || r.offset == 0) return false;
    uint32_t n = r.target_left;
    uint32_t count = c.counter ? c.counter : 0x10000;
    if (n > count || n < 2 || (n & 1)) return false;
    bool peer = s.slot[t].kind == SLOT_PEER;
    uint8_t *bytes = nullptr;
    uint32_t avail;
    if (peer) {
        if (n > dma_words_left(dma_of(s, k), in) * 2) return false;
        if (!peer_data_span(s, t, in, &bytes, &avail) || avail != n) return false;
    } else if (chips_block_size(s, k, c, in) != n) {
        return false;
    }
    start_run(s, c, in, false);
    if (r.window > init_off) { // an overrun: the REQs must go singly
        r.active = 0;
        return false;
    }
    if (!peer) {
        chips_block_move(s, k, c, in, n);
    } else {
        if (in)
            dma_bulk_to_memory(dma_of(s, k), mem_of(s, k), bytes, n / 2);
        else
            dma_bulk_to_device(dma_of(s, k), mem_of(s, k), bytes, n / 2);
        peer_data_advance(s, t, n);
        c.counter = uint16_t(count - n);
        if (count == n) c.cz = 1;
    }
    uint64_t req_end = req_at(r, n - 1) + r.req_ns / 2;
    uint64_t ack_end = ack_at(r, n - 1) + r.ack_ns / 2;
    r.end = req_end > ack_end ? req_end : ack_end;
    r.first_held = 0;
    r.reqs = r.acks = n;
    r.target_sent += n;
    r.target_left = 0;
    count_moved(s, n);
    if (c.cz) c.act = CA_XFER_DONE;
    leave(s, true);
    return true;
}

bool sync_xfer(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    bool in = phase_is_input(ph);
    if (!b.sync_phase) { // the phase's first REQ: its timing is fixed now
        uint8_t offset;
        uint32_t period, bytes;
        target_phase(s, in, &offset, &period, &bytes);
        r = SyncRun{};
        r.offset = offset;
        r.req_ns = period < 4 * 40 ? 4 * 40 : period;
        r.ack_ns = chip_period_ns(c);
        r.target_left = bytes > 0 ? bytes : 1; // a REQ is up: at least that one
        r.first_held = 1;
        b.sync_phase = 1;
    }
    if (!r.active) {
        if (!pad && sync_block(s, k, c, ph)) return true;
        start_run(s, c, in, pad);
    }
    return sync_events(s, k, c, ph, pad);
}
