/*
 * Calls the library from C++ and exits nonzero on a wrong bit.
 */
#include <linear_viscoelastic_model.h>

#include <cstdio>
#include <cstring>

int main()
{
    const double time[] = {7, 7, 7, 7}, strain[] = {0, 0.5, 1.5, 1.5};
    // Equal times give h = 0, leaving modulus times strain: 4 * 1.5 = 6.
    const double want[] = {0.0, 2.0, 6.0, 6.0};
    double *stress = linear_viscoelastic_model(strain, time, 4, 10.0f, 4.0f);
    const bool ok = std::memcmp(stress, want, sizeof want) == 0;
    delete[] stress;
    std::puts(ok ? "consumer: ok" : "consumer: wrong stress");
    return ok ? 0 : 1;
}
