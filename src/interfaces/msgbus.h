// The event engine as the system meets it: the C layouts the engine and the matcher share (topic, message
// payload, hook with its watcher entries, engine queue, the byte maps that file the hooks), the object
// layouts of the engine's classes, the payload's build and free, the session-time conversion, and the
// names and C type strings of the modules that publish them. Neither side includes the other's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/kit.h"
#include "platform/platform.h"
#include "runtime/allocator_protocol.h"
#include "runtime/keymap.h"
#include "sessiontime/session_time.h"

extern "C" {

// ---- topic ----

// A topic is identified by its key bytes. A non-zero flag files its hook in the engine's first hook map
// (exact topics), zero in the second.
struct evt_topic {
    char *key;  // own NUL-terminated copy
    size_t key_length;
    uint32_t flags;
    uint32_t padding;
};
static_assert(sizeof(evt_topic) == 24);
static_assert(offsetof(evt_topic, key) == 0 && offsetof(evt_topic, key_length) == 8 && offsetof(evt_topic, flags) == 16);

inline constexpr uint32_t EVT_TOPIC_EXACT = 1;

// ---- message payload ----

// The Python side of a message: what the handlers of its topic receive. Every field holds one reference.
struct evt_py_args {
    PyObject *topic;         // the Topic object
    PyObject *args;          // the shared empty tuple
    PyObject *kwargs;        // the sender's dict, or the shared empty dict
    PyObject *kwargs_topic;  // the payload's own copy of kwargs with "topic" added unless present
};
static_assert(sizeof(evt_py_args) == 32);

struct evt_message_payload;
using evt_payload_free_fn = void (*)(evt_message_payload *payload);

struct evt_message_payload {
    evt_py_args *args;  // always &py: the argument block is the payload's own byte 32
    evt_topic *topic;   // the C topic of py.topic
    void *reserved;     // zero; the engine's own payloads point it at their keywords (evtmsg/keywords.h)
    evt_payload_free_fn free_fn;
    evt_py_args py;
};
static_assert(sizeof(evt_message_payload) == 64);
static_assert(offsetof(evt_message_payload, args) == 0 && offsetof(evt_message_payload, topic) == 8);
static_assert(offsetof(evt_message_payload, reserved) == 16 && offsetof(evt_message_payload, free_fn) == 24);
static_assert(offsetof(evt_message_payload, py) == 32);
static_assert(offsetof(evt_message_payload, py) + offsetof(evt_py_args, topic) == 32);
static_assert(offsetof(evt_message_payload, py) + offsetof(evt_py_args, args) == 40);
static_assert(offsetof(evt_message_payload, py) + offsetof(evt_py_args, kwargs) == 48);
static_assert(offsetof(evt_message_payload, py) + offsetof(evt_py_args, kwargs_topic) == 56);

// The shared constants of the payloads built by this module: "topic", (), {}. Created at the first build
// (or by c_evt_pypayload_init_constants) and kept for the life of the process.
extern PyObject *PY_TOPIC_FIELD_NAME;
extern PyObject *PY_EMPTY_ARGS;
extern PyObject *PY_EMPTY_KWARGS;

// Creates the constants that are still NULL or None; a failure is fatal to the interpreter.
void c_evt_pypayload_init_constants();

// A new payload for `topic` (a Topic object: its C topic is read at its byte 24; the caller checks the type)
// and `kwargs` (a dict, None or NULL), its 64 bytes requested like `allocator` (NULL: the plain heap).
// NULL with ValueError (no topic), TypeError (kwargs not a dict), MemoryError or the dict's error set.
// The caller's dict is never changed. Needs the interpreter lock.
evt_message_payload *c_evt_pypayload_new(PyObject *topic, PyObject *kwargs, allocator_protocol *allocator);

// Drops the payload's references and frees its block; NULL does nothing. Needs the interpreter lock.
void c_evt_pypayload_free(evt_message_payload *payload);

// ---- hook ----

// Who put a watcher entry on a hook; the dispatch calls every entry, whatever its kind.
using evt_hook_watcher_type = int32_t;
inline constexpr evt_hook_watcher_type EVT_WATCHER_ANY = 0;      // for c_hook_enter: every entry
inline constexpr evt_hook_watcher_type EVT_WATCHER_MATCHER = 12;  // the matcher's entries

// Called with the payload (valid during the call) and the entry's user data, under the interpreter lock.
using evt_hook_fn = void (*)(evt_message_payload *payload, void *user_data);

struct evt_hook_entry {
    evt_hook_watcher_type kind;
    uint32_t padding;
    evt_hook_fn fn;
    void *user_data;
};
static_assert(sizeof(evt_hook_entry) == 24);
static_assert(offsetof(evt_hook_entry, kind) == 0 && offsetof(evt_hook_entry, fn) == 8);
static_assert(offsetof(evt_hook_entry, user_data) == 16);

// The C side of an EventHook. `watchers` is grown and shrunk one entry at a time with std::realloc and
// released with std::free, by the engine's side and by outside code alike; the dispatch re-reads both
// fields after each call, so an entry may add or remove entries (its own included) while it runs.
struct evt_hook {
    evt_topic *topic;          // the C topic of the hook's Topic (the object holds the Topic)
    evt_hook_entry *watchers;  // NULL when n_watchers is 0
    size_t n_watchers;
    PyObject *owner;     // the EventHook object (borrowed: the object owns this record)
    PyObject *handlers;  // list of Python callables, owned by the hook
};
static_assert(sizeof(evt_hook) == 40);
static_assert(offsetof(evt_hook, topic) == 0 && offsetof(evt_hook, watchers) == 8);
static_assert(offsetof(evt_hook, n_watchers) == 16);

// ---- engine queue ----

// A ring of payload pointers. Producers (the engine's put, the matcher) push under `lock` and wake
// `not_empty` before leaving it; the consumer takes under the same lock and frees each payload through its
// own free function after dispatching it.
struct evt_engine {
    uint64_t capacity;
    uint64_t read_index;
    uint64_t write_index;
    uint64_t count;
    uint32_t state;         // EVT_ENGINE_* bits, under `lock`
    uint32_t room_waiters;  // producers asleep on `room`, under `lock`
    critical_section lock;
    condition_variable not_empty;
    condition_variable room;  // woken when a consumer takes a payload while a producer waits
    // `capacity` payload pointers follow (evt_engine_slots).
};
static_assert(sizeof(evt_engine) == 96);
static_assert(offsetof(evt_engine, capacity) == 0 && offsetof(evt_engine, read_index) == 8);
static_assert(offsetof(evt_engine, write_index) == 16 && offsetof(evt_engine, count) == 24);
static_assert(offsetof(evt_engine, lock) == 40 && offsetof(evt_engine, not_empty) == 80);

inline constexpr uint32_t EVT_ENGINE_RUNNING = 1;    // a consumer thread serves the queue
inline constexpr uint32_t EVT_ENGINE_STOPPING = 2;   // the consumer is asked to leave

inline evt_message_payload **evt_engine_slots(evt_engine *engine) {
    return reinterpret_cast<evt_message_payload **>(reinterpret_cast<char *>(engine) + sizeof(evt_engine));
}

// Appends `payload`; the caller holds `lock` and has seen room (count below capacity).
inline void evt_engine_push_locked(evt_engine *engine, evt_message_payload *payload) {
    evt_engine_slots(engine)[engine->write_index] = payload;
    engine->write_index = engine->write_index + 1 == engine->capacity ? 0 : engine->write_index + 1;
    ++engine->count;
    cv_wake_one(&engine->not_empty);  // inside the lock: the consumer cannot miss it
}

// Appends `payload` unless the queue is full. Returns 0, or -1 (full) leaving the payload to the caller.
// Takes only the queue lock; safe with or without the interpreter lock.
inline int evt_engine_try_push(evt_engine *engine, evt_message_payload *payload) {
    cs_enter(&engine->lock);
    const bool room = engine->count < engine->capacity;
    if (room) evt_engine_push_locked(engine, payload);
    cs_leave(&engine->lock);
    return room ? 0 : -1;
}

}  // extern "C"

