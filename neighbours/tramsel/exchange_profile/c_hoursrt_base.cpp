// The trading-hours runtime library: the built-in profile records, the pointer to the one in force, and the
// calendar and session-time conversion that every record's session block comes from.
#include <initializer_list>

#include "interfaces/hoursrt.h"
#include "sessiontime/session_time.h"

namespace {

constexpr double hms(int h, int m, int s = 0) { return h * 3600.0 + m * 60.0 + s; }

// A phase routine receives only the time of day, so each profile has its own, over its own record.
uint8_t phase_of(const exchange_profile_t &p, double seconds_of_day) {
    for (const profile_auction_t *a : {p.open_auction, p.close_auction})
        if (a && seconds_of_day >= a->start && seconds_of_day < a->end) return a->phase;
    for (const profile_break_t *b = p.breaks; b; b = b->next)
        if (seconds_of_day >= b->start && seconds_of_day < b->end) return b->phase;
    if (seconds_of_day >= p.session_start && seconds_of_day < p.session_end) return HOURSRT_PHASE_CONTINUOUS;
    if (p.open_auction && seconds_of_day >= p.open_auction->end && seconds_of_day < p.session_start)
        return HOURSRT_PHASE_PRE_OPEN;
    return HOURSRT_PHASE_CLOSED;
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every date the session block can hold).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

uint8_t default_phase(double seconds_of_day) { return phase_of(HOURSRT_PROFILE_DEFAULT, seconds_of_day); }
uint16_t every_day(uint16_t, uint8_t, uint8_t) { return 1; }

uint8_t cn_phase(double seconds_of_day) { return phase_of(HOURSRT_PROFILE_CN, seconds_of_day); }
// No holiday calendar: a weekday is a trading day.
uint16_t cn_weekday(uint16_t year, uint8_t month, uint8_t day) {
    const int64_t days = days_from_civil(year, month, day);
    const int64_t monday_based = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    return monday_based < 5 ? 1 : 0;
}

const profile_auction_t CN_OPEN_AUCTION{hms(9, 15), hms(9, 25), HOURSRT_PHASE_OPEN_AUCTION, {}};
const profile_auction_t CN_CLOSE_AUCTION{hms(14, 57), hms(15, 0), HOURSRT_PHASE_CLOSE_AUCTION, {}};
constexpr double CN_LUNCH_START = hms(11, 30), CN_LUNCH_END = hms(13, 0);
profile_break_t CN_LUNCH{"lunch", HOURSRT_PHASE_BREAK, {}, CN_LUNCH_START, CN_LUNCH_END, CN_LUNCH_END - CN_LUNCH_START,
                         nullptr};

}  // namespace

extern "C" {

// Constant-initialised: the records are whole before any start-up code of any module runs.
HOURSRT_API constinit exchange_profile_t HOURSRT_PROFILE_DEFAULT{
    "DEFAULT", "UTC", 0.0, HOURSRT_SECONDS_PER_DAY, HOURSRT_SECONDS_PER_DAY, nullptr, nullptr, nullptr, 0, {}, 0.0,
    {},        default_phase, every_day};

HOURSRT_API constinit exchange_profile_t HOURSRT_PROFILE_CN{
    "CN", "UTC+08:00", hms(9, 30), hms(15, 0), hms(15, 0) - hms(9, 30) - (CN_LUNCH_END - CN_LUNCH_START), &CN_OPEN_AUCTION,
    &CN_CLOSE_AUCTION, &CN_LUNCH, 1, {}, 8 * 3600.0, {}, cn_phase, cn_weekday};

HOURSRT_API constinit exchange_profile_t *EX_PROFILE = &HOURSRT_PROFILE_DEFAULT;

// The calendar and the conversion are the shared ones, so that records and the matcher's fill reports carry
// the same session block for the same time.
HOURSRT_API int c_hoursrt_date_from_ordinal(uint32_t ordinal, hoursrt_date_t *out) {
    return c_date_from_ordinal(ordinal, out);
}

HOURSRT_API int c_hoursrt_session_from_unix(const exchange_profile_t *profile, double unix_ts,
                                            session_datetime_t *out) {
    return c_session_datetime_from_profile(&profile, unix_ts, out);
}

HOURSRT_API int c_hoursrt_session_from_unix_current(double unix_ts, session_datetime_t *out) {
    return c_session_datetime_from_profile(&EX_PROFILE, unix_ts, out);
}

HOURSRT_API int c_hoursrt_session_from_unix_remembering(double unix_ts, session_datetime_t *out,
                                                        hoursrt_day_memo *memo) {
    return c_session_datetime_remembering(&EX_PROFILE, unix_ts, out, memo);
}

}  // extern "C"
