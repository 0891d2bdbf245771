// module: the extension module quillaret, its initialisation and its two
// functions, compress_signal and decompress_signal.
//
// Multi-phase initialisation: PyInit_quillaret hands back the definition and
// the exec step adds, in order, QuillaretCompressionOptions, compress_signal
// and decompress_signal, each name appended to __all__ before the attribute is
// set. NumPy is not touched at import.
#include <span>
#include <vector>

#include "binding.h"
#include "compressor.h"
#include "decompressor.h"
#include "numpy_bridge.h"
#include "options_class.h"

namespace quillaret::python {
namespace {

constexpr const char* kCompressNames[] = {"data", "options"};
constexpr Signature kCompressSignature{"compress_signal()", kCompressNames, 2, 1};
constexpr const char* kDecompressNames[] = {"data"};
constexpr Signature kDecompressSignature{"decompress_signal()", kDecompressNames, 1, 1};

PyObject* compress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* given[2];
        if (!bind_fastcall(kCompressSignature, args, nargs, kwnames, given)) return nullptr;

        CompressionOptions options;  // the defaults when no options are given
        PyObject* chosen = given[1];
        if (chosen != nullptr && chosen != Py_None && !read_options(chosen, options)) {
            raise_not_instance("options", chosen, "QuillaretCompressionOptions");
            return nullptr;
        }

        if (!ensure_numpy()) return nullptr;
        std::vector<float> converted;
        std::span<const float> samples;
        if (!read_samples(given[0], converted, samples)) return nullptr;

        auto stream = compress(samples, options);
        if (!stream) {
            raise_codec_error(stream.error());
            return nullptr;
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stream->data()),
                                         static_cast<Py_ssize_t>(stream->size()));
    });
}

PyObject* decompress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* data = nullptr;
        if (!bind_fastcall(kDecompressSignature, args, nargs, kwnames, &data)) return nullptr;
        if (!PyBytes_Check(data)) {
            raise_not_instance("data", data, "bytes");
            return nullptr;
        }
        const std::span<const std::uint8_t> stream(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
                                                   static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
        auto samples = decompress(stream);
        if (!samples) {
            raise_codec_error(samples.error());
            return nullptr;
        }
        if (!ensure_numpy()) return nullptr;
        return array_over(std::move(*samples));
    });
}

template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef compress_def{
    "compress_signal", as_method(compress_signal), METH_FASTCALL | METH_KEYWORDS,
    "compress_signal(data, options=None)\n"
    "--\n"
    "\n"
    "Compress a 1-D float32 **or** float64 NumPy array into Quillaret `bytes`.\n"
    "\n"
    "float64 input is downcast to float32 before compression (the codec works in\n"
    "f32 internally and always reconstructs f32 on decompress)."};

PyMethodDef decompress_def{"decompress_signal", as_method(decompress_signal), METH_FASTCALL | METH_KEYWORDS,
                           "decompress_signal(data)\n"
                           "--\n"
                           "\n"
                           "Decompress a Quillaret bytes object into a 1-D float32 NumPy array."};

// Appends the object's __name__ to __all__ (made on first use), then sets the
// attribute of that name. Steals `object`.
bool add(PyObject* module, PyObject* object) {
    if (object == nullptr) return false;
    PyObject* name = PyObject_GetAttrString(object, "__name__");
    bool ok = name != nullptr;
    if (ok) {
        PyObject* dict = PyModule_GetDict(module);  // borrowed
        PyObject* names = dict != nullptr ? PyDict_GetItemString(dict, "__all__") : nullptr;  // borrowed
        if (names == nullptr && dict != nullptr && !PyErr_Occurred()) {
            PyObject* fresh = PyList_New(0);
            ok = fresh != nullptr && PyObject_SetAttrString(module, "__all__", fresh) == 0;
            Py_XDECREF(fresh);
            names = ok ? PyDict_GetItemString(dict, "__all__") : nullptr;
        }
        ok = names != nullptr && PyList_Check(names) && PyList_Append(names, name) == 0 &&
             PyObject_SetAttr(module, name, object) == 0;
        if (names != nullptr && !PyList_Check(names) && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        }
        if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot add a module attribute");
    }
    Py_XDECREF(name);
    Py_DECREF(object);
    return ok;
}

int exec_module(PyObject* module) {
    PyObject* result = guarded([&]() -> PyObject* {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(module)->tp_name,
                         PyModule_Type.tp_name);
            return nullptr;
        }
        PyObject* type = options_type();
        Py_XINCREF(type);
        if (!add(module, type)) return nullptr;

        const char* module_name = PyModule_GetName(module);
        if (module_name == nullptr) return nullptr;
        PyObject* name = PyUnicode_FromString(module_name);
        if (name == nullptr) return nullptr;
        const bool ok = add(module, PyCFunction_NewEx(&compress_def, module, name)) &&
                        add(module, PyCFunction_NewEx(&decompress_def, module, name));
        Py_DECREF(name);
        if (!ok) return nullptr;
        Py_RETURN_NONE;
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def{
    PyModuleDef_HEAD_INIT,
    "quillaret",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quillaret::python

PyMODINIT_FUNC PyInit_quillaret(void) { return PyModuleDef_Init(&quillaret::python::module_def); }
