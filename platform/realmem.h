// The real-mode address space: 1 MB of memory reached through segment:offset
// far pointers, as on a PC running DOS. Physical address = segment * 16 +
// offset, wrapping at 1 MB. The host DMA controller (sim/) reads and writes
// the same bytes, so buffers that the program hands to DMA live here.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t REAL_MEM_SIZE = 0x100000;

// Base of the 1 MB block. Points at private memory unless the board's memory
// is shared with other boards on a bus (see sim/shared_bus).
uint8_t *real_mem();
void set_real_mem(uint8_t *base);

inline uint32_t real_phys(uint16_t seg, uint16_t off) {
    return ((uint32_t(seg) << 4) + off) & (REAL_MEM_SIZE - 1);
}

template <class T> struct far_ptr {
    uint16_t seg; // paragraph
    uint16_t off; // byte offset within the segment

    T &operator[](long index) const {
        return *reinterpret_cast<T *>(real_mem() +
                                      real_phys(seg, uint16_t(off + index * sizeof(T))));
    }
    T &operator*() const { return (*this)[0]; }
    far_ptr operator+(long n) const { return {seg, uint16_t(off + n * sizeof(T))}; }
    uint32_t phys() const { return real_phys(seg, off); }
};

template <class T> inline uint16_t FP_SEG(far_ptr<T> p) {
    return p.seg;
}
template <class T> inline uint16_t FP_OFF(far_ptr<T> p) {
    return p.off;
}
template <class T> inline far_ptr<T> MK_FP(uint16_t seg, uint16_t off) {
    return {seg, off};
}
template <class To, class From> inline far_ptr<To> far_cast(far_ptr<From> p) {
    return {p.seg, p.off};
}

// The program's data segment in real memory. The data buffer starts on a
// 128 KB DMA page boundary, so no transfer of up to 64 KB crosses one; a
// guard word follows it, then the command descriptor block.
constexpr uint16_t REAL_DATA_SEG = 0x2000;    // physical 0x20000
constexpr uint16_t REAL_DMA_BUF_OFF = 0x0000; // 4096 bytes
constexpr uint16_t REAL_GUARD_OFF = 0x1000;   // 2 bytes, reserved
constexpr uint16_t REAL_CDB_OFF = 0x1010;     // 16 bytes
