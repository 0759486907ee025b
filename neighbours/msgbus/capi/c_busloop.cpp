// msgbus.capi.c_busloop: the event engine. `EventEngine(capacity=65536)` owns a C queue of message payloads
// and two byte maps from topic key to EventHook (exact topics, other topics). `put` queues a message; it is
// dispatched by `drain()` on the calling thread or by a consumer thread (`start` / `stop`) that sleeps on the
// queue's condition variable: the hook of the message's topic calls its C watcher entries, then its Python
// handlers with the message's keywords. Every payload is freed once, through its own free function.
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "interfaces/msgbus.h"
#include <structmember.h>
#include "standin/standin.h"

namespace {

using namespace msgbus;

constexpr uint64_t DEFAULT_CAPACITY = 65536;
constexpr uint64_t MAX_CAPACITY = (SIZE_MAX - sizeof(evt_engine)) / sizeof(evt_message_payload *);

PyTypeObject *ENGINE_TYPE;
PyObject *RUNNING;  // set of the engines whose consumer runs; each is stopped at interpreter exit

event_engine_object *as_engine(PyObject *obj) { return reinterpret_cast<event_engine_object *>(obj); }
std::thread *consumer_of(event_engine_object *self) { return static_cast<std::thread *>(self->consumer); }

// ---- queue ----

// Takes the oldest payload; the caller holds the lock and has seen one.
evt_message_payload *take_locked(evt_engine *engine) {
    evt_message_payload **slots = evt_engine_slots(engine);
    evt_message_payload *payload = slots[engine->read_index];
    slots[engine->read_index] = nullptr;
    engine->read_index = engine->read_index + 1 == engine->capacity ? 0 : engine->read_index + 1;
    --engine->count;
    if (engine->room_waiters) cv_wake_all(&engine->room);
    return payload;
}

evt_message_payload *take(evt_engine *engine) {
    cs_enter(&engine->lock);
    evt_message_payload *payload = engine->count ? take_locked(engine) : nullptr;
    cs_leave(&engine->lock);
    return payload;
}

void release(evt_message_payload *payload) {
    if (payload && payload->free_fn) payload->free_fn(payload);
}

bool on_consumer_thread(event_engine_object *self) {
    std::thread *consumer = consumer_of(self);
    return consumer && pthread_equal(pthread_self(), consumer->native_handle());
}

// ---- hooks ----

keymap_table *map_for(event_engine_object *self, const evt_topic *topic) {
    return topic->flags ? self->exact_hooks : self->generic_hooks;
}

// The EventHook filed under `topic`, borrowed; NULL when there is none.
PyObject *find_hook(event_engine_object *self, const evt_topic *topic) {
    keymap_entry *entry = c_keymap_get(map_for(self, topic), topic->key, topic->key_length);
    return entry ? *static_cast<PyObject **>(keymap_value(entry)) : nullptr;
}

// Removes every hook from `map`, dropping the references its entries held.
void drop_hooks(keymap_table *map) {
    // A hook's last reference may run code that files hooks again: take from the front until none is left.
    while (map && map->first) {
        std::string key(map->first->key, map->first->key_length);
        PyObject *hook = nullptr;
        c_keymap_pop(map, key.data(), key.size(), &hook);
        Py_XDECREF(hook);
    }
}

// Dispatches one message: the C watcher entries of its topic's hook, then the Python handlers.
// Returns 0, or -1 with the error of a handler set.
int dispatch(event_engine_object *self, evt_message_payload *payload) {
    const evt_topic *topic = payload->topic;
    if (!topic || !topic->key) return 0;
    PyObject *found = find_hook(self, topic);
    if (!found) return 0;
    kit::ref hook = kit::ref::borrow(found);  // a watcher or handler may unfile it meanwhile
    evt_hook *c_hook = reinterpret_cast<event_hook_object *>(found)->c_hook;
    HOOK_ENTER(c_hook, EVT_WATCHER_ANY, payload, nullptr);
    if (PyErr_Occurred()) return -1;
    HOOK_EXIT(c_hook, EVT_WATCHER_ANY, payload, nullptr);
    return PyErr_Occurred() ? -1 : 0;
}

// ---- consumer thread ----

// Runs without the interpreter lock except while a message is dispatched and freed. Messages still queued
// when it is asked to stop stay for the next `drain` or `start`.
void consume(event_engine_object *self) {
    evt_engine *engine = self->c_engine;
    cs_enter(&engine->lock);
    for (;;) {
        while (engine->count == 0 && !(engine->state & EVT_ENGINE_STOPPING)) cv_sleep(&engine->not_empty, &engine->lock);
        if (engine->state & EVT_ENGINE_STOPPING) break;
        evt_message_payload *payload = take_locked(engine);
        cs_leave(&engine->lock);
        PyGILState_STATE gil = PyGILState_Ensure();
        if (dispatch(self, payload) < 0) PyErr_WriteUnraisable(payload->py.topic);
        release(payload);
        PyGILState_Release(gil);
        cs_enter(&engine->lock);
    }
    cs_leave(&engine->lock);
}

// Asks the consumer to leave and joins it. Returns 0, or -1 with RuntimeError when called from the
// consumer itself (it would wait for its own end).
int stop_consumer(event_engine_object *self) {
    std::thread *consumer = consumer_of(self);
    if (!consumer) return 0;
    if (on_consumer_thread(self)) {
        PyErr_SetString(PyExc_RuntimeError, "stop() cannot be called from the engine's own consumer thread");
        return -1;
    }
    evt_engine *engine = self->c_engine;
    cs_enter(&engine->lock);
    engine->state |= EVT_ENGINE_STOPPING;
    cv_wake_all(&engine->not_empty);
    cv_wake_all(&engine->room);
    cs_leave(&engine->lock);
    Py_BEGIN_ALLOW_THREADS
    consumer->join();
    Py_END_ALLOW_THREADS
    delete consumer;
    self->consumer = nullptr;
    cs_enter(&engine->lock);
    engine->state = 0;
    cs_leave(&engine->lock);
    PyObject *obj = reinterpret_cast<PyObject *>(self);
    if (RUNNING && PySet_Discard(RUNNING, obj) < 0) PyErr_Clear();
    Py_DECREF(obj);  // the thread's reference
    return 0;
}

// ---- class ----

kit::signature engine_sig{"EventEngine", kit::param{"capacity", false, false}};

PyObject *engine_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *a[1];
    if (kit::parse(engine_sig, args, kwargs, a) < 0) return nullptr;
    uint64_t capacity = DEFAULT_CAPACITY;
    if (a[0] && kit::as_integer(a[0], &capacity, "uint64_t") < 0) return nullptr;
    if (capacity < 1 || capacity > MAX_CAPACITY) {
        PyErr_Format(PyExc_ValueError, "capacity must be between 1 and %llu, not %llu",
                     static_cast<unsigned long long>(MAX_CAPACITY), static_cast<unsigned long long>(capacity));
        return nullptr;
    }
    kit::ref obj = kit::ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    event_engine_object *self = as_engine(obj.get());
    self->vtab = standin::NO_OP_TABLE;
    self->hook_arg = Py_NewRef(Py_None);
    self->c_engine = static_cast<evt_engine *>(
        std::calloc(1, sizeof(evt_engine) + capacity * sizeof(evt_message_payload *)));
    if (!self->c_engine) return PyErr_NoMemory();
    evt_engine *engine = self->c_engine;
    engine->capacity = capacity;
    cs_init(&engine->lock);
    cv_init(&engine->not_empty);
    cv_init(&engine->room);
    self->exact_hooks = c_keymap_new(sizeof(PyObject *), 0, nullptr);
    self->generic_hooks = c_keymap_new(sizeof(PyObject *), 0, nullptr);
    if (!self->exact_hooks || !self->generic_hooks) return PyErr_NoMemory();
    return obj.release();
}

