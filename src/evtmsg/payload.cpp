// Event message payloads: built from a Topic and a keyword dict, freed through the pointer stored in them.
#include "interfaces/msgbus.h"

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
