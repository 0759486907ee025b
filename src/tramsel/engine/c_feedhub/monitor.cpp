// MarketDataMonitor: the abstract base class of the monitors, an ordinary Python class made by the module
// code with abc.ABCMeta, whose functions are native and parse their arguments with the common texts.

#include "feedhub_module.h"

#include <structmember.h>

namespace feedhub {
namespace {

// ---- native functions that bind as methods and carry attributes ----

// The abstract-class machinery marks a function by setting an attribute on it and the class keeps string
// annotations on each function, so these functions have an attribute dictionary; they bind to an instance
// like Python functions do. `impl` receives the arguments with the instance first.
using function_impl = PyObject *(*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The object header comes first, so a PyObject pointer casts straight to this struct. `dict` is
// the one owned reference; `vectorcall` and `impl` are plain C pointers that need no release.
struct native_function {
    PyObject_HEAD
    PyObject *dict;
    // Python finds this pointer through the offset listed in fn_members, so each object must have
    // it set before its first call; make_function does that.
    vectorcallfunc vectorcall;
    function_impl impl;
};

// The one entry for all these functions. PyVectorcall_NARGS strips the flag bit a caller may set
// in `nargsf`, so two positional arguments arrive as 2 with or without it. Keyword values follow
// the positional ones in `args`, named by `kwnames`.
PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return reinterpret_cast<native_function *>(self)->impl(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Looked up on the class, the function comes back as itself; looked up on an instance, it comes
// back as a bound method that puts the instance in front of the arguments, which is where `impl`
// expects it.
PyObject *fn_get(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// dictionary; otherwise the collector could not account for a cycle through either.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<native_function *>(self)->dict);
    return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so this may run once for the collector
// and again from fn_dealloc.
int fn_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<native_function *>(self)->dict);
    return 0;
}

// Untracking comes first, so that the collector does not visit a half-dismantled object. The type
// is read before the memory is freed, and its reference is dropped last because tp_free is reached
// through it.
void fn_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// These two special names are consumed when the type is made: they set its dictionary offset and
// vectorcall offset. Without the first, setting an attribute on a function would fail; without the
// second, calls could not find `vectorcall`.
PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(native_function, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(native_function, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call serves callers that come with a tuple and a dict: it unpacks them and calls
// the object's own `vectorcall` pointer.
PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(fn_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call `obj.clear()` with the instance as first
// argument and no temporary bound method. Instantiation from Python is disallowed because such an
// object would have no `impl` to call.
PyType_Spec fn_spec{TRAMSEL_MODULE_NAME ".native_function", sizeof(native_function), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                    fn_slots};

// Set by make_market_data_monitor before its first make_function call, which allocates from it;
// the reference is kept here.
PyTypeObject *FUNCTION_TYPE;

// A new function of the class `MarketDataMonitor` named `name`, its annotations given as name-text pairs.
// `text_signature` is what inspect.signature reads from a native callable, as it does for built-in methods.
PyObject *make_function(function_impl impl, const char *name, const char *text_signature, const char *doc,
                        std::initializer_list<std::pair<const char *, const char *>> annotations) {
    // The allocation is zero-filled and already tracked by the collector, so `dict` is NULL until
    // it is assigned below, which traversal and deallocation both accept. On each early return
    // `fn` releases the partly filled object.
    kit::ref fn = kit::ref::steal(PyType_GenericAlloc(FUNCTION_TYPE, 0));
    if (!fn) return nullptr;
    auto *f = reinterpret_cast<native_function *>(fn.get());
    f->vectorcall = fn_vectorcall;
    f->impl = impl;
    f->dict = PyDict_New();
    kit::ref annotated = kit::ref::steal(PyDict_New());
    kit::ref qualname = kit::ref::steal(PyUnicode_FromFormat("MarketDataMonitor.%s", name));
    if (!f->dict || !annotated || !qualname) return nullptr;
    // For `__init__` this yields {"name": "str", "monitor_id": "Any"}; the annotations stay texts
    // and are never evaluated here.
    for (const auto &[param, text] : annotations) {
        kit::ref value = kit::ref::steal(PyUnicode_FromString(text));
        if (!value || PyDict_SetItemString(annotated.get(), param, value.get()) < 0) return nullptr;
    }
    kit::ref short_name = kit::ref::steal(PyUnicode_InternFromString(name));
    kit::ref module = kit::ref::steal(PyUnicode_FromString(MODULE));
    kit::ref doc_text = kit::ref::steal(PyUnicode_FromString(doc));
    kit::ref signature = kit::ref::steal(PyUnicode_FromString(text_signature));
    // The entries go into the instance dictionary, where ordinary attribute lookup finds them
    // ahead of the type's own `__doc__` and `__module__`. The dictionary takes its own references,
    // so the local ones can go at return.
    if (!short_name || !module || !doc_text || !signature ||
        PyDict_SetItemString(f->dict, "__name__", short_name.get()) < 0 ||
        PyDict_SetItemString(f->dict, "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(f->dict, "__module__", module.get()) < 0 ||
        PyDict_SetItemString(f->dict, "__doc__", doc_text.get()) < 0 ||
        PyDict_SetItemString(f->dict, "__text_signature__", signature.get()) < 0 ||
        PyDict_SetItemString(f->dict, "__annotations__", annotated.get()) < 0)
        return nullptr;
    return fn.release();
}

// ---- the class's functions ----

kit::name NAME_ATTR{"name"};
kit::name MONITOR_ID_ATTR{"monitor_id"};
kit::name ENABLED_ATTR{"enabled"};
kit::name UUID{"uuid"};
kit::name UUID4{"uuid4"};

// `monitor_id` is the only parameter here without the two flags; monitor_init accordingly accepts
// NULL in its slot.
kit::signature INIT_SIG{"__init__", kit::param{"self", false, true}, kit::param{"name", false, true},
                        kit::param{"monitor_id"}};
kit::signature CALL_SIG{"__call__", kit::param{"self", false, true}, kit::param{"market_data", false, true}};
kit::signature CLEAR_SIG{"clear", kit::param{"self", false, true}};
kit::signature VALUE_SIG{"value", kit::param{"self", false, true}};
kit::signature IS_READY_SIG{"is_ready", kit::param{"self", false, true}};

// A monitor id for a monitor given none (or a false one): uuid.uuid4() of the module's `uuid`.
PyObject *fresh_id() {
    // The module global is looked up at each call, so rebinding `uuid` in the module takes effect
    // for later monitors.
    PyObject *uuid = module_global(UUID);
    PyObject *uuid4_name = UUID4.get();
    if (!uuid || !uuid4_name) return nullptr;
    // Keeps the module object alive while its method runs, even if that code rebinds the global.
    kit::ref hold = kit::ref::borrow(uuid);
    return PyObject_CallMethodNoArgs(uuid, uuid4_name);
}

// Sets the attributes through the ordinary protocol, so a subclass's property or `__setattr__`
// takes part. They are set in the order name, monitor_id, enabled, and a failure leaves the
// earlier ones in place.
PyObject *monitor_init(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[3];
    if (kit::parse(INIT_SIG, args, nargs, kwnames, arg) < 0 ||
        kit::check_arg_type(arg[1], &PyUnicode_Type, "name", false, true) < 0)
        return nullptr;
    PyObject *self = arg[0];
    if (PyObject_SetAttr(self, NAME_ATTR.get(), arg[1]) < 0) return nullptr;
    PyObject *given = arg[2] ? arg[2] : Py_None;
    // Truth decides, not just None: an id of 0 or "" is replaced by a fresh uuid4, while 7 is
    // kept. A negative result means the object's own truth test raised.
    const int usable = PyObject_IsTrue(given);
    if (usable < 0) return nullptr;
    // Both branches end with one owned reference; a failed fresh_id gives NULL, which the next
    // test turns into the error return.
    kit::ref monitor_id = usable ? kit::ref::borrow(given) : kit::ref::steal(fresh_id());
    if (!monitor_id || PyObject_SetAttr(self, MONITOR_ID_ATTR.get(), monitor_id.get()) < 0 ||
        PyObject_SetAttr(self, ENABLED_ATTR.get(), Py_True) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Checks the record and ignores the keywords.
PyObject *monitor_call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[2];
    // None is refused here, unlike in the manager's check_record, which passes true for that flag.
    // A subclass can call this through super() just to validate its argument.
    if (kit::parse(CALL_SIG, args, nargs, kwnames, arg, kit::LEAVE_IN_CALL) < 0 ||
        kit::check_arg_type(arg[1], record_class::MARKET_DATA_TYPE, "market_data", false, false) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// With a single parameter, the address of `self` serves as the one-element result array. The base
// holds no computed state, so only the arguments are checked.
PyObject *monitor_clear(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *self;
    if (kit::parse(CLEAR_SIG, args, nargs, kwnames, &self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Runs as a property getter, with the instance as its only argument. A subclass that passes this
// None on makes the manager's merged_values raise TypeError, as None has no `keys` and cannot be
// iterated.
PyObject *monitor_value(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *self;
    if (kit::parse(VALUE_SIG, args, nargs, kwnames, &self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *monitor_is_ready(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *self;
    if (kit::parse(IS_READY_SIG, args, nargs, kwnames, &self) < 0) return nullptr;
    Py_RETURN_TRUE;
}

const char MONITOR_DOC[] =
    "MarketDataMonitor(name: str, monitor_id: Any = None)\n\n"
    "Abstract base of the monitors that the monitor manager feeds with every record: a subclass provides "
    "__call__, clear and the value property. Without a (true) monitor_id the monitor gets a fresh uuid4.";

}  // namespace

// Builds the functions, wraps them, and calls the metaclass as a class statement would. The module
// must already have its `abc` attribute. Returns 0, or -1 with an error set.
int make_market_data_monitor(PyObject *module) {
    FUNCTION_TYPE = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &fn_spec, nullptr));
    if (!FUNCTION_TYPE) return -1;
    // Creates the name strings up front, since monitor_init hands three of them to
    // PyObject_SetAttr without a NULL test.
    if (!NAME_ATTR.get() || !MONITOR_ID_ATTR.get() || !ENABLED_ATTR.get() || !UUID.get() || !UUID4.get()) return -1;
    kit::ref abc = kit::ref::steal(PyObject_GetAttrString(module, "abc"));
    kit::ref meta = abc ? kit::ref::steal(PyObject_GetAttrString(abc.get(), "ABCMeta")) : kit::ref();
    kit::ref abstract = abc ? kit::ref::steal(PyObject_GetAttrString(abc.get(), "abstractmethod")) : kit::ref();
    kit::ref object = kit::ref::steal(kit::builtin("object"));
    kit::ref property = kit::ref::steal(kit::builtin("property"));
    if (!meta || !abstract || !object || !property) return -1;

    // abstractmethod sets `__isabstractmethod__` on the function and returns that same function,
    // so the result is a second reference to one object.
    auto abstract_of = [&](PyObject *fn) { return fn ? PyObject_CallOneArg(abstract.get(), fn) : nullptr; };
    kit::ref init = kit::ref::steal(make_function(
        monitor_init, "__init__", "($self, name, monitor_id=None)",
        "Sets name, monitor_id (a fresh uuid4 when none or a false one is given) and enabled (True).",
        {{"name", "str"}, {"monitor_id", "Any"}}));
    kit::ref call = kit::ref::steal(make_function(
        monitor_call, "__call__", "($self, market_data, **kwargs)",
        "Takes one record, a wrapper of the caller's: one kept past the call reads a copy of its own.",
        {{"market_data", "MarketData"}}));
    kit::ref clear = kit::ref::steal(make_function(monitor_clear, "clear", "($self, /)",
                                                   "Forgets what the monitor has computed.", {{"return", "None"}}));
    kit::ref value = kit::ref::steal(make_function(
        monitor_value, "value", "($self, /)",
        "What the monitor has computed, merged into the manager's values: a mapping (or key-value pairs).",
        {{"return", "dict[str, float] | float"}}));
    kit::ref is_ready = kit::ref::steal(make_function(monitor_is_ready, "is_ready", "($self, /)",
                                                      "Whether the monitor's value is ready; True unless overridden.",
                                                      {{"return", "bool"}}));
    if (!init || !call || !clear || !value || !is_ready) return -1;
    kit::ref abstract_call = kit::ref::steal(abstract_of(call.get()));
    kit::ref abstract_clear = kit::ref::steal(abstract_of(clear.get()));
    kit::ref abstract_value = kit::ref::steal(abstract_of(value.get()));
    // The function is marked before it is wrapped because a property reports itself abstract when
    // its getter is. ABCMeta then counts `__call__`, `clear` and `value` as abstract, and a
    // subclass missing one cannot be instantiated.
    kit::ref value_property =
        abstract_value ? kit::ref::steal(PyObject_CallOneArg(property.get(), abstract_value.get())) : kit::ref();
    // Left unmarked, so a subclass inherits a working `is_ready`.
    kit::ref ready_property = kit::ref::steal(PyObject_CallOneArg(property.get(), is_ready.get()));
    if (!abstract_call || !abstract_clear || !value_property || !ready_property) return -1;
    // The defaults of __init__ as a Python function would show them.
    kit::ref defaults = kit::ref::steal(PyTuple_Pack(1, Py_None));
    // Python aligns defaults with the last parameters, so the single None belongs to `monitor_id`.
    // It is for display only; monitor_init supplies the real default.
    if (!defaults || PyObject_SetAttrString(init.get(), "__defaults__", defaults.get()) < 0) return -1;

    // Each "O" takes its own reference. `__module__` is given explicitly because there is no class
    // statement to supply it.
    kit::ref body = kit::ref::steal(Py_BuildValue(
        "{s:s,s:s,s:s,s:O,s:O,s:O,s:O,s:O}", "__module__", MODULE, "__qualname__", "MarketDataMonitor", "__doc__",
        MONITOR_DOC, "__init__", init.get(), "__call__", abstract_call.get(), "clear", abstract_clear.get(), "value",
        value_property.get(), "is_ready", ready_property.get()));
    kit::ref bases = kit::ref::steal(PyTuple_Pack(1, object.get()));
    if (!body || !bases) return -1;
    kit::ref cls = kit::ref::steal(PyObject_CallFunction(meta.get(), "sOO", "MarketDataMonitor", bases.get(), body.get()));
    // PyModule_AddObjectRef does not steal, so `cls` still drops its own reference on either
    // outcome.
    return cls ? PyModule_AddObjectRef(module, "MarketDataMonitor", cls.get()) : -1;
}

}  // namespace feedhub
