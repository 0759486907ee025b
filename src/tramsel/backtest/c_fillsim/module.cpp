// Start-up of the matcher module: SimMatchEx readied, the outside classes, variables and functions bound,
// then the random module, the package's logger and the class's Python methods.
#include "fillsim_module.h"

namespace fillsim {
namespace {

void *unused_table;

int classes(PyObject *m) {
    return install_host() < 0 ? -1 : ready_sim_match(m);
}

// The classes of the start-up table, module by module in its order.
int bind_classes() {
    using namespace msgbus;
    if (bindings::builtin_type() < 0 || bindings::env_class() < 0 || bindings::allocator_classes() < 0 ||
        keymap_classes() < 0 || tradehours::datetime_classes() < 0 || subject_classes() < 0 ||
        message_classes() < 0 || busloop_classes() < 0 || bindings::twoface_classes() < 0 ||
        tradehours::session_classes() < 0)
        return -1;
    void *t = &unused_table;
    if (kit::bind_classes({
            {feedcore::MODULE, "BookConfigContext", feedcore::BOOK_CONFIG_CONTEXT_SIZE, nullptr, t},
            {feedcore::MODULE, "MarketData", feedcore::MARKET_DATA_SIZE, &record_class::MARKET_DATA_TYPE,
             &record_class::MARKET_DATA_VTABLE},
            {feedcore::MODULE, "FilterMode", feedcore::FILTER_MODE_SIZE, nullptr, t},
        }) < 0 ||
        busdriver_classes() < 0)
        return -1;
    if (kit::bind_classes({
            {tradekit::TRADES_MODULE, "TransactionData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::TRADES_MODULE, "OrderData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::TRADES_MODULE, "TradeData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::MODULE, "TradeReport", tradekit::TRADE_REPORT_SIZE, &TRADE_REPORT_TYPE, t},
            {tradekit::MODULE, "TradeInstruction", tradekit::TRADE_INSTRUCTION_SIZE, &TRADE_INSTRUCTION_TYPE, t},
        }) < 0)
        return -1;
    return busbridge_classes();
}

int bind_variables() {
    using namespace msgbus;
    return bindings::allocator_variables() < 0 || keymap_variables() < 0 || subject_variables() < 0 ||
                   message_variables() < 0 || tradehours::profile_variables() < 0 ||
                   record_class::core_variables() < 0 || busdriver_variables() < 0 || busbridge_variables() < 0 ||
                   kit::import_variable(tradekit::MODULE, "c_instruction_working", &C_INSTRUCTION_WORKING,
                                        tradekit::instruction_working_func_t()) < 0
               ? -1
               : 0;
}

// A slot that is already filled keeps its function.
int bind_functions() {
    if (msgbus::subject_functions() < 0 || msgbus::message_functions() < 0) return -1;
    if (c_get_long_id) return 0;
    return kit::import_function(feedcore::MODULE, "c_get_long_id", &c_get_long_id, feedcore::GET_LONG_ID_SIG);
}

int bind(PyObject *) { return bind_classes() < 0 || bind_variables() < 0 || bind_functions() < 0 ? -1 : 0; }

// `from . import LOGGER` from the package of this module.
PyObject *package_logger() {
    const char *package = "tramsel.backtest";
    PyObject *known = PyDict_GetItemString(PyImport_GetModuleDict(), package);
    kit::ref module = known ? kit::ref::borrow(known) : kit::ref::steal(PyImport_ImportModule(package));
    if (!module) return nullptr;
    PyObject *logger = PyObject_GetAttrString(module.get(), "LOGGER");
    if (!logger && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        kit::ref name = kit::ref::steal(PyUnicode_FromString("LOGGER"));
        if (name) PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
    }
    return logger;
}

int code(PyObject *m) {
    PY_RANDOM = PyImport_ImportModule("random");
    if (!PY_RANDOM || PyModule_AddObjectRef(m, "py_random", PY_RANDOM) < 0) return -1;
    LOGGER = package_logger();
    if (!LOGGER || PyModule_AddObjectRef(m, "LOGGER", LOGGER) < 0) return -1;
    if (install_methods() < 0) return -1;
    // From now on the trade-record module refuses to refill the record of an order that works in a matcher.
    *C_INSTRUCTION_WORKING = c_sm_record_working;
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace
}  // namespace fillsim

KIT_MODULE(c_fillsim, nullptr, fillsim::classes, fillsim::bind, fillsim::code)
