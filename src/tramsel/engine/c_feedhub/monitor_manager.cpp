// MonitorManager: the registry of market data monitors and the loop that feeds each record to them.
#include "feedhub_module.h"

namespace feedhub {
namespace {

kit::name FEED_MONITOR{"feed_monitor"};
kit::name ON_MARKET_DATA{"on_market_data"};
kit::name ADD_MONITOR{"add_monitor"};
kit::name POP_MONITOR{"pop_monitor"};
kit::name CLEAR_MONITORS{"clear_monitors"};
kit::name START{"start"};
kit::name STOP{"stop"};
kit::name CLEAR{"clear"};
kit::name GET_VALUES{"get_values"};
kit::name ENABLED{"enabled"};
kit::name CALL{"__call__"};
kit::name VALUE{"value"};
kit::name MONITOR_ID{"monitor_id"};
kit::name KEYS{"keys"};

monitor_manager *mm(PyObject *obj) { return reinterpret_cast<monitor_manager *>(obj); }
PyObject *obj(monitor_manager *self) { return reinterpret_cast<PyObject *>(self); }

KIT_NOINLINE void raise_changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// The registry, or NULL with the error that None gives for the operation (the collector cleared it).
PyObject *registry_for_attr(monitor_manager *self, const char *attr) {
    if (KIT_LIKELY(PyDict_Check(self->monitor))) return self->monitor;
    raise_none_attribute(attr);
    return nullptr;
}

PyObject *registry_to_iterate(monitor_manager *self) {
    if (KIT_LIKELY(PyDict_Check(self->monitor))) return self->monitor;
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
}

PyObject *py_feed_monitor(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_on_market_data(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_add_monitor(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_pop_monitor(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_clear_monitors(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_start(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_stop(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_clear(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_get_values(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

int run_override(monitor_manager *self, int dispatch, kit::name &name, PyCFunction own,
                 std::initializer_list<PyObject *> args, kit::ref *result = nullptr) {
    return feedhub::run_override(obj(self), MONITOR_MANAGER_TYPE, dispatch, name, own, args, result);
}

// Calls `monitor` with `market_data` when its `enabled` is true; -1 with an error set.
int feed_one(PyObject *monitor, PyObject *market_data) {
    PyObject *enabled_name = ENABLED.get();
    PyObject *call_name = CALL.get();
    if (!enabled_name || !call_name) return -1;
    kit::ref enabled = kit::ref::steal(PyObject_GetAttr(monitor, enabled_name));
    if (!enabled) return -1;
    const int on = enabled.get() == Py_True ? 1 : enabled.get() == Py_False ? 0 : PyObject_IsTrue(enabled.get());
    if (on <= 0) return on;
    // The ordinary attribute rules find `__call__` (an instance attribute too), without a bound method.
    PyObject *args[] = {monitor, market_data};
    kit::ref result = kit::ref::steal(
        PyObject_VectorcallMethod(call_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return result ? 0 : -1;
}

// ---- table entries ----

void feed_monitor(monitor_manager *self, PyObject *monitor_id, PyObject *market_data, int dispatch) {
    if (run_override(self, dispatch, FEED_MONITOR, as_cfunction(py_feed_monitor), {monitor_id, market_data}) != 0)
        return;
    PyObject *registry = registry_for_attr(self, "get");
    if (!registry) return;
    PyObject *monitor = PyDict_GetItemWithError(registry, monitor_id);
    if (!monitor || monitor == Py_None) return;
    kit::ref hold = kit::ref::borrow(monitor);  // the monitor may drop itself from the registry
    feed_one(monitor, market_data);
}

// The core's registry slot for a record's type code (its current value is the function that wraps such a
// record), or NULL for a code the registry does not serve.
feedcore::c_from_header_func *registry_slot(int32_t dtype) {
    switch (dtype) {
        case DTYPE_INTERNAL: return record_class::internal_from_header;
        case DTYPE_TRANSACTION: return record_class::transaction_from_header;
        case DTYPE_ORDER: return record_class::order_from_header;
        case DTYPE_TICK_LITE: return record_class::tick_lite_from_header;
        case DTYPE_TICK: return record_class::tick_from_header;
        case DTYPE_BAR: return record_class::bar_from_header;
        case DTYPE_REPORT: return record_class::report_from_header;
        case DTYPE_INSTRUCTION: return record_class::instruction_from_header;
        default: return nullptr;
    }
}

// The registry may be empty: then nobody sees the wrapper, and only whether the record can be wrapped at
// all matters (the core's registry holds a function for its type code), so no wrapper is built for it.
bool wrap_possible(const md_variant *record) {
    feedcore::c_from_header_func *slot = registry_slot(record->meta.dtype);
    return slot && *slot != nullptr;
}

// ---- wrappers that serve again ----
//
// A fresh wrapper per record costs an object, its instance dictionary and the collector's bookkeeping, which
// is most of what a monitor's feed costs beyond the monitor itself. So a wrapper that comes back from the
// monitors exactly as its registry function made it, with nobody else holding it, waits as a spare and wraps
// the next record of its kind. A spare is kept only for kinds whose registry function gives every record the
// same class and nothing but its record and owner flag; a bar's class depends on the record, and a tick
// carries objects over its books. While it waits it points at no record and the collector does not see it,
// so nothing can reach it.

struct spare_wrapper {
    feedcore::c_from_header_func made_by;  // the registry function that made it
    PyTypeObject *made_as;                 // the class it was made with
    PyObject *wrapper;                     // the only reference; NULL when there is no spare
};
spare_wrapper SPARES[6];

// The spare of a record kind, or NULL for a kind that gets a fresh wrapper every time.
spare_wrapper *spare_for(int32_t dtype) {
    switch (dtype) {
        case DTYPE_INTERNAL: return &SPARES[0];
        case DTYPE_TRANSACTION: return &SPARES[1];
        case DTYPE_ORDER: return &SPARES[2];
        case DTYPE_TICK_LITE: return &SPARES[3];
        case DTYPE_REPORT: return &SPARES[4];
        case DTYPE_INSTRUCTION: return &SPARES[5];
        default: return nullptr;
    }
}

// Whether objects of `type` can be judged by record_class::reusable_wrapper: their instance dictionary is
// MarketData's, they take no weak references and their size is fixed. A class with a finalizer never serves: its
// objects could come back as they go (one that gains a finalizer later is caught as its wrapper comes back).
bool class_can_serve(PyTypeObject *type) {
    return !type->tp_weaklistoffset && !record_class::has_finalizer(type) && !type->tp_itemsize &&
           type->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(market_data, dict)) &&
           type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(market_data)) &&
           type->tp_basicsize % static_cast<Py_ssize_t>(sizeof(void *)) == 0;
}

// A wrapper of `record` for the monitors (new reference): the kind's spare when the registry function that
// made it is still the slot's, else a new one. NULL with an error set. `spare` is where the wrapper may go
// back to afterwards, NULL when it may not.
PyObject *wrapper_for(md_variant *record, spare_wrapper **spare) {
    spare_wrapper *kind = spare_for(record->meta.dtype);
    *spare = nullptr;
    if (kind) {
        const feedcore::c_from_header_func function = *registry_slot(record->meta.dtype);
        if (KIT_LIKELY(kind->wrapper && kind->made_by == function)) {
            PyObject *wrapper = std::exchange(kind->wrapper, nullptr);
            reinterpret_cast<market_data *>(wrapper)->header = record;
            PyObject_GC_Track(wrapper);
            *spare = kind;
            return wrapper;
        }
        Py_CLEAR(kind->wrapper);  // made by a function that the slot no longer holds
        kind->made_by = function;
    }
    PyObject *wrapper = record_class::MARKET_DATA_VTABLE->c_from_header(record, nullptr);
    if (!wrapper) return nullptr;
    if (wrapper != Py_None && !PyObject_TypeCheck(wrapper, record_class::MARKET_DATA_TYPE)) {
        PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(wrapper)->tp_name,
                     record_class::MARKET_DATA_TYPE->tp_name);
        Py_DECREF(wrapper);
        return nullptr;
    }
    // Only a wrapper that starts as a plain borrowing one, tracked like every record object, can be told to
    // have come back to that state; the class it has is the class of every record of its kind.
    if (kind && wrapper != Py_None && class_can_serve(Py_TYPE(wrapper)) && PyObject_GC_IsTracked(wrapper) &&
        record_class::reusable_wrapper(wrapper, record)) {
        kind->made_as = Py_TYPE(wrapper);
        *spare = kind;
    }
    return wrapper;
}

// Lets go of a wrapper that is still as it was made: it becomes the spare, unless a nested feed has left one
// meanwhile.
void park_wrapper(PyObject *wrapper, spare_wrapper *spare) {
    if (!spare->wrapper) {
        PyObject_GC_UnTrack(wrapper);
        reinterpret_cast<market_data *>(wrapper)->header = nullptr;
        spare->wrapper = wrapper;
        return;
    }
    Py_DECREF(wrapper);
}

// The record is the caller's and goes back to it when this returns; a monitor may keep the wrapper it was fed
// (`self.last[md.ticker] = md`), or a tick's book. What may outlive the call gets a copy of its own before this
// returns, so that it goes on reading the values it was handed whatever the caller does with its record afterwards
// (record_class's lending rule). A wrapper that nobody kept costs no copy, and the check costs next to nothing: a
// spare's is the test that lets it serve again, any other's its reference count and its class's finalizer slots,
// and a tick's also a look at its two sides. A copy that cannot be made is the caller's MemoryError, or, after a
// monitor's error, which goes on to the caller, is reported as unraisable.
void c_on_market_data(monitor_manager *self, md_variant *record) {
    PyObject *registry = registry_to_iterate(self);
    if (!registry) return;
    if (PyDict_GET_SIZE(registry) == 0 && wrap_possible(record)) return;
    spare_wrapper *spare;
    PyObject *wrapper = wrapper_for(record, &spare);
    if (!wrapper) return;
    if (KIT_UNLIKELY(wrapper == Py_None)) {  // a registry function of another module may give None: no record fields
        feed_all(self, wrapper);
        Py_DECREF(wrapper);
        return;
    }
    if (KIT_LIKELY(spare != nullptr)) {
        feed_all(self, wrapper);
        // Back as it was made, held by nobody else, of a class whose objects cannot come back: not kept.
        PyTypeObject *type = Py_TYPE(wrapper);
        if (KIT_LIKELY(type == spare->made_as && !record_class::has_finalizer(type) &&
                       record_class::reusable_wrapper(wrapper, record))) {
            park_wrapper(wrapper, spare);
            return;
        }
    } else {
        record_class::lend(wrapper, record);
        feed_all(self, wrapper);
    }
    if (KIT_UNLIKELY(record_class::end_lending(wrapper) < 0)) record_class::report_lost_copy(wrapper, true);
    Py_DECREF(wrapper);
}

void on_market_data(monitor_manager *self, PyObject *market_data, int dispatch) {
    if (run_override(self, dispatch, ON_MARKET_DATA, as_cfunction(py_on_market_data), {market_data}) != 0) return;
    feed_all(self, market_data);
}

void add_monitor(monitor_manager *self, PyObject *monitor, int dispatch) {
    if (run_override(self, dispatch, ADD_MONITOR, as_cfunction(py_add_monitor), {monitor}) != 0) return;
    PyObject *id_name = MONITOR_ID.get();
    if (!id_name) return;
    kit::ref monitor_id = kit::ref::steal(PyObject_GetAttr(monitor, id_name));
    if (!monitor_id) return;
    if (!PyDict_Check(self->monitor)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return;
    }
    PyDict_SetItem(self->monitor, monitor_id.get(), monitor);
}

void pop_monitor(monitor_manager *self, PyObject *monitor_id, int dispatch) {
    if (run_override(self, dispatch, POP_MONITOR, as_cfunction(py_pop_monitor), {monitor_id}) != 0) return;
    PyObject *registry = registry_for_attr(self, "pop");
    if (registry) PyDict_DelItem(registry, monitor_id);
}

void empty_registry(monitor_manager *self) {
    PyObject *registry = registry_for_attr(self, "clear");
    if (registry) PyDict_Clear(registry);
}

void clear_monitors(monitor_manager *self, int dispatch) {
    if (run_override(self, dispatch, CLEAR_MONITORS, as_cfunction(py_clear_monitors), {}) != 0) return;
    empty_registry(self);
}

void start(monitor_manager *self, int dispatch) { run_override(self, dispatch, START, as_cfunction(py_start), {}); }

void stop(monitor_manager *self, int dispatch) { run_override(self, dispatch, STOP, as_cfunction(py_stop), {}); }

void clear(monitor_manager *self, int dispatch) {
    if (run_override(self, dispatch, CLEAR, as_cfunction(py_clear), {}) != 0) return;
    empty_registry(self);
}

// 1 when `obj` has the attribute, 0 when it has not, -1 when looking it up raised anything but AttributeError.
int has_attribute(PyObject *obj, PyObject *name) {
    kit::ref found = kit::ref::steal(PyObject_GetAttr(obj, name));
    if (found) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Every monitor's `value` merged as dict.update merges: a mapping, or an iterable of key-value pairs.
PyObject *merged_values(monitor_manager *self) {
    PyObject *registry = registry_for_attr(self, "values");
    PyObject *value_name = VALUE.get();
    PyObject *keys_name = KEYS.get();
    if (!registry || !value_name || !keys_name) return nullptr;
    kit::ref hold = kit::ref::borrow(registry);
    kit::ref merged = kit::ref::steal(PyDict_New());
    if (!merged) return nullptr;
    const Py_ssize_t size = PyDict_GET_SIZE(registry);
    Py_ssize_t pos = 0;
    PyObject *key, *monitor;
    while (true) {
        if (PyDict_GET_SIZE(registry) != size) {
            raise_changed_size();
            return nullptr;
        }
        if (!PyDict_Next(registry, &pos, &key, &monitor)) break;
        kit::ref held = kit::ref::borrow(monitor);
        kit::ref value = kit::ref::steal(PyObject_GetAttr(monitor, value_name));
        if (!value) return nullptr;
        int is_mapping = PyDict_Check(value.get()) ? 1 : has_attribute(value.get(), keys_name);
        if (is_mapping < 0) return nullptr;
        int rc = is_mapping ? PyDict_Merge(merged.get(), value.get(), 1)
                            : PyDict_MergeFromSeq2(merged.get(), value.get(), 1);
        if (rc < 0) return nullptr;
    }
    return merged.release();
}

PyObject *get_values(monitor_manager *self, int dispatch) {
    kit::ref result;
    int found = run_override(self, dispatch, GET_VALUES, as_cfunction(py_get_values), {}, &result);
    if (found < 0) return nullptr;
    if (!found) return merged_values(self);
    if (result.get() != Py_None && !PyDict_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "dict", Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

// ---- Python methods: calls from Python run the bodies directly ----

kit::signature FEED_SIG{"feed_monitor", kit::param{"monitor_id", false, true}, kit::param{"market_data", false, true}};
kit::signature ON_MD_SIG{"on_market_data", kit::param{"market_data", false, true}};
kit::signature CALL_SIG{"__call__", kit::param{"market_data", false, true}};
kit::signature ADD_SIG{"add_monitor", kit::param{"monitor", false, true}};
kit::signature POP_SIG{"pop_monitor", kit::param{"monitor_id", false, true}};
kit::signature EXIT_SIG{"__exit__", kit::param{"exc_type", false, true}, kit::param{"exc_val", false, true},
                        kit::param{"exc_tb", false, true}};

// A record object or None; anything else raises the argument TypeError.
int check_record(PyObject *market_data) {
    return kit::check_arg_type(market_data, record_class::MARKET_DATA_TYPE, "market_data", true, false);
}

PyObject *none_unless_error() {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_feed_monitor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[2];
    if (kit::parse(FEED_SIG, args, nargs, kwnames, arg) < 0 || check_record(arg[1]) < 0) return nullptr;
    feed_monitor(mm(self), arg[0], arg[1], 0);
    return none_unless_error();
}

PyObject *py_on_market_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(ON_MD_SIG, args, nargs, kwnames, &arg) < 0 || check_record(arg) < 0) return nullptr;
    return feed_all(mm(self), arg) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject *py_add_monitor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(ADD_SIG, args, nargs, kwnames, &arg) < 0) return nullptr;
    add_monitor(mm(self), arg, 0);
    return none_unless_error();
}

PyObject *py_pop_monitor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(POP_SIG, args, nargs, kwnames, &arg) < 0) return nullptr;
    pop_monitor(mm(self), arg, 0);
    return none_unless_error();
}

PyObject *py_clear_monitors(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("clear_monitors", nargs, kwnames) < 0) return nullptr;
    clear_monitors(mm(self), 0);
    return none_unless_error();
}

PyObject *py_start(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("start", nargs, kwnames) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_stop(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("stop", nargs, kwnames) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_clear(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("clear", nargs, kwnames) < 0) return nullptr;
    clear(mm(self), 0);
    return none_unless_error();
}

PyObject *py_get_values(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("get_values", nargs, kwnames) < 0) return nullptr;
    return merged_values(mm(self));
}

PyObject *py_enter(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("__enter__", nargs, kwnames) < 0) return nullptr;
    mm(self)->vtab->start(mm(self), 1);
    return PyErr_Occurred() ? nullptr : Py_NewRef(self);
}

// Returns None, so an exception of the `with` block goes on.
PyObject *py_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[3];
    if (kit::parse(EXIT_SIG, args, nargs, kwnames, arg) < 0) return nullptr;
    mm(self)->vtab->stop(mm(self), 1);
    return none_unless_error();
}

// ---- slots ----

// Calling the manager: the feeding loop itself, never the on_market_data entry.
PyObject *mm_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    kit::parsed<1> arg;
    if (kit::parse(CALL_SIG, args, kwargs, arg) < 0 || check_record(arg[0]) < 0) return nullptr;
    return feed_all(mm(self), arg[0]) < 0 ? nullptr : Py_NewRef(Py_None);
}

// Any arguments are accepted and ignored: the registry always starts empty. It is made before the object:
// allocating may start a collection, whose callbacks and finalizers can find a tracked object through
// gc.get_objects(), so the manager must be whole from the moment it exists.
PyObject *mm_new(PyTypeObject *type, PyObject *, PyObject *) {
    kit::ref registry = kit::ref::steal(PyDict_New());
    if (!registry) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    mm(self)->vtab = &MONITOR_MANAGER_VTABLE;
    mm(self)->monitor = registry.release();
    return self;
}

int mm_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(mm(self)->monitor);
    return 0;
}

// The collector leaves None in place of the registry.
int mm_clear(PyObject *self) {
    Py_SETREF(mm(self)->monitor, Py_NewRef(Py_None));
    return 0;
}

void mm_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(mm(self)->monitor);
    type->tp_free(self);
    Py_DECREF(type);
}

int mm_contains(PyObject *self, PyObject *monitor_id) {
    PyObject *registry = registry_to_iterate(mm(self));
    return registry ? PyDict_Contains(registry, monitor_id) : -1;
}

PyObject *get_monitor(PyObject *self, void *) { return Py_NewRef(mm(self)->monitor); }

PyObject *get_values_property(PyObject *self, void *) { return merged_values(mm(self)); }

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef mm_methods[] = {
    {"feed_monitor", as_cfunction(py_feed_monitor), FASTCALL,
     "feed_monitor($self, monitor_id, market_data)\n--\n\nCalls the monitor registered under `monitor_id` "
     "with the record while it is enabled; nothing for an unknown id."},
    {"on_market_data", as_cfunction(py_on_market_data), FASTCALL,
     "on_market_data($self, market_data)\n--\n\nCalls every enabled monitor with the record, in "
     "registration order."},
    {"add_monitor", as_cfunction(py_add_monitor), FASTCALL,
     "add_monitor($self, monitor)\n--\n\nRegisters the monitor under its monitor_id."},
    {"pop_monitor", as_cfunction(py_pop_monitor), FASTCALL,
     "pop_monitor($self, monitor_id)\n--\n\nUnregisters the monitor of that id; KeyError when there is "
     "none."},
    {"clear_monitors", as_cfunction(py_clear_monitors), FASTCALL,
     "clear_monitors($self, /)\n--\n\nUnregisters every monitor."},
    {"start", as_cfunction(py_start), FASTCALL,
     "start($self, /)\n--\n\nCalled when a with block starts; does nothing here."},
    {"stop", as_cfunction(py_stop), FASTCALL,
     "stop($self, /)\n--\n\nCalled when a with block ends; does nothing here."},
    {"clear", as_cfunction(py_clear), FASTCALL, "clear($self, /)\n--\n\nUnregisters every monitor."},
    {"__enter__", as_cfunction(py_enter), FASTCALL, nullptr},
    {"__exit__", as_cfunction(py_exit), FASTCALL, nullptr},
    {"get_values", as_cfunction(py_get_values), FASTCALL,
     "get_values($self, /)\n--\n\nThe values of the monitors merged into one new dict, in registration "
     "order."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mm_getset[] = {
    {"values", get_values_property, nullptr,
     "The values of the monitors merged into one new dict, in registration order.", nullptr},
    {"monitor", get_monitor, nullptr, "Monitor id to monitor: the manager's own dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char MM_DOC[] =
    "MonitorManager(*args, **kwargs)\n--\n\n"
    "The registry of market data monitors, keyed by monitor id, and the loop that feeds each record to the "
    "enabled ones in registration order. Any arguments are ignored.";

PyType_Slot mm_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(mm_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(mm_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(mm_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(mm_clear)},
    {Py_tp_call, reinterpret_cast<void *>(mm_call)},
    {Py_sq_contains, reinterpret_cast<void *>(mm_contains)},
    {Py_tp_methods, mm_methods},
    {Py_tp_getset, mm_getset},
    {Py_tp_doc, const_cast<char *>(MM_DOC)},
    {0, nullptr},
};

PyType_Spec mm_spec{TRAMSEL_MODULE_NAME ".MonitorManager", sizeof(monitor_manager), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, mm_slots};

}  // namespace

monitor_manager_vtable MONITOR_MANAGER_VTABLE{feed_monitor,   c_on_market_data, on_market_data, add_monitor,
                                              pop_monitor,    clear_monitors,   start,          stop,
                                              clear,          get_values};

int feed_all(monitor_manager *self, PyObject *market_data) {
    PyObject *registry = registry_to_iterate(self);
    if (!registry) return -1;
    kit::ref hold = kit::ref::borrow(registry);
    const Py_ssize_t size = PyDict_GET_SIZE(registry);
    // feed_monitor is looked up per record: a subclass may override it; without an override the value the
    // walk finds is the one the lookup by id would find, so the registry is not searched again.
    kit::ref override;
    if (!Py_IS_TYPE(obj(self), MONITOR_MANAGER_TYPE)) {
        override = kit::ref::steal(kit::find_override(obj(self), MONITOR_MANAGER_TYPE, FEED_MONITOR,
                                                      as_cfunction(py_feed_monitor)));
        if (!override && PyErr_Occurred()) return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *monitor_id, *monitor;
    while (true) {
        if (KIT_UNLIKELY(PyDict_GET_SIZE(registry) != size)) {
            raise_changed_size();
            return -1;
        }
        if (!PyDict_Next(registry, &pos, &monitor_id, &monitor)) return 0;
        if (override) {
            kit::ref id = kit::ref::borrow(monitor_id);
            PyObject *args[] = {monitor_id, market_data};
            kit::ref done = kit::ref::steal(PyObject_Vectorcall(override.get(), args, 2, nullptr));
            if (!done) return -1;
        } else if (monitor != Py_None) {
            kit::ref held = kit::ref::borrow(monitor);
            if (feed_one(monitor, market_data) < 0) return -1;
        }
    }
}

int ready_monitor_manager(PyObject *module) {
    MONITOR_MANAGER_TYPE = kit::ready_type(module, &mm_spec);
    if (!MONITOR_MANAGER_TYPE || kit::set_vtable(MONITOR_MANAGER_TYPE, &MONITOR_MANAGER_VTABLE) < 0) return -1;
    return kit::refuse_pickling(MONITOR_MANAGER_TYPE);
}

}  // namespace feedhub
