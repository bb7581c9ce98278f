// Reference model for bit-for-bit comparisons, written from the update
// formula without sharing code with the library.  pow is reached through a
// volatile pointer so that no compiler can fold it into a division, and the
// file is built with -ffp-contract=off like the library.
#ifndef LVM_TESTS_REFERENCE_H
#define LVM_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// AddressSanitizer's operator new aborts on an impossible size instead of
// throwing std::bad_alloc, so tests of that path skip under it.
#if defined(__SANITIZE_ADDRESS__)
#  define LVM_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define LVM_UNDER_ASAN 1
#  endif
#endif

namespace ref {

inline double (*volatile libm_pow)(double, double) = std::pow;

// One trapezoidal step, given tau as a double so that tests can also feed a
// tau that was not rounded to binary32.
inline std::vector<double> stress(const std::vector<double> &eps, const std::vector<double> &t,
                                  double tau, double E)
{
    std::vector<double> s(eps.size());
    if (s.empty())
        return s;
    s[0] = +0.0;
    for (std::size_t k = 1; k < s.size(); ++k) {
        double h = (t[k] - t[k - 1]) / (2.0 * tau);
        double bracket = (1.0 - h) * s[k - 1] + E * (eps[k] - eps[k - 1]);
        s[k] = libm_pow(1.0 + h, -1.0) * bracket;
    }
    return s;
}

inline std::vector<double> stress(const std::vector<double> &eps, const std::vector<double> &t,
                                  float viscosity, float modulus)
{
    volatile float tau = viscosity / modulus;  // binary32 quotient
    return stress(eps, t, static_cast<double>(tau), static_cast<double>(modulus));
}

inline std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Same value to the last bit; +0 and -0 differ; any NaN matches any NaN.
inline bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

}  // namespace ref

#endif
