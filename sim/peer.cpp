#include "sim/peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/bus.h"
#include "sim/sim.h"

enum : uint8_t {
    PS_IDLE = 0,   // waits to be selected
    PS_MSG_OUT,    // receives message-out bytes
    PS_COMMAND,    // receives the command block
    PS_MSG_IN,     // sends the queued message bytes, then goes to `after`
    PS_DATA,       // data phase
    PS_STATUS,     // sends the status byte
    PS_FREE,       // releases the bus
    PS_DISCONNECT, // releases the bus, then reselects
    PS_RESELECT,   // waits to reselect the initiator
    PS_HUNG,       // selected but lost: answers nothing (a fault)
};

static Peer &peer_of(Sim &s, int slot) {
    return s.slot[slot].peer;
}

// What the peer keeps for the initiator of the command in progress.
static PeerNexus &nexus(Peer &p) {
    return p.nexus[p.init_id];
}

// Fixed-format sense data.
static void fill_sense(uint8_t *sense, uint8_t key, uint8_t asc, uint8_t ascq) {
    memset(sense, 0, 18);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10; // additional sense length: bytes 8-17
    sense[12] = asc;
    sense[13] = ascq;
}

// The sense data for the initiator of the command in progress.
static void set_sense(Peer &p, uint8_t key, uint8_t asc, uint8_t ascq) {
    fill_sense(nexus(p).sense, key, asc, ascq);
}

// An initiator the peer knows nothing of: no agreement, no sense, nothing
// disconnected.
static void clear_nexus(PeerNexus &n) {
    memset(&n, 0, sizeof n);
    n.slot = -1;
    fill_sense(n.sense, 0, 0, 0);
}

void peer_init(Peer &p, uint8_t id, uint16_t blksize) {
    memset(&p, 0, sizeof p);
    p.id = id;
    p.blksize = blksize;
    p.init_slot = -1;
    p.data_block = -1;
    for (PeerNexus &n : p.nexus)
        clear_nexus(n);
}

void peer_arm_fault(Peer &p, uint16_t fault) {
    p.faults |= fault;
    if (fault & PF_UNIT_ATTENTION) // a disk just powered on
        for (PeerNexus &n : p.nexus)
            n.unit_attention = 1;
}

static bool take_fault(Peer &p, uint16_t f) {
    if (!(p.faults & f)) return false;
    p.faults = uint16_t(p.faults & ~f);
    return true;
}

bool peer_answers_selection(const Peer &p) {
    return p.state == PS_IDLE && !(p.faults & PF_NO_SELECT);
}

void peer_selected(Sim &s, int slot, int by, bool atn) {
    Peer &p = peer_of(s, slot);
    p.init_slot = int8_t(by);
    p.init_id = uint8_t(slot_scsi_id(s, by) & 7);
    // A new command of an initiator whose command is disconnected takes its
    // place: that one is given up.
    PeerNexus &n = nexus(p);
    if (n.disconnected) {
        n.disconnected = 0;
        p.disconnected_n--;
    }
    p.have_identify = 0;
    p.identify = 0;
    p.msgout_n = 0;
    p.cmd_n = 0;
    p.cmd_len = 0;
    p.state = atn ? PS_MSG_OUT : PS_COMMAND;
}

// Queues message-in bytes, to be followed by state `after`.
static void send_messages(Peer &p, const uint8_t *m, int n, uint8_t after) {
    memcpy(p.msgin, m, size_t(n));
    p.msgin_n = uint8_t(n);
    p.msgin_pos = 0;
    p.after = after;
    p.state = PS_MSG_IN;
}

// ----- The store -----

static uint8_t *store_area;
// The file behind the area and the area's offset in it: each chunk's memory
// is reserved there before the chunk is used, so that a full memory is a
// Write that fails, never a SIGBUS. -1: anonymous memory, taken as touched.
static int store_fd = -1;
static uint64_t store_offset;

void peer_store_attach(uint8_t *area, int fd, uint64_t offset) {
    store_area = area;
    store_fd = fd;
    store_offset = offset;
}

