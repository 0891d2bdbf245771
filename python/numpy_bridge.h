// numpy_bridge: the module's only contact with NumPy, through its C API.
//
// The C API table is bound on first use, never at import, so the module
// imports without NumPy; once bound it is kept for the life of the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <vector>

namespace quillaret::python {

// Binds NumPy's C API table if not yet bound. On failure raises the internal
// error ("Failed to access NumPy array API capsule: ...") and returns false.
bool ensure_numpy();

// Reads `data` as samples for the compressor (NumPy must be bound): a 1-D
// float32 array is used in place; a 1-D float64 array is rounded to float32
// into `converted`. Returns false with ValueError (not such an array) or
// TypeError (not aligned and contiguous) set.
bool read_samples(PyObject* data, std::vector<float>& converted, std::span<const float>& samples);

// A 1-D float32 ndarray over the samples' own buffer (NumPy must be bound).
// The buffer moves into a capsule that becomes the array's base and frees it
// when the array goes away. Returns a new reference or null with an error set.
PyObject* array_over(std::vector<float>&& samples);

}  // namespace quillaret::python
