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
    // A plain module's attribute is the entry of its dict (the module type defines no attribute of that
    // name); another object, or a name the dict lacks, takes the full attribute lookup.
    if (PyModule_CheckExact(uuid.get())) {
        PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(uuid.get()), cls);
        if (found) return Py_NewRef(found);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(uuid.get(), cls);
}

// The standard uuid.UUID as the module code found it, for building and reading its objects without running
// its Python code (a few microseconds each: every fill report's trade id is one). Used only while the class
// the global `uuid` names is this one and what its construction and `bytes_le` go through is still what was
// captured here; otherwise the class is called and the attribute read as usual. All references are kept for
// the process.
struct standard_uuid {
    PyTypeObject *cls = nullptr;  // NULL: no fast path
    PyObject *init = nullptr;     // UUID.__init__
    PyObject *bytes_le = nullptr;  // the UUID.bytes_le property, which reads the bytes property
    PyObject *bytes = nullptr;     // the UUID.bytes property, which reads the int slot
    PyObject *int_slot = nullptr;  // member descriptors of the two slots that __init__ fills
    PyObject *safe_slot = nullptr;
    PyObject *unknown = nullptr;  // what __init__ stores in is_safe by default (SafeUUID.unknown)
};
standard_uuid STANDARD;

kit::name INIT{"__init__"};
kit::name BYTES{"bytes"};
kit::name KWDEFAULTS{"__kwdefaults__"};
kit::name INT_SLOT{"int"};
kit::name SAFE_SLOT{"is_safe"};

// A new reference to `cls.__dict__[name]` when it is a member descriptor, else NULL (no error set).
PyObject *slot_of(PyTypeObject *cls, kit::name &name) {
    PyObject *found = PyDict_GetItemWithError(cls->tp_dict, name.get());
    return found && Py_IS_TYPE(found, &PyMemberDescr_Type) ? Py_NewRef(found) : nullptr;
}

// True when `cls` is the captured class and nothing that building or reading one involves has been replaced:
// its metaclass, its allocation, and the attributes that the Python code would go through: for building,
// __init__ and the two slots it stores through; for reading, bytes_le, the bytes property it reads and the
// int slot that one reads. (A replaced one, a property say, would run code of its own and may answer
// otherwise.) Looking into the class's own dict runs no code.
bool standard_unchanged(PyObject *cls, bool reading) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type != STANDARD.cls || !Py_IS_TYPE(cls, &PyType_Type) || type->tp_new != PyBaseObject_Type.tp_new)
        return false;
    struct captured {
        kit::name &name;
        PyObject *value;
    };
    const captured reads[] = {{BYTES_LE, STANDARD.bytes_le}, {BYTES, STANDARD.bytes}, {INT_SLOT, STANDARD.int_slot}};
    const captured builds[] = {{INIT, STANDARD.init}, {INT_SLOT, STANDARD.int_slot}, {SAFE_SLOT, STANDARD.safe_slot}};
    for (const captured &c : reading ? reads : builds)
        if (PyDict_GetItemWithError(type->tp_dict, c.name.get()) != c.value) return false;
    return true;
}

// UUID.bytes from UUID.bytes_le and back: the first three fields (4, 2 and 2 bytes) are stored byte-reversed.
constexpr uint8_t FIELD_ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// What UUID(bytes_le=raw) builds, for the standard class: the value of `int` is the big-endian reading of
// UUID.bytes, and `is_safe` the default of __init__. New reference, or NULL with an error set.
PyObject *build_standard(const uint8_t raw[16]) {
    uint8_t le[16];
    for (size_t i = 0; i < 16; ++i) le[i] = raw[FIELD_ORDER[15 - i]];
    kit::ref value = kit::ref::steal(kit::long_from_le_bytes(le, 16, false));
    PyTypeObject *cls = STANDARD.cls;
    kit::ref made = kit::ref::steal(value ? cls->tp_alloc(cls, 0) : nullptr);
    if (!made) return nullptr;
    // Through the slots' own descriptors, as object.__setattr__ in __init__ stores them.
    if (Py_TYPE(STANDARD.int_slot)->tp_descr_set(STANDARD.int_slot, made.get(), value.get()) < 0 ||
        Py_TYPE(STANDARD.safe_slot)->tp_descr_set(STANDARD.safe_slot, made.get(), STANDARD.unknown) < 0)
        return nullptr;
    return made.release();
}

// What `value.bytes_le` gives, for an object of the standard class: 1 with `out` filled; 0 when the object's
// `int` is not an int of 128 bits (one made without __init__, say), so that the attribute itself should be
// read and raise what it raises; -1 with an error set.
int read_standard(PyObject *value, uint8_t out[16]) {
    kit::ref number = kit::ref::steal(Py_TYPE(STANDARD.int_slot)->tp_descr_get(STANDARD.int_slot, value,
                                                                             reinterpret_cast<PyObject *>(STANDARD.cls)));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyLong_CheckExact(number.get())) return 0;
    uint8_t le[16];
    const int rc = kit::long_to_le_bytes(number.get(), le, 16, false);
    if (rc != 0) return rc < 0 ? -1 : 0;
    for (size_t i = 0; i < 16; ++i) out[i] = le[15 - FIELD_ORDER[i]];
    return 1;
}

