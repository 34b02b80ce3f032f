// The chip as initiator: what its commands do at each REQ of the target,
// and the reselection it answers.
#include "sim/chip_internal.h"

// Select: the message-out byte, then the command bytes from the FIFO (or by
// DMA once the FIFO is empty), until the target moves on.
static bool select_req(Sim &s, int k, Chip &c, uint8_t ph) {
    uint8_t op = c.act_cmd & CMD_CODE;
    if (ph == PH_MSG_OUT) {
        if (op != CMD_SELECT && c.act_stage == SEL_STAGE_START) {
            uint8_t v = fifo_pop(c);
            if (op == CMD_SELECT_ATN) s.bus.atn = 0; // a one-byte message: ATN drops before its ACK
            c.act_stage = SEL_STAGE_MSG_SENT;
            give_byte(s, v);
            return true;
        }
        raise_int(c, INT_FC | INT_BS,
                  op == CMD_SELECT_ATN_STOP ? SEQ_STOPPED_MSG : SEQ_MSG_OUT_ONLY, ph);
        c.act = CA_NONE;
        return true;
    }
    if (ph == PH_COMMAND) {
        // Stopped after the identify message: the next REQ ends the command.
        if (op == CMD_SELECT_ATN_STOP) {
            raise_int(c, INT_FC | INT_BS, SEQ_STOPPED_MSG, ph);
            c.act = CA_NONE;
            return true;
        }
        // With DMA every byte counts, those already in the FIFO first.
        uint8_t v = 0;
        bool dma = c.act_dma && c.counter > 0;
        if (dma ? !dma_out_peek(s, k, &v) : c.fifo_n == 0) {
            if (dma) return false; // the DMA channel does not answer: the transfer stalls
            raise_int(c, INT_FC | INT_BS, SEQ_CMD_SHORT, ph);
            c.act = CA_NONE;
            return true;
        }
        v = fifo_pop(c);
        if (dma) count_byte(c);
        c.act_stage = SEL_STAGE_COMMAND;
        c.act_count++;
        give_byte(s, v);
        return true;
    }
    // The target moved on from the command phase (or never entered it).
    uint8_t seq = c.act_stage == SEL_STAGE_COMMAND    ? SEQ_CMD_SENT
                  : c.act_stage == SEL_STAGE_MSG_SENT ? SEQ_MSG_OUT_ONLY
                                                      : SEQ_NONE;
    if (c.act_stage == SEL_STAGE_COMMAND && (c.fifo_n > 0 || (c.act_dma && c.counter > 0)))
        seq = SEQ_CMD_SHORT;
    raise_int(c, INT_FC | INT_BS, seq, ph);
    c.act = CA_NONE;
    return true;
}

// Transfer information or pad in an output phase: zeros for pad, DMA bytes,
// or the FIFO's bytes (ATN drops with the last message-out byte).
static bool xfer_out_req(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    if (pad) {
        give_byte(s, 0x00);
        if (count_byte(c)) c.act = CA_XFER_DONE;
        return true;
    }
    if (c.act_dma) { // the FIFO's bytes first, then the channel's
        uint8_t v;
        if (!dma_out_peek(s, k, &v)) return false; // channel not ready: stall
        fifo_pop(c);
        give_byte(s, v);
        if (count_byte(c)) c.act = CA_XFER_DONE;
        return true;
    }
    if (c.fifo_n == 0) {
        c.act = CA_XFER_DONE;
        return true;
    }
    uint8_t v = fifo_pop(c);
    if (ph == PH_MSG_OUT && c.fifo_n == 0) s.bus.atn = 0; // last message byte
    give_byte(s, v);
    if (c.fifo_n == 0) c.act = CA_XFER_DONE;
    return true;
}

// Transfer information or pad in an input phase: bytes thrown away for pad,
// one byte into the FIFO, or DMA bytes paired into words.
static bool xfer_in_req(Sim &s, int k, Chip &c, uint8_t ph, bool pad) {
    if (pad) {
        take_byte(s, k);
        if (count_byte(c)) c.act = CA_XFER_DONE;
        return true;
    }
    if (!c.act_dma) {
        fifo_push(s, k, take_byte(s, k));
        if (ph == PH_MSG_IN) {
            raise_int(c, INT_FC | (c.act_stage == XFER_STAGE_RESELECTED ? INT_RESEL : 0), SEQ_NONE,
                      ph);
            c.act = CA_NONE;
        } else {
            c.act = CA_XFER_DONE;
        }
        return true;
    }
    if (!dma_in_room(s, k)) return false; // FIFO full, channel not taking: stall
    dma_in_take(s, k, take_byte(s, k));
    if (count_byte(c)) {
        // Bytes the channel did not take (an unpaired last byte, a channel
        // that stopped early) stay in the FIFO; with the alignment byte
        // heading the stream the chip reports them at once.
        if (c.fifo_n > 0 && c.align_active) {
            raise_int(c, INT_BS, SEQ_NONE, ph);
            c.act = CA_NONE;
            return true;
        }
        c.act = CA_XFER_DONE;
    }
    return true;
}

static bool xfer_req(Sim &s, int k, Chip &c, uint8_t ph) {
    if (c.act_phase == ACT_PHASE_ANY) c.act_phase = ph;
    if (ph != c.act_phase) { // the target changed phase: the transfer ends
        raise_int(c, INT_BS, SEQ_NONE, ph);
        c.act = CA_NONE;
        return true;
    }
    bool pad = (c.act_cmd & CMD_CODE) == CMD_TRANSFER_PAD;
    if (phase_is_data(ph) && data_sync(s)) return sync_xfer(s, k, c, ph, pad);
    if (c.act_dma && !pad && phase_is_data(ph) && bulk_data(s, k, c, ph)) return true;
    return phase_is_input(ph) ? xfer_in_req(s, k, c, ph, pad) : xfer_out_req(s, k, c, ph, pad);
}

// Initiator command complete: the status byte, then the message byte held
// with ACK.
static bool icc_req(Sim &s, int k, Chip &c, uint8_t ph) {
    if (c.act_stage == ICC_STAGE_STATUS && ph == PH_STATUS) {
        fifo_push(s, k, take_byte(s, k));
        c.act_stage = ICC_STAGE_MESSAGE;
        return true;
    }
    if (ph == PH_MSG_IN) {
        fifo_push(s, k, take_byte(s, k));
        raise_int(c, INT_FC, SEQ_NONE, ph);
        c.act = CA_NONE;
        return true;
    }
    raise_int(c, INT_BS, SEQ_NONE, ph);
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
        raise_int(c, INT_BS, SEQ_NONE, ph);
        c.act = CA_NONE;
        return true;
    default: return false; // the REQ waits for a command
    }
}

void chip_reselected(Sim &s, int k, int by) {
    Chip &c = chip_of(s, k);
    c.role = ROLE_INIT;
    c.sel_enabled = 0;
    fifo_push(s, k, bus_id_byte(s, k, by));
    c.act = CA_XFER; // receive the identify message
    c.act_cmd = CMD_TRANSFER_INFO;
    c.act_dma = 0;
    c.act_phase = PH_MSG_IN;
    c.act_stage = XFER_STAGE_RESELECTED;
}
