// How often a call reaches pow().  Results are checked elsewhere; this
// catches the table silently going unused (every step paying for pow again),
// any step calling pow twice, and a switch between the table and direct pow
// calls that sticks on mixed grids.  This program interposes pow: the
// library's calls bind to the definition below, which counts and forwards
// to the math library's own.

#include "linear_viscoelastic_model.h"
#include "lengths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {
long pow_calls = 0;
}

extern "C" double pow(double x, double y)
{
    using Fn = double (*)(double, double);
    static const Fn libm = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pow"));
    ++pow_calls;
    return libm(x, y);
}

namespace {

using Vec = std::vector<double>;

long calls_for(const Vec &t, float viscosity = 2.0f, float modulus = 4.0f)
{
    const Vec strain(t.size(), 1.0);
    pow_calls = 0;
    delete[] linear_viscoelastic_model(strain.data(), t.data(), static_cast<int32_t>(t.size()),
                                       viscosity, modulus);
    return pow_calls;
}

std::size_t distinct_intervals(const Vec &t)
{
    std::set<std::uint64_t> bits;
    for (std::size_t k = 1; k < t.size(); ++k) {
        const double dt = t[k] - t[k - 1];
        std::uint64_t u;
        std::memcpy(&u, &dt, sizeof u);
        bits.insert(u);
    }
    return bits.size();
}

// Appends `count` samples to t: sampled at 0.01, or irregular (every
// interval new).
void extend(Vec &t, std::size_t count, bool irregular, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> u(0.5, 1.5);
    for (std::size_t i = 0; i < count; ++i)
        t.push_back(t.empty() ? 0.0 : t.back() + (irregular ? 0.01 * u(rng) : 0.01));
}

TEST(PowCalls, SampledGridsPayOncePerDistinctInterval)
{
    for (std::size_t n : {1000, 100000, 1000000}) {
        Vec t(n);
        for (std::size_t k = 0; k < n; ++k)
            t[k] = static_cast<double>(k) * 0.01;
        const long calls = calls_for(t);
        EXPECT_GE(calls, 1) << n;
        EXPECT_LE(static_cast<std::size_t>(calls), distinct_intervals(t)) << n << " samples";
    }
}

TEST(PowCalls, LengthsThatShareASetArePaidForOnce)
{
    // Taking turns, the two lengths evict each other from the first way;
    // the second keeps them.
    const Vec pair = lengths::sharing_a_set(0.01, 2);
    Vec t{0.0};
    for (std::size_t i = 0; i < 10000; ++i)
        t.push_back(t.back() + pair[i % 2]);
    ASSERT_EQ(distinct_intervals(t), 2u);
    EXPECT_EQ(calls_for(t), 2);
}

TEST(PowCalls, IrregularGridsPayOncePerInterval)
{
    std::mt19937_64 rng(3);
    Vec t;
    extend(t, 100000, true, rng);
    EXPECT_EQ(calls_for(t), static_cast<long>(t.size() - 1));
}

// Once a grid turns regular, direct pow calls go on for at most the longest
// wait: 64 blocks of 64 intervals.
constexpr long longest_detour = 64 * 64;

TEST(PowCalls, AnIrregularStretchIsForgottenOnceTheGridTurnsRegular)
{
    std::mt19937_64 rng(4);
    Vec t;
    extend(t, 10000, true, rng);
    const std::size_t irregular = t.size() - 1;
    extend(t, 1000000, false, rng);
    const Vec regular(t.begin() + static_cast<std::ptrdiff_t>(irregular), t.end());
    // The irregular stretch's own intervals, the detour, then one call per
    // length of the regular part.
    const long calls = calls_for(t);
    EXPECT_LE(calls, static_cast<long>(irregular + distinct_intervals(regular)) + longest_detour)
        << "calls: " << calls;
}

TEST(PowCalls, ShortBurstsOfNewLengthsCostLittle)
{
    // A sampled grid with 100 bursts of 80 new lengths (a logger's hiccups),
    // each long enough to fill a block with misses.  Each may turn a couple
    // of blocks over to pow, not the longest wait.
    std::mt19937_64 rng(5);
    Vec t;
    constexpr long bursts = 100, burst = 80;
    for (long b = 0; b < bursts; ++b) {
        extend(t, 10000, false, rng);
        extend(t, burst, true, rng);
    }
    const long calls = calls_for(t);
    const long allowed = static_cast<long>(distinct_intervals(t)) + bursts * (3 * 64);
    EXPECT_LE(calls, allowed) << "calls: " << calls;
}

}  // namespace
