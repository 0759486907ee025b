// OrderBook: one side of a book over an md_orderbook record; construction, sorting, lookups, iteration, and the
// byte, buffer and array exports.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quote_module.h"

namespace quote {

namespace {

constexpr uint64_t BOOK_HEADER = sizeof(md_orderbook);
constexpr uint64_t LEVEL = sizeof(md_book_entry);
static_assert(BOOK_HEADER == 24 && LEVEL == 24);

order_book_vtable ORDER_BOOK_VTABLE;

kit::name NAME_TRANSACTION_DIRECTION{"TransactionDirection"};
kit::name NAME_TRANSACTION_OFFSET{"TransactionOffset"};
kit::name NAME_DIRECTION_SHORT{"DIRECTION_SHORT"};
kit::name NAME_DIRECTION_LONG{"DIRECTION_LONG"};
kit::name NAME_OFFSET_ORDER{"OFFSET_ORDER"};
kit::name NAME_AT_PRICE{"at_price"};
kit::name NAME_AT_LEVEL{"at_level"};
kit::name NAME_TO_NUMPY{"to_numpy"};
kit::name NAME_NEW{"__new__"};
kit::name NAME_NDARRAY{"ndarray"};
kit::name NAME_FLOAT64{"float64"};
kit::name NAME_UINT64{"uint64"};
kit::name NAME_DTYPE{"dtype"};
kit::name NAME_PRICE{"price"};
kit::name NAME_VOLUME{"volume"};
kit::name NAME_N_ORDERS{"n_orders"};
kit::name NAME_NAMES{"names"};

order_book *as_book(PyObject *self) { return reinterpret_cast<order_book *>(self); }

// ---- the record ----

KIT_NOINLINE void raise_no_record(PyObject *self) {
    PyErr_Format(PyExc_RuntimeError, "%.200s object has no record", Py_TYPE(self)->tp_name);
}

KIT_NOINLINE void raise_corrupt(const md_orderbook *b, uint64_t slots) {
    PyErr_Format(PyExc_ValueError,
                 "OrderBook record is inconsistent: size %llu, capacity %llu, memory for %llu levels",
                 static_cast<unsigned long long>(b->size), static_cast<unsigned long long>(b->capacity),
                 static_cast<unsigned long long>(slots));
}

// The record of a book whose levels are about to be walked or exported, or NULL with an error set: none
// (RuntimeError), or words that claim more levels than its memory holds (ValueError; the memory of a book over
// a caller's buffer can be rewritten by the caller at any time).
md_orderbook *levels_of(order_book *self) {
    md_orderbook *b = self->header;
    if (KIT_UNLIKELY(!b)) {
        raise_no_record(reinterpret_cast<PyObject *>(self));
        return nullptr;
    }
    if (KIT_UNLIKELY(b->size > b->capacity || b->capacity > self->slots)) {
        raise_corrupt(b, self->slots);
        return nullptr;
    }
    return b;
}

// The record for reading its header words only, or NULL with RuntimeError.
md_orderbook *header_of(PyObject *self) {
    md_orderbook *b = as_book(self)->header;
    if (KIT_UNLIKELY(!b)) raise_no_record(self);
    return b;
}

// Frees what the object owns and drops what it keeps alive, leaving it without a record. A book tied to a tick is
// untied first, so `base` is the book's own here (record_class's lending rule).
void release_record(order_book *self) {
    assert(!self->of_tick);
    if (self->owner && self->header) c_ap_free(self->header);
    self->header = nullptr;
    self->owner = 0;
    self->slots = 0;
    self->readonly = 0;
    Py_CLEAR(self->base);
}

// (price, volume, n_orders) of one level as a new tuple.
PyObject *level_tuple(const md_book_entry &e) {
    PyObject *t = PyTuple_New(3);
    if (!t) return nullptr;
    PyObject *items[3] = {PyFloat_FromDouble(e.price), PyFloat_FromDouble(e.volume),
                          PyLong_FromUnsignedLongLong(e.n_orders)};
    for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(t, i, items[i]);
    if (!items[0] || !items[1] || !items[2]) Py_CLEAR(t);
    return t;
}

// ---- method table ----

void c_sort(order_book *self) {
    md_orderbook *b = self->header;
    if (KIT_UNLIKELY(!b)) {
        PyErr_SetString(PyExc_RuntimeError, "Uninitialized OrderBook cannot be sorted.");
        return;
    }
    if (!levels_of(self) || b->size == 0 || b->sorted == 1) return;
    if (self->readonly) {
        PyErr_SetString(PyExc_RuntimeError, "OrderBook over read-only memory cannot be sorted.");
        return;
    }
    const int rc = c_book_sort(b);
    if (rc != 0) PyErr_Format(PyExc_RuntimeError, "OrderBook sorting failed with error code %d.", rc);
}

double c_loc_volume(order_book *self, double p0, double p1) {
    self->vtab->c_sort(self);
    if (PyErr_Occurred()) return 0.0;
    const md_orderbook *b = self->header;
    double total = 0.0;
    for (uint64_t i = 0; i < b->size && b->levels[i].n_orders != 0; ++i) {
        const md_book_entry &e = b->levels[i];
        if (e.price >= p0 && e.price < p1) total += e.volume;
    }
    return total;
}

PyObject *c_to_bytes(order_book *self) {
    if (!self->header) {
        PyErr_SetString(PyExc_ValueError, "Cannot convert uninitialized data to bytes");
        return nullptr;
    }
    const md_orderbook *b = levels_of(self);
    if (!b) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b),
                                     static_cast<Py_ssize_t>(BOOK_HEADER + LEVEL * b->capacity));
}

