// The in-house library's modules as the system binds them: environment contexts, allocator modules,
// intern-string pools and the 128-bit integer limits.
#pragma once

#include "kit/kit.h"
#include "runtime/allocator_protocol.h"
#include "runtime/istr_map.h"
#include "runtime/pooled.h"

namespace kelmor {

inline constexpr const char *ENV = "kelmor.env";
inline constexpr const char *CHUNKS = "kelmor.allocator_protocol.c_chunks";
inline constexpr const char *HEAPMEM = "kelmor.allocator_protocol.c_heapmem";
inline constexpr const char *SHAREDMEM = "kelmor.allocator_protocol.c_sharedmem";
inline constexpr const char *MEMPROTO = "kelmor.allocator_protocol.c_memproto";
inline constexpr const char *TWOFACE = "kelmor.allocator_protocol.c_twoface";
inline constexpr const char *STRPOOL = "kelmor.intern_string.c_strpool";
inline constexpr const char *PYLONG = "kelmor.backports.pylong";

// kelmor.env.EnvConfigContext: a context whose activation applies `overrides` and saves what it replaced
// in `originals`; entering a `with` block calls table entry 0, leaving it entry 1.
struct env_config_context;
struct env_config_context_vtable {
    void (*c_activate)(env_config_context *self);
    void (*c_deactivate)(env_config_context *self);
};
struct env_config_context {
    PyObject_HEAD
    env_config_context_vtable *vtab;
    PyObject *overrides;  // dict or None
    PyObject *originals;  // dict or None
};
static_assert(sizeof(env_config_context) == 40);
static_assert(offsetof(env_config_context, vtab) == 16 && offsetof(env_config_context, overrides) == 24 &&
              offsetof(env_config_context, originals) == 32);

// kelmor.intern_string.c_strpool.InternStringPool: a Python face of one interned-string map.
using pool_options = kit::optional_args<int>;
struct intern_string_pool_vtable {
    // Static constructor over `map` (NULL allowed); the optional argument is the pool's lock-on-intern flag.
    PyObject *(*c_from_map)(istr_map *map, pool_options *opt);
};
struct intern_string_pool {
    PyObject_HEAD
    intern_string_pool_vtable *vtab;
    istr_map *map;
    int lock_on_intern;
};
static_assert(sizeof(intern_string_pool) == 40);

// Instance sizes the system is built against.
inline constexpr Py_ssize_t MEMORY_BLOCK_SIZE = 40;
inline constexpr Py_ssize_t HEAP_MEMORY_PAGE_SIZE = 32;
inline constexpr Py_ssize_t HEAP_MEMORY_BLOCK_SIZE = 48;
inline constexpr Py_ssize_t HEAP_ALLOCATOR_SIZE = 40;
inline constexpr Py_ssize_t ALLOCATOR_CONFIG_CONTEXT_SIZE = 48;
inline constexpr Py_ssize_t ALLOCATOR_PROTOCOL_SIZE = 32;
inline constexpr Py_ssize_t INTERN_STRING_SIZE = 48;
inline constexpr Py_ssize_t INTERN_STRING_POOL_SIZE = 40;
inline constexpr Py_ssize_t ISTR_TEST_TOOLKIT_SIZE = 144;
// c_twoface's three classes.
inline constexpr const char *TWOFACE_CLASSES[3] = {"ChunkView", "ChunkCursor", "ChunkMark"};
inline constexpr Py_ssize_t TWOFACE_SIZES[3] = {56, 80, 16};

// C type strings of the exports.
inline constexpr const char *HEAP_ALLOCATOR_T = "heap_allocator *";
inline constexpr const char *SHM_CTX_T = "shm_allocator_ctx *";
inline constexpr const char *PROTOCOL_T = "allocator_protocol *";
inline constexpr const char *ISTR_MAP_T = "istr_map *";
inline constexpr const char *PYOBJECT_T = "PyObject *";
inline const char *heap_allocator_object_t() { return kit::mangled_object(HEAPMEM, "HeapAllocator"); }
inline const char *allocator_config_context_t() { return kit::mangled_object(MEMPROTO, "AllocatorConfigContext"); }
inline const char *intern_string_pool_t() { return kit::mangled_object(STRPOOL, "InternStringPool"); }

}  // namespace kelmor
