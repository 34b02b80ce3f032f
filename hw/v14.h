// The board test program's shared vocabulary: the test parameters, the
// globals through which its procedures pass results, and every procedure.
// The program is plain procedures over these globals; nothing is allocated.
// The names are the program's own: those of its modules, globals and procedures.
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

// The synchronous agreement in force: what the controller's two synchronous
// registers hold, and so how this board moves data. parms.sync_offset and
// parms.sync_period are what the operator asks for (the setup menu, the
// negotiation's request); an accepted negotiation sets both. An agreement
// holds until the next bus reset: every reset the program issues or sees
// makes it asynchronous, while parms keeps the values to ask for again.
// An agreement is made between two devices: the board keeps the one made
// with each other SCSI ID, and the one in force is that with parms.tid (the
// target it selects, or the initiator that target mode serves).
struct agreement_t {
    uint16_t sync_offset; // Synchronous Offset register; 0 asynchronous
    uint16_t sync_period; // Synchronous Transfer Period register (x 40 ns)
};
extern agreement_t agreement;
extern agreement_t agreed[8]; // the agreement made with each SCSI ID

extern far_ptr<uint16_t> dma_buf; // the 4096-byte data buffer, 2048 words, even address
extern far_ptr<uint8_t> dmabyte;  // byte pointer to dma_buf, set by init
extern far_ptr<uint8_t> cdb;      // 16-byte command descriptor block (read by DMA too)
extern char synch_string[13];     // the agreement: "Asynchronous" or "Synchronous "

extern uint32_t seg, off, abs_adrs; // last buffer handed to the DMA channel
extern uint8_t lsB, mdB, msB;       // its word address low/high byte and page

// Block sizes the setup menu takes. Data moves over a 16-bit DMA channel, so
// a block is a whole number of words: an odd size would leave its last byte
// in the FIFO. The odd-byte transfer uses buffer index blksize, which must lie
// within the 4096-byte buffer. Its DMA middle of blksize - 2 bytes is the
// start count that the negotiation's padded Test Unit Ready runs on next,
// which must outlast the six command bytes.
constexpr uint16_t BLKSIZE_MAX = 4094;
constexpr uint16_t BLKSIZE_MIN = 10;

// Sets parms to the defaults, programs the controller, arms DMA for one block.
void init();
// Resets the controller and loads IDs, clock, parity and time-out from parms, the
// synchronous period and offset from the agreement, and the DMA burst bits.
void initV14();
// Puts an agreement with parms.tid in force: both synchronous registers and
// synch_string.
void set_agreement(uint16_t period, uint16_t offset);
// synch_string for the agreement in force; keeps it as the one with parms.tid.
void name_agreement();
// A bus reset ends every agreement: asynchronous from now on (registers written).
void end_agreement();
// The agreement with parms.tid alone ends (a refused or rejected request).
void end_agreement_with_tid();
// Puts the agreement made with parms.tid in force (parms.tid changed).
void use_agreement_with_tid();
// Resets the SCSI bus `times` times in a row, which ends the agreement, and
// reprograms the controller.
void reset_scsi_bus(int times);
// Config 3's DMA burst bits from parms.burst.
void write_burst_bits();
// Physical address of ptr into abs_adrs and the channel's lsB, mdB, msB (even).
void calc_abs_adrs(far_ptr<uint8_t> ptr);
// Arms DMA channel 5 at start_addrs for numbytes; rw 'w' memory to board, 'r' back.
void initIBMdma(far_ptr<uint8_t> start_addrs, int16_t numbytes, uint8_t rw);
// Loads the Transfer Count with count and starts transfer information with DMA.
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

// Waits for step `phase` to end, judges the registers; a mismatch dumps them, sets scsi_error.
void isr(int16_t phase);
// The rest of isr's snapshot (FIFO Flags, Transfer Count) after the caller
// read status, seq and intstat itself, judged as isr(phase) judges it.
void judge_snapshot(int16_t phase);
// Before a command's first selection: a bus reset held from while the board
// sat idle is reported and cleared (true: the command runs); any other
// interrupt held then fails the command (false, scsi_error set).
bool bus_idle_check();

// ===== Initiator sequences (initiator/) =====

extern uint8_t SDTR_out[16]; // outgoing synchronous data transfer request
extern uint8_t SDTR_in[16];  // incoming message bytes
extern uint8_t cmd_error;    // the SCSI command menu got an unsupported code
extern int16_t scsicmd;      // operation code typed in the SCSI command menu

