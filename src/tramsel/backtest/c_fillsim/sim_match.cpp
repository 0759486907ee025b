// SimMatchEx, the Python face of one matcher, and the watcher that turns its events into Python book-keeping.
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fillsim_module.h"

#include <structmember.h>

namespace fillsim {
namespace {

using feedcore::market_data;

kit::name NAME_ORDER{"order"};
kit::name NAME_REPORT{"report"};
kit::name NAME_MARKET_DATA{"market_data"};
kit::name NAME_TOPIC{"topic"};
kit::name NAME_HANDLER{"handler"};
kit::name NAME_TICKER{"ticker"};
kit::name NAME_ORDER_ID{"order_id"};
kit::name NAME_ORDER_TYPE_INT{"order_type_int"};
kit::name NAME_ORDER_STATE_INT{"order_state_int"};
kit::name NAME_LAUNCH_ORDER{"launch_order"};
kit::name NAME_CANCEL_ORDER{"cancel_order"};
kit::name NAME_REALTIME{"realtime"};
kit::name NAME_ON_ORDER{"on_order"};
kit::name NAME_ON_REPORT{"on_report"};
kit::name NAME_PUT{"put"};
kit::name NAME_REGISTER_HANDLER{"register_handler"};
kit::name NAME_UNREGISTER_HANDLER{"unregister_handler"};
kit::name NAME_COPY{"__copy__"};
kit::name NAME_TRADE_ID{"trade_id"};
kit::name NAME_POP{"pop"};
kit::name NAME_GET{"get"};
kit::name NAME_CLEAR{"clear"};
kit::name NAME_RANDOM_CLASS{"Random"};
kit::name NAME_WARNING{"warning"};
kit::name NAME_INFO{"info"};
kit::name NAME_SIGN{"sign"};
kit::name NAME_SIDE{"side"};
kit::name NAME_NAME{"name"};
kit::name NAME_TX_COUNT{"transaction_count_at_placement"};

sim_match *as_sim(PyObject *self) { return reinterpret_cast<sim_match *>(self); }

// The class's short name, as messages show it.
kit::ref class_name(PyObject *self) { return kit::ref::steal(PyType_GetName(Py_TYPE(self))); }

// A new str: `head` + str(obj) + `tail`.
PyObject *text_with(const char *head, PyObject *obj, const char *tail) {
    return PyUnicode_FromFormat("%s%S%s", head, obj, tail);
}

KIT_NOINLINE void raise_none_iterable() { PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable"); }

using keywords = std::initializer_list<std::pair<kit::name *, PyObject *>>;

// The target of a call below and its keyword values (at most four), held from the call's start: they are often
// fields of the matcher, which the code of a lookup, an allocation or the call itself may replace.
struct held_call {
    kit::ref held[5];
    held_call(PyObject *target, keywords kw) {
        held[0] = kit::ref::borrow(target);
        size_t i = 1;
        for (auto &pair : kw)
            if (i < 5) held[i++] = kit::ref::borrow(pair.second);
    }
};

// Calls `callable` with keywords only, given as name / value pairs (at most four).
PyObject *call_kw(PyObject *callable, keywords kw) {
    held_call hold(callable, kw);
    PyObject *values[4];
    if (kw.size() > 4) return nullptr;
    kit::ref names = kit::ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    if (!names) return nullptr;
    Py_ssize_t i = 0;
    for (auto &[name, value] : kw) {
        PyObject *n = name->get();
        if (!n) return nullptr;
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(n));
        values[i++] = value;
    }
    return PyObject_Vectorcall(callable, values, 0, names.get());
}

// Calls the method `name` of `obj` with keywords only.
PyObject *call_method_kw(PyObject *obj, kit::name &name, keywords kw) {
    held_call hold(obj, kw);
    kit::ref method = kit::ref::steal(PyObject_GetAttr(obj, name.get()));
    return method ? call_kw(method.get(), kw) : nullptr;
}

// Keyword-name tuples of the calls made at every order event, built once at start-up.
PyObject *KW_ORDER;        // ("order",)
PyObject *KW_REPORT;       // ("report",)
PyObject *KW_TOPIC_ORDER;  // ("topic", "order")
PyObject *KW_TOPIC_REPORT; // ("topic", "report")

// obj.<name>(k0=values[0], ...) with the names in `kwnames`: no bound method and no keyword dict are made.
// The method is looked up at every call, so a subclass's override and one set on the instance both run. `obj`
// is held through the lookup, which may run code that drops the caller's reference (a field of the matcher).
template <typename... V>
PyObject *call_method(PyObject *obj, kit::name &name, PyObject *kwnames, V... values) {
    kit::ref hold = kit::ref::borrow(obj);
    PyObject *stack[] = {obj, values...};
    return PyObject_VectorcallMethod(name.get(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// Converters of the constructor's options.
int to_double(PyObject *value, double *out) {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return 0;
    }
    kit::ref f = kit::ref::steal(PyNumber_Float(value));
    if (!f) return -1;
    *out = PyFloat_AS_DOUBLE(f.get());
    return 0;
}

int to_uint64(PyObject *value, uint64_t *out) {
    kit::ref i = kit::ref::steal(PyNumber_Long(value));
    return i ? kit::as_integer(i.get(), out, "uint64_t") : -1;
}

int to_bool(PyObject *value, uint8_t *out) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    *out = static_cast<uint8_t>(truth);
    return 0;
}

// The market time of the matcher through the current profile.
PyObject *market_time_of(sim_match *self) {
    tradehours::exchange_profile *profile = *tradehours::PROFILE;
    return profile->vtab->c_unix_to_datetime(profile, self->state ? self->state->timestamp : 0.0);
}

// seed -> the object, the state and its generator, then a new random.Random. 0, or -1 with an error set.
int apply_seed(sim_match *self, PyObject *seed) {
    uint64_t value;
    kit::ref drawn;
    if (seed == Py_None) {
        drawn = kit::ref::steal(PyObject_CallMethod(PY_RANDOM, "getrandbits", "i", 64));
        if (!drawn) return -1;
        seed = drawn.get();
    }
    if (to_uint64(seed, &value) < 0) return -1;
    self->seed = value;
    self->state->seed = value;
    c_sm_rng_seed(self->state);
    kit::ref number = kit::ref::steal(PyLong_FromUnsignedLongLong(value));
    kit::ref rng = number ? kit::ref::steal(PyObject_CallMethodOneArg(PY_RANDOM, NAME_RANDOM_CLASS.get(), number.get()))
                          : kit::ref();
    if (!rng) return -1;
    Py_SETREF(self->random, rng.release());
    return 0;
}

// `ticker` (a str or None) into the object and into the state. 0, or -1 with an error set (nothing changed).
int store_ticker(sim_match *self, PyObject *ticker) {
    const char *text = nullptr;
    Py_ssize_t length = 0;
    kit::ref encoded;
    if (ticker != Py_None) {
        text = PyUnicode_AsUTF8AndSize(ticker, &length);
        if (!text) {
            // Lone surrogates: no record can carry such a ticker, and these bytes match none that does.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            encoded = kit::ref::steal(PyUnicode_AsEncodedString(ticker, "utf-8", "surrogatepass"));
            if (!encoded) return -1;
            text = PyBytes_AS_STRING(encoded.get());
            length = PyBytes_GET_SIZE(encoded.get());
        }
    }
    const int rc = c_sm_set_ticker(self->state, text, static_cast<size_t>(length));
    if (rc == SM_ERR_OTHER_TICKER) {
        kit::ref name = class_name(reinterpret_cast<PyObject *>(self));
        if (name)
            PyErr_Format(PyExc_ValueError,
                         "Cannot change the ticker of %U to %R while orders of another ticker work: a matcher "
                         "fills orders of its own ticker only",
                         name.get(), ticker);
        return -1;
    }
    if (rc != SM_OK) {  // (the last price so far could not be filed, or the ticker copied)
        PyErr_NoMemory();
        return -1;
    }
    Py_SETREF(self->ticker, Py_NewRef(ticker));
    return 0;
}

// ---- C-level method table ----

int c_sim_market_data(sim_match *self, md_variant *record) { return c_sm_on_market_data(self->state, record); }

sim_match_vtable SIM_MATCH_VTABLE{c_sim_market_data};

// ---- construction and lifecycle ----

kit::signature cinit_sig{"__cinit__", kit::param{"ticker", false, true}, kit::param{"msgbus"},
                         kit::param{"topic_set"}, kit::param{"seed"}};

struct option {
    const char *key;
    int (*convert)(PyObject *value, sm_options *o);
};
template <bool sm_options::*Field>
int to_flag(PyObject *value, sm_options *o) {
    uint8_t b;
    if (to_bool(value, &b) < 0) return -1;
    o->*Field = b;
    return 0;
}
const option OPTIONS[] = {
    {"fee_rate", [](PyObject *v, sm_options *o) { return to_double(v, &o->fee_rate); }},
    {"instant_fill", to_flag<&sm_options::instant_fill>},
    {"lag_ts", [](PyObject *v, sm_options *o) { return to_double(v, &o->lag_ts); }},
    {"lag_n_transaction", [](PyObject *v, sm_options *o) { return to_uint64(v, &o->lag_n_transaction); }},
    {"hit_prob", [](PyObject *v, sm_options *o) { return to_double(v, &o->hit_prob); }},
    {"slippery_rate", [](PyObject *v, sm_options *o) { return to_double(v, &o->slippery_rate); }},
    {"incremental_order_volume", to_flag<&sm_options::incremental_order_volume>},
};

PyObject *sim_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// Allocates the state and puts the object's watcher on it. 0, or -1 with MemoryError or RuntimeError set.
int make_state(sim_match *self) {
    PyObject *obj = reinterpret_cast<PyObject *>(self);
    self->state = static_cast<sm_state *>(c_ap_request(sizeof(sm_state), nullptr));
    if (!self->state) {
        kit::ref name = class_name(obj);
        if (name) PyErr_Format(PyExc_MemoryError, "Failed to allocate %U context", name.get());
        return -1;
    }
    c_sm_init_state(self->state, nullptr, 0);
    self->watcher = c_sm_add_watcher(self->state, c_fillsim_callback, self);
    if (!self->watcher) {
        kit::ref name = class_name(obj);
        if (name) PyErr_Format(PyExc_RuntimeError, "Failed to register callback for %U, error code %d", name.get(),
                               SM_ERR_MEMORY);
        return -1;
    }
    return 0;
}

PyObject *sim_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::inherit_vectorcall(type);
    kit::ref obj = kit::ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    sim_match *self = as_sim(obj.get());
    self->vtab = &SIM_MATCH_VTABLE;
    for (PyObject **field : {&self->ticker, &self->msgbus, &self->topic_set, &self->working, &self->history,
                             &self->random})
        *field = Py_NewRef(Py_None);
    self->vectorcall = sim_vectorcall;
    self->owner = 1;
    // The state comes first: converting the arguments runs Python code (a __float__, a keyword's __eq__),
    // which may reach this object through the collector and use it. The options follow once converted.
    if (make_state(self) < 0) return nullptr;

    kit::parsed<4> arg;
    PyObject *extra = nullptr;
    const int rc = kit::parse(cinit_sig, args, kwargs, arg, &extra);
    kit::ref extras = kit::ref::steal(extra);
    if (rc < 0) return nullptr;
    PyObject *ticker = arg[0];
    if (kit::check_arg_type(ticker, &PyUnicode_Type, "ticker", true, true) < 0) return nullptr;

    sm_options options;
    for (const option &o : OPTIONS) {
        // Held: a conversion runs Python code, which may empty the dict of the values still to convert.
        kit::ref value = kit::ref::borrow(extras ? PyDict_GetItemString(extras.get(), o.key) : nullptr);
        if (value && o.convert(value.get(), &options) < 0) return nullptr;
    }
    c_sm_set_options(self->state, &options);
    if (store_ticker(self, ticker) < 0) return nullptr;
    PyObject *msgbus = arg[1] && arg[1] != Py_None ? arg[1] : *msgbus::BRIDGE_MSGBUS;
    PyObject *topic_set = arg[2] && arg[2] != Py_None ? arg[2] : *msgbus::BRIDGE_TOPIC;
    Py_SETREF(self->msgbus, Py_NewRef(msgbus));
    Py_SETREF(self->topic_set, Py_NewRef(topic_set));
    PyObject *working = PyDict_New();
    if (!working) return nullptr;
    Py_SETREF(self->working, working);
    PyObject *history = PyDict_New();
    if (!history) return nullptr;
    Py_SETREF(self->history, history);
    if (apply_seed(self, arg[3] ? arg[3] : Py_None) < 0) return nullptr;
    return obj.release();
}

int sim_traverse(PyObject *obj, visitproc visit, void *arg) {
    sim_match *self = as_sim(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->msgbus);
    Py_VISIT(self->topic_set);
    Py_VISIT(self->working);
    Py_VISIT(self->history);
    Py_VISIT(self->random);
    // The working orders the state holds: an order that refers back to its matcher makes a cycle through them.
    if (self->state)
        for (sm_order_node *node = self->state->working_orders; node; node = node->next)
            Py_VISIT(reinterpret_cast<PyObject *>(node->order_obj));
    return c_sm_binding_traverse(self->state, visit, arg);
}

int sim_clear(PyObject *obj) {
    sim_match *self = as_sim(obj);
    // A matcher the collector clears is garbage: its binding goes, with the references it holds.
    if (self->state && self->state->binding) c_sm_unbind_engine(self->state);
    for (PyObject **field : {&self->msgbus, &self->topic_set, &self->working, &self->history, &self->random})
        Py_SETREF(*field, Py_NewRef(Py_None));
    return 0;
}

void sim_dealloc(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    sim_match *self = as_sim(obj);
    if (self->state) {
        kit::saved_error pending;
        if (self->watcher) c_sm_remove_watcher(self->state, self->watcher);
        c_sm_free_state(self->state);
        if (self->owner) c_ap_free(self->state);
        self->state = nullptr;
    }
    for (PyObject **field : {&self->ticker, &self->msgbus, &self->topic_set, &self->working, &self->history,
                             &self->random})
        Py_CLEAR(*field);
    type->tp_free(obj);
    Py_DECREF(type);
}

// ---- call ----

// Handles one order and one market-data record; either may be None.
PyObject *handle_call(PyObject *self, PyObject *order, PyObject *market_data_obj) {
    if (order && order != Py_None) {
        kit::ref type = kit::ref::steal(PyObject_GetAttr(order, NAME_ORDER_TYPE_INT.get()));
        if (!type) return nullptr;
        const long code = PyLong_AsLong(type.get());
        if (code == -1 && PyErr_Occurred()) return nullptr;
        kit::name *method = code == tradekit::ORDER_TYPE_LIMIT    ? &NAME_LAUNCH_ORDER
                            : code == tradekit::ORDER_TYPE_CANCEL ? &NAME_CANCEL_ORDER
                                                                  : nullptr;
        if (!method) {
            kit::ref text = kit::ref::steal(text_with("Invalid order ", order, ""));
            if (text) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        kit::ref done = kit::ref::steal(call_method(self, *method, KW_ORDER, order));
        if (!done) return nullptr;
    }
    if (market_data_obj && market_data_obj != Py_None) {
        if (KIT_UNLIKELY(!PyObject_TypeCheck(market_data_obj, record_class::MARKET_DATA_TYPE))) {
            kit::raise_arg_type("market_data", "MarketData", market_data_obj);
            return nullptr;
        }
        md_variant *record = record_class::record_of(market_data_obj);
        if (!record) return nullptr;
        as_sim(self)->vtab->c_sim_market_data(as_sim(self), record);
        if (PyErr_Occurred()) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *sim_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (kit::stale_vectorcall(self)) return kit::call_replacement(self, args, nargsf, kwnames);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (KIT_UNLIKELY(kit::no_positional("__call__", nargs) < 0)) return nullptr;
    PyObject *order = nullptr, *data = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword names of a call are str: interned ones match by pointer, others by text.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (key == NAME_MARKET_DATA.get()) {
            data = args[nargs + k];
        } else if (key == NAME_ORDER.get()) {
            order = args[nargs + k];
        } else if (PyUnicode_Compare(key, NAME_MARKET_DATA.get()) == 0) {
            data = args[nargs + k];
        } else if (PyUnicode_Compare(key, NAME_ORDER.get()) == 0) {
            order = args[nargs + k];
        }
    }
    return handle_call(self, order, data);
}

// ---- methods ----

kit::signature price_sig{"best_price", kit::param{"side", true, true}};
kit::signature worst_sig{"worst_price", kit::param{"side", true, true}};

template <bool Best>
PyObject *extreme_price(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto &sig = Best ? price_sig : worst_sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *side;
    // Every positional argument is a price; only the keywords go through the parser.
    if (kit::parse(sig, args + nargs, 0, kwnames, &side) < 0) return nullptr;
    kit::ref sign_obj = kit::ref::steal(PyObject_GetAttr(side, NAME_SIGN.get()));
    if (!sign_obj) return nullptr;
    int8_t sign;
    if (kit::as_integer(sign_obj.get(), &sign, "int8_t") < 0) return nullptr;
    auto *prices = static_cast<double *>(std::malloc(sizeof(double) * (nargs ? nargs : 1)));
    if (!prices) {
        PyErr_Format(PyExc_MemoryError, "Failed to allocate %zd price slots", nargs);
        return nullptr;
    }
    struct release {
        double *p;
        ~release() { std::free(p); }
    } hold{prices};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *p = args[i];
        if (p == Py_None) {
            prices[i] = NAN;
        } else if (PyFloat_Check(p)) {
            prices[i] = PyFloat_AS_DOUBLE(p);
        } else if (kit::as_double(p, &prices[i]) < 0) {
            return nullptr;
        }
    }
    bool found = false;
    double result = 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        const double p = prices[i];
        if (!std::isfinite(p)) continue;
        if (!found) {
            found = true;
            result = p;
            continue;
        }
        if (sign == 0) {
            kit::ref text = kit::ref::steal(text_with("Invalid side ", side, "!"));
            if (text) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        const bool lower_wins = Best == (sign > 0);
        if (lower_wins ? p < result : p > result) result = p;
    }
    if (!found) {
        PyErr_SetString(PyExc_ValueError, "No valid prices provided");
        return nullptr;
    }
    return PyFloat_FromDouble(result);
}

// The three (topic, handler) pairs of the Python registration, in their order.
int registration_pairs(sim_match *self, kit::ref (&topics)[3], kit::ref (&handlers)[3]) {
    kit::name *factories[3] = {&NAME_LAUNCH_ORDER, &NAME_CANCEL_ORDER, &NAME_REALTIME};
    for (int i = 0; i < 3; ++i) {
        topics[i] = kit::ref::steal(call_method_kw(self->topic_set, *factories[i], {{&NAME_TICKER, self->ticker}}));
        if (!topics[i]) return -1;
    }
    handlers[0] = kit::ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), NAME_LAUNCH_ORDER.get()));
    handlers[1] = kit::ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), NAME_CANCEL_ORDER.get()));
    handlers[2] = kit::ref::borrow(reinterpret_cast<PyObject *>(self));
    return handlers[0] && handlers[1] ? 0 : -1;
}

