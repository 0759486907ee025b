// msgbus.capi.c_busloop: the event engine. `EventEngine(capacity=65536)` owns a C queue of message payloads
// and two byte maps from topic key to EventHook (exact topics, other topics). `put` queues a message; it is
// dispatched by `drain()` on the calling thread or by a consumer thread (`start` / `stop`) that sleeps on the
// queue's condition variable: the hook of the message's topic calls its C watcher entries, then its Python
// handlers with the message's keywords. Every payload is freed once, through its own free function. Every
// method may be called from any Python thread. In a forked child, engines whose consumer ran in the parent
// have none.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "evtmsg/keywords.h"
#include <structmember.h>
#include "standin/standin.h"

namespace {

using namespace msgbus;

constexpr uint64_t DEFAULT_CAPACITY = 65536;
constexpr uint64_t MAX_CAPACITY = (SIZE_MAX - sizeof(evt_engine)) / sizeof(evt_message_payload *);

PyTypeObject *ENGINE_TYPE;

// The hook that dispatch found last, good while neither hook map has changed since: messages mostly go to
// the topic of the message before, and finding a hook hashes its key. Every change of a map, by this module
// or by outside code, goes through the map's operations, which tell the watchers here.
struct hook_memo {
    keymap_watcher watchers[2];  // on the exact and the generic map
    uint64_t changes = 0;        // map changes so far
    uint64_t seen = 0;           // `changes` when `hook` was found
    PyObject *topic = nullptr;   // the Topic object whose hook was found (one reference)
    PyObject *hook = nullptr;    // what its map held then (borrowed: the map entry holds it), NULL for none
};

// The life of an engine's consumer thread. Its fields change only in a thread that holds the interpreter lock
// and `m` together, so a caller that waits for a change with the interpreter lock released (on `changed`)
// cannot miss one, and callers holding the interpreter lock read them as they are. A consumer is started by
// one start() and joined by exactly one stop(); other stop()s, and start()s that find it stopping, wait for
// `ended` to move.
struct consumer_control {
    enum phase_t { IDLE, RUNNING, STOPPING };
    std::mutex m;
    std::condition_variable changed;
    phase_t phase = IDLE;
    uint64_t ended = 0;      // consumers joined so far
    std::thread thread;      // the consumer until its stopper takes it over to join it
    std::thread::id id;      // the consumer's while one exists
    PyObject *owner = nullptr;
    consumer_control *prev = nullptr, *next = nullptr;  // in RUNNING_ENGINES while a consumer exists
    consumer_control *all_prev = nullptr, *all_next = nullptr;  // in ALL_ENGINES once the engine is whole
    consumer_control *next_inherited = nullptr;                 // in INHERITED
    hook_memo memo;  // not the consumer's: kept in this block, the engine's only one of its own
    // For the exit warning, which says why the messages it counts were never delivered. Under the interpreter
    // lock: `started` is set by start(); the rest is written once by the exit-time stop (stop_all) and read by
    // the warning, given at most once per engine (`warned`).
    bool started = false;
    struct exit_outcome {
        bool delivered = false;        // its consumer ran when the exit began, and what it left was delivered
        bool cut = false;              // messages kept coming past the delivery's bound
        const char *ended_by = nullptr;  // what ended the delivery early (reported as unraisable)
        uint64_t failed = 0;           // handlers (or hooks' C entries) that raised during the delivery
        std::string failed_topic;      // the key of the first one's topic
        uint64_t withheld = 0;         // messages taken during the delivery that a failed handler did not get
        bool warned = false;
    } exit;
};

// Engines whose consumer exists, each stopped at interpreter exit; under the interpreter lock.
consumer_control *RUNNING_ENGINES;
// Every engine: a forked child takes back the locks that threads of its parent may have held in any of them,
// also in one whose consumer has just stopped. Under the interpreter lock.
consumer_control *ALL_ENGINES;
// In a forked child, engines whose consumer ran in the parent: each still holds that consumer's reference to
// its engine, which the child drops once the interpreter is usable again (drop_inherited).
consumer_control *INHERITED;
// Set when the exit-time stop has begun: no consumer may start behind it and outlive the interpreter.
bool EXITING;
// Set once the exit-time delivery is over: what is put into an engine afterwards is dispatched only by a drain().
bool EXIT_DELIVERED;
// Set when a KeyboardInterrupt ended an engine's exit-time delivery: the user wants out, so no engine's goes on.
bool EXIT_INTERRUPTED;

// Drops the references that the parent's consumers held, in a forked child: os.fork's after_in_child hook
// does it, and so does the first entry point that runs in a child forked by C code that bypassed os.fork
// (only the pthread_atfork handler ran there). Under the interpreter lock; may run code.
KIT_NOINLINE void drop_inherited() {
    while (consumer_control *c = INHERITED) {
        INHERITED = c->next_inherited;
        c->next_inherited = nullptr;
        Py_DECREF(c->owner);  // may free the engine, `c` with it, and run code
    }
}

// Called first by every entry point, before it reads anything that code could change.
KIT_INLINE void settle_after_fork() {
    if (KIT_UNLIKELY(INHERITED != nullptr)) drop_inherited();
}

event_engine_object *as_engine(PyObject *obj) { return reinterpret_cast<event_engine_object *>(obj); }
consumer_control *control_of(event_engine_object *self) { return static_cast<consumer_control *>(self->consumer); }

void set_phase(consumer_control *c, consumer_control::phase_t phase, bool one_ended = false) {
    std::lock_guard<std::mutex> hold(c->m);
    c->phase = phase;
    if (one_ended) ++c->ended;
    c->changed.notify_all();
}

// Waits, without the interpreter lock, until a consumer has ended since `ended` was read.
void wait_for_end(consumer_control *c, uint64_t ended) {
    Py_BEGIN_ALLOW_THREADS
    {
        // Left before the interpreter lock is taken back: its holder may need `m` meanwhile.
        std::unique_lock<std::mutex> hold(c->m);
        c->changed.wait(hold, [&] { return c->ended != ended; });
    }
    Py_END_ALLOW_THREADS
}

bool on_consumer_thread(consumer_control *c) {
    return c->phase != consumer_control::IDLE && c->id == std::this_thread::get_id();
}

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

// Takes the oldest payload unless the queue is empty or any of the `state` bits is set.
evt_message_payload *take(evt_engine *engine, uint32_t unless = 0) {
    cs_enter(&engine->lock);
    evt_message_payload *payload = engine->count && !(engine->state & unless) ? take_locked(engine) : nullptr;
    cs_leave(&engine->lock);
    return payload;
}

void release(evt_message_payload *payload) {
    if (payload && payload->free_fn) payload->free_fn(payload);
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

void count_change(uint32_t, const char *, size_t, void *, size_t, void *, void *user_data) {
    ++static_cast<hook_memo *>(user_data)->changes;
}

// The hook filed for the payload's topic, a new reference; empty when there is none.
kit::ref hook_of_payload(event_engine_object *self, const evt_message_payload *payload) {
    hook_memo &memo = control_of(self)->memo;
    PyObject *topic = payload->py.topic;
    if (topic && topic == memo.topic && memo.seen == memo.changes) return kit::ref::borrow(memo.hook);
    // Held before the old topic goes: a Topic's end may run code that unfiles this very hook. Unfiling it
    // changes its map, which leaves the memo stale rather than pointing at a freed hook.
    kit::ref hook = kit::ref::borrow(find_hook(self, payload->topic));
    if (topic) {
        kit::ref old = kit::ref::steal(std::exchange(memo.topic, Py_NewRef(topic)));
        memo.hook = hook.get();
        memo.seen = memo.changes;
    }
    return hook;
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

// Lent to the C watcher entries of one message at a time (under the interpreter lock).
evtmsg::spare_dicts SPARE_DICTS;

// Dispatches one message: the C watcher entries of its topic's hook, then the Python handlers.
// Returns 0, or -1 with the error of a handler set.
int dispatch(event_engine_object *self, evt_message_payload *payload) {
    const evt_topic *topic = payload->topic;
    if (!topic || !topic->key) return 0;
    // Held for the whole dispatch: a watcher or handler may unfile it meanwhile.
    kit::ref hook = hook_of_payload(self, payload);
    if (!hook) return 0;
    evt_hook *c_hook = reinterpret_cast<event_hook_object *>(hook.get())->c_hook;
    if (c_hook->n_watchers) {
        // C entries read the keyword dictionaries of the shared layout.
        if (evtmsg::payload_lend_dicts(payload, &SPARE_DICTS) < 0) return -1;
        HOOK_ENTER(c_hook, EVT_WATCHER_ANY, payload, nullptr);
        evtmsg::payload_return_dicts(payload, &SPARE_DICTS);
        if (PyErr_Occurred()) return -1;
    }
    HOOK_EXIT(c_hook, EVT_WATCHER_ANY, payload, nullptr);
    return PyErr_Occurred() ? -1 : 0;
}

// ---- consumer thread ----

// Dispatches one message taken off the queue, away from any caller: a handler's error is reported as
// unraisable, and the message is released.
void deliver(event_engine_object *self, evt_message_payload *payload) {
    if (dispatch(self, payload) < 0) PyErr_WriteUnraisable(payload->py.topic);
    release(payload);
}

// Sleeps without the interpreter lock while the queue is empty. Producers hold that lock while they put, so
// the consumer takes it once for everything queued (and what is queued meanwhile) rather than once per
// message, which would hand it back and forth for each. Messages still queued when it is asked to stop stay
// for the next `drain` or `start`. A handler's error is reported as unraisable and the thread goes on.
void consume(event_engine_object *self) {
    evt_engine *engine = self->c_engine;
    consumer_control *c = control_of(self);
    const std::thread::id me = std::this_thread::get_id();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState *thread_state = PyEval_SaveThread();
    cs_enter(&engine->lock);
    for (;;) {
        while (engine->count == 0 && !(engine->state & EVT_ENGINE_STOPPING)) cv_sleep(&engine->not_empty, &engine->lock);
        if (engine->state & EVT_ENGINE_STOPPING) break;
        cs_leave(&engine->lock);
        PyEval_RestoreThread(thread_state);
        while (evt_message_payload *payload = take(engine, EVT_ENGINE_STOPPING)) {
            deliver(self, payload);
            if (KIT_UNLIKELY(c->id != me)) {
                // A handler forked and this is the child, where the engine has no consumer: this thread went on
                // only to finish that handler. Nobody joins it, and nobody else drops its reference here.
                pthread_detach(pthread_self());
                Py_DECREF(reinterpret_cast<PyObject *>(self));
                PyGILState_Release(gil);
                return;
            }
        }
        thread_state = PyEval_SaveThread();
        cs_enter(&engine->lock);
    }
    cs_leave(&engine->lock);
    PyEval_RestoreThread(thread_state);
    PyGILState_Release(gil);
}

void link_running(consumer_control *c) {
    c->prev = nullptr;
    c->next = RUNNING_ENGINES;
    if (RUNNING_ENGINES) RUNNING_ENGINES->prev = c;
    RUNNING_ENGINES = c;
}

void unlink_running(consumer_control *c) {
    (c->prev ? c->prev->next : RUNNING_ENGINES) = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

void link_all(consumer_control *c) {
    c->all_next = ALL_ENGINES;
    if (ALL_ENGINES) ALL_ENGINES->all_prev = c;
    ALL_ENGINES = c;
}

void unlink_all(consumer_control *c) {
    if (ALL_ENGINES != c && !c->all_prev) return;  // never linked: construction failed
    (c->all_prev ? c->all_prev->all_next : ALL_ENGINES) = c->all_next;
    if (c->all_next) c->all_next->all_prev = c->all_prev;
    c->all_prev = c->all_next = nullptr;
}

// Ends the consumer and returns once it has ended: the first caller asks it to leave and joins it; callers
// that come while it is leaving wait for that. Returns 0, or -1 with RuntimeError when called from the
// consumer itself (it would wait for its own end).
int stop_consumer(event_engine_object *self) {
    consumer_control *c = control_of(self);
    if (c->phase == consumer_control::IDLE) return 0;
    if (on_consumer_thread(c)) {
        PyErr_SetString(PyExc_RuntimeError, "stop() cannot be called from the engine's own consumer thread");
        return -1;
    }
    if (c->phase == consumer_control::STOPPING) {
        wait_for_end(c, c->ended);
        return 0;
    }
    // This call is the stopper; from here on the thread object is its alone.
    std::thread consumer = std::move(c->thread);
    set_phase(c, consumer_control::STOPPING);
    evt_engine *engine = self->c_engine;
    cs_enter(&engine->lock);
    engine->state |= EVT_ENGINE_STOPPING;
    cv_wake_all(&engine->not_empty);
    cv_wake_all(&engine->room);
    cs_leave(&engine->lock);
    bool joined = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        consumer.join();
    } catch (...) {
        joined = false;
    }
    Py_END_ALLOW_THREADS
    if (!joined) Py_FatalError("cannot join the event engine's consumer thread");
    cs_enter(&engine->lock);
    engine->state = 0;
    cs_leave(&engine->lock);
    unlink_running(c);
    c->id = std::thread::id();
    set_phase(c, consumer_control::IDLE, true);
    Py_DECREF(reinterpret_cast<PyObject *>(self));  // the thread's reference
    return 0;
}

// ---- class ----

kit::signature engine_sig{"EventEngine", kit::param{"capacity", false, false}};

PyObject *engine_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    settle_after_fork();
    kit::parsed<1> a;
    if (kit::parse(engine_sig, args, kwargs, a) < 0) return nullptr;
    uint64_t capacity = DEFAULT_CAPACITY;
    if (a[0] && kit::as_integer(a[0], &capacity, "uint64_t") < 0) return nullptr;
    if (capacity < 1 || capacity > MAX_CAPACITY) {
        PyErr_Format(PyExc_ValueError, "capacity must be between 1 and %llu, not %llu",
                     static_cast<unsigned long long>(MAX_CAPACITY), static_cast<unsigned long long>(capacity));
        return nullptr;
    }
    // Every conversion that can run Python code (the capacity's __int__) is behind us: from the allocation on,
    // nothing runs Python code until the engine is complete, so no half-built engine can be reached.
    kit::ref obj = kit::ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    event_engine_object *self = as_engine(obj.get());
    self->vtab = standin::NO_OP_TABLE;
    self->hook_arg = Py_NewRef(Py_None);
    auto *control = new (std::nothrow) consumer_control;
    if (!control) return PyErr_NoMemory();
    control->owner = obj.get();
    self->consumer = control;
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
    hook_memo &memo = control->memo;
    memo.watchers[0] = memo.watchers[1] = {count_change, &memo, nullptr, nullptr};
    self->exact_hooks->watchers = &memo.watchers[0];
    self->generic_hooks->watchers = &memo.watchers[1];
    link_all(control);
    return obj.release();
}

// Visits what the queued messages hold, so that an engine that only its own messages keep alive is
// collected. Producers without the interpreter lock (a put waiting for room, outside C code) may push
// meanwhile, so the walk holds the queue's lock; no holder of that lock waits for the interpreter lock.
// Taking a message needs the interpreter lock, so during a collection the queue can only grow.
int visit_queue(evt_engine *engine, visitproc visit, void *arg) {
    int rc = 0;
    cs_enter(&engine->lock);
    evt_message_payload **slots = evt_engine_slots(engine);
    uint64_t at = engine->read_index;
    for (uint64_t i = 0; i < engine->count && rc == 0; ++i) {
        if (slots[at]) rc = evtmsg::payload_traverse(slots[at], visit, arg);
        at = at + 1 == engine->capacity ? 0 : at + 1;
    }
    cs_leave(&engine->lock);
    return rc;
}

int engine_traverse(PyObject *obj, visitproc visit, void *arg) {
    event_engine_object *self = as_engine(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->hook_arg);
    if (consumer_control *c = control_of(self)) Py_VISIT(c->memo.topic);
    for (keymap_table *map : {self->exact_hooks, self->generic_hooks})
        for (keymap_entry *e = map ? map->first : nullptr; e; e = e->next)
            Py_VISIT(*static_cast<PyObject **>(keymap_value(e)));
    return self->c_engine ? visit_queue(self->c_engine, visit, arg) : 0;
}

int engine_clear(PyObject *obj) {
    event_engine_object *self = as_engine(obj);
    drop_hooks(self->exact_hooks);
    drop_hooks(self->generic_hooks);
    Py_CLEAR(self->hook_arg);
    if (consumer_control *c = control_of(self)) Py_CLEAR(c->memo.topic);
    // The queued messages go too: they may hold the engine. Freeing one may run code that queues more, so each
    // leaves the queue before it is freed. No consumer runs: it would hold the engine.
    if (evt_engine *engine = self->c_engine)
        while (evt_message_payload *payload = take(engine)) release(payload);
    return 0;
}

void engine_dealloc(PyObject *obj) {
    event_engine_object *self = as_engine(obj);
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    // A running consumer holds a reference, so none runs here.
    if (consumer_control *c = control_of(self)) unlink_all(c);
    engine_clear(obj);
    if (evt_engine *engine = self->c_engine) {
        cs_delete(&engine->lock);
        std::free(engine);
        self->c_engine = nullptr;
    }
    c_keymap_free(self->exact_hooks);
    c_keymap_free(self->generic_hooks);
    self->exact_hooks = self->generic_hooks = nullptr;
    delete control_of(self);
    self->consumer = nullptr;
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

// The hook filed for `topic`, filing a new one when there is none; a new reference, or NULL with an error.
PyObject *hook_for(event_engine_object *self, PyObject *topic_obj, const evt_topic *topic) {
    if (PyObject *hook = find_hook(self, topic)) return Py_NewRef(hook);
    kit::ref made = kit::ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(EVENT_HOOK_TYPE), topic_obj, self->hook_arg,
                                     nullptr));
    if (!made) return nullptr;
    // Making it may have run Python code (a collection's finalizers) in which another thread filed one.
    if (PyObject *hook = find_hook(self, topic)) return Py_NewRef(hook);
    PyObject *entry = made.get();
    if (c_keymap_set(map_for(self, topic), topic->key, topic->key_length, &entry) != 0) return PyErr_NoMemory();
    Py_INCREF(entry);  // the map entry's
    return made.release();
}

constexpr Py_ssize_t CHANGED = -2, FAILED = -3;

// Index of `handler` in `handlers` (equal by identity, then by ==), or -1 when absent. Comparing by == may run
// Python code in which other threads change the list: CHANGED then says the answer is stale; FAILED leaves
// the comparison's error set.
Py_ssize_t handler_index(PyObject *handlers, PyObject *handler) {
    const Py_ssize_t n = PyList_GET_SIZE(handlers);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(handlers, i) == handler) return i;
    kit::ref snapshot = kit::ref::steal(PyList_GetSlice(handlers, 0, n));
    if (!snapshot) return FAILED;
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < n && found < 0; ++i) {
        const int equal = PyObject_RichCompareBool(PyList_GET_ITEM(snapshot.get(), i), handler, Py_EQ);
        if (equal < 0) return FAILED;
        if (equal) found = i;
    }
    if (PyList_GET_SIZE(handlers) != n) return CHANGED;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(handlers, i) != PyList_GET_ITEM(snapshot.get(), i)) return CHANGED;
    return found;
}

