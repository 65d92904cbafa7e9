/*
 * Parses major and minor from the running interpreter's version text and issues a warning when
 * either differs from the build's.
 */
#include "module/version_check.h"

#include <Python.h>

#include <cstdlib>

#include "module/module_name.h"

namespace swapping {

int warn_on_version_mismatch(int built_major, int built_minor, const char* running) {
    // Whole numbers, not leading characters: 3.1 and 3.10 differ.
    char* end = nullptr;
    long major = std::strtol(running, &end, 10);
    // The first strtol leaves end just after the major: "3.12.1" gives 3, then 12. Without a dot
    // the minor becomes -1, which matches no real minor version.
    long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : -1;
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
