// Target mode: the board answers as a small SCSI device. The loop arms the
// controller for selection, takes the command block that the controller
// collected in its FIFO, hands it to a command handler, sends status and the
// command-complete message, and counts the commands served.
#include <cstdio>
#include <cstring>

#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

// Takes the selection interrupt's registers into the shared snapshot, in the
// order the controller wants them read (Status before Interrupt).
static void take_selection_snapshot() {
    status = inportb(0x104);
    seq = inportb(0x106) & 0x07;
    intstat = inportb(0x105);
    fifo_flags = inportb(0x107) & 0x1F;
}

// Reports an interrupt that is neither a selection nor a reselection.
static void report_stray_interrupt() {
    cprintf("\nInterrupt detected, but not Selection or Reselection");
    cprintf("\n  Status Register    = %02X", status);
    cprintf("\n  Interrupt Register = %02X", intstat);
    cprintf("\n  Sequence Step      = %02X", seq);
    cprintf("\n  FIFO Flags         = %02X", fifo_flags);
    cprintf("\n  Command Register   = %02X", inportb(0x103));
}

// Copies the command block out of the FIFO into cdb and runs its handler.
static void serve_command() {
    // The FIFO is 16 bytes deep and so is cdb; a flags value above that is
    // not a byte count the FIFO can hold.
    uint16_t n = fifo_flags > 16 ? 16 : fifo_flags;
    for (uint16_t k = 0; k < n; k++)
        cdb[k] = inportb(0x102);
    // Without its operation code the selection carried no command: serving
    // the code an earlier command left in cdb would answer the wrong one.
    if (n < 3) {
        cprintf("\n  no command block after the selection, FIFO Flags = %02X", fifo_flags);
        scsi_error = 1;
        char why[64];
        snprintf(why, sizeof why, "no command block after the selection, FIFO Flags = %02X",
                 unsigned(fifo_flags));
        outcome_check_failed(why);
        return;
    }

    switch (cdb[2]) {
    case 0x00: Ttest_ready(); break;
    case 0x03: Trqsense(); break;
    case 0x08: Tread(); break;
    case 0x0A: Twrite(); break;
    default:
        // Not a failure: the command is completed with the status byte that
        // statbyte still holds.
        cprintf("\n unsupported command");
        for (uint16_t k = 0; k < n; k++)
            cprintf("%02X ", cdb[k]);
        break;
    }
}

// Sends the status byte and command complete, frees the bus and counts the
// command. Returns false when the bus did not come free as expected.
static bool send_status_and_count() {
    outportb(0x103, 0x01);                     // flush FIFO
    outportb(0x102, uint8_t(statbyte & 0xFF)); // FIFO: the status byte
    outportb(0x102, 0x00);                     // FIFO: command complete
    if (parms.detail == 'y') cprintf("\nStatus and Message ... ");
    outportb(0x103, 0x24); // terminate sequence: status, message, bus free
    isr(54);
    if (scsi_error) return false;

    iocount++;
    // No line feed: the count rewrites itself on the cursor's line.
    cprintf("\rnumber IO's = %8lX h    %12lu d", static_cast<unsigned long>(iocount),
            static_cast<unsigned long>(iocount));
    outcome_target_served(iocount);
    return true;
}

// The loop proper; target_mode runs it as a loop that stops at its own key
// test, the wait for a selection.
static void serve_until_stopped() {
    // A bus reset disconnects the controller: a command this program wrote
    // as it came (the disconnect after a synchronous reply, say) is refused
    // with an illegal-command interrupt, presented once the reset's has been
    // read. That refusal is part of the reset, which was reported.
    bool after_reset = false;
    for (;;) {
        // The bytes of a command cut short (by a bus reset, say) must never be
        // taken for the next one's: empty the FIFO before arming. But when an
        // interrupt is already pending, the controller holds an event that
        // came behind the one just served (a selection after a reset), and
        // the FIFO holds that event's bytes: wait for it as it is.
        if (inportb(0x104) < 0x80) { // Status Register: no interrupt pending
            outportb(0x103, 0x01);   // flush FIFO
            outportb(0x103, 0x44);   // enable selection/reselection
        }

        while (!con_loop_kbhit() && inportb(0x104) < 0x80) {
        }
        if (con_loop_kbhit()) {
            temp = uint8_t(getch());
            return;
        }

        take_selection_snapshot();
        const bool refused_by_reset = after_reset && intstat == 0x40;
        after_reset = false;

        if (refused_by_reset) {
            // Back to waiting for a selection, as after the reset itself.
        } else if (intstat & 0x80) {
            cprintf("\n SCSI Reset Detected");
            outcome_idle_reset();
            end_agreement();
            after_reset = true;
        } else if ((intstat & 0x07) == 0) {
            report_stray_interrupt();
            scsi_error = 1;
            outcome_check_failed("Interrupt detected, but not Selection or Reselection");
            return;
        } else {
            if (parms.detail == 'y') {
                if (intstat & 0x01)
                    cprintf("\n\nSelected");
                else if (intstat & 0x02)
                    cprintf("\n\nSelected with ATN");
                else
                    cprintf("\n\nReselected");
            }

            if ((status & 0x07) == 6 && intstat == 0x12) {
                // The initiator kept ATN after the identify message: it wants
                // to send a message (a synchronous transfer request).
                serv_ATN();
                if (scsi_error) return;
            } else if (!(status & 0x08)) {
                cprintf("\n  group 2, 3 or 4 Reserved Command ! ");
                char why[96] = "group 2, 3 or 4 Reserved Command !";
                for (uint16_t k = 0; k < fifo_flags; k++) {
                    uint8_t b = inportb(0x102);
                    cprintf(" %02X", b);
                    size_t at = strlen(why);
                    snprintf(why + at, sizeof why - at, " %02X", b);
                }
                scsi_error = 1;
                outcome_check_failed(why);
                getch(); // let the operator read the report
                return;
            } else {
                serve_command();
                if (scsi_error) return;
                if (!send_status_and_count()) return;
            }
        }

        // A key found here ends target mode unread. Scripted, the stop is
        // taken at the wait just after, so that wherever it settled the same
        // byte ends target mode and the next one reaches the main menu.
        if (con_terminal_kbhit()) return;
    }
}

void target_mode() {
    clrscr();
    cprintf("\n\n     Target Mode\nhit any key to Exit");
    // Scripted, a byte that settles while a command is served waits for the
    // wait for the next selection; a step's wait takes one only when the
    // step has stalled (the initiator is not coming), as in the l loop.
    con_loop(true);
    serve_until_stopped();
    con_loop(false);
}
