#include "sim/dma8237.h"

#include <cstring>

void dma_reset(Dma8237 &d) {
    uint8_t fault = d.fault_data_bit;
    d = Dma8237{};
    d.masked = 1;
    d.fault_data_bit = fault;
}

// One byte of a 16-bit register written through the byte-pointer flip-flop:
// low byte first, then high. The base and current registers take it alike.
static void write_half(Dma8237 &d, uint16_t &base, uint16_t &cur, uint8_t v) {
    base = d.flip_flop ? uint16_t((base & 0x00FF) | v << 8) : uint16_t((base & 0xFF00) | v);
    cur = base;
    d.flip_flop ^= 1;
}

void dma_write_port(Dma8237 &d, uint16_t port, uint8_t v) {
    switch (port) {
    case 0xC4: write_half(d, d.base_addr, d.cur_addr, v); break; // channel 5 address
    case 0xC6:                                                   // channel 5 count
        write_half(d, d.base_count, d.cur_count, v);
        d.tc = 0;
        break;
    case 0x8B: d.page = v; break;
    case 0xD2: break; // software request: never used for channel 5 here
    case 0xD4:        // single mask bit
        if ((v & 3) == 1) d.masked = (v >> 2) & 1;
        break;
    case 0xD6: // mode, for the channel its low bits name
        if ((v & 3) == 1) {
            d.mode = v;
            d.tc = 0;
        }
        break;
    case 0xD8: d.flip_flop = 0; break;
    default: break;
    }
}

static bool ready(const Dma8237 &d, bool to_memory) {
    if (d.masked || d.tc) return false;
    uint8_t xfer = (d.mode >> 2) & 3; // 01 write to memory, 10 read from memory
    return to_memory ? xfer == 1 : xfer == 2;
}

uint32_t dma_phys(const Dma8237 &d) {
    return (uint32_t(d.page & 0xFE) << 16 | uint32_t(d.cur_addr) << 1) & 0xFFFFF;
}

// Advances the channel by one word; terminal count masks it.
static void advance(Dma8237 &d) {
    d.cur_addr = uint16_t(d.mode & 0x20 ? d.cur_addr - 1 : d.cur_addr + 1);
    if (d.cur_count-- == 0) {
        if (d.mode & 0x10) {
            d.cur_addr = d.base_addr;
            d.cur_count = d.base_count;
        } else {
            d.tc = 1;
            d.masked = 1;
        }
    }
}

bool dma_to_device(Dma8237 &d, const uint8_t *mem, uint16_t *word) {
    if (!ready(d, false)) return false;
    uint32_t a = dma_phys(d);
    *word = uint16_t(mem[a] | mem[(a + 1) & 0xFFFFF] << 8);
    advance(d);
    return true;
}

bool dma_to_memory(Dma8237 &d, uint8_t *mem, uint16_t word) {
    if (!ready(d, true)) return false;
    word &= uint16_t(~(d.fault_data_bit | d.fault_data_bit << 8));
    uint32_t a = dma_phys(d);
    mem[a] = uint8_t(word);
    mem[(a + 1) & 0xFFFFF] = uint8_t(word >> 8);
    advance(d);
    return true;
}

uint32_t dma_words_left(const Dma8237 &d, bool to_memory) {
    if (!ready(d, to_memory)) return 0;
    return uint32_t(d.cur_count) + 1;
}

// Words up to the end of the 128 KB page, where the word address wraps.
static uint32_t words_to_wrap(const Dma8237 &d) {
    return 0x10000u - d.cur_addr;
}

void dma_bulk_to_device(Dma8237 &d, const uint8_t *mem, uint8_t *dst, uint32_t words) {
    while (words > 0) {
        uint32_t n = words;
        if (!(d.mode & 0x20) && n > words_to_wrap(d)) n = words_to_wrap(d);
        if (d.mode & 0x20 || d.mode & 0x10) n = 1; // rare modes: a word at a time
        if (n == 1) {
            uint16_t w = 0;
            dma_to_device(d, mem, &w);
            dst[0] = uint8_t(w);
            dst[1] = uint8_t(w >> 8);
        } else {
            memcpy(dst, mem + dma_phys(d), n * 2);
            d.cur_addr = uint16_t(d.cur_addr + (n - 1));
            d.cur_count = uint16_t(d.cur_count - (n - 1));
            advance(d); // the last word, which may reach terminal count
        }
        dst += n * 2;
        words -= n;
    }
}

void dma_bulk_to_memory(Dma8237 &d, uint8_t *mem, const uint8_t *src, uint32_t words) {
    while (words > 0) {
        uint32_t n = words;
        if (!(d.mode & 0x20) && n > words_to_wrap(d)) n = words_to_wrap(d);
        if (d.mode & 0x30 || d.fault_data_bit) n = 1;
        if (n == 1) {
            dma_to_memory(d, mem, uint16_t(src[0] | src[1] << 8));
        } else {
            memcpy(mem + dma_phys(d), src, n * 2);
            d.cur_addr = uint16_t(d.cur_addr + (n - 1));
            d.cur_count = uint16_t(d.cur_count - (n - 1));
            advance(d);
        }
        src += n * 2;
        words -= n;
    }
}
