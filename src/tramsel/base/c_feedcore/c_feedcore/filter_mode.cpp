// FilterMode: a set of record filter flags with set operators, names, the per-record keep-or-drop test and a
// frozen state that forbids changes in place.
#include <cstdio>

#include "feedcore_module.h"

namespace feedcore {
namespace {

constexpr md_filter_flag AUTO = 0x01;
constexpr md_filter_flag NO_INTERNAL = 0x02;
constexpr md_filter_flag NO_CANCEL = 0x04;
constexpr md_filter_flag NO_AUCTION = 0x08;
constexpr md_filter_flag NO_BREAK = 0x10;
constexpr md_filter_flag NO_ORDER = 0x20;
constexpr md_filter_flag NO_TRADE = 0x40;
constexpr md_filter_flag NO_TICK = 0x80;
constexpr md_filter_flag MD_FILTER_ALL = 254;
static_assert((NO_INTERNAL | NO_CANCEL | NO_AUCTION | NO_BREAK | NO_ORDER | NO_TRADE | NO_TICK) == MD_FILTER_ALL);

constexpr const char FROZEN_MESSAGE[] = "Cannot modify a frozen FilterMode instance. Create a new instance instead.";

// The flags in bit order; their names are both the class constants and what get_flags() lists.
struct named_flag {
    md_filter_flag bit;
    kit::name name;
};
named_flag FLAGS[] = {
    {AUTO, kit::name{"AUTO"}},           {NO_INTERNAL, kit::name{"NO_INTERNAL"}},
    {NO_CANCEL, kit::name{"NO_CANCEL"}}, {NO_AUCTION, kit::name{"NO_AUCTION"}},
    {NO_BREAK, kit::name{"NO_BREAK"}},   {NO_ORDER, kit::name{"NO_ORDER"}},
    {NO_TRADE, kit::name{"NO_TRADE"}},   {NO_TICK, kit::name{"NO_TICK"}},
};

kit::name ENABLE_FLAGS{"enable_flags"};
kit::name DISABLE_FLAG{"disable_flag"};
kit::name MASK_DATA{"mask_data"};
kit::name FREEZE{"freeze"};
kit::name UNFREEZE{"unfreeze"};
kit::name NEW{"__new__"};
kit::name BAR{"|"};
kit::name NONE_NAME{"None"};

filter_mode *fm(PyObject *obj) { return reinterpret_cast<filter_mode *>(obj); }

// Converts an argument to md_filter_flag: an int as a signed 32-bit value (OverflowError outside), anything
// else through its __int__ (TypeError "an integer is required" without one). Returns 0, or -1 with an error.
int to_flag(PyObject *obj, md_filter_flag *out) { return kit::as_integer(obj, out, "md_filter_flag"); }

KIT_NOINLINE void raise_frozen() { PyErr_SetString(PyExc_ValueError, FROZEN_MESSAGE); }

// ---- table entries ----

// The keep-or-drop test: 1 keep, 0 drop. Only the low 8 bits of `flags` matter; AUTO is ignored.
int c_mask_data(const md_variant *record, md_filter_flag flags) {
    if (!record) return 0;
    const int32_t dtype = record->meta.dtype;
    const uint8_t phase = record->meta.session_datetime.session_phase;
    if ((flags & NO_INTERNAL) && dtype == DTYPE_INTERNAL) return 0;
    // The side code lives only in trade and order records; read it for those two kinds alone.
    if ((flags & NO_CANCEL) && (dtype == DTYPE_TRANSACTION || dtype == DTYPE_ORDER) &&
        (static_cast<uint8_t>(record->transaction.side) & 0xFC) == 0)
        return 0;
    if ((flags & NO_AUCTION) && (phase == 0x80 || phase == 0xC0)) return 0;
    if ((flags & NO_BREAK) && (static_cast<uint8_t>(phase - 0x10) & 0xCF) == 0) return 0;
    if ((flags & NO_ORDER) && dtype == DTYPE_ORDER) return 0;
    if ((flags & NO_TRADE) && dtype == DTYPE_TRANSACTION) return 0;
    if ((flags & NO_TICK) && (dtype == DTYPE_TICK_LITE || dtype == DTYPE_TICK)) return 0;
    return 1;
}

void c_add_flags(filter_mode *self, md_filter_flag flags) { self->value |= flags; }

void c_remove_flags(filter_mode *self, md_filter_flag flags) { self->value &= ~flags; }

// New list of the names of the set bits, in bit order; NULL with an error set.
PyObject *c_get_flags(filter_mode *self) {
    Py_ssize_t count = 0;
    for (const named_flag &f : FLAGS) count += (self->value & f.bit) != 0;
    kit::ref names = kit::ref::steal(PyList_New(count));
    if (!names) return nullptr;
    Py_ssize_t i = 0;
    for (named_flag &f : FLAGS) {
        if (!(self->value & f.bit)) continue;
        PyObject *name = f.name.get();
        if (!name) return nullptr;
        PyList_SET_ITEM(names.get(), i++, Py_NewRef(name));
    }
    return names.release();
}

PyObject *py_enable_flags(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_disable_flag(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_mask_data(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_freeze(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_unfreeze(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// When dispatch is asked for and a Python subclass overrides `name`, calls the override with `arg` (none
// when NULL) and stores its result in *result. Returns 1 when an override ran, 0 when there is none, -1
// with an error set.
int call_override(filter_mode *self, kit::name &name, PyCFunction own, PyObject *arg, kit::ref *result) {
    kit::ref override =
        kit::ref::steal(kit::find_override(reinterpret_cast<PyObject *>(self), FILTER_MODE_TYPE, name, own));
    if (!override) return PyErr_Occurred() ? -1 : 0;
    *result = kit::ref::steal(arg ? PyObject_CallOneArg(override.get(), arg) : PyObject_CallNoArgs(override.get()));
    return *result ? 1 : -1;
}

// The override's result as a truth value, or -1 with an error set.
int override_truth(const kit::ref &result) { return PyObject_IsTrue(result.get()); }

// Entries 4 to 8 return a truth value (0 or 1), or -1 with an error set; the two without a result report
// failure by leaving an error set.
int enable_flags(filter_mode *self, md_filter_flag flag_to_enable, int dispatch) {
    if (dispatch) {
        kit::ref arg = kit::ref::steal(PyLong_FromLong(flag_to_enable));
        if (!arg) return -1;
        kit::ref result;
        int found = call_override(self, ENABLE_FLAGS, kit::as_cfunction(py_enable_flags), arg.get(), &result);
        if (found) return found < 0 ? -1 : override_truth(result);
    }
    if (self->frozen) {
        raise_frozen();
        return -1;
    }
    c_add_flags(self, flag_to_enable);
    return 0;
}

int disable_flag(filter_mode *self, md_filter_flag flag_to_disable, int dispatch) {
    if (dispatch) {
        kit::ref arg = kit::ref::steal(PyLong_FromLong(flag_to_disable));
        if (!arg) return -1;
        kit::ref result;
        int found = call_override(self, DISABLE_FLAG, kit::as_cfunction(py_disable_flag), arg.get(), &result);
        if (found) return found < 0 ? -1 : override_truth(result);
    }
    if (self->frozen) {
        raise_frozen();
        return -1;
    }
    c_remove_flags(self, flag_to_disable);
    return 0;
}

// `md` may be NULL or, from callers that pass Python objects straight through, None: both mean no record
// and give 0 (drop) instead of reading a record field from an object that has none.
int mask_data(filter_mode *self, market_data *md, int dispatch) {
    PyObject *obj = reinterpret_cast<PyObject *>(md);
    if (dispatch) {
        kit::ref result;
        int found = call_override(self, MASK_DATA, kit::as_cfunction(py_mask_data), obj ? obj : Py_None, &result);
        if (found) return found < 0 ? -1 : override_truth(result);
    }
    if (!obj || obj == Py_None) return 0;
    return c_mask_data(md->header, self->value & 0xFF);
}

void freeze(filter_mode *self, int dispatch) {
    if (dispatch) {
        kit::ref result;
        if (call_override(self, FREEZE, kit::as_cfunction(py_freeze), nullptr, &result) != 0) return;
    }
    self->frozen = 1;
}

void unfreeze(filter_mode *self, int dispatch) {
    if (dispatch) {
        kit::ref result;
        if (call_override(self, UNFREEZE, kit::as_cfunction(py_unfreeze), nullptr, &result) != 0) return;
    }
    self->frozen = 0;
}

filter_mode_vtable VTABLE{c_mask_data, c_add_flags, c_remove_flags, c_get_flags, enable_flags,
                          disable_flag,  mask_data,   freeze,         unfreeze};

// New frozen instance of `type` (FilterMode or a subclass) carrying FilterMode's table.
PyObject *make(PyTypeObject *type, md_filter_flag value) {
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    filter_mode *self = fm(obj);
    self->vtab = &VTABLE;
    self->value = value;
    self->frozen = 1;
    return obj;
}

// ---- Python methods (calls from Python run the bodies directly, never an override) ----

kit::signature ENABLE_SIG{"enable_flags", kit::param{"flag_to_enable", false, true}};
kit::signature DISABLE_SIG{"disable_flag", kit::param{"flag_to_disable", false, true}};
kit::signature MASK_SIG{"mask_data", kit::param{"market_data", false, true}};
kit::signature NEW_SIG{"__new__", kit::param{"value", false, true}};
kit::signature GETITEM_SIG{"__class_getitem__", kit::param{"value", false, true}};

PyObject *py_enable_flags(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    md_filter_flag flag;
    if (kit::parse(ENABLE_SIG, args, nargs, kwnames, &arg) < 0 || to_flag(arg, &flag) < 0) return nullptr;
    int done = enable_flags(fm(self), flag, 0);
    return done < 0 ? nullptr : PyBool_FromLong(done);
}

PyObject *py_disable_flag(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    md_filter_flag flag;
    if (kit::parse(DISABLE_SIG, args, nargs, kwnames, &arg) < 0 || to_flag(arg, &flag) < 0) return nullptr;
    int done = disable_flag(fm(self), flag, 0);
    return done < 0 ? nullptr : PyBool_FromLong(done);
}

// Runs once per record in a consumer's loop: no temporary objects on the way.
PyObject *py_mask_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(MASK_SIG, args, nargs, kwnames, &arg) < 0 ||
        kit::check_arg_type(arg, MARKET_DATA_TYPE, "market_data", true, false) < 0)
        return nullptr;
    int keep = mask_data(fm(self), reinterpret_cast<market_data *>(arg), 0);
    return keep < 0 ? nullptr : PyBool_FromLong(keep);
}

PyObject *py_freeze(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("freeze", nargs, kwnames) < 0) return nullptr;
    freeze(fm(self), 0);
    Py_RETURN_NONE;
}

PyObject *py_unfreeze(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("unfreeze", nargs, kwnames) < 0) return nullptr;
    unfreeze(fm(self), 0);
    Py_RETURN_NONE;
}

PyObject *py_get_flags(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("get_flags", nargs, kwnames) < 0) return nullptr;
    return c_get_flags(fm(self));
}

PyObject *py_dir(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("__dir__", nargs, kwnames) < 0) return nullptr;
    static constexpr const char *names[] = {
        "name",     "flags",    "value",      "__int__",      "__eq__",    "__or__",
        "__and__",  "__xor__",  "__ior__",    "__iand__",     "__ixor__",  "__invert__",
        "__contains__", "all",  "get_flags",  "enable_flags", "disable_flag", "mask_data",
    };
    constexpr Py_ssize_t count = sizeof names / sizeof names[0];
    kit::ref list = kit::ref::steal(PyList_New(count));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *text = PyUnicode_InternFromString(names[i]);
        if (!text) return nullptr;
        PyList_SET_ITEM(list.get(), i, text);
    }
    return list.release();
}

