// The data buffer tools: fill with a test pattern, dump page by page, and
// compare with an incrementing pattern. All work on the first parms.blksize
// bytes of the buffer.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"

// Byte arithmetic is modulo 256: only the low byte of start matters.
void fillbuff(uint8_t pattern, int16_t start) {
    switch (pattern) {
    case 'i':
        for (i = 0; uint16_t(i) < parms.blksize; i++)
            dmabyte[uint16_t(i)] = uint8_t(start + i);
        break;
    case 'd':
        for (i = 0; uint16_t(i) < parms.blksize; i++)
            dmabyte[uint16_t(i)] = uint8_t(start - i);
        break;
    case 'j':
        for (i = 0; uint16_t(i) < parms.blksize; i += 2)
            dmabyte[uint16_t(i)] = 0x0C;
        for (i = 1; uint16_t(i) < parms.blksize; i += 2)
            dmabyte[uint16_t(i)] = 0x0D;
        break;
    default: break; // not a fill kind: the buffer stays as it is
    }
}

// Shows the block 256 bytes a page, 16 rows of 16 bytes. A block that is not
// a whole number of pages gets one more page for its remainder, and that
// page stops at the block's last byte, so every byte is shown and the count
// of pages left never goes below 0.
void dumpbuf() {
    pagemax = int16_t((uint32_t(parms.blksize) + 255) >> 8);
    if (pagemax < 1) pagemax = 1;
    page = 0;
    clrscr();
    for (;;) {
        cprintf("\n\n");
        for (i = 0; i < 16; i++) {
            uint32_t row = uint32_t(page) * 256 + uint32_t(i) * 16;
            if (row >= parms.blksize) break;
            cprintf("\n");
            for (j = 0; j < 16 && row + uint32_t(j) < parms.blksize; j++)
                cprintf("%02X  ", dmabyte[long(row) + j]);
        }
        page++;
        cprintf("\n\n   %d pages left.  ", pagemax - page);
        cprintf("\n space bar to continue or q to quit");
        temp = uint8_t(getch());
        if (temp == 'q') return;
        if (page >= pagemax) return;
    }
}

// Compares the block with (k + start) mod 256 and reports the first byte that
// differs; the scan always runs to the end of the block.
void check_buf(int16_t start) {
    test_error = 0;
    for (i = 0; uint16_t(i) < parms.blksize; i++) {
        temp = dmabyte[uint16_t(i)];
        uint8_t expected = uint8_t(i + start);
        if (temp != expected) {
            if (!test_error) {
                cprintf("ERROR!");
                cprintf("\n  error beginning at location %02x", unsigned(uint16_t(i)));
                cprintf("\n  buffer start = %02x", unsigned(uint16_t(start)));
                cprintf("\n  buffer value = %02x    expected %02x\n", temp, expected);
                outcome_miscompare(unsigned(uint16_t(i)), temp, expected);
            }
            test_error = 1;
        }
    }
}
