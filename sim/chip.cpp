// The chip's registers and commands, its status and interrupt, and the
// connection events the bus reports to it. The initiator side is in
// sim/chip_initiator.cpp, the target side in sim/chip_target.cpp, the data
// paths in sim/chip_data.cpp.
#include "sim/chip.h"

#include <cstring>

#include "sim/bus.h"
#include "sim/chip_internal.h"

void chip_reset(Chip &c) {
    uint8_t fifo_bit = c.fault_fifo_bit;
    uint16_t count_mask = c.fault_count_mask;
    memset(&c, 0, sizeof c);
    c.sync_period = 5; // power-on value: 5 clocks, 200 ns
    c.fault_fifo_bit = fifo_bit;
    c.fault_count_mask = count_mask;
}

uint8_t bus_id_byte(Sim &s, int k, int other) {
    return uint8_t(1 << (chip_of(s, k).cfg1 & CFG1_ID_MASK) | 1 << (slot_scsi_id(s, other) & 7));
}

// ----- Status -----

static uint8_t status_reg(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    uint8_t phase = 0;
    if (c.int_pending)
        phase = c.latched_phase;
    else if (connected(s, k))
        phase = s.bus.phase;
    return uint8_t((c.int_pending ? STAT_INT : 0) | (c.gross_err ? STAT_GROSS_ERR : 0) |
                   (c.parity_err ? STAT_PARITY_ERR : 0) | (c.cz ? STAT_COUNT_ZERO : 0) |
                   (c.vgc ? STAT_VALID_GROUP : 0) | phase);
}

