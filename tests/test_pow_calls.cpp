// How often a call reaches pow().  Results are checked elsewhere; this
// catches the table silently going unused (every step paying for pow again),
// any step calling pow twice, and a switch between the table and direct pow
// calls that sticks on mixed grids.  This program interposes pow: the
// library's calls bind to the definition below, which counts and forwards
// to the math library's own.

#include "lengths.h"
#include "linear_viscoelastic_model.h"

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

// Whether no set of the table receives more than two of the grid's lengths:
// then every length is computed exactly once.
bool at_most_two_a_set(const Vec &t)
{
    std::set<std::uint64_t> seen;
    int per_set[lvm::sets] = {};
    for (std::size_t k = 1; k < t.size(); ++k) {
        const std::uint64_t u = lvm::bits_of(t[k] - t[k - 1]);
        if (seen.insert(u).second && ++per_set[lvm::set_of(u)] > 2)
            return false;
    }
    return true;
}

TEST(PowCalls, SampledGridsPayOncePerDistinctInterval)
{
    for (std::size_t n : {1000, 100000, 1000000}) {
        Vec t(n);
        for (std::size_t k = 0; k < n; ++k)
            t[k] = static_cast<double>(k) * 0.01;
        ASSERT_TRUE(at_most_two_a_set(t)) << n;
        EXPECT_EQ(static_cast<std::size_t>(calls_for(t)), distinct_intervals(t)) << n << " samples";
    }
}

Vec from_lengths(const Vec &dt, const std::vector<int> &order)
{
    Vec t{0.0};
    for (int k : order)
        t.push_back(t.back() + dt[static_cast<std::size_t>(k)]);
    return t;
}

TEST(PowCalls, LengthsThatShareASet)
{
    // Three lengths of one set, taken in the orders below: the exact number
    // of pow calls follows from two ways, a new length going first and a
    // hit in the second way staying put.
    const Vec three = lengths::sharing_a_set(0.01, 3);
    std::vector<int> alternating, cycling, interrupted;
    for (int i = 0; i < 10000; ++i)
        alternating.push_back(i % 2);
    for (int i = 0; i < 60; ++i)  // within one block of the table
        cycling.push_back(i % 3);
    // A B A B ... then C once, then A B A B: C pushes B out (A was second);
    // A and B then come back once each.
    interrupted = {0, 1, 0, 1, 0, 1, 2, 0, 1, 0, 1, 0, 1, 0, 1};
    const struct {
        const char *what;
        const std::vector<int> &order;
        long calls;
    } cases[] = {
        {"two alternating", alternating, 2},
        {"three in turn: every step new", cycling, 60},
        {"a third length once", interrupted, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calls_for(from_lengths(three, c.order)), c.calls) << c.what;
}

TEST(PowCalls, IrregularGridsPayOncePerInterval)
{
    std::mt19937_64 rng(3);
    Vec t;
    extend(t, 100000, true, rng);
    EXPECT_EQ(calls_for(t), static_cast<long>(t.size() - 1));
}

// A block of 64 steps with more than 48 new lengths sends the next 15 blocks
// straight to pow.
constexpr long block = 64, mostly_new = 48, direct_steps = 15 * block;

// `count` lengths near 0.01, no two in one set of the table.
Vec lengths_in_own_sets(std::size_t count)
{
    std::set<unsigned> used;
    Vec found;
    // Multiples of 2^-30, so that the times they add up to are exact.
    for (double x = 0x1p-30 * 10737418; found.size() < count; x += 0x1p-30)
        if (used.insert(lvm::set_of(lvm::bits_of(x))).second)
            found.push_back(x);
    return found;
}

TEST(PowCalls, ABlockOfNewLengthsTurnsToPowExactlyPastTheLimit)
{
    const Vec own = lengths_in_own_sets(mostly_new + 2);
    for (const long fresh : {mostly_new, mostly_new + 1}) {
        // The first block: `fresh` new lengths, then the first again; then
        // 10000 steps of one more length.
        Vec t{0.0};
        for (long k = 0; k < block; ++k)
            t.push_back(t.back() + own[static_cast<std::size_t>(k < fresh ? k : 0)]);
        for (long k = 0; k < 10000; ++k)
            t.push_back(t.back() + own.back());
        const long want = fresh + 1 + (fresh > mostly_new ? direct_steps : 0);
        EXPECT_EQ(calls_for(t), want) << fresh << " new lengths in the first block";
    }
}

TEST(PowCalls, AnIrregularStretchIsForgottenOnceTheGridTurnsRegular)
{
    // After the stretch's own intervals, at most 15 blocks of direct calls,
    // then one call per length of the regular part at most twice (the
    // stretch may have pushed it out).
    std::mt19937_64 rng(4);
    Vec t;
    extend(t, 1000, false, rng);
    extend(t, 10000, true, rng);
    const std::size_t before = t.size() - 1;
    extend(t, 1000000, false, rng);
    const Vec regular(t.begin() + static_cast<std::ptrdiff_t>(before), t.end());
    ASSERT_TRUE(at_most_two_a_set(regular));
    const long calls = calls_for(t);
    const long first = static_cast<long>(distinct_intervals(Vec(t.begin(), t.begin() + 1001)));
    EXPECT_GE(calls, static_cast<long>(10000 - 1 + first));
    EXPECT_LE(calls,
              static_cast<long>(10000 + first + 2 * distinct_intervals(regular)) + direct_steps);
}

}  // namespace
