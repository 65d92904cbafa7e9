#include "random_draws/guide_table.h"

#include <algorithm>

namespace random_draws {

namespace {

Py_ssize_t locate_one(const GuideTable& t, double u) noexcept {
    Py_ssize_t low = 0, high = t.size;
    // u * buckets is exact (a power of two), so the bucket is floor(u * buckets)
    // exactly; what is not in [0, 1), NaN included, takes the whole table.
    if (u >= 0.0 && u < 1.0) {
        Py_ssize_t bucket = static_cast<Py_ssize_t>(u * static_cast<double>(t.buckets));
        low = t.guide[bucket];
        high = t.guide[bucket + 1];
        // No cdf value inside the bucket: every value below it is <= u, every one
        // above it > u.
        if (low == high) return low;
    }
    // upper_bound counts `value <= u` as searchsorted(side="right") does, a NaN
    // u included (never below a value: past the end).
    return std::upper_bound(t.cdf + low, t.cdf + high, u) - t.cdf;
}

}  // namespace

void locate(const GuideTable& table, const double* u, Py_ssize_t* out, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = locate_one(table, u[i]);
}

}  // namespace random_draws
