// What every record module shares: binding the market data core (its base class, record creation and the
// registry slots), wrapping a record without running a constructor, and the common constructor steps.
#pragma once

#include <cassert>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "interfaces/bindings.h"
#include "interfaces/feedcore.h"
#include "interfaces/tradehours.h"

namespace record_class {

using feedcore::market_data;
using feedcore::market_data_vtable;

// Bound from the market data core; one copy per extension module.
inline PyTypeObject *MARKET_DATA_TYPE;
inline market_data_vtable *MARKET_DATA_VTABLE;
inline md_variant *(*c_init_buffer)(md_data_type, const char *, double);
inline size_t *MD_CFG_BOOK_SIZE;
inline feedcore::c_from_header_func *bar_from_header;
inline feedcore::c_from_header_func *instruction_from_header;
inline feedcore::c_from_header_func *internal_from_header;
inline feedcore::c_from_header_func *order_from_header;
inline feedcore::c_from_header_func *report_from_header;
inline feedcore::c_from_header_func *tick_from_header;
inline feedcore::c_from_header_func *tick_lite_from_header;
inline feedcore::c_from_header_func *transaction_from_header;

namespace detail {
inline void *unused;

// The argument tuple of an allocation without arguments (borrowed; kept for the life of the process).
inline PyObject *empty_args() {
    static PyObject *no_args = PyTuple_New(0);
    return no_args;
}
}  // namespace detail

// Record classes can be subclassed, and garbage collection comes with the base class (its instance
// dictionary). They stay mutable like MarketData: Python refuses an immutable class over a mutable base.
inline constexpr unsigned long CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// The base class of every record class, with its method table.
inline int market_data_class() {
    return kit::bind_classes({{feedcore::MODULE, "MarketData", feedcore::MARKET_DATA_SIZE, &MARKET_DATA_TYPE,
                               &MARKET_DATA_VTABLE}});
}

// The core's other classes, bound for their size check.
inline int core_classes() {
    return kit::bind_classes({
        {feedcore::MODULE, "BookConfigContext", feedcore::BOOK_CONFIG_CONTEXT_SIZE, nullptr, &detail::unused},
        {feedcore::MODULE, "FilterMode", feedcore::FILTER_MODE_SIZE, nullptr, &detail::unused},
    });
}

// The core's twelve C-level variables, in their published order.
inline int core_variables() {
    const char *slot_t = feedcore::from_header_func_t();
    const char *context_t = feedcore::book_config_context_t();
    const char *m = feedcore::MODULE;
    void *v = &detail::unused;
    return kit::bind_variables({
        {m, "bar_from_header", slot_t, &bar_from_header},
        {m, "instruction_from_header", slot_t, &instruction_from_header},
        {m, "internal_from_header", slot_t, &internal_from_header},
        {m, "order_from_header", slot_t, &order_from_header},
        {m, "report_from_header", slot_t, &report_from_header},
        {m, "tick_from_header", slot_t, &tick_from_header},
        {m, "tick_lite_from_header", slot_t, &tick_lite_from_header},
        {m, "transaction_from_header", slot_t, &transaction_from_header},
        {m, "MD_CFG_BOOK_SIZE", feedcore::BOOK_SIZE_T, &MD_CFG_BOOK_SIZE},
        {m, "MD_BOOK10", context_t, v},
        {m, "MD_BOOK20", context_t, v},
        {m, "MD_BOOK5", context_t, v},
    });
}

inline int init_buffer_function() {
    return kit::import_function(feedcore::MODULE, "c_init_buffer", &c_init_buffer, feedcore::INIT_BUFFER_SIG);
}

// What the record modules bind at start-up, in their order: the outside classes and the
// core's own, then the allocator, profile and core variables, then record creation.
// `with_md_allocator`: the module allocates records of its own (books) and also binds the package's
// allocator-protocol module, after the core's classes and after the core's variables.
inline int record_module_bindings(bool with_md_allocator = false) {
    if (bindings::builtin_type() < 0 || bindings::env_class() < 0 || bindings::allocator_classes() < 0 ||
        bindings::twoface_classes() < 0 || tradehours::datetime_classes() < 0 || tradehours::session_classes() < 0 ||
        core_classes() < 0 || (with_md_allocator && bindings::md_config_class() < 0))
        return -1;
    if (bindings::allocator_variables() < 0 || tradehours::profile_variables() < 0 || core_variables() < 0 ||
        (with_md_allocator && bindings::md_memproto_variables() < 0))
        return -1;
    return init_buffer_function();
}

// The last step of a record module's start-up: its from-header functions go into their registry slots
// (only now, so a start-up that failed earlier leaves them empty), then `__test__` becomes an empty dict.
struct slot_store {
    feedcore::c_from_header_func *slot;
    feedcore::c_from_header_func function;
};
inline int store_slots(PyObject *module, std::initializer_list<slot_store> stores) {
    for (const slot_store &store : stores) *store.slot = store.function;
    kit::ref test = kit::ref::steal(PyDict_New());
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

// Interns names that code running after start-up uses without a check.
inline int intern_names(std::initializer_list<kit::name *> names) {
    for (kit::name *name : names)
        if (!name->get()) return -1;
    return 0;
}

// Readies a record class derived from `base` (NULL: MarketData) and publishes its method table.
inline PyTypeObject *ready(PyObject *module, PyType_Spec *spec, void *vtable, PyTypeObject *base = nullptr) {
    kit::ref bases = kit::ref::steal(PyTuple_Pack(1, base ? base : MARKET_DATA_TYPE));
    if (!bases) return nullptr;
    PyTypeObject *type = kit::ready_type(module, spec, bases.get());
    if (type && kit::set_vtable(type, vtable) < 0) Py_CLEAR(type);
    return type;
}

// Allocation of a record class: MarketData's, then the class's own method table.
template <auto *Vtable>
PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = MARKET_DATA_TYPE->tp_new(type, args, kwargs);
    if (self) reinterpret_cast<market_data *>(self)->vtab = reinterpret_cast<market_data_vtable *>(Vtable);
    return self;
}

// A new object of `type` over `record` without running the constructor: data address 0, owner as given.
// NULL with an error set when the object cannot be made; the caller keeps the record then.
inline PyObject *wrap(PyTypeObject *type, md_variant *record, int owner) {
    PyObject *no_args = detail::empty_args();
    if (!no_args) return nullptr;
    PyObject *self = type->tp_new(type, no_args, nullptr);
    if (!self) return nullptr;
    auto *md = reinterpret_cast<market_data *>(self);
    md->header = record;
    md->owner = owner;
    return self;
}

// The record of `self`, or NULL with RuntimeError for an object that wraps none.
inline md_variant *record_of(PyObject *self) {
    md_variant *record = reinterpret_cast<market_data *>(self)->header;
    if (KIT_LIKELY(record != nullptr)) return record;
    PyErr_Format(PyExc_RuntimeError, "%.200s object has no record", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Whether `wrapper`, a borrowing wrapper made over `record` (NULL once it has let go of its record), is still
// as it was made and held by the caller alone, so that it may stand for a new one: one reference, that record,
// owner 0 and data address 0, an instance dictionary not made yet (records make it on first use) or nobody
// else's that never had an item (a dict that had items keeps a table of its own, one that held containers
// stays tracked by the collector), and the fields its class adds still zero.
inline bool reusable_wrapper(PyObject *wrapper, const md_variant *record) {
    auto *md = reinterpret_cast<market_data *>(wrapper);
    if (Py_REFCNT(wrapper) != 1 || md->header != record || md->owner || md->data_addr) return false;
    if (PyObject *dict = md->dict) {
        // The keys every new empty dict shares; a failure to find them (no memory) only means no reuse.
        static PyDictKeysObject *const empty_keys = [] {
            PyObject *empty = PyDict_New();
            PyDictKeysObject *keys = empty ? reinterpret_cast<PyDictObject *>(empty)->ma_keys : nullptr;
            if (!empty) PyErr_Clear();
            Py_XDECREF(empty);
            return keys;
        }();
        if (!PyDict_CheckExact(dict) || Py_REFCNT(dict) != 1 || !empty_keys ||
            reinterpret_cast<PyDictObject *>(dict)->ma_keys != empty_keys || PyObject_GC_IsTracked(dict))
            return false;
    }
    auto *extra = reinterpret_cast<void *const *>(reinterpret_cast<const char *>(wrapper) + sizeof(market_data));
    auto *end = reinterpret_cast<void *const *>(reinterpret_cast<const char *>(wrapper) + Py_TYPE(wrapper)->tp_basicsize);
    for (; extra < end; ++extra)
        if (*extra) return false;
    return true;
}

// Gives `wrapper`, which borrows `record`, a copy of the record's first `size` bytes that it owns from now on.
// Returns false when no memory was to be had: the wrapper then reads no record. Runs no Python code.
inline bool own_copy(PyObject *wrapper, const md_variant *record, size_t size) {
    auto *md = reinterpret_cast<market_data *>(wrapper);
    auto *copy = size ? static_cast<md_variant *>(c_ap_request(size, nullptr)) : nullptr;
    md->header = copy;
    if (!copy) return false;
    std::memcpy(copy, record, size);
    md->owner = 1;
    return true;
}

// ---- a wrapper lent out for one call ----
//
// The tick module defines the layouts that a lender of its wrappers reads; what is read of them here is pinned there
// against these.

// TickData: MarketData's fields, then the bid and ask OrderBook objects (or None) and the count of light views.
struct tick_layout {
    market_data md;
    PyObject *bid;
    PyObject *ask;
    Py_ssize_t views;
};
static_assert(offsetof(tick_layout, bid) == 56 && offsetof(tick_layout, ask) == 64 && sizeof(tick_layout) == 80);

// TickDataLite: MarketData's fields, then, for a light view made by TickData.lite(copy=False), the tick whose
// record the view reads and keeps alive (NULL otherwise).
struct lite_layout {
    market_data md;
    PyObject *tick;
};
static_assert(offsetof(lite_layout, tick) == 56 && sizeof(lite_layout) == 64);

// The tick that keeps the record of `obj` alive when `obj` is a light view of it (borrowed), else NULL. Whoever
// reads the record across Python code holds it: constructing the view again lets go of the tick, which may free
// the record.
inline PyObject *view_source(PyObject *obj) {
    const auto *md = reinterpret_cast<const market_data *>(obj);
    if (md->owner || !md->header || Py_TYPE(obj)->tp_basicsize != static_cast<Py_ssize_t>(sizeof(lite_layout)))
        return nullptr;
    PyObject *tick = reinterpret_cast<const lite_layout *>(obj)->tick;
    if (!tick || Py_TYPE(tick)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(tick_layout)) ||
        reinterpret_cast<const market_data *>(tick)->header != md->header)
        return nullptr;
    return tick;
}

// OrderBook: its book record, the owner flag, the level slots the memory under `header` holds, and its tie to a
// tick: `base`, with `of_tick` set, is the tick that holds the book, borrowed (the lending rule below).
struct book_layout {
    PyObject_HEAD
    void *vtab;
    md_orderbook *header;
    int32_t owner;
    uint64_t iter_index;
    PyObject *base;
    uint64_t slots;
    int32_t readonly;
    int32_t of_tick;
};
static_assert(offsetof(book_layout, header) == 24 && offsetof(book_layout, owner) == 32);
static_assert(offsetof(book_layout, base) == 48 && offsetof(book_layout, slots) == 56);
static_assert(offsetof(book_layout, readonly) == 64 && offsetof(book_layout, of_tick) == 68);
static_assert(sizeof(book_layout) == 72);

// The lending rule, for MarketData's `lent` and OrderBook's `base` and `of_tick` (whose declarations point here):
// - Tie. A borrowing tick wrapper (tick_from_header without ownership) ties the OrderBook objects it makes over its
//   record's books to itself (tie_book). A tied book is untied (untie_book, which clears `base` and `of_tick`
//   together) whenever it leaves its tick (a constructor call gives the side another book, from_buffer refills it,
//   the collector clears the tick) and as its tick goes: no tied book is released, and none of a lent tick is
//   exported (both asserted in debug builds, where a book's memory is released or exported).
// - Lend. A lender that hands a borrowing tick wrapper to user code for one call (the service's monitor manager)
//   holds the wrapper for the call and sets its `lent` flag (lend). Other kinds carry no books and no views: their
//   wrappers are never flagged, and only the end below concerns them. While a tick is lent, its record and books
//   are the caller's, and what could outlive the call gets a copy of its own when it is made:
//   - a light view (TickData.lite(copy=False)) is a light copy;
//   - a buffer export of a tied book (arrays, memoryviews) first gives the whole tick a copy of its own, record and
//     both books (own_lent_record), so that the tick, its books and whatever the export writes are one set of
//     values and no export reads the caller's memory;
//   - a book untied from a lent tick takes a copy of its own book.
// - End. Before the lender lets go (end_lending), a wrapper that may outlive the call (may_outlive) gets a copy of
//   its own (own_lent_record), and of one that may not, each tied book that may outlive it is untied, taking its
//   copy; the flag is cleared then. No copy waits for the wrapper to be freed, which the interpreter may put off
//   past the call (a subclass's instance freed deep in a chain of deallocations), so the caller's record is read by
//   nothing once the call is over. A copy that cannot be made leaves its object without a record (a wrapper's
//   reads raise, a book reads as uninitialised), and the lender raises MemoryError.
// A tick nobody kept costs the lender its flag, its reference count and a look at its two sides.

namespace detail {
inline md_orderbook **book_slot(md_variant *record, int side) {
    return side == 0 ? &record->tick.bid_book : &record->tick.ask_book;
}

inline PyObject *tick_side(PyObject *wrapper, int side) {
    auto *tick = reinterpret_cast<tick_layout *>(wrapper);
    return side == 0 ? tick->bid : tick->ask;
}

inline bool is_tick(PyObject *wrapper) {
    return Py_TYPE(wrapper)->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(tick_layout));
}

inline bool is_book(PyObject *obj) {
    return obj && Py_TYPE(obj)->tp_basicsize == static_cast<Py_ssize_t>(sizeof(book_layout));
}

// Gives a book object that still borrows the book it reads a copy of its own. False when no memory was to be had:
// the object is then left without a record, as nothing may read the borrowed one any more.
inline bool own_book(PyObject *obj) {
    auto *b = reinterpret_cast<book_layout *>(obj);
    if (b->owner || !b->header) return true;
    md_orderbook *copy = c_book_copy(b->header, nullptr);
    b->header = copy;
    b->owner = copy != nullptr;
    b->slots = copy ? copy->capacity : 0;
    return copy != nullptr;
}
}  // namespace detail

// Whether objects of `type` can come back to life as their last reference goes (a finalizer may store them).
inline bool has_finalizer(PyTypeObject *type) { return type->tp_finalize || type->tp_del; }

// Whether `obj`, of which its holder (the lender of a wrapper, the tick of a book) has one reference, may outlive
// that holder's hold: someone else holds it too, or its class has a finalizer.
inline bool may_outlive(PyObject *obj) { return Py_REFCNT(obj) > 1 || has_finalizer(Py_TYPE(obj)); }

// Whether `obj` (a MarketData) is lent out for a call.
inline bool tick_lent(PyObject *obj) { return reinterpret_cast<const market_data *>(obj)->lent != 0; }

// Whether `obj` is an OrderBook tied to `tick`.
inline bool book_of_tick(PyObject *obj, PyObject *tick) {
    if (!detail::is_book(obj)) return false;
    const auto *b = reinterpret_cast<const book_layout *>(obj);
    return b->of_tick && b->base == tick;
}

// Ties a book object just made over one of `tick`'s record's books (borrowed) to that tick.
inline void tie_book(PyObject *obj, PyObject *tick) {
    auto *b = reinterpret_cast<book_layout *>(obj);
    b->base = tick;
    b->of_tick = 1;
}

// Unties `obj` from `tick` (nothing when it is not tied to it), as it leaves the tick or the tick goes: a book of a
// lent tick takes a copy of its own book first, which it reads from now on. Returns 0, or -1 when that copy could
// not be made: the book is then left without a record. Sets no error and runs no Python code.
inline int untie_book(PyObject *obj, PyObject *tick) {
    if (!book_of_tick(obj, tick)) return 0;
    auto *b = reinterpret_cast<book_layout *>(obj);
    b->base = nullptr;
    b->of_tick = 0;
    return !tick_lent(tick) || detail::own_book(obj) ? 0 : -1;
}

// Gives a lent `wrapper` that borrows its record a copy of its own: the record and, for a tick, the book of each
// side tied to it, which is untied (a side not tied to it reads no book in the copy). Every part gets its copy or,
// when no memory was to be had for it, is left without a record; the record's copy then reads no book on that side.
// Does nothing for a wrapper that owns its record or has none. Returns 0, or -1 when a copy could not be made. Sets
// no error and runs no Python code.
inline int own_lent_record(PyObject *wrapper) {
    auto *md = reinterpret_cast<market_data *>(wrapper);
    md_variant *record = md->header;
    if (md->owner || !record) return 0;
    int rc = own_copy(wrapper, record, c_md_dtype_size(static_cast<uint32_t>(record->meta.dtype))) ? 0 : -1;
    if (record->meta.dtype != DTYPE_TICK || !detail::is_tick(wrapper)) return rc;
    assert(tick_lent(wrapper));  // so that each tied book takes its copy as it is untied
    for (int i = 0; i < 2; ++i) {
        PyObject *obj = detail::tick_side(wrapper, i);
        const bool tied = book_of_tick(obj, wrapper);
        if (tied && untie_book(obj, wrapper) < 0) rc = -1;
        if (md->header) *detail::book_slot(md->header, i) = tied ? reinterpret_cast<book_layout *>(obj)->header : nullptr;
    }
    return rc;
}

// Lends `wrapper`, a borrowing wrapper of `record` that the lender holds, to user code for one call.
inline void lend(PyObject *wrapper, const md_variant *record) {
    if (record->meta.dtype == DTYPE_TICK && detail::is_tick(wrapper)) reinterpret_cast<market_data *>(wrapper)->lent = 1;
}

namespace detail {
// The end of a tick's lending that nobody kept: its tied books that may outlive it are untied, taking their copies.
KIT_NOINLINE inline int untie_kept_books(PyObject *wrapper) {
    int rc = 0;
    for (int i = 0; i < 2; ++i) {
        PyObject *obj = tick_side(wrapper, i);
        if (book_of_tick(obj, wrapper) && may_outlive(obj) && untie_book(obj, wrapper) < 0) rc = -1;
    }
    return rc;
}
}  // namespace detail

// Ends one call's lending of `wrapper` (see lend) just before the lender lets go of it. Returns 0, or -1 when a copy
// could not be made. Sets no error and runs no Python code.
inline int end_lending(PyObject *wrapper) {
    auto *md = reinterpret_cast<market_data *>(wrapper);
    int rc = 0;
    if (KIT_UNLIKELY(may_outlive(wrapper))) {
        rc = own_lent_record(wrapper);
    } else if (md->lent) {
        // A tied book is of OrderBook's own class (the tick makes it so), which has no finalizer and whose objects'
        // class cannot be switched: its reference count alone tells whether it may outlive the tick.
        const auto *tick = reinterpret_cast<const tick_layout *>(wrapper);
        if (KIT_UNLIKELY(Py_REFCNT(tick->bid) > 1 || Py_REFCNT(tick->ask) > 1)) rc = detail::untie_kept_books(wrapper);
    }
    md->lent = 0;
    return rc;
}

// Called by a tied book before its memory is handed out (a buffer export): when its tick is lent, the tick takes a
// copy of its own, record and both books (own_lent_record), which unties the book. Returns 0, or -1 with
// MemoryError set.
inline int copy_lent_tick(PyObject *book) {
    PyObject *tick = reinterpret_cast<book_layout *>(book)->base;
    if (!tick_lent(tick) || own_lent_record(tick) == 0) return 0;
    PyErr_NoMemory();
    return -1;
}

// Reports that a copy the lending rule asks for could not be made for `obj`: MemoryError when `raise` and no error
// is pending, else as unraisable (a pending error stays).
KIT_NOINLINE inline void report_lost_copy(PyObject *obj, bool raise) {
    if (raise && !PyErr_Occurred()) {
        PyErr_NoMemory();
        return;
    }
    kit::saved_error pending;
    PyErr_NoMemory();
    PyErr_WriteUnraisable(obj);
}

// The common tail of a record constructor: checks the ticker (exactly str, or None which then fails the
// text conversion), creates the record through the core and hands it to the caller to fill. Returns NULL
// with an error set on failure. The caller then calls `adopt`.
inline md_variant *create(md_data_type dtype, PyObject *ticker, double timestamp) {
    if (kit::check_arg_type(ticker, &PyUnicode_Type, "ticker", true, true) < 0) return nullptr;
    Py_ssize_t len;
    const char *text = PyUnicode_AsUTF8AndSize(ticker, &len);
    if (!text) return nullptr;
    // The core takes the ticker as a C string, which a NUL inside would silently cut.
    if (KIT_UNLIKELY(std::strlen(text) != static_cast<size_t>(len))) {
        PyErr_Format(PyExc_ValueError, "ticker %R contains a NUL character", ticker);
        return nullptr;
    }
    md_variant *record = c_init_buffer(dtype, text, timestamp);
    if (PyErr_Occurred()) {
        c_ap_free(record);
        return nullptr;
    }
    return record;
}

// Makes `self` the owner of a freshly created record and moves the constructor's extra keywords into
// `__dict__`. Returns 0, or -1 with an error set (`record` freed when it was not taken).
//
// An object that owns a record already keeps that block and takes the new values in place: the new record is
// copied over it and freed. Others may be reading the block at this moment (a borrowing wrapper the service
// hands each monitor in turn, one made by from_ptr, a matcher walking the record across its callbacks), and a
// constructor called again from any of their callbacks must not free it under them. A record of another kind
// (the object's class switched through __class__) has another size and cannot be refilled, so that is refused.
inline int adopt(PyObject *self, md_variant *record, PyObject *extra) {
    auto *md = reinterpret_cast<market_data *>(self);
    md_variant *held = md->owner ? md->header : nullptr;
    if (held && held != record) {
        if (KIT_UNLIKELY(held->meta.dtype != record->meta.dtype)) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s object owns a record of kind %s, which cannot be refilled with one of kind %s",
                         Py_TYPE(self)->tp_name, c_md_dtype_name(static_cast<uint32_t>(held->meta.dtype)),
                         c_md_dtype_name(static_cast<uint32_t>(record->meta.dtype)));
            c_ap_free(record);
            return -1;
        }
        std::memcpy(held, record, c_md_dtype_size(static_cast<uint32_t>(record->meta.dtype)));
        c_ap_free(record);
        record = held;
    }
    md->header = record;
    md->data_addr = reinterpret_cast<uintptr_t>(record);
    md->owner = 1;
    if (!extra) return 0;
    kit::ref dict = kit::ref::steal(PyObject_GetAttrString(self, "__dict__"));
    kit::ref update = dict ? kit::ref::steal(PyObject_GetAttrString(dict.get(), "update")) : kit::ref();
    kit::ref done = update ? kit::ref::steal(PyObject_CallOneArg(update.get(), extra)) : kit::ref();
    return done ? 0 : -1;
}

