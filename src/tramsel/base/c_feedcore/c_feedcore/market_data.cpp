// Record creation and decoding, the from-header registry and the MarketData base class of every record class.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "feedcore_module.h"

#include <structmember.h>

namespace feedcore {

namespace {

// ---- interning and record lifetime ----

// The ticker interned last and the pool it belongs to. A feed's records mostly repeat the ticker of the one
// before, and comparing with it costs less than hashing and probing the pool's table. A pool's strings live
// as long as the process and never move, and a pool that is replaced (a forked child's) lies elsewhere, so
// what is remembered never goes stale; it is never read through the table, so no pool lock guards it.
// Guarded by the interpreter lock, which every caller holds.
struct {
    const istr_map *map;
    const char *text;
    size_t len;
} LAST_TICKER;

// Interns a ticker (`len` bytes, NUL-terminated after them; 0: up to the NUL) into the pool that the default
// allocator calls for: the shared-memory pool when records go to shared memory, else the heap pool.
// `always_lock` takes the pool's lock whatever the allocator says.
const char *intern_ticker(const char *text, size_t len, bool always_lock) {
    allocator_protocol *allocator = *bindings::MD_DEFAULT_ALLOCATOR;
    istr_map *map = allocator->with_shm ? *bindings::C_POOL : *bindings::C_INTRA_POOL;
    if (!len) len = std::strlen(text);
    if (map && map == LAST_TICKER.map && len == LAST_TICKER.len && std::memcmp(text, LAST_TICKER.text, len) == 0)
        return LAST_TICKER.text;
    const bool lock = map && (always_lock || allocator->with_lock);
    if (lock) cs_enter(&map->lock);
    const char *interned = c_istr_intern(map, text, len);
    if (lock) cs_leave(&map->lock);
    if (interned) LAST_TICKER = {map, interned, len};
    return interned;
}

// Frees a record that no object took, with a tick's books: every owned tick record (decoded or copied) comes
// with books of its own.
void free_unclaimed(md_variant *record) {
    if (!record) return;
    if (record->meta.dtype == DTYPE_TICK) {
        c_ap_free(record->tick.bid_book);
        c_ap_free(record->tick.ask_book);
    }
    c_ap_free(record);
}

// Replaces the book pointers of a raw copy of a tick with copies of those books. Returns 0, or -1 with
// MemoryError set and the copy (with any book copied so far) freed.
int copy_tick_books(md_variant *copy) {
    if (copy->meta.dtype != DTYPE_TICK) return 0;
    md_orderbook **books[] = {&copy->tick.bid_book, &copy->tick.ask_book};
    for (md_orderbook **book : books) {
        if (!*book) continue;
        *book = c_book_copy(*book, *bindings::MD_DEFAULT_ALLOCATOR);
        if (*book) continue;
        if (book == books[1]) c_ap_free(copy->tick.bid_book);
        c_ap_free(copy);
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for a copy of an OrderBook");
        return -1;
    }
    return 0;
}

// Tickers are C strings: a NUL inside one would silently cut it. Returns 0, or -1 with ValueError.
int refuse_embedded_nul(PyObject *value, const char *text, Py_ssize_t len) {
    if (KIT_LIKELY(std::strlen(text) == static_cast<size_t>(len))) return 0;
    PyErr_Format(PyExc_ValueError, "ticker %R contains a NUL character", value);
    return -1;
}

KIT_NOINLINE void raise_unknown_dtype(int32_t dtype) {
    PyErr_Format(PyExc_ValueError, "Unknown data type %d", static_cast<int>(dtype));
}

// The record of `self`, or NULL with RuntimeError for an object that wraps none.
md_variant *record_of(market_data *self) {
    if (KIT_LIKELY(self->header != nullptr)) return self->header;
    PyErr_Format(PyExc_RuntimeError, "%.200s object has no record", Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---- method table ----

// Which module fills each registry slot, for the error raised while it is still empty.
const char *slot_owner(int32_t dtype) {
    switch (dtype) {
        case DTYPE_INTERNAL: return "tramsel.base.c_feedcore.c_auxrec";
        case DTYPE_TRANSACTION:
        case DTYPE_ORDER: return "tramsel.base.c_feedcore.c_trades";
        case DTYPE_TICK_LITE:
        case DTYPE_TICK: return "tramsel.base.c_feedcore.c_quote";
        case DTYPE_BAR: return "tramsel.base.c_feedcore.c_bars";
        default: return "tramsel.base.c_feedcore.c_tradekit";
    }
}

PyObject *c_from_header(md_variant *record, owner_option *opt) {
    const int owner = kit::given(opt, 0) ? opt->a0 : 0;
    const int32_t dtype = record->meta.dtype;
    c_from_header_func slot;
    switch (dtype) {
        case DTYPE_INTERNAL: slot = internal_from_header; break;
        case DTYPE_TRANSACTION: slot = transaction_from_header; break;
        case DTYPE_ORDER: slot = order_from_header; break;
        case DTYPE_TICK_LITE: slot = tick_lite_from_header; break;
        case DTYPE_TICK: slot = tick_from_header; break;
        case DTYPE_BAR: slot = bar_from_header; break;
        case DTYPE_REPORT: slot = report_from_header; break;
        case DTYPE_INSTRUCTION: slot = instruction_from_header; break;
        default: PyErr_SetNone(PyExc_NotImplementedError); return nullptr;
    }
    if (KIT_UNLIKELY(!slot)) {
        PyErr_Format(PyExc_RuntimeError, "No class is registered for %s records (data type %d); import %s first",
                     c_md_dtype_name(static_cast<uint32_t>(dtype)), static_cast<int>(dtype), slot_owner(dtype));
        return nullptr;
    }
    return slot(record, owner);
}

size_t c_get_size(market_data *self) {
    md_variant *record = record_of(self);
    if (!record) return 0;
    size_t size = c_md_dtype_size(static_cast<uint32_t>(record->meta.dtype));
    if (!size) raise_unknown_dtype(record->meta.dtype);
    return size;
}

PyObject *c_dtype_name(market_data *self) {
    md_variant *record = record_of(self);
    if (!record) return nullptr;
    const char *name = c_md_dtype_name(static_cast<uint32_t>(record->meta.dtype));
    if (!name) {
        raise_unknown_dtype(record->meta.dtype);
        return nullptr;
    }
    return PyUnicode_FromString(name);
}

size_t c_serialize(market_data *self, char *out) { return c_md_serialize(self->header, out); }

md_variant *c_from_bytes(PyObject *data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return nullptr;
    }
    // The reader follows the lengths the data declares; refuse bytes that do not hold all of them.
    size_t declared = 0;
    const Py_ssize_t given = PyBytes_GET_SIZE(data);
    switch (c_md_serialized_length(PyBytes_AS_STRING(data), static_cast<size_t>(given), &declared)) {
        case MD_SERIAL_TRUNCATED:
            PyErr_Format(PyExc_ValueError,
                         "Market data bytes are truncated: the data declares %zu bytes but %zd were given", declared,
                         given);
            return nullptr;
        case MD_SERIAL_BAD_TICKER:
            PyErr_SetString(PyExc_ValueError,
                            "Market data bytes are corrupt: the ticker is not NUL-terminated or holds a NUL");
            return nullptr;
        default: break;  // an unknown type byte is refused by the decoder itself
    }
    return const_cast<md_variant *>(c_deserialize_buffer(PyBytes_AS_STRING(data)));
}

market_data_vtable MARKET_DATA_VTABLE{c_from_header, c_get_size, c_dtype_name, c_serialize, c_from_bytes};

// The result of a wrapper must be None or a MarketData; returns `result` or NULL (result released).
PyObject *checked_wrapper(PyObject *result) {
    if (!result || result == Py_None || PyObject_TypeCheck(result, MARKET_DATA_TYPE)) return result;
    PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(result)->tp_name, "MarketData");
    Py_DECREF(result);
    return nullptr;
}

// Wraps a record that the caller owns; the record (and a decoded tick's books) is freed when wrapping fails.
PyObject *wrap_owned(md_variant *record) {
    owner_option owner{1, 1};
    PyObject *result = c_from_header(record, &owner);
    if (!result) {
        free_unclaimed(record);
        return nullptr;
    }
    return checked_wrapper(result);
}

// ---- Python methods ----

// The instance dictionary of `self`, made now when it has none yet, as attribute access would make it. New
// reference; NULL with an error set. After the collector has cleared the object it is None.
PyObject *instance_dict(PyObject *self) { return PyObject_GenericGetDict(self, nullptr); }

kit::name NAME_TO_BYTES{"to_bytes"};
kit::name NAME_DICT{"__dict__"};
kit::name NAME_TICKER{"ticker"};
kit::name NAME_DATATYPE{"DataType"};
kit::name NAME_FROM_BYTES{"from_bytes"};

PyObject *md_reduce(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("__reduce__", nargs, kwnames) < 0) return nullptr;
    kit::ref from_bytes = kit::ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(MARKET_DATA_TYPE),
                                                           NAME_FROM_BYTES.get()));
    if (!from_bytes) return nullptr;
    kit::ref data = kit::ref::steal(PyObject_CallMethodNoArgs(self, NAME_TO_BYTES.get()));
    if (!data) return nullptr;
    kit::ref dict = kit::ref::steal(PyObject_GetAttr(self, NAME_DICT.get()));
    if (!dict) return nullptr;
    return Py_BuildValue("(O(O)O)", from_bytes.get(), data.get(), dict.get());
}

