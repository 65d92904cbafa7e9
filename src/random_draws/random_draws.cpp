// vorlane.privacy.masking._random_draws: the loops behind random_draws.py that
// numpy offers no fast way to run. The module holds no state of its own, and
// each loop runs with the GIL released, so threads of one process draw side by
// side.
#include <Python.h>

#include <cstdint>

#include "module/compat.h"
#include "random_draws/buffer_view.h"
#include "random_draws/guide_table.h"
#include "random_draws/mt19937.h"

namespace random_draws {
namespace {

PyObject* advance(PyObject*, PyObject* args) {
    PyObject* key_object;
    Py_ssize_t pos, doubles;
    if (!PyArg_ParseTuple(args, "Onn:advance", &key_object, &pos, &doubles)) return nullptr;
    BufferView key;
    if (key.get(key_object, Item::uint32, true, "key") < 0) return nullptr;
    if (key.length() != static_cast<Py_ssize_t>(mt_words)) {
        PyErr_Format(PyExc_ValueError, "key must hold %zu words, not %zd", mt_words, key.length());
        return nullptr;
    }
    if (pos < 0 || pos > static_cast<Py_ssize_t>(mt_words)) {
        PyErr_Format(PyExc_ValueError, "pos must be in 0 ... %zu, not %zd", mt_words, pos);
        return nullptr;
    }
    if (doubles < 0) {
        PyErr_Format(PyExc_ValueError, "doubles must not be negative, not %zd", doubles);
        return nullptr;
    }
    // Each double is made of two outputs; 2 * doubles fits in 64 unsigned bits.
    std::uint64_t outputs = 2 * static_cast<std::uint64_t>(doubles);
    auto* words = static_cast<std::uint32_t*>(key.data());
    std::size_t new_pos;
    Py_BEGIN_ALLOW_THREADS
    new_pos = mt_skip(words, static_cast<std::size_t>(pos), outputs);
    Py_END_ALLOW_THREADS
    return PyLong_FromSize_t(new_pos);
}

PyDoc_STRVAR(advance_doc,
"advance(key, pos, doubles) -> int\n"
"\n"
"Moves the MT19937 state (key, pos) of a legacy numpy RandomState past the\n"
"outputs that random_sample(doubles) takes (two per double), by the twists\n"
"alone. key, a writable C-contiguous buffer of 624 uint32, is changed in place;\n"
"returns the new pos.");

// A guide that cannot lead a lookup outside the cdf: non-decreasing, within it.
int check_guide(const GuideTable& t) {
    Py_ssize_t buckets = t.buckets;
    if (buckets < 1 || (buckets & (buckets - 1)) != 0) {
        PyErr_SetString(PyExc_ValueError, "guide must hold a power of two plus one entries");
        return -1;
    }
    Py_ssize_t previous = 0;
    for (Py_ssize_t b = 0; b <= buckets; ++b) {
        if (t.guide[b] < previous || t.guide[b] > t.size) {
            PyErr_SetString(PyExc_ValueError,
                            "guide must be non-decreasing and within the length of cdf");
            return -1;
        }
        previous = t.guide[b];
    }
    return 0;
}

PyObject* guided_positions(PyObject*, PyObject* args) {
    PyObject *cdf_object, *guide_object, *u_object, *out_object;
    if (!PyArg_ParseTuple(args, "OOOO:guided_positions", &cdf_object, &guide_object, &u_object,
                          &out_object))
        return nullptr;
    BufferView cdf, guide, u, out;
    if (cdf.get(cdf_object, Item::float64, false, "cdf") < 0 ||
        guide.get(guide_object, Item::intp, false, "guide") < 0 ||
        u.get(u_object, Item::float64, false, "u") < 0 ||
        out.get(out_object, Item::intp, true, "out") < 0)
        return nullptr;
    if (out.length() != u.length()) {
        PyErr_Format(PyExc_ValueError, "out holds %zd items, u %zd", out.length(), u.length());
        return nullptr;
    }
    // Read and written in step, the same memory is safe; memory shifted by any
    // amount would be read after it was written.
    if (out.data() != u.data() && overlaps(out, u, sizeof(double))) {
        PyErr_SetString(PyExc_ValueError, "out must be u itself or not overlap it");
        return nullptr;
    }
    GuideTable table{static_cast<const double*>(cdf.data()), cdf.length(),
                     static_cast<const Py_ssize_t*>(guide.data()), guide.length() - 1};
    if (check_guide(table) < 0) return nullptr;
    const auto* doubles = static_cast<const double*>(u.data());
    auto* positions = static_cast<Py_ssize_t*>(out.data());
    Py_BEGIN_ALLOW_THREADS
    locate(table, doubles, positions, u.length());
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyDoc_STRVAR(guided_positions_doc,
"guided_positions(cdf, guide, u, out) -> None\n"
"\n"
"Writes into out (intp, as long as u) cdf.searchsorted(u, side='right'): for\n"
"each double of u, the number of values of the sorted float64 cdf that are <= it.\n"
"guide, of 2**k + 1 intp, is cdf.searchsorted(arange(2**k + 1) / 2**k,\n"
"side='right'): a u in [0, 1) is searched for only within its bucket. out may\n"
"be the memory of u itself.");

PyMethodDef methods[] = {
    {"advance", advance, METH_VARARGS, advance_doc},
    {"guided_positions", guided_positions, METH_VARARGS, guided_positions_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Nothing here is shared between calls: no lock is needed without the GIL.
PyModuleDef_Slot slots[] = {
    SWAPPING_GIL_NOT_USED_SLOT
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_random_draws",
    "Loops behind vorlane.privacy.masking.random_draws: moving a legacy RandomState\n"
    "ahead without drawing, and mapping doubles to categories through a guide table.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace random_draws

PyMODINIT_FUNC PyInit__random_draws() { return PyModuleDef_Init(&random_draws::definition); }
