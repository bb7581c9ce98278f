// Bit-exact behaviour of linear_viscoelastic_model, its physics, and its
// behaviour under threads.

#include "call.h"
#include "linear_viscoelastic_model.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Vec = std::vector<double>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using lvm_test::run;
using lvm_test::same_bits;

// --- worked cases, exact to the bit --------------------------------------

struct Worked {
    const char *name;
    float viscosity, modulus;
    Vec time, strain, stress;
};

const Worked worked_cases[] = {
    // tau = 0.5, h = 3: the strain step loads the spring, then the stress
    // relaxes with alternating sign because each interval exceeds 2 tau.
    {"long_intervals_alternate", 1, 2, {0, 3, 6, 9}, {0, 1, 1, 1}, {0.0, 0.5, -0.25, 0.125}},
    // Equal times: h = 0 and each step adds E * d(eps): purely elastic.
    {"equal_times_are_elastic", 10, 4, {7, 7, 7, 7}, {0, 0.5, 1.5, 1.5}, {0.0, 2.0, 6.0, 6.0}},
    {"one_sample", 1, 2, {5}, {3}, {0.0}},
    // tau = 0: h is +-inf or NaN, so is everything after the start.
    {"viscosity_zero", 0, 4, {0, 1, 1, 3}, {0, 1, 1, 2}, {0.0, nan, nan, nan}},
    // tau = inf: h = 0 and E = 0, so the stress stays +0 whatever the data.
    {"modulus_zero", 3, 0, {0, 1, 0.5, 2}, {0, 1, -2, 5}, {0.0, 0.0, 0.0, 0.0}},
    {"both_zero", 0, 0, {0, 1, 2}, {0, 1, 2}, {0.0, nan, nan}},
    // dt = -2 tau: B = +0, r = +inf; the sign of the bracket decides.
    {"minus_two_tau_positive", 1, 2, {0, -1, -1}, {0, 1, 1}, {0.0, inf, inf}},
    {"minus_two_tau_negative", 1, 2, {0, -1}, {0, -1}, {0.0, -inf}},
    {"minus_two_tau_zero", 1, 2, {0, -1}, {0, 0}, {0.0, nan}},
    {"infinity_then_step", 1, 2, {0, -1, 0}, {0, 1, 1}, {0.0, inf, nan}},
    // A strain step of -0: the bracket is (A * +0) + (-0), so its sign
    // follows the sign of A.
    {"negative_zero_with_h_above_one", 1, 2, {0, 3}, {0, -0.0}, {0.0, -0.0}},
    {"positive_zero_with_h_below_one", 1, 2, {0, 0.5}, {0, -0.0}, {0.0, 0.0}},
    // Non-uniform, zero and negative intervals with powers of two for
    // 1 + h, so every value is exact: 2 tau = 1, E = 2, h = dt.
    //   h = 1:    (0 * 0 + 2 * 1) / 2      = 1
    //   h = 0:    (1 * 1 + 2 * 2) / 1      = 5
    //   h = -0.5: (1.5 * 5 + 2 * -1) / 0.5 = 11
    //   h = 3:    (-2 * 11 + 0) / 4        = -5.5
    {"irregular_intervals",
     1,
     2,
     {0, 1, 1, 0.5, 3.5},
     {0, 1, 3, 2, 2},
     {0.0, 1.0, 5.0, 11.0, -5.5}},
};

void PrintTo(const Worked &c, std::ostream *os)
{
    *os << c.name;
}

class WorkedCase : public ::testing::TestWithParam<Worked> {};

TEST_P(WorkedCase, ExactToTheBit)
{
    const Worked &c = GetParam();
    EXPECT_TRUE(same_bits(run(c.strain, c.time, c.viscosity, c.modulus), c.stress));
    // The reference model must agree on the same table, or it proves nothing below.
    EXPECT_TRUE(same_bits(ref::stress(c.strain, c.time, c.viscosity, c.modulus), c.stress));
}

