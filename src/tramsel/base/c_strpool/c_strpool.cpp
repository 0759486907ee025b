// The process-wide interned-string pools: one map on shared memory, one on the heap, published at C level
// for the record modules and wrapped for Python.
#include "interfaces/bindings.h"

namespace {

istr_map *C_INTRA_POOL;
istr_map *C_POOL;
PyObject *INTRA_POOL;
PyObject *POOL;

int exports(PyObject *m) {
    POOL = Py_NewRef(Py_None);
    INTRA_POOL = Py_NewRef(Py_None);
    const char *pool_t = kelmor::intern_string_pool_t();
    if (kit::export_variable(m, "C_INTRA_POOL", &C_INTRA_POOL, kelmor::ISTR_MAP_T) < 0) return -1;
    if (kit::export_variable(m, "C_POOL", &C_POOL, kelmor::ISTR_MAP_T) < 0) return -1;
    if (kit::export_variable(m, "INTRA_POOL", &INTRA_POOL, pool_t) < 0) return -1;
    return kit::export_variable(m, "POOL", &POOL, pool_t);
}

int bind(PyObject *) {
    if (bindings::env_class() < 0 || bindings::allocator_classes() < 0 || bindings::intern_string_classes() < 0 ||
        bindings::builtin_type() < 0 || bindings::twoface_classes() < 0 || bindings::md_config_class() < 0)
        return -1;
    return bindings::allocator_variables() < 0 || bindings::kelmor_pool_variables() < 0 ||
                   bindings::md_memproto_variables() < 0
               ? -1
               : 0;
}

// Creates one pool on the template the variable points to now. A map that cannot be created is not an
// error: the pool stays NULL (attribute 0) and the wrapper is built over NULL.
int make_pool(PyObject *m, allocator_protocol *protocol, istr_map **map, PyObject **wrapper, const char *map_name,
              const char *wrapper_name) {
    *map = c_istr_map_new(protocol);
    kit::ref address = kit::ref::steal(PyLong_FromVoidPtr(*map));
    if (!address || PyModule_AddObjectRef(m, map_name, address.get()) < 0) return -1;
    kelmor::pool_options lock_on_intern{1, 1};
    PyObject *made = bindings::INTERN_STRING_POOL_VTABLE->c_from_map(*map, &lock_on_intern);
    if (!made) return -1;
    Py_SETREF(*wrapper, made);
    return PyModule_AddObjectRef(m, wrapper_name, made);
}

int code(PyObject *m) {
    if (make_pool(m, *bindings::MD_SHM_ALLOCATOR, &C_POOL, &POOL, "C_POOL", "POOL") < 0) return -1;
    if (make_pool(m, *bindings::MD_HEAP_ALLOCATOR, &C_INTRA_POOL, &INTRA_POOL, "C_INTRA_POOL", "INTRA_POOL") < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "InternString", reinterpret_cast<PyObject *>(bindings::INTERN_STRING_TYPE)) < 0 ||
        PyModule_AddObjectRef(m, "InternStringPool", reinterpret_cast<PyObject *>(bindings::INTERN_STRING_POOL_TYPE)) < 0)
        return -1;
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace

KIT_MODULE(c_strpool, exports, nullptr, bind, code)
