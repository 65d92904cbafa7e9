#include "calls/argument_binder.h"

#include "calls/traceback_recorder.h"
#include "module/compat.h"
#include "module/threads.h"
#include "module/truth.h"

namespace swapping {
namespace {

// The argument array of a converted call: positional values borrowed from the
// tuple, keyword values held until the call is over.
class CallArray {
public:
    CallArray(Py_ssize_t nargs, Py_ssize_t nkw)
        : items_(PyMem_New(PyObject*, size_t(nargs + nkw))), end_(nargs), nargs_(nargs) {}
    CallArray(const CallArray&) = delete;
    CallArray& operator=(const CallArray&) = delete;
    ~CallArray() {
        for (Py_ssize_t i = nargs_; i < end_; ++i) Py_DECREF(items_[i]);
        PyMem_Free(items_);
    }

    PyObject** items() const { return items_; }
    void hold_keyword_value(PyObject* value) {
        Py_INCREF(value);
        items_[end_++] = value;
    }

private:
    PyObject** items_;
    Py_ssize_t end_;
    const Py_ssize_t nargs_;
};

PyObject* new_count_message(const ArgumentBinder& s, Py_ssize_t given) {
    const char* word;
    Py_ssize_t number;
    if (s.required == s.count) {
        word = "exactly";
        number = s.required;
    } else if (given < s.required) {
        word = "at least";
        number = s.required;
    } else {
        word = "at most";
        number = s.count;
    }
    return PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                                s.name, word, number, number == 1 ? "" : "s", given);
}

// Formatting the message costs several times the rest of a failed call, and the
// same few (function, count) pairs recur, so each message made is kept, for the
// same function and number of arguments given, for the life of the process.
// An entry is complete before the count that takes it in is stored, so a
// reader that loads the count reads complete entries without the lock; those
// who add one take it, and look again under it.
struct CountMessage {
    const ArgumentBinder* binder;
    Py_ssize_t given;
    PyObject* message;  // owned
};

struct CountMessages {
    static constexpr int capacity = 32;
    CountMessage entries[capacity];
    compat::Shared<int> count{0};
    compat::Mutex adding;
};

// Never destroyed, as the module's state.
CountMessages& count_messages = *new CountMessages();

PyObject* kept_count_message(const ArgumentBinder& s, Py_ssize_t given) {
    const CountMessages& kept = count_messages;
    int count = compat::load(kept.count);
    for (int i = 0; i < count; ++i) {
        const CountMessage& entry = kept.entries[i];
        if (entry.binder == &s && entry.given == given) return entry.message;
    }
    return nullptr;
}

int count_error(const ArgumentBinder& s, Py_ssize_t given) {
    PyObject* kept = kept_count_message(s, given);
    if (kept) {
        PyErr_SetObject(PyExc_TypeError, kept);
        return -1;
    }
    Ref message = Ref::steal(new_count_message(s, given));
    if (!message) return -1;
    PyErr_SetObject(PyExc_TypeError, message.get());
    CountMessages& messages = count_messages;
    compat::Locked locked(messages.adding);
    int count = compat::load(messages.count);
    // Another thread may have added the same message meanwhile.
    if (count < CountMessages::capacity && (!compat::free_threaded || !kept_count_message(s, given))) {
        messages.entries[count] = CountMessage{&s, given, message.release()};
        compat::store(messages.count, count + 1);
    }
    return -1;
}

PyObject* parameter(const ArgumentBinder& s, int i) { return (state.names.*s.parameters[i]).get(); }

// 1 when equal, 0 when not, -1 with an exception set.
int strings_equal(PyObject* a, PyObject* b) {
    Py_hash_t ha = compat::cached_str_hash(a), hb = compat::cached_str_hash(b);
    if (ha != -1 && hb != -1 && ha != hb) return 0;
    int c = PyUnicode_Compare(a, b);
    if (c == -1 && PyErr_Occurred()) return -1;
    return c == 0;
}

// As strings_equal, for the remaining-keyword pass: `name` may be a str subclass.
int same_length_and_equal(PyObject* name, PyObject* param) {
    Py_ssize_t length = PyUnicode_GetLength(name);
    if (length < 0) return -1;
    if (length != PyUnicode_GetLength(param)) return 0;
    int c = PyUnicode_Compare(name, param);
    if (c == -1 && PyErr_Occurred()) return -1;
    return c == 0;
}

// The value given for `param` among the keywords: 1 (found, *value set),
// 0 (not found) or -1 (a comparison failed). Identity wins over equality.
int find_keyword(PyObject* param, PyObject* kwnames, PyObject* const* kwvalues, PyObject** value) {
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == param) {
            *value = kwvalues[i];
            return 1;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        int equal;
        if (name == param) {
            equal = 1;
        } else if (PyUnicode_CheckExact(name)) {
            equal = strings_equal(param, name);
        } else if (name == Py_None) {
            equal = 0;
        } else {
            Ref result = Ref::steal(PyObject_RichCompare(param, name, Py_EQ));
            equal = result ? truth(result.get()) : -1;
        }
        if (equal < 0) return -1;
        if (equal) {
            *value = kwvalues[i];
            return 1;
        }
    }
    return 0;
}