// A bus of this program alone: a private memory file of the store's size,
// which takes memory only for the pages written (also where the system
// accounts for memory strictly).
// Where a file that large cannot be made (a file size limit), anonymous
// memory of the same size serves, reserved as it is written.
static uint8_t *map_private_store() {
    void *m = MAP_FAILED;
    int fd = memfd_create("v16test-peer-store", MFD_CLOEXEC);
    if (fd >= 0) {
        if (ftruncate(fd, off_t(PEER_STORE_BYTES)) == 0)
            m = mmap(nullptr, PEER_STORE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                     fd, 0);
        if (m != MAP_FAILED)
            store_fd = fd; // kept open to reserve the chunks' memory
        else
            close(fd);
    }
    if (m == MAP_FAILED)
        m = mmap(nullptr, PEER_STORE_BYTES, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        // The peer then answers every Write with a medium error: say why.
        fprintf(stderr, "v16test: no memory for the built-in peer's blocks: %s\n", strerror(errno));
        return nullptr;
    }
    return static_cast<uint8_t *>(m);
}

// The store region of a slot. The slot may come from a connection recorded
// in a shared object that something else wrote into: bounded here as every
// index of the slots is (sim/bounded.h).
static unsigned region_index(int slot) {
    return unsigned(slot) & (PEER_STORE_REGIONS - 1);
}

static uint8_t *region_of(int slot) {
    if (!store_area) store_area = map_private_store();
    if (!store_area) return nullptr;
    return store_area + uint64_t(region_index(slot)) * PEER_REGION_BYTES;
}

static uint8_t *chunk_at(uint8_t *region, uint32_t chunk) {
    return region + uint64_t(chunk) * PEER_CHUNK;
}

// Reserves the memory of a chunk of a slot's region; says once on standard
// error when there is none (until a chunk can be had again). The store's
// size stays as it is: a bus object truncated from outside is not grown back.
static bool reserve_chunk(const Peer &p, int slot, uint32_t chunk) {
    static bool said;
    if (store_fd < 0) return true;
    uint64_t at = store_offset + uint64_t(region_index(slot)) * PEER_REGION_BYTES +
                  uint64_t(chunk) * PEER_CHUNK;
    int r = fallocate(store_fd, FALLOC_FL_KEEP_SIZE, off_t(at), PEER_CHUNK);
    if (r == 0 || errno == EOPNOTSUPP) {
        said = false;
        return true;
    }
    if (!said)
        fprintf(stderr,
                "\nv16test: no memory for a block of the built-in peer at ID %d (%s): "
                "its Write ends with a medium error\n",
                int(p.id), strerror(errno));
    said = true;
    return false;
}

// A fresh chunk, zeroed; 0 when the region is full or its memory cannot be had.
static uint32_t new_chunk(Peer &p, int slot, uint8_t *region) {
    if (p.store_chunks >= PEER_REGION_CHUNKS) return 0;
    uint32_t n = p.store_chunks;
    if (!reserve_chunk(p, slot, n)) return 0;
    p.store_chunks++;
    memset(chunk_at(region, n), 0, PEER_CHUNK);
    return n;
}

// The chunk that holds block `lba`, 0 if it was never written. With `make` a
// chunk is made for it (0 only when the store is full).
static uint32_t block_chunk(Sim &s, int slot, uint32_t lba, bool make) {
    Peer &p = peer_of(s, slot);
    if (p.store_chunks == 0 && !make) return 0;
    uint8_t *region = region_of(slot);
    if (!region) return 0;
    if (p.store_chunks == 0) {
        // A peer new in this slot: give back whatever an earlier one wrote.
        if (madvise(region, PEER_REGION_BYTES, MADV_REMOVE) != 0)
            madvise(region, PEER_REGION_BYTES, MADV_DONTNEED); // anonymous memory
        new_chunk(p, slot, region);                            // the root, chunk 0
        if (p.store_chunks == 0) return 0;
    }
    uint32_t n = 0;
    for (int shift = 30; shift >= 0; shift -= 10) {
        uint32_t *entry =
            reinterpret_cast<uint32_t *>(chunk_at(region, n)) + ((lba >> shift) & 1023);
        if (*entry == 0) {
            if (!make) return 0;
            uint32_t made = new_chunk(p, slot, region);
            if (made == 0) return 0;
            *entry = made;
        }
        n = *entry;
        // Not a chunk of this store: never followed.
        if (n >= p.store_chunks || n >= PEER_REGION_CHUNKS) return 0;
    }
    return n;
}