// Comparing handlers by == and making a hook may run Python code in which other threads change the hooks and
// their lists: each call acts only on what it checked, still in place, and starts over otherwise.
PyObject *register_handler(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    event_engine_object *self = as_engine(obj);
    PyObject *a[2];
    if (kit::parse(handler_sig, args, nargs, kwnames, a) < 0) return nullptr;
    const evt_topic *topic = handler_args(a[0], a[1]);
    if (!topic) return nullptr;
    for (;;) {
        kit::ref hook = kit::ref::steal(hook_for(self, a[0], topic));
        if (!hook) return nullptr;
        PyObject *handlers = reinterpret_cast<event_hook_object *>(hook.get())->c_hook->handlers;
        if (!handlers) Py_RETURN_NONE;  // a hook the collector cleared: it is on its way out
        const Py_ssize_t at = handler_index(handlers, a[1]);
        if (at == FAILED) return nullptr;
        if (at == CHANGED || find_hook(self, topic) != hook.get()) continue;
        if (at < 0 && PyList_Append(handlers, a[1]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
}

PyObject *unregister_handler(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    event_engine_object *self = as_engine(obj);
    PyObject *a[2];
    if (kit::parse(unregister_sig, args, nargs, kwnames, a) < 0) return nullptr;
    const evt_topic *topic = handler_args(a[0], a[1]);
    if (!topic) return nullptr;
    for (;;) {
        kit::ref hook = kit::ref::borrow(find_hook(self, topic));
        if (!hook) Py_RETURN_NONE;
        evt_hook *c_hook = reinterpret_cast<event_hook_object *>(hook.get())->c_hook;
        PyObject *handlers = c_hook->handlers;
        if (!handlers) Py_RETURN_NONE;
        const Py_ssize_t at = handler_index(handlers, a[1]);
        if (at == FAILED) return nullptr;
        if (at == CHANGED || find_hook(self, topic) != hook.get()) continue;
        if (at < 0) Py_RETURN_NONE;  // not registered: nothing to do
        kit::ref gone = kit::ref::borrow(PyList_GET_ITEM(handlers, at));  // its last reference may run code
        if (PySequence_DelItem(handlers, at) < 0) return nullptr;
        // A hook that nobody listens to any more leaves the map; one with C watcher entries stays for them.
        if (PyList_GET_SIZE(handlers) == 0 && c_hook->n_watchers == 0) {
            PyObject *removed = nullptr;
            if (c_keymap_pop(map_for(self, topic), topic->key, topic->key_length, &removed) == 0) Py_XDECREF(removed);
        }
        Py_RETURN_NONE;
    }
}

// Whether a message on `topic` would reach anybody: its hook has a handler or a C watcher entry. A message on a
// topic nobody listens to goes nowhere when it is dispatched either (an unbound matcher's order updates on the
// default engine, say). Runs no code.
bool listened(event_engine_object *self, const evt_topic *topic) {
    if (!topic || !topic->key) return false;
    PyObject *hook = find_hook(self, topic);
    const evt_hook *c_hook = hook ? reinterpret_cast<event_hook_object *>(hook)->c_hook : nullptr;
    return c_hook && (c_hook->n_watchers || (c_hook->handlers && PyList_GET_SIZE(c_hook->handlers)));
}

// What is put into an engine after the exit-time delivery waits for a drain() that nothing is likely to call
// (an atexit function that runs after it put it there): the first such message that a handler would get warns,
// unless the engine gave its exit warning already. Returns 0, or -1 with the warning's error.
KIT_NOINLINE int warn_after_exit(event_engine_object *self, const evt_topic *topic) {
    consumer_control::exit_outcome &out = control_of(self)->exit;
    if (out.warned || !listened(self, topic)) return 0;
    out.warned = true;
    return PyErr_WarnEx(PyExc_RuntimeWarning,
                        "EventEngine was given a message for its handlers after its delivery at exit: nothing "
                        "dispatches it now unless drain() is called",
                        1);
}

kit::signature put_sig{"put", kit::param{"topic", false, true}};

// What put() learns from the shape of a call (its keyword names and the number of positional arguments): the
// names the message's handlers receive and where the topic is. Kept for the last few shapes, so that the calls
// of a loop, which pass the same names tuple each time, check their arguments once.
struct call_shape {
    PyObject *kwnames = nullptr;  // the call's names (one reference), NULL for a call without keywords
    Py_ssize_t nargs = -1;
    Py_ssize_t topic_at = 0;      // the topic's index among the call's arguments
    PyObject *names = nullptr;    // the message's keyword names, "topic" last (one reference)
};
constexpr size_t SHAPES = 8;
call_shape SHAPE_CACHE[SHAPES];
size_t NEXT_SHAPE;

bool same_names(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!a || !b || PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) return false;
    return true;
}

KIT_INLINE const call_shape *known_shape(Py_ssize_t nargs, PyObject *kwnames) {
    for (const call_shape &shape : SHAPE_CACHE)
        if (shape.kwnames == kwnames && shape.nargs == nargs) return &shape;
    for (const call_shape &shape : SHAPE_CACHE)
        if (shape.nargs == nargs && same_names(shape.kwnames, kwnames)) return &shape;
    return nullptr;
}

// Checks a call of a shape not seen lately and remembers it. The message's names (a new reference) and the
// topic's index, or NULL with TypeError set.
KIT_NOINLINE PyObject *learn_shape(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t *topic_at) {
    PyObject *a[1];
    if (kit::parse(put_sig, args, nargs, kwnames, a, kit::LEAVE_IN_CALL) < 0) return nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t topic_kw = -1;  // the topic's index among the keywords
    for (Py_ssize_t k = 0; nargs == 0 && topic_kw < 0 && k < nkw; ++k)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "topic") == 0) topic_kw = k;
    *topic_at = topic_kw < 0 ? 0 : nargs + topic_kw;
    kit::ref names = kit::ref::steal(PyTuple_New(nkw - (topic_kw < 0 ? 0 : 1) + 1));
    if (!names) return nullptr;
    Py_ssize_t i = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (k != topic_kw) PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
    PyTuple_SET_ITEM(names.get(), i, Py_NewRef(PY_TOPIC_FIELD_NAME));
    call_shape &slot = SHAPE_CACHE[NEXT_SHAPE++ % SHAPES];
    // What the slot held goes last: its release runs no code of ours, but the slot must be whole before it.
    kit::ref old_kwnames = kit::ref::steal(slot.kwnames), old_names = kit::ref::steal(slot.names);
    slot = {Py_XNewRef(kwnames), nargs, *topic_at, Py_NewRef(names.get())};
    return names.release();
}

