// A caller as most are: load the library by file name, bind the one symbol
// by its plain name with float constants, release the result with delete[].

#include "reference.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace {

using Fn = double *(*)(const double *, const double *, int32_t, float, float);

TEST(Dlopen, BindsByNameAndReleasesWithDeleteArray)
{
    void *lib = dlopen(LVM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<Fn>(dlsym(lib, "linear_viscoelastic_model"));
    ASSERT_NE(fn, nullptr) << dlerror();

    const double time[] = {0, 3, 6, 9}, strain[] = {0, 1, 1, 1};
    const double want[] = {0.0, 0.5, -0.25, 0.125};
    double *stress = fn(strain, time, 4, 1.0f, 2.0f);
    EXPECT_EQ(std::memcmp(stress, want, sizeof want), 0);
    delete[] stress;

#ifndef LVM_UNDER_ASAN
    // The allocation failure crosses the dlopen boundary as std::bad_alloc.
    EXPECT_THROW(fn(nullptr, nullptr, -1, 1.0f, 2.0f), std::bad_alloc);
#endif
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
