// Argument parsing and integer conversions with the fixed TypeError / OverflowError texts of every module.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kit/ref.h"

namespace kit {

// ---- error builders (kept out of line so that the fast paths stay small) ----

// "f() takes exactly 2 positional arguments (3 given)"
KIT_NOINLINE inline void raise_arg_count(const char *fname, bool exact, Py_ssize_t min, Py_ssize_t max,
                                         Py_ssize_t given) {
    const char *more_or_less;
    Py_ssize_t expected;
    if (exact) {
        more_or_less = "exactly";
        expected = min;
    } else if (given < min) {
        more_or_less = "at least";
        expected = min;
    } else {
        more_or_less = "at most";
        expected = max;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, more_or_less,
                 expected, expected == 1 ? "" : "s", given);
}

KIT_NOINLINE inline void raise_needs_kwonly(const char *fname, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fname, key);
}

KIT_NOINLINE inline void raise_unexpected_kw(const char *fname, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
}

KIT_NOINLINE inline void raise_multiple_values(const char *fname, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
}

KIT_NOINLINE inline void raise_keywords_not_strings(const char *fname) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
}

KIT_NOINLINE inline void raise_arg_type(const char *argname, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected, Py_TYPE(got)->tp_name);
}

// Checks an argument against a type. `exact` demands that very type (built-in types such as str);
// otherwise subclasses pass. None passes when `none_ok`. Returns 0, or -1 with TypeError set.
inline int check_arg_type(PyObject *obj, PyTypeObject *type, const char *argname, bool none_ok, bool exact) {
    if (none_ok && obj == Py_None) return 0;
    if (Py_IS_TYPE(obj, type) || (!exact && PyObject_TypeCheck(obj, type))) return 0;
    raise_arg_type(argname, type->tp_name, obj);
    return -1;
}

// ---- parsing ----

struct param {
    const char *name;
    bool kwonly = false;
    bool required = false;
};

// The parameters of one Python-visible function or constructor, with their names interned on first use.
template <size_t N>
struct signature {
    static_assert(N > 0 && N <= 64, "the required parameters are kept as a 64-bit mask");
    // The names' table by address: open addressing, at most a quarter full, so a look-up is mostly one probe.
    static constexpr size_t SLOT_BITS = std::bit_width(std::max<size_t>(4 * N, 16) - 1);
    static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;

    const char *fname;
    param params[N];
    PyObject *names[N] = {};
    Py_hash_t hashes[N] = {};
    PyObject *slot_names[SLOTS] = {};
    uint8_t slot_params[SLOTS] = {};
    uint64_t required = 0;  // bit i: parameter i is required

    Py_ssize_t positional_count() const {
        Py_ssize_t n = 0;
        while (n < static_cast<Py_ssize_t>(N) && !params[n].kwonly) ++n;
        return n;
    }
    Py_ssize_t required_positional() const {
        Py_ssize_t n = 0;
        for (Py_ssize_t i = 0; i < positional_count(); ++i)
            if (params[i].required) n = i + 1;
        return n;
    }
    static size_t slot_of(PyObject *key) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
    }
    int intern() {
        if (KIT_LIKELY(names[N - 1] != nullptr)) return 0;
        for (size_t i = 0; i < N; ++i) {
            if (!names[i] && !(names[i] = PyUnicode_InternFromString(params[i].name))) return -1;
            hashes[i] = PyObject_Hash(names[i]);  // a str's own hash: cannot fail
            if (params[i].required) required |= uint64_t{1} << i;
        }
        for (size_t i = 0; i < N; ++i) {
            size_t slot = slot_of(names[i]);
            while (slot_names[slot]) slot = (slot + 1) & (SLOTS - 1);
            slot_names[slot] = names[i];
            slot_params[slot] = static_cast<uint8_t>(i);
        }
        return 0;
    }
    // Index of the parameter named `key`, -1 when there is none; interned names match by address first.
    // The names are interned, so an interned key that matched none by address matches none by text either,
    // and another str is compared by text only where its (cached) hash agrees: keywords that go to **kwargs
    // cost next to nothing.
    KIT_INLINE Py_ssize_t find(PyObject *key) const {
        for (size_t slot = slot_of(key); slot_names[slot]; slot = (slot + 1) & (SLOTS - 1))
            if (slot_names[slot] == key) return slot_params[slot];
        return find_text(key);
    }
    KIT_NOINLINE Py_ssize_t find_text(PyObject *key) const {
        const bool exact = PyUnicode_CheckExact(key);
        if (exact && PyUnicode_CHECK_INTERNED(key)) return -1;
        const Py_hash_t hash = exact ? PyObject_Hash(key) : -1;
        for (size_t i = 0; i < N; ++i)
            if ((!exact || hashes[i] == hash) && PyUnicode_Compare(names[i], key) == 0)
                return static_cast<Py_ssize_t>(i);
        return -1;
    }
};

