// kelmor.intern_string.c_strpool: InternStringPool, the Python face of one interned-string map, and the
// library's own two pools; InternString and IstrTestToolkit are bound by the system for their sizes only.
#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

using kelmor::intern_string_pool;

static_assert(sizeof(standin::tabled_object<kelmor::INTERN_STRING_SIZE>) == kelmor::INTERN_STRING_SIZE);
static_assert(sizeof(intern_string_pool) == kelmor::INTERN_STRING_POOL_SIZE);
static_assert(sizeof(standin::tabled_object<kelmor::ISTR_TEST_TOOLKIT_SIZE>) == kelmor::ISTR_TEST_TOOLKIT_SIZE);

PyTypeObject *POOL_TYPE;
allocator_protocol **AP_HEAP_ALLOCATOR;
allocator_protocol **AP_SHM_ALLOCATOR;

istr_map *C_INTRA_POOL;
istr_map *C_POOL;
PyObject *INTRA_POOL;
PyObject *POOL;
const standin::object_export INTRA_POOL_EXPORT{"INTRA_POOL", &INTRA_POOL};
const standin::object_export POOL_EXPORT{"POOL", &POOL};

intern_string_pool *as_pool(PyObject *self) { return reinterpret_cast<intern_string_pool *>(self); }

PyObject *from_map(istr_map *map, kelmor::pool_options *opt);
kelmor::intern_string_pool_vtable TABLE{from_map};

// Table entry 0: a new pool over `map` (NULL allowed: such a pool interns nothing). The optional argument
// says whether interning takes the map's lock; without it, it does not.
PyObject *from_map(istr_map *map, kelmor::pool_options *opt) {
    PyObject *self = POOL_TYPE->tp_alloc(POOL_TYPE, 0);
    if (!self) return nullptr;
    as_pool(self)->vtab = &TABLE;
    as_pool(self)->map = map;
    as_pool(self)->lock_on_intern = kit::given(opt, 0) ? opt->a0 : 0;
    return self;
}

kit::signature intern_sig{"intern", kit::param{"text", false, true}};

// intern(text: str) -> int: the address of the map's copy of `text` (UTF-8, NUL-terminated), the same for
// every equal text. MemoryError when the copy cannot be made or the pool has no map.
PyObject *pool_intern(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *text[1];
    if (kit::parse(intern_sig, args, nargs, kwnames, text) < 0 ||
        kit::check_arg_type(text[0], &PyUnicode_Type, "text", false, true) < 0)
        return nullptr;
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text[0], &size);
    if (!utf8) return nullptr;
    istr_map *map = as_pool(self)->map;
    const bool locked = map && as_pool(self)->lock_on_intern;
    if (locked) cs_enter(&map->lock);
    const char *copy = c_istr_intern(map, utf8, static_cast<size_t>(size));
    if (locked) cs_leave(&map->lock);
    return copy ? PyLong_FromVoidPtr(const_cast<char *>(copy)) : PyErr_NoMemory();
}

PyObject *get_address(PyObject *self, void *) { return PyLong_FromVoidPtr(as_pool(self)->map); }
PyObject *get_lock_on_intern(PyObject *self, void *) { return PyLong_FromLong(as_pool(self)->lock_on_intern); }

PyMethodDef pool_methods[] = {
    {"intern", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool_intern)),
     METH_FASTCALL | METH_KEYWORDS, "Address of the pool's copy of the text."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pool_getset[] = {
    {"address", get_address, nullptr, "Address of the pool's map, 0 for none.", nullptr},
    {"lock_on_intern", get_lock_on_intern, nullptr, "Non-zero: interning takes the map's lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pool_slots[] = {
    {Py_tp_methods, pool_methods},
    {Py_tp_getset, pool_getset},
    {Py_tp_doc, const_cast<char *>("The Python face of one interned-string map; only C code makes them.")},
    {0, nullptr}};
PyType_Spec pool_spec{"kelmor.intern_string.c_strpool.InternStringPool", sizeof(intern_string_pool), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, pool_slots};

int exports(PyObject *m) {
    if (kit::export_variable(m, "C_INTRA_POOL", &C_INTRA_POOL, kelmor::ISTR_MAP_T) < 0 ||
        kit::export_variable(m, "C_POOL", &C_POOL, kelmor::ISTR_MAP_T) < 0)
        return -1;
    return standin::export_objects(m, {INTRA_POOL_EXPORT, POOL_EXPORT}, kelmor::intern_string_pool_t());
}

int classes(PyObject *m) {
    if (standin::ready_bind_only(m, {{"InternString", kelmor::INTERN_STRING_SIZE, true}}) < 0) return -1;
    if (!(POOL_TYPE = kit::ready_type(m, &pool_spec)) || kit::set_vtable(POOL_TYPE, &TABLE) < 0) return -1;
    return standin::ready_bind_only(m, {{"IstrTestToolkit", kelmor::ISTR_TEST_TOOLKIT_SIZE, true}});
}

int bind(PyObject *) {
    if (kit::import_variable(kelmor::MEMPROTO, "AP_HEAP_ALLOCATOR", &AP_HEAP_ALLOCATOR, kelmor::PROTOCOL_T) < 0)
        return -1;
    return kit::import_variable(kelmor::MEMPROTO, "AP_SHM_ALLOCATOR", &AP_SHM_ALLOCATOR, kelmor::PROTOCOL_T);
}

// A map that cannot be created leaves its pool over NULL (address 0), whose interning raises MemoryError.
int make_pool(PyObject *m, allocator_protocol *on, istr_map **map, const char *map_name,
              const standin::object_export &wrapper) {
    *map = c_istr_map_new(on);
    kelmor::pool_options lock_on_intern{1, 1};
    if (standin::set_address(m, map_name, *map) < 0) return -1;
    return standin::set_object(m, wrapper, from_map(*map, &lock_on_intern));
}

int code(PyObject *m) {
    if (make_pool(m, *AP_SHM_ALLOCATOR, &C_POOL, "C_POOL", POOL_EXPORT) < 0) return -1;
    return make_pool(m, *AP_HEAP_ALLOCATOR, &C_INTRA_POOL, "C_INTRA_POOL", INTRA_POOL_EXPORT);
}

}  // namespace

KIT_MODULE(c_strpool, exports, classes, bind, code)