kit::signature setstate_sig{"__setstate__", kit::param{"state", false, true}};

PyObject *md_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *state;
    if (kit::parse(setstate_sig, args, nargs, kwnames, &state) < 0) return nullptr;
    int truth = PyObject_IsTrue(state);
    if (truth < 0) return nullptr;
    if (truth) {
        kit::ref dict = kit::ref::steal(instance_dict(self));
        if (!dict || PyDict_Update(dict.get(), state) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *md_copy(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("__copy__", nargs, kwnames) < 0) return nullptr;
    auto *md = reinterpret_cast<market_data *>(self);
    md_variant *record = record_of(md);
    if (!record) return nullptr;
    const size_t size = c_md_dtype_size(static_cast<uint32_t>(record->meta.dtype));
    if (!size) {
        raise_unknown_dtype(record->meta.dtype);
        return nullptr;
    }
    auto *copy = static_cast<md_variant *>(c_ap_request(size, *bindings::MD_DEFAULT_ALLOCATOR));
    if (!copy) {
        PyErr_Format(PyExc_MemoryError, "Failed to allocate memory for a copy of %s",
                     c_md_dtype_name(static_cast<uint32_t>(record->meta.dtype)));
        return nullptr;
    }
    std::memcpy(copy, record, size);  // the type code comes with the bytes
    // An owning wrapper of a tick owns its books as well, so the copy gets books of its own: sharing the
    // original's would free them twice.
    if (copy_tick_books(copy) < 0) return nullptr;
    owner_option owner{1, 1};
    PyObject *made = MARKET_DATA_VTABLE.c_from_header(copy, &owner);
    if (!made) {
        free_unclaimed(copy);
        return nullptr;
    }
    kit::ref result = kit::ref::steal(checked_wrapper(made));
    if (!result || result.get() == Py_None) return result.release();
    // An original whose dictionary was never made, or is empty, has nothing to hand on; the copy's own is
    // then left to be made on first use as well.
    // Held: making the copy's dictionary can run a collection, whose finalizers may give the original another.
    kit::ref entries = kit::ref::borrow(md->dict);
    if (entries && !(PyDict_CheckExact(entries.get()) && PyDict_GET_SIZE(entries.get()) == 0)) {
        kit::ref target = kit::ref::steal(instance_dict(result.get()));
        if (!target || PyDict_Update(target.get(), entries.get()) < 0) return nullptr;
    }
    return result.release();
}

kit::signature buffer_size_sig{"buffer_size", kit::param{"dtype", false, true}};

PyObject *md_buffer_size(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(buffer_size_sig, args, nargs, kwnames, &arg) < 0) return nullptr;
    int32_t dtype;
    if (kit::as_integer(arg, &dtype, "md_data_type") < 0) return nullptr;
    size_t size = c_md_dtype_size(static_cast<uint32_t>(dtype));
    if (!size) {
        raise_unknown_dtype(dtype);
        return nullptr;
    }
    return PyLong_FromSize_t(size);
}

