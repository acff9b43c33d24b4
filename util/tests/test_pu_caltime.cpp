// Calendar conversions in fixed time zones, including zones with daylight saving time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "util/pu_caltime.h"

namespace {

// Pins TZ for one test (POSIX rule strings need no zone database) and restores it afterwards.
class zone {
public:
    // The old value is copied into old_ before setenv, which may invalidate the pointer from
    // getenv. had_ tells an unset TZ from an empty one, so the destructor can bring back either
    // state.
    explicit zone(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; without it a conversion could go on using the
        // previous zone.
        tzset();
    }
    // Objects nested in one scope are destroyed in reverse order, so each restores the zone that
    // was active when it was made.
    ~zone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// POSIX offsets are what must be added to local time to get UTC, so zones east of Greenwich are
// negative: JST-9 is nine hours ahead of UTC.
const char kJapan[] = "JST-9";
// Summer time runs from the last Sunday of March, at the default 02:00, to the last Sunday of
// October at 03:00 local time.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";

// The weekday stays 0 whatever the date, so conversions to a time must not depend on it.
pu_caltime cal(int y, int mo, int d, int h, int mi, int s) {
    pu_caltime c = {y, mo, d, h, mi, s, 0};
    return c;
}

TEST(CaltimeTest, UtcFromTime) {
    // Berlin is set although the conversion is to UTC: any use of local time would show as an
    // error of one or two hours.
    zone z(kBerlin);
    // Months count from 1 and weekdays from Sunday as 0, so 1 January 1970, a Thursday, has 4. The
    // time -1 is the last second before it.
    const struct {
        int32_t time;
        pu_caltime want;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4}},           {951782400, {2000, 2, 29, 0, 0, 0, 2}},
        {1719835200, {2024, 7, 1, 12, 0, 0, 1}}, {INT32_MAX, {2038, 1, 19, 3, 14, 7, 2}},
        {-1, {1969, 12, 31, 23, 59, 59, 3}},
    };
    for (const auto &c : cases) {
        pu_caltime got;
        pu_caltime_utc_from_time(&got, c.time);
        EXPECT_EQ(got.year, c.want.year) << c.time;
        EXPECT_EQ(got.month, c.want.month) << c.time;
        EXPECT_EQ(got.day, c.want.day) << c.time;
        EXPECT_EQ(got.hour, c.want.hour) << c.time;
        EXPECT_EQ(got.minute, c.want.minute) << c.time;
        EXPECT_EQ(got.second, c.want.second) << c.time;
        EXPECT_EQ(got.weekday, c.want.weekday) << c.time;
    }
}

TEST(CaltimeTest, UtcToTimeIsRightInEveryZone) {
    const struct {
        pu_caltime fields;
        int32_t want;
    } cases[] = {
        {cal(1970, 1, 1, 0, 0, 0), 0},
        {cal(2024, 1, 15, 8, 30, 0), 1705307400},
        {cal(2024, 7, 1, 12, 0, 0), 1719835200},   // summer time in Berlin and New York
        {cal(2024, 3, 31, 1, 30, 0), 1711848600},  // inside Berlin's skipped local hour
        {cal(2024, 13, 1, 0, 0, 0), 1735689600},   // month 13 normalises to January 2025
        {cal(2038, 1, 19, 3, 14, 7), INT32_MAX},
    };
    for (const char *tz : {kJapan, kBerlin, kNewYork, "UTC0"}) {
        zone z(tz);
        for (const auto &c : cases) {
            int32_t got = 0;
            ASSERT_TRUE(pu_caltime_utc_to_time(&c.fields, &got)) << tz << " " << c.want;
            EXPECT_EQ(got, c.want) << tz;
            pu_caltime back;
            pu_caltime_utc_from_time(&back, got);
            // Month 13 comes back as month 1 of the next year, so that case is left out of the
            // round trip.
            if (c.fields.month <= 12) {
                EXPECT_EQ(back.hour, c.fields.hour) << tz;
            }
        }
    }
}

