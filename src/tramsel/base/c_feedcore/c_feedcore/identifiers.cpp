// Conversions between the identifier buffers of trade records (md_id, long_md_id) and Python values.
#include <bit>
#include <climits>
#include <cstring>
#include <string_view>

#include "feedcore_module.h"

namespace feedcore {
namespace {

static_assert(std::endian::native == std::endian::little, "identifier buffers are stored little-endian");

// What `id_type` says the data bytes hold.
enum id_kind : int32_t {
    ID_NONE = 0,
    ID_UINT128 = 1,
    ID_INT128 = 2,
    ID_UINT64 = 3,
    ID_INT64 = 4,
    ID_STR = 5,
    ID_BYTES = 6,
    ID_UUID = 7,
};

// Traceback entries carry the function's full dotted name, so a failure deep inside a trade-record module
// still says which conversion raised.
constexpr const char SET_ID[] = "tramsel.base.c_feedcore.c_feedcore.c_set_id";
constexpr const char GET_ID[] = "tramsel.base.c_feedcore.c_feedcore.c_get_id";
constexpr const char SET_LONG_ID[] = "tramsel.base.c_feedcore.c_feedcore.c_set_long_id";
constexpr const char GET_LONG_ID[] = "tramsel.base.c_feedcore.c_feedcore.c_get_long_id";
static_assert(std::string_view(SET_ID).starts_with(MODULE) && std::string_view(GET_LONG_ID).starts_with(MODULE));
constexpr const char SOURCE[] = "tramsel/base/c_feedcore/c_feedcore/identifiers.cpp";

kit::name UUID_GLOBAL{"uuid"};
kit::name UUID_CLASS{"UUID"};
kit::name BYTES_LE{"bytes_le"};

// Data capacity of an identifier buffer: every byte of `data` but the final one, which stays 0.
template <typename Id>
constexpr size_t capacity = sizeof(Id::data) - 1;
static_assert(capacity<md_id> == ID_SIZE && capacity<long_md_id> == LONG_ID_SIZE);

// New reference to uuid.UUID, reached through this module's global `uuid` on every call so that the
// module's current binding counts; NULL with NameError when the global is gone.
PyObject *uuid_class() {
    PyObject *global = UUID_GLOBAL.get();
    PyObject *cls = UUID_CLASS.get();
    if (!global || !cls) return nullptr;
    PyObject *module = kit::current_module();
    kit::ref uuid = kit::ref::borrow(module ? PyDict_GetItemWithError(PyModule_GetDict(module), global) : nullptr);
    if (!uuid) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", global);
        return nullptr;
    }
    return PyObject_GetAttr(uuid.get(), cls);
}

// The current value of a 128-bit limit bound at start-up (borrowed); NULL with SystemError while unbound.
PyObject *limit(PyObject **variable) {
    if (KIT_LIKELY(variable && *variable)) return *variable;
    PyErr_SetString(PyExc_SystemError, "the 128-bit integer limits are not bound");
    return nullptr;
}

// Writes the int `v` as 16 little-endian bytes (two's complement when `is_signed`). Returns 0, or -1 with
// OverflowError when v is outside the 128-bit range of that signedness.
int store_128(PyObject *v, uint8_t *out, bool is_signed) {
    // The low word is taken modulo 2^64 (two's complement for negatives); the high word is v >> 64, which
    // fits 64 bits of the same signedness exactly when v fits 128.
    kit::ref exact = kit::ref::steal(PyLong_CheckExact(v) ? Py_NewRef(v) : PyNumber_Index(v));
    if (!exact) return -1;
    unsigned long long lo = PyLong_AsUnsignedLongLongMask(exact.get());
    if (lo == ULLONG_MAX && PyErr_Occurred()) return -1;
    kit::ref sixty_four = kit::ref::steal(PyLong_FromLong(64));
    if (!sixty_four) return -1;
    kit::ref high = kit::ref::steal(PyNumber_Rshift(exact.get(), sixty_four.get()));
    if (!high) return -1;
    uint64_t hi;
    if (is_signed) {
        long long h = PyLong_AsLongLong(high.get());
        if (h == -1 && PyErr_Occurred()) return -1;
        hi = static_cast<uint64_t>(h);
    } else {
        unsigned long long h = PyLong_AsUnsignedLongLong(high.get());
        if (h == ULLONG_MAX && PyErr_Occurred()) return -1;
        hi = h;
    }
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
    return 0;
}

// New int from 16 little-endian bytes; values that fit 64 bits are built without intermediate objects.
PyObject *load_128(const uint8_t *in, bool is_signed) {
    uint64_t lo, hi;
    std::memcpy(&lo, in, 8);
    std::memcpy(&hi, in + 8, 8);
    if (!is_signed && hi == 0) return PyLong_FromUnsignedLongLong(lo);
    if (is_signed && static_cast<int64_t>(hi) == (static_cast<int64_t>(lo) >> 63))
        return PyLong_FromLongLong(static_cast<int64_t>(lo));
    kit::ref high = kit::ref::steal(is_signed ? PyLong_FromLongLong(static_cast<int64_t>(hi))
                                              : PyLong_FromUnsignedLongLong(hi));
    kit::ref low = kit::ref::steal(PyLong_FromUnsignedLongLong(lo));
    kit::ref sixty_four = kit::ref::steal(PyLong_FromLong(64));
    if (!high || !low || !sixty_four) return nullptr;
    kit::ref shifted = kit::ref::steal(PyNumber_Lshift(high.get(), sixty_four.get()));
    return shifted ? PyNumber_Or(shifted.get(), low.get()) : nullptr;
}

KIT_NOINLINE void raise_int_bound(PyObject *v, bool positive) {
    PyErr_Format(PyExc_ValueError, "Integer ID %S is too %s to fit in the ID buffer.", v,
                 positive ? "large" : "small");
}

// The 16-byte conversion's own error says nothing about identifiers; callers see this one instead.
KIT_NOINLINE void raise_int_range(PyObject *v, bool positive) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "Integer ID %S out of range for %s", v, positive ? "uint128_t" : "int128_t");
}

