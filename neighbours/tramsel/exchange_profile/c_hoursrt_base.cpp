// The trading-hours runtime library: the built-in profile records, the pointer to the one in force, and the
// calendar and session-time conversion that every record's session block comes from.
#include <cmath>
#include <initializer_list>

#include "interfaces/hoursrt.h"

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

HOURSRT_API int c_hoursrt_date_from_ordinal(uint32_t ordinal, hoursrt_date_t *out) {
    if (!out || ordinal < 1 || ordinal > static_cast<uint32_t>(HOURSRT_MAX_ORDINAL)) return -1;
    uint32_t n = ordinal - 1;
    const uint32_t cycles = n / 146097;
    n %= 146097;
    uint32_t centuries = n / 36524;
    if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle belongs to its fourth century
    n -= centuries * 36524;
    const uint32_t quads = n / 1461;
    n %= 1461;
    uint32_t years = n / 365;
    if (years == 4) years = 3;  // the last day of a leap quad belongs to its fourth year
    n -= years * 365;

    const uint16_t year = static_cast<uint16_t>(400 * cycles + 100 * centuries + 4 * quads + years + 1);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    static constexpr uint16_t cumulative[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    uint8_t month = 1;
    uint32_t before = 0;
    for (; month <= 12; ++month) {
        const uint32_t through = cumulative[month - 1] + (leap && month >= 2 ? 1 : 0);
        if (n < through) break;
        before = through;
    }
    out->year = year;
    out->month = month;
    out->day = static_cast<uint8_t>(n - before + 1);
    return 0;
}

HOURSRT_API int c_hoursrt_session_from_unix(const exchange_profile_t *profile, double unix_ts,
                                            session_datetime_t *out) {
    if (!out || !std::isfinite(unix_ts)) return -1;
    const double local = unix_ts + (profile ? profile->tz_offset : 0.0);
    const double days = std::floor(local / HOURSRT_SECONDS_PER_DAY) + HOURSRT_UNIX_EPOCH_ORDINAL;
    if (!(days >= 1 && days <= HOURSRT_MAX_ORDINAL)) return -1;  // also refuses NaN
    const int32_t ordinal = static_cast<int32_t>(days);

    // fmod keeps the dividend's sign; before 1970 that would put the time of day on the wrong side of
    // midnight relative to the floored day, so it is brought into [0, 86400).
    double sod = std::fmod(local, HOURSRT_SECONDS_PER_DAY);
    if (sod < 0) {
        sod += HOURSRT_SECONDS_PER_DAY;
        if (sod >= HOURSRT_SECONDS_PER_DAY) sod = std::nextafter(HOURSRT_SECONDS_PER_DAY, 0.0);
    } else if (sod == 0) {
        sod = 0.0;  // drops the sign of -0.0
    }

    hoursrt_date_t date;
    c_hoursrt_date_from_ordinal(static_cast<uint32_t>(ordinal), &date);  // cannot fail: range checked above

    const int hour = static_cast<int>(sod / 3600.0);
    const int minute = static_cast<int>((sod - hour * 3600.0) / 60.0);
    const int second = static_cast<int>(sod - hour * 3600.0 - minute * 60.0);

    double elapsed = 0.0;
    if (profile) {
        const double start = profile->session_start, end = profile->session_end;
        if (sod <= start) {
            elapsed = sod - start;
        } else if (sod >= end) {
            elapsed = profile->session_length + (sod - end);
        } else {
            // Time spent in breaks so far; inside a break the clock stands still at the break's start.
            double paused = 0.0;
            for (const profile_break_t *b = profile->breaks; b && b->start < sod; b = b->next)
                paused += b->end < sod ? b->length : sod - b->start;
            elapsed = sod - start - paused;
        }
    }

    out->elapsed_seconds = elapsed;
    out->nanosecond = static_cast<int32_t>((sod - std::trunc(sod)) * 1e9);
    out->hour = static_cast<uint8_t>(hour);
    out->minute = static_cast<uint8_t>(minute);
    out->second = static_cast<uint8_t>(second);
    out->session_phase = profile ? profile->phase_fn(sod) : HOURSRT_PHASE_CONTINUOUS;
    out->year = date.year;
    out->month = date.month;
    out->day = date.day;
    out->date_flag = profile ? profile->date_fn(date.year, date.month, date.day) : 1;
    out->unix_ts = unix_ts;
    out->seconds_of_day = sod;
    out->ordinal = ordinal;
    return 0;
}

HOURSRT_API int c_hoursrt_session_from_unix_current(double unix_ts, session_datetime_t *out) {
    return c_hoursrt_session_from_unix(EX_PROFILE, unix_ts, out);
}

}  // extern "C"
