"""A small model, in Python, of how the module binds call arguments.

Given a function's signature and a call (positional values, then keyword names and
values in the order the call passes them), `bind` gives the values of the
parameters and the collected extra keywords, or raises `Refused` with the
exception the module raises and whether it records a traceback entry (at the
function's definition line).
"""
import operator
import sys

from records import DEFINED_AT

NONE = object()  # an empty slot


class Signature:
    def __init__(self, name, parameters, required, collects, line):
        self.name = name
        self.parameters = parameters
        self.interned = [sys.intern(p) for p in parameters]
        self.required = required
        self.count = len(parameters)
        self.collects = collects
        self.line = line


SIGNATURES = {
    "__init__": Signature("__init__", ["self", "name", "uniform"], 2, False, DEFINED_AT["__init__"]),
    "fit": Signature("fit", ["self", "df"], 2, False, DEFINED_AT["fit"]),
    "lambda": Signature("lambda", ["x"], 1, False, DEFINED_AT["lambda"]),
    "transform": Signature("transform", ["self", "df"], 2, True, DEFINED_AT["transform"]),
    "inverse_transform": Signature("inverse_transform", ["self", "df"], 2, True, DEFINED_AT["inverse_transform"]),
    "from_meta": Signature("from_meta", ["cls", "meta"], 2, False, DEFINED_AT["from_meta"]),
}


class Refused(Exception):
    """The call fails: `error` is the exception, `entry` whether the module records
    a traceback entry for it."""

    def __init__(self, error, entry=True):
        Exception.__init__(self, error)
        self.error = error
        self.entry = entry


def count_error(s, given):
    if s.required == s.count:
        word, number = "exactly", s.required
    elif given < s.required:
        word, number = "at least", s.required
    else:
        word, number = "at most", s.count
    return Refused(TypeError("%s() takes %s %d positional argument%s (%d given)"
                             % (s.name, word, number, "" if number == 1 else "s", given)))


def truth(result):
    if result is True:
        return True
    if result is False or result is None:
        return False
    return bool(result)


def lookup(param, interned, names, values):
    """(found, value); a failing comparison raises Refused with its error."""
    for name, value in zip(names, values):
        if name is interned:
            return True, value
    for name, value in zip(names, values):
        if name is interned:
            equal = True
        elif type(name) is str:
            equal = name == param
        elif name is None:
            equal = False
        else:
            try:
                equal = truth(operator.eq(param, name))
            except Exception as e:
                raise Refused(e)
        if equal:
            return True, value
    return False, None


def same_text(name, param):
    """Same length and equal code points, whatever the name's class says about ==."""
    return len(str.__str__(name)) == len(param) and str.__eq__(str.__str__(name), param)


def text(name):
    return str.__str__(name)


def bind(s, args, names, values):
    """The parameter values (a list) and the extra keywords (a dict)."""
    nargs = len(args)
    slots = [NONE if i < s.required else False for i in range(s.count)]
    extra = {}
    if not names:
        if nargs < s.required or nargs > s.count:
            raise count_error(s, nargs)
        slots[:nargs] = args
        return slots, extra
    if nargs > s.count:
        raise count_error(s, nargs)
    slots[:nargs] = args
    unconsumed = len(names)
    for i in range(nargs, s.count):
        if i >= s.required and unconsumed == 0:
            break
        found, value = lookup(s.parameters[i], s.interned[i], names, values)
        if found:
            slots[i] = value
            unconsumed -= 1
        elif i < s.required:
            raise count_error(s, i)
    if unconsumed > 0:
        for name, value in zip(names, values):
            later = [i for i in range(nargs, s.count) if name is s.interned[i]]
            if not later:
                if not isinstance(name, str):
                    raise Refused(TypeError("%s() keywords must be strings" % s.name))
                later = [i for i in range(nargs, s.count) if same_text(name, s.parameters[i])]
            if later:
                slots[later[0]] = value
                continue
            if any(name is s.interned[i] or same_text(name, s.parameters[i]) for i in range(nargs)):
                raise Refused(TypeError("%s() got multiple values for keyword argument '%s'"
                                        % (s.name, text(name))))
            if not s.collects:
                raise Refused(TypeError("%s() got an unexpected keyword argument '%s'"
                                        % (s.name, text(name))))
            extra[name] = value
    return slots, extra


def bind_call(s, args, keywords):
    """A call made from Python as f(*args, **keywords): a keyword dictionary with a
    key that is not a str is refused before binding, with no traceback entry of the
    module (by the interpreter from 3.9, by the module's own conversion before)."""
    if any(not isinstance(k, str) for k in keywords):
        raise Refused(TypeError("keywords must be strings"), entry=False)
    return bind(s, list(args), list(keywords), list(keywords.values()))
