// The order-book depth: its context objects, their pickling, the runtime accessor and the constants table.
#include "feedcore_module.h"

namespace feedcore {

namespace {

using kelmor::env_config_context;

// bcc_reduce writes CHECKSUM into each pickle. unpickle accepts it and either of OLD_CHECKSUMS,
// and reads the state in the same way whichever of the three it finds, so a change to the layout
// of the state tuple would affect pickles carrying these older values too.
constexpr long CHECKSUM = 0xff5236d;
constexpr long OLD_CHECKSUMS[] = {0xe06136e, 0x33a90ea};

kit::name NAME_BOOK_SIZE{"book_size"};

// Stores `value`, converted to size_t, as the book depth.
int store_depth(PyObject *value) {
    // The conversion goes into a local first, so a value that fails to convert leaves the current
    // depth as it was, with the error set.
    size_t depth;
    if (kit::as_integer(value, &depth, "size_t") < 0) return -1;
    MD_CFG_BOOK_SIZE = depth;
    return 0;
}

// The look-ups below compare keys, and a key's __eq__ or __hash__ may give the context another state
// (__setstate__), dropping the dictionaries it had: each one is held while it is searched and changed.
void c_activate(env_config_context *self) {
    // Nothing is returned, so a caller learns of a failure only from the exception left set. None
    // is tested by hand because the containment test below would raise its own TypeError with
    // another text.
    if (self->overrides == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return;
    }
    kit::ref overrides = kit::ref::borrow(self->overrides);
    int present = PySequence_Contains(overrides.get(), NAME_BOOK_SIZE.get());
    // A negative result is an error already set; 0 means that this context does not name
    // book_size, so the depth stays untouched and nothing is saved for c_deactivate.
    if (present <= 0) return;
    if (self->originals == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return;
    }
    kit::ref originals = kit::ref::borrow(self->originals);
    // The depth in force is saved before the new one is set, since c_deactivate has no other
    // source for it. With depth 10 and overrides holding book_size 5, originals gets book_size 10
    // and the depth becomes 5. If the wanted value is then refused by store_depth, the depth stays
    // 10 and the saved entry remains.
    kit::ref current = kit::ref::steal(PyLong_FromSize_t(MD_CFG_BOOK_SIZE));
    if (!current || PyObject_SetItem(originals.get(), NAME_BOOK_SIZE.get(), current.get()) < 0) return;
    kit::ref wanted = kit::ref::steal(PyObject_GetItem(overrides.get(), NAME_BOOK_SIZE.get()));
    if (wanted) store_depth(wanted.get());
}

// Undoes c_activate from the saved entry alone; overrides are not consulted. Contexts must be left
// in the reverse of the order they were entered: from 10, entering one for 5 and another for 20
// saves 10 and 5, and leaving them gives 5 and then 10.
void c_deactivate(env_config_context *self) {
    if (self->originals == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return;
    }
    kit::ref originals = kit::ref::borrow(self->originals);
    int present = PySequence_Contains(originals.get(), NAME_BOOK_SIZE.get());
    // No saved entry means that c_activate changed nothing here, so there is nothing to restore.
    if (present <= 0) return;
    kit::ref saved = kit::ref::steal(PyObject_GetItem(originals.get(), NAME_BOOK_SIZE.get()));
    // The entry is removed as it is used, so a second deactivation without a new activation finds
    // none and leaves the depth alone. `saved` keeps the value alive after the dictionary lets go
    // of it.
    if (!saved || PyObject_DelItem(originals.get(), NAME_BOOK_SIZE.get()) < 0) return;
    store_depth(saved.get());
}

// Filled by ready_book_config, which copies the base's table and replaces two entries. Objects
// point at this one static table, so it must stay at a fixed address for as long as they live.
kelmor::env_config_context_vtable BOOK_CONFIG_VTABLE;

// Allocation is the base's; the object then carries this class's table.
PyObject *bcc_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = bindings::ENV_CONFIG_CONTEXT_TYPE->tp_new(type, args, kwargs);
    // Without this the object would keep the table its base gave it, and calls through the table
    // would miss the c_activate and c_deactivate defined here.
    if (self) reinterpret_cast<env_config_context *>(self)->vtab = &BOOK_CONFIG_VTABLE;
    return self;
}

// The instance dictionary of the object (objects of Python subclasses have one); empty when there is none.
kit::ref instance_dict(PyObject *self) {
    // An empty result has two meanings: no dictionary, or an error other than AttributeError that
    // is still set. Callers therefore check PyErr_Occurred() before they rely on it.
    PyObject *dict = PyObject_GetAttrString(self, "__dict__");
    if (!dict && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return kit::ref::steal(dict);
}

// Writes the tuple made by bcc_reduce back into the object: originals, overrides and, optionally,
// the instance dictionary's contents. `state` must already be known to be a tuple, because the
// size and item macros used here do not check it. Returns 0, or -1 with an error set.
int set_state(env_config_context *self, PyObject *state) {
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    // Missing items count as None, so an empty tuple resets both fields to None. The items are
    // borrowed from `state`, which the caller keeps alive.
    PyObject *items[2] = {n > 0 ? PyTuple_GET_ITEM(state, 0) : Py_None, n > 1 ? PyTuple_GET_ITEM(state, 1) : Py_None};
    // Both items are checked before either is stored, so a state with a wrong second item does not
    // leave the object half changed. Only exact dicts or None pass; a dict subclass is refused.
    for (PyObject *item : items) {
        if (item != Py_None && !PyDict_CheckExact(item)) {
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "dict", Py_TYPE(item)->tp_name);
            return -1;
        }
    }
    // The macro stores the new reference before it releases the old one, so code run by the old
    // dictionary's destruction never sees a dangling field.
    Py_XSETREF(self->originals, Py_NewRef(items[0]));
    Py_XSETREF(self->overrides, Py_NewRef(items[1]));
    if (n <= 2) return 0;
    kit::ref dict = instance_dict(reinterpret_cast<PyObject *>(self));
    if (PyErr_Occurred()) return -1;
    // An object without an instance dictionary ignores the third item; otherwise its entries are
    // merged into what the dictionary already holds.
    if (dict) {
        kit::ref update = kit::ref::steal(PyObject_GetAttrString(dict.get(), "update"));
        if (!update) return -1;
        kit::ref done = kit::ref::steal(PyObject_CallOneArg(update.get(), PyTuple_GET_ITEM(state, 2)));
        if (!done) return -1;
    }
    return 0;
}

// Gives pickle the function to call, its arguments and, where there is something to restore, a
// separate state. The state is a pair, or a triple when the instance dictionary has entries;
// set_state expects this same order.
PyObject *bcc_reduce(PyObject *self, PyObject *) {
    auto *ctx = reinterpret_cast<env_config_context *>(self);
    kit::ref dict = instance_dict(self);
    if (PyErr_Occurred()) return nullptr;
    const Py_ssize_t dict_size = dict && dict.get() != Py_None ? PyObject_Length(dict.get()) : 0;
    if (dict_size < 0) return nullptr;
    const bool with_dict = dict_size > 0;
    kit::ref state = kit::ref::steal(with_dict ? PyTuple_Pack(3, ctx->originals, ctx->overrides, dict.get())
                                               : PyTuple_Pack(2, ctx->originals, ctx->overrides));
    if (!state) return nullptr;
    // Looked up by name in the module, where config_code puts it, because pickle records a
    // function by its module and name.
    kit::ref unpickle = kit::ref::steal(PyObject_GetAttrString(kit::current_module(), "__pyx_unpickle_BookConfigContext"));
    if (!unpickle) return nullptr;
    // The object's own type is recorded, so an instance of a Python subclass comes back as that
    // subclass.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    const bool with_state = with_dict || ctx->originals != Py_None || ctx->overrides != Py_None;
    // With a separate state, pickle creates the object first and hands the state to __setstate__
    // afterwards, which lets the state refer back to the object itself. When both fields are None
    // and the dictionary is empty, the pair (None, None) simply travels as the third argument.
    if (with_state) return Py_BuildValue("(O(OlO)O)", unpickle.get(), type, CHECKSUM, Py_None, state.get());
    return Py_BuildValue("(O(OlO))", unpickle.get(), type, CHECKSUM, state.get());
}

PyObject *bcc_setstate(PyObject *self, PyObject *state) {
    // None is refused here, unlike in unpickle, where it stands for a state that follows
    // separately.
    if (kit::check_arg_type(state, &PyTuple_Type, "state", false, true) < 0) return nullptr;
    if (set_state(reinterpret_cast<env_config_context *>(self), state) < 0) return nullptr;
    Py_RETURN_NONE;
}

kit::signature unpickle_sig{"__pyx_unpickle_BookConfigContext", kit::param{"type", false, true},
                            kit::param{"checksum", false, true}, kit::param{"state", false, true}};

// Rebuilds a context from the arguments bcc_reduce recorded. The checksum is tested before
// anything is created, so an unknown layout raises pickle.PickleError without making an object.
PyObject *unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[3];
    if (kit::parse(unpickle_sig, args, nargs, kwnames, arg) < 0) return nullptr;
    long checksum;
    if (kit::as_integer(arg[1], &checksum, "long") < 0) return nullptr;
    if (checksum != CHECKSUM && checksum != OLD_CHECKSUMS[0] && checksum != OLD_CHECKSUMS[1]) {
        kit::ref pickle = kit::ref::steal(PyImport_ImportModule("pickle"));
        kit::ref error = pickle ? kit::ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : kit::ref();
        if (!error) return nullptr;
        // Even a checksum of sixteen hex digits gives about 105 characters, so the message fits
        // the buffer.
        char text[160];
        PyOS_snprintf(text, sizeof text, "Incompatible checksums (0x%lx vs (0x%lx, 0x%lx, 0x%lx) = (%s))", checksum,
                      CHECKSUM, OLD_CHECKSUMS[0], OLD_CHECKSUMS[1], "originals, overrides");
        PyErr_SetString(error.get(), text);
        return nullptr;
    }
    if (kit::check_arg_type(arg[2], &PyTuple_Type, "state", true, true) < 0) return nullptr;
    // __new__ gets the recorded type and no keywords; the overrides come from the state, here or
    // through a later __setstate__.
    kit::ref made = kit::ref::steal(
        PyObject_CallMethod(reinterpret_cast<PyObject *>(BOOK_CONFIG_CONTEXT_TYPE), "__new__", "O", arg[0]));
    if (!made) return nullptr;
    // The class's __new__ can be replaced from Python: the state is only written into a context.
    if (!PyObject_TypeCheck(made.get(), BOOK_CONFIG_CONTEXT_TYPE)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(made.get())->tp_name,
                     "BookConfigContext");
        return nullptr;
    }
    if (arg[2] != Py_None && set_state(reinterpret_cast<env_config_context *>(made.get()), arg[2]) < 0) return nullptr;
    return made.release();
}

