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

    for (agreement_t &a : agreed)
        a = {0, parms.sync_period};
    agreement = agreed[parms.tid & 7];
    strcpy(synch_string, "Asynchronous");

    initV14();
    initIBMdma(dmabyte, int16_t(parms.blksize), 'w');
}

// Resets the controller and loads it from parms and the agreement in force:
// the reset chip command leaves both synchronous registers and Config 3 at
// their defaults, and a board must never move data in another mode or at
// another period than the one agreed, nor drop the burst mode the setup shows.
void initV14() {
    outportb(0x103, 0x02); // reset chip
    outportb(0x103, 0x00); // no-operation
    outportb(0x109, uint8_t(parms.clock));
    outportb(0x108, uint8_t(parms.mid | (parms.parity == 'y' ? 0x10 : 0x00)));
    outportb(0x104, uint8_t(parms.tid));
    outportb(0x105, uint8_t(parms.timeout));
    outportb(0x106, uint8_t(agreement.sync_period));
    outportb(0x107, uint8_t(agreement.sync_offset));
    write_burst_bits();
}

void write_burst_bits() {
    uint8_t config3 = inportb(0x10C);
    if (parms.burst == 'y')
        config3 |= 0x03;
    else
        config3 &= 0xFC;
    outportb(0x10C, config3);
}

void set_agreement(uint16_t period, uint16_t offset) {
    agreement.sync_period = period;
    agreement.sync_offset = offset;
    outportb(0x106, uint8_t(period)); // Synchronous Transfer Period
    outportb(0x107, uint8_t(offset)); // Synchronous Offset
    name_agreement();
}

void name_agreement() {
    agreed[parms.tid & 7] = agreement;
    // An offset of 0 is asynchronous, whatever the period.
    strcpy(synch_string, agreement.sync_offset ? "Synchronous " : "Asynchronous");
}

// Every agreement ends; the one in force is left for the caller to program.
static void end_every_agreement() {
    for (agreement_t &a : agreed)
        a.sync_offset = 0;
    agreement.sync_offset = 0;
    name_agreement();
}

void end_agreement() {
    end_every_agreement();
    set_agreement(agreement.sync_period, 0);
}

void end_agreement_with_tid() {
    set_agreement(agreement.sync_period, 0);
}

void use_agreement_with_tid() {
    const agreement_t a = agreed[parms.tid & 7];
    set_agreement(a.sync_period, a.sync_offset);
}

void reset_scsi_bus(int times) {
    for (int k = 0; k < times; k++)
        outportb(0x103, 0x03); // reset SCSI bus
    // initV14 programs the ended agreement.
    end_every_agreement();
    initV14();
}
