// Event message payloads: built from a Topic and a keyword dict, or (the engine's own) from the keywords of a
// call; freed through the pointer stored in them.
#include "evtmsg/keywords.h"

#include <utility>

// One set per module that links this library; created once, never replaced.
PyObject *PY_TOPIC_FIELD_NAME;
PyObject *PY_EMPTY_ARGS;
PyObject *PY_EMPTY_KWARGS;

namespace {

bool missing(PyObject *constant) { return !constant || constant == Py_None; }

}  // namespace

extern "C" {

void c_evt_pypayload_init_constants() {
    // Without them no payload can be built and none already queued can be read: nothing sensible remains.
    if (missing(PY_TOPIC_FIELD_NAME)) {
        Py_XSETREF(PY_TOPIC_FIELD_NAME, PyUnicode_InternFromString("topic"));
        if (!PY_TOPIC_FIELD_NAME) Py_FatalError("Failed to initialize PY_TOPIC_FIELD_NAME");
    }
    if (missing(PY_EMPTY_ARGS)) {
        Py_XSETREF(PY_EMPTY_ARGS, PyTuple_New(0));
        if (!PY_EMPTY_ARGS) Py_FatalError("Failed to initialize PY_EMPTY_ARGS");
    }
    if (missing(PY_EMPTY_KWARGS)) {
        Py_XSETREF(PY_EMPTY_KWARGS, PyDict_New());
        if (!PY_EMPTY_KWARGS) Py_FatalError("Failed to initialize PY_EMPTY_KWARGS");
    }
}

evt_message_payload *c_evt_pypayload_new(PyObject *topic, PyObject *kwargs, allocator_protocol *allocator) {
    if (!topic) {
        PyErr_SetString(PyExc_ValueError, "topic must not be NULL");
        return nullptr;
    }
    if (kwargs == Py_None) kwargs = nullptr;
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "kwargs must be dict");
        return nullptr;
    }
    if (KIT_UNLIKELY(missing(PY_TOPIC_FIELD_NAME) || missing(PY_EMPTY_ARGS) || missing(PY_EMPTY_KWARGS)))
        c_evt_pypayload_init_constants();

    auto *payload = static_cast<evt_message_payload *>(c_ap_request(sizeof(evt_message_payload), allocator));
    if (!payload) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject *source = kwargs ? kwargs : PY_EMPTY_KWARGS;
    PyObject *with_topic = PyDict_Copy(source);
    // The handlers find the topic under "topic" unless the sender chose that key itself.
    if (!with_topic || !PyDict_SetDefault(with_topic, PY_TOPIC_FIELD_NAME, topic)) {
        Py_XDECREF(with_topic);
        c_ap_free(payload);
        return nullptr;
    }
    payload->py.topic = Py_NewRef(topic);
    payload->py.args = Py_NewRef(PY_EMPTY_ARGS);
    payload->py.kwargs = Py_NewRef(source);
    payload->py.kwargs_topic = with_topic;
    payload->args = &payload->py;
    payload->topic = reinterpret_cast<msgbus::topic_object *>(topic)->c_topic;
    payload->free_fn = c_evt_pypayload_free;
    return payload;
}

void c_evt_pypayload_free(evt_message_payload *payload) {
    if (!payload) return;
    Py_CLEAR(payload->py.topic);
    Py_CLEAR(payload->py.args);
    Py_CLEAR(payload->py.kwargs);
    Py_CLEAR(payload->py.kwargs_topic);
    c_ap_free(payload);
}

}  // extern "C"

namespace evtmsg {

namespace {

void keyword_payload_free(evt_message_payload *payload) {
    if (!payload) return;
    keyword_block *block = keywords_of(payload);
    Py_CLEAR(payload->py.topic);
    Py_CLEAR(payload->py.args);
    Py_CLEAR(payload->py.kwargs);
    Py_CLEAR(payload->py.kwargs_topic);
    for (Py_ssize_t i = 0; i < block->count; ++i) Py_CLEAR(block->values[i]);
    Py_CLEAR(block->names);
    PyMem_Free(payload);
}

// A new dict of the first `n` keywords of `block`; NULL with an error set.
PyObject *dict_of(const keyword_block *block, Py_ssize_t n) {
    kit::ref dict = kit::ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; dict && i < n; ++i)
        if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(block->names, i), block->values[i]) < 0) return nullptr;
    return dict.release();
}

}  // namespace

