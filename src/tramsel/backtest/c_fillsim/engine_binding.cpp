// Binding a matcher to the C event engine: its hooks filed in the engine's maps, the hook watcher that
// takes launch, cancel and market-data messages, and the publication of orders and reports into the queue.
#include <cstdlib>
#include <cstring>

#include "fillsim_module.h"

using fillsim::sm_engine_binding_desc;

struct sm_engine_binding {
    sm_engine_binding_desc d;
    PyObject *market_data_class;  // reference held
    PyObject *owner;              // the SimMatchEx that bound the state (borrowed: it unbinds before it dies)
    PyObject *engine_obj;         // reference held, so the engine's queue and maps outlive the binding
    // The binding holds a reference to each of the three hooks, so their watcher arrays stay valid whatever
    // happens to the maps. A topic whose key already had a hook keeps it: the matcher's entry goes onto that
    // hook, whose handlers go on receiving the topic's messages. Unbinding takes a key out of its map only
    // when its hook is left with no entries and no handlers, so nothing registered before or meanwhile
    // (handlers, another matcher's entry) is lost.
};

namespace fillsim {
namespace {

kit::name NAME_ORDER{"order"};
kit::name NAME_REPORT{"report"};
kit::name NAME_MARKET_DATA{"market_data"};
kit::name NAME_DATA_ADDR{"data_addr"};
kit::name NAME_FROM_BYTES{"from_bytes"};
kit::name NAME_ERROR{"error"};

struct topic_slot {
    evt_topic *sm_engine_binding_desc::*topic;
    evt_hook *sm_engine_binding_desc::*hook;
    PyObject *sm_engine_binding_desc::*hook_obj;
};
constexpr topic_slot SLOTS[3] = {
    {&sm_engine_binding_desc::launch_topic, &sm_engine_binding_desc::launch_hook,
     &sm_engine_binding_desc::launch_hook_obj},
    {&sm_engine_binding_desc::cancel_topic, &sm_engine_binding_desc::cancel_hook,
     &sm_engine_binding_desc::cancel_hook_obj},
    {&sm_engine_binding_desc::realtime_topic, &sm_engine_binding_desc::realtime_hook,
     &sm_engine_binding_desc::realtime_hook_obj},
};

keymap_table *map_for(const sm_engine_binding_desc &d, const evt_topic *topic) {
    return topic->flags ? d.hook_map_a : d.hook_map_b;
}

bool is_mine(const evt_hook_entry &e, sm_state *state) {
    return e.kind == EVT_WATCHER_MATCHER && e.fn == c_sm_hook_watcher && e.user_data == state;
}

// Appends the matcher's entry to the hook. 0, or -6 for a missing hook, an entry already there, no memory.
int add_entry(evt_hook *hook, sm_state *state) {
    if (!hook) return SM_ERR_MEMORY;
    for (size_t i = 0; i < hook->n_watchers; ++i)
        if (is_mine(hook->watchers[i], state)) return SM_ERR_MEMORY;
    auto *grown = static_cast<evt_hook_entry *>(
        std::realloc(hook->watchers, (hook->n_watchers + 1) * sizeof(evt_hook_entry)));
    if (!grown) return SM_ERR_MEMORY;
    grown[hook->n_watchers] = {EVT_WATCHER_MATCHER, 0, c_sm_hook_watcher, state};
    hook->watchers = grown;
    ++hook->n_watchers;
    return SM_OK;
}

// Removes the first entry of the matcher from the hook; a smaller array is kept when shrinking fails.
void remove_entry(evt_hook *hook, sm_state *state) {
    if (!hook) return;
    for (size_t i = 0; i < hook->n_watchers; ++i) {
        if (!is_mine(hook->watchers[i], state)) continue;
        std::memmove(hook->watchers + i, hook->watchers + i + 1, (hook->n_watchers - i - 1) * sizeof(evt_hook_entry));
        --hook->n_watchers;
        if (hook->n_watchers == 0) {
            std::free(hook->watchers);
            hook->watchers = nullptr;
        } else if (auto *smaller = static_cast<evt_hook_entry *>(
                       std::realloc(hook->watchers, hook->n_watchers * sizeof(evt_hook_entry)))) {
            hook->watchers = smaller;
        }
        return;
    }
}

// The hook object filed under `topic`'s key, or NULL (borrowed).
PyObject *filed_hook(const sm_engine_binding_desc &d, const evt_topic *topic) {
    keymap_entry *entry = c_keymap_get(map_for(d, topic), topic->key, topic->key_length);
    PyObject *hook = nullptr;
    if (entry) std::memcpy(&hook, keymap_value(entry), sizeof hook);
    return hook;
}

// A hook that nobody else uses any more: no watcher entries, no Python handlers.
bool hook_is_idle(const evt_hook *hook) {
    return hook && hook->n_watchers == 0 && (!hook->handlers || PyList_GET_SIZE(hook->handlers) == 0);
}

// Undoes what binding did for the first `filed` topics and the first `entered` hooks, then frees the record.
void undo(sm_engine_binding *b, sm_state *state, int filed, int entered, bool topics_held) {
    for (int i = 0; i < entered; ++i) remove_entry(b->d.*SLOTS[i].hook, state);
    for (int i = 0; i < filed; ++i) {
        const evt_topic *topic = b->d.*SLOTS[i].topic;
        PyObject *hook_obj = b->d.*SLOTS[i].hook_obj;
        if (hook_is_idle(b->d.*SLOTS[i].hook) && filed_hook(b->d, topic) == hook_obj) {
            PyObject *removed = nullptr;
            if (c_keymap_pop(map_for(b->d, topic), topic->key, topic->key_length, &removed) == KEYMAP_OK)
                Py_XDECREF(removed);
        }
        Py_DECREF(hook_obj);
    }
    if (topics_held) {
        Py_XDECREF(b->d.order_topic_obj);
        Py_XDECREF(b->d.report_topic_obj);
    }
    Py_XDECREF(b->market_data_class);
    Py_XDECREF(b->engine_obj);
    std::free(b);
}

bool same_key(const evt_topic *a, const evt_topic *b) {
    return a && b && a->key_length == b->key_length && std::memcmp(a->key, b->key, a->key_length) == 0;
}

// The Python error that a publication or a message of a bound matcher ran into: nothing can raise into the
// engine's dispatch or the matcher's C operation, so the interpreter's hook reports it.
void report_error(sm_state *state) {
    PyErr_WriteUnraisable(state && state->binding ? state->binding->owner : nullptr);
}

// One error line through the package's logger for a message that was dropped: "<why>: dropped the <what>
// message of <ticker> order <id>". `order_id` (or NULL) and `ticker` must stay valid while Python code runs:
// the caller's own copy, or a node's.
void log_dropped(sm_state *state, PyObject *why, const char *what, const long_md_id *order_id, const char *ticker) {
    if (!why) {
        report_error(state);
        return;
    }
    kit::ref id = kit::ref::steal(order_id ? c_get_long_id(order_id) : Py_NewRef(Py_None));
    kit::ref text = id ? kit::ref::steal(PyUnicode_FromFormat("%U: dropped the %s message of %s order %R", why, what,
                                                              ticker ? ticker : "None", id.get()))
                       : kit::ref();
    kit::ref done = text && LOGGER ? kit::ref::steal(PyObject_CallMethodOneArg(LOGGER, NAME_ERROR.get(), text.get()))
                                   : kit::ref();
    if (!done && PyErr_Occurred()) report_error(state);
}

// Builds a payload of {key: value} on `topic_obj` (held by the caller) and pushes it into the engine of
// `binding`, the state's binding when the caller read it. Building the payload runs Python code (any
// allocation may collect, and a finalizer may unregister the matcher), so the message goes only into the
// binding that is still there afterwards; otherwise it is dropped. 0; -1 dropped for want of a binding; -6 on
// any other failure. The payload is freed whenever it is not queued.
int push(sm_state *state, const sm_engine_binding *binding, PyObject *topic_obj, PyObject *key, PyObject *value,
         const char *what, const long_md_id *order_id, const char *ticker) {
    kit::ref kwargs = kit::ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), key, value) < 0) {
        report_error(state);
        return SM_ERR_MEMORY;
    }
    evt_message_payload *payload = c_evt_pypayload_new(topic_obj, kwargs.get(), state->template_protocol);
    if (!payload) {
        if (PyErr_Occurred()) report_error(state);
        return SM_ERR_MEMORY;
    }
    const bool still_bound = state->binding && state->binding == binding;
    evt_engine *engine = still_bound ? state->binding->d.engine : nullptr;
    if (!engine) {
        payload->free_fn(payload);
        return still_bound ? SM_ERR_MEMORY : SM_ERR_ARGUMENT;
    }
    if (evt_engine_try_push(engine, payload) != 0) {
        // Read before the payload goes: freeing it drops references, whose finalizers may end the engine.
        const auto capacity = static_cast<unsigned long long>(engine->capacity);
        payload->free_fn(payload);
        kit::ref why = kit::ref::steal(PyUnicode_FromFormat("Event engine queue is full (capacity %llu)", capacity));
        log_dropped(state, why.get(), what, order_id, ticker);
        return SM_ERR_MEMORY;
    }
    return SM_OK;
}

