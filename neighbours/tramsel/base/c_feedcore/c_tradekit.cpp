// Stand-in for the package's trade-record module: TradeReport (fill reports, type 50) and TradeInstruction
// (orders, type 51) over the flat records, reachable from the market data core's registry.
#include <cerrno>
#include <cmath>
#include <cstring>

#include <pthread.h>
#include <sys/random.h>

#include "interfaces/record_class.h"
#include "interfaces/tradekit.h"

namespace {

using record_class::market_data;
using record_class::market_data_vtable;
using tradekit::trade_instruction;

market_data_vtable REPORT_VTABLE;
market_data_vtable INSTRUCTION_VTABLE;
PyTypeObject *REPORT_TYPE;
PyTypeObject *INSTRUCTION_TYPE;

void (*c_set_long_id)(long_md_id *, PyObject *);
PyObject *(*c_get_long_id)(const long_md_id *);

// Exported: the matcher module stores here how to tell that an order's record is working in a matcher.
tradekit::instruction_working_func c_instruction_working = nullptr;

// Kept for the life of the process (never released: no destructor may run after the interpreter is gone).
PyObject *SIDE_TYPE;  // c_trades.TransactionSide

// The side members by code, for the codes that fit the table: orders and reports convert and show their side
// without calling the enumeration (a Python call that would cost more than the rest of a constructor).
constexpr int32_t SIDE_CODES = 32;
PyObject *SIDE_MEMBERS[SIDE_CODES];

// ---- shared conversions ----

// The side code of `value`: an int (a side member is one) that names a side; -1 with an error otherwise.
int side_code(PyObject *value, int32_t *out) {
    if (Py_IS_TYPE(value, reinterpret_cast<PyTypeObject *>(SIDE_TYPE)) || PyLong_CheckExact(value)) {
        int overflow;
        const long code = PyLong_AsLongAndOverflow(value, &overflow);  // a member is an int: no Python code runs
        if (!overflow && code >= 0 && code < SIDE_CODES && SIDE_MEMBERS[code]) {
            *out = static_cast<int32_t>(code);
            return 0;
        }
        if (code == -1 && PyErr_Occurred()) return -1;
    }
    // Anything else goes through the enumeration, which raises for a code that names no side.
    kit::ref member = kit::ref::steal(PyObject_CallOneArg(SIDE_TYPE, value));
    return member ? kit::as_integer(member.get(), out, "int32_t") : -1;
}

// The side member of a code; a code that names none comes back as the plain int.
PyObject *side_member(int32_t code) {
    if (code >= 0 && code < SIDE_CODES && SIDE_MEMBERS[code]) return Py_NewRef(SIDE_MEMBERS[code]);
    kit::ref number = kit::ref::steal(PyLong_FromLong(code));
    if (!number) return nullptr;
    PyObject *member = PyObject_CallOneArg(SIDE_TYPE, number.get());
    if (member || !PyErr_ExceptionMatches(PyExc_ValueError)) return member;
    PyErr_Clear();
    return number.release();
}

// Fills the side table from the enumeration. Returns 0, or -1 with an error set.
int index_sides() {
    kit::ref members = kit::ref::steal(PyObject_GetIter(SIDE_TYPE));
    if (!members) return -1;
    while (PyObject *member = PyIter_Next(members.get())) {
        kit::ref held = kit::ref::steal(member);
        const long code = PyLong_AsLong(member);
        if (code == -1 && PyErr_Occurred()) return -1;
        if (code >= 0 && code < SIDE_CODES && !SIDE_MEMBERS[code]) SIDE_MEMBERS[code] = held.release();
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Random bytes for fresh identifiers, from the kernel's generator (what os.urandom reads), drawn a few
// kilobytes at a time: one system call per 256 identifiers instead of one each. Used with the interpreter
// lock held. A forked child forgets what is left, so that parent and child never hand out the same bytes.
class random_pool {
  public:
    // Copies `n` (at most the pool's size) fresh bytes to `out`. Returns 0, or -1 with an error set.
    int take(uint8_t *out, size_t n) {
        if (left_ < n && refill() < 0) return -1;
        std::memcpy(out, bytes_ + sizeof bytes_ - left_, n);
        left_ -= n;
        return 0;
    }
    void forget() { left_ = 0; }

  private:
    int refill() {
        left_ = 0;
        size_t got = 0;
        while (got < sizeof bytes_) {
            const ssize_t n = getrandom(bytes_ + got, sizeof bytes_ - got, 0);
            if (n >= 0) {
                got += static_cast<size_t>(n);
            } else if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                return -1;
            } else if (PyErr_CheckSignals() < 0) {
                return -1;
            } else {
                // A signal handler ran and may have drawn identifiers meanwhile, refilling the pool and handing
                // out bytes that this fill has not overwritten yet: start the fill over.
                got = 0;
            }
        }
        left_ = sizeof bytes_;
        return 0;
    }

    uint8_t bytes_[4096];
    size_t left_ = 0;
};
random_pool RANDOM;

// A fresh random identifier: a version-4 UUID of the RFC 4122 variant, as uuid.uuid4() makes, stored as its
// bytes_le (the version sits in byte 7 there, the variant in byte 8). Returns 0, or -1 with an error set.
int fresh_id(long_md_id *id) {
    std::memset(id->data, 0, sizeof id->data);
    if (RANDOM.take(id->data, 16) < 0) return -1;
    id->data[7] = static_cast<uint8_t>(0x40 | (id->data[7] & 0x0F));
    id->data[8] = static_cast<uint8_t>(0x80 | (id->data[8] & 0x3F));
    id->id_type = 7;
    return 0;
}

// No kind that the encoder writes: the encoder leaves the kind alone for a value it cannot store.
constexpr int32_t KIND_UNSET = -1;

KIT_NOINLINE void raise_id_type(const char *name, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "%s must be None, an int, a str, bytes or a uuid.UUID, not '%.200s'", name,
                 Py_TYPE(value)->tp_name);
}

// Fills `id` (the argument `name`) from `value`, a fresh random identifier when it is NULL or None. A value
// the encoder cannot store (a float, a list, ...) is refused rather than left out: an order would otherwise
// go on under no id at all. 0, or -1 with an error set.
int store_id(long_md_id *id, PyObject *value, const char *name) {
    if (!value || value == Py_None) return fresh_id(id);
    id->id_type = KIND_UNSET;
    c_set_long_id(id, value);
    if (PyErr_Occurred()) return -1;
    if (KIT_LIKELY(id->id_type != KIND_UNSET)) return 0;
    raise_id_type(name, value);
    return -1;
}

int optional_double(PyObject *value, double fallback, double *out) {
    if (!value || value == Py_None) {
        *out = fallback;
        return 0;
    }
    return kit::as_double(value, out);
}

// The record a field setter writes to, or NULL with an error set: the object has no record, or the field is
// being deleted.
template <typename Record>
Record *record_to_set(PyObject *self, PyObject *value) {
    md_variant *record = record_class::record_of(self);
    if (!record) return nullptr;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete a record field");
        return nullptr;
    }
    return reinterpret_cast<Record *>(record);
}

