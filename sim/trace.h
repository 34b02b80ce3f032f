// The bus trace (VCD): the engine reports bus events here while a trace is open.
#pragma once
#include <cstdint>

struct Sim;

extern bool trace_enabled; // a trace file is open: bytes go one at a time

bool trace_open(const char *path);
void trace_close();
void trace_bus(const Sim &s);                 // BSY, ATN and the phase lines now
void trace_select(const Sim &s, uint64_t ns); // a selection that took the last ns
void trace_reset(const Sim &s, uint64_t ns);  // a reset pulse of the last ns
void trace_byte(const Sim &s, uint8_t byte, bool parity_bad, uint64_t ns); // from now on
