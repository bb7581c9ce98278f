// Candidate speed path, for bench_model only: the library's two-way table
// with a branch per way instead of the way selected as data.  Same bits.
//
// Maxwell element, trapezoidal rule, one step per sampling interval.
//
// Every rounding below is part of the result, so the build pins
// -ffp-contract=off (no fused multiply-add) and -fno-builtin-pow (keep the
// pow() call; compilers otherwise turn pow(x, -1.0) into 1.0 / x).

#include "linear_viscoelastic_model.h"
#include "../../src/step_table.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__FAST_MATH__)
#error "-ffast-math reorders and fuses operations whose rounding is part of the result"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "float and double must be evaluated in their own precision (FLT_EVAL_METHOD 0)"
#endif

namespace {

// The result array.  A negative count asks for SIZE_MAX bytes, a request no
// allocator can meet, so the call leaves with std::bad_alloc before any
// arithmetic, the same way with every compiler (new double[n] with n < 0
// throws std::bad_array_new_length without asking the allocator under some
// compilers and asks for SIZE_MAX under others).
double *allocate_stress(int32_t n)
{
    const std::size_t bytes = n < 0 ? SIZE_MAX : static_cast<std::size_t>(n) * sizeof(double);
    return static_cast<double *>(::operator new[](bytes));
}

// A large result is written once, front to back, right after allocation, so
// its first-touch page faults cost about as much as the arithmetic.  Asking
// for transparent huge pages over its whole-2-MiB part cuts their number by
// 512.  Only a hint: where it is refused or unknown, nothing changes.
void advise_huge_pages(double *p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes < 2 * huge)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// What one interval contributes besides the strain: A = 1 - h and
// r = pow(1 + h, -1), with h = dt / (2 tau).
struct Step {
    double a, r;
};

// pow, not 1.0 / (1 + h): the two differ in the last bit for some
// arguments.  At dt = -2 tau exactly, 1 + h = +0.0 and r = +inf.
Step step_of(double dt, double two_tau)
{
    const double h = dt / two_tau;
    return {1.0 - h, std::pow(1.0 + h, -1.0)};
}

// Within one call, A and r depend on dt alone, and a sampled time grid
// repeats a few dozen interval lengths over millions of samples (t = k * 0.01
// has 25 distinct lengths in 10^7 samples), so pow need run only once per
// distinct length.  The table remembers Steps by the bits of dt in 256 sets
// of two ways: a hit is one hash, a compare or two and two loads.  The second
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
        if (__builtin_expect(key_[0][i] == key, 1))
            return {a_[0][i], r_[0][i]};
        if (key_[1][i] == key)
            return {a_[1][i], r_[1][i]};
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
    double *stress = allocate_stress(n_samples);
    // Zero samples: the allocator's empty array, nothing read or written.
    if (n_samples == 0)
        return stress;
    advise_huge_pages(stress, static_cast<std::size_t>(n_samples) * sizeof(double));

    // tau is the binary32 quotient, widened exactly afterwards.  viscosity 0
    // gives tau = 0, so h = dt / 0 is +-inf or NaN and every later stress is
    // NaN; modulus 0 gives tau = inf, h = 0 and, with E = 0, zero stress.
    const float tau32 = viscosity / modulus;
    const double tau = static_cast<double>(tau32);
    const double two_tau = 2.0 * tau;
    const double E = static_cast<double>(modulus);

    double sigma = 0.0;  // +0.0: the unstressed start
    stress[0] = sigma;
    StepTable table(two_tau);
    // Where almost every interval is new (an irregular grid) the table only
    // adds its probes to the pow it cannot save: after a block of 64 steps
    // with more than 48 new lengths, the next 7 blocks compute their steps
    // directly, and the table is tried again.  Either way a step gets the
    // same A and r, so the choice never changes a bit.
    constexpr std::ptrdiff_t block = 64, direct_blocks = 7;
    constexpr int32_t mostly_new = 48;
    std::ptrdiff_t direct_until = 0;
    // Indices in the width of an address; sigma stays in a register: it is
    // the serial chain, and a trip through memory would lengthen it.
    const auto step = [&](std::ptrdiff_t k, Step s) {
        sigma = s.r * ((s.a * sigma) + (E * (strain[k] - strain[k - 1])));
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