template <typename Record, double Record::*Field>
PyObject *get_double(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble(reinterpret_cast<Record *>(record)->*Field) : nullptr;
}

template <typename Record, double Record::*Field>
int set_double(PyObject *self, PyObject *value, void *) {
    Record *record = record_to_set<Record>(self, value);
    return record ? kit::as_double(value, &(record->*Field)) : -1;
}

template <typename Record, int32_t Record::*Field>
PyObject *get_int(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyLong_FromLong(reinterpret_cast<Record *>(record)->*Field) : nullptr;
}

template <typename Record, int32_t Record::*Field>
int set_int(PyObject *self, PyObject *value, void *) {
    Record *record = record_to_set<Record>(self, value);
    return record ? kit::as_integer(value, &(record->*Field), "int32_t") : -1;
}

template <typename Record, int32_t Record::*Field>
PyObject *get_side(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? side_member(reinterpret_cast<Record *>(record)->*Field) : nullptr;
}

template <typename Record, long_md_id Record::*Field>
PyObject *get_id(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? c_get_long_id(&(reinterpret_cast<Record *>(record)->*Field)) : nullptr;
}

// ---- TradeReport ----

using report_t = md_trade_report;

kit::signature report_sig{"__init__",
                          kit::param{"ticker", false, true},
                          kit::param{"timestamp", true, true},
                          kit::param{"price", true, true},
                          kit::param{"volume", true, true},
                          kit::param{"side", true, true},
                          kit::param{"order_id", true, true},
                          kit::param{"trade_id", true},
                          kit::param{"multiplier", true},
                          kit::param{"fee", true}};

