// kelmor.env: EnvConfigContext, the base of the configuration contexts that a `with` block activates.
//
// How a subclass in another module plugs in (the package's BookConfigContext, the allocator contexts):
// its tp_new calls this class's tp_new, which allocates the object, fills `overrides` and `originals` and
// stores this class's method table, and then stores the subclass's own table in `vtab`. Entering and
// leaving a `with` block call entries 0 and 1 through the object's own `vtab`, never through this class's
// table, so every object runs the entries of the class that made it.
//
// The class defines no __reduce__ of its own on purpose: subclasses install their pickling hooks only
// when they inherit both reducing methods from object.
#include <cstring>

#include "interfaces/kelmor.h"

namespace {

using kelmor::env_config_context;

env_config_context *as_context(PyObject *self) { return reinterpret_cast<env_config_context *>(self); }

// Nothing to apply or restore at this level: only a subclass knows what its overrides mean.
void no_change(env_config_context *) {}
kelmor::env_config_context_vtable TABLE{no_change, no_change};

// Keyword arguments become the overrides (a copy, so the caller's dict stays its own); positional ones
// have no meaning and are refused with the usual count error.
PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    const char *dot = std::strrchr(type->tp_name, '.');
    if (kit::no_positional(dot ? dot + 1 : type->tp_name, PyTuple_GET_SIZE(args)) < 0) return nullptr;
    kit::ref self = kit::ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    env_config_context *ctx = as_context(self.get());
    ctx->vtab = &TABLE;
    ctx->overrides = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
    ctx->originals = PyDict_New();
    if (!ctx->overrides || !ctx->originals) return nullptr;  // the half-made object is released
    return self.release();
}

int context_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_context(self)->overrides);
    Py_VISIT(as_context(self)->originals);
    return 0;
}

int context_clear(PyObject *self) {
    Py_CLEAR(as_context(self)->overrides);
    Py_CLEAR(as_context(self)->originals);
    return 0;
}

// Also the last step of every subclass's deallocation: it releases the object's reference to its type.
void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    context_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// An error left pending by an entry fails the `with` statement.
PyObject *context_enter(PyObject *self, PyObject *) {
    as_context(self)->vtab->c_activate(as_context(self));
    return PyErr_Occurred() ? nullptr : Py_NewRef(self);
}

PyObject *context_exit(PyObject *self, PyObject *) {
    as_context(self)->vtab->c_deactivate(as_context(self));
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;  // an exception raised inside the block goes on
}

PyObject *field_or_none(PyObject *field) { return Py_NewRef(field ? field : Py_None); }
PyObject *get_overrides(PyObject *self, void *) { return field_or_none(as_context(self)->overrides); }
PyObject *get_originals(PyObject *self, void *) { return field_or_none(as_context(self)->originals); }

PyMethodDef context_methods[] = {
    {"__enter__", context_enter, METH_NOARGS, nullptr},
    {"__exit__", context_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef context_getset[] = {
    {"overrides", get_overrides, nullptr, "The settings this context applies.", nullptr},
    {"originals", get_originals, nullptr, "The values saved while the context is active.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(context_clear)},
    {Py_tp_methods, context_methods},
    {Py_tp_getset, context_getset},
    {Py_tp_doc, const_cast<char *>("EnvConfigContext(**overrides)\n--\n\nThe base of the configuration contexts: a "
                                   "with block applies the context's overrides and restores what they replaced.")},
    {0, nullptr},
};
PyType_Spec context_spec{"kelmor.env.EnvConfigContext", sizeof(env_config_context), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, context_slots};

int classes(PyObject *m) {
    kit::ref type = kit::ref::steal(reinterpret_cast<PyObject *>(kit::ready_type(m, &context_spec)));
    return type ? kit::set_vtable(reinterpret_cast<PyTypeObject *>(type.get()), &TABLE) : -1;
}

}  // namespace

KIT_MODULE(env, nullptr, classes, nullptr, nullptr)