KIT_NOINLINE PyObject *queue_full(evt_message_payload *payload, uint64_t capacity) {
    release(payload);
    PyErr_Format(PyExc_BufferError, "the event queue is full (capacity %llu) and no consumer thread is running",
                 static_cast<unsigned long long>(capacity));
    return nullptr;
}

// Waits without the interpreter lock, which the consumer needs, until it makes room or leaves. True when the
// payload was queued.
bool push_when_room(evt_engine *engine, evt_message_payload *payload) {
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
    return queued;
}

PyObject *put(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    event_engine_object *self = as_engine(obj);
    PyObject *names;
    Py_ssize_t topic_at;
    kit::ref learned;
    if (const call_shape *shape = known_shape(nargs, kwnames)) {
        names = shape->names;
        topic_at = shape->topic_at;
    } else {
        learned = kit::ref::steal(learn_shape(args, nargs, kwnames, &topic_at));
        if (!(names = learned.get())) return nullptr;
    }
    PyObject *topic = args[topic_at];
    if (KIT_UNLIKELY(!Py_IS_TYPE(topic, TOPIC_TYPE)) &&
        kit::check_arg_type(topic, TOPIC_TYPE, "topic", false, false) < 0)
        return nullptr;
    evt_message_payload *payload = evtmsg::keyword_payload_new(topic, names, args + nargs, topic_at - nargs);
    if (!payload) return nullptr;
    if (KIT_UNLIKELY(EXIT_DELIVERED) && warn_after_exit(self, payload->topic) < 0) {
        release(payload);
        return nullptr;
    }
    evt_engine *engine = self->c_engine;
    if (KIT_LIKELY(evt_engine_try_push(engine, payload) == 0)) Py_RETURN_NONE;

    // Full. A running consumer makes room; a handler on the consumer itself must not wait for its own progress.
    consumer_control *c = control_of(self);
    if (c->phase != consumer_control::RUNNING || on_consumer_thread(c) || !push_when_room(engine, payload))
        return queue_full(payload, engine->capacity);
    Py_RETURN_NONE;
}

