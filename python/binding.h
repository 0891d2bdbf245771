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
#include <type_traits>
#include <utility>

#include "error.h"

namespace quillaret::python {

// A strong reference released at scope exit.
struct Ref {
    PyObject* object = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : object(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object); }
    PyObject* release() {
        PyObject* o = object;
        object = nullptr;
        return o;
    }
    explicit operator bool() const { return object != nullptr; }
};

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

// Memory that ran out, and what it was for: thrown by allocating(), turned
// into MemoryError by guarded().
class OutOfMemory : public std::exception {
public:
    explicit OutOfMemory(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// Raises MemoryError "Out of memory: can't allocate <what>" and returns
// null. Every MemoryError of the module says what could not be allocated.
PyObject* raise_no_memory(std::string_view what);

// Runs `step`, a part of a call that allocates `what` (a text made only on
// failure): memory running out inside it, in C++ or in the interpreter,
// becomes MemoryError naming `what`. Returns what `step` returns.
template <class Step, class What>
auto allocating(Step&& step, What&& what) -> decltype(step()) {
    try {
        auto result = step();
        if constexpr (std::is_pointer_v<decltype(result)>) {
            if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) raise_no_memory(what());
        }
        return result;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(what());
    }
}

// Runs `body`; a C++ exception escaping it becomes MemoryError or the
// internal error instead of unwinding into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const OutOfMemory& failure) {
        return raise_no_memory(failure.what());
    } catch (const std::bad_alloc&) {
        return raise_no_memory("the working memory of a quillaret call");
    } catch (const std::exception& failure) {
        raise_internal_error(failure.what());
    } catch (...) {
        raise_internal_error({});
    }
    return nullptr;
}

}  // namespace quillaret::python
