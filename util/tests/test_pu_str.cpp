// Tests of the string library: copying, searching, case rules, number formatting and scanning,
// UTF-8 and code points, Base64 and hex digits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

// A budget of -1 means no limit: the handler then neither refuses nor counts down. A positive
// budget drops by one for each call, and once it reaches 0 it stays there, so every later call is
// refused too.
int g_allocs_left = -1;
void *limited_alloc(size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return malloc(size);
}

// Installs an allocation handler that fails after `allowed` successful calls.
class AllocLimit {
public:
    // The budget is stored before the handler is installed, so the first allocation that reaches
    // the handler already sees the new count.
    explicit AllocLimit(int allowed) {
        g_allocs_left = allowed;
        pu_alloc_set_alloc_handler(limited_alloc);
    }
    // The destructor also runs when an ASSERT macro returns early from the enclosing scope, so a
    // failed check cannot leave the failing handler installed for later tests. The counter keeps
    // its last value, which the next constructor overwrites.
    ~AllocLimit() { pu_alloc_set_alloc_handler(nullptr); }
};

// Building the string from the stored length keeps embedded NUL bytes, which the Base64 and byte
// comparisons rely on. An empty array never has its data pointer read, so it does not matter
// whether it owns a buffer.
std::string bytes_of(const pu_array &a) {
    return a.used == 0 ? std::string() : std::string(static_cast<const char *>(a.data), a.used);
}

// Runs a formatting function into a sentinel-filled buffer, checking that the NULL-buffer
// length agrees and that nothing is written past the returned length (no NUL either).
template <typename F>
std::string formatted(F fmt) {
    // 64 bytes leave ample room: the longest integer text in these tests has 20 characters, as in
    // "-9223372036854775808".
    char buf[64];
    memset(buf, '#', sizeof buf);
    size_t measured = fmt(nullptr);
    size_t n = fmt(buf);
    EXPECT_EQ(measured, n);
    EXPECT_LT(n, sizeof buf);
    // EXPECT_LT records a failure but does not stop, so this guard keeps the sentinel check inside
    // the buffer.
    if (n < sizeof buf) {
        EXPECT_EQ(buf[n], '#') << "wrote past its length";
    }
    return std::string(buf, n);
}

}  // namespace

TEST(PuStr, Constants) {
    EXPECT_STREQ(pu_str_crlf(), "\r\n");
    EXPECT_STREQ(pu_str_htsp(), "\t ");
}

