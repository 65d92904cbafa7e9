// The module definition, its create slot and the start-up its exec slot runs:
// the one file that composes the layers (src/module at the bottom, src/calls
// and src/transformer above it).
#include "calls/traceback_recorder.h"
#include "module/compat.h"
#include "module/module_state.h"
#include "module/name_lookup.h"
#include "module/threads.h"
#include "module/truth.h"
#include "module/version_check.h"
#include "transformer/cached_constants.h"
#include "transformer/class_creation.h"
#include "transformer/fit_scope.h"
#include "transformer/function_object.h"

namespace swapping {
namespace {

// --- Create slot -----------------------------------------------------------------

// Start-up fills the process-wide state once; its create and exec steps hold
// this lock, so threads that import the module for the first time at once
// (the import system serialises one name, not two names for the same file)
// see it filled completely or not at all. Reentrant: a module that start-up
// imports may import this one.
compat::ReentrantMutex startup_lock;

// The module keeps its state per process, so the first interpreter to load it owns it.
int claim_interpreter() {
    int64_t id = PyInterpreterState_GetID(compat::current_interpreter());
    if (state.interpreter_id == -1) {
        if (id == -1) return -1;
        state.interpreter_id = id;
        return 0;
    }
    if (id != state.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

struct SpecAttribute {
    const char* attribute;
    const char* key;
    bool store_none;
};

constexpr SpecAttribute spec_attributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

int copy_spec_attribute(PyObject* spec, PyObject* dict, const SpecAttribute& a) {
    Ref attribute = Ref::steal(PyUnicode_FromString(a.attribute));
    if (!attribute) return -1;
    Ref value;
    int found = lookup_attribute_optional(spec, attribute.get(), value);
    attribute.reset();
    if (found <= 0) return found;
    if (value.get() == Py_None && !a.store_none) return 0;
    return PyDict_SetItemString(dict, a.key, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    compat::ReentrantLocked locked(startup_lock);
    if (claim_interpreter() < 0) return nullptr;
    if (state.module) return state.module.new_ref();
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    for (const SpecAttribute& a : spec_attributes)
        if (copy_spec_attribute(spec, dict, a) < 0) return nullptr;
    return module.release();
}

// --- Exec slot: the steps before the imports -------------------------------------

int set_builtins() {
    state.builtins = Ref::borrow(PyImport_AddModule("builtins"));
    if (!state.builtins) return -1;
    return PyObject_SetAttrString(state.module.get(), "__builtins__", state.builtins.get());
}

int check_version() {
    return warn_on_version_mismatch(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion());
}

// Keyed by the NameTable's full name: looking up and deleting an existing key
// allocate nothing, so the clean-up works even when start-up failed for want of
// memory.
int register_full_name() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = state.names.module_name.get();
    Ref present;
    int found = lookup_entry(modules, key, present);
    if (found != 0) return found > 0 ? 0 : -1;
    if (PyDict_SetItem(modules, key, state.module.get()) < 0) return -1;
    state.registered_full_name = true;
    return 0;
}

void unregister_full_name() {
    if (!state.registered_full_name) return;
    state.registered_full_name = false;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = state.names.module_name.get();
    Ref present;
    if (lookup_entry(modules, key, present) > 0 && present.get() == state.module.get())
        PyDict_DelItem(modules, key);
}

int capture_builtins() {
    state.super = Ref::steal(lookup_builtin(state.names.super.get()));
    if (!state.super) return -1;
    state.assertion_error = Ref::steal(lookup_builtin(state.names.AssertionError.get()));
    return state.assertion_error ? 0 : -1;
}

int learn_function_vectorcall() { return compat::learn_function_vectorcall(state.module_dict.get()); }

int set_test_dict() {
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyDict_SetItem(state.module_dict.get(), state.names.dunder_test.get(), test.get());
}

struct StartupStep {
    int (*run)();
    int line;
};

// The steps of start-up that carry no statement of their own all report line 1.
constexpr StartupStep setup_steps[] = {
    {set_builtins, 1},
    {check_version, 1},
    {create_shared_empties, 1},
    {ready_function_type, 1},
    {create_name_table, 1},
    {register_full_name, 1},
    {capture_builtins, 1},
    {learn_function_vectorcall, 1},
    {create_cached_constants, 1},
    {ready_fit_scope_type, 1},
};

// --- Exec slot: the imports -------------------------------------------------------

enum class ImportKind { name_from_module, module_as_alias };

struct ImportRow {
    int line;
    ImportKind kind;
    NameSlot module;
    NameSlot name;  // the name taken, or the alias bound
};

constexpr ImportRow import_rows[] = {
    {1, ImportKind::name_from_module, &NameTable::typing, &NameTable::Optional},
    {3, ImportKind::module_as_alias, &NameTable::numpy, &NameTable::np},
    {4, ImportKind::module_as_alias, &NameTable::pandas, &NameTable::pd},
    {7, ImportKind::name_from_module, &NameTable::vorlane_metadata, &NameTable::Nominal},
    {8, ImportKind::name_from_module, &NameTable::vorlane_transformer_base, &NameTable::Transformer},
    {9, ImportKind::name_from_module, &NameTable::vorlane_transformer_exceptions,
     &NameTable::NonInvertibleTransformError},
};

PyObject* import_module(PyObject* module_name, PyObject* fromlist) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(module_name, state.module_dict.get(), locals.get(),
                                            fromlist, 0);
}

// from M import N
int import_name(PyObject* module_name, PyObject* name) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) return -1;
    Py_INCREF(name);
    PyList_SET_ITEM(fromlist.get(), 0, name);
    Ref module = Ref::steal(import_module(module_name, fromlist.get()));
    fromlist.reset();
    if (!module) return -1;
    Ref value;
    int found = lookup_attribute_optional(module.get(), name, value);
    if (found == 0) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    if (found <= 0) return -1;
    return PyDict_SetItem(state.module_dict.get(), name, value.get());
}

// A module from sys.modules that is still initialising (here or in another
// thread) is not taken half-made: the import system waits for it.
bool is_initializing(PyObject* module) {
    Ref module_spec, initializing;
    if (lookup_attribute_optional(module, state.names.dunder_spec.get(), module_spec) <= 0) return false;
    if (lookup_attribute_optional(module_spec.get(), state.names.initializing.get(), initializing) <= 0)
        return false;
    return truth(initializing.get()) > 0;
}

// import M as A. A None entry in sys.modules blocks the import: the import
// system reports it rather than None being bound.
int import_alias(PyObject* module_name, PyObject* alias) {
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (module && (module.get() == Py_None || is_initializing(module.get()))) module.reset();
    PyErr_Clear();
    if (!module) {
        module = Ref::steal(import_module(module_name, nullptr));
        if (!module) return -1;
    }
    return PyDict_SetItem(state.module_dict.get(), alias, module.get());
}

int run_import(const ImportRow& row) {
    PyObject* module_name = (state.names.*row.module).get();
    PyObject* name = (state.names.*row.name).get();
    return row.kind == ImportKind::name_from_module ? import_name(module_name, name)
                                                    : import_alias(module_name, name);
}

// --- Exec slot ----------------------------------------------------------------------

// Leaves the process ready for another attempt, which makes a new module object.
int abandon_startup() {
    unregister_full_name();
    state.module.reset();
    return -1;
}

int fail_startup(int line) {
    fail_init(line);
    return abandon_startup();
}

int exec_module(PyObject* module) {
    compat::ReentrantLocked locked(startup_lock);
    if (state.module) {
        if (state.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'swapping' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.module = Ref::borrow(module);

    state.module_dict = Ref::borrow(PyModule_GetDict(module));
    if (!state.module_dict) return abandon_startup();

    for (const StartupStep& step : setup_steps)
        if (step.run() < 0) return fail_startup(step.line);
    for (const ImportRow& row : import_rows)
        if (run_import(row) < 0) return fail_startup(row.line);
    if (create_class() < 0) return abandon_startup();
    if (set_test_dict() < 0) return fail_startup(1);
    state.registered_full_name = false;
    return 0;
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    SWAPPING_GIL_NOT_USED_SLOT
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "swapping",
    nullptr,  // no docstring
    0,        // all state is process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace swapping

PyMODINIT_FUNC PyInit_swapping() {
    return PyModuleDef_Init(&swapping::module_definition);
}