uint8_t chip_status_relaxed(const Sim &s, int k) {
    const Chip &c = s.slot[k].chip;
    auto ld = [](const uint8_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    int8_t init = __atomic_load_n(&s.bus.init, __ATOMIC_RELAXED);
    int8_t targ = __atomic_load_n(&s.bus.targ, __ATOMIC_RELAXED);
    uint8_t phase = (init == k || targ == k) ? ld(s.bus.phase) : 0;
    return uint8_t((ld(c.gross_err) ? STAT_GROSS_ERR : 0) |
                   (ld(c.parity_err) ? STAT_PARITY_ERR : 0) | (ld(c.cz) ? STAT_COUNT_ZERO : 0) |
                   (ld(c.vgc) ? STAT_VALID_GROUP : 0) | (phase & STAT_PHASE_MASK));
}

// ----- Connection events -----

void chip_select_done(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    c.role = c.act == CA_T_RESELECT ? ROLE_TARG : ROLE_INIT;
    c.act_stage = SEL_STAGE_START;
    c.act_count = 0;
}

void chip_select_failed(Sim &s, int k, bool doubled) {
    Chip &c = chip_of(s, k);
    c.act = CA_NONE;
    c.role = ROLE_NONE;
    if (doubled) { // two targets drove the bus at once
        raise_int(c, INT_FC | INT_BS, SEQ_MSG_OUT_ONLY, PH_COMMAND,
                  STAT_GROSS_ERR | STAT_PARITY_ERR);
    } else {
        raise_int(c, INT_DISC, SEQ_NONE, 0);
    }
}

// The connection is gone under the chip: whatever it was doing ends.
static void abort_connection(Chip &c, uint8_t why) {
    c.role = ROLE_NONE;
    c.act = CA_NONE;
    raise_int(c, why, SEQ_NONE, 0);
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

// ----- Commands -----

// A command the chip cannot run in its state; the status shows the phase on the bus.
static void illegal(Sim &s, int k) {
    raise_int(chip_of(s, k), INT_ILLEGAL, SEQ_NONE, seen_phase(s, k));
}

// Every DMA command starts from the start count; a DMA transfer information
// with the alignment byte loaded and enabled puts that byte into the FIFO
// first, counted, so that it heads the stream to memory.
static void load_dma_count(Sim &s, int k, uint8_t op) {
    Chip &c = chip_of(s, k);
    c.counter = c.start_count;
    c.cz = 0;
    c.align_active = 0;
    if (op == CMD_TRANSFER_INFO && c.align_loaded && (c.cfg2 & CFG2_ALIGN) &&
        (c.cfg3 & CFG3_ALIGN)) {
        c.align_active = 1;
        fifo_push(s, k, c.align_byte);
        count_byte(c);
    }
    c.align_loaded = 0;
}

// A selection or reselection written while an interrupt is pending is not
// started: the event behind the interrupt (a bus reset, a selection of this
// chip) came after the program last looked and may have changed what the
// bus is doing, so the program reads it first. The command
// is dropped; the interrupt stays as it was, and the selection goes out only
// when the program writes it again. A chip that started it would put a
// selection on the bus behind another board's reset, which the program
// would then fail on and recover from with a reset of its own, crossing the
// command of the target it had just selected.
static void command(Sim &s, int k, uint8_t cmd) {
    Chip &c = chip_of(s, k);
    c.cmd_reg = cmd;
    uint8_t op = cmd & CMD_CODE;
    bool dma = cmd & CMD_DMA;
    if (dma) load_dma_count(s, k, op);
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
    case CMD_NOP: break;
    case CMD_FLUSH_FIFO:
        c.fifo_n = 0;
        c.fifo_head = 0;
        break;
    case CMD_RESET_CHIP: // drops whatever it held on the bus
        if (connected(s, k)) bus_drop(s, k);
        chip_reset(c);
        break;
    case CMD_RESET_BUS: bus_reset(s); break;
    case CMD_TRANSFER_INFO:
    case CMD_TRANSFER_PAD:
        if (!as_init) return illegal(s, k);
        start(CA_XFER, ACT_PHASE_ANY);
        break;
    case CMD_INIT_CMD_COMPLETE:
        if (!as_init) return illegal(s, k);
        start(CA_ICC, ACT_PHASE_ANY);
        break;
    case CMD_MSG_ACCEPTED:
        if (!as_init) return illegal(s, k);
        s.bus.ack_hold = 0;
        start(CA_WAIT_EVENT, ACT_PHASE_ANY);
        break;
    case CMD_SELECT:
    case CMD_SELECT_ATN:
    case CMD_SELECT_ATN_STOP:
        if (c.role != ROLE_NONE) return illegal(s, k);
        if (c.int_pending) return; // held off: see above command()
        start(CA_SELECT, ACT_PHASE_ANY);
        c.pending_sel = 1;
        c.sel_deadline = 0;
        break;
    case CMD_ENABLE_SEL: c.sel_enabled = 1; break;
    case CMD_SEND_MSG:
    case CMD_SEND_DATA:
    case CMD_DISCONNECT_SEQ:
    case CMD_TERMINATE_SEQ:
        if (!as_targ) return illegal(s, k);
        start(CA_T_SEND, 0);
        break;
    case CMD_DISCONNECT:
        if (!as_targ) return illegal(s, k);
        c.act = CA_NONE;
        bus_release(s);
        c.role = ROLE_NONE;
        break;
    case CMD_RECEIVE_MSG:
    case CMD_RECEIVE_DATA:
        if (!as_targ) return illegal(s, k);
        start(CA_T_RECV, 0);
        break;
    case CMD_RESELECT:
        if (c.role != ROLE_NONE) return illegal(s, k);
        if (c.int_pending) return; // held off: see above command()
        start(CA_T_RESELECT, PH_MSG_IN);
        c.pending_sel = 1;
        c.sel_deadline = 0;
        break;
    default: return illegal(s, k);
    }
    if (op > CMD_FLUSH_FIFO) bus_run(s); // no-operations and a flush change nothing on the bus
}

// ----- Registers -----

// Reading the interrupt register ends the interrupt and presents the next
// event held behind it. Kept out of chip_read, whose other registers are
// plain loads.
__attribute__((noinline)) static uint8_t read_interrupt_reg(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    uint8_t v = c.int_reg;
    c.int_reg = 0;
    c.int_pending = 0;
    c.seq_step = 0;
    c.parity_err = 0;
    c.gross_err = 0;
    c.vgc = 0;
    if (c.held_n > 0) { // the next event held behind this one
        HeldInt h = c.held[0];
        c.held_n = uint8_t(c.held_n > HELD_INTS ? HELD_INTS - 1 : c.held_n - 1);
        memmove(c.held, c.held + 1, c.held_n * sizeof c.held[0]);
        raise_int(c, h.bits, h.seq, h.phase, h.errs);
    }
    bus_run(s);
    return v;
}

uint8_t chip_read_status(Sim &s, int k) {
    if (s.waiting) bus_run(s); // a waited-for answer may have timed out
    return status_reg(s, k);
}

uint8_t chip_read(Sim &s, int k, uint8_t reg) {
    Chip &c = chip_of(s, k);
    switch (reg) {
    case REG_COUNT_LO: return uint8_t(c.counter & ~c.fault_count_mask);
    case REG_COUNT_HI: return uint8_t((c.counter & ~c.fault_count_mask) >> 8);
    case REG_FIFO: return uint8_t(fifo_pop(c) | c.fault_fifo_bit);
    case REG_COMMAND: return c.cmd_reg;
    case REG_STATUS: return chip_read_status(s, k);
    case REG_INTERRUPT: return read_interrupt_reg(s, k);
    case REG_SEQ_STEP: return uint8_t(0xC0 | c.seq_step);
    case REG_FIFO_FLAGS: return uint8_t(c.fifo_n | c.seq_step << 5);
    case REG_CONFIG1: return c.cfg1;
    case REG_CONFIG2: return c.cfg2;
    case REG_CONFIG3: return c.cfg3;
    default: return 0xFF;
    }
}

uint8_t chip_peek(const Sim &s, int k, uint8_t reg) {
    const Chip &c = s.slot[k].chip;
    switch (reg) {
    case REG_STATUS: return chip_status_relaxed(s, k);
    case REG_INTERRUPT: return c.int_reg;
    case REG_FIFO: return c.fifo[c.fifo_head & 15];
    default: return chip_read(const_cast<Sim &>(s), k, reg); // the others change nothing
    }
}

void chip_write(Sim &s, int k, uint8_t reg, uint8_t v) {
    Chip &c = chip_of(s, k);
    switch (reg) {
    case REG_COUNT_LO: c.start_count = uint16_t((c.start_count & 0xFF00) | v); break;
    case REG_COUNT_HI: c.start_count = uint16_t((c.start_count & 0x00FF) | v << 8); break;
    case REG_FIFO: fifo_push(s, k, v); break;
    case REG_COMMAND: command(s, k, v); break;
    case REG_DEST_ID: c.dest_id = v & 7; break;
    case REG_TIMEOUT: c.timeout_reg = v; break;
    case REG_SYNC_PERIOD: c.sync_period = v; break;
    case REG_SYNC_OFFSET: c.sync_offset = v & 0x1F; break;
    case REG_CONFIG1: c.cfg1 = v; break;
    case REG_CLOCK_CONV: c.clock_conv = v & 7; break;
    case REG_CONFIG2: c.cfg2 = v; break;
    case REG_CONFIG3: c.cfg3 = v; break;
    case REG_ALIGN:
        c.align_byte = v;
        c.align_loaded = 1;
        break;
    default: break;
    }
}
