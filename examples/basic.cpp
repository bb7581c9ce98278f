// Load the library by file name, bind its one function by name, compute the
// stress of a strain step held for a while, and release the result.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

using model_fn = double *(*)(const double *strain, const double *time, int32_t n_samples,
                             float viscosity, float modulus);

int main(int argc, char **argv)
{
    // Without a path, the loader searches as usual (this program's run path
    // points at the directory that holds the library).
    const char *path = argc > 1 ? argv[1] : "linear_viscoelastic_model.so";
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto model = reinterpret_cast<model_fn>(dlsym(lib, "linear_viscoelastic_model"));
    if (!model) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }

    // A strain step of 1% at t = 0.1 s, held; eta = 2 MPa s, E = 4 MPa, tau = 0.5 s.
    const double time[] = {0.0, 0.1, 0.2, 0.4, 0.8, 1.6};
    const double strain[] = {0.0, 0.01, 0.01, 0.01, 0.01, 0.01};
    double *stress = model(strain, time, 6, 2.0f, 4.0f);
    std::printf("time_s,strain,stress_MPa\n");
    for (int k = 0; k < 6; ++k)
        std::printf("%g,%g,%.17g\n", time[k], strain[k], stress[k]);
    delete[] stress;  // the array is the caller's; it came from operator new[]

    dlclose(lib);
    return 0;
}