// A book read from bytes may not declare more slots than MD_BOOK_CAPACITY_MAX. Returns 0, or -1 with ValueError.
int check_read_capacity(const char *fname, uint64_t capacity) {
    if (KIT_LIKELY(capacity <= MD_BOOK_CAPACITY_MAX)) return 0;
    PyErr_Format(PyExc_ValueError, "%s: a book of capacity %llu is refused; at most %llu levels are accepted", fname,
                 static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(MD_BOOK_CAPACITY_MAX));
    return -1;
}

order_book *c_from_bytes(const char *data) {
    uint64_t capacity;
    std::memcpy(&capacity, data, sizeof capacity);
    if (check_read_capacity("OrderBook.from_bytes", capacity) < 0) return nullptr;
    kit::ref made = kit::ref::steal(reinterpret_cast<PyObject *>(book_over(nullptr, 0)));
    if (!made) return nullptr;
    const size_t bytes = c_book_record_size(capacity);
    void *record = bytes ? c_ap_request(bytes, *bindings::MD_DEFAULT_ALLOCATOR) : nullptr;
    if (!record) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for OrderBook");
        return nullptr;
    }
    std::memcpy(record, data, bytes);
    order_book *book = as_book(made.get());
    book->header = static_cast<md_orderbook *>(record);
    book->owner = 1;
    book->slots = capacity;
    return as_book(made.release());
}