PyObject *md_to_bytes(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("to_bytes", nargs, kwnames) < 0) return nullptr;
    auto *md = reinterpret_cast<market_data *>(self);
    if (!md->header) return PyBytes_FromStringAndSize(nullptr, 0);
    // The reader refuses a record without a ticker (an empty one reads back as none): writing it would
    // produce bytes, and pickles, that can never be read back.
    const char *ticker = md->header->meta.ticker;
    if (!ticker || !*ticker) {
        kit::ref name = kit::ref::steal(PyType_GetName(Py_TYPE(self)));
        if (name) PyErr_Format(PyExc_ValueError, "%U without a ticker cannot be written as bytes", name.get());
        return nullptr;
    }
    const size_t length = c_md_serialize_size(md->header);
    if (length > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (!out) return nullptr;
    c_md_serialize(md->header, PyBytes_AS_STRING(out));
    return out;
}

kit::signature from_bytes_sig{"from_bytes", kit::param{"data", false, true}};

PyObject *md_from_bytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *data;
    if (kit::parse(from_bytes_sig, args, nargs, kwnames, &data) < 0) return nullptr;
    if (kit::check_arg_type(data, &PyBytes_Type, "data", true, true) < 0) return nullptr;
    md_variant *record = MARKET_DATA_VTABLE.c_from_bytes(data);
    if (!record) return nullptr;
    return wrap_owned(record);
}

