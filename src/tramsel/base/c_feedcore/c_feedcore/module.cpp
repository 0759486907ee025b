// Start-up of the market data core: its C-level exports, its classes, what it binds and its module code.
#include "feedcore_module.h"

namespace feedcore {
namespace {

// Four steps, each returning a negative value on failure, are handed to KIT_MODULE at the end. One
// publishes addresses and functions of this module under string names with type signatures, one
// readies the classes, one fills pointers to what other modules provide, and the last builds the
// Python-level globals. Within a step, calls are chained so that the first failure skips the rest.
int exports(PyObject *m) {
    // The context slots hold None, each with a reference of its own, before their addresses are
    // exported below, so a reader that comes early finds a real object and not a null pointer.
    MD_BOOK5 = Py_NewRef(Py_None);
    MD_BOOK10 = Py_NewRef(Py_None);
    MD_BOOK20 = Py_NewRef(Py_None);
    const char *slot_t = from_header_func_t();
    const char *context_t = book_config_context_t();
    // Variables go out by address, so an importer sees later changes to them; functions go out as
    // pointers. Names exported before a failing call are not withdrawn here.
    const bool failed =
        kit::export_variable(m, "bar_from_header", &bar_from_header, slot_t) < 0 ||
        kit::export_variable(m, "instruction_from_header", &instruction_from_header, slot_t) < 0 ||
        kit::export_variable(m, "internal_from_header", &internal_from_header, slot_t) < 0 ||
        kit::export_variable(m, "order_from_header", &order_from_header, slot_t) < 0 ||
        kit::export_variable(m, "report_from_header", &report_from_header, slot_t) < 0 ||
        kit::export_variable(m, "tick_from_header", &tick_from_header, slot_t) < 0 ||
        kit::export_variable(m, "tick_lite_from_header", &tick_lite_from_header, slot_t) < 0 ||
        kit::export_variable(m, "transaction_from_header", &transaction_from_header, slot_t) < 0 ||
        kit::export_variable(m, "MD_CFG_BOOK_SIZE", &MD_CFG_BOOK_SIZE, BOOK_SIZE_T) < 0 ||
        kit::export_variable(m, "MD_BOOK10", &MD_BOOK10, context_t) < 0 ||
        kit::export_variable(m, "MD_BOOK20", &MD_BOOK20, context_t) < 0 ||
        kit::export_variable(m, "MD_BOOK5", &MD_BOOK5, context_t) < 0 ||
        kit::export_function(m, "c_get_long_id", c_get_long_id, GET_LONG_ID_SIG) < 0 ||
        kit::export_function(m, "c_get_id", c_get_id, GET_ID_SIG) < 0 ||
        kit::export_function(m, "c_init_buffer", c_init_buffer, INIT_BUFFER_SIG) < 0 ||
        kit::export_function(m, "c_deserialize_buffer", c_deserialize_buffer, DESERIALIZE_SIG) < 0 ||
        kit::export_function(m, "c_set_long_id", c_set_long_id, SET_LONG_ID_SIG) < 0 ||
        kit::export_function(m, "c_set_id", c_set_id, SET_ID_SIG) < 0;
    return failed ? -1 : 0;
}

int classes(PyObject *m) {
    // BookConfigContext derives from the environment context, which must be bound first.
    if (bindings::env_class() < 0) return -1;
    // The conditional operator binds more loosely than ||, so the whole chain is its condition:
    // one negative result gives -1.
    return ready_book_config(m) < 0 || ready_market_data(m) < 0 || ready_filter_mode(m) < 0 ? -1 : 0;
}

int bind(PyObject *) {
    if (bindings::builtin_type() < 0 || bindings::allocator_classes() < 0 || bindings::twoface_classes() < 0 ||
        tradehours::datetime_classes() < 0 || tradehours::session_classes() < 0 || bindings::md_config_class() < 0 ||
        bindings::intern_string_classes() < 0 || bindings::feedqueue_classes() < 0)
        return -1;
    const char *pyobject_t = kelmor::PYOBJECT_T;
    // The 128-bit limits are bound as pointers to Python int objects, which is why their type
    // string is the object one.
    if (bindings::allocator_variables() < 0 || tradehours::profile_variables() < 0 ||
        kit::bind_variables({{kelmor::PYLONG, "_INT128_MAX", pyobject_t, &INT128_MAX},
                             {kelmor::PYLONG, "_INT128_MIN", pyobject_t, &INT128_MIN},
                             {kelmor::PYLONG, "_UINT128_MAX", pyobject_t, &UINT128_MAX}}) < 0 ||
        bindings::md_memproto_variables() < 0 || bindings::kelmor_pool_variables() < 0 ||
        bindings::system_pool_variables() < 0)
        return -1;
    return kit::import_function(tradehours::MODULE, "c_hoursrt_unix_to_datetime", &unix_to_datetime,
                                tradehours::UNIX_TO_DATETIME_SIG);
}

// Imports `name` and keeps it as a module global of the same name.
int import_global(PyObject *m, const char *name) {
    // The import returns a new reference that `module` drops on return; the module dict keeps its
    // own. A failed import leaves its exception set and gives -1.
    kit::ref module = kit::ref::steal(PyImport_ImportModule(name));
    return module ? PyModule_AddObjectRef(m, name, module.get()) : -1;
}

int make_data_type(PyObject *m) {
    // The format needs one (si) for each name and code, ten here. The arguments are variadic, so a
    // new member without its own pair would go unnoticed or misread the list.
    kit::ref members = kit::ref::steal(Py_BuildValue(
        "[(si)(si)(si)(si)(si)(si)(si)(si)(si)(si)]", "DTYPE_UNKNOWN", DTYPE_UNKNOWN, "DTYPE_INTERNAL", DTYPE_INTERNAL,
        "DTYPE_MARKET_DATA", DTYPE_MARKET_DATA, "DTYPE_TRANSACTION", DTYPE_TRANSACTION, "DTYPE_ORDER", DTYPE_ORDER,
        "DTYPE_TICK_LITE", DTYPE_TICK_LITE, "DTYPE_TICK", DTYPE_TICK, "DTYPE_BAR", DTYPE_BAR, "DTYPE_REPORT",
        DTYPE_REPORT, "DTYPE_INSTRUCTION", DTYPE_INSTRUCTION));
    // Read from the module's globals, so `enum` must have been imported into them first.
    kit::ref enum_module = kit::ref::steal(PyObject_GetAttrString(m, "enum"));
    kit::ref int_enum = enum_module ? kit::ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum")) : kit::ref();
    if (!members || !int_enum) return -1;
    // "O" takes another reference to the list, so `members` still releases its own.
    kit::ref args = kit::ref::steal(Py_BuildValue("(sO)", "DataType", members.get()));
    // The functional enum API otherwise derives `__module__` from the calling Python frame, which
    // C code doesn't supply; pickling finds the class through it.
    kit::ref kwargs = kit::ref::steal(Py_BuildValue("{s:s}", "module", MODULE));
    if (!args || !kwargs) return -1;
    kit::ref data_type = kit::ref::steal(PyObject_Call(int_enum.get(), args.get(), kwargs.get()));
    kit::ref doc = kit::ref::steal(PyUnicode_FromString("The record type codes: the first field of every record."));
    // The functional call has no docstring argument, so the text is set on the finished class.
    if (!data_type || !doc || PyObject_SetAttrString(data_type.get(), "__doc__", doc.get()) < 0) return -1;
    return PyModule_AddObjectRef(m, "DataType", data_type.get());
}

int code(PyObject *m) {
    // Order matters: make_data_type reads the `enum` global, and the lookup below reads `uuid`.
    if (import_global(m, "enum") < 0 || import_global(m, "uuid") < 0 || make_data_type(m) < 0) return -1;
    kit::ref uuid = kit::ref::borrow(PyDict_GetItemString(PyModule_GetDict(m), "uuid"));
    if (!uuid || capture_standard_uuid(uuid.get()) < 0) return -1;
    if (book_contexts_code(m) < 0 || filter_mode_code(m) < 0 || config_code(m) < 0) return -1;
    // doctest looks for extra tests in `__test__`; an empty dict adds none.
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

}  // namespace
}  // namespace feedcore

KIT_MODULE(c_feedcore, feedcore::exports, feedcore::classes, feedcore::bind, feedcore::code)
