// What the sources of the bar module share: its two classes, their method tables and constructor pieces,
// and the date and timedelta constructors of the datetime module.
#pragma once

#include "interfaces/record_class.h"

#include <datetime.h>

namespace bars {

using record_class::market_data;
using record_class::market_data_vtable;

// Both classes are MarketData's object and table unchanged; the sizes are what importers check.
static_assert(sizeof(market_data) == 56);

inline market_data_vtable BAR_DATA_VTABLE;
inline market_data_vtable DAILY_BAR_VTABLE;
inline PyTypeObject *BAR_DATA_TYPE;
inline PyTypeObject *DAILY_BAR_TYPE;
inline initproc BAR_DATA_INIT;  // BarData's own constructor, while no __init__ from Python replaces it

// Made at start-up: the builtin `super`, the datetime module's C-level constructors and the keyword names of
// the timedelta and date calls.
inline PyObject *SUPER;
inline PyDateTime_CAPI *DATETIME;
inline PyObject *KW_SECONDS;  // ("seconds",)
inline PyObject *KW_DATE;     // ("year", "month", "day")
inline PyObject *KW_DAYS;     // ("days",)

// The bar record of an object, or NULL with RuntimeError for an object without one.
inline md_bar *bar_of(PyObject *self) {
    md_variant *record = record_class::record_of(self);
    return record ? &record->bar : nullptr;
}

// The values of a bar that the constructors convert before the record exists.
struct bar_values {
    double timestamp;
    double high_price;
    double low_price;
    double open_price;
    double close_price;
    double volume;
    double notional;
    uint64_t trade_count;
};

// Arguments at the same positions in both constructors' signatures; position 1 is the timestamp or the
// market date.
enum : size_t { ARG_TICKER = 0, ARG_HIGH = 2, ARG_LOW, ARG_OPEN, ARG_CLOSE, ARG_VOLUME, ARG_NOTIONAL, ARG_TRADE_COUNT };

// Converts the prices (required), then volume, notional and trade count (absent: 0), in this order, from
// the places both bar signatures give them; the first failure raises.
int convert_bar_values(PyObject *const *arg, bar_values *out);

// Creates the record for `ticker` (exactly str; None fails the text conversion), gives it the span
// `span_days` or, when that is NULL, the span resolved from `bar_span` / `start_timestamp`, fills it and
// makes `self` its owner; extra keywords go to the instance dictionary. Returns 0, or -1 with an error set
// and `self` unchanged.
int bar_attach(PyObject *self, PyObject *ticker, const bar_values &values, PyObject *bar_span, double start_timestamp,
               const double *span_days, PyObject *extra);

// timedelta(<unit>=value) for the unit of one second or one day, exactly as the class call gives it.
PyObject *make_timedelta(double value, bool days);

int ready_bar_data(PyObject *module);
int ready_daily_bar(PyObject *module);

}  // namespace bars
