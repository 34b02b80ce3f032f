// The board's SCSI protocol controller, at I/O ports 0x100-0x10F.
//
//  port  read                          write
//  0x100 current transfer count, low   start transfer count, low
//  0x101 current transfer count, high  start transfer count, high
//  0x102 FIFO: next byte out           FIFO: byte in
//  0x103 command (last written)        command
//  0x104 status                        destination ID (bits 0-2)
//  0x105 interrupt (read clears it)    select/reselect time-out
//  0x106 sequence step (bits 0-2)      synchronous transfer period (clocks)
//  0x107 FIFO flags (bits 0-4: count)  synchronous offset (0 = asynchronous)
//  0x108 config 1                      config 1: own ID bits 0-2, parity check 0x10
//  0x109 -                             clock conversion factor
//  0x10B config 2                      config 2: 0x80 with config 3 0x04 = alignment
//  0x10C config 3                      config 3: 0x03 burst, 0x04 see above
//  0x10F -                             alignment byte (heads the next DMA read)
//
// The names below give each register, bit and command of that table.
//
// Interrupts: the chip presents one at a time. An event while one is pending
// (a reselection behind an unread disconnect, a bus service request, an
// illegal command, a FIFO overrun) is held with its own Sequence Step,
// phase and error bits, and presented once the Interrupt Register has been
// read. Only what the chip raises as one event shares one value (disconnect
// and function complete at the end of a terminate sequence, say). A reset of
// the chip drops what is held.
//
// DMA: every byte of a DMA transfer passes through the 16-byte FIFO. Data
// out sends the bytes already in the FIFO first, counted, then words from
// the channel; data in fills the FIFO from the bus and hands the channel
// whole words while it takes them, so that bytes it did not take (an
// unpaired last byte, a channel that stopped early) stay in the FIFO and
// show in the FIFO flags. A full FIFO that the channel does not empty stops
// the transfer.
//
// Timing: the time-out is 8192 x clock factor (0 counts as 8) x time-out
// register input clocks of 40 ns (25 MHz); 153 at factor 5 gives about 250 ms.
// Asynchronous bytes take ASYNC_BYTE_NS each, an interlocked REQ/ACK
// handshake. In a data phase with either end synchronous (sim/chip_sync.cpp)
// a synchronous target sends REQ pulses at its own period (a chip's: the
// period register's clocks, at least 4) up to its offset ahead of the ACKs
// it has seen; a synchronous initiator takes data-in bytes into its FIFO at
// their REQs and answers each REQ its command takes with an ACK pulse a
// set-up time after it, at most one per period of its own. More REQs
// unanswered than the initiator's offset overrun it: the REQ beyond is lost
// and the chip raises a gross error, as for a FIFO overrun, and stops its
// transfer. A target's period shorter than the initiator's is received as it
// comes. With one end asynchronous each end still acts on its own setting,
// and the data move at the pace of the interlocked side. Bus phases,
// selection, time-outs and reset take the standard's delays (sim/sim.h).
//
// Not modelled: the chip's interrupt line (the board does not use it),
// commands the program never issues, the target's automatic sequences beyond
// selection, wide transfers, differential mode, test registers, and the
// chip's internal timing below one REQ or ACK on the bus.
#pragma once
#include <cstdint>

#include "sim/bounded.h"

struct Sim;

// ----- Registers, as offsets from the base port 0x100 -----

enum : uint8_t {
    REG_COUNT_LO = 0x0,    // read: current transfer count, low; write: start count, low
    REG_COUNT_HI = 0x1,    // read: current transfer count, high; write: start count, high
    REG_FIFO = 0x2,        // read: next byte out of the FIFO; write: a byte into it
    REG_COMMAND = 0x3,     // read: the last command; write: starts a command
    REG_STATUS = 0x4,      // read: status (STAT_*)
    REG_DEST_ID = 0x4,     // write: SCSI ID to select or reselect (bits 0-2)
    REG_INTERRUPT = 0x5,   // read: interrupt (INT_*); the read ends the interrupt
    REG_TIMEOUT = 0x5,     // write: selection and reselection time-out
    REG_SEQ_STEP = 0x6,    // read: sequence step (SEQ_*, bits 0-2)
    REG_SYNC_PERIOD = 0x6, // write: synchronous transfer period, in clocks per byte
    REG_FIFO_FLAGS = 0x7,  // read: bytes in the FIFO (bits 0-4), sequence step (bits 5-7)
    REG_SYNC_OFFSET = 0x7, // write: synchronous offset, 0 = asynchronous (bits 0-4)
    REG_CONFIG1 = 0x8,     // read and write: own ID and parity checking (CFG1_*)
    REG_CLOCK_CONV = 0x9,  // write: clock conversion factor (bits 0-2, 0 counts as 8)
    REG_CONFIG2 = 0xB,     // read and write: CFG2_*
    REG_CONFIG3 = 0xC,     // read and write: CFG3_*
    REG_ALIGN = 0xF,       // write: alignment byte, heads the next DMA read
};