// FilterMode[v]: the converted value handed to cls.__new__, so a subclass that overrides it is honoured.
PyObject *py_class_getitem(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    md_filter_flag value;
    if (kit::parse(GETITEM_SIG, args, nargs, kwnames, &arg) < 0 || to_flag(arg, &value) < 0) return nullptr;
    PyObject *new_name = NEW.get();
    if (!new_name) return nullptr;
    kit::ref converted = kit::ref::steal(PyLong_FromLong(value));
    kit::ref new_fn = kit::ref::steal(PyObject_GetAttr(cls, new_name));
    if (!converted || !new_fn) return nullptr;
    PyObject *call_args[] = {cls, converted.get()};
    return PyObject_Vectorcall(new_fn.get(), call_args, 2, nullptr);
}

// Always a FilterMode, whichever class it is called on.
PyObject *py_all(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("all", nargs, kwnames) < 0) return nullptr;
    return make(FILTER_MODE_TYPE, MD_FILTER_ALL);
}

// ---- slots ----

PyObject *fm_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::parsed<1> arg;
    md_filter_flag value;
    if (kit::parse(NEW_SIG, args, kwargs, arg) < 0 || to_flag(arg[0], &value) < 0) return nullptr;
    return make(type, value);
}

// A heap type's instances hold a reference to their class; a Python subclass's dealloc leaves that reference
// to the first heap-type base, which is this class.
void fm_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *get_value(PyObject *self, void *) { return PyLong_FromLong(fm(self)->value); }

