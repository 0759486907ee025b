// Stand-in for the trading-hours module: the session classes with their static constructors, the profile
// objects over the runtime library's records, the current-profile variables and the session-block conversion.
//
// Making a profile current: `use_profile(profile)` rebinds the C-level variable PROFILE, the module attribute
// PROFILE and the library's EX_PROFILE together. Assigning the module attribute from Python moves only the
// attribute; nothing of the system reads it.
#include "interfaces/hoursrt.h"
#include "interfaces/tradehours.h"
#include "standin/standin.h"

#include <datetime.h>
#include <structmember.h>

namespace {

using tradehours::exchange_profile;
using tradehours::session_date_t;
using tradehours::session_options;

// ---- session objects: values copied out of a session block, so they outlive the record they came from ----

struct session_time {
    PyObject_HEAD
    tradehours::session_time_vtable *vtab;
    double elapsed_seconds;
    int32_t nanosecond;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t session_phase;
};
static_assert(sizeof(session_time) == 40);

struct session_date {
    PyObject_HEAD
    tradehours::session_date_vtable *vtab;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint16_t date_flag;
    uint8_t reserved[26];
};
static_assert(sizeof(session_date) == 56);

struct session_datetime {
    PyObject_HEAD
    tradehours::session_datetime_vtable *vtab;
    double elapsed_seconds;
    double unix_ts;
    int32_t nanosecond;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t session_phase;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint16_t date_flag;
    uint8_t reserved[2];
};
static_assert(sizeof(session_datetime) == 56);

PyTypeObject *SESSION_TIME_TYPE;
PyTypeObject *SESSION_DATE_TYPE;
PyTypeObject *SESSION_DATETIME_TYPE;
PyTypeObject *EXCHANGE_PROFILE_TYPE;

// Heap types: instances hold a reference to their class.
void plain_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename T>
T *alloc(PyTypeObject *type) {
    return reinterpret_cast<T *>(type->tp_alloc(type, 0));
}

KIT_NOINLINE PyObject *raise_null_block(const char *what) {
    PyErr_Format(PyExc_ValueError, "%s from a NULL session block", what);
    return nullptr;
}

// Entry 0 of SessionTime's table: a new SessionTime of the block; NULL with an error set.
PyObject *session_time_from_block(const session_datetime_t *block, session_options *) {
    if (!block) return raise_null_block("SessionTime");
    auto *self = alloc<session_time>(SESSION_TIME_TYPE);
    if (!self) return nullptr;
    self->elapsed_seconds = block->elapsed_seconds;
    self->nanosecond = block->nanosecond;
    self->hour = block->hour;
    self->minute = block->minute;
    self->second = block->second;
    self->session_phase = block->session_phase;
    return reinterpret_cast<PyObject *>(self);
}

// Entry 0 of SessionDate's table: a new SessionDate of a block's date part; NULL with an error set.
PyObject *session_date_from_date(const session_date_t *date, session_options *) {
    if (!date) return raise_null_block("SessionDate");
    auto *self = alloc<session_date>(SESSION_DATE_TYPE);
    if (!self) return nullptr;
    self->year = date->year;
    self->month = date->month;
    self->day = date->day;
    self->date_flag = date->date_flag;
    return reinterpret_cast<PyObject *>(self);
}

// Entry 0 of SessionDateTime's table: a new SessionDateTime of the block. The one optional argument is a
// reserved flag (callers pass 0) and changes nothing. NULL with an error set.
PyObject *session_datetime_from_block(const session_datetime_t *block, session_options *) {
    if (!block) return raise_null_block("SessionDateTime");
    auto *self = alloc<session_datetime>(SESSION_DATETIME_TYPE);
    if (!self) return nullptr;
    self->elapsed_seconds = block->elapsed_seconds;
    self->unix_ts = block->unix_ts;
    self->nanosecond = block->nanosecond;
    self->hour = block->hour;
    self->minute = block->minute;
    self->second = block->second;
    self->session_phase = block->session_phase;
    self->year = block->year;
    self->month = block->month;
    self->day = block->day;
    self->date_flag = block->date_flag;
    return reinterpret_cast<PyObject *>(self);
}

tradehours::session_time_vtable SESSION_TIME_VTABLE{session_time_from_block};
tradehours::session_date_vtable SESSION_DATE_VTABLE{session_date_from_date};
tradehours::session_datetime_vtable SESSION_DATETIME_VTABLE{session_datetime_from_block};

#define MEMBER(type, field, kind, doc) {#field, kind, offsetof(type, field), READONLY, doc}

constexpr const char *PHASE_DOC = "Session phase code: 0x80 and 0xC0 call auctions, 0x10 to 0x40 breaks.";

PyMemberDef session_time_members[] = {
    MEMBER(session_time, hour, T_UBYTE, "Hour of the market time."),
    MEMBER(session_time, minute, T_UBYTE, "Minute of the market time."),
    MEMBER(session_time, second, T_UBYTE, "Second of the market time."),
    MEMBER(session_time, nanosecond, T_INT, "Nanoseconds within the second."),
    MEMBER(session_time, elapsed_seconds, T_DOUBLE, "Trading seconds since the session start."),
    MEMBER(session_time, session_phase, T_UBYTE, PHASE_DOC),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef session_date_members[] = {
    MEMBER(session_date, year, T_USHORT, "Year of the market date."),
    MEMBER(session_date, month, T_UBYTE, "Month of the market date (1 to 12)."),
    MEMBER(session_date, day, T_UBYTE, "Day of the month."),
    MEMBER(session_date, date_flag, T_USHORT, "1 once the block is filled."),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef session_datetime_members[] = {
    MEMBER(session_datetime, year, T_USHORT, "Year of the market date."),
    MEMBER(session_datetime, month, T_UBYTE, "Month of the market date (1 to 12)."),
    MEMBER(session_datetime, day, T_UBYTE, "Day of the month."),
    MEMBER(session_datetime, hour, T_UBYTE, "Hour of the market time."),
    MEMBER(session_datetime, minute, T_UBYTE, "Minute of the market time."),
    MEMBER(session_datetime, second, T_UBYTE, "Second of the market time."),
    MEMBER(session_datetime, nanosecond, T_INT, "Nanoseconds within the second."),
    MEMBER(session_datetime, elapsed_seconds, T_DOUBLE, "Trading seconds since the session start."),
    MEMBER(session_datetime, session_phase, T_UBYTE, PHASE_DOC),
    MEMBER(session_datetime, date_flag, T_USHORT, "1 once the block is filled."),
    MEMBER(session_datetime, unix_ts, T_DOUBLE, "The unix time the block was filled from."),
    {nullptr, 0, 0, 0, nullptr},
};

// ---- ExchangeProfile ----

KIT_NOINLINE void raise_unconvertible(double unix_ts) {
    kit::ref value = kit::ref::steal(PyFloat_FromDouble(unix_ts));
    if (value) PyErr_Format(PyExc_ValueError, "unix time %R cannot be converted to a session time", value.get());
}

// Entry 9: a new aware datetime.datetime of `unix_ts` in the profile's market time, microseconds floored
// from the block's nanoseconds as a record's market time has them; NULL with ValueError for a time outside
// the calendar.
PyObject *profile_unix_to_datetime(exchange_profile *self, double unix_ts) {
    session_datetime_t block;
    if (c_hoursrt_session_from_unix(static_cast<const exchange_profile_t *>(self->c_profile), unix_ts, &block) < 0) {
        raise_unconvertible(unix_ts);
        return nullptr;
    }
    return PyDateTimeAPI->DateTime_FromDateAndTime(block.year, block.month, block.day, block.hour, block.minute,
                                                   block.second, block.nanosecond / 1000, self->time_zone,
                                                   PyDateTimeAPI->DateTimeType);
}

// Entries 0 to 8 are the outside module's own operations, which nothing of the system calls.
tradehours::exchange_profile_vtable EXCHANGE_PROFILE_VTABLE{{}, profile_unix_to_datetime};

void profile_dealloc(PyObject *obj) {
    auto *self = reinterpret_cast<exchange_profile *>(obj);
    Py_CLEAR(self->profile_id);
    Py_CLEAR(self->time_zone);
    for (PyObject *&slot : self->reserved) Py_CLEAR(slot);
    plain_dealloc(obj);
}

PyObject *profile_tz_offset(PyObject *obj, void *) {
    auto *record = static_cast<const exchange_profile_t *>(reinterpret_cast<exchange_profile *>(obj)->c_profile);
    return PyFloat_FromDouble(record ? record->tz_offset : 0.0);
}

PyObject *profile_repr(PyObject *obj) {
    return PyUnicode_FromFormat("<ExchangeProfile %R>", reinterpret_cast<exchange_profile *>(obj)->profile_id);
}

PyMemberDef profile_members[] = {
    {"profile_id", T_OBJECT, offsetof(exchange_profile, profile_id), READONLY,
     "The profile's name (\"CN\", \"DEFAULT\")."},
    {"time_zone", T_OBJECT, offsetof(exchange_profile, time_zone), READONLY,
     "The profile's time zone (a datetime.tzinfo)."},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef profile_getset[] = {
    {"tz_offset", profile_tz_offset, nullptr, "The time zone's offset from UTC, in seconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- class specs ----

constexpr unsigned long CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

#define CLASS_NAME(name) "tramsel.exchange_profile.c_tradehours." name

PyType_Slot session_time_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
    {Py_tp_members, session_time_members},
    {Py_tp_doc, const_cast<char *>("The time part of a record's session block: market time and session phase.")},
    {0, nullptr}};
PyType_Slot session_date_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
    {Py_tp_members, session_date_members},
    {Py_tp_doc, const_cast<char *>("The date part of a record's session block: the market date.")},
    {0, nullptr}};
PyType_Slot session_datetime_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(plain_dealloc)},
    {Py_tp_members, session_datetime_members},
    {Py_tp_doc, const_cast<char *>("A record's session block: market date and time, session phase and unix time.")},
    {0, nullptr}};
PyType_Slot profile_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(profile_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(profile_repr)},
    {Py_tp_members, profile_members},
    {Py_tp_getset, profile_getset},
    {Py_tp_doc, const_cast<char *>("A trading-hours profile: the sessions, breaks and call auctions of one market, "
                                   "and its time zone. Only the module makes them; use_profile picks the current "
                                   "one.")},
    {0, nullptr}};

PyType_Spec session_time_spec{CLASS_NAME("SessionTime"), sizeof(session_time), 0, CLASS_FLAGS, session_time_slots};
PyType_Spec session_date_spec{CLASS_NAME("SessionDate"), sizeof(session_date), 0, CLASS_FLAGS, session_date_slots};
PyType_Spec session_datetime_spec{CLASS_NAME("SessionDateTime"), sizeof(session_datetime), 0, CLASS_FLAGS,
                                  session_datetime_slots};
PyType_Spec profile_spec{CLASS_NAME("ExchangeProfile"), sizeof(exchange_profile), 0, CLASS_FLAGS, profile_slots};

// ---- C-level variables and function ----

exchange_profile *PROFILE;
exchange_profile *PROFILE_CN;
exchange_profile *PROFILE_DEFAULT;

// Fills `out` for the current profile. Returns 0, or -1 with ValueError set (a NaN or infinite time, or
// one whose local day falls outside 0001-01-01 to 9999-12-31); the block is then untouched.
int c_hoursrt_unix_to_datetime(double unix_ts, session_datetime_t *out) {
    if (c_hoursrt_session_from_unix_current(unix_ts, out) == 0) return 0;
    raise_unconvertible(unix_ts);
    return -1;
}

// use_profile(profile): makes `profile` the current one for the C-level PROFILE, the module attribute and the
// runtime library. Returns None.
PyObject *use_profile(PyObject *module, PyObject *profile) {
    if (kit::check_arg_type(profile, EXCHANGE_PROFILE_TYPE, "profile", false, false) < 0) return nullptr;
    if (PyObject_SetAttrString(module, "PROFILE", profile) < 0) return nullptr;
    auto *chosen = reinterpret_cast<exchange_profile *>(Py_NewRef(profile));
    Py_XSETREF(PROFILE, chosen);
    EX_PROFILE = static_cast<exchange_profile_t *>(chosen->c_profile);
    Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"use_profile", use_profile, METH_O, "Make the given ExchangeProfile the current one."},
    {nullptr, nullptr, 0, nullptr},
};