// Where the data of the current data phase are: the sense data, a stored
// block, or zeros for a block never written (read only).
static uint8_t *data_bytes(Sim &s, int slot) {
    static uint8_t zeros[PEER_MAX_BLOCK];
    Peer &p = peer_of(s, slot);
    if (p.data_block < 0) return p.sense_out;
    if (p.data_block == 0) return zeros;
    return chunk_at(region_of(slot), uint32_t(p.data_block) & (PEER_REGION_CHUNKS - 1)) +
           PEER_DATA_OFFSET;
}

// How many bytes the data of the current phase lie in, and the position in
// them, bounded where it is used (a damaged object may hold any).
static uint32_t data_room(const Peer &p) {
    return p.data_block < 0 ? uint32_t(sizeof p.sense_out) : PEER_MAX_BLOCK;
}
static uint32_t data_at(const Peer &p) {
    return p.data_pos < data_room(p) ? p.data_pos : 0;
}

static void start_data(Peer &p, uint8_t dir, uint16_t len, int32_t block) {
    p.data_dir = dir;
    p.data_len = len;
    p.data_pos = 0;
    p.data_block = block;
    p.state = PS_DATA;
}

// The status phase with `status`, then command complete and bus free.
static void finish(Peer &p, uint8_t status) {
    p.status_byte = status;
    p.state = PS_STATUS;
}

// The data phase moves the block at `lba` next: from the store (a Read) or
// into a chunk made for it (a Write; none left ends the command with a
// write error).
static void start_block(Sim &s, int slot, uint8_t dir, uint32_t lba) {
    Peer &p = peer_of(s, slot);
    p.data_lba = lba;
    uint32_t k = block_chunk(s, slot, lba, dir == 'w');
    if (dir == 'w' && k == 0) {
        set_sense(p, 0x03, 0x0C, 0x00);
        finish(p, 0x02);
        return;
    }
    start_data(p, dir, p.blksize, int32_t(k));
}

// After the command block (and after a reselection): the data phase.
static void begin_transfer(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    if (take_fault(p, PF_BAD_MSG)) {
        static const uint8_t restore_pointers = 0x03;
        send_messages(p, &restore_pointers, 1, PS_HUNG);
        return;
    }
    uint8_t op = p.cmd[0];
    bool ten = (op >> 5) == 1;
    uint32_t lba = ten ? uint32_t(p.cmd[2]) << 24 | uint32_t(p.cmd[3]) << 16 |
                             uint32_t(p.cmd[4]) << 8 | p.cmd[5]
                       : uint32_t(p.cmd[1] & 0x1F) << 16 | uint32_t(p.cmd[2]) << 8 | p.cmd[3];
    uint32_t blocks = 1;
    if (p.faults & PF_TRANSFER_LENGTH) // 0 is 256 blocks for a six-byte command, none for ten
        blocks = ten ? uint32_t(p.cmd[7]) << 8 | p.cmd[8] : p.cmd[4] ? p.cmd[4] : 256u;
    if (blocks == 0) {
        finish(p, 0x00);
        return;
    }
    p.blocks_left = blocks - 1;
    start_block(s, slot, op == 0x08 || op == 0x28 ? 'r' : 'w', lba);
}