TEST(PuStr, CopyFamily) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // The returned 3 leaves out the terminator, though the string comparison shows that one is
    // written. The copy0 form below counts it, giving 5 + 1 = 6 for "hello".
    EXPECT_EQ(pu_str_copy(buf, "abc"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(pu_str_copy0(buf, "hello"), 6u);
    EXPECT_STREQ(buf, "hello");

    // Refilling with 'x' makes every untouched byte visible. In the comparison below the fourth
    // byte is still 'x', so a short source is not padded with zeros up to the limit, unlike
    // strncpy.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pu_str_copyn(buf, 8, "ab"), 2u);  // stops after copying the NUL
    EXPECT_EQ(memcmp(buf, "ab\0x", 4), 0);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pu_str_copyn(buf, 3, "abcdef"), 3u);  // not terminated
    EXPECT_EQ(memcmp(buf, "abcx", 4), 0);
    EXPECT_EQ(pu_str_copyn(buf, 0, "abc"), 0u);

    memset(buf, 'x', sizeof buf);
    // The limit counts characters only and the terminator comes on top, so the buffer needs room
    // for n + 1 bytes: 3 characters plus NUL return 4. A shorter source ends the copy early, and
    // "ab" returns 3.
    EXPECT_EQ(pu_str_copyn0(buf, 3, "abcdef"), 4u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(pu_str_copyn0(buf, 10, "ab"), 3u);
    EXPECT_STREQ(buf, "ab");
}

TEST(PuStr, CloneOwnsACopyAndHandlesNullAndFailure) {
    // The address 1 is a marker that is never dereferenced. It proves that the call itself stores
    // a null pointer, which a variable starting at null could not show.
    char *c = reinterpret_cast<char *>(1);
    ASSERT_TRUE(pu_str_clone(nullptr, &c));
    EXPECT_EQ(c, nullptr);
    const char *src = "text";
    ASSERT_TRUE(pu_str_clone(src, &c));
    // A different address shows that the caller gets its own copy, which it must release with
    // pu_alloc_free.
    EXPECT_NE(c, src);
    EXPECT_STREQ(c, "text");
    pu_alloc_free(c);
    {
        // The inner block limits how long allocations fail. A refused clone returns false and
        // still overwrites the output with null, so a caller cannot mistake an old pointer for a
        // copy.
        AllocLimit none(0);
        c = reinterpret_cast<char *>(1);
        EXPECT_FALSE(pu_str_clone("x", &c));
        EXPECT_EQ(c, nullptr);
    }
}

TEST(PuStr, SearchTable) {
    // Searches report "not found" as the length of the text, never as a negative value: ':' in
    // "a/b/c" gives 5. The result is therefore a usable index, but callers must compare it with
    // the length or look at the byte there. The chrn form is bounded by its count instead, so it
    // looks past NUL bytes and returns the count when nothing matches.
    struct Case {
        const char *what;
        // The calls run while the table is being built, so the loop below only compares stored
        // results.
        size_t got, want;
    } cases[] = {
        {"len", pu_str_len("abc"), 3},
        {"len empty", pu_str_len(""), 0},
        {"chr", pu_str_chr("a/b/c", '/'), 1},
        {"chr absent", pu_str_chr("abc", 'z'), 3},
        {"chr NUL", pu_str_chr("abc", '\0'), 3},
        {"rchr", pu_str_rchr("a/b/c", '/'), 3},
        {"rchr absent", pu_str_rchr("a/b/c", ':'), 5},
        {"rchr first byte", pu_str_rchr("/bc", '/'), 0},
        {"chrn past NUL", pu_str_chrn("ab\0cd", 5, 'd'), 4},
        {"chrn finds NUL", pu_str_chrn("ab\0cd", 5, '\0'), 2},
        {"chrn absent", pu_str_chrn("abcd", 3, 'd'), 3},
        {"find", pu_str_find("hello world", "o w"), 4},
        {"find absent", pu_str_find("hello", "xyz"), 5},
        {"find prefix only at end", pu_str_find("xxab", "abc"), 4},
        {"find empty part", pu_str_find("hello", ""), 0},
        {"find in empty", pu_str_find("", "a"), 0},
        {"find is case-sensitive", pu_str_find("Content-Type", "type"), 12},
        {"case_find", pu_str_case_find("Content-Type", "TYPE"), 8},
        {"case_find absent", pu_str_case_find("abc", "abcd"), 3},
        {"case_find empty part", pu_str_case_find("abc", ""), 0},
        {"skip_till", pu_str_skip_till("key=value;x", "=;"), 3},
        {"skip_till none", pu_str_skip_till("abc", "=;"), 3},
        {"skip_while", pu_str_skip_while("  \t x", " \t"), 4},
        {"skip_while all", pu_str_skip_while("aaa", "a"), 3},
        {"skip_space", pu_str_skip_space(" \t\tword rest"), 3},
        {"skip_space none", pu_str_skip_space("word"), 0},
        {"skip_word", pu_str_skip_word("word\trest"), 4},
        {"skip_word to end", pu_str_skip_word("word"), 4},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    EXPECT_TRUE(pu_str_contain("abc", 'b'));
    EXPECT_FALSE(pu_str_contain("abc", 'd'));
    // The terminator does not count as contained, although pu_str_chr finds it at index 3. That
    // index equals the length, which is also the answer for an absent character.
    EXPECT_FALSE(pu_str_contain("abc", '\0'));

    EXPECT_TRUE(pu_str_end("file.mp3", ".mp3"));
    EXPECT_TRUE(pu_str_end("file.mp3", ""));
    EXPECT_TRUE(pu_str_end("", ""));
    EXPECT_FALSE(pu_str_end("file.MP3", ".mp3"));
    // A suffix longer than the text must be refused: here 3 bytes are tested against 5, and
    // aligning the two ends would start before the text.
    EXPECT_FALSE(pu_str_end("mp3", "x.mp3"));
    EXPECT_TRUE(pu_str_case_end("file.MP3", ".mp3"));
    EXPECT_FALSE(pu_str_case_end("file.mp4", ".mp3"));
    EXPECT_TRUE(pu_str_case_end("x", ""));
}

TEST(PuStr, Comparisons) {
    EXPECT_EQ(pu_str_diff("abc", "abc"), 0);
    // Upper-case letters sort first because 'A' is 0x41 and 'a' is 0x61; the case-insensitive form
    // below folds that gap away.
    EXPECT_LT(pu_str_diff("ABC", "abc"), 0);
    EXPECT_EQ(pu_str_case_diff("ABC", "abc"), 0);
    // A prefix sorts before the longer string, since its terminator, 0, is compared with 'c'.
    EXPECT_LT(pu_str_diff("ab", "abc"), 0);
    EXPECT_GT(pu_str_diff("abc", "ab"), 0);
    EXPECT_EQ(pu_str_diff("", ""), 0);
    // Bytes compare as unsigned values, and the result is their difference.
    EXPECT_GT(pu_str_diff("\x80", "\x7f"), 0);
    EXPECT_EQ(pu_str_diff("b", "a"), 1);
    // Only the first three bytes count, so the differing fourth byte is never reached; with a
    // limit of 4 it decides the result.
    EXPECT_EQ(pu_str_diffn("abcX", 3, "abcY"), 0);
    EXPECT_NE(pu_str_diffn("abcX", 4, "abcY"), 0);
    EXPECT_EQ(pu_str_diffn("a", 0, "b"), 0);
    EXPECT_EQ(pu_str_diffn("ab", 10, "ab"), 0);  // a common end before n bytes agrees
    // Five bytes cover "HTTP/" and stop before the version, while eight reach the final '1'
    // against '0'.
    EXPECT_EQ(pu_str_case_diffn("HTTP/1.1", 5, "http/1.0"), 0);
    EXPECT_NE(pu_str_case_diffn("HTTP/1.1", 8, "http/1.0"), 0);
    EXPECT_EQ(pu_str_case_diffn("Ab", 10, "aB"), 0);
    // The limit of 10 does not hide a difference in length: after two equal letters, the end of
    // "Ab" meets 'c'.
    EXPECT_NE(pu_str_case_diffn("Ab", 10, "aBc"), 0);
    // Only ASCII letters fold: "[" (0x5B) is not "{" (0x7B), and non-ASCII bytes stay apart.
    EXPECT_NE(pu_str_case_diff("[", "{"), 0);
    // These are the UTF-8 forms of the upper and lower case of one accented letter, and they still
    // count as different.
    EXPECT_NE(pu_str_case_diff("\xc3\x80", "\xc3\xa0"), 0);
    // As an unsigned byte 0xE0 is 224 and sorts after 'a' at 97. Read as a signed char it would be
    // -32 and the order would flip.
    EXPECT_GT(pu_str_case_diff("\xe0", "a"), 0);
}

TEST(PuStr, CaseFoldingIsAsciiOnly) {
    // The last four characters are the direct neighbours of the letter ranges: '@' and '['
    // surround A to Z, '`' and '{' surround a to z. A range check that is off by one would change
    // one of them.
    char s[] = "MiXeD 123 \xc3\x80\xc3\xa0 @[`{";
    pu_str_case_lower(s);
    EXPECT_STREQ(s, "mixed 123 \xc3\x80\xc3\xa0 @[`{");
    pu_str_case_upper(s);
    EXPECT_STREQ(s, "MIXED 123 \xc3\x80\xc3\xa0 @[`{");
    // The counted forms work on a byte range and do not stop at NUL, so the letters after it
    // change as well. The later count of 4 ends just before the last byte, which stays 'D'.
    char n[] = {'a', 'B', '\0', 'c', 'D'};
    pu_str_case_uppern(n, 5);
    EXPECT_EQ(memcmp(n, "AB\0CD", 5), 0);
    pu_str_case_lowern(n, 4);
    EXPECT_EQ(memcmp(n, "ab\0cD", 5), 0);
}

TEST(PuStr, IntegerFormattingTable) {
    // The rows cover the ends of each integer type. The lowest signed values matter most, because
    // their magnitude does not fit the same signed type: 128 is not an int8_t. Hex digits are
    // lower case and have no prefix. In the zero-padded forms the width is a minimum, so 7 at
    // width 3 gives "007" while 12345 at width 3 keeps all its digits, and zero at width 0 still
    // prints one "0".
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {formatted([](char *b) { return pu_str_fmt_uint(b, 0); }), "0"},
        {formatted([](char *b) { return pu_str_fmt_uint(b, 4294967295u); }), "4294967295"},
        {formatted([](char *b) { return pu_str_fmt_uint8(b, 255); }), "255"},
        {formatted([](char *b) { return pu_str_fmt_uint16(b, 65535); }), "65535"},
        {formatted([](char *b) { return pu_str_fmt_uint32(b, 1000000); }), "1000000"},
        {formatted([](char *b) { return pu_str_fmt_uint64(b, UINT64_MAX); }),
         "18446744073709551615"},
        {formatted([](char *b) { return pu_str_fmt_int(b, -42); }), "-42"},
        {formatted([](char *b) { return pu_str_fmt_int(b, 0); }), "0"},
        {formatted([](char *b) { return pu_str_fmt_int8(b, INT8_MIN); }), "-128"},
        {formatted([](char *b) { return pu_str_fmt_int8(b, INT8_MAX); }), "127"},
        {formatted([](char *b) { return pu_str_fmt_int16(b, INT16_MIN); }), "-32768"},
        {formatted([](char *b) { return pu_str_fmt_int32(b, INT32_MIN); }), "-2147483648"},
        {formatted([](char *b) { return pu_str_fmt_int32(b, INT32_MAX); }), "2147483647"},
        {formatted([](char *b) { return pu_str_fmt_int64(b, INT64_MIN); }), "-9223372036854775808"},
        {formatted([](char *b) { return pu_str_fmt_int64(b, INT64_MAX); }), "9223372036854775807"},
        {formatted([](char *b) { return pu_str_fmt_xint(b, 0); }), "0"},
        {formatted([](char *b) { return pu_str_fmt_xint8(b, 0xab); }), "ab"},
        {formatted([](char *b) { return pu_str_fmt_xint16(b, 0x0f00); }), "f00"},
        {formatted([](char *b) { return pu_str_fmt_xint32(b, 255); }), "ff"},
        {formatted([](char *b) { return pu_str_fmt_xint32(b, 0xdeadbeef); }), "deadbeef"},
        {formatted([](char *b) { return pu_str_fmt_xint64(b, UINT64_MAX); }), "ffffffffffffffff"},
        {formatted([](char *b) { return pu_str_fmt_0uint(b, 7, 3); }), "007"},
        {formatted([](char *b) { return pu_str_fmt_0uint(b, 12345, 3); }), "12345"},
        {formatted([](char *b) { return pu_str_fmt_0uint(b, 0, 0); }), "0"},
        {formatted([](char *b) { return pu_str_fmt_0uint8(b, 5, 2); }), "05"},
        {formatted([](char *b) { return pu_str_fmt_0uint16(b, 65535, 5); }), "65535"},
        {formatted([](char *b) { return pu_str_fmt_0uint32(b, 0, 4); }), "0000"},
        {formatted([](char *b) { return pu_str_fmt_0uint64(b, 42, 20); }), "00000000000000000042"},
        {formatted([](char *b) { return pu_str_fmt_0xint(b, 0xa, 4); }), "000a"},
        {formatted([](char *b) { return pu_str_fmt_0xint8(b, 0x7, 2); }), "07"},
        {formatted([](char *b) { return pu_str_fmt_0xint8(b, 0xff, 2); }), "ff"},
        {formatted([](char *b) { return pu_str_fmt_0xint16(b, 0xbeef, 2); }), "beef"},
        {formatted([](char *b) { return pu_str_fmt_0xint32(b, 0x1, 8); }), "00000001"},
        {formatted([](char *b) { return pu_str_fmt_0xint64(b, 0x1234, 16); }), "0000000000001234"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);

    // The second byte stays '#', which shows that a bool takes exactly one digit and gets no
    // terminator.
    char b[2] = {'#', '#'};
    EXPECT_EQ(pu_str_fmt_bool(b, true), 1u);
    EXPECT_EQ(b[0], '1');
    EXPECT_EQ(pu_str_fmt_bool(b, false), 1u);
    EXPECT_EQ(b[0], '0');
    EXPECT_EQ(b[1], '#');
}

TEST(PuStr, FloatFormattingTable) {
    // Non-zero finite values print as one digit, a point, seven decimals and a power of ten that
    // is left out when it is zero: 123 becomes 1.2300000E2. Zero prints as a bare "0" and loses
    // its sign. The two expected texts differ where narrowing to float changes the value:
    // -98765.4321 becomes -98765.4296875, which rounds to -9.8765430E4, and 1e-300 becomes zero.
    struct Case {
        double value;
        const char *want64;
        const char *want32;
    } cases[] = {
        {0.0, "0", "0"},
        {-0.0, "0", "0"},
        {1.5, "1.5000000", "1.5000000"},
        {123, "1.2300000E2", "1.2300000E2"},
        {-0.5, "-5.0000000E-1", "-5.0000000E-1"},
        {1.0, "1.0000000", "1.0000000"},
        {10.0, "1.0000000E1", "1.0000000E1"},
        // Rounded, not cut: 4.35 has no exact binary form in either precision.
        {4.35, "4.3500000", "4.3500000"},
        {0.1, "1.0000000E-1", "1.0000000E-1"},
        {2.675, "2.6750000", "2.6750000"},
        {1.23456789, "1.2345679", "1.2345679"},
        {1.23456785e-3, "1.2345679E-3", "1.2345678E-3"},
        // Rounding that carries into the exponent.
        {9.999999999, "1.0000000E1", "1.0000000E1"},
        {0.99999999999999, "1.0000000", "1.0000000"},
        {-98765.4321, "-9.8765432E4", "-9.8765430E4"},
        {1e-300, "1.0000000E-300", "0"},
        {std::numeric_limits<double>::infinity(), "INF", "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    };
    for (const Case &c : cases) {
        // The lambda runs twice inside formatted, first with a null buffer to measure and then
        // with the real one, so both paths are checked for each value.
        EXPECT_EQ(formatted([&](char *b) { return pu_str_fmt_float64(b, c.value); }), c.want64)
            << c.value;
        float f = static_cast<float>(c.value);
        EXPECT_EQ(formatted([&](char *b) { return pu_str_fmt_float32(b, f); }), c.want32)
            << c.value;
    }
    EXPECT_EQ(formatted([](char *b) { return pu_str_fmt_float64(b, -DBL_MAX); }), "-1.7976931E308");
    // The smallest positive double is about 4.94E-324, and a single digit 5 is enough to identify
    // it. Cutting the exact value to seven decimals would give 4.9406565 instead.
    EXPECT_EQ(formatted([](char *b) {
                  return pu_str_fmt_float64(b, -std::numeric_limits<double>::denorm_min());
              }),
              "-5.0000000E-324");  // as few digits as read back to the same value
    EXPECT_EQ(formatted([](char *b) { return pu_str_fmt_float32(b, FLT_MAX); }), "3.4028235E38");
    // This is the largest float below 1, so rounding must not carry it up to 1.0000000.
    EXPECT_EQ(formatted([](char *b) { return pu_str_fmt_float32(b, 0.99999994f); }),
              "9.9999994E-1");
}

// Seven decimals on a leading part between 1 and 10 leave an error of at most half a unit in the
// last place, 0.00000005. Relative to the value that is at most 5e-8, which is the tolerance used
// below. The last value, 7e-310, is subnormal.
TEST(PuStr, FloatFormatReadsBackWithinEightDigits) {
    const double values[] = {3.14159265358979, -2.5e-7, 6.02214076e23, 1e-5, 0.3, 7e-310};
    for (double v : values) {
        char buf[32];
        size_t n = pu_str_fmt_float64(buf, v);
        // The formatter writes no terminator, but the scanner reads a C string, so one must be
        // added before reading back.
        buf[n] = '\0';
        double back = 0;
        // The scanner must consume exactly as many characters as were written, so it understands
        // the whole form, exponent included.
        ASSERT_EQ(pu_str_scan_float64(buf, &back), n) << buf;
        EXPECT_NEAR(back, v, std::fabs(v) * 5e-8) << buf;
    }
}

TEST(PuStr, UnsignedScanningTable) {
    // A consumed count of 0 means the scan failed, and the output is then 0 rather than left
    // alone. Otherwise the count tells the caller where the text after the number begins. Signs
    // and leading spaces are not accepted by the unsigned scanners.
    struct Case {
        const char *text;
        size_t consumed;
        uint64_t value;
    };
    // Overflow depends on the value and not on the number of digits, so 25 digits made up mostly
    // of leading zeros still read as 42.
    const Case u32[] = {
        {"0", 1, 0},
        {"12ab", 2, 12},
        {" 1", 0, 0},
        {"", 0, 0},
        {"+1", 0, 0},
        {"-1", 0, 0},
        {"4294967295", 10, 4294967295u},
        {"4294967296", 0, 0},   // one past the top: a failed scan, never a wrap to 0
        {"99999999999", 0, 0},  // would wrap to a plausible 1215752191
        {"0000000000000000000000042", 25, 42},
        {"18446744073709551616", 0, 0},
    };
    for (const Case &c : u32) {
        // Starting from 77 shows that a failed scan really stores 0, since an untouched output
        // would keep 77.
        uint32_t v = 77;
        EXPECT_EQ(pu_str_scan_uint32(c.text, &v), c.consumed) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        unsigned int u = 77;
        EXPECT_EQ(pu_str_scan_uint(c.text, &u), c.consumed) << c.text;
        EXPECT_EQ(u, c.value) << c.text;
    }
    // 99999999999999999999 has 20 digits, the same as the largest 64-bit value, so counting digits
    // cannot reveal the overflow.
    const Case u64[] = {
        {"18446744073709551615", 20, UINT64_MAX},
        {"18446744073709551616", 0, 0},
        {"99999999999999999999", 0, 0},
        {"4294967296", 10, 4294967296ull},
    };
    for (const Case &c : u64) {
        uint64_t v = 77;
        EXPECT_EQ(pu_str_scan_uint64(c.text, &v), c.consumed) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint8_t b = 7;
    EXPECT_EQ(pu_str_scan_uint8("255", &b), 3u);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(pu_str_scan_uint8("256", &b), 0u);
    EXPECT_EQ(b, 0);
    uint16_t s = 7;
    EXPECT_EQ(pu_str_scan_uint16("65535x", &s), 5u);
    EXPECT_EQ(s, 65535);
    EXPECT_EQ(pu_str_scan_uint16("65536", &s), 0u);  // a port number that must not become 0
    EXPECT_EQ(s, 0);

    // A bool is scanned as a number: any non-zero value in range is true, and all its digits are
    // consumed, so "20" returns 2. The word "true" holds no digits and fails.
    pu_bool flag = false;
    EXPECT_EQ(pu_str_scan_bool("1", &flag), 1u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(pu_str_scan_bool("20", &flag), 2u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(pu_str_scan_bool("0", &flag), 1u);
    EXPECT_FALSE(flag);
    // The flag is set to true again so that the false stored by the failing scan can be seen.
    flag = true;
    EXPECT_EQ(pu_str_scan_bool("true", &flag), 0u);
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(pu_str_scan_bool("4294967296", &flag), 0u);  // would wrap to 0
    EXPECT_FALSE(flag);
}

TEST(PuStr, SignedScanningTable) {
    // Here a non-zero count does not prove that a number was found: a lone sign is consumed and
    // gives 1 with the value 0, and "--1" stops after its first sign in the same way. Only a
    // missing start or a value out of range gives 0.
    struct Case {
        const char *text;
        size_t consumed;
        int64_t value;
    };
    const Case i32[] = {
        {"-", 1, 0},
        {"+", 1, 0},
        {"", 0, 0},
        {"12ab", 2, 12},
        {"-12ab", 3, -12},
        {"+7", 2, 7},
        {" 1", 0, 0},
        {"--1", 1, 0},
        {"-2147483648", 11, INT32_MIN},
        {"2147483647", 10, INT32_MAX},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"4294967295", 0, 0},  // would wrap to -1
        {"-0", 2, 0},
    };
    for (const Case &c : i32) {
        int32_t v = 77;
        EXPECT_EQ(pu_str_scan_int32(c.text, &v), c.consumed) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        int w = 77;
        EXPECT_EQ(pu_str_scan_int(c.text, &w), c.consumed) << c.text;
        EXPECT_EQ(w, c.value) << c.text;
    }
    // The limit depends on the sign: 9223372036854775808 is one too large as a positive number but
    // is exactly the lowest value after a minus sign.
    const Case i64[] = {
        {"-9223372036854775808", 20, INT64_MIN},
        {"9223372036854775807", 19, INT64_MAX},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775809", 0, 0},
    };
    for (const Case &c : i64) {
        int64_t v = 77;
        EXPECT_EQ(pu_str_scan_int64(c.text, &v), c.consumed) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // After -128 is stored, the two failing scans must bring the output back to 0.
    int8_t b = 7;
    EXPECT_EQ(pu_str_scan_int8("-128", &b), 4u);
    EXPECT_EQ(b, INT8_MIN);
    EXPECT_EQ(pu_str_scan_int8("128", &b), 0u);
    EXPECT_EQ(pu_str_scan_int8("-129", &b), 0u);
    EXPECT_EQ(b, 0);
    int16_t s = 7;
    EXPECT_EQ(pu_str_scan_int16("-32768", &s), 6u);
    EXPECT_EQ(s, INT16_MIN);
    EXPECT_EQ(pu_str_scan_int16("32768", &s), 0u);
    EXPECT_EQ(s, 0);
}

TEST(PuStr, HexScanningTable) {
    uint32_t v = 7;
    EXPECT_EQ(pu_str_scan_xint32("ffffffff", &v), 8u);
    EXPECT_EQ(v, 0xffffffffu);
    // Nine digits here mean 2 to the power 32, one past the top of the type, so the scan fails
    // instead of wrapping to 0.
    EXPECT_EQ(pu_str_scan_xint32("100000000", &v), 0u);
    EXPECT_EQ(v, 0u);
    // Both letter cases are accepted, even mixed, and the scan ends at the first character that is
    // not a hex digit.
    EXPECT_EQ(pu_str_scan_xint32("DeadBeefZ", &v), 8u);
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_EQ(pu_str_scan_xint32("0x10", &v), 1u);  // no prefix: only the "0"
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(pu_str_scan_xint32("g", &v), 0u);
    unsigned int u = 7;
    EXPECT_EQ(pu_str_scan_xint("7fffffff", &u), 8u);
    EXPECT_EQ(u, 0x7fffffffu);
    uint8_t b = 7;
    EXPECT_EQ(pu_str_scan_xint8("fF", &b), 2u);
    EXPECT_EQ(b, 0xff);
    EXPECT_EQ(pu_str_scan_xint8("100", &b), 0u);
    EXPECT_EQ(b, 0);
    uint16_t s = 7;
    // Six digits still fit 16 bits because the first two are zeros. As with decimal numbers, the
    // value decides and not the digit count.
    EXPECT_EQ(pu_str_scan_xint16("00ffff", &s), 6u);
    EXPECT_EQ(s, 0xffff);
    EXPECT_EQ(pu_str_scan_xint16("10000", &s), 0u);
    uint64_t w = 7;
    EXPECT_EQ(pu_str_scan_xint64("ffffffffffffffff", &w), 16u);
    EXPECT_EQ(w, UINT64_MAX);
    EXPECT_EQ(pu_str_scan_xint64("10000000000000000", &w), 0u);
    EXPECT_EQ(w, 0u);
}

TEST(PuStr, FloatScanningTable) {
    // Malformed numbers are refused as a whole instead of being cut to a valid start: "1.2.3"
    // gives 0, not 3 for "1.2", and "1-2" does not yield 1. Characters such as 'x', ';' or a space
    // simply end the number. A trailing point is refused in "1." but accepted before an exponent
    // in "1.e5", and ".e5" is consumed in full with the value 0.
    struct Case {
        const char *text;
        size_t consumed;
        double value;
    } cases[] = {
        {"2.5e3x", 5, 2500}, {"1-2", 0, 0},      {"1.", 0, 0},     {"1e", 0, 0},
        {"1e+", 0, 0},       {".5", 2, 0.5},     {"1.e5", 4, 1e5}, {"-0.25", 5, -0.25},
        {"+1E+2", 5, 100},   {"1e-2;", 4, 0.01}, {"12", 2, 12},    {"4.35", 4, 4.35},
        {"1.2.3", 0, 0},     {"1e5.3", 0, 0},    {"1e5e3", 0, 0},  {"e5", 0, 0},
        {"-e5", 0, 0},       {".e5", 3, 0},      {"", 0, 0},       {"-", 0, 0},
        {"abc", 0, 0},       {"++1", 0, 0},      {"1e999", 0, 0},  // too large for the type
        {"12 3", 2, 12},
    };
    for (const Case &c : cases) {
        double v = 77;
        EXPECT_EQ(pu_str_scan_float64(c.text, &v), c.consumed) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        float f = 77;
        // The same counts must hold for float, so every row except the deliberately huge one has
        // to lie within the smaller range.
        EXPECT_EQ(pu_str_scan_float32(c.text, &f), c.consumed) << c.text;
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.value)) << c.text;
    }
    float f = 0;
    // The largest float is about 3.4028E38, so 3.4e38 fits and 3.5e38 does not. The double scanner
    // accepts the latter below, which shows that the limit belongs to the target type.
    EXPECT_EQ(pu_str_scan_float32("3.4e38", &f), 6u);
    EXPECT_EQ(pu_str_scan_float32("3.5e38", &f), 0u);
    EXPECT_EQ(f, 0.0f);
    double d = 0;
    EXPECT_EQ(pu_str_scan_float64("3.5e38", &d), 6u);
    EXPECT_DOUBLE_EQ(d, 3.5e38);
}

TEST(PuStr, StringLists) {
    // A list ends at its null pointer, not at an empty string, so the empty second entry must
    // survive cloning and can be found at index 1.
    const char *src[] = {"alpha", "", "gamma", nullptr};
    char **copy = reinterpret_cast<char **>(1);
    ASSERT_TRUE(pu_str_list_clone(src, &copy));
    ASSERT_NE(copy, nullptr);
    for (int i = 0; i < 3; ++i) {
        // Each string has a new address, so the clone is deep and does not depend on the lifetime
        // of the source strings.
        EXPECT_NE(copy[i], src[i]);
        EXPECT_STREQ(copy[i], src[i]);
    }
    EXPECT_EQ(copy[3], nullptr);
    EXPECT_EQ(pu_str_list_find(copy, "gamma"), 2u);
    EXPECT_EQ(pu_str_list_find(copy, ""), 1u);
    // An absent string gives the number of entries, here 3, and a null list behaves like an empty
    // one with the result 0.
    EXPECT_EQ(pu_str_list_find(copy, "delta"), 3u);
    EXPECT_EQ(pu_str_list_find(nullptr, "x"), 0u);
    pu_str_list_free(copy);
    pu_str_list_free(nullptr);

    ASSERT_TRUE(pu_str_list_clone(nullptr, &copy));
    EXPECT_EQ(copy, nullptr);

    // Every allocation step failing in turn: false, nothing left behind (ASan checks leaks).
    for (int allowed = 0; allowed < 4; ++allowed) {
        AllocLimit limit(allowed);
        copy = reinterpret_cast<char **>(1);
        EXPECT_FALSE(pu_str_list_clone(src, &copy)) << allowed;
        EXPECT_EQ(copy, nullptr);
    }
}

TEST(PuStr, SplitByChar) {
    // A text with n separators always gives n + 1 pieces, so nothing is dropped: "a,b," ends with
    // an empty piece, and an empty text gives one empty piece rather than none.
    struct Case {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"", {""}}, {",", {"", ""}}, {"abc", {"abc"}},
        {"a,b,", {"a", "b", ""}},
    };
    pu_str_array out;
    pu_str_array_init(&out);
    // The entry left in the array, like the results of each earlier round, must be gone after a
    // split, because the function replaces the content and does not append.
    pu_str_array_cato(&out, "stale");
    for (const Case &c : cases) {
        ASSERT_TRUE(pu_str_split_by_char(c.text, ',', &out)) << c.text;
        std::vector<std::string> got;
        for (uint32_t i = 0; i < pu_array_count(&out.list); ++i)
            got.push_back(pu_str_array_get_pos(&out, i));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
    pu_str_array_free(&out);
}

namespace {

// Byte ranges of the well-formed UTF-8 sequences (Unicode table 3-7, RFC 3629).
struct Utf8Row {
    // One row covers a run of lead bytes that share the same continuation ranges, so a sequence
    // can be judged by looking up its first byte alone.
    uint8_t lead_lo, lead_hi;
    uint8_t ranges[3][2];  // continuation byte ranges; {0, 0} where the sequence ends
    int length;
};
// The narrowed second-byte ranges hold the special rules. E0 starts at A0 and F0 at 90 to exclude
// overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to end at U+10FFFF.
// Bytes 80 to C1 and F5 to FF have no row because they can never start a character.
const Utf8Row kUtf8Rows[] = {
    {0x00, 0x7F, {{0, 0}, {0, 0}, {0, 0}}, 1},
    {0xC2, 0xDF, {{0x80, 0xBF}, {0, 0}, {0, 0}}, 2},
    {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}, {0, 0}}, 3},
    {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}, 3},
    {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}, {0, 0}}, 3},
    {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}, 3},
    {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
};

// The lead ranges do not overlap, so the first match is the only one. Null means that no
// well-formed sequence starts with this byte.
const Utf8Row *row_for(uint8_t lead) {
    for (const Utf8Row &r : kUtf8Rows)
        if (lead >= r.lead_lo && lead <= r.lead_hi) return &r;
    return nullptr;
}

}  // namespace

