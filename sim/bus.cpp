// The SCSI bus: arbitration, selection and reselection with their time-outs,
// the REQ/ACK handshake between the connected initiator and target, bus free
// and bus reset.
#include "sim/bus.h"

#include <cstdio>
#include <ctime>

#include "sim/sim.h"

uint64_t sim_real_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

constexpr uint64_t PEER_TIMEOUT_NS = 250000000; // a standard device's reselection time-out
// A bus reset: RST rises a microsecond after it is asked for, so that what
// the bus did just before shows, and is held for the reset hold time.
constexpr uint64_t RESET_LEAD_NS = 1000;
constexpr uint64_t RESET_NS = RESET_LEAD_NS + RESET_HOLD_NS;

uint8_t cdb_length(uint8_t op) {
    switch (op >> 5) {
    case 1:
    case 2: return 10;
    case 5: return 12;
    default: return 6;
    }
}

int slot_scsi_id(const Sim &s, int k) {
    const Slot &sl = s.slot[k];
    if (sl.kind == SLOT_BOARD) return sl.chip.cfg1 & 7;
    if (sl.kind == SLOT_PEER) return sl.peer.id;
    return -1;
}

int devices_at_id(const Sim &s, int id) {
    int n = 0;
    for (int k = 0; k < SIM_SLOTS; k++)
        if (slot_scsi_id(s, k) == id) n++;
    return n;
}

// The target sets new phase lines: they settle before its REQ, and when I/O
// rises the initiator first lets go of the data lines (the trace shows them
// released as soon as it sees I/O; the target waits the whole data release
// delay before it drives them).
__attribute__((noinline)) static void phase_change(Sim &s, uint8_t phase) {
    BusState &b = s.bus;
    bool turnaround = phase_is_input(phase) && b.phase_set && !phase_is_input(b.phase);
    b.data_started = 0;
    b.sync_phase = 0;
    b.phase = phase;
    b.phase_set = 1;
    if (trace_on(s)) { // the lines of a byte are drawn with it
        trace_bus(s);
        if (turnaround) trace_release_data(s, s.bus_ns + DESKEW_NS);
    }
    s.bus_ns += turnaround ? TURNAROUND_NS : PHASE_SETTLE_NS;
}

void bus_req(Sim &s, uint8_t phase, uint8_t data, bool parity_bad) {
    BusState &b = s.bus;
    b.req = 1;
    b.data = data;
    b.parity_bad = parity_bad;
    if (b.phase != phase || !b.phase_set) phase_change(s, phase);
    b.req_ns = s.bus_ns;
    b.req_drawn = 0;
}

static void clear_bus(Sim &s) {
    BusState &b = s.bus;
    if (trace_on(s)) trace_held_req(s); // a REQ nobody answered shows until the end
    b = BusState{};
    b.init = -1;
    b.targ = -1;
    if (trace_on(s)) trace_bus(s);
}

void bus_release(Sim &s) {
    int init = s.bus.init;
    int targ = s.bus.targ;
    clear_bus(s);
    if (init >= 0 && s.slot[init].kind == SLOT_BOARD) chip_bus_free(s, init);
    if (targ >= 0 && s.slot[targ].kind == SLOT_BOARD) s.slot[targ].chip.role = ROLE_NONE;
}

void bus_reset(Sim &s) {
    if (trace_on(s)) trace_held_req(s);
    s.bus_ns += RESET_NS;
    if (trace_on(s)) trace_reset(s, RESET_HOLD_NS);
    clear_bus(s);
    for (int k = 0; k < SIM_SLOTS; k++) {
        if (s.slot[k].kind == SLOT_BOARD) chip_bus_reset(s, k);
        if (s.slot[k].kind == SLOT_PEER) peer_bus_reset(s, k);
    }
}

void bus_release_slot(Sim &s, int k) {
    bus_drop(s, k);
    // A board that leaves takes its agreements with the peers along: a
    // board that takes its ID later starts asynchronous.
    if (s.slot[k].kind == SLOT_BOARD)
        for (int n = 0; n < SIM_SLOTS; n++)
            if (s.slot[n].kind == SLOT_PEER) peer_forget_initiator(s, n, slot_scsi_id(s, k));
    s.tracers = uint8_t(s.tracers & ~(1u << k));
    s.slot[k].kind = SLOT_FREE;
}

void bus_drop(Sim &s, int k) {
    BusState &b = s.bus;
    if (b.init == k || b.targ == k) {
        int other = b.init == k ? b.targ : b.init;
        clear_bus(s);
        if (other >= 0 && s.slot[other].kind == SLOT_BOARD) chip_bus_free(s, other);
        if (other >= 0 && s.slot[other].kind == SLOT_PEER) peer_connection_lost(s, other);
    }
}

// ----- Arbitration, selection, reselection -----

