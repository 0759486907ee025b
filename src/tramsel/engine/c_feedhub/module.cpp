// Start-up of the market data service module: the MDS export, the two classes, what the module binds, and
// the module code (standard modules, LOGGER, MarketDataMonitor, the process-wide MDS).
#include "feedhub_module.h"

namespace feedhub {

kit::name NAME_INFO{"info"};
kit::name NAME_ERROR{"error"};

namespace {

kit::name NAME_LOGGER{"LOGGER"};

int exports(PyObject *m) {
    kit::ref object = kit::ref::steal(kit::builtin("object"));
    kit::ref property = kit::ref::steal(kit::builtin("property"));
    if (!object || !property) return -1;
    // The None gives code() an old reference to release: Py_SETREF decrements whatever MDS holds
    // and would crash on NULL. Only the address of MDS is published below, so a reader that goes
    // through it sees None first and the service once code() has stored it.
    MDS = Py_NewRef(Py_None);
    return kit::export_variable(m, "MDS", &MDS, kit::mangled_object(MODULE, "MarketDataService"));
}

int classes(PyObject *m) { return ready_monitor_manager(m) < 0 || ready_market_data_service(m) < 0 ? -1 : 0; }

int bind(PyObject *) {
    const char *core = feedcore::MODULE;
    if (bindings::builtin_type() < 0 || bindings::env_class() < 0 || bindings::allocator_classes() < 0 ||
        bindings::twoface_classes() < 0 || tradehours::datetime_classes() < 0 || tradehours::session_classes() < 0)
        return -1;
    // Shared sink for the two entries below that keep neither type nor method table; nothing reads
    // it afterwards.
    void *unused_table = nullptr;
    if (kit::bind_classes({
            {core, "BookConfigContext", feedcore::BOOK_CONFIG_CONTEXT_SIZE, nullptr, &unused_table},
            {core, "MarketData", feedcore::MARKET_DATA_SIZE, &record_class::MARKET_DATA_TYPE,
             &record_class::MARKET_DATA_VTABLE},
            {core, "FilterMode", feedcore::FILTER_MODE_SIZE, nullptr, &unused_table},
            {"tramsel.base.c_feedcore.c_auxrec", "InternalData", 64, &INTERNAL_DATA_TYPE, &INTERNAL_DATA_VTABLE},
        }) < 0)
        return -1;
    // Reached only once every class above is bound, since a failure there returns first.
    return bindings::allocator_variables() < 0 || tradehours::profile_variables() < 0 ||
                   record_class::core_variables() < 0
               ? -1
               : 0;
}

// `from <module> import <name>` of one attribute, kept as a module global of the same name.
int import_from(PyObject *m, const char *module_name, const char *name, const char *global) {
    kit::ref module = kit::ref::steal(PyImport_ImportModule(module_name));
    if (!module) return -1;
    // A null `name` binds the module itself, as for abc and uuid; otherwise the attribute is
    // fetched, so ("typing", "Any", "Any") stores typing.Any under Any.
    kit::ref value = kit::ref::steal(name ? PyObject_GetAttrString(module.get(), name) : Py_NewRef(module.get()));
    return value ? PyModule_AddObjectRef(m, global, value.get()) : -1;
}

// `from . import LOGGER`: the parent package's attribute, or its loaded submodule of that name.
int import_logger(PyObject *m) {
    std::string parent = MODULE;
    // Cuts at the last dot, so "a.b.c" becomes "a.b". MODULE must be a dotted name: without a dot
    // rfind returns npos and resize throws.
    parent.resize(parent.rfind('.'));
    kit::ref package = kit::ref::steal(PyImport_ImportModule(parent.c_str()));
    if (!package) return -1;
    PyObject *name = NAME_LOGGER.get();
    if (!name) return -1;
    kit::ref logger = kit::ref::steal(PyObject_GetAttr(package.get(), name));
    if (!logger) {
        // Only a missing attribute leads to the sys.modules lookup; another error raised while
        // reading it is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyObject *submodule = PyDict_GetItemString(PyImport_GetModuleDict(), (parent + ".LOGGER").c_str());
        if (!submodule) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        // The dictionary lookup returned a borrowed reference, so one is taken here to match the
        // owned result of the attribute path.
        logger = kit::ref::borrow(submodule);
    }
    return PyModule_AddObjectRef(m, "LOGGER", logger.get());
}

int code(PyObject *m) {
    if (import_from(m, "abc", nullptr, "abc") < 0 || import_from(m, "uuid", nullptr, "uuid") < 0 ||
        import_from(m, "typing", "Any", "Any") < 0 || import_logger(m) < 0)
        return -1;
    // Resolving both level names here makes a failure stop the import instead of surfacing at the
    // first log line.
    if (!NAME_INFO.get() || !NAME_ERROR.get() || make_market_data_monitor(m) < 0) return -1;
    // Python methods of both classes came with the classes; the service is made last, with the PROFILE of now.
    PyObject *service = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(MARKET_DATA_SERVICE_TYPE));
    if (!service) return -1;
    // MDS takes over the new reference and the old None is released; the module attribute below
    // gets its own reference.
    Py_SETREF(MDS, service);
    if (PyModule_AddObjectRef(m, "MDS", MDS) < 0) return -1;
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace

PyObject *module_global(kit::name &name) {
    PyObject *key = name.get();
    if (!key) return nullptr;
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(kit::current_module()), key);
    // The lookup returns NULL both for an absent key and for a failed lookup; NameError is set
    // only for the first, so a real error is not overwritten.
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return value;
}

int log_line(kit::name &level, PyObject *text) {
    PyObject *logger = module_global(NAME_LOGGER);
    PyObject *method = level.get();
    if (!logger || !method) return -1;
    // module_global returns a borrowed reference, and the logging call can run Python code that
    // rebinds LOGGER; this keeps the logger alive until the call returns.
    kit::ref hold = kit::ref::borrow(logger);
    PyObject *args[] = {logger, text};
    // The count 2 covers the logger as self plus the text. The flag allows the callee to overwrite
    // args[0] for a while, which is fine for a local array.
    kit::ref done = kit::ref::steal(PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

}  // namespace feedhub

// code has to come after exports and classes, as it replaces the None in MDS and calls the service
// type.
KIT_MODULE(c_feedhub, feedhub::exports, feedhub::classes, feedhub::bind, feedhub::code)