PyObject *drain(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    event_engine_object *self = as_engine(obj);
    if (kit::no_arguments("drain", nargs, kwnames) < 0) return nullptr;
    if (control_of(self)->phase != consumer_control::IDLE) {
        PyErr_SetString(PyExc_RuntimeError, "drain() cannot run while the engine's consumer thread runs; stop() it first");
        return nullptr;
    }
    // A consumer that another thread starts meanwhile (while a handler lets it run) takes over the rest.
    size_t dispatched = 0;
    while (evt_message_payload *payload = take(self->c_engine, EVT_ENGINE_RUNNING)) {
        int rc = dispatch(self, payload);
        release(payload);
        if (rc < 0) return nullptr;
        ++dispatched;
    }
    return PyLong_FromSize_t(dispatched);
}

PyObject *start(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    event_engine_object *self = as_engine(obj);
    if (kit::no_arguments("start", nargs, kwnames) < 0) return nullptr;
    consumer_control *c = control_of(self);
    // A consumer on its way out is waited for, then replaced.
    while (c->phase == consumer_control::STOPPING) {
        if (on_consumer_thread(c)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "start() cannot be called from the engine's own consumer thread while it stops");
            return nullptr;
        }
        wait_for_end(c, c->ended);
    }
    if (c->phase == consumer_control::RUNNING) Py_RETURN_NONE;
    if (EXITING) {
        PyErr_SetString(PyExc_RuntimeError, "cannot start the engine's consumer thread: the interpreter is exiting");
        return nullptr;
    }
    evt_engine *engine = self->c_engine;
    cs_enter(&engine->lock);
    engine->state = EVT_ENGINE_RUNNING;
    cs_leave(&engine->lock);
    try {
        // The thread needs the interpreter lock before it does anything, and this call holds it until the
        // engine's state is complete.
        c->thread = std::thread(consume, self);
    } catch (...) {
        cs_enter(&engine->lock);
        engine->state = 0;
        cs_leave(&engine->lock);
        PyErr_SetString(PyExc_RuntimeError, "cannot start the engine's consumer thread");
        return nullptr;
    }
    Py_INCREF(obj);  // the thread's reference, dropped by its stopper
    c->started = true;
    c->id = c->thread.get_id();
    link_running(c);
    set_phase(c, consumer_control::RUNNING);
    Py_RETURN_NONE;
}

