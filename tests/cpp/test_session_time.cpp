// The shared session-time conversion as the matcher calls it: over EX_PROFILE, with the calendar's landmark
// days, time zones, fractions, the session clock and the profile read anew at each use.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sessiontime/session_time.h"

namespace {

constexpr double day_ts(int ordinal) { return (ordinal - HOURSRT_UNIX_EPOCH_ORDINAL) * 86400.0; }

// Installs a profile for one test and puts the library's own back afterwards.
struct with_profile : ::testing::Test {
    exchange_profile_t *saved = EX_PROFILE;
    exchange_profile_t profile = HOURSRT_PROFILE_DEFAULT;
    void TearDown() override { EX_PROFILE = saved; }
    session_datetime_t convert(double ts) {
        session_datetime_t block{};
        EXPECT_EQ(c_session_datetime_from_unix(ts, &block), 0) << ts;
        return block;
    }
};

TEST(SessionCalendar, LandmarkOrdinals) {
    const struct {
        uint32_t ordinal;
        uint16_t year;
        uint8_t month, day;
    } cases[] = {
        {1, 1, 1, 1},          {738945, 2024, 2, 29},   {738580, 2023, 3, 1},   {730485, 2000, 12, 31},
        {730120, 2000, 1, 1},  {3652059, 9999, 12, 31}, {719163, 1970, 1, 1},   {146097, 400, 12, 31},
        {36524, 100, 12, 31},  {1461, 4, 12, 31},       {730179, 2000, 2, 29},  {693960, 1900, 12, 31},
    };
    for (const auto &c : cases) {
        hoursrt_date_t d{};
        ASSERT_EQ(c_date_from_ordinal(c.ordinal, &d), 0) << c.ordinal;
        EXPECT_EQ(d.year, c.year) << c.ordinal;
        EXPECT_EQ(d.month, c.month) << c.ordinal;
        EXPECT_EQ(d.day, c.day) << c.ordinal;
    }
    // 2000-12-31 is the 366th day of its year.
    EXPECT_EQ(730485 - 730120 + 1, 366);
    hoursrt_date_t untouched{1, 2, 3};
    EXPECT_EQ(c_date_from_ordinal(0, &untouched), -1);
    EXPECT_EQ(c_date_from_ordinal(3652060, &untouched), -1);
    EXPECT_EQ(untouched.year, 1);
    EXPECT_EQ(c_date_from_ordinal(5, nullptr), -1);
}

TEST(SessionCalendar, WritesTheDateIntoASessionBlock) {
    session_datetime_t block{};
    ASSERT_EQ(c_date_from_ordinal(738945, reinterpret_cast<hoursrt_date_t *>(&block.year)), 0);
    EXPECT_EQ(block.year, 2024);
    EXPECT_EQ(block.month, 2);
    EXPECT_EQ(block.day, 29);
    EXPECT_EQ(block.date_flag, 0);
}

TEST_F(with_profile, WithoutAProfileTheEpochIsMidnightUtc) {
    EX_PROFILE = nullptr;
    session_datetime_t b = convert(0.0);
    EXPECT_EQ(b.ordinal, 719163);
    EXPECT_EQ(b.year, 1970);
    EXPECT_EQ(b.hour + b.minute + b.second + b.nanosecond + b.session_phase, 0);
    EXPECT_EQ(b.date_flag, 1);
    EXPECT_EQ(b.elapsed_seconds, 0.0);
    EXPECT_EQ(b.unix_ts, 0.0);
}

TEST_F(with_profile, TimeZoneFractionsAndTheLastDay) {
    profile.tz_offset = 28800;
    EX_PROFILE = &profile;
    session_datetime_t b = convert(0.0);
    EXPECT_EQ(b.hour, 8);
    EXPECT_EQ(b.seconds_of_day, 28800.0);
    EXPECT_EQ(b.day, 1);

    EX_PROFILE = nullptr;
    b = convert(day_ts(738945) + 3600 * 13 + 60 * 7 + 9.25);
    EXPECT_EQ(b.nanosecond, 250000000);
    EXPECT_EQ(b.hour, 13);
    EXPECT_EQ(b.minute, 7);
    EXPECT_EQ(b.second, 9);
    EXPECT_EQ(b.month, 2);
    EXPECT_EQ(b.day, 29);

    b = convert(day_ts(3652059) + 86399);
    EXPECT_EQ(b.year, 9999);
    session_datetime_t untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    const session_datetime_t before = untouched;
    for (double ts : {day_ts(3652060), std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(c_session_datetime_from_unix(ts, &untouched), -1) << ts;
        EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0) << ts;
    }
    EXPECT_EQ(c_session_datetime_from_unix(0.0, nullptr), -1);
}

// Before 1970 the floored day and a time of day in [0, 86400) agree: one second before the epoch is
// 1969-12-31 23:59:59, not a negative time on 1969-12-31.
TEST_F(with_profile, LocalTimesBefore1970KeepAValidTimeOfDay) {
    EX_PROFILE = nullptr;
    const struct {
        double ts;
        int ordinal;
        double sod;
        int hour, minute, second, nanosecond;
    } cases[] = {
        {-1.0, 719162, 86399.0, 23, 59, 59, 0},
        {-86400.0, 719162, 0.0, 0, 0, 0, 0},
        {-0.75, 719162, 86399.25, 23, 59, 59, 250000000},
        {day_ts(1) + 3661, 1, 3661.0, 1, 1, 1, 0},
    };
    for (const auto &c : cases) {
        session_datetime_t b = convert(c.ts);
        EXPECT_EQ(b.ordinal, c.ordinal) << c.ts;
        EXPECT_EQ(b.seconds_of_day, c.sod) << c.ts;
        EXPECT_EQ(b.hour, c.hour) << c.ts;
        EXPECT_EQ(b.minute, c.minute) << c.ts;
        EXPECT_EQ(b.second, c.second) << c.ts;
        EXPECT_EQ(b.nanosecond, c.nanosecond) << c.ts;
        EXPECT_FALSE(std::signbit(b.seconds_of_day)) << c.ts;
    }
}

TEST_F(with_profile, SessionClockAroundStartEndAndABreak) {
    EX_PROFILE = &HOURSRT_PROFILE_CN;  // 09:30-15:00 local, lunch 11:30-13:00
    const double day = day_ts(738946) - 28800;  // local midnight of Friday 2024-03-01
    const struct {
        double sod, elapsed;
    } cases[] = {
        {34200, 0}, {34199, -1}, {54000, 14400}, {41400, 7200}, {41401, 7200}, {46801, 7201},
    };
    for (const auto &c : cases) EXPECT_EQ(convert(day + c.sod).elapsed_seconds, c.elapsed) << c.sod;
    EXPECT_EQ(convert(day + 41401).session_phase, HOURSRT_PHASE_BREAK);
    EXPECT_EQ(convert(day + 34199).date_flag, 1);
    EXPECT_EQ(convert(day + 86400).date_flag, 0);  // Saturday
}

// A date routine that uninstalls the profile: every later use within the same call must see no profile.
uint16_t uninstall(uint16_t, uint8_t, uint8_t) {
    EX_PROFILE = nullptr;
    return 42;
}
uint8_t never_phase(double) {
    ADD_FAILURE() << "the phase routine of an uninstalled profile ran";
    return 0xEE;
}

TEST_F(with_profile, TheProfileIsReadAnewAtEachUse) {
    profile.date_fn = uninstall;
    profile.phase_fn = never_phase;
    profile.session_start = 3600;
    EX_PROFILE = &profile;
    session_datetime_t b = convert(60.0);
    EXPECT_EQ(b.date_flag, 42);
    EXPECT_EQ(b.elapsed_seconds, 0.0);  // no profile by then
    EXPECT_EQ(b.session_phase, 0);
}

// The time of day is the floored day's remainder, whichever way it is taken: compared with fmod brought into
// [0, 86400), over whole and fractional times, the last representable time before many midnights, negative
// zero and times before 1970.
TEST_F(with_profile, TheTimeOfDayIsTheRemainderOfTheFlooredDay) {
    auto reference = [](double local, int32_t *ordinal) {
        const double days = std::floor(local / 86400.0);
        *ordinal = static_cast<int32_t>(days + HOURSRT_UNIX_EPOCH_ORDINAL);
        double sod = std::fmod(local, 86400.0);
        if (sod < 0) {
            sod += 86400.0;
            if (sod >= 86400.0) sod = std::nextafter(86400.0, 0.0);
        }
        return sod == 0 ? 0.0 : sod;
    };
    std::vector<double> times{0.0, -0.0, 0.25, -0.25, 86399.999999, 1e-300, -1e-300, 1772415000.123456789};
    for (int64_t day : {0LL, 1LL, 19783LL, 20514LL, 2932896LL, -1LL, -719162LL}) {
        const double midnight = static_cast<double>(day) * 86400.0;
        for (double t : {midnight, std::nextafter(midnight, -1e300), std::nextafter(midnight, 1e300),
                         midnight + 43200.5, midnight - 0.000001})
            times.push_back(t);
    }
    for (int k = 1; k < 200000; k += 7) times.push_back(std::nextafter(k * 86400.0, 0.0));
    for (double tz : {0.0, -0.0, 28800.0, -18000.0}) {
        profile.tz_offset = tz;
        EX_PROFILE = &profile;
        for (double ts : times) {
            const double local = ts + tz;
            int32_t ordinal;
            const double want = reference(local, &ordinal);
            if (ordinal < 1 || ordinal > HOURSRT_MAX_ORDINAL) continue;
            const session_datetime_t b = convert(ts);
            ASSERT_EQ(b.ordinal, ordinal) << ts << " " << tz;
            ASSERT_EQ(std::memcmp(&b.seconds_of_day, &want, sizeof want), 0) << ts << " " << tz;  // bit for bit
        }
    }
}

// Remembering the day gives the block the conversion gives without it, as times move within a day, across
// days and back, and as the profile changes under it: another profile, the same one with another date
// routine, none at all, a failure in between.
uint16_t odd_days(uint16_t, uint8_t, uint8_t day) { return day % 2 ? 7 : 8; }

TEST_F(with_profile, RememberingTheDayChangesNoBlock) {
    hoursrt_day_memo memo{};
    const double day = day_ts(738946);  // 2024-03-01 (Friday), UTC midnight
    auto check = [&](double ts) {
        session_datetime_t remembered, plain;
        std::memset(&remembered, 0x33, sizeof remembered);
        std::memset(&plain, 0x33, sizeof plain);
        const int rc = c_session_datetime_remembering(&EX_PROFILE, ts, &remembered, &memo);
        ASSERT_EQ(rc, c_session_datetime_from_unix(ts, &plain)) << ts;
        ASSERT_EQ(std::memcmp(&remembered, &plain, sizeof plain), 0) << ts;
    };
    const double steps[] = {0, 3600.5, 86399.75, 86400, 90000, 3600, 2 * 86400 + 1, -1, 1};
    EX_PROFILE = &HOURSRT_PROFILE_CN;
    for (double s : steps) check(day + s);
    EX_PROFILE = &HOURSRT_PROFILE_DEFAULT;
    for (double s : steps) check(day + s);
    profile = HOURSRT_PROFILE_CN;
    EX_PROFILE = &profile;
    check(day + 10);
    profile.date_fn = odd_days;  // the same profile record, now with another answer for the same day
    check(day + 20);
    EXPECT_EQ(memo.date_flag, 7);
    profile.tz_offset = -3600;  // and another zone: the local day moves
    for (double s : steps) check(day + s);
    EX_PROFILE = nullptr;
    for (double s : steps) check(day + s);
    check(std::numeric_limits<double>::quiet_NaN());
    check(day_ts(HOURSRT_MAX_ORDINAL + 1));
    EX_PROFILE = &HOURSRT_PROFILE_CN;
    for (double s : steps) check(day + s);
}

}  // namespace