static bool answers(const Sim &s, int k, bool reselection) {
    const Slot &sl = s.slot[k];
    if (sl.kind == SLOT_BOARD) return chip_answers(sl.chip);
    if (sl.kind == SLOT_PEER) return !reselection && peer_answers_selection(sl.peer);
    return false;
}

enum Outcome { WAITING, ANSWERED, TIMED_OUT, DOUBLED };

// Looks for the device at `id` that answers the selecting device `k`.
static Outcome resolve(Sim &s, int k, int id, bool reselection, uint64_t *deadline,
                       uint64_t timeout_ns, int *answer) {
    // Only a device enabled to answer takes part in a (re)selection: one
    // that is present but not armed does not drive the bus, so two devices
    // at one ID clash only when both answer.
    int answering = 0;
    bool may_answer = false; // a present device that may answer before the time-out
    for (int n = 0; n < SIM_SLOTS; n++) {
        if (n == k || slot_scsi_id(s, n) != id) continue;
        if (answers(s, n, reselection)) {
            answering++;
            *answer = n;
        } else if (s.slot[n].kind == SLOT_BOARD) {
            may_answer = true; // its program may yet arm its chip
        }
        // The built-in peer answers every selection while the bus is free
        // (it takes another initiator's command while one is disconnected);
        // one that ignores a reselection or, with its no-select fault armed,
        // a selection has no program of its own to change that: its time-out
        // passes in bus time alone.
    }
    if (answering > 1) return DOUBLED;
    if (answering == 1) {
        *deadline = 0;
        return ANSWERED;
    }
    if (!may_answer) {
        *deadline = 0;
        return TIMED_OUT;
    }
    // Present but not (yet) enabled to answer: wait for its program, as a
    // real bus waits for the time-out. A program on a real board arms its
    // chip within microseconds; one here may wait for its processor for
    // milliseconds, so it gets at least REAL_WAIT_FLOOR_NS of real time
    // whatever the time-out, and the time-out itself is counted in bus time.
    uint64_t now = sim_real_ns();
    if (*deadline == 0)
        *deadline = now + (timeout_ns > REAL_WAIT_FLOOR_NS ? timeout_ns : REAL_WAIT_FLOOR_NS);
    if (now < *deadline) {
        s.waiting = 1;
        return WAITING;
    }
    *deadline = 0;
    return TIMED_OUT;
}

static void report_doubled(int id) {
    fprintf(stderr, "\nv16test: two devices on the bus answer to SCSI ID %d\n", id);
}

// The selection or reselection that won the bus `since` ns of bus time ago
// was answered: the two are connected, the data lines still holding both IDs.
static void connect(Sim &s, int init, int targ, bool atn, bool reselection, uint64_t since) {
    BusState &b = s.bus;
    uint8_t arb_ids = b.arb_ids;
    b = BusState{};
    b.busy = 1;
    b.init = int8_t(init);
    b.targ = int8_t(targ);
    b.atn = atn;
    b.arb_ids = arb_ids;
    int init_id = slot_scsi_id(s, init), targ_id = slot_scsi_id(s, targ);
    b.data = uint8_t(1u << (init_id & 7) | 1u << (targ_id & 7));
    if (!trace_on(s)) return;
    if (reselection)
        trace_select(s, targ_id, init_id, false, true, true, since);
    else
        trace_select(s, init_id, targ_id, atn, false, true, since);
    trace_bus(s);
}

// A board's selection or reselection that may take the bus now. Returns
// progress (false while it waits for an answer in real time).
static bool board_selects(Sim &s, int k) {
    Chip &c = s.slot[k].chip;
    bool resel = c.act == CA_T_RESELECT;
    int id = c.dest_id & 7;
    int answer = -1;
    Outcome o = resolve(s, k, id, resel, &c.sel_deadline, chip_timeout_ns(c), &answer);
    if (o == WAITING) return false;
    c.pending_sel = 0;
    uint64_t since = s.bus_ns;
    s.bus_ns += ARBITRATION_WON_NS;
    bool atn = (c.act_cmd & CMD_CODE) != CMD_SELECT;
    if (o == ANSWERED && !resel) {
        s.bus_ns += SELECTION_NS;
        connect(s, k, answer, atn, false, s.bus_ns - since);
        chip_select_done(s, k);
        if (s.slot[answer].kind == SLOT_BOARD)
            chip_selected(s, answer, k, atn);
        else
            peer_selected(s, answer, k, atn);
    } else if (o == ANSWERED) {
        s.bus_ns += SELECTION_NS;
        connect(s, answer, k, false, true, s.bus_ns - since);
        chip_select_done(s, k);
        chip_reselected(s, answer, k);
    } else {
        if (o == DOUBLED) {
            report_doubled(id);
            s.bus_ns += SELECTION_NS;
        } else {
            s.bus_ns += chip_timeout_ns(c) + SELECTION_GIVE_UP_NS;
            if (trace_on(s))
                trace_select(s, c.cfg1 & CFG1_ID_MASK, id, !resel && atn, resel, false,
                             s.bus_ns - since);
        }
        chip_select_failed(s, k, o == DOUBLED);
        for (int n = 0; n < SIM_SLOTS; n++) // a peer that ignored it answers again
            if (s.slot[n].kind == SLOT_PEER && s.slot[n].peer.id == id)
                s.slot[n].peer.faults &= uint16_t(~PF_NO_SELECT);
    }
    return true;
}

