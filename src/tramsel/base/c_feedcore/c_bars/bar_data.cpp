// BarData: one price bar over a span of time ending at the record's timestamp; derived spans, kinds and
// times, and item access by field name on the record itself.
#include <cmath>

#include "bars_module.h"

namespace bars {

int convert_bar_values(PyObject *const *arg, bar_values *out) {
    // Must follow the order of ARG_HIGH to ARG_CLOSE, positions 2 to 5, because the loop pairs
    // them by offset: i = 2 reads arg[4], the open price, and writes open_price.
    double *prices[] = {&out->high_price, &out->low_price, &out->open_price, &out->close_price};
    for (size_t i = 0; i < 4; ++i)
        if (kit::as_double(arg[ARG_HIGH + i], prices[i]) < 0) return -1;
    // An optional argument that was left out is a null pointer, so the defaults are stored first
    // and stay unless a value was passed.
    out->volume = 0.0;
    out->notional = 0.0;
    out->trade_count = 0;
    if (arg[ARG_VOLUME] && kit::as_double(arg[ARG_VOLUME], &out->volume) < 0) return -1;
    if (arg[ARG_NOTIONAL] && kit::as_double(arg[ARG_NOTIONAL], &out->notional) < 0) return -1;
    if (arg[ARG_TRADE_COUNT] && kit::as_integer(arg[ARG_TRADE_COUNT], &out->trade_count, "uint64_t") < 0) return -1;
    return 0;
}

PyObject *make_timedelta(double value, bool days) {
    // Whole values in range are built directly; fractions (whose rounding the class owns), NaN and values
    // out of range go through the class call, which gives its own results and errors.
    const double limit = days ? 999999999.0 : 2147483647.0;
    // NaN fails the first test because it never equals itself; infinity passes it but fails the
    // limit. The limits also keep the cast to int defined: the largest day count a timedelta
    // accepts, and the largest 32-bit int for seconds.
    if (std::trunc(value) == value && std::fabs(value) <= limit) {
        const int whole = static_cast<int>(value);
        // The 1 asks for normalization, which the unit needs: 90000 seconds become 1 day and 3600
        // seconds, and -1 second becomes -1 day and 86399 seconds.
        return DATETIME->Delta_FromDelta(days ? whole : 0, days ? 0 : whole, 0, 1, DATETIME->DeltaType);
    }
    kit::ref number = kit::ref::steal(PyFloat_FromDouble(value));
    if (!number) return nullptr;
    // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
    // overwrite the element before the arguments for the time of the call. The value is passed by
    // keyword only, hence the positional count of 0.
    PyObject *args[] = {nullptr, number.get()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(DATETIME->DeltaType), args + 1,
                               0 | PY_VECTORCALL_ARGUMENTS_OFFSET, days ? KW_DAYS : KW_SECONDS);
}

namespace {

// The order defines the positions in arg. The first nine must match the shared ARG_ constants of
// bars_module.h, since convert_bar_values reads DailyBar's arguments by the same numbers.
kit::signature init_sig{"__init__",
                        kit::param{"ticker", true, true},
                        kit::param{"timestamp", true, true},
                        kit::param{"high_price", true, true},
                        kit::param{"low_price", true, true},
                        kit::param{"open_price", true, true},
                        kit::param{"close_price", true, true},
                        kit::param{"volume", true},
                        kit::param{"notional", true},
                        kit::param{"trade_count", true},
                        kit::param{"start_timestamp", true},
                        kit::param{"bar_span", true}};
enum : size_t { ARG_TIMESTAMP = 1, ARG_START_TIMESTAMP = 9, ARG_BAR_SPAN = 10 };

kit::name NAME_TOTAL_SECONDS{"total_seconds"};

// timedelta.total_seconds() as a double. An exact timedelta small enough for every microsecond to be
// exact in a double is read directly (one correctly rounded division, as the method's own); anything else,
// a subclass included, calls the method.
int total_seconds(PyObject *delta, double *out) {
    // The exact type is required because a subclass may override total_seconds().
    if (Py_IS_TYPE(delta, DATETIME->DeltaType)) {
        const int64_t days = PyDateTime_DELTA_GET_DAYS(delta);
        // Keeps the product below within 64 bits: 100000000 days are 8.64e18 microseconds, under
        // the limit of about 9.22e18.
        if (days > -100000000 && days < 100000000) {
            const int64_t micro = (days * 86400 + PyDateTime_DELTA_GET_SECONDS(delta)) * 1000000 +
                                  PyDateTime_DELTA_GET_MICROSECONDS(delta);
            // Up to 2^53, about 104249 days in microseconds, an integer converts to double without
            // rounding, so the division is the one rounding step. 90 seconds and 500000
            // microseconds give 90500000, then 90.5.
            constexpr int64_t exact = int64_t{1} << 53;
            if (micro >= -exact && micro <= exact) {
                *out = static_cast<double>(micro) / 1e6;
                return 0;
            }
        }
    }
    kit::ref seconds = kit::ref::steal(PyObject_CallMethodNoArgs(delta, NAME_TOTAL_SECONDS.get()));
    return seconds ? kit::as_double(seconds.get(), out) : -1;
}

// The span of a bar: a given `bar_span` wins (a timedelta or a number of seconds); without it the span runs
// from `start_timestamp`, which must then be other than 0.0 (NaN counts as other).
int resolve_span(PyObject *bar_span, double timestamp, double start_timestamp, double *out) {
    // None counts as not given. With timestamp 1000 and start_timestamp 940 the span becomes 60; a
    // given bar_span leaves start_timestamp without effect.
    if (!bar_span || bar_span == Py_None) {
        // 0.0 is also what bar_init passes for a missing argument, so a start at the epoch itself
        // cannot be told from none.
        if (start_timestamp == 0.0) {
            PyErr_SetString(PyExc_ValueError, "Must assign either start_timestamp or bar_span or both.");
            return -1;
        }
        *out = timestamp - start_timestamp;
        return 0;
    }
    if (PyObject_TypeCheck(bar_span, DATETIME->DeltaType)) return total_seconds(bar_span, out);
    return kit::as_double(bar_span, out);
}

}  // namespace

// The record stays private to this function until the last line. Everything that can fail before
// that returns with self still holding whatever it had.
int bar_attach(PyObject *self, PyObject *ticker, const bar_values &values, PyObject *bar_span, double start_timestamp,
               const double *span_days, PyObject *extra) {
    md_variant *record = record_class::create(DTYPE_BAR, ticker, values.timestamp);
    if (!record) return -1;
    double span;
    // DailyBar passes its span here as a count of days; bar_span and start_timestamp are then not
    // looked at. The record does not note the unit, so each class must read its own back
    // accordingly.
    if (span_days) {
        span = *span_days;
    } else if (resolve_span(bar_span, values.timestamp, start_timestamp, &span) < 0) {
        // No object owns the record yet, so it has to be freed here or it would leak.
        c_ap_free(record);
        return -1;
    }
    // The timestamp is not among the fields set here, as create() already received it.
    md_bar &bar = record->bar;
    bar.bar_span = span;
    bar.high_price = values.high_price;
    bar.low_price = values.low_price;
    bar.open_price = values.open_price;
    bar.close_price = values.close_price;
    bar.volume = values.volume;
    bar.notional = values.notional;
    bar.trade_count = values.trade_count;
    // Ownership moves to self in this call, so the record is neither used nor freed here
    // afterwards.
    return record_class::adopt(self, record, extra);
}

namespace {

// Converts the numbers in signature order except bar_span, which goes on as an object because
// resolve_span must first see whether it is a timedelta or a number. The null span_days selects
// that path.
int bar_init(PyObject *self, PyObject **arg, PyObject *extra) {
    bar_values values;
    if (kit::as_double(arg[ARG_TIMESTAMP], &values.timestamp) < 0 || convert_bar_values(arg, &values) < 0) return -1;
    double start_timestamp = 0.0;
    if (arg[ARG_START_TIMESTAMP] && kit::as_double(arg[ARG_START_TIMESTAMP], &start_timestamp) < 0) return -1;
    return bar_attach(self, arg[ARG_TICKER], values, arg[ARG_BAR_SPAN], start_timestamp, nullptr, extra);
}

// ---- properties ----

template <double md_bar::*Field>
PyObject *get_field(PyObject *self, void *) {
    // One getter serves every double member of md_bar; the member pointer is a template argument,
    // so each field gets its own plain function for the getset table.
    md_bar *bar = bar_of(self);
    return bar ? PyFloat_FromDouble(bar->*Field) : nullptr;
}

// Kept apart from get_field because the count is a 64-bit integer, and going through a double
// would lose digits above 2^53.
PyObject *get_trade_count(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    return bar ? PyLong_FromUnsignedLongLong(bar->trade_count) : nullptr;
}

PyObject *get_start_timestamp(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    // The start is not stored but derived at each call: timestamp 1000 with a span of 60 gives
    // 940.
    return bar ? PyFloat_FromDouble(bar->meta.timestamp - bar->bar_span) : nullptr;
}

PyObject *get_bar_span(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    // False reads the span as seconds; DailyBar's own bar_span getter passes true for days.
    return bar ? make_timedelta(bar->bar_span, false) : nullptr;
}

PyObject *get_vwap(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    if (!bar) return nullptr;
    // Testing the volume first avoids dividing by zero: notional 1010 over volume 100 gives 10.1,
    // while volume 0 gives NaN and not infinity or an error.
    return PyFloat_FromDouble(bar->volume <= 0.0 ? NAN : bar->notional / bar->volume);
}

kit::name HOURLY_PLUS{"Hourly-Plus"};
kit::name HOURLY{"Hourly"};
kit::name MINUTE_PLUS{"Minute-Plus"};
kit::name MINUTE{"Minute"};
kit::name SUB_MINUTE{"Sub-Minute"};

PyObject *get_bar_type(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    if (!bar) return nullptr;
    const double s = bar->bar_span;
    // The comparisons are exact, so 3600.0 is Hourly but 3599.5 is Minute-Plus. A span below 60,
    // negative spans included, falls through to Sub-Minute, and so does NaN, for which each
    // comparison is false.
    kit::name &kind = s > 3600.0 ? HOURLY_PLUS : s == 3600.0 ? HOURLY : s > 60.0 ? MINUTE_PLUS : s == 60.0 ? MINUTE : SUB_MINUTE;
    // The string is shared by all calls, so the caller gets a reference of its own to release.
    return Py_NewRef(kind.get());
}

// The current profile's market time of a unix time; PROFILE is read at every call.
PyObject *profile_time(double unix_ts) {
    tradehours::exchange_profile *profile = *tradehours::PROFILE;
    return profile->vtab->c_unix_to_datetime(profile, unix_ts);
}

PyObject *get_bar_end_time(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    return bar ? profile_time(bar->meta.timestamp) : nullptr;
}

PyObject *get_bar_start_time(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    return bar ? profile_time(bar->meta.timestamp - bar->bar_span) : nullptr;
}

// ---- item access by field name ----

struct item_field {
    kit::name key;
    double md_bar::*price;  // NULL for the trade count
};
// These names are the whole of item access; timestamp and bar_span are absent, so bar["bar_span"]
// raises KeyError.
item_field ITEMS[] = {
    {kit::name{"high_price"}, &md_bar::high_price}, {kit::name{"low_price"}, &md_bar::low_price},
    {kit::name{"open_price"}, &md_bar::open_price}, {kit::name{"close_price"}, &md_bar::close_price},
    {kit::name{"volume"}, &md_bar::volume},         {kit::name{"notional"}, &md_bar::notional},
    {kit::name{"trade_count"}, nullptr},
};

// The field named `key` (exactly str or None), or NULL: interned keys match by pointer, others by text.
const item_field *find_item(PyObject *key) {
    // None passes the callers' type check but names no field, and it must not reach the text
    // comparison below, which needs a str.
    if (key == Py_None) return nullptr;
    // The pointer pass runs over the whole table first, since names written in Python source are
    // normally interned. A key built at run time misses here and is found by its text.
    for (item_field &item : ITEMS)
        if (item.key.get() == key) return &item;
    for (const item_field &item : ITEMS)
        if (PyUnicode_CompareWithASCIIString(key, item.key.text()) == 0) return &item;
    return nullptr;
}

PyObject *bar_getitem(PyObject *self, PyObject *key) {
    // The key's type is checked before the record, and the record before the name: an object
    // without a record raises RuntimeError even for an unknown name.
    if (kit::check_arg_type(key, &PyUnicode_Type, "key", true, true) < 0) return nullptr;
    md_bar *bar = bar_of(self);
    if (!bar) return nullptr;
    const item_field *item = find_item(key);
    if (KIT_UNLIKELY(!item)) {
        kit::ref text = kit::ref::steal(PyUnicode_FromFormat("Can not get %S value.", key));
        // When the message cannot be built, the error from building it stays set in place of the
        // KeyError.
        if (text) PyErr_SetObject(PyExc_KeyError, text.get());
        return nullptr;
    }
    // A null member pointer marks the trade count, the one field returned as an int.
    return item->price ? PyFloat_FromDouble(bar->*item->price) : PyLong_FromUnsignedLongLong(bar->trade_count);
}

// Iteration and other integer positions reach the key check as an int key.
PyObject *bar_item_at(PyObject *self, Py_ssize_t position) {
    // The int key fails bar_getitem's str check, so looping over a bar ends in that error at the
    // first item and yields no values.
    kit::ref key = kit::ref::steal(PyLong_FromSsize_t(position));
    return key ? bar_getitem(self, key.get()) : nullptr;
}

int bar_setitem(PyObject *self, PyObject *key, PyObject *value) {
    // Python uses this slot for deletion as well, passing a null value; it must be caught before
    // anything below uses value.
    if (!value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript %.10s not supported by %.200s", "deletion",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    if (kit::check_arg_type(key, &PyUnicode_Type, "key", true, true) < 0) return -1;
    md_bar *bar = bar_of(self);
    if (!bar) return -1;
    const item_field *item = find_item(key);
    if (KIT_UNLIKELY(!item)) {
        // Formats the value as format(value, "") would, so bar["x"] = 5 reports "Can not set x to
        // the value 5.". If formatting itself raises, that error is the one reported.
        kit::ref shown = kit::ref::steal(PyObject_Format(value, nullptr));
        kit::ref text = shown ? kit::ref::steal(PyUnicode_FromFormat("Can not set %S to the value %U.", key,
                                                                     shown.get()))
                              : kit::ref();
        if (text) PyErr_SetObject(PyExc_KeyError, text.get());
        return -1;
    }
    // Converted first, so a value that does not convert leaves the record unchanged. The conversion may run
    // Python code that gives this object another record and frees the one read above: look it up again.
    uint64_t count = 0;
    double number = 0.0;
    // Only the conversion matching the field runs, and the other local keeps its zero. The item
    // pointer stays good across it because it points into the static table.
    if (item->price ? kit::as_double(value, &number) < 0 : kit::as_integer(value, &count, "uint64_t") < 0) return -1;
    // The lookup can fail now even though it succeeded above, so the result is tested again.
    if (!(bar = bar_of(self))) return -1;
    if (item->price)
        bar->*item->price = number;
    else
        bar->trade_count = count;
    return 0;
}

PyObject *bar_repr(PyObject *self) {
    return record_class::text_form(self, "market_time", "%Y-%m-%d %H:%M:%S",
                                   {{", open=", "open_price"},
                                    {", high=", "high_price"},
                                    {", low=", "low_price"},
                                    {", close=", "close_price"},
                                    {", volume=", "volume"}});
}

// No entry has a setter, so bar.volume = 5 raises AttributeError while bar["volume"] = 5 goes
// through bar_setitem and works.
PyGetSetDef bar_getset[] = {
    {"high_price", get_field<&md_bar::high_price>, nullptr, "Highest price of the bar.", nullptr},
    {"low_price", get_field<&md_bar::low_price>, nullptr, "Lowest price of the bar.", nullptr},
    {"open_price", get_field<&md_bar::open_price>, nullptr, "First price of the bar.", nullptr},
    {"close_price", get_field<&md_bar::close_price>, nullptr, "Last price of the bar.", nullptr},
    {"volume", get_field<&md_bar::volume>, nullptr, "Volume traded in the bar.", nullptr},
    {"notional", get_field<&md_bar::notional>, nullptr, "Notional traded in the bar.", nullptr},
    {"trade_count", get_trade_count, nullptr, "Number of trades in the bar.", nullptr},
    {"start_timestamp", get_start_timestamp, nullptr,
     "Start of the bar: timestamp minus the span, in unix seconds.", nullptr},
    {"bar_span_seconds", get_field<&md_bar::bar_span>, nullptr, "The bar's span in seconds.", nullptr},
    {"bar_span", get_bar_span, nullptr, "The bar's span as a datetime.timedelta.", nullptr},
    {"vwap", get_vwap, nullptr,
     "Volume-weighted average price: notional / volume; NaN when volume is not above 0.", nullptr},
    {"bar_type", get_bar_type, nullptr,
     "Size class of the span: \"Sub-Minute\", \"Minute\", \"Minute-Plus\", \"Hourly\" or \"Hourly-Plus\".", nullptr},
    {"bar_end_time", get_bar_end_time, nullptr,
     "End of the bar (its timestamp) as a datetime in the current trading-hours profile's time zone.", nullptr},
    {"bar_start_time", get_bar_start_time, nullptr,
     "Start of the bar as a datetime in the current trading-hours profile's time zone.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char BAR_DOC[] =
    "BarData(str ticker, *, double timestamp, double high_price, double low_price, double open_price, "
    "double close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, "
    "double start_timestamp=0., bar_span=None, **kwargs)\n\n"
    "Every argument is keyword-only. An object made without the constructor has no record: its properties, "
    "item access and inherited accessors raise RuntimeError, and its text form is \"<BarData>(Uninitialized)\".";

// With both protocols filled in, bar[key] uses the mapping slot, and Py_sq_item serves callers
// that ask by position, such as iteration.
PyType_Slot bar_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&BAR_DATA_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<init_sig, bar_init>)},
    {Py_tp_getset, bar_getset},
    {Py_tp_repr, reinterpret_cast<void *>(bar_repr)},
    {Py_mp_subscript, reinterpret_cast<void *>(bar_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(bar_setitem)},
    {Py_sq_item, reinterpret_cast<void *>(bar_item_at)},
    {Py_tp_doc, const_cast<char *>(BAR_DOC)},
    {0, nullptr},
};

// The size is that of market_data itself: the bar's values live in the record the object points
// to, so the class adds no fields.
PyType_Spec bar_spec{"tramsel.base.c_feedcore.c_bars.BarData", sizeof(market_data), 0, record_class::CLASS_FLAGS,
                     bar_slots};

}  // namespace

// Must succeed before ready_daily_bar runs, which copies BAR_DATA_VTABLE and derives its class
// from BAR_DATA_TYPE.
int ready_bar_data(PyObject *module) {
    // A key that could not be created stops the setup here, before the class exists, and not at
    // some later lookup.
    for (item_field &item : ITEMS)
        if (!item.key.get()) return -1;
    if (record_class::intern_names({&NAME_TOTAL_SECONDS, &HOURLY_PLUS, &HOURLY, &MINUTE_PLUS, &MINUTE, &SUB_MINUTE}) < 0)
        return -1;
    // Filled before ready() is given its address.
    BAR_DATA_VTABLE = *record_class::MARKET_DATA_VTABLE;
    BAR_DATA_TYPE = record_class::ready(module, &bar_spec, &BAR_DATA_VTABLE);
    if (!BAR_DATA_TYPE) return -1;
    // Remembered so that DailyBar can compare it with the current tp_init: while they are equal it
    // calls bar_attach directly, and once an __init__ set from Python changes the slot it goes
    // through super().
    BAR_DATA_INIT = BAR_DATA_TYPE->tp_init;
    // Repeats the pair given in the Py_tp_init slot; the two must stay the same.
    record_class::set_constructor<init_sig, bar_init>(BAR_DATA_TYPE);
    return kit::refuse_pickling(BAR_DATA_TYPE);
}

}  // namespace bars
