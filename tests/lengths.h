// Interval lengths chosen against the library's table of step coefficients,
// which files lengths into sets by the hash in src/step_table.h.
#ifndef LVM_TESTS_LENGTHS_H
#define LVM_TESTS_LENGTHS_H

#include "step_table.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace lengths {

inline double from_bits(std::uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// The first `count` lengths from `near` upwards that share its set.  Each
// is a multiple of 2^-30, so a time grid that adds up to a million of them
// (near 0.01) is exact and has exactly these intervals.
inline std::vector<double> sharing_a_set(double near, int count)
{
    const auto key = [](double x) { return lvm::set_of(lvm::bits_of(x)); };
    const double unit = 0x1p-30;
    const double first = static_cast<double>(static_cast<std::int64_t>(near / unit)) * unit;
    std::vector<double> found;
    for (double x = first; static_cast<int>(found.size()) < count; x += unit)
        if (key(x) == key(first))
            found.push_back(x);
    return found;
}

}  // namespace lengths

#endif