int exports(PyObject *m) {
    const char *profile_t = tradehours::exchange_profile_t();
    if (kit::export_variable(m, "PROFILE", &PROFILE, profile_t) < 0 ||
        kit::export_variable(m, "PROFILE_CN", &PROFILE_CN, profile_t) < 0 ||
        kit::export_variable(m, "PROFILE_DEFAULT", &PROFILE_DEFAULT, profile_t) < 0)
        return -1;
    return kit::export_function(m, "c_hoursrt_unix_to_datetime", c_hoursrt_unix_to_datetime,
                                tradehours::UNIX_TO_DATETIME_SIG);
}

// Readies one class and publishes its table; `*keep` receives a reference when given.
int add_class(PyObject *m, PyType_Spec *spec, void *table, PyTypeObject **keep = nullptr) {
    PyTypeObject *type = kit::ready_type(m, spec);
    if (!type) return -1;
    int rc = kit::set_vtable(type, table);
    if (keep && rc == 0) {
        *keep = type;
    } else {
        Py_DECREF(type);
    }
    return rc;
}

// Classes the system binds only for their size and table: no state, no behaviour.
int bind_only(PyObject *m, const char *name, Py_ssize_t size) {
    kit::ref type = kit::ref::steal(reinterpret_cast<PyObject *>(standin::ready_bind_only(m, name, size, true)));
    return type ? 0 : -1;
}

