// Candidate speed path, for bench_model only: the design the library had
// before the two-way table without a budget, kept to be measured beside it.
// 256 sets of two ways, most recently used first, blocks of 64 intervals, a
// miss budget of a quarter block and a doubling wait of direct pow calls.
// Same arithmetic, same bits.

#include "linear_viscoelastic_model.h"
#include "../../src/kernel.h"
#include "../../src/step_table.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

using lvm::bits_of;
using lvm::set_of;
using lvm::Step;
using lvm::step_of;
constexpr unsigned log2_sets = lvm::log2_sets;

// Within one call, A and r depend on dt alone, and a sampled time grid
// repeats a few dozen interval lengths over millions of samples (t = k * 0.01
// has 25 distinct lengths in 10^7 samples), so pow need run only once per
// distinct length.  The table remembers Steps by the bits of dt in 256 sets
// of two ways, the most recently used first.  The loop looks at the first way
// only: one hash, one compare and two loads, which keeps it near the bare
// recurrence even on a core whose issue slots a busy neighbour shares
// (checking both ways there cost a fifth more).  The second way is looked at
// off that path, and saves the pow when two lengths in use share a set, as
// they do in the logs of real instruments: stamps rounded to 0.1 ms around a
// 10 ms period give a few dozen lengths at a time, a few hundred in all.
//
// Keys are bit patterns rather than ==, which would take -0.0 for +0.0 (yet
// pow(-0.0, -1) is -inf) and never find a NaN.  A hit gives exactly the bits
// a fresh computation would; the table lives on the stack of one call and
// nothing survives it.
class StepTable {
public:
    explicit StepTable(double two_tau) : two_tau_(two_tau)
    {
        // An empty first way holds a key that no lookup in its set can
        // match.  Key 0 (dt = +0.0) belongs to set 0 and key 1 does not: so
        // 0 everywhere but in set 0, which gets 1.  The second ways are set
        // up when their set is first filled.
        static_assert(set_of(0) == 0 && set_of(1) != 0, "empty keys must hash elsewhere");
        for (std::uint64_t &key : key_[0])
            key = 0;
        key_[0][0] = 1;
    }

    // Whether dt's Step is first in its set; then at() gives it.
    bool holds(double dt) const { return key_[0][set_of(bits_of(dt))] == bits_of(dt); }
    Step at(double dt) const
    {
        const unsigned i = set_of(bits_of(dt));
        return {a_[0][i], r_[0][i]};
    }

    // Brings dt's Step first in its set: from the second way if it is
    // there, else computed, pushing the first way's entry into the second.
    // Returns whether pow was called.  Out of line, so that the hit path
    // keeps its registers.
    __attribute__((noinline, cold)) bool bring_first(double dt)
    {
        const std::uint64_t key = bits_of(dt);
        const unsigned i = set_of(key);
        // An empty key belongs to another set.  Until the first way holds an
        // entry, the second way holds nothing, not even a key.
        const bool used = set_of(key_[0][i]) == i;
        const bool found = used && key_[1][i] == key;
        const Step s = found ? Step{a_[1][i], r_[1][i]} : step_of(dt, two_tau_);
        key_[1][i] = key_[0][i];  // an entry, or the empty key
        if (used) {
            a_[1][i] = a_[0][i];
            r_[1][i] = r_[0][i];
        }
        key_[0][i] = key;
        a_[0][i] = s.a;
        r_[0][i] = s.r;
        return !found;
    }

private:
    static constexpr unsigned sets = 1u << log2_sets;
    // Arrays per way rather than of structs: each is indexed by the set
    // number scaled by 8, which x86 addressing does for free.
    std::uint64_t key_[2][sets];
    double a_[2][sets], r_[2][sets];  // read only where a key was stored
    double two_tau_;
};

// The recurrence over intervals k .. end-1, A and r from the table, until
// pow has been called more than `misses_allowed` times: the step that calls
// it once too often is the last.  Leaves k at the first interval not taken.
// Sigma goes in and out by value: it is the serial chain, and a trip through
// memory would lengthen it.
__attribute__((noinline)) double advance_by_table(const double *strain, const double *time,
                                                  double *stress, int32_t &k, int32_t end,
                                                  double E, double sigma, StepTable &table,
                                                  std::uint32_t misses_allowed)
{
    std::ptrdiff_t i = k, stop = end;  // indices in the width of an address
    for (; i < stop; ++i) {
        const double dt = time[i + 1] - time[i];
        // Only off the hit path is the budget looked at.
        if (__builtin_expect(!table.holds(dt), 0) && table.bring_first(dt) &&
            misses_allowed-- == 0)
            stop = k;  // i > k from here: this step is the last
        const Step s = table.at(dt);
        sigma = s.r * ((s.a * sigma) + (E * (strain[i + 1] - strain[i])));
        stress[i + 1] = sigma;
    }
    k = static_cast<int32_t>(i);
    return sigma;
}

// The same steps with pow called for each.  The bracket is formed before the
// call, so that it alone, not sigma and A, has to be kept across it.
double advance_by_pow(const double *strain, const double *time, double *stress, int32_t &k,
                      int32_t end, double E, double two_tau, double sigma)
{
    for (; k < end; ++k) {
        const double h = (time[k + 1] - time[k]) / two_tau;
        const double bracket = ((1.0 - h) * sigma) + (E * (strain[k + 1] - strain[k]));
        sigma = std::pow(1.0 + h, -1.0) * bracket;
        stress[k + 1] = sigma;
    }
    return sigma;
}

}  // namespace

extern "C" double *linear_viscoelastic_model(const double *strain, const double *time,
                                             int32_t n_samples, float viscosity, float modulus)
{
    const lvm::Call call = lvm::begin_call(n_samples, viscosity, modulus);
    double *const stress = call.stress;
    const double two_tau = call.two_tau, E = call.E;
    if (n_samples == 0)
        return stress;

    double sigma = 0.0;  // +0.0: the unstressed start
    stress[0] = sigma;
    if (n_samples == 1)
        return stress;

    // Where every interval is new (an irregular grid), the table only adds
    // its lookups to the pow it cannot save.  So the intervals go in blocks
    // of 64.  A block that has to call pow more than 16 times stops there,
    // and the next `wait` blocks go straight to pow; `wait` doubles from 2
    // up to 64 blocks while the table keeps failing, and one good block
    // resets it.  The table's entries stay valid meanwhile.  Either way each
    // step gets the same A and r, so the choice never changes a bit.
    //
    // The threshold trades the cost of a probe on an irregular grid (each
    // miss costs more than a direct step) against the grids that bring
    // many new lengths at first and few later, as the logs of jittering
    // instruments do: those pay a detour of two blocks of pow, which counts
    // only in calls of a few thousand samples.
    constexpr int32_t block = 64;
    constexpr std::uint32_t misses_allowed = block / 4;
    constexpr int32_t shortest_wait = 2, longest_wait = 64;
    StepTable table(two_tau);
    int32_t blocks_by_pow = 0, wait = shortest_wait;
    const int32_t steps = n_samples - 1;
    for (int32_t k = 0; k < steps;) {
        const int32_t end = steps - k > block ? k + block : steps;
        if (blocks_by_pow > 0) {
            --blocks_by_pow;
            sigma = advance_by_pow(strain, time, stress, k, end, E, two_tau, sigma);
            continue;
        }
        sigma = advance_by_table(strain, time, stress, k, end, E, sigma, table, misses_allowed);
        if (k < end) {
            blocks_by_pow = wait;
            wait = wait < longest_wait ? 2 * wait : longest_wait;
        } else {
            wait = shortest_wait;
        }
    }
    return stress;
}
