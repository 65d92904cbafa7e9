#include "module/version_check.h"

#include <Python.h>

#include "module/module_name.h"

namespace swapping {

namespace {

// The decimal number at the start of `text` (0 when there is none), and where
// it ends. Not strtol: glibc 2.38's headers make that __isoc23_strtol, which
// the older glibc that the wheels are built for does not have. Stops growing
// far beyond any version number, so that a long run of digits cannot overflow.
long leading_number(const char* text, const char** end) {
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < 100000000) value = value * 10 + (*text - '0');
    }
    *end = text;
    return value;
}

}  // namespace

int warn_on_version_mismatch(int built_major, int built_minor, const char* running) {
    // Whole numbers, not leading characters: 3.1 and 3.10 differ.
    const char* end = nullptr;
    long major = leading_number(running, &end);
    long minor = *end == '.' ? leading_number(end + 1, &end) : -1;
    if (major == built_major && minor == built_minor) return 0;
    char built[24], runtime[48], message[200];
    PyOS_snprintf(built, sizeof built, "%d.%d", built_major, built_minor);
    PyOS_snprintf(runtime, sizeof runtime, "%ld.%ld", major, minor);
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, dotted_module_name, runtime);
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace swapping
