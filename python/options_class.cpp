// options_class: see options_class.h.
//
// Construction converts all four arguments first (method, scale, cutoff,
// coder), then checks the values (method, cutoff, scale, coder); the first
// failure ends it and no instance is made.
#include "options_class.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "binding.h"
#include "wavelet.h"

namespace quillaret::python {
namespace {

struct OptionsObject {
    PyObject_HEAD
    CompressionOptions value;
};

constexpr const char* kParameterNames[] = {"method", "scale", "cutoff", "coder"};
constexpr Signature kSignature{"QuillaretCompressionOptions.__new__()", kParameterNames, 4, 0};

template <class T>
struct Entry {
    std::string_view text;
    T value;
};

constexpr std::array<Entry<CutoffLevel>, 3> kCutoffs{{
    {"low", CutoffLevel::Low},
    {"medium", CutoffLevel::Medium},
    {"high", CutoffLevel::High},
}};
constexpr std::array<Entry<EntropyCoder>, 3> kCoders{{
    {"deflate", EntropyCoder::Deflate},
    {"arans", EntropyCoder::Arans},
    {"auto", EntropyCoder::Auto},
}};

template <class T, std::size_t N>
std::optional<T> find(const std::array<Entry<T>, N>& table, std::string_view text) {
    for (const auto& entry : table) {
        if (entry.text == text) return entry.value;
    }
    return std::nullopt;
}

std::optional<CompressionMethod> find_method(std::string_view name) {
    for (const Method& method : kMethods) {
        if (method.name == name) return method.value;
    }
    return std::nullopt;
}

// "'cdf97' or 'cdf53' or 'db4' or 'sym4'": the default method first, then
// the others in table order.
std::string expected_methods() {
    const CompressionMethod first = CompressionOptions{}.method;
    std::string text = "'" + std::string(method_entry(first).name) + "'";
    for (const Method& method : kMethods) {
        if (method.value != first) text.append(" or '").append(method.name).append("'");
    }
    return text;
}

// The given text between double quotes, with quote, backslash, tab, CR, LF
// and NUL escaped; other control characters are written as \u{hex}.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        if (byte < 0x20 || byte == 0x7f) {
            code = byte;
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            code = (static_cast<unsigned char>(text[i + 1]) & 0x3fu) | 0x80u;  // U+0080..U+009F
            ++i;
        } else {
            out += static_cast<char>(byte);
            continue;
        }
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
        out += buffer;
    }
    out += '"';
    return out;
}

void raise_unknown(const char* what, std::string_view text, const char* expected) {
    raise_text(PyExc_ValueError, std::string("Unknown ") + what + " " + quoted(text) + ", expected " + expected);
}

// Reads a str argument as UTF-8.
bool convert_text(const char* name, PyObject* value, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise_not_instance(name, value, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
        prefix_argument_error(name);
        return false;
    }
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

// Integer conversion as the C long conversion does it (int, bool and
// __index__ objects; never float), then narrowing to an unsigned byte.
bool convert_scale(PyObject* value, std::uint8_t& out) {
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) {
        prefix_argument_error("scale");
        return false;
    }
    const long number = PyLong_AsLong(index);
    Py_DECREF(index);
    if (number == -1 && PyErr_Occurred()) {
        prefix_argument_error("scale");
        return false;
    }
    if (number < 0 || number > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint8_t>(number);
    return true;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* given[4];
        if (!bind_tuple_dict(kSignature, args, kwargs, given)) return nullptr;

        const CompressionOptions defaults;
        std::string method(method_entry(defaults.method).name);
        std::uint8_t scale = defaults.scale;
        std::string cutoff = "low";
        std::optional<std::string> coder;
        if (given[0] != nullptr && !convert_text("method", given[0], method)) return nullptr;
        if (given[1] != nullptr && !convert_scale(given[1], scale)) return nullptr;
        if (given[2] != nullptr && !convert_text("cutoff", given[2], cutoff)) return nullptr;
        if (given[3] != nullptr && given[3] != Py_None) {
            coder.emplace();
            if (!convert_text("coder", given[3], *coder)) return nullptr;
        }

        CompressionOptions value;
        const auto found_method = find_method(method);
        if (!found_method) {
            raise_unknown("method", method, expected_methods().c_str());
            return nullptr;
        }
        value.method = *found_method;
        const auto found_cutoff = find(kCutoffs, cutoff);
        if (!found_cutoff) {
            raise_unknown("cutoff level", cutoff, "'low' or 'medium' or 'high'");
            return nullptr;
        }
        value.cutoff = *found_cutoff;
        if (scale < kMinScale || scale > kMaxScale) {
            raise_codec_error(QuillaretError::invalid_scale(scale));
            return nullptr;
        }
        value.scale = scale;
        if (coder) {
            const auto found_coder = find(kCoders, *coder);
            if (!found_coder) {
                raise_unknown("coder", *coder, "'auto', 'deflate', 'arans'");
                return nullptr;
            }
            value.coder = *found_coder;
        }

        PyObject* self = allocating([&] { return type->tp_alloc(type, 0); },
                                    [] { return "a QuillaretCompressionOptions instance"; });
        if (self == nullptr) return nullptr;
        reinterpret_cast<OptionsObject*>(self)->value = value;
        return self;
    });
}

