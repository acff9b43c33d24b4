// Tests of RFC 1123 dates: the grammar table, and formatting and scanning of random times
// against Python's email.utils as an independent oracle.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/http/pu_http_date.h"

namespace {

// Checks the formatter and the scanner separately and then against each other. fmt() wraps the
// formatter for the tests, and a hand-written table drives the scanner, whose result is the number
// of characters consumed, with 0 for a refusal. The last test writes a Python script, runs it once
// over a list of times and compares its output line by line. Most table rows are expressed
// relative to this one time, so a row's expected value shows directly what its zone or missing
// seconds change.
constexpr int32_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

std::string fmt(int32_t t) {
    char buf[PU_RFC1123_DATE_SIZE];
    // The returned length leaves out the terminating NUL, so buf[n] must be that NUL.
    size_t n = pu_rfc1123_date_fmt(buf, t);
    EXPECT_EQ('\0', buf[n]);
    return std::string(buf, n);
}

TEST(HttpDate, Format) {
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", fmt(k1994));
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", fmt(0));
    EXPECT_EQ("Tue, 19 Jan 2038 03:14:07 GMT", fmt(INT32_MAX));
    // The two ends of the 32-bit range; the negative one needs correct calendar arithmetic before
    // 1970.
    EXPECT_EQ("Fri, 13 Dec 1901 20:45:52 GMT", fmt(INT32_MIN));
    EXPECT_EQ(29u, fmt(k1994).size());
}

TEST(HttpDate, ScanTable) {
    struct Case {
        const char *text;
        size_t consumed;  // 0: refused
        int32_t time;
    };
    // A zone ahead of GMT is subtracted: 08:49 +0900 has no seconds and lies nine hours earlier in
    // GMT, hence k1994 - 37 - 9 * 3600, while -0130 adds 5400. Two-digit years split between 49
    // and 50: 50 is 1950, but 49 is 2049. A three-digit year is added to 1900, so 994 becomes
    // 2894. Trailing blanks and closed comments count as consumed; other trailing text refuses the
    // whole date.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 29, k1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, 0},
        {"Sun Nov  6 08:49:37 1994", 0, 0},
        {"6 Nov 94 8:49 GMT", 0, 0},
        {"06 Nov 94 08:49 +0900", 21, k1994 - 37 - 9 * 3600},
        {"06 Nov 1994 08:49:37 -0130", 26, k1994 + 5400},
        {"  (c (nested)) Sun ,  6 Nov 1994 08 : 49 : 37 GMT", 49, k1994},
        {"Sun, 06 Nov 1994 08:49:37 GMT (trailing) ", 41, k1994},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", 30, k1994},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", 0, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT (unclosed", 0, 0},
        {"(unclosed Sun, 06 Nov 1994 08:49:37 GMT", 0, 0},
        {"Sun, 06 Nov 1994 08:49:37 UT", 28, k1994},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0, 0},
        {"Sun, 06 Nov 1994 03:49:37 EST", 29, k1994},
        {"Sun, 06 Nov 1994 04:49:37 EDT", 29, k1994},
        {"Sun, 06 Nov 1994 00:49:37 PST", 29, k1994},
        {"Sun, 06 Nov 1994 09:49:37 A", 27, k1994},
        {"Sun, 06 Nov 1994 20:49:37 m", 27, k1994},
        {"Sun, 06 Nov 1994 07:49:37 N", 27, k1994},
        {"Sun, 06 Nov 1994 08:49:37 z", 27, k1994},
        {"Sun, 06 Nov 1994 08:49:37 J", 0, 0},
        {"Sun, 06 Nov 1994 08:49:37", 0, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0, 0},
        {"sun, 06 Nov 1994 08:49:37 GMT", 0, 0},
        {"06 Nov 50 08:49:37 GMT", 22, -604422623},
        // 2049 and 2894 do not fit the 32-bit time.
        {"06 Nov 49 08:49:37 GMT", 0, 0},
        {"06 Nov 994 08:49:37 GMT", 0, 0},
        {"01 Jan 1899 00:00:00 GMT", 0, 0},
        {"1 Jan 1970 00:00 GMT", 20, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no row expects, so the check below proves that a refused text leaves the
        // caller's time untouched.
        int32_t t = 12345;
        size_t n = pu_rfc1123_date_scan(c.text, &t);
        EXPECT_EQ(c.consumed, n);
        EXPECT_EQ(c.consumed ? c.time : 12345, t);
    }
}

// One Python run formats and parses a batch of random times: our text must equal Python's, and
// our scan of every form Python writes must give the time back.
TEST(HttpDate, AgreesWithPythonEmailUtils) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> times = {0,         1,         -1,       k1994,
                                  INT32_MAX, INT32_MIN, 951782400 /* 2000-02-29 */};
    for (int i = 0; i < 300; ++i) times.push_back(any(rng));
    std::ostringstream list;
    for (int32_t t : times) list << t << ' ';
    // Prints four lines for each time, in the order the loop below reads them: GMT, the numeric
    // zone -0000, +0930 and -0700.
    std::string script =
        "import email.utils, datetime, sys\n"
        "for a in sys.argv[1:]:\n"
        "    t = int(a)\n"
        "    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)\n"
        "    z = datetime.timezone(datetime.timedelta(hours=9, minutes=30))\n"
        "    w = datetime.timezone(datetime.timedelta(hours=-7))\n"
        "    print(email.utils.formatdate(t, usegmt=True))\n"
        "    print(email.utils.formatdate(t))\n"
        "    print(email.utils.format_datetime(d.astimezone(z)))\n"
        "    print(email.utils.format_datetime(d.astimezone(w)))\n";
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("dates.py"), script));
    int status = -1;
    std::string out =
        pu_testing::run_command("python3 " + dir.file("dates.py") + " " + list.str(), &status);
    ASSERT_EQ(0, status);
    std::istringstream lines(out);
    for (int32_t t : times) {
        SCOPED_TRACE(t);
        std::string gmt, minus_zero, plus, minus;
        ASSERT_TRUE(std::getline(lines, gmt) && std::getline(lines, minus_zero) &&
                    std::getline(lines, plus) && std::getline(lines, minus));
        EXPECT_EQ(gmt, fmt(t));
        // The margin of 36000 seconds is ten hours, just above the largest offset used, 9 h 30 min
        // or 34200 seconds. The GMT form is still scanned at the very ends.
        for (const std::string &text : {gmt, minus_zero, plus, minus}) {
            SCOPED_TRACE(text);
            // The written fields must fit the 32-bit time before the zone is applied, which a
            // zone's local time at the very ends of the range does not.
            if (text != gmt && (t > INT32_MAX - 36000 || t < INT32_MIN + 36000)) continue;
            int32_t back = 0;
            EXPECT_EQ(text.size(), pu_rfc1123_date_scan(text.c_str(), &back));
            EXPECT_EQ(t, back);
        }
    }
}

}  // namespace
