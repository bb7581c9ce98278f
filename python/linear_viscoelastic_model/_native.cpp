// The package's compiled core: binds linear_viscoelastic_model.so at run
// time, by name, as every caller does, and makes the calls that would cost
// more than the computation if Python made them: one history with no copy,
// and a whole batch in one call on the core's threads.  Beside it:
// _parallel.h (the threads), _views.h (strided batches) and _branches.h
// (the generalized Maxwell numerics); this file is the loader and the
// bindings.
//
// Checks, conversions and error messages live in the Python modules
// (_validation.py holds the binary32 rule that plain_constant mirrors); this
// file assumes what it documents and verifies only what would otherwise
// corrupt memory.
//
// Built with -ffp-contract=off and -fno-builtin-pow, as the library is: the
// generalized Maxwell sums and the strain recurrence below are part of
// results that must match numpy's and the library's bits.

#include "_branches.h"
#include "_gram.h"
#include "_parallel.h"
#include "_views.h"
#include "cpus.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

using namespace lvm_core;

using Model = double *(*)(const double *strain, const double *time, int32_t n_samples,
                          float viscosity, float modulus);

// A Python float or int as a binary32 constant, or false where the general
// path must decide (another type, or a value that binary32 cannot hold).
// The same rule as _validation.binary32: refuse a finite value that rounds
// to +-inf and a non-zero one that rounds to 0.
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

// A 1-D, C-contiguous, aligned native float64 ndarray, or false.  (An
// unaligned one, as numpy.frombuffer makes at odd offsets, is not a valid
// double * for the library.)
bool plain_history(PyObject *o, py::array &out)
{
    auto h = py::reinterpret_borrow<py::object>(o);
    if (!py::isinstance<py::array_t<double>>(h))
        return false;
    auto a = py::reinterpret_borrow<py::array>(h);
    if (a.ndim() != 1 || !(a.flags() & py::array::c_style) || !aligned(a.data()))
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
    // else returns None, for the general path to convert or refuse; with
    // `strict` (the general path, after converting) it raises instead, so
    // that a drift between the two paths' rules cannot reach a caller as
    // None.
    py::object try_stress(py::handle strain, py::handle time, py::handle viscosity,
                          py::handle modulus, bool strict) const
    {
        py::array eps, t;
        float eta, E;
        bool plain = plain_history(strain.ptr(), eps) && plain_history(time.ptr(), t) &&
                     plain_constant(viscosity.ptr(), eta) && plain_constant(modulus.ptr(), E);
        const py::ssize_t n = plain ? eps.shape(0) : 0;
        plain = plain && n == t.shape(0) && n >= 1 && n <= std::numeric_limits<int32_t>::max();
        if (!plain) {
            if (strict)
                throw std::logic_error("try_stress declined arguments the general path had "
                                       "converted: the two paths' rules disagree");
            return py::none();
        }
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
        const Rows rows(strain, time, out);
        const py::ssize_t lead = out.ndim() - 1;
        const Operand eta(viscosity, out, lead, false), E(modulus, out, lead, false);
        if (rows.count == 0)
            return;
        const unsigned workers = rows.workers(threads, 1);
        // Rows a few at a time: a task of about 8192 samples.
        const py::ssize_t chunk = std::max<py::ssize_t>(1, 8192 / rows.n);
        without_gil([&] {
            parallel((rows.count + chunk - 1) / chunk, workers, [&](py::ssize_t c) {
                for (py::ssize_t row = c * chunk; row < std::min(rows.count, (c + 1) * chunk);
                     ++row) {
                    const Row r = rows.at(row);
                    float viscosity, modulus;
                    std::memcpy(&viscosity, eta.data + row_offset(row, rows.shape, eta.strides),
                                sizeof viscosity);
                    std::memcpy(&modulus, E.data + row_offset(row, rows.shape, E.strides),
                                sizeof modulus);
                    const Owned stress(model_(r.in, r.t, r.n, viscosity, modulus));
                    std::memcpy(r.out, stress.p, static_cast<std::size_t>(r.n) * sizeof(double));
                }
            });
        });
    }

    // Generalized Maxwell stress into `out` (shape (..., n)): for each
    // history, E_inf (strain - strain[0]) + sum_i E_i b_i, with b_i the
    // library's response under viscosity tau_i and modulus 1, added in branch
    // order with every product and sum rounded on its own: numpy's order, so
    // the same bits as summing the branch arrays there.  Each history is one
    // pass over its samples (stress_row); histories run on the workers, and
    // a single history's branches run side by side (stress_row_staged).
    void maxwell_stress_into(const py::array &strain, const py::array &time,
                             const py::array_t<float> &taus, const py::array_t<double> &moduli,
                             double equilibrium, py::array &out, unsigned threads) const
    {
        const Branches branches(taus, moduli, equilibrium);
        const Rows rows(strain, time, out);
        const unsigned workers = rows.workers(threads, branches.count);
        if (rows.count == 1 && workers > 1) {  // its branches side by side
            without_gil([&] { stress_row_staged(rows.at(0), branches, workers); });
            return;
        }
        each_history(rows, threads, branches.count, [&](const Row &r) { stress_row(r, branches); });
    }

    // The strain history under which maxwell_stress_into gives `stress`
    // (strain_row), starting at strain 0.
    void maxwell_strain_into(const py::array &stress, const py::array &time,
                             const py::array_t<float> &taus, const py::array_t<double> &moduli,
                             double equilibrium, py::array &out, unsigned threads) const
    {
        const Branches branches(taus, moduli, equilibrium);
        each_history(Rows(stress, time, out), threads, 1,
                     [&](const Row &r) { strain_row(r, branches); });
    }

private:
    // Runs `row` on every history of the batch without the GIL, a worker
    // taking a history at a time; as many workers as `per_row` library calls
    // a history are worth (Rows::workers).
    template <class F>
    static void each_history(const Rows &rows, unsigned threads, py::ssize_t per_row, const F &row)
    {
        if (rows.count == 0)
            return;
        const unsigned workers = rows.workers(threads, per_row);
        without_gil(
            [&] { parallel(rows.count, workers, [&](py::ssize_t k) { row(rows.at(k)); }); });
    }

    struct Owned {  // a result of the library, released as it requires
        double *p = nullptr;
        Owned() = default;
        explicit Owned(double *q) : p(q) {}
        Owned(Owned &&o) noexcept : p(o.p) { o.p = nullptr; }
        Owned(const Owned &) = delete;
        Owned &operator=(const Owned &) = delete;
        ~Owned() { delete[] p; }
    };

    std::string path_;
    Model model_;
};

