// tramsel.engine.c_busbridge: the package's default topics and engine. `TopicSet()` holds the order-update
// and report topics and three callables that give the per-ticker launch, cancel and market-data topics for
// the keyword `ticker` (one registered Topic per key); `TOPIC` is a TopicSet and `MSGBUS` an EventEngineEx
// of msgbus.capi.c_busloop.
#include "interfaces/msgbus.h"
#include <structmember.h>
#include "standin/standin.h"

namespace {

using namespace msgbus;

// Defines the TopicSet class and fills two module-wide objects, one TopicSet and one
// EventEngineEx. A TopicSet looks up its two fixed topics while it is built, whereas its three
// factories wait for a ticker, join it to their own name and look the key up on that call. The
// type pointers below link the set-up steps: classes and bindings fill them, and code calls them,
// so code must come last.
PyObject *TOPIC;
PyObject *MSGBUS;
// Both exports and code use these pairs, which keeps the published name and the variable behind it
// the same in each step.
const standin::object_export TOPIC_EXPORT{"TOPIC", &TOPIC};
const standin::object_export MSGBUS_EXPORT{"MSGBUS", &MSGBUS};
PyTypeObject *SET_TYPE;
PyTypeObject *ENGINE_EX_TYPE;

topic_set_object *as_set(PyObject *obj) { return reinterpret_cast<topic_set_object *>(obj); }

// The registered Topic of `text`; a new reference, or NULL with an error set.
PyObject *topic_of(PyObject *text) { return reinterpret_cast<PyObject *>(GET_INTERNAL_TOPIC(text, 0, nullptr)); }

kit::signature factory_sig{"topic factory", kit::param{"ticker", false, true}};

// A topic factory: `self` is its key prefix; the key is the prefix, ".", and the ticker.
PyObject *per_ticker(PyObject *prefix, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (kit::parse(factory_sig, args, nargs, kwnames, a) < 0) return nullptr;
    // The %U format below reads its argument as a str without checking it, so another type must be
    // turned away here.
    if (kit::check_arg_type(a[0], &PyUnicode_Type, "ticker", false, false) < 0) return nullptr;
    // For the launch_order factory and ticker "ABC", the key is "launch_order.ABC".
    kit::ref key = kit::ref::steal(PyUnicode_FromFormat("%U.%U", prefix, a[0]));
    return key ? topic_of(key.get()) : nullptr;
}

// The order matters: topic_set_new stores entries 0, 1 and 2 as launch_order, cancel_order and
// realtime. Each name is also the key prefix, so renaming an entry changes its topics. The
// function objects keep pointers to these entries, so the table must outlive them.
PyMethodDef factory_defs[] = {
    {"launch_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(per_ticker)),
     METH_FASTCALL | METH_KEYWORDS, "launch_order(ticker): the topic on which orders of `ticker` are launched."},
    {"cancel_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(per_ticker)),
     METH_FASTCALL | METH_KEYWORDS, "cancel_order(ticker): the topic on which orders of `ticker` are canceled."},
    {"realtime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(per_ticker)),
     METH_FASTCALL | METH_KEYWORDS, "realtime(ticker): the topic of `ticker`'s market data."},
};

// A topic factory bound to its own name as key prefix; a new reference or NULL.
PyObject *factory(PyMethodDef *def) {
    kit::ref prefix = kit::ref::steal(PyUnicode_FromString(def->ml_name));
    // The function object takes its own reference to the prefix, which per_ticker later receives
    // as its first argument.
    return prefix ? PyCFunction_NewEx(def, prefix.get(), nullptr) : nullptr;
}

PyObject *topic_set_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kit::no_positional("TopicSet", PyTuple_GET_SIZE(args)) < 0) return nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // The dict is known to be non-empty, so this call sets key; only the first unexpected
        // keyword is reported.
        PyDict_Next(kwargs, &pos, &key, &value);
        kit::raise_unexpected_kw("TopicSet", key);
        return nullptr;
    }
    // What the set holds is made before the set: each allocation may run a collection whose finalizers could
    // otherwise find, through gc.get_objects(), a set still missing its topics.
    kit::ref on_order_key = kit::ref::steal(PyUnicode_FromString("on_order"));
    kit::ref on_report_key = kit::ref::steal(PyUnicode_FromString("on_report"));
    if (!on_order_key || !on_report_key) return nullptr;
    // The slots follow the order of the stores below: on_order, on_report, then the three
    // factories.
    kit::ref fields[5] = {kit::ref::steal(topic_of(on_order_key.get()))};
    if (!fields[0] || !(fields[1] = kit::ref::steal(topic_of(on_report_key.get())))) return nullptr;
    for (int i = 0; i < 3; ++i)
        if (!(fields[2 + i] = kit::ref::steal(factory(&factory_defs[i])))) return nullptr;
    // The new object comes zeroed and already tracked by the collector. From here to the last
    // store nothing allocates, so no collection can see it half filled. The type may be a Python
    // subclass, hence its own tp_alloc.
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    topic_set_object *self = as_set(obj);
    self->vtab = standin::NO_OP_TABLE;
    // Each release hands the reference over to the object, and topic_set_clear later drops it.
    self->on_order = fields[0].release();
    self->on_report = fields[1].release();
    self->launch_order = fields[2].release();
    self->cancel_order = fields[3].release();
    self->realtime = fields[4].release();
    return obj;
}

