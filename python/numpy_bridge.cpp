// numpy_bridge: see numpy_bridge.h.
//
// This is the only translation unit that includes NumPy's headers, so the C
// API table is a variable private to it. It is compiled against the headers
// of the NumPy found at build time with NPY_TARGET_VERSION set to an old C API
// level, which keeps the module loadable by NumPy 1.x as well as 2.x.
#include "numpy_bridge.h"

#include <numpy/arrayobject.h>

#include <string>

#include "binding.h"

namespace quillaret::python {
namespace {

constexpr const char* kCapsuleFailure = "Failed to access NumPy array API capsule";
constexpr const char* kSamplesCapsule = "quillaret.samples";

bool numpy_bound = false;

// Sets a RuntimeError describing why the table cannot be used.
bool refuse(const std::string& why) {
    PyErr_SetString(PyExc_RuntimeError, why.c_str());
    return false;
}

// Major version of the importable NumPy, via numpy.lib.NumpyVersion.
bool numpy_major(long& major) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    Ref version(PyObject_GetAttrString(numpy.object, "__version__"));
    if (!version) return false;
    Ref lib(PyImport_ImportModule("numpy.lib"));
    if (!lib) return false;
    Ref numpy_version(PyObject_GetAttrString(lib.object, "NumpyVersion"));
    if (!numpy_version) return false;
    Ref parsed(PyObject_CallFunctionObjArgs(numpy_version.object, version.object, nullptr));
    if (!parsed) return false;
    Ref major_object(PyObject_GetAttrString(parsed.object, "major"));
    if (!major_object) return false;
    major = PyLong_AsLong(major_object.object);
    return !(major == -1 && PyErr_Occurred());
}

// Takes the table from the _ARRAY_API capsule and checks that the running
// NumPy can serve a module built against these headers.
bool bind_table() {
    long major = 0;
    if (!numpy_major(major)) return false;
    Ref multiarray(PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    if (!multiarray) return false;
    Ref capsule(PyObject_GetAttrString(multiarray.object, "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.object)) return refuse("_ARRAY_API is not a capsule");
    void* table = PyCapsule_GetPointer(capsule.object, nullptr);
    if (table == nullptr) return PyErr_Occurred() ? false : refuse("_ARRAY_API holds a null pointer");

    PyArray_API = static_cast<void**>(table);
    if (PyArray_GetNDArrayCVersion() > NPY_VERSION) {
        PyArray_API = nullptr;
        return refuse("the running NumPy has a newer C ABI than this module was built for");
    }
    const int feature_version = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
#if NPY_ABI_VERSION >= 0x02000000
    // NumPy 2 headers adapt some accessors to the running NumPy's level.
    PyArray_RUNTIME_VERSION = feature_version;
#endif
    if (feature_version < NPY_FEATURE_VERSION) {
        PyArray_API = nullptr;
        return refuse("the running NumPy's C API is older than this module needs");
    }
    const int endianness = PyArray_GetEndianness();
    const bool little = endianness == NPY_CPU_LITTLE;
    if (endianness == NPY_CPU_UNKNOWN_ENDIAN || little != (NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN)) {
        PyArray_API = nullptr;
        return refuse("the running NumPy's byte order differs from the one this module was built for");
    }
    // The table lives inside NumPy's extension, which stays loaded; keep the
    // capsule as well so the pointer can never dangle.
    Py_INCREF(capsule.object);
    return true;
}

bool same_type(PyArray_Descr* descr, int type_number) {
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
    if (wanted == nullptr) return false;
    const bool same = PyArray_EquivTypes(descr, wanted) != 0;
    Py_DECREF(wanted);
    return same;
}

void free_samples(PyObject* capsule) {
    delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kSamplesCapsule));
}

}  // namespace

bool ensure_numpy() {
    if (numpy_bound) return true;
    if (bind_table()) {
        numpy_bound = true;
        return true;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = kCapsuleFailure;
    if (value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyObject* reason = PyObject_Str(value);
        const char* utf8 = reason != nullptr ? PyUnicode_AsUTF8(reason) : nullptr;
        if (utf8 != nullptr && *utf8 != '\0') text = text + ": " + utf8;
        Py_XDECREF(reason);
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    raise_internal_error(text, value);
    return false;
}

bool read_samples(PyObject* data, std::vector<float>& converted, std::span<const float>& samples) {
    samples = {};
    const auto not_an_array = [] {
        PyErr_SetString(PyExc_ValueError, "expected a 1-D float32 or float64 NumPy array");
        return false;
    };
    if (!PyArray_Check(data)) return not_an_array();
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) != 1) return not_an_array();
    bool is_float32 = same_type(PyArray_DESCR(array), NPY_FLOAT32);
    if (!is_float32 && PyErr_Occurred()) return false;
    if (!is_float32) {
        const bool is_float64 = same_type(PyArray_DESCR(array), NPY_FLOAT64);
        if (PyErr_Occurred()) return false;
        if (!is_float64) return not_an_array();
    }

    const npy_intp count = PyArray_DIM(array, 0);
    if (count == 0) return true;
    const int flags = PyArray_FLAGS(array);
    const bool contiguous = (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    if (!(flags & NPY_ARRAY_ALIGNED) || !contiguous || PyArray_DATA(array) == nullptr) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
        return false;
    }
    const auto size = static_cast<std::size_t>(count);
    if (is_float32) {
        samples = {static_cast<const float*>(PyArray_DATA(array)), size};
        return true;
    }
    const auto* wide = static_cast<const double*>(PyArray_DATA(array));
    converted.resize(size);
    // The conversion rounds to nearest even; overflow gives a same-signed
    // infinity and NaN stays NaN.
    for (std::size_t i = 0; i < size; ++i) converted[i] = static_cast<float>(wide[i]);
    samples = converted;
    return true;
}

PyObject* array_over(std::vector<float>&& samples) {
    auto* owned = new std::vector<float>(std::move(samples));
    PyObject* holder = PyCapsule_New(owned, kSamplesCapsule, free_samples);
    if (holder == nullptr) {
        delete owned;
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(float))};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT32);
    if (descr == nullptr) {
        Py_DECREF(holder);
        return nullptr;
    }
    // NewFromDescr takes the descriptor's reference, even when it fails.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, owned->data(),
                                           NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        Py_DECREF(holder);
        return nullptr;
    }
    // SetBaseObject takes the holder's reference, even when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), holder) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace quillaret::python
