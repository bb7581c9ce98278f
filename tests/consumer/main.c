/*
 * Calls the library from C and exits nonzero unless four stresses match exactly.
 */
#include <linear_viscoelastic_model.h>

#include <stdio.h>
#include <string.h>

extern void _ZdaPv(void *); /* operator delete[](void *) */

int main(void)
{
    const double time[] = {0, 3, 6, 9}, strain[] = {0, 1, 1, 1};
    /* tau = 0.5 gives h = 3 and factors -2 and 0.25, exact in binary. */
    const double want[] = {0.0, 0.5, -0.25, 0.125};
    double *stress = linear_viscoelastic_model(strain, time, 4, 1.0f, 2.0f);
    int ok = memcmp(stress, want, sizeof want) == 0;
    _ZdaPv(stress);
    puts(ok ? "pkg-config consumer: ok" : "pkg-config consumer: wrong stress");
    return ok ? 0 : 1;
}
