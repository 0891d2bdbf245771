// binding: see binding.h.
#include "binding.h"

#include <vector>

namespace quillaret::python {
namespace {

void raise_type_error(const std::string& text) { raise_text(PyExc_TypeError, text); }

// Returns false on every path, so both binders can hand its result straight back. With `required`
// 1, `count` 3 and five arguments given, the text ends "takes from 1 to 3 positional arguments but
// 5 were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::string max = std::to_string(signature.count);
    std::string text = signature.display_name;
    if (signature.required == signature.count) {
        text += " takes " + max;
    } else {
        text += " takes from " + std::to_string(signature.required) + " to " + max;
    }
    text += " positional arguments but " + std::to_string(given) + " were given";
    raise_type_error(text);
    return false;
}

// Keyword names are str objects; their text is read as UTF-8 for messages.
bool keyword_text(PyObject* key, std::string& text) {
    if (!PyUnicode_Check(key)) {
        raise_type_error("keywords must be strings");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    // The exception Python set for a string it can't encode as UTF-8 stays pending as the failure
    // to report.
    if (utf8 == nullptr) return false;
    // Copying by size keeps a NUL inside a keyword, so "a\0b" can't compare equal to a parameter
    // called "a".
    text.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

// Places one keyword argument; false with TypeError set on an unknown or
// duplicated name.
bool place_keyword(const Signature& signature, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out) {
    std::string name;
    if (!keyword_text(key, name)) return false;
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (name != signature.names[i]) continue;
        // A slot below `nargs` was filled by position; a non-null slot above it was filled by an
        // earlier keyword. Both depend on the binder having cleared `out` first.
        if (i < nargs || out[i] != nullptr) {
            raise_type_error(std::string(signature.display_name) + " got multiple values for argument '" + name +
                             "'");
            return false;
        }
        out[i] = value;
        return true;
    }
    raise_type_error(std::string(signature.display_name) + " got an unexpected keyword argument '" + name + "'");
    return false;
}

// Runs after positional and keyword arguments are placed, when a null slot can only mean "not
// given". It gathers all the missing names before raising, so one error lists them together.
bool check_required(const Signature& signature, PyObject** out) {
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) missing.push_back(signature.names[i]);
    }
    if (missing.empty()) return true;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", since the last separator
        // gains a comma only when more than two are missing.
        if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        list.append(1, '\'').append(missing[i]).append(1, '\'');
    }
    raise_type_error(std::string(signature.display_name) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " + list);
    return false;
}

// Returns a borrowed reference; the static keeps the owning one. If creation fails, null is
// returned with Python's exception set, and the next call tries again.
PyObject* internal_error_type() {
    static PyObject* type = nullptr;  // made once, kept for the life of the process
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "quillaret.InternalError",
            "A broken internal invariant of quillaret. Derives from BaseException so that an ordinary "
            "'except Exception' does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

}  // namespace

bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) {
    // Drops the flag bit a vectorcall count may carry, leaving a plain number to compare and index
    // with.
    nargs = PyVectorcall_NARGS(nargs);
    for (Py_ssize_t i = 0; i < signature.count; ++i) out[i] = nullptr;
    // Must come before the copy below, because `out` has room for only `count` entries.
    if (nargs > signature.count) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with
            // `nargs` 2, the second keyword (k = 1) has its value at args[3].
            if (!place_keyword(signature, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_required(signature, out);
}

bool bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < signature.count; ++i) out[i] = nullptr;
    if (nargs > signature.count) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // The key and value are borrowed from the dict, so the entries of `out` stay valid only
        // while the caller keeps `kwargs` alive.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!place_keyword(signature, nargs, key, value, out)) return false;
        }
    }
    return check_required(signature, out);
}

// Takes the pending exception out of the interpreter and puts back either the same one or a
// rewritten one. With nothing pending, the fetched type is null, and restoring it changes nothing.
void prefix_argument_error(const char* name) {
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    if (raw_type != PyExc_TypeError) {
        PyErr_Restore(raw_type, raw_value, raw_traceback);
        return;
    }
    // Normalizing may swap these pointers and makes the value a real exception instance, so the
    // owning Refs are made only afterwards.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    Ref type(raw_type), value(raw_value), traceback(raw_traceback);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, (std::string("argument '") + name + "': ").c_str());
        return;
    }
    Ref text(PyObject_Str(value.object));
    // The fetch cleared the error indicator, so on this and the next early returns the newer
    // failure is what the caller sees.
    if (!text) return;
    Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.object));
    if (!message) return;
    Ref replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.object, nullptr));
    if (!replacement) return;
    // PyException_SetCause steals its argument; a null cause clears it.
    PyException_SetCause(replacement.object, PyException_GetCause(value.object));
    PyErr_SetObject(PyExc_TypeError, replacement.object);
}

void raise_not_instance(const char* name, PyObject* value, const char* expected) {
    if (value == Py_None) {
        raise_type_error(std::string("'None' is not an instance of '") + expected + "'");
    } else {
        // Uses the type's name without its module: an int yields "'int' object is not an instance
        // of ...".
        Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
        if (!qualname) return;
        Ref text(PyUnicode_FromFormat("'%S' object is not an instance of '%s'", qualname.object, expected));
        if (!text) return;
        PyErr_SetObject(PyExc_TypeError, text.object);
    }
    // Relies on the TypeError set just above. The early returns skip it, leaving their own
    // exception unprefixed.
    prefix_argument_error(name);
}

// Invalid UTF-8 becomes replacement characters instead of a decoding error hiding the real
// message. If the string can't be built, the exception from that attempt stays set.
void raise_text(PyObject* exception_type, std::string_view text) {
    Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(exception_type, message.object);
}

void raise_codec_error(const QuillaretError& error) { raise_text(PyExc_ValueError, error.message()); }

PyObject* raise_no_memory(std::string_view what) {
    // A short text, so that building it does not itself need much memory.
    raise_text(PyExc_MemoryError, std::string("Out of memory: can't allocate ").append(what));
    return nullptr;
}

void raise_internal_error(std::string_view text, PyObject* cause) {
    // Takes ownership before anything can fail, so each early return below still releases the
    // cause.
    Ref owned_cause(cause);
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // the failure to create the class is what is reported
    // An empty text arrives from guarded() when something not derived from std::exception was
    // thrown.
    if (text.empty()) text = "quillaret hit an internal error that carried no description";
    Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return;
    Ref instance(PyObject_CallFunctionObjArgs(type, message.object, nullptr));
    if (!instance) return;
    // Setting the cause steals a reference, so release() gives it up; otherwise the Ref would drop
    // it a second time at scope exit.
    if (owned_cause) PyException_SetCause(instance.object, owned_cause.release());
    PyErr_SetObject(type, instance.object);
}

}  // namespace quillaret::python
