// Start-up of the matcher module: SimMatchEx readied, the outside classes, variables and functions bound,
// then the random module, the package's logger and the class's Python methods.
#include "fillsim_module.h"

namespace fillsim {
namespace {

void *unused_table;
void *unused_variable;
PyObject **NO_DEFAULT;
PyObject *(*get_internal_map)(int);
msgbus::get_internal_topic_func get_internal_topic;
msgbus::hook_call_func c_hook_enter;
msgbus::hook_call_func c_hook_exit;

int classes(PyObject *m) {
    install_host();
    return ready_sim_match(m);
}

int bind_classes() {
    using namespace msgbus;
    void *t = &unused_table;
    if (bindings::builtin_type() < 0 || bindings::env_class() < 0 || bindings::allocator_classes() < 0) return -1;
    if (kit::bind_classes({
            {KEYMAP, "_ByteMapBase", BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "ByteMapEx", BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "ByteMapExDouble", BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "ByteMap", BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "_BoundByteMapBase", BOUND_BYTEMAP_BASE_SIZE, nullptr, t},
            {KEYMAP, "BoundByteMapEx", BOUND_BYTEMAP_BASE_SIZE, nullptr, t},
            {KEYMAP, "BoundByteMapExDouble", BOUND_BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "BoundByteMap", BOUND_BYTEMAP_SIZE, nullptr, t},
            {KEYMAP, "BoundByteSet", BOUND_BYTESET_SIZE, nullptr, t},
            {KEYMAP, "ByteMapPerformanceTestToolkit", BYTEMAP_TOOLKIT_SIZE, nullptr, t},
        }) < 0)
        return -1;
    if (tradehours::datetime_classes() < 0) return -1;
    if (kit::bind_classes({
            {SUBJECT, "TopicPart", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "TopicPartExact", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "TopicPartAny", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "TopicPartRange", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "TopicPartPattern", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "TopicMatchResult", TOPIC_SIZE, nullptr, t},
            {SUBJECT, "Topic", TOPIC_SIZE, &TOPIC_TYPE, t},
            {MESSAGE, "MessagePayload", MESSAGE_PAYLOAD_SIZE, nullptr, t},
            {MESSAGE, "EventHook", EVENT_HOOK_SIZE, &EVENT_HOOK_TYPE, t},
            {MESSAGE, "EventHookEx", EVENT_HOOK_EX_SIZE, nullptr, t},
            {BUSLOOP, "EventEngine", EVENT_ENGINE_SIZE, &EVENT_ENGINE_TYPE, t},
            {BUSLOOP, "EventEngineEx", EVENT_ENGINE_EX_SIZE, nullptr, t},
        }) < 0)
        return -1;
    if (bindings::twoface_classes() < 0 || tradehours::session_classes() < 0) return -1;
    if (kit::bind_classes({
            {feedcore::MODULE, "BookConfigContext", feedcore::BOOK_CONFIG_CONTEXT_SIZE, nullptr, t},
            {feedcore::MODULE, "MarketData", feedcore::MARKET_DATA_SIZE, &record_class::MARKET_DATA_TYPE,
             &record_class::MARKET_DATA_VTABLE},
            {feedcore::MODULE, "FilterMode", feedcore::FILTER_MODE_SIZE, nullptr, t},
            {BUSDRIVER, "EventHookMap", EVENT_HOOK_MAP_SIZE, nullptr, t},
            {BUSDRIVER, "EventEngineEx", DRIVER_ENGINE_EX_SIZE, nullptr, t},
            {tradekit::TRADES_MODULE, "TransactionData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::TRADES_MODULE, "OrderData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::TRADES_MODULE, "TradeData", tradekit::TRADE_DATA_SIZE, nullptr, t},
            {tradekit::MODULE, "TradeReport", tradekit::TRADE_REPORT_SIZE, &TRADE_REPORT_TYPE, t},
            {tradekit::MODULE, "TradeInstruction", tradekit::TRADE_INSTRUCTION_SIZE, &TRADE_INSTRUCTION_TYPE, t},
            {BUSBRIDGE, "TopicSet", TOPIC_SET_SIZE, &TOPIC_SET_TYPE, t},
        }) < 0)
        return -1;
    return 0;
}

int bind_variables() {
    using namespace msgbus;
    void *v = &unused_variable;
    if (bindings::allocator_variables() < 0) return -1;
    if (kit::bind_variables({
            {KEYMAP, "NO_DEFAULT", PYOBJECT_T, &NO_DEFAULT},
            {SUBJECT, "TOPIC_ALLOCATOR", PROTOCOL_T, v},
            {MESSAGE, "EMPTY_ARGS", PYOBJECT_T, v},
            {MESSAGE, "EMPTY_KWARGS", PYOBJECT_T, v},
            {MESSAGE, "TOPIC_FIELD_NAME", PYOBJECT_T, v},
        }) < 0)
        return -1;
    if (tradehours::profile_variables() < 0 || record_class::core_variables() < 0) return -1;
    return kit::bind_variables({
        {BUSDRIVER, "C_MSGBUS", ENGINE_T, v},
        {BUSDRIVER, "MSGBUS", busdriver_engine_ex_t(), v},
        {BUSBRIDGE, "TOPIC", topic_set_t(), &BUSBRIDGE_TOPIC},
        {BUSBRIDGE, "MSGBUS", busloop_engine_ex_t(), &BUSBRIDGE_MSGBUS},
    });
}

// A slot that is already filled keeps its function.
template <typename F>
int bind_function(const char *module, const char *name, F *slot, const char *signature) {
    return *slot ? 0 : kit::import_function(module, name, slot, signature);
}

int bind_functions() {
    using namespace msgbus;
    if (bind_function(SUBJECT, "get_internal_map", &get_internal_map, GET_INTERNAL_MAP_SIG) < 0 ||
        bind_function(SUBJECT, "get_internal_topic", &get_internal_topic, get_internal_topic_sig()) < 0 ||
        bind_function(MESSAGE, "c_hook_enter", &c_hook_enter, HOOK_CALL_SIG) < 0 ||
        bind_function(MESSAGE, "c_hook_exit", &c_hook_exit, HOOK_CALL_SIG) < 0)
        return -1;
    return bind_function(feedcore::MODULE, "c_get_long_id", &c_get_long_id, feedcore::GET_LONG_ID_SIG);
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
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace
}  // namespace fillsim

KIT_MODULE(c_fillsim, nullptr, fillsim::classes, fillsim::bind, fillsim::code)
