// The controller self-tests: the FIFO and the transfer counter, both without
// any SCSI bus traffic. Each prints a header and "pass" or "FAIL" and leaves
// the verdict in test_error; neither resets the controller first.
#include <cstdio>

#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

// Sixteen passes of 16 bytes through the FIFO. Before each byte is taken the
// FIFO Flags must show the bytes still in it. A mismatch is counted and the
// test goes on; the detail lines are printed only in verbose mode.
void FIFO_Test() {
    cprintf("\n\nTesting FIFO ............................. ");
    test_error = 0;
    for (j = 0; j < 16; j++) {
        for (i = 0; i < 16; i++)
            outportb(0x102, uint8_t(j * 16 + i));
        for (i = 0; i < 16; i++) {
            temp1 = int16_t(inportb(0x107) & 0x1F);
            temp2 = int16_t(inportb(0x102));
            int16_t flags_expected = int16_t(16 - i);
            int16_t byte_expected = int16_t(j * 16 + i);
            if (temp1 != flags_expected || temp2 != byte_expected) {
                if (!test_error) { // the reports name the first mismatch
                    char found[96];
                    snprintf(found, sizeof found,
                             "FIFO  = %02x h  should be %02x h, flags = %02d d  should be %02d d",
                             temp2, byte_expected, temp1, flags_expected);
                    outcome_test_found(found);
                }
                test_error = 1;
                if (parms.detail == 'y') {
                    cprintf("\nERROR  FIFO  = %02x h  should be %02x h", temp2, byte_expected);
                    cprintf("\n       flags = %02d d  should be %02d d\n", temp1, flags_expected);
                }
            }
        }
    }
    cprintf(test_error ? "FAIL" : "pass");
}

// Loads every non-zero count and reads it back after a DMA no-operation. The
// counter wraps to 0 after 0xFFFF, which ends the loop. Every mismatch is
// printed, whatever the detail setting.
void x_count_test() {
    test_error = 0;
    pause_flag = 1;
    cprintf("\nTesting Transfer Counter ................. ");
    x_count = 1;
    do {
        outportb(0x100, uint8_t(x_count & 0xFF));
        outportb(0x101, uint8_t(x_count >> 8));
        outportb(0x103, 0x80); // DMA no-operation makes the count readable
        uint8_t high = inportb(0x101);
        uint8_t low = inportb(0x100);
        temp1 = int16_t(high * 256 + low);
        if (uint16_t(temp1) != x_count) {
            test_error = 1;
            char found[64];
            snprintf(found, sizeof found, "Counter value = %04X    expected %04X",
                     unsigned(uint16_t(temp1)), unsigned(x_count));
            cprintf("\nERROR  %s", found);
            outcome_test_found(found); // the reports keep the first
        }
        x_count++;
    } while (x_count != 0);
    cprintf(test_error ? "FAIL" : "pass");
}
