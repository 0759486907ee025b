// Binding lists that several modules make in the same order, kept once. Each module's start-up calls them
// in its own order; every binding fails the import when an export is missing or changed.
#pragma once

#include "interfaces/kelmor.h"
#include "interfaces/memproto.h"

namespace bindings {

// What the modules read after start-up; one copy per extension module.
inline allocator_protocol **MD_DEFAULT_ALLOCATOR;
// Points at the exporting module's own variable, whose C type is `allocator_protocol *`, so
// reaching the protocol takes two dereferences. It is null until md_memproto_variables has run.
inline allocator_protocol **MD_SHM_ALLOCATOR;
inline allocator_protocol **MD_HEAP_ALLOCATOR;
// Set by intern_string_classes. Entry c_from_map is a static constructor, so it can be called
// through this table without having a pool object first.
inline kelmor::intern_string_pool_vtable *INTERN_STRING_POOL_VTABLE;
inline PyTypeObject *INTERN_STRING_TYPE;
inline PyTypeObject *INTERN_STRING_POOL_TYPE;
inline PyTypeObject *ENV_CONFIG_CONTEXT_TYPE;
inline istr_map **C_POOL;        // the system's pools, bound from tramsel.base.c_strpool
inline istr_map **C_INTRA_POOL;
// Filled together with ENV_CONFIG_CONTEXT_TYPE by env_class; null before that. It gives C++ code
// the activate and deactivate entries that a `with` block runs.
inline kelmor::env_config_context_vtable *ENV_CONFIG_CONTEXT_VTABLE;

namespace detail {
// Bindings made only for the check they perform land here.
inline void *unused_table;
// Many rows share this one slot, so whatever it holds belongs to no particular export and must not
// be read.
inline void *unused_variable;
}  // namespace detail

// Compares the interpreter's `type` object with the PyHeapTypeObject these sources were compiled
// against. No target is given because only the size matters.
inline int builtin_type() {
    return kit::bind_classes({{"builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)), nullptr}});
}

// The 40 bytes are the 16-byte object header plus three 8-byte pointers: vtab, overrides and
// originals. A field added to env_config_context has to change this number too.
inline int env_class() {
    return kit::bind_classes(
        {{kelmor::ENV, "EnvConfigContext", 40, &ENV_CONFIG_CONTEXT_TYPE, &ENV_CONFIG_CONTEXT_VTABLE}});
}

inline int allocator_classes() {
    // The slot's address, not its content: each row below writes its method table through it.
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {kelmor::CHUNKS, "MemoryBlock", kelmor::MEMORY_BLOCK_SIZE, nullptr, t},
        {kelmor::HEAPMEM, "HeapMemoryPage", kelmor::HEAP_MEMORY_PAGE_SIZE, nullptr, t},
        {kelmor::HEAPMEM, "HeapMemoryBlock", kelmor::HEAP_MEMORY_BLOCK_SIZE, nullptr, t},
        {kelmor::HEAPMEM, "HeapAllocator", kelmor::HEAP_ALLOCATOR_SIZE, nullptr, t},
        {kelmor::MEMPROTO, "AllocatorConfigContext", kelmor::ALLOCATOR_CONFIG_CONTEXT_SIZE, nullptr, t},
        {kelmor::MEMPROTO, "AllocatorProtocol", kelmor::ALLOCATOR_PROTOCOL_SIZE, nullptr, t},
    });
}

// InternString keeps its type but not its table, InternStringPool keeps both, and IstrTestToolkit
// keeps neither.
inline int intern_string_classes() {
    return kit::bind_classes({
        {kelmor::STRPOOL, "InternString", kelmor::INTERN_STRING_SIZE, &INTERN_STRING_TYPE, &detail::unused_table},
        {kelmor::STRPOOL, "InternStringPool", kelmor::INTERN_STRING_POOL_SIZE, &INTERN_STRING_POOL_TYPE,
         &INTERN_STRING_POOL_VTABLE},
        {kelmor::STRPOOL, "IstrTestToolkit", kelmor::ISTR_TEST_TOOLKIT_SIZE, nullptr, &detail::unused_table},
    });
}

inline int twoface_classes() {
    void *t = &detail::unused_table;
    // Names and sizes are paired by index, so both arrays must be reordered together. The last
    // class, ChunkMark, is 16 bytes, which is the object header alone with no room for a vtab
    // pointer at offset 16; its row therefore names no table target.
    return kit::bind_classes({
        {kelmor::TWOFACE, kelmor::TWOFACE_CLASSES[0], kelmor::TWOFACE_SIZES[0], nullptr, t},
        {kelmor::TWOFACE, kelmor::TWOFACE_CLASSES[1], kelmor::TWOFACE_SIZES[1], nullptr, t},
        {kelmor::TWOFACE, kelmor::TWOFACE_CLASSES[2], kelmor::TWOFACE_SIZES[2], nullptr},
    });
}

inline int md_config_class() {
    return kit::bind_classes(
        {{memproto::MODULE, "MDConfigContext", memproto::MD_CONFIG_CONTEXT_SIZE, nullptr, &detail::unused_table}});
}

// c_heapmem, c_sharedmem and kelmor's c_memproto, in this order.
inline int allocator_variables() {
    void *v = &detail::unused_variable;
    // Shared by the four configuration exports below, which are Python objects of class
    // AllocatorConfigContext, unlike the raw `allocator_protocol *` exports above them.
    const char *config = kelmor::allocator_config_context_t();
    return kit::bind_variables({
        {kelmor::HEAPMEM, "C_ALLOCATOR", kelmor::HEAP_ALLOCATOR_T, v},
        {kelmor::HEAPMEM, "ALLOCATOR", kelmor::heap_allocator_object_t(), v},
        {kelmor::SHAREDMEM, "C_SHAREDMEM", kelmor::SHM_CTX_T, v},
        {kelmor::MEMPROTO, "AP_DEFAULT_ALLOCATOR", kelmor::PROTOCOL_T, v},
        {kelmor::MEMPROTO, "AP_HEAP_ALLOCATOR", kelmor::PROTOCOL_T, v},
        {kelmor::MEMPROTO, "AP_SHM_ALLOCATOR", kelmor::PROTOCOL_T, v},
        {kelmor::MEMPROTO, "AP_FREELIST", config, v},
        {kelmor::MEMPROTO, "AP_LOCKED", config, v},
        {kelmor::MEMPROTO, "AP_LOCKFREE", config, v},
        {kelmor::MEMPROTO, "AP_SHARED", config, v},
    });
}

// The in-house module's own pools, distinct from the system's.
inline int kelmor_pool_variables() {
    void *v = &detail::unused_variable;
    // C_INTRA_POOL and C_POOL are raw `istr_map *` variables, while INTRA_POOL and POOL are
    // InternStringPool objects, hence the second type string.
    const char *pool = kelmor::intern_string_pool_t();
    return kit::bind_variables({
        {kelmor::STRPOOL, "C_INTRA_POOL", kelmor::ISTR_MAP_T, v},
        {kelmor::STRPOOL, "C_POOL", kelmor::ISTR_MAP_T, v},
        {kelmor::STRPOOL, "INTRA_POOL", pool, v},
        {kelmor::STRPOOL, "POOL", pool, v},
    });
}

inline int md_memproto_variables() {
    void *v = &detail::unused_variable;
    const char *context = memproto::md_config_context_t();
    // The first three rows have the same C type, so a type check could not notice two swapped
    // targets; each name must stay beside its own variable. The remaining rows keep nothing.
    return kit::bind_variables({
        {memproto::MODULE, "MD_DEFAULT_ALLOCATOR", kelmor::PROTOCOL_T, &MD_DEFAULT_ALLOCATOR},
        {memproto::MODULE, "MD_HEAP_ALLOCATOR", kelmor::PROTOCOL_T, &MD_HEAP_ALLOCATOR},
        {memproto::MODULE, "MD_SHM_ALLOCATOR", kelmor::PROTOCOL_T, &MD_SHM_ALLOCATOR},
        {memproto::MODULE, "MD_CFG_FREELIST", memproto::BOOL_T, v},
        {memproto::MODULE, "MD_CFG_LOCKED", memproto::BOOL_T, v},
        {memproto::MODULE, "MD_CFG_SHARED", memproto::BOOL_T, v},
        {memproto::MODULE, "HEAP_ALLOCATOR", kelmor::HEAP_ALLOCATOR_T, v},
        {memproto::MODULE, "SHM_ALLOCATOR", kelmor::SHM_CTX_T, v},
        {memproto::MODULE, "MD_FREELIST", context, v},
        {memproto::MODULE, "MD_LOCKED", context, v},
        {memproto::MODULE, "MD_LOCKFREE", context, v},
        {memproto::MODULE, "MD_SHARED", context, v},
    });
}

// The system's own pools, published by tramsel.base.c_strpool.
inline int system_pool_variables() {
    constexpr const char *strpool = "tramsel.base.c_strpool";
    // The system's pool objects are instances of the in-house class, so the type string is built
    // from kelmor's module name and not from `strpool`.
    const char *pool = kelmor::intern_string_pool_t();
    void *v = &detail::unused_variable;
    // Export names and types equal those in kelmor_pool_variables; only the module path tells the
    // two sets apart. Just the two raw maps are kept, for C_INTRA_POOL and C_POOL.
    return kit::bind_variables({
        {strpool, "C_INTRA_POOL", kelmor::ISTR_MAP_T, &C_INTRA_POOL},
        {strpool, "C_POOL", kelmor::ISTR_MAP_T, &C_POOL},
        {strpool, "INTRA_POOL", pool, v},
        {strpool, "POOL", pool, v},
    });
}

// The record buffers of tramsel.base.c_feedcore.c_feedqueue, bound only for their size check.
inline int feedqueue_classes() {
    constexpr const char *feedqueue = "tramsel.base.c_feedcore.c_feedqueue";
    void *t = &detail::unused_table;
    // These sizes are written out here with no shared constant, so a change to a buffer class's
    // layout needs the matching number changed in this list.
    return kit::bind_classes({
        {feedqueue, "MarketDataBufferCache", 64, nullptr, t},
        {feedqueue, "MarketDataBuffer", 56, nullptr, t},
        {feedqueue, "MarketDataRingBuffer", 48, nullptr, t},
        {feedqueue, "MarketDataConcurrentBuffer", 48, nullptr, t},
    });
}

}  // namespace bindings
