// The NumPy C array API for the bindings that read arrays.
//
// Include this header (never <numpy/arrayobject.h> directly) so every file
// shares the one API table of the module, and call `ensure_numpy_api()`
// before the first NumPy call of a binding. NumPy is imported on that first
// use, not when the module is imported: a module that never meets an array
// never loads NumPy.
#pragma once

#include "python/py_ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL corvesta_numpy_api_table
#ifndef CORVESTA_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace corvesta::python {

// Loads the API table on the first call. Returns false with the import error
// set when NumPy cannot be imported.
[[nodiscard]] bool ensure_numpy_api();

}  // namespace corvesta::python
