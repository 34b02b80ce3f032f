// ===== SCSI command menu =====
//
// Lists the operations the board issues as initiator, reads one operation
// code in hexadecimal, fills the command block for it and runs the matching
// sequence once. An unknown code is left for the main loop to report.
#include "initiator/steps.h"
#include <initializer_list>
#include "platform/console.h"

// Fills cdb from its first byte with the bytes given.
static void set_cdb(std::initializer_list<uint8_t> bytes) {
    i = 0;
    for (uint8_t b : bytes)
        cdb[i++] = b;
}

void scsi_menu() {
    scsi_error = 0;
    cmd_error = 0;
    scsicmd = 0;
    clrscr();
    cprintf("\n****************************** SCSI Command Menu *****************************\n");
    cprintf("\n  00 ............................. Test Unit Ready");
    cprintf("\n  03 ............................. Request Sense");
    cprintf("\n  08 ............................. Read");
    cprintf("\n  0a ............................. Write");
    cprintf("\n  28 ............................. Extended Read");
    cprintf("\n  2a ............................. Extended Write");
    cprintf("\n  50 ...Synchronous Negotiation... %s", synch_string);
    cprintf("\n\n ? ");

    // Input that is not a number leaves the code at 0: Test Unit Ready.
    int v = 0;
    cscanf("%x", &v);
    scsicmd = int16_t(v);

    // Judged on the whole number typed, so that a code wider than 16 bits
    // is not taken for the one its low bits happen to spell.
    bool known =
        v == 0x00 || v == 0x03 || v == 0x08 || v == 0x0A || v == 0x28 || v == 0x2A || v == 0x50;
    if (known && !bus_idle_check()) return;
    switch (v) {
    case 0x00: tur(); break;
    case 0x03:
        cprintf("\nRequest Sense  (display buffer memory to see sense data)\n");
        set_cdb({0x03, 0x00, 0x00, 0x00, 0xFF, 0x00});
        rqsense(6);
        break;
    case 0x08:
        set_cdb({0x08, 0x00, 0x01, 0x00, 0x01, 0x00});
        data_driver('r', 6, int16_t(parms.blksize));
        break;
    case 0x0A:
        set_cdb({0x0A, 0x00, 0x01, 0x00, 0x01, 0x00});
        data_driver('w', 6, int16_t(parms.blksize));
        break;
    case 0x28:
        set_cdb({0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
        data_driver('r', 10, int16_t(parms.blksize));
        break;
    case 0x2A:
        set_cdb({0x2A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
        data_driver('w', 10, int16_t(parms.blksize));
        break;
    case 0x50:
        cprintf("\n\nSynchronous Negotiation");
        // The period register counts in units of 40 ns.
        sync_nego(int16_t(parms.sync_period * 40), int16_t(parms.sync_offset));
        break;
    default: cmd_error = 1; break;
    }
}
