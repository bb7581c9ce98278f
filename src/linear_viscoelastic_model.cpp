// Maxwell element, trapezoidal rule, one step per sampling interval.
//
// Every rounding below is part of the result, so the build pins
// -ffp-contract=off (no fused multiply-add) and -fno-builtin-pow (keep the
// pow() call; compilers otherwise turn pow(x, -1.0) into 1.0 / x).

#include "linear_viscoelastic_model.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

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

}  // namespace

extern "C" double *linear_viscoelastic_model(const double *strain, const double *time,
                                             int32_t n_samples, float viscosity, float modulus)
{
    double *stress = allocate_stress(n_samples);
    // Zero samples: the allocator's empty array, nothing read or written.
    if (n_samples == 0)
        return stress;

    // tau is the binary32 quotient, widened exactly afterwards.  viscosity 0
    // gives tau = 0, so h = dt / 0 is +-inf or NaN and every later stress is
    // NaN; modulus 0 gives tau = inf, h = 0 and, with E = 0, zero stress.
    const float tau32 = viscosity / modulus;
    const double tau = static_cast<double>(tau32);
    const double two_tau = 2.0 * tau;
    const double E = static_cast<double>(modulus);

    double sigma = 0.0;  // +0.0: the unstressed start
    stress[0] = sigma;
    for (int32_t k = 0; k + 1 < n_samples; ++k) {
        const double dt = time[k + 1] - time[k];
        const double h = dt / two_tau;
        const double A = 1.0 - h;
        const double B = 1.0 + h;
        // pow, not 1.0 / B: the two differ in the last bit for some B.  At
        // dt = -2 tau exactly, B = +0.0 and r = +inf.
        const double r = std::pow(B, -1.0);
        const double de = strain[k + 1] - strain[k];
        sigma = r * ((A * sigma) + (E * de));
        stress[k + 1] = sigma;
    }
    return stress;
}