static void execute(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    uint8_t op = p.cmd[0];
    p.blocks_left = 0;
    PeerNexus &n = nexus(p);
    if (n.unit_attention) {
        // The first command after a reset is told of it: Request Sense gets
        // the unit attention as its sense data, every other command Check
        // Condition with it.
        n.unit_attention = 0;
        set_sense(p, 0x06, 0x29, 0x00); // power on, reset or bus device reset occurred
        if (op != 0x03) {
            finish(p, 0x02);
            return;
        }
    }
    switch (op) {
    case 0x00: // Test Unit Ready
        finish(p, 0x00);
        return;
    case 0x03: // Request Sense: the sense data, then no sense
        memcpy(p.sense_out, n.sense, sizeof p.sense_out);
        set_sense(p, 0, 0, 0);
        start_data(p, 'r', 18, -1);
        return;
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
        if (p.have_identify && (p.identify & 0x40)) {
            static const uint8_t sdp_disconnect[2] = {0x02, 0x04};
            send_messages(p, sdp_disconnect, 2, PS_DISCONNECT);
            return;
        }
        begin_transfer(s, slot);
        return;
    default:
        set_sense(p, 0x05, 0x20, 0x00); // illegal request: invalid command operation code
        finish(p, 0x02);
        return;
    }
}

// A Bus Device Reset: the peer is as after a bus reset, for every initiator.
static void device_reset(Peer &p) {
    p.state = PS_IDLE;
    p.init_slot = -1;
    p.disconnected_n = 0;
    for (PeerNexus &n : p.nexus) {
        n.sync_offset = 0; // the reset ends every agreement
        n.disconnected = 0;
        n.unit_attention = (p.faults & PF_UNIT_ATTENTION) ? 1 : 0;
    }
}

// Message-out bytes are complete (ATN dropped): act on them.
static void messages_received(Peer &p) {
    int k = 0;
    if (!p.have_identify && p.msgout_n > 0 && (p.msgout[0] & 0x80)) {
        p.identify = p.msgout[0];
        p.have_identify = 1;
        k = 1;
    }
    if (k >= p.msgout_n) {
        p.state = PS_COMMAND;
        return;
    }
    const uint8_t *m = p.msgout + k;
    // Abort (the initiator's command ends) and Bus Device Reset: every
    // target obeys them at once, going to bus free.
    if (m[0] == 0x06 || m[0] == 0x0C) {
        if (m[0] == 0x0C) device_reset(p);
        p.state = PS_FREE;
        return;
    }
    if (p.msgout_n - k >= 5 && m[0] == 0x01 && m[1] == 0x03 && m[2] == 0x01) {
        // A new request voids the agreement until the reply has been taken.
        nexus(p).sync_offset = 0;
        if (take_fault(p, PF_MSG_REJECT)) {
            static const uint8_t reject = 0x07;
            send_messages(p, &reject, 1, PS_COMMAND);
            return;
        }
        uint8_t factor = m[3] < 50 ? 50 : m[3];
        uint8_t offset = m[4] > 15 ? 15 : m[4];
        // A faulty reply is one the initiator must refuse: the peer stays
        // asynchronous.
        if (take_fault(p, PF_SYNC_FAST))
            factor = 40;
        else if (take_fault(p, PF_SYNC_OFFSET))
            offset = 17;
        const uint8_t reply[5] = {0x01, 0x03, 0x01, factor, offset};
        send_messages(p, reply, 5, PS_COMMAND);
        return;
    }
    static const uint8_t reject = 0x07;
    send_messages(p, &reject, 1, PS_COMMAND);
}

// The last byte of a message-in has been taken. For the peer's own SDTR reply
// (never a faulty one: its factor is 50 or more and its offset 15 at most)
// the agreement holds from now on; an exchange cut short before leaves the
// peer asynchronous.
static void sdtr_reply_taken(Peer &p) {
    const uint8_t *m = p.msgin;
    if (p.msgin_n != 5 || m[0] != 0x01 || m[1] != 0x03 || m[2] != 0x01) return;
    if (m[3] < 50 || m[4] > 15) return;
    nexus(p).sync_factor = m[3];
    nexus(p).sync_offset = m[4];
}

