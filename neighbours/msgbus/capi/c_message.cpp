// msgbus.capi.c_message: hooks and the payload constants. `EventHook(topic, logger=None)` owns its C hook:
// the C watcher entries that outside code (the matcher) appends, and the Python handlers the engine adds.
// c_hook_enter calls the entries and c_hook_exit the handlers for one message.
#include <cstdlib>
#include <utility>

#include "evtmsg/keywords.h"
#include "standin/standin.h"

namespace {

using namespace msgbus;

// Null until classes() stores the ready type here; EventHookEx is then derived from it.
PyTypeObject *HOOK_TYPE;

// classes() hands these two constants over as the sizes of MessagePayload and EventHookEx, so a
// layout that drifts from its constant stops the build here.
static_assert(sizeof(standin::tabled_object<MESSAGE_PAYLOAD_SIZE>) == MESSAGE_PAYLOAD_SIZE);
static_assert(sizeof(standin::tabled_object<EVENT_HOOK_EX_SIZE>) == EVENT_HOOK_EX_SIZE);

event_hook_object *as_hook(PyObject *obj) { return reinterpret_cast<event_hook_object *>(obj); }

kit::signature hook_sig{"EventHook", kit::param{"topic", false, true}, kit::param{"logger", false, false}};

// Builds everything that can fail before any field is filled in: on an early return the ref drops
// the list, and the C hook is freed by hand when tp_alloc fails. Once the object exists, no later
// step can fail.
PyObject *hook_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::parsed<2> a;
    if (kit::parse(hook_sig, args, kwargs, a) < 0) return nullptr;
    if (kit::check_arg_type(a[0], TOPIC_TYPE, "topic", false, false) < 0) return nullptr;
    kit::ref handlers = kit::ref::steal(PyList_New(0));
    if (!handlers) return nullptr;
    // Zeroed memory is a valid empty hook: with n_watchers at 0 the walk in c_hook_enter ends at
    // once, and hook_dealloc may free the null watchers array.
    auto *c_hook = static_cast<evt_hook *>(std::calloc(1, sizeof(evt_hook)));
    if (!c_hook) return PyErr_NoMemory();
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) {
        std::free(c_hook);
        return nullptr;
    }
    event_hook_object *self = as_hook(obj);
    self->vtab = standin::NO_OP_TABLE;
    self->c_hook = c_hook;
    self->topic = Py_NewRef(a[0]);
    self->logger = Py_NewRef(a[1] ? a[1] : Py_None);
    // A raw pointer into the Python topic; the reference in self->topic is what keeps it valid.
    c_hook->topic = reinterpret_cast<topic_object *>(a[0])->c_topic;
    // Not counted: a counted reference would be a cycle that hook_traverse does not report, and
    // the hook would never be freed.
    c_hook->owner = obj;
    c_hook->handlers = handlers.release();
    return obj;
}

// The handler list hangs off the C struct, yet this object owns it, so it is visited through
// c_hook. The type is visited because each instance of a heap type holds a reference to it.
int hook_traverse(PyObject *obj, visitproc visit, void *arg) {
    event_hook_object *self = as_hook(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->topic);
    Py_VISIT(self->logger);
    if (self->c_hook) Py_VISIT(self->c_hook->handlers);
    return 0;
}

// Leaves the C hook in place with null handlers, a state that hook_handlers and c_hook_exit both
// check for.
int hook_clear(PyObject *obj) {
    event_hook_object *self = as_hook(obj);
    if (self->c_hook) Py_CLEAR(self->c_hook->handlers);
    Py_CLEAR(self->logger);
    // The topic stays: the C hook points into it until the hook is freed.
    return 0;
}