// Encodes an int (subclasses included). Values strictly inside (-2^63, 2^64 - 1) take the 8-byte kinds;
// the rest up to the exclusive 128-bit limits take the 16-byte kinds, whose kind is written before the
// value is converted. Returns 0, or -1 with an error set.
int encode_int(int32_t *kind, uint8_t *data, PyObject *v) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (s == -1 && !overflow && PyErr_Occurred()) return -1;
    if (!overflow && s != LLONG_MIN) {
        *kind = s >= 0 ? ID_UINT64 : ID_INT64;
        std::memcpy(data, &s, 8);
        return 0;
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(v);
        if (u == ULLONG_MAX && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
            PyErr_Clear();  // 2^64 or more: a 16-byte kind
        } else if (u != ULLONG_MAX) {
            *kind = ID_UINT64;
            std::memcpy(data, &u, 8);
            return 0;
        }
    }
    const bool positive = overflow > 0;
    PyObject *bound = limit(positive ? UINT128_MAX : INT128_MIN);
    if (!bound) return -1;
    int inside = PyObject_RichCompareBool(v, bound, positive ? Py_LT : Py_GT);
    if (inside < 0) return -1;
    if (!inside) {
        raise_int_bound(v, positive);
        return -1;
    }
    *kind = positive ? ID_UINT128 : ID_INT128;
    if (store_128(v, data, !positive) < 0) {
        raise_int_range(v, positive);
        return -1;
    }
    return 0;
}

// Encodes a uuid.UUID instance through its `bytes_le`; anything else is left alone. Returns 0, or -1 with
// an error set.
int encode_uuid(int32_t *kind, uint8_t *data, PyObject *value) {
    kit::ref cls = kit::ref::steal(uuid_class());
    if (!cls) return -1;
    int is_uuid = PyObject_IsInstance(value, cls.get());
    if (is_uuid <= 0) return is_uuid;
    *kind = ID_UUID;
    PyObject *attr = BYTES_LE.get();
    kit::ref raw = kit::ref::steal(attr ? PyObject_GetAttr(value, attr) : nullptr);
    if (!raw) return -1;
    if (raw.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return -1;
    }
    if (!PyBytes_CheckExact(raw.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "bytes", Py_TYPE(raw.get())->tp_name);
        return -1;
    }
    // A UUID subclass could hand back a short `bytes_le`: never read past its end.
    Py_ssize_t n = PyBytes_GET_SIZE(raw.get());
    std::memcpy(data, PyBytes_AS_STRING(raw.get()), static_cast<size_t>(n < 16 ? n : 16));
    return 0;
}

