#include "transformer/fit_scope.h"

#include <cstdint>

#include "module/compat.h"
#include "module/module_name.h"

namespace swapping {
namespace {

constexpr auto type_name = join(dotted_module_name, ".FitScope");

// Whether released records are kept for reuse. A list shared by every thread
// would need a lock that costs about what reuse saves (CPython's own free
// lists are per thread there), so without the GIL records are freed as any
// object is.
constexpr bool free_lists_kept = !compat::free_threaded;

// Released records, kept for the next fit.
struct FitScopeFreeList {
    static constexpr int32_t capacity = 8;
    PyObject* records[capacity] = {};
    int32_t count = 0;
};

constinit FitScopeFreeList free_list;

// Records are recycled rather than freed: every uniform-mode fit makes one.
void fit_scope_dealloc(PyObject* self) {
    FitScopeFreeList& list = free_list;
    PyTypeObject* type = Py_TYPE(self);
    if (free_lists_kept && list.count < FitScopeFreeList::capacity && type->tp_basicsize == sizeof(FitScope)) {
        list.records[list.count++] = self;
        return;
    }
    type->tp_free(self);
}

PyObject* fit_scope_new(PyTypeObject* type, PyObject*, PyObject*) { return take_fit_scope(type); }

}  // namespace

PyTypeObject FitScopeType = compat::empty_static_type();

int ready_fit_scope_type() {
    // Start-up can run again after a failed attempt, when the type is already ready and must not
    // be filled in a second time.
    if (FitScopeType.tp_flags & Py_TPFLAGS_READY) return 0;
    FitScopeType.tp_name = type_name.chars;
    FitScopeType.tp_basicsize = sizeof(FitScope);
    FitScopeType.tp_itemsize = 0;
    FitScopeType.tp_flags = Py_TPFLAGS_DEFAULT;
    FitScopeType.tp_new = fit_scope_new;
    FitScopeType.tp_dealloc = fit_scope_dealloc;
    return compat::ready_static_type(&FitScopeType);
}

PyObject* take_fit_scope(PyTypeObject* type) {
    FitScopeFreeList& list = free_list;
    if (free_lists_kept && list.count > 0 && type->tp_basicsize == sizeof(FitScope)) {
        PyObject* o = list.records[--list.count];
        compat::set_refcnt(o, 1);
        compat::set_type(o, type);
        as_fit_scope(o)->p = 0.0;
        return o;
    }
    return type->tp_alloc(type, 0);
}

}  // namespace swapping