// Checks what unit_responses assumes, then runs it without the GIL.  It
// needs no library: the unit responses take the library's step from kernel.h.
void advance_unit_responses(const py::array_t<double> &strain, const py::array_t<double> &time,
                            const py::array_t<float> &taus, py::array_t<double> &state,
                            py::ssize_t first, py::array_t<double> &out, unsigned threads)
{
    const py::ssize_t n = strain.size(), count = taus.size();
    const auto contiguous = [](const py::array &a) {
        return (a.flags() & py::array::c_style) != 0;
    };
    if (strain.ndim() != 1 || time.ndim() != 1 || time.size() != n || taus.ndim() != 1 ||
        state.ndim() != 1 || state.size() != count || out.ndim() != 2 || out.shape(0) != count ||
        !contiguous(strain) || !contiguous(time) || !contiguous(taus) || !contiguous(state) ||
        !contiguous(out) || !state.writeable() || !out.writeable() || first < 0 ||
        out.shape(1) > n - first)
        throw std::invalid_argument("advance_unit_responses takes one contiguous history, "
                                    "a state per time and a block within the history");
    const double *e = strain.data(), *t = time.data();
    const float *tau = taus.data();
    double *s = state.mutable_data(), *o = out.mutable_data();
    without_gil([&] { unit_responses(e, t, tau, count, s, first, out.shape(1), o, threads); });
}

// G += block^T block for a fit's block of rows, given transposed (columns:
// width x rows, C order, float64) and G width x width: checked here, with
// no conversion, since G is written in place.
void gram_add(const py::array &columns, py::array &G, unsigned threads)
{
    const auto is_doubles = [](const py::array &a) {
        return a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) != 0;
    };
    if (columns.ndim() != 2 || G.ndim() != 2 || !is_doubles(columns) || !is_doubles(G) ||
        !G.writeable() || G.shape(0) != columns.shape(0) || G.shape(1) != columns.shape(0))
        throw std::invalid_argument("gram_add takes C-ordered float64 columns (width, rows) "
                                    "and a writeable (width, width) matrix");
    const auto *x = static_cast<const double *>(columns.data());
    auto *g = static_cast<double *>(G.mutable_data());
    const py::ssize_t width = columns.shape(0), rows = columns.shape(1);
    without_gil([&] { add_gram(x, width, rows, g, threads); });
}

// A function of no arguments that reads one variable of the environment as
// C sees it: its value as bytes, or None where it is unset.  On POSIX,
// os.environ keeps that environment up to date (setting or deleting a key
// calls putenv or unsetenv).  The stress call's fast path asks on every
// call: this costs 0.1 us, os.environ.get 1 us and more (it raises and
// catches KeyError for an unset variable).
py::cpp_function reader_of_variable(std::string name)
{
    return py::cpp_function([name = std::move(name)]() {
        const char *value = std::getenv(name.c_str());
        return value ? py::object(py::bytes(value)) : py::object(py::none());
    });
}

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "Compiled core of linear_viscoelastic_model: calls into the shared library.";
    m.def("usable_cpus", &lvm::usable_cpus, "CPUs this process may run on.");
    m.def("reader_of_variable", &reader_of_variable, py::arg("name"),
          "A function of no arguments giving the variable's value as bytes, or None.");
    m.def("gram_add", &gram_add, py::arg("columns"), py::arg("G"), py::arg("threads"));
    m.def("advance_unit_responses", &advance_unit_responses, py::arg("strain"), py::arg("time"),
          py::arg("taus"), py::arg("state"), py::arg("first"), py::arg("out"), py::arg("threads"));
    py::class_<Library>(m, "Library")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def_property_readonly("path", &Library::path)
        .def("try_stress", &Library::try_stress, py::arg("strain"), py::arg("time"),
             py::arg("viscosity"), py::arg("modulus"), py::arg("strict") = false)
        .def("stress_into", &Library::stress_into, py::arg("strain"), py::arg("time"),
             py::arg("viscosity"), py::arg("modulus"), py::arg("out"), py::arg("threads"))
        .def("maxwell_stress_into", &Library::maxwell_stress_into, py::arg("strain"),
             py::arg("time"), py::arg("taus"), py::arg("moduli"), py::arg("equilibrium"),
             py::arg("out"), py::arg("threads"))
        .def("maxwell_strain_into", &Library::maxwell_strain_into, py::arg("stress"),
             py::arg("time"), py::arg("taus"), py::arg("moduli"), py::arg("equilibrium"),
             py::arg("out"), py::arg("threads"));
}
