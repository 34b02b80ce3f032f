// The chip as target: being selected, and what its target commands do on
// the bus, one function per activity for the REQs it drives and one for the
// bytes the initiator completes.
#include "sim/chip_internal.h"

// Command groups the chip accepts: 0 and 1 (6 and 10 bytes), 5 (12 bytes)
// and the vendor groups 6 and 7; groups 2, 3 and 4 are reserved.
static bool group_valid(uint8_t op) {
    uint8_t g = op >> 5;
    return g != 2 && g != 3 && g != 4;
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
    fifo_push(s, k, bus_id_byte(s, k, by));
    c.act_stage = atn ? TSEL_STAGE_MSG_OUT : TSEL_STAGE_COMMAND;
    if (!atn) fifo_push(s, k, 0x80); // no identify message: LUN 0, no disconnect privilege
}

// ----- REQs the target drives -----

// Being selected: message out while the initiator has one, then command.
static bool selected_req(Sim &s, Chip &c) {
    if (c.act_stage == TSEL_STAGE_MSG_OUT)
        bus_req(s, PH_MSG_OUT);
    else if (c.act_stage == TSEL_STAGE_COMMAND)
        bus_req(s, PH_COMMAND);
    else
        return false;
    return true;
}

// Send data, send message, disconnect and terminate sequences: bytes from
// DMA or the FIFO; a sequence ends by leaving the bus.
static bool send_req(Sim &s, int k, Chip &c) {
    uint8_t op = c.act_cmd & CMD_CODE;
    uint8_t ph = op == CMD_SEND_DATA ? PH_DATA_IN : PH_MSG_IN;
    if (op == CMD_TERMINATE_SEQ && c.act_count == 0) ph = PH_STATUS;
    if (c.act_dma) {
        if (c.counter == 0 || c.cz) {
            raise_int(c, INT_FC, SEQ_NONE, ph);
            c.act = CA_NONE;
            return true;
        }
        uint8_t v;
        if (!dma_out_peek(s, k, &v)) return false; // channel not ready: stall
        bus_req(s, ph, v);
        return true;
    }
    if (c.fifo_n == 0) {
        if (op == CMD_DISCONNECT_SEQ || op == CMD_TERMINATE_SEQ) {
            c.act = CA_NONE;
            bus_release(s);
            c.role = ROLE_NONE;
            raise_int(c, INT_DISC | INT_FC, SEQ_SEQUENCE_END, 0);
        } else {
            raise_int(c, INT_FC, SEQ_NONE, ph);
            c.act = CA_NONE;
        }
        return true;
    }
    bus_req(s, ph, c.fifo[c.fifo_head]);
    return true;
}

// Receive message and receive data: REQs in message out or data out.
static bool recv_req(Sim &s, int k, Chip &c) {
    uint8_t ph = (c.act_cmd & CMD_CODE) == CMD_RECEIVE_MSG ? PH_MSG_OUT : PH_DATA_OUT;
    if (c.act_dma) {
        if (c.counter == 0 || c.cz) {
            raise_int(c, INT_FC, SEQ_NONE, ph);
            c.act = CA_NONE;
            return true;
        }
        if (!dma_in_room(s, k)) return false; // FIFO full, channel not taking: stall
    }
    bus_req(s, ph);
    return true;
}

// Reselect, once connected: the identify message from the FIFO.
static bool reselect_req(Sim &s, Chip &c) {
    if (c.pending_sel) return false;
    if (c.fifo_n == 0) {
        raise_int(c, INT_FC, SEQ_NONE, PH_MSG_IN);
        c.act = CA_NONE;
        return true;
    }
    bus_req(s, PH_MSG_IN, c.fifo[c.fifo_head]);
    return true;
}

bool chip_targ_step(Sim &s, int k) {
    Chip &c = chip_of(s, k);
    switch (c.act) {
    case CA_T_SELECTED: return selected_req(s, c);
    case CA_T_SEND: return send_req(s, k, c);
    case CA_T_RECV: return recv_req(s, k, c);
    case CA_T_RESELECT: return reselect_req(s, c);
    default: return false;
    }
}

// ----- Bytes the initiator completes -----

// Selection: the identify message (stopping while ATN stays up), then the
// command block up to the length its group code gives.
static void selected_byte(Sim &s, int k, Chip &c, uint8_t byte) {
    fifo_push(s, k, byte);
    if (c.act_stage == TSEL_STAGE_MSG_OUT) {
        if (s.bus.atn) { // the initiator has more to say: stop in message out
            c.act_stage = TSEL_STAGE_STOPPED;
            raise_int(c, INT_BS | INT_SEL_ATN, SEQ_STOPPED_MSG, PH_MSG_OUT);
            c.act = CA_NONE;
        } else {
            c.act_stage = TSEL_STAGE_COMMAND;
        }
        return;
    }
    if (c.act_count == 0) {
        c.cmd_len = cdb_length(byte);
        c.sel_group_ok = group_valid(byte);
    }
    if (++c.act_count >= c.cmd_len) {
        raise_int(c, INT_FC | (c.sel_atn ? INT_SEL_ATN : INT_SEL), SEQ_SELECTED, PH_COMMAND,
                  c.sel_group_ok ? STAT_VALID_GROUP : 0);
        c.act = CA_NONE;
    }
}

// A byte of send data or a sequence went out of the FIFO, counted for DMA.
static void send_byte(Chip &c) {
    fifo_pop(c);
    if (c.act_dma) count_byte(c);
    c.act_count++;
}

// Receive message into the FIFO until ATN drops; receive data by DMA, an
// unpaired last byte kept in the FIFO.
static void recv_byte(Sim &s, int k, Chip &c, uint8_t byte) {
    if ((c.act_cmd & CMD_CODE) == CMD_RECEIVE_MSG) {
        fifo_push(s, k, byte);
        if (!s.bus.atn) {
            raise_int(c, INT_FC, SEQ_NONE, PH_MSG_OUT);
            c.act = CA_NONE;
        }
        return;
    }
    dma_in_take(s, k, byte); // what the channel does not take stays in the FIFO
    count_byte(c);
}

void chip_targ_byte(Sim &s, int k, uint8_t byte, bool parity_bad) {
    Chip &c = chip_of(s, k);
    bool input = phase_is_input(s.bus.phase);
    if (!input && parity_bad && (c.cfg1 & CFG1_PARITY_CHECK)) c.parity_err = 1;
    switch (c.act) {
    case CA_T_SELECTED: selected_byte(s, k, c, byte); return;
    case CA_T_SEND: send_byte(c); return;
    case CA_T_RESELECT: fifo_pop(c); return;
    case CA_T_RECV: recv_byte(s, k, c, byte); return;
    default: return;
    }
}