PyObject *stop(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    settle_after_fork();
    if (kit::no_arguments("stop", nargs, kwnames) < 0) return nullptr;
    if (stop_consumer(as_engine(obj)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *pending(PyObject *obj, void *) {
    settle_after_fork();
    evt_engine *engine = as_engine(obj)->c_engine;
    cs_enter(&engine->lock);
    const uint64_t count = engine->count;
    cs_leave(&engine->lock);
    return PyLong_FromUnsignedLongLong(count);
}

PyObject *running(PyObject *obj, void *) {
    settle_after_fork();
    return PyBool_FromLong(control_of(as_engine(obj))->phase == consumer_control::RUNNING);
}

// What a stopped consumer left is delivered at exit in rounds: first what was queued when the delivery began,
// then what that round queued, and so on, so that replies (a fill's report, a handler of one topic posting
// once to another) still reach their handlers. What never stops posting (a heartbeat, a thread that keeps
// feeding) would hold the interpreter for ever: the rounds after the first end after EXIT_ROUNDS rounds in
// all, or once they have run for EXIT_REPLY_TIME. That time is one for the whole exit, shared by every engine:
// one per engine would hold the exit a second longer for each engine that keeps posting. The delivery alone
// counts both, so no handler can move them.
constexpr int EXIT_ROUNDS = 16;
constexpr std::chrono::seconds EXIT_REPLY_TIME{1};
using exit_clock = std::chrono::steady_clock;

bool has_failed(PyObject *failed, PyObject *who) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(failed); ++i)
        if (PyList_GET_ITEM(failed, i) == who) return true;
    return false;
}

// Called with the error of `who` (a handler, or a hook for its C entries) set, during the delivery at exit;
// `failed` holds who failed before. Only the first error is reported as unraisable: at exit handlers tend to
// fail alike (a thread pool refuses work once the interpreter shuts down), and one report says as much as
// many. Returns -1 when the delivery must end: on a KeyboardInterrupt (which ends every engine's), or with no
// memory to remember who failed.
int note_failure(PyObject *failed, PyObject *who, evt_message_payload *payload, consumer_control::exit_outcome &out) {
    const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    if (interrupt || out.failed == 0)
        PyErr_WriteUnraisable(payload->py.topic);
    else
        PyErr_Clear();
    if (interrupt) {
        out.ended_by = "KeyboardInterrupt";
        EXIT_INTERRUPTED = true;
        return -1;
    }
    if (out.failed++ == 0) {
        try {
            out.failed_topic.assign(payload->topic->key, payload->topic->key_length);
        } catch (...) {  // the warning then names no topic
        }
    }
    if (PyList_Append(failed, who) < 0) {
        PyErr_WriteUnraisable(payload->py.topic);
        out.ended_by = "a failed allocation";
        return -1;
    }
    return 0;
}

// Dispatches one message of the delivery at exit as dispatch() does, except that whoever raised (a handler, or
// a hook's C entries, listed in `failed`) gets none of the later messages while the others still get theirs.
// Returns 0, or -1 when the delivery must end (note_failure).
int dispatch_at_exit(event_engine_object *self, evt_message_payload *payload, PyObject *failed,
                     consumer_control::exit_outcome &out) {
    const evt_topic *topic = payload->topic;
    if (!topic || !topic->key) return 0;
    kit::ref hook = hook_of_payload(self, payload);
    if (!hook) return 0;
    evt_hook *c_hook = reinterpret_cast<event_hook_object *>(hook.get())->c_hook;
    bool withheld = false;
    if (c_hook->n_watchers) {
        if (has_failed(failed, hook.get())) {
            withheld = true;
        } else {
            if (evtmsg::payload_lend_dicts(payload, &SPARE_DICTS) == 0) {
                HOOK_ENTER(c_hook, EVT_WATCHER_ANY, payload, nullptr);
                evtmsg::payload_return_dicts(payload, &SPARE_DICTS);
            }
            if (PyErr_Occurred() && note_failure(failed, hook.get(), payload, out) < 0) return -1;
        }
    }
    // Called from a snapshot, as the hook calls them: handlers may (un)register handlers while they run.
    if (c_hook->handlers && PyList_GET_SIZE(c_hook->handlers)) {
        kit::ref snapshot = kit::ref::steal(PyList_GetSlice(c_hook->handlers, 0, PyList_GET_SIZE(c_hook->handlers)));
        if (!snapshot) {
            PyErr_WriteUnraisable(payload->py.topic);
            out.ended_by = "a failed allocation";
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
            PyObject *handler = PyList_GET_ITEM(snapshot.get(), i);
            if (has_failed(failed, handler)) {
                withheld = true;
                continue;
            }
            kit::ref result = kit::ref::steal(evtmsg::payload_call(handler, payload));
            if (!result && note_failure(failed, handler, payload, out) < 0) return -1;
        }
    }
    if (withheld) ++out.withheld;
    return 0;
}

// One round of an engine's delivery at exit (deliver_at_exit): the messages queued when it begins. A later
// round ends early once `deadline` has passed. `failed` lists who raised in the engine's earlier rounds.
// Returns whether it dispatched any message: their handlers may have queued more, here or in another engine.
bool deliver_round(event_engine_object *self, PyObject *failed, int round, exit_clock::time_point deadline) {
    consumer_control::exit_outcome &out = control_of(self)->exit;
    out.delivered = true;
    if (EXIT_INTERRUPTED) {
        out.ended_by = "KeyboardInterrupt";
        return false;
    }
    evt_engine *engine = self->c_engine;
    // Read once per round under the queue's lock: a count that nothing run meanwhile can move.
    cs_enter(&engine->lock);
    uint64_t queued = engine->count;
    cs_leave(&engine->lock);
    if (queued && round == EXIT_ROUNDS) {
        out.cut = true;
        return false;
    }
    bool dispatched = false;
    // Taken from the front: what was queued before comes first, whatever is queued meanwhile.
    for (; queued; --queued) {
        if (round && exit_clock::now() > deadline) {
            out.cut = true;
            break;
        }
        evt_message_payload *payload = take(engine, EVT_ENGINE_RUNNING);
        if (!payload) break;  // a handler's drain() took the rest
        const int rc = dispatch_at_exit(self, payload, failed, out);
        release(payload);
        dispatched = true;
        if (rc < 0) break;
    }
    return dispatched;
}

// Dispatches on this thread what the engines in `engines` held when their consumers stopped at exit: the
// program handed those messages to a consumer to deliver, and ends before it did. Every message queued when
// an engine's delivery begins is delivered; the rounds that follow are bounded (EXIT_ROUNDS) and taken in
// turn, the second round of every engine before the third of any, so that one engine's heartbeat cannot spend
// the time that another's replies need. `failed` holds, for each engine, a list of who raised in its delivery.
// What stays queued, and what a failed handler did not get, is counted by each engine's exit warning, which
// its own `exit` tells why. `engines` holds a reference to each engine: the handlers that run here may drop
// theirs.
void deliver_at_exit(PyObject *engines, PyObject *failed) {
    auto deadline = exit_clock::time_point::max();
    for (int round = 0;; ++round) {
        bool dispatched = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines); ++i) {
            event_engine_object *engine = as_engine(PyList_GET_ITEM(engines, i));
            const consumer_control::exit_outcome &out = control_of(engine)->exit;
            if (out.cut || out.ended_by) continue;  // its delivery is over
            if (deliver_round(engine, PyList_GET_ITEM(failed, i), round, deadline)) dispatched = true;
        }
        // An engine found empty is visited again while any other dispatched: a later engine's handler may
        // have put a reply into it.
        if (!dispatched) return;
        if (round == 0) deadline = exit_clock::now() + EXIT_REPLY_TIME;
    }
}

