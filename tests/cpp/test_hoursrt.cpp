// The trading-hours runtime library without Python: the day-number calendar against the standard one, the
// conversion's failures and untouched bytes, and the elapsed-time walk over a list of several breaks.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "interfaces/hoursrt.h"

namespace {

// Midnight of a day number in Unix seconds: HOURSRT_UNIX_EPOCH_ORDINAL itself gives 0 and the next
// ordinal 86400. The double factor matters, since a day 30000 past the epoch is 2592000000
// seconds, more than a 32-bit int holds.
constexpr double day_ts(int ordinal) { return (ordinal - HOURSRT_UNIX_EPOCH_ORDINAL) * 86400.0; }

// Every byte gets the pattern, padding included, so a test can tell the bytes a conversion wrote
// from those it left alone.
session_datetime_t filled(unsigned char byte) {
    session_datetime_t block;
    std::memset(&block, byte, sizeof block);
    return block;
}

TEST(HoursrtCalendar, EveryOrdinalMatchesTheStandardCalendar) {
    using namespace std::chrono;
    // 0001-01-01 is day 1; sys_days counts from 1970-01-01.
    const sys_days day_one = sys_days{year{1} / January / 1};
    // ASSERT stops at the first ordinal that disagrees, so one broken rule does not print a
    // failure for each later day.
    for (uint32_t ordinal = 1; ordinal <= static_cast<uint32_t>(HOURSRT_MAX_ORDINAL); ++ordinal) {
        hoursrt_date_t got{};
        ASSERT_EQ(c_hoursrt_date_from_ordinal(ordinal, &got), 0) << ordinal;
        // Ordinals count from 1, hence the minus one: ordinal 1 adds no days and stays on 1
        // January, ordinal 32 adds 31 and lands on 1 February.
        const year_month_day want{day_one + days{ordinal - 1}};
        ASSERT_EQ(got.year, static_cast<int>(want.year())) << ordinal;
        ASSERT_EQ(got.month, static_cast<unsigned>(want.month())) << ordinal;
        ASSERT_EQ(got.day, static_cast<unsigned>(want.day())) << ordinal;
    }
}

TEST(HoursrtCalendar, RefusesOrdinalsOutsideTheRangeAndANullOutput) {
    // The sevens are a marker: a refused call that wrote a year anyway would replace them.
    hoursrt_date_t out{7, 7, 7};
    EXPECT_EQ(c_hoursrt_date_from_ordinal(0, &out), -1);
    EXPECT_EQ(c_hoursrt_date_from_ordinal(HOURSRT_MAX_ORDINAL + 1, &out), -1);
    EXPECT_EQ(c_hoursrt_date_from_ordinal(0xFFFFFFFFu, &out), -1);
    EXPECT_EQ(out.year, 7);
    EXPECT_EQ(c_hoursrt_date_from_ordinal(1, nullptr), -1);
}

TEST(HoursrtConversion, WithoutAProfileTimeZeroIsTheEpochInUtc) {
    session_datetime_t block = filled(0xAB);
    ASSERT_EQ(c_hoursrt_session_from_unix(nullptr, 0.0, &block), 0);
    EXPECT_EQ(block.ordinal, HOURSRT_UNIX_EPOCH_ORDINAL);
    EXPECT_EQ(block.year, 1970);
    EXPECT_EQ(block.month, 1);
    EXPECT_EQ(block.day, 1);
    EXPECT_EQ(block.hour + block.minute + block.second, 0);
    EXPECT_EQ(block.nanosecond, 0);
    EXPECT_EQ(block.date_flag, 1);
    EXPECT_EQ(block.session_phase, 0);
    EXPECT_EQ(block.elapsed_seconds, 0.0);
    // The padding belongs to the caller.
    for (unsigned char b : block.padding0) EXPECT_EQ(b, 0xAB);
    for (unsigned char b : block.padding1) EXPECT_EQ(b, 0xAB);
}

TEST(HoursrtConversion, FailureLeavesTheBlockAsItWas) {
    // The finite dates lie just outside the calendar, one day past its end and one day before its
    // start. A profile ahead of UTC cannot rescue either: day 0 at 00:00 becomes day 0 at 08:00
    // under HOURSRT_PROFILE_CN, still below 1.
    const double refused[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), day_ts(HOURSRT_MAX_ORDINAL + 1),
                              day_ts(0), std::numeric_limits<double>::max()};
    for (const exchange_profile_t *profile : {static_cast<const exchange_profile_t *>(nullptr),
                                              static_cast<const exchange_profile_t *>(&HOURSRT_PROFILE_CN)}) {
        for (double ts : refused) {
            session_datetime_t block = filled(0x5C);
            const session_datetime_t before = block;
            EXPECT_EQ(c_hoursrt_session_from_unix(profile, ts, &block), -1) << ts;
            EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0) << ts;
        }
    }
    EXPECT_EQ(c_hoursrt_session_from_unix(nullptr, 0.0, nullptr), -1);
}

