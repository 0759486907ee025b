// The trading-hours module `tramsel.exchange_profile.c_tradehours` as the system binds it: session classes
// and their static constructors, the profile object, the current-profile variables and the conversion of a
// unix time into a session block.
#pragma once

#include "kit/kit.h"
#include "records/records.h"

namespace tradehours {

inline constexpr const char *MODULE = "tramsel.exchange_profile.c_tradehours";

// The date part of a session block (block offset 16), handed on its own to the date class.
struct session_date_t {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint16_t date_flag;
};
static_assert(sizeof(session_date_t) == 6);
static_assert(offsetof(session_datetime_t, year) == 16);

using session_options = kit::optional_args<int32_t>;

// Entry 0 of SessionTime's, SessionDate's and SessionDateTime's tables: a new object over the given
// block or date part, or NULL with an error set.
struct session_time_vtable {
    PyObject *(*c_from_block)(const session_datetime_t *block, session_options *opt);
};
struct session_date_vtable {
    PyObject *(*c_from_date)(const session_date_t *date, session_options *opt);
};
struct session_datetime_vtable {
    PyObject *(*c_from_block)(const session_datetime_t *block, session_options *opt);
};

struct exchange_profile;
struct exchange_profile_vtable {
    void *entries[9];  // the profile's own operations
    // A new datetime.datetime in the profile's market time, or NULL with an error set.
    PyObject *(*c_unix_to_datetime)(exchange_profile *self, double unix_ts);
};

struct exchange_profile {
    PyObject_HEAD
    exchange_profile_vtable *vtab;
    void *c_profile;      // the profile's C record (exchange_profile_t of the runtime library)
    PyObject *profile_id;  // str
    PyObject *time_zone;   // datetime.tzinfo
    PyObject *reserved[6];
};
static_assert(sizeof(exchange_profile) == 96);
static_assert(offsetof(exchange_profile, time_zone) == 40);

// Fills a zero-filled session block for the current profile; the result is not consulted, a failure
// leaves a Python error set.
using unix_to_datetime_func = int (*)(double unix_ts, session_datetime_t *out);
inline constexpr const char *UNIX_TO_DATETIME_SIG = "int (double, session_datetime_t *)";
inline const char *exchange_profile_t() { return kit::mangled_object(MODULE, "ExchangeProfile"); }

// What the system's modules read after start-up; one copy per extension module.
inline PyTypeObject *DATETIME_TYPE;
inline session_time_vtable *SESSION_TIME_VTABLE;
inline session_date_vtable *SESSION_DATE_VTABLE;
inline session_datetime_vtable *SESSION_DATETIME_VTABLE;
inline exchange_profile_vtable *EXCHANGE_PROFILE_VTABLE;
inline PyTypeObject *EXCHANGE_PROFILE_TYPE;
inline exchange_profile **PROFILE;
inline exchange_profile **PROFILE_CN;
inline exchange_profile **PROFILE_DEFAULT;

namespace detail {
inline void *unused_table;
}

inline int datetime_classes() {
    return kit::bind_classes({
        {"datetime", "date", 32, nullptr},
        {"datetime", "time", 40, nullptr},
        {"datetime", "datetime", 48, &DATETIME_TYPE},
        {"datetime", "timedelta", 40, nullptr},
        {"datetime", "tzinfo", 16, nullptr},
    });
}

inline int session_classes() {
    void *t = &detail::unused_table;
    return kit::bind_classes({
        {MODULE, "SessionTime", 40, nullptr, &SESSION_TIME_VTABLE},
        {MODULE, "SessionTimeRange", 56, nullptr, t},
        {MODULE, "SessionDate", 56, nullptr, &SESSION_DATE_VTABLE},
        {MODULE, "SessionDateEx", 40, nullptr, t},
        {MODULE, "SessionDateRange", 64, nullptr, t},
        {MODULE, "SessionDateTime", 56, nullptr, &SESSION_DATETIME_VTABLE},
        {MODULE, "CallAuction", 32, nullptr, t},
        {MODULE, "SessionBreak", 32, nullptr, t},
        {MODULE, "ExchangeProfile", 96, &EXCHANGE_PROFILE_TYPE, &EXCHANGE_PROFILE_VTABLE},
    });
}

inline int profile_variables() {
    const char *profile_t = exchange_profile_t();
    return kit::bind_variables({
        {MODULE, "PROFILE", profile_t, &PROFILE},
        {MODULE, "PROFILE_CN", profile_t, &PROFILE_CN},
        {MODULE, "PROFILE_DEFAULT", profile_t, &PROFILE_DEFAULT},
    });
}

}  // namespace tradehours