// The queued messages that somebody would get.
uint64_t awaited(event_engine_object *self) {
    evt_engine *engine = self->c_engine;
    uint64_t n = 0;
    cs_enter(&engine->lock);
    evt_message_payload **slots = evt_engine_slots(engine);
    uint64_t at = engine->read_index;
    for (uint64_t i = 0; i < engine->count; ++i, at = at + 1 == engine->capacity ? 0 : at + 1)
        if (slots[at] && listened(self, slots[at]->topic)) ++n;
    cs_leave(&engine->lock);
    return n;
}

// Adds `piece` (a new reference, NULL after a failure) to `list`; false with an error set on failure.
bool add_piece(PyObject *list, PyObject *piece) {
    kit::ref held = kit::ref::steal(piece);
    return held && PyList_Append(list, held.get()) == 0;
}

// The exit warning of an engine that drops `lost` messages its handlers would have got: how many, why, and
// how to keep them where a way is known. Returns 0, or -1 with an error (a filter that makes it an exception).
int warn_at_exit(event_engine_object *self, uint64_t lost) {
    const consumer_control *c = control_of(self);
    const consumer_control::exit_outcome &out = c->exit;
    const auto n = static_cast<unsigned long long>(lost);
    const char *plural = lost == 1 ? "" : "s";
    if (!out.delivered)
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                "EventEngine exits with %llu message%s for its handlers still queued and never "
                                "dispatched (%s, and no drain() dispatched them): deliver them with drain() (or "
                                "start() and stop()) before the end",
                                n, plural, c->started ? "its consumer was stopped" : "it was never started");
    kit::ref causes = kit::ref::steal(PyList_New(0));
    if (!causes) return -1;
    if (out.failed &&
        !add_piece(causes.get(), PyUnicode_FromFormat("a handler of topic '%.200s' raised during the delivery at "
                                                      "exit (reported above) and got none of its later messages",
                                                      out.failed_topic.c_str())))
        return -1;
    if (out.failed > 1 &&
        !add_piece(causes.get(), PyUnicode_FromFormat("so did %llu more handler%s that raised after it",
                                                      static_cast<unsigned long long>(out.failed - 1),
                                                      out.failed == 2 ? "" : "s")))
        return -1;
    if (out.ended_by &&
        !add_piece(causes.get(), PyUnicode_FromFormat("the delivery at exit ended early on %s (reported above)",
                                                      out.ended_by)))
        return -1;
    if (out.cut &&
        !add_piece(causes.get(),
                   PyUnicode_FromFormat("messages kept coming past the delivery at exit, which ends after %d rounds "
                                        "(what was queued, then what that queued, ...) or %lld s of replies: end "
                                        "what keeps posting (a handler that posts the next, a thread that feeds "
                                        "the engine) before the end",
                                        EXIT_ROUNDS, static_cast<long long>(EXIT_REPLY_TIME.count()))))
        return -1;
    if (PyList_GET_SIZE(causes.get()) == 0 &&
        !add_piece(causes.get(), PyUnicode_FromString("they were queued after its delivery at exit")))
        return -1;
    kit::ref sep = kit::ref::steal(PyUnicode_FromString("; "));
    kit::ref why = kit::ref::steal(sep ? PyUnicode_Join(sep.get(), causes.get()) : nullptr);
    if (!why) return -1;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "EventEngine exits with %llu message%s for its handlers still "
                            "queued%s: %U", n, plural, out.withheld ? " or not delivered" : "", why.get());
}

