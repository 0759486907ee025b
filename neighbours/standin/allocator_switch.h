// Allocation settings that `with` blocks switch, shared by kelmor's and the package's allocator-protocol
// modules: the templates each one publishes over the library's two pooled allocators, the default template
// picked by the current settings, and the context class whose objects change those settings.
#pragma once

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/bindings.h"
#include "standin/standin.h"

namespace standin {

struct allocator_settings {
    bool freelist;
    bool locked;
    bool shared;
};

// The names a module publishes under, made from its prefix ("AP_", "MD_").
struct switch_names {
    const char *default_template, *heap_template, *shm_template;
    const char *contexts[4];                    // the ready-made contexts, in publication order
    const char *freelist, *locked, *shared;     // the settings' attributes; NULL when not mirrored
};

// One module's templates and settings. Importers bind the variables, not their values, so the templates
// stay in place for the process and only `default_template` moves between them.
struct allocator_switch {
    allocator_protocol plain[2], heap[2], shm[2];  // each indexed by `with_lock`
    allocator_protocol *default_template = nullptr, *heap_template = nullptr, *shm_template = nullptr;
    heap_allocator *pooled_heap = nullptr;
    shm_allocator_ctx *pooled_shm = nullptr;
    allocator_settings current{true, false, false};  // heap pool, no lock
    PyObject *contexts[4] = {};
    switch_names names{};
};

// The module's switch; every extension module has its own copy.
inline allocator_switch SWITCH;

// The settings of the ready-made contexts: each sets one key, as `with` blocks nest them.
struct ready_made {
    const char *suffix;
    const char *key;
    bool value;
};
inline constexpr ready_made READY_MADE[4] = {
    {"FREELIST", "freelist", true},
    {"LOCKED", "locked", true},
    {"LOCKFREE", "locked", false},
    {"SHARED", "shared", true},
};

// A context object: the base's fields, then the settings that each activation still open replaced,
// innermost last, so that a context entered twice in nested blocks restores both levels.
struct config_context {
    kelmor::env_config_context base;
    std::vector<allocator_settings> *saved;
};
static_assert(sizeof(config_context) == 48);
static_assert(offsetof(config_context, saved) == 40);

namespace detail {

inline const char *named(const char *prefix, const char *rest) { return kit::detail::keep(std::string(prefix) + rest); }

// Shared memory wins over the heap pool; without either a buffer is plain C memory.
inline allocator_protocol *template_for(const allocator_settings &s) {
    allocator_protocol *kind = s.shared ? SWITCH.shm : s.freelist ? SWITCH.heap : SWITCH.plain;
    return &kind[s.locked ? 1 : 0];
}

// Mirrors the current default template and settings in the module attributes. Returns 0 or -1.
inline int mirror() {
    PyObject *m = kit::current_module();
    const switch_names &n = SWITCH.names;
    if (set_address(m, n.default_template, SWITCH.default_template) < 0) return -1;
    if (!n.freelist) return 0;
    const allocator_settings &s = SWITCH.current;
    for (auto [name, value] : {std::pair{n.freelist, s.freelist}, {n.locked, s.locked}, {n.shared, s.shared}})
        if (PyObject_SetAttrString(m, name, value ? Py_True : Py_False) < 0) return -1;
    return 0;
}

// Makes `next` current. Returns 0, or -1 with an error set and the previous settings back in force
// (attributes that a failed mirror already reached show `next` until the next switch).
inline int apply(const allocator_settings &next) {
    const allocator_settings previous = SWITCH.current;
    SWITCH.current = next;
    SWITCH.default_template = template_for(next);
    if (mirror() == 0) return 0;
    SWITCH.current = previous;
    SWITCH.default_template = template_for(previous);
    return -1;
}

// The setting that a key of the overrides names, or NULL with ValueError set.
inline bool *setting_named(allocator_settings &s, PyObject *key) {
    if (PyUnicode_Check(key)) {
        if (PyUnicode_CompareWithASCIIString(key, "freelist") == 0) return &s.freelist;
        if (PyUnicode_CompareWithASCIIString(key, "locked") == 0) return &s.locked;
        if (PyUnicode_CompareWithASCIIString(key, "shared") == 0) return &s.shared;
    }
    PyErr_Format(PyExc_ValueError, "unknown allocator setting %R", key);
    return nullptr;
}

inline config_context *as_config(kelmor::env_config_context *self) { return reinterpret_cast<config_context *>(self); }

// Table entry 0: the overrides, read as truth values, replace the current settings; an unknown key or a
// value without a truth value fails the activation and changes nothing.
inline void activate(kelmor::env_config_context *self) {
    if (!self->overrides || !PyDict_Check(self->overrides)) {
        PyErr_SetString(PyExc_TypeError, "the overrides of an allocator context must be a dict");
        return;
    }
    allocator_settings next = SWITCH.current;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(self->overrides, &pos, &key, &value)) {
        bool *setting = setting_named(next, key);
        kit::ref held = kit::ref::borrow(value);  // __bool__ may drop the dict's reference
        int truth = setting ? PyObject_IsTrue(held.get()) : -1;
        if (truth < 0) return;
        *setting = truth != 0;
    }
    config_context *ctx = as_config(self);
    try {
        if (!ctx->saved) ctx->saved = new std::vector<allocator_settings>();
        ctx->saved->push_back(SWITCH.current);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return;
    }
    if (apply(next) < 0) ctx->saved->pop_back();
}

// Table entry 1: the settings that this context's innermost open activation replaced come back.
inline void deactivate(kelmor::env_config_context *self) {
    config_context *ctx = as_config(self);
    if (!ctx->saved || ctx->saved->empty()) {
        PyErr_Format(PyExc_RuntimeError, "%.200s object is not active", Py_TYPE(self)->tp_name);
        return;
    }
    if (apply(ctx->saved->back()) == 0) ctx->saved->pop_back();
}

inline kelmor::env_config_context_vtable CONTEXT_TABLE;

// The base's allocation fills the fields and stores the base's table; ours replaces it (the convention
// of kelmor.env for subclasses).
inline PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = bindings::ENV_CONFIG_CONTEXT_TYPE->tp_new(type, args, kwargs);
    if (self) reinterpret_cast<config_context *>(self)->base.vtab = &CONTEXT_TABLE;
    return self;
}