// Returns 0, or -1 with an error set. Values of no known kind change nothing but the zeroed data.
template <typename Id>
int encode(Id *id, PyObject *value) {
    constexpr size_t cap = capacity<Id>;
    std::memset(id->data, 0, sizeof id->data);
    if (value == Py_None) {
        id->id_type = ID_NONE;
        return 0;
    }
    if (PyLong_Check(value)) return encode_int(&id->id_type, id->data, value);
    if (PyUnicode_Check(value)) {
        id->id_type = ID_STR;
        Py_ssize_t n;
        const char *utf8 = PyUnicode_AsUTF8AndSize(value, &n);  // strict: lone surrogates raise
        if (!utf8) return -1;
        if (static_cast<size_t>(n) > cap) {
            PyErr_Format(PyExc_ValueError, "String ID %U is too long to fit in the ID buffer.", value);
            return -1;
        }
        std::memcpy(id->data, utf8, static_cast<size_t>(n));
        return 0;
    }
    if (PyBytes_Check(value)) {
        id->id_type = ID_BYTES;
        Py_ssize_t n = PyBytes_GET_SIZE(value);
        if (static_cast<size_t>(n) > cap) {
            PyErr_Format(PyExc_ValueError, "Byte ID %S is too long to fit in the ID buffer.", value);
            return -1;
        }
        std::memcpy(id->data, PyBytes_AS_STRING(value), static_cast<size_t>(n));
        return 0;
    }
    return encode_uuid(&id->id_type, id->data, value);
}

// New Python value of the buffer, or NULL with an error set.
template <typename Id>
PyObject *decode(const Id *id) {
    constexpr size_t cap = capacity<Id>;
    const uint8_t *data = id->data;
    switch (id->id_type) {
        case ID_NONE:
            Py_RETURN_NONE;
        case ID_UINT128:
            return load_128(data, false);
        case ID_INT128:
            return load_128(data, true);
        case ID_UINT64: {
            uint64_t u;
            std::memcpy(&u, data, 8);
            return PyLong_FromUnsignedLongLong(u);
        }
        case ID_INT64: {
            int64_t s;
            std::memcpy(&s, data, 8);
            return PyLong_FromLongLong(s);
        }
        case ID_STR: {
            // Bounded by the field, so a buffer whose final byte was overwritten is still read in place.
            const void *nul = std::memchr(data, 0, sizeof id->data);
            size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : sizeof id->data;
            return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(n), nullptr);
        }
        case ID_BYTES: {
            size_t n = cap;
            while (n > 0 && data[n - 1] == 0) --n;
            return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(n));
        }
        case ID_UUID: {
            kit::ref cls = kit::ref::steal(uuid_class());
            if (!cls) return nullptr;
            kit::ref raw = kit::ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), 16));
            PyObject *attr = BYTES_LE.get();
            kit::ref kwnames = kit::ref::steal(attr ? PyTuple_Pack(1, attr) : nullptr);
            if (!raw || !kwnames) return nullptr;
            PyObject *args[] = {raw.get()};
            return PyObject_Vectorcall(cls.get(), args, 0, kwnames.get());
        }
        default:
            PyErr_Format(PyExc_ValueError, "Cannot decode the id buffer with type %d.", static_cast<int>(id->id_type));
            return nullptr;
    }
}

}  // namespace

void c_set_id(md_id *id, PyObject *value) {
    if (encode(id, value) < 0) kit::add_traceback(SET_ID, SOURCE);
}

PyObject *c_get_id(const md_id *id) {
    PyObject *result = decode(id);
    if (!result) kit::add_traceback(GET_ID, SOURCE);
    return result;
}

void c_set_long_id(long_md_id *id, PyObject *value) {
    if (encode(id, value) < 0) kit::add_traceback(SET_LONG_ID, SOURCE);
}

PyObject *c_get_long_id(const long_md_id *id) {
    PyObject *result = decode(id);
    if (!result) kit::add_traceback(GET_LONG_ID, SOURCE);
    return result;
}

}  // namespace feedcore
