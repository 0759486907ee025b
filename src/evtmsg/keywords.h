// The event engine's own messages: payloads that keep the keywords of `put` as the call passed them (a tuple
// of names and the values) instead of two dictionaries, and the calls that read either kind of payload.
#pragma once

#include "interfaces/msgbus.h"

namespace evtmsg {

// A queued message of the engine is no container the cyclic collector knows about: thousands of them cost a
// collection nothing. Its dictionaries are made only when C watcher entries are about to read them, and
// Python handlers get the values through a vector call.
struct keyword_block {
    PyObject *names;     // tuple of the keyword names in call order, "topic" last (one reference)
    Py_ssize_t count;    // len(names), the values below
    PyObject *spare;     // the slot before `values` that PY_VECTORCALL_ARGUMENTS_OFFSET lends to the callee
    PyObject *values[1];  // `count` references, the topic last
};

struct keyword_payload {
    evt_message_payload head;  // `reserved` points at `block`; py.kwargs and py.kwargs_topic NULL until made
    keyword_block block;
};
static_assert(offsetof(keyword_payload, head) == 0 && sizeof(evt_message_payload) == 64);

// The keyword block of an engine payload, or NULL for a payload built with c_evt_pypayload_new.
inline keyword_block *keywords_of(evt_message_payload *payload) {
    return static_cast<keyword_block *>(payload->reserved);
}

// A payload for `topic` (a Topic object, checked by the caller) whose keywords are `names` (a tuple of str
// with "topic" last) and the values `kwvalues[0..]` skipping index `skip` (-1: none), then the topic.
// NULL with MemoryError set. Needs the interpreter lock.
evt_message_payload *keyword_payload_new(PyObject *topic, PyObject *names, PyObject *const *kwvalues, Py_ssize_t skip);

// Makes the payload's two dictionaries (py.kwargs and py.kwargs_topic) unless it has them, for readers of the
// shared layout. Returns 0, or -1 with an error set. Needs the interpreter lock.
int payload_make_dicts(evt_message_payload *payload);

// A pair of dictionaries that payload_lend_dicts fills for one payload at a time and payload_return_dicts takes
// back, emptied of the payload's values: C entries that read a message's dictionaries and keep neither cost
// no dictionary per message. Under the interpreter lock; zero-initialised.
struct spare_dicts {
    PyObject *names;         // the keyword names the pair holds, "topic" last (one reference)
    PyObject *kwargs;        // every name but "topic", each mapped to None while the pair is not lent
    PyObject *kwargs_topic;  // every name
    uint64_t stamps[2];      // of kwargs and kwargs_topic when they were last filled (payload.cpp)
    bool lent;
};

// payload_make_dicts, with the spare pair when it is free and nobody else holds it.
int payload_lend_dicts(evt_message_payload *payload, spare_dicts *spare);

// Takes the spare pair back from `payload` (which keeps no dictionaries then); a pair that someone else now
// holds or changed is given up. A payload without the pair keeps its dictionaries. Keeps a pending error.
void payload_return_dicts(evt_message_payload *payload, spare_dicts *spare);

// Visits every Python reference that a payload of the shared layout holds, and those of an engine payload's
// keywords: for the collector's traversal of a queue. Runs no code.
int payload_traverse(evt_message_payload *payload, visitproc visit, void *arg);

// Calls `callable` with the payload's keywords, the topic included. A new reference, or NULL with the error.
PyObject *payload_call(PyObject *callable, evt_message_payload *payload);

}  // namespace evtmsg
