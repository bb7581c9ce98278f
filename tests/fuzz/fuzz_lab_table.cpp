// libFuzzer harness for the lab-table reader that stress_history and the
// Python package share (clang -fsanitize=fuzzer).
//
// The first byte picks the separator (detected, ',', ';', tab or blanks), the
// layout (one column per role, or groups side by side) and the size of the
// chunks the rest is fed in, so that lines split at every place
// a read() could split them.  Besides what the sanitizers catch, it checks
// the reader's own promises: the outcome does not depend on the chunking,
// every column grows with every row, a fault always says what it is, and the
// reader holds no more than one bounded line.

#include "lab_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Outcome {
    bool ok;
    std::string error;
    std::size_t samples, nonpositive;
    std::uint64_t checksum;
};

Outcome read_in_chunks(const char *p, std::size_t n, char separator, std::size_t chunk, bool wide)
{
    using lvm_tool::Role;
    lvm_tool::TableReader reader("fuzz.csv", separator,
                                 {{Role::time, Role::strain},
                                  {Role::temperature, Role::compliance, Role::isotherm},
                                  {},
                                  0,
                                  wide});
    for (std::size_t off = 0; off < n && reader.ok(); off += chunk)
        reader.feed(p + off, chunk < n - off ? chunk : n - off);
    if (reader.ok())
        reader.finish();
    for (const auto &column : reader.columns)
        if (column.values.size() != reader.rows())
            __builtin_trap();  // every column grows with every row
    for (const auto &place : reader.nonpositive)
        if (place.row >= reader.rows() || reader.nonpositive.size() > reader.nonpositive_count)
            __builtin_trap();  // a bad point is a row read, and counted
    if (!reader.ok() && reader.error().rfind("fuzz.csv", 0) != 0)
        __builtin_trap();  // every fault names the input
    std::uint64_t sum = 0;
    for (const auto &column : reader.columns)
        for (std::size_t k = 0; k < column.values.size(); ++k) {
            std::uint64_t a;
            std::memcpy(&a, column.values.data() + k, 8);
            sum = sum * 1000003u + a;
        }
    return {reader.ok(), reader.error(), reader.rows(), reader.nonpositive_count, sum};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char separators[] = {0, ',', ';', '\t'};
    // Bit 6: fields separated by runs of blanks, as given (they are also
    // detected from the content with the separator 0).
    const char separator = data[0] & 64 ? ' ' : separators[data[0] & 3];
    const std::size_t chunk = 1 + ((data[0] >> 2) & 15);
    const bool wide = data[0] & 128;  // isotherms side by side
    const char *text = reinterpret_cast<const char *>(data + 1);
    const Outcome split = read_in_chunks(text, size - 1, separator, chunk, wide);
    const Outcome whole = read_in_chunks(text, size - 1, separator, size, wide);
    if (split.ok != whole.ok || split.error != whole.error || split.samples != whole.samples ||
        split.nonpositive != whole.nonpositive || split.checksum != whole.checksum)
        __builtin_trap();
    return 0;
}