// A subclass's override of an overridable method returns a tuple or None.
PyObject *checked_tuple(PyObject *result) {
    if (!result || result == Py_None || PyTuple_Check(result)) return result;
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

PyObject *py_at_price(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *py_at_level(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);


// An overridable method: with `dispatch`, a Python subclass's override of `name` runs instead of `body`, given
// the argument that `make_arg` builds, and must return a tuple or None.
template <typename MakeArg, typename Body>
PyObject *overridable(order_book *self, int dispatch, kit::name &name, PyCFunction own, MakeArg make_arg,
                      Body body) {
    if (dispatch) {
        kit::ref method = kit::ref::steal(kit::find_override(reinterpret_cast<PyObject *>(self), ORDER_BOOK_TYPE,
                                                             name.get(), own));
        if (method) {
            kit::ref argument = kit::ref::steal(make_arg());
            return argument ? checked_tuple(PyObject_CallOneArg(method.get(), argument.get())) : nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return body();
}

PyObject *at_price(order_book *self, double price, int dispatch) {
    return overridable(self, dispatch, NAME_AT_PRICE, kit::as_cfunction(py_at_price),
                       [price] { return PyFloat_FromDouble(price); },
                       [self, price]() -> PyObject * {
                           const md_orderbook *b = levels_of(self);
                           if (!b) return nullptr;
                           for (uint64_t i = 0; i < b->size; ++i)
                               if (b->levels[i].price == price) return level_tuple(b->levels[i]);
                           kit::ref value = kit::ref::steal(PyFloat_FromDouble(price));
                           if (value) PyErr_Format(PyExc_IndexError, "price %R not found!", value.get());
                           return nullptr;
                       });
}

PyObject *at_level(order_book *self, Py_ssize_t idx, int dispatch) {
    return overridable(self, dispatch, NAME_AT_LEVEL, kit::as_cfunction(py_at_level),
                       [idx] { return PyLong_FromSsize_t(idx); },
                       [self, idx]() mutable -> PyObject * {
                           self->vtab->c_sort(self);
                           if (PyErr_Occurred()) return nullptr;
                           const md_orderbook *b = self->header;
                           const auto size = static_cast<Py_ssize_t>(b->size);
                           if (idx < 0) idx += size;
                           if (idx < 0 || idx >= size) {
                               PyErr_SetString(PyExc_IndexError, "OrderBook index out of range");
                               return nullptr;
                           }
                           return level_tuple(b->levels[idx]);
                       });
}

// ---- construction ----

KIT_NOINLINE void raise_invalid_direction(int32_t direction) {
    PyObject *enum_type = module_global(NAME_TRANSACTION_DIRECTION);
    if (!enum_type) return;
    kit::ref shorts = kit::ref::steal(PyObject_GetAttr(enum_type, NAME_DIRECTION_SHORT.get()));
    kit::ref longs = kit::ref::steal(PyObject_GetAttr(enum_type, NAME_DIRECTION_LONG.get()));
    kit::ref short_text = shorts ? kit::ref::steal(PyObject_Format(shorts.get(), nullptr)) : kit::ref();
    kit::ref long_text = longs ? kit::ref::steal(PyObject_Format(longs.get(), nullptr)) : kit::ref();
    if (!short_text || !long_text) return;
    PyErr_Format(PyExc_ValueError, "Invalid Direction %d. expecting %U or %U", static_cast<int>(direction),
                 short_text.get(), long_text.get());
}

// Gives `self` a new, zero-filled record of the configured depth for `direction`. Returns 0, or -1 with
// MemoryError.
int allocate(order_book *self, md_direction direction, bool is_sorted) {
    const uint64_t capacity = *record_class::MD_CFG_BOOK_SIZE;
    const size_t bytes = c_book_record_size(capacity);
    auto *b = static_cast<md_orderbook *>(bytes ? c_ap_request(bytes, *bindings::MD_DEFAULT_ALLOCATOR) : nullptr);
    if (!b) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for OrderBook");
        return -1;
    }
    b->capacity = capacity;
    b->direction = direction;
    b->sorted = is_sorted ? 1 : 0;
    self->header = b;
    self->owner = 1;
    self->slots = capacity;
    return 0;
}

// len(seq) for an optional list argument (NULL: 0); -1 with an error set.
Py_ssize_t list_length(PyObject *seq) { return seq ? PyObject_Size(seq) : 0; }

// seq[i] as a new reference, through the sequence protocol when there is one, else with an int key.
PyObject *item_at(PyObject *seq, Py_ssize_t i) {
    PySequenceMethods *sq = Py_TYPE(seq)->tp_as_sequence;
    if (sq && sq->sq_item) return PySequence_GetItem(seq, i);
    kit::ref key = kit::ref::steal(PyLong_FromSsize_t(i));
    return key ? PyObject_GetItem(seq, key.get()) : nullptr;
}

int item_as_double(PyObject *seq, Py_ssize_t i, double *out) {
    kit::ref item = kit::ref::steal(item_at(seq, i));
    return item ? kit::as_double(item.get(), out) : -1;
}

// Fills the levels from the lists: each level's price, volume and order count from the lists' item of that
// index or NaN, NaN, 0 beyond a list's end; levels with orders count in the size. Then sorts.
int fill_levels(order_book *self, PyObject *price, PyObject *volume, PyObject *n_orders) {
    const Py_ssize_t n_price = list_length(price);
    if (n_price < 0) return -1;
    const Py_ssize_t n_volume = list_length(volume);
    if (n_volume < 0) return -1;
    const Py_ssize_t n_count = list_length(n_orders);
    if (n_count < 0) return -1;
    md_orderbook *b = self->header;
    const Py_ssize_t used = std::max({n_price, n_volume, n_count});
    for (uint64_t i = 0; i < b->capacity; ++i) {
        md_book_entry &e = b->levels[i];
        const auto k = static_cast<Py_ssize_t>(i);
        e.price = NAN;
        e.volume = NAN;
        if (k >= used) continue;  // the rest stays NaN, NaN, 0 orders
        if (k < n_price && item_as_double(price, k, &e.price) < 0) return -1;
        if (k < n_volume && item_as_double(volume, k, &e.volume) < 0) return -1;
        if (k < n_count) {
            kit::ref item = kit::ref::steal(item_at(n_orders, k));
            if (!item || kit::as_integer(item.get(), &e.n_orders, "uint64_t") < 0) return -1;
        }
        if (e.n_orders != 0) ++b->size;
    }
    self->vtab->c_sort(self);
    return PyErr_Occurred() ? -1 : 0;
}

kit::signature cinit_sig{"__cinit__", kit::param{"direction", true}, kit::param{"price", true},
                         kit::param{"volume", true}, kit::param{"n_orders", true}, kit::param{"is_sorted", true}};

// An object of `type` with its table and no record.
PyObject *alloc_book(PyTypeObject *type) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self) as_book(self)->vtab = &ORDER_BOOK_VTABLE;
    return self;
}

PyObject *book_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::ref self = kit::ref::steal(alloc_book(type));
    if (!self) return nullptr;
    kit::parsed<5> arg;
    PyObject *extra = nullptr;
    const int rc = kit::parse(cinit_sig, args, kwargs, arg, &extra);
    Py_XDECREF(extra);  // keywords beyond the five are accepted and ignored
    if (rc < 0) return nullptr;
    int32_t direction = DIRECTION_NEUTRAL;
    if (arg[0] && kit::as_integer(arg[0], &direction, "md_direction") < 0) return nullptr;
    const int is_sorted = arg[4] ? PyObject_IsTrue(arg[4]) : 0;
    if (is_sorted < 0) return nullptr;
    auto none_to_null = [](PyObject *o) { return o == Py_None ? nullptr : o; };
    PyObject *price = none_to_null(arg[1]), *volume = none_to_null(arg[2]), *n_orders = none_to_null(arg[3]);

    if (direction == DIRECTION_NEUTRAL) return self.release();
    if (direction != DIRECTION_SHORT && direction != DIRECTION_LONG) {
        raise_invalid_direction(direction);
        return nullptr;
    }
    order_book *book = as_book(self.get());
    if (allocate(book, static_cast<md_direction>(direction), is_sorted) < 0) return nullptr;
    if (!price && !volume) {
        book->header->sorted = 1;
        return self.release();
    }
    return fill_levels(book, price, volume, n_orders) < 0 ? nullptr : self.release();
}

