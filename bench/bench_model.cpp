// Time per sample of linear_viscoelastic_model against the floor the exact
// arithmetic allows, on two kinds of time grid:
//
//   irregular  every interval distinct, so every step needs its own pow.
//              Floor: a fresh new double[n] and one libm pow per interval.
//   sampled    t[k] = k * 0.01, a few dozen distinct interval lengths.
//              Floor: a fresh new double[n] and the bare recurrence
//              sigma = r * ((A * sigma) + (E * d_eps)), its A and r
//              precomputed per interval.
//
// Run with repetitions and random interleaving so that each library/floor
// pair is measured under the same conditions; the table at the end gives
// the medians and their ratios:
//
//   build/bench/bench_model --benchmark_repetitions=10 \
//       --benchmark_enable_random_interleaving=true

#include "linear_viscoelastic_model.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Read at run time, as the library reads its arguments: a constant 2 tau of
// 1.0 would let the compiler drop the floors' division.
volatile float viscosity_in = 2.0f, modulus_in = 4.0f;
const float viscosity = viscosity_in, modulus = modulus_in;
const double two_tau = 2.0 * static_cast<double>(viscosity / modulus);
const double E = modulus;

struct Grid {
    std::vector<double> time, strain;
    std::vector<double> a, r;  // per interval, for the sampled floor
};

Grid make_grid(bool sampled, std::size_t n)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::normal_distribution<double> noise(0.0, 1e-4);
    Grid g;
    g.time.resize(n);
    g.strain.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        g.time[k] = sampled ? static_cast<double>(k) * 0.01 : k ? g.time[k - 1] + 0.01 * u(rng) : 0.0;
        g.strain[k] = k ? g.strain[k - 1] + noise(rng) : 0.0;
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double h = (g.time[k + 1] - g.time[k]) / two_tau;
        g.a.push_back(1.0 - h);
        g.r.push_back(std::pow(1.0 + h, -1.0));
    }
    return g;
}

const Grid &grid(bool sampled, std::size_t n)
{
    static std::map<std::pair<bool, std::size_t>, Grid> cache;
    auto it = cache.find({sampled, n});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(sampled, n), make_grid(sampled, n)).first;
    return it->second;
}

// The result must count as used.  Through a const reference: with the
// read-write form of DoNotOptimize, GCC 12 under AddressSanitizer handed
// delete[] a stack address.
void keep(double *const &result)
{
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
}

void finish(benchmark::State &state, std::size_t n)
{
    state.counters["samples"] = static_cast<double>(n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void library(benchmark::State &state, bool sampled)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(sampled, n);
    for (auto _ : state) {
        double *s = linear_viscoelastic_model(g.strain.data(), g.time.data(),
                                              static_cast<int32_t>(n), viscosity, modulus);
        keep(s);
        delete[] s;
    }
    finish(state, n);
}

// Reached through a volatile pointer, so the compiler cannot fold the call.
double (*volatile libm_pow)(double, double) = std::pow;

void floor_pow(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(false, n);
    double (*const p)(double, double) = libm_pow;
    for (auto _ : state) {
        double *s = new double[n];
        s[0] = 0.0;
        for (std::size_t k = 0; k + 1 < n; ++k)
            s[k + 1] = p(1.0 + (g.time[k + 1] - g.time[k]) / two_tau, -1.0);
        keep(s);
        delete[] s;
    }
    finish(state, n);
}

void floor_recurrence(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(true, n);
    for (auto _ : state) {
        double *s = new double[n];
        double sigma = 0.0;
        s[0] = sigma;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            sigma = g.r[k] * ((g.a[k] * sigma) + (E * (g.strain[k + 1] - g.strain[k])));
            s[k + 1] = sigma;
        }
        keep(s);
        delete[] s;
    }
    finish(state, n);
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(100000)->Arg(10000000)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(library, irregular, false)->Apply(sizes);
BENCHMARK(floor_pow)->Apply(sizes);
BENCHMARK_CAPTURE(library, sampled, true)->Apply(sizes);
BENCHMARK(floor_recurrence)->Apply(sizes);

// Console output as usual, then one table of ns per sample and the ratio of
// library to floor, from the medians when there are repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if ((aggregate && run.aggregate_name != "median") || run.error_occurred)
                continue;
            const double n = run.counters.at("samples");
            const double ns = run.GetAdjustedRealTime() * 1e3 / n;  // us per iteration -> ns per sample
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            // A median replaces the single runs of the same benchmark.
            if (aggregate || !medians_.count(name))
                ns_[name] = ns;
            if (aggregate)
                medians_[name] = true;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-10s %10s %14s %14s %8s\n", "grid", "samples", "library ns/s", "floor ns/s",
                    "ratio");
        const char *pairs[][3] = {{"irregular", "library/irregular", "floor_pow"},
                                  {"sampled", "library/sampled", "floor_recurrence"}};
        for (const auto &p : pairs)
            for (const char *n : {"/1000", "/100000", "/10000000"}) {
                const auto lib = ns_.find(std::string(p[1]) + n);
                const auto flo = ns_.find(std::string(p[2]) + n);
                if (lib == ns_.end() || flo == ns_.end())
                    continue;
                std::printf("%-10s %10s %14.2f %14.2f %8.3f\n", p[0], n + 1, lib->second,
                            flo->second, lib->second / flo->second);
            }
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
