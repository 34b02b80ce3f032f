// ===== DMA-fed command descriptor transfer =====
//
// A Read(6) or Write(6) whose command block the host DMA channel feeds to the
// controller during the selection, instead of the program loading the FIFO.
// Bytes 1-5 are a fixed pattern so that the far end can show the block
// arrived intact.
#include "initiator/steps.h"
#include "platform/console.h"
#include "platform/port.h"

// The Transfer Count of the command block and, with ATN, the identify byte,
// which goes in by hand ahead of the block the DMA feeds.
static void load_count_and_identify() {
    outportb(0x100, 6);
    outportb(0x101, 0);
    if (parms.atn == 'y') outportb(0x102, uint8_t(parms.msg_byte));
}

void DMA_CDB(uint8_t rw) {
    pause_flag = 1;
    static const uint8_t pattern[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    cdb[0] = rw == 'r' ? 0x08 : 0x0A;
    for (i = 0; i < 5; i++)
        cdb[i + 1] = pattern[i];

    // Six bytes, three words from an even address, memory to controller.
    initIBMdma(cdb, 6, 'w');
    if (parms.atn == 'y') {
        if (!send_selection("\n\nDMA Select with ATN ... ", load_count_and_identify, 0xC2)) return;
    } else if (!send_selection("\n\nDMA Select without ATN ... ", load_count_and_identify, 0xC1)) {
        return;
    }
    isr(rw == 'w' ? 14 : 15);
    while (!scsi_error && (status & 7) == 7) {
        // End the DMA command and empty the FIFO before the message byte.
        outportb(0x103, 0x80); // DMA no-operation
        outportb(0x103, 0x01); // flush FIFO
        Message_In(rw);
    }
    if (scsi_error) return;

    initIBMdma(dmabyte, int16_t(parms.blksize), rw);
    outportb(0x103, 0x01); // flush FIFO
    dma_xfer_data(rw, parms.blksize);
    isr(2);
    if (scsi_error) return;
    complete_command();
}
