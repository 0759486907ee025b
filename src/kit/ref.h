// One owning reference type for every PyObject the modules hold, and the error-return helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#if defined(__GNUC__)
#define KIT_LIKELY(x) __builtin_expect(!!(x), 1)
#define KIT_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define KIT_NOINLINE __attribute__((noinline, cold))
#define KIT_INLINE inline __attribute__((always_inline))
#else
#define KIT_LIKELY(x) (x)
#define KIT_UNLIKELY(x) (x)
#define KIT_NOINLINE
#define KIT_INLINE inline
#endif

namespace kit {

// Move-only owner of one strong reference; releases it on destruction.
class ref {
  public:
    ref() noexcept = default;
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&other) noexcept : obj_(other.release()) {}
    ref &operator=(ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (NULL allowed, so `steal(PyCall(...))` can be tested right after).
    static ref steal(PyObject *obj) noexcept { return ref(obj); }
    // Adds a reference to a borrowed object.
    static ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives up ownership: the caller now holds the reference.
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    void reset(PyObject *obj = nullptr) noexcept {
        PyObject *old = std::exchange(obj_, obj);
        Py_XDECREF(old);
    }

  private:
    explicit ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

// Sets a pending error aside and puts it back when it goes out of scope: for code that must neither see nor
// lose it (a destructor, a callback from C, a traceback being built).
class saved_error {
  public:
    saved_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    ~saved_error() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }
    saved_error(const saved_error &) = delete;
    saved_error &operator=(const saved_error &) = delete;

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
    PyObject *exc_ = nullptr;
};

// Whether a dict may have changed since a moment, told without looking into it: `dict_stamp` differs after
// every change of a dict given to `watch_dict` first (once, when the dict is made). Before 3.12 the stamp is
// the dict's own version tag; 3.12 deprecates reading it and offers dict watchers instead, and there the
// stamp counts the changes of every dict this module watches.
#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
inline uint64_t dict_changes = 1;
inline int dict_watcher = -1;
inline int count_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++dict_changes;
    return 0;
}
}  // namespace detail
// 0, or -1 with an error set.
inline int watch_dict(PyObject *dict) {
    if (detail::dict_watcher < 0 && (detail::dict_watcher = PyDict_AddWatcher(detail::count_dict_change)) < 0)
        return -1;
    return PyDict_Watch(detail::dict_watcher, dict);
}
inline uint64_t dict_stamp(PyObject *) { return detail::dict_changes; }
#else
inline int watch_dict(PyObject *) { return 0; }
inline uint64_t dict_stamp(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#endif

// A str object created once, interned, and kept for the life of the process; the modules compare
// keyword names against it by pointer before falling back to comparing text.
class name {
  public:
    constexpr explicit name(const char *text) noexcept : text_(text) {}
    // Borrowed reference, or NULL with an exception set on first use when memory is exhausted.
    PyObject *get() noexcept {
        if (KIT_UNLIKELY(!obj_)) obj_ = PyUnicode_InternFromString(text_);
        return obj_;
    }
    const char *text() const noexcept { return text_; }

  private:
    const char *text_;
    PyObject *obj_ = nullptr;
};

}  // namespace kit
