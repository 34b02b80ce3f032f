// Start-up of the board test program: the test parameter defaults and the
// programming of the controller from them.
#include <cstring>
#include "hw/v14.h"
#include "platform/port.h"

// Sets the defaults, programs the controller and arms the host DMA channel
// for the default block, so the main menu shows the buffer's address from
// its first drawing on. The SCSI bus is left alone.
void init() {
    dmabyte = far_cast<uint8_t>(dma_buf);

    parms.atn = 'n';
    parms.msg_byte = 0x80;
    parms.blksize = 512;
    parms.tid = 2;
    parms.timeout = 153;
    parms.sync_period = 5;
    parms.sync_offset = 0;
    parms.mid = 6;
    parms.clock = 5;
    parms.parity = 'y';
    parms.burst = 'n';
    parms.detail = 'y';

    strcpy(synch_string, "Asynchronous");

    initV14();
    initIBMdma(dmabyte, int16_t(parms.blksize), 'w');
}

// Resets the controller and loads it from parms. The synchronous period and
// the Config 2/3 registers keep what the reset leaves in them; only the setup
// menu and the negotiation write those.
void initV14() {
    outportb(0x103, 0x02); // reset chip
    outportb(0x103, 0x00); // no-operation
    outportb(0x109, uint8_t(parms.clock));
    outportb(0x108, uint8_t(parms.mid | (parms.parity == 'y' ? 0x10 : 0x00)));
    outportb(0x104, uint8_t(parms.tid));
    outportb(0x105, uint8_t(parms.timeout));
    outportb(0x107, uint8_t(parms.sync_offset));
}