int classes(PyObject *m) {
    if (add_class(m, &session_time_spec, &SESSION_TIME_VTABLE, &SESSION_TIME_TYPE) < 0 ||
        bind_only(m, "SessionTimeRange", 56) < 0 ||
        add_class(m, &session_date_spec, &SESSION_DATE_VTABLE, &SESSION_DATE_TYPE) < 0 ||
        bind_only(m, "SessionDateEx", 40) < 0 || bind_only(m, "SessionDateRange", 64) < 0 ||
        add_class(m, &session_datetime_spec, &SESSION_DATETIME_VTABLE, &SESSION_DATETIME_TYPE) < 0 ||
        bind_only(m, "CallAuction", 32) < 0 || bind_only(m, "SessionBreak", 32) < 0 ||
        add_class(m, &profile_spec, &EXCHANGE_PROFILE_VTABLE, &EXCHANGE_PROFILE_TYPE) < 0)
        return -1;
    return PyModule_AddFunctions(m, module_functions);
}

int bind(PyObject *) {
    PyDateTime_IMPORT;
    return PyDateTimeAPI ? 0 : -1;
}

// A new profile object over `record`, its time zone the record's fixed offset; NULL with an error set.
exchange_profile *make_profile(exchange_profile_t *record) {
    kit::ref tz;
    if (record->tz_offset == 0.0) {
        tz = kit::ref::borrow(PyDateTime_TimeZone_UTC);
    } else {
        kit::ref delta = kit::ref::steal(PyDelta_FromDSU(0, static_cast<int>(record->tz_offset), 0));
        if (!delta) return nullptr;
        tz = kit::ref::steal(PyTimeZone_FromOffset(delta.get()));
    }
    kit::ref id = kit::ref::steal(PyUnicode_FromString(record->profile_id));
    if (!tz || !id) return nullptr;
    auto *self = alloc<exchange_profile>(EXCHANGE_PROFILE_TYPE);
    if (!self) return nullptr;
    self->vtab = &EXCHANGE_PROFILE_VTABLE;
    self->c_profile = record;
    self->profile_id = id.release();
    self->time_zone = tz.release();
    return self;
}

int code(PyObject *m) {
    PROFILE_DEFAULT = make_profile(&HOURSRT_PROFILE_DEFAULT);
    if (!PROFILE_DEFAULT) return -1;
    PROFILE_CN = make_profile(&HOURSRT_PROFILE_CN);
    if (!PROFILE_CN) return -1;
    auto as_object = [](exchange_profile *p) { return reinterpret_cast<PyObject *>(p); };
    if (PyModule_AddObjectRef(m, "PROFILE_DEFAULT", as_object(PROFILE_DEFAULT)) < 0 ||
        PyModule_AddObjectRef(m, "PROFILE_CN", as_object(PROFILE_CN)) < 0)
        return -1;
    kit::ref done = kit::ref::steal(use_profile(m, as_object(PROFILE_DEFAULT)));
    return done ? 0 : -1;
}

}  // namespace

KIT_MODULE(c_tradehours, exports, classes, bind, code)