// Calls the engine's `method` (register_handler or unregister_handler) for the three pairs in order.
int each_registration(sim_match *self, kit::name &method) {
    kit::ref topics[3], handlers[3];
    if (registration_pairs(self, topics, handlers) < 0) return -1;
    for (int i = 0; i < 3; ++i) {
        kit::ref done = kit::ref::steal(call_method_kw(
            self->msgbus, method, {{&NAME_TOPIC, topics[i].get()}, {&NAME_HANDLER, handlers[i].get()}}));
        if (!done) return -1;
    }
    return 0;
}

KIT_NOINLINE void raise_cannot_convert(PyObject *obj, PyTypeObject *expected) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, expected->tp_name);
}

// Binds the state to a C engine. 0, or -1 with TypeError or RuntimeError set.
int bind_to_engine(sim_match *self) {
    // Held: the topic set's code run below may replace the object's engine or ticker.
    kit::ref engine_obj = kit::ref::borrow(self->msgbus);
    kit::ref ticker = kit::ref::borrow(self->ticker);
    auto *engine = reinterpret_cast<msgbus::event_engine_object *>(engine_obj.get());
    kit::name *factories[3] = {&NAME_LAUNCH_ORDER, &NAME_CANCEL_ORDER, &NAME_REALTIME};
    kit::ref topics[3], hooks[3];
    for (int i = 0; i < 3; ++i) {
        // The topic set's factories live in its C fields; a non-TopicSet still answers through attributes.
        PyObject *topic_set = self->topic_set;
        PyObject *factory = nullptr;
        if (PyObject_TypeCheck(topic_set, TOPIC_SET_TYPE)) {
            auto *ts = reinterpret_cast<msgbus::topic_set_object *>(topic_set);
            factory = i == 0 ? ts->launch_order : i == 1 ? ts->cancel_order : ts->realtime;
        }
        PyObject *made = factory ? call_kw(factory, {{&NAME_TICKER, ticker.get()}})
                                 : call_method_kw(topic_set, *factories[i], {{&NAME_TICKER, ticker.get()}});
        topics[i] = kit::ref::steal(made);
        if (!topics[i]) return -1;
        if (!PyObject_TypeCheck(topics[i].get(), TOPIC_TYPE)) {
            raise_cannot_convert(topics[i].get(), TOPIC_TYPE);
            return -1;
        }
    }
    for (int i = 0; i < 3; ++i) {
        hooks[i] = kit::ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(EVENT_HOOK_TYPE),
                                                                topics[i].get(), engine->hook_arg, nullptr));
        if (!hooks[i]) return -1;
        if (!PyObject_TypeCheck(hooks[i].get(), EVENT_HOOK_TYPE)) {
            raise_cannot_convert(hooks[i].get(), EVENT_HOOK_TYPE);
            return -1;
        }
    }
    auto c_topic = [](PyObject *t) { return reinterpret_cast<msgbus::topic_object *>(t)->c_topic; };
    auto c_hook = [](PyObject *h) { return reinterpret_cast<msgbus::event_hook_object *>(h)->c_hook; };
    sm_engine_binding_desc d{};
    d.engine = engine->c_engine;
    d.hook_map_a = engine->exact_hooks;
    d.hook_map_b = engine->generic_hooks;
    d.launch_topic = c_topic(topics[0].get());
    d.launch_hook = c_hook(hooks[0].get());
    d.launch_hook_obj = hooks[0].get();
    d.cancel_topic = c_topic(topics[1].get());
    d.cancel_hook = c_hook(hooks[1].get());
    d.cancel_hook_obj = hooks[1].get();
    d.realtime_topic = c_topic(topics[2].get());
    d.realtime_hook = c_hook(hooks[2].get());
    d.realtime_hook_obj = hooks[2].get();
    kit::ref order_topic = kit::ref::steal(PyObject_GetAttr(self->topic_set, NAME_ON_ORDER.get()));
    kit::ref report_topic = kit::ref::steal(PyObject_GetAttr(self->topic_set, NAME_ON_REPORT.get()));
    if (!order_topic || !report_topic) return -1;
    if (PyObject_TypeCheck(order_topic.get(), TOPIC_TYPE)) {
        d.order_topic = c_topic(order_topic.get());
        d.order_topic_obj = order_topic.get();
    }
    if (PyObject_TypeCheck(report_topic.get(), TOPIC_TYPE)) {
        d.report_topic = c_topic(report_topic.get());
        d.report_topic_obj = report_topic.get();
    }
    if (self->state->binding) c_sm_unbind_engine(self->state);
    const int rc = c_sm_bind_engine(self->state, &d);
    if (rc == 0) {
        c_sm_binding_set_owner(self->state, reinterpret_cast<PyObject *>(self), engine_obj.get());
        return 0;
    }
    kit::ref name = class_name(reinterpret_cast<PyObject *>(self));
    if (name)
        PyErr_Format(PyExc_RuntimeError, "Failed to register %U on the event engine, error code %d", name.get(), rc);
    return -1;
}

