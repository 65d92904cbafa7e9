// The check that the running interpreter is the minor version the module was
// built for.
#pragma once

namespace swapping {

// Warns (RuntimeWarning) when `running` (a Py_GetVersion() text) names another
// major.minor than the one given. Returns 0, or -1 when the warning was raised
// as an error.
int warn_on_version_mismatch(int built_major, int built_minor, const char* running);

}  // namespace swapping
