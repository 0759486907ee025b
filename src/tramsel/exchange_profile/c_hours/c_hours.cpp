// A trading-hours profile of c_tradehours, importable under a module name of its own. This one source is
// built once per profile: the build names the module (TRAMSEL_MODULE_NAME, TRAMSEL_MODULE_LEAF) and the
// profile it publishes (TRAMSEL_PROFILE_NAME); nothing else differs between the builds.
#include "interfaces/bindings.h"
#include "interfaces/tradehours.h"

#if !defined(TRAMSEL_MODULE_LEAF) || !defined(TRAMSEL_PROFILE_NAME)
#error "the build names the module and the profile it publishes"
#endif

namespace hours {
namespace {

constexpr const char *TRADEHOURS_LEAF = "c_tradehours";

// Interned once: the profile name is both the attribute read and the one written.
kit::name PROFILE_NAME{TRAMSEL_PROFILE_NAME};
kit::name TRADEHOURS_DOTTED{tradehours::MODULE};
kit::name TRADEHOURS_RELATIVE{TRADEHOURS_LEAF};

// Code run with this module's dict as its globals finds the builtins there.
int set_builtins(PyObject *m) {
    PyObject *builtins = PyEval_GetBuiltins();
    if (!builtins) return -1;
    return PyDict_SetItemString(PyModule_GetDict(m), "__builtins__", builtins);
}

int bind(PyObject *m) {
    if (set_builtins(m) < 0) return -1;
    if (bindings::builtin_type() < 0 || tradehours::datetime_classes() < 0 || tradehours::session_classes() < 0)
        return -1;
    // Bound for the check alone: a c_tradehours without all three is not the one this module was built for,
    // even when only the other build's profile is missing.
    return tradehours::profile_variables();
}

// The profile object named PROFILE_NAME in `module`. Returns a new reference; NULL with no error set when
// the attribute is absent, NULL with the error set on any other failure.
PyObject *profile_attribute(PyObject *module) {
    PyObject *value = PyObject_GetAttr(module, PROFILE_NAME.get());
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}

// `from .c_tradehours import <profile>`: the module already in the module table when it has the name,
// else the import machinery at level 1 from this module's package; a name the module lacks may still be a
// submodule registered under the module's name. Returns a new reference, or NULL with ImportError
// "cannot import name <profile>" (or the import's own error) set.
PyObject *import_profile(PyObject *m) {
    PyObject *name = PROFILE_NAME.get();
    if (!name || !TRADEHOURS_DOTTED.get() || !TRADEHOURS_RELATIVE.get()) return nullptr;

    PyObject *known = PyDict_GetItemWithError(PyImport_GetModuleDict(), TRADEHOURS_DOTTED.get());
    if (known) {
        PyObject *value = profile_attribute(known);
        if (value || PyErr_Occurred()) return value;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }

    kit::ref fromlist = kit::ref::steal(PyTuple_Pack(1, name));
    if (!fromlist) return nullptr;
    kit::ref module = kit::ref::steal(PyImport_ImportModuleLevelObject(
        TRADEHOURS_RELATIVE.get(), PyModule_GetDict(m), nullptr, fromlist.get(), 1));
    if (!module) return nullptr;
    PyObject *value = profile_attribute(module.get());
    if (value || PyErr_Occurred()) return value;

    kit::ref module_name = kit::ref::steal(PyObject_GetAttrString(module.get(), "__name__"));
    if (module_name && PyUnicode_Check(module_name.get())) {
        kit::ref full = kit::ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full) return nullptr;
        PyObject *submodule = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
        if (submodule) return Py_NewRef(submodule);
        if (PyErr_Occurred()) return nullptr;
    } else if (!module_name) {
        PyErr_Clear();  // a module without a usable name has no submodule to fall back on
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

int code(PyObject *m) {
    kit::ref profile = kit::ref::steal(import_profile(m));
    if (!profile || PyDict_SetItem(PyModule_GetDict(m), PROFILE_NAME.get(), profile.get()) < 0) return -1;
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace
}  // namespace hours

// The entry point's name comes from the build; one more expansion turns the definition into its token.
#define HOURS_MODULE(leaf) KIT_MODULE(leaf, nullptr, nullptr, hours::bind, hours::code)
HOURS_MODULE(TRAMSEL_MODULE_LEAF)
