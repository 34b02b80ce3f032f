// Bus trace as a VCD file (placeholder: tracing is off).
#include "sim/sim.h"

void trace_bus(const Sim &) {}
void trace_byte(const Sim &, uint8_t, uint8_t, bool) {}