TEST(CaltimeTest, UtcToTimeIgnoresTheZonesHistory) {
    // Moscow kept UTC+4 all year in 2012 and uses UTC+3 now: a correction by today's offset
    // would be an hour off.
    if (access("/usr/share/zoneinfo/Europe/Moscow", R_OK) != 0) {
        GTEST_SKIP() << "no zone database (tzdata) installed";
    }
    // A POSIX rule string cannot express an offset that changed over the years, so this test needs
    // the zone database.
    zone z("Europe/Moscow");
    const pu_caltime fields = cal(2012, 7, 1, 12, 0, 0);
    int32_t got = 0;
    ASSERT_TRUE(pu_caltime_utc_to_time(&fields, &got));
    EXPECT_EQ(got, 1341144000);
}

TEST(CaltimeTest, RefusedFields) {
    zone z(kJapan);
    // Month 0 is refused, although month 13 is accepted and carried into the next year. The range
    // cases lie far enough outside to fail as local time too.
    const pu_caltime refused[] = {
        cal(1899, 12, 31, 0, 0, 0), cal(2024, 0, 1, 0, 0, 0),
        cal(2040, 1, 1, 0, 0, 0),  // past the 32-bit range
        cal(1900, 1, 1, 0, 0, 0),  // before it
    };
    for (const auto &c : refused) {
        int32_t t = 7;
        EXPECT_FALSE(pu_caltime_utc_to_time(&c, &t)) << c.year << "-" << c.month;
        EXPECT_FALSE(pu_caltime_local_to_time(&c, &t)) << c.year << "-" << c.month;
    }
    // One second after INT32_MAX. Only the UTC conversion is tried, because as Japanese local time
    // these fields are nine hours earlier and still fit.
    const pu_caltime just_past = cal(2038, 1, 19, 3, 14, 8);
    int32_t t = 0;
    EXPECT_FALSE(pu_caltime_utc_to_time(&just_past, &t));
}

TEST(CaltimeTest, LocalConversionsInJapan) {
    zone z(kJapan);
    pu_caltime c;
    pu_caltime_local_from_time(&c, 0);
    EXPECT_EQ(c.year, 1970);
    EXPECT_EQ(c.hour, 9);
    EXPECT_EQ(c.weekday, 4);
    const pu_caltime noon = cal(2024, 7, 1, 21, 0, 0);
    int32_t t = 0;
    ASSERT_TRUE(pu_caltime_local_to_time(&noon, &t));
    EXPECT_EQ(t, 1719835200);
    int32_t offset = 0;
    ASSERT_TRUE(pu_caltime_get_offset(&offset));
    // The offset is UTC minus local time in seconds: -9 * 3600.
    EXPECT_EQ(offset, -32400);
}

TEST(CaltimeTest, LocalToTimeUsesTheDaylightSavingOfTheDate) {
    // 12:00 in July is 12:00 CEST = 10:00 UTC; 12:00 in January is 12:00 CET = 11:00 UTC.
    zone z(kBerlin);
    const pu_caltime summer = cal(2024, 7, 1, 12, 0, 0);
    int32_t t = 0;
    ASSERT_TRUE(pu_caltime_local_to_time(&summer, &t));
    // 1719835200 is noon UTC on that day, and noon in Berlin comes two hours earlier.
    EXPECT_EQ(t, 1719835200 - 7200);
    pu_caltime back;
    pu_caltime_local_from_time(&back, t);
    EXPECT_EQ(back.hour, 12);
    const pu_caltime winter = cal(2024, 1, 15, 12, 0, 0);
    ASSERT_TRUE(pu_caltime_local_to_time(&winter, &t));
    EXPECT_EQ(t, 1705316400);
    int32_t offset = 0;
    ASSERT_TRUE(pu_caltime_get_offset(&offset));
    // This is the standard time offset; summer time is not included, so the result does not depend
    // on the day the test runs.
    EXPECT_EQ(offset, -3600);
    // Replaces Berlin until the end of the test. West of Greenwich the offset is positive: 5 *
    // 3600 is 18000.
    zone ny(kNewYork);
    ASSERT_TRUE(pu_caltime_get_offset(&offset));
    EXPECT_EQ(offset, 18000);
}

}  // namespace
