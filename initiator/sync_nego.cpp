// ===== Synchronous transfer negotiation =====
//
// Sends a Synchronous Data Transfer Request after the identify byte, takes
// the target's reply byte by byte, programs the two synchronous registers
// from an acceptable reply and, if the target then asks for a command, ends
// the connection cleanly with a Test Unit Ready.
//
// Only an accepted reply puts an agreement in force (and becomes the request
// too). A reply that is refused or rejected, like an exchange cut short,
// leaves both sides asynchronous: the board goes asynchronous here, the
// target by its own rules, and a failure's bus reset ends any agreement.
//
// The SDTR extended message, as sent in SDTR_out and expected in SDTR_in:
//   0  0x01    extended message
//   1  0x03    length of the rest
//   2  0x01    synchronous data transfer request
//   3  factor  transfer period in units of 4 ns
//   4  offset  REQ/ACK offset, 0 for asynchronous
// One unit of the Synchronous Transfer Period register is 40 ns, so the
// register value is the factor divided by 10.
#include "initiator/steps.h"
#include <cstdio>

#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

// The slowest period a one-byte factor can ask for (1020 ns). Slower periods
// are sent as this one: the target may still answer with any period it likes.
static constexpr int MAX_FACTOR = 255;

// A target that wants a command after its reply gets Test Unit Ready, which
// ends the connection cleanly: the pad bytes are zeros, an all-zero command
// block. The pad runs on the count left by the last transfer and ends when
// the target goes to the status phase.
static void finish_with_test_unit_ready() {
    if ((inportb(0x104) & 7) != 2) return;
    if (tracing()) cprintf("\n\nTest Unit Ready\n\nCommand Out ... ");
    outportb(0x103, 0x98); // transfer pad with DMA
    isr(19);
    if (scsi_error) return;
    cmdcomp();
    outportb(0x103, 0x80); // DMA no-operation, ending the pad
    isr(3);
    if (scsi_error) return;
    message();
    isr(4);
}

// The identify byte, then the request, into an empty FIFO.
static void load_identify_and_sdtr() {
    outportb(0x103, 0x01); // flush FIFO
    outportb(0x102, uint8_t(parms.msg_byte));
    for (i = 0; i < 5; i++)
        outportb(0x102, SDTR_out[i]);
}

void sync_nego(int16_t period, int16_t offset) {
    pause_flag = 1;
    int factor = period / 4;
    if (factor > MAX_FACTOR) factor = MAX_FACTOR;
    SDTR_out[0] = 0x01;
    SDTR_out[1] = 0x03;
    SDTR_out[2] = 0x01;
    SDTR_out[3] = uint8_t(factor);
    SDTR_out[4] = uint8_t(offset);

    // Select with ATN and stop after the identify byte; the request waits in
    // the FIFO behind it.
    if (!send_selection("\n\nSelect with ATN and stop ... ", load_identify_and_sdtr, 0x43)) return;
    isr(16);
    if (scsi_error) return;

    if (tracing()) cprintf("\nSDTR message ... ");
    outportb(0x103, 0x10); // transfer information: the five request bytes
    isr(17);
    if (scsi_error) return;

    // The reply, one byte per pass; every byte stays in the FIFO.
    if (tracing()) cprintf("\nMessage in ... ");
    outportb(0x103, 0x01); // flush FIFO
    do {
        outportb(0x103, 0x10); // transfer information: one byte
        isr(18);
        outportb(0x103, 0x12); // message accepted
        // Wait for the controller; a key ends the wait and is left for the
        // next phase check to report.
        uint8_t st = 0;
        while (!kbhit() && (st = inportb(0x104)) < 0x80) {
        }
        intstat = inportb(0x105);
        if (intstat & 0x80) {
            // A bus reset (another board's, say) cut the reply short. It is
            // judged as the reply byte's step: it ends every agreement, so
            // that no reply already in the FIFO sets one, and fails the
            // negotiation.
            status = st;
            seq = inportb(0x106) & 0x07;
            judge_snapshot(18);
            break;
        }
    } while (!scsi_error && (inportb(0x104) & 7) == 7);

    // Copy out whatever arrived (also after a failed pass, for the trace).
    // Bytes beyond the size of SDTR_in are read but not kept.
    fifo_flags = inportb(0x107) & 0x1F;
    for (i = 0; i < fifo_flags; i++) {
        uint8_t b = inportb(0x102);
        if (i < int16_t(sizeof SDTR_in)) SDTR_in[i] = b;
        if (tracing()) cprintf("%02Xh ", b);
    }
    if (scsi_error) return;

    // Anything but a complete SDTR (a Message Reject, say): the target
    // keeps to asynchronous transfers, and so does the board. That is what
    // a request for offset 0 asks for; a request for a synchronous offset
    // has failed. Either way the connection is ended properly, so that the
    // bus is free for the next command.
    if (fifo_flags < 5 || SDTR_in[0] != 0x01 || SDTR_in[1] != 0x03 || SDTR_in[2] != 0x01) {
        end_agreement_with_tid();
        const char rejected[] = "The target rejected the synchronous transfer request";
        if (offset != 0) cprintf("\n  ERROR! %s", rejected);
        finish_with_test_unit_ready();
        if (offset != 0) {
            scsi_error = 1;
            outcome_check_failed(rejected);
        }
        return;
    }
    if (tracing()) {
        cprintf("\n  SDTR message received ");
        for (i = 1; i <= 4; i++)
            cprintf(" %02X", SDTR_in[i]);
    }

    // A reply the board cannot run is refused: asynchronous until the next
    // negotiation (the failure's bus reset ends the target's side).
    temp1 = int16_t(SDTR_in[3] * 4);
    if (temp1 < 200) {
        end_agreement_with_tid();
        cprintf("\nERROR! Synchronous Period too small; 200 is the minimum");
        cprintf("\n  period = %d ns", temp1);
        scsi_error = 1;
        char why[80];
        snprintf(why, sizeof why,
                 "Synchronous Period too small; 200 is the minimum: period = %d ns", temp1);
        outcome_check_failed(why);
        return;
    }
    if (SDTR_in[4] > 16) {
        end_agreement_with_tid();
        cprintf("\n  ERROR!  Synchronougs Offset out of range");
        scsi_error = 1;
        char why[80];
        snprintf(why, sizeof why, "Synchronous Offset out of range: offset = %d", SDTR_in[4]);
        outcome_check_failed(why);
        return;
    }
    parms.sync_period = SDTR_in[3] / 10;
    parms.sync_offset = SDTR_in[4];
    set_agreement(parms.sync_period, parms.sync_offset);
    if (tracing()) {
        cprintf("\n  Period: %dnS   Offset: %d", SDTR_in[3] * 4, SDTR_in[4]);
        cprintf("\n  Synchronous Transfer Period Register set to: %d", parms.sync_period);
        cprintf("\n  Synchronous Offset Register set to: %d", parms.sync_offset);
    }
    finish_with_test_unit_ready();
}
