// Byte-wide I/O port access, standing in for the PC's IN and OUT instructions.
//
// Every hardware access of the program goes through inportb/outportb. The
// calls are dispatched to a board backend: by default the simulated board
// (sim/), in tests a scripted double. Reads are never cached or repeated:
// each call reaches the backend exactly once.
#pragma once
#include <cstdint>

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
};

// Set by every port access except a Status Register read that shows no
// interrupt pending; the console clears it at a key test, and so knows where
// a poll loop (key test, Status Register, key test, ...) begins.
inline bool port_activity = true;

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// Installs the backend that receives every port access; returns the old one.
PortBackend *set_port_backend(PortBackend *backend);
PortBackend *port_backend();
