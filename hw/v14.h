// The board test program's shared vocabulary: the test parameters, the
// globals through which its procedures pass results, and every procedure.
// The program is plain procedures over these globals; nothing is allocated.
#pragma once
#include <cstdint>
#include "platform/realmem.h"

// ===== Board hardware access (hw/) =====

struct parms_t {
    uint16_t tid;         // SCSI ID of the target selected as initiator, 0-7
    uint16_t mid;         // the board's own SCSI ID, into Config 1
    uint16_t atn;         // 'y': select with ATN and send the identify message
    uint16_t msg_byte;    // identify message sent after selection with ATN
    uint16_t sync_offset; // synchronous offset; 0 means asynchronous
    uint16_t sync_period; // Synchronous Transfer Period register value (x 40 ns)
    uint16_t blksize;     // bytes of every transfer, fill, dump and compare
    uint16_t timeout;     // Timeout register value
    uint16_t parity;      // 'y' turns parity checking on
    uint16_t clock;       // clock conversion register value
    uint16_t burst;       // 'y' turns DMA burst (demand) mode on
    uint16_t detail;      // 'y' prints the trace message of each step
};
extern parms_t parms; // the test parameters, defaults set by init

extern far_ptr<uint16_t> dma_buf; // the 4096-byte data buffer, 2048 words, even address
extern far_ptr<uint8_t> dmabyte;  // byte pointer to dma_buf, set by init
extern far_ptr<uint8_t> cdb;      // 16-byte command descriptor block (read by DMA too)
extern char synch_string[13];     // "Asynchronous" or "Synchronous "

extern uint32_t seg, off, abs_adrs; // last buffer handed to the DMA channel
extern uint8_t lsB, mdB, msB;       // its word address low/high byte and page

// Largest block size the setup menu takes: the buffer's size.
constexpr uint16_t BLKSIZE_MAX = 4096;
// Smallest: the negotiation's padded Test Unit Ready needs a left count above 6.
constexpr uint16_t BLKSIZE_MIN = 8;

void init();
void initV14();
void calc_abs_adrs(far_ptr<uint8_t> ptr);
void initIBMdma(far_ptr<uint8_t> start_addrs, int16_t numbytes, uint8_t rw);
void dma_xfer_data(uint8_t rw, uint16_t count);

// ===== Completion checking (check/) =====

extern uint16_t status, seq, intstat, fifo_flags, x_count; // register snapshot
extern uint8_t scsi_error;                                 // a bus sequence failed
extern uint8_t pause_flag;                                 // main waits for a key before redrawing
extern uint16_t statbyte;    // status byte judged by phase 3; as target, the status sent
extern uint16_t msg;         // message byte judged by phase 3
extern int16_t temp1, temp2; // step results handed to a sequence, scratch values
extern uint8_t temp;         // the last key read, or the character after a number
extern int16_t i, j;         // global loop indices shared by many procedures

void isr(int16_t phase);

// ===== Initiator sequences (initiator/) =====

extern uint8_t SDTR_out[16]; // outgoing synchronous data transfer request
extern uint8_t SDTR_in[16];  // incoming message bytes
extern uint8_t cmd_error;    // the SCSI command menu got an unsupported code
extern int16_t scsicmd;      // operation code typed in the SCSI command menu

void select(uint16_t cdb_len);
void cmdcomp();
void message();
void tur();
void data_driver(uint8_t rw, uint16_t cdb_len, int16_t data_len);
void Message_In(uint8_t rw);
void rqsense(uint16_t cdb_len);
void EXSCSI(uint8_t rw);
void DMA_CDB(uint8_t rw);
void odd_byte(uint8_t rw, int16_t cdb_len);
void sync_nego(int16_t period, int16_t offset);
void scsi_menu();

// ===== Target emulation (target/) =====

extern uint32_t iocount; // target commands served since the program started

void target_mode();
void Ttest_ready();
void Trqsense();
void Twrite();
void Tread();
void dis_resel();
void serv_ATN();

// ===== Operator console (console/) =====

extern uint8_t cmd;           // the main menu key just typed
extern uint8_t looprw;        // 'r' or 'w' for the c, l and o commands
extern uint8_t setup_cmd;     // the setup menu key just typed
extern int16_t page, pagemax; // buffer dump pages shown and to show
extern uint8_t test_error;    // a test found a fault

void setup();
void fillbuff(uint8_t pattern, int16_t start);
void dumpbuf();
void check_buf(int16_t start);
void FIFO_Test();
void x_count_test();

// ===== Automatic test (autotest/) =====

void test_driver();
void asynch_test();
void synch_test();
void dma_cdb_test();
void odd_test();
