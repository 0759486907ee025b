// What every stand-in module shares: classes that exist only to be bound, and objects and addresses
// published both at C level and as module attributes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "kit/kit.h"

namespace standin {

// The instance layout of a bind-only class with a method table: the table pointer where every class of
// the library keeps it, then bytes we never touch, so that the size check of the importer passes.
template <size_t Size>
struct tabled_object {
    PyObject_HEAD
    void *vtab;
    unsigned char unused[Size - sizeof(PyObject) - sizeof(void *)];
};

// The instance layout of a bind-only class without a method table.
struct plain_object {
    PyObject_HEAD
};

// Importers only check that the table exists; two entries that do nothing are enough for that.
inline void no_op(PyObject *) {}
inline void (*NO_OP_TABLE[2])(PyObject *) = {no_op, no_op};

// A class's full name: the module's dotted name, a dot, the class name (empty with an error set on failure).
// The type copies it, so it need not outlive the call that readies the class.
inline std::string qualified(PyObject *module, const char *name) {
    const char *dotted = PyModule_GetName(module);
    return dotted ? std::string(dotted) + "." + name : std::string();
}

// The classes below have no Python behaviour of their own to describe; their doc says why they exist.
inline PyType_Slot BIND_ONLY_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("A class of the outside library that the system's modules bind at import only to "
                                   "check its instance size and method table; only C code makes instances.")},
    {0, nullptr}};
inline PyType_Slot ROOMY_SUBCLASS_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("The outside library's subclass of the base class: it only makes room for fields "
                                   "of the library that nothing here uses, and behaves as its base.")},
    {0, nullptr}};

// Readies the class `name` of `module` (`size` bytes an instance, deriving from `base` when given) and
// publishes the no-op table when `with_table`. Returns a new reference, or NULL with an error set.
inline PyTypeObject *ready_class(PyObject *module, const char *name, Py_ssize_t size, unsigned int flags,
                                 PyType_Slot *slots, PyTypeObject *base = nullptr, bool with_table = true) {
    std::string full = qualified(module, name);
    if (full.empty()) return nullptr;
    PyType_Spec spec{full.c_str(), static_cast<int>(size), 0, flags, slots};
    PyTypeObject *type = kit::ready_type(module, &spec, reinterpret_cast<PyObject *>(base));
    if (type && with_table && kit::set_vtable(type, NO_OP_TABLE) < 0) Py_CLEAR(type);
    return type;
}

// Readies `name`, a subclass of `base` that only makes room (`size` bytes an instance) for the library's
// additions, which nothing here uses. Garbage collection, when the base has it, comes with the base.
inline PyTypeObject *ready_roomy_subclass(PyObject *module, const char *name, Py_ssize_t size, PyTypeObject *base) {
    return ready_class(module, name, size, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, ROOMY_SUBCLASS_SLOTS, base);
}

// Readies a class whose instances only C code makes (Python cannot call it), `size` bytes each, publishing
// the no-op table when `with_table`. Returns a new reference, or NULL with an error set.
inline PyTypeObject *ready_bind_only(PyObject *module, const char *name, Py_ssize_t size, bool with_table) {
    return ready_class(module, name, size, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, BIND_ONLY_SLOTS,
                       nullptr, with_table);
}

// One bind-only class of a module.
struct bind_only {
    const char *name;
    Py_ssize_t size;
    bool with_table;
};

// Readies the classes in order; returns 0, or -1 at the first failure with its error set.
inline int ready_bind_only(PyObject *module, std::initializer_list<bind_only> classes) {
    for (const bind_only &c : classes) {
        PyTypeObject *type = ready_bind_only(module, c.name, c.size, c.with_table);
        if (!type) return -1;
        Py_DECREF(type);  // the module attribute keeps it
    }
    return 0;
}

// Sets the module attribute `name` to an int holding `address` (0 for NULL).
inline int set_address(PyObject *module, const char *name, const void *address) {
    kit::ref value = kit::ref::steal(PyLong_FromVoidPtr(const_cast<void *>(address)));
    return value ? PyObject_SetAttrString(module, name, value.get()) : -1;
}

// A Python object a module publishes twice: at C level (the address of the variable holding it) and as
// module attribute of the same name.
struct object_export {
    const char *name;
    PyObject **variable;
};

// Publishes the variables in order under the capsule type `ctype`, each holding None until `set_object`
// gives it its value; importers that bind in between see the value later, as they hold the variable.
inline int export_objects(PyObject *module, std::initializer_list<object_export> objects, const char *ctype) {
    for (const object_export &o : objects) {
        *o.variable = Py_NewRef(Py_None);
        if (kit::export_variable(module, o.name, o.variable, ctype) < 0) return -1;
    }
    return 0;
}

// Stores `value` (a new reference; NULL means its creation failed) in the variable and as attribute.
// Returns 0, or -1 with an error set.
inline int set_object(PyObject *module, const object_export &o, PyObject *value) {
    if (!value) return -1;
    Py_SETREF(*o.variable, value);
    return PyObject_SetAttrString(module, o.name, value);
}

}  // namespace standin
