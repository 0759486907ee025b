// Start-up of the bar module and the from-header function through which the core's registry wraps bar
// records as BarData or DailyBar.
#include "bars_module.h"

namespace bars {
namespace {

// Daily bars store their date as yyyymmdd, below this for every year up to 9999; a unix time of a bar
// reaches it in the fourth year after the epoch.
constexpr double FIRST_UNIX_BAR_TIME = 100000000.0;

PyObject *bar_from_header(md_variant *record, int owner) {
    // A NaN timestamp compares false and gets BarData.
    PyTypeObject *type = record->meta.timestamp < FIRST_UNIX_BAR_TIME ? DAILY_BAR_TYPE : BAR_DATA_TYPE;
    return record_class::wrap(type, record, owner);
}

// A tuple of interned names; NULL with an error set.
PyObject *name_tuple(std::initializer_list<const char *> names) {
    kit::ref tuple = kit::ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char *name : names) {
        if (!tuple) return nullptr;
        PyObject *text = PyUnicode_InternFromString(name);
        if (!text) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i++, text);
    }
    return tuple.release();
}

int classes(PyObject *m) {
    SUPER = kit::builtin("super");
    if (!SUPER || !(KW_SECONDS = name_tuple({"seconds"})) || !(KW_DATE = name_tuple({"year", "month", "day"})) ||
        !(KW_DAYS = name_tuple({"days"})))
        return -1;
    // Before the classes exist, so that no bar is ever made without the date constructors.
    DATETIME = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!DATETIME || record_class::market_data_class() < 0) return -1;
    return ready_bar_data(m) < 0 || ready_daily_bar(m) < 0 ? -1 : 0;
}

int bind(PyObject *) { return record_class::record_module_bindings(); }

int code(PyObject *m) { return record_class::store_slots(m, {{record_class::bar_from_header, bar_from_header}}); }

}  // namespace
}  // namespace bars

KIT_MODULE(c_bars, nullptr, bars::classes, bars::bind, bars::code)