// The peer's reselection of its initiator.
static bool peer_reselects(Sim &s, int k) {
    peer_reselect_begin(s, k);
    Peer &p = s.slot[k].peer;
    int init = p.init_slot;
    int answer = -1;
    Outcome o = resolve(s, k, p.init_id, true, &p.resel_deadline, PEER_TIMEOUT_NS, &answer);
    if (o == WAITING) return false;
    uint64_t since = s.bus_ns;
    s.bus_ns += ARBITRATION_WON_NS;
    if (o == ANSWERED && answer == init) {
        s.bus_ns += SELECTION_NS;
        connect(s, answer, k, false, true, s.bus_ns - since);
        chip_reselected(s, answer, k);
        peer_reselected(s, k);
    } else {
        if (o == DOUBLED) report_doubled(p.init_id);
        s.bus_ns += o == TIMED_OUT ? PEER_TIMEOUT_NS + SELECTION_GIVE_UP_NS : SELECTION_NS;
        if (o == TIMED_OUT && trace_on(s))
            trace_select(s, p.id, p.init_id, false, true, false, s.bus_ns - since);
        peer_reselect_failed(s, k);
    }
    return true;
}

static bool wants_bus(const Sim &s, int k) {
    const Slot &sl = s.slot[k];
    if (sl.kind == SLOT_BOARD) return sl.chip.pending_sel;
    if (sl.kind == SLOT_PEER) return peer_wants_reselect(sl.peer);
    return false;
}

// The winner's selection or reselection, now that it has the bus. Returns
// progress (false while it waits for an answer in real time).
static bool winner_selects(Sim &s, int k) {
    return s.slot[k].kind == SLOT_BOARD ? board_selects(s, k) : peer_reselects(s, k);
}

// Every device that wants the free bus arbitrates, its ID's bit on the data
// lines; the highest ID wins and asserts SEL. It holds SEL until its
// selection is answered or given up: while it waits for an answer in real
// time nobody else arbitrates, as on a cable, where the others see SEL and
// wait for the bus to go free. One that timed out leaves the bus free for
// the others, who arbitrate again.
static bool arbitrate(Sim &s) {
    BusState &b = s.bus;
    if (b.busy) return false;
    if (b.sel_held) {
        int k = b.sel_slot & (SIM_SLOTS - 1);
        // A winner that let go of SEL (its chip or bus was reset, its
        // program left) frees the bus for a new arbitration.
        if (wants_bus(s, k)) {
            if (!winner_selects(s, k)) return false;
            b.sel_held = 0;
            if (!b.busy) b.data = 0; // given up: the others arbitrate next
            return true;
        }
        b.sel_held = 0;
    }
    int order[SIM_SLOTS], n = 0;
    for (int k = 0; k < SIM_SLOTS; k++) {
        if (!wants_bus(s, k)) continue;
        int id = slot_scsi_id(s, k), j = n++;
        for (; j > 0 && slot_scsi_id(s, order[j - 1]) < id; j--)
            order[j] = order[j - 1];
        order[j] = k;
    }
    bool progress = false;
    for (int i = 0; i < n && !b.busy; i++) {
        uint8_t ids = 0;
        for (int j = i; j < n; j++)
            ids |= uint8_t(1u << (slot_scsi_id(s, order[j]) & 7));
        b.arb_ids = ids;
        b.data = ids;
        int k = order[i];
        if (!winner_selects(s, k)) { // waits for an answer, holding SEL
            b.sel_held = 1;
            b.sel_slot = uint8_t(k);
            return progress;
        }
        progress = true;
    }
    if (!b.busy) b.data = 0; // nobody holds the bus: the data lines are released
    return progress;
}

// ----- The handshake -----

static bool targ_step(Sim &s, int k) {
    if (s.slot[k].kind == SLOT_PEER) return peer_step(s, k);
    if (s.slot[k].kind == SLOT_BOARD) return chip_targ_step(s, k);
    return false;
}

void bus_run(Sim &s) {
    s.waiting = 0;
    for (int guard = 0; guard < 1 << 24; guard++) {
        bool progress = arbitrate(s);
        BusState &b = s.bus;
        if (b.busy && b.targ >= 0 && !b.req && !b.ack_hold) progress |= targ_step(s, b.targ);
        if (b.busy && b.init >= 0 && b.req) progress |= chip_init_step(s, b.init);
        if (!progress) return;
    }
}
