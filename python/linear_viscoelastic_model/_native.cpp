// The package's compiled core: binds linear_viscoelastic_model.so at run
// time, by name, as every caller does, and makes the calls that would cost
// more than the computation if Python made them: one history with no copy,
// and a whole batch in one call on threads of its own.
//
// Checks, conversions and error messages live in the Python modules
// (_validation.py holds the binary32 rule that plain_constant mirrors); this
// file assumes what it documents and verifies only what would otherwise
// corrupt memory.
//
// Built with -ffp-contract=off and -fno-builtin-pow, as the library is: the
// generalized Maxwell sums and the strain recurrence below are part of
// results that must match numpy's and the library's bits.

#include "kernel.h"
#include "step_table.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Workers worth starting for `samples` samples of library work, at most
// `threads` (parallel() starts no more than it has tasks).
unsigned workers_for(unsigned threads, std::int64_t samples)
{
    return static_cast<unsigned>(std::min<std::int64_t>(
        threads, std::max<std::int64_t>(1, samples / samples_per_worker)));
}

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

bool aligned(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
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


// Thrown out of parallel() when a signal handler (Ctrl-C: KeyboardInterrupt)
// raised; the Python error is set, to be raised once the GIL is held again.
struct Interrupted {};

// Runs task(0) .. task(count - 1) on up to `workers` threads, this one
// included, handing out indices one at a time.  A worker that cannot be
// started leaves its share to the others; the first exception a task throws
// stops the rest and is rethrown here.  Called without the GIL: between
// tasks, this thread takes it every 50 ms to run Python's signal handlers,
// so that Ctrl-C stops a long batch after the rows in progress.
template <class Task>
void parallel(py::ssize_t count, unsigned workers, const Task &task)
{
    using clock = std::chrono::steady_clock;
    std::atomic<py::ssize_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::atomic_flag error_taken = ATOMIC_FLAG_INIT;
    auto work = [&](bool calling_thread) {
        auto checked = clock::now();
        try {
            for (py::ssize_t i; !failed.load(std::memory_order_relaxed) && (i = next++) < count;) {
                task(i);
                if (calling_thread && clock::now() - checked > std::chrono::milliseconds(50)) {
                    checked = clock::now();
                    py::gil_scoped_acquire locked;
                    if (PyErr_CheckSignals() != 0)
                        throw Interrupted{};
                }
            }
        } catch (...) {
            failed = true;
            if (!error_taken.test_and_set())
                error = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    for (unsigned w = 1; w < workers && w < count; ++w) {
        try {
            started.emplace_back(work, false);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(true);
    for (std::thread &th : started)
        th.join();
    if (error)
        std::rethrow_exception(error);
}

// Runs f() without the GIL, and raises what a signal handler raised.
template <class F>
void without_gil(const F &f)
{
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        try {
            f();
        } catch (const Interrupted &) {
            interrupted = true;
        }
    }
    if (interrupted)
        throw py::error_already_set();
}

// Byte offset of row `row` (C order over `shape`) in an array of `strides`.
std::ptrdiff_t row_offset(py::ssize_t row, const std::vector<py::ssize_t> &shape,
                          const std::vector<py::ssize_t> &strides)
{
    std::ptrdiff_t offset = 0;
    for (auto d = static_cast<py::ssize_t>(shape.size()); d-- > 0;) {
        offset += (row % shape[d]) * strides[d];
        row /= shape[d];
    }
    return offset;
}

// The branches of a generalized Maxwell model: binary32 relaxation times
// (each the library's tau with modulus 1) and float64 moduli, and the
// equilibrium modulus.
struct Branches {
    const float *tau;
    const double *modulus;
    py::ssize_t count;
    double equilibrium;

    Branches(const py::array_t<float> &taus, const py::array_t<double> &moduli, double e_inf)
        : tau(taus.data()), modulus(moduli.data()), count(taus.size()), equilibrium(e_inf)
    {
        if (taus.ndim() != 1 || moduli.ndim() != 1 || moduli.size() != count ||
            !(taus.flags() & py::array::c_style) || !(moduli.flags() & py::array::c_style))
            throw std::invalid_argument("taus and moduli must be 1-D of one length");
    }
};

// Every branch's step for an interval, remembered by the interval's bits
// in 256 direct-mapped sets as the library remembers its own: a sampled grid
// repeats a few dozen lengths (t = k * 1e-3 is no single one), so pow runs
// about once per distinct length and branch.  A hit gives exactly the bits a
// fresh computation would.  The empty key of each set is one no interval of
// that set has (0 for every set but set 0, whose interval +0.0 has key 0).
class BranchSteps {
public:
    explicit BranchSteps(const Branches &b)
        : count_(static_cast<std::size_t>(b.count)), two_tau_(count_),
          a_(lvm::sets * count_), r_(lvm::sets * count_), key_(lvm::sets, 0)
    {
        for (std::size_t i = 0; i < count_; ++i)
            two_tau_[i] = 2.0 * static_cast<double>(b.tau[i]);
        key_[0] = 1;
    }

    // The A's and r's of every branch for dt, count() each.
    const double *a() const { return a_.data() + set_ * count_; }
    const double *r() const { return r_.data() + set_ * count_; }

    // Makes dt the interval a() and r() give; true when it was not already.
    bool at(double dt)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        const unsigned set = lvm::set_of(key);
        const bool changed = set != set_ || key_[set] != key || !ready_;
        set_ = set;
        ready_ = true;
        if (key_[set] != key) {
            double *a = a_.data() + set * count_, *r = r_.data() + set * count_;
            for (std::size_t i = 0; i < count_; ++i) {
                const lvm::Step step = lvm::step_of(dt, two_tau_[i]);
                a[i] = step.a;
                r[i] = step.r;
            }
            key_[set] = key;
        }
        return changed;
    }

private:
    std::size_t count_;
    std::vector<double> two_tau_, a_, r_;
    std::vector<std::uint64_t> key_;
    unsigned set_ = 0;
    bool ready_ = false;
};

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
                for (py::ssize_t row = c * chunk; row < std::min(rows.count, (c + 1) * chunk); ++row) {
                    const Row r = rows.at(row);
                    float viscosity, modulus;
                    std::memcpy(&viscosity, eta.data + row_offset(row, rows.shape, eta.strides), sizeof viscosity);
                    std::memcpy(&modulus, E.data + row_offset(row, rows.shape, E.strides), sizeof modulus);
                    const Owned stress(model_(r.in, r.t, r.n, viscosity, modulus));
                    std::memcpy(r.out, stress.p, static_cast<std::size_t>(r.n) * sizeof(double));
                }
            });
        });
    }

    // The unit responses (modulus 1) of one history for each relaxation time
    // in `taus`, over samples [first, first + rows) only: out[i] gets those
    // of taus[i], and state[i] carries its stress at sample first - 1 in and
    // at the block's last sample out.  The library's recurrence, operation
    // for operation (tested bit for bit against it), so that a fit streams
    // its design matrix a block of rows at a time and never holds a whole
    // response: with dozens of candidate times on a long history those
    // would be most of its memory.
    static void advance_unit_responses(const py::array_t<double> &strain,
                                       const py::array_t<double> &time,
                                       const py::array_t<float> &taus, py::array_t<double> &state,
                                       py::ssize_t first, py::array_t<double> &out, unsigned threads)
    {
        const py::ssize_t n = strain.size(), count = taus.size();
        const auto contiguous = [](const py::array &a) { return (a.flags() & py::array::c_style) != 0; };
        if (strain.ndim() != 1 || time.ndim() != 1 || time.size() != n || taus.ndim() != 1 ||
            state.ndim() != 1 || state.size() != count || out.ndim() != 2 || out.shape(0) != count ||
            !contiguous(strain) || !contiguous(time) || !contiguous(taus) || !contiguous(state) ||
            !contiguous(out) || !state.writeable() || !out.writeable() || first < 0 ||
            out.shape(1) > n - first)
            throw std::invalid_argument("advance_unit_responses takes one contiguous history, "
                                        "a state per time and a block within the history");
        const py::ssize_t rows = out.shape(1);
        const double *e = strain.data(), *t = time.data();
        const float *tau = taus.data();
        double *s = state.mutable_data(), *o = out.mutable_data();
        const unsigned workers = workers_for(threads, static_cast<std::int64_t>(count) * rows);
        without_gil([&] {
            parallel(count, workers, [&](py::ssize_t i) {
                double *row = o + i * rows;
                const double two_tau = 2.0 * static_cast<double>(tau[i]), E = 1.0;
                double sigma = s[i], last_dt = std::numeric_limits<double>::quiet_NaN();
                lvm::Step step{};
                for (py::ssize_t j = 0; j < rows; ++j) {
                    const py::ssize_t k = first + j;
                    if (k == 0) {  // the unstressed start
                        sigma = 0.0;
                    } else {
                        const double dt = t[k] - t[k - 1];
                        // Equal lengths give equal Steps (+-0.0 both give
                        // A = r = 1); a NaN is recomputed, as it must be.
                        if (!(dt == last_dt)) {
                            step = lvm::step_of(dt, two_tau);
                            last_dt = dt;
                        }
                        sigma = step.r * ((step.a * sigma) + (E * (e[k] - e[k - 1])));
                    }
                    row[j] = sigma;
                }
                s[i] = sigma;
            });
        });
    }

    // Generalized Maxwell stress into `out` (shape (..., n)): for each
    // history, E_inf (strain - strain[0]) + sum_i E_i b_i, with b_i the
    // library's response under viscosity tau_i and modulus 1, added in branch
    // order with every product and sum rounded on its own: numpy's order, so
    // the same bits as summing the branch arrays there.  Histories run on the
    // workers one each, releasing each branch's array at once; when there are
    // fewer histories than workers, a history's branches run side by side
    // and are summed in slices of samples.
    void maxwell_stress_into(const py::array &strain, const py::array &time,
                             const py::array_t<float> &taus, const py::array_t<double> &moduli,
                             double equilibrium, py::array &out, unsigned threads) const
    {
        const Branches branches(taus, moduli, equilibrium);
        Rows rows(strain, time, out);
        if (rows.count == 0)
            return;
        const unsigned workers = rows.workers(threads, branches.count);
        without_gil([&] {
            parallel(rows.count, workers, [&](py::ssize_t row) { stress_row(rows.at(row), branches); });
        });
    }

    // The strain history under which maxwell_stress_into gives `stress`:
    // each step solves the branches' summed update for the strain increment
    // (it is linear in it), with each branch's A and r formed as the library
    // forms them, then corrects it once against the stress those exact
    // updates give.  The branch states advance with the increment as the
    // library will see it, strain[k+1] - strain[k].  Starts at strain 0.
    void maxwell_strain_into(const py::array &stress, const py::array &time,
                             const py::array_t<float> &taus, const py::array_t<double> &moduli,
                             double equilibrium, py::array &out, unsigned threads) const
    {
        const Branches branches(taus, moduli, equilibrium);
        Rows rows(stress, time, out);
        if (rows.count == 0)
            return;
        const unsigned workers = rows.workers(threads, 1);
        without_gil([&] {
            parallel(rows.count, workers, [&](py::ssize_t row) { strain_row(rows.at(row), branches); });
        });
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
            // One sample has no stride to speak of: broadcast_to gives it 0.
            if (samples && a.shape(lead) != 1 &&
                a.strides(lead) != static_cast<py::ssize_t>(sizeof(double)))
                throw std::invalid_argument("the sample axis must be contiguous");
            if (!aligned(data))
                throw std::invalid_argument("operand not aligned");
            strides.assign(a.strides(), a.strides() + lead);
        }
    };

    struct Owned {  // a result of the library, released as it requires
        double *p = nullptr;
        Owned() = default;
        explicit Owned(double *q) : p(q) {}
        Owned(Owned &&o) noexcept : p(o.p) { o.p = nullptr; }
        Owned(const Owned &) = delete;
        Owned &operator=(const Owned &) = delete;
        ~Owned() { delete[] p; }
    };

    struct Row {
        const double *in, *t;
        double *out;
        int32_t n;
    };

    // Histories as rows over the leading axes of `out`.
    struct Rows {
        Operand in, t;
        std::vector<py::ssize_t> shape;
        double *out;
        int32_t n;
        py::ssize_t count = 1;

        Rows(const py::array &input, const py::array &time, py::array &o)
            : in(input, checked(o), o.ndim() - 1, true), t(time, o, o.ndim() - 1, true),
              shape(o.shape(), o.shape() + o.ndim() - 1),
              out(static_cast<double *>(o.mutable_data())),
              n(static_cast<int32_t>(o.shape(o.ndim() - 1)))
        {
            for (py::ssize_t d : shape)
                count *= d;
        }

        static const py::array &checked(py::array &o)
        {
            if (o.ndim() < 1 || !(o.flags() & py::array::c_style) || !o.writeable() ||
                !py::isinstance<py::array_t<double>>(o))
                throw std::invalid_argument("out must be a writeable C-contiguous float64 array");
            const auto n = o.shape(o.ndim() - 1);
            if (n < 1 || n > std::numeric_limits<int32_t>::max())
                throw std::invalid_argument("the sample axis must hold 1 to 2^31-1 samples");
            return o;
        }

        Row at(py::ssize_t row) const
        {
            return {reinterpret_cast<const double *>(in.data + row_offset(row, shape, in.strides)),
                    reinterpret_cast<const double *>(t.data + row_offset(row, shape, t.strides)),
                    out + row * n, n};
        }

        // Workers worth starting for `per_row` library calls a row.
        unsigned workers(unsigned threads, py::ssize_t per_row) const
        {
            return workers_for(threads, static_cast<std::int64_t>(count) * n *
                                            std::max<py::ssize_t>(1, per_row));
        }
    };

    // One history's stress in one pass over its samples: each branch's
    // state advances by the library's own step (A and r formed as the
    // library forms them, once per distinct interval; the strain increment
    // times the unit modulus it is called with), and at each sample the
    // stress is summed as the library's arrays would be: E_inf (e - e_0),
    // then E_i s_i in branch order, each product and sum rounded on its own.
    // No branch array exists, and the states stay in cache.
    static void stress_row(const Row &r, const Branches &b)
    {
        const auto K = static_cast<std::size_t>(b.count);
        std::vector<double> s(K, 0.0);
        BranchSteps steps(b);
        const double e0 = r.in[0];
        for (int32_t k = 0; k < r.n; ++k) {
            if (k > 0) {
                steps.at(r.t[k] - r.t[k - 1]);
                const double *a = steps.a(), *rr = steps.r();
                const double d = 1.0 * (r.in[k] - r.in[k - 1]);
                for (std::size_t i = 0; i < K; ++i)
                    s[i] = rr[i] * ((a[i] * s[i]) + d);
            }
            double total = b.equilibrium * (r.in[k] - e0);
            for (std::size_t i = 0; i < K; ++i)
                total += b.modulus[i] * s[i];
            r.out[k] = total;
        }
    }

    static void strain_row(const Row &r, const Branches &b)
    {
        const auto K = static_cast<std::size_t>(b.count);
        std::vector<double> s(K, 0.0), next(K), kept(K);
        BranchSteps steps(b);
        const double *a = nullptr, *rr = nullptr;
        double slope = 0.0;
        r.out[0] = 0.0;
        // sum_i E_i s_i' for the states that `d` gives, in the summing order.
        auto stress_after = [&](double strain, double d) {
            double total = b.equilibrium * (strain - 0.0);
            for (std::size_t i = 0; i < K; ++i) {
                next[i] = rr[i] * ((a[i] * s[i]) + d);
                total += b.modulus[i] * next[i];
            }
            return total;
        };
        for (int32_t k = 0; k + 1 < r.n; ++k) {
            if (steps.at(r.t[k + 1] - r.t[k])) {  // the slope once per change of interval
                a = steps.a();
                rr = steps.r();
                slope = b.equilibrium;
                for (std::size_t i = 0; i < K; ++i)
                    slope += b.modulus[i] * rr[i];
            }
            const double strain = r.out[k], target = r.in[k + 1];
            double guess = strain + (target - stress_after(strain, 0.0)) / slope;
            // Rounding in the summed update leaves a residual; a few
            // corrections, kept while they shrink it, take it to an ulp or
            // two of the stress's scale.
            // The states of the guess kept are the ones the step leaves.
            double residual = target - stress_after(guess, guess - strain);
            kept.swap(next);
            for (int pass = 0; pass < 4 && residual != 0; ++pass) {
                const double better = guess + residual / slope;
                const double left = target - stress_after(better, better - strain);
                if (!(std::fabs(left) < std::fabs(residual)))
                    break;
                guess = better;
                residual = left;
                kept.swap(next);
            }
            s.swap(kept);
            r.out[k + 1] = guess;
        }
    }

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
             py::arg("viscosity"), py::arg("modulus"), py::arg("strict") = false)
        .def("stress_into", &Library::stress_into, py::arg("strain"), py::arg("time"),
             py::arg("viscosity"), py::arg("modulus"), py::arg("out"), py::arg("threads"))
        .def_static("advance_unit_responses", &Library::advance_unit_responses, py::arg("strain"),
                    py::arg("time"), py::arg("taus"), py::arg("state"), py::arg("first"),
                    py::arg("out"), py::arg("threads"))
        .def("maxwell_stress_into", &Library::maxwell_stress_into, py::arg("strain"),
             py::arg("time"), py::arg("taus"), py::arg("moduli"), py::arg("equilibrium"),
             py::arg("out"), py::arg("threads"))
        .def("maxwell_strain_into", &Library::maxwell_strain_into, py::arg("stress"),
             py::arg("time"), py::arg("taus"), py::arg("moduli"), py::arg("equilibrium"),
             py::arg("out"), py::arg("threads"));
}