void book_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    {
        kit::saved_error pending;
        release_record(as_book(self));
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- Python methods ----

kit::signature at_price_sig{"at_price", kit::param{"price", false, true}};
kit::signature at_level_sig{"at_level", kit::param{"idx", false, true}};
kit::signature loc_volume_sig{"loc_volume", kit::param{"p0", false, true}, kit::param{"p1", false, true}};
kit::signature from_bytes_sig{"from_bytes", kit::param{"data", false, true}};
kit::signature from_buffer_sig{"from_buffer", kit::param{"buffer", false, true}};

PyObject *py_at_price(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    double price;
    if (kit::parse(at_price_sig, args, nargs, kwnames, &arg) < 0 || kit::as_double(arg, &price) < 0) return nullptr;
    return at_price(as_book(self), price, 0);
}

// An index argument as Python's own indexing takes it: ints and objects with __index__.
int as_index(PyObject *obj, Py_ssize_t *out) {
    Py_ssize_t v = PyLong_CheckExact(obj) ? PyLong_AsSsize_t(obj) : PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

PyObject *py_at_level(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    Py_ssize_t idx;
    if (kit::parse(at_level_sig, args, nargs, kwnames, &arg) < 0 || as_index(arg, &idx) < 0) return nullptr;
    return at_level(as_book(self), idx, 0);
}

PyObject *py_loc_volume(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[2];
    double p0, p1;
    if (kit::parse(loc_volume_sig, args, nargs, kwnames, arg) < 0 || kit::as_double(arg[0], &p0) < 0 ||
        kit::as_double(arg[1], &p1) < 0)
        return nullptr;
    order_book *book = as_book(self);
    const double total = book->vtab->c_loc_volume(book, p0, p1);
    return PyErr_Occurred() ? nullptr : PyFloat_FromDouble(total);
}

PyObject *py_sort(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("sort", nargs, kwnames) < 0) return nullptr;
    as_book(self)->vtab->c_sort(as_book(self));
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_to_bytes(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("to_bytes", nargs, kwnames) < 0) return nullptr;
    return as_book(self)->vtab->c_to_bytes(as_book(self));
}

// Checks that `len` bytes at `data` hold a whole book record: its header, all the level slots its capacity
// word declares, and a size within that capacity. Returns 0, or -1 with ValueError.
int check_book_bytes(const char *fname, const char *data, Py_ssize_t len) {
    if (len < static_cast<Py_ssize_t>(BOOK_HEADER)) {
        PyErr_Format(PyExc_ValueError, "%s needs at least %d bytes for the book header, got %zd", fname,
                     static_cast<int>(BOOK_HEADER), len);
        return -1;
    }
    md_orderbook head;
    std::memcpy(&head, data, sizeof head);
    const size_t need = c_book_record_size(head.capacity);
    if (!need || need > static_cast<size_t>(len)) {
        PyErr_Format(PyExc_ValueError, "%s: a book of capacity %llu needs 24 + 24 * capacity bytes, got %zd", fname,
                     static_cast<unsigned long long>(head.capacity), len);
        return -1;
    }
    if (head.size > head.capacity) {
        PyErr_Format(PyExc_ValueError, "%s: size %llu exceeds capacity %llu", fname,
                     static_cast<unsigned long long>(head.size), static_cast<unsigned long long>(head.capacity));
        return -1;
    }
    return 0;
}

PyObject *py_from_bytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *data;
    if (kit::parse(from_bytes_sig, args, nargs, kwnames, &data) < 0) return nullptr;
    if (kit::check_arg_type(data, &PyBytes_Type, "data", true, true) < 0) return nullptr;
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return nullptr;
    }
    if (PyBytes_GET_SIZE(data) >= static_cast<Py_ssize_t>(BOOK_HEADER)) {
        uint64_t capacity;
        std::memcpy(&capacity, PyBytes_AS_STRING(data), sizeof capacity);
        if (check_read_capacity("OrderBook.from_bytes", capacity) < 0) return nullptr;
    }
    if (check_book_bytes("OrderBook.from_bytes", PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)) < 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(ORDER_BOOK_VTABLE.c_from_bytes(PyBytes_AS_STRING(data)));
}

// A view of `buffer` that a book can live on: one dimension of unsigned bytes, contiguous (the record is read
// as one block) and 8-byte aligned (its words are read in place). NULL with an error set.
PyObject *book_memory(PyObject *buffer) {
    kit::ref view = kit::ref::steal(PyMemoryView_FromObject(buffer));
    if (!view) return nullptr;
    const Py_buffer *b = PyMemoryView_GET_BUFFER(view.get());
    const char *format = b->format ? b->format : "B";
    if (*format && std::strchr("@=<>!", *format)) ++format;
    if (b->ndim != 1 || std::strcmp(format, "B") != 0) {
        PyErr_Format(PyExc_ValueError,
                     "OrderBook.from_buffer needs a one-dimensional buffer of unsigned bytes, got %d dimensions "
                     "of format '%s'",
                     b->ndim, b->format ? b->format : "B");
        return nullptr;
    }
    if (b->len > 0 && !PyBuffer_IsContiguous(b, 'C')) {
        PyErr_SetString(PyExc_ValueError, "OrderBook.from_buffer needs contiguous memory");
        return nullptr;
    }
    if (b->len > 0 && reinterpret_cast<uintptr_t>(b->buf) % alignof(md_orderbook) != 0) {
        PyErr_SetString(PyExc_ValueError, "OrderBook.from_buffer needs memory aligned to 8 bytes");
        return nullptr;
    }
    return view.release();
}