PyObject *get_frozen(PyObject *self, void *) { return PyBool_FromLong(fm(self)->frozen != 0); }

PyObject *get_name(PyObject *self, void *) {
    kit::ref names = kit::ref::steal(c_get_flags(fm(self)));
    if (!names) return nullptr;
    PyObject *text = PyList_GET_SIZE(names.get()) ? BAR.get() : NONE_NAME.get();
    if (!text) return nullptr;
    return PyList_GET_SIZE(names.get()) ? PyUnicode_Join(text, names.get()) : Py_NewRef(text);
}

// The class constants of the set bits, looked up on FilterMode by name.
PyObject *get_flags_attr(PyObject *self, void *) {
    kit::ref names = kit::ref::steal(c_get_flags(fm(self)));
    if (!names) return nullptr;
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    kit::ref flags = kit::ref::steal(PyList_New(count));
    if (!flags) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *constant =
            PyObject_GetAttr(reinterpret_cast<PyObject *>(FILTER_MODE_TYPE), PyList_GET_ITEM(names.get(), i));
        if (!constant) return nullptr;
        PyList_SET_ITEM(flags.get(), i, constant);
    }
    return flags.release();
}

// "<Name: 0x..>(NAMES)"; a negative value shows as "-0x..", as format(value, "#0x") gives it.
PyObject *fm_repr(PyObject *self) {
    kit::ref type_name = kit::ref::steal(PyType_GetName(Py_TYPE(self)));
    kit::ref name = kit::ref::steal(get_name(self, nullptr));
    if (!type_name || !name) return nullptr;
    const long long value = fm(self)->value;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%s0x%llx", value < 0 ? "-" : "",
                  static_cast<unsigned long long>(value < 0 ? -value : value));
    return PyUnicode_FromFormat("<%U: %s>(%U)", type_name.get(), hex, name.get());
}