int engine_traverse(PyObject *obj, visitproc visit, void *arg) {
    event_engine_object *self = as_engine(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->hook_arg);
    for (keymap_table *map : {self->exact_hooks, self->generic_hooks})
        for (keymap_entry *e = map ? map->first : nullptr; e; e = e->next)
            Py_VISIT(*static_cast<PyObject **>(keymap_value(e)));
    return 0;
}

int engine_clear(PyObject *obj) {
    event_engine_object *self = as_engine(obj);
    drop_hooks(self->exact_hooks);
    drop_hooks(self->generic_hooks);
    Py_CLEAR(self->hook_arg);
    return 0;
}

void engine_dealloc(PyObject *obj) {
    event_engine_object *self = as_engine(obj);
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    // A running consumer holds a reference, so none runs here.
    engine_clear(obj);
    if (evt_engine *engine = self->c_engine) {
        while (evt_message_payload *payload = take(engine)) release(payload);
        cs_delete(&engine->lock);
        std::free(engine);
        self->c_engine = nullptr;
    }
    c_keymap_free(self->exact_hooks);
    c_keymap_free(self->generic_hooks);
    self->exact_hooks = self->generic_hooks = nullptr;
    type->tp_free(obj);
    Py_DECREF(type);
}

kit::signature handler_sig{"register_handler", kit::param{"topic", false, true}, kit::param{"handler", false, true}};
kit::signature unregister_sig{"unregister_handler", kit::param{"topic", false, true}, kit::param{"handler", false, true}};