template <typename... P>
signature(const char *, P...) -> signature<sizeof...(P)>;

// Given as `extra` to the vectorcall `parse`: keywords that name no parameter stay in the call, for the caller
// to walk in place (no dict is built for them).
inline PyObject *leave_in_call_slot;
inline PyObject **const LEAVE_IN_CALL = &leave_in_call_slot;

namespace detail {

// Puts one keyword's value in its parameter's place: 1 when it named a parameter, 0 when it went to `extra`
// (or stays in the call), -1 with TypeError or MemoryError set. Inserting into `extra` hashes the key, which
// runs Python code for a str subclass with its own __hash__.
template <size_t N>
KIT_INLINE int place_keyword(signature<N> &sig, PyObject *key, PyObject *value, PyObject **out, PyObject **extra) {
    if (KIT_UNLIKELY(!PyUnicode_Check(key))) {
        raise_keywords_not_strings(sig.fname);
        return -1;
    }
    Py_ssize_t i = sig.find(key);
    if (i >= 0) {
        if (KIT_UNLIKELY(out[i] != nullptr)) {
            raise_multiple_values(sig.fname, key);
            return -1;
        }
        out[i] = value;
        return 1;
    }
    if (!extra) {
        raise_unexpected_kw(sig.fname, key);
        return -1;
    }
    if (extra == LEAVE_IN_CALL) return 0;
    if (!*extra && !(*extra = PyDict_New())) return -1;
    return PyDict_SetItem(*extra, key, value);
}

template <size_t N>
void raise_positional_count(signature<N> &sig, Py_ssize_t nargs) {
    const Py_ssize_t npos = sig.positional_count(), min = sig.required_positional();
    raise_arg_count(sig.fname, min == npos, min, npos, nargs);
}

// Interns the names, clears `out` and refuses more positional arguments than the signature has.
template <size_t N>
int begin(signature<N> &sig, Py_ssize_t nargs, PyObject **out) {
    if (KIT_UNLIKELY(sig.intern() < 0)) return -1;
    for (size_t i = 0; i < N; ++i) out[i] = nullptr;
    if (KIT_LIKELY(nargs <= sig.positional_count())) return 0;
    raise_positional_count(sig, nargs);
    return -1;
}

template <size_t N>
int check_required(signature<N> &sig, Py_ssize_t nargs, PyObject **out) {
    uint64_t given = 0;
    for (size_t i = 0; i < N; ++i) given |= uint64_t{out[i] != nullptr} << i;
    if (KIT_LIKELY((given & sig.required) == sig.required)) return 0;
    for (size_t i = 0; i < N; ++i) {
        if (out[i] || !sig.params[i].required) continue;
        if (sig.params[i].kwonly) {
            raise_needs_kwonly(sig.fname, sig.names[i]);
        } else {
            raise_positional_count(sig, nargs);
        }
        return -1;
    }
    return 0;
}

}  // namespace detail

