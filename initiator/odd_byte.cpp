// ===== Odd-byte and misaligned transfers =====
//
// A Read(6) or Write(6) of n = parms.blksize bytes held at buffer offsets 1
// to n. The 16-bit DMA channel moves whole words from even addresses, so the
// first and the last byte go through the FIFO by hand and only the aligned
// middle (offsets 2 to n - 1) by DMA. A synchronous read instead primes the
// alignment register with the byte at offset 0 and lets the DMA start one
// byte early; its last byte stays in the FIFO for the phase checker.
#include "initiator/steps.h"
#include "platform/console.h"
#include "platform/port.h"

// The word-aligned middle of the block, offsets 2 to n - 1, by DMA; the
// target is still in the data phase afterwards. False when the step failed.
static bool dma_middle(uint8_t rw, int16_t n) {
    initIBMdma(dmabyte + 2, n, rw);
    dma_xfer_data(rw, uint16_t(n - 2));
    isr(7);
    if (scsi_error) return false;
    if (tracing()) cprintf("complete, DMA %d bytes", n - 2);
    return true;
}

void odd_byte(uint8_t rw, int16_t cdb_len) {
    const int16_t n = int16_t(parms.blksize);
    const bool sync_read = rw != 'w' && agreement.sync_offset != 0;

    pause_flag = 1;
    if (sync_read) {
        // The controller's special case for a synchronous read that starts
        // on an odd byte. Left set afterwards.
        outportb(0x10B, uint8_t(inportb(0x10B) | 0x80)); // Config 2
        outportb(0x10C, uint8_t(inportb(0x10C) | 0x04)); // Config 3
        if (tracing()) cprintf("\n\nspecial Synchronous case");
    }
    if (!select(uint16_t(cdb_len))) return;
    isr(rw == 'w' ? 0 : 1);
    while (!scsi_error && (status & 7) == 7)
        Message_In(rw);
    if (scsi_error) return;

    if (rw == 'w') {
        if (tracing()) cprintf("\nData Out ... ");
        outportb(0x102, dmabyte[1]);
        outportb(0x103, 0x10); // transfer information: the first byte
        isr(7);
        if (scsi_error) return;
        if (tracing()) cprintf("complete, first byte");

        if (!dma_middle(rw, n)) return;

        if (tracing()) cprintf("\nData Out ... ");
        outportb(0x102, dmabyte[n]);
        outportb(0x103, 0x10); // the last byte
        isr(2);
        if (scsi_error) return;
        if (tracing()) cprintf(", last byte");
    } else if (!sync_read) {
        if (tracing()) cprintf("\nData In ... ");
        outportb(0x103, 0x01); // flush FIFO
        outportb(0x103, 0x10); // transfer information: the first byte
        isr(7);
        if (scsi_error) return;
        dmabyte[1] = inportb(0x102);
        if (tracing()) cprintf("complete, first byte");

        if (!dma_middle(rw, n)) return;

        if (tracing()) cprintf("\nData In ... ");
        outportb(0x103, 0x01);
        outportb(0x103, 0x10); // the last byte
        isr(2);
        if (scsi_error) return;
        dmabyte[n] = inportb(0x102);
        if (tracing()) cprintf(", last byte");
    } else {
        // The first word the channel stores covers offsets 0 and 1; the
        // alignment register supplies offset 0 so that it keeps its value.
        outportb(0x10F, dmabyte[0]);
        initIBMdma(dmabyte + 1, n, rw);
        dma_xfer_data(rw, uint16_t(n + 1));
        isr(13); // prints the last byte, left in the FIFO
        if (scsi_error) return;
        outportb(0x103, 0x80); // DMA no-operation
    }
    complete_command();
}
