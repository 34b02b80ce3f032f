// Target command handlers. The emulated device holds one block: the first
// parms.blksize bytes of the data buffer. Each handler leaves the controller
// ready for the status phase that target_mode runs afterwards.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"

// Fixed-format sense data: current error, illegal request, information
// 00 00 41 FF, no additional bytes. The same for every Request Sense.
static const uint8_t sense_data[8] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};

void Ttest_ready() {
    cprintf("\nTest Unit Ready");
    outportb(0x103, 0x01); // flush FIFO
    statbyte = 0x00;
}

void Trqsense() {
    // The check of the data phase below traces "complete": on a line of its
    // own, after the selection's trace.
    if (parms.detail == 'y') cprintf("\nRequest Sense Data In ... ");
    outportb(0x103, 0x01); // flush FIFO
    for (uint8_t b : sense_data)
        outportb(0x102, b); // FIFO: the sense data
    outportb(0x103, 0x22);  // send data, from the FIFO
    isr(52);                // the data-in phase must complete
    statbyte = 0x00;        // target_mode looks at scsi_error
}

// Sends save data pointers and disconnect, frees the bus and reselects the
// initiator (the ID in the destination ID register) with identify 0x80.
void dis_resel() {
    if (parms.detail == 'y')
        cprintf("\nMessage In: Save Data pointers and Disconnect Message ... ");
    outportb(0x103, 0x01); // flush FIFO
    outportb(0x102, 0x02); // FIFO: save data pointers
    outportb(0x102, 0x04); // FIFO: disconnect
    outportb(0x103, 0x23); // disconnect sequence
    isr(54);
    if (scsi_error) return;

    if (parms.detail == 'y') cprintf("\n\nReSelect ... ");
    outportb(0x102, 0x80); // FIFO: identify
    outportb(0x103, 0x40); // reselect
    isr(56);
}

// The data phase shared by Write and Read: the block moves by DMA between the
// start of the data buffer and the initiator. dma_dir is the host channel's
// direction, command the controller's DMA data command.
static void target_data_phase(const char *trace, uint8_t dma_dir, uint8_t command) {
    if (cdb[1] & 0x40) { // the identify message grants disconnection
        dis_resel();
        if (scsi_error) return;
    }
    if (parms.detail == 'y') cprintf("%s", trace);
    initIBMdma(dmabyte, int16_t(parms.blksize), dma_dir);
    outportb(0x103, 0x01);                          // flush FIFO
    outportb(0x100, uint8_t(parms.blksize & 0xFF)); // Transfer Count low
    outportb(0x101, uint8_t(parms.blksize >> 8));   // Transfer Count high
    outportb(0x103, 0x00);                          // no-operation
    outportb(0x103, command);                       // send or receive data, with DMA
    isr(53);
    statbyte = scsi_error ? 0x02 : 0x00;
}

void Twrite() {
    target_data_phase("\nData Out ... ", 'r', 0xAA);
}

void Tread() {
    target_data_phase("\nData In ... ", 'w', 0xA2);
}
