// binding: what every Python-facing callable of the module shares.
//
// Argument binding with the interpreter's own wording, the "argument '{}': {}"
// rewrite of conversion failures, the single mapping of codec errors to
// Python exceptions, the internal-error class, and the guard that keeps C++
// exceptions from crossing into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "error.h"

namespace quillaret::python {

// A callable's parameters, all positional-or-keyword; the first `required`
// ones must be given.
struct Signature {
    const char* display_name;  // e.g. "compress_signal()"
    const char* const* names;
    Py_ssize_t count;
    Py_ssize_t required;
};

// Binds a METH_FASTCALL | METH_KEYWORDS call. `out` receives `count` borrowed
// references, nullptr for a parameter not given. On failure a TypeError is
// set and false returned.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);

// The same for a call that arrives as a tuple and a keyword dict (tp_new).
bool bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// If the pending exception is exactly TypeError (not a subclass), replaces it
// with TypeError("argument '<name>': <text>") carrying over its __cause__.
// Any other pending exception is left untouched.
void prefix_argument_error(const char* name);

// Raises the conversion failure for an object of the wrong type:
// "argument '<name>': '<type>' object is not an instance of '<expected>'"
// ("'None' is not an instance of ..." for None).
void raise_not_instance(const char* name, PyObject* value, const char* expected);

// Sets `exception_type` with a message that may hold any bytes, NUL included.
void raise_text(PyObject* exception_type, std::string_view text);

// The one place where a codec failure becomes a Python exception.
void raise_codec_error(const QuillaretError& error);

// Raises the internal-error class (a direct subclass of BaseException, made
// once per process). `text` may be empty for the generic message. `cause`,
// if not null, is attached as __cause__ (the reference is stolen).
void raise_internal_error(std::string_view text, PyObject* cause = nullptr);

// Runs `body`; a C++ exception escaping it becomes MemoryError or the
// internal error instead of unwinding into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& failure) {
        raise_internal_error(failure.what());
    } catch (...) {
        raise_internal_error({});
    }
    return nullptr;
}

}  // namespace quillaret::python