PyObject *fm_int(PyObject *self) { return PyLong_FromLong(fm(self)->value); }

// Equality converts the other side (its conversion error propagates); ordering is not defined.
PyObject *fm_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    md_filter_flag value;
    if (to_flag(other, &value) < 0) return nullptr;
    const bool equal = fm(self)->value == value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

enum class set_op { OR, AND, XOR };

md_filter_flag apply(set_op op, md_filter_flag a, md_filter_flag b) {
    switch (op) {
        case set_op::OR:
            return a | b;
        case set_op::AND:
            return a & b;
        case set_op::XOR:
            return a ^ b;
    }
    return a;
}

// A new frozen FilterMode; only a FilterMode on the left takes part, so `2 | f` is unsupported.
template <set_op OP>
PyObject *fm_binary(PyObject *left, PyObject *right) {
    if (!PyObject_TypeCheck(left, FILTER_MODE_TYPE)) Py_RETURN_NOTIMPLEMENTED;
    md_filter_flag value;
    if (to_flag(right, &value) < 0) return nullptr;
    return make(FILTER_MODE_TYPE, apply(OP, fm(left)->value, value));
}

// The operand is converted before the frozen check, so a bad operand reports its own error first.
template <set_op OP>
PyObject *fm_inplace(PyObject *self, PyObject *other) {
    md_filter_flag value;
    if (to_flag(other, &value) < 0) return nullptr;
    filter_mode *f = fm(self);
    if (f->frozen) {
        raise_frozen();
        return nullptr;
    }
    f->value = apply(OP, f->value, value);
    return Py_NewRef(self);
}

// Flips the seven filtering bits, keeps AUTO, and clears everything above the low byte.
PyObject *fm_invert(PyObject *self) {
    const md_filter_flag value = fm(self)->value;
    return make(FILTER_MODE_TYPE, (~value & 0xFE) | (value & AUTO));
}