// The current value of a 128-bit limit bound at start-up (borrowed); NULL with SystemError while unbound.
PyObject *limit(PyObject **variable) {
    if (KIT_LIKELY(variable && *variable)) return *variable;
    PyErr_SetString(PyExc_SystemError, "the 128-bit integer limits are not bound");
    return nullptr;
}

// Writes the int `v` as 16 little-endian bytes (two's complement when `is_signed`); `out` is written only when
// it fits. Returns 0; 1 when v is outside the 128-bit range of that signedness; -1 with an error set.
int store_128(PyObject *v, uint8_t *out, bool is_signed) {
    uint8_t bytes[16];
    const int rc = kit::long_to_le_bytes(v, bytes, 16, is_signed);
    if (rc == 0) std::memcpy(out, bytes, 16);
    return rc;
}

// New int from 16 little-endian bytes; values that fit 64 bits take the plain conversions.
PyObject *load_128(const uint8_t *in, bool is_signed) {
    uint64_t lo, hi;
    std::memcpy(&lo, in, 8);
    std::memcpy(&hi, in + 8, 8);
    if (!is_signed && hi == 0) return PyLong_FromUnsignedLongLong(lo);
    if (is_signed && static_cast<int64_t>(hi) == (static_cast<int64_t>(lo) >> 63))
        return PyLong_FromLongLong(static_cast<int64_t>(lo));
    return kit::long_from_le_bytes(in, 16, is_signed);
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
    if (store_128(v, data, !positive) != 0) {
        raise_int_range(v, positive);
        return -1;
    }
    return 0;
}

// Encodes a uuid.UUID instance through its `bytes_le`; anything else is left alone. Returns 1 for a UUID, 0
// for anything else, or -1 with an error set.
int encode_uuid(int32_t *kind, uint8_t *data, PyObject *value) {
    kit::ref cls = kit::ref::steal(uuid_class());
    if (!cls) return -1;
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(cls.get()) && standard_unchanged(cls.get(), true)) {
        *kind = ID_UUID;
        const int done = read_standard(value, data);
        if (done != 0) return done < 0 ? -1 : 1;
    }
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
    return 1;
}

// An integer-like object (one with __index__: numpy's integer scalars, say) is stored as the int it stands
// for, so that an id taken from an array column is kept rather than dropped.
KIT_NOINLINE int encode_index(int32_t *kind, uint8_t *data, PyObject *value) {
    kit::ref number = kit::ref::steal(PyNumber_Index(value));
    return number ? encode_int(kind, data, number.get()) : -1;
}

// Returns 0, or -1 with an error set. Values of no known kind (floats, lists, bytearrays, ...) change nothing
// but the zeroed data.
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
    const int uuid = encode_uuid(&id->id_type, id->data, value);
    if (uuid != 0) return uuid < 0 ? -1 : 0;
    return PyIndex_Check(value) ? encode_index(&id->id_type, id->data, value) : 0;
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
            // Taken first: finding the class can run Python code (the global may be any object), and the buffer
            // is usually part of a record that such code can refill.
            uint8_t value[16];
            std::memcpy(value, data, sizeof value);
            kit::ref cls = kit::ref::steal(uuid_class());
            if (!cls) return nullptr;
            if (standard_unchanged(cls.get(), false)) return build_standard(value);
            kit::ref raw = kit::ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(value), 16));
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

int capture_standard_uuid(PyObject *uuid_module) {
    for (kit::name *name : {&INIT, &KWDEFAULTS, &INT_SLOT, &SAFE_SLOT, &BYTES_LE, &BYTES, &UUID_CLASS, &UUID_GLOBAL})
        if (!name->get()) return -1;  // later calls use them unchecked
    kit::ref cls = kit::ref::steal(PyObject_GetAttr(uuid_module, UUID_CLASS.get()));
    if (!cls) return -1;
    if (!Py_IS_TYPE(cls.get(), &PyType_Type)) return 0;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    standard_uuid found;
    found.init = Py_XNewRef(PyDict_GetItemWithError(type->tp_dict, INIT.get()));
    found.bytes_le = Py_XNewRef(PyDict_GetItemWithError(type->tp_dict, BYTES_LE.get()));
    found.bytes = Py_XNewRef(PyDict_GetItemWithError(type->tp_dict, BYTES.get()));
    found.int_slot = slot_of(type, INT_SLOT);
    found.safe_slot = slot_of(type, SAFE_SLOT);
    kit::ref defaults = kit::ref::steal(found.init ? PyObject_GetAttr(found.init, KWDEFAULTS.get()) : nullptr);
    PyObject *unknown = defaults && PyDict_Check(defaults.get()) ? PyDict_GetItemWithError(defaults.get(), SAFE_SLOT.get())
                                                                 : nullptr;
    found.unknown = Py_XNewRef(unknown);
    PyErr_Clear();  // a class of another shape has no fast path, which is no error
    if (!found.init || !found.bytes_le || !found.bytes || !found.int_slot || !found.safe_slot || !found.unknown ||
        type->tp_new != PyBaseObject_Type.tp_new) {
        for (PyObject *kept : {found.init, found.bytes_le, found.bytes, found.int_slot, found.safe_slot, found.unknown})
            Py_XDECREF(kept);
        return 0;
    }
    found.cls = reinterpret_cast<PyTypeObject *>(cls.release());
    STANDARD = found;
    return 0;
}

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