kit::signature register_sig{"register", kit::param{"topic_set"}, kit::param{"msgbus"}};

PyObject *sim_register(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    sim_match *self = as_sim(obj);
    PyObject *arg[2];
    if (kit::parse(register_sig, args, nargs, kwnames, arg) < 0) return nullptr;
    if (arg[0] && arg[0] != Py_None) Py_SETREF(self->topic_set, Py_NewRef(arg[0]));
    if (arg[1] && arg[1] != Py_None) Py_SETREF(self->msgbus, Py_NewRef(arg[1]));
    if (PyObject_TypeCheck(self->msgbus, EVENT_ENGINE_TYPE)) {
        if (bind_to_engine(self) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (each_registration(self, NAME_REGISTER_HANDLER) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *sim_unregister(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("unregister", nargs, kwnames) < 0) return nullptr;
    sim_match *self = as_sim(obj);
    if (PyObject_TypeCheck(self->msgbus, EVENT_ENGINE_TYPE)) {
        c_sm_unbind_engine(self->state);
        Py_RETURN_NONE;
    }
    if (each_registration(self, NAME_UNREGISTER_HANDLER) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Whether `key` is in `mapping` (a dict, or None which raises like iterating None). The mapping is held while
// it is searched: the key's __hash__ or __eq__ may drop the caller's reference (a field of the matcher).
int contains(PyObject *mapping, PyObject *key) {
    kit::ref hold = kit::ref::borrow(mapping);
    if (KIT_LIKELY(PyDict_CheckExact(mapping))) return PyDict_Contains(mapping, key);
    if (mapping == Py_None) {
        raise_none_iterable();
        return -1;
    }
    return PySequence_Contains(mapping, key);
}

// `order` must be a TradeInstruction (subclasses included) or None.
int check_order_arg(PyObject *order) {
    if (order == Py_None || PyObject_TypeCheck(order, TRADE_INSTRUCTION_TYPE)) return 0;
    kit::raise_arg_type("order", "TradeInstruction", order);
    return -1;
}

}  // namespace

void raise_other_ticker(PyObject *matcher, PyObject *order, const md_variant *record) {
    // Held: str(order) runs first, and its code may give the matcher another ticker.
    kit::ref mine = kit::ref::borrow(as_sim(matcher)->ticker);
    const char *text = record->meta.ticker;
    kit::ref ticker = kit::ref::steal(text ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                                                  "replace")
                                           : Py_NewRef(Py_None));
    kit::ref message = ticker ? kit::ref::steal(PyUnicode_FromFormat(
                                    "Invalid instruction %S, ticker %R is not the matcher's ticker %R", order,
                                    ticker.get(), mine.get()))
                              : kit::ref();
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

void raise_working_elsewhere(PyObject *order) {
    kit::ref text = kit::ref::steal(text_with("Invalid instruction ", order, ", the order is working in another matcher"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

void raise_not_owner(PyObject *order) {
    kit::ref text = kit::ref::steal(text_with(
        "Invalid instruction ", order, ", the order does not own its record (its owner may free it while it works): "
                                       "launch a copy of it"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

namespace {

KIT_NOINLINE void raise_invalid_instruction(PyObject *order) {
    kit::ref text =
        kit::ref::steal(text_with("Invalid instruction ", order, ", OrderId already in working or history"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

kit::signature launch_sig{"launch_order", kit::param{"order", false, true}};

// What the matcher would refuse of `order` (owning its record) for its ticker and its record, said before the
// launch changes the order: its record, or NULL with the ValueError set.
md_variant *refuse_early(sim_match *self, PyObject *order) {
    md_variant *record = record_class::record_of(order);
    if (!record) return nullptr;
    if (KIT_UNLIKELY(!c_sm_takes_ticker(self->state, record->meta.ticker))) {
        raise_other_ticker(reinterpret_cast<PyObject *>(self), order, record);
        return nullptr;
    }
    // Ids that `working` tells apart (b"A" and "A", UUID(int=0) and 0) may still be one id to the matcher, which
    // compares the encoded values; an order working here under it, or this very record, is refused as a
    // duplicate.
    if (KIT_UNLIKELY(c_sm_find_order(self->state, &record->trade_instruction.order_id))) {
        raise_invalid_instruction(order);
        return nullptr;
    }
    if (KIT_UNLIKELY(c_sm_record_working(&record->trade_instruction))) {
        raise_working_elsewhere(order);
        return nullptr;
    }
    return record;
}

// 0 when `id` is in neither `working` nor `history`; else -1 with the error set ("already in working or
// history" when it is there).
int known_order(sim_match *self, PyObject *order, PyObject *id) {
    int found = contains(self->working, id);
    if (found == 0) found = contains(self->history, id);
    if (found > 0) raise_invalid_instruction(order);
    return found == 0 ? 0 : -1;
}

// The order's `order_id`: read from the record for a TradeInstruction itself, through the attribute for a
// subclass (which may define its own).
PyObject *order_id_of(PyObject *order, md_variant *record) {
    if (Py_IS_TYPE(order, TRADE_INSTRUCTION_TYPE)) return c_get_long_id(&record->trade_instruction.order_id);
    return PyObject_GetAttr(order, NAME_ORDER_ID.get());
}

PyObject *sim_launch_order(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    sim_match *self = as_sim(obj);
    PyObject *order;
    if (kit::parse(launch_sig, args, nargs, kwnames, &order, kit::LEAVE_IN_CALL) < 0) return nullptr;
    if (check_order_arg(order) < 0) return nullptr;
    if (order == Py_None) {  // fails as its first attribute read
        kit::raise_none_attribute("order_id");
        return nullptr;
    }
    md_variant *record = record_class::record_of(order);
    if (!record) return nullptr;
    // A wrapper of a record that someone else owns (one that from_ptr makes) would leave the matcher with a
    // record freed under it. Nothing turns an owner into a wrapper, so this holds through the code run below.
    if (KIT_UNLIKELY(!reinterpret_cast<market_data *>(order)->owner)) {
        raise_not_owner(order);
        return nullptr;
    }
    if (!c_sm_takes_ticker(self->state, record->meta.ticker)) {
        raise_other_ticker(obj, order, record);
        return nullptr;
    }
    // The id as made from the record now: the code run below may construct the order again with another one.
    const long_md_id id_made = record->trade_instruction.order_id;
    kit::ref id = kit::ref::steal(order_id_of(order, record));
    if (!id) return nullptr;
    uint64_t launches = self->state->launches;
    if (known_order(self, order, id.get()) != 0) return nullptr;
    record = record_class::record_of(order);
    if (!record) return nullptr;
    if (std::isnan(record->trade_instruction.limit_price) &&
        record->trade_instruction.order_type == tradekit::ORDER_TYPE_LIMIT) {
        kit::ref text = kit::ref::steal(text_with("order ", order, " does not have a valid limit price!"));
        kit::ref done = text ? kit::ref::steal(PyObject_CallMethodOneArg(LOGGER, NAME_WARNING.get(), text.get()))
                             : kit::ref();
        if (!done) return nullptr;
    }
    // A launch made by the code run above (a logger, an id's comparison) may have filled or cancelled this very
    // order: it is in `history` now, and launching it again would leave it working and finished at once.
    while (KIT_UNLIKELY(self->state->launches != launches)) {
        launches = self->state->launches;
        record = record_class::record_of(order);
        if (!record) return nullptr;
        kit::ref now = kit::ref::steal(order_id_of(order, record));
        if (!now || known_order(self, order, now.get()) != 0) return nullptr;
    }
    // The order is refused before anything of it changes; the matcher checks once more for what the attribute
    // setter runs. What was found of the id holds unless that code launches (only a launch adds a working order)
    // or gives the record another id: the matcher then looks for the id again.
    md_variant *checked = refuse_early(self, order);
    if (!checked) return nullptr;
    launches = self->state->launches;
    const long_md_id id_checked = checked->trade_instruction.order_id;
    kit::ref count = kit::ref::steal(PyLong_FromUnsignedLongLong(self->state->last_transaction_count));
    if (!count || PyObject_SetAttr(order, NAME_TX_COUNT.get(), count.get()) < 0) return nullptr;
    // Taken again: the code run above (a logger, an attribute setter, a collection) may have given the
    // object another record.
    record = record_class::record_of(order);
    if (!record) return nullptr;
    // The id made above is the one the watcher would make again, for the order's own class only (a
    // subclass may define `order_id` otherwise) and while the record still carries it; the node keeps it.
    PyObject *known_id = Py_IS_TYPE(order, TRADE_INSTRUCTION_TYPE) &&
                                 std::memcmp(&record->trade_instruction.order_id, &id_made, sizeof id_made) == 0
                             ? id.get()
                             : nullptr;
    const bool still_checked =
        self->state->launches == launches &&
        std::memcmp(&record->trade_instruction.order_id, &id_checked, sizeof id_checked) == 0;
    const int rc = c_sm_launch_with_id(self->state, &record->trade_instruction, order, known_id, still_checked);
    if (rc == SM_ERR_OTHER_TICKER) {  // the ticker changed while the attribute was set
        raise_other_ticker(obj, order, record);
        return nullptr;
    }
    if (rc == SM_ERR_IN_USE) {
        raise_working_elsewhere(order);
        return nullptr;
    }
    if (rc != 0) {
        raise_invalid_instruction(order);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// "[<market time>] " + rest, logged at info level.
int log_info(sim_match *self, PyObject *rest) {
    kit::ref when = kit::ref::steal(market_time_of(self));
    kit::ref text = when ? kit::ref::steal(PyObject_CallMethod(when.get(), "strftime", "s", "%Y-%m-%d %H:%M:%S"))
                         : kit::ref();
    kit::ref line = text ? kit::ref::steal(PyUnicode_FromFormat("[%U] %U", text.get(), rest)) : kit::ref();
    kit::ref done = line ? kit::ref::steal(PyObject_CallMethodOneArg(LOGGER, NAME_INFO.get(), line.get())) : kit::ref();
    return done ? 0 : -1;
}

kit::signature cancel_sig{"cancel_order", kit::param{"order"}, kit::param{"order_id"}};

PyObject *sim_cancel_order(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    sim_match *self = as_sim(obj);
    PyObject *arg[2];
    if (kit::parse(cancel_sig, args, nargs, kwnames, arg, kit::LEAVE_IN_CALL) < 0) return nullptr;
    PyObject *order = arg[0] ? arg[0] : Py_None;
    PyObject *order_id = arg[1] ? arg[1] : Py_None;
    if (check_order_arg(order) < 0) return nullptr;
    if (order == Py_None && order_id == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Must assign a order or order_id to cancel order");
        return nullptr;
    }
    kit::ref id = kit::ref::borrow(order_id);
    if (order_id == Py_None) {
        id = kit::ref::steal(PyObject_GetAttr(order, NAME_ORDER_ID.get()));
        if (!id) return nullptr;
    }
    kit::ref working_order;
    kit::ref working = kit::ref::borrow(self->working);  // held while searched: the id's __eq__ may replace it
    if (PyDict_CheckExact(working.get())) {
        working_order = kit::ref::borrow(PyDict_GetItemWithError(working.get(), id.get()));
        if (!working_order && PyErr_Occurred()) return nullptr;
    } else {
        working_order = kit::ref::steal(PyObject_CallMethodOneArg(working.get(), NAME_GET.get(), id.get()));
        if (!working_order) return nullptr;
        if (working_order.get() == Py_None) working_order.reset();
    }
    bool canceled = false;
    if (working_order && PyObject_TypeCheck(working_order.get(), TRADE_INSTRUCTION_TYPE)) {
        md_variant *record = reinterpret_cast<market_data *>(working_order.get())->header;
        canceled = record && c_sm_cancel(self->state, &record->trade_instruction.order_id) == 0;
    }
    kit::ref rest;
    if (canceled) {
        kit::ref side = kit::ref::steal(PyObject_GetAttr(working_order.get(), NAME_SIDE.get()));
        kit::ref side_name = side ? kit::ref::steal(PyObject_GetAttr(side.get(), NAME_NAME.get())) : kit::ref();
        kit::ref ticker =
            side_name ? kit::ref::steal(PyObject_GetAttr(working_order.get(), NAME_TICKER.get())) : kit::ref();
        if (!ticker) return nullptr;
        rest = kit::ref::steal(PyUnicode_FromFormat("Sim-canceled %S %S order!", side_name.get(), ticker.get()));
    } else {
        rest = kit::ref::steal(PyUnicode_FromFormat("failed to cancel %S order!", id.get()));
    }
    if (!rest || log_info(self, rest.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *sim_eod(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("eod", nargs, kwnames) < 0) return nullptr;
    c_sm_eod(as_sim(obj)->state);
    Py_RETURN_NONE;
}

PyObject *sim_clear_method(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("clear", nargs, kwnames) < 0) return nullptr;
    sim_match *self = as_sim(obj);
    if (self->state) c_sm_reset(self->state);
    // Each field is read at its turn and held: emptying `working` drops orders, whose finalizers may replace
    // `history`.
    for (PyObject *sim_match::*field : {&sim_match::working, &sim_match::history}) {
        kit::ref d = kit::ref::borrow(self->*field);
        if (d.get() == Py_None) {
            kit::raise_none_attribute("clear");
            return nullptr;
        }
        kit::ref done = kit::ref::steal(PyObject_CallMethodNoArgs(d.get(), NAME_CLEAR.get()));
        if (!done) return nullptr;
    }
    kit::ref number = kit::ref::steal(PyLong_FromUnsignedLongLong(self->seed));
    kit::ref rng = number ? kit::ref::steal(PyObject_CallMethodOneArg(PY_RANDOM, NAME_RANDOM_CLASS.get(), number.get()))
                          : kit::ref();
    if (!rng) return nullptr;
    Py_SETREF(self->random, rng.release());
    Py_RETURN_NONE;
}

kit::signature on_order_sig{"on_order", kit::param{"order", false, true}};
kit::signature on_report_sig{"on_report", kit::param{"report", false, true}};

PyObject *sim_on_order(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    sim_match *self = as_sim(obj);
    PyObject *order;
    if (kit::parse(on_order_sig, args, nargs, kwnames, &order, kit::LEAVE_IN_CALL) < 0) return nullptr;
    kit::ref topic = kit::ref::steal(PyObject_GetAttr(self->topic_set, NAME_ON_ORDER.get()));
    if (!topic) return nullptr;
    kit::ref done = kit::ref::steal(call_method(self->msgbus, NAME_PUT, KW_TOPIC_ORDER, topic.get(), order));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject *sim_on_report(PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    sim_match *self = as_sim(obj);
    PyObject *report;
    PyObject *extra = nullptr;
    const int rc = kit::parse(on_report_sig, args, nargs, kwnames, &report, &extra);
    kit::ref extras = kit::ref::steal(extra);
    if (rc < 0) return nullptr;
    kit::ref topic = kit::ref::steal(PyObject_GetAttr(self->topic_set, NAME_ON_REPORT.get()));
    if (topic && !extras) {
        kit::ref done = kit::ref::steal(call_method(self->msgbus, NAME_PUT, KW_TOPIC_REPORT, topic.get(), report));
        if (!done) return nullptr;
        Py_RETURN_NONE;
    }
    kit::ref put = topic ? kit::ref::steal(PyObject_GetAttr(self->msgbus, NAME_PUT.get())) : kit::ref();
    kit::ref kwargs = put ? kit::ref::steal(PyDict_New()) : kit::ref();
    if (!kwargs || PyDict_SetItem(kwargs.get(), NAME_TOPIC.get(), topic.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), NAME_REPORT.get(), report) < 0)
        return nullptr;
    if (extras) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(extras.get(), &pos, &key, &value)) {
            if (PyUnicode_Compare(key, NAME_TOPIC.get()) == 0) {
                kit::raise_multiple_values("function", key);
                return nullptr;
            }
            // Held: a key's __hash__ may change `extras` under the loop.
            kit::ref held_key = kit::ref::borrow(key), held_value = kit::ref::borrow(value);
            if (PyDict_SetItem(kwargs.get(), key, value) < 0) return nullptr;
        }
    }
    kit::ref no_args = kit::ref::steal(PyTuple_New(0));
    kit::ref done = no_args ? kit::ref::steal(PyObject_Call(put.get(), no_args.get(), kwargs.get())) : kit::ref();
    if (!done) return nullptr;
    Py_RETURN_NONE;
}


PyMethodDef sim_methods[] = {
    {"best_price", kit::as_cfunction(extreme_price<true>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "SimMatchEx.best_price(*price, side)"},
    {"worst_price", kit::as_cfunction(extreme_price<false>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "SimMatchEx.worst_price(*price, side)"},
    {"register", kit::as_cfunction(sim_register), METH_FASTCALL | METH_KEYWORDS,
     "SimMatchEx.register(self, topic_set=None, msgbus=None)"},
    {"unregister", kit::as_cfunction(sim_unregister), METH_FASTCALL | METH_KEYWORDS, "SimMatchEx.unregister(self)"},
    {"launch_order", kit::as_cfunction(sim_launch_order), METH_FASTCALL | METH_KEYWORDS,
     "SimMatchEx.launch_order(self, TradeInstruction order, **kwargs)"},
    {"cancel_order", kit::as_cfunction(sim_cancel_order), METH_FASTCALL | METH_KEYWORDS,
     "SimMatchEx.cancel_order(self, TradeInstruction order=None, order_id=None, **kwargs)"},
    {"eod", kit::as_cfunction(sim_eod), METH_FASTCALL | METH_KEYWORDS, "SimMatchEx.eod(self)"},
    {"clear", kit::as_cfunction(sim_clear_method), METH_FASTCALL | METH_KEYWORDS, "SimMatchEx.clear(self)"},
    {"on_order", kit::as_cfunction(sim_on_order), METH_FASTCALL | METH_KEYWORDS, "SimMatchEx.on_order(self, order, **kwargs)"},
    {"on_report", kit::as_cfunction(sim_on_report), METH_FASTCALL | METH_KEYWORDS,
     "SimMatchEx.on_report(self, report, **kwargs)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- properties ----

KIT_NOINLINE int refuse_delete() {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

PyObject *get_timestamp(PyObject *self, void *) { return PyFloat_FromDouble(as_sim(self)->state->timestamp); }
int set_timestamp(PyObject *self, PyObject *v, void *) {
    return v ? to_double(v, &as_sim(self)->state->timestamp) : refuse_delete();
}

PyObject *get_last_price(PyObject *self, void *) {
    const double p = as_sim(self)->state->last_price;
    if (std::isnan(p)) Py_RETURN_NONE;
    return PyFloat_FromDouble(p);
}
int set_last_price(PyObject *self, PyObject *v, void *) {
    if (!v) return refuse_delete();
    double price = NAN;
    if (v != Py_None && to_double(v, &price) < 0) return -1;
    // (After the conversion, whose code may have changed the matcher's ticker: the price is the ticker's now.)
    if (c_sm_set_last_price(as_sim(self)->state, price) != SM_OK) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

PyObject *get_tx_count(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_sim(self)->state->last_transaction_count);
}
int set_tx_count(PyObject *self, PyObject *v, void *) {
    return v ? kit::as_integer(v, &as_sim(self)->state->last_transaction_count, "uint64_t") : refuse_delete();
}

PyObject *get_seed(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(as_sim(self)->seed); }
int set_seed(PyObject *self, PyObject *v, void *) { return v ? apply_seed(as_sim(self), v) : refuse_delete(); }

PyObject *get_matching_config(PyObject *self, void *) {
    const sm_state *s = as_sim(self)->state;
    return Py_BuildValue("{s:d,s:O,s:{s:d,s:K},s:{s:d,s:d},s:O}", "fee_rate", s->fee_rate, "instant_fill",
                         s->instant_fill ? Py_True : Py_False, "lag", "ts", s->lag_ts, "n_transaction",
                         static_cast<unsigned long long>(s->lag_n_transaction), "hit", "prob", s->hit_prob, "slippery",
                         s->slippery_rate, "incremental_order_volume",
                         s->incremental_order_volume ? Py_True : Py_False);
}

PyObject *get_market_time(PyObject *self, void *) { return market_time_of(as_sim(self)); }

// The six object fields: any object (named ANY), or only `Type` (and None), deleted to None.
template <PyObject *sim_match::*Field>
PyObject *get_field(PyObject *self, void *) {
    return Py_NewRef(as_sim(self)->*Field);
}

constexpr char DICT[] = "dict";
constexpr char ANY[] = "object";

template <PyObject *sim_match::*Field, PyTypeObject *Type, const char *Name>
int set_field(PyObject *self, PyObject *v, void *) {
    if (!v) v = Py_None;
    if constexpr (Name != ANY) {
        if (v != Py_None && !Py_IS_TYPE(v, Type)) {
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", Name, Py_TYPE(v)->tp_name);
            return -1;
        }
    }
    Py_SETREF(as_sim(self)->*Field, Py_NewRef(v));
    return 0;
}

// The ticker goes into the state too, which checks every order and record against it.
int set_ticker(PyObject *self, PyObject *v, void *) {
    if (!v) v = Py_None;
    if (v != Py_None && !PyUnicode_CheckExact(v)) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(v)->tp_name);
        return -1;
    }
    return store_ticker(as_sim(self), v);
}


PyGetSetDef sim_getset[] = {
    {"timestamp", get_timestamp, set_timestamp,
     "The matcher's time: the time of the last record it was given, in unix seconds.", nullptr},
    {"last_price", get_last_price, set_last_price,
     "The last price of the matcher's ticker (of the latest record's ticker when it takes every ticker); None "
     "while it knows none.",
     nullptr},
    {"last_transaction_count", get_tx_count, set_tx_count,
     "The number of transaction records the matcher has seen; the lag in transactions counts from it.", nullptr},
    {"seed", get_seed, set_seed,
     "The seed of the matcher's random generator; setting it reseeds the generator and `random`.", nullptr},
    {"matching_config", get_matching_config, nullptr,
     "The matching options as a new dict: fee_rate, instant_fill, lag (ts, n_transaction), hit (prob, "
     "slippery) and incremental_order_volume.", nullptr},
    {"market_time", get_market_time, nullptr,
     "The matcher's time as a datetime in the current trading-hours profile's time zone.", nullptr},
    {"ticker", get_field<&sim_match::ticker>, set_ticker, "ticker: str", nullptr},
    {"msgbus", get_field<&sim_match::msgbus>, set_field<&sim_match::msgbus, nullptr, ANY>, "msgbus: object", nullptr},
    {"topic_set", get_field<&sim_match::topic_set>, set_field<&sim_match::topic_set, nullptr, ANY>,
     "topic_set: object", nullptr},
    {"working", get_field<&sim_match::working>, set_field<&sim_match::working, &PyDict_Type, DICT>, "working: dict",
     nullptr},
    {"history", get_field<&sim_match::history>, set_field<&sim_match::history, &PyDict_Type, DICT>, "history: dict",
     nullptr},
    {"random", get_field<&sim_match::random>, set_field<&sim_match::random, nullptr, ANY>, "random: object", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef sim_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(sim_match, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot sim_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(sim_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(sim_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(sim_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(sim_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getset, sim_getset},
    {Py_tp_members, sim_members},
    {Py_tp_doc, const_cast<char *>("SimMatchEx(ticker, msgbus=None, topic_set=None, seed=None, **kwargs)\n--\n\n"
                                   "A simulated exchange for one ticker: fills orders against market data.")},
    {0, nullptr},
};

PyType_Spec sim_spec{"tramsel.backtest.c_fillsim.SimMatchEx", sizeof(sim_match), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                     sim_slots};

}  // namespace

int ready_sim_match(PyObject *module) {
    // Interned now, so that code running later compares and passes them without a check.
    if (record_class::intern_names({
        &NAME_ORDER, &NAME_REPORT, &NAME_MARKET_DATA, &NAME_TOPIC, &NAME_HANDLER, &NAME_TICKER, &NAME_ORDER_ID,
        &NAME_ORDER_TYPE_INT, &NAME_ORDER_STATE_INT, &NAME_LAUNCH_ORDER, &NAME_CANCEL_ORDER, &NAME_REALTIME,
        &NAME_ON_ORDER, &NAME_ON_REPORT, &NAME_PUT, &NAME_REGISTER_HANDLER, &NAME_UNREGISTER_HANDLER, &NAME_COPY,
        &NAME_TRADE_ID, &NAME_POP, &NAME_GET, &NAME_CLEAR, &NAME_RANDOM_CLASS, &NAME_WARNING, &NAME_INFO, &NAME_SIGN,
        &NAME_SIDE, &NAME_NAME, &NAME_TX_COUNT}) < 0)
        return -1;
    KW_ORDER = PyTuple_Pack(1, NAME_ORDER.get());
    KW_REPORT = PyTuple_Pack(1, NAME_REPORT.get());
    KW_TOPIC_ORDER = PyTuple_Pack(2, NAME_TOPIC.get(), NAME_ORDER.get());
    KW_TOPIC_REPORT = PyTuple_Pack(2, NAME_TOPIC.get(), NAME_REPORT.get());
    if (!KW_ORDER || !KW_REPORT || !KW_TOPIC_ORDER || !KW_TOPIC_REPORT) return -1;
    SIM_MATCH_TYPE = kit::ready_type(module, &sim_spec);
    if (!SIM_MATCH_TYPE || kit::set_vtable(SIM_MATCH_TYPE, &SIM_MATCH_VTABLE) < 0) return -1;
    return kit::install_pickling(SIM_MATCH_TYPE, kit::refuse_reduce, kit::refuse_reduce);
}

int install_methods() {
    PyObject *dict = SIM_MATCH_TYPE->tp_dict;
    for (PyMethodDef *def = sim_methods; def->ml_name; ++def) {
        kit::ref method;
        if (def->ml_flags & METH_STATIC) {
            kit::ref fn = kit::ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
            method = fn ? kit::ref::steal(PyStaticMethod_New(fn.get())) : kit::ref();
        } else {
            method = kit::ref::steal(PyDescr_NewMethod(SIM_MATCH_TYPE, def));
        }
        if (!method || PyDict_SetItemString(dict, def->ml_name, method.get()) < 0) return -1;
    }
    PyType_Modified(SIM_MATCH_TYPE);
    return 0;
}

// ---- the watcher ----

namespace {

// The borrowing TradeReport of the last fill, kept for the next one while nothing else holds it.
PyObject *SPARE_REPORT;

// Whether `wrapper` over `record` (NULL: none) may stand for a new borrowing TradeReport.
bool as_new(PyObject *wrapper, const md_variant *record) {
    return Py_IS_TYPE(wrapper, TRADE_REPORT_TYPE) && record_class::reusable_wrapper(wrapper, record);
}

// A TradeReport over `report` that borrows it (owner 0), as the class's own construction with no arguments
// gives it. NULL with an error set.
kit::ref borrow_report(md_trade_report *report) {
    // Taken out while in use: a fill inside this one makes its own. One that someone else got hold of (the
    // collector lists every object) is left to them.
    kit::ref wrapper = kit::ref::steal(std::exchange(SPARE_REPORT, nullptr));
    if (!wrapper || !as_new(wrapper.get(), nullptr)) {
        wrapper.reset();
        PyObject *no_args = PyTuple_New(0);  // the empty tuple: shared, cannot fail
        wrapper = kit::ref::steal(TRADE_REPORT_TYPE->tp_new(TRADE_REPORT_TYPE, no_args, nullptr));
        Py_XDECREF(no_args);
        if (!wrapper) return wrapper;
        if (!PyObject_TypeCheck(wrapper.get(), TRADE_REPORT_TYPE)) {
            raise_cannot_convert(wrapper.get(), TRADE_REPORT_TYPE);
            return kit::ref();
        }
    }
    auto *md = reinterpret_cast<market_data *>(wrapper.get());
    md->header = reinterpret_cast<md_variant *>(report);
    md->owner = 0;
    return wrapper;
}

// The kept copy of the state's report: the borrowing wrapper's `__copy__`. Building and freeing a wrapper
// (an object and its dictionary) at every fill is most of what the copy costs, so one is reused.
kit::ref copy_report(md_trade_report *report) {
    kit::ref wrapper = borrow_report(report);
    if (!wrapper) return wrapper;
    PyObject *stack[] = {wrapper.get()};
    kit::ref copy = kit::ref::steal(
        PyObject_VectorcallMethod(NAME_COPY.get(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    const bool reusable = as_new(wrapper.get(), reinterpret_cast<md_variant *>(report));
    // The wrapper must not outlive its borrowed record with a pointer to it. Code that reached it meanwhile (the
    // collector lists every object) may have constructed it again over a record of its own, which it keeps; or
    // it holds the wrapper as it was, and goes on reading this fill's report from a copy of its own.
    auto *md = reinterpret_cast<market_data *>(wrapper.get());
    if (md->header == reinterpret_cast<md_variant *>(report)) {
        md->header = nullptr;
        // (without memory it has no record, which every reader reports)
        if (!reusable) record_class::own_copy(wrapper.get(), reinterpret_cast<md_variant *>(report), sizeof *report);
    }
    if (!SPARE_REPORT && reusable) SPARE_REPORT = wrapper.release();
    return copy;
}

// The report's `trade_id`: from the record for a TradeReport itself, else through the attribute.
PyObject *trade_id_of(PyObject *copy) {
    if (Py_IS_TYPE(copy, TRADE_REPORT_TYPE)) {
        if (md_variant *record = record_class::record_of(copy)) return c_get_long_id(&record->trade_report.trade_id);
        return nullptr;
    }
    return PyObject_GetAttr(copy, NAME_TRADE_ID.get());
}

// The order's `order_state_int`, likewise. 0, or -1 with an error set.
int order_state_of(PyObject *order, long *state) {
    if (Py_IS_TYPE(order, TRADE_INSTRUCTION_TYPE)) {
        md_variant *record = record_class::record_of(order);
        if (!record) return -1;
        *state = record->trade_instruction.order_state;
        return 0;
    }
    kit::ref value = kit::ref::steal(PyObject_GetAttr(order, NAME_ORDER_STATE_INT.get()));
    if (!value) return -1;
    *state = PyLong_AsLong(value.get());
    return *state == -1 && PyErr_Occurred() ? -1 : 0;
}

// target[key] = value for a dict, or None (which the collector or a user left), which raises TypeError
// "'NoneType' object is not subscriptable". The target is held meanwhile: the key's __eq__, or the end of the
// value it replaces, may drop the caller's reference (a field of the matcher).
int set_item(PyObject *target, PyObject *key, PyObject *value) {
    kit::ref hold = kit::ref::borrow(target);
    if (KIT_LIKELY(PyDict_CheckExact(target))) return PyDict_SetItem(target, key, value);
    if (target == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return -1;
    }
    return PyObject_SetItem(target, key, value);
}

// Runs the callback's steps for one event; returns -1 at the first Python error. `node` stays readable for
// the whole call (the matcher frees nodes only after its walks); its order is held by the matcher's operation.
// Every field of the object (`working`, `history`) and the binding are read again at each use, and a dict
// is held while it is used: an id's __hash__ or __eq__, a dict subclass, a finalizer of a value it drops
// may replace or unbind them meanwhile.
int handle_event(sim_match *self, sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report) {
    PyObject *order = reinterpret_cast<PyObject *>(node->order_obj);
    kit::ref id;  // held: the node may leave while the callbacks run
    if (node->id_obj) {
        id = kit::ref::borrow(node->id_obj);
    } else {
        // made once per node (launch_order hands over the one it made); only a node that still works keeps it
        id = kit::ref::steal(c_get_long_id(&node->order_id));
        if (!id) return -1;
        if (!node->id_obj && !node->detached) node->id_obj = Py_NewRef(id.get());
    }
    PyObject *obj = reinterpret_cast<PyObject *>(self);
    auto call_on_order = [&]() -> int {
        if (state->binding) return 0;
        kit::ref done = kit::ref::steal(call_method(obj, NAME_ON_ORDER, KW_ORDER, order));
        return done ? 0 : -1;
    };
    auto retire = [&]() -> int {
        kit::ref working = kit::ref::borrow(self->working);
        if (working.get() == Py_None) {
            kit::raise_none_attribute("pop");
            return -1;
        }
        kit::ref popped = kit::ref::steal(PyObject_VectorcallMethod(
            NAME_POP.get(), std::array<PyObject *, 3>{working.get(), id.get(), Py_None}.data(), 3, nullptr));
        if (!popped) return -1;
        return set_item(self->history, id.get(), order);
    };
    if (event == SM_EVENT_LAUNCH) {
        if (set_item(self->working, id.get(), order) < 0) return -1;
        return call_on_order();
    }
    if (event != SM_EVENT_FILL) {
        if (retire() < 0) return -1;
        return call_on_order();
    }
    kit::ref copy = copy_report(report);
    if (!copy) return -1;
    kit::ref trade_id = kit::ref::steal(trade_id_of(copy.get()));
    if (!trade_id) return -1;
    PyObject *fills = PyObject_TypeCheck(order, TRADE_INSTRUCTION_TYPE)
                          ? reinterpret_cast<tradekit::trade_instruction *>(order)->fills
                          : nullptr;
    if (set_item(fills ? fills : Py_None, trade_id.get(), copy.get()) < 0) return -1;
    long order_state;
    if (order_state_of(order, &order_state) < 0) return -1;
    if (order_state == SM_ORDER_FILLED && retire() < 0) return -1;
    if (state->binding) return 0;
    kit::ref done = kit::ref::steal(call_method(obj, NAME_ON_REPORT, KW_REPORT, copy.get()));
    if (!done) return -1;
    return call_on_order();
}

}  // namespace

void c_fillsim_callback(sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report,
                        void *user_data) {
    auto *self = static_cast<sim_match *>(user_data);
    kit::ref hold = kit::ref::borrow(reinterpret_cast<PyObject *>(self));
    kit::saved_error pending;
    if (node && node->order_obj && handle_event(self, state, event, node, report) < 0) {
        kit::add_traceback("tramsel.backtest.c_fillsim.c_fillsim_callback", "c_fillsim");
        // Nothing may propagate into the matcher's C operation, which carries on; the interpreter's hook
        // reports the error (it prints it with its traceback unless the program installed its own).
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
    }
}

}  // namespace fillsim