evt_message_payload *keyword_payload_new(PyObject *topic, PyObject *names, PyObject *const *kwvalues, Py_ssize_t skip) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    const size_t size = offsetof(keyword_payload, block) + offsetof(keyword_block, values) +
                        static_cast<size_t>(count) * sizeof(PyObject *);
    // pymalloc: the interpreter lock, which building and freeing need anyway, is its only lock.
    auto *payload = static_cast<keyword_payload *>(PyMem_Malloc(size));
    if (!payload) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (KIT_UNLIKELY(missing(PY_EMPTY_ARGS))) c_evt_pypayload_init_constants();
    keyword_block &block = payload->block;
    block.names = Py_NewRef(names);
    block.count = count;
    block.spare = nullptr;
    for (Py_ssize_t i = 0, k = 0; i < count - 1; ++i, ++k) {
        if (k == skip) ++k;
        block.values[i] = Py_NewRef(kwvalues[k]);
    }
    block.values[count - 1] = Py_NewRef(topic);
    evt_message_payload &head = payload->head;
    head.args = &head.py;
    head.topic = reinterpret_cast<msgbus::topic_object *>(topic)->c_topic;
    head.reserved = &block;
    head.free_fn = keyword_payload_free;
    head.py = {Py_NewRef(topic), Py_NewRef(PY_EMPTY_ARGS), nullptr, nullptr};
    return &head;
}

int payload_make_dicts(evt_message_payload *payload) {
    keyword_block *block = keywords_of(payload);
    if (!block || payload->py.kwargs_topic) return 0;
    if (!payload->py.kwargs) {
        if (block->count == 1 && KIT_UNLIKELY(missing(PY_EMPTY_KWARGS))) c_evt_pypayload_init_constants();
        payload->py.kwargs = block->count == 1 ? Py_NewRef(PY_EMPTY_KWARGS) : dict_of(block, block->count - 1);
        if (!payload->py.kwargs) return -1;
    }
    payload->py.kwargs_topic = dict_of(block, block->count);
    return payload->py.kwargs_topic ? 0 : -1;
}

namespace {

// Empties `spare` before dropping the pair: dropping a dictionary may run code (the finalizer of a value
// someone put there) that dispatches other messages, which lend, adopt or give up a pair themselves.
void give_up(spare_dicts *spare) {
    kit::ref names = kit::ref::steal(std::exchange(spare->names, nullptr));
    kit::ref kwargs = kit::ref::steal(std::exchange(spare->kwargs, nullptr));
    kit::ref kwargs_topic = kit::ref::steal(std::exchange(spare->kwargs_topic, nullptr));
    spare->lent = false;
}

// What a dictionary looks like, in one number that any change of its entries changes: the version tag where
// the interpreter keeps one per dictionary (deprecated from 3.12, gone in 3.14). Without it the stamp is 0,
// and `holds` compares the entries themselves.
#if PY_VERSION_HEX < 0x030E0000
constexpr bool STAMPED = true;
uint64_t stamp(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
#else
constexpr bool STAMPED = false;
uint64_t stamp(PyObject *) { return 0; }
#endif

void take_stamps(spare_dicts *spare) {
    spare->stamps[0] = stamp(spare->kwargs);
    spare->stamps[1] = stamp(spare->kwargs_topic);
}

// True when `dict` holds the first `n` names of `block` in their order, each mapped to its value (`values`)
// or to None, and nothing else. Compares by identity: runs no code.
bool holds(PyObject *dict, const keyword_block *block, Py_ssize_t n, bool values) {
    if (PyDict_GET_SIZE(dict) != n) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (key != PyTuple_GET_ITEM(block->names, i) || value != (values ? block->values[i] : Py_None)) return false;
        ++i;
    }
    return true;
}

// Maps the first `n` names of `block` to its values in `dict`, or to None when `values` is false. The caller
// has checked with `pair_holds` that every name is there and that each value it replaces has another owner (None,
// or the block while its values are there): no entry is added, nothing is allocated and no code runs.
// 0, or -1 with an error set.
int refill(PyObject *dict, const keyword_block *block, Py_ssize_t n, bool values) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyDict_SetItem(dict, PyTuple_GET_ITEM(block->names, i), values ? block->values[i] : Py_None) < 0) return -1;
    return 0;
}

