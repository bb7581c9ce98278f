// What every user of the library's update shares: the build checks, the
// result's allocation and huge-page hint, one step's coefficients and the
// update itself.  Internal: the library, the package's compiled core
// (python/linear_viscoelastic_model/_branches.h) and the benchmark's
// floors include it; not installed.
#ifndef LVM_SRC_KERNEL_H
#define LVM_SRC_KERNEL_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

#if defined(__FAST_MATH__)
#  error "-ffast-math reorders and fuses operations whose rounding is part of the result"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#  error "float and double must be evaluated in their own precision (FLT_EVAL_METHOD 0)"
#endif

namespace lvm {

// The result array.  A negative count asks for SIZE_MAX bytes, a request no
// allocator can meet, so the call leaves with std::bad_alloc before any
// arithmetic, the same way with every compiler (new double[n] with n < 0
// throws std::bad_array_new_length without asking the allocator under some
// compilers and asks for SIZE_MAX under others).
inline double *allocate_stress(int32_t n)
{
    const std::size_t bytes = n < 0 ? SIZE_MAX : static_cast<std::size_t>(n) * sizeof(double);
    return static_cast<double *>(::operator new[](bytes));
}

// A large result is written once, front to back, right after allocation, so
// its first-touch page faults cost about as much as the arithmetic.  Asking
// for transparent huge pages over its whole-2-MiB part cuts their number by
// 512.  Only a hint: where it is refused or unknown, nothing changes.
inline void advise_huge_pages(double *p, std::size_t bytes)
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
inline Step step_of(double dt, double two_tau)
{
    const double h = dt / two_tau;
    return {1.0 - h, std::pow(1.0 + h, -1.0)};
}

// One interval's update of a branch's stress: the trapezoidal rule solved
// for the new stress, each product and sum rounded on its own.  The library
// runs it with the element's modulus; the package's core runs it per branch
// with modulus 1, which leaves the strain increment as it is.
inline double advance(double sigma, Step s, double E, double strain_increment)
{
    return s.r * ((s.a * sigma) + (E * strain_increment));
}

// The start of every call: the result (allocated, hinted) and the step's
// constants.  tau is the binary32 quotient, widened exactly afterwards.
// viscosity 0 gives tau = 0, so h = dt / 0 is +-inf or NaN and every later
// stress is NaN; modulus 0 gives tau = inf, h = 0 and, with E = 0, zero
// stress.
struct Call {
    double *stress;
    double two_tau, E;
};

inline Call begin_call(int32_t n_samples, float viscosity, float modulus)
{
    double *stress = allocate_stress(n_samples);
    if (n_samples > 0)
        advise_huge_pages(stress, static_cast<std::size_t>(n_samples) * sizeof(double));
    const float tau32 = viscosity / modulus;
    return {stress, 2.0 * static_cast<double>(tau32), static_cast<double>(modulus)};
}

}  // namespace lvm

#endif
