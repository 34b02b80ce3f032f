// The bus trace: every signal of the SCSI bus as a VCD file in simulated bus
// time. Each line of the cable is a one-bit signal named as on the cable (DB0
// to DB7, DBP, BSY, SEL, ATN, MSG, CD for C/D, IO for I/O, REQ, ACK, RST) with
// 1 = asserted: the cable's active-low levels are inverted, so a waveform
// viewer shows an asserted line high. The engine reports bus events here while
// a trace is open.
#pragma once
#include <cstdint>

struct Sim;

extern bool trace_enabled; // a trace file is open: bytes go one at a time

// Creates the file and writes its header; false (errno set) if that fails.
bool trace_open(const char *path);
// Completes the file: a timestamp after the last change, the buffer written
// out, the file closed. Uses only write(2) and close(2) on a static buffer, so
// an exit path may call it from a signal handler. Returns false when a write
// of the trace failed at any time (the message is then on standard error).
bool trace_close();
// A write of the trace file has failed: the file is incomplete. A program
// whose trace failed ends with a non-zero status.
bool trace_failed();

void trace_bus(const Sim &s); // BSY, ATN and the phase lines now; bus free releases every line
// An arbitration among the IDs of the bus state's arb_ids won by `from_id`,
// then its selection of `to_id` (or, with `reselection`, the target's
// reselection of the initiator `to_id`), taking the last ns. Unanswered, SEL
// is held until the time-out and released.
void trace_select(const Sim &s, int from_id, int to_id, bool atn, bool reselection, bool answered,
                  uint64_t ns);
void trace_reset(const Sim &s, uint64_t ns); // a reset pulse of the last ns
void trace_byte(const Sim &s, uint8_t byte, bool parity_bad, uint64_t ns); // from now on
