#include "platform/port.h"

static PortBackend *backend; // where port accesses go; set by platform_start or a test

PortBackend *set_port_backend(PortBackend *b) {
    PortBackend *old = backend;
    backend = b;
    return old;
}

PortBackend *port_backend() {
    return backend;
}

// An unconnected port reads as a floating bus (all ones) and ignores writes.
uint8_t inportb(uint16_t port) {
    if (port != 0x104 || !backend) { // activity whatever it reads
        port_activity = true;
        return backend ? backend->in(port) : 0xFF;
    }
    uint8_t v = backend->in(port);
    if (v >= 0x80) port_activity = true;
    return v;
}

void outportb(uint16_t port, uint8_t value) {
    port_activity = true;
    if (backend) backend->out(port, value);
}