void host_retain(_object *obj) { Py_INCREF(obj); }
void host_release(_object *obj) { Py_DECREF(obj); }
void host_publish_order(sm_state *state, _object *order) { c_sm_publish_order(state, order); }

void host_report_lost(sm_state *state, const long_md_id *order_id, const char *ticker) {
    kit::saved_error keep;
    kit::ref why = kit::ref::steal(PyUnicode_FromString("The matcher was cleared during the fill"));
    log_dropped(state, why.get(), "report", order_id, ticker);
}

}  // namespace

int c_sm_bind_engine(sm_state *state, const sm_engine_binding_desc *desc) {
    if (!state || !desc) return SM_ERR_ARGUMENT;
    if (state->binding) return SM_ERR_DUPLICATE;
    const sm_engine_binding_desc &d = *desc;
    if (!d.engine || !d.hook_map_a || !d.hook_map_b || !d.launch_topic || !d.cancel_topic || !d.realtime_topic ||
        !d.launch_hook || !d.cancel_hook || !d.realtime_hook)
        return SM_ERR_ARGUMENT;
    auto *b = static_cast<sm_engine_binding *>(std::calloc(1, sizeof(sm_engine_binding)));
    if (!b) return SM_ERR_MEMORY;
    b->d = d;

    for (int i = 0; i < 3; ++i) {
        evt_topic *topic = b->d.*SLOTS[i].topic;
        PyObject *hook_obj = b->d.*SLOTS[i].hook_obj;
        if (!topic || !hook_obj) {
            undo(b, state, i, 0, false);
            return SM_ERR_ARGUMENT;
        }
        keymap_table *map = map_for(b->d, topic);
        if (PyObject *filed = filed_hook(b->d, topic)) {
            b->d.*SLOTS[i].hook_obj = Py_NewRef(filed);
            evt_hook *hook = reinterpret_cast<msgbus::event_hook_object *>(filed)->c_hook;
            b->d.*SLOTS[i].hook = hook;
            // The topic of the description belongs to a Topic object that nobody may hold once binding ends (a
            // topic set whose factories make new ones); the filed hook's own topic, of the same key, lives as
            // long as the hook that the binding holds.
            if (hook && hook->topic) b->d.*SLOTS[i].topic = hook->topic;
            continue;
        }
        if (c_keymap_set(map, topic->key, topic->key_length, &hook_obj) != KEYMAP_OK) {
            undo(b, state, i, 0, false);
            return SM_ERR_MEMORY;
        }
        Py_INCREF(hook_obj);  // the map entry's
        Py_INCREF(hook_obj);  // the binding's
    }
    for (int i = 0; i < 3; ++i) {
        if (add_entry(b->d.*SLOTS[i].hook, state) != SM_OK) {
            undo(b, state, 3, i, false);
            return SM_ERR_MEMORY;
        }
    }
    Py_XINCREF(b->d.order_topic_obj);
    Py_XINCREF(b->d.report_topic_obj);
    kit::ref core = kit::ref::steal(PyImport_ImportModule(feedcore::MODULE));
    b->market_data_class = core ? PyObject_GetAttrString(core.get(), "MarketData") : nullptr;
    if (!b->market_data_class) {
        PyErr_Clear();
        undo(b, state, 3, 3, true);
        return SM_ERR_MEMORY;
    }
    state->binding = b;
    return SM_OK;
}