// Parses vectorcall arguments into `out` (borrowed references, NULL for an absent argument: they live in the
// caller's argument array, which the caller holds for the whole call). Keywords that name no parameter go into
// `*extra` (a new dict made on first need) when `extra` is given, else raise. Returns 0, or -1 with TypeError
// set; `*extra` is then left for the caller to release.
template <size_t N>
int parse(signature<N> &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out,
          PyObject **extra = nullptr) {
    if (detail::begin(sig, nargs, out) < 0) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (detail::place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra) < 0) return -1;
    }
    return detail::check_required(sig, nargs, out);
}

// Parses vectorcall arguments into `out` as `parse` does, with `find(key, value)` naming the parameter of each
// keyword (-1: none), for callers that know their keywords faster than by name (a look-up kept per key object).
// Keywords that name no parameter stay in the call for the caller to walk.
template <size_t N, typename Find>
int parse_with(signature<N> &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out,
               Find &&find) {
    if (detail::begin(sig, nargs, out) < 0) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (KIT_UNLIKELY(!PyUnicode_Check(key))) {
            raise_keywords_not_strings(sig.fname);
            return -1;
        }
        const Py_ssize_t i = find(key, args[nargs + k]);
        if (i < 0) continue;
        if (KIT_UNLIKELY(out[i] != nullptr)) {
            raise_multiple_values(sig.fname, key);
            return -1;
        }
        out[i] = args[nargs + k];
    }
    return detail::check_required(sig, nargs, out);
}

// The arguments that the tuple-and-dict `parse` found, in the order of the signature (NULL for an absent one).
// A keyword's value comes from the call's dict, which the caller may share (`f(**d)` passes `d` itself) and
// which Python code can reach and empty while the constructor converts the other values (a __float__, an
// __index__, a __bool__, a key's __hash__, a collection started by an allocation): so each one is held here
// until the object goes out of scope, that is until the body that uses them has returned. Positional values
// live in the call's tuple, which cannot change under us.
template <size_t N>
class parsed {
  public:
    parsed() noexcept = default;
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
    ~parsed() {
        while (held_count_ > 0) Py_DECREF(held_[--held_count_]);
    }

    PyObject *&operator[](size_t i) noexcept { return value_[i]; }
    PyObject *operator[](size_t i) const noexcept { return value_[i]; }
    PyObject **values() noexcept { return value_; }

    // Takes a reference to `obj`, released with the others. At most one per parameter: `parse` places each
    // parameter once.
    KIT_INLINE void hold(PyObject *obj) noexcept { held_[held_count_++] = Py_NewRef(obj); }

  private:
    PyObject *value_[N];
    PyObject *held_[N];
    size_t held_count_ = 0;
};

// The same for a call that arrives as a tuple and a dict (tp_init, tp_new, tp_call); the values found are held
// by `out` (see `parsed`).
template <size_t N>
int parse(signature<N> &sig, PyObject *args, PyObject *kwargs, parsed<N> &out, PyObject **extra = nullptr) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject **value = out.values();
    if (detail::begin(sig, nargs, value) < 0) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) value[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            const int placed = detail::place_keyword(sig, key, item, value, extra);
            if (placed < 0) return -1;
            if (placed) out.hold(item);
        }
    }
    return detail::check_required(sig, nargs, value);
}

// Refuses any positional argument: "f() takes exactly 0 positional arguments (n given)".
inline int no_positional(const char *fname, Py_ssize_t nargs) {
    if (KIT_LIKELY(nargs == 0)) return 0;
    raise_arg_count(fname, true, 0, 0, nargs);
    return -1;
}

