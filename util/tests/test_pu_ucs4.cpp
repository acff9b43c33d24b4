// Tests of the UCS-4 string library. Every function runs against its byte twin of pu_str /
// pu_array on ASCII text widened to code points; the code points beyond ASCII, which the twins
// cannot show, have a table of their own; C's wide-character functions (wchar_t is 32 bits on
// Linux) are the independent reference for case rules and formatting; allocation failures come
// last.
#include <gtest/gtest.h>
#include <inttypes.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <functional>
#include <string>
#include <vector>

#include "util/pu_array.h"
#include "util/pu_str.h"
#include "util/pu_ucs4.h"

namespace {

// Drives the UCS-4 functions and their byte twins with the same ASCII input and requires equal
// counts, values and buffers. Text goes through widen, byte results are widened the same way, and
// the two sides are then compared as vectors of code points. Tables of function pairs let one loop
// cover the scanners and another the formatters, while a script of steps keeps two arrays in
// lockstep. Later tests use code points beyond ASCII, where handling only the low byte or treating
// values as signed would show. The memory tests limit allocations through a shared counter, so a
// limit has to go out of scope before normal allocation is expected again.
static_assert(sizeof(wchar_t) == 4, "the swprintf reference needs 32-bit wide characters");

using Cps = std::vector<uint32_t>;

// The bytes of s as code points, with a terminating 0.
Cps widen(const std::string &s) {
    Cps v;
    // The cast to uint8_t keeps a byte from 0x80 up from being sign-extended: where char is
    // signed, 0xE9 would otherwise become 0xFFFFFFE9 instead of 0xE9.
    for (char c : s) v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
    return v;
}

// The code points given, with a terminating 0.
Cps cps(std::initializer_list<uint32_t> list) {
    Cps v(list);
    v.push_back(0);
    return v;
}

// The elements of a byte array, widened, or of a UCS-4 array.
Cps bytes_widened(const pu_uchar_array &a) {
    // No terminator is added here or in elements, so a 0 in the result is one that the array
    // itself stores.
    Cps v;
    for (uint32_t i = 0; i < a.used; ++i) v.push_back(static_cast<const uint8_t *>(a.data)[i]);
    return v;
}
// The used field counts bytes, hence the division by 4: 16 used bytes are four code points. An
// array without storage gives an empty vector, so no range is built from a null pointer.
Cps elements(const pu_ucs4_array &a) {
    const auto *p = static_cast<const uint32_t *>(a.data);
    return p == nullptr ? Cps() : Cps(p, p + a.used / 4);
}

// Reduces a comparison result to -1, 0 or 1, because only its sign is compared with the expected
// one: -5 gives 0 - 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Successful allocations still allowed: a positive number counts down, 0 refuses every request,
// and a negative number sets no limit.
int g_allocs_left = -1;
// The counter drops only when a request is let through, so with 2 left two requests reach malloc
// and later ones get null until the counter is set again.
void *limited_alloc(size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return malloc(size);
}

// Installs an allocation handler that fails after `allowed` successful calls.
class AllocLimit {
public:
    // The counter is set before the handler goes in, so the first request the handler sees is
    // already counted against the new limit. The counter is global, so two limits must not
    // overlap.
    explicit AllocLimit(int allowed) {
        g_allocs_left = allowed;
        pu_alloc_set_alloc_handler(limited_alloc);
    }
    // Takes the handler out when the scope ends, also when a failed ASSERT leaves the test early,
    // so the limit does not reach later tests.
    ~AllocLimit() { pu_alloc_set_alloc_handler(nullptr); }
};

// ASCII texts for the differential tables: the twins' hard rows (signs alone, trailing text,
// the limits of every scanned width and one beyond, long runs of zeros, empty text).
const std::vector<std::string> kTexts = {
    "",
    "a",
    "abc",
    "ABC",
    "aBc",
    "0",
    "-",
    "+",
    "-0",
    "+7",
    "-42",
    "12ab",
    "007",
    " 1",
    "1 ",
    "g",
    "65535",
    "65536",
    "32767",
    "32768",
    "-32768",
    "-32769",
    "4294967295",
    "4294967296",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "99999999999999999999999",
    "00000000000000000000000000000000000001",
    "ffff",
    "FFFF",
    "10000",
    "ffffffff",
    "100000000",
    "ffffffffffffffff",
    "10000000000000000",
    "dEaDbEeF",
    "0x1f",
    "a/b/c",
    "xxab",
    "abab",
    "aaa",
    "Hello World 42",
    "hello world 42",
    "[`@{]",
};

using ScanCheck = std::function<void(const std::string &)>;

// Runs one scanner and its byte twin on text: equal counts and equal values.
template <typename T>
ScanCheck scan_pair(const char *name, size_t (*byte)(const char *, T *),
                    size_t (*wide)(const uint32_t *, T *)) {
    // The two outputs start with different values, 7 and 9. If neither scanner stored a result,
    // the values would still differ and the check would fail; equal start values would hide that.
    return [=](const std::string &text) {
        T byte_value = 7, wide_value = 9;
        size_t byte_n = byte(text.c_str(), &byte_value);
        size_t wide_n = wide(widen(text).data(), &wide_value);
        EXPECT_EQ(wide_n, byte_n) << name << " \"" << text << '"';
        EXPECT_EQ(wide_value, byte_value) << name << " \"" << text << '"';
    };
}

TEST(PuUcs4Twin, ScanningMatchesTheByteScanners) {
    const ScanCheck scans[] = {
        scan_pair("uint", pu_str_scan_uint, pu_ucs4_scan_uint),
        scan_pair("uint16", pu_str_scan_uint16, pu_ucs4_scan_uint16),
        scan_pair("uint32", pu_str_scan_uint32, pu_ucs4_scan_uint32),
        scan_pair("uint64", pu_str_scan_uint64, pu_ucs4_scan_uint64),
        scan_pair("int", pu_str_scan_int, pu_ucs4_scan_int),
        scan_pair("int16", pu_str_scan_int16, pu_ucs4_scan_int16),
        scan_pair("int32", pu_str_scan_int32, pu_ucs4_scan_int32),
        scan_pair("int64", pu_str_scan_int64, pu_ucs4_scan_int64),
        scan_pair("xint", pu_str_scan_xint, pu_ucs4_scan_xint),
        scan_pair("xint16", pu_str_scan_xint16, pu_ucs4_scan_xint16),
        scan_pair("xint32", pu_str_scan_xint32, pu_ucs4_scan_xint32),
        scan_pair("xint64", pu_str_scan_xint64, pu_ucs4_scan_xint64),
    };
    // Each text goes to every scanner, whatever its width or base, so "65536" is in range for
    // uint32 and one too large for uint16, and "ffff" is a number only for the hexadecimal ones.
    for (const auto &text : kTexts)
        for (const auto &scan : scans) scan(text);
}

// Runs a UCS-4 formatter into a sentinel-filled buffer: the NULL-buffer count must agree and
// nothing may be written past the returned count (no terminator either).
Cps run_wide(const std::function<size_t(uint32_t *)> &fmt) {
    uint32_t buf[64];
    // Digits and the minus sign are small values, so a slot that no longer holds this pattern has
    // been written.
    for (auto &c : buf) c = 0xDEADBEEF;
    size_t n = fmt(buf);
    // A null buffer asks for the length alone; the count must be the same as when the text is
    // written.
    EXPECT_EQ(fmt(nullptr), n);
    EXPECT_LT(n, 64u);
    for (size_t i = n; i < 64; ++i) EXPECT_EQ(buf[i], 0xDEADBEEFu) << "written at " << i;
    return Cps(buf, buf + n);
}

// Takes exactly the returned count from the buffer, so it does not depend on a terminator.
// Widening adds a 0 that is dropped again: "42" becomes '4', '2', 0 and then '4', '2', the form
// run_wide returns.
Cps run_byte(const std::function<size_t(char *)> &fmt) {
    char buf[64];
    size_t n = fmt(buf);
    Cps v = widen(std::string(buf, n));
    v.pop_back();
    return v;
}

// Formats with the C library as a reference made without either twin. The count from swprintf
// leaves out the terminator, so the result has none. A negative count means failure and gives an
// empty vector, which avoids a range that ends before it starts.
template <typename... A>
Cps swprintf_ref(const wchar_t *format, A... args) {
    wchar_t buf[80];
    int n = swprintf(buf, 80, format, args...);
    EXPECT_GE(n, 0);
    return Cps(buf, buf + (n < 0 ? 0 : n));
}

// Brings formatters of different value types under one call shape, buffer, 64-bit value and width,
// so that a single loop can run them. Entries made by plain ignore the width.
struct Formatter {
    const char *name;
    std::function<size_t(char *, uint64_t, size_t)> byte;
    std::function<size_t(uint32_t *, uint64_t, size_t)> wide;
    std::function<Cps(uint64_t, size_t)> reference;
};

// A formatter without width, its byte twin and the swprintf format that must agree; RefT is the
// type the format expects after the value is cut to T.
template <typename RefT, typename T>
Formatter plain(const char *name, size_t (*byte)(char *, T), size_t (*wide)(uint32_t *, T),
                const wchar_t *format) {
    // The returned lambdas copy the function pointers and the format pointer, so they remain
    // usable after this call ends. The cast to T picks the low bits: 65536 reaches a 16-bit
    // formatter as 0.
    return {name, [=](char *b, uint64_t v, size_t) { return byte(b, static_cast<T>(v)); },
            [=](uint32_t *b, uint64_t v, size_t) { return wide(b, static_cast<T>(v)); },
            [=](uint64_t v, size_t) {
                // The order of the two casts matters. The value is cut to T first and then widened
                // to the type the format reads: 65535 as int16 becomes -1 and prints as "-1",
                // while a direct cast to int would print "65535".
                return swprintf_ref(format, static_cast<RefT>(static_cast<T>(v)));
            }};
}

// The same for the zero-padded formatters; format takes the width as its "*" argument.
template <typename RefT, typename T>
Formatter padded(const char *name, size_t (*byte)(char *, T, size_t),
                 size_t (*wide)(uint32_t *, T, size_t), const wchar_t *format) {
    // Works as in plain, but hands the width on to both twins, so the padding is compared as well
    // as the digits.
    return {name, [=](char *b, uint64_t v, size_t w) { return byte(b, static_cast<T>(v), w); },
            [=](uint32_t *b, uint64_t v, size_t w) { return wide(b, static_cast<T>(v), w); },
            [=](uint64_t v, size_t w) {
                // With width 0 the "0" flag pads nothing, so the reference drops it and the
                // width: glibc's wide printf on 32-bit targets prints nothing at all for a
                // zero long long under "%0*lld"/"%0*llu" with width 0 (narrow printf is right).
                if (w == 0) {
                    std::wstring bare(format);
                    // Removes the two characters "0*" and leaves the rest of the format alone:
                    // "%0*x" becomes "%x". The "*" has to go together with the width argument, or
                    // swprintf would take the value as the width.
                    bare.erase(bare.find(L"0*"), 2);
                    return swprintf_ref(bare.c_str(), static_cast<RefT>(static_cast<T>(v)));
                }
                // The "*" reads an int from the variable arguments, so the size_t width has to be
                // converted before it is passed.
                return swprintf_ref(format, static_cast<int>(w),
                                    static_cast<RefT>(static_cast<T>(v)));
            }};
}

TEST(PuUcs4Twin, FormattingMatchesTheByteFormattersAndSwprintf) {
    const Formatter formatters[] = {
        plain<unsigned int>("uint", pu_str_fmt_uint, pu_ucs4_fmt_uint, L"%u"),
        plain<int>("int", pu_str_fmt_int, pu_ucs4_fmt_int, L"%d"),
        plain<unsigned int>("uint16", pu_str_fmt_uint16, pu_ucs4_fmt_uint16, L"%u"),
        plain<int>("int16", pu_str_fmt_int16, pu_ucs4_fmt_int16, L"%d"),
        plain<uint32_t>("uint32", pu_str_fmt_uint32, pu_ucs4_fmt_uint32, L"%" PRIu32),
        plain<int32_t>("int32", pu_str_fmt_int32, pu_ucs4_fmt_int32, L"%" PRId32),
        plain<uint64_t>("uint64", pu_str_fmt_uint64, pu_ucs4_fmt_uint64, L"%" PRIu64),
        plain<int64_t>("int64", pu_str_fmt_int64, pu_ucs4_fmt_int64, L"%" PRId64),
        plain<unsigned int>("xint", pu_str_fmt_xint, pu_ucs4_fmt_xint, L"%x"),
        plain<unsigned int>("xint16", pu_str_fmt_xint16, pu_ucs4_fmt_xint16, L"%x"),
        plain<uint32_t>("xint32", pu_str_fmt_xint32, pu_ucs4_fmt_xint32, L"%" PRIx32),
        plain<uint64_t>("xint64", pu_str_fmt_xint64, pu_ucs4_fmt_xint64, L"%" PRIx64),
        padded<unsigned int>("0uint", pu_str_fmt_0uint, pu_ucs4_fmt_0uint, L"%0*u"),
        padded<unsigned int>("0uint16", pu_str_fmt_0uint16, pu_ucs4_fmt_0uint16, L"%0*u"),
        padded<uint32_t>("0uint32", pu_str_fmt_0uint32, pu_ucs4_fmt_0uint32, L"%0*" PRIu32),
        padded<uint64_t>("0uint64", pu_str_fmt_0uint64, pu_ucs4_fmt_0uint64, L"%0*" PRIu64),
        padded<unsigned int>("0xint", pu_str_fmt_0xint, pu_ucs4_fmt_0xint, L"%0*x"),
        padded<unsigned int>("0xint16", pu_str_fmt_0xint16, pu_ucs4_fmt_0xint16, L"%0*x"),
        padded<uint32_t>("0xint32", pu_str_fmt_0xint32, pu_ucs4_fmt_0xint32, L"%0*" PRIx32),
        padded<uint64_t>("0xint64", pu_str_fmt_0xint64, pu_ucs4_fmt_0xint64, L"%0*" PRIx64),
    };
    // Each value is cast to the formatter's type, so the negative ones also give the most
    // negative value and all-ones pattern of every width.
    const std::vector<uint64_t> values = {
        0,
        1,
        9,
        10,
        42,
        255,
        256,
        4095,
        32767,
        32768,
        65535,
        65536,
        2147483647,
        2147483648u,
        4294967295u,
        4294967296ull,
        9223372036854775807ull,
        9223372036854775808ull,
        18446744073709551615ull,
        static_cast<uint64_t>(-1),
        static_cast<uint64_t>(-42),
        static_cast<uint64_t>(INT16_MIN),
        static_cast<uint64_t>(INT32_MIN),
        static_cast<uint64_t>(INT64_MIN),
    };
    // The widths lie below, at and above the length of the numbers. The largest uint64 has 20
    // digits, so 20 just fits it, 25 and 40 pad it, and a width shorter than the number must not
    // cut digits off.
    const size_t widths[] = {0, 1, 2, 3, 5, 8, 16, 20, 25, 40};
    for (const auto &f : formatters) {
        // One table entry gives different numbers per type: INT16_MIN is stored as
        // 0xFFFFFFFFFFFF8000, which prints as -32768 for int16 and int32, as 32768 for uint16 and
        // as 4294934528 for uint32.
        for (uint64_t v : values) {
            for (size_t w : widths) {
                Cps wide = run_wide([&](uint32_t *b) { return f.wide(b, v, w); });
                EXPECT_EQ(wide, run_byte([&](char *b) { return f.byte(b, v, w); }))
                    << f.name << " " << v << " width " << w;
                EXPECT_EQ(wide, f.reference(v, w)) << f.name << " " << v << " width " << w;
            }
        }
    }
}

TEST(PuUcs4Twin, SearchAndComparisonMatchTheByteFunctions) {
    for (const auto &s : kTexts) {
        Cps ws = widen(s);
        // The appended '\0' makes the terminator itself one of the characters searched for.
        for (char c : std::string("ab/0-zA") + '\0') {
            EXPECT_EQ(pu_ucs4_chr(ws.data(), static_cast<uint8_t>(c)), pu_str_chr(s.c_str(), c))
                << s;
            EXPECT_EQ(pu_ucs4_rchr(ws.data(), static_cast<uint8_t>(c)), pu_str_rchr(s.c_str(), c))
                << s;
            // The limit runs from 0 to one more than the length, so the search ends before the
            // text, inside it, at its end, and with the terminator included.
            for (size_t n = 0; n <= s.size() + 1; ++n)
                EXPECT_EQ(pu_ucs4_chrn(ws.data(), n, static_cast<uint8_t>(c)),
                          pu_str_chrn(s.c_str(), n, c))
                    << s << " " << n;
        }
        EXPECT_EQ(pu_ucs4_len(ws.data()), pu_str_len(s.c_str()));
        for (const auto &t : kTexts) {
            Cps wt = widen(t);
            const char *a = s.c_str(), *b = t.c_str();
            const std::string row = "\"" + s + "\" \"" + t + "\"";
            EXPECT_EQ(pu_ucs4_find(ws.data(), wt.data()), pu_str_find(a, b)) << row;
            EXPECT_EQ(pu_ucs4_case_find(ws.data(), wt.data()), pu_str_case_find(a, b)) << row;
            EXPECT_EQ(pu_ucs4_end(ws.data(), wt.data()), pu_str_end(a, b)) << row;
            EXPECT_EQ(pu_ucs4_case_end(ws.data(), wt.data()), pu_str_case_end(a, b)) << row;
            // Here the returned number itself must equal the twin's, not just its sign. The sign
            // alone is checked further down, for code points that have no byte twin.
            EXPECT_EQ(pu_ucs4_diff(ws.data(), wt.data()), pu_str_diff(a, b)) << row;
            EXPECT_EQ(pu_ucs4_case_diff(ws.data(), wt.data()), pu_str_case_diff(a, b)) << row;
            // No text in the table is 100 long, so with that limit the comparison must be ended by
            // a terminator or a difference instead of the count.
            for (size_t n : {0, 1, 2, 3, 100}) {
                EXPECT_EQ(pu_ucs4_diffn(ws.data(), n, wt.data()), pu_str_diffn(a, n, b)) << row;
                EXPECT_EQ(pu_ucs4_case_diffn(ws.data(), n, wt.data()), pu_str_case_diffn(a, n, b))
                    << row << " " << n;
            }
        }
    }
    // A match at the last position, and a part longer than the text.
    EXPECT_EQ(pu_ucs4_find(widen("xxab").data(), widen("b").data()), 3u);
    // The result 2 is the length of the text, which is how a search reports that nothing was
    // found.
    EXPECT_EQ(pu_ucs4_find(widen("ab").data(), widen("abc").data()), 2u);
}

TEST(PuUcs4Twin, CaseAndCopyingMatchTheByteFunctions) {
    for (const auto &s : kTexts) {
        const size_t len = s.size();
        // Folding in place, up to the terminator and over counts that take it in.
        for (int upper = 0; upper < 2; ++upper) {
            std::string b = s;
            Cps w = widen(s);
            // Both twins fold their own copy, and the whole vectors are compared, terminator
            // included, so a changed 0 would be noticed too.
            upper ? pu_str_case_upper(b.data()) : pu_str_case_lower(b.data());
            upper ? pu_ucs4_case_upper(w.data()) : pu_ucs4_case_lower(w.data());
            EXPECT_EQ(w, widen(b)) << s;
            // Counts of nothing, half the text and the text with its terminator. For "abc" they
            // are 0, 1 and 4; with 1 the second and third letters must stay as they are.
            for (size_t n : {size_t{0}, len / 2, len + 1}) {
                std::string bn = s;
                Cps wn = widen(s);
                upper ? pu_str_case_uppern(bn.data(), n) : pu_str_case_lowern(bn.data(), n);
                upper ? pu_ucs4_case_uppern(wn.data(), n) : pu_ucs4_case_lowern(wn.data(), n);
                EXPECT_EQ(wn, widen(bn)) << s << " " << n;
            }
        }
        // Copies into sentinel-filled destinations, compared whole.
        Cps ws = widen(s);
        auto compare = [&](const char *what, size_t n, const std::function<size_t(char *)> &byte,
                           const std::function<size_t(uint32_t *)> &wide) {
            // Four elements more than the text leave room for a terminator and three spare ones.
            // Comparing the full destinations shows a missing terminator as well as a write that
            // goes too far.
            std::string bdst(len + 4, '#');
            Cps wdst(len + 4, '#');
            EXPECT_EQ(wide(wdst.data()), byte(bdst.data())) << what << " \"" << s << "\" " << n;
            // The 0 that widen appends is dropped, because the wide destination has exactly as
            // many elements as the byte one.
            Cps bwide = widen(bdst);
            bwide.pop_back();
            EXPECT_EQ(wdst, bwide) << what << " \"" << s << "\" " << n;
        };
        compare(
            "copy", 0, [&](char *d) { return pu_str_copy(d, s.c_str()); },
            [&](uint32_t *d) { return pu_ucs4_copy(d, ws.data()); });
        compare(
            "copy0", 0, [&](char *d) { return pu_str_copy0(d, s.c_str()); },
            [&](uint32_t *d) { return pu_ucs4_copy0(d, ws.data()); });
        // The source holds len + 1 elements, so at len + 2 copyn has to stop at the terminator;
        // going by the count alone would read past the source.
        for (size_t n = 0; n <= len + 2; ++n) {
            compare(
                "copyn", n, [&](char *d) { return pu_str_copyn(d, n, s.c_str()); },
                [&](uint32_t *d) { return pu_ucs4_copyn(d, n, ws.data()); });
            if (n <= len + 1)
                compare(
                    "copyn0", n, [&](char *d) { return pu_str_copyn0(d, n, s.c_str()); },
                    [&](uint32_t *d) { return pu_ucs4_copyn0(d, n, ws.data()); });
        }
        uint32_t *clone = nullptr;
        ASSERT_TRUE(pu_ucs4_clone(ws.data(), &clone));
        // The range takes in len + 1 elements, so the clone's terminator is compared too.
        EXPECT_EQ(Cps(clone, clone + len + 1), ws);
        pu_alloc_free(clone);
    }
}

TEST(PuUcs4Twin, ListsMatchTheByteFunctions) {
    // The lists cover no strings at all, one empty string, a repeated string, and an empty string
    // in the middle that must not be taken for the end of the list.
    const std::vector<std::vector<std::string>> lists = {{}, {""}, {"a", "b", "a"}, {"x", "", "Y"}};
    const std::string probes[] = {"", "a", "b", "Y", "y", "z"};
    for (const auto &strings : lists) {
        std::vector<Cps> wide_strings;
        // These vectors own the text that wide_list points into, so they are filled completely
        // before the pointers are taken and not touched afterwards.
        for (const auto &s : strings) wide_strings.push_back(widen(s));
        std::vector<const char *> byte_list;
        std::vector<const uint32_t *> wide_list;
        for (size_t i = 0; i < strings.size(); ++i) {
            byte_list.push_back(strings[i].c_str());
            wide_list.push_back(wide_strings[i].data());
        }
        // A null pointer ends both lists, which is why the empty list still has one element.
        byte_list.push_back(nullptr);
        wide_list.push_back(nullptr);
        uint32_t **copy = nullptr;
        ASSERT_TRUE(pu_ucs4_list_clone(wide_list.data(), &copy));
        ASSERT_NE(copy, nullptr);
        for (size_t i = 0; i < strings.size(); ++i) {
            ASSERT_NE(copy[i], wide_list[i]);  // a deep copy
            EXPECT_EQ(Cps(copy[i], copy[i] + strings[i].size() + 1), wide_strings[i]);
        }
        EXPECT_EQ(copy[strings.size()], nullptr);
        for (const auto &p : probes) {
            Cps wp = widen(p);
            EXPECT_EQ(pu_ucs4_list_find(wide_list.data(), wp.data()),
                      pu_str_list_find(byte_list.data(), p.c_str()));
            // The same probes run on the copy, which must give the same positions as the list it
            // came from.
            EXPECT_EQ(pu_ucs4_list_find(copy, wp.data()),
                      pu_str_list_find(byte_list.data(), p.c_str()));
        }
        pu_ucs4_list_free(copy);
    }
    uint32_t *dummy[1] = {nullptr};
    // Starts out non-null, so the check below fails if cloning a null list leaves the output
    // alone.
    uint32_t **none = dummy;
    EXPECT_TRUE(pu_ucs4_list_clone(nullptr, &none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(pu_ucs4_list_find(nullptr, widen("a").data()), pu_str_list_find(nullptr, "a"));
    pu_ucs4_list_free(nullptr);
}

// One step of an array script, run on a byte array and a UCS-4 array alike.
enum class Op {
    Cats,
    Cats0,
    Cato,
    Cat0,
    Catn0,
    Remove0,
    Insert0,
    CatsSelf,  // cats of the array's own stored string from element `number` on
    GetPos,
    GetEnd,
    Find,
    Equals,
    Fail,
    Free,
};
// What number means depends on op: an element's value for Cato and Find, a count for Catn0, a
// position for Insert0 and GetPos, and the first element to copy for CatsSelf. Steps that take no
// text hold a null pointer.
struct Step {
    Op op;
    const char *text;
    uint32_t number;
};

// Flags, positions and elements are all returned as int64_t, so one comparison serves every step.
// Steps without a result return 0, and this has to match run_wide_step case by case.
int64_t run_byte_step(pu_uchar_array *a, const Step &s) {
    switch (s.op) {
        case Op::Cats:
            return pu_uchar_array_cats(a, s.text);
        case Op::Cats0:
            return pu_uchar_array_cats0(a, s.text);
        case Op::Cato:
            // The values the script passes here and to Find are ASCII or 0, so the cast to a byte
            // loses nothing.
            return pu_uchar_array_cato(a, static_cast<uint8_t>(s.number));
        case Op::Cat0:
            return pu_uchar_array_cat0(a);
        case Op::Catn0:
            return pu_uchar_array_catn0(a, s.text, s.number);
        case Op::Remove0:
            return pu_uchar_array_remove0(a);
        case Op::Insert0:
            return pu_uchar_array_insert0(a, s.number);
        case Op::CatsSelf:
            // The source points into the array's own storage, which the append may have to replace
            // while copying. The script stores a terminator just before, because cats reads up to
            // one.
            return pu_uchar_array_cats(a, static_cast<const char *>(a->data) + s.number);
        case Op::GetPos:
            return pu_uchar_array_get_pos(a, s.number);
        case Op::GetEnd:
            return pu_uchar_array_get_end(a);
        case Op::Find:
            return pu_uchar_array_find(a, static_cast<uint8_t>(s.number));
        case Op::Equals:
            return pu_uchar_array_equals(a, s.text);
        case Op::Fail:
            pu_array_fail(a);
            return 0;
        case Op::Free:
            pu_array_free(a);
            return 0;
    }
    return -1;
}

int64_t run_wide_step(pu_ucs4_array *a, const Step &s) {
    // A null text becomes an empty one, since a std::string cannot be built from a null pointer.
    // The steps with a null text do not use it.
    Cps text = widen(s.text != nullptr ? s.text : "");
    switch (s.op) {
        case Op::Cats:
            return pu_ucs4_array_cats(a, text.data());
        case Op::Cats0:
            return pu_ucs4_array_cats0(a, text.data());
        case Op::Cato:
            return pu_ucs4_array_cato(a, s.number);
        case Op::Cat0:
            return pu_ucs4_array_cat0(a);
        case Op::Catn0:
            return pu_ucs4_array_catn0(a, text.data(), s.number);
        case Op::Remove0:
            return pu_ucs4_array_remove0(a);
        case Op::Insert0:
            return pu_ucs4_array_insert0(a, s.number);
        case Op::CatsSelf:
            // The pointer moves by whole code points, so number 5 skips 20 bytes here and 5 in the
            // byte twin, the same place in the text.
            return pu_ucs4_array_cats(a, static_cast<const uint32_t *>(a->data) + s.number);
        case Op::GetPos:
            return pu_ucs4_array_get_pos(a, s.number);
        case Op::GetEnd:
            return pu_ucs4_array_get_end(a);
        case Op::Find:
            return pu_ucs4_array_find(a, s.number);
        case Op::Equals:
            return pu_ucs4_array_equals(a, text.data());
        case Op::Fail:
            pu_array_fail(a);
            return 0;
        case Op::Free:
            pu_array_free(a);
            return 0;
    }
    return -1;
}

TEST(PuUcs4Twin, ArrayFunctionsMatchTheByteArrayFunctions) {
    // Steps depend on the ones before them, so an insertion in the middle changes what later steps
    // see. In the self-append part, 31 characters and a stored 0 make 32 code points, or 128
    // bytes; appending the 31 characters again has to enlarge the storage that the source lies in.
    const Step script[] = {
        {Op::GetPos, nullptr, 0},
        {Op::GetEnd, nullptr, 0},
        {Op::Remove0, nullptr, 0},  // empty
        {Op::Find, nullptr, 'a'},
        {Op::Equals, "", 0},
        {Op::Cats, "", 0},
        {Op::Cats, "abc", 0},
        {Op::Equals, "abc", 0},
        {Op::Equals, "ab", 0},
        {Op::Cato, nullptr, 'd'},
        {Op::Cat0, nullptr, 0},
        {Op::Equals, "abcd", 0},  // the stored 0 makes it differ
        {Op::Remove0, nullptr, 0},
        {Op::Remove0, nullptr, 0},  // last is no longer 0
        {Op::Equals, "abcd", 0},
        {Op::Catn0, "xyz", 2},
        {Op::Catn0, "", 0},
        {Op::Insert0, nullptr, 0},
        {Op::Insert0, nullptr, 3},
        {Op::Insert0, nullptr, 100},  // beyond the count
        {Op::GetPos, nullptr, 1},
        {Op::GetPos, nullptr, 9},
        {Op::GetPos, nullptr, 10},
        {Op::GetPos, nullptr, UINT32_MAX},
        {Op::GetEnd, nullptr, 0},
        {Op::Find, nullptr, 'x'},
        {Op::Find, nullptr, 0},
        {Op::Find, nullptr, 'q'},
        {Op::Free, nullptr, 0},
        // The source lies inside the array and the append outgrows its storage.
        {Op::Cats0, "0123456789abcdefghijklmnopqrstu", 0},
        {Op::Remove0, nullptr, 0},
        {Op::Cat0, nullptr, 0},
        {Op::CatsSelf, nullptr, 0},
        {Op::Cat0, nullptr, 0},
        {Op::CatsSelf, nullptr, 5},
        {Op::Cats0, "-", 0},
        {Op::GetEnd, nullptr, 0},
        // A failed array refuses appends and reads until freed.
        {Op::Fail, nullptr, 0},
        {Op::Cats, "more", 0},
        {Op::Cats0, "more", 0},
        {Op::Cato, nullptr, 'm'},
        {Op::Cat0, nullptr, 0},
        {Op::Catn0, "more", 4},
        {Op::Catn0, "more", 0},
        {Op::Insert0, nullptr, 0},
        {Op::GetPos, nullptr, 0},
        {Op::GetEnd, nullptr, 0},
        {Op::Remove0, nullptr, 0},
        {Op::Free, nullptr, 0},
        {Op::Cats, "again", 0},
        {Op::Equals, "again", 0},
    };
    pu_uchar_array b;
    pu_ucs4_array w;
    pu_uchar_array_init(&b);
    // The second argument is the element size in bytes; the UCS-4 functions work on the general
    // array type with elements of 4.
    pu_array_init(&w, 4);
    int index = 0;
    for (const Step &s : script) {
        // Each step runs once on either array, and then the result, the stored elements and the
        // failed flag are compared. The step number in the message points into the script, where
        // the first mismatch is the one to look at, since later ones may follow from it.
        EXPECT_EQ(run_wide_step(&w, s), run_byte_step(&b, s)) << "step " << index;
        EXPECT_EQ(elements(w), bytes_widened(b)) << "step " << index;
        EXPECT_EQ(w.failed, b.failed) << "step " << index;
        ++index;
    }
    pu_array_free(&b);
    pu_array_free(&w);
}

// Code points whose low byte is an ASCII letter, digit or sign: narrowing any of them to a byte
// would fold or scan it.
const uint32_t kLookalikes[] = {0x130,   0x131,   0x141,      0x161,      0xC0,       0xE0,
                                0x12D,   0x12B,   0xFF10,     0xFF21,     0xFF41,     0x10030,
                                0x10041, 0x10061, 0x8000002D, 0x80000041, 0xFFFFFF39, 0x1F600};

TEST(PuUcs4Wide, CodePointsBeyondAsciiAreNeitherFoldedNorScanned) {
    for (uint32_t cp : kLookalikes) {
        // The ASCII letters beside the code point show that folding did take place: 'A' must
        // change to 'a' while the code point in front of it stays.
        Cps s = cps({cp, 'A', 'z'});
        pu_ucs4_case_lower(s.data());
        EXPECT_EQ(s, cps({cp, 'a', 'z'})) << std::hex << cp;
        pu_ucs4_case_upper(s.data());
        EXPECT_EQ(s, cps({cp, 'A', 'Z'})) << std::hex << cp;
        pu_ucs4_case_uppern(s.data(), 1);
        pu_ucs4_case_lowern(s.data(), 1);
        EXPECT_EQ(s[0], cp);
        // Flipping 0x20 is what separates 'A' (0x41) from 'a' (0x61). For 0x141 it gives 0x161,
        // whose low byte is 'a', so a comparison that folded low bytes would call the two equal.
        EXPECT_NE(pu_ucs4_case_diff(cps({cp}).data(), cps({cp ^ 0x20}).data()), 0)
            << std::hex << cp;
        EXPECT_NE(pu_ucs4_case_diffn(cps({cp}).data(), 1, cps({cp ^ 0x20}).data()), 0);
        // The text has two code points, so 2 means not found.
        EXPECT_EQ(pu_ucs4_case_find(cps({'x', cp ^ 0x20}).data(), cps({cp}).data()), 2u);
        EXPECT_FALSE(pu_ucs4_case_end(cps({'x', cp ^ 0x20}).data(), cps({cp}).data()));

        // Alone it gives nothing; after a digit it ends the number.
        unsigned int u = 5;
        int i = 5;
        uint64_t x = 5;
        EXPECT_EQ(pu_ucs4_scan_uint(cps({cp}).data(), &u), 0u) << std::hex << cp;
        // The variable held 5, so 0 shows that the scanner stores a value even when it reads no
        // digit.
        EXPECT_EQ(u, 0u);
        // With 0x12D, whose low byte is '-', a scanner that narrowed its input would read "-1" and
        // return 2.
        EXPECT_EQ(pu_ucs4_scan_int(cps({cp, '1'}).data(), &i), 0u) << std::hex << cp;
        EXPECT_EQ(i, 0);
        EXPECT_EQ(pu_ucs4_scan_xint64(cps({cp}).data(), &x), 0u) << std::hex << cp;
        // With 0x130, whose low byte is '0', narrowing would read 701 and return 3; the right
        // answer is one digit with the value 7.
        EXPECT_EQ(pu_ucs4_scan_uint(cps({'7', cp, '1'}).data(), &u), 1u);
        EXPECT_EQ(u, 7u);
        // The count includes the sign, so "-7" gives 2.
        EXPECT_EQ(pu_ucs4_scan_int(cps({'-', '7', cp}).data(), &i), 2u);
        EXPECT_EQ(i, -7);
        EXPECT_EQ(pu_ucs4_scan_xint64(cps({'f', cp, 'f'}).data(), &x), 1u);
        EXPECT_EQ(x, 15u);
    }
}

TEST(PuUcs4Wide, CaseRulesAgreeWithTheCLocaleOverEveryCodePoint) {
    // glibc's "C" locale folds exactly the 52 ASCII letters, which is this library's rule.
    locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c, static_cast<locale_t>(0));
    Cps all;
    // Starts at 1 because 0 is the terminator. The four values added after the loop lie above the
    // Unicode range and include ones with the top bit set.
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) all.push_back(cp);
    for (uint32_t cp : {0x110000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) all.push_back(cp);
    Cps lower = all, upper = all;
    pu_ucs4_case_lowern(lower.data(), lower.size());
    pu_ucs4_case_uppern(upper.data(), upper.size());
    size_t mismatches = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        auto want_lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(all[k]), c));
        auto want_upper = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(all[k]), c));
        // The count goes up only when a code point differs, and just the first nine are reported
        // one by one, so a broken rule does not flood the output. The total is checked after the
        // loop.
        if ((lower[k] != want_lower || upper[k] != want_upper) && ++mismatches < 10)
            ADD_FAILURE() << std::hex << "U+" << all[k];
    }
    EXPECT_EQ(mismatches, 0u);
    freelocale(c);
}

