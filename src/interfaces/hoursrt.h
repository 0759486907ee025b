// The trading-hours runtime library `c_hoursrt_base`: the C record of an exchange profile, the pointer to the
// profile in force (`EX_PROFILE`), and the conversion of a unix time into a session block over a profile.
//
// The matcher links this library and reads `EX_PROFILE` directly, so the record layouts below are a binary
// contract: the offsets it reads are pinned by static_asserts. Everything is plain C (no Python).
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/records.h"

#if defined(__GNUC__)
#define HOURSRT_API __attribute__((visibility("default")))
#else
#define HOURSRT_API
#endif

// Phase codes the built-in profiles report. Consumers test only two families: 0x80 / 0xC0 (call auction)
// and 0x10 / 0x20 / 0x30 / 0x40 (break); the other codes must stay clear of both.
inline constexpr uint8_t HOURSRT_PHASE_CONTINUOUS = 0x00;  // continuous trading; also "no profile installed"
inline constexpr uint8_t HOURSRT_PHASE_PRE_OPEN = 0x01;    // after the opening auction, before trading starts
inline constexpr uint8_t HOURSRT_PHASE_CLOSED = 0x02;      // outside the exchange day
inline constexpr uint8_t HOURSRT_PHASE_BREAK = 0x10;       // first break of the session (lunch)
inline constexpr uint8_t HOURSRT_PHASE_OPEN_AUCTION = 0x80;
inline constexpr uint8_t HOURSRT_PHASE_CLOSE_AUCTION = 0xC0;

inline constexpr double HOURSRT_SECONDS_PER_DAY = 86400.0;
inline constexpr int32_t HOURSRT_UNIX_EPOCH_ORDINAL = 719163;  // 1970-01-01
inline constexpr int32_t HOURSRT_MAX_ORDINAL = 3652059;        // 9999-12-31

extern "C" {

// One break of a session; breaks form a list in order of start time.
struct profile_break_t {
    char name[24];  // NUL-terminated label
    uint8_t phase;  // what phase_fn reports during the break
    uint8_t padding[7];
    double start;  // seconds of the local day
    double end;
    double length;  // end - start
    profile_break_t *next;
};
static_assert(sizeof(profile_break_t) == 64);
static_assert(offsetof(profile_break_t, start) == 32);
static_assert(offsetof(profile_break_t, end) == 40);
static_assert(offsetof(profile_break_t, length) == 48);
static_assert(offsetof(profile_break_t, next) == 56);

// A call auction, in seconds of the local day.
struct profile_auction_t {
    double start;
    double end;
    uint8_t phase;
    uint8_t padding[7];
};
static_assert(sizeof(profile_auction_t) == 24);

using profile_phase_fn = uint8_t (*)(double seconds_of_day);
// Whatever the profile says about a date; the built-in profiles answer 1 for a trading day, 0 otherwise.
using profile_date_fn = uint16_t (*)(uint16_t year, uint8_t month, uint8_t day);

struct exchange_profile_t {
    char profile_id[64];  // NUL-terminated
    char time_zone[32];   // NUL-terminated display name of the fixed offset
    double session_start;   // seconds of the local day
    double session_end;
    double session_length;  // trading seconds, breaks excluded
    const profile_auction_t *open_auction;   // NULL for none
    const profile_auction_t *close_auction;  // NULL for none
    profile_break_t *breaks;  // first break, NULL for none
    uint32_t n_breaks;
    uint8_t padding0[4];
    double tz_offset;  // seconds added to unix time to obtain local time
    uint8_t reserved[32];
    profile_phase_fn phase_fn;
    profile_date_fn date_fn;
};
static_assert(sizeof(exchange_profile_t) == 208);
static_assert(offsetof(exchange_profile_t, session_start) == 96);
static_assert(offsetof(exchange_profile_t, session_end) == 104);
static_assert(offsetof(exchange_profile_t, session_length) == 112);
static_assert(offsetof(exchange_profile_t, breaks) == 136);
static_assert(offsetof(exchange_profile_t, tz_offset) == 152);
static_assert(offsetof(exchange_profile_t, phase_fn) == 192);
static_assert(offsetof(exchange_profile_t, date_fn) == 200);

struct hoursrt_date_t {
    uint16_t year;
    uint8_t month;
    uint8_t day;
};
static_assert(sizeof(hoursrt_date_t) == 4);

// What a conversion remembers of the local day it converted last, so that further times of that day skip the
// calendar and the profile's date routine: the day's date and the routine's answer, with the profile and the
// routine they came from (a change of either, or another day, is converted afresh). The caller owns the memo
// and starts it zero-filled; one memo serves one thread at a time. A profile's date routine must therefore
// give the same answer for the same date, as the built-in ones do.
struct hoursrt_day_memo {
    const exchange_profile_t *profile;
    profile_date_fn date_fn;
    int32_t ordinal;  // 0 until a day is remembered
    hoursrt_date_t date;
    uint16_t date_flag;
    uint8_t padding[6];
};
static_assert(sizeof(hoursrt_day_memo) == 32);

// The profile in force, or NULL for none. Starts at HOURSRT_PROFILE_DEFAULT; the trading-hours module moves it
// when the current profile changes. Read anew at every use.
HOURSRT_API extern exchange_profile_t *EX_PROFILE;

// The two built-in profiles: UTC, trading all day, no breaks, every day a trading day; and UTC+8 with an
// opening auction 09:15-09:25, trading 09:30-11:30 and 13:00-15:00 (closing auction from 14:57), lunch break
// 11:30-13:00, weekdays trading days.
HOURSRT_API extern exchange_profile_t HOURSRT_PROFILE_DEFAULT;
HOURSRT_API extern exchange_profile_t HOURSRT_PROFILE_CN;

// Proleptic Gregorian date of day number `ordinal` (1 = 0001-01-01). Returns 0, or -1 when `out` is NULL or
// the ordinal is outside 1 to 9999-12-31.
HOURSRT_API int c_hoursrt_date_from_ordinal(uint32_t ordinal, hoursrt_date_t *out);

// Breaks `unix_ts` down by `profile` (NULL: no profile, UTC) into `out`. Writes every field but the padding.
// Returns 0, or -1 without touching `out` when `out` is NULL, the time is not finite or its local day falls
// outside 0001-01-01 to 9999-12-31. Local times before 1970 get a time of day in [0, 86400), consistent with
// the day.
HOURSRT_API int c_hoursrt_session_from_unix(const exchange_profile_t *profile, double unix_ts,
                                            session_datetime_t *out);

// The same over the profile in force (EX_PROFILE).
HOURSRT_API int c_hoursrt_session_from_unix_current(double unix_ts, session_datetime_t *out);

// The same as c_hoursrt_session_from_unix_current, with the day remembered in `memo` (NULL: none) from one
// call to the next. Gives the same block as the call without a memo.
HOURSRT_API int c_hoursrt_session_from_unix_remembering(double unix_ts, session_datetime_t *out,
                                                        hoursrt_day_memo *memo);

}  // extern "C"
