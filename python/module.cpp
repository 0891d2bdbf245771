// module: the extension module quillaret, its initialisation and its two
// functions, compress_signal and decompress_signal.
//
// Multi-phase initialisation: PyInit_quillaret hands back the definition and
// the exec step adds, in order, QuillaretCompressionOptions, compress_signal
// and decompress_signal, each name appended to __all__ before the attribute is
// set. NumPy is not touched at import. One interpreter per process: the
// module's classes and the NumPy table are process-wide.
#include <span>
#include <string>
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

std::string count(std::size_t n, const char* unit) { return decimal(n) + " " + unit; }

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
        const bool read = allocating([&] { return read_samples(given[0], converted, samples); },
                                     [] { return "the float32 copy of the float64 samples"; });
        if (!read) return nullptr;

        auto stream = allocating([&] { return compress(samples, options); },
                                 [&] { return "the working memory to compress " + count(samples.size(), "samples"); });
        if (!stream) {
            raise_codec_error(stream.error());
            return nullptr;
        }
        return allocating(
            [&] {
                return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stream->data()),
                                                 static_cast<Py_ssize_t>(stream->size()));
            },
            [&] { return "the bytes object of the stream, " + count(stream->size(), "bytes"); });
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
        auto samples = allocating([&] { return decompress(stream); },
                                  [&] { return "the working memory to decompress " + count(stream.size(), "bytes"); });
        if (!samples) {
            raise_codec_error(samples.error());
            return nullptr;
        }
        if (!ensure_numpy()) return nullptr;
        const std::size_t length = samples->size();
        return allocating([&] { return array_over(std::move(*samples)); },
                          [&] { return "the result array of " + count(length, "samples"); });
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

// Sets the attribute named by the object's __name__ and lists that name in
// `names` (the module's __all__). Steals `object`.
bool add(PyObject* module, PyObject* names, PyObject* object) {
    Ref owned(object);
    if (!owned) return false;
    Ref name(PyObject_GetAttrString(object, "__name__"));
    return name && PyList_Append(names, name.object) == 0 && PyObject_SetAttr(module, name.object, object) == 0;
}

int exec_module(PyObject* module) {
    PyObject* result = guarded([&]() -> PyObject* {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(module)->tp_name,
                         PyModule_Type.tp_name);
            return nullptr;
        }
        // __all__ is set first and filled as the attributes are added.
        Ref names(PyList_New(0));
        if (!names || PyObject_SetAttrString(module, "__all__", names.object) != 0) return nullptr;

        PyObject* type = options_type();
        Py_XINCREF(type);
        if (!add(module, names.object, type)) return nullptr;

        Ref module_name(PyObject_GetAttrString(module, "__name__"));
        if (!module_name) return nullptr;
        if (!add(module, names.object, PyCFunction_NewEx(&compress_def, module, module_name.object)) ||
            !add(module, names.object, PyCFunction_NewEx(&decompress_def, module, module_name.object))) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED
    // The options class, the internal-error class and the bound NumPy table
    // are made once per process and shared, so a second interpreter would
    // see the first one's objects: hosts that know of sub-interpreters are
    // told the module supports only one.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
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