namespace msgbus {

inline constexpr const char *KEYMAP = "kelmor.bytemap.c_keymap";
inline constexpr const char *SUBJECT = "msgbus.capi.c_subject";
inline constexpr const char *MESSAGE = "msgbus.capi.c_message";
inline constexpr const char *BUSLOOP = "msgbus.capi.c_busloop";
inline constexpr const char *BUSDRIVER = "msgbus.capi.c_busdriver";
inline constexpr const char *BUSBRIDGE = "tramsel.engine.c_busbridge";

// ---- object layouts ----

// msgbus.capi.c_subject.Topic
struct topic_object {
    PyObject_HEAD
    void *vtab;
    evt_topic *c_topic;
    PyObject *key;  // str
};
static_assert(sizeof(topic_object) == 40);
static_assert(offsetof(topic_object, c_topic) == 24);

// msgbus.capi.c_message.EventHook, created with (topic, the engine's hook argument).
struct event_hook_object {
    PyObject_HEAD
    void *vtab;
    evt_hook *c_hook;
    PyObject *topic;   // the Topic
    PyObject *logger;  // the object given at creation
    PyObject *reserved[2];
};
static_assert(sizeof(event_hook_object) == 64);
static_assert(offsetof(event_hook_object, c_hook) == 24);

// msgbus.capi.c_busloop.EventEngine. Both maps map a topic key to an EventHook object (8-byte value), each
// entry holding one reference to it; `exact_hooks` files topics whose flag is non-zero.
struct event_engine_object {
    PyObject_HEAD
    void *vtab;
    evt_engine *c_engine;
    keymap_table *exact_hooks;
    keymap_table *generic_hooks;
    PyObject *hook_arg;  // given to every hook the engine creates
    void *consumer;      // the engine's own: the life of its consumer thread
    PyObject *weakrefs;
    uint64_t reserved;
};
static_assert(sizeof(event_engine_object) == 80);
static_assert(offsetof(event_engine_object, c_engine) == 24 && offsetof(event_engine_object, exact_hooks) == 32);
static_assert(offsetof(event_engine_object, generic_hooks) == 40 && offsetof(event_engine_object, hook_arg) == 48);

// tramsel.engine.c_busbridge.TopicSet: two topics and three callables that make per-ticker topics when
// called with the keyword `ticker`.
struct topic_set_object {
    PyObject_HEAD
    void *vtab;
    PyObject *on_order;      // Topic
    PyObject *on_report;     // Topic
    PyObject *launch_order;  // callable
    PyObject *cancel_order;  // callable
    PyObject *realtime;      // callable
    PyObject *reserved[6];
};
static_assert(sizeof(topic_set_object) == 112);
static_assert(offsetof(topic_set_object, on_order) == 24 && offsetof(topic_set_object, on_report) == 32);
static_assert(offsetof(topic_set_object, launch_order) == 40 && offsetof(topic_set_object, cancel_order) == 48);
static_assert(offsetof(topic_set_object, realtime) == 56);

// ---- instance sizes ----

inline constexpr Py_ssize_t BYTEMAP_SIZE = 48;
inline constexpr Py_ssize_t BOUND_BYTEMAP_BASE_SIZE = 88;
inline constexpr Py_ssize_t BOUND_BYTEMAP_SIZE = 96;
inline constexpr Py_ssize_t BOUND_BYTESET_SIZE = 240;
inline constexpr Py_ssize_t BYTEMAP_TOOLKIT_SIZE = 104;
inline constexpr Py_ssize_t TOPIC_SIZE = 40;  // every class of c_subject
inline constexpr Py_ssize_t MESSAGE_PAYLOAD_SIZE = 40;
inline constexpr Py_ssize_t EVENT_HOOK_SIZE = 64;
inline constexpr Py_ssize_t EVENT_HOOK_EX_SIZE = 96;
inline constexpr Py_ssize_t EVENT_ENGINE_SIZE = 80;
inline constexpr Py_ssize_t EVENT_ENGINE_EX_SIZE = 88;         // c_busloop's
inline constexpr Py_ssize_t DRIVER_ENGINE_EX_SIZE = 80;        // c_busdriver's
inline constexpr Py_ssize_t EVENT_HOOK_MAP_SIZE = 96;
inline constexpr Py_ssize_t TOPIC_SET_SIZE = 112;
static_assert(sizeof(topic_object) == TOPIC_SIZE && sizeof(event_hook_object) == EVENT_HOOK_SIZE);
static_assert(sizeof(event_engine_object) == EVENT_ENGINE_SIZE && sizeof(topic_set_object) == TOPIC_SET_SIZE);

// ---- C type strings of the exports ----

inline constexpr const char *PYOBJECT_T = "PyObject *";
inline constexpr const char *PROTOCOL_T = "allocator_protocol *";
inline constexpr const char *ENGINE_T = "evt_engine *";
inline constexpr const char *HOOK_CALL_SIG = "void (evt_hook *, evt_hook_watcher_type, evt_message_payload *, void *)";
inline constexpr const char *GET_INTERNAL_MAP_SIG = "PyObject *(int)";
inline const char *topic_t() { return kit::mangled_object(SUBJECT, "Topic"); }
inline const char *get_internal_topic_sig() {
    static const char *sig = nullptr;
    if (!sig) {
        std::string text = std::string(topic_t()) + "(PyObject *, int, " +
                           kit::mangled_type(SUBJECT, "get_internal_topic_options") + " *)";
        sig = kit::detail::keep(std::move(text));
    }
    return sig;
}
inline const char *busloop_engine_ex_t() { return kit::mangled_object(BUSLOOP, "EventEngineEx"); }
inline const char *busdriver_engine_ex_t() { return kit::mangled_object(BUSDRIVER, "EventEngineEx"); }
inline const char *topic_set_t() { return kit::mangled_object(BUSBRIDGE, "TopicSet"); }

// ---- C-level functions ----

// Returns the process's topic registry (a dict from key to Topic); a new reference, or NULL with an error.
// The int is the overridable-method dispatch flag, unused here.
using get_internal_map_func = PyObject *(*)(int skip_dispatch);
// Optional argument: the flag of a topic created by the call (default EVT_TOPIC_EXACT).
using get_internal_topic_options = kit::optional_args<uint32_t>;
// The registered Topic for `key` (a str), created and registered on first use; a new reference, or NULL
// with an error set.
using get_internal_topic_func = topic_object *(*)(PyObject *key, int skip_dispatch, get_internal_topic_options *opt);
// c_hook_enter calls the hook's watcher entries of `type` (EVT_WATCHER_ANY: all of them) with the payload
// and their user data; c_hook_exit calls the hook's Python handlers with the payload's keywords (topic
// included). The last argument is reserved (NULL). A handler's exception is left set; the caller tests
// PyErr_Occurred() right after.
using hook_call_func = void (*)(evt_hook *hook, evt_hook_watcher_type type, evt_message_payload *payload, void *reserved);

// ---- binding lists: the engine's modules as an importer binds them, each list in its table order ----

// What the importing module reads after start-up; one copy per extension module.
inline PyTypeObject *TOPIC_TYPE;
inline PyTypeObject *EVENT_HOOK_TYPE;
inline PyTypeObject *EVENT_ENGINE_TYPE;
inline PyTypeObject *TOPIC_SET_TYPE;
inline PyObject **BRIDGE_TOPIC;   // c_busbridge.TOPIC, read at each use
inline PyObject **BRIDGE_MSGBUS;  // c_busbridge.MSGBUS, read at each use
inline get_internal_map_func GET_INTERNAL_MAP;
inline get_internal_topic_func GET_INTERNAL_TOPIC;
inline hook_call_func HOOK_ENTER;
inline hook_call_func HOOK_EXIT;

namespace detail {
inline void *unused_table;
inline void *unused_variable;
}  // namespace detail

inline int keymap_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {KEYMAP, "_ByteMapBase", BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "ByteMapEx", BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "ByteMapExDouble", BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "ByteMap", BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "_BoundByteMapBase", BOUND_BYTEMAP_BASE_SIZE, nullptr, t},
        {KEYMAP, "BoundByteMapEx", BOUND_BYTEMAP_BASE_SIZE, nullptr, t},
        {KEYMAP, "BoundByteMapExDouble", BOUND_BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "BoundByteMap", BOUND_BYTEMAP_SIZE, nullptr, t},
        {KEYMAP, "BoundByteSet", BOUND_BYTESET_SIZE, nullptr, t},
        {KEYMAP, "ByteMapPerformanceTestToolkit", BYTEMAP_TOOLKIT_SIZE, nullptr, t},
    });
}

