// What a target-side device does to the bus (used by the chip and the peer).
#pragma once
#include <cstdint>

struct Sim;

// The connected target asserts REQ in `phase`; for input phases `data` is the
// byte it drives (with wrong parity when `parity_bad`).
void bus_req(Sim &s, uint8_t phase, uint8_t data = 0, bool parity_bad = false);
// The connected target releases BSY: the bus goes free and the initiator sees
// the disconnect.
void bus_release(Sim &s);

// Length of a command descriptor block, by the group code of its operation
// code: groups 1 and 2 take 10 bytes, group 5 takes 12, the others 6.
uint8_t cdb_length(uint8_t opcode);
