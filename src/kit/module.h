// Module start-up and binding at import: multi-phase definition, C-level exports and imports through
// `__pyx_capi__`, class import with the instance-size check, method tables through `__pyx_vtable__`,
// pickling hooks, fork hooks and the mangled capsule names.
#pragma once

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <frameobject.h>

#include "kit/args.h"

namespace kit {

// ---- mangled names ----

namespace detail {
// Strings handed to capsules must outlive them: they are kept for the life of the process.
inline const char *keep(std::string text) {
    static std::deque<std::string> kept;
    return kept.emplace_back(std::move(text)).c_str();
}

inline std::string mangle_path(std::string_view dotted) {
    std::string out;
    while (!dotted.empty()) {
        size_t dot = dotted.find('.');
        std::string_view part = dotted.substr(0, dot);
        if (!out.empty()) out += '_';
        out += std::to_string(part.size());
        out += part;
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return out;
}
}  // namespace detail

// "__pyx_t_" + length-prefixed components of the module path + "_" + type name.
inline const char *mangled_type(std::string_view dotted_module, std::string_view type) {
    return detail::keep("__pyx_t_" + detail::mangle_path(dotted_module) + "_" + std::string(type));
}

// "struct __pyx_obj_" + length-prefixed components of the module path + "_" + class name + " *".
inline const char *mangled_object(std::string_view dotted_module, std::string_view cls) {
    return detail::keep("struct __pyx_obj_" + detail::mangle_path(dotted_module) + "_" + std::string(cls) + " *");
}

// ---- C-level exports ----

namespace detail {
// Borrowed `__pyx_capi__` dict of the module, created and set as attribute when absent.
inline PyObject *capi_dict(PyObject *module) {
    PyObject *dict = PyDict_GetItemString(PyModule_GetDict(module), "__pyx_capi__");
    if (dict) return dict;
    ref fresh = ref::steal(PyDict_New());
    if (!fresh || PyModule_AddObjectRef(module, "__pyx_capi__", fresh.get()) < 0) return nullptr;
    return fresh.get();  // the module keeps it alive
}

inline int export_pointer(PyObject *module, const char *name, void *pointer, const char *signature) {
    PyObject *dict = capi_dict(module);
    if (!dict) return -1;
    ref capsule = ref::steal(PyCapsule_New(pointer, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(dict, name, capsule.get());
}
}  // namespace detail

// Publishes the address of a C-level variable under `name`, its capsule named by the C type string.
template <typename T>
int export_variable(PyObject *module, const char *name, T *address, const char *ctype) {
    return detail::export_pointer(module, name, const_cast<void *>(static_cast<const void *>(address)), ctype);
}

// Publishes a C-level function under `name`, its capsule named by the signature string.
template <typename R, typename... A>
int export_function(PyObject *module, const char *name, R (*fn)(A...), const char *signature) {
    return detail::export_pointer(module, name, reinterpret_cast<void *>(fn), signature);
}

// ---- C-level imports ----

namespace detail {
// The pointer held by `module_name`.__pyx_capi__[name], checked against `signature`; NULL with
// ImportError (missing) or TypeError (other signature) set.
inline void *import_pointer(const char *module_name, const char *name, const char *kind, const char *signature) {
    ref module = ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    ref dict = ref::steal(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    if (!dict) return nullptr;
    PyObject *capsule = PyDict_Check(dict.get()) ? PyDict_GetItemString(dict.get(), name) : nullptr;
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, kind, name);
        return nullptr;
    }
    const char *found = PyCapsule_GetName(capsule);
    if (!found || std::strcmp(found, signature) != 0) {
        if (PyErr_Occurred()) return nullptr;
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                     module_name, name, signature, found ? found : "");
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule, found);
}
}  // namespace detail

// Binds `*out` to the exporter's variable itself, so every later read sees its current value.
template <typename T>
int import_variable(const char *module_name, const char *name, T **out, const char *ctype) {
    void *address = detail::import_pointer(module_name, name, "variable", ctype);
    if (!address) return -1;
    *out = static_cast<T *>(address);
    return 0;
}

template <typename R, typename... A>
int import_function(const char *module_name, const char *name, R (**out)(A...), const char *signature) {
    void *pointer = detail::import_pointer(module_name, name, "function", signature);
    if (!pointer) return -1;
    *out = reinterpret_cast<R (*)(A...)>(pointer);
    return 0;
}

// ---- classes and method tables ----

// Imports `module_name`.`class_name` and checks that it is a type whose instance size is `size`:
// smaller raises ValueError, larger only warns. Returns a new reference, or NULL with an error set.
inline PyTypeObject *import_type(const char *module_name, const char *class_name, Py_ssize_t size) {
    ref module = ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    ref obj = ref::steal(PyObject_GetAttrString(module.get(), class_name));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
        return nullptr;
    }
    Py_ssize_t actual = reinterpret_cast<PyTypeObject *>(obj.get())->tp_basicsize;
    if (actual != size) {
        char text[800];
        PyOS_snprintf(text, sizeof text,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                      "got %zd from PyObject",
                      module_name, class_name, size, actual);
        if (actual < size) {
            PyErr_SetString(PyExc_ValueError, text);
            return nullptr;
        }
        if (PyErr_WarnEx(nullptr, text, 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(obj.release());
}

// One class to bind at import: where it lives, the instance size the module was built against, and where
// to keep the class and (when `vtable` is non-NULL) its method table.
struct class_binding {
    const char *module;
    const char *name;
    Py_ssize_t size;
    PyTypeObject **type;
    void *vtable = nullptr;  // T ** for the table type T
};

// One C-level variable to bind: `*out` becomes the exporter's variable. `ctype` names its C type.
struct variable_binding {
    const char *module;
    const char *name;
    const char *ctype;
    void *out;  // T ** for the variable type T
};

// Stores a class's C-level method table as the capsule in its `__pyx_vtable__` attribute.
inline int set_vtable(PyTypeObject *type, void *table) {
    ref capsule = ref::steal(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule) return -1;
    if (PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// The method table a class publishes: KeyError when it has none, RuntimeError for an empty capsule.
template <typename T>
int get_vtable(PyTypeObject *type, T **out) {
    ref key = ref::steal(PyUnicode_FromString("__pyx_vtable__"));
    if (!key) return -1;
    PyObject *capsule = PyDict_GetItemWithError(type->tp_dict, key.get());
    if (!capsule) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return -1;
    }
    void *table = PyCapsule_IsValid(capsule, nullptr) ? PyCapsule_GetPointer(capsule, nullptr) : nullptr;
    if (!table) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
        return -1;
    }
    *out = static_cast<T *>(table);
    return 0;
}

// Class import plus its method table in one step.
template <typename T>
PyTypeObject *import_type(const char *module_name, const char *class_name, Py_ssize_t size, T **vtable) {
    PyTypeObject *type = import_type(module_name, class_name, size);
    if (type && get_vtable(type, vtable) < 0) Py_CLEAR(type);
    return type;
}

// Binds the classes in order; the first failure stops and leaves its error set.
inline int bind_classes(std::initializer_list<class_binding> classes) {
    for (const class_binding &c : classes) {
        void *table = nullptr;
        PyTypeObject *type = c.vtable ? import_type(c.module, c.name, c.size, &table)
                                      : import_type(c.module, c.name, c.size);
        if (!type) return -1;
        if (c.vtable) *static_cast<void **>(c.vtable) = table;
        if (c.type) {
            Py_XSETREF(*c.type, type);
        } else {
            Py_DECREF(type);
        }
    }
    return 0;
}

// Binds the variables in order; the first failure stops and leaves its error set.
inline int bind_variables(std::initializer_list<variable_binding> variables) {
    for (const variable_binding &v : variables)
        if (import_variable(v.module, v.name, static_cast<void **>(v.out), v.ctype) < 0) return -1;
    return 0;
}

// Creates a class from `spec` with the given bases (NULL: object) and sets it as module attribute under
// its short name. Returns a new reference or NULL.
inline PyTypeObject *ready_type(PyObject *module, PyType_Spec *spec, PyObject *bases = nullptr) {
    ref type = ref::steal(PyType_FromModuleAndSpec(module, spec, bases));
    if (!type) return nullptr;
    const char *dot = std::strrchr(spec->name, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : spec->name, type.get()) < 0) return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

// ---- process hooks ----

// os.register_at_fork with the hooks given (METH_NOARGS definitions, each bound to `self`; NULL leaves that
// moment out). The definitions must outlive the process. Returns 0, or -1 with the error set.
inline int register_at_fork(PyObject *self, PyMethodDef *before, PyMethodDef *after_in_parent,
                            PyMethodDef *after_in_child) {
    ref os = ref::steal(PyImport_ImportModule("os"));
    ref reg = os ? ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : ref();
    ref kwargs = reg ? ref::steal(PyDict_New()) : ref();
    if (!kwargs) return -1;
    const std::pair<const char *, PyMethodDef *> hooks[] = {
        {"before", before}, {"after_in_parent", after_in_parent}, {"after_in_child", after_in_child}};
    for (const auto &[key, def] : hooks) {
        if (!def) continue;
        ref hook = ref::steal(PyCFunction_New(def, self));
        if (!hook || PyDict_SetItemString(kwargs.get(), key, hook.get()) < 0) return -1;
    }
    ref no_args = ref::steal(PyTuple_New(0));
    ref done = no_args ? ref::steal(PyObject_Call(reg.get(), no_args.get(), kwargs.get())) : ref();
    return done ? 0 : -1;
}

// ---- pickling ----

inline PyObject *refuse_reduce(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

// When the class has no __getstate__ of its own and inherits both __reduce_ex__ and __reduce__ from
// object, `reduce` becomes its __reduce__ and `setstate` its __setstate__.
inline int install_pickling(PyTypeObject *type, PyCFunction reduce, PyCFunction setstate) {
    static PyMethodDef reduce_def{"__reduce__", nullptr, METH_NOARGS, nullptr};
    static PyMethodDef setstate_def{"__setstate__", nullptr, METH_O, nullptr};
    auto inherited_from_object = [type](const char *attr) -> int {
        ref mine = ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), attr));
        ref base = ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), attr));
        if (!mine || !base) return -1;
        return mine.get() == base.get();
    };
    int failed = 0;
    do {
        int own_getstate = PyDict_GetItemString(type->tp_dict, "__getstate__") != nullptr;
        int ex = inherited_from_object("__reduce_ex__");
        int red = ex > 0 ? inherited_from_object("__reduce__") : ex;
        if (ex < 0 || red < 0) {
            failed = 1;
            break;
        }
        if (own_getstate || !ex || !red) return 0;
        // Each class gets its own descriptors; the static defs only name the methods.
        auto *rdef = new PyMethodDef(reduce_def);
        auto *sdef = new PyMethodDef(setstate_def);
        rdef->ml_meth = reduce;
        sdef->ml_meth = setstate;
        ref rd = ref::steal(PyDescr_NewMethod(type, rdef));
        ref sd = ref::steal(PyDescr_NewMethod(type, sdef));
        if (!rd || !sd || PyDict_SetItemString(type->tp_dict, "__reduce__", rd.get()) < 0 ||
            PyDict_SetItemString(type->tp_dict, "__setstate__", sd.get()) < 0) {
            failed = 1;
            break;
        }
        PyType_Modified(type);
    } while (false);
    if (failed && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    return failed ? -1 : 0;
}

