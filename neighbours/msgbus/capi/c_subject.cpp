// msgbus.capi.c_subject: topics. `Topic(key, *, exact=True)` holds its C topic (key bytes, length, flag);
// topics are equal and hash alike when their keys are equal. The registry behind get_internal_topic hands
// out one Topic per key. The topic-part classes are bound by the system for their sizes only.
#include <cstring>

#include "interfaces/msgbus.h"
#include "standin/standin.h"

namespace {

using namespace msgbus;

allocator_protocol *TOPIC_ALLOCATOR;  // NULL: topics live on the plain heap
// Filled by get_internal_topic alone in this module: a topic built by calling Topic directly is
// not entered here, so it can equal the registered one without being the same object.
PyObject *REGISTRY;                   // dict: key -> Topic
PyTypeObject *TOPIC_CLASS;

// The tail array is sized by subtracting the header and table pointer from TOPIC_SIZE, so this
// holds only if the compiler adds no padding.
static_assert(sizeof(standin::tabled_object<TOPIC_SIZE>) == TOPIC_SIZE);

// A new Topic of `type` over `key` (a str), or NULL with an error set.
PyObject *make_topic(PyTypeObject *type, PyObject *key, uint32_t flags) {
    Py_ssize_t length = 0;
    // The UTF-8 buffer belongs to the str object, hence the private copy below. Text that cannot
    // be encoded, such as a lone surrogate, gives NULL with the error already set.
    const char *text = PyUnicode_AsUTF8AndSize(key, &length);
    if (!text) return nullptr;
    if (length == 0) {
        // The hook maps refuse empty keys: such a topic could never be dispatched.
        PyErr_SetString(PyExc_ValueError, "a topic key must not be empty");
        return nullptr;
    }
    // Each of the three allocations is tried only if the one before it succeeded, so a null `self`
    // covers every failure and one branch can undo them all.
    auto *c_topic = static_cast<evt_topic *>(c_ap_request(sizeof(evt_topic), TOPIC_ALLOCATOR));
    char *copy = c_topic ? static_cast<char *>(c_ap_request(static_cast<size_t>(length) + 1, TOPIC_ALLOCATOR)) : nullptr;
    auto *self = copy ? reinterpret_cast<topic_object *>(type->tp_alloc(type, 0)) : nullptr;
    if (!self) {
        c_ap_free(copy);
        c_ap_free(c_topic);
        // tp_alloc sets its own error, which must not be replaced; MemoryError is added only when
        // nothing is set yet.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, text, static_cast<size_t>(length));
    c_topic->key = copy;
    c_topic->key_length = static_cast<size_t>(length);
    c_topic->flags = flags;
    self->vtab = standin::NO_OP_TABLE;
    self->c_topic = c_topic;
    self->key = Py_NewRef(key);
    return reinterpret_cast<PyObject *>(self);
}

kit::signature topic_sig{"Topic", kit::param{"key", false, true}, kit::param{"exact", true, false}};

PyObject *topic_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::parsed<2> a;
    if (kit::parse(topic_sig, args, kwargs, a) < 0) return nullptr;
    if (kit::check_arg_type(a[0], &PyUnicode_Type, "key", false, true) < 0) return nullptr;
    // An omitted `exact` arrives as a null slot and counts as true. PyObject_IsTrue can run Python
    // code and returns -1 when that raises.
    int exact = a[1] ? PyObject_IsTrue(a[1]) : 1;
    if (exact < 0) return nullptr;
    return make_topic(type, a[0], exact ? EVT_TOPIC_EXACT : 0);
}

// The key bytes go before the struct that points to them. The type is read first and released
// last, because an instance of a heap type owns a reference to its type and tp_free needs the type
// alive.
void topic_dealloc(PyObject *obj) {
    auto *self = reinterpret_cast<topic_object *>(obj);
    PyTypeObject *type = Py_TYPE(obj);
    if (self->c_topic) {
        c_ap_free(self->c_topic->key);
        c_ap_free(self->c_topic);
    }
    Py_XDECREF(self->key);
    type->tp_free(obj);
    Py_DECREF(type);
}

// Lengths are compared first, so memcmp stays within both buffers and keys with embedded NULs
// compare correctly. Flags are left out: an exact and a non-exact topic of one key are equal.
bool same_key(const evt_topic *a, const evt_topic *b) {
    return a->key_length == b->key_length && std::memcmp(a->key, b->key, a->key_length) == 0;
}

PyObject *topic_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, TOPIC_CLASS) || !PyObject_TypeCheck(a, TOPIC_CLASS))
        Py_RETURN_NOTIMPLEMENTED;
    bool equal = same_key(reinterpret_cast<topic_object *>(a)->c_topic, reinterpret_cast<topic_object *>(b)->c_topic);
    // For != on different keys, `equal` is false and `op == Py_EQ` is false, so the two match and
    // the result is True.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Equal keys are equal text, so the key's own hash agrees with equality.
