// Test-only module `_swapping_probe`: drives the traceback recorder directly, so
// tests can record at any (name, line) and read back its code-object cache, and
// runs the start-up version check against any version text.
// Built only with -DSWAPPING_TEST_PROBE=ON; it has its own copy of the state.
#include <Python.h>

#include "calls/traceback_recorder.h"
#include "module/compat.h"
#include "module/module_state.h"
#include "module/version_check.h"

namespace swapping {
namespace {

// Record names must outlive the cache, which keeps their text for good.
PyObject* kept_names = nullptr;

// record(name, line): raises RuntimeError carrying one recorded entry.
PyObject* probe_record(PyObject*, PyObject* args) {
    PyObject* name;
    int line;
    if (!PyArg_ParseTuple(args, "Ui", &name, &line)) return nullptr;
    if (PyList_Append(kept_names, name) < 0) return nullptr;
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    PyErr_SetString(PyExc_RuntimeError, "probe");
    record_failure(text, line);
    return nullptr;
}

// cache() -> (capacity, [(line, name, code), ...]) in stored order.
PyObject* probe_cache(PyObject*, PyObject*) {
    const TracebackRecorder& recorder = traceback_recorder;
    Ref entries = Ref::steal(PyList_New(recorder.count));
    if (!entries) return nullptr;
    for (int32_t i = 0; i < recorder.count; ++i) {
        const TracebackRecorder::Entry& e = recorder.entries[i];
        PyObject* item = Py_BuildValue("(isO)", e.line, e.record_name, e.code);
        if (!item) return nullptr;
        PyList_SET_ITEM(entries.get(), i, item);
    }
    return Py_BuildValue("(iO)", recorder.capacity, entries.get());
}

// check_version(major, minor, running): the start-up check for a module built
// for major.minor, running on the interpreter whose version text is `running`.
PyObject* probe_check_version(PyObject*, PyObject* args) {
    int major, minor;
    const char* running;
    if (!PyArg_ParseTuple(args, "iis", &major, &minor, &running)) return nullptr;
    if (warn_on_version_mismatch(major, minor, running) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef probe_methods[] = {
    {"check_version", probe_check_version, METH_VARARGS, nullptr},
    {"record", probe_record, METH_VARARGS, nullptr},
    {"cache", probe_cache, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT, "_swapping_probe", nullptr, -1, probe_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace swapping

PyMODINIT_FUNC PyInit__swapping_probe() {
    using namespace swapping;
    kept_names = PyList_New(0);
    if (!kept_names) return nullptr;
    PyObject* module = PyModule_Create(&probe_definition);
    if (!module) return nullptr;
    if (compat::declare_gil_not_used(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    state.module_dict = Ref::borrow(PyModule_GetDict(module));
    return module;
}
