// Arrays of the simulated hardware whose indices are held in the hardware's
// own state. On a shared bus that state lies in an object that any program
// of the user can write into while the boards run, so an index read from it
// may be anything: every index is masked into its array where it is used, and
// a damaged value then reads and writes inside the array (the object's
// checks refuse it soon after) instead of outside the mapping.
#pragma once
#include <cstddef>

template <typename T, size_t N> struct Bounded {
    static_assert(N != 0 && (N & (N - 1)) == 0, "the mask needs a power of two");
    T at[N];

    // Any integer type: an exact match, so that the conversion below never
    // makes an index ambiguous.
    template <typename I> T &operator[](I k) { return at[size_t(k) & (N - 1)]; }
    template <typename I> const T &operator[](I k) const { return at[size_t(k) & (N - 1)]; }
    operator T *() { return at; }
    operator const T *() const { return at; }
    T *begin() { return at; }
    T *end() { return at + N; }
    const T *begin() const { return at; }
    const T *end() const { return at + N; }
};