int c_sm_unbind_engine(sm_state *state) {
    if (!state || !state->binding) return SM_ERR_ARGUMENT;
    sm_engine_binding *b = state->binding;
    state->binding = nullptr;
    undo(b, state, 3, 3, true);
    return SM_OK;
}

md_variant *c_py_data_addr(PyObject *obj) {
    if (!obj) return nullptr;
    // Records made by from_bytes, copies and wrappers carry data_addr 0: take the record from the object.
    if (PyObject_TypeCheck(obj, record_class::MARKET_DATA_TYPE))
        return reinterpret_cast<feedcore::market_data *>(obj)->header;
    kit::saved_error keep;
    kit::ref addr = kit::ref::steal(PyObject_GetAttr(obj, NAME_DATA_ADDR.get()));
    if (!addr) {
        // An object without the attribute has no usable address; anything else was raised by the object's code.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            PyErr_WriteUnraisable(obj);
        }
        return nullptr;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(addr.get());
    if (PyErr_Occurred()) {  // not an address
        PyErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<md_variant *>(static_cast<uintptr_t>(value));
}

void c_sm_binding_set_owner(sm_state *state, PyObject *owner, PyObject *engine) {
    if (!state || !state->binding) return;
    state->binding->owner = owner;
    Py_XSETREF(state->binding->engine_obj, Py_XNewRef(engine));
}

int c_sm_binding_traverse(sm_state *state, visitproc visit, void *arg) {
    if (state && state->binding) Py_VISIT(state->binding->engine_obj);
    return 0;
}

void c_sm_hook_watcher(evt_message_payload *payload, void *user_data) {
    auto *state = static_cast<sm_state *>(user_data);
    if (!state || !state->binding || !payload || !payload->args || !payload->topic) return;
    // Callbacks run by this message may drop the last reference to the matcher; the state must outlive the call.
    kit::ref owner = kit::ref::borrow(state->binding->owner);
    PyObject *kwargs = payload->args->kwargs;
    if (!kwargs || !PyDict_Check(kwargs)) return;
    const sm_engine_binding_desc &d = state->binding->d;
    const bool cancel = same_key(payload->topic, d.cancel_topic);
    if (cancel || same_key(payload->topic, d.launch_topic)) {
        kit::ref order = kit::ref::borrow(PyDict_GetItemWithError(kwargs, NAME_ORDER.get()));
        if (!order && PyErr_Occurred()) return report_error(state);  // a key of the sender's that raised
        md_variant *record = c_py_data_addr(order.get());
        // Only an instruction record has an order id where one is read.
        if (!record || record->meta.dtype != DTYPE_INSTRUCTION) return;
        if (cancel) {
            c_sm_cancel(state, &record->trade_instruction.order_id);
            return;
        }
        // Only a record object that owns its record may work: the owner of any other (a wrapper, an object that
        // merely names an address) may free it while the matcher walks it.
        const bool owns = PyObject_TypeCheck(order.get(), record_class::MARKET_DATA_TYPE) &&
                          reinterpret_cast<feedcore::market_data *>(order.get())->owner;
        const int rc = owns ? c_sm_launch(state, &record->trade_instruction, order.get()) : SM_ERR_ARGUMENT;
        if (!owner || (owns && rc != SM_ERR_OTHER_TICKER && rc != SM_ERR_IN_USE)) return;
        if (!owns) {
            raise_not_owner(order.get());
        } else if (rc == SM_ERR_OTHER_TICKER) {
            raise_other_ticker(owner.get(), order.get(), record);
        } else {
            raise_working_elsewhere(order.get());
        }
        PyErr_WriteUnraisable(owner.get());
        return;
    }
    kit::ref data = kit::ref::borrow(PyDict_GetItemWithError(kwargs, NAME_MARKET_DATA.get()));
    if (!data && PyErr_Occurred()) return report_error(state);
    md_variant *record = c_py_data_addr(data.get());
    if (record) c_sm_on_market_data(state, record);
}

// `record` must not change during the call (a fill passes its own copy of the report): the Python code run
// below may fill again, which rewrites the state's report, or unregister the matcher, which frees the binding.
int c_sm_publish_report(sm_state *state, md_trade_report *record) {
    if (!state || !state->binding || !record) return SM_ERR_ARGUMENT;
    kit::saved_error keep;
    const sm_engine_binding *b = state->binding;
    kit::ref cls = kit::ref::borrow(b->market_data_class);
    const size_t n = c_md_serialize_size(reinterpret_cast<const md_variant *>(record));
    kit::ref data = kit::ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!data) {
        report_error(state);
        return SM_ERR_MEMORY;
    }
    c_md_serialize(reinterpret_cast<const md_variant *>(record), PyBytes_AS_STRING(data.get()));
    kit::ref copy = kit::ref::steal(PyObject_CallMethodOneArg(cls.get(), NAME_FROM_BYTES.get(), data.get()));
    if (!copy) {
        report_error(state);
        return SM_ERR_MEMORY;
    }
    b = state->binding;  // gone when the call above unregistered the matcher: the report is dropped
    if (!b || !b->d.report_topic || !b->d.report_topic_obj) return SM_ERR_ARGUMENT;
    if (!state->template_protocol) return SM_ERR_MEMORY;
    kit::ref topic = kit::ref::borrow(b->d.report_topic_obj);
    return push(state, b, topic.get(), NAME_REPORT.get(), copy.get(), "report", &record->order_id, record->meta.ticker);
}

