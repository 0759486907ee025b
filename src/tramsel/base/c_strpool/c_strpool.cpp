// The process-wide interned-string pools: one map on shared memory, one on the heap, published at C level
// for the record modules and wrapped for Python.
#include <cstdlib>
#include <cstring>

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

// ---- fork ----
//
// C_POOL lives in the shared pages of the process that created it. A forked child reads those pages but must
// not write them (see the runtime), so right after os.fork() the child gets a pool of its own on its own pages.
// The new pool starts with the parent's strings, taken by pointer, so that a ticker interned in the child
// is the same pointer as that of every inherited record with the same text. They are listed in the parent
// just before the fork, under the pool's lock, because the parent goes on interning while the child starts.

struct inherited_string {
    const char *str;
    size_t len;
};
inherited_string *SNAPSHOT;
size_t SNAPSHOT_COUNT;

void drop_snapshot() {
    std::free(SNAPSHOT);
    SNAPSHOT = nullptr;
    SNAPSHOT_COUNT = 0;
}

PyObject *before_fork(PyObject *, PyObject *) {
    drop_snapshot();
    istr_map *map = C_POOL;
    if (!map) Py_RETURN_NONE;
    cs_enter(&map->lock);
    // No snapshot (memory short) only costs the child pointer equality with inherited tickers.
    SNAPSHOT = static_cast<inherited_string *>(std::malloc((map->count ? map->count : 1) * sizeof(inherited_string)));
    if (SNAPSHOT)
        for (const istr_entry *e = map->head; e && SNAPSHOT_COUNT < map->count; e = e->next)
            SNAPSHOT[SNAPSHOT_COUNT++] = {e->str, e->len};
    cs_leave(&map->lock);
    Py_RETURN_NONE;
}

PyObject *after_fork_in_parent(PyObject *, PyObject *) {
    drop_snapshot();
    Py_RETURN_NONE;
}

// When no new pool can be had, the child keeps the inherited one: its writes stay in the child's own
// copy-on-write view, so the parent is safe either way.
PyObject *after_fork_in_child(PyObject *module, PyObject *) {
    istr_map *map = C_POOL ? c_istr_map_new(*bindings::MD_SHM_ALLOCATOR) : nullptr;
    if (map) {
        for (size_t i = SNAPSHOT_COUNT; i-- > 0;)  // oldest first, as the parent entered them
            c_istr_adopt(map, SNAPSHOT[i].str, SNAPSHOT[i].len);
        C_POOL = map;
        if (POOL != Py_None) reinterpret_cast<kelmor::intern_string_pool *>(POOL)->map = map;
        kit::ref address = kit::ref::steal(PyLong_FromVoidPtr(map));
        if (!address || PyObject_SetAttrString(module, "C_POOL", address.get()) < 0) PyErr_WriteUnraisable(module);
    }
    drop_snapshot();
    Py_RETURN_NONE;
}

PyMethodDef FORK_HOOKS[] = {
    {"_before_fork", before_fork, METH_NOARGS, nullptr},
    {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr},
    {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr},
};

int code(PyObject *m) {
    if (make_pool(m, *bindings::MD_SHM_ALLOCATOR, &C_POOL, &POOL, "C_POOL", "POOL") < 0) return -1;
    if (kit::register_at_fork(m, &FORK_HOOKS[0], &FORK_HOOKS[1], &FORK_HOOKS[2]) < 0) return -1;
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
