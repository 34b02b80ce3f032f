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

// Where port accesses go (set_port_backend); null: nothing is connected.
inline PortBackend *port_backend_now = nullptr;

// An unconnected port reads as a floating bus (all ones) and ignores writes.
// Inline: the program's polls reach the backend with one call.
inline uint8_t inportb(uint16_t port) {
    PortBackend *b = port_backend_now;
    if (port != 0x104 || !b) { // activity whatever it reads
        port_activity = true;
        return b ? b->in(port) : 0xFF;
    }
    uint8_t v = b->in(port);
    if (v >= 0x80) port_activity = true;
    return v;
}

inline void outportb(uint16_t port, uint8_t value) {
    port_activity = true;
    if (PortBackend *b = port_backend_now) b->out(port, value);
}

// Installs the backend that receives every port access; returns the old one.
PortBackend *set_port_backend(PortBackend *backend);
PortBackend *port_backend();
