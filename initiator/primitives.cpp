// ===== Selection, completion and message primitives; Test Unit Ready =====
//
// The primitives only write registers and never wait: the caller follows
// each one that starts bus activity with isr(phase) and gives up as soon as
// scsi_error is set.
#include "initiator/steps.h"
#include "platform/console.h"
#include "platform/port.h"

void start_selection(uint8_t command) {
    // Tested as late as it can be: an event that came since the check
    // before the command (another board's bus reset, say) is the step's to
    // judge, and no selection goes onto the bus after it.
    if (inportb(0x104) & 0x80) return; // Status Register: interrupt pending
    outportb(0x103, command);
}

// Loads the FIFO with the identify byte (with ATN) and the first cdb_len
// bytes of the command block, then starts the selection. Leaves i at cdb_len.
void select(uint16_t cdb_len) {
    scsi_error = 0;
    if (parms.atn == 'y') {
        if (tracing()) cprintf("\nSelection with ATN ... ");
        outportb(0x103, 0x01); // flush FIFO
        outportb(0x102, uint8_t(parms.msg_byte));
        for (i = 0; i < cdb_len; i++)
            outportb(0x102, cdb[i]);
        start_selection(0x42); // select with ATN
    } else {
        if (tracing()) cprintf("\nSelection without ATN ... ");
        outportb(0x103, 0x01);
        for (i = 0; i < cdb_len; i++)
            outportb(0x102, cdb[i]);
        start_selection(0x41); // select without ATN
    }
}

// Starts initiator command complete: the status byte and the message byte
// arrive in the FIFO, which is emptied first so that they are all it holds.
void cmdcomp() {
    if (tracing()) cprintf("\nStatus and Message ... ");
    outportb(0x103, 0x01); // flush FIFO
    outportb(0x103, 0x11); // initiator command complete
}

// Accepts the message; the FIFO is emptied before ACK is released so that
// the next step starts clean. The target then frees the bus.
void message() {
    outportb(0x103, 0x01); // flush FIFO
    outportb(0x103, 0x12); // message accepted
}

void complete_command() {
    cmdcomp();
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

// Test Unit Ready: selection and command, then straight to the status phase.
void tur() {
    pause_flag = 1;
    cprintf("\nTest Unit Ready Command\n");
    for (i = 0; i < 6; i++)
        cdb[i] = 0x00;
    select(6);
    isr(5);
    if (scsi_error) return;
    complete_command();
}
