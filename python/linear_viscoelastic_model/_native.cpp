// The package's compiled core: binds linear_viscoelastic_model.so at run
// time, by name, as every caller does, and makes the calls that would cost
// more than the computation if Python made them: one history with no copy,
// and a whole batch in one call on threads of its own.
//
// Checks, conversions and error messages live in __init__.py; this file
// assumes what it documents and verifies only what would otherwise corrupt
// memory.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using Model = double *(*)(const double *strain, const double *time, int32_t n_samples,
                          float viscosity, float modulus);

// Samples per worker below which another thread costs more than it saves:
// starting and joining one takes some tens of microseconds, and a sample on
// the slowest path about 20 ns.
constexpr std::int64_t samples_per_worker = 1 << 16;

// CPUs this process may run on, which taskset and cgroups can make fewer
// than the machine has.
unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A Python float or int as a binary32 constant, or false where the general
// path must decide (another type, or a value that binary32 cannot hold).
bool plain_constant(PyObject *o, float &out)
{
    double wide;
    if (PyFloat_CheckExact(o)) {
        wide = PyFloat_AS_DOUBLE(o);
    } else if (PyLong_CheckExact(o)) {
        wide = PyLong_AsDouble(o);
        if (wide == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    const float narrow = static_cast<float>(wide);
    if ((std::isinf(narrow) && !std::isinf(wide)) || (narrow == 0 && wide != 0))
        return false;
    out = narrow;
    return true;
}

// A 1-D, C-contiguous float64 ndarray, or false.
bool plain_history(PyObject *o, py::array &out)
{
    auto h = py::reinterpret_borrow<py::object>(o);
    if (!py::isinstance<py::array_t<double>>(h))
        return false;
    auto a = py::reinterpret_borrow<py::array>(h);
    if (a.ndim() != 1 || !(a.flags() & py::array::c_style))
        return false;
    out = std::move(a);
    return true;
}

// A fresh result handed to numpy without a copy: the capsule releases it
// with the C++ runtime's operator delete[], which is what operator new[],
// its allocator, requires.
py::array adopt(double *stress, py::ssize_t n)
{
    py::capsule owner(stress, [](void *p) { delete[] static_cast<double *>(p); });
    return py::array_t<double>({n}, {static_cast<py::ssize_t>(sizeof(double))}, stress, owner);
}

class Library {
public:
    explicit Library(const std::string &path) : path_(path)
    {
        // Never closed: numpy arrays from it may outlive this object, and
        // a loaded library costs nothing.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error("cannot load " + path + ": " + dlerror());
        model_ = reinterpret_cast<Model>(dlsym(handle, "linear_viscoelastic_model"));
        if (!model_)
            throw std::runtime_error(path + ": no symbol linear_viscoelastic_model: " + dlerror());
    }

    const std::string &path() const { return path_; }

    // One history, when the arguments are the plain case: strain and time
    // 1-D C-contiguous float64 arrays of one length n, 1 <= n < 2^31, and
    // the constants Python floats or ints that binary32 holds.  Anything
    // else returns None, for the general path to convert or refuse.
    py::object try_stress(py::handle strain, py::handle time, py::handle viscosity,
                          py::handle modulus) const
    {
        py::array eps, t;
        float eta, E;
        if (!plain_history(strain.ptr(), eps) || !plain_history(time.ptr(), t) ||
            !plain_constant(viscosity.ptr(), eta) || !plain_constant(modulus.ptr(), E))
            return py::none();
        const py::ssize_t n = eps.shape(0);
        if (n != t.shape(0) || n < 1 || n > std::numeric_limits<int32_t>::max())
            return py::none();
        const auto *e = static_cast<const double *>(eps.data());
        const auto *tt = static_cast<const double *>(t.data());
        double *stress;
        {
            py::gil_scoped_release unlocked;
            stress = model_(e, tt, static_cast<int32_t>(n), eta, E);  // std::bad_alloc: MemoryError
        }
        return adopt(stress, n);
    }

    // Many histories into `out`, shape (..., n), C-contiguous float64.
    // strain and time are float64 views of that shape whose last axis is
    // contiguous; viscosity and modulus float32 views of the leading shape.
    // Any of them may have zero strides (broadcasting).  Runs on up to
    // `threads` workers, fewer when the work is small.
    void stress_into(const py::array &strain, const py::array &time, const py::array &viscosity,
                     const py::array &modulus, py::array &out, unsigned threads) const
    {
        const py::ssize_t lead = out.ndim() - 1;
        if (lead < 0 || !(out.flags() & py::array::c_style) || !out.writeable() ||
            !py::isinstance<py::array_t<double>>(out))
            throw std::invalid_argument("out must be a writeable C-contiguous float64 array");
        const auto n = out.shape(lead);
        if (n < 1 || n > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("the sample axis must hold 1 to 2^31-1 samples");
        const Operand eps(strain, out, lead, true), t(time, out, lead, true);
        const Operand eta(viscosity, out, lead, false), E(modulus, out, lead, false);
        std::vector<py::ssize_t> shape(out.shape(), out.shape() + lead);
        py::ssize_t rows = 1;
        for (py::ssize_t d : shape)
            rows *= d;
        if (rows == 0)
            return;

        Batch batch(*this, eps, t, eta, E, static_cast<double *>(out.mutable_data()),
                    std::move(shape), rows, static_cast<int32_t>(n));
        const std::int64_t work = static_cast<std::int64_t>(rows) * n;
        const std::int64_t wanted = std::min({static_cast<std::int64_t>(threads),
                                              static_cast<std::int64_t>(rows),
                                              std::max<std::int64_t>(1, work / samples_per_worker)});
        {
            py::gil_scoped_release unlocked;
            batch.run(static_cast<unsigned>(wanted));
        }
        batch.rethrow();
    }

private:
    // An array viewed as rows over the leading axes of `out`.
    struct Operand {
        const char *data;
        std::vector<py::ssize_t> strides;  // bytes, one per leading axis

        Operand(const py::array &a, const py::array &out, py::ssize_t lead, bool samples)
            : data(static_cast<const char *>(a.data()))
        {
            const py::ssize_t ndim = lead + (samples ? 1 : 0);
            const bool dtype_ok = samples ? py::isinstance<py::array_t<double>>(a)
                                          : py::isinstance<py::array_t<float>>(a);
            if (a.ndim() != ndim || !dtype_ok)
                throw std::invalid_argument("operand of the wrong dtype or rank");
            for (py::ssize_t d = 0; d < ndim; ++d)
                if (a.shape(d) != out.shape(d))
                    throw std::invalid_argument("operand of the wrong shape");
            if (samples && a.strides(lead) != static_cast<py::ssize_t>(sizeof(double)))
                throw std::invalid_argument("the sample axis must be contiguous");
            strides.assign(a.strides(), a.strides() + lead);
        }
    };

    struct Batch {
        Batch(const Library &lib, const Operand &eps, const Operand &t, const Operand &eta,
              const Operand &E, double *out, std::vector<py::ssize_t> shape, py::ssize_t rows,
              int32_t n)
            : lib(lib), eps(eps), t(t), eta(eta), E(E), out(out), shape(std::move(shape)),
              rows(rows), n(n)
        {
        }

        const Library &lib;
        const Operand &eps, &t, &eta, &E;
        double *out;
        const std::vector<py::ssize_t> shape;
        const py::ssize_t rows;
        const int32_t n;

        std::atomic<py::ssize_t> next{0};
        std::atomic<bool> failed{false};
        std::exception_ptr error;
        std::atomic_flag error_taken = ATOMIC_FLAG_INIT;

        // Row `row` of the leading axes, in C order.
        void compute(py::ssize_t row) const
        {
            std::ptrdiff_t oe = 0, ot = 0, ov = 0, om = 0;
            py::ssize_t rest = row;
            for (auto d = static_cast<py::ssize_t>(shape.size()); d-- > 0;) {
                const py::ssize_t i = rest % shape[d];
                rest /= shape[d];
                oe += i * eps.strides[d];
                ot += i * t.strides[d];
                ov += i * eta.strides[d];
                om += i * E.strides[d];
            }
            float viscosity, modulus;
            std::memcpy(&viscosity, eta.data + ov, sizeof viscosity);
            std::memcpy(&modulus, E.data + om, sizeof modulus);
            double *stress = lib.model_(reinterpret_cast<const double *>(eps.data + oe),
                                        reinterpret_cast<const double *>(t.data + ot), n,
                                        viscosity, modulus);
            std::memcpy(out + row * n, stress, static_cast<std::size_t>(n) * sizeof(double));
            delete[] stress;
        }

        // Takes rows a few at a time until none are left or one has failed.
        void work()
        {
            const py::ssize_t chunk = std::max<py::ssize_t>(1, 8192 / n);
            try {
                for (py::ssize_t first; !failed.load(std::memory_order_relaxed) &&
                                        (first = next.fetch_add(chunk)) < rows;) {
                    const py::ssize_t last = std::min(rows, first + chunk);
                    for (py::ssize_t row = first; row < last; ++row)
                        compute(row);
                }
            } catch (...) {
                failed = true;
                if (!error_taken.test_and_set())
                    error = std::current_exception();
            }
        }

        // This thread works too; a worker that cannot be started leaves its
        // share to the others.
        void run(unsigned workers)
        {
            std::vector<std::thread> started;
            for (unsigned i = 1; i < workers; ++i) {
                try {
                    started.emplace_back([this] { work(); });
                } catch (const std::system_error &) {
                    break;
                }
            }
            work();
            for (std::thread &th : started)
                th.join();
        }

        // With the GIL held again: the first failure, as Python sees it
        // (std::bad_alloc becomes MemoryError).
        void rethrow() const
        {
            if (error)
                std::rethrow_exception(error);
        }
    };

    std::string path_;
    Model model_;
};

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "Compiled core of linear_viscoelastic_model: calls into the shared library.";
    m.def("usable_cpus", &usable_cpus, "CPUs this process may run on.");
    py::class_<Library>(m, "Library")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def_property_readonly("path", &Library::path)
        .def("try_stress", &Library::try_stress, py::arg("strain"), py::arg("time"),
             py::arg("viscosity"), py::arg("modulus"))
        .def("stress_into", &Library::stress_into, py::arg("strain"), py::arg("time"),
             py::arg("viscosity"), py::arg("modulus"), py::arg("out"), py::arg("threads"));
}
