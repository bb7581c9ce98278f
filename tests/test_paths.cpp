// Histories built to drive every route the library takes through a call:
// table hits, misses and collisions, the switch to direct pow calls on
// irregular grids and back, and interval lengths whose bits are special.
// Each result must match the plain reference loop bit for bit.

#include "call.h"
#include "lengths.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<double>;
using lengths::from_bits;
constexpr double inf = std::numeric_limits<double>::infinity();

struct History {
    std::string name;
    Vec time, strain;
};

// Times from a list of interval lengths; strain a random walk.
History from_intervals(std::string name, const Vec &dt, std::uint64_t seed = 1)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1e-3);
    History h{std::move(name), {0.0}, {0.0}};
    for (double d : dt) {
        h.time.push_back(h.time.back() + d);
        h.strain.push_back(h.strain.back() + step(rng));
    }
    return h;
}

Vec sampled_times(std::size_t n, double start = 0.0, double dt = 0.01)
{
    Vec t(n);
    for (std::size_t k = 0; k < n; ++k)
        t[k] = start + static_cast<double>(k) * dt;
    return t;
}

Vec irregular_times(std::mt19937_64 &rng, std::size_t n, double start)
{
    std::uniform_real_distribution<double> u(0.5, 1.5);
    Vec t{start};
    while (t.size() < n)
        t.push_back(t.back() + 0.01 * u(rng));
    return t;
}

History with_strain(std::string name, Vec time, std::uint64_t seed = 2)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1e-3);
    Vec strain(time.size(), 0.0);
    for (std::size_t k = 1; k < strain.size(); ++k)
        strain[k] = strain[k - 1] + step(rng);
    return {std::move(name), std::move(time), std::move(strain)};
}

std::vector<History> histories()
{
    std::vector<History> all;
    std::mt19937_64 rng(77);

    // Two lengths that share a set, taking turns: every lookup finds its
    // length in the second way.
    {
        const Vec pair = lengths::sharing_a_set(0.01, 2);
        Vec dt(5000);
        for (std::size_t i = 0; i < dt.size(); ++i)
            dt[i] = pair[i % 2];
        all.push_back(from_intervals("two_lengths_sharing_a_set", dt));
    }
    // Three that share a set, now and then among others: hits in either
    // way, and evictions, with the table still in use ...
    {
        const Vec three = lengths::sharing_a_set(0.01, 3);
        const double other = lengths::sharing_a_set(0.02, 1)[0];  // keeps the sums exact
        std::uniform_int_distribution<std::size_t> pick(0, 15);
        Vec dt(20000);
        for (double &d : dt) {
            const std::size_t i = pick(rng);
            d = i < three.size() ? three[i] : other;
        }
        all.push_back(from_intervals("lengths_sharing_a_set_among_others", dt));
    }
    // ... and five, often, which evicts so much that the loop turns to pow.
    {
        const Vec five = lengths::sharing_a_set(0.01, 5);
        std::uniform_int_distribution<std::size_t> pick(0, five.size() - 1);
        Vec dt(20000);
        for (double &d : dt)
            d = five[pick(rng)];
        all.push_back(from_intervals("lengths_sharing_a_set", dt));
    }
    // Thousands of distinct lengths cycled: more than any table holds.
    {
        Vec dt;
        for (int rep = 0; rep < 10; ++rep)
            for (int i = 0; i < 4096; ++i)
                dt.push_back(0.01 + 1e-7 * i);
        all.push_back(from_intervals("many_lengths_cycled", dt));
    }
    // Lengths one ulp apart, most of which round to the same 1 + h.
    {
        Vec dt(20000);
        std::uniform_int_distribution<int> ulps(0, 40);
        for (double &d : dt)
            d = from_bits(ref::bits(0.01) + static_cast<std::uint64_t>(ulps(rng)));
        all.push_back(from_intervals("lengths_ulps_apart", dt));
    }
    // Special lengths among sampled ones: +-0 (bits 0 is the table's empty
    // key elsewhere), the smallest subnormals (bits 1 is the other empty
    // key) and a negative length, again and again ...
    {
        const double specials[] = {0.0, -0.0, from_bits(1), -from_bits(1), -0.25};
        Vec dt;
        for (int rep = 0; rep < 40; ++rep)
            for (double s : specials) {
                for (int i = 0; i < 30; ++i)
                    dt.push_back(0.01);
                dt.push_back(s);
            }
        all.push_back(from_intervals("special_lengths", dt));
    }
    // ... and those after which every stress is +-inf or NaN: NaNs with two
    // payloads, +-inf, and -2 tau (-1 here: 1 + h = +0), each once amid
    // sampled lengths, and once as the very first interval.
    for (double s : {std::nan("1"), std::nan("2"), inf, -inf, -1.0}) {
        Vec dt(1000, 0.01);
        dt[500] = s;
        all.push_back(from_intervals("poisoning_length_" + std::to_string(all.size()), dt));
        all.push_back(from_intervals("first_length_" + std::to_string(all.size()), {s, 0.01, s}));
    }
    // Intervals whose time values are themselves special.
    all.push_back(with_strain(
        "special_times", {0.0, -0.0, 0.0, from_bits(1), inf, inf, -inf, std::nan(""), 1.0, 2.0}));
    // Times that restart: a sawtooth of sampled segments.
    {
        Vec t;
        for (int seg = 0; seg < 30; ++seg)
            for (double x : sampled_times(700))
                t.push_back(x);
        all.push_back(with_strain("restarting_times", t));
    }
    // Sampled, then irregular from halfway; and the other way round; and
    // short alternating stretches that flip the choice again and again.
    {
        Vec t = sampled_times(50000);
        const Vec tail = irregular_times(rng, 50000, t.back() + 0.01);
        t.insert(t.end(), tail.begin(), tail.end());
        all.push_back(with_strain("sampled_then_irregular", t));

        Vec u = irregular_times(rng, 50000, 0.0);
        const Vec rest = sampled_times(50000, u.back() + 0.01);
        u.insert(u.end(), rest.begin(), rest.end());
        all.push_back(with_strain("irregular_then_sampled", u));

        Vec w;
        for (int seg = 0; seg < 200; ++seg) {
            const double start = w.empty() ? 0.0 : w.back() + 0.01;
            const Vec part = seg % 2 ? irregular_times(rng, 40 + seg, start)
                                     : sampled_times(30 + 3 * seg, start);
            w.insert(w.end(), part.begin(), part.end());
        }
        all.push_back(with_strain("alternating_stretches", w));
    }
    // Block edges: lengths either side of the sizes a loop might cut at.
    for (std::size_t n : {2, 3, 63, 64, 65, 66, 129, 1000})
        all.push_back(with_strain("sampled_" + std::to_string(n), sampled_times(n)));
    return all;
}

TEST(Paths, EveryRouteMatchesThePlainLoop)
{
    // tau = 0.5 (so -1 is -2 tau), the binary32 third, zero, infinite and NaN.
    const float constants[][2] = {{1, 2}, {1, 3}, {0, 2}, {1, 0}, {0, 0}, {2.5e-3f, 7}};
    for (const History &h : histories()) {
        for (const auto &c : constants) {
            EXPECT_TRUE(lvm_test::same_bits(lvm_test::run(h.strain, h.time, c[0], c[1]),
                                            ref::stress(h.strain, h.time, c[0], c[1])))
                << h.name << ", viscosity " << c[0] << ", modulus " << c[1];
        }
    }
}

}  // namespace