INSTANTIATE_TEST_SUITE_P(Table, WorkedCase, ::testing::ValuesIn(worked_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- counts that need no input -----------------------------------------

TEST(Counts, AtMostOneSampleReadsNothing)
{
    double *one = linear_viscoelastic_model(nullptr, nullptr, 1, 1.0f, 2.0f);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(ref::bits(one[0]), ref::bits(+0.0));
    delete[] one;

    double *none = linear_viscoelastic_model(nullptr, nullptr, 0, 1.0f, 2.0f);
    EXPECT_NE(none, nullptr);
    delete[] none;
}

TEST(Counts, NegativeCountThrowsBadAlloc)
{
#ifdef LVM_UNDER_ASAN
    // The allocation test, with its own operator new, covers this there.
    GTEST_SKIP() << "operator new does not throw under AddressSanitizer";
#endif
    for (int32_t n : {-1, -2, std::numeric_limits<int32_t>::min()})
        EXPECT_THROW(linear_viscoelastic_model(nullptr, nullptr, n, 1.0f, 2.0f), std::bad_alloc)
            << "n_samples = " << n;
}

// --- against the reference on arbitrary data -----------------------------

// A history with uneven, zero and negative intervals and varied strain.
void random_history(std::mt19937_64 &rng, std::size_t n, Vec &eps, Vec &t)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    eps.assign(n, 0.0);
    t.assign(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) {
        double r = u(rng);
        t[k] = t[k - 1] + (r < -0.8 ? 0.0 : r < -0.6 ? -0.3 * r : 1.0 + r);
        eps[k] = eps[k - 1] + 0.1 * u(rng);
    }
}

TEST(Reference, RandomHistoriesMatchBitForBit)
{
    std::mt19937_64 rng(12345);
    const float constants[][2] = {{1, 1}, {1, 3}, {0.37f, 2.9e3f}, {5e4f, 1.5f}, {1e-3f, 7.0f}};
    for (const auto &c : constants) {
        Vec eps, t;
        random_history(rng, 2000, eps, t);
        EXPECT_TRUE(same_bits(run(eps, t, c[0], c[1]), ref::stress(eps, t, c[0], c[1])))
            << "viscosity " << c[0] << ", modulus " << c[1];
    }
}

TEST(Reference, TauIsABinary32Quotient)
{
    // 1/3 in binary32, widened, is not the binary64 nearest to 1/3.
    ASSERT_NE(static_cast<double>(1.0f / 3.0f), 1.0 / 3.0);
    std::mt19937_64 rng(7);
    Vec eps, t;
    random_history(rng, 200, eps, t);
    const Vec got = run(eps, t, 1.0f, 3.0f);
    EXPECT_TRUE(same_bits(got, ref::stress(eps, t, static_cast<double>(1.0f / 3.0f), 3.0)));
    EXPECT_FALSE(same_bits(got, ref::stress(eps, t, 1.0 / 3.0, 3.0)));
}

// The reciprocal must come from pow().  Look for a B at which pow(B, -1)
// and 1 / B differ (about 1 in 1,200 do with glibc), then make it the first
// step's 1 + h: with tau = 0.5, E = 1, d(eps) = 1 and dt = B - 1 (exact for
// B in [1, 2)), sigma[1] is exactly pow(B, -1).
TEST(Reference, ReciprocalComesFromPow)
{
    volatile double one = 1.0;
    double B = 0x1.71af26f4c69a2p+0;
    int tries = 0;
    while (ref::libm_pow(B, -1.0) == one / B) {
        B = std::nextafter(B, 2.0);
        ASSERT_LT(++tries, 1000000) << "this pow() agrees with division everywhere tried";
    }
    const Vec got = run({0.0, 1.0}, {0.0, B - 1.0}, 0.5f, 1.0f);
    char msg[160];
    std::snprintf(msg, sizeof msg, "B = %a: pow %a, division %a", B, ref::libm_pow(B, -1.0),
                  one / B);
    EXPECT_EQ(ref::bits(got[1]), ref::bits(ref::libm_pow(B, -1.0))) << msg;
    EXPECT_NE(ref::bits(got[1]), ref::bits(one / B)) << msg;
}

// --- physics: convergence to the closed-form Maxwell response --------------

// tau = eta / E = 0.5 is exact in binary32, so the closed forms apply as written.
constexpr float eta = 2.0f, E = 4.0f;
constexpr double tau = 0.5;

struct Load {
    const char *name;
    double (*strain)(double t);
    double (*stress)(double t);
};

constexpr double rate = 0.3;            // constant strain rate
constexpr double eps0 = 0.01, w = 3.0;  // sinusoid: amplitude, angular frequency

const Load loads[] = {
    {"constant_rate", [](double t) { return rate * t; },
     [](double t) { return double(eta) * rate * (1.0 - std::exp(-t / tau)); }},
    {"sinusoid", [](double t) { return eps0 * std::sin(w * t); },
     [](double t) {
         const double wt = w * tau;
         return double(E) * eps0 * wt / (1.0 + wt * wt) *
                (wt * std::sin(w * t) + std::cos(w * t) - std::exp(-t / tau));
     }},
};

double max_error(const Load &load, int steps, double t_end)
{
    Vec t(steps + 1), eps(steps + 1);
    for (int k = 0; k <= steps; ++k) {
        t[k] = t_end * k / steps;
        eps[k] = load.strain(t[k]);
    }
    const Vec s = run(eps, t, eta, E);
    double err = 0.0;
    for (int k = 0; k <= steps; ++k)
        err = std::fmax(err, std::fabs(s[k] - load.stress(t[k])));
    return err;
}

void PrintTo(const Load &load, std::ostream *os)
{
    *os << load.name;
}

class Physics : public ::testing::TestWithParam<Load> {};

TEST_P(Physics, SecondOrderConvergence)
{
    const Load &load = GetParam();
    double prev = max_error(load, 50, 4.0);
    for (int steps = 100; steps <= 800; steps *= 2) {
        const double err = max_error(load, steps, 4.0);
        const double order = std::log2(prev / err);
        EXPECT_GE(order, 1.9) << steps << " steps";
        EXPECT_LE(order, 2.1) << steps << " steps";
        std::printf("  %-13s %4d steps: max error %.3e, order %.3f\n", load.name, steps, err,
                    order);
        prev = err;
    }
}

INSTANTIATE_TEST_SUITE_P(Maxwell, Physics, ::testing::ValuesIn(loads),
                         [](const auto &info) { return std::string(info.param.name); });

// --- callers' data and threads ------------------------------------------------

TEST(Inputs, AreLeftUntouched)
{
    std::mt19937_64 rng(99);
    Vec eps, t;
    random_history(rng, 1000, eps, t);
    eps[10] = nan;
    eps[11] = -0.0;
    t[500] = inf;
    const Vec eps_before = eps, t_before = t;
    run(eps, t, 1.5f, 2.5f);
    EXPECT_EQ(std::memcmp(eps.data(), eps_before.data(), eps.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(t.data(), t_before.data(), t.size() * sizeof(double)), 0);
}

TEST(Threads, ConcurrentCallsOnSharedInputsAgree)
{
    std::mt19937_64 rng(2024);
    Vec eps, t;
    random_history(rng, 200000, eps, t);
    const Vec want = run(eps, t, 0.8f, 3.0f);

    std::vector<Vec> got(8);
    std::vector<std::thread> threads;
    for (auto &g : got)
        threads.emplace_back([&] { g = run(eps, t, 0.8f, 3.0f); });
    for (auto &th : threads)
        th.join();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(got[i].data(), want.data(), want.size() * sizeof(double)), 0)
            << "thread " << i;
}

}  // namespace
