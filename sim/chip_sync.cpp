// Data phases in which either end transfers synchronously, one REQ and one
// ACK at a time in the order they happen on the bus, and the same where no
// one traces in one step computed in closed form.
//
// Each end acts on its own registers and on the lines it sees, never on the
// other end's state:
//
// - A synchronous target sends REQ pulses, each asserted for half its period
//   and one period after the last, while fewer than its offset are left
//   unanswered by the ACKs it has seen; a place an ACK frees is taken a
//   set-up time after that ACK. It sends until its own data run out.
// - A target that transfers asynchronously asserts REQ and holds it until it
//   sees ACK, releasing it a deskew delay later; its next REQ comes a set-up
//   time after ACK is released.
// - A synchronous initiator latches each data-in byte at its REQ and answers
//   every REQ its transfer command takes with an ACK pulse, asserted for
//   half its period, a set-up time after the REQ (for data out its byte goes
//   on the lines at the REQ) and at least one of its periods after its last
//   ACK. More REQs unanswered than its offset overrun it: the REQ beyond is
//   lost and the chip raises a gross error, as for a FIFO overrun.
// - An asynchronous initiator handshakes each REQ it sees asserted: ACK a
//   deskew delay after it (for data out its byte first, a set-up time before
//   ACK), released a deskew delay after REQ is released. A REQ pulse that
//   comes and goes while it does not look is never seen.
//
// With both ends synchronous, REQ k at R(k) and ACK j at A(j), the target's
// period Pt and offset W, the initiator's period Pi and the set-up time S:
//
//   R(k) = max(R(k - 1) + Pt, A(k - W) + S)    A(j) = max(R(j) + S, A(j - 1) + Pi)
//
// So a target no faster than the initiator has one REQ outstanding at a
// time, and a faster one gains on the ACKs until its own offset holds it
// back: only a target that outpaces the initiator with an offset above the
// initiator's overruns it.
//
// The initiator's command ends at its count (or its FIFO's bytes), which the
// target does not know. A REQ that comes after the command's last ACK is
// taken by the chip (a data-in byte into its FIFO, unanswered) and reported
// as bus service; the program answers an interrupt in no bus time, so the
// REQs after that one come with its next command.
#include "sim/chip_internal.h"

// A synchronous end answers the other end's edge a set-up time later: it
// puts its byte on the lines as it sees the edge and asserts its own line
// once the byte has settled.
constexpr uint64_t ANSWER_NS = DATA_SETUP_NS;
// An asynchronous end sees the other end's edge a deskew delay after it.
constexpr uint64_t SEE_NS = DESKEW_NS;
constexpr uint32_t MIN_PERIOD_NS = 4 * 40; // the shortest period a chip sends at

