// The branch numerics of the compiled core: a generalized Maxwell model's
// stress and strain in one pass over a history, and the unit responses a
// fit streams, each branch advanced by the library's own update.
#ifndef LVM_PYTHON_BRANCHES_H
#define LVM_PYTHON_BRANCHES_H

#include "_parallel.h"
#include "_views.h"
#include "kernel.h"
#include "step_table.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lvm_core {

namespace py = pybind11;

// The branches of a generalized Maxwell model: binary32 relaxation times
// (each the library's tau with modulus 1) and float64 moduli, and the
// equilibrium modulus.
struct Branches {
    const float *tau;
    const double *modulus;
    py::ssize_t count;
    double equilibrium;

    Branches(const float *t, const double *m, py::ssize_t n, double e_inf)
        : tau(t), modulus(m), count(n), equilibrium(e_inf)
    {
    }

    Branches(const py::array_t<float> &taus, const py::array_t<double> &moduli, double e_inf)
        : tau(taus.data()), modulus(moduli.data()), count(taus.size()), equilibrium(e_inf)
    {
        if (taus.ndim() != 1 || moduli.ndim() != 1 || moduli.size() != count ||
            !(taus.flags() & py::array::c_style) || !(moduli.flags() & py::array::c_style))
            throw std::invalid_argument("taus and moduli must be 1-D of one length");
    }
};

// The keys of a table of steps: an interval's bits pick one of 256
// direct-mapped sets, as in the library's own table (a sampled grid repeats
// a few dozen lengths: t = k * 1e-3 is no single one), so pow runs about
// once per distinct length and branch.  The empty key of each set is one no
// interval of that set has (0 for every set but set 0, whose interval +0.0
// has key 0).
class StepKeys {
public:
    StepKeys() : key_(lvm::sets, 0) { key_[0] = 1; }

    // Whether `set` must be formed for `key` (it holds another); it is
    // then taken to hold it.
    bool form(std::uint64_t key, unsigned set)
    {
        if (key_[set] == key)
            return false;
        key_[set] = key;
        return true;
    }

private:
    std::vector<std::uint64_t> key_;
};

// Every branch's step for an interval, remembered by the interval's bits
// (StepKeys).  A hit gives exactly the bits a fresh computation would.
class BranchSteps {
public:
    explicit BranchSteps(const Branches &b)
        : count_(static_cast<std::size_t>(b.count)), two_tau_(count_), a_(lvm::sets * count_),
          r_(lvm::sets * count_)
    {
        for (std::size_t i = 0; i < count_; ++i)
            two_tau_[i] = 2.0 * static_cast<double>(b.tau[i]);
    }

    // The A's and r's of every branch for dt, count() each.
    const double *a() const { return a_.data() + set_ * count_; }
    const double *r() const { return r_.data() + set_ * count_; }
    // Whether the last at() formed them anew.
    bool formed() const { return formed_; }
    // Each branch's 2 tau, from which a step is formed.
    const double *two_tau() const { return two_tau_.data(); }

    // Small enough to inline: a loop that calls it per sample keeps its
    // states in registers across it.
    void at(double dt)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        set_ = lvm::set_of(key);
        formed_ = keys_.form(key, set_);
        if (formed_)
            form(dt);
    }

private:
    void form(double dt)
    {
        double *a = a_.data() + set_ * count_, *r = r_.data() + set_ * count_;
        for (std::size_t i = 0; i < count_; ++i) {
            const lvm::Step step = lvm::step_of(dt, two_tau_[i]);
            a[i] = step.a;
            r[i] = step.r;
        }
    }

    std::size_t count_;
    std::vector<double> two_tau_, a_, r_;
    StepKeys keys_;
    unsigned set_ = 0;
    bool formed_ = false;
};

