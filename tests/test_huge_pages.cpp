// The huge-page hint may only touch the result array, in whole 2 MiB pages:
// a range that strayed outside it would change how the kernel backs memory
// the library does not own.  This program interposes madvise: the library's
// calls bind to the definition below, which records them and forwards to the
// C library's own.

#include "linear_viscoelastic_model.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Advice {
    std::uintptr_t begin;
    std::size_t length;
    int advice;
};

bool recording = false;
std::vector<Advice> advised;

}  // namespace

extern "C" int madvise(void *address, std::size_t length, int advice) noexcept
{
    using Fn = int (*)(void *, std::size_t, int);
    static const Fn libc = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "madvise"));
    if (recording)
        advised.push_back({reinterpret_cast<std::uintptr_t>(address), length, advice});
    return libc(address, length, advice);
}

namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

TEST(HugePages, AdvisedRangesAreWholeHugePagesInsideTheResult)
{
    // Below, at and above the 4 MiB from which the hint is given, and sizes
    // that are no multiple of a page.
    for (int32_t n : {1000, (1 << 19) - 1, 1 << 19, (1 << 19) + 1, 3000001, 6 << 20}) {
        const std::vector<double> t(static_cast<std::size_t>(n), 0.0), strain(t.size(), 1.0);
        advised.clear();
        recording = true;
        double *stress = linear_viscoelastic_model(strain.data(), t.data(), n, 1.0f, 2.0f);
        recording = false;

        const auto first = reinterpret_cast<std::uintptr_t>(stress);
        const std::uintptr_t last = first + static_cast<std::size_t>(n) * sizeof(double);
        for (const Advice &a : advised) {
            EXPECT_EQ(a.advice, MADV_HUGEPAGE) << n;
            EXPECT_EQ(a.begin % huge_page, 0u) << n;
            EXPECT_EQ(a.length % huge_page, 0u) << n;
            EXPECT_GT(a.length, 0u) << n;
            EXPECT_GE(a.begin, first) << n;
            EXPECT_LE(a.begin + a.length, last) << n;
        }
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
        if (bytes < 2 * huge_page)
            EXPECT_TRUE(advised.empty()) << n << " samples are too few for the hint";
#if defined(__linux__)
        else
            EXPECT_EQ(advised.size(), 1u) << n << " samples: one hint for the whole array";
#endif
        delete[] stress;
    }
}

}  // namespace