// Stops every running consumer before the interpreter goes away under it, and lets none start afterwards.
// What a stopped consumer left queued is delivered here (deliver_at_exit), once every consumer has stopped.
// Whatever an engine still holds then (never started, stopped and not drained, left by that delivery's bound
// or queued after it) waits for a drain() that nothing calls any more, so each engine, the ones stopped here
// too, warns once with the number of messages it drops that a handler would have got, those a failed handler
// did not get included, and why.
PyObject *stop_all(PyObject *, PyObject *) {
    settle_after_fork();
    EXITING = true;
    kit::ref engines = kit::ref::steal(PyList_New(0)), failed = kit::ref::steal(PyList_New(0));
    if (!engines || !failed) return nullptr;
    for (consumer_control *c = RUNNING_ENGINES; c; c = c->next)
        if (PyList_Append(engines.get(), c->owner) < 0 || !add_piece(failed.get(), PyList_New(0))) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i)
        if (stop_consumer(as_engine(PyList_GET_ITEM(engines.get(), i))) < 0) return nullptr;
    deliver_at_exit(engines.get(), failed.get());
    EXIT_DELIVERED = true;
    // Held in a list first: a warning runs code (a filter, a hook) that may drop an engine.
    kit::ref idle = kit::ref::steal(PyList_New(0));
    if (!idle) return nullptr;
    for (consumer_control *c = ALL_ENGINES; c; c = c->all_next)
        if (PyList_Append(idle.get(), c->owner) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(idle.get()); ++i) {
        event_engine_object *engine = as_engine(PyList_GET_ITEM(idle.get(), i));
        consumer_control *c = control_of(engine);
        if (c->phase != consumer_control::IDLE || c->exit.warned) continue;
        const uint64_t lost = awaited(engine) + c->exit.withheld;
        if (!lost) continue;
        c->exit.warned = true;
        if (warn_at_exit(engine, lost) < 0) PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(engine));
    }
    Py_RETURN_NONE;
}

