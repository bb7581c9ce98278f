// Time per sample of linear_viscoelastic_model against the floor the exact
// arithmetic allows, on four kinds of time grid:
//
//   irregular  every interval distinct, so every step needs its own pow.
//              Floor: one libm pow per interval and nothing else; and the
//              plain loop (loop:irregular), one pow and the recurrence per
//              interval, the library's call without its table.
//   sampled    t[k] = k * 0.01, a few dozen distinct interval lengths.
//              Floor: one libm pow per distinct interval, then the bare
//              recurrence sigma = r * ((A * sigma) + (E * d_eps)) reading A
//              and r precomputed per interval.
//   jittered   a 10 ms period with Gaussian jitter of 0.2 ms, stamps rounded
//              to 0.1 ms, as an instrument's log: a few hundred distinct
//              lengths.  Floor: as for sampled.
//   shared     two lengths near 10 ms that share a set of the library's
//              table, taking turns.  Floor: as for sampled.
//
// The designs of the speed path tried and not kept are measured in
// docs/performance.md; their code is in the project's history.
//
// Every floor writes a fresh new double[n] with the same huge-page hint the
// library gives, so the ratio measures the loop, not the allocation.
// floor_no_hint is the sampled floor without the hint, to show what it buys.
// control is the sampled floor timed twice: its ratio, one loop against
// itself, is what this machine's noise alone makes of a ratio.
//
// Run with repetitions and random interleaving so that each library/floor
// pair is measured under the same conditions; the table at the end gives
// the medians and their ratios:
//
//   build/bench/bench_model --benchmark_repetitions=10 \
//       --benchmark_enable_random_interleaving=true
//
// bench/pinned.py runs it on every CPU in turn.

#include "kernel.h"
#include "lengths.h"
#include "linear_viscoelastic_model.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

enum Kind { irregular, sampled, jittered, shared };
const char *const kind_names[] = {"irregular", "sampled", "jittered", "shared"};

struct Grid {
    std::vector<double> time, strain;
    std::vector<double> a, r;        // per interval, for the recurrence floor
    std::vector<double> distinct_b;  // 1 + h for each distinct interval length
};

Grid make_grid(Kind kind, std::size_t n)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::normal_distribution<double> jitter(0.0, 2e-4), noise(0.0, 1e-4);
    Grid g;
    g.time.resize(n);
    g.strain.resize(n);
    static const std::vector<double> pair = lengths::sharing_a_set(0.01, 2);
    for (std::size_t k = 0; k < n; ++k) {
        const double kd = static_cast<double>(k);
        g.time[k] = kind == shared     ? (k ? g.time[k - 1] + pair[k % 2] : 0.0)
                    : kind == sampled  ? kd * 0.01
                    : kind == jittered ? std::round((kd * 0.01 + jitter(rng)) / 1e-4) * 1e-4
                    : k                ? g.time[k - 1] + 0.01 * u(rng)
                                       : 0.0;
        g.strain[k] = k ? g.strain[k - 1] + noise(rng) : 0.0;
    }
    std::vector<std::uint64_t> lengths;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double dt = g.time[k + 1] - g.time[k];
        const double h = dt / two_tau;
        g.a.push_back(1.0 - h);
        g.r.push_back(std::pow(1.0 + h, -1.0));
        std::uint64_t bits;
        std::memcpy(&bits, &dt, sizeof bits);
        lengths.push_back(bits);
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    for (std::uint64_t bits : lengths) {
        double dt;
        std::memcpy(&dt, &bits, sizeof dt);
        g.distinct_b.push_back(1.0 + dt / two_tau);
    }
    return g;
}

const Grid &grid(Kind kind, std::size_t n)
{
    static std::map<std::pair<Kind, std::size_t>, Grid> cache;
    auto it = cache.find({kind, n});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(kind, n), make_grid(kind, n)).first;
    return it->second;
}

// The floors' result: a fresh array, with the library's own hint when asked.
double *fresh_array(std::size_t n, bool hint)
{
    double *p = new double[n];
    constexpr std::size_t huge = std::size_t(2) << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n * sizeof(double)) & ~(huge - 1);
    if (hint && n * sizeof(double) >= 2 * huge && end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    return p;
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

using Model = double *(*)(const double *, const double *, int32_t, float, float);

void run_model(benchmark::State &state, Kind kind, Model model)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(kind, n);
    for (auto _ : state) {
        double *s =
            model(g.strain.data(), g.time.data(), static_cast<int32_t>(n), viscosity, modulus);
        keep(s);
        delete[] s;
    }
    finish(state, n);
}

void library(benchmark::State &state, Kind kind)
{
    run_model(state, kind, linear_viscoelastic_model);
}

// Reached through a volatile pointer, so the compiler cannot fold the call.
double (*volatile libm_pow)(double, double) = std::pow;