// Loads the FIFO with identify (with ATN) and cdb_len command bytes; starts
// selection. False: the command failed before it (see send_selection).
bool select(uint16_t cdb_len);
// Prints a selection's trace line, sets the selection up with `load` and
// writes `command`. An interrupt that the controller raises meanwhile is
// judged as the check before a command judges it (bus_idle_check): a bus
// reset is reported and the selection set up again after it; any other
// interrupt fails the command before its selection (false, scsi_error set).
bool send_selection(const char *trace_line, void (*load)(), uint8_t command);
// Starts initiator command complete: status and message bytes into the empty FIFO.
void cmdcomp();
// Accepts the message byte; the target then frees the bus.
void message();
// Test Unit Ready: selection and command, status and message, disconnect.
void tur();
// A command of cdb_len bytes moving data_len bytes by DMA (rw 'w' out, else in), to bus free.
void data_driver(uint8_t rw, uint16_t cdb_len, int16_t data_len);
// Takes one message-in byte and acts on it; rw is the data direction ahead.
void Message_In(uint8_t rw);
// Request Sense into the buffer, the additional bytes fetched when there are any.
void rqsense(uint16_t cdb_len);
// Read(6) (rw 'r') or Write(6) of one parms.blksize block at logical block 256.
void EXSCSI(uint8_t rw);
// Read(6) or Write(6) whose command block DMA feeds to the controller at selection.
void DMA_CDB(uint8_t rw);
// Read or write of the block at buffer offset 1: end bytes by hand, the middle by DMA.
void odd_byte(uint8_t rw, int16_t cdb_len);
// Negotiates synchronous transfer (period in ns, offset 0 asynchronous), sets the registers.
void sync_nego(int16_t period, int16_t offset);
// The SCSI command menu: reads an operation code and runs that command once.
void scsi_menu();

// ===== Target emulation (target/) =====

extern uint32_t iocount; // target commands served since the program started

// Answers as a SCSI device until a key: each command served, its status sent, counted.
void target_mode();
// Target: Test Unit Ready, good status.
void Ttest_ready();
// Target: sends the fixed sense data in data-in phase.
void Trqsense();
// Target: Write, the block from the initiator into the buffer by DMA.
void Twrite();
// Target: Read, the block from the buffer to the initiator by DMA.
void Tread();
// Target: save data pointers and disconnect, then reselect the initiator.
void dis_resel();
// Target: takes a synchronous transfer request, sets the registers, answers it.
void serv_ATN();

// ===== Operator console (console/) =====

extern uint8_t cmd;           // the main menu key just typed
extern uint8_t looprw;        // 'r' or 'w' for the c, l and o commands
extern uint8_t setup_cmd;     // the setup menu key just typed
extern int16_t page, pagemax; // buffer dump pages shown and to show
extern uint8_t test_error;    // a test found a fault

// The setup menu: shows parms and changes one item a key until q.
void setup();
// Fills the block: pattern 'i' incrementing, 'd' decrementing from start, 'j' 0C 0D.
void fillbuff(uint8_t pattern, int16_t start);
// Shows the block in pages of 256 bytes.
void dumpbuf();
// Compares the block with an incrementing pattern from start; sets test_error.
void check_buf(int16_t start);
// Self-test: bytes through the FIFO, its flags checked before each one is taken.
void FIFO_Test();
// Self-test: every non-zero Transfer Count loaded and read back.
void x_count_test();
// The self-tests' names in the run's reports, and what each one's own check
// finds when it fails.
inline constexpr char FIFO_TEST_NAME[] = "FIFO test";
inline constexpr char FIFO_TEST_CHECK[] = "FIFO bytes or flags not as written";
inline constexpr char X_COUNT_TEST_NAME[] = "transfer counter test";
inline constexpr char X_COUNT_TEST_CHECK[] = "count not read back as loaded";

// ===== Automatic test (autotest/) =====

// The automatic test: passes of every test, ATN on and off in turn, until one fails.
void test_driver();
// Negotiates asynchronous transfer, writes a block, reads it back and compares.
void asynch_test();
// Writes, reads back and compares at each synchronous period and offset in turn.
void synch_test();
// Write and read back with the command block fed by DMA, then compare.
void dma_cdb_test();
// Odd-byte write and read back, then compare.
void odd_test();