PyMethodDef unpickle_def{"__pyx_unpickle_BookConfigContext",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpickle)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};

// Used as a property getter: the single argument is the instance the property passes in, and it is
// not needed because the depth is global.
PyObject *runtime_book_size(PyObject *, PyObject *) { return PyLong_FromSize_t(MD_CFG_BOOK_SIZE); }
PyMethodDef runtime_book_size_def{"MD_CFG_BOOK_SIZE", runtime_book_size, METH_O,
                                  "The current order-book depth: the levels per side of every new book."};

PyType_Slot book_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(bcc_new)},
    {Py_tp_doc, const_cast<char *>("BookConfigContext(**overrides)\n--\n\nContext that sets the order-book depth "
                                   "(the keyword book_size) while it is active.")},
    {0, nullptr},
};

// The instance size is the base's own, because the class adds behaviour through its table and no
// fields.
PyType_Spec book_config_spec{"tramsel.base.c_feedcore.c_feedcore.BookConfigContext", sizeof(env_config_context), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, book_config_slots};

// Builds a plain dict and returns a new reference. A NULL value is accepted as the sign that
// creating it failed, which lets callers write i(...) and f(...) inline and check just the result.
PyObject *section(std::initializer_list<std::pair<const char *, kit::ref>> items) {
    kit::ref dict = kit::ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
    return dict.release();
}