TEST(PuUcs4Wide, SearchFindsWholeCodePointsOnly) {
    const Cps s = cps({'a', 0x1F600, 'b', 0x1F600});
    EXPECT_EQ(pu_ucs4_chr(s.data(), 0x1F600), 1u);
    EXPECT_EQ(pu_ucs4_rchr(s.data(), 0x1F600), 3u);
    // Only the 'a' lies within the limit of 1, and the limit itself comes back for not found.
    EXPECT_EQ(pu_ucs4_chrn(s.data(), 1, 0x1F600), 1u);
    // 0xF600 is the low 16 bits of 0x1F600. The result 4 is the length, so the shortened value
    // must not match.
    EXPECT_EQ(pu_ucs4_chr(s.data(), 0xF600), 4u);
    EXPECT_EQ(pu_ucs4_find(s.data(), cps({0x1F600, 'b'}).data()), 1u);
    EXPECT_EQ(pu_ucs4_find(s.data(), cps({0x1F600}).data()), 1u);
    EXPECT_TRUE(pu_ucs4_end(s.data(), cps({'b', 0x1F600}).data()));
    EXPECT_TRUE(pu_ucs4_case_end(s.data(), cps({'B', 0x1F600}).data()));
    // The bytes of 0x20000 lie across the two code points of {0x100, 0x2} in memory; a byte
    // search would report them.
    EXPECT_EQ(pu_ucs4_find(cps({0x100, 0x2}).data(), cps({0x20000}).data()), 2u);
    EXPECT_EQ(pu_ucs4_case_find(cps({0x100, 0x2}).data(), cps({0x20000}).data()), 2u);

    pu_ucs4_array a;
    pu_array_init(&a, 4);
    ASSERT_TRUE(pu_ucs4_array_cats(&a, s.data()));
    EXPECT_EQ(pu_ucs4_array_find(&a, 0x1F600), 1u);
    EXPECT_EQ(pu_ucs4_array_get_end(&a), 0x1F600u);
    ASSERT_TRUE(pu_ucs4_array_cato(&a, 0xFFFFFFFF));
    EXPECT_EQ(pu_ucs4_array_get_pos(&a, 4), 0xFFFFFFFFu);
    // The array now has five elements, so 5 means not found: 0xFF must not match the low byte of
    // the 0xFFFFFFFF just appended.
    EXPECT_EQ(pu_ucs4_array_find(&a, 0xFF), 5u);
    pu_array_free(&a);
}