// Refuses every argument of a function that takes none, with the same texts as `parse`.
inline int no_arguments(const char *fname, Py_ssize_t nargs, PyObject *kwnames) {
    if (KIT_UNLIKELY(nargs != 0)) {
        raise_arg_count(fname, true, 0, 0, nargs);
        return -1;
    }
    if (KIT_UNLIKELY(kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
        raise_unexpected_kw(fname, PyTuple_GET_ITEM(kwnames, 0));
        return -1;
    }
    return 0;
}

// ---- integer conversions ----

// A new reference to the int value of `obj`: an int as it is, anything else through its __int__
// (a float truncates toward zero); TypeError "an integer is required" when there is none.
inline PyObject *as_pyint(PyObject *obj) {
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *result = nb->nb_int(obj);
    if (result && !PyLong_Check(result)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

KIT_NOINLINE inline void raise_negative(const char *ctype) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", ctype);
}

KIT_NOINLINE inline void raise_too_large(const char *ctype) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", ctype);
}

// Converts `obj` to the integer type T (through __int__ for non-ints). `ctype` names T in the messages:
// unsigned T refuses negatives with "can't convert negative value to <ctype>"; a signed T narrower than
// 64 bits refuses out-of-range values with "value too large to convert to <ctype>"; a value beyond 64 bits
// raises Python's own OverflowError. Returns 0, or -1 with an exception set.
template <typename T>
int as_integer(PyObject *obj, T *out, const char *ctype) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    ref value = ref::steal(as_pyint(obj));
    if (!value) return -1;
    if constexpr (std::is_unsigned_v<I>) {
        int overflow = 0;
        long long probe = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
        if (probe == -1 && !overflow && PyErr_Occurred()) return -1;
        if (overflow < 0 || (overflow == 0 && probe < 0)) {
            raise_negative(ctype);
            return -1;
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
        if constexpr (sizeof(I) < sizeof(unsigned long long)) {
            if (v > std::numeric_limits<I>::max()) {
                raise_too_large(ctype);
                return -1;
            }
        }
        *out = static_cast<T>(v);
    } else {
        long long v = PyLong_AsLongLong(value.get());
        if (v == -1 && PyErr_Occurred()) return -1;
        if constexpr (sizeof(I) < sizeof(long long)) {
            if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
                raise_too_large(ctype);
                return -1;
            }
        }
        *out = static_cast<T>(v);
    }
    return 0;
}

// Converts to double as float() would; -1 with an exception set on failure.
inline int as_double(PyObject *obj, double *out) {
    double v = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

// ---- ints as raw bytes (wider than 64 bits in one step; the C API for it differs before 3.13) ----

// New int from the `n` little-endian bytes at `in`, two's complement when `is_signed`; NULL with an error set.
inline PyObject *long_from_le_bytes(const uint8_t *in, size_t n, bool is_signed) {
#if PY_VERSION_HEX >= 0x030D0000
    return is_signed ? PyLong_FromNativeBytes(in, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN)
                     : PyLong_FromUnsignedNativeBytes(in, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#else
    return _PyLong_FromByteArray(in, n, 1, is_signed);
#endif
}

// Writes the int `v` (an int or a subclass) as `n` little-endian bytes, two's complement when `is_signed`.
// Returns 0; 1 with no error set when the value does not fit `n` bytes of that signedness (`out` then holds
// no meaningful value); -1 with an error set for anything else.
inline int long_to_le_bytes(PyObject *v, uint8_t *out, size_t n, bool is_signed) {
    if (KIT_UNLIKELY(!PyLong_Check(v))) {
        PyErr_Format(PyExc_TypeError, "an integer is required, not %.200s", Py_TYPE(v)->tp_name);
        return -1;
    }
#if PY_VERSION_HEX >= 0x030D0000
    const int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN |
                      (is_signed ? 0 : Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    const Py_ssize_t needed = PyLong_AsNativeBytes(v, out, static_cast<Py_ssize_t>(n), flags);
    if (needed < 0) {
        if (is_signed || !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();  // a negative value for an unsigned buffer
        return 1;
    }
    return static_cast<size_t>(needed) > n ? 1 : 0;
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(v), out, n, 1, is_signed) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
    PyErr_Clear();
    return 1;
#endif
}

}  // namespace kit