kit::ref i(long v) { return kit::ref::steal(PyLong_FromLong(v)); }
kit::ref f(double v) { return kit::ref::steal(PyFloat_FromDouble(v)); }

// Builds CONFIG: a read-only mapping of read-only sections.
int make_config_table(PyObject *module) {
    kit::ref types = kit::ref::steal(PyImport_ImportModule("types"));
    if (!types) return -1;
    kit::ref proxy = kit::ref::steal(PyObject_GetAttrString(types.get(), "MappingProxyType"));
    if (!proxy || PyModule_AddObjectRef(module, "MappingProxyType", proxy.get()) < 0) return -1;

    // These are fixed start-up values: BOOK_SIZE here stays 10 when a context changes the depth.
    // Code that needs the depth in force reads RUNTIME_MD_CONFIG instead.
    std::pair<const char *, kit::ref> sections[] = {
        {"market_data",
         kit::ref::steal(section({{"DEBUG", kit::ref::borrow(Py_False)},
                                  {"BOOK_SIZE", i(10)},
                                  {"ID_SIZE", i(ID_SIZE)},
                                  {"LONG_ID_SIZE", i(LONG_ID_SIZE)},
                                  {"MAX_WORKERS", i(128)},
                                  {"MID_ALLOW_INT64", i(1)},
                                  {"MID_ALLOW_INT128", i(1)},
                                  {"LONG_MID_ALLOW_INT64", i(1)},
                                  {"LONG_MID_ALLOW_INT128", i(1)},
                                  {"DTYPE_MIN_SIZE", i(DTYPE_MIN_SIZE)},
                                  {"DTYPE_MAX_SIZE", i(DTYPE_MAX_SIZE)},
                                  {"MD_FILTER_ALL", i(254)}}))},
        {"market_data_buffer",
         kit::ref::steal(section({{"MD_BUF_PTR_DEFAULT_CAP", i(16)}, {"MD_BUF_DATA_DEFAULT_CAP", i(1024)}}))},
        {"exchange_profile", kit::ref::steal(section({{"SECONDS_PER_DAY", f(86400.0)},
                                                      {"SECONDS_PER_HOUR", f(3600.0)},
                                                      {"SECONDS_PER_MINUTE", f(60.0)},
                                                      {"NANOS_PER_SECOND", f(1e9)},
                                                      {"MICROS_PER_SECOND", f(1e6)},
                                                      {"UNIX_EPOCH_ORDINAL", i(719163)},
                                                      {"EX_PROFILE_ID_SIZE", i(64)},
                                                      {"EX_PROFILE_MIN_YEAR", i(1)},
                                                      {"EX_PROFILE_MAX_YEAR", i(9999)},
                                                      {"EX_PROFILE_MAX_ORDINAL", i(3652059)}}))},
    };
    kit::ref outer = kit::ref::steal(PyDict_New());
    if (!outer) return -1;
    for (auto &[name, dict] : sections) {
        if (!dict) return -1;
        // The proxy is a view, not a copy. It is read-only in practice because the plain dict
        // behind it is not handed out anywhere else.
        kit::ref view = kit::ref::steal(PyObject_CallOneArg(proxy.get(), dict.get()));
        if (!view || PyDict_SetItemString(outer.get(), name, view.get()) < 0) return -1;
    }
    kit::ref config = kit::ref::steal(PyObject_CallOneArg(proxy.get(), outer.get()));
    return config ? PyModule_AddObjectRef(module, "CONFIG", config.get()) : -1;
}