PyObject *py_from_buffer(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *buffer;
    if (kit::parse(from_buffer_sig, args, nargs, kwnames, &buffer) < 0) return nullptr;
    kit::ref view = buffer == Py_None ? kit::ref() : kit::ref::steal(book_memory(buffer));
    if (!view && buffer != Py_None) return nullptr;
    kit::ref made = kit::ref::steal(PyObject_CallMethodOneArg(cls, NAME_NEW.get(), cls));
    if (!made) return nullptr;
    if (!PyObject_TypeCheck(made.get(), ORDER_BOOK_TYPE)) {
        PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(made.get())->tp_name,
                     "OrderBook");
        return nullptr;
    }
    const Py_buffer *b = view ? PyMemoryView_GET_BUFFER(view.get()) : nullptr;
    if (!b || b->len == 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return nullptr;
    }
    if (check_book_bytes("OrderBook.from_buffer", static_cast<const char *>(b->buf), b->len) < 0) return nullptr;
    // The capacity as checked against the buffer's length: dropping the book's old record below can run Python
    // code (the finalizer of the object its view came from) that rewrites this buffer.
    uint64_t capacity;
    std::memcpy(&capacity, b->buf, sizeof capacity);
    order_book *book = as_book(made.get());
    // A subclass's __new__ may hand back a book that already has a record. Whatever reaches into a record from
    // outside (a buffer export, a tick whose record points at it, an iterator) holds a reference to the book,
    // so a record is only ours to drop when nothing but this call holds the book.
    if (book->header && Py_REFCNT(made.get()) > 1) {
        PyErr_SetString(PyExc_TypeError,
                        "OrderBook.from_buffer cannot take over a book whose record is in use elsewhere; __new__ "
                        "must return a new book");
        return nullptr;
    }
    record_class::untie_book(made.get(), book->base);  // a tick's side without a record: it leaves its tick
    release_record(book);
    book->header = static_cast<md_orderbook *>(b->buf);
    book->slots = capacity;
    book->readonly = b->readonly;
    book->base = view.release();
    return made.release();
}

// What the array views are built from, made on the first export after numpy imports: numpy's ndarray class, the
// level element type and the column element types, the column stride and the field offsets. Built once because
// importing numpy and making a structured element type from its field list cost several times the view itself.
struct numpy_parts {
    PyObject *ndarray = nullptr;
    PyObject *fields = nullptr;       // [("price", float64), ("volume", float64), ("n_orders", uint64)]
    PyObject *make_dtype = nullptr;   // numpy.dtype
    PyObject *levels = nullptr;       // numpy.dtype(fields)
    PyObject *level_names = nullptr;  // levels.names as made
    PyObject *columns[3] = {};        // float64, float64, uint64: the fields' own element types
    PyObject *offsets[3] = {};        // 0, 8, 16
    PyObject *stride = nullptr;       // (24,)
};
static_assert(offsetof(md_book_entry, price) == 0 && offsetof(md_book_entry, volume) == 8);
static_assert(offsetof(md_book_entry, n_orders) == 16);

numpy_parts NUMPY;

// The level element type, made anew when its field names have been changed in place (numpy lets
// `array.dtype.names` be assigned, and every array from to_numpy shares the one element type): later arrays keep
// the names "price", "volume" and "n_orders". Returns a borrowed reference, or NULL with an error set.
PyObject *level_dtype() {
    kit::ref names = kit::ref::steal(PyObject_GetAttr(NUMPY.levels, NAME_NAMES.get()));
    if (!names) return nullptr;
    if (KIT_LIKELY(names.get() == NUMPY.level_names)) return NUMPY.levels;
    kit::ref levels = kit::ref::steal(PyObject_CallOneArg(NUMPY.make_dtype, NUMPY.fields));
    kit::ref made = levels ? kit::ref::steal(PyObject_GetAttr(levels.get(), NAME_NAMES.get())) : kit::ref();
    if (!made) return nullptr;
    Py_SETREF(NUMPY.levels, levels.release());
    Py_SETREF(NUMPY.level_names, made.release());
    return NUMPY.levels;
}