int topic_set_traverse(PyObject *obj, visitproc visit, void *arg) {
    topic_set_object *self = as_set(obj);
    // Instances of a heap type own a reference to their class, which the collector must be told
    // about.
    Py_VISIT(Py_TYPE(obj));
    for (PyObject *field : {self->on_order, self->on_report, self->launch_order, self->cancel_order, self->realtime})
        Py_VISIT(field);
    return 0;
}

int topic_set_clear(PyObject *obj) {
    topic_set_object *self = as_set(obj);
    // Py_CLEAR empties the slot before dropping the reference, so code run by the drop never meets
    // a dangling pointer, and the second clear from dealloc does nothing.
    Py_CLEAR(self->on_order);
    Py_CLEAR(self->on_report);
    Py_CLEAR(self->launch_order);
    Py_CLEAR(self->cancel_order);
    Py_CLEAR(self->realtime);
    return 0;
}

void topic_set_dealloc(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    // Untracking comes first, so a collection started while the fields are dropped does not
    // traverse a dying object.
    PyObject_GC_UnTrack(obj);
    topic_set_clear(obj);
    type->tp_free(obj);
    // The class reference goes last, because tp_free is still read from the type.
    Py_DECREF(type);
}

// T_OBJECT_EX raises AttributeError for an empty slot, as after a clear, instead of giving None.
PyMemberDef topic_set_members[] = {
    {"on_order", T_OBJECT_EX, offsetof(topic_set_object, on_order), READONLY, "The order-update topic."},
    {"on_report", T_OBJECT_EX, offsetof(topic_set_object, on_report), READONLY, "The fill-report topic."},
    {"launch_order", T_OBJECT_EX, offsetof(topic_set_object, launch_order), READONLY,
     "launch_order(ticker=...) gives the ticker's launch topic."},
    {"cancel_order", T_OBJECT_EX, offsetof(topic_set_object, cancel_order), READONLY,
     "cancel_order(ticker=...) gives the ticker's cancel topic."},
    {"realtime", T_OBJECT_EX, offsetof(topic_set_object, realtime), READONLY,
     "realtime(ticker=...) gives the ticker's market-data topic."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot topic_set_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(topic_set_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(topic_set_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(topic_set_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(topic_set_clear)},
    {Py_tp_members, topic_set_members},
    {Py_tp_doc, const_cast<char *>("TopicSet()\n--\n\nThe order-update and report topics and the per-ticker topic "
                                   "factories.")},
    {0, nullptr},
};

int exports(PyObject *m) {
    if (standin::export_objects(m, {TOPIC_EXPORT}, topic_set_t()) < 0) return -1;
    return standin::export_objects(m, {MSGBUS_EXPORT}, busloop_engine_ex_t());
}

int classes(PyObject *m) {
    SET_TYPE = standin::ready_class(m, "TopicSet", sizeof(topic_set_object),
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, topic_set_slots);
    return SET_TYPE ? 0 : -1;
}

int bindings(PyObject *) {
    if (kit::bind_classes({{BUSLOOP, "EventEngineEx", EVENT_ENGINE_EX_SIZE, &ENGINE_EX_TYPE}}) < 0) return -1;
    return subject_functions();
}

int code(PyObject *m) {
    // Building the set already looks up the on_order and on_report topics. If this step fails, no
    // engine is created.
    if (standin::set_object(m, TOPIC_EXPORT, PyObject_CallNoArgs(reinterpret_cast<PyObject *>(SET_TYPE))) < 0)
        return -1;
    return standin::set_object(m, MSGBUS_EXPORT, PyObject_CallNoArgs(reinterpret_cast<PyObject *>(ENGINE_EX_TYPE)));
}

}  // namespace

KIT_MODULE(c_busbridge, exports, classes, bindings, code)
