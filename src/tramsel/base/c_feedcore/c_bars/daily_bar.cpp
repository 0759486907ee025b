// DailyBar: a bar of whole trading days built from a calendar date. The record's timestamp holds the date as
// the number yyyymmdd and its span a count of days; the date properties turn the number back into dates.
#include <climits>
#include <cmath>
#include <cstdio>

#include "bars_module.h"

namespace bars {
namespace {

kit::signature init_sig{"__init__",
                        kit::param{"ticker", true, true},
                        kit::param{"market_date", true, true},
                        kit::param{"high_price", true, true},
                        kit::param{"low_price", true, true},
                        kit::param{"open_price", true, true},
                        kit::param{"close_price", true, true},
                        kit::param{"volume", true},
                        kit::param{"notional", true},
                        kit::param{"trade_count", true},
                        kit::param{"bar_span", true}};
enum : size_t { ARG_MARKET_DATE = 1, ARG_BAR_SPAN = 9 };

kit::name NAME_INIT{"__init__"};
kit::name NAME_TIMESTAMP{"timestamp"};
kit::name NAME_START_TIMESTAMP{"start_timestamp"};
kit::name NAME_MARKET_DATE{"market_date"};
kit::name NAME_BAR_SPAN{"bar_span"};

// The class after DailyBar in the object's method resolution order whose own dictionary defines __init__:
// the one super(DailyBar, self).__init__ reaches. Borrowed; NULL with an error set, or with none when no
// class defines it.
PyObject *next_init_class(PyObject *self) {
    PyObject *mro = Py_TYPE(self)->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject *>(DAILY_BAR_TYPE)) ++i;
    for (++i; i < n; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = reinterpret_cast<PyTypeObject *>(cls)->tp_dict;
        if (PyDict_GetItemWithError(dict, NAME_INIT.get())) return cls;
        if (PyErr_Occurred()) return nullptr;
    }
    return nullptr;
}

// super(DailyBar, self).__init__(ticker=..., timestamp=..., ..., bar_span=days, **extra), for a subclass
// whose method resolution order puts another constructor between DailyBar and BarData, or when BarData's
// __init__ has been replaced from Python.
int call_next_init(PyObject *self, PyObject *ticker, const bar_values &v, int32_t days, PyObject *extra) {
    kit::ref parent = kit::ref::steal(PyObject_CallFunctionObjArgs(SUPER, DAILY_BAR_TYPE, self, nullptr));
    kit::ref init = parent ? kit::ref::steal(PyObject_GetAttr(parent.get(), NAME_INIT.get())) : kit::ref();
    if (!init) return -1;
    kit::ref keywords = kit::ref::steal(Py_BuildValue(
        "{s:O,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:K,s:i}", "ticker", ticker, "timestamp", v.timestamp, "high_price",
        v.high_price, "low_price", v.low_price, "open_price", v.open_price, "close_price", v.close_price, "volume",
        v.volume, "notional", v.notional, "trade_count", static_cast<unsigned long long>(v.trade_count), "bar_span",
        static_cast<int>(days)));
    if (!keywords || (extra && PyDict_Update(keywords.get(), extra) < 0)) return -1;
    kit::ref empty = kit::ref::steal(PyTuple_New(0));
    kit::ref done = empty ? kit::ref::steal(PyObject_Call(init.get(), empty.get(), keywords.get())) : kit::ref();
    return done ? 0 : -1;
}

int daily_init(PyObject *self, PyObject **arg, PyObject *extra) {
    bar_values values;
    if (convert_bar_values(arg, &values) < 0) return -1;
    int32_t days = 1;
    if (arg[ARG_BAR_SPAN] && kit::as_integer(arg[ARG_BAR_SPAN], &days, "int") < 0) return -1;
    PyObject *ticker = arg[ARG_TICKER];
    PyObject *date = arg[ARG_MARKET_DATE];
    if (kit::check_arg_type(ticker, &PyUnicode_Type, "ticker", true, true) < 0) return -1;
    // No date can be read from None, so unlike the ticker it is refused here, naming the argument.
    if (kit::check_arg_type(date, DATETIME->DateType, "market_date", false, false) < 0) return -1;
    values.timestamp = static_cast<double>(PyDateTime_GET_YEAR(date) * 10000 + PyDateTime_GET_MONTH(date) * 100 +
                                           PyDateTime_GET_DAY(date));
    // Of the ten names passed on, the other nine are this constructor's own keywords.
    if (extra) {
        const int clash = PyDict_Contains(extra, NAME_TIMESTAMP.get());
        if (clash < 0) return -1;
        if (clash) {
            kit::raise_multiple_values("function", NAME_TIMESTAMP.get());
            return -1;
        }
    }
    PyObject *next = next_init_class(self);
    if (next != reinterpret_cast<PyObject *>(BAR_DATA_TYPE) || BAR_DATA_TYPE->tp_init != BAR_DATA_INIT)
        return PyErr_Occurred() ? -1 : call_next_init(self, ticker, values, days, extra);
    // BarData's constructor, without building its keywords: a start_timestamp among the extra keywords is
    // converted as it would convert it and then has no effect, since the span is given.
    if (extra) {
        PyObject *start = PyDict_GetItemWithError(extra, NAME_START_TIMESTAMP.get());
        double ignored;
        if (start && kit::as_double(start, &ignored) < 0) return -1;
        if (!start && PyErr_Occurred()) return -1;
        if (start && PyDict_DelItem(extra, NAME_START_TIMESTAMP.get()) < 0) return -1;
        if (PyDict_GET_SIZE(extra) == 0) extra = nullptr;
    }
    const double span = days;
    return bar_attach(self, ticker, values, nullptr, 0.0, &span, extra);
}

// ---- properties ----

// The object's `timestamp` attribute as an unsigned integer, truncated toward zero. Objects of the class
// itself read the record (its timestamp is what the attribute gives unless a property of the classes is
// replaced at run time); a number that does not convert takes the general path for its error.
int date_number(PyObject *self, size_t *out) {
    kit::ref timestamp;
    if (Py_IS_TYPE(self, DAILY_BAR_TYPE)) {
        md_bar *bar = bar_of(self);
        if (!bar) return -1;
        const double t = bar->meta.timestamp;
        if (t > -1.0 && t < 18446744073709551616.0) {
            *out = static_cast<size_t>(t);
            return 0;
        }
        timestamp = kit::ref::steal(PyFloat_FromDouble(t));
    } else {
        timestamp = kit::ref::steal(PyObject_GetAttr(self, NAME_TIMESTAMP.get()));
    }
    return timestamp ? kit::as_integer(timestamp.get(), out, "size_t") : -1;
}

PyObject *get_market_date(PyObject *self, void *) {
    size_t number;
    if (date_number(self, &number) < 0) return nullptr;
    const size_t year = number / 10000, rest = number % 10000;
    const int month = static_cast<int>(rest / 100), day = static_cast<int>(rest % 100);
    if (year <= INT_MAX) return DATETIME->Date_FromDate(static_cast<int>(year), month, day, DATETIME->DateType);
    // A year beyond C's int: the class call reports it as it does for any such year.
    kit::ref values[] = {kit::ref::steal(PyLong_FromSize_t(year)), kit::ref::steal(PyLong_FromLong(month)),
                         kit::ref::steal(PyLong_FromLong(day))};
    if (!values[0] || !values[1] || !values[2]) return nullptr;
    PyObject *args[] = {values[0].get(), values[1].get(), values[2].get()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(DATETIME->DateType), args, 0, KW_DATE);
}

PyObject *get_bar_span(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    return bar ? make_timedelta(bar->bar_span, true) : nullptr;
}

// `market_date` and `bar_span` by attribute, read directly for the class's own objects.
PyObject *market_date_of(PyObject *self) {
    return Py_IS_TYPE(self, DAILY_BAR_TYPE) ? get_market_date(self, nullptr)
                                            : PyObject_GetAttr(self, NAME_MARKET_DATE.get());
}

PyObject *bar_span_of(PyObject *self) {
    return Py_IS_TYPE(self, DAILY_BAR_TYPE) ? get_bar_span(self, nullptr) : PyObject_GetAttr(self, NAME_BAR_SPAN.get());
}

PyObject *get_market_time(PyObject *self, void *) { return market_date_of(self); }

PyObject *get_bar_start_time(PyObject *self, void *) {
    kit::ref date = kit::ref::steal(market_date_of(self));
    kit::ref span = date ? kit::ref::steal(bar_span_of(self)) : kit::ref();
    return span ? PyNumber_Subtract(date.get(), span.get()) : nullptr;
}

kit::name DAILY{"Daily"};
kit::name DAILY_PLUS{"Daily-Plus"};

PyObject *get_bar_type(PyObject *self, void *) {
    md_bar *bar = bar_of(self);
    if (!bar) return nullptr;
    const double days = bar->bar_span;
    if (days == 1.0) return Py_NewRef(DAILY.get());
    if (days > 1.0) return Py_NewRef(DAILY_PLUS.get());
    kit::ref name = kit::ref::steal(PyType_GetName(Py_TYPE(self)));
    kit::ref shown = name ? kit::ref::steal(PyFloat_FromDouble(days)) : kit::ref();
    if (shown)
        PyErr_Format(PyExc_ValueError, "Invalid bar_span for %U! Expect an int greater or equal to 1, got %R.",
                     name.get(), shown.get());
    return nullptr;
}

// The day count of the text form: the span with its fraction dropped. A negative span shows as the
// negative whole number it holds and a NaN or out-of-range one as the float itself, rather than whatever
// an unsigned conversion of it would happen to give.
kit::ref day_count_text(double days) {
    char text[64];
    if (days > -1.0 && days < 18446744073709551616.0)
        std::snprintf(text, sizeof text, "%llud", static_cast<unsigned long long>(days));
    else if (days < 0.0 && days >= -9223372036854775808.0)
        std::snprintf(text, sizeof text, "%lldd", static_cast<long long>(days));
    else {
        char *number = PyOS_double_to_string(days, 'r', 0, 0, nullptr);
        if (!number) return kit::ref();
        std::snprintf(text, sizeof text, "%sd", number);
        PyMem_Free(number);
    }
    return kit::ref::steal(PyUnicode_FromString(text));
}

PyObject *daily_repr(PyObject *self) {
    md_variant *record = reinterpret_cast<market_data *>(self)->header;
    const bool one_day = !record || (record->bar.bar_span >= 1.0 && record->bar.bar_span < 2.0);
    kit::ref days = one_day ? kit::ref() : day_count_text(record->bar.bar_span);
    if (!one_day && !days) return nullptr;
    return record_class::text_form(self, "market_date", nullptr,
                                   {{one_day ? nullptr : ", span=", nullptr, days.get()},
                                    {", open=", "open_price"},
                                    {", high=", "high_price"},
                                    {", low=", "low_price"},
                                    {", close=", "close_price"},
                                    {", volume=", "volume"}});
}

PyGetSetDef daily_getset[] = {
    {"market_date", get_market_date, nullptr, "The bar's trading day (a datetime.date).", nullptr},
    {"market_time", get_market_time, nullptr, "The bar's trading day: a datetime.date, not a datetime.", nullptr},
    {"bar_end_time", get_market_time, nullptr, "The bar's last trading day (market_date).", nullptr},
    {"bar_start_time", get_bar_start_time, nullptr, "market_date minus the span.", nullptr},
    {"bar_span", get_bar_span, nullptr, "The bar's span as a datetime.timedelta of whole days.", nullptr},
    {"bar_type", get_bar_type, nullptr, "\"Daily\" for a span of one day, \"Daily-Plus\" for more.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char DAILY_DOC[] =
    "DailyBar(str ticker, *, date market_date, double high_price, double low_price, double open_price, "
    "double close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, int bar_span=1, "
    "**kwargs)\n\n"
    "Every argument is keyword-only; market_date must be a datetime.date (None is refused). An object made "
    "without the constructor has no record: its properties, item access and inherited accessors raise "
    "RuntimeError, and its text form is \"<DailyBar>(Uninitialized)\".";

PyType_Slot daily_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&DAILY_BAR_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<init_sig, daily_init>)},
    {Py_tp_getset, daily_getset},
    {Py_tp_repr, reinterpret_cast<void *>(daily_repr)},
    {Py_tp_doc, const_cast<char *>(DAILY_DOC)},
    {0, nullptr},
};

PyType_Spec daily_spec{"tramsel.base.c_feedcore.c_bars.DailyBar", sizeof(market_data), 0, record_class::CLASS_FLAGS,
                       daily_slots};

}  // namespace

int ready_daily_bar(PyObject *module) {
    if (record_class::intern_names({&NAME_INIT, &NAME_TIMESTAMP, &NAME_START_TIMESTAMP, &NAME_MARKET_DATE,
                                    &NAME_BAR_SPAN, &DAILY, &DAILY_PLUS}) < 0)
        return -1;
    DAILY_BAR_VTABLE = BAR_DATA_VTABLE;
    DAILY_BAR_TYPE = record_class::ready(module, &daily_spec, &DAILY_BAR_VTABLE, BAR_DATA_TYPE);
    if (!DAILY_BAR_TYPE) return -1;
    record_class::set_constructor<init_sig, daily_init>(DAILY_BAR_TYPE);
    return kit::refuse_pickling(DAILY_BAR_TYPE);
}

}  // namespace bars