bool peer_step(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    switch (p.state) {
    case PS_MSG_OUT: bus_req(s, PH_MSG_OUT); return true;
    case PS_COMMAND: bus_req(s, PH_COMMAND); return true;
    case PS_MSG_IN:
        if (p.msgin_pos < p.msgin_n) {
            bus_req(s, PH_MSG_IN, p.msgin[p.msgin_pos]);
        } else {
            p.state = p.after;
            if (p.after == PS_DATA) begin_transfer(s, slot);
        }
        return true;
    case PS_DATA:
        if (p.data_pos >= p.data_len && p.blocks_left > 0) { // the command's next block
            p.blocks_left--;
            start_block(s, slot, p.data_dir, p.data_lba + 1);
            return true;
        }
        if (p.data_pos >= p.data_len) {
            if (take_fault(p, PF_CHECK)) { // recovered error: the data moved, yet check condition
                set_sense(p, 0x01, 0x17, 0x01);
                finish(p, 0x02);
            } else {
                finish(p, 0x00);
            }
            return true;
        }
        if (p.data_pos == p.data_len / 2 && take_fault(p, PF_DROP)) {
            p.state = PS_IDLE;
            bus_release(s);
            return true;
        }
        if (p.data_dir == 'r') {
            const uint8_t *src = data_bytes(s, slot);
            bool bad = p.data_pos == 7 && take_fault(p, PF_PARITY);
            bus_req(s, PH_DATA_IN, src[data_at(p)], bad);
        } else {
            bus_req(s, PH_DATA_OUT);
        }
        return true;
    case PS_STATUS: bus_req(s, PH_STATUS, p.status_byte); return true;
    case PS_FREE:
        p.state = PS_IDLE;
        bus_release(s);
        return true;
    case PS_DISCONNECT: {
        // The command waits for its reselection, and the peer is free to
        // answer other initiators meanwhile.
        p.state = PS_IDLE;
        PeerNexus &n = nexus(p);
        if (!take_fault(p, PF_NO_RESELECT) && !n.disconnected) {
            n.disconnected = 1;
            n.slot = p.init_slot;
            n.identify = p.identify;
            n.cmd_len = p.cmd_len;
            memcpy(n.cmd, p.cmd, sizeof n.cmd);
            n.order = p.disconnects++;
            p.disconnected_n++;
        }
        p.init_slot = -1;
        bus_release(s);
        return true;
    }
    default: return false;
    }
}

void peer_byte(Sim &s, int slot, uint8_t byte, bool parity_bad) {
    Peer &p = peer_of(s, slot);
    (void)parity_bad; // the peer does not check parity
    switch (p.state) {
    case PS_MSG_OUT:
        if (p.msgout_n < sizeof p.msgout) p.msgout[p.msgout_n++] = byte;
        if (!s.bus.atn) messages_received(p);
        break;
    case PS_COMMAND:
        if (p.cmd_n == 0) p.cmd_len = cdb_length(byte);
        p.cmd[p.cmd_n++] = byte;
        if (p.cmd_n >= p.cmd_len) execute(s, slot);
        break;
    case PS_MSG_IN:
        p.msgin_pos++;
        if (p.msgin_pos == p.msgin_n) sdtr_reply_taken(p);
        break;
    case PS_DATA:
        if (p.data_dir == 'w') data_bytes(s, slot)[data_at(p)] = byte;
        p.data_pos++;
        break;
    case PS_STATUS: {
        static const uint8_t command_complete = 0x00;
        send_messages(p, &command_complete, 1, PS_FREE);
        break;
    }
    default: break;
    }
}

bool peer_data_span(Sim &s, int slot, bool data_in, uint8_t **bytes, uint32_t *len) {
    Peer &p = peer_of(s, slot);
    if (p.state != PS_DATA || (p.data_dir == 'r') != data_in) return false;
    if (p.faults & (PF_PARITY | PF_DROP)) return false;
    uint32_t at = data_at(p), end = p.data_len < data_room(p) ? p.data_len : data_room(p);
    if (end < at) end = at;
    *bytes = data_bytes(s, slot) + at;
    *len = end - at;
    return true;
}

void peer_data_advance(Sim &s, int slot, uint32_t n) {
    peer_of(s, slot).data_pos += n;
}

