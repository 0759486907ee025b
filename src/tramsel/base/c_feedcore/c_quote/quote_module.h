// Declarations shared by the source files of the tick module: the OrderBook and tick objects, their method
// tables, and what each source file gives the others.
#pragma once

#include "interfaces/bindings.h"
#include "interfaces/record_class.h"

namespace quote {

using feedcore::market_data;
using feedcore::market_data_vtable;

// ---- OrderBook ----

struct order_book;

// Entries 4 and 5 run a Python subclass's override of the method of the same name first when `dispatch` is
// non-zero. Entry 0 and 1 report failure by leaving an error set (1 then returns 0.0); the others return
// NULL with an error set.
struct order_book_vtable {
    void (*c_sort)(order_book *self);
    double (*c_loc_volume)(order_book *self, double p0, double p1);
    PyObject *(*c_to_bytes)(order_book *self);
    order_book *(*c_from_bytes)(const char *data);  // `data` must hold 24 + 24 * capacity bytes
    PyObject *(*at_price)(order_book *self, double price, int dispatch);
    PyObject *(*at_level)(order_book *self, Py_ssize_t idx, int dispatch);
};
static_assert(sizeof(order_book_vtable) == 6 * sizeof(void *) && offsetof(order_book_vtable, at_level) == 40);

struct order_book {
    PyObject_HEAD
    order_book_vtable *vtab;
    md_orderbook *header;  // NULL: no record
    int32_t owner;         // non-zero: this object frees `header`
    uint64_t iter_index;
    // The fields below are this module's own; record_class::book_layout mirrors them for lenders of tick wrappers.
    PyObject *base;       // what keeps borrowed memory alive (from_buffer: a memoryview of the buffer), or NULL;
                          // with `of_tick`, the tick that holds the book, borrowed
    uint64_t slots;       // level slots the memory under `header` holds, whatever its capacity word says later
    int32_t readonly;     // non-zero: `header` lies in read-only memory
    int32_t of_tick;      // non-zero: a borrowing tick's book, tied to it (the lending rule, record_class.h)
};
static_assert(offsetof(order_book, vtab) == 16 && offsetof(order_book, header) == 24);
static_assert(offsetof(order_book, owner) == 32 && offsetof(order_book, iter_index) == 40);
static_assert(offsetof(order_book, base) == 48 && offsetof(order_book, slots) == 56);
static_assert(offsetof(order_book, readonly) == 64 && offsetof(order_book, of_tick) == 68 && sizeof(order_book) == 72);
// A module that lends a tick wrapper out gives its books copies of their own through this layout.
static_assert(offsetof(order_book, header) == offsetof(record_class::book_layout, header) &&
              offsetof(order_book, owner) == offsetof(record_class::book_layout, owner) &&
              offsetof(order_book, base) == offsetof(record_class::book_layout, base) &&
              offsetof(order_book, slots) == offsetof(record_class::book_layout, slots) &&
              offsetof(order_book, of_tick) == offsetof(record_class::book_layout, of_tick) &&
              sizeof(order_book) == sizeof(record_class::book_layout));

inline PyTypeObject *ORDER_BOOK_TYPE;

// Readies OrderBook during the classes step: its table, the class, the refusal to pickle.
int ready_order_book(PyObject *module);

// A new OrderBook of the class itself over `record` (NULL: no record), as the tick wrappers attach books.
// The object owns the record when `owner` is non-zero. NULL with an error set; the caller keeps the record.
order_book *book_over(md_orderbook *record, int owner);

// A new OrderBook of `direction` (bid or ask) with the configured depth, empty and flagged sorted, as if built
// with no price and volume lists. NULL with an error set.
order_book *new_side(md_direction direction);

// ---- ticks ----

struct tick_data;

// A light tick; `tick` is set on a view made by TickData.lite(copy=False) and keeps that tick (and so the
// record the view reads) alive.
struct tick_lite {
    market_data md;
    tick_data *tick;
};
static_assert(offsetof(tick_lite, tick) == 56 && sizeof(tick_lite) == 64);
static_assert(offsetof(tick_lite, tick) == offsetof(record_class::lite_layout, tick) &&
              sizeof(tick_lite) == sizeof(record_class::lite_layout));

struct tick_data {
    market_data md;
    PyObject *bid;  // OrderBook over the record's bid book, or None
    PyObject *ask;
    Py_ssize_t views;  // light views of this object's record that are alive
};
static_assert(offsetof(tick_data, bid) == 56 && offsetof(tick_data, ask) == 64);
static_assert(offsetof(tick_data, views) == 72 && sizeof(tick_data) == 80);
static_assert(offsetof(tick_data, bid) == offsetof(record_class::tick_layout, bid) &&
              offsetof(tick_data, ask) == offsetof(record_class::tick_layout, ask) &&
              sizeof(tick_data) == sizeof(record_class::tick_layout));

using lite_options = kit::optional_args<int32_t>;

// MarketData's five entries, then parse and lite. Both run a Python subclass's override first when
// `dispatch` is non-zero; parse reports failure by leaving an error set.
struct tick_data_vtable {
    market_data_vtable base;
    void (*parse)(tick_data *self, PyObject *kwargs, int dispatch);
    PyObject *(*lite)(tick_data *self, int dispatch, lite_options *opt);
};
static_assert(offsetof(tick_data_vtable, parse) == 40 && offsetof(tick_data_vtable, lite) == 48);
static_assert(sizeof(market_data_vtable) == 40 && sizeof(tick_data_vtable) == 56);

inline PyTypeObject *TICK_LITE_TYPE;
inline PyTypeObject *TICK_DATA_TYPE;

// Ready TickDataLite and TickData during the classes step (before and after OrderBook).
int ready_tick_lite(PyObject *module);
int ready_tick_data(PyObject *module);

// The from-header functions of codes 31 and 32.
PyObject *tick_lite_from_header(md_variant *record, int owner);
PyObject *tick_from_header(md_variant *record, int owner);

// ---- module ----

// The module global `name` (TransactionDirection, TransactionOffset), read at each use: a borrowed
// reference, or NULL with NameError.
PyObject *module_global(kit::name &name);

}  // namespace quote