TEST(PuUcs4Wide, ComparisonsHaveTheRightSignForEveryWidth) {
    // The wanted sign treats both values as unsigned. Comparing as int would put 0x80000000 below
    // 1, and returning a plain difference would give 0xFFFFFFFF - 0x7FFFFFFF = 0x80000000, which
    // is negative as an int; both are wrong.
    struct Row {
        uint32_t a, b;
        int want;
    } rows[] = {
        {0x80000000, 1, 1},           {1, 0x80000000, -1},         {0xFFFFFFFF, 0, 1},
        {0, 0xFFFFFFFF, -1},          {0xFFFFFFFF, 0x7FFFFFFF, 1}, {0x7FFFFFFF, 0xFFFFFFFF, -1},
        {0x80000000, 0, 1},           {0xFFFFFFFF, 0xFFFFFFFE, 1}, {0xFFFFFFFF, 0xFFFFFFFF, 0},
        {0x80000041, 0x80000061, -1}, {0x1F600, 'a', 1},
    };
    for (const Row &r : rows) {
        // As the first code point, after a common prefix, and against the end of the other.
        Cps a = cps({'x', r.a}), b = cps({'X', r.b});
        // The exact comparisons need the same 'x' in front on both sides. The pair above differs
        // there in case only, so the case-blind comparisons must pass over it to reach the values
        // under test.
        Cps la = cps({'x', r.a}), lb = cps({'x', r.b});
        EXPECT_EQ(sign(pu_ucs4_diff(la.data(), lb.data())), r.want)
            << std::hex << r.a << " " << r.b;
        EXPECT_EQ(sign(pu_ucs4_diffn(la.data(), 2, lb.data())), r.want);
        EXPECT_EQ(sign(pu_ucs4_case_diff(a.data(), b.data())), r.want);
        // The limit 5 is longer than either string, so for the equal row the comparison has to
        // stop at the terminator.
        EXPECT_EQ(sign(pu_ucs4_case_diffn(a.data(), 5, b.data())), r.want);
        EXPECT_EQ(sign(pu_ucs4_diff(cps({r.a}).data(), cps({r.b}).data())), r.want);
    }
    EXPECT_GT(pu_ucs4_diff(cps({0xFFFFFFFF}).data(), cps({}).data()), 0);
    // The end of a string sorts before any code point, also before one that would be negative as
    // an int.
    EXPECT_LT(pu_ucs4_case_diff(cps({}).data(), cps({0x80000000}).data()), 0);
    Cps list0 = cps({0x80000000}), list1 = cps({1});
    const uint32_t *list[] = {list0.data(), list1.data(), nullptr};
    // The strings differ in one code point each, and the second matches. The next search returns
    // 2, the number of strings, since 0x80000001 is not in the list.
    EXPECT_EQ(pu_ucs4_list_find(list, cps({1}).data()), 1u);
    EXPECT_EQ(pu_ucs4_list_find(list, cps({0x80000001}).data()), 2u);
}

