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

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// Installs the backend that receives every port access; returns the old one.
PortBackend *set_port_backend(PortBackend *backend);
PortBackend *port_backend();
