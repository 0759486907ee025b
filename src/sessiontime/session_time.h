// The calendar and the unix-time-to-session-block conversion, kept once for both the trading-hours library
// and the matcher, so that records and fill reports always carry the same session block. Plain C++.
#pragma once

#include <cstdint>

#include "interfaces/hoursrt.h"
#include "records/records.h"

extern "C" {

// Proleptic Gregorian date of day number `ordinal` (1 = 0001-01-01) into `out`, which may point at the
// year field of a session block (year, month and day lie together there). 0, or -1 when `out` is NULL or
// the ordinal is outside 1 to 3652059 (9999-12-31).
int c_date_from_ordinal(uint32_t ordinal, hoursrt_date_t *out);

// Breaks `unix_ts` down into `out` by the profile that `*profile` names (NULL variable or NULL profile: no
// profile, UTC). The variable is read anew at every use, so a profile pointer owned elsewhere can be passed
// as is. Writes every field but the padding. 0, or -1 without touching `out` when `out` is NULL, the time is
// not finite, or its local day falls outside 0001-01-01 to 9999-12-31. Local times before 1970 get a time of
// day in [0, 86400) that agrees with the floored day.
int c_session_datetime_from_profile(const exchange_profile_t *const *profile, double unix_ts, session_datetime_t *out);

// The same, with the day remembered in `memo` (NULL: none) from one call to the next; gives the same block.
int c_session_datetime_remembering(const exchange_profile_t *const *profile, double unix_ts, session_datetime_t *out,
                                   hoursrt_day_memo *memo);

// The same over the profile in force, EX_PROFILE of the trading-hours library (whoever calls this links it).
int c_session_datetime_from_unix(double unix_ts, session_datetime_t *out);

}  // extern "C"