// Installs the refusal to pickle or copy for classes whose state cannot be rebuilt.
inline int refuse_pickling(PyTypeObject *type) { return install_pickling(type, refuse_reduce, refuse_reduce); }

// ---- overridable C-level methods ----

// A METH_FASTCALL (| METH_KEYWORDS) function as the PyCFunction that a PyMethodDef holds; also what
// find_override compares an attribute's C function against.
template <typename F>
PyCFunction as_cfunction(F *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The error Python gives for `None.<attr>`: what a method that works on a container attribute raises when
// the collector has already replaced it with None.
KIT_NOINLINE inline void raise_none_attribute(const char *attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

// A Python subclass may override a method that the class also calls through its C-level table. Returns a
// new reference to the override (bound), NULL with no error when there is none, NULL with an error set on
// failure. `own` is the C implementation behind the method's PyMethodDef.
inline PyObject *find_override(PyObject *self, PyTypeObject *base, PyObject *method_name, PyCFunction own) {
    if (Py_IS_TYPE(self, base)) return nullptr;
    PyObject *found = PyObject_GetAttr(self, method_name);
    if (!found) return nullptr;
    if (PyCFunction_Check(found) && PyCFunction_GET_FUNCTION(found) == own) {
        Py_DECREF(found);
        return nullptr;
    }
    return found;
}

// The same for a method named by a kit::name, whose first use may fail to create the string.
inline PyObject *find_override(PyObject *self, PyTypeObject *base, name &method_name, PyCFunction own) {
    PyObject *text = method_name.get();
    return text ? find_override(self, base, text, own) : nullptr;
}

// ---- optional arguments of C-level calls ----

// A signed 32-bit count of the optional arguments given, then the arguments in order; a NULL record or
// a count of 0 means that every optional argument takes its default.
template <typename... A>
struct optional_args;
template <typename A>
struct optional_args<A> {
    int32_t count;
    A a0;
};
template <typename A, typename B>
struct optional_args<A, B> {
    int32_t count;
    A a0;
    B a1;
};
template <typename A, typename B, typename C>
struct optional_args<A, B, C> {
    int32_t count;
    A a0;
    B a1;
    C a2;
};

// True when the optional argument at `index` was given.
template <typename O>
inline bool given(const O *opt, int32_t index) {
    return opt && opt->count > index;
}

// ---- built-ins ----

// A new reference to the built-in `name`, or NULL with NameError "name '<name>' is not defined".
inline PyObject *builtin(const char *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *found = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!found) {
        ref text = ref::steal(PyUnicode_FromString(name));
        if (text) PyErr_Format(PyExc_NameError, "name '%U' is not defined", text.get());
        return nullptr;
    }
    return Py_NewRef(found);
}

// ---- module definition and start-up ----

// Adds a traceback entry named `funcname` to the pending exception.
inline void add_traceback(const char *funcname, const char *filename) {
    PyCodeObject *code;
    PyObject *globals;
    PyFrameObject *frame;
    {
        saved_error pending;
        code = PyCode_NewEmpty(filename, funcname, 0);
        globals = PyDict_New();
        frame = code && globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
        PyErr_Clear();
    }
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

// What a module declares: its dotted name and the steps that follow the generic ones, in this order:
// C-level exports, own classes, bindings, module code. Each returns 0, or -1 with an error set.
struct module_steps {
    int (*exports)(PyObject *module) = nullptr;
    int (*classes)(PyObject *module) = nullptr;
    int (*bindings)(PyObject *module) = nullptr;
    int (*code)(PyObject *module) = nullptr;
};

namespace detail {

struct module_state {
    const char *dotted = nullptr;
    const char *short_name = nullptr;
    module_steps steps;
    PyModuleDef def{};
    PyModuleDef_Slot slots[3]{};
    PyObject *module = nullptr;  // the first module object; kept for the life of the process
    int64_t interpreter = -1;
};

// One per extension module: every module is its own shared object, built with hidden visibility.
inline module_state this_module;

inline PyObject *create(PyObject *spec, PyModuleDef *) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (this_module.interpreter == -1) {
        this_module.interpreter = current;
    } else if (this_module.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (this_module.module) return Py_NewRef(this_module.module);
    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

inline int version_check() {
    int rt_major = static_cast<int>((Py_Version >> 24) & 0xFF), rt_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
    char text[300];
    PyOS_snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, this_module.dotted, "does not match", rt_major, rt_minor);
    return PyErr_WarnEx(nullptr, text, 1);
}

inline int register_module(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *known = PyDict_GetItemString(modules, this_module.dotted);
    if (known) return 0;
    return PyDict_SetItemString(modules, this_module.dotted, module);
}

inline int run_steps(PyObject *module) {
    const module_steps &s = this_module.steps;
    if (version_check() < 0 || register_module(module) < 0) return -1;
    for (int (*step)(PyObject *) : {s.exports, s.classes, s.bindings, s.code})
        if (step && step(module) < 0) return -1;
    return 0;
}

}  // namespace detail

// The exec step: runs the module code once per process. Given the module object it already initialised it
// succeeds at once; given any other it raises RuntimeError.
inline int exec_module(PyObject *module) {
    using detail::this_module;
    if (this_module.module) {
        if (this_module.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     this_module.short_name);
        return -1;
    }
    this_module.module = Py_NewRef(module);
    if (detail::run_steps(module) == 0) return 0;

    std::string entry = std::string("init ") + this_module.dotted;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry.c_str());
    add_traceback(entry.c_str(), this_module.dotted);
    Py_CLEAR(this_module.module);  // the half-built module is dropped
    return -1;
}

// The module object once the exec step has begun, else NULL (borrowed).
inline PyObject *current_module() { return detail::this_module.module; }

// The multi-phase definition for PyInit_<name>.
inline PyObject *define_module(const char *dotted, module_steps steps) {
    using detail::this_module;
    if (!this_module.dotted) {
        this_module.dotted = dotted;
        const char *dot = std::strrchr(dotted, '.');
        this_module.short_name = dot ? dot + 1 : dotted;
        this_module.steps = steps;
        this_module.slots[0] = {Py_mod_create, reinterpret_cast<void *>(&detail::create)};
        this_module.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(&exec_module)};
        this_module.slots[2] = {0, nullptr};
        this_module.def = {PyModuleDef_HEAD_INIT, this_module.short_name, nullptr, 0, nullptr,
                           this_module.slots, nullptr, nullptr, nullptr};
    }
    return PyModuleDef_Init(&this_module.def);
}

}  // namespace kit

// Declares the entry point of the module built from this source; its dotted name comes from the build.
#define KIT_MODULE(short_name, ...)                                                \
    PyMODINIT_FUNC PyInit_##short_name(void) {                                     \
        return kit::define_module(TRAMSEL_MODULE_NAME, kit::module_steps{__VA_ARGS__}); \
    }