// Fills NUMPY on first use; an import or numpy error passes through and the next call tries again.
int ready_numpy() {
    if (KIT_LIKELY(NUMPY.ndarray != nullptr)) return 0;
    kit::ref numpy = kit::ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    kit::ref f64 = kit::ref::steal(PyObject_GetAttr(numpy.get(), NAME_FLOAT64.get()));
    kit::ref u64 = f64 ? kit::ref::steal(PyObject_GetAttr(numpy.get(), NAME_UINT64.get())) : kit::ref();
    kit::ref ndarray = u64 ? kit::ref::steal(PyObject_GetAttr(numpy.get(), NAME_NDARRAY.get())) : kit::ref();
    kit::ref make_dtype = ndarray ? kit::ref::steal(PyObject_GetAttr(numpy.get(), NAME_DTYPE.get())) : kit::ref();
    if (!make_dtype) return -1;
    kit::ref fields = kit::ref::steal(Py_BuildValue("[(OO)(OO)(OO)]", NAME_PRICE.get(), f64.get(), NAME_VOLUME.get(),
                                                    f64.get(), NAME_N_ORDERS.get(), u64.get()));
    kit::ref levels = fields ? kit::ref::steal(PyObject_CallOneArg(make_dtype.get(), fields.get())) : kit::ref();
    kit::ref names = levels ? kit::ref::steal(PyObject_GetAttr(levels.get(), NAME_NAMES.get())) : kit::ref();
    kit::ref f64_type = names ? kit::ref::steal(PyObject_CallOneArg(make_dtype.get(), f64.get())) : kit::ref();
    kit::ref u64_type = f64_type ? kit::ref::steal(PyObject_CallOneArg(make_dtype.get(), u64.get())) : kit::ref();
    kit::ref stride = u64_type ? kit::ref::steal(Py_BuildValue("(n)", static_cast<Py_ssize_t>(LEVEL))) : kit::ref();
    kit::ref offsets[3];
    const size_t field_offsets[3] = {offsetof(md_book_entry, price), offsetof(md_book_entry, volume),
                                     offsetof(md_book_entry, n_orders)};
    for (size_t i = 0; i < 3 && stride; ++i)
        if (!(offsets[i] = kit::ref::steal(PyLong_FromSize_t(field_offsets[i])))) return -1;
    if (!stride) return -1;
    NUMPY.fields = fields.release();
    NUMPY.make_dtype = make_dtype.release();
    NUMPY.levels = levels.release();
    NUMPY.level_names = names.release();
    NUMPY.columns[0] = Py_NewRef(f64_type.get());
    NUMPY.columns[1] = f64_type.release();
    NUMPY.columns[2] = u64_type.release();
    for (size_t i = 0; i < 3; ++i) NUMPY.offsets[i] = offsets[i].release();
    NUMPY.stride = stride.release();
    NUMPY.ndarray = ndarray.release();  // last: it marks the whole set as ready
    return 0;
}

// numpy.ndarray(shape=(rows,), dtype=dtype, buffer=self[, offset, strides]) by position, which numpy parses
// several times faster than the same call by keyword. The array holds the book's buffer export, so it keeps the
// book alive and follows the export's rules (a book over read-only memory gives a read-only array).
PyObject *array_view(PyObject *self, uint64_t rows, PyObject *dtype, PyObject *offset = nullptr,
                     PyObject *strides = nullptr) {
    kit::ref shape = kit::ref::steal(PyTuple_New(1));
    PyObject *count = shape ? PyLong_FromUnsignedLongLong(rows) : nullptr;
    if (!count) return nullptr;
    PyTuple_SET_ITEM(shape.get(), 0, count);
    PyObject *args[] = {shape.get(), dtype, self, offset, strides};
    return PyObject_Vectorcall(NUMPY.ndarray, args, offset ? 5 : 3, nullptr);
}

PyObject *py_to_numpy(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("to_numpy", nargs, kwnames) < 0) return nullptr;
    const md_orderbook *b = levels_of(as_book(self));
    if (!b || ready_numpy() < 0) return nullptr;
    PyObject *dtype = level_dtype();
    return dtype ? array_view(self, b->capacity, dtype) : nullptr;
}

