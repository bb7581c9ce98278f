// The library's table of step coefficients, shared with the tests and the
// benchmarks that aim interval lengths at its sets.  Internal: not installed.
#ifndef LVM_SRC_STEP_TABLE_H
#define LVM_SRC_STEP_TABLE_H

#include <cstdint>
#include <cstring>

namespace lvm {

inline std::uint64_t bits_of(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Fibonacci hashing into 256 sets: the top 8 bits of key * 2^64 / golden
// ratio.  The lengths of one grid differ in scattered low and middle bits;
// the product gathers them into the top.
constexpr unsigned log2_sets = 8;
constexpr unsigned sets = 1u << log2_sets;
constexpr unsigned set_of(std::uint64_t key)
{
    return static_cast<unsigned>((key * 0x9E3779B97F4A7C15u) >> (64 - log2_sets));
}

}  // namespace lvm

#endif