kit::signature from_ptr_sig{"from_ptr", kit::param{"addr", false, true}};

PyObject *md_from_ptr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(from_ptr_sig, args, nargs, kwnames, &arg) < 0) return nullptr;
    size_t addr;
    if (kit::as_integer(arg, &addr, "size_t") < 0) return nullptr;
    if (!addr) {
        PyErr_SetString(PyExc_ValueError, "from_ptr() needs the address of a live record, got 0");
        return nullptr;
    }
    return checked_wrapper(c_from_header(reinterpret_cast<md_variant *>(addr), nullptr));
}


PyObject *md_init_subclass(PyObject *cls, PyObject *args, PyObject *kwargs);

PyMethodDef market_data_methods[] = {
    {"__reduce__", kit::as_cfunction(md_reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", kit::as_cfunction(md_setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__copy__", kit::as_cfunction(md_copy), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"buffer_size", kit::as_cfunction(md_buffer_size), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "buffer_size(dtype)\n--\n\nSize in bytes of a record of the given data type."},
    {"to_bytes", kit::as_cfunction(md_to_bytes), METH_FASTCALL | METH_KEYWORDS, "to_bytes($self, /)\n--\n\nThe record in the byte format."},
    {"from_bytes", kit::as_cfunction(md_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($cls, data)\n--\n\nRebuild a record object from its byte form; the registry picks the class."},
    {"from_ptr", kit::as_cfunction(md_from_ptr), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_ptr(addr)\n--\n\nWrap the live record at an address without taking ownership."},
    {"__init_subclass__", kit::as_cfunction(md_init_subclass), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "Refuses a class that derives from record classes of two kinds, then passes the call on."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- properties ----

PyObject *get_ticker(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    if (!record->meta.ticker) Py_RETURN_NONE;
    return PyUnicode_FromString(record->meta.ticker);
}

int set_ticker(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    if (kit::check_arg_type(value, &PyUnicode_Type, "value", true, true) < 0) return -1;
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return -1;
    if (value == Py_None) {
        record->meta.ticker = nullptr;
        return 0;
    }
    Py_ssize_t len;
    const char *text = PyUnicode_AsUTF8AndSize(value, &len);
    if (!text || refuse_embedded_nul(value, text, len) < 0) return -1;
    // A failed interning leaves the record without a ticker rather than raising.
    record->meta.ticker = intern_ticker(text, static_cast<size_t>(len), true);
    return 0;
}

PyObject *get_timestamp(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    return record ? PyFloat_FromDouble(record->meta.timestamp) : nullptr;
}

PyObject *get_session_time(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    return tradehours::SESSION_TIME_VTABLE->c_from_block(&record->meta.session_datetime, nullptr);
}

PyObject *get_session_date(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    auto *date = reinterpret_cast<const tradehours::session_date_t *>(&record->meta.session_datetime.year);
    return tradehours::SESSION_DATE_VTABLE->c_from_date(date, nullptr);
}

PyObject *get_session_datetime(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    tradehours::session_options opt{1, 0};
    return tradehours::SESSION_DATETIME_VTABLE->c_from_block(&record->meta.session_datetime, &opt);
}

PyObject *get_dtype(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    PyObject *module = kit::current_module();
    kit::ref enum_type = kit::ref::steal(PyObject_GetAttr(module, NAME_DATATYPE.get()));
    if (!enum_type) return nullptr;
    kit::ref code = kit::ref::steal(PyLong_FromLong(record->meta.dtype));
    if (!code) return nullptr;
    return PyObject_CallOneArg(enum_type.get(), code.get());
}

PyObject *get_topic(PyObject *self, void *) {
    kit::ref ticker = kit::ref::steal(PyObject_GetAttr(self, NAME_TICKER.get()));
    if (!ticker) return nullptr;
    kit::ref text = PyUnicode_Check(ticker.get()) ? std::move(ticker)
                                                  : kit::ref::steal(PyObject_Format(ticker.get(), nullptr));
    if (!text) return nullptr;
    kit::ref name = kit::ref::steal(c_dtype_name(reinterpret_cast<market_data *>(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("%U.%U", text.get(), name.get());
}

PyObject *get_market_time(PyObject *self, void *) {
    md_variant *record = record_of(reinterpret_cast<market_data *>(self));
    if (!record) return nullptr;
    const session_datetime_t &block = record->meta.session_datetime;
    const int32_t ns = block.nanosecond;
    const int32_t micro = ns >= 0 ? ns / 1000 : -((-static_cast<int64_t>(ns) + 999) / 1000);
    PyObject *tz = (*tradehours::PROFILE)->time_zone;
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(tradehours::DATETIME_TYPE), "iiiiiiiO", block.year,
                                 block.month, block.day, block.hour, block.minute, block.second, micro, tz);
}

PyObject *get_price(PyObject *self, void *) {
    return PyFloat_FromDouble(c_md_get_price(reinterpret_cast<market_data *>(self)->header));
}

PyObject *get_address(PyObject *self, void *) {
    md_variant *record = reinterpret_cast<market_data *>(self)->header;
    if (!record) Py_RETURN_NONE;
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(record));
    return PyUnicode_FromString(text);
}

PyObject *get_data_addr(PyObject *self, void *) {
    return PyLong_FromSize_t(reinterpret_cast<market_data *>(self)->data_addr);
}

PyObject *get_owner(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<market_data *>(self)->owner); }

// ---- class switches ----
//
// Record classes of several kinds add nothing to MarketData's layout, so Python on its own would let an object
// switch between them, and the new class's accessors would then read the record as one of their own kind: past
// the end of a smaller record, or fields that are not there. A switch is therefore allowed only where the code
// that reads the record stays the same: between a record class and the classes derived from it by class
// statements. Accessors need no check of their own and keep their speed.

setter OBJECT_SET_CLASS;  // object's own __class__ setter, which does the rest

// Whether a class statement made `type`. Its class belongs to no module (the interpreter's class creation never
// gives it one, and nothing written in Python can), while every record class is made with its module.
bool made_by_statement(PyTypeObject *type) {
    return type->tp_base && (type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           !reinterpret_cast<PyHeapTypeObject *>(type)->ht_module;
}

// The class whose code reads the records of `type`'s objects: `type` itself, or its nearest base that a module
// made.
PyTypeObject *reading_class(PyTypeObject *type) {
    while (made_by_statement(type)) type = type->tp_base;
    return type;
}

// MarketData and the record classes: the classes a module made on MarketData's line.
bool is_record_class(PyTypeObject *type) {
    return !made_by_statement(type) && PyType_IsSubtype(type, MARKET_DATA_TYPE);
}

// The first record class in `to`'s method order that is neither `reader` nor one of its bases, or NULL. A class
// statement may name several record classes as bases when their layouts agree; its objects then take accessors
// from each of them, so judging `to` by its first base alone would let another kind's accessors read the record.
PyTypeObject *foreign_reader(PyTypeObject *to, PyTypeObject *reader) {
    PyObject *mro = to->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return to;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (is_record_class(base) && !PyType_IsSubtype(reader, base)) return base;
    }
    return nullptr;
}

bool reads_only_as(PyTypeObject *to, PyTypeObject *reader) { return !foreign_reader(to, reader); }

// Raises TypeError and returns -1 when `type`'s method order holds two record classes neither of which derives
// from the other: its objects would read one kind's record with the other kind's accessors. Record classes
// derive from one another in single lines, so the first one in the method order must be the most derived and
// every other one of its bases. Returns 0 otherwise.
int refuse_mixed_kinds(PyTypeObject *type, const char *what) {
    PyObject *mro = type->tp_mro;
    const Py_ssize_t n = mro && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto *first = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!is_record_class(first)) continue;
        PyTypeObject *other = foreign_reader(type, first);
        if (!other) return 0;
        PyErr_Format(PyExc_TypeError,
                     "%s '%.200s': it derives from record classes of two kinds, '%.200s' and '%.200s'; "
                     "a class may derive from one record class and that class's bases only",
                     what, type->tp_name, first->tp_name, other->tp_name);
        return -1;
    }
    return 0;
}

// Whether each class in `type`'s method order is either one of the reading class's own method order, met in
// that order, or no record class at all (a class statement's class, a mixin): its objects then read their
// records with the reading class's accessors and its bases' only. A quick test for the usual class.
bool plain_line(PyTypeObject *type) {
    PyTypeObject *reader = reading_class(type);
    PyObject *mro = type->tp_mro, *own = reader->tp_mro;
    if (!mro || !own || !PyTuple_Check(mro) || !PyTuple_Check(own)) return false;
    const Py_ssize_t tail = PyTuple_GET_SIZE(own);
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (j < tail && PyTuple_GET_ITEM(own, j) == reinterpret_cast<PyObject *>(base))
            ++j;
        else if (!made_by_statement(base) && PyType_IsSubtype(base, MARKET_DATA_TYPE))
            return false;
    }
    return true;
}

// Allocation's check of a class that a class statement made, which may have escaped the check of its creation
// (below), kept out of the way of the record classes' own allocation. Returns 0, or -1 with TypeError set.
[[gnu::noinline]] int refuse_statement_class(PyTypeObject *type) {
    return plain_line(type) ? 0 : refuse_mixed_kinds(type, "cannot create instances of");
}

// Python calls this as it makes a class derived from MarketData, so a class that mixes record kinds is refused
// then; the call goes on to whatever comes after MarketData in the class's method order. A mixin ahead of
// MarketData that does not pass the call on skips the check: allocation checks again for such classes.
PyObject *md_init_subclass(PyObject *cls, PyObject *args, PyObject *kwargs) {
    if (refuse_mixed_kinds(reinterpret_cast<PyTypeObject *>(cls), "cannot create class") < 0) return nullptr;
    kit::ref next = kit::ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                                 MARKET_DATA_TYPE, cls, nullptr));
    if (next) next = kit::ref::steal(PyObject_GetAttrString(next.get(), "__init_subclass__"));
    return next ? PyObject_Call(next.get(), args, kwargs) : nullptr;
}

PyObject *get_class(PyObject *self, void *) { return Py_NewRef(Py_TYPE(self)); }

int set_class(PyObject *self, PyObject *value, void *closure) {
    if (value && PyType_Check(value)) {
        auto *to = reinterpret_cast<PyTypeObject *>(value);
        PyTypeObject *reader = reading_class(Py_TYPE(self));
        if (PyType_IsSubtype(to, MARKET_DATA_TYPE) && (reading_class(to) != reader || !reads_only_as(to, reader))) {
            PyErr_Format(PyExc_TypeError,
                         "__class__ assignment: '%.200s' reads records of another kind than '%.200s'; only a class "
                         "derived from the object's own record class can take its place",
                         to->tp_name, Py_TYPE(self)->tp_name);
            return -1;
        }
    }
    return OBJECT_SET_CLASS(self, value, closure);  // the layout checks, and the errors for other values
}

// Finds object's __class__ setter. Returns 0, or -1 with an error set.
int capture_class_descriptor() {
    for (PyGetSetDef *def = PyBaseObject_Type.tp_getset; def && def->name; ++def)
        if (std::strcmp(def->name, "__class__") == 0) OBJECT_SET_CLASS = def->set;
    if (OBJECT_SET_CLASS) return 0;
    PyErr_SetString(PyExc_SystemError, "object has no __class__ descriptor");
    return -1;
}

PyGetSetDef market_data_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, set_class,
     "The object's class. It can be switched only to a class that reads the same kind of record: the record "
     "class itself or one derived from it.", nullptr},
    {"ticker", get_ticker, set_ticker,
     "The record's ticker, None when it has none. Settable with a str (interned into the process's string "
     "pool) or None.", nullptr},
    {"timestamp", get_timestamp, nullptr,
     "The record's time in unix seconds (seconds since 1970-01-01 UTC), as a float.", nullptr},
    {"session_time", get_session_time, nullptr,
     "The session time of the record's timestamp, as the trading-hours profile stamped it (a SessionTime).", nullptr},
    {"session_date", get_session_date, nullptr, "The session date of the record's timestamp (a SessionDate).", nullptr},
    {"session_datetime", get_session_datetime, nullptr,
     "The session date and time of the record's timestamp (a SessionDateTime).", nullptr},
    {"dtype", get_dtype, nullptr, "The record's type code, as a DataType.", nullptr},
    {"topic", get_topic, nullptr,
     "The ticker and the name of the record's class, joined by a dot: \"600010.SH.TickData\".", nullptr},
    {"market_time", get_market_time, nullptr,
     "The record's time as an aware datetime in the time zone of the current trading-hours profile.", nullptr},
    {"market_price", get_price, nullptr,
     "The record's price: the last price of ticks and bars, the price of trades, orders, reports and "
     "instructions; 0.0 for records without one.", nullptr},
    {"price", get_price, nullptr, "The same as market_price.", nullptr},
    {"address", get_address, nullptr,
     "The record's address as hexadecimal text (\"0x7f...\"); None for an object without a record.", nullptr},
    {"data_addr", get_data_addr, nullptr,
     "The record's address when its class's constructor made the object; 0 for objects made from bytes, "
     "copies and wrappers.", nullptr},
    {"owner", get_owner, nullptr, "Whether the object frees its record when it is destroyed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef market_data_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(market_data, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- object lifecycle ----

// Allocation stores the table; MarketData itself has no constructor body and ignores its arguments. Record
// classes call this first and then store their own table. The instance dictionary is made on first use
// (attribute access through the dictionary offset, or instance_dict): most records never hold an attribute
// of their own, and an empty dictionary made and freed with each of them is a good part of their cost.
PyObject *md_new(PyTypeObject *type, PyObject *, PyObject *) {
    if (KIT_UNLIKELY(made_by_statement(type)) && refuse_statement_class(type) < 0) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<market_data *>(self)->vtab = &MARKET_DATA_VTABLE;
    return self;
}

int md_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<market_data *>(self)->dict);
    return 0;
}