int report_init(PyObject *self, PyObject **arg, PyObject *extra) {
    double timestamp, price, volume, multiplier, fee;
    int32_t side;
    if (kit::as_double(arg[1], &timestamp) < 0 || kit::as_double(arg[2], &price) < 0 ||
        kit::as_double(arg[3], &volume) < 0 || side_code(arg[4], &side) < 0 ||
        optional_double(arg[7], 1.0, &multiplier) < 0 || optional_double(arg[8], 0.0, &fee) < 0)
        return -1;
    md_variant *record = record_class::create(DTYPE_REPORT, arg[0], timestamp);
    if (!record) return -1;
    report_t &r = record->trade_report;
    r.price = price;
    r.volume = volume;
    r.side = side;
    r.multiplier = multiplier;
    r.notional = volume * price * multiplier;
    r.fee = fee;
    if (store_id(&r.order_id, arg[5], "order_id") < 0 || store_id(&r.trade_id, arg[6], "trade_id") < 0) {
        c_ap_free(record);
        return -1;
    }
    return record_class::adopt(self, record, extra);
}

PyObject *report_repr(PyObject *self) {
    return record_class::text_form(self, "market_time", "%Y-%m-%d %H:%M:%S",
                                   {{" ", "side"}, {" ", "volume"}, {" at ", "price"}, {", trade_id=", "trade_id"}});
}

PyGetSetDef report_getset[] = {
    {"volume", get_double<report_t, &report_t::volume>, nullptr, "Filled volume.", nullptr},
    {"side", get_side<report_t, &report_t::side>, nullptr, "The side of the filled order (a TransactionSide).",
     nullptr},
    {"multiplier", get_double<report_t, &report_t::multiplier>, nullptr, "Contract multiplier.", nullptr},
    {"notional", get_double<report_t, &report_t::notional>, nullptr, "volume * price * multiplier.", nullptr},
    {"fee", get_double<report_t, &report_t::fee>, nullptr, "Fee charged for the fill.", nullptr},
    {"order_id", get_id<report_t, &report_t::order_id>, nullptr, "Id of the filled order.", nullptr},
    {"trade_id", get_id<report_t, &report_t::trade_id>, nullptr, "Id of this fill.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot report_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&REPORT_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<report_sig, report_init>)},
    {Py_tp_getset, report_getset},
    {Py_tp_repr, reinterpret_cast<void *>(report_repr)},
    {Py_tp_doc, const_cast<char *>("TradeReport(ticker, *, timestamp, price, volume, side, order_id, "
                                   "trade_id=None, multiplier=None, fee=None, **kwargs)\n--\n\nA fill "
                                   "report (record type 50): volume at price on the side of the filled "
                                   "order. trade_id None gets a fresh uuid4, multiplier None is 1.0 and "
                                   "fee None 0.0; notional is volume * price * multiplier. Other keywords "
                                   "go to the instance dictionary.")},
    {0, nullptr},
};
PyType_Spec report_spec{"tramsel.base.c_feedcore.c_tradekit.TradeReport", sizeof(tradekit::trade_report), 0,
                        record_class::CLASS_FLAGS, report_slots};

// ---- TradeInstruction ----

using instruction_t = md_trade_instruction;

trade_instruction *as_instruction(PyObject *self) { return reinterpret_cast<trade_instruction *>(self); }

kit::signature instruction_sig{"__init__",
                               kit::param{"ticker", false, true},
                               kit::param{"timestamp", true, true},
                               kit::param{"side", true, true},
                               kit::param{"volume", true, true},
                               kit::param{"limit_price", true},
                               kit::param{"order_type", true},
                               kit::param{"order_id", true},
                               kit::param{"multiplier", true}};

int instruction_init(PyObject *self, PyObject **arg, PyObject *extra) {
    double timestamp, volume, limit, multiplier;
    int32_t side, order_type = tradekit::ORDER_TYPE_LIMIT;
    if (kit::as_double(arg[1], &timestamp) < 0 || side_code(arg[2], &side) < 0 || kit::as_double(arg[3], &volume) < 0 ||
        optional_double(arg[4], NAN, &limit) < 0 ||
        (arg[5] && kit::as_integer(arg[5], &order_type, "int32_t") < 0) ||
        optional_double(arg[7], 1.0, &multiplier) < 0)
        return -1;
    md_variant *record = record_class::create(DTYPE_INSTRUCTION, arg[0], timestamp);
    if (!record) return -1;
    instruction_t &o = record->trade_instruction;
    o.limit_price = limit;
    o.volume = volume;
    o.side = side;
    o.order_type = order_type;
    o.multiplier = multiplier;
    if (store_id(&o.order_id, arg[6], "order_id") < 0) {
        c_ap_free(record);
        return -1;
    }
    // A working order is not constructed again: its matcher would go on filling the record, refilled in
    // place, under its old id and at its old ticker's prices. Asked only now, after the last Python code of
    // this constructor (the conversions above may launch or cancel it).
    auto *md = reinterpret_cast<record_class::market_data *>(self);
    if (md->owner && md->header && c_instruction_working && md->header->meta.dtype == DTYPE_INSTRUCTION &&
        c_instruction_working(&md->header->trade_instruction)) {
        c_ap_free(record);
        PyErr_Format(PyExc_RuntimeError,
                     "%.200s is working in a matcher and cannot be initialised again; cancel it first",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return record_class::adopt(self, record, extra);
}

// Every object, also one made by the registry or __new__ alone, starts with an empty fills dict.
PyObject *instruction_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::ref self = kit::ref::steal(record_class::tp_new<&INSTRUCTION_VTABLE>(type, args, kwargs));
    if (!self) return nullptr;
    as_instruction(self.get())->fills = PyDict_New();
    return as_instruction(self.get())->fills ? self.release() : nullptr;
}

int instruction_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_instruction(self)->fills);
    return record_class::MARKET_DATA_TYPE->tp_traverse(self, visit, arg);
}