// Two branches' values, one operation on both: the two-wide vector
// registers every x86-64 and AArch64 CPU has; and four, for the strain's
// loop where the CPU has AVX2.  The same operations on each lane, each
// rounded on its own, whatever the width.  load() gives its vector by
// value, which GCC warns would return a four-wide one differently without
// AVX: it is only ever inlined.  Always, at every optimisation level: a
// four-wide vector passed to or returned from a function compiled without
// AVX, called from the AVX2 loop, crosses a target boundary whose calling
// conventions differ (at -O0 that crashed).
typedef double pair __attribute__((vector_size(16)));
typedef double quad __attribute__((vector_size(32)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V = pair> inline __attribute__((always_inline)) V load(const double *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V> inline __attribute__((always_inline)) void store(double *p, const V &v)
{
    std::memcpy(p, &v, sizeof v);
}
template <class V> inline __attribute__((always_inline)) V splat(double x)
{
    V v;
    for (std::size_t j = 0; j < sizeof v / sizeof x; ++j)
        v[j] = x;
    return v;
}
#pragma GCC diagnostic pop

// A group of branches [lo, hi) of one history's stress, over samples
// [k0, k1) a call, each branch's state carried from one call to the next:
// each branch advances by the library's own step (A and r formed as the
// library forms them, once per distinct interval; the strain increment
// times the unit modulus it is called with), and at each sample the group
// adds E_i s_i in branch order to the sum, each product and sum rounded on
// its own.  The sum starts from E_inf (e - e_0) in the first group and
// from what `out` holds in the others, where the group before left it: so
// the groups in turn give the library's arrays summed in branch order.
// No branch array exists, and the states stay in cache.
class BranchGroup {
public:
    BranchGroup(const Row &r, const Branches &b, std::size_t lo, std::size_t hi)
        : r_(r),
          group_(b.tau + lo, b.modulus + lo, static_cast<py::ssize_t>(hi - lo), b.equilibrium),
          first_(lo == 0), s_(hi - lo, 0.0), steps_(group_)
    {
    }

    void run(int32_t k0, int32_t k1)
    {
        switch (s_.size()) {
        case 1:
            return run_for<1>(k0, k1);
        case 2:
            return run_for<2>(k0, k1);
        case 3:
            return run_for<3>(k0, k1);
        case 4:
            return run_for<4>(k0, k1);
        default:
            return run_for<0>(k0, k1);
        }
    }

private:
    // The samples [k0, k1) on N branches, their states in registers (a
    // stage's few: kept in memory, each sample's update would wait on the
    // store of the one before), or on any number (N = 0) in memory.  The
    // history's pointers are copied to locals and the states' marked
    // unaliased, else every store would make the compiler reload them.
    template <std::size_t N> void run_for(int32_t k0, int32_t k1)
    {
        const std::size_t K = N ? N : s_.size();
        double held[N ? N : 1];
        double *__restrict s = N ? held : s_.data();
        if (N)
            std::copy(s_.begin(), s_.end(), held);
        const double *in = r_.in, *t = r_.t, *E = group_.modulus;
        double *out = r_.out;
        const double e0 = in[0], e_inf = group_.equilibrium;
        const bool first = first_;
        // As in the library: where almost every interval is new (an
        // irregular grid), the table only adds its probes to the pows it
        // cannot save, so after a block of 64 steps with more than 48 new
        // lengths the next 15 blocks form their steps directly, and the
        // table is tried again.  The same A and r either way.
        constexpr int32_t block = 64, direct_blocks = 15, mostly_new = 48;
        const double *two_tau = steps_.two_tau();
        for (int32_t k = k0; k < k1;) {
            const int32_t end = std::min(k1, k + block);
            const bool direct = k < direct_until_;
            int32_t misses = 0;
            for (; k < end; ++k) {
                if (k > 0) {
                    const double dt = t[k] - t[k - 1], d = in[k] - in[k - 1];
                    if (direct) {
                        for (std::size_t i = 0; i < K; ++i)
                            s[i] = lvm::advance(s[i], lvm::step_of(dt, two_tau[i]), 1.0, d);
                    } else {
                        steps_.at(dt);
                        misses += steps_.formed();
                        const double *a = steps_.a(), *rr = steps_.r();
                        std::size_t i = 0;
                        if (!N) {  // lvm::advance two at a time (1.0 * d is d)
                            const pair dd{d, d};
                            for (; i + 2 <= K; i += 2)
                                store(s + i, load(rr + i) * (load(a + i) * load(s + i) + dd));
                        }
                        for (; i < K; ++i)
                            s[i] = lvm::advance(s[i], {a[i], rr[i]}, 1.0, d);
                    }
                }
                double total = first ? e_inf * (in[k] - e0) : out[k];
                for (std::size_t i = 0; i < K; ++i)
                    total += E[i] * s[i];
                out[k] = total;
            }
            if (!direct && misses > mostly_new)
                direct_until_ = k + direct_blocks * block;
        }
        if (N)
            std::copy(held, held + K, s_.begin());
    }

    Row r_;
    Branches group_;
    bool first_;
    std::vector<double> s_;
    BranchSteps steps_;
    int32_t direct_until_ = 0;  // where the steps come from the table again
};

// One history's stress in one pass over its samples.
inline void stress_row(const Row &r, const Branches &b)
{
    BranchGroup(r, b, 0, static_cast<std::size_t>(b.count)).run(0, r.n);
}

// Whether most of a history's first intervals would miss the table of
// steps, as on an irregular grid: then each branch's pow is the work.
inline bool mostly_new_intervals(const Row &r)
{
    BranchSteps table(Branches(nullptr, nullptr, 0, 0.0));  // its keys, no branch
    int32_t misses = 0, seen = 0;
    for (int32_t k = 1; k < r.n && seen < 1024; ++k, ++seen) {
        table.at(r.t[k] - r.t[k - 1]);
        misses += table.formed();
    }
    return 2 * misses > seen;
}

// One history's stress on up to `workers` threads: the branches in as many
// groups, in order, each group a stage of a pipeline over slices of the
// samples that adds its branches to the sums the stage before has left
// (BranchGroup), so the bits are stress_row's.  Stages are handed out in
// order, so the one a stage waits for has started, or finished, on some
// thread: a pool with fewer threads runs them in turn.  Each stage reads
// the history and the sums again: where the steps come from the table, a
// group of one branch costs more in reading than it saves, so groups hold
// two; where most intervals are new, each branch's pow outweighs the
// reading, and a branch is a stage.
inline void stress_row_staged(const Row &r, const Branches &b, unsigned workers)
{
    const std::size_t fewest = mostly_new_intervals(r) ? 1 : 2;
    constexpr int32_t slice = 1 << 12;
    const auto K = static_cast<std::size_t>(b.count);
    const std::size_t stages = std::min<std::size_t>(workers, std::max<std::size_t>(1, K / fewest));
    if (stages < 2)
        return stress_row(r, b);
    std::unique_ptr<std::atomic<int32_t>[]> done(new std::atomic<int32_t>[stages]);
    for (std::size_t g = 0; g < stages; ++g)
        done[g].store(0, std::memory_order_relaxed);
    // A stage that fails (its group's tables not allocated) never finishes
    // the samples the next one waits for: it says so, and the stages after
    // it stop waiting, so that parallel() rethrows its error.
    std::atomic<bool> abandoned{false};
    parallel(static_cast<py::ssize_t>(stages), static_cast<unsigned>(stages), [&](py::ssize_t g) {
        const auto stage = static_cast<std::size_t>(g);
        try {
            BranchGroup group(r, b, K * stage / stages, K * (stage + 1) / stages);
            for (int32_t k0 = 0; k0 < r.n;) {
                const int32_t k1 = r.n - k0 > slice ? k0 + slice : r.n;
                if (stage > 0)
                    for (unsigned spins = 0;
                         done[stage - 1].load(std::memory_order_acquire) < k1;) {
                        if (abandoned.load(std::memory_order_relaxed))
                            return;
                        if (++spins > 64)
                            std::this_thread::yield();
                    }
                group.run(k0, k1);
                done[stage].store(k1, std::memory_order_release);
                k0 = k1;
            }
        } catch (...) {
            abandoned.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

// The strain history under which stress_row gives `r.in`, starting at
// strain 0: each step solves the branches' summed update for the strain
// increment by one Newton step, exact but for rounding since the update is
// linear in it (the residual stays about an ulp of the sum's scale; further
// corrections moved it by less than that, at twice the cost).  Each
// branch's A and r are formed as the library forms them, and the states
// advance with the increment as the library will see it,
// strain[k+1] - strain[k].
//
// The Newton step of step k + 1 needs the stress a zero increment would
// give, sum c'_i s_i with c'_i = E_i r'_i a'_i of its interval and s_i the
// states after step k.  Summed from those states, it would wait for step
// k's increment to pass through every branch and the sum, and that chain
// set the pace.  Since s_i = r_i (u_i + d), with u_i = a_i times the state
// before, it is taken instead as W + C d: W = sum m_i u_i, C = sum m_i and
// m_i = c'_i r_i wait for nothing of step k, and the chain a sample is d's
// few operations.  The two forms differ by a rounding of the terms, an ulp
// of the sum's scale.
//
// The branches go in blocks of four, the sums in four interleaved parts
// (branches i, i + 4, ...), in one loop a sample that the compiler keeps in
// vector registers; the count is padded to a block with branches that add
// +0.0 (c = 0, a = 0).  Each interval's A's, r's and c's sit together, and
// the Newton step multiplies by the slope's reciprocal, formed with them.
class StrainSteps {
public:
    explicit StrainSteps(const Branches &b)
        : b_(b), count_(static_cast<std::size_t>(b.count)), width_((count_ + 3) & ~std::size_t(3)),
          stride_(3 * width_ + 2), two_tau_(count_), table_(lvm::sets * stride_)
    {
        for (std::size_t i = 0; i < count_; ++i)
            two_tau_[i] = 2.0 * static_cast<double>(b.tau[i]);
    }

    std::size_t width() const { return width_; }

    // The coefficients of dt, whose bits are `key` and set `set`: its A's,
    // r's and c's, width() each, then the slope's reciprocal (a row is
    // 3 width() + 2 long, so that every row starts two doubles apart, as
    // its vectors do).  What an earlier call gave stays valid unless this
    // one forms its set anew.
    const double *row(double dt, std::uint64_t key, unsigned set)
    {
        double *row = table_.data() + set * stride_;
        if (keys_.form(key, set))
            form(row, dt);
        return row;
    }

private:
    void form(double *row, double dt)
    {
        double *a = row, *r = row + width_, *c = r + width_, slope = b_.equilibrium;
        for (std::size_t i = 0; i < count_; ++i) {
            const lvm::Step step = lvm::step_of(dt, two_tau_[i]);
            a[i] = step.a;
            r[i] = step.r;
            c[i] = (b_.modulus[i] * step.r) * step.a;
            slope += b_.modulus[i] * step.r;
        }
        for (std::size_t i = count_; i < width_; ++i) {  // the padding adds +0.0
            a[i] = 0.0;
            r[i] = 1.0;
            c[i] = 0.0;
        }
        row[3 * width_] = 1.0 / slope;
    }

    const Branches &b_;
    std::size_t count_, width_, stride_;
    std::vector<double> two_tau_, table_;
    StepKeys keys_;
};

// strain_row's samples with vectors V: blocks of four branches are one
// quad or two pairs, and the four parts of each sum are combined alike, so
// both give the same bits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V>
inline __attribute__((always_inline)) void strain_samples(const Row &r, const Branches &b)
{
    constexpr std::size_t L = sizeof(V) / sizeof(double), P = 4 / L;
    StrainSteps steps(b);
    const std::size_t W = steps.width();
    // u_i, and the r's of the step before where forming the next interval's
    // set would overwrite them (both intervals in one set).
    std::vector<double> premultiplied(W, 0.0), kept_r(W, 1.0);
    double *__restrict u = premultiplied.data();
    const double *rr = kept_r.data(), *in = r.in, *t = r.t;
    double *out = r.out;
    const double e_inf = b.equilibrium;
    double strain = 0.0, d = 0.0;  // the unstressed start: no state, no step
    std::uint64_t last_key = 0;
    unsigned last_set = lvm::sets;  // no set yet
    out[0] = 0.0;
    // A long history is one task: Ctrl-C is answered between blocks of 2^16
    // samples (a few ms), not at its end.
    constexpr int32_t block = 1 << 16;
    for (int32_t k0 = 0, k1; k0 + 1 < r.n; k0 = k1) {
        k1 = r.n - 1 - k0 > block ? k0 + block : r.n - 1;
        if (k0 > 0)
            if (check_signals())
                return;  // the history is abandoned: KeyboardInterrupt
        for (int32_t k = k0; k < k1; ++k) {
            const double dt = t[k + 1] - t[k];
            const std::uint64_t key = lvm::bits_of(dt);
            const unsigned set = lvm::set_of(key);
            if (set == last_set && key != last_key) {
                std::copy(rr, rr + W, kept_r.data());
                rr = kept_r.data();
            }
            last_key = key;
            last_set = set;
            const double *a = steps.row(dt, key, set), *c = a + 2 * W;
            const V dd = splat<V>(d);
            V w[P] = {}, m[P] = {};
            for (std::size_t i = 0; i < W; i += 4) {
                for (std::size_t p = 0; p < P; ++p) {
                    const std::size_t j = i + p * L;
                    const V mj = load<V>(c + j) * load<V>(rr + j), uj = load<V>(u + j);
                    w[p] += mj * uj;
                    m[p] += mj;
                    // Step k's update, s_i = r_i (u_i + d) as the library takes
                    // it, and this step's u_i from it.
                    store(u + j, load<V>(a + j) * (load<V>(rr + j) * (uj + dd)));
                }
            }
            double wp[4], mp[4];  // the four parts: branches 0, 4, ...; 1, 5, ...
            std::memcpy(wp, w, sizeof wp);
            std::memcpy(mp, m, sizeof mp);
            const double ahead = (e_inf * strain + ((wp[0] + wp[2]) + (wp[1] + wp[3]))) +
                                 ((mp[0] + mp[2]) + (mp[1] + mp[3])) * d;
            const double guess = strain + (in[k + 1] - ahead) * a[3 * W];
            d = guess - strain;
            strain = guess;
            rr = a + W;
            out[k + 1] = guess;
        }
    }
}
#pragma GCC diagnostic pop

// Whether the strain's loop may take AVX2's four-wide vectors: the CPU has
// them and LINEAR_VISCOELASTIC_MODEL_NO_AVX2 is unset (for the tests that
// compare both loops, and for anyone who doubts one).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define LVM_CORE_AVX2 1
__attribute__((target("avx2"))) inline void strain_row_avx2(const Row &r, const Branches &b)
{
    strain_samples<quad>(r, b);
}
inline bool use_avx2()
{
    static const bool yes =
        __builtin_cpu_supports("avx2") && !std::getenv("LINEAR_VISCOELASTIC_MODEL_NO_AVX2");
    return yes;
}
#endif

inline void strain_row(const Row &r, const Branches &b)
{
#if defined(LVM_CORE_AVX2)
    if (use_avx2())
        return strain_row_avx2(r, b);
#endif
    strain_samples<pair>(r, b);
}

// The unit responses (modulus 1) of one history e(t) of n samples for each
// of `count` relaxation times, over samples [first, first + rows) only:
// out[i * rows + j] gets that of tau[i] at sample first + j, and state[i]
// carries its stress at sample first - 1 in and at the block's last sample
// out.  The library's recurrence, operation for operation, so that a fit
// streams its design matrix a block of rows at a time and never holds a
// whole response: with dozens of candidate times on a long history those
// would be most of its memory.
inline void unit_responses(const double *e, const double *t, const float *tau, py::ssize_t count,
                           double *state, py::ssize_t first, py::ssize_t rows, double *out,
                           unsigned threads)
{
    const unsigned workers = workers_for(threads, static_cast<std::int64_t>(count) * rows);
    parallel(count, workers, [&](py::ssize_t i) {
        double *row = out + i * rows;
        const double two_tau = 2.0 * static_cast<double>(tau[i]);
        double sigma = state[i], last_dt = std::numeric_limits<double>::quiet_NaN();
        lvm::Step step{};
        for (py::ssize_t j = 0; j < rows; ++j) {
            const py::ssize_t k = first + j;
            if (k == 0) {  // the unstressed start
                sigma = 0.0;
            } else {
                const double dt = t[k] - t[k - 1];
                // Equal lengths give equal Steps (+-0.0 both give A = r =
                // 1); a NaN is recomputed, as it must be.
                if (!(dt == last_dt)) {
                    step = lvm::step_of(dt, two_tau);
                    last_dt = dt;
                }
                sigma = lvm::advance(sigma, step, 1.0, e[k] - e[k - 1]);
            }
            row[j] = sigma;
        }
        state[i] = sigma;
    });
}

}  // namespace lvm_core

#endif
