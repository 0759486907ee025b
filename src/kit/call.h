// Instance calls through vectorcall for classes that Python code subclasses.
#pragma once

#include "kit/ref.h"

namespace kit {

// Gives a Python subclass of a class whose instances are called through vectorcall the same fast call.
// CPython 3.11 does not pass the vectorcall flag on to heap subclasses, so each call of their instances would
// build an argument tuple and a keyword dict only for PyVectorcall_Call to take them apart again. A subclass
// that defines its own __call__ has another tp_call and keeps the slow path. Call it where instances of
// `type` are made (it only tests a flag once it has been set).
inline void inherit_vectorcall(PyTypeObject *type) {
    if (KIT_LIKELY(type->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL)) return;
    if (type->tp_call == PyVectorcall_Call && type->tp_vectorcall_offset > 0)
        type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
}

// Before 3.12, assigning __call__ to a class leaves its vectorcall flag, so calls still reach the class's
// vectorcall function. That function asks this first: true means that the class's call is no longer its own
// and that this call came through the stale flag, which is now cleared (later calls take the class's call, and
// a replacement that calls the original through super() reaches the function again without the flag); the
// caller then hands this call on with call_replacement.
inline bool stale_vectorcall(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    if (KIT_LIKELY(type->tp_call == PyVectorcall_Call) || !(type->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL))
        return false;
    type->tp_flags &= ~Py_TPFLAGS_HAVE_VECTORCALL;
    return true;
}

// Calls `call` (a tp_call slot) of `callable` with the vectorcall arguments turned into a tuple and a dict:
// for callables whose vectorcall must hand a call on to a slot that takes them that way.
KIT_NOINLINE inline PyObject *call_unpacked(ternaryfunc call, PyObject *callable, PyObject *const *args,
                                            size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    ref positional = ref::steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    ref keywords;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw && !(keywords = ref::steal(PyDict_New()))) return nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    return call(callable, positional.get(), keywords.get());
}

// Calls the class's (replaced) tp_call, for a call that came through the stale flag.
inline PyObject *call_replacement(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return call_unpacked(Py_TYPE(self)->tp_call, self, args, nargsf, kwnames);
}

}  // namespace kit