// Checks the (topic, handler) pair of (un)register_handler. Returns the C topic, or NULL with TypeError.
const evt_topic *handler_args(PyObject *topic, PyObject *handler) {
    if (kit::check_arg_type(topic, TOPIC_TYPE, "topic", false, false) < 0) return nullptr;
    if (!PyCallable_Check(handler)) {
        PyErr_Format(PyExc_TypeError, "handler must be callable, not %.200s", Py_TYPE(handler)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<topic_object *>(topic)->c_topic;
}

PyObject *register_handler(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    event_engine_object *self = as_engine(obj);
    PyObject *a[2];
    if (kit::parse(handler_sig, args, nargs, kwnames, a) < 0) return nullptr;
    const evt_topic *topic = handler_args(a[0], a[1]);
    if (!topic) return nullptr;
    PyObject *hook = find_hook(self, topic);
    if (!hook) {
        hook = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(EVENT_HOOK_TYPE), a[0], self->hook_arg, nullptr);
        if (!hook) return nullptr;
        if (c_keymap_set(map_for(self, topic), topic->key, topic->key_length, &hook) != 0) {
            Py_DECREF(hook);
            return PyErr_NoMemory();
        }
        // The map entry holds the new reference.
    }
    PyObject *handlers = reinterpret_cast<event_hook_object *>(hook)->c_hook->handlers;
    int known = PySequence_Contains(handlers, a[1]);
    if (known < 0 || (!known && PyList_Append(handlers, a[1]) < 0)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *unregister_handler(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    event_engine_object *self = as_engine(obj);
    PyObject *a[2];
    if (kit::parse(unregister_sig, args, nargs, kwnames, a) < 0) return nullptr;
    const evt_topic *topic = handler_args(a[0], a[1]);
    if (!topic) return nullptr;
    PyObject *hook = find_hook(self, topic);
    if (!hook) Py_RETURN_NONE;
    evt_hook *c_hook = reinterpret_cast<event_hook_object *>(hook)->c_hook;
    Py_ssize_t at = PySequence_Index(c_hook->handlers, a[1]);
    if (at < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        PyErr_Clear();  // not registered: nothing to do
        Py_RETURN_NONE;
    }
    if (PySequence_DelItem(c_hook->handlers, at) < 0) return nullptr;
    // A hook that nobody listens to any more leaves the map; one with C watcher entries stays for them.
    if (PyList_GET_SIZE(c_hook->handlers) == 0 && c_hook->n_watchers == 0) {
        PyObject *removed = nullptr;
        if (c_keymap_pop(map_for(self, topic), topic->key, topic->key_length, &removed) == 0) Py_XDECREF(removed);
    }
    Py_RETURN_NONE;
}

kit::signature put_sig{"put", kit::param{"topic", false, true}};

KIT_NOINLINE PyObject *queue_full(evt_message_payload *payload, uint64_t capacity) {
    release(payload);
    PyErr_Format(PyExc_BufferError, "the event queue is full (capacity %llu) and no consumer thread is running",
                 static_cast<unsigned long long>(capacity));
    return nullptr;
}

PyObject *put(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    event_engine_object *self = as_engine(obj);
    PyObject *a[1];
    PyObject *extra = nullptr;
    int parsed = kit::parse(put_sig, args, nargs, kwnames, a, &extra);
    kit::ref message = kit::ref::steal(extra);
    if (parsed < 0) return nullptr;
    if (KIT_UNLIKELY(!Py_IS_TYPE(a[0], TOPIC_TYPE)) && kit::check_arg_type(a[0], TOPIC_TYPE, "topic", false, false) < 0)
        return nullptr;
    evt_message_payload *payload = c_evt_pypayload_new(a[0], message.get(), nullptr);
    if (!payload) return nullptr;
    evt_engine *engine = self->c_engine;
    if (KIT_LIKELY(evt_engine_try_push(engine, payload) == 0)) Py_RETURN_NONE;

    // Full. A running consumer makes room: wait for it without the interpreter lock, which it needs. A
    // handler on the consumer itself must not wait for its own progress.
    if (!self->consumer || on_consumer_thread(self)) return queue_full(payload, engine->capacity);
    bool queued = false;
    Py_BEGIN_ALLOW_THREADS
    cs_enter(&engine->lock);
    while (engine->count >= engine->capacity && (engine->state & EVT_ENGINE_RUNNING) &&
           !(engine->state & EVT_ENGINE_STOPPING)) {
        ++engine->room_waiters;
        cv_sleep(&engine->room, &engine->lock);
        --engine->room_waiters;
    }
    if (engine->count < engine->capacity) {
        evt_engine_push_locked(engine, payload);
        queued = true;
    }
    cs_leave(&engine->lock);
    Py_END_ALLOW_THREADS
    if (!queued) return queue_full(payload, engine->capacity);
    Py_RETURN_NONE;
}

PyObject *drain(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    event_engine_object *self = as_engine(obj);
    if (kit::no_arguments("drain", nargs, kwnames) < 0) return nullptr;
    if (self->consumer) {
        PyErr_SetString(PyExc_RuntimeError, "drain() cannot run while the engine's consumer thread runs; stop() it first");
        return nullptr;
    }
    size_t dispatched = 0;
    while (evt_message_payload *payload = take(self->c_engine)) {
        int rc = dispatch(self, payload);
        release(payload);
        if (rc < 0) return nullptr;
        ++dispatched;
    }
    return PyLong_FromSize_t(dispatched);
}

PyObject *start(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    event_engine_object *self = as_engine(obj);
    if (kit::no_arguments("start", nargs, kwnames) < 0) return nullptr;
    if (self->consumer) Py_RETURN_NONE;
    if (PySet_Add(RUNNING, obj) < 0) return nullptr;
    evt_engine *engine = self->c_engine;
    cs_enter(&engine->lock);
    engine->state = EVT_ENGINE_RUNNING;
    cs_leave(&engine->lock);
    Py_INCREF(obj);  // the thread's reference, dropped by stop()
    try {
        // The thread needs the interpreter lock to dispatch, which this call holds until `consumer` is set.
        self->consumer = new std::thread(consume, self);
    } catch (...) {
        engine->state = 0;
        PySet_Discard(RUNNING, obj);
        Py_DECREF(obj);
        PyErr_SetString(PyExc_RuntimeError, "cannot start the engine's consumer thread");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *stop(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("stop", nargs, kwnames) < 0) return nullptr;
    if (stop_consumer(as_engine(obj)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *pending(PyObject *obj, void *) {
    evt_engine *engine = as_engine(obj)->c_engine;
    cs_enter(&engine->lock);
    const uint64_t count = engine->count;
    cs_leave(&engine->lock);
    return PyLong_FromUnsignedLongLong(count);
}

PyObject *running(PyObject *obj, void *) { return PyBool_FromLong(as_engine(obj)->consumer != nullptr); }

// Stops every running consumer before the interpreter goes away under it.
PyObject *stop_all(PyObject *, PyObject *) {
    kit::ref engines = kit::ref::steal(PySequence_List(RUNNING));
    if (!engines) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i)
        if (stop_consumer(as_engine(PyList_GET_ITEM(engines.get(), i))) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef engine_methods[] = {
    {"register_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_handler)),
     METH_FASTCALL | METH_KEYWORDS, "register_handler(topic, handler): call `handler` with the keywords of every "
                                    "message on `topic`."},
    {"unregister_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unregister_handler)),
     METH_FASTCALL | METH_KEYWORDS, "unregister_handler(topic, handler): stop calling `handler` for `topic`."},
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(put)), METH_FASTCALL | METH_KEYWORDS,
     "put(topic, **kwargs): queue one message. A full queue waits for a running consumer thread, and raises "
     "BufferError when none runs."},
    {"drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drain)), METH_FASTCALL | METH_KEYWORDS,
     "drain(): dispatch every queued message on this thread, also those queued meanwhile; returns how many."},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start)), METH_FASTCALL | METH_KEYWORDS,
     "start(): dispatch messages on a consumer thread as they arrive."},
    {"stop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stop)), METH_FASTCALL | METH_KEYWORDS,
     "stop(): stop and join the consumer thread; messages still queued stay queued."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_getset[] = {
    {"pending", pending, nullptr, "Messages queued.", nullptr},
    {"running", running, nullptr, "True while the consumer thread runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef engine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(event_engine_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(engine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(engine_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(engine_clear)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_tp_members, engine_members},
    {Py_tp_doc, const_cast<char *>("EventEngine(capacity=65536)\n--\n\nTopics, hooks and a message queue.")},
    {0, nullptr},
};

PyMethodDef stop_all_def{"_stop_all", stop_all, METH_NOARGS, "Stops every running consumer thread."};

int classes(PyObject *m) {
    constexpr unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    ENGINE_TYPE = standin::ready_class(m, "EventEngine", sizeof(event_engine_object), flags, engine_slots);
    if (!ENGINE_TYPE) return -1;
    PyTypeObject *ex = standin::ready_roomy_subclass(m, "EventEngineEx", EVENT_ENGINE_EX_SIZE, ENGINE_TYPE);
    Py_XDECREF(ex);  // the module attribute keeps it
    return ex ? 0 : -1;
}

int bindings(PyObject *) {
    if (subject_classes() < 0 || message_classes() < 0) return -1;
    return message_functions();
}

int code(PyObject *m) {
    c_evt_pypayload_init_constants();
    if (!(RUNNING = PySet_New(nullptr))) return -1;
    kit::ref fn = kit::ref::steal(PyCFunction_NewEx(&stop_all_def, nullptr, nullptr));
    kit::ref atexit = kit::ref::steal(PyImport_ImportModule("atexit"));
    if (!fn || !atexit) return -1;
    kit::ref done = kit::ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!done) return -1;
    return PyModule_AddObjectRef(m, "_stop_all", fn.get());
}

}  // namespace

KIT_MODULE(c_busloop, nullptr, classes, bindings, code)