void c_sm_publish_order(sm_state *state, PyObject *order) {
    if (!state || !state->binding || !order) return;
    kit::saved_error keep;
    // Reading the address of an object that is not a record runs its code, which may unregister the matcher.
    md_variant *record = c_py_data_addr(order);
    // What the log line of a dropped message names, copied now: the record is not held by this call.
    long_md_id order_id;
    const char *ticker = nullptr;
    const bool instruction = record && record->meta.dtype == DTYPE_INSTRUCTION;
    if (instruction) {
        order_id = record->trade_instruction.order_id;
        ticker = record->meta.ticker;
    }
    const sm_engine_binding *b = state->binding;
    if (!b || !b->d.order_topic || !b->d.order_topic_obj || !state->template_protocol) return;
    kit::ref topic = kit::ref::borrow(b->d.order_topic_obj);
    push(state, b, topic.get(), NAME_ORDER.get(), order, "order", instruction ? &order_id : nullptr, ticker);
}

int install_host() {
    // Interned now, so that the hook watcher and the publications use them without a check.
    if (record_class::intern_names(
            {&NAME_ORDER, &NAME_REPORT, &NAME_MARKET_DATA, &NAME_DATA_ADDR, &NAME_FROM_BYTES, &NAME_ERROR}) < 0)
        return -1;
    SM_HOST.retain = host_retain;
    SM_HOST.release = host_release;
    SM_HOST.publish_report = c_sm_publish_report;
    SM_HOST.publish_order = host_publish_order;
    SM_HOST.unbind = c_sm_unbind_engine;
    SM_HOST.report_lost = host_report_lost;
    return 0;
}

}  // namespace fillsim
