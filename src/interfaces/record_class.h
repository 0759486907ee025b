// What every record module shares: binding the market data core (its base class, record creation and the
// registry slots), wrapping a record without running a constructor, and the common constructor steps.
#pragma once

#include "interfaces/feedcore.h"

namespace record_class {

using feedcore::market_data;
using feedcore::market_data_vtable;

// Bound from the market data core; one copy per extension module.
inline PyTypeObject *MARKET_DATA_TYPE;
inline market_data_vtable *MARKET_DATA_VTABLE;
inline md_variant *(*c_init_buffer)(md_data_type, const char *, double);
inline size_t *MD_CFG_BOOK_SIZE;
inline feedcore::c_from_header_func *bar_from_header;
inline feedcore::c_from_header_func *instruction_from_header;
inline feedcore::c_from_header_func *internal_from_header;
inline feedcore::c_from_header_func *order_from_header;
inline feedcore::c_from_header_func *report_from_header;
inline feedcore::c_from_header_func *tick_from_header;
inline feedcore::c_from_header_func *tick_lite_from_header;
inline feedcore::c_from_header_func *transaction_from_header;

namespace detail {
inline void *unused;
}

// The base class of every record class, with its method table.
inline int market_data_class() {
    return kit::bind_classes({{feedcore::MODULE, "MarketData", feedcore::MARKET_DATA_SIZE, &MARKET_DATA_TYPE,
                               &MARKET_DATA_VTABLE}});
}

// The core's other classes, bound for their size check.
inline int core_classes() {
    return kit::bind_classes({
        {feedcore::MODULE, "BookConfigContext", feedcore::BOOK_CONFIG_CONTEXT_SIZE, nullptr, &detail::unused},
        {feedcore::MODULE, "FilterMode", feedcore::FILTER_MODE_SIZE, nullptr, &detail::unused},
    });
}

// The core's twelve C-level variables, in their published order.
inline int core_variables() {
    const char *slot_t = feedcore::from_header_func_t();
    const char *context_t = feedcore::book_config_context_t();
    const char *m = feedcore::MODULE;
    void *v = &detail::unused;
    return kit::bind_variables({
        {m, "bar_from_header", slot_t, &bar_from_header},
        {m, "instruction_from_header", slot_t, &instruction_from_header},
        {m, "internal_from_header", slot_t, &internal_from_header},
        {m, "order_from_header", slot_t, &order_from_header},
        {m, "report_from_header", slot_t, &report_from_header},
        {m, "tick_from_header", slot_t, &tick_from_header},
        {m, "tick_lite_from_header", slot_t, &tick_lite_from_header},
        {m, "transaction_from_header", slot_t, &transaction_from_header},
        {m, "MD_CFG_BOOK_SIZE", feedcore::BOOK_SIZE_T, &MD_CFG_BOOK_SIZE},
        {m, "MD_BOOK10", context_t, v},
        {m, "MD_BOOK20", context_t, v},
        {m, "MD_BOOK5", context_t, v},
    });
}

inline int init_buffer_function() {
    return kit::import_function(feedcore::MODULE, "c_init_buffer", &c_init_buffer, feedcore::INIT_BUFFER_SIG);
}

// Readies a record class derived from MarketData and publishes its method table.
inline PyTypeObject *ready(PyObject *module, PyType_Spec *spec, void *vtable) {
    kit::ref bases = kit::ref::steal(PyTuple_Pack(1, MARKET_DATA_TYPE));
    if (!bases) return nullptr;
    PyTypeObject *type = kit::ready_type(module, spec, bases.get());
    if (type && kit::set_vtable(type, vtable) < 0) Py_CLEAR(type);
    return type;
}

// Allocation of a record class: MarketData's, then the class's own method table.
template <auto *Vtable>
PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = MARKET_DATA_TYPE->tp_new(type, args, kwargs);
    if (self) reinterpret_cast<market_data *>(self)->vtab = reinterpret_cast<market_data_vtable *>(Vtable);
    return self;
}

// A new object of `type` over `record` without running the constructor: data address 0, owner as given.
// NULL with an error set when the object cannot be made; the caller keeps the record then.
inline PyObject *wrap(PyTypeObject *type, md_variant *record, int owner) {
    static PyObject *no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    PyObject *self = type->tp_new(type, no_args, nullptr);
    if (!self) return nullptr;
    auto *md = reinterpret_cast<market_data *>(self);
    md->header = record;
    md->owner = owner;
    return self;
}

// The record of `self`, or NULL with RuntimeError for an object that wraps none.
inline md_variant *record_of(PyObject *self) {
    md_variant *record = reinterpret_cast<market_data *>(self)->header;
    if (KIT_LIKELY(record != nullptr)) return record;
    PyErr_Format(PyExc_RuntimeError, "%.200s object has no record", Py_TYPE(self)->tp_name);
    return nullptr;
}

// The common tail of a record constructor: checks the ticker (exactly str, or None which then fails the
// text conversion), creates the record through the core and hands it to the caller to fill. Returns NULL
// with an error set on failure. The caller then calls `adopt`.
inline md_variant *create(md_data_type dtype, PyObject *ticker, double timestamp) {
    if (kit::check_arg_type(ticker, &PyUnicode_Type, "ticker", true, true) < 0) return nullptr;
    const char *text = PyUnicode_AsUTF8(ticker);
    if (!text) return nullptr;
    md_variant *record = c_init_buffer(dtype, text, timestamp);
    if (PyErr_Occurred()) {
        c_ap_free(record);
        return nullptr;
    }
    return record;
}

// Makes `self` the owner of a freshly created record, releasing the one it owned before (`release_old`
// frees what else the old record owned), and moves the constructor's extra keywords into `__dict__`.
inline int adopt(PyObject *self, md_variant *record, PyObject *extra, void (*release_old)(PyObject *) = nullptr) {
    auto *md = reinterpret_cast<market_data *>(self);
    if (md->owner && md->header) {
        if (release_old) release_old(self);
        c_ap_free(md->header);
    }
    md->header = record;
    md->data_addr = reinterpret_cast<uintptr_t>(record);
    md->owner = 1;
    if (!extra) return 0;
    kit::ref dict = kit::ref::steal(PyObject_GetAttrString(self, "__dict__"));
    kit::ref update = dict ? kit::ref::steal(PyObject_GetAttrString(dict.get(), "update")) : kit::ref();
    kit::ref done = update ? kit::ref::steal(PyObject_CallOneArg(update.get(), extra)) : kit::ref();
    return done ? 0 : -1;
}

}  // namespace record_class
