// Candidate speed path, for bench_model only: one slot a set and a victim entry.
// Same arithmetic, same bits; measured beside the library on the same grids.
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

// One slot per set, and one victim entry for the whole table: the last
// entry pushed out of any set, looked at on a miss.
class StepTable {
public:
    explicit StepTable(double two_tau) : two_tau_(two_tau)
    {
        for (std::uint64_t &key : key_)
            key = 0;
        key_[0] = 1;
    }

    Step at(double dt)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        const unsigned i = lvm::set_of(key);
        if (__builtin_expect(key_[i] == key, 1))
            return {a_[i], r_[i]};
        return victim_or_new(key, i, dt);
    }

private:
    __attribute__((noinline, cold)) Step victim_or_new(std::uint64_t key, unsigned i, double dt)
    {
        const Step s = victim_used_ && key == victim_key_ ? victim_ : step_of(dt, two_tau_);
        if (lvm::set_of(key_[i]) == i) {  // the slot held an entry: it becomes the victim
            victim_key_ = key_[i];
            victim_ = {a_[i], r_[i]};
            victim_used_ = true;
        }
        key_[i] = key;
        a_[i] = s.a;
        r_[i] = s.r;
        return s;
    }

    std::uint64_t key_[lvm::sets];
    double a_[lvm::sets], r_[lvm::sets];
    std::uint64_t victim_key_ = 0;
    bool victim_used_ = false;
    Step victim_{0.0, 0.0};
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
    // Indices in the width of an address; sigma stays in a register: it is
    // the serial chain, and a trip through memory would lengthen it.
    for (std::ptrdiff_t k = 1; k < n_samples; ++k) {
        const Step s = table.at(time[k] - time[k - 1]);
        sigma = s.r * ((s.a * sigma) + (E * (strain[k] - strain[k - 1])));
        stress[k] = sigma;
    }
    return stress;
}