// Config bits.
enum : uint8_t {
    CFG1_ID_MASK = 0x07,      // own SCSI ID
    CFG1_PARITY_CHECK = 0x10, // flag bytes that arrive with wrong parity
    CFG2_ALIGN = 0x80,        // with CFG3_ALIGN: the alignment byte heads a DMA read
    CFG3_BURST = 0x03,        // DMA burst mode (bus timing only: not modelled)
    CFG3_ALIGN = 0x04,        // see CFG2_ALIGN
};

enum : uint8_t {
    FIFO_FLAGS_COUNT = 0x1F, // FIFO flags bits holding the number of bytes in the FIFO
    FIFO_SIZE = 16,          // bytes the FIFO holds
};

// ----- Status Register -----

enum : uint8_t {
    STAT_INT = 0x80,         // interrupt pending until the Interrupt Register is read
    STAT_GROSS_ERR = 0x40,   // protocol violation seen on the bus, or a FIFO overrun
    STAT_PARITY_ERR = 0x20,  // a byte arrived with wrong parity (with parity checking on)
    STAT_COUNT_ZERO = 0x10,  // the transfer counter has counted down to zero
    STAT_VALID_GROUP = 0x08, // target: the command received is of a group the chip accepts
    STAT_PHASE_MASK = 0x07,  // bus phase (PH_*), latched at the interrupt until it is read
};

// ----- Interrupt Register -----

enum : uint8_t {
    INT_RESET = 0x80,   // SCSI bus reset seen
    INT_ILLEGAL = 0x40, // a command the chip cannot run in its state
    INT_DISC = 0x20,    // disconnected: the bus went free, or a selection timed out
    INT_BS = 0x10,      // bus service: the target asks for the next phase
    INT_FC = 0x08,      // function complete
    INT_RESEL = 0x04,   // reselected (initiator side)
    INT_SEL_ATN = 0x02, // selected with ATN (target side)
    INT_SEL = 0x01,     // selected without ATN (target side)
};

// ----- Sequence Step: how far a selection or a target sequence got -----

enum : uint8_t {
    SEQ_NONE = 0,         // nothing to report
    SEQ_STOPPED_MSG = 1,  // select with ATN and stop: stopped after the identify message
    SEQ_MSG_OUT_ONLY = 2, // the target left message out without entering command phase
    SEQ_SELECTED = 2,     // target: selection and command received
    SEQ_SEQUENCE_END = 2, // target: terminate or disconnect sequence done
    SEQ_CMD_SHORT = 3,    // the target left command phase before every byte went
    SEQ_CMD_SENT = 4,     // selection complete, every command byte sent
};

// ----- Commands -----

enum : uint8_t {
    CMD_DMA = 0x80,  // flag: the command's data moves by DMA, counted by the transfer count
    CMD_CODE = 0x7F, // the command without the DMA flag

    // any role
    CMD_NOP = 0x00,        // no-operation (with CMD_DMA: loads the current count)
    CMD_FLUSH_FIFO = 0x01, // empties the FIFO
    CMD_RESET_CHIP = 0x02, // back to the power-on state, letting go of the bus
    CMD_RESET_BUS = 0x03,  // asserts RST on the bus

    // initiator
    CMD_TRANSFER_INFO = 0x10,     // moves bytes in the phase of the target's first REQ
    CMD_INIT_CMD_COMPLETE = 0x11, // takes the status byte and the message byte
    CMD_MSG_ACCEPTED = 0x12,      // releases ACK on a received message byte
    CMD_TRANSFER_PAD = 0x18,      // zeros out, or bytes in and thrown away, for the count
    CMD_SELECT = 0x41,            // select without ATN, command bytes from the FIFO
    CMD_SELECT_ATN = 0x42,        // select with ATN: one message byte, then the command
    CMD_SELECT_ATN_STOP = 0x43,   // select with ATN and stop after the first message byte
    CMD_ENABLE_SEL = 0x44,        // answer a selection (target) or reselection (initiator)

