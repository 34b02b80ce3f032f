// The built-in peer: a SCSI target device on the simulated bus, standing in
// for the second board that the test program works with.
//
// It serves Test Unit Ready, Request Sense (18 bytes of fixed-format sense
// data), Read(6)/(10) and Write(6)/(10). Like the board in target mode that
// it stands for, every Read or Write moves exactly one block of the peer's
// own block size, whatever transfer length the command names (with the
// transfer-length fault it moves as many as the command asks, as a disk
// does), into or out of a store kept per block address (the control byte
// and the logical unit are not examined). The store keeps every block ever
// written for as long as the peer is on the bus; a block never written reads
// as zeros and takes no room. When the identify message grants the disconnect
// privilege (0x40), Read and Write first send Save Data Pointers and
// Disconnect, free the bus and reselect the initiator with identify 0x80,
// waiting for it up to the selection time-out.
//
// Several initiators may use it, as SCSI-2 lets them: it keeps for each
// initiator (by SCSI ID) its own synchronous agreement, sense data, unit
// attention and disconnected command. While one initiator's command is
// disconnected the peer answers another's selection; once the bus is free
// it reselects the initiator whose command disconnected first.
//
// A synchronous data transfer request is answered with factor
// max(request, 50) and offset min(request, 15), then the command phase
// follows; the peer transfers synchronously with that initiator from the
// moment it has taken the whole reply until the next bus reset, Bus Device
// Reset message or new request. In a synchronous data phase it sends up to
// its offset REQs ahead of the ACKs, one per period (factor x 4 ns). Abort
// ends the initiator's command and Bus Device Reset every initiator's, and
// with both the peer goes to bus free at once. Other unknown messages get
// Message Reject, unsupported commands Check Condition with Illegal Request
// sense. No unit attention is reported unless the unit-attention fault asks
// for it.
//
// Faults (armed with --fault) make the next command that can meet them
// misbehave as a faulty device would, one shot each; the last two change
// how the peer behaves for the rest of the run, as a disk rather than a
// board in target mode.
#pragma once
#include <cstdint>

#include "sim/bounded.h"

struct Sim;

constexpr int PEER_MAX_BLOCK = 4096;

// The store of written blocks lives outside struct Sim, which holds no
// pointers and may be mapped by several programs at different addresses: in a
// store area of one region per slot, mapped by each of those programs, in
// which blocks and index nodes are chunks named by their number.
// A region is sparse: its pages take memory only once written. Chunk 0 of a
// region is the root of a four-level index by logical block address (2, 10,
// 10 and 10 bits); an index entry 0 means nothing was written below it.
constexpr uint32_t PEER_CHUNK = 4096 + 2048;
// A block's bytes start half a page into its chunk: copied between the
// board's page-aligned buffer and a page-aligned block, loads and stores would
// alias in the processor and every transfer would run slower.
constexpr uint32_t PEER_DATA_OFFSET = 2048;
constexpr uint32_t PEER_REGION_CHUNKS = 1u << 19; // a region: 3 GB of address space
constexpr int PEER_STORE_REGIONS = 8;             // one per slot of the bus
constexpr uint64_t PEER_REGION_BYTES = uint64_t(PEER_REGION_CHUNKS) * PEER_CHUNK;
constexpr uint64_t PEER_STORE_BYTES = PEER_STORE_REGIONS * PEER_REGION_BYTES;

enum : uint8_t {
    PF_PARITY = 1 << 0,      // one data-in byte with wrong parity
    PF_NO_SELECT = 1 << 1,   // does not answer a selection
    PF_DROP = 1 << 2,        // drops off the bus in the middle of a data phase
    PF_CHECK = 1 << 3,       // ends a command with Check Condition
    PF_SYNC_FAST = 1 << 4,   // synchronous reply below 200 ns (factor 40)
    PF_SYNC_OFFSET = 1 << 5, // synchronous reply with offset 17
    PF_MSG_REJECT = 1 << 6,  // answers a synchronous request with Message Reject
    PF_BAD_MSG = 1 << 7,     // sends Restore Pointers before the data phase
};
constexpr uint16_t PF_NO_RESELECT = 1 << 8;    // disconnects and never reselects
constexpr uint16_t PF_OFFSET_OVERRUN = 1 << 9; // one REQ more outstanding than agreed, faster
constexpr uint16_t PF_PERIOD_FAST = 1 << 10;   // REQs at four fifths of the agreed period
// Kept for the whole run:
constexpr uint16_t PF_UNIT_ATTENTION = 1
                                       << 11; // Check Condition, unit attention, after every reset
constexpr uint16_t PF_TRANSFER_LENGTH = 1
                                        << 12; // Read and Write move the blocks their command asks