// ---- constructors ----

// The body of a record class's constructor: `arg` holds the arguments of its signature in order (NULL when
// absent), `extra` the keywords that the signature does not name (NULL when there are none). Returns 0, or
// -1 with an error set.
using init_body = int (*)(PyObject *self, PyObject **arg, PyObject *extra);

template <auto &Sig>
inline constexpr size_t arity = std::extent_v<decltype(Sig.params)>;

// tp_init of a record class: the arguments parsed against `Sig`, then `Body`.
template <auto &Sig, init_body Body>
int init(PyObject *self, PyObject *args, PyObject *kwargs) {
    kit::parsed<arity<Sig>> arg;
    PyObject *extra = nullptr;
    const int rc = kit::parse(Sig, args, kwargs, arg, &extra);
    kit::ref extras = kit::ref::steal(extra);
    return rc < 0 ? -1 : Body(self, arg.values(), extras.get());
}

namespace detail {
// The generic call of a class (allocation, then __init__) from vectorcall arguments.
inline PyObject *generic_call(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return kit::call_unpacked(PyType_Type.tp_call, type, args, nargsf, kwnames);
}

// The allocation a class had when it got its fast call.
template <auto &Sig, init_body Body>
inline newfunc own_new;
}  // namespace detail

// Calling the class itself without an argument tuple and a keyword dict: the class's allocation, then the
// same parse and body as `init`, in the order the generic call takes them. Once __new__ or __init__ of the
// class has been replaced from Python, the generic call runs them instead.
template <auto &Sig, init_body Body>
PyObject *construct(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    const bool replaced = cls->tp_init != init<Sig, Body> || cls->tp_new != detail::own_new<Sig, Body>;
    if (KIT_UNLIKELY(replaced))
        return detail::generic_call(type, args, nargsf, kwnames);
    PyObject *no_args = detail::empty_args();
    kit::ref self = kit::ref::steal(no_args ? cls->tp_new(cls, no_args, nullptr) : nullptr);
    if (!self) return nullptr;
    PyObject *arg[arity<Sig>];
    PyObject *extra = nullptr;
    const int rc = kit::parse(Sig, args, PyVectorcall_NARGS(nargsf), kwnames, arg, &extra);
    kit::ref extras = kit::ref::steal(extra);
    if (rc < 0 || Body(self.get(), arg, extras.get()) < 0) return nullptr;
    return self.release();
}