// The spare pair is nobody else's and holds the names of `block` (all but the topic in its first dictionary),
// each mapped to its value (`values`) or to None: unchanged since the engine filled it that way.
bool pair_holds(const spare_dicts *spare, const keyword_block *block, bool values) {
    if (spare->names != block->names || Py_REFCNT(spare->kwargs) != 1 || Py_REFCNT(spare->kwargs_topic) != 1)
        return false;
    if (STAMPED) return stamp(spare->kwargs) == spare->stamps[0] && stamp(spare->kwargs_topic) == spare->stamps[1];
    return holds(spare->kwargs, block, block->count - 1, values) &&
           holds(spare->kwargs_topic, block, block->count, values);
}

}  // namespace

int payload_lend_dicts(evt_message_payload *payload, spare_dicts *spare) {
    keyword_block *block = keywords_of(payload);
    // Without keywords of its own a message's first dictionary is the shared empty one: nothing to spare.
    if (!block || payload->py.kwargs_topic || block->count < 2 || spare->lent) return payload_make_dicts(payload);
    // Someone may have found the pair (the collector lists it) and changed it while it was not lent.
    if (!pair_holds(spare, block, false)) {
        give_up(spare);
        if (payload_make_dicts(payload) < 0) return -1;
        // Both steps may have run code that dispatched messages of its own: a pair adopted meanwhile stays.
        if (spare->names || spare->lent) return 0;
        // Refilling must run no Python code (it happens while the pair is being taken back): plain str keys only.
        for (Py_ssize_t i = 0; i < block->count; ++i)
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(block->names, i))) return 0;
        // These two become the spare pair once the payload gives them back.
        spare->names = Py_NewRef(block->names);
        spare->kwargs = Py_NewRef(payload->py.kwargs);
        spare->kwargs_topic = Py_NewRef(payload->py.kwargs_topic);
        take_stamps(spare);
        spare->lent = true;
        return 0;
    }
    if (refill(spare->kwargs, block, block->count - 1, true) < 0 ||
        refill(spare->kwargs_topic, block, block->count, true) < 0) {
        give_up(spare);
        return -1;
    }
    take_stamps(spare);
    payload->py.kwargs = Py_NewRef(spare->kwargs);
    payload->py.kwargs_topic = Py_NewRef(spare->kwargs_topic);
    spare->lent = true;
    return 0;
}

void payload_return_dicts(evt_message_payload *payload, spare_dicts *spare) {
    if (!spare->lent || payload->py.kwargs != spare->kwargs || payload->py.kwargs_topic != spare->kwargs_topic) return;
    kit::saved_error keep;
    spare->lent = false;
    // Not the last references: the pair holds its own.
    Py_CLEAR(payload->py.kwargs);
    Py_CLEAR(payload->py.kwargs_topic);
    // Someone who kept either dictionary must find it as the message left it; a value replaced in place may
    // be the last reference to an object whose end runs code, which only giving the whole pair up may drop.
    keyword_block *block = keywords_of(payload);
    if (pair_holds(spare, block, true) && refill(spare->kwargs, block, block->count - 1, false) == 0 &&
        refill(spare->kwargs_topic, block, block->count, false) == 0) {
        take_stamps(spare);
        return;
    }
    PyErr_Clear();  // only the pair's own insertion can fail here, and giving the pair up is the answer
    give_up(spare);
}

int payload_traverse(evt_message_payload *payload, visitproc visit, void *arg) {
    Py_VISIT(payload->py.topic);
    Py_VISIT(payload->py.args);
    Py_VISIT(payload->py.kwargs);
    Py_VISIT(payload->py.kwargs_topic);
    if (keyword_block *block = keywords_of(payload)) {
        Py_VISIT(block->names);
        for (Py_ssize_t i = 0; i < block->count; ++i) Py_VISIT(block->values[i]);
    }
    return 0;
}

PyObject *payload_call(PyObject *callable, evt_message_payload *payload) {
    if (keyword_block *block = keywords_of(payload))
        return PyObject_Vectorcall(callable, block->values, PY_VECTORCALL_ARGUMENTS_OFFSET, block->names);
    if (KIT_UNLIKELY(missing(PY_EMPTY_ARGS))) c_evt_pypayload_init_constants();
    return PyObject_Call(callable, payload->py.args ? payload->py.args : PY_EMPTY_ARGS, payload->py.kwargs_topic);
}

}  // namespace evtmsg
