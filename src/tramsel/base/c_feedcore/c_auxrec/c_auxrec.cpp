// The internal-record module: InternalData, records of type code 1 that carry an unsigned code and no
// price, and the from-header function through which the core's registry wraps them.
#include "interfaces/record_class.h"

namespace auxrec {
namespace {

using record_class::market_data;
using record_class::market_data_vtable;

// MarketData's fields, then a 32-bit field that nothing reads or writes; the size is what importers check.
struct internal_data {
    // Must stay the first member: the object is handled through market_data pointers, so both have
    // to start at the same address.
    market_data base;
    uint32_t reserved;
    // Fills the object up explicitly: 56 bytes of base, 4 of reserved and 4 here make the 64
    // asserted below.
    uint8_t padding[4];
};
static_assert(sizeof(internal_data) == 64);
static_assert(offsetof(internal_data, reserved) == 56);

// Empty until classes() fills it. The tp_new slot takes its address as a template argument, so it
// has to be a static object and not a pointer set later.
market_data_vtable INTERNAL_DATA_VTABLE;
PyTypeObject *INTERNAL_DATA_TYPE;

// The order here fixes the positions internal_init reads: ticker is arg[0], timestamp arg[1], code
// arg[2].
kit::signature init_sig{"__init__", kit::param{"ticker", true, true}, kit::param{"timestamp", true, true},
                        kit::param{"code", true, true}};

// Converts both numbers before the record is created, so a failed conversion leaves nothing to
// free and self untouched.
int internal_init(PyObject *self, PyObject **arg, PyObject *extra) {
    double timestamp;
    uint32_t code;
    if (kit::as_double(arg[1], &timestamp) < 0 || kit::as_integer(arg[2], &code, "uint32_t") < 0) return -1;
    md_variant *record = record_class::create(DTYPE_INTERNAL, arg[0], timestamp);
    if (!record) return -1;
    // Written before adopt, which hands the record to self; after that call this function no
    // longer uses the pointer.
    record->internal.code = code;
    return record_class::adopt(self, record, extra);
}

PyObject *get_code(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    // The unsigned conversion keeps codes from 2147483648 up positive: 4294967295 reads back as
    // itself, not as -1.
    return record ? PyLong_FromUnsignedLong(record->internal.code) : nullptr;
}

PyObject *internal_repr(PyObject *self) {
    return record_class::text_form(self, "market_time", "%Y-%m-%d %H:%M:%S", {{", code=", "code"}});
}

PyGetSetDef internal_getset[] = {
    {"code", get_code, nullptr, "The internal record's code (an unsigned 32-bit value).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char INTERNAL_DOC[] =
    "InternalData(str ticker, *, double timestamp, uint32_t code, **kwargs)\n\n"
    "Every argument is keyword-only. An object made without the constructor has no record: code and the "
    "inherited accessors raise RuntimeError, and its text form is \"<InternalData>(Uninitialized)\".";

PyType_Slot internal_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&INTERNAL_DATA_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<init_sig, internal_init>)},
    {Py_tp_getset, internal_getset},
    {Py_tp_repr, reinterpret_cast<void *>(internal_repr)},
    {Py_tp_doc, const_cast<char *>(INTERNAL_DOC)},
    {0, nullptr},
};

PyType_Spec internal_spec{"tramsel.base.c_feedcore.c_auxrec.InternalData", sizeof(internal_data), 0,
                          record_class::CLASS_FLAGS, internal_slots};

// Passes the owner flag on unchanged, so the caller decides whether the new object owns the
// record. INTERNAL_DATA_TYPE is null until classes() has succeeded.
PyObject *internal_from_header(md_variant *record, int owner) {
    return record_class::wrap(INTERNAL_DATA_TYPE, record, owner);
}

int classes(PyObject *m) {
    if (record_class::market_data_class() < 0) return -1;
    // Copied by value after the base class is ready and before ready() receives the table's
    // address; the order of these three steps matters.
    INTERNAL_DATA_VTABLE = *record_class::MARKET_DATA_VTABLE;
    INTERNAL_DATA_TYPE = record_class::ready(m, &internal_spec, &INTERNAL_DATA_VTABLE);
    if (!INTERNAL_DATA_TYPE) return -1;
    // Takes the same signature and function as the Py_tp_init slot; change both places together.
    record_class::set_constructor<init_sig, internal_init>(INTERNAL_DATA_TYPE);
    return kit::refuse_pickling(INTERNAL_DATA_TYPE);
}

int bind(PyObject *) { return record_class::record_module_bindings(); }

int code(PyObject *m) {
    return record_class::store_slots(m, {{record_class::internal_from_header, internal_from_header}});
}

}  // namespace
}  // namespace auxrec

KIT_MODULE(c_auxrec, nullptr, auxrec::classes, auxrec::bind, auxrec::code)