TEST(HoursrtConversion, TheCurrentVariantFollowsExProfile) {
    // EX_PROFILE is global to the process, so the pointer is put back at the end for the tests
    // that run later.
    exchange_profile_t *saved = EX_PROFILE;
    session_datetime_t block{};
    EX_PROFILE = &HOURSRT_PROFILE_CN;
    ASSERT_EQ(c_hoursrt_session_from_unix_current(0.0, &block), 0);
    EXPECT_EQ(block.hour, 8);
    EX_PROFILE = nullptr;
    ASSERT_EQ(c_hoursrt_session_from_unix_current(0.0, &block), 0);
    EXPECT_EQ(block.hour, 0);
    EX_PROFILE = saved;
    EXPECT_EQ(saved, &HOURSRT_PROFILE_DEFAULT);  // where the library starts
}

TEST(HoursrtConversion, TheRememberingVariantFollowsExProfileToo) {
    exchange_profile_t *saved = EX_PROFILE;
    hoursrt_day_memo memo{};
    session_datetime_t block{};
    EX_PROFILE = &HOURSRT_PROFILE_CN;
    // One minute past midnight UTC is 08:01 on the same local day here, so both profiles ask the
    // shared memo about the same day number. A memo matched on the day alone would hand this
    // call's date_flag of 0 to the next one.
    ASSERT_EQ(c_hoursrt_session_from_unix_remembering(day_ts(738947) + 60, &block, &memo), 0);  // a Saturday
    EXPECT_EQ(block.hour, 8);
    EXPECT_EQ(block.date_flag, 0);
    EX_PROFILE = &HOURSRT_PROFILE_DEFAULT;  // the same local day, another profile's answer
    ASSERT_EQ(c_hoursrt_session_from_unix_remembering(day_ts(738947) + 60, &block, &memo), 0);
    EXPECT_EQ(block.hour, 0);
    EXPECT_EQ(block.date_flag, 1);
    session_datetime_t untouched = filled(0x5C);
    EXPECT_EQ(c_hoursrt_session_from_unix_remembering(std::numeric_limits<double>::infinity(), &untouched, &memo), -1);
    // Two bytes of the 0x5C fill read as one number: the year was not written.
    EXPECT_EQ(untouched.year, 0x5C5C);
    // The memo is optional; without one the conversion still succeeds.
    ASSERT_EQ(c_hoursrt_session_from_unix_remembering(0.0, &block, nullptr), 0);
    EXPECT_EQ(block.year, 1970);
    EX_PROFILE = saved;
}

// Three breaks, to walk past more than one: trading 08:00-18:00 with breaks at 10:00-10:30, 12:00-13:00 and
// 15:00-15:15, so 10 h - 1 h 45 min = 29700 trading seconds.
struct three_break_profile : ::testing::Test {
    // The breaks are declared last to first so that each can point to its successor, while the
    // list itself runs in time order. The numbers are start, end and length in seconds: 54000 is
    // 15:00, 54900 is 15:15.
    profile_break_t third{"c", HOURSRT_PHASE_BREAK + 0x20, {}, 54000, 54900, 900, nullptr};
    profile_break_t second{"b", HOURSRT_PHASE_BREAK + 0x10, {}, 43200, 46800, 3600, &third};
    profile_break_t first{"a", HOURSRT_PHASE_BREAK, {}, 36000, 37800, 1800, &second};
    exchange_profile_t profile{};

    void SetUp() override {
        profile = HOURSRT_PROFILE_DEFAULT;
        profile.session_start = 28800;
        profile.session_end = 64800;
        // 36000 seconds from open to close, less breaks of 1800, 3600 and 900.
        profile.session_length = 29700;
        profile.breaks = &first;
        profile.n_breaks = 3;
    }

    // EXPECT is used because ASSERT needs a function returning void.
    double elapsed_at(double seconds_of_day) {
        session_datetime_t block{};
        EXPECT_EQ(c_hoursrt_session_from_unix(&profile, day_ts(738946) + seconds_of_day, &block), 0);
        EXPECT_EQ(block.seconds_of_day, seconds_of_day);
        return block.elapsed_seconds;
    }
};

// Each break already over is subtracted whole: 46801 is 18001 after the open, less 1800 and 3600,
// so 12601. Inside a break the value stays at that of its start. Before the open it is negative,
// and after the close it keeps growing.
TEST_F(three_break_profile, ElapsedTimeStandsStillInEachBreak) {
    const struct {
        double seconds_of_day, elapsed;
    } cases[] = {
        {28799, -1},     {28800, 0},      {36000, 7200},   {36001, 7200},   {37800, 7200},
        {37801, 7201},   {43200, 12600},  {45000, 12600},  {46801, 12601},  {54000, 19800},
        {54900, 19800},  {54901, 19801},  {64799, 29699},  {64800, 29700},  {64801, 29701},
        {0, -28800},     {36000.5, 7200}, {37800.5, 7200.5},
    };
    for (const auto &c : cases) EXPECT_EQ(elapsed_at(c.seconds_of_day), c.elapsed) << c.seconds_of_day;
}

}  // namespace