Py_hash_t topic_hash(PyObject *obj) { return PyObject_Hash(reinterpret_cast<topic_object *>(obj)->key); }

PyObject *topic_repr(PyObject *obj) {
    return PyUnicode_FromFormat("%s(%R)", Py_TYPE(obj)->tp_name, reinterpret_cast<topic_object *>(obj)->key);
}

PyObject *topic_key(PyObject *obj, void *) { return Py_NewRef(reinterpret_cast<topic_object *>(obj)->key); }
PyObject *topic_exact(PyObject *obj, void *) {
    return PyBool_FromLong(reinterpret_cast<topic_object *>(obj)->c_topic->flags != 0);
}

// Neither attribute has a setter: the hash and the registry lookup both depend on a key that never
// changes after construction.
PyGetSetDef topic_getset[] = {
    {"key", topic_key, nullptr, "The topic's key.", nullptr},
    {"exact", topic_exact, nullptr, "True when the topic's hook is filed with the exact topics.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot topic_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(topic_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(topic_dealloc)},
    {Py_tp_richcompare, reinterpret_cast<void *>(topic_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(topic_hash)},
    {Py_tp_repr, reinterpret_cast<void *>(topic_repr)},
    {Py_tp_getset, topic_getset},
    {Py_tp_doc, const_cast<char *>("Topic(key, *, exact=True)\n--\n\nA message topic, equal to every topic of the same "
                                   "key.")},
    {0, nullptr},
};

// Hands out the live dict, not a copy, so a caller's change to it alters what get_internal_topic
// finds.
PyObject *get_internal_map(int) { return Py_NewRef(REGISTRY); }

// Returns a new reference, or NULL with an error set. The options matter only when the key is
// first seen: a later call with other flags gets the existing topic unchanged.
topic_object *get_internal_topic(PyObject *key, int, get_internal_topic_options *opt) {
    if (!key || !PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "a topic key must be str, not %.200s", key ? Py_TYPE(key)->tp_name : "NULL");
        return nullptr;
    }
    // The result is borrowed, and NULL means either absent or failed, which only PyErr_Occurred
    // tells apart.
    PyObject *known = PyDict_GetItemWithError(REGISTRY, key);
    if (known) return reinterpret_cast<topic_object *>(Py_NewRef(known));
    if (PyErr_Occurred()) return nullptr;
    const uint32_t flags = kit::given(opt, 0) ? opt->a0 : EVT_TOPIC_EXACT;
    // `made` owns the topic until release, so a failed insert frees it. On success the dict holds
    // its own reference and the caller receives this one.
    kit::ref made = kit::ref::steal(make_topic(TOPIC_CLASS, key, flags));
    if (!made || PyDict_SetItem(REGISTRY, key, made.get()) < 0) return nullptr;
    return reinterpret_cast<topic_object *>(made.release());
}

int exports(PyObject *m) {
    if (!(REGISTRY = PyDict_New())) return -1;  // importers may call get_internal_topic from here on
    if (kit::export_variable(m, "TOPIC_ALLOCATOR", &TOPIC_ALLOCATOR, PROTOCOL_T) < 0) return -1;
    if (kit::export_function(m, "get_internal_map", get_internal_map, GET_INTERNAL_MAP_SIG) < 0) return -1;
    return kit::export_function(m, "get_internal_topic", get_internal_topic, get_internal_topic_sig());
}

int classes(PyObject *m) {
    if (standin::ready_bind_only(m, {
                                        {"TopicPart", TOPIC_SIZE, true},
                                        {"TopicPartExact", TOPIC_SIZE, true},
                                        {"TopicPartAny", TOPIC_SIZE, true},
                                        {"TopicPartRange", TOPIC_SIZE, true},
                                        {"TopicPartPattern", TOPIC_SIZE, true},
                                        {"TopicMatchResult", TOPIC_SIZE, true},
                                    }) < 0)
        return -1;
    // Unlike the bind-only classes above, Topic can be called and subclassed from Python. The
    // reference returned here is kept in TOPIC_CLASS, which the type checks and get_internal_topic
    // rely on.
    TOPIC_CLASS = standin::ready_class(m, "Topic", sizeof(topic_object), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                       topic_slots);
    return TOPIC_CLASS ? 0 : -1;
}

}  // namespace

KIT_MODULE(c_subject, exports, classes, nullptr, nullptr)