inline void context_dealloc(PyObject *self) {
    config_context *ctx = reinterpret_cast<config_context *>(self);
    delete ctx->saved;
    ctx->saved = nullptr;
    bindings::ENV_CONFIG_CONTEXT_TYPE->tp_dealloc(self);
}

// A new context of `type` with the single keyword `key` set to `value`, or NULL.
inline PyObject *make_context(PyTypeObject *type, const char *key, bool value) {
    kit::ref args = kit::ref::steal(PyTuple_New(0));
    kit::ref kwargs = kit::ref::steal(Py_BuildValue("{s:O}", key, value ? Py_True : Py_False));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject *>(type), args.get(), kwargs.get());
}

}  // namespace detail

// Names the module's variables and attributes after `prefix`; `mirror_settings` adds the attributes
// <prefix>CFG_FREELIST, _LOCKED and _SHARED.
inline void name_switch(const char *prefix, bool mirror_settings) {
    switch_names &n = SWITCH.names;
    n.default_template = detail::named(prefix, "DEFAULT_ALLOCATOR");
    n.heap_template = detail::named(prefix, "HEAP_ALLOCATOR");
    n.shm_template = detail::named(prefix, "SHM_ALLOCATOR");
    for (int i = 0; i < 4; ++i) n.contexts[i] = detail::named(prefix, READY_MADE[i].suffix);
    if (mirror_settings) {
        n.freelist = detail::named(prefix, "CFG_FREELIST");
        n.locked = detail::named(prefix, "CFG_LOCKED");
        n.shared = detail::named(prefix, "CFG_SHARED");
    }
}

// Publishes <prefix>DEFAULT_ALLOCATOR, <prefix>HEAP_ALLOCATOR and <prefix>SHM_ALLOCATOR, in this order.
inline int export_templates(PyObject *m) {
    const switch_names &n = SWITCH.names;
    for (auto [name, variable] : {std::pair{n.default_template, &SWITCH.default_template},
                                  {n.heap_template, &SWITCH.heap_template}, {n.shm_template, &SWITCH.shm_template}})
        if (kit::export_variable(m, name, variable, kelmor::PROTOCOL_T) < 0) return -1;
    return 0;
}

