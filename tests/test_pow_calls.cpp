// How often a call reaches pow().  Results are checked elsewhere; this
// catches the memo silently going unused (every step paying for pow again)
// and any step calling pow twice.  This program interposes pow: the
// library's calls bind to the definition below, which counts and forwards
// to the math library's own.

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

long calls_for(const std::vector<double> &t, float viscosity, float modulus)
{
    const std::vector<double> strain(t.size(), 1.0);
    pow_calls = 0;
    delete[] linear_viscoelastic_model(strain.data(), t.data(), static_cast<int32_t>(t.size()),
                                       viscosity, modulus);
    return pow_calls;
}

std::size_t distinct_intervals(const std::vector<double> &t)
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

TEST(PowCalls, SampledGridsPayOncePerDistinctInterval)
{
    for (std::size_t n : {1000, 100000, 1000000}) {
        std::vector<double> t(n);
        for (std::size_t k = 0; k < n; ++k)
            t[k] = static_cast<double>(k) * 0.01;
        const long calls = calls_for(t, 2.0f, 4.0f);
        EXPECT_GE(calls, 1) << n;
        EXPECT_LE(static_cast<std::size_t>(calls), distinct_intervals(t)) << n << " samples";
    }
}

TEST(PowCalls, IrregularGridsPayOncePerInterval)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::vector<double> t{0.0};
    while (t.size() < 100000)
        t.push_back(t.back() + 0.01 * u(rng));
    EXPECT_EQ(calls_for(t, 2.0f, 4.0f), static_cast<long>(t.size() - 1));
}

}  // namespace
