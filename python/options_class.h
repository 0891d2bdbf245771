// options_class: the QuillaretCompressionOptions class, an immutable token holding
// one CompressionOptions value chosen by its constructor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "options.h"

namespace quillaret::python {

// The class's type object, created on first call and kept for the life of
// the process. Returns a borrowed reference, or null with an error set.
PyObject* options_type();

// If `object` is an options instance, stores its value in `out` and returns
// true.
bool read_options(PyObject* object, CompressionOptions& out);

}  // namespace quillaret::python