// Every lead byte, and for every well-formed lead every value at every continuation position
// (the other positions holding an accepted byte): accepted exactly where the table says.
TEST(PuUtf8, ExhaustiveAcceptRejectTable) {
    for (int lead = 0; lead < 256; ++lead) {
        const Utf8Row *row = row_for(static_cast<uint8_t>(lead));
        uint8_t seq[4] = {static_cast<uint8_t>(lead), 0, 0, 0};
        size_t len = 0;
        if (row == nullptr) {
            // The following bytes are ordinary continuation bytes, so the refusal can only come
            // from the lead byte.
            seq[1] = seq[2] = seq[3] = 0x80;
            EXPECT_FALSE(pu_utf8_get_char_length(seq, 4, &len)) << lead;
            continue;
        }
        if (row->length == 1) {
            // A lead byte of 0 counts as a one-byte character here, since the length comes from
            // the argument and not from a terminator.
            ASSERT_TRUE(pu_utf8_get_char_length(seq, 4, &len)) << lead;
            EXPECT_EQ(len, 1u);
            continue;
        }
        for (int pos = 1; pos < row->length; ++pos) {
            for (int b = 0; b < 256; ++b) {
                // Every continuation byte is reset to the lowest accepted value before one of them
                // is replaced, so only the byte at pos can make the sequence invalid.
                for (int k = 1; k < row->length; ++k) seq[k] = row->ranges[k - 1][0];
                seq[pos] = static_cast<uint8_t>(b);
                // The ranges table leaves out the lead byte, so the byte at position pos is
                // described by entry pos - 1.
                bool want = b >= row->ranges[pos - 1][0] && b <= row->ranges[pos - 1][1];
                len = 99;
                bool got = pu_utf8_get_char_length(seq, 4, &len);
                ASSERT_EQ(got, want) << std::hex << lead << " pos " << pos << " byte " << b;
                if (want) {
                    EXPECT_EQ(len, static_cast<size_t>(row->length));
                }
                size_t chars = 99;
                // The whole-text check gets exactly one sequence and must agree with the
                // single-character check.
                EXPECT_EQ(pu_utf8_get_length(seq, static_cast<size_t>(row->length), &chars), want);
            }
        }
    }
}

