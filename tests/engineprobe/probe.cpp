// Test-only module: C watcher entries on event hooks (recording, counting, self-removing), payloads built
// and inspected in C, and a push into an engine's queue the way outside C code does it.
#include <cstdlib>

#include "interfaces/msgbus.h"

namespace {

using namespace msgbus;

PyObject *CALLS;  // list of (tag, kwargs_topic, kwargs, args_is_own_block) per recorded call
uint64_t COUNTED;

evt_hook *hook_of(PyObject *obj) {
    // The caller passes an EventHook; its C hook sits at the object's byte 24.
    return reinterpret_cast<event_hook_object *>(obj)->c_hook;
}

int append_entry(evt_hook *hook, evt_hook_watcher_type kind, evt_hook_fn fn, void *user_data) {
    auto *grown = static_cast<evt_hook_entry *>(std::realloc(hook->watchers, (hook->n_watchers + 1) * sizeof(evt_hook_entry)));
    if (!grown) {
        PyErr_NoMemory();
        return -1;
    }
    grown[hook->n_watchers] = {kind, 0, fn, user_data};
    hook->watchers = grown;
    ++hook->n_watchers;
    return 0;
}

void remove_entry(evt_hook *hook, evt_hook_fn fn, void *user_data) {
    for (size_t i = 0; i < hook->n_watchers; ++i) {
        if (hook->watchers[i].fn != fn || hook->watchers[i].user_data != user_data) continue;
        for (size_t j = i + 1; j < hook->n_watchers; ++j) hook->watchers[j - 1] = hook->watchers[j];
        if (--hook->n_watchers == 0) {
            std::free(hook->watchers);
            hook->watchers = nullptr;
        }
        return;
    }
}

void record(evt_message_payload *payload, void *user_data) {
    const bool own_block = reinterpret_cast<char *>(payload->args) == reinterpret_cast<char *>(payload) + 32;
    kit::ref entry = kit::ref::steal(Py_BuildValue("(nOOO)", reinterpret_cast<Py_ssize_t>(user_data),
                                                   payload->py.kwargs_topic, payload->py.kwargs,
                                                   own_block ? Py_True : Py_False));
    if (!entry || PyList_Append(CALLS, entry.get()) < 0) PyErr_Clear();
}

void count(evt_message_payload *, void *) { ++COUNTED; }

// Removes itself (its user data is its hook) on its first call, then records like `record` with tag -1.
void remove_self(evt_message_payload *payload, void *user_data) {
    remove_entry(static_cast<evt_hook *>(user_data), remove_self, user_data);
    record(payload, reinterpret_cast<void *>(static_cast<Py_ssize_t>(-1)));
}

PyObject *add_recorder(PyObject *, PyObject *args) {
    PyObject *hook;
    Py_ssize_t tag;
    int kind = EVT_WATCHER_MATCHER;
    if (!PyArg_ParseTuple(args, "On|i", &hook, &tag, &kind)) return nullptr;
    if (append_entry(hook_of(hook), kind, record, reinterpret_cast<void *>(tag)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *remove_recorder(PyObject *, PyObject *args) {
    PyObject *hook;
    Py_ssize_t tag;
    if (!PyArg_ParseTuple(args, "On", &hook, &tag)) return nullptr;
    remove_entry(hook_of(hook), record, reinterpret_cast<void *>(tag));
    Py_RETURN_NONE;
}

PyObject *add_counter(PyObject *, PyObject *hook) {
    if (append_entry(hook_of(hook), EVT_WATCHER_MATCHER, count, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *add_self_removing(PyObject *, PyObject *hook) {
    evt_hook *c_hook = hook_of(hook);
    if (append_entry(c_hook, EVT_WATCHER_MATCHER, remove_self, c_hook) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *watchers(PyObject *, PyObject *hook) {
    evt_hook *c_hook = hook_of(hook);
    kit::ref out = kit::ref::steal(PyList_New(0));
    for (size_t i = 0; out && i < c_hook->n_watchers; ++i) {
        kit::ref item = kit::ref::steal(Py_BuildValue("(in)", c_hook->watchers[i].kind,
                                                      reinterpret_cast<Py_ssize_t>(c_hook->watchers[i].user_data)));
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject *take_calls(PyObject *, PyObject *) {
    PyObject *taken = CALLS;
    CALLS = PyList_New(0);
    return taken;
}

PyObject *take_count(PyObject *, PyObject *) {
    uint64_t n = COUNTED;
    COUNTED = 0;
    return PyLong_FromUnsignedLongLong(n);
}

// payload_view(topic, kwargs): builds a payload (None as topic stands for NULL), reports its fields and
// frees it through its own free function.
PyObject *payload_view(PyObject *, PyObject *args) {
    PyObject *topic, *kwargs;
    if (!PyArg_ParseTuple(args, "OO", &topic, &kwargs)) return nullptr;
    evt_message_payload *p = c_evt_pypayload_new(topic == Py_None ? nullptr : topic, kwargs, nullptr);
    if (!p) return nullptr;
    PyObject *view = Py_BuildValue(
        "{sOsOsOsOsOsOsOsOsO}", "topic", p->py.topic, "args", p->py.args, "kwargs", p->py.kwargs, "kwargs_topic",
        p->py.kwargs_topic, "args_is_own_block", p->args == &p->py ? Py_True : Py_False, "c_topic_matches",
        p->topic == reinterpret_cast<topic_object *>(topic)->c_topic ? Py_True : Py_False, "reserved_zero",
        p->reserved == nullptr ? Py_True : Py_False, "kwargs_is_shared_empty",
        p->py.kwargs == PY_EMPTY_KWARGS ? Py_True : Py_False, "args_is_shared_empty",
        p->py.args == PY_EMPTY_ARGS ? Py_True : Py_False);
    p->free_fn(p);
    return view;
}

// push_from_c(engine, topic, kwargs): queues a payload through the shared push, as outside C code does;
// True when queued, False when the queue was full (the payload is then freed here).
PyObject *push_from_c(PyObject *, PyObject *args) {
    PyObject *engine, *topic, *kwargs;
    if (!PyArg_ParseTuple(args, "OOO", &engine, &topic, &kwargs)) return nullptr;
    evt_message_payload *p = c_evt_pypayload_new(topic, kwargs, nullptr);
    if (!p) return nullptr;
    if (evt_engine_try_push(reinterpret_cast<event_engine_object *>(engine)->c_engine, p) == 0) Py_RETURN_TRUE;
    p->free_fn(p);
    Py_RETURN_FALSE;
}

// bind_all(): runs every binding list of the engine's modules in the importer's order and returns what they
// bound: the Topic, EventHook, EventEngine and TopicSet classes, c_busbridge's TOPIC and MSGBUS.
PyObject *bind_all(PyObject *, PyObject *) {
    for (int (*step)() : {keymap_classes, subject_classes, message_classes, busloop_classes, busdriver_classes,
                          busbridge_classes, keymap_variables, subject_variables, message_variables,
                          busdriver_variables, busbridge_variables, subject_functions, message_functions})
        if (step() < 0) return nullptr;
    if (!GET_INTERNAL_MAP || !GET_INTERNAL_TOPIC || !HOOK_ENTER || !HOOK_EXIT) {
        PyErr_SetString(PyExc_AssertionError, "a function slot stayed empty");
        return nullptr;
    }
    kit::ref registry = kit::ref::steal(GET_INTERNAL_MAP(0));
    if (!registry) return nullptr;
    return Py_BuildValue("(OOOOOOO)", TOPIC_TYPE, EVENT_HOOK_TYPE, EVENT_ENGINE_TYPE, TOPIC_SET_TYPE, *BRIDGE_TOPIC,
                         *BRIDGE_MSGBUS, registry.get());
}

// file_hook(engine, hook): files `hook` under its topic's key in the engine's map for the topic's flag, as
// outside C code binding to the engine does, replacing what was there; the entry holds a new reference.
PyObject *file_hook(PyObject *, PyObject *args) {
    PyObject *engine, *hook;
    if (!PyArg_ParseTuple(args, "OO", &engine, &hook)) return nullptr;
    auto *e = reinterpret_cast<event_engine_object *>(engine);
    const evt_topic *topic = hook_of(hook)->topic;
    keymap_table *map = topic->flags ? e->exact_hooks : e->generic_hooks;
    PyObject *old = nullptr;
    if (keymap_entry *entry = c_keymap_get(map, topic->key, topic->key_length))
        old = *static_cast<PyObject **>(keymap_value(entry));
    if (c_keymap_set(map, topic->key, topic->key_length, &hook) != 0) return PyErr_NoMemory();
    Py_INCREF(hook);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

// unfile_hook(engine, topic): takes the topic's key out of the engine's map, dropping the entry's reference.
PyObject *unfile_hook(PyObject *, PyObject *args) {
    PyObject *engine, *topic_obj;
    if (!PyArg_ParseTuple(args, "OO", &engine, &topic_obj)) return nullptr;
    auto *e = reinterpret_cast<event_engine_object *>(engine);
    const evt_topic *topic = reinterpret_cast<topic_object *>(topic_obj)->c_topic;
    PyObject *removed = nullptr;
    int rc = c_keymap_pop(topic->flags ? e->exact_hooks : e->generic_hooks, topic->key, topic->key_length, &removed);
    Py_XDECREF(removed);
    return PyLong_FromLong(rc);
}

PyMethodDef methods[] = {
    {"file_hook", file_hook, METH_VARARGS, nullptr},
    {"unfile_hook", unfile_hook, METH_VARARGS, nullptr},
    {"bind_all", bind_all, METH_NOARGS, nullptr},
    {"add_recorder", add_recorder, METH_VARARGS, nullptr},
    {"remove_recorder", remove_recorder, METH_VARARGS, nullptr},
    {"add_counter", add_counter, METH_O, nullptr},
    {"add_self_removing", add_self_removing, METH_O, nullptr},
    {"watchers", watchers, METH_O, nullptr},
    {"take_calls", take_calls, METH_NOARGS, nullptr},
    {"take_count", take_count, METH_NOARGS, nullptr},
    {"payload_view", payload_view, METH_VARARGS, nullptr},
    {"push_from_c", push_from_c, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int code(PyObject *m) {
    if (!(CALLS = PyList_New(0))) return -1;
    return PyModule_AddFunctions(m, methods);
}

}  // namespace

KIT_MODULE(engineprobe, nullptr, nullptr, nullptr, code)
