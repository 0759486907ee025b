// Test-only module that binds the exporter's classes, variables and functions through the binding kit;
// `bind_case` runs one deliberately wrong binding so that each error text can be seen.
#include <cstdlib>
#include <cstring>

#include "kit/kit.h"

namespace {

constexpr const char *EXPORTER = "kitprobe_exporter";

// Calls go through this struct by slot position, so its layout and the signature of the slot have
// to agree with the table that the import fills in.
struct widget_vtable {
    long (*twice)(PyObject *self, long value);
};

// Filled in by `bindings`. The functions below dereference these without a null check, so they may
// only run once `bindings` has succeeded.
PyTypeObject *WIDGET;
widget_vtable *WIDGET_VTABLE;
PyTypeObject *PLAIN;
int *COUNTER;
size_t *BOOK_SIZE;
int (*ADD)(int, int);

// Returns 0, or -1 with the binding's error set.
int bind_named_case(const char *which) {
    // Local targets keep a trial binding from overwriting the module's working pointers.
    PyTypeObject *type = nullptr;
    void *table = nullptr;
    int *var = nullptr;
    int (*fn)(int, int) = nullptr;
    int rc = 0;
    if (!std::strcmp(which, "missing_class")) {
        type = kit::import_type(EXPORTER, "Gadget", 32);
    } else if (!std::strcmp(which, "not_a_type")) {
        type = kit::import_type(EXPORTER, "NOT_A_TYPE", 32);
    } else if (!std::strcmp(which, "smaller")) {
        // `bindings` imports the same class with 32, so 40 here and 24 in the next case miss that
        // size by 8 on either side.
        type = kit::import_type(EXPORTER, "Widget", 40);
    } else if (!std::strcmp(which, "larger")) {
        type = kit::import_type(EXPORTER, "Widget", 24);
    } else if (!std::strcmp(which, "no_vtable")) {
        // Name and size match the import of `Plain` in `bindings`; only the request for a table
        // differs.
        type = kit::import_type(EXPORTER, "Plain", 32, &table);
    } else if (!std::strcmp(which, "bad_vtable")) {
        type = kit::import_type(EXPORTER, "BadTable", 32, &table);
    } else if (!std::strcmp(which, "missing_variable")) {
        rc = kit::import_variable(EXPORTER, "NOPE", &var, "int");
    } else if (!std::strcmp(which, "wrong_variable_type")) {
        rc = kit::import_variable(EXPORTER, "COUNTER", &var, "long");
    } else if (!std::strcmp(which, "missing_function")) {
        rc = kit::import_function(EXPORTER, "sub", &fn, "int (int, int)");
    } else if (!std::strcmp(which, "wrong_signature")) {
        rc = kit::import_function(EXPORTER, "add", &fn, "long (int, int)");
    } else if (!std::strcmp(which, "missing_module")) {
        rc = kit::import_variable("kitprobe_nowhere", "X", &var, "int");
    } else {
        PyErr_Format(PyExc_ValueError, "unknown case %s", which);
        return -1;
    }
    // A non-null type means the import went through. Nothing here keeps it, so the reference is
    // dropped.
    if (type) {
        Py_DECREF(type);
        return 0;
    }
    // The class cases never touch `rc`. For `missing_class`, `type` is null and `rc` is still 0,
    // so only the pending Python error turns the result into -1.
    return rc < 0 || PyErr_Occurred() ? -1 : 0;
}

PyObject *bind_case(PyObject *, PyObject *arg) {
    // The text belongs to `arg` and must not be freed. A non-string argument gives null with the
    // exception already set.
    const char *which = PyUnicode_AsUTF8(arg);
    if (!which || bind_named_case(which) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *read_counter(PyObject *, PyObject *) { return PyLong_FromLong(*COUNTER); }
PyObject *read_book_size(PyObject *, PyObject *) { return PyLong_FromSize_t(*BOOK_SIZE); }
// Exposes the pointer itself, so a test can compare storage and not just values.
PyObject *counter_address(PyObject *, PyObject *) { return PyLong_FromVoidPtr(COUNTER); }
PyObject *call_add(PyObject *, PyObject *args) {
    int a, b;
    if (!PyArg_ParseTuple(args, "ii", &a, &b)) return nullptr;
    return PyLong_FromLong(ADD(a, b));
}
PyObject *twice(PyObject *, PyObject *args) {
    PyObject *obj;
    long v;
    // `O!` rejects objects that are not `WIDGET` instances before the table function sees them.
    // `obj` is a borrowed reference.
    if (!PyArg_ParseTuple(args, "O!l", WIDGET, &obj, &v)) return nullptr;
    return PyLong_FromLong(WIDGET_VTABLE->twice(obj, v));
}

// Needs static storage, because the function objects created from it keep pointing at their
// entries.
PyMethodDef module_functions[] = {
    {"bind_case", bind_case, METH_O, nullptr},
    {"read_counter", read_counter, METH_NOARGS, nullptr},
    {"read_book_size", read_book_size, METH_NOARGS, nullptr},
    {"counter_address", counter_address, METH_NOARGS, nullptr},
    {"call_add", call_add, METH_VARARGS, nullptr},
    {"twice", twice, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Stops at the first failed import, leaving its error set.
int bindings(PyObject *) {
    if (!(WIDGET = kit::import_type(EXPORTER, "Widget", 32, &WIDGET_VTABLE))) return -1;
    if (!(PLAIN = kit::import_type(EXPORTER, "Plain", 32))) return -1;
    if (kit::import_variable(EXPORTER, "COUNTER", &COUNTER, "int") < 0) return -1;
    if (kit::import_variable(EXPORTER, "BOOK_SIZE", &BOOK_SIZE, "size_t") < 0) return -1;
    if (kit::import_function(EXPORTER, "add", &ADD, "int (int, int)") < 0) return -1;
    // Lets a test see a wrong binding fail the import itself.
    if (const char *which = std::getenv("KITPROBE_IMPORTER_CASE")) return bind_named_case(which);
    return 0;
}

int code(PyObject *m) { return PyModule_AddFunctions(m, module_functions); }

}  // namespace

KIT_MODULE(kitprobe_importer, nullptr, nullptr, bindings, code)