int instruction_clear(PyObject *self) {
    Py_CLEAR(as_instruction(self)->fills);
    return record_class::MARKET_DATA_TYPE->tp_clear(self);
}

void instruction_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_instruction(self)->fills);
    record_class::MARKET_DATA_TYPE->tp_dealloc(self);
}

PyObject *get_fills(PyObject *self, void *) {
    PyObject *fills = as_instruction(self)->fills;
    return Py_NewRef(fills ? fills : Py_None);
}

PyObject *instruction_repr(PyObject *self) {
    return record_class::text_form(self, "market_time", "%Y-%m-%d %H:%M:%S",
                                   {{" ", "side"}, {" ", "volume"}, {" limit ", "limit_price"},
                                    {", state=", "order_state_int"}, {", order_id=", "order_id"}});
}

PyGetSetDef instruction_getset[] = {
    {"limit_price", get_double<instruction_t, &instruction_t::limit_price>, nullptr,
     "Limit price; NaN for none.", nullptr},
    {"volume", get_double<instruction_t, &instruction_t::volume>, nullptr, "Volume to trade.", nullptr},
    {"side", get_side<instruction_t, &instruction_t::side>, nullptr, "Side of the order (a TransactionSide).", nullptr},
    {"order_id", get_id<instruction_t, &instruction_t::order_id>, nullptr,
     "The order's id: the one given, or a fresh uuid4.", nullptr},
    {"multiplier", get_double<instruction_t, &instruction_t::multiplier>, nullptr, "Contract multiplier.", nullptr},
    {"order_type_int", get_int<instruction_t, &instruction_t::order_type>, nullptr,
     "Order type: 10 a limit order, 1 a cancel.", nullptr},
    {"order_state_int", get_int<instruction_t, &instruction_t::order_state>,
     set_int<instruction_t, &instruction_t::order_state>,
     "Order state: 0 new, 5 placed, 6 partly filled, 7 filled, 9 canceled. Settable.", nullptr},
    {"filled_volume", get_double<instruction_t, &instruction_t::filled_volume>, nullptr,
     "Volume filled so far.", nullptr},
    {"filled_notional", get_double<instruction_t, &instruction_t::filled_notional>, nullptr,
     "Notional filled so far, summed as absolute values.", nullptr},
    {"fee", get_double<instruction_t, &instruction_t::fee>, nullptr, "Fees charged so far.", nullptr},
    {"ts_placed", get_double<instruction_t, &instruction_t::ts_placed>, nullptr,
     "When the matcher took the order, in unix seconds; 0.0 before.", nullptr},
    {"ts_canceled", get_double<instruction_t, &instruction_t::ts_canceled>, nullptr,
     "When the order was canceled, in unix seconds; 0.0 while it is not.", nullptr},
    {"ts_filled", get_double<instruction_t, &instruction_t::ts_filled>, nullptr,
     "When the order was filled completely, in unix seconds; 0.0 before.", nullptr},
    {"fills", get_fills, nullptr, "Trade id to TradeReport of each fill of the order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot instruction_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(instruction_new)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<instruction_sig, instruction_init>)},
    {Py_tp_dealloc, reinterpret_cast<void *>(instruction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(instruction_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(instruction_clear)},
    {Py_tp_getset, instruction_getset},
    {Py_tp_repr, reinterpret_cast<void *>(instruction_repr)},
    {Py_tp_doc, const_cast<char *>("TradeInstruction(ticker, *, timestamp, side, volume, limit_price=None, "
                                   "order_type=None, order_id=None, multiplier=None, **kwargs)\n--\n\nAn "
                                   "order for the simulated exchange (record type 51). limit_price None is "
                                   "NaN, order_type None a limit order (10), order_id None a fresh uuid4 "
                                   "and multiplier None 1.0. Other keywords go to the instance dictionary. "
                                   "The matcher updates the state, the filled volume and notional, the fee "
                                   "and the times, and keeps each fill's report in fills. An order works in "
                                   "one matcher at a time, and one that works is not initialised again "
                                   "(RuntimeError): cancel it first.")},
    {0, nullptr},
};
PyType_Spec instruction_spec{"tramsel.base.c_feedcore.c_tradekit.TradeInstruction", sizeof(trade_instruction), 0,
                             record_class::CLASS_FLAGS | Py_TPFLAGS_HAVE_GC, instruction_slots};

// ---- registry and start-up ----

PyObject *report_from_header(md_variant *record, int owner) { return record_class::wrap(REPORT_TYPE, record, owner); }

PyObject *instruction_from_header(md_variant *record, int owner) {
    return record_class::wrap(INSTRUCTION_TYPE, record, owner);
}

int exports(PyObject *m) {
    return kit::export_variable(m, "c_instruction_working", &c_instruction_working,
                                tradekit::instruction_working_func_t());
}

int classes(PyObject *m) {
    if (record_class::market_data_class() < 0) return -1;
    REPORT_VTABLE = *record_class::MARKET_DATA_VTABLE;
    INSTRUCTION_VTABLE = *record_class::MARKET_DATA_VTABLE;
    REPORT_TYPE = record_class::ready(m, &report_spec, &REPORT_VTABLE);
    INSTRUCTION_TYPE = REPORT_TYPE ? record_class::ready(m, &instruction_spec, &INSTRUCTION_VTABLE) : nullptr;
    if (!INSTRUCTION_TYPE) return -1;
    record_class::set_constructor<report_sig, report_init>(REPORT_TYPE);
    record_class::set_constructor<instruction_sig, instruction_init>(INSTRUCTION_TYPE);
    return 0;
}

int bind(PyObject *) {
    if (record_class::record_module_bindings() < 0 ||
        kit::import_function(feedcore::MODULE, "c_set_long_id", &c_set_long_id, feedcore::SET_LONG_ID_SIG) < 0 ||
        kit::import_function(feedcore::MODULE, "c_get_long_id", &c_get_long_id, feedcore::GET_LONG_ID_SIG) < 0)
        return -1;
    kit::ref trades = kit::ref::steal(PyImport_ImportModule(tradekit::TRADES_MODULE));
    SIDE_TYPE = trades ? PyObject_GetAttrString(trades.get(), "TransactionSide") : nullptr;
    if (!SIDE_TYPE || index_sides() < 0) return -1;
    if (int rc = pthread_atfork(nullptr, nullptr, [] { RANDOM.forget(); }); rc != 0) {
        errno = rc;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    // The side type is the module's own too, so users import it from either place.
    return PyModule_AddObjectRef(kit::current_module(), "TransactionSide", SIDE_TYPE);
}

int code(PyObject *m) {
    return record_class::store_slots(m, {{record_class::report_from_header, report_from_header},
                                         {record_class::instruction_from_header, instruction_from_header}});
}

}  // namespace

KIT_MODULE(c_tradekit, exports, classes, bind, code)