// Matches `name` against the parameters [first, last): 1 (matched, *index set),
// 0 (none matches) or -1 (a comparison failed).
int match_parameter(const ArgumentBinder& s, PyObject* name, int first, int last, bool by_identity,
                    int* index) {
    for (int i = first; i < last; ++i) {
        PyObject* param = parameter(s, i);
        int equal = name == param ? 1 : by_identity ? 0 : same_length_and_equal(name, param);
        if (equal < 0) return -1;
        if (equal) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

// Every keyword, consumed or not, in order: binds those naming a parameter not
// filled by position; anything else is collected or refused.
int bind_remaining_keywords(const ArgumentBinder& s, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject* const* kwvalues, PyObject** slots, Ref& extra) {
    const int first = int(nargs);
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = kwvalues[k];
        int i = 0;
        int matched = match_parameter(s, name, first, s.count, true, &i);
        if (matched == 0) {
            if (!PyUnicode_Check(name)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
                return -1;
            }
            matched = match_parameter(s, name, first, s.count, false, &i);
        }
        if (matched < 0) return -1;
        if (matched) {
            slots[i] = value;
            continue;
        }
        matched = match_parameter(s, name, 0, first, false, &i);
        if (matched < 0) return -1;
        if (matched) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         s.name, name);
            return -1;
        }
        if (!s.extra_keywords) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name,
                         name);
            return -1;
        }
        if (!extra) {
            extra = Ref::steal(PyDict_New());
            if (!extra) return -1;
        }
        if (PyDict_SetItem(extra.get(), name, value) < 0) return -1;
    }
    return 0;
}

int bind_slots(const ArgumentBinder& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** slots, Ref& extra) {
    for (int i = 0; i < s.count; ++i) slots[i] = i < s.required ? nullptr : Py_False;

    Py_ssize_t unconsumed = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (unconsumed == 0) {
        if (nargs < s.required || nargs > s.count) return count_error(s, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        return 0;
    }

    if (nargs > s.count) return count_error(s, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    PyObject* const* kwvalues = args + nargs;
    for (int i = int(nargs); i < s.count; ++i) {
        if (i >= s.required && unconsumed == 0) break;
        PyObject* value;
        int found = find_keyword(parameter(s, i), kwnames, kwvalues, &value);
        if (found < 0) return -1;
        if (found) {
            slots[i] = value;
            --unconsumed;
        } else if (i < s.required) {
            return count_error(s, i);
        }
    }
    if (unconsumed > 0) return bind_remaining_keywords(s, nargs, kwnames, kwvalues, slots, extra);
    return 0;
}

}  // namespace

int ArgumentBinder::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                         Ref& extra) const {
    if (bind_slots(*this, args, nargs, kwnames, slots, extra) == 0) return 0;
    record_failure(record_name, line);
    return -1;
}

PyObject* call_with_tuple_and_dict(VectorEntry entry, PyObject* callable, PyObject* args,
                                   PyObject* kwargs) {
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return entry(callable, positional, nargs, nullptr);

    CallArray array(nargs, nkw);
    if (!array.items()) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < nargs; ++i) array.items()[i] = positional[i];
    Ref names = Ref::steal(PyTuple_New(nkw));
    if (!names) return nullptr;

    bool all_strings = true;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    for (Py_ssize_t k = 0; PyDict_Next(kwargs, &position, &key, &value); ++k) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(names.get(), k, key);
        array.hold_keyword_value(value);
        all_strings = all_strings && PyUnicode_Check(key);
    }
    if (!all_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return nullptr;
    }
    return entry(callable, array.items(), nargs, names.get());
}

}  // namespace swapping
