// Channel 5 of the PC/AT's second 8237 DMA controller, with its page register.
//
//  port  register (all write-only here)
//  0xC4  channel 5 base and current address (word address), low then high byte
//  0xC6  channel 5 base and current word count, low then high byte
//  0x8B  channel 5 page register: physical address bits 17-23 (bit 0 ignored)
//  0xD2  request register (software requests: ignored, none is made)
//  0xD4  single channel mask: bits 0-1 channel, bit 2 set mask
//  0xD6  mode: bits 0-1 channel, 2-3 transfer (01 write to memory, 10 read
//        from memory), 4 auto-initialise, 5 address decrement, 6-7 mode
//  0xD8  clear the byte-pointer flip-flop
//
// A 16-bit channel moves words: physical address = (page & 0xFE) << 16 |
// word address << 1, so a transfer never leaves its 128 KB page (the word
// address wraps). It moves count + 1 words and then masks itself (terminal
// count) unless auto-initialising. Single, demand and block modes differ only
// in bus timing, which is not modelled; nor are the other channels, the
// status and temporary registers, or memory-to-memory transfers.
#pragma once
#include <cstdint>

struct Dma8237 {
    uint8_t flip_flop;              // next address/count byte is the high one
    uint16_t base_addr, cur_addr;   // word address
    uint16_t base_count, cur_count; // words - 1
    uint8_t page;
    uint8_t mode;
    uint8_t masked;
    uint8_t tc;             // terminal count reached
    uint8_t fault_data_bit; // bits forced to 0 in words written to memory (injected fault)
};

void dma_reset(Dma8237 &d);
void dma_write_port(Dma8237 &d, uint16_t port, uint8_t value);

// The chip's requests. `mem` is the board's 1 MB memory. Each returns false
// (and moves nothing) when the channel is masked, at terminal count, or
// programmed for the other direction.
bool dma_to_device(Dma8237 &d, const uint8_t *mem, uint16_t *word);
bool dma_to_memory(Dma8237 &d, uint8_t *mem, uint16_t word);
// Words the channel can still move in a direction (0 if it would refuse).
uint32_t dma_words_left(const Dma8237 &d, bool to_memory);
// Physical address of the next word.
uint32_t dma_phys(const Dma8237 &d);
// Moves n words at once between memory and a byte buffer (n <= dma_words_left).
void dma_bulk_to_device(Dma8237 &d, const uint8_t *mem, uint8_t *dst, uint32_t words);
void dma_bulk_to_memory(Dma8237 &d, uint8_t *mem, const uint8_t *src, uint32_t words);
