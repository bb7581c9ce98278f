// Each call makes exactly one request, of n_samples * 8 bytes, to the
// throwing array allocation, and allocates nothing else.  This program
// replaces the global allocation functions, which the library's calls bind
// to as well, and counts what each call asks for.

#include "linear_viscoelastic_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Counts the allocations made between start() and stop(), through replaced global operators that
// all report to one counter. Each test prepares its inputs before that window and checks the
// counts after it, so the vectors' own requests stay out.
struct Counter {
    bool on = false;
    int array_requests = 0, scalar_requests = 0;
    std::size_t last_array_bytes = 0;
} counter;

void *allocate(std::size_t bytes)
{
    // malloc(0) may return null, which would pass for a failure here; operator new must return a
    // non-null pointer even for 0 bytes.
    if (void *p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t bytes)
{
    if (counter.on)
        ++counter.scalar_requests;
    return allocate(bytes);
}

void *operator new[](std::size_t bytes)
{
    if (counter.on) {
        ++counter.array_requests;
        // Recorded before the attempt, so the size is still known when allocate throws.
        counter.last_array_bytes = bytes;
    }
    return allocate(bytes);
}

void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept
{
    if (counter.on)
        ++counter.scalar_requests;
    return std::malloc(bytes ? bytes : 1);
}

void *operator new[](std::size_t bytes, const std::nothrow_t &) noexcept
{
    // The size is not recorded: a call that came this way would leave last_array_bytes at 0 and
    // fail the size check for n above 0.
    if (counter.on)
        ++counter.array_requests;
    return std::malloc(bytes ? bytes : 1);
}

void operator delete(void *p) noexcept
{
    // Every replaced operator new takes its memory from malloc, so each delete form must hand it
    // to free.
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

void start()
{
    // Assigning a fresh Counter also clears the counts left by the previous call.
    counter = Counter{true};
}
void stop()
{
    counter.on = false;
}

TEST(Allocation, OneRequestOfEightBytesPerSample)
{
    // n = 0 still makes one request, of 0 bytes; 1 << 20 samples take 8 MiB, enough to reach the
    // huge-page hint.
    for (int32_t n : {0, 1, 2, 1000, 1 << 20}) {
        std::vector<double> t(static_cast<std::size_t>(n)), eps(t.size());
        for (int32_t k = 0; k < n; ++k)
            t[static_cast<std::size_t>(k)] = 0.01 * k, eps[static_cast<std::size_t>(k)] = k % 7;
        start();
        double *s = linear_viscoelastic_model(eps.data(), t.data(), n, 1.0f, 2.0f);
        stop();
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(counter.array_requests, 1) << "n = " << n;
        EXPECT_EQ(counter.scalar_requests, 0) << "n = " << n;
        EXPECT_EQ(counter.last_array_bytes, static_cast<std::size_t>(n) * 8) << "n = " << n;
        delete[] s;
    }
}

TEST(Allocation, NegativeCountRequestsEveryByteAndThrows)
{
    for (int32_t n : {-1, INT32_MIN}) {
        start();
        // The null inputs are not read, because the allocation throws before any sample is
        // touched.
        EXPECT_THROW(linear_viscoelastic_model(nullptr, nullptr, n, 1.0f, 2.0f), std::bad_alloc);
        stop();
        EXPECT_EQ(counter.array_requests, 1) << "n = " << n;
        EXPECT_EQ(counter.scalar_requests, 0) << "n = " << n;
        EXPECT_EQ(counter.last_array_bytes, SIZE_MAX) << "n = " << n;
    }
}

}  // namespace
