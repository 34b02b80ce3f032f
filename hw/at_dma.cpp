// The host DMA channel: channel 5 of the PC/AT's second DMA controller, a
// 16-bit channel that addresses memory by word.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"

// Physical address of a real-mode pointer and the three bytes the channel is
// programmed with. The channel counts words, so bit 0 of the address is
// dropped: an odd address becomes the even address just below it.
void calc_abs_adrs(far_ptr<uint8_t> ptr) {
    seg = FP_SEG(ptr);
    off = FP_OFF(ptr);
    abs_adrs = (seg << 4) + off;
    msB = uint8_t(abs_adrs >> 16); // page register
    mdB = uint8_t(abs_adrs >> 9);  // word address, high byte
    lsB = uint8_t(abs_adrs >> 1);  // word address, low byte
}

// Mode register value: demand mode in burst, single mode otherwise. Without
// burst, a direction other than 'r' or 'w' falls back to a demand-mode read.
static uint8_t dma_mode(uint8_t rw) {
    if (parms.burst == 'y') return rw == 'w' ? 0x09 : 0x05;
    if (rw == 'r') return 0x45;
    if (rw == 'w') return 0x49;
    return 0x05;
}

// Points channel 5 at a buffer and arms it for numbytes / 2 words. The count
// register gets n, not n - 1, so the channel is armed for one word more than
// the block; the controller's Transfer Count ends the transfer before that.
void initIBMdma(far_ptr<uint8_t> start_addrs, int16_t numbytes, uint8_t rw) {
    calc_abs_adrs(start_addrs);
    outportb(0xD2, 0x01); // clear the software request
    outportb(0xD4, 0x95); // mask channel 5
    outportb(0xD8, 0x00); // clear the byte-pointer flip-flop
    outportb(0xC4, lsB);
    outportb(0xC4, mdB);
    outportb(0x8B, msB);
    outportb(0xD8, 0x00);
    int16_t words = int16_t(numbytes / 2);
    outportb(0xC6, uint8_t(words & 0xFF));
    outportb(0xC6, uint8_t((words >> 8) & 0xFF));
    outportb(0xD6, dma_mode(rw));
    outportb(0xD4, 0x01); // unmask channel 5
}

// Loads the controller's Transfer Count and starts transfer information with
// DMA. The caller has armed the channel and judges the outcome itself.
void dma_xfer_data(uint8_t rw, uint16_t count) {
    if (parms.detail == 'y') cprintf(rw == 'w' ? "\nData Out ... " : "\nData In ... ");
    outportb(0x100, uint8_t(count & 0xFF));
    outportb(0x101, uint8_t(count >> 8));
    outportb(0x103, 0x90);
}