int md_clear(PyObject *self) {
    Py_XSETREF(reinterpret_cast<market_data *>(self)->dict, Py_NewRef(Py_None));
    return 0;
}

void md_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto *md = reinterpret_cast<market_data *>(self);
    if (md->owner && md->header) {
        kit::saved_error pending;
        c_ap_free(md->header);
        md->header = nullptr;
    }
    // Only the reference goes: a dictionary that nobody else holds is emptied by its own end, and one that
    // somebody kept (`vars(record)`, a monitor keeping its values) is theirs now. Cycles through it are the
    // collector's, which reaches it through traverse and clear.
    Py_CLEAR(md->dict);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot market_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(md_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(md_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(md_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(md_clear)},
    {Py_tp_methods, market_data_methods},
    {Py_tp_getset, market_data_getset},
    {Py_tp_members, market_data_members},
    {Py_tp_doc, const_cast<char *>("Base class of every market data record: a thin wrapper around one flat record.")},
    {0, nullptr},
};

PyType_Spec market_data_spec{"tramsel.base.c_feedcore.c_feedcore.MarketData", sizeof(market_data), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, market_data_slots};

}  // namespace

md_variant *c_init_buffer(md_data_type dtype, const char *ticker, double timestamp) {
    const size_t size = c_md_dtype_size(static_cast<uint32_t>(dtype));
    if (!size) {
        raise_unknown_dtype(dtype);
        return nullptr;
    }
    auto *record = static_cast<md_variant *>(c_ap_request(size, *bindings::MD_DEFAULT_ALLOCATOR));
    if (!record) {
        PyErr_Format(PyExc_MemoryError, "Failed to allocate shared memory for %s",
                     c_md_dtype_name(static_cast<uint32_t>(dtype)));
        return nullptr;
    }
    record->meta.dtype = dtype;
    record->meta.ticker = intern_ticker(ticker, 0, false);
    if (!record->meta.ticker) {
        c_ap_free(record);
        PyErr_SetString(PyExc_MemoryError, "Failed to intern ticker string");
        return nullptr;
    }
    record->meta.timestamp = timestamp;
    unix_to_datetime(timestamp, &record->meta.session_datetime);
    if (PyErr_Occurred()) {
        c_ap_free(record);
        return nullptr;
    }
    record->meta.session_datetime.date_flag = 1;
    return record;
}

