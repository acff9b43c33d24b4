// Play-time strings: scanning both forms, the failure cases, and formatting.
#include <gtest/gtest.h>

#include <string>

#include "util/pu_npt.h"

namespace {

// Runs tables of strings through the two time scanners and the formatter. Each scan case pairs an
// input with the count of characters the scanner should report and the milliseconds it should
// store. The stored value is compared where a scan should succeed, so a failed scan may leave
// anything there. Formatted text is scanned back, so both directions must agree.
struct ScanCase {
    const char *text;
    size_t consumed;  // 0: the scan fails
    uint32_t msec;
};

TEST(PuNpt, SecondsForm) {
    // The last row exceeds 32 bits: 4294968 s is 4294968000 ms, and modulo 4294967296 that leaves
    // 704, so the expected result wraps instead of failing.
    const ScanCase cases[] = {
        {"12.5", 4, 12500},   {"12.34", 5, 12340},
        {"12.345", 6, 12345}, {"12.3456", 0, 0},
        {"12.", 0, 0},        {"12:", 0, 0},
        {"12 \t:30", 0, 0},   {"12", 2, 12000},
        {"0", 1, 0},          {"7 ", 1, 7000},
        {"7-8", 1, 7000},     {"", 0, 0},
        {" 7", 0, 0},         {"+7", 0, 0},
        {".5", 0, 0},         {"4294967.295", 11, 4294967295u},
        {"4294968", 7, 704},
    };
    for (const ScanCase &c : cases) {
        uint32_t ms = 0xdeadbeef;
        EXPECT_EQ(pu_npt_sec_scan(c.text, &ms), c.consumed) << c.text;
        if (c.consumed != 0) {
            EXPECT_EQ(ms, c.msec) << c.text;
        }
    }
}

TEST(PuNpt, HoursForm) {
    // Minutes and seconds may exceed 59: 0:90:75 is 90 * 60 + 75 = 5475 s. A fraction is scaled by
    // its digits, so .04 adds 40 ms.
    const ScanCase cases[] = {
        {"1:02:03.04", 10, 3723040}, {"1:02:03", 7, 3723000},    {"1:02", 0, 0},
        {"0:00:00.1", 9, 100},       {"1 : 2 :\t3", 9, 3723000}, {"0:90:75", 7, 5475000},
        {"100:00:00", 9, 360000000}, {"1:02:03.", 0, 0},         {"1:02:03.1234", 0, 0},
        {"1:02:03 .5", 7, 3723000},  {":02:03", 0, 0},           {"1::03", 0, 0},
    };
    for (const ScanCase &c : cases) {
        uint32_t ms = 0xdeadbeef;
        EXPECT_EQ(pu_npt_hhmmss_scan(c.text, &ms), c.consumed) << c.text;
        if (c.consumed != 0) {
            EXPECT_EQ(ms, c.msec) << c.text;
        }
    }
}

TEST(PuNpt, Format) {
    const struct {
        uint32_t msec;
        const char *text;
    } cases[] = {
        {12500, "12.500"}, {12000, "12"}, {0, "0"}, {1, "0.001"}, {4294967295u, "4294967.295"}};
    for (const auto &c : cases) {
        char buf[PU_NPT_SEC_FMT_MAX];
        size_t n = pu_npt_sec_fmt(buf, c.msec);
        EXPECT_EQ(std::string(buf, n), c.text);
        uint32_t back = 0;
        EXPECT_EQ(pu_npt_sec_scan(std::string(buf, n).c_str(), &back), n);
        EXPECT_EQ(back, c.msec);
    }
}

}  // namespace