TEST(PuUcs4Wide, EdgeCases) {
    // The formatter writes no terminator; the zeros put here supply the one that the comparison of
    // four elements expects.
    uint32_t buf[8] = {0};
    EXPECT_EQ(pu_ucs4_fmt_int32(buf, -42), 3u);
    EXPECT_EQ(Cps(buf, buf + 4), cps({'-', '4', '2'}));

    EXPECT_EQ(pu_ucs4_case_diff(cps({0x41}).data(), cps({0x61}).data()), 0);
    EXPECT_NE(pu_ucs4_case_diff(cps({0xC0}).data(), cps({0xE0}).data()), 0);

    pu_ucs4_array a;
    pu_array_init(&a, 4);
    ASSERT_TRUE(pu_ucs4_array_cats(&a, cps({0x1F600, 'q', 0x130}).data()));
    const Cps before = elements(a);
    ASSERT_TRUE(pu_ucs4_array_cat0(&a));
    // Three code points and the stored 0 make four elements of 4 bytes, 16 in all.
    EXPECT_EQ(a.used, 16u);
    ASSERT_TRUE(pu_ucs4_array_remove0(&a));
    EXPECT_EQ(elements(a), before);
    // The last element is 0x130, whose final byte in little-endian memory is 0. Testing a single
    // byte would remove it, so the whole element has to be 0.
    EXPECT_FALSE(pu_ucs4_array_remove0(&a));
    EXPECT_EQ(elements(a), before);
    EXPECT_TRUE(pu_ucs4_array_equals(&a, cps({0x1F600, 'q', 0x130}).data()));
    // 0x30 is the low byte of 0x130, so this differs only in the upper bytes.
    EXPECT_FALSE(pu_ucs4_array_equals(&a, cps({0x1F600, 'q', 0x30}).data()));
    pu_array_free(&a);

    // Points at a real buffer first, so that the null result below must have been stored by the
    // call.
    uint32_t *clone = buf;
    EXPECT_TRUE(pu_ucs4_clone(nullptr, &clone));
    EXPECT_EQ(clone, nullptr);
}