PyMethodDef book_methods[] = {
    {"at_price", kit::as_cfunction(py_at_price), METH_FASTCALL | METH_KEYWORDS,
     "at_price($self, price)\n--\n\n(price, volume, n_orders) of the first level in stored order whose price "
     "equals `price`; IndexError when there is none. Does not sort."},
    {"at_level", kit::as_cfunction(py_at_level), METH_FASTCALL | METH_KEYWORDS,
     "at_level($self, idx)\n--\n\n(price, volume, n_orders) of the level at `idx` in book order (negative indexes "
     "count from the end of the levels in use)."},
    {"from_buffer", kit::as_cfunction(py_from_buffer), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_buffer($cls, buffer)\n--\n\nA book over the record held in `buffer`, without copying: it reads and writes "
     "that memory in place and keeps the buffer alive. The buffer must hold the whole record; a book over "
     "read-only memory refuses to sort it."},
    {"loc_volume", kit::as_cfunction(py_loc_volume), METH_FASTCALL | METH_KEYWORDS,
     "loc_volume($self, p0, p1)\n--\n\nSummed volume of the levels priced from `p0` up to, not including, `p1`."},
    {"sort", kit::as_cfunction(py_sort), METH_FASTCALL | METH_KEYWORDS,
     "sort($self, /)\n--\n\nPuts the levels in use into book order (best price first, empty levels last)."},
    {"to_bytes", kit::as_cfunction(py_to_bytes), METH_FASTCALL | METH_KEYWORDS,
     "to_bytes($self, /)\n--\n\nThe record as bytes: 24 + 24 * capacity of them."},
    {"from_bytes", kit::as_cfunction(py_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($cls, data)\n--\n\nAn OrderBook owning a copy of the record held in `data`."},
    {"to_numpy", kit::as_cfunction(py_to_numpy), METH_FASTCALL | METH_KEYWORDS,
     "to_numpy($self, /)\n--\n\nA structured numpy array (price, volume, n_orders) viewing every level slot."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- sequence, iteration, text ----

Py_ssize_t book_length(PyObject *self) {
    // The size word of a book over a caller's buffer can be anything: it is only a length once it has been
    // checked against the capacity and the memory, as every other reader does.
    const md_orderbook *b = levels_of(as_book(self));
    return b ? static_cast<Py_ssize_t>(b->size) : -1;
}

PyObject *book_subscript(PyObject *self, PyObject *key) {
    Py_ssize_t idx;
    if (as_index(key, &idx) < 0) return nullptr;
    return at_level(as_book(self), idx, 0);
}

PyObject *book_iter(PyObject *self) {
    order_book *book = as_book(self);
    book->vtab->c_sort(book);
    if (PyErr_Occurred()) return nullptr;
    book->iter_index = 0;
    return Py_NewRef(self);
}

PyObject *book_next(PyObject *self) {
    order_book *book = as_book(self);
    const md_orderbook *b = levels_of(book);
    if (!b || book->iter_index >= b->size) return nullptr;
    return level_tuple(b->levels[book->iter_index++]);
}

PyObject *book_repr(PyObject *self) {
    kit::ref name = kit::ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    const md_orderbook *b = as_book(self)->header;
    if (!b) return PyUnicode_FromFormat("<%U>(Uninitialized)", name.get());
    const char *side = b->direction == DIRECTION_LONG ? "bid" : b->direction == DIRECTION_SHORT ? "ask" : "unknown";
    return PyUnicode_FromFormat("<%U %s>(size=%llu, capacity=%llu, sorted=%s)", name.get(), side,
                                static_cast<unsigned long long>(b->size),
                                static_cast<unsigned long long>(b->capacity), b->sorted ? "True" : "False");
}

// ---- buffer export ----

// Rows are level slots, columns the three 8-byte fields. Shape and strides live with the view, since each
// export may see another capacity (a book over a caller's buffer).
int book_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    if (!view) {
        PyErr_SetString(PyExc_BufferError, "PyObject_GetBuffer: view==NULL argument is obsolete");
        return -1;
    }
    order_book *book = as_book(self);
    // A book tied to a lent tick reads the caller's memory, which an export may outlive: the tick takes its copy
    // first (record_class's lending rule).
    if (KIT_UNLIKELY(book->of_tick) && record_class::copy_lent_tick(self) < 0) return -1;
    assert(!book->of_tick || !record_class::tick_lent(book->base));
    md_orderbook *b = levels_of(book);
    if (!b) return -1;
    if (book->readonly && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "OrderBook over read-only memory cannot export a writable buffer");
        return -1;
    }
    auto *dims = static_cast<Py_ssize_t *>(std::calloc(4, sizeof(Py_ssize_t)));
    if (!dims) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for shape and strides");
        return -1;
    }
    dims[0] = static_cast<Py_ssize_t>(b->capacity);
    dims[1] = 3;
    dims[2] = static_cast<Py_ssize_t>(LEVEL);
    dims[3] = 8;
    const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
    view->buf = b->levels;
    view->len = static_cast<Py_ssize_t>(b->capacity * LEVEL);
    view->itemsize = 8;
    view->readonly = book->readonly;
    // Each item is the 8-byte bit pattern of a price, a volume or an order count; without a format a
    // consumer would take 8-byte items for single bytes.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char *>("Q") : nullptr;
    view->ndim = nd ? 2 : 1;
    view->shape = nd ? dims : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? dims + 2 : nullptr;
    view->suboffsets = nullptr;
    view->internal = dims;
    view->obj = Py_NewRef(self);
    return 0;
}

void book_releasebuffer(PyObject *, Py_buffer *view) { std::free(view->internal); }

// ---- properties ----

PyObject *get_sorted(PyObject *self, void *) {
    const md_orderbook *b = header_of(self);
    return b ? PyBool_FromLong(b->sorted) : nullptr;
}

PyObject *get_size(PyObject *self, void *) {
    const md_orderbook *b = header_of(self);
    return b ? PyLong_FromUnsignedLongLong(b->size) : nullptr;
}

PyObject *get_capacity(PyObject *self, void *) {
    const md_orderbook *b = header_of(self);
    return b ? PyLong_FromUnsignedLongLong(b->capacity) : nullptr;
}

PyObject *direction_enum(PyObject *self) {
    const md_orderbook *b = header_of(self);
    if (!b) return nullptr;
    PyObject *enum_type = module_global(NAME_TRANSACTION_DIRECTION);
    kit::ref code = enum_type ? kit::ref::steal(PyLong_FromLong(b->direction)) : kit::ref();
    return code ? PyObject_CallOneArg(enum_type, code.get()) : nullptr;
}

PyObject *get_direction(PyObject *self, void *) { return direction_enum(self); }

PyObject *get_side(PyObject *self, void *) {
    kit::ref direction = kit::ref::steal(direction_enum(self));
    PyObject *offsets = direction ? module_global(NAME_TRANSACTION_OFFSET) : nullptr;
    kit::ref order = offsets ? kit::ref::steal(PyObject_GetAttr(offsets, NAME_OFFSET_ORDER.get())) : kit::ref();
    return order ? PyNumber_Or(direction.get(), order.get()) : nullptr;
}

// One column of to_numpy() cut to the levels in use; None for a book with none. A subclass that overrides
// to_numpy gets its own array cut; otherwise the column is made directly as a strided view of that field.
PyObject *get_column(PyObject *self, void *closure) {
    const md_orderbook *b = levels_of(as_book(self));
    if (!b) return nullptr;
    if (b->size == 0) Py_RETURN_NONE;
    const size_t field = static_cast<size_t>(reinterpret_cast<uintptr_t>(closure));
    kit::name *names[3] = {&NAME_PRICE, &NAME_VOLUME, &NAME_N_ORDERS};
    kit::ref own =
        kit::ref::steal(kit::find_override(self, ORDER_BOOK_TYPE, NAME_TO_NUMPY.get(), kit::as_cfunction(py_to_numpy)));
    if (!own && !PyErr_Occurred()) {
        if (ready_numpy() < 0) return nullptr;
        return array_view(self, b->size, NUMPY.columns[field], NUMPY.offsets[field], NUMPY.stride);
    }
    if (!own) return nullptr;
    const auto size = static_cast<Py_ssize_t>(b->size);
    const bool cut = b->size < b->capacity;
    kit::ref array = kit::ref::steal(PyObject_CallNoArgs(own.get()));
    kit::ref column = array ? kit::ref::steal(PyObject_GetItem(array.get(), names[field]->get())) : kit::ref();
    if (!column || !cut) return column.release();
    kit::ref stop = kit::ref::steal(PyLong_FromSsize_t(size));
    kit::ref slice = stop ? kit::ref::steal(PySlice_New(nullptr, stop.get(), nullptr)) : kit::ref();
    return slice ? PyObject_GetItem(column.get(), slice.get()) : nullptr;
}

PyGetSetDef book_getset[] = {
    {"sorted", get_sorted, nullptr, "Whether the levels in use are in book order.", nullptr},
    {"size", get_size, nullptr, "Number of levels in use, counted from slot 0.", nullptr},
    {"capacity", get_capacity, nullptr, "Number of level slots.", nullptr},
    {"direction", get_direction, nullptr, "The side, as TransactionDirection.", nullptr},
    {"side", get_side, nullptr, "The side code of an order on this side.", nullptr},
    {"price", get_column, nullptr, "Prices of the levels in use (a numpy view), or None.",
     reinterpret_cast<void *>(0)},
    {"volume", get_column, nullptr, "Volumes of the levels in use (a numpy view), or None.",
     reinterpret_cast<void *>(1)},
    {"n_orders", get_column, nullptr, "Order counts of the levels in use (a numpy view), or None.",
     reinterpret_cast<void *>(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *BOOK_DOC =
    "OrderBook(*, direction=1, price=None, volume=None, n_orders=None, is_sorted=False)\n"
    "--\n\n"
    "One side of an order book: up to `capacity` price levels (price, volume, n_orders) in a flat record.\n\n"
    "direction 2 (bid) or 0 (ask) allocates a record of the configured depth and fills its levels from the\n"
    "lists; direction 1 builds a book without a record. A book without a record answers repr() only: sorting\n"
    "and the lookups raise RuntimeError \"Uninitialized OrderBook cannot be sorted.\", to_bytes() raises\n"
    "ValueError, and every other member raises RuntimeError \"... object has no record\".";

PyType_Slot book_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(book_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(book_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(book_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(book_iter)},
    {Py_tp_iternext, reinterpret_cast<void *>(book_next)},
    {Py_mp_length, reinterpret_cast<void *>(book_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(book_subscript)},
    {Py_bf_getbuffer, reinterpret_cast<void *>(book_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void *>(book_releasebuffer)},
    {Py_tp_methods, book_methods},
    {Py_tp_getset, book_getset},
    {Py_tp_doc, const_cast<char *>(BOOK_DOC)},
    {0, nullptr},
};

PyType_Spec book_spec{"tramsel.base.c_feedcore.c_quote.OrderBook", sizeof(order_book), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, book_slots};

}  // namespace

order_book *book_over(md_orderbook *record, int owner) {
    auto *book = as_book(alloc_book(ORDER_BOOK_TYPE));
    if (!book) return nullptr;
    book->header = record;
    book->owner = record ? owner : 0;
    book->slots = record ? record->capacity : 0;
    return book;
}

order_book *new_side(md_direction direction) {
    kit::ref made = kit::ref::steal(alloc_book(ORDER_BOOK_TYPE));
    if (!made || allocate(as_book(made.get()), direction, false) < 0) return nullptr;
    as_book(made.get())->header->sorted = 1;  // built without lists: nothing to put in order
    return as_book(made.release());
}

int ready_order_book(PyObject *module) {
    if (record_class::intern_names({&NAME_TRANSACTION_DIRECTION, &NAME_TRANSACTION_OFFSET, &NAME_DIRECTION_SHORT,
                                    &NAME_DIRECTION_LONG, &NAME_OFFSET_ORDER, &NAME_AT_PRICE, &NAME_AT_LEVEL,
                                    &NAME_TO_NUMPY, &NAME_NEW, &NAME_NDARRAY, &NAME_FLOAT64, &NAME_UINT64,
                                    &NAME_DTYPE, &NAME_PRICE, &NAME_VOLUME, &NAME_N_ORDERS, &NAME_NAMES}) < 0)
        return -1;
    ORDER_BOOK_VTABLE = {c_sort, c_loc_volume, c_to_bytes, c_from_bytes, at_price, at_level};
    ORDER_BOOK_TYPE = kit::ready_type(module, &book_spec);
    if (!ORDER_BOOK_TYPE || kit::set_vtable(ORDER_BOOK_TYPE, &ORDER_BOOK_VTABLE) < 0) return -1;
    return kit::refuse_pickling(ORDER_BOOK_TYPE);
}

}  // namespace quote
