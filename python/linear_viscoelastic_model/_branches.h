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

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Every branch's step for an interval, remembered by the interval's bits
// in 256 direct-mapped sets as the library remembers its own: a sampled grid
// repeats a few dozen lengths (t = k * 1e-3 is no single one), so pow runs
// about once per distinct length and branch.  A hit gives exactly the bits a
// fresh computation would.  The empty key of each set is one no interval of
// that set has (0 for every set but set 0, whose interval +0.0 has key 0).
class BranchSteps {
public:
    explicit BranchSteps(const Branches &b)
        : count_(static_cast<std::size_t>(b.count)), two_tau_(count_), a_(lvm::sets * count_),
          r_(lvm::sets * count_), key_(lvm::sets, 0)
    {
        for (std::size_t i = 0; i < count_; ++i)
            two_tau_[i] = 2.0 * static_cast<double>(b.tau[i]);
        key_[0] = 1;
    }

    // The A's and r's of every branch for dt, count() each.
    const double *a() const { return a_.data() + set_ * count_; }
    const double *r() const { return r_.data() + set_ * count_; }
    // The set they live in, and whether the last at() formed them anew
    // (what a caller derives from them per set is then stale).
    unsigned set() const { return set_; }
    bool formed() const { return formed_; }

    // Makes dt the interval a() and r() give; true when it was not already.
    bool at(double dt)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        const unsigned set = lvm::set_of(key);
        const bool changed = set != set_ || key_[set] != key || !ready_;
        set_ = set;
        ready_ = true;
        formed_ = key_[set] != key;
        if (formed_) {
            double *a = a_.data() + set * count_, *r = r_.data() + set * count_;
            for (std::size_t i = 0; i < count_; ++i) {
                const lvm::Step step = lvm::step_of(dt, two_tau_[i]);
                a[i] = step.a;
                r[i] = step.r;
            }
            key_[set] = key;
        }
        return changed;
    }

private:
    std::size_t count_;
    std::vector<double> two_tau_, a_, r_;
    std::vector<std::uint64_t> key_;
    unsigned set_ = 0;
    bool ready_ = false, formed_ = false;
};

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
        const std::size_t K = s_.size();
        const double e0 = r_.in[0];
        for (int32_t k = k0; k < k1; ++k) {
            if (k > 0) {
                steps_.at(r_.t[k] - r_.t[k - 1]);
                const double *a = steps_.a(), *rr = steps_.r();
                const double d = r_.in[k] - r_.in[k - 1];
                for (std::size_t i = 0; i < K; ++i)
                    s_[i] = lvm::advance(s_[i], {a[i], rr[i]}, 1.0, d);
            }
            double total = first_ ? group_.equilibrium * (r_.in[k] - e0) : r_.out[k];
            for (std::size_t i = 0; i < K; ++i)
                total += group_.modulus[i] * s_[i];
            r_.out[k] = total;
        }
    }

private:
    Row r_;
    Branches group_;
    bool first_;
    std::vector<double> s_;
    BranchSteps steps_;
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
    parallel(static_cast<py::ssize_t>(stages), static_cast<unsigned>(stages), [&](py::ssize_t g) {
        const auto stage = static_cast<std::size_t>(g);
        BranchGroup group(r, b, K * stage / stages, K * (stage + 1) / stages);
        for (int32_t k0 = 0; k0 < r.n;) {
            const int32_t k1 = r.n - k0 > slice ? k0 + slice : r.n;
            if (stage > 0)
                for (unsigned spins = 0; done[stage - 1].load(std::memory_order_acquire) < k1;)
                    if (++spins > 64)
                        std::this_thread::yield();
            group.run(k0, k1);
            done[stage].store(k1, std::memory_order_release);
            k0 = k1;
        }
    });
}