    // target
    CMD_SEND_MSG = 0x20,       // message in from the FIFO
    CMD_SEND_DATA = 0x22,      // data in from the FIFO or DMA
    CMD_DISCONNECT_SEQ = 0x23, // message in from the FIFO, then bus free
    CMD_TERMINATE_SEQ = 0x24,  // status then message in from the FIFO, then bus free
    CMD_DISCONNECT = 0x27,     // releases the bus at once
    CMD_RECEIVE_MSG = 0x28,    // message out into the FIFO while ATN is up
    CMD_RECEIVE_DATA = 0x2A,   // data out by DMA
    CMD_RESELECT = 0x40,       // reselect the destination ID, identify from the FIFO
};

constexpr uint32_t ASYNC_BYTE_NS = 200; // one asynchronous REQ/ACK handshake

// What the chip is busy with; CA_NONE when it waits for a command.
enum : uint8_t {
    CA_NONE = 0,
    // initiator
    CA_SELECT,     // select, command bytes follow
    CA_XFER,       // transfer information (or pad) in progress
    CA_XFER_DONE,  // transfer finished: the next REQ or bus free interrupts
    CA_ICC,        // initiator command complete: status, then message
    CA_WAIT_EVENT, // message accepted: the next REQ or bus free interrupts
    // target
    CA_T_SELECTED, // being selected: message out and command bytes
    CA_T_SEND,     // send data / send message / sequences: FIFO or DMA to the bus
    CA_T_RECV,     // receive data / receive message
    CA_T_RESELECT, // reselect: identify message from the FIFO
};

// Stages of the activities that have several (Chip::act_stage).
enum : uint8_t {
    // CA_SELECT
    SEL_STAGE_START = 0,    // connected, nothing sent yet
    SEL_STAGE_MSG_SENT = 1, // the message-out byte went
    SEL_STAGE_COMMAND = 2,  // command bytes are going
    // CA_XFER
    XFER_STAGE_PLAIN = 0,      // a transfer the program started
    XFER_STAGE_RESELECTED = 1, // the identify message-in byte of a reselection
    // CA_ICC
    ICC_STAGE_STATUS = 0,  // waits for the status byte
    ICC_STAGE_MESSAGE = 1, // status taken, waits for the message byte
    // CA_T_SELECTED
    TSEL_STAGE_MSG_OUT = 0, // receives the identify message
    TSEL_STAGE_COMMAND = 1, // receives the command block
    TSEL_STAGE_STOPPED = 2, // stopped in message out: the initiator holds ATN
};

enum : uint8_t { ROLE_NONE = 0, ROLE_INIT = 1, ROLE_TARG = 2 };

// An interrupt held while another is pending, presented when the Interrupt
// Register has been read.
struct HeldInt {
    uint8_t bits;  // Interrupt Register (INT_*)
    uint8_t seq;   // Sequence Step (SEQ_*)
    uint8_t phase; // bus phase shown in the Status Register
    uint8_t errs;  // STAT_GROSS_ERR, STAT_PARITY_ERR, STAT_VALID_GROUP with it
};
constexpr int HELD_INTS = 4; // events the chip holds behind a pending interrupt

struct Chip {
    // ----- registers -----
    Bounded<uint8_t, FIFO_SIZE> fifo; // FIFO cells, a ring
    uint8_t fifo_head;                // cell of the next byte out
    uint8_t fifo_n;                   // bytes in the FIFO, 0-16
    uint16_t start_count;             // start transfer count, written through REG_COUNT_LO/HI
    uint16_t counter;                 // current transfer count: loaded by every DMA command
    uint8_t cz;                       // count zero: the counter has counted down to 0
    uint8_t cfg1;                     // config 1: own ID, parity checking (CFG1_*)
    uint8_t cfg2;                     // config 2 (CFG2_*)
    uint8_t cfg3;                     // config 3 (CFG3_*)
    uint8_t clock_conv;               // clock conversion factor (0 counts as 8)
    uint8_t timeout_reg;              // selection time-out, in units of 8192 x factor clocks
    uint8_t dest_id;                  // SCSI ID to select or reselect
    uint8_t sync_period;              // synchronous period, clocks of 40 ns per byte
    uint8_t sync_offset;              // synchronous offset; 0 asynchronous
    uint8_t align_byte;               // alignment byte written through REG_ALIGN
    uint8_t align_loaded;             // align_byte waits for the next DMA command
    uint8_t cmd_reg;                  // last command, read back at REG_COMMAND