// ---- fork ----

// pthread_atfork's child handler: runs inside fork(), in the child, on the only thread there. The parent's
// consumers are gone there, and so is every thread that waited on one (stoppers, starters, producers on a full
// queue), some perhaps while holding a lock or counted as a waiter: every engine's locks and condition variables
// start afresh, and an engine whose consumer ran becomes idle. Nothing here may touch the interpreter, which
// is not usable before PyOS_AfterFork_Child: drop_inherited drops the consumers' references later.
void take_engines_back_in_child() {
    const std::thread::id me = std::this_thread::get_id();
    for (consumer_control *c = ALL_ENGINES; c; c = c->all_next) {
        evt_engine *engine = as_engine(c->owner)->c_engine;
        cs_init(&engine->lock);
        cv_init(&engine->not_empty);
        cv_init(&engine->room);
        engine->state = 0;
        engine->room_waiters = 0;
        // The storage is reused without the destructors: what the old objects hold belongs to the parent's threads.
        new (&c->m) std::mutex;
        new (&c->changed) std::condition_variable;
        if (c->phase == consumer_control::IDLE) continue;
        // The parent's consumer can be neither joined nor detached here, and its handle may come to name a
        // thread that this child starts.
        new (&c->thread) std::thread;
        // A handler on this engine's own consumer forked: that thread lives on here until the handler returns,
        // then leaves and drops its reference itself (consume).
        if (c->id != me) {
            c->next_inherited = INHERITED;
            INHERITED = c;
        }
        c->id = std::thread::id();
        c->phase = consumer_control::IDLE;
        c->prev = c->next = nullptr;
    }
    RUNNING_ENGINES = nullptr;
}

// os.register_at_fork's after_in_child.
PyObject *after_fork_in_child(PyObject *, PyObject *) {
    drop_inherited();
    Py_RETURN_NONE;
}

PyMethodDef after_fork_def{"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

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
     "start(): dispatch messages on a consumer thread as they arrive; a consumer still stopping is waited for "
     "first."},
    {"stop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stop)), METH_FASTCALL | METH_KEYWORDS,
     "stop(): end the consumer thread and return once it has ended, whichever thread calls it; messages still "
     "queued stay queued."},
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
    kit::ref fn = kit::ref::steal(PyCFunction_NewEx(&stop_all_def, nullptr, nullptr));
    kit::ref atexit = kit::ref::steal(PyImport_ImportModule("atexit"));
    if (!fn || !atexit) return -1;
    kit::ref done = kit::ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!done) return -1;
    if (pthread_atfork(nullptr, nullptr, take_engines_back_in_child) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    if (kit::register_at_fork(m, nullptr, nullptr, &after_fork_def) < 0) return -1;
    return PyModule_AddObjectRef(m, "_stop_all", fn.get());
}

}  // namespace

KIT_MODULE(c_busloop, nullptr, classes, bindings, code)
