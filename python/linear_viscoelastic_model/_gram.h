// The Gram matrix of a fit's rows, block by block: what the fits reduce a
// long history's design matrix to when its columns stand apart.
#ifndef LVM_PYTHON_GRAM_H
#define LVM_PYTHON_GRAM_H

#include "_parallel.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace lvm_core {

namespace py = pybind11;

// x . y over n entries, in four interleaved parts (entries k, k + 4, ...)
// added at the end: no one chain of additions sets the pace, and the order
// is fixed, so the bits do not depend on the threads.
inline double dot(const double *x, const double *y, py::ssize_t n)
{
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    py::ssize_t k = 0;
    for (; k + 4 <= n; k += 4) {
        p0 += x[k] * y[k];
        p1 += x[k + 1] * y[k + 1];
        p2 += x[k + 2] * y[k + 2];
        p3 += x[k + 3] * y[k + 3];
    }
    for (; k < n; ++k)
        p0 += x[k] * y[k];
    return (p0 + p1) + (p2 + p3);
}

// G += X^T X, for the `width` columns of X given as the rows of `columns`
// (width x rows, each contiguous) and G width x width, filled whole.  A task
// is a row of G from its diagonal on, handed out longest first.
inline void add_gram(const double *columns, py::ssize_t width, py::ssize_t rows, double *G,
                     unsigned threads)
{
    // Each product of two entries counted as a quarter of a library sample,
    // by which workers_for counts: a block of 16384 rows is worth several
    // workers, which the pool wakes in microseconds.
    const std::int64_t pairs = static_cast<std::int64_t>(width) * (width + 1) / 2;
    const unsigned workers = workers_for(threads, pairs * rows / 4);
    parallel(width, workers, [&](py::ssize_t i) {
        const double *x = columns + i * rows;
        for (py::ssize_t j = i; j < width; ++j) {
            const double d = dot(x, columns + j * rows, rows);
            G[i * width + j] += d;
            if (j != i)
                G[j * width + i] += d;
        }
    });
}

}  // namespace lvm_core

#endif