inline int subject_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {SUBJECT, "TopicPart", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "TopicPartExact", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "TopicPartAny", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "TopicPartRange", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "TopicPartPattern", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "TopicMatchResult", TOPIC_SIZE, nullptr, t},
        {SUBJECT, "Topic", TOPIC_SIZE, &TOPIC_TYPE, t},
    });
}

inline int message_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {MESSAGE, "MessagePayload", MESSAGE_PAYLOAD_SIZE, nullptr, t},
        {MESSAGE, "EventHook", EVENT_HOOK_SIZE, &EVENT_HOOK_TYPE, t},
        {MESSAGE, "EventHookEx", EVENT_HOOK_EX_SIZE, nullptr, t},
    });
}

inline int busloop_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {BUSLOOP, "EventEngine", EVENT_ENGINE_SIZE, &EVENT_ENGINE_TYPE, t},
        {BUSLOOP, "EventEngineEx", EVENT_ENGINE_EX_SIZE, nullptr, t},
    });
}

inline int busdriver_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {BUSDRIVER, "EventHookMap", EVENT_HOOK_MAP_SIZE, nullptr, t},
        {BUSDRIVER, "EventEngineEx", DRIVER_ENGINE_EX_SIZE, nullptr, t},
    });
}

inline int busbridge_classes() {
    return kit::bind_classes({{BUSBRIDGE, "TopicSet", TOPIC_SET_SIZE, &TOPIC_SET_TYPE, &detail::unused_table}});
}

