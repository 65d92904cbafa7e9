// Positions of doubles in a sorted table of cumulative probabilities, found
// through a guide table instead of a binary search over the whole table.
#pragma once

#include <Python.h>

#include <cstddef>

namespace random_draws {

// What the lookup reads. `guide` has `buckets + 1` entries, `buckets` a power of
// two: guide[b] is the number of cdf values <= b / buckets, non-decreasing and at
// most `size` (as cdf.searchsorted(arange(buckets + 1) / buckets, side="right")
// gives it).
struct GuideTable {
    const double* cdf;
    Py_ssize_t size;
    const Py_ssize_t* guide;
    Py_ssize_t buckets;
};

// out[i] = the number of cdf values <= u[i] (searchsorted with side="right"), for
// `count` doubles. `out` may be `u` itself, read as it is written; any other
// overlap is the caller's to refuse.
void locate(const GuideTable& table, const double* u, Py_ssize_t* out, Py_ssize_t count) noexcept;

}  // namespace random_draws
