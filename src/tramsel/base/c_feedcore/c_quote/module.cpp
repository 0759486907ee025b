// Start-up of the tick module: its classes, what it binds, the side enumerations it takes from the trade-record
// module, and the registry slots of codes 31 and 32.
#include <string>

#include "quote_module.h"

namespace quote {

namespace {

kit::name NAME_TRANSACTION_DIRECTION{"TransactionDirection"};
kit::name NAME_TRANSACTION_OFFSET{"TransactionOffset"};

int classes(PyObject *m) {
    if (record_class::market_data_class() < 0) return -1;
    return ready_tick_lite(m) < 0 || ready_order_book(m) < 0 || ready_tick_data(m) < 0 ? -1 : 0;
}

int bind(PyObject *) { return record_class::record_module_bindings(true); }

// `from .c_trades import TransactionDirection, TransactionOffset`: the sibling module of this package,
// the one already loaded when there is one; each name kept as a module global.
int import_trade_enums(PyObject *m) {
    std::string sibling = TRAMSEL_MODULE_NAME;
    sibling.replace(sibling.rfind('.') + 1, std::string::npos, "c_trades");
    kit::ref trades = kit::ref::steal(PyImport_ImportModule(sibling.c_str()));
    if (!trades) return -1;
    for (kit::name *name : {&NAME_TRANSACTION_DIRECTION, &NAME_TRANSACTION_OFFSET}) {
        kit::ref value = kit::ref::steal(PyObject_GetAttr(trades.get(), name->get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name->get());
            return -1;
        }
        if (PyModule_AddObjectRef(m, name->text(), value.get()) < 0) return -1;
    }
    return 0;
}

int code(PyObject *m) {
    if (record_class::intern_names({&NAME_TRANSACTION_DIRECTION, &NAME_TRANSACTION_OFFSET}) < 0 ||
        import_trade_enums(m) < 0)
        return -1;
    return record_class::store_slots(m, {{record_class::tick_lite_from_header, tick_lite_from_header},
                                         {record_class::tick_from_header, tick_from_header}});
}

}  // namespace

PyObject *module_global(kit::name &name) {
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(kit::current_module()), name.get());
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return value;
}

}  // namespace quote

KIT_MODULE(c_quote, nullptr, quote::classes, quote::bind, quote::code)
