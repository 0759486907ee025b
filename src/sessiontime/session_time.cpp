// The proleptic Gregorian calendar and the session block of a unix time under an exchange profile.
#include "sessiontime/session_time.h"

#include <cmath>

namespace {

// Seconds since local midnight of `local`, whose day `days_since_epoch` the caller took as
// floor(local / 86400): in [0, 86400) and agreeing with that day, as fmod followed by the shift below gives.
double seconds_of_day(double local, double days_since_epoch) {
    // When the day is the true floor, local - day * 86400 is the exact remainder, which fmod also returns
    // (the product is an exact integer and the remainder is representable), at a fraction of fmod's cost.
    // Should the rounded division ever name the next day just below midnight, the difference comes out
    // negative and the remainder is taken the long way, like every time before 1970.
    if (local >= 0) {
        const double r = local - days_since_epoch * HOURSRT_SECONDS_PER_DAY;
        if (r > 0 && r < HOURSRT_SECONDS_PER_DAY) return r;
        if (r == 0) return 0.0;  // never -0.0
    }
    // fmod keeps the dividend's sign; before 1970 that would put the time of day on the wrong side of
    // midnight relative to the floored day, so it is brought into [0, 86400).
    double sod = std::fmod(local, HOURSRT_SECONDS_PER_DAY);
    if (sod < 0) {
        sod += HOURSRT_SECONDS_PER_DAY;
        if (sod >= HOURSRT_SECONDS_PER_DAY) sod = std::nextafter(HOURSRT_SECONDS_PER_DAY, 0.0);
    } else if (sod == 0) {
        sod = 0.0;  // drops the sign of -0.0
    }
    return sod;
}

}  // namespace

extern "C" {

int c_date_from_ordinal(uint32_t ordinal, hoursrt_date_t *out) {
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
    for (; month < 12; ++month) {
        const uint32_t through = cumulative[month - 1] + (leap && month >= 2 ? 1 : 0);
        if (n < through) break;
        before = through;
    }
    out->year = year;
    out->month = month;
    out->day = static_cast<uint8_t>(n - before + 1);
    return 0;
}

int c_session_datetime_remembering(const exchange_profile_t *const *profile, double unix_ts, session_datetime_t *out,
                                   hoursrt_day_memo *memo) {
    // The profile belongs to its library and is read at each use, like any variable owned elsewhere.
    auto current = [profile]() -> const exchange_profile_t * { return profile ? *profile : nullptr; };
    if (!out || !std::isfinite(unix_ts)) return -1;
    const exchange_profile_t *p = current();
    const double local = unix_ts + (p ? p->tz_offset : 0.0);
    const double epoch_days = std::floor(local / HOURSRT_SECONDS_PER_DAY);
    const double days = epoch_days + HOURSRT_UNIX_EPOCH_ORDINAL;
    if (!(days >= 1 && days <= HOURSRT_MAX_ORDINAL)) return -1;  // also refuses NaN
    const int32_t ordinal = static_cast<int32_t>(days);
    const double sod = seconds_of_day(local, epoch_days);

    hoursrt_date_t date;
    uint16_t date_flag;
    p = current();
    const profile_date_fn date_fn = p ? p->date_fn : nullptr;
    if (memo && memo->ordinal == ordinal && memo->profile == p && memo->date_fn == date_fn) {
        date = memo->date;
        date_flag = memo->date_flag;
    } else {
        c_date_from_ordinal(static_cast<uint32_t>(ordinal), &date);  // cannot fail: range checked above
        date_flag = p ? date_fn(date.year, date.month, date.day) : 1;
        if (memo) *memo = hoursrt_day_memo{p, date_fn, ordinal, date, date_flag, {}};
    }

    const int hour = static_cast<int>(sod / 3600.0);
    const int minute = static_cast<int>((sod - hour * 3600.0) / 60.0);
    const int second = static_cast<int>(sod - hour * 3600.0 - minute * 60.0);

    double elapsed = 0.0;
    if ((p = current())) {
        const double start = p->session_start, end = p->session_end;
        if (sod <= start) {
            elapsed = sod - start;
        } else if (sod >= end) {
            elapsed = p->session_length + (sod - end);
        } else {
            // Time spent in breaks so far; inside a break the clock stands still at the break's start.
            double paused = 0.0;
            for (const profile_break_t *b = p->breaks; b && b->start < sod; b = b->next)
                paused += b->end < sod ? b->length : sod - b->start;
            elapsed = sod - start - paused;
        }
    }
    p = current();
    const uint8_t phase = p ? p->phase_fn(sod) : HOURSRT_PHASE_CONTINUOUS;

    out->elapsed_seconds = elapsed;
    out->nanosecond = static_cast<int32_t>((sod - std::trunc(sod)) * 1e9);
    out->hour = static_cast<uint8_t>(hour);
    out->minute = static_cast<uint8_t>(minute);
    out->second = static_cast<uint8_t>(second);
    out->session_phase = phase;
    out->year = date.year;
    out->month = date.month;
    out->day = date.day;
    out->date_flag = date_flag;
    out->unix_ts = unix_ts;
    out->seconds_of_day = sod;
    out->ordinal = ordinal;
    return 0;
}

int c_session_datetime_from_profile(const exchange_profile_t *const *profile, double unix_ts, session_datetime_t *out) {
    return c_session_datetime_remembering(profile, unix_ts, out, nullptr);
}

int c_session_datetime_from_unix(double unix_ts, session_datetime_t *out) {
    return c_session_datetime_from_profile(&EX_PROFILE, unix_ts, out);
}

}  // extern "C"
