// Stand-in for the package's trade-record module: the side-code enumerations and the side type, and
// transaction and order records (both a TradeData) built from Python and reachable from the core's registry.
#include <cmath>

#include "interfaces/record_class.h"

namespace {

using record_class::market_data_vtable;

// Filled in classes() by copying the base class's table, so the contents are not usable before
// that. They are separate named objects because each type's tp_new takes the address of its own
// table as a template argument.
market_data_vtable TRADE_VTABLE;
market_data_vtable TRANSACTION_VTABLE;
market_data_vtable ORDER_VTABLE;
// Null until classes() has run; the two from_header functions read the later two on every call.
PyTypeObject *TRADE_TYPE;
PyTypeObject *TRANSACTION_TYPE;
PyTypeObject *ORDER_TYPE;

// Both kinds keep price, volume and side at the same offsets.
static_assert(offsetof(md_transaction, price) == offsetof(md_order, price));
// The constructor, the getters and the repr go through record->transaction even when the record is
// an order. A layout change that moved one of these fields in only one struct has to stop the
// build here, or orders would be read at wrong offsets.
static_assert(offsetof(md_transaction, volume) == offsetof(md_order, volume));
static_assert(offsetof(md_transaction, side) == offsetof(md_order, side));

// The order of the parameters fixes the indexes used in trade_init: arg[0] is the ticker, arg[4]
// the side.
kit::signature init_sig{"__init__", kit::param{"ticker", true, true}, kit::param{"timestamp", true, true},
                        kit::param{"price", true, true}, kit::param{"volume", true, true},
                        kit::param{"side", true, true}};

// One body serves both kinds; Dtype only decides which record type is created. It returns -1 on
// failure, as tp_init requires.
template <md_data_type Dtype>
int trade_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    kit::parsed<5> arg;
    PyObject *extra = nullptr;
    int rc = kit::parse(init_sig, args, kwargs, arg, &extra);
    // Taken over before rc is checked, so the extra keywords are released on the failure path as
    // well.
    kit::ref extras = kit::ref::steal(extra);
    if (rc < 0) return -1;
    double timestamp, price, volume;
    int32_t side;
    // All conversions come before create(), so a bad argument returns while there is still no
    // record to give back.
    if (kit::as_double(arg[1], &timestamp) < 0 || kit::as_double(arg[2], &price) < 0 ||
        kit::as_double(arg[3], &volume) < 0 || kit::as_integer(arg[4], &side, "int32_t") < 0)
        return -1;
    md_variant *record = record_class::create(Dtype, arg[0], timestamp);
    if (!record) return -1;
    record->transaction.price = price;
    record->transaction.volume = volume;
    record->transaction.side = side;
    return record_class::adopt(self, record, extras.get());
}

PyObject *get_volume(PyObject *self, void *) {
    // A null record is passed on as a null result, which Python reads as a raised exception, so
    // record_of must have set one.
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble(record->transaction.volume) : nullptr;
}

// Gives the raw code as a plain int, not a TransactionSide member: a long open reads as 10, that
// is offset 8 plus direction 2.
PyObject *get_side(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyLong_FromLong(record->transaction.side) : nullptr;
}

PyObject *trade_repr(PyObject *self) {
    // Reads the header directly instead of through record_of, so that an object without a record
    // still prints.
    md_variant *record = reinterpret_cast<record_class::market_data *>(self)->header;
    if (!record) return PyUnicode_FromFormat("<%s>(Uninitialized)", Py_TYPE(self)->tp_name);
    // PyUnicode_FromFormat has no conversion for a C double, so the numbers become Python floats
    // and are printed with %R.
    kit::ref price = kit::ref::steal(PyFloat_FromDouble(record->transaction.price));
    kit::ref volume = kit::ref::steal(PyFloat_FromDouble(record->transaction.volume));
    if (!price || !volume) return nullptr;
    return PyUnicode_FromFormat("<%s>(%s, price=%R, volume=%R, side=%d)", Py_TYPE(self)->tp_name,
                                record->meta.ticker ? record->meta.ticker : "None", price.get(), volume.get(),
                                static_cast<int>(record->transaction.side));
}