void options_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

#ifdef PYPY_VERSION
// PyPy lets a heap type built from a slot table be subclassed even without
// Py_TPFLAGS_BASETYPE, and gives its instances an attribute dictionary.
// The class is final and its instances are immutable opaque tokens on every
// host, so on PyPy this is refused explicitly: __init_subclass__ rejects any
// subclass, attribute assignment or deletion always fails, and attribute
// reads see only what the class itself defines (never __dict__), so nothing
// stored into the hidden dictionary behind our back (object.__setattr__)
// can be read.
PyObject* options_init_subclass(PyObject* cls, PyObject*, PyObject*) {
    (void)cls;
    PyErr_SetString(PyExc_TypeError, "type 'QuillaretCompressionOptions' is not an acceptable base type");
    return nullptr;
}

int options_setattro(PyObject* self, PyObject* name, PyObject*) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    return -1;
}

// 1 if some class on the type's MRO defines `name`, 0 if none, -1 on error.
int defined_by_class(PyTypeObject* type, PyObject* name) {
    PyObject* mro = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__");
    if (mro == nullptr) return -1;
    int found = 0;
    const Py_ssize_t count = PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < count && found == 0; ++i) {
        PyObject* namespace_ = PyObject_GetAttrString(PyTuple_GET_ITEM(mro, i), "__dict__");
        found = namespace_ == nullptr ? -1 : PyMapping_HasKey(namespace_, name);
        Py_XDECREF(namespace_);
    }
    Py_DECREF(mro);
    return found;
}

PyObject* options_getattro(PyObject* self, PyObject* name) {
    const int found = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__dict__") != 0
                          ? defined_by_class(Py_TYPE(self), name)
                          : 0;
    if (found < 0) return nullptr;
    if (found == 0) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%S'", Py_TYPE(self)->tp_name, name);
        return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

PyMethodDef pypy_methods[] = {
    {"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(options_init_subclass)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("QuillaretCompressionOptions(method=\"cdf97\", scale=11, cutoff=\"low\", "
                                  "coder=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(options_dealloc)},
#ifdef PYPY_VERSION
    {Py_tp_methods, pypy_methods},
    {Py_tp_setattro, reinterpret_cast<void*>(options_setattro)},
    {Py_tp_getattro, reinterpret_cast<void*>(options_getattro)},
#endif
    {0, nullptr},
};

PyType_Spec options_type_layout{
    "builtins.QuillaretCompressionOptions",
    static_cast<int>(sizeof(OptionsObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

PyObject* the_type = nullptr;  // made once, kept for the life of the process

}  // namespace

PyObject* options_type() {
    if (the_type == nullptr) the_type = PyType_FromSpec(&options_type_layout);
    return the_type;
}

bool read_options(PyObject* object, CompressionOptions& out) {
    if (the_type == nullptr || !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(the_type))) return false;
    out = reinterpret_cast<OptionsObject*>(object)->value;
    return true;
}

}  // namespace quillaret::python
