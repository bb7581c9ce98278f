// Calling the library from tests: one call, its result copied out and
// released, and a bit-for-bit comparison that names the first difference.
#ifndef LVM_TESTS_CALL_H
#define LVM_TESTS_CALL_H

#include "linear_viscoelastic_model.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace lvm_test {

// Lets a test call the library with plain vectors and compare stresses by bit pattern. The raw
// array is copied and released inside the call, so no test has to own it. The sample count comes
// from eps alone, so t must hold at least as many values.
inline std::vector<double> run(const std::vector<double> &eps, const std::vector<double> &t,
                               float viscosity, float modulus)
{
    double *p = linear_viscoelastic_model(eps.data(), t.data(), static_cast<int32_t>(eps.size()),
                                          viscosity, modulus);
    std::vector<double> out(p, p + eps.size());
    delete[] p;
    return out;
}

inline ::testing::AssertionResult same_bits(const std::vector<double> &got,
                                            const std::vector<double> &want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Differs from == twice: any NaN matches any NaN, and +0.0 does not match -0.0.
        if (!ref::same(got[i], want[i])) {
            char msg[128];
            // %a prints every bit, so values one last bit apart still read differently.
            std::snprintf(msg, sizeof msg, "element %zu of %zu: got %a, want %a", i, got.size(),
                          got[i], want[i]);
            return ::testing::AssertionFailure() << msg;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace lvm_test

#endif
