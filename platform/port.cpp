/*
 * Swaps and reports the backend pointer that inline port accesses follow.
 */
#include "platform/port.h"

PortBackend *set_port_backend(PortBackend *b) {
    PortBackend *old = port_backend_now;
    port_backend_now = b;
    return old;
}

PortBackend *port_backend() {
    return port_backend_now;
}