const md_variant *c_deserialize_buffer(const char *data) {
    uint64_t refused = 0;
    md_variant *record = c_md_deserialize(data, *bindings::MD_DEFAULT_ALLOCATOR, &refused);
    if (!record && refused) {
        PyErr_Format(PyExc_ValueError,
                     "Market data bytes declare an order book of capacity %llu; at most %llu levels are accepted",
                     static_cast<unsigned long long>(refused), static_cast<unsigned long long>(MD_BOOK_CAPACITY_MAX));
        return nullptr;
    }
    if (!record) {
        PyErr_SetString(PyExc_MemoryError, "Failed to deserialize market data from bytes");
        return nullptr;
    }
    if (!record->meta.ticker) {
        free_unclaimed(record);
        PyErr_SetString(PyExc_ValueError, "Deserialized market data has null ticker string");
        return nullptr;
    }
    // The decoded ticker still points into `data`, `n` bytes long as declared there; a NUL among them would
    // silently cut it.
    uint32_t n;
    std::memcpy(&n, data + MD_SERIAL_TICKER_LEN_OFFSET, sizeof n);
    if (std::memchr(record->meta.ticker, 0, n) != nullptr || record->meta.ticker[n] != 0) {
        free_unclaimed(record);
        PyErr_SetString(PyExc_ValueError,
                        "Market data bytes are corrupt: the ticker is not NUL-terminated or holds a NUL");
        return nullptr;
    }
    record->meta.ticker = intern_ticker(record->meta.ticker, n, false);
    if (!record->meta.ticker) {
        free_unclaimed(record);
        PyErr_SetString(PyExc_MemoryError, "Failed to intern ticker string");
        return nullptr;
    }
    return record;
}

int ready_market_data(PyObject *module) {
    if (capture_class_descriptor() < 0) return -1;
    MARKET_DATA_TYPE = kit::ready_type(module, &market_data_spec);
    if (!MARKET_DATA_TYPE) return -1;
    return kit::set_vtable(MARKET_DATA_TYPE, &MARKET_DATA_VTABLE);
}

}  // namespace feedcore