int fm_contains(PyObject *self, PyObject *item) {
    md_filter_flag value;
    if (to_flag(item, &value) < 0) return -1;
    return (value & fm(self)->value) == value;
}

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef METHODS[] = {
    {"__dir__", kit::as_cfunction(py_dir), FASTCALL, nullptr},
    {"__class_getitem__", kit::as_cfunction(py_class_getitem), FASTCALL | METH_CLASS, nullptr},
    {"all", kit::as_cfunction(py_all), FASTCALL | METH_CLASS,
     "all($cls, /)\n--\n\nA frozen FilterMode of every flag but AUTO (value 254)."},
    {"get_flags", kit::as_cfunction(py_get_flags), FASTCALL,
     "get_flags($self, /)\n--\n\nThe names of the set flags, in bit order."},
    {"enable_flags", kit::as_cfunction(py_enable_flags), FASTCALL,
     "enable_flags($self, flag_to_enable)\n--\n\nSets the given flags; ValueError while the object is "
     "frozen. Returns False."},
    {"disable_flag", kit::as_cfunction(py_disable_flag), FASTCALL,
     "disable_flag($self, flag_to_disable)\n--\n\nClears the given flags; ValueError while the object is "
     "frozen. Returns False."},
    {"mask_data", kit::as_cfunction(py_mask_data), FASTCALL,
     "mask_data($self, market_data)\n--\n\nWhether the record passes: False when a set flag drops it, or "
     "when the object (or None) has no record."},
    {"freeze", kit::as_cfunction(py_freeze), FASTCALL,
     "freeze($self, /)\n--\n\nForbids changes in place (enable_flags, disable_flag, |=, &=, ^=)."},
    {"unfreeze", kit::as_cfunction(py_unfreeze), FASTCALL, "unfreeze($self, /)\n--\n\nAllows changes in place."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"value", get_value, nullptr, "The flags, as an int.", nullptr},
    {"frozen", get_frozen, nullptr, "Whether changes in place are refused; every new instance starts frozen.", nullptr},
    {"name", get_name, nullptr, "The names of the set flags joined by \"|\"; \"None\" when no flag is set.", nullptr},
    {"flags", get_flags_attr, nullptr,
     "The class constants (FilterMode.AUTO, ...) of the set flags, in bit order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(fm_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(fm_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(fm_repr)},
    {Py_tp_richcompare, reinterpret_cast<void *>(fm_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {Py_nb_int, reinterpret_cast<void *>(fm_int)},
    {Py_nb_or, reinterpret_cast<void *>(fm_binary<set_op::OR>)},
    {Py_nb_and, reinterpret_cast<void *>(fm_binary<set_op::AND>)},
    {Py_nb_xor, reinterpret_cast<void *>(fm_binary<set_op::XOR>)},
    {Py_nb_inplace_or, reinterpret_cast<void *>(fm_inplace<set_op::OR>)},
    {Py_nb_inplace_and, reinterpret_cast<void *>(fm_inplace<set_op::AND>)},
    {Py_nb_inplace_xor, reinterpret_cast<void *>(fm_inplace<set_op::XOR>)},
    {Py_nb_invert, reinterpret_cast<void *>(fm_invert)},
    {Py_sq_contains, reinterpret_cast<void *>(fm_contains)},
    {Py_tp_doc, const_cast<char *>("FilterMode(value)\n--\n\nA set of flags naming the records that a "
                                   "consumer drops (internal records, cancels, auctions, breaks, orders, "
                                   "trades, ticks), with set operators and a per-record test. New "
                                   "instances are frozen: unfreeze() allows changes in place.")},
    {0, nullptr},
};

// Immutable: `flags` hands out the class constants by name, so Python must not rebind them (subclasses stay
// mutable; the constants are set through the class dictionary at start-up).
PyType_Spec SPEC{"tramsel.base.c_feedcore.c_feedcore.FilterMode", sizeof(filter_mode), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, SLOTS};

}  // namespace

int ready_filter_mode(PyObject *module) {
    PyTypeObject *type = kit::ready_type(module, &SPEC);
    if (!type) return -1;
    FILTER_MODE_TYPE = type;  // kept for the life of the process, like the module
    if (kit::set_vtable(type, &VTABLE) < 0) return -1;
    return kit::refuse_pickling(type);
}

int filter_mode_code(PyObject *) {
    PyObject *dict = FILTER_MODE_TYPE->tp_dict;
    for (named_flag &f : FLAGS) {
        PyObject *name = f.name.get();
        kit::ref constant = kit::ref::steal(make(FILTER_MODE_TYPE, f.bit));
        if (!name || !constant || PyDict_SetItem(dict, name, constant.get()) < 0) return -1;
    }
    PyType_Modified(FILTER_MODE_TYPE);
    return 0;
}

}  // namespace feedcore