static uint64_t later(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

// Bytes a DMA or pad command still has to count: 0 before any byte counts
// as 65536.
static uint32_t count_left(const Chip &c) {
    return c.cz ? 0 : (c.counter ? c.counter : 0x10000);
}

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
        *bytes = count_left(tc);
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

// Whether the target sends another REQ: it has data left and room under
// its offset, as the ACKs it has seen leave it (holding each REQ, it waits
// for the ACK of the last).
static bool target_may_req(const SyncRun &r) {
    if (r.target_left == 0) return false;
    uint32_t unanswered = r.target_sent - r.acks;
    return r.offset ? unanswered < r.offset : unanswered == 0;
}

// When the target's next REQ is asserted (never before `start`, when the
// bus engine took the phase up again).
static uint64_t next_req_time(const SyncRun &r, const SyncRing &g, uint64_t start) {
    if (r.first_held) return later(r.first_ns, start);
    uint32_t k = r.target_sent;
    uint64_t t;
    if (r.offset) {
        t = g.req_at[k - 1] + r.req_ns;
        if (k >= r.offset) t = later(t, g.ack_at[k - r.offset] + ANSWER_NS);
    } else {
        t = r.ack_off_ns + ANSWER_NS;
    }
    return later(t, start);
}

// ----- The initiator's side -----

// REQs the initiator has seen and not yet answered.
static uint32_t unanswered(const SyncRun &r) {
    return r.target_sent - r.acks - r.missed;
}

// Data in: the FIFO hands the channel the words of the bytes the command
// takes; bytes latched beyond its count stay at the FIFO's tail.
static void drain_taken(Sim &s, int k, Chip &c) {
    // Only a synchronous initiator holds bytes it has not answered.
    uint32_t waiting = chip_offset(c) ? unanswered(s.bus.sync) : 0;
    uint32_t left = c.act == CA_XFER && c.act_dma ? count_left(c) : 0;
    uint32_t beyond = waiting > left ? waiting - left : 0;
    Dma8237 &d = dma_of(s, k);
    while (c.fifo_n >= beyond + 2 && dma_words_left(d, true) > 0) {
        uint8_t lo = fifo_pop(c);
        uint8_t hi = fifo_pop(c);
        dma_to_memory(d, mem_of(s, k), uint16_t(lo | hi << 8));
    }
}

// A synchronous initiator latches a data-in byte at its REQ: into the FIFO
// (and on to the channel) or, for pad within the count, thrown away.
// `waiting` is the REQs unanswered before this one.
static void latch(Sim &s, int k, Chip &c, bool pad, uint8_t byte, bool bad, uint32_t waiting) {
    if (bad && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
    bool counted = c.act == CA_XFER && (c.act_dma || pad);
    bool taken = counted && count_left(c) > waiting;
    if (pad && taken) return;
    fifo_push(s, k, byte);
    if (c.act_dma && taken) drain_taken(s, k, c);
}

// Whether the initiator's command answers the next REQ now: for data out
// with its byte in *v.
static bool command_takes(Sim &s, int k, Chip &c, bool in, bool pad, uint8_t *v) {
    if (c.act != CA_XFER) return false;
    *v = 0;
    if (in) {
        if (!c.act_dma && !pad) return c.act_count == 0; // one byte into the FIFO
        if (pad) return true;
        drain_taken(s, k, c);
        uint8_t offset = chip_offset(c);
        // Synchronous: only while the FIFO keeps room for every REQ its
        // offset still allows (a channel that stopped stops the ACKs);
        // asynchronous: the byte goes in at the handshake.
        if (offset) return uint32_t(c.fifo_n + offset + 1) <= FIFO_SIZE + unanswered(s.bus.sync);
        return c.fifo_n < FIFO_SIZE;
    }
    if (pad) return true;
    if (c.act_dma) return dma_out_peek(s, k, v);
    if (c.fifo_n == 0) return false;
    *v = c.fifo[c.fifo_head];
    return true;
}

// When the initiator asserts its next ACK, and releases it in *off. An
// asynchronous initiator first passes over the REQ pulses that ended
// before it looked (counted as missed).
static uint64_t ack_time(SyncRun &r, const SyncRing &g, const Chip &c, bool in, uint64_t start,
                         uint64_t *off) {
    if (chip_offset(c)) { // a command that starts later answers a set-up time after it
        uint64_t t = g.req_at[r.acks] + ANSWER_NS;
        if (r.acks > 0) t = later(t, g.ack_at[r.acks - 1] + r.ack_ns);
        t = later(t, start + ANSWER_NS);
        *off = t + r.ack_ns / 2;
        return t;
    }
    uint64_t look = later(r.ack_off_ns, start);
    for (;;) {
        uint64_t req = g.req_at[r.acks + r.missed];
        uint64_t req_off = req + r.req_ns / 2;
        if (look < req_off) {
            uint64_t t = later(req, look) + SEE_NS + (in ? 0 : DATA_SETUP_NS);
            *off = later(t, req_off) + SEE_NS;
            return t;
        }
        r.missed++;
        if (unanswered(r) == 0) return ~0ull; // nothing left to see
    }
}

// ----- Bus time and statistics -----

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

// The initiator's command is done once its count (or its FIFO's bytes, or
// its one data-in byte) has gone.
static bool command_done(const Chip &c, bool in, bool pad) {
    if (c.act_dma || pad) return c.cz;
    return in ? c.act_count > 0 : c.fifo_n == 0;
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

// Leaves the phase for now: the drawing catches up, and the target holds
// the phase (its REQ line up for the bus engine) while it has more to send
// or has not seen the ACK of every REQ it sent (one the initiator never saw
// included: the target then waits for an ACK that never comes).
static void leave(Sim &s) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    if (trace_on(s)) trace_sync_flush(s);
    advance(s, r.end);
    if (b.busy) b.req = r.target_sent > r.acks || r.target_left > 0;
}

// ----- One REQ or ACK at a time -----

static bool sync_events(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    SyncRing &g = s.sync_ring;
    bool in = phase_is_input(ph);
    uint8_t init_off = chip_offset(c);
    uint64_t start = s.bus_ns;
    bool progress = false;
    for (;;) {
        uint8_t v = 0;
        uint64_t ta = 0, ta_off = 0;
        bool can_ack = unanswered(r) > 0 && command_takes(s, k, c, in, pad, &v);
        if (can_ack) {
            ta = ack_time(r, g, c, in, start, &ta_off);
            can_ack = unanswered(r) > 0;
        }
        // After the command's last ACK the target still sends its next REQ.
        bool can_req = target_may_req(r) && (c.act == CA_XFER || unanswered(r) == 0);
        if (!can_req && !can_ack) break;
        uint64_t tr = can_req ? next_req_time(r, g, start) : 0;
        if (can_req && (!can_ack || tr < ta)) {
            // The target's REQ, or what it does instead at that time.
            advance(s, tr);
            if (!target_req(s, in)) { // it left the phase or the bus
                if (!b.busy) return true;
                r.target_left = 0;
                break;
            }
            uint8_t byte = b.data;
            bool bad = b.parity_bad;
            uint64_t width = r.offset ? r.req_ns / 2 : 0; // 0: held until ACK
            if (trace_on(s)) trace_sync_req(s, tr, width, in, byte, in && bad);
            r.end = later(r.end, tr + width);
            uint32_t waiting = unanswered(r);
            g.req_at[r.target_sent] = tr;
            g.bytes[r.target_sent] = byte;
            g.bad[r.target_sent] = bad;
            r.target_sent++;
            r.target_left--;
            progress = true;
            if (init_off && waiting + 1 > init_off) { // more than the initiator takes
                if (in) targ_byte(s, byte, bad);      // the target sent it; it is lost
                raise_int(c, 0, SEQ_NONE, ph, STAT_GROSS_ERR);
                c.act = CA_NONE;
                leave(s);
                return true;
            }
            if (in) {
                if (init_off) latch(s, k, c, pad, byte, bad, waiting);
                targ_byte(s, byte, bad);
                if (!b.busy) return true;
            }
            continue;
        }
        // The initiator's ACK.
        advance(s, ta);
        uint32_t q = r.acks + r.missed; // the REQ it answers
        if (in && !init_off) {          // the handshake takes the byte
            uint8_t byte = g.bytes[q];
            if (g.bad[q] && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
            if (c.act_dma && !pad)
                dma_in_take(s, k, byte);
            else if (!pad)
                fifo_push(s, k, byte);
        }
        if (!in && !pad) fifo_pop(c);
        if (c.act_dma || pad)
            count_byte(c);
        else if (in)
            c.act_count++; // the one byte of a transfer into the FIFO
        if (trace_on(s)) {
            trace_sync_ack(s, ta, ta_off - ta, in, v);
            if (!r.offset) trace_sync_req_off(s, ta + SEE_NS);
        }
        if (!r.offset) r.end = later(r.end, ta + SEE_NS);
        r.end = later(r.end, ta_off);
        g.ack_at[r.acks] = ta;
        r.ack_off_ns = ta_off;
        r.acks++;
        count_moved(s, 1);
        progress = true;
        if (!in) {
            targ_byte(s, v, false);
            if (!b.busy) return true;
        }
        if (command_done(c, in, pad)) finish_command(c, in, ph);
    }
    leave(s);
    return progress;
}

// ----- The same in one step -----

// REQs unanswered at REQ k of a target that outpaces the initiator and is
// not yet held back by its offset: k + 1 less the ACKs up to then.
static uint32_t free_running_unanswered(const SyncRun &r, uint32_t k) {
    uint64_t t = uint64_t(k) * r.req_ns;
    uint64_t acks = t < ANSWER_NS ? 0 : (t - ANSWER_NS) / r.ack_ns + 1;
    return uint32_t(k + 1 - acks);
}

// A whole phase from its first REQ, every byte by DMA between the board's
// memory and the peer's block or the target board's memory, both ends
// synchronous: the registers, counts and bus time that sync_events would
// give. False (nothing done) where bytes must go singly.
static bool sync_block(Sim &s, int k, Chip &c, uint8_t ph) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    int t = b.targ;
    bool in = phase_is_input(ph);
    if (trace_on(s) || !r.first_held || !c.act_dma || c.fifo_n != 0 || b.parity_bad) return false;
    uint8_t init_off = chip_offset(c);
    if (init_off == 0 || init_off >= FIFO_SIZE || r.offset == 0) return false;
    uint32_t n = r.target_left;
    uint32_t count = count_left(c);
    if (n > count || n < 2 || (n & 1)) return false;
    uint32_t pt = r.req_ns, pi = r.ack_ns;
    // An overrun: the REQs must go singly.
    if (pt < pi && r.offset > init_off && free_running_unanswered(r, n - 1) > init_off)
        return false;
    bool peer = s.slot[t].kind == SLOT_PEER;
    uint8_t *bytes = nullptr;
    uint32_t avail;
    if (peer) {
        if (n > dma_words_left(dma_of(s, k), in) * 2) return false;
        if (!peer_data_span(s, t, in, &bytes, &avail) || avail != n) return false;
    } else if (chips_block_size(s, k, c, in) != n) {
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
    // A target no faster than the initiator: each ACK a set-up time after
    // its REQ; a faster one: the ACKs one initiator's period apart from the
    // first.
    uint64_t t0 = later(r.first_ns, s.bus_ns);
    uint64_t last_ack =
        pt >= pi ? t0 + uint64_t(n - 1) * pt + ANSWER_NS : t0 + ANSWER_NS + uint64_t(n - 1) * pi;
    r.end = later(t0 + uint64_t(n - 1) * pt + pt / 2, last_ack + pi / 2);
    r.ack_off_ns = last_ack + pi / 2;
    r.first_held = 0;
    r.target_sent = r.acks = n;
    r.target_left = 0;
    count_moved(s, n);
    if (c.cz) c.act = CA_XFER_DONE;
    leave(s);
    return true;
}

bool sync_xfer(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    BusState &b = s.bus;
    SyncRun &r = b.sync;
    if (!b.sync_phase) { // the phase's first REQ: its timing is fixed now
        uint8_t offset;
        uint32_t period, bytes;
        target_phase(s, phase_is_input(ph), &offset, &period, &bytes);
        r.offset = offset;
        r.req_ns = period < MIN_PERIOD_NS ? MIN_PERIOD_NS : period;
        r.ack_ns = chip_period_ns(c);
        r.target_left = bytes > 0 ? bytes : 1; // a REQ is up: at least that one
        r.target_sent = r.acks = r.missed = 0;
        r.first_held = 1;
        r.first_ns = b.req_ns + DATA_SETUP_NS; // its byte on the lines when it was asserted
        r.ack_off_ns = r.end = 0;
        b.sync_phase = 1;
        if (!pad && sync_block(s, k, c, ph)) return true;
    }
    return sync_events(s, k, c, ph, pad);
}