void floor_pow(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(irregular, n);
    double (*const p)(double, double) = libm_pow;
    for (auto _ : state) {
        double *s = fresh_array(n, true);
        s[0] = 0.0;
        for (std::size_t k = 0; k + 1 < n; ++k)
            s[k + 1] = p(1.0 + (g.time[k + 1] - g.time[k]) / two_tau, -1.0);
        keep(s);
        delete[] s;
    }
    finish(state, n);
}

// The plain loop: the library's call without its table, each step formed
// afresh (one pow) and the recurrence, nothing else, with the library's own
// allocation, hint and arithmetic (kernel.h).  On the irregular grid, where
// the table can save no pow, the library should cost no more than this.
double *plain_loop_model(const double *strain, const double *time, int32_t n, float viscosity,
                         float modulus)
{
    const lvm::Call call = lvm::begin_call(n, viscosity, modulus);
    if (n == 0)
        return call.stress;
    double sigma = 0.0;
    call.stress[0] = sigma;
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        sigma = lvm::advance(sigma, lvm::step_of(time[k] - time[k - 1], call.two_tau), call.E,
                             strain[k] - strain[k - 1]);
        call.stress[k] = sigma;
    }
    return call.stress;
}

void plain_loop(benchmark::State &state, Kind kind)
{
    run_model(state, kind, plain_loop_model);
}

void floor_recurrence(benchmark::State &state, Kind kind, bool hint)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Grid &g = grid(kind, n);
    double (*const p)(double, double) = libm_pow;
    for (auto _ : state) {
        double *s = fresh_array(n, hint);
        double r = 0.0;
        for (double b : g.distinct_b)
            r += p(b, -1.0);
        benchmark::DoNotOptimize(r);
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

// What a batch costs when a C++ program makes the calls itself, one thread:
// every row's call, its copy into one stacked output and its release, as the
// Python package's batch path does on each of its workers.  Rows are random
// walks sharing the sampled time grid.  bench/python_core.py compares.
void rows_in_a_loop(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    const Grid &g = grid(sampled, n);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1e-4);
    std::vector<double> strain(rows * n), out(rows * n);
    for (std::size_t i = 0; i < strain.size(); ++i)
        strain[i] = i % n ? strain[i - 1] + noise(rng) : 0.0;
    for (auto _ : state) {
        for (std::size_t row = 0; row < rows; ++row) {
            double *s = linear_viscoelastic_model(strain.data() + row * n, g.time.data(),
                                                  static_cast<int32_t>(n), viscosity, modulus);
            std::memcpy(out.data() + row * n, s, n * sizeof(double));
            delete[] s;
        }
        benchmark::ClobberMemory();
    }
    finish(state, rows * n);
}
BENCHMARK(rows_in_a_loop)
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({100, 10000})
    ->Args({100000, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(100000)->Arg(1000000)->Arg(10000000)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(library, irregular, irregular)->Apply(sizes);
BENCHMARK(floor_pow)->Apply(sizes);
BENCHMARK_CAPTURE(plain_loop, irregular, irregular)->Apply(sizes);
BENCHMARK_CAPTURE(library, sampled, sampled)->Apply(sizes);
BENCHMARK_CAPTURE(floor_recurrence, sampled, sampled, true)->Apply(sizes);
BENCHMARK_CAPTURE(library, jittered, jittered)->Apply(sizes);
BENCHMARK_CAPTURE(floor_recurrence, jittered, jittered, true)->Apply(sizes);
BENCHMARK_CAPTURE(library, shared, shared)->Apply(sizes);
BENCHMARK_CAPTURE(floor_recurrence, shared, shared, true)->Apply(sizes);
BENCHMARK_CAPTURE(floor_recurrence, no_hint, sampled, false)
    ->Arg(10000000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(floor_recurrence, control, sampled, true)->Apply(sizes);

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
            const double ns =
                run.GetAdjustedRealTime() * 1e3 / n;  // us per iteration -> ns per sample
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
        std::printf("\n%-18s %10s %14s %14s %8s\n", "grid", "samples", "library ns/s", "floor ns/s",
                    "ratio");
        std::vector<std::array<std::string, 3>> pairs = {
            {"no_hint", "floor_recurrence/sampled", "floor_recurrence/no_hint"},
            {"control", "floor_recurrence/control", "floor_recurrence/sampled"},
            {"loop:irregular", "library/irregular", "plain_loop/irregular"}};
        for (const std::string kind : kind_names) {
            const std::string floor =
                kind == "irregular" ? "floor_pow" : "floor_recurrence/" + kind;
            pairs.push_back({kind, "library/" + kind, floor});
        }
        for (const auto &p : pairs)
            for (const char *n : {"/1000", "/100000", "/1000000", "/10000000"}) {
                const auto lib = ns_.find(p[1] + n);
                const auto flo = ns_.find(p[2] + n);
                if (lib == ns_.end() || flo == ns_.end())
                    continue;
                std::printf("%-18s %10s %14.2f %14.2f %8.3f\n", p[0].c_str(), n + 1, lib->second,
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
