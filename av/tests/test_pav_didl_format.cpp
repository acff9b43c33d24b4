// Value formats: resolutions, durations up to the 32-bit limit, and dates with and without
// zones under fixed time zones, including dates at which daylight saving time was in force.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "av/pav_didl_format.h"

namespace {

// Sets the process time zone for one test and restores the previous one.
class time_zone {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may
    // stop being valid once the variable changes. tzset then makes the C library take up the new
    // zone. Both act on the whole process, so no other thread should be using local time while
    // such an object exists.
    explicit time_zone(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset variable must become unset again, not empty. tzset is needed here as well, or the C
    // library could go on using the test's zone after the variable has been restored.
    ~time_zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string, which old_ alone could not do.
    bool had_ = false;
    std::string old_;
};

TEST(PavDidlFormat, Resolutions) {
    // Text after the height is ignored, so "640x480p" passes, while both numbers need at least one
    // digit. Numbers too large for 32 bits are refused rather than wrapped, as with 12345678901.
    const struct {
        const char *text;
        bool ok;
        uint32_t w, h;
    } cases[] = {
        {"1920x1080", true, 1920, 1080},
        {"1x1", true, 1, 1},
        {"640x480p", true, 640, 480},
        {"x1080", false, 0, 0},
        {"1920x", false, 0, 0},
        {"1920", false, 0, 0},
        {"1x", false, 0, 0},
        {"axb1", false, 0, 0},
        {"12xab", false, 0, 0},
        {"12345678901x1", false, 0, 0},
        {"1x2345678901234567890123", false, 0, 0},
        {"1x234567890123456789012", false, 0, 0},
        {"1x23456789", true, 1, 23456789},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        // No accepted case expects 7, so a scan that reports success without writing its outputs
        // is caught.
        uint32_t w = 7, h = 7;
        EXPECT_EQ(pav_didl_resolution_scan(c.text, &w, &h), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(w, c.w) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
    }
    char buf[PAV_DIDL_RESOLUTION_MAX];
    // The formatter returns the length, and the string is made from that length instead of relying
    // on a terminator. The next check uses the longest possible text: two ten-digit numbers and
    // the "x", 21 characters.
    EXPECT_EQ(std::string(buf, pav_didl_resolution_fmt(buf, 1920, 1080)), "1920x1080");
    EXPECT_EQ(std::string(buf, pav_didl_resolution_fmt(buf, UINT32_MAX, UINT32_MAX)),
              "4294967295x4294967295");
}

TEST(PavDidlFormat, Durations) {
    // The second column is the number of characters read, 0 meaning refused, so "12:34:56.789xyz"
    // gives 12 and leaves the rest. A fraction may be decimal, where ".5" is 500 ms, or a
    // quotient, where "1/4" is 250 ms; "4/4" is refused because it is not below one. The upper
    // limit is 1193:02:47.295: 4294967 seconds and 295 ms make 4294967295, the largest 32-bit
    // value, and one millisecond more is refused.
    const struct {
        const char *text;
        size_t consumed;
        uint32_t msec;
    } cases[] = {
        {"0:00:01.5", 9, 1500},   {"0:00:01.1/4", 11, 1250},
        {"0:00:01.4/4", 0, 0},    {"0:00:01.0/1000", 14, 1000},
        {"0:00:01.1/1001", 0, 0}, {"1193:02:47.295", 14, 4294967295u},
        {"1193:02:47.296", 0, 0}, {"1193:02:47.2951", 0, 0},
        {"1193:02:48", 0, 0},     {"1193:03:00", 0, 0},
        {"1194:00:00", 0, 0},     {"0:60:00", 0, 0},
        {"0:00:60", 0, 0},        {"1:02:03.004", 11, 3723004},
        {"1:02:03", 7, 3723000},  {"12:34:56.789xyz", 12, 45296789},
        {"0:00:00.0005", 12, 0},  {"0:00:02.0000000001", 18, 2000},
        {"0:00:01.1000", 0, 0},   {"0:00:01.", 0, 0},
        {"0:00:01./4", 0, 0},     {"0:00", 0, 0},
        {"1:2:3", 5, 3723000},    {":00:01", 0, 0},
        {"-1:00:00", 0, 0},       {"", 0, 0},
    };
    for (const auto &c : cases) {
        // The starting value matches no expected result, so a missing write shows up. After a
        // refusal the output is left unchecked.
        uint32_t ms = 12345;
        EXPECT_EQ(pav_didl_duration_scan(c.text, &ms), c.consumed) << c.text;
        if (c.consumed != 0) {
            EXPECT_EQ(ms, c.msec) << c.text;
        }
    }
    // Hours are written without padding, minutes and seconds with two digits, and the three-digit
    // fraction only when it is not zero.
    const struct {
        uint32_t msec;
        const char *text;
    } fmts[] = {
        {3723004, "1:02:03.004"},        {3723000, "1:02:03"},   {0, "0:00:00"},
        {4294967295u, "1193:02:47.295"}, {59999, "0:00:59.999"}, {360000000, "100:00:00"},
    };
    for (const auto &f : fmts) {
        char buf[PAV_DIDL_DURATION_MAX];
        size_t n = pav_didl_duration_fmt(buf, f.msec);
        EXPECT_EQ(std::string(buf, n), f.text);
        uint32_t back = 0;
        // The scanner takes a terminated string, so the formatted characters are copied first.
        // Getting n back means that the whole text was read, not just a prefix.
        EXPECT_EQ(pav_didl_duration_scan(std::string(buf, n).c_str(), &back), n);
        EXPECT_EQ(back, f.msec);
    }
}

// One input with its expected results under a given zone. The normal form is local time in that
// zone and carries no zone suffix, so the same instant has a different text in each table.
struct DateCase {
    const char *text;
    const char *normal;  // NULL: the text is refused
    int64_t msec;        // milliseconds since the epoch
};

// Runs three functions over each text and requires them to agree on whether it is valid. The zone
// object lives until the function returns, so it covers all the cases.
void check_dates(const char *tz, const DateCase *cases, size_t n) {
    time_zone zone(tz);
    for (size_t i = 0; i < n; ++i) {
        const DateCase &c = cases[i];
        char normal[PAV_DIDL_DATE_NORMALIZE_SIZE];
        int64_t ms = 0;
        int32_t sec = 0;
        const bool ok = c.normal != nullptr;
        EXPECT_EQ(pav_didl_date_normalize(c.text, normal), ok) << tz << " " << c.text;
        EXPECT_EQ(pav_didl_date_scan_msec(c.text, &ms) != 0, ok) << tz << " " << c.text;
        EXPECT_EQ(pav_didl_date_scan(c.text, &sec) != 0, ok) << tz << " " << c.text;
        if (!ok) continue;
        EXPECT_STREQ(normal, c.normal) << tz << " " << c.text;
        EXPECT_EQ(ms, c.msec) << tz << " " << c.text;
        // Division in C++ rounds toward zero, but seconds must round down, so a negative remainder
        // takes off one more. For example -1500 ms gives -1, less 1, which is -2. For -1000 ms the
        // remainder is 0 and the result stays -1.
        EXPECT_EQ(sec, static_cast<int32_t>(c.msec / 1000 - (c.msec % 1000 < 0)))
            << tz << " " << c.text;
    }
}

TEST(PavDidlFormat, DatesInUtc) {
    // A date alone means midnight, and an offset is subtracted to reach UTC: 20:30 at -04:30 on
    // the 8th is 01:00 on the 9th. A fraction needs exactly three digits, an offset needs its
    // colon, and nothing may follow. Days are checked against the month and leap year. The years
    // 1899 and 2040 are refused here; their seconds do not fit a signed 32-bit value.
    const DateCase cases[] = {
        {"2024-03-09", "2024-03-09T00:00:00.000", 1709942400000},
        {"2024-03-09T01:02:03", "2024-03-09T01:02:03.000", 1709946123000},
        {"2024-03-09T01:02:03.456", "2024-03-09T01:02:03.456", 1709946123456},
        {"2024-03-09T01:00:00Z", "2024-03-09T01:00:00.000", 1709946000000},
        {"2024-03-09T10:00:00+09:00", "2024-03-09T01:00:00.000", 1709946000000},
        {"2024-03-08T20:30:00-04:30", "2024-03-09T01:00:00.000", 1709946000000},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000", -1000},
        {"1960-05-01T10:00:00+02:00", "1960-05-01T08:00:00.000", -305136000000},
        {"24-03-09", nullptr, 0},
        {"2024-3-09", nullptr, 0},
        {"2024-03-09T01:02:03.45", nullptr, 0},
        {"2024-03-09T01:02", nullptr, 0},
        {"2024-03-09T", nullptr, 0},
        {"2024-03-09 01:02:03", nullptr, 0},
        {"2024-03-09T01:02:03+0900", nullptr, 0},
        {"2024-03-09T01:02:03+09:00x", nullptr, 0},
        {"2024-03-09T01:02:03Zx", nullptr, 0},
        {"2024-03-09T01:02:03.456.7", nullptr, 0},
        {"1899-12-31", nullptr, 0},
        {"2024-00-01", nullptr, 0},
        {"2024-02-29", "2024-02-29T00:00:00.000", 1709164800000},
        {"2023-02-29", nullptr, 0},
        {"2024-04-31", nullptr, 0},
        {"2024-13-01", nullptr, 0},
        {"2024-03-00", nullptr, 0},
        {"2024-03-09T24:00:00", nullptr, 0},
        {"2024-03-09T23:60:00", nullptr, 0},
        {"2040-01-01", nullptr, 0},
        {"", nullptr, 0},
    };
    check_dates("UTC", cases, sizeof cases / sizeof cases[0]);
}

TEST(PavDidlFormat, SixtyFourBitDatesAndPartialForms) {
    // The 64-bit scan accepts years that the functions above refuse, and shorter forms: "1999" is
    // 1 January and "1999-05" is 1 May. Text without a zone is local time, so in Tokyo the result
    // is 9 * 3600 = 32400 seconds less than in UTC. The calendar is still checked: 2100 is not a
    // leap year, so its 29 February fails.
    struct {
        const char *tz;
        const char *text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"UTC", "2024-03-09T01:02:03", true, 1709946123},
        {"UTC", "1999", true, 915148800},
        {"UTC", "1999-05", true, 925516800},
        {"UTC", "2040-01-01", true, 2208988800},
        {"UTC", "1899-12-31", true, -2208988800 - 86400},
        {"UTC", "0001-01-01", true, -62135596800},
        {"UTC", "9999-12-31T23:59:59Z", true, 253402300799},
        {"UTC", "2100-01-01T09:00:00+09:00", true, 4102444800},
        {"Asia/Tokyo", "2040-01-01", true, 2208988800 - 9 * 3600},
        {"Asia/Tokyo", "1999", true, 915148800 - 9 * 3600},
        {"UTC", "2100-02-29", false, 0},
        {"UTC", "2000-13-01", false, 0},
        {"UTC", "0000-01-01", false, 0},
        {"UTC", "199", false, 0},
        {"UTC", "1999-5", false, 0},
        {"UTC", "1999-05-01T25:00:00", false, 0},
        {"UTC", "", false, 0},
    };
    for (const auto &c : cases) {
        // Made anew for each case, since the zone changes from row to row.
        time_zone zone(c.tz);
        int64_t seconds = 0;
        EXPECT_EQ(pav_didl_date_scan64(c.text, &seconds) != 0, c.ok) << c.tz << " " << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.tz << " " << c.text;
        }
    }
}

TEST(PavDidlFormat, DatesInTokyo) {
    const DateCase cases[] = {
        {"2024-03-09", "2024-03-09T00:00:00.000", 1709910000000},
        {"2024-03-09T01:00:00Z", "2024-03-09T10:00:00.000", 1709946000000},
        {"2024-03-09T10:00:00+09:00", "2024-03-09T10:00:00.000", 1709946000000},
        {"2024-03-09T10:00:00.250+09:00", "2024-03-09T10:00:00.250", 1709946000250},
        {"2024-03-09T02:00:00+01:00", "2024-03-09T10:00:00.000", 1709946000000},
        // Japan kept daylight saving time in the summers of 1948 to 1951 (+10:00): a time
        // given with +09:00 then is an hour later on the local clock, and one given with
        // +10:00 keeps its fields.
        {"1949-07-01T10:00:00+09:00", "1949-07-01T11:00:00.000", -647046000000},
        {"1949-07-01T11:00:00+10:00", "1949-07-01T11:00:00.000", -647046000000},
        {"1949-07-01T01:00:00Z", "1949-07-01T11:00:00.000", -647046000000},
        {"1949-12-01T01:00:00Z", "1949-12-01T10:00:00.000", -633826800000},
        {"1949-12-01T10:00:00+09:00", "1949-12-01T10:00:00.000", -633826800000},
    };
    check_dates("Asia/Tokyo", cases, sizeof cases / sizeof cases[0]);
}

// A zone with daylight saving time today: zoned dates on either side of a change.
TEST(PavDidlFormat, ZonedDatesAcrossADaylightSavingChange) {
    // Berlin is at +01:00 in winter and +02:00 in summer. The two October rows are an hour apart,
    // 1729989000000 and 1729992600000, yet both read 02:30 on the local clock. The milliseconds
    // must therefore come from the zoned input; working them out from the normalized text would
    // merge the two.
    const DateCase cases[] = {
        {"2024-03-30T12:00:00Z", "2024-03-30T13:00:00.000", 1711800000000},
        {"2024-03-31T12:00:00Z", "2024-03-31T14:00:00.000", 1711886400000},
        {"2024-07-01T12:00:00+02:00", "2024-07-01T12:00:00.000", 1719828000000},
        {"2024-07-01T12:00:00+01:00", "2024-07-01T13:00:00.000", 1719831600000},
        {"2024-10-27T00:30:00Z", "2024-10-27T02:30:00.000", 1729989000000},
        {"2024-10-27T01:30:00Z", "2024-10-27T02:30:00.000", 1729992600000},
        {"2024-12-01T12:00:00+01:00", "2024-12-01T12:00:00.000", 1733050800000},
    };
    check_dates("Europe/Berlin", cases, sizeof cases / sizeof cases[0]);
}

TEST(PavDidlFormat, FormatsDates) {
    time_zone zone("Asia/Tokyo");
    // The formatted text is exactly this long, as the loop below asserts, so there is no room for
    // a terminator and every string is built from the returned length.
    char buf[PAV_DIDL_DATE_LENGTH];
    int64_t ms = 1709946000250;
    EXPECT_EQ(std::string(buf, pav_didl_date_fmt_msec(buf, &ms)), "2024-03-09T10:00:00.250");
    // One millisecond before the epoch must round down to second -1 with 999 ms, not to second 0
    // with a negative fraction.
    ms = -1;
    EXPECT_EQ(std::string(buf, pav_didl_date_fmt_msec(buf, &ms)), "1970-01-01T08:59:59.999");
    int32_t t = 0;
    EXPECT_EQ(std::string(buf, pav_didl_date_fmt(buf, &t)), "1970-01-01T09:00:00.000");
    // The fields are written as given, with no zone shift, and second 60 stays 60 instead of
    // rolling over into the next day.
    const pu_caltime cal = {2024, 2, 29, 23, 59, 60, 4};
    EXPECT_EQ(std::string(buf, pav_didl_date_fmt_caltime(buf, &cal)), "2024-02-29T23:59:60.000");
    // A five-digit year does not fit the fixed-length form, so the formatter returns 0.
    const pu_caltime bad = {12024, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(pav_didl_date_fmt_caltime(buf, &bad), 0u);

    // What the formatter writes reads back to the same time.
    for (int64_t v :
         {int64_t{0}, int64_t{1709946000250}, int64_t{-1000000000000}, int64_t{2147483647000}}) {
        size_t n = pav_didl_date_fmt_msec(buf, &v);
        ASSERT_EQ(n, static_cast<size_t>(PAV_DIDL_DATE_LENGTH));
        int64_t back = 0;
        EXPECT_NE(pav_didl_date_scan_msec(std::string(buf, n).c_str(), &back), 0u);
        EXPECT_EQ(back, v) << std::string(buf, n);
    }
}

}  // namespace
