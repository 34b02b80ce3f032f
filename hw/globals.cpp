// The program's shared globals, one section per subsystem. They live for the
// whole run; the procedures that use them say what each call leaves in them.
#include "hw/v14.h"

// ----- Board hardware access -----
parms_t parms;
agreement_t agreement;
agreement_t agreed[8];
far_ptr<uint16_t> dma_buf = {REAL_DATA_SEG, REAL_DMA_BUF_OFF};
far_ptr<uint8_t> dmabyte;
far_ptr<uint8_t> cdb = {REAL_DATA_SEG, REAL_CDB_OFF};
char synch_string[13];
uint32_t seg, off, abs_adrs;
uint8_t lsB, mdB, msB;

// ----- Completion checking -----
uint16_t status, seq, intstat, fifo_flags, x_count;
uint8_t scsi_error;
uint8_t pause_flag;
uint16_t statbyte;
uint16_t msg;
int16_t temp1, temp2;
uint8_t temp;
int16_t i, j;

// ----- Initiator sequences -----
uint8_t SDTR_out[16];
uint8_t SDTR_in[16];
uint8_t cmd_error;
int16_t scsicmd;

// ----- Target emulation -----
uint32_t iocount;

// ----- Operator console -----
uint8_t cmd;
uint8_t looprw;
uint8_t setup_cmd;
int16_t page, pagemax;
uint8_t test_error;
