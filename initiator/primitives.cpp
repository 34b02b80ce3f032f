// ===== Selection, completion and message primitives; Test Unit Ready =====
//
// The primitives only write registers and never wait: the caller follows
// each one that starts bus activity with isr(phase) and gives up as soon as
// scsi_error is set.
#include "initiator/steps.h"
#include "platform/console.h"
#include "platform/port.h"

bool send_selection(const char *trace_line, void (*load)(), uint8_t command) {
    // What a board does last before a selection (print its trace line, load
    // the FIFO) takes time in which another board may reset the bus: that
    // reset came between two commands of this one, it crossed none of its
    // bus activity, and no selection goes onto the bus behind it.
    if (tracing()) cprintf("%s", trace_line);
    for (;;) {
        status = inportb(0x104);
        if (status & 0x80) {                          // interrupt pending
            if (!bus_idle_check()) return false;      // leaves status as it last read it
            if (tracing()) cprintf("%s", trace_line); // the selection after the reset
        }
        // Count zero before the selection is left from a command that a
        // reset or a failed step cut short after its count ran out, before
        // the count was loaded again; this selection's status would show it.
        // Load the count again (DMA no-operation).
        if (status & 0x10) outportb(0x103, 0x80);
        load();
        if (!(inportb(0x104) & 0x80)) break; // tested as late as it can be
    }
    outportb(0x103, command);
    return true;
}

static uint16_t select_len; // the command bytes that select() loads

// The identify byte (with ATN) and the first select_len bytes of the command
// block, into an empty FIFO. Leaves i at select_len.
static void load_identify_and_cdb() {
    outportb(0x103, 0x01); // flush FIFO
    if (parms.atn == 'y') outportb(0x102, uint8_t(parms.msg_byte));
    for (i = 0; i < select_len; i++)
        outportb(0x102, cdb[i]);
}

bool select(uint16_t cdb_len) {
    scsi_error = 0;
    select_len = cdb_len;
    if (parms.atn == 'y')
        return send_selection("\nSelection with ATN ... ", load_identify_and_cdb, 0x42);
    return send_selection("\nSelection without ATN ... ", load_identify_and_cdb, 0x41);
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
    if (!select(6)) return;
    isr(5);
    if (scsi_error) return;
    complete_command();
}