// _RuntimeMarketDataConfig: a plain class whose property reads the depth at every access.
int make_runtime_config(PyObject *module) {
    kit::ref getter = kit::ref::steal(PyCFunction_NewEx(&runtime_book_size_def, nullptr, nullptr));
    kit::ref prop = getter ? kit::ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type),
                                                                 getter.get()))
                           : kit::ref();
    if (!prop) return -1;
    // Equivalent to type(name, (), namespace). The "N" format hands over the reference to the
    // namespace dict, so it must not be released here as well. __module__ is given explicitly, as
    // type() would otherwise take it from the calling Python frame.
    kit::ref cls = kit::ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(&PyType_Type), "s()N", "_RuntimeMarketDataConfig",
        Py_BuildValue("{s:s,s:O,s:s}", "__doc__", "Property-based accessor for MD_CFG_BOOK_SIZE (may change at runtime).",
                      "MD_CFG_BOOK_SIZE", prop.get(), "__module__", MODULE)));
    if (!cls || PyModule_AddObjectRef(module, "_RuntimeMarketDataConfig", cls.get()) < 0) return -1;
    // An instance is published beside the class because a property is evaluated on instances only;
    // read on the class, it yields the property object itself.
    kit::ref instance = kit::ref::steal(PyObject_CallNoArgs(cls.get()));
    return instance ? PyModule_AddObjectRef(module, "RUNTIME_MD_CONFIG", instance.get()) : -1;
}

}  // namespace

