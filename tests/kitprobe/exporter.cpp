// Test-only module that exports through the binding kit, so that every binding path can be made to happen.
#include <cstdlib>

#include "kit/kit.h"

namespace {

// Table of C function pointers, reached through the `vtab` field of an instance instead of a
// Python attribute lookup.
struct widget_vtable {
    long (*twice)(PyObject *self, long value);
};

struct widget {
    PyObject_HEAD
    widget_vtable *vtab;
    long value;
};
// With a 16-byte object header, the 8-byte table pointer and `value` padded to 8 bytes give 16 + 8
// + 8 = 32. A change of layout stops the build here.
static_assert(sizeof(widget) == 32);

long widget_twice(PyObject *, long value) { return 2 * value; }
widget_vtable WIDGET_VTABLE{widget_twice};

// Doubles as the base implementation that `dispatch_describe` compares against, so the method
// table and that function must name this same function.
PyObject *widget_describe(PyObject *, PyObject *) { return PyUnicode_FromString("base"); }

PyMethodDef widget_methods[] = {
    {"describe", widget_describe, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot widget_slots[] = {{Py_tp_methods, widget_methods}, {0, nullptr}};
// The BASETYPE flag allows subclasses, which is what makes overriding `describe` possible. The
// other two specs lack it, so Python code can't derive from them.
PyType_Spec widget_spec{"kitprobe_exporter.Widget", sizeof(widget), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        widget_slots};

struct plain {
    PyObject_HEAD
    double a, b;
};
PyType_Slot plain_slots[] = {{0, nullptr}};
PyType_Spec plain_spec{"kitprobe_exporter.Plain", sizeof(plain), 0, Py_TPFLAGS_DEFAULT, plain_slots};
PyType_Spec bad_table_spec{"kitprobe_exporter.BadTable", sizeof(plain), 0, Py_TPFLAGS_DEFAULT, plain_slots};

// Null until `classes` fills it. The reference is kept, as `dispatch_describe` needs the type on
// every call.
PyTypeObject *WIDGET;

int COUNTER = 7;
size_t BOOK_SIZE = 10;
int add(int a, int b) { return a + b; }

// ---- probes of the kit's parsing and conversions, called from the tests ----

kit::signature probe_sig{"probe", kit::param{"a", false, true}, kit::param{"b"}, kit::param{"c", true, true},
                         kit::param{"d", true}};

// `a` and `c` are required, `c` and `d` keyword-only. A call `probe(1, c=3)` gives (1, None, 3,
// None).
PyObject *probe(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *out[4];
    if (kit::parse(probe_sig, args, nargs, kwnames, out) < 0) return nullptr;
    // Omitted optional arguments come back null, and PyTuple_Pack can't take null items.
    for (PyObject *&o : out)
        if (!o) o = Py_None;
    return PyTuple_Pack(4, out[0], out[1], out[2], out[3]);
}

kit::signature record_sig{"Record", kit::param{"ticker", true, true}, kit::param{"price", true}};

// Keyword-only with unknown keywords collected, as the record constructors take them.
PyObject *record_probe(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *out[2];
    PyObject *extra = nullptr;
    if (kit::parse(record_sig, args, nargs, kwnames, out, &extra) < 0) {
        // The dict of unknown keywords may already exist when parsing fails, so it is released on
        // this path too.
        Py_XDECREF(extra);
        return nullptr;
    }
    // One owner covers both cases, the collected dict or a new empty one, so the third result is a
    // dict even without unknown keywords.
    kit::ref extras = kit::ref::steal(extra ? extra : PyDict_New());
    if (!extras) return nullptr;
    // `ticker` is required and needs no null check, while `price` may be missing. For `ticker="A",
    // venue=1` the result is ("A", None, {"venue": 1}).
    return Py_BuildValue("(OOO)", out[0], out[1] ? out[1] : Py_None, extras.get());
}

kit::signature tp_sig{"tuple_probe", kit::param{"x", false, true}, kit::param{"y", false, true}};

PyObject *tuple_probe(PyObject *, PyObject *args, PyObject *kwargs) {
    kit::parsed<2> out;
    if (kit::parse(tp_sig, args, kwargs, out) < 0) return nullptr;
    return PyTuple_Pack(2, out[0], out[1]);
}

// `T` alone sets the width and signedness of the result; `ctype` is only text handed to
// `as_integer`, which is why `to_int32` can pass another type name.
template <typename T>
PyObject *convert(PyObject *obj, const char *ctype) {
    T value{};
    if (kit::as_integer(obj, &value, ctype) < 0) return nullptr;
    // A size_t of 2^64 - 1 would come out as -1 through the signed call.
    if constexpr (std::is_unsigned_v<T>)
        return PyLong_FromUnsignedLongLong(value);
    else
        return PyLong_FromLongLong(value);
}

PyObject *to_size_t(PyObject *, PyObject *o) { return convert<size_t>(o, "size_t"); }
PyObject *to_uint32(PyObject *, PyObject *o) { return convert<uint32_t>(o, "uint32_t"); }
PyObject *to_int32(PyObject *, PyObject *o) { return convert<int32_t>(o, "md_data_type"); }

PyObject *check_str(PyObject *, PyObject *o) {
    if (kit::check_arg_type(o, &PyUnicode_Type, "value", true, true) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *mangled(PyObject *, PyObject *args) {
    // Both pointers borrow from the strings in `args` and stay valid only while those live.
    const char *path, *name;
    int object = 0;
    if (!PyArg_ParseTuple(args, "ss|p", &path, &name, &object)) return nullptr;
    return PyUnicode_FromString(object ? kit::mangled_object(path, name) : kit::mangled_type(path, name));
}

// Runs the exec step on a module object other than the one it initialised.
PyObject *run_exec_step(PyObject *, PyObject *module) {
    if (kit::exec_module(module) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *counter_address(PyObject *, PyObject *) { return PyLong_FromVoidPtr(&COUNTER); }

// Calls `describe` through the override dispatch, as a C-level table entry asked to dispatch would.
PyObject *dispatch_describe(PyObject *, PyObject *obj) {
    static kit::name describe{"describe"};
    if (!PyObject_TypeCheck(obj, WIDGET)) return PyErr_Format(PyExc_TypeError, "not a Widget");
    // Passing the base function lets an inherited `describe` be told apart from an overriding one.
    PyObject *override = kit::find_override(obj, WIDGET, describe.get(), widget_describe);
    if (override) {
        kit::ref bound = kit::ref::steal(override);
        return PyObject_CallNoArgs(bound.get());
    }
    // A null override means either no override or a failed lookup; only the pending exception
    // separates them.
    if (PyErr_Occurred()) return nullptr;
    return widget_describe(obj, nullptr);
}

// Each flag set must match its function's real signature, because the casts through `void (*)()`
// hide a mismatch from the compiler.
PyMethodDef module_functions[] = {
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"record_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_probe)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"tuple_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tuple_probe)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"to_size_t", to_size_t, METH_O, nullptr},
    {"to_uint32", to_uint32, METH_O, nullptr},
    {"to_int32", to_int32, METH_O, nullptr},
    {"check_str", check_str, METH_O, nullptr},
    {"mangled", mangled, METH_VARARGS, nullptr},
    {"run_exec_step", run_exec_step, METH_O, nullptr},
    {"counter_address", counter_address, METH_NOARGS, nullptr},
    {"dispatch_describe", dispatch_describe, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exports(PyObject *m) {
    if (kit::export_variable(m, "COUNTER", &COUNTER, "int") < 0) return -1;
    if (kit::export_variable(m, "BOOK_SIZE", &BOOK_SIZE, "size_t") < 0) return -1;
    return kit::export_function(m, "add", add, "int (int, int)");
}

int classes(PyObject *m) {
    WIDGET = kit::ready_type(m, &widget_spec);
    // The null test comes first, as the two later calls use the type.
    if (!WIDGET || kit::set_vtable(WIDGET, &WIDGET_VTABLE) < 0 || kit::refuse_pickling(WIDGET) < 0) return -1;
    kit::ref plain_type = kit::ref::steal(reinterpret_cast<PyObject *>(kit::ready_type(m, &plain_spec)));
    if (!plain_type) return -1;
    // A table attribute that holds no method table.
    PyTypeObject *bad = kit::ready_type(m, &bad_table_spec);
    if (!bad) return -1;
    // The capsule needs a non-null pointer, and any would do. Its name is what makes a lookup
    // under another name fail.
    kit::ref not_capsule = kit::ref::steal(PyCapsule_New(&COUNTER, "other name", nullptr));
    int rc = not_capsule ? PyDict_SetItemString(bad->tp_dict, "__pyx_vtable__", not_capsule.get()) : -1;
    // Released only after the write to its `tp_dict`, and on both outcomes of that write.
    Py_DECREF(bad);
    return rc;
}

int code(PyObject *m) {
    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
    if (PyModule_AddIntConstant(m, "NOT_A_TYPE", 5) < 0) return -1;
    // Lets a test see the failure path of start-up: the traceback entry and the dropped module.
    if (std::getenv("KITPROBE_EXPORTER_FAIL")) {
        // A step reports failure by returning -1 with an exception set. By now the functions and
        // the constant are already on the module.
        PyErr_SetString(PyExc_RuntimeError, "exporter asked to fail");
        return -1;
    }
    return 0;
}

}  // namespace

KIT_MODULE(kitprobe_exporter, exports, classes, nullptr, code)