// Publishes the four ready-made contexts (None until `start_switch`) under the capsule type `ctype`.
inline int export_contexts(PyObject *m, const char *ctype) {
    const switch_names &n = SWITCH.names;
    PyObject **c = SWITCH.contexts;
    return export_objects(m, {{n.contexts[0], &c[0]}, {n.contexts[1], &c[1]}, {n.contexts[2], &c[2]},
                              {n.contexts[3], &c[3]}},
                          ctype);
}

// Readies the module's context class `name`, a subclass of kelmor.env's EnvConfigContext whose table is a
// copy of the base's with both entries replaced. Returns a new reference, or NULL with an error set.
inline PyTypeObject *ready_context_class(PyObject *m, const char *name) {
    if (bindings::env_class() < 0) return nullptr;
    detail::CONTEXT_TABLE = *bindings::ENV_CONFIG_CONTEXT_VTABLE;
    detail::CONTEXT_TABLE.c_activate = detail::activate;
    detail::CONTEXT_TABLE.c_deactivate = detail::deactivate;
    std::string full = qualified(m, name);
    if (full.empty()) return nullptr;
    // The type copies its doc, whose text signature must start with the class's own name.
    const std::string doc = std::string(name) +
                            "(**settings)\n--\n\nA context that switches the allocator settings of the records made "
                            "while a with block runs it: the keywords freelist, locked and shared, each true or false.";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(detail::context_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(detail::context_dealloc)},
        {Py_tp_doc, const_cast<char *>(doc.c_str())},
        {0, nullptr},
    };
    // Garbage collection, traversal and clearing come from the base.
    PyType_Spec spec{full.c_str(), sizeof(config_context), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyTypeObject *type =
        kit::ready_type(m, &spec, reinterpret_cast<PyObject *>(bindings::ENV_CONFIG_CONTEXT_TYPE));
    if (type && kit::set_vtable(type, &detail::CONTEXT_TABLE) < 0) Py_CLEAR(type);
    return type;
}

// Binds the library's two pooled allocators: c_heapmem's C_ALLOCATOR and c_sharedmem's C_SHAREDMEM.
inline int bind_allocators() {
    heap_allocator **heap = nullptr;
    shm_allocator_ctx **shm = nullptr;
    if (kit::import_variable(kelmor::HEAPMEM, "C_ALLOCATOR", &heap, kelmor::HEAP_ALLOCATOR_T) < 0 ||
        kit::import_variable(kelmor::SHAREDMEM, "C_SHAREDMEM", &shm, kelmor::SHM_CTX_T) < 0)
        return -1;
    SWITCH.pooled_heap = *heap;
    SWITCH.pooled_shm = *shm;
    return 0;
}

// Builds the templates over the bound allocators, makes the default settings current and creates the
// ready-made contexts of class `type`. Returns 0, or -1 with an error set.
inline int start_switch(PyObject *m, PyTypeObject *type) {
    for (int locked = 0; locked < 2; ++locked) {
        // Templates look like live headers, so that nothing mistakes one for a freed buffer.
        for (allocator_protocol *kind : {SWITCH.plain, SWITCH.heap, SWITCH.shm}) {
            kind[locked].with_lock = static_cast<uint8_t>(locked);
            kind[locked].magic = AP_MAGIC;
            kind[locked].ref_count = 1;
        }
        SWITCH.heap[locked].heap = SWITCH.pooled_heap;
        SWITCH.heap[locked].with_freelist = 1;
        SWITCH.shm[locked].shm = SWITCH.pooled_shm->shm;
        SWITCH.shm[locked].shm_ctx = SWITCH.pooled_shm;
        SWITCH.shm[locked].with_shm = 1;
    }
    // The pools' templates do not follow the settings: every string map stays where it was created.
    SWITCH.heap_template = &SWITCH.heap[0];
    SWITCH.shm_template = &SWITCH.shm[0];
    const switch_names &n = SWITCH.names;
    if (detail::apply(SWITCH.current) < 0 || set_address(m, n.heap_template, SWITCH.heap_template) < 0 ||
        set_address(m, n.shm_template, SWITCH.shm_template) < 0)
        return -1;
    for (int i = 0; i < 4; ++i) {
        PyObject *made = detail::make_context(type, READY_MADE[i].key, READY_MADE[i].value);
        if (set_object(m, {n.contexts[i], &SWITCH.contexts[i]}, made) < 0) return -1;
    }
    return 0;
}

}  // namespace standin