PyGetSetDef trade_getset[] = {
    {"volume", get_volume, nullptr, "Traded or ordered volume.", nullptr},
    {"side", get_side, nullptr,
     "The side code as an int: the direction in bits 0 and 1, the offset above them (see TransactionSide).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The common base of both kinds: what a record with a price, a volume and a side code reads.
PyType_Slot trade_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&TRADE_VTABLE>)},
    {Py_tp_getset, trade_getset},
    {Py_tp_repr, reinterpret_cast<void *>(trade_repr)},
    {Py_tp_doc, const_cast<char *>("The common base of TransactionData and OrderData: a record with a "
                                   "price, a volume and a side code.")},
    {0, nullptr},
};
// No getset or repr here: both are inherited from TradeData, which classes() passes as the base.
PyType_Slot transaction_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&TRANSACTION_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(trade_init<DTYPE_TRANSACTION>)},
    {Py_tp_doc, const_cast<char *>("TransactionData(*, ticker, timestamp, price, volume, side, "
                                   "**kwargs)\n--\n\nA trade (record type 20); side is a side code (a "
                                   "TransactionSide or an int). Other keywords go to the instance "
                                   "dictionary.")},
    {0, nullptr},
};
PyType_Slot order_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&ORDER_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(trade_init<DTYPE_ORDER>)},
    {Py_tp_doc, const_cast<char *>("OrderData(*, ticker, timestamp, price, volume, side, "
                                   "**kwargs)\n--\n\nAn order of the market's order flow (record type 30); "
                                   "side is a side code (a TransactionSide or an int). Other keywords go "
                                   "to the instance dictionary.")},
    {0, nullptr},
};
// Garbage collection comes with the base class (its instance dictionary).
constexpr unsigned long RECORD_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
// All three specs give the same basic size, since the subclasses add no C fields and differ only
// in their slots and tables.
PyType_Spec trade_spec{"tramsel.base.c_feedcore.c_trades.TradeData", sizeof(record_class::market_data), 0,
                       RECORD_FLAGS, trade_slots};
PyType_Spec transaction_spec{"tramsel.base.c_feedcore.c_trades.TransactionData", sizeof(record_class::market_data), 0,
                             RECORD_FLAGS, transaction_slots};
PyType_Spec order_spec{"tramsel.base.c_feedcore.c_trades.OrderData", sizeof(record_class::market_data), 0,
                       RECORD_FLAGS, order_slots};

// Puts an object around an existing record without running trade_init; owner is handed to wrap
// unchanged.
PyObject *transaction_from_header(md_variant *record, int owner) {
    return record_class::wrap(TRANSACTION_TYPE, record, owner);
}

PyObject *order_from_header(md_variant *record, int owner) { return record_class::wrap(ORDER_TYPE, record, owner); }

// The base class must be ready before its table is copied, and each table must be filled before
// ready() receives it. TradeData comes first because the other two derive from it.
int classes(PyObject *m) {
    if (record_class::market_data_class() < 0) return -1;
    TRADE_VTABLE = *record_class::MARKET_DATA_VTABLE;
    TRANSACTION_VTABLE = *record_class::MARKET_DATA_VTABLE;
    ORDER_VTABLE = *record_class::MARKET_DATA_VTABLE;
    TRADE_TYPE = record_class::ready(m, &trade_spec, &TRADE_VTABLE);
    TRANSACTION_TYPE = TRADE_TYPE ? record_class::ready(m, &transaction_spec, &TRANSACTION_VTABLE, TRADE_TYPE) : nullptr;
    ORDER_TYPE = TRANSACTION_TYPE ? record_class::ready(m, &order_spec, &ORDER_VTABLE, TRADE_TYPE) : nullptr;
    // A failure at any step leaves the later types null, so testing the last one covers all three.
    return ORDER_TYPE ? 0 : -1;
}

int bind(PyObject *) {
    return record_class::core_variables() < 0 || record_class::init_buffer_function() < 0 ? -1 : 0;
}

