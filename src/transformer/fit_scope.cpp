/*
 * Keeps dead FitScope records in a bounded list and hands them out again instead of allocating.
 * Deallocation pushes a record there and take_fit_scope pops the last one pushed, falling back to
 * the type's allocator when the list is empty or not in use.
 */
#include "transformer/fit_scope.h"

#include "module/compat.h"
#include "module/module_name.h"

namespace swapping {
namespace {

constexpr auto type_name = join(dotted_module_name, ".FitScope");

// Records are recycled rather than freed: every uniform-mode fit makes one.
void fit_scope_dealloc(PyObject* self) {
    FitScopeFreeList& list = caches.fit_scopes;
    PyTypeObject* type = Py_TYPE(self);
    if (compat::free_lists_kept && list.count < FitScopeFreeList::capacity && type->tp_basicsize == sizeof(FitScope)) {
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
    FitScopeFreeList& list = caches.fit_scopes;
    if (compat::free_lists_kept && list.count > 0 && type->tp_basicsize == sizeof(FitScope)) {
        PyObject* o = list.records[--list.count];
        // A listed record is a dead object, so its reference count and type are set anew, and p is
        // cleared of the previous fit's value.
        compat::set_refcnt(o, 1);
        compat::set_type(o, type);
        as_fit_scope(o)->p = 0.0;
        return o;
    }
    return type->tp_alloc(type, 0);
}

}  // namespace swapping