// Untracks first, so the collector can't traverse a half-cleared object. The C hook goes before
// the topic it points into, and the type's reference is dropped last, after its tp_free has run.
void hook_dealloc(PyObject *obj) {
    event_hook_object *self = as_hook(obj);
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    hook_clear(obj);
    if (self->c_hook) {
        std::free(self->c_hook->watchers);
        std::free(self->c_hook);
        self->c_hook = nullptr;
    }
    Py_CLEAR(self->topic);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject *hook_topic(PyObject *obj, void *) { return Py_NewRef(as_hook(obj)->topic); }
PyObject *hook_logger(PyObject *obj, void *) { return Py_NewRef(as_hook(obj)->logger); }
// Returns a tuple copy, so callers can't change the list behind the hook; a cleared hook gives an
// empty tuple.
PyObject *hook_handlers(PyObject *obj, void *) {
    evt_hook *c_hook = as_hook(obj)->c_hook;
    return c_hook && c_hook->handlers ? PySequence_Tuple(c_hook->handlers) : PyTuple_New(0);
}

PyGetSetDef hook_getset[] = {
    {"topic", hook_topic, nullptr, "The hook's topic.", nullptr},
    {"logger", hook_logger, nullptr, "The object the hook was created with.", nullptr},
    {"handlers", hook_handlers, nullptr, "The Python handlers, in the order they are called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot hook_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(hook_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(hook_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(hook_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(hook_clear)},
    {Py_tp_getset, hook_getset},
    {Py_tp_doc, const_cast<char *>("EventHook(topic, logger=None)\n--\n\nThe C watcher entries and Python handlers of "
                                   "a topic.")},
    {0, nullptr},
};

// Identifies an entry by value, since its address and index may change while it runs.
bool same_entry(const evt_hook_entry &a, const evt_hook_entry &b) {
    return a.kind == b.kind && a.fn == b.fn && a.user_data == b.user_data;
}

// An entry may add or remove entries (its own included) while it runs, and the array may move: each call
// works on a copy of its entry, and the walk goes on after wherever that entry is now.
void c_hook_enter(evt_hook *hook, evt_hook_watcher_type type, evt_message_payload *payload, void *) {
    if (!hook) return;
    size_t i = 0;
    // n_watchers is read again on each pass, so an entry appended during the walk is reached too.
    while (i < hook->n_watchers) {
        const evt_hook_entry entry = hook->watchers[i];
        // EVT_WATCHER_ANY runs entries of every kind; another type runs just its own kind. An
        // entry without a function is skipped.
        if (!entry.fn || (type != EVT_WATCHER_ANY && entry.kind != type)) {
            ++i;
            continue;
        }
        entry.fn(payload, entry.user_data);
        // Errors are noticed only through the Python error state; the remaining entries are
        // skipped and the exception stays set for the caller.
        if (PyErr_Occurred()) return;
        if (i < hook->n_watchers && same_entry(hook->watchers[i], entry)) {
            ++i;
            continue;
        }
        // Example: in [A, B, C], B runs at i = 1 and removes A, leaving [B, C]. Slot 1 now holds
        // C, the search finds B at 0, and i becomes 1, so C runs next.
        size_t found = 0;
        while (found < hook->n_watchers && !same_entry(hook->watchers[found], entry)) ++found;
        if (found < hook->n_watchers) i = found + 1;  // moved; when removed, `i` is already the next one
    }
}

// Handlers may (un)register handlers while they run: they are called from a snapshot of the list.
void c_hook_exit(evt_hook *hook, evt_hook_watcher_type, evt_message_payload *payload, void *) {
    if (!hook || !hook->handlers || !payload) return;
    const Py_ssize_t n = PyList_GET_SIZE(hook->handlers);
    if (n == 0) return;
    // A lone handler needs no list copy, just a ref held over the call, during which it may take
    // itself off the list.
    if (n == 1) {
        kit::ref handler = kit::ref::borrow(PyList_GET_ITEM(hook->handlers, 0));
        kit::ref result = kit::ref::steal(evtmsg::payload_call(handler.get(), payload));
        return;
    }
    // A handler removed during the walk is still called for this message, and one added waits for
    // the next.
    kit::ref snapshot = kit::ref::steal(PyList_GetSlice(hook->handlers, 0, n));
    if (!snapshot) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        kit::ref result = kit::ref::steal(evtmsg::payload_call(PyList_GET_ITEM(snapshot.get(), i), payload));
        // A failed handler ends the walk, so later ones don't see this message.
        if (!result) return;
    }
}

int exports(PyObject *m) {
    // Has to come first: the loop below reads the variables' values to add them to the module.
    c_evt_pypayload_init_constants();
    for (auto [name, variable] : {std::pair{"EMPTY_ARGS", &PY_EMPTY_ARGS}, std::pair{"EMPTY_KWARGS", &PY_EMPTY_KWARGS},
                                  std::pair{"TOPIC_FIELD_NAME", &PY_TOPIC_FIELD_NAME}}) {
        // Each constant goes out twice: as the address of the C variable, and as a module
        // attribute with its own reference.
        if (kit::export_variable(m, name, variable, PYOBJECT_T) < 0) return -1;
        if (PyModule_AddObjectRef(m, name, *variable) < 0) return -1;
    }
    if (kit::export_function(m, "c_hook_enter", c_hook_enter, HOOK_CALL_SIG) < 0) return -1;
    return kit::export_function(m, "c_hook_exit", c_hook_exit, HOOK_CALL_SIG);
}

int classes(PyObject *m) {
    if (standin::ready_bind_only(m, {{"MessagePayload", MESSAGE_PAYLOAD_SIZE, true}}) < 0) return -1;
    // Must be ready before EventHookEx, which takes it as its base.
    HOOK_TYPE = standin::ready_class(m, "EventHook", sizeof(event_hook_object),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, hook_slots);
    if (!HOOK_TYPE) return -1;
    PyTypeObject *ex = standin::ready_roomy_subclass(m, "EventHookEx", EVENT_HOOK_EX_SIZE, HOOK_TYPE);
    Py_XDECREF(ex);  // the module attribute keeps it
    // After the decref, ex is only compared with null, never dereferenced.
    return ex ? 0 : -1;
}

int bindings(PyObject *) { return subject_classes(); }

}  // namespace

KIT_MODULE(c_message, exports, classes, bindings, nullptr)
