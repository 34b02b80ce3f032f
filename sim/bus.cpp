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
constexpr uint64_t RESET_NS = 25000;            // reset hold and recovery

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

void bus_req(Sim &s, uint8_t phase, uint8_t data, bool parity_bad) {
    BusState &b = s.bus;
    if (b.phase != phase) b.data_started = 0;
    b.phase = phase;
    b.req = 1;
    b.data = data;
    b.parity_bad = parity_bad;
    trace_bus(s);
}

static void clear_bus(Sim &s) {
    BusState &b = s.bus;
    b = BusState{};
    b.init = -1;
    b.targ = -1;
    trace_bus(s);
}

void bus_release(Sim &s) {
    int init = s.bus.init;
    int targ = s.bus.targ;
    clear_bus(s);
    if (init >= 0 && s.slot[init].kind == SLOT_BOARD) chip_bus_free(s, init);
    if (targ >= 0 && s.slot[targ].kind == SLOT_BOARD) s.slot[targ].chip.role = ROLE_NONE;
}

void bus_reset(Sim &s) {
    s.bus_ns += RESET_NS;
    trace_reset(s, RESET_NS);
    clear_bus(s);
    for (int k = 0; k < SIM_SLOTS; k++) {
        if (s.slot[k].kind == SLOT_BOARD) chip_bus_reset(s, k);
        if (s.slot[k].kind == SLOT_PEER) peer_bus_reset(s, k);
    }
}

void bus_release_slot(Sim &s, int k) {
    bus_drop(s, k);
    s.slot[k].kind = SLOT_FREE;
}

void bus_drop(Sim &s, int k) {
    BusState &b = s.bus;
    if (b.init == k || b.targ == k) {
        int other = b.init == k ? b.targ : b.init;
        clear_bus(s);
        if (other >= 0 && s.slot[other].kind == SLOT_BOARD) chip_bus_free(s, other);
        if (other >= 0 && s.slot[other].kind == SLOT_PEER) peer_bus_reset(s, other);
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
    int present = 0, answering = 0;
    for (int n = 0; n < SIM_SLOTS; n++) {
        if (n == k || slot_scsi_id(s, n) != id) continue;
        present++;
        if (answers(s, n, reselection)) {
            answering++;
            *answer = n;
        }
    }
    if (present == 0) {
        s.bus_ns += timeout_ns;
        return TIMED_OUT;
    }
    if (present > 1) return DOUBLED;
    if (answering == 1) {
        s.bus_ns += SELECT_NS;
        *deadline = 0;
        return ANSWERED;
    }
    // Present but not (yet) enabled to answer: wait for its program, as a
    // real bus waits for the time-out.
    uint64_t now = sim_real_ns();
    if (*deadline == 0) *deadline = now + timeout_ns;
    if (now < *deadline) {
        s.waiting = 1;
        return WAITING;
    }
    *deadline = 0;
    s.bus_ns += timeout_ns;
    return TIMED_OUT;
}

static void report_doubled(int id) {
    fprintf(stderr, "\nv16test: two devices on the bus answer to SCSI ID %d\n", id);
}

static void connect(Sim &s, int init, int targ, bool atn, bool reselection) {
    BusState &b = s.bus;
    b = BusState{};
    b.busy = 1;
    b.init = int8_t(init);
    b.targ = int8_t(targ);
    b.atn = atn;
    if (reselection)
        trace_select(s, slot_scsi_id(s, targ), slot_scsi_id(s, init), false, true, true, SELECT_NS);
    else
        trace_select(s, slot_scsi_id(s, init), slot_scsi_id(s, targ), atn, false, true, SELECT_NS);
    trace_bus(s);
}

static bool arbitrate(Sim &s) {
    if (s.bus.busy) return false;
    bool progress = false;
    for (int k = 0; k < SIM_SLOTS && !s.bus.busy; k++) {
        Slot &sl = s.slot[k];
        int answer = -1;
        if (sl.kind == SLOT_BOARD && sl.chip.pending_sel) {
            Chip &c = sl.chip;
            bool resel = c.act == CA_T_RESELECT;
            int id = c.dest_id & 7;
            Outcome o = resolve(s, k, id, resel, &c.sel_deadline, chip_timeout_ns(c), &answer);
            if (o == WAITING) continue;
            progress = true;
            c.pending_sel = 0;
            if (o == ANSWERED && !resel) {
                bool atn = (c.act_cmd & CMD_CODE) != CMD_SELECT;
                connect(s, k, answer, atn, false);
                chip_select_done(s, k);
                if (s.slot[answer].kind == SLOT_BOARD)
                    chip_selected(s, answer, k, atn);
                else
                    peer_selected(s, answer, k, atn);
            } else if (o == ANSWERED) {
                connect(s, answer, k, false, true);
                chip_select_done(s, k);
                chip_reselected(s, answer, k);
            } else {
                if (o == DOUBLED) report_doubled(id);
                if (o == TIMED_OUT)
                    trace_select(s, c.cfg1 & 7, id, (c.act_cmd & CMD_CODE) != CMD_SELECT, resel,
                                 false, chip_timeout_ns(c));
                chip_select_failed(s, k, o == DOUBLED);
                for (int n = 0; n < SIM_SLOTS; n++) // a peer that ignored it answers again
                    if (s.slot[n].kind == SLOT_PEER && s.slot[n].peer.id == id)
                        s.slot[n].peer.faults &= uint16_t(~PF_NO_SELECT);
            }
        } else if (sl.kind == SLOT_PEER && peer_wants_reselect(sl.peer)) {
            Peer &p = sl.peer;
            int init = p.init_slot;
            Outcome o = resolve(s, k, p.init_id, true, &p.resel_deadline, PEER_TIMEOUT_NS, &answer);
            if (o == WAITING) continue;
            progress = true;
            if (o == ANSWERED && answer == init) {
                connect(s, answer, k, false, true);
                chip_reselected(s, answer, k);
                peer_reselected(s, k);
            } else {
                if (o == DOUBLED) report_doubled(p.init_id);
                if (o == TIMED_OUT)
                    trace_select(s, p.id, p.init_id, false, true, false, PEER_TIMEOUT_NS);
                peer_reselect_failed(s, k);
            }
        }
    }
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