    // ----- interrupt state -----
    uint8_t int_pending;              // STAT_INT: set until the Interrupt Register is read
    uint8_t int_reg;                  // Interrupt Register bits (INT_*)
    uint8_t seq_step;                 // Sequence Step of the pending interrupt (SEQ_*)
    uint8_t latched_phase;            // bus phase at the interrupt, shown in the status until read
    uint8_t parity_err;               // STAT_PARITY_ERR, cleared by the interrupt read
    uint8_t gross_err;                // STAT_GROSS_ERR, cleared by the interrupt read
    uint8_t vgc;                      // STAT_VALID_GROUP, cleared by the interrupt read
    Bounded<HeldInt, HELD_INTS> held; // events waiting behind the pending interrupt, oldest first
    uint8_t held_n;                   // how many

    // ----- connection and command in progress -----
    uint8_t role;          // ROLE_NONE, ROLE_INIT, ROLE_TARG
    uint8_t sel_enabled;   // answers a selection (target) or reselection (initiator)
    uint8_t act;           // CA_*
    uint8_t act_cmd;       // the command that started act
    uint8_t act_dma;       // the command moves data by DMA
    uint8_t act_phase;     // the phase the transfer runs in
    uint8_t act_stage;     // step within a multi-part command (*_STAGE_*)
    uint8_t act_count;     // bytes moved in the current stage
    uint8_t cmd_len;       // command bytes expected (target selection)
    uint8_t sel_atn;       // the selection asserted ATN
    uint8_t sel_group_ok;  // the command received is of a group the chip accepts
    uint8_t pending_sel;   // a select/reselect waits for the bus or an answer
    uint64_t sel_deadline; // real time at which a waited-for answer times out, 0 none
    uint8_t align_active;  // this DMA read started with the alignment byte

    // ----- injected faults -----
    uint8_t fault_fifo_bit;    // bits forced to 1 in bytes read from the FIFO
    uint16_t fault_count_mask; // counter bits stuck at 0 when read
};

void chip_reset(Chip &c);
uint8_t chip_read(Sim &s, int slot, uint8_t reg);
void chip_write(Sim &s, int slot, uint8_t reg, uint8_t value);
// chip_read of the Status Register, the register a program polls.
uint8_t chip_read_status(Sim &s, int slot);

// What a read of a register would return, without its side effects and
// without running the bus: for a board that cannot get the hardware lock.
uint8_t chip_peek(const Sim &s, int slot, uint8_t reg);

// The Status Register as seen without the hardware lock while no interrupt
// is pending (fields read one by one, each whole).
uint8_t chip_status_relaxed(const Sim &s, int slot);

// Selection time-out of a chip, in nanoseconds.
inline uint64_t chip_timeout_ns(const Chip &c) {
    uint64_t factor = c.clock_conv ? c.clock_conv : 8;
    return 8192ull * factor * c.timeout_reg * 40;
}

// ----- Bus engine hooks (sim/bus.cpp calls these) -----

// Initiator side: reacts to REQ, phase changes and bus free. Returns progress.
bool chip_init_step(Sim &s, int slot);
// Target side: drives the next REQ, phase or disconnect. Returns progress.
bool chip_targ_step(Sim &s, int slot);
// The initiator completed the byte of the current REQ.
void chip_targ_byte(Sim &s, int slot, uint8_t byte, bool parity_bad);
// Selection and reselection.
// Enabled for selection or reselection (CMD_ENABLE_SEL) and free to answer one.
bool chip_answers(const Chip &c);
void chip_selected(Sim &s, int slot, int by, bool atn);
void chip_reselected(Sim &s, int slot, int by);
void chip_select_done(Sim &s, int slot); // our selection was answered
void chip_select_failed(Sim &s, int slot, bool doubled);
// The bus went free or was reset under the chip.
void chip_bus_free(Sim &s, int slot);
void chip_bus_reset(Sim &s, int slot);
// The chip's synchronous setting as a device on the bus.
inline uint8_t chip_offset(const Chip &c) {
    return c.sync_offset & 0x1F;
}