// The strain history under which stress_row gives `r.in`, starting at
// strain 0: each step solves the branches' summed update for the strain
// increment by one Newton step, exact but for rounding since the update is
// linear in it (the residual stays under an ulp of the sum's scale; further
// corrections moved it by less than that, at twice the cost).  Each
// branch's A and r are formed as the library forms them, and the states
// advance with the increment as the library will see it,
// strain[k+1] - strain[k].
//
// The Newton step needs the stress a zero increment would give,
// sum E_i r_i (a_i s_i): the pass that advances the states sums it for the
// next step too, as c_i s_i with c_i = E_i r_i a_i formed once per
// interval (one rounding more than the stress pass takes, an ulp of the
// sum).  The branches' work a sample is then two loops the compiler keeps
// in vector registers, the updates and the sum; the sum is taken in four
// interleaved parts (branches i, i + 4, ...), so that no one chain of
// additions sets the pace, and the Newton step multiplies by the slope's
// reciprocal, formed once per interval, rather than dividing.  Each moves
// the increment by an ulp or so of itself, within the rounding the inverse
// allows; the states advance exactly as the library's.
inline double sum_in_parts(const double *z, std::size_t K)
{
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= K; i += 4) {
        p0 += z[i];
        p1 += z[i + 1];
        p2 += z[i + 2];
        p3 += z[i + 3];
    }
    for (; i < K; ++i)
        p0 += z[i];
    return (p0 + p1) + (p2 + p3);
}

inline void strain_row(const Row &r, const Branches &b)
{
    const auto K = static_cast<std::size_t>(b.count);
    std::vector<double> state(K, 0.0), terms(K, 0.0);
    // Per set of the table, what the Newton step derives from its A's and
    // r's: c_i and the slope's reciprocal, formed when the set is.
    std::vector<double> weights(lvm::sets * K), per_slopes(lvm::sets);
    BranchSteps steps(b);
    const double *a = nullptr, *rr = nullptr, *c = nullptr, *E = b.modulus;
    double *s = state.data(), *z = terms.data();
    double per_slope = 0.0, ahead = 0.0;
    bool ahead_holds = false;  // `ahead` is this step's zero-increment stress
    r.out[0] = 0.0;
    for (int32_t k = 0; k + 1 < r.n; ++k) {
        const double dt = r.t[k + 1] - r.t[k];
        if (steps.at(dt)) {  // the interval changed: its set's coefficients
            a = steps.a();
            rr = steps.r();
            double *w = weights.data() + steps.set() * K;
            if (steps.formed()) {
                double slope = b.equilibrium;
                for (std::size_t i = 0; i < K; ++i) {
                    slope += E[i] * rr[i];
                    w[i] = (E[i] * rr[i]) * a[i];
                }
                per_slopes[steps.set()] = 1.0 / slope;
            }
            c = w;
            per_slope = per_slopes[steps.set()];
            ahead_holds = false;
        }
        const double strain = r.out[k], target = r.in[k + 1];
        if (!ahead_holds) {
            for (std::size_t i = 0; i < K; ++i)
                z[i] = c[i] * s[i];
            ahead = b.equilibrium * strain + sum_in_parts(z, K);
        }
        const double guess = strain + (target - ahead) * per_slope, d = guess - strain;
        // The next step's zero-increment stress with this one's update, where
        // the next interval is this one (on a sampled grid lengths take
        // turns, and it would be formed again there).
        ahead_holds = k + 2 < r.n && lvm::bits_of(r.t[k + 2] - r.t[k + 1]) == lvm::bits_of(dt);
        if (ahead_holds) {
            for (std::size_t i = 0; i < K; ++i) {
                s[i] = lvm::advance(s[i], {a[i], rr[i]}, 1.0, d);
                z[i] = c[i] * s[i];
            }
            ahead = b.equilibrium * guess + sum_in_parts(z, K);
        } else {
            for (std::size_t i = 0; i < K; ++i)
                s[i] = lvm::advance(s[i], {a[i], rr[i]}, 1.0, d);
        }
        r.out[k + 1] = guess;
    }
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
