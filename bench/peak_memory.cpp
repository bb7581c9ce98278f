// Peak memory of one call: the result array plus a constant.
//
//   build/bench/peak_memory [n_samples]
//
// Measured as the growth of the process's peak resident set over a call on
// a sampled grid whose inputs are already resident; a fresh process, so no
// earlier high-water mark hides it.

#include "linear_viscoelastic_model.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000000;
    if (n < 1) {
        std::fprintf(stderr, "usage: peak_memory [n_samples >= 1]\n");
        return 2;
    }
    std::vector<double> time(static_cast<std::size_t>(n)), strain(time.size());
    for (int k = 0; k < n; ++k) {
        time[static_cast<std::size_t>(k)] = k * 0.01;
        strain[static_cast<std::size_t>(k)] = (k % 100) * 1e-4;
    }
    const long before = peak_kib();
    double *stress = linear_viscoelastic_model(strain.data(), time.data(), n, 2.0f, 4.0f);
    const long growth = peak_kib() - before;
    const long result = static_cast<long>(n) * 8 / 1024;
    std::printf("%d samples: peak grew %ld KiB for a %ld KiB result (%+ld KiB)\n", n, growth,
                result, growth - result);
    delete[] stress;
    return 0;
}
