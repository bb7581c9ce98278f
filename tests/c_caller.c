/* A C caller: the header is C (this file is built as ISO C with warnings as
   errors), and C releases the array with the C++ runtime's operator
   delete[].  Also the program built against the installed pkg-config file. */
#include "linear_viscoelastic_model.h"

#include <stdio.h>
#include <string.h>

extern void _ZdaPv(void *); /* operator delete[](void *), Itanium C++ ABI */

int main(void)
{
    const double time[] = {0, 3, 6, 9}, strain[] = {0, 1, 1, 1};
    const double want[] = {0.0, 0.5, -0.25, 0.125};
    double *stress = linear_viscoelastic_model(strain, time, 4, 1.0f, 2.0f);
    int ok = memcmp(stress, want, sizeof want) == 0;
    _ZdaPv(stress);
    if (!ok)
        fputs("c_caller: wrong stress\n", stderr);
    return ok ? 0 : 1;
}