TEST(PuUcs4Memory, CloneAndListCloneFailCleanly) {
    const Cps s = cps({'a', 0x1F600});
    {
        AllocLimit limit(0);
        uint32_t sentinel = 0;
        // A non-null start value proves that the failed clone sets the output to null, which keeps
        // a caller from freeing or reading an unrelated pointer.
        uint32_t *clone = &sentinel;
        EXPECT_FALSE(pu_ucs4_clone(s.data(), &clone));
        EXPECT_EQ(clone, nullptr);
    }
    const Cps x = cps({'x'}), y = cps({}), z = cps({0x10000, 'z'});
    const uint32_t *list[] = {x.data(), y.data(), z.data(), nullptr};
    // The pointer array, then each of the three strings: every failure point in turn.
    for (int allowed = 0; allowed < 4; ++allowed) {
        uint32_t **copy = nullptr;
        {
            // With 2 allowed, for example, the pointer array and the first string succeed and the
            // second string fails; the call must then return false and leave the output null.
            AllocLimit limit(allowed);
            EXPECT_FALSE(pu_ucs4_list_clone(list, &copy)) << allowed;
        }
        EXPECT_EQ(copy, nullptr);
    }
    uint32_t **copy = nullptr;
    {
        // Four allocations, one for the pointers and three for the strings, must be exactly
        // enough.
        AllocLimit limit(4);
        ASSERT_TRUE(pu_ucs4_list_clone(list, &copy));
    }
    EXPECT_EQ(pu_ucs4_list_find(copy, z.data()), 2u);
    pu_ucs4_list_free(copy);
}