// Needs the base class and its table to be bound already, as both are read here. The table is
// completed before the class is created, so no context can carry a partly filled one. Returns 0,
// or -1 with an error set.
int ready_book_config(PyObject *module) {
    BOOK_CONFIG_VTABLE = *bindings::ENV_CONFIG_CONTEXT_VTABLE;
    BOOK_CONFIG_VTABLE.c_activate = c_activate;
    BOOK_CONFIG_VTABLE.c_deactivate = c_deactivate;
    kit::ref bases = kit::ref::steal(PyTuple_Pack(1, bindings::ENV_CONFIG_CONTEXT_TYPE));
    if (!bases) return -1;
    BOOK_CONFIG_CONTEXT_TYPE = kit::ready_type(module, &book_config_spec, bases.get());
    if (!BOOK_CONFIG_CONTEXT_TYPE || kit::set_vtable(BOOK_CONFIG_CONTEXT_TYPE, &BOOK_CONFIG_VTABLE) < 0) return -1;
    return kit::install_pickling(BOOK_CONFIG_CONTEXT_TYPE, bcc_reduce, bcc_setstate);
}

// Runs after ready_book_config, whose class it calls. Making a context does not activate it: the
// three calls, such as BookConfigContext(book_size=5) for MD_BOOK5, leave the depth at 10.
int book_contexts_code(PyObject *module) {
    MD_CFG_BOOK_SIZE = 10;
    PyObject **contexts[] = {&MD_BOOK5, &MD_BOOK10, &MD_BOOK20};
    const char *names[] = {"MD_BOOK5", "MD_BOOK10", "MD_BOOK20"};
    const long depths[] = {5, 10, 20};
    for (int k = 0; k < 3; ++k) {
        kit::ref kwargs = kit::ref::steal(Py_BuildValue("{s:l}", "book_size", depths[k]));
        kit::ref empty = kit::ref::steal(PyTuple_New(0));
        if (!kwargs || !empty) return -1;
        PyObject *made = PyObject_Call(reinterpret_cast<PyObject *>(BOOK_CONFIG_CONTEXT_TYPE), empty.get(), kwargs.get());
        if (!made) return -1;
        // The global takes over the new reference and releases any object it held before, so
        // running this step again does not leak. The module attributes added below hold references
        // of their own.
        Py_XSETREF(*contexts[k], made);
    }
    for (int k = 0; k < 3; ++k)
        if (PyModule_AddObjectRef(module, names[k], *contexts[k]) < 0) return -1;
    return 0;
}

int config_code(PyObject *module) {
    if (make_config_table(module) < 0 || make_runtime_config(module) < 0) return -1;
    // The function is created with the module's name so that its __module__ is set; pickle needs
    // that, together with the attribute stored below, to find it again when loading.
    kit::ref module_name = kit::ref::steal(PyModule_GetNameObject(module));
    kit::ref fn = module_name ? kit::ref::steal(PyCFunction_NewEx(&unpickle_def, nullptr, module_name.get())) : kit::ref();
    return fn ? PyModule_AddObjectRef(module, "__pyx_unpickle_BookConfigContext", fn.get()) : -1;
}

}  // namespace feedcore