// The side code: direction in bits 0 and 1, offset above them; an offset of zero marks a cancel.
int make_enums(PyObject *m) {
    kit::ref enum_module = kit::ref::steal(PyImport_ImportModule("enum"));
    kit::ref int_enum = enum_module ? kit::ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum")) : kit::ref();
    // An empty int_enum covers a failed import as well as a missing attribute. Returning here,
    // before the member lists are built, leaves nothing to release.
    if (!int_enum) return -1;
    struct {
        const char *name;
        const char *doc;
        PyObject *members;
    } enums[] = {
        {"TransactionDirection", "The direction in bits 0 and 1 of a side code; also the side of an order book.",
         Py_BuildValue("[(si)(si)(si)(si)]", "DIRECTION_SHORT", 0, "DIRECTION_NEUTRAL", 1, "DIRECTION_LONG", 2,
                       "DIRECTION_UNKNOWN", 3)},
        {"TransactionOffset", "The offset in the bits of a side code above the direction; 0 marks a cancel.",
         Py_BuildValue("[(si)(si)(si)(si)]", "OFFSET_CANCEL", 0, "OFFSET_ORDER", 4, "OFFSET_OPEN", 8, "OFFSET_CLOSE",
                       16)},
    };
    int rc = 0;
    // The member lists already exist for every entry, so the loop runs on after a failure just to
    // take over and release the remaining ones.
    for (auto &e : enums) {
        kit::ref members = kit::ref::steal(e.members);
        if (rc < 0 || !members) {
            rc = -1;
            continue;
        }
        kit::ref made = kit::ref::steal(PyObject_CallFunction(int_enum.get(), "sO", e.name, members.get()));
        kit::ref module_name = kit::ref::steal(PyModule_GetNameObject(m));
        kit::ref doc = kit::ref::steal(PyUnicode_FromString(e.doc));
        // The enum call can't be relied on to find the right module name when made from C, so it
        // is set explicitly. PyModule_AddObjectRef takes its own reference, which lets made drop
        // its one.
        if (!made || !module_name || !doc || PyObject_SetAttrString(made.get(), "__module__", module_name.get()) < 0 ||
            PyObject_SetAttrString(made.get(), "__doc__", doc.get()) < 0 ||
            PyModule_AddObjectRef(m, e.name, made.get()) < 0)
            rc = -1;
    }
    return rc;
}

// The side of a trade or an order: one member per side code in use, with the direction's sign (sell -1,
// neutral 0, buy +1, none 0) that every fill rule reads.
constexpr const char SIDE_SOURCE[] = R"(
import enum as _enum
class TransactionSide(_enum.IntEnum):
    """The side codes in use: a direction plus an offset."""

    SIDE_SHORT_CANCEL = 0
    SIDE_NEUTRAL_CANCEL = 1
    SIDE_LONG_CANCEL = 2
    SIDE_UNKNOWN = 3
    SIDE_SHORT_ORDER = 4
    SIDE_NEUTRAL_ORDER = 5
    SIDE_LONG_ORDER = 6
    SIDE_SHORT_OPEN = 8
    SIDE_NEUTRAL_OPEN = 9
    SIDE_LONG_OPEN = 10
    SIDE_SHORT_CLOSE = 16
    SIDE_LONG_CLOSE = 18

    @property
    def sign(self):
        """-1 for a sell, +1 for a buy, 0 for neutral or no direction."""
        return (-1, 0, 1, 0)[self & 3]
TransactionSide.__module__ = __name__
del _enum
)";

// Runs SIDE_SOURCE in the module's own dictionary, so the class becomes a module attribute and
// __name__ resolves to this module. For sign, code 10 gives 10 & 3 = 2, hence +1, and code 16
// gives 0, hence -1.
int make_side_type(PyObject *m) {
    PyObject *globals = PyModule_GetDict(m);  // borrowed; __builtins__ comes with the module
    // The import and class statements in the source look up their helpers in the builtins.
    if (!PyDict_GetItemString(globals, "__builtins__") &&
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0)
        return -1;
    // A successful run yields None, so only null means failure.
    kit::ref done = kit::ref::steal(PyRun_String(SIDE_SOURCE, Py_file_input, globals, globals));
    return done ? 0 : -1;
}

// The constructors are published to the core's registry last, so a failure while building the
// enums leaves those entries untouched.
int code(PyObject *m) {
    if (make_enums(m) < 0 || make_side_type(m) < 0) return -1;
    *record_class::transaction_from_header = transaction_from_header;
    *record_class::order_from_header = order_from_header;
    return 0;
}

}  // namespace

// The null argument stands where c_memproto passes its exports function; this module exports no C
// variables.
KIT_MODULE(c_trades, nullptr, classes, bind, code)
