// ===== Data transfer driver with disconnect and reselection =====
//
// One initiator command with a DMA data phase. A target allowed to
// disconnect by the identify message sends Save Data Pointers and Disconnect
// after the command, frees the bus, reselects us and goes straight to the
// data phase; Message_In takes those messages one at a time.
#include "initiator/steps.h"
#include <cstdio>

#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

// rw 'w' moves data_len bytes from the buffer to the target; any other value
// moves them from the target into the buffer.
void data_driver(uint8_t rw, uint16_t cdb_len, int16_t data_len) {
    pause_flag = 1;
    // The channel is armed before selecting and stays armed across a
    // disconnection; the controller's count is loaded when the data starts.
    initIBMdma(dmabyte, data_len, rw);
    if (!select(cdb_len)) return;
    isr(rw == 'w' ? 0 : 1);
    while (!scsi_error && (status & 7) == 7)
        Message_In(rw);
    if (scsi_error) return;
    dma_xfer_data(rw, uint16_t(data_len));
    isr(2);
    if (scsi_error) return;
    complete_command();
}

// Receives one message byte while the target is in message-in phase and acts
// on it. rw is the direction of the data phase the caller is heading for.
void Message_In(uint8_t rw) {
    if (tracing()) cprintf("\nMessage In ... ");
    outportb(0x103, 0x10); // transfer information: one byte into the FIFO
    isr(8);                // leaves the byte in temp1
    if (scsi_error) return;

    if (temp1 == 0x02) {
        // Save Data Pointers. Nothing to save: the whole data phase is still
        // ahead and the DMA channel stays programmed.
        if (tracing()) {
            cprintf(" ... Save Data Pointers");
            cprintf("\nclear ACK ...");
        }
        outportb(0x103, 0x12); // message accepted
        isr(9);
        return;
    }
    if (temp1 == 0x04) {
        if (tracing()) cprintf(" ... Disconnect Message");
        outportb(0x103, 0x12); // message accepted; the target frees the bus
        isr(4);
        if (scsi_error) return;
        outportb(0x103, 0x44); // enable selection/reselection
        isr(10);               // reselected; accepts the identify message
        if (scsi_error) return;
        isr(rw == 'w' ? 12 : 11); // the target asks for the data phase
        return;
    }
    // Anything else is left unaccepted; the main loop resets the bus.
    cprintf(" ... received unsupported message = %02X hex", temp1);
    scsi_error = 1;
    char why[48];
    snprintf(why, sizeof why, "received unsupported message = %02X hex", unsigned(temp1 & 0xFF));
    outcome_check_failed(why);
}

// Request Sense: the first transfer takes the eight bytes of the fixed part;
// if the target has more, the phase checker fetches the rest itself.
void rqsense(uint16_t cdb_len) {
    pause_flag = 1;
    if (!select(cdb_len)) return;
    isr(1);
    if (scsi_error) return;
    initIBMdma(dmabyte, 256, 'r');
    dma_xfer_data('r', 8);
    isr(6);
    if (scsi_error) return;
    complete_command();
    // The reports show the sense data read: the fixed part and the
    // additional bytes that byte 7 announced.
    if (scsi_error) return;
    uint8_t sense[8 + 255];
    unsigned n = 8u + dmabyte[7];
    for (unsigned k = 0; k < n; k++)
        sense[k] = dmabyte[uint16_t(k)];
    outcome_sense_data(sense, n);
}

// Read(6) or Write(6) of one block of parms.blksize bytes at logical block 256.
void EXSCSI(uint8_t rw) {
    if (rw == 'w') cdb[0] = 0x0A;
    if (rw == 'r') cdb[0] = 0x08;
    static const uint8_t rest[5] = {0x00, 0x01, 0x00, 0x01, 0x00};
    for (i = 0; i < 5; i++)
        cdb[i + 1] = rest[i];
    data_driver(rw, 6, int16_t(parms.blksize));
}
