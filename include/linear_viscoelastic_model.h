/*
 * linear_viscoelastic_model.h - stress history of a Maxwell element
 *
 * A Maxwell element is a spring of modulus E in series with a dashpot of
 * viscosity eta.  Its relaxation time is tau = eta / E and its stress obeys
 *
 *     d(sigma)/dt + sigma / tau = E * d(epsilon)/dt.
 *
 * Given a sampled strain history, the library integrates this equation with
 * the trapezoidal rule, one step per sampling interval, from an unstressed
 * start (sigma[0] = +0.0):
 *
 *     h          = (t[k+1] - t[k]) / (2 * tau)
 *     sigma[k+1] = pow(1 + h, -1) * ((1 - h) * sigma[k] + E * (eps[k+1] - eps[k]))
 *
 * The library exports exactly one symbol, linear_viscoelastic_model, under
 * that plain (unmangled) name, so it can be bound by name from any language.
 */
#ifndef LINEAR_VISCOELASTIC_MODEL_H
#define LINEAR_VISCOELASTIC_MODEL_H

#include <stdint.h>

/* The package's version, here once: CMake, the Python package and the
 * stress_history tool read it from these lines. */
#define LINEAR_VISCOELASTIC_MODEL_VERSION_MAJOR 1
#define LINEAR_VISCOELASTIC_MODEL_VERSION_MINOR 1
#define LINEAR_VISCOELASTIC_MODEL_VERSION_PATCH 0

#if defined(_WIN32)
#  define LINEAR_VISCOELASTIC_MODEL_API
#elif defined(__GNUC__)
#  define LINEAR_VISCOELASTIC_MODEL_API __attribute__((visibility("default")))
#else
#  define LINEAR_VISCOELASTIC_MODEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * linear_viscoelastic_model() - stress at every sample of a strain history.
 *
 * @strain     strain eps[0..n_samples-1].
 * @time       time t[0..n_samples-1] of each sample, in any unit; tau is in
 *             the same unit.  Times need not increase nor be evenly spaced:
 *             an interval may be zero or negative.
 * @n_samples  number of samples, the length of all three arrays.
 * @viscosity  dashpot viscosity eta, in units of modulus * time.
 * @modulus    spring modulus E.  Stress comes out in units of modulus times
 *             the unit of strain.
 *
 * Returns a new array of n_samples doubles: stress[0] = +0.0, then one
 * trapezoidal step per interval.  The result is never NULL.
 *
 * Preconditions
 *   - strain and time each point to at least n_samples readable doubles.
 *     Neither is written.  When n_samples <= 1 neither is read, so they may
 *     be NULL.
 *   - Nothing else is checked: not the pointers, not the order of the
 *     times, not the sign, size or finiteness of any value.  Infinities and
 *     NaNs propagate exactly as IEEE 754 arithmetic gives them; see
 *     "Degenerate inputs" below.  Where a result is NaN, its sign and
 *     payload are not part of the contract: IEEE 754 leaves them open, and
 *     which operand's NaN propagates differs between builds (-O0, -O2,
 *     -march=native).  Every other bit is.
 *
 * Ownership
 *   The array comes from the C++ runtime's throwing operator new[] and
 *   belongs to the caller from the moment the call returns.  The library
 *   keeps no reference to it and has no release function of its own:
 *     - C++:  delete[] stress;
 *     - C and other languages: call the C++ runtime's
 *       operator delete[](void *), under the Itanium C++ ABI the symbol
 *       _ZdaPv of libstdc++ (or libc++).  From C:
 *           extern void _ZdaPv(void *);   link with -lstdc++
 *           _ZdaPv(stress);
 *       Do not use free(): the array was not obtained from malloc().
 *
 * Counts and failure
 *   - Each call makes exactly one request to operator new[], of
 *     n_samples * 8 bytes, and allocates nothing else.
 *   - n_samples == 0 returns the non-NULL, zero-length array that
 *     operator new[] gives for an empty request: nothing is read, nothing
 *     is written, and the pointer must still be released as above.
 *   - n_samples < 0 requests SIZE_MAX bytes, which no allocator can meet:
 *     the call leaves by throwing std::bad_alloc before any arithmetic.
 *     This is also what happens when memory runs out.  A C++ caller can
 *     catch it; in a C or other foreign caller an escaping C++ exception
 *     terminates the process, so such callers must pass n_samples >= 0.
 *   - There are no status codes and no other errors.
 *
 * Thread safety and resources
 *   Re-entrant.  The library holds no state between calls and shares
 *   nothing between them: any number of threads may call it at once, also
 *   on the same strain and time arrays.  A call uses about 12 KiB of stack
 *   (it remembers the coefficients of repeated interval lengths there, for
 *   the call's duration only).  On Linux, for results of 4 MiB or more, it
 *   advises the kernel to back the whole 2 MiB pages inside the new array
 *   with transparent huge pages (madvise MADV_HUGEPAGE), which changes
 *   nothing but speed.
 *
 * Step length
 *   The step is not controlled.  When an interval is longer than 2 * tau,
 *   (1 - h) is negative, and under constant strain the stress alternates in
 *   sign from one sample to the next while its magnitude decays by the
 *   factor |(1 - h) / (1 + h)| per step.  The trapezoidal rule is still
 *   stable there, but no longer monotone: sample finer than 2 * tau for a
 *   faithful relaxation curve.
 *
 * Degenerate inputs
 *   - viscosity == 0 (tau = 0) or both constants 0 (tau = NaN): every
 *     element after the first is NaN.
 *   - modulus == 0 (tau = +inf): every element is 0.0 for finite strains.
 *   - An interval of exactly -2 * tau: 1 + h is +0.0, its reciprocal +inf,
 *     and that element is +inf, -inf or NaN by the sign of the bracket.
 *
 * Reproducibility
 *   Results are reproducible to the last bit on every platform whose double
 *   and float are IEEE 754 binary64 and binary32 evaluated without excess
 *   precision, given the same pow():
 *     - tau is the binary32 quotient viscosity / modulus, rounded to nearest,
 *       then widened exactly; E enters as modulus widened exactly;
 *     - every other operation is a separately rounded binary64 operation,
 *       grouped as in the formula above, with no fused multiply-add;
 *     - the reciprocal is the math library's pow(1 + h, -1.0), never the
 *       division 1 / (1 + h), from which it differs in about 1 of 1,200
 *       arguments with glibc.
 *   The library is built for this with -ffp-contract=off and
 *   -fno-builtin-pow (GCC and Clang), at every optimisation level, and
 *   refuses to compile under -ffast-math.  The bits do not depend on the
 *   compiler, the optimisation level or -march.
 */
LINEAR_VISCOELASTIC_MODEL_API
double *linear_viscoelastic_model(const double *strain, const double *time, int32_t n_samples,
                                  float viscosity, float modulus);

#ifdef __cplusplus
}
#endif

#endif /* LINEAR_VISCOELASTIC_MODEL_H */