// What the peer keeps for each initiator, by the initiator's SCSI ID.
struct PeerNexus {
    uint8_t sync_factor, sync_offset; // the synchronous agreement (offset 0: none)
    uint8_t unit_attention;           // a reset this initiator has not been told of
    uint8_t disconnected;             // a command of this initiator waits for its reselection
    int8_t slot;                      // the initiator's slot, for that reselection
    uint8_t identify;                 // the command's identify message
    uint8_t cmd_len;
    uint32_t order; // when it disconnected: the first to disconnect is reselected first
    Bounded<uint8_t, 16> cmd;
    uint8_t sense[18]; // sense data for this initiator's next Request Sense
};

struct Peer {
    uint8_t id;
    uint16_t blksize;
    uint8_t state;    // what the peer does next (PS_* in peer.cpp)
    uint8_t after;    // state after the message-in bytes
    int8_t init_slot; // initiator of the current command
    uint8_t init_id;
    uint8_t identify, have_identify;
    Bounded<uint8_t, 16> msgout;
    uint8_t msgout_n;
    Bounded<uint8_t, 16> cmd;
    uint8_t cmd_n, cmd_len;
    Bounded<uint8_t, 8> msgin;
    uint8_t msgin_n, msgin_pos;
    uint8_t status_byte;
    uint8_t data_dir; // 'r' data in, 'w' data out
    uint16_t data_pos, data_len;
    int32_t data_block;   // a Read's or Write's chunk (0: never written), -1 for sense data
    uint32_t data_lba;    // its block address
    uint32_t blocks_left; // blocks of the command still to move after this one
    uint8_t sense_out[18];
    uint8_t disconnected_n;      // initiators with a disconnected command
    uint32_t disconnects;        // disconnections so far, which order them
    uint64_t resel_deadline;     // real time at which a reselection gives up
    uint16_t faults;             // PF_* armed
    uint32_t store_chunks;       // chunks of the store region in use; 0: empty
    Bounded<PeerNexus, 8> nexus; // by initiator SCSI ID
};

// The store area the peers of this program's bus use: `area` is
// PEER_STORE_BYTES of shared, sparse memory that every program on the bus
// maps. Without it, the first use maps a private area (a bus of one program).
// `fd` is the file behind it, at `offset` (-1: none).
void peer_store_attach(uint8_t *area, int fd, uint64_t offset);

void peer_init(Peer &p, uint8_t id, uint16_t blksize);
// Arms a fault (PF_*). Unit attention starts at once, as after power-on.
void peer_arm_fault(Peer &p, uint16_t fault);
// Whether every state, count and index of a peer (read from a shared bus
// object that may be stale or damaged) is one the peer can be in.
bool peer_valid(const Peer &p);
bool peer_answers_selection(const Peer &p);
void peer_selected(Sim &s, int slot, int by, bool atn);
bool peer_step(Sim &s, int slot);
void peer_byte(Sim &s, int slot, uint8_t byte, bool parity_bad);
void peer_bus_reset(Sim &s, int slot);
// The initiator of the connection in progress vanished from the bus: the
// command it was in ends; what the peer keeps for other initiators stays.
void peer_connection_lost(Sim &s, int slot);
// The device at SCSI ID `id` left the bus: what the peer kept for it goes.
void peer_forget_initiator(Sim &s, int slot, int id);
// The rest of the data phase in progress, for moving many bytes at once: the
// bytes from the one on the bus now, in the given direction. False when the
// peer is not in such a phase or a fault must see the bytes one at a time.
bool peer_data_span(Sim &s, int slot, bool data_in, uint8_t **bytes, uint32_t *len);
void peer_data_advance(Sim &s, int slot, uint32_t n);
// A synchronous data phase begins: the REQs the peer keeps outstanding at
// most and its period in ns, as agreed (its offset and period faults strike
// here), and the bytes it moves in the phase.
void peer_sync_phase(Sim &s, int slot, uint8_t *offset, uint32_t *period_ns, uint32_t *bytes);
// REQ number `n` of a synchronous data-out phase, sent ahead of the ACKs;
// false when the peer drops off the bus there instead (its fault).
bool peer_sync_out_req(Sim &s, int slot, uint32_t n);
// Reselection: the peer waits for the bus and for its initiator to answer.
bool peer_wants_reselect(const Peer &p);
// The peer won the bus to reselect: the command to take up (the one that
// disconnected first) is chosen, if it is not yet.
void peer_reselect_begin(Sim &s, int slot);
void peer_reselected(Sim &s, int slot);
void peer_reselect_failed(Sim &s, int slot);
