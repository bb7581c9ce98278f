// Strided views for the compiled core: the histories of a batch as rows
// over the leading axes of the result, each operand's strides in bytes, so
// that broadcast and sliced numpy arrays are read in place.
#ifndef LVM_PYTHON_VIEWS_H
#define LVM_PYTHON_VIEWS_H

#include "_parallel.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace lvm_core {

namespace py = pybind11;

// A double * the library may read: numpy.frombuffer makes arrays at odd
// offsets.
inline bool aligned(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

// Byte offset of row `row` (C order over `shape`) in an array of `strides`.
inline std::ptrdiff_t row_offset(py::ssize_t row, const std::vector<py::ssize_t> &shape,
                                 const std::vector<py::ssize_t> &strides)
{
    std::ptrdiff_t offset = 0;
    for (auto d = static_cast<py::ssize_t>(shape.size()); d-- > 0;) {
        offset += (row % shape[d]) * strides[d];
        row /= shape[d];
    }
    return offset;
}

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

// One history: its input and times, and where its result goes.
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
          shape(o.shape(), o.shape() + o.ndim() - 1), out(static_cast<double *>(o.mutable_data())),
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

}  // namespace lvm_core

#endif