void peer_sync_phase(Sim &s, int slot, uint8_t *offset, uint32_t *period_ns, uint32_t *bytes) {
    Peer &p = peer_of(s, slot);
    const PeerNexus &n = nexus(p);
    *offset = n.sync_offset;
    *period_ns = uint32_t(n.sync_factor) * 4;
    *bytes = p.state == PS_DATA
                 ? uint32_t(p.data_len - p.data_pos) + p.blocks_left * uint32_t(p.blksize)
                 : 0;
    if (n.sync_offset == 0 || *bytes == 0) return;
    // A target that runs beyond its offset outpaces the initiator to get
    // there: an initiator at the agreed period keeps up with an offset alone.
    bool fast = take_fault(p, PF_PERIOD_FAST);
    if (take_fault(p, PF_OFFSET_OVERRUN)) {
        *offset = uint8_t(n.sync_offset + 1);
        fast = true;
    }
    if (fast) *period_ns = *period_ns * 4 / 5;
}

bool peer_sync_out_req(Sim &s, int slot, uint32_t n) {
    Peer &p = peer_of(s, slot);
    if (n == p.data_len / 2u && take_fault(p, PF_DROP)) {
        p.state = PS_IDLE;
        bus_release(s);
        return false;
    }
    return true;
}

void peer_bus_reset(Sim &s, int slot) {
    device_reset(peer_of(s, slot));
}

void peer_connection_lost(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    p.state = PS_IDLE;
    p.init_slot = -1;
}

void peer_forget_initiator(Sim &s, int slot, int id) {
    Peer &p = peer_of(s, slot);
    PeerNexus &n = p.nexus[id];
    if (n.disconnected) p.disconnected_n--;
    clear_nexus(n);
    if (p.state == PS_RESELECT && p.init_id == (id & 7)) p.state = PS_IDLE;
}

bool peer_wants_reselect(const Peer &p) {
    return p.state == PS_RESELECT || (p.state == PS_IDLE && p.disconnected_n > 0);
}

void peer_reselect_begin(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    if (p.state != PS_IDLE || p.disconnected_n == 0) return;
    int first = -1;
    for (int id = 0; id < 8; id++)
        if (p.nexus[id].disconnected &&
            (first < 0 || int32_t(p.nexus[id].order - p.nexus[first].order) < 0))
            first = id;
    if (first < 0) { // a count that disagrees with the entries
        p.disconnected_n = 0;
        return;
    }
    PeerNexus &n = p.nexus[first];
    n.disconnected = 0;
    p.disconnected_n--;
    p.init_id = uint8_t(first);
    p.init_slot = n.slot;
    p.identify = n.identify;
    p.have_identify = 1;
    p.cmd_len = n.cmd_len;
    p.cmd_n = n.cmd_len;
    memcpy(p.cmd, n.cmd, sizeof p.cmd);
    p.state = PS_RESELECT;
    p.resel_deadline = 0;
}

void peer_reselected(Sim &s, int slot) {
    Peer &p = peer_of(s, slot);
    const uint8_t identify = 0x80;
    send_messages(p, &identify, 1, PS_DATA);
}

void peer_reselect_failed(Sim &s, int slot) {
    peer_of(s, slot).state = PS_IDLE;
}

bool peer_valid(const Peer &p) {
    const int state_count = PS_HUNG + 1;
    int data_max = p.data_block < 0 ? int(sizeof p.sense_out) : PEER_MAX_BLOCK;
    int disconnected = 0;
    for (const PeerNexus &n : p.nexus) {
        if (n.disconnected > 1 || n.unit_attention > 1 || n.cmd_len > sizeof n.cmd || n.slot < -1 ||
            n.slot >= 8)
            return false;
        disconnected += n.disconnected;
    }
    return disconnected == p.disconnected_n && p.id < 8 && p.blksize >= 1 &&
           p.blksize <= PEER_MAX_BLOCK && p.state < state_count && p.after < state_count &&
           p.init_slot >= -1 && p.init_slot < 8 && p.msgout_n <= sizeof p.msgout &&
           p.cmd_len <= sizeof p.cmd && p.cmd_n <= p.cmd_len && p.msgin_n <= sizeof p.msgin &&
           p.msgin_pos <= p.msgin_n && p.data_block >= -1 && p.store_chunks <= PEER_REGION_CHUNKS &&
           (p.data_block <= 0 || uint32_t(p.data_block) < p.store_chunks) &&
           p.data_len <= data_max && p.data_pos <= p.data_len;
}