// Every code point: encoded, then decoded back to itself; surrogates and values above
// U+10FFFF are written (surrogates in their three-byte form) but refused by the decoder.
TEST(PuUtf8, EveryCodePointRoundTrips) {
    // Zero is left out because the encoder treats it as the end of the input. The last value,
    // 0x110000, is the first one beyond the Unicode range.
    for (uint32_t cp = 1; cp <= 0x110000; ++cp) {
        uint32_t in[1] = {cp};
        // The count goes in as the number of code points available and comes back as the number
        // not yet encoded, so 0 means that everything was taken.
        size_t count = 1, written = 0;
        uint8_t buf[8];
        ASSERT_TRUE(pu_ucs4_to_utf8(in, &count, buf, sizeof buf, &written));
        ASSERT_EQ(count, 0u);
        // The encoded length follows from the value's size: 7 bits fit one byte, 11 bits two, 16
        // bits three, and beyond that four are needed. U+20AC is below 0x10000 and takes three.
        size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(written, want) << std::hex << cp;
        size_t remaining = written, decoded = 99;
        uint32_t out[2] = {0, 0};
        bool refused = (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
        ASSERT_EQ(pu_utf8_to_ucs4(buf, &remaining, out, 2, &decoded), !refused) << std::hex << cp;
        if (refused) {
            EXPECT_EQ(decoded, 99u);  // counts untouched on failure
            continue;
        }
        ASSERT_EQ(decoded, 1u);
        ASSERT_EQ(remaining, 0u);
        ASSERT_EQ(out[0], cp);
    }
}

TEST(PuUtf8, KnownSequences) {
    size_t len = 0;
    EXPECT_FALSE(pu_utf8_get_char_length("\xE0\x80\x80", 3, &len));  // overlong
    EXPECT_FALSE(pu_utf8_get_char_length("\xED\xA0\x80", 3, &len));  // surrogate
    EXPECT_FALSE(pu_utf8_get_char_length("\xC0\xAF", 2, &len));      // overlong "/"
    // These bytes would stand for U+110000, the first value past the allowed range.
    EXPECT_FALSE(pu_utf8_get_char_length("\xF4\x90\x80\x80", 4, &len));
    ASSERT_TRUE(pu_utf8_get_char_length("\xF4\x8F\xBF\xBF", 4, &len));  // U+10FFFF
    EXPECT_EQ(len, 4u);
    EXPECT_FALSE(pu_utf8_get_char_length("a", 0, &len));

    // Cut off by the end of the input: not available, though not ill-formed either.
    EXPECT_FALSE(pu_utf8_get_char_length("\xC2", 1, &len));
    EXPECT_FALSE(pu_utf8_get_char_length("\xE2\x82", 2, &len));

    size_t chars = 0;
    const char text[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
    // Subtracting 1 leaves out the terminator. The 1 + 2 + 3 + 4 = 10 bytes hold four characters.
    ASSERT_TRUE(pu_utf8_get_length(text, sizeof text - 1, &chars));
    EXPECT_EQ(chars, 4u);
    ASSERT_TRUE(pu_utf8_get_length("", 0, &chars));
    EXPECT_EQ(chars, 0u);
    // With one byte less the last character is incomplete. Measuring a whole text treats that as a
    // failure, unlike the decoder in the next test, which succeeds and reports the rest.
    EXPECT_FALSE(pu_utf8_get_length(text, sizeof text - 2, &chars));  // cut off
    EXPECT_FALSE(pu_utf8_get_length("ab\xFF", 3, &chars));
}

TEST(PuUtf8, DecodeStopsAtCutOffAndCapacity) {
    const char text[] = "a\xC3\xA9\xE2\x82\xAC";
    uint32_t out[8];
    size_t remaining = 5, decoded = 0;  // the euro sign is cut after its second byte
    // The letter and the accented letter use 3 of the 5 bytes, so 2 remain. A caller reading in
    // pieces can keep those bytes and put them before the next piece.
    ASSERT_TRUE(pu_utf8_to_ucs4(text, &remaining, out, 8, &decoded));
    EXPECT_EQ(decoded, 2u);
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(out[0], 0x61u);
    EXPECT_EQ(out[1], 0xE9u);

    // A lead byte that promises more bytes than remain is cut off even when the byte after it
    // could never follow it.
    remaining = 2;
    ASSERT_TRUE(pu_utf8_to_ucs4("\xE0\x80", &remaining, out, 8, &decoded));
    EXPECT_EQ(decoded, 0u);
    EXPECT_EQ(remaining, 2u);

    remaining = 6;
    // Running out of output space is also a success: the remaining count of 3 points at the euro
    // sign, where the next call can continue.
    ASSERT_TRUE(pu_utf8_to_ucs4(text, &remaining, out, 2, &decoded));  // capacity full
    EXPECT_EQ(decoded, 2u);
    EXPECT_EQ(remaining, 3u);

    remaining = 6;
    ASSERT_TRUE(pu_utf8_to_ucs4(text, &remaining, nullptr, 0, &decoded));  // count only
    EXPECT_EQ(decoded, 3u);
    EXPECT_EQ(remaining, 0u);

    remaining = 3;
    decoded = 42;
    // An ill-formed byte fails the whole call, even though the 'a' before it is valid, and neither
    // count changes.
    EXPECT_FALSE(pu_utf8_to_ucs4("a\x80z", &remaining, out, 8, &decoded));
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(decoded, 42u);
}

TEST(PuUtf8, DecodeIntoArray) {
    pu_ucs4_array a;
    pu_array_init(&a, 4);
    std::string text;
    // Each round adds two code points in four bytes, so 100 rounds give 200 code points.
    // Characters must come out whole wherever a chunk border falls.
    for (int i = 0; i < 100; ++i) text += "x\xE2\x82\xAC";  // more than one internal chunk
    text += "\xF0\x9F";                                     // cut off at the end
    // The incomplete tail is dropped and the call still succeeds, so a caller cannot tell from the
    // result that bytes were left over.
    ASSERT_TRUE(pu_utf8_to_ucs4_array(text.data(), text.size(), &a));
    ASSERT_EQ(pu_array_count(&a), 200u);
    const uint32_t *cp = static_cast<const uint32_t *>(a.data);
    EXPECT_EQ(cp[0], 0x78u);
    EXPECT_EQ(cp[199], 0x20ACu);
    // C1 can never start a character, so this is an error and not a cut-off ending.
    EXPECT_FALSE(pu_utf8_to_ucs4_array("ok\xC1\x81", 4, &a));
    pu_array_free(&a);
}

TEST(PuUtf8, EncodeKeepsOneByteFreeAndStopsAtZero) {
    const uint32_t euro[] = {0x20AC, 0x41};
    uint8_t buf[8];
    memset(buf, '#', sizeof buf);
    size_t count = 2, written = 0;
    // The euro sign needs 3 bytes and one more must stay free, so a capacity of 3 writes nothing.
    // The call still succeeds, and callers that loop must notice that the count did not shrink.
    ASSERT_TRUE(pu_ucs4_to_utf8(euro, &count, buf, 3, &written));  // 3 bytes would fill it
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buf[0], '#');
    count = 2;
    // With 4 bytes the euro sign fits, but the 'A' after it would use up the free byte, so one
    // code point is left. The '#' at index 3 shows that the free byte is not written, not even
    // with a terminator.
    ASSERT_TRUE(pu_ucs4_to_utf8(euro, &count, buf, 4, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(memcmp(buf, "\xE2\x82\xAC#", 4), 0);
    count = 2;
    ASSERT_TRUE(pu_ucs4_to_utf8(euro, &count, nullptr, 0, &written));  // measure
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(pu_ucs4_to_utf8(euro, &count, buf, 0, &written));
    EXPECT_EQ(written, 0u);

    // The zero ends the encoding and is not consumed itself, so the count of 2 covers the zero and
    // the 'B' behind it.
    const uint32_t stop[] = {0x41, 0, 0x42};
    count = 3;
    ASSERT_TRUE(pu_ucs4_to_utf8(stop, &count, buf, sizeof buf, &written));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(count, 2u);

    // The rows sit on both sides of each change in length. 0x1FFFFF is the largest value that the
    // 21 bits of the four-byte form can hold; anything above it is written as U+FFFD, the
    // replacement character.
    struct Case {
        uint32_t cp;
        const char *bytes;
    } cases[] = {
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        ASSERT_TRUE(pu_ucs4_to_utf8_array(&c.cp, 1, &out));
        EXPECT_EQ(bytes_of(out), c.bytes) << std::hex << c.cp;
        pu_array_free(&out);
    }

    // The 300 euro signs give 900 bytes, and the zero after them stops the encoding, so the final
    // 'A' adds nothing. The extra byte in the expected size is the ">" that was there before.
    std::vector<uint32_t> many(300, 0x20AC);
    many.push_back(0);
    many.push_back(0x41);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    pu_uchar_array_cats(&out, ">");
    ASSERT_TRUE(pu_ucs4_to_utf8_array(many.data(), many.size(), &out));  // appends
    EXPECT_EQ(out.used, 1u + 900u);
    EXPECT_EQ(bytes_of(out).substr(0, 4), ">\xE2\x82\xAC");
    pu_array_free(&out);
}

TEST(PuBase64, KnownVectorsBothWays) {
    // The raw side is a std::string with an explicit length because the last row begins with a
    // zero byte. That row also reaches both special characters, '+' and '/'. In "Ma" the 16 bits
    // split into 6, 6 and 4, padded to the values 19, 22 and 4, which are T, W and E, and one "="
    // fills the group.
    struct Case {
        std::string raw, encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Ma", "TWE="},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const Case &c : cases) {
        // Encoding and decoding both replace what the array holds, unlike pu_ucs4_to_utf8_array,
        // which appends.
        pu_uchar_array_cats(&out, "stale");
        ASSERT_TRUE(pu_base64_encode(c.raw.data(), c.raw.size(), &out));
        EXPECT_EQ(bytes_of(out), c.encoded);
        pu_uchar_array_cats(&out, "stale");
        ASSERT_TRUE(pu_base64_decode(c.encoded.data(), c.encoded.size(), &out));
        EXPECT_EQ(bytes_of(out), c.raw);
    }
    pu_array_free(&out);
}

TEST(PuBase64, DecodeTakesTheLeadingAlphabetRun) {
    // Decoding succeeds even when it stops early, so success does not mean that the whole text was
    // Base64. Two leftover characters carry 12 bits and give one byte, three carry 18 and give
    // two, and a single one has only 6 bits and gives none.
    struct Case {
        const char *text;
        std::string raw;
    } cases[] = {
        {"Zm9vYg", "foob"},       // no padding
        {"Zm9vYmE", "fooba"},     // three last characters
        {"Zm9vY", "foo"},         // a single last character gives nothing
        {"Zg==Zm9v", "f"},        // everything after "=" is ignored
        {"Zm9v YmFy", "foo"},     // a space ends it
        {"Zm9v\r\nYmFy", "foo"},  // so does a line break
        {"*Zm9v", ""},           {"TWE=", "Ma"},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const Case &c : cases) {
        ASSERT_TRUE(pu_base64_decode(c.text, strlen(c.text), &out)) << c.text;
        EXPECT_EQ(bytes_of(out), c.raw) << c.text;
    }
    // The count bounds the text.
    ASSERT_TRUE(pu_base64_decode("Zm9vYmFy", 4, &out));
    EXPECT_EQ(bytes_of(out), "foo");
    pu_array_free(&out);
}

TEST(PuBase64, EveryByteValueRoundTrips) {
    // Each round holds all 256 values in another order, so the same byte falls on different
    // positions within the groups of three.
    std::string raw;
    for (int round = 0; round < 5; ++round)
        for (int b = 0; b < 256; ++b) raw.push_back(static_cast<char>(b ^ round));
    // A step of 97 leaves remainder 1 when divided by 3, so successive lengths pass through all
    // three padding cases.
    for (size_t len = 0; len <= raw.size(); len += 97) {
        pu_uchar_array enc, dec;
        pu_uchar_array_init(&enc);
        pu_uchar_array_init(&dec);
        ASSERT_TRUE(pu_base64_encode(raw.data(), len, &enc));
        // Each started group of three bytes becomes four characters: 97 bytes round up to 33
        // groups, which is 132 characters.
        EXPECT_EQ(enc.used, (len + 2) / 3 * 4);
        ASSERT_TRUE(pu_base64_decode(static_cast<const char *>(enc.data), enc.used, &dec));
        EXPECT_EQ(bytes_of(dec), raw.substr(0, len));
        pu_array_free(&enc);
        pu_array_free(&dec);
    }
}

TEST(PuBase64, AllocationFailureIsReported) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    {
        // The limit covers only the two calls, so the array is released after the handler has been
        // removed.
        AllocLimit none(0);
        EXPECT_FALSE(pu_base64_encode("foobar", 6, &out));
        EXPECT_FALSE(pu_base64_decode("Zm9vYmFy", 8, &out));
    }
    pu_array_free(&out);
}

TEST(PuHex, AllByteValues) {
    for (int c = 0; c < 256; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(pu_uchar_is_hex(static_cast<uint8_t>(c)), want >= 0) << c;
        // Characters that are not hex digits convert to 0, just like '0' itself, so a caller that
        // needs to tell them apart must ask pu_uchar_is_hex first.
        EXPECT_EQ(pu_uchar_hex_to_uint8(static_cast<uint8_t>(c)), want >= 0 ? want : 0) << c;
        uint8_t digit = pu_uchar_uint8_to_hex(static_cast<uint8_t>(c));
        // Values of 16 and above do not fit one digit and give '0'. They are not reduced to their
        // low four bits.
        EXPECT_EQ(digit, c < 16 ? "0123456789abcdef"[c] : '0') << c;
        if (c < 16) {
            EXPECT_EQ(pu_uchar_hex_to_uint8(digit), c);
        }
    }
}

// A file name's XML form: UTF-8 text outside the escape range is its own form, every other byte
// becomes U+F700 + byte, and the form always decodes to the same bytes.
TEST(PuPathXmlText, EscapesWhatXmlCannotHoldAndReadsBackExact) {
    // A lone E9 becomes U+F7E9, whose UTF-8 form is EF 9F A9. When a path already holds those
    // three bytes, each one is escaped separately, since leaving them alone would read back as a
    // single E9. Control characters, U+FFFF and cut-off sequences are escaped byte by byte as
    // well.
    struct {
        const char *path;
        const char *form;
    } const cases[] = {
        {"/music/a b.mp3", "/music/a b.mp3"},
        {"/music/caf\xC3\xA9.mp3", "/music/caf\xC3\xA9.mp3"},
        {"/music/caf\xE9.mp3", "/music/caf\xEF\x9F\xA9.mp3"},
        {"/a\x01\t", "/a\xEF\x9C\x81\xEF\x9C\x89"},
        {"\xEF\x9F\xA9", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xA9"},
        {"\xEF\xBF\xBF", "\xEF\x9F\xAF\xEF\x9E\xBF\xEF\x9E\xBF"},
        {"\xE2\x82", "\xEF\x9F\xA2\xEF\x9E\x82"},
        {"", ""},
    };
    pu_uchar_array form, back;
    pu_uchar_array_init(&form);
    pu_uchar_array_init(&back);
    for (const auto &c : cases) {
        ASSERT_TRUE(pu_path_to_xml_text(c.path, &form)) << c.path;
        EXPECT_STREQ(pu_uchar_array_str(&form), c.form) << c.path;
        // A path counts as XML text exactly when its form is identical to it, so the two functions
        // have to agree on what needs escaping.
        EXPECT_EQ(pu_path_is_xml_text(c.path) != 0, strcmp(c.path, c.form) == 0) << c.path;
        size_t characters = 0;
        // The array's size includes the terminator, which is taken off here. The form must be
        // well-formed UTF-8 even when the path is not.
        EXPECT_TRUE(pu_utf8_get_length(form.data, form.used - 1, &characters)) << c.path;
        ASSERT_TRUE(pu_path_from_xml_text(pu_uchar_array_str(&form), &back));
        EXPECT_STREQ(pu_uchar_array_str(&back), c.path);
    }
    // Every byte, alone and after a lead byte, reads back.
    for (int b = 1; b < 256; ++b) {
        // Zero is skipped because it would end the path. After C3, the bytes 80 to BF complete a
        // character and all others leave C3 on its own, so both outcomes are covered, and the "/x"
        // checks that reading resumes correctly afterwards.
        for (const std::string &path : {std::string(1, static_cast<char>(b)),
                                        std::string("\xC3") + static_cast<char>(b) + "/x"}) {
            ASSERT_TRUE(pu_path_to_xml_text(path.c_str(), &form));
            ASSERT_TRUE(pu_path_from_xml_text(pu_uchar_array_str(&form), &back));
            EXPECT_EQ(std::string(pu_uchar_array_str(&back)), path) << b;
        }
    }
    pu_array_free(&form);
    pu_array_free(&back);
}

TEST(PuUtf8FromName, KeepsUtf8AndReadsOtherBytesAsLatin1) {
    // The choice is made for each sequence and not for the whole name: in the third row the first
    // accented letter is kept and the lone E9 becomes U+00E9, written C3 A9. The first two rows
    // give the same text, so the original bytes cannot be recovered from the result, unlike with
    // the XML form.
    const char *const cases[][2] = {
        {"caf\xE9", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xC3\xA9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"\xFF\x80", "\xC3\xBF\xC2\x80"},
        {"plain", "plain"},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const auto &c : cases) {
        ASSERT_TRUE(pu_utf8_from_name(c[0], &out));
        EXPECT_STREQ(pu_uchar_array_str(&out), c[1]) << c[0];
    }
    pu_array_free(&out);
}