inline int keymap_variables() {
    return kit::bind_variables({{KEYMAP, "NO_DEFAULT", PYOBJECT_T, &detail::unused_variable}});
}

inline int subject_variables() {
    return kit::bind_variables({{SUBJECT, "TOPIC_ALLOCATOR", PROTOCOL_T, &detail::unused_variable}});
}

inline int message_variables() {
    void *v = &detail::unused_variable;
    return kit::bind_variables({
        {MESSAGE, "EMPTY_ARGS", PYOBJECT_T, v},
        {MESSAGE, "EMPTY_KWARGS", PYOBJECT_T, v},
        {MESSAGE, "TOPIC_FIELD_NAME", PYOBJECT_T, v},
    });
}

inline int busdriver_variables() {
    void *v = &detail::unused_variable;
    return kit::bind_variables({
        {BUSDRIVER, "C_MSGBUS", ENGINE_T, v},
        {BUSDRIVER, "MSGBUS", busdriver_engine_ex_t(), v},
    });
}

inline int busbridge_variables() {
    return kit::bind_variables({
        {BUSBRIDGE, "TOPIC", topic_set_t(), &BRIDGE_TOPIC},
        {BUSBRIDGE, "MSGBUS", busloop_engine_ex_t(), &BRIDGE_MSGBUS},
    });
}

// A function slot that is already filled is not replaced.
inline int subject_functions() {
    if (!GET_INTERNAL_MAP && kit::import_function(SUBJECT, "get_internal_map", &GET_INTERNAL_MAP, GET_INTERNAL_MAP_SIG) < 0)
        return -1;
    if (!GET_INTERNAL_TOPIC &&
        kit::import_function(SUBJECT, "get_internal_topic", &GET_INTERNAL_TOPIC, get_internal_topic_sig()) < 0)
        return -1;
    return 0;
}

inline int message_functions() {
    if (!HOOK_ENTER && kit::import_function(MESSAGE, "c_hook_enter", &HOOK_ENTER, HOOK_CALL_SIG) < 0) return -1;
    if (!HOOK_EXIT && kit::import_function(MESSAGE, "c_hook_exit", &HOOK_EXIT, HOOK_CALL_SIG) < 0) return -1;
    return 0;
}

}  // namespace msgbus
