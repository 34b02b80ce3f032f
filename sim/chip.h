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
// Status: 0x80 interrupt pending, 0x40 gross error (protocol violation seen
// on the bus), 0x20 parity error, 0x10 count zero, 0x08 valid command group
// (target, after selection), 0x07 bus phase (latched at the interrupt until
// the interrupt register is read).
// Interrupt: 0x80 bus reset, 0x40 illegal command (one the chip cannot run
// in its state), 0x20 disconnected, 0x10 bus service, 0x08 function
// complete, 0x04 reselected, 0x02 selected with ATN, 0x01 selected.
// Sequence step (bits 0-2): how far a selection got (4 = command sent, 3 =
// command cut short, 2 = message out only, 1 = stopped after the identify
// message) and 2 after a target's terminate or disconnect sequence.
//
// Commands (0x80 = use DMA for the data): 00 nop, 01 flush FIFO, 02 reset
// chip, 03 reset bus; initiator 10 transfer information, 18 transfer pad,
// 11 initiator command complete, 12 message accepted, 41 select, 42 select
// with ATN, 43 select with ATN and stop, 44 enable selection/reselection;
// target 20 send message, 22 send data, 23 disconnect sequence, 24
// terminate sequence, 27 disconnect, 28 receive message, 2A receive data,
// 40 reselect.
//
// Timing: the time-out is 8192 x clock factor (0 counts as 8) x time-out
// register input clocks of 40 ns (25 MHz); 153 at factor 5 gives about 250 ms.
// Synchronous data moves at the period register's clocks per byte, the offset
// bounding the REQs outstanding; asynchronous bytes take ASYNC_BYTE_NS.
//
// Not modelled: the chip's interrupt line (the board does not use it),
// commands the program never issues, the target's automatic sequences beyond
// selection, wide transfers, differential mode, test registers, and the
// chip's internal timing below one byte on the bus.
#pragma once
#include <cstdint>

struct Sim;

constexpr uint32_t ASYNC_BYTE_NS = 200; // one asynchronous REQ/ACK handshake
constexpr uint32_t SELECT_NS = 2000;    // arbitration and selection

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

enum : uint8_t { ROLE_NONE = 0, ROLE_INIT = 1, ROLE_TARG = 2 };

struct Chip {
    // registers
    uint8_t fifo[16];
    uint8_t fifo_head, fifo_n;
    uint16_t start_count; // written through 0x100/0x101
    uint16_t counter;     // current count
    uint8_t cz;           // count zero
    uint8_t cfg1, cfg2, cfg3, clock_conv, timeout_reg, dest_id, sync_period, sync_offset;
    uint8_t align_byte, align_loaded;
    uint8_t cmd_reg; // last command, read back at 0x103

    // interrupt state
    uint8_t int_pending, int_reg, seq_step;
    uint8_t latched_phase;
    uint8_t parity_err, gross_err, vgc;

    // connection and command in progress
    uint8_t role;                   // ROLE_NONE, ROLE_INIT, ROLE_TARG
    uint8_t sel_enabled;            // answers a selection (target) or reselection (initiator)
    uint8_t act;                    // CA_*
    uint8_t act_cmd;                // the command that started act
    uint8_t act_dma;                // the command moves data by DMA
    uint8_t act_phase;              // the phase the transfer runs in
    uint8_t act_stage;              // step within a multi-part command
    uint8_t act_count;              // bytes moved in the current stage
    uint8_t cmd_len;                // command bytes expected (target selection)
    uint8_t sel_atn;                // the selection asserted ATN
    uint8_t pending_sel;            // a select/reselect waits for the bus or an answer
    uint64_t sel_deadline;          // real time at which a waited-for answer times out, 0 none
    uint8_t word_hi, word_hi_valid; // second byte of a DMA word being sent
    uint8_t align_active;           // this DMA read started with the alignment byte

    // injected faults
    uint8_t fault_fifo_bit;    // bits forced to 1 in bytes read from the FIFO
    uint16_t fault_count_mask; // counter bits stuck at 0 when read
};

void chip_reset(Chip &c);
uint8_t chip_read(Sim &s, int slot, uint8_t reg);
void chip_write(Sim &s, int slot, uint8_t reg, uint8_t value);

// The Status Register as seen without the hardware lock while no interrupt
// is pending (fields read one by one, each whole).
uint8_t chip_status_relaxed(const Sim &s, int slot);

// Selection time-out of a chip, in nanoseconds.
uint64_t chip_timeout_ns(const Chip &c);

// ----- Bus engine hooks (sim/bus.cpp calls these) -----

// Initiator side: reacts to REQ, phase changes and bus free. Returns progress.
bool chip_init_step(Sim &s, int slot);
// Target side: drives the next REQ, phase or disconnect. Returns progress.
bool chip_targ_step(Sim &s, int slot);
// The initiator completed the byte of the current REQ.
void chip_targ_byte(Sim &s, int slot, uint8_t byte, bool parity_bad);
// Selection and reselection.
// Enabled for selection or reselection (0x44) and free to answer one.
bool chip_answers(const Chip &c);
void chip_selected(Sim &s, int slot, int by, bool atn);
void chip_reselected(Sim &s, int slot, int by);
void chip_select_done(Sim &s, int slot); // our selection was answered
void chip_select_failed(Sim &s, int slot, bool doubled);
// The bus went free or was reset under the chip.
void chip_bus_free(Sim &s, int slot);
void chip_bus_reset(Sim &s, int slot);
// The chip's synchronous setting as a device on the bus.
uint8_t chip_offset(const Chip &c);
