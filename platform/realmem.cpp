#include "platform/realmem.h"

alignas(64) static uint8_t private_mem[REAL_MEM_SIZE]; // memory of a board alone on its bus
static uint8_t *base = private_mem;

uint8_t *real_mem() {
    return base;
}
void set_real_mem(uint8_t *b) {
    base = b ? b : private_mem;
}