TEST(PuUcs4Memory, FailedAppendsSetTheFailedFlagUntilFree) {
    using Append = std::function<pu_bool(pu_ucs4_array *)>;
    const Cps text = cps({'a', 0x1F600, 'c'});
    // Each entry needs storage on a fresh array, even the ones that add nothing but a 0, so
    // refusing the first allocation makes each of them fail.
    const Append appends[] = {
        [&](pu_ucs4_array *a) { return pu_ucs4_array_cats(a, text.data()); },
        [&](pu_ucs4_array *a) { return pu_ucs4_array_cats0(a, text.data()); },
        [](pu_ucs4_array *a) { return pu_ucs4_array_cato(a, 0x1F600); },
        [](pu_ucs4_array *a) { return pu_ucs4_array_cat0(a); },
        [&](pu_ucs4_array *a) { return pu_ucs4_array_catn0(a, text.data(), 2); },
        [](pu_ucs4_array *a) { return pu_ucs4_array_insert0(a, 0); },
    };
    for (size_t k = 0; k < std::size(appends); ++k) {
        pu_ucs4_array a;
        pu_array_init(&a, 4);
        {
            AllocLimit limit(0);
            EXPECT_FALSE(appends[k](&a)) << k;
        }
        EXPECT_TRUE(a.failed) << k;
        // Memory is back, but the array stays failed until it is freed.
        EXPECT_FALSE(appends[k](&a)) << k;
        // The flag belongs to the array and not to the append that failed, so a different append
        // must be refused too.
        EXPECT_FALSE(pu_ucs4_array_cato(&a, 'x')) << k;
        EXPECT_EQ(pu_ucs4_array_get_end(&a), 0u);
        // Compared with the count instead of a fixed number, so the check holds whatever the used
        // field contains after the failure.
        EXPECT_GE(pu_ucs4_array_find(&a, 0), a.used / 4);  // reads as not found
        pu_array_free(&a);
        // Freeing clears the failed state and the array takes appends again without a second
        // pu_array_init.
        EXPECT_TRUE(appends[k](&a)) << k;
        EXPECT_FALSE(a.failed);
        pu_array_free(&a);
    }
    // catn0 whose code points fit but whose terminator does not.
    pu_ucs4_array a;
    pu_array_init(&a, 4);
    std::vector<uint32_t> fill(32, 'f');  // exactly the first 128-byte step
    {
        AllocLimit limit(1);
        // The 32 code points fill 128 bytes with the one allocation allowed; the terminator would
        // need 132, and the second request is refused. The append as a whole must then count as
        // failed, although the code points themselves found room.
        EXPECT_FALSE(pu_ucs4_array_catn0(&a, fill.data(), 32));
    }
    EXPECT_TRUE(a.failed);
    pu_array_free(&a);
}

}  // namespace