// Gives the class the fast call. A subclass does not inherit it, so its own __init__ still runs.
template <auto &Sig, init_body Body>
void set_constructor(PyTypeObject *type) {
    detail::own_new<Sig, Body> = type->tp_new;
    type->tp_vectorcall = construct<Sig, Body>;
}

// ---- text form ----

// One piece of a record's text form after the ticker: `label`, then the attribute `attr` formatted with an
// empty specification or, when `attr` is NULL, the ready text `text` (borrowed). A NULL label leaves the
// piece out.
struct text_piece {
    const char *label;
    const char *attr;
    PyObject *text = nullptr;
};

namespace detail {
// format(getattr(self, attr), spec) as a new str; NULL spec is the empty one.
inline kit::ref formatted_attr(PyObject *self, const char *attr, const char *spec) {
    kit::ref value = kit::ref::steal(PyObject_GetAttrString(self, attr));
    if (!value) return value;
    kit::ref format_spec = spec ? kit::ref::steal(PyUnicode_FromString(spec)) : kit::ref();
    if (spec && !format_spec) return format_spec;
    return kit::ref::steal(PyObject_Format(value.get(), format_spec.get()));
}
}  // namespace detail

// "<Name>([<when>] <ticker><label><value>...)" where Name is type(self).__name__ and `when` the attribute
// `when_attr` formatted with `when_spec` (NULL: empty). Every value is fetched by attribute lookup, so a
// subclass's override shows. An object without a record gives "<Name>(Uninitialized)".
inline PyObject *text_form(PyObject *self, const char *when_attr, const char *when_spec,
                           std::initializer_list<text_piece> pieces) {
    kit::ref name = kit::ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    if (!reinterpret_cast<market_data *>(self)->header)
        return PyUnicode_FromFormat("<%U>(Uninitialized)", name.get());
    kit::ref when = detail::formatted_attr(self, when_attr, when_spec);
    kit::ref ticker = when ? detail::formatted_attr(self, "ticker", nullptr) : kit::ref();
    kit::ref text = ticker ? kit::ref::steal(PyUnicode_FromFormat("<%U>([%U] %U", name.get(), when.get(), ticker.get()))
                           : kit::ref();
    for (const text_piece &piece : pieces) {
        if (!text) return nullptr;
        if (!piece.label) continue;
        kit::ref value = piece.attr ? detail::formatted_attr(self, piece.attr, nullptr) : kit::ref::borrow(piece.text);
        text = value ? kit::ref::steal(PyUnicode_FromFormat("%U%s%U", text.get(), piece.label, value.get())) : kit::ref();
    }
    return text ? PyUnicode_FromFormat("%U)", text.get()) : nullptr;
}

}  // namespace record_class
