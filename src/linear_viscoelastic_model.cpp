// Maxwell element, trapezoidal rule, one step per sampling interval.
//
// Every rounding below is part of the result, so the build pins
// -ffp-contract=off (no fused multiply-add) and -fno-builtin-pow (keep the
// pow() call; compilers otherwise turn pow(x, -1.0) into 1.0 / x).

#include "linear_viscoelastic_model.h"
#include "kernel.h"
#include "step_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using lvm::Step;
using lvm::step_of;

// Within one call, A and r depend on dt alone, and a sampled time grid
// repeats a few dozen interval lengths over millions of samples (t = k * 0.01
// has 25 distinct lengths in 10^7 samples), so pow need run only once per
// distinct length.  The table remembers Steps by the bits of dt in 256 sets
// of two ways: a hit is one hash, two compares and two loads.  The second
// way keeps two lengths in use that share a set (as the logs of real
// instruments bring: stamps rounded to 0.1 ms around a 10 ms period give a
// few hundred lengths in all).  A new length goes first and pushes the first
// way's entry second; a hit in the second way stays where it is, so lengths
// that take turns cost no writes.
//
// Keys are bit patterns rather than ==, which would take -0.0 for +0.0 (yet
// pow(-0.0, -1) is -inf) and never find a NaN.  A hit gives exactly the bits
// a fresh computation would; the table lives on the stack of one call.
class StepTable {
public:
    explicit StepTable(double two_tau) : two_tau_(two_tau)
    {
        // An empty way holds a key that no lookup in its set can match: key
        // 0 (dt = +0.0) belongs to set 0 and key 1 does not, so 0 in every
        // set but set 0, which gets 1.
        static_assert(lvm::set_of(0) == 0 && lvm::set_of(1) != 0, "empty keys must hash elsewhere");
        for (auto &way : key_)
            for (std::uint64_t &key : way)
                key = 0;
        key_[0][0] = key_[1][0] = 1;
    }

    // dt's Step, from the table or computed (and then counted in `misses`).
    Step at(double dt, int32_t &misses)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        const unsigned i = lvm::set_of(key);
        // The way that would hold it, as data: the second if its key is
        // there, else the first; then one compare decides.  A branch per way
        // is mispredicted whenever the way hit changes, as it does about one
        // step in four on a long jittered log (1.7x the floor at 10^7).
        const unsigned w = key_[1][i] == key;
        if (__builtin_expect(key_[w][i] == key, 1))
            return {a_[w][i], r_[w][i]};
        ++misses;
        const Step s = step_of(dt, two_tau_);
        key_[1][i] = key_[0][i];  // an entry, or the empty key
        a_[1][i] = a_[0][i];      // read only where a key was stored
        r_[1][i] = r_[0][i];
        key_[0][i] = key;
        a_[0][i] = s.a;
        r_[0][i] = s.r;
        return s;
    }

private:
    // Arrays per way rather than of structs: each is indexed by the set
    // number scaled by 8, which x86 addressing does for free.
    std::uint64_t key_[2][lvm::sets];
    double a_[2][lvm::sets], r_[2][lvm::sets];
    double two_tau_;
};

}  // namespace

extern "C" double *linear_viscoelastic_model(const double *strain, const double *time,
                                             int32_t n_samples, float viscosity, float modulus)
{
    const lvm::Call call = lvm::begin_call(n_samples, viscosity, modulus);
    double *const stress = call.stress;
    const double two_tau = call.two_tau, E = call.E;
    // Zero samples: the allocator's empty array, nothing read or written.
    if (n_samples == 0)
        return stress;

    double sigma = 0.0;  // +0.0: the unstressed start
    stress[0] = sigma;
    StepTable table(two_tau);
    // Where almost every interval is new (an irregular grid) the table only
    // adds its probes to the pow it cannot save: after a block of 64 steps
    // with more than 48 new lengths, the next 15 blocks compute their steps
    // directly, and the table is tried again.  Either way a step gets the
    // same A and r, so the choice never changes a bit.
    constexpr std::ptrdiff_t block = 64, direct_blocks = 15;
    constexpr int32_t mostly_new = 48;
    std::ptrdiff_t direct_until = 0;
    // Indices in the width of an address; sigma stays in a register: it is
    // the serial chain, and a trip through memory would lengthen it.
    const auto step = [&](std::ptrdiff_t k, Step s) {
        sigma = lvm::advance(sigma, s, E, strain[k] - strain[k - 1]);
        stress[k] = sigma;
    };
    for (std::ptrdiff_t k = 1; k < n_samples;) {
        const std::ptrdiff_t end = std::min<std::ptrdiff_t>(n_samples, k + block);
        if (k < direct_until) {
            for (; k < end; ++k)
                step(k, step_of(time[k] - time[k - 1], two_tau));
            continue;
        }
        int32_t misses = 0;
        for (; k < end; ++k)
            step(k, table.at(time[k] - time[k - 1], misses));
        if (misses > mostly_new)
            direct_until = k + direct_blocks * block;
    }
    return stress;
}
