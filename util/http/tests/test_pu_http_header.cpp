// Tests of header lists: line finding, reading header blocks however they are split across
// reads, refusal of lines that cannot fit, lookups and value parsers, the setters with their
// limits and CR/LF refusal, byte ranges and the Range / Content-Range builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"
#include "util/pu_time.h"

namespace {

// Compares header lists as plain vectors of strings, which this helper makes from the library's
// array. Block tests go through read_block, which plays the part of a connection: Scripted hands
// out the text in chosen pieces, an input buffer collects them, and the header reader is called
// again until it reports the end of the block or refuses it. The remaining tests fill a Headers
// object directly, call one lookup, parser or setter and look at the result. Setter tests depend
// on the order of their calls, since each one works on the list the previous one left.
std::vector<std::string> lines(const pu_str_array &a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
        out.push_back(pu_str_array_get_pos(&a, i));
    return out;
}

// A source that hands out a text in pieces of the given sizes (the last size repeats).
struct Scripted {
    std::string data;
    // When empty, a read returns as much as the caller has room for.
    std::vector<uint32_t> sizes;
    size_t pos = 0;
    size_t call = 0;

    // Never reports failure: once the data is used up it succeeds with a count of 0, which
    // read_block sees as a buffer that no longer grows.
    static pu_bool read(void *dst, uint32_t max, uint32_t *count, void *user) {
        auto *s = static_cast<Scripted *>(user);
        // With sizes {3, 512}, call 0 gives at most 3 bytes and every later call at most 512. The
        // empty check has to come first, because size() - 1 would wrap around on an empty vector.
        uint32_t piece = s->sizes.empty() ? max : s->sizes[std::min(s->call, s->sizes.size() - 1)];
        ++s->call;
        uint32_t n =
            std::min<uint32_t>({piece, max, static_cast<uint32_t>(s->data.size() - s->pos)});
        memcpy(dst, s->data.data() + s->pos, n);
        s->pos += n;
        *count = n;
        return true;
    }
};

// Ties both arrays to a scope, so they are freed on the early returns of read_block and when a
// failed ASSERT leaves a test.
struct Headers {
    Headers() {
        pu_str_array_init(&h);
        pu_uchar_array_init(&scratch);
    }
    ~Headers() {
        pu_str_array_free(&h);
        pu_array_free(&scratch);
    }
    pu_str_array h;
    pu_uchar_array scratch;
};

// Reads a header block through a buffer of the given size, filling it whenever the reader
// needs more input. Returns the reader's verdict; *rest gets what follows the block.
bool read_block(const std::string &text, std::vector<uint32_t> sizes, uint32_t buffer_size,
                std::vector<std::string> *out, std::string *rest = nullptr) {
    // pos and call keep their defaults of 0, so each block starts at the first byte and the first
    // size.
    Scripted src{text, std::move(sizes)};
    std::vector<uint8_t> memory(buffer_size);
    pu_input_buffer in;
    pu_input_buffer_init(&in, memory.data(), buffer_size, Scripted::read, &src);
    Headers h;
    pu_bool done = false;
    // The bound turns a reader that makes no progress into a failed test instead of a hang; done
    // is then still false.
    for (int guard = 0; guard < 100000; ++guard) {
        // The same list and scratch array are passed on every call, because a block may take many
        // calls to complete. A refusal returns before *out is written.
        if (!pu_http_header_read_socket(&h.h, &in, &h.scratch, &done)) return false;
        if (done) break;
        uint32_t n;
        // The pool call reports the total now available, so a total equal to the earlier one means
        // that the source had nothing more to give.
        uint32_t before = pu_input_buffer_available(&in);
        if (!pu_input_buffer_pool(&in, &n) || n == before) return false;  // input ended
    }
    *out = lines(h.h);
    if (rest) {
        // What follows the block may lie in two places: already read into the buffer but not
        // consumed, or not yet handed out by the source. Joining both, in this order, gives the
        // same rest for any split.
        rest->assign(reinterpret_cast<const char *>(memory.data()) + in.position, in.available);
        rest->append(text.substr(src.pos));
    }
    return done;
}

// One block with the awkward cases together: a value containing colons, a header folded over three
// lines with a space and a tab, a line without a colon, and body bytes right after the empty line.
const std::string kBlock =
    "Host: 127.0.0.1:8200\r\n"
    "X-A: one\r\n"
    " two\r\n"
    "\tthree\r\n"
    "No colon here\r\n"
    "Content-Length: 12\r\n"
    "SOAPACTION: \"urn:x#y\"\r\n"
    "\r\n"
    "BODY";
// Folding drops only the CR LF and keeps the white space that starts the next line, hence the tab
// before "three". The line without a colon is skipped without failing the block.
const std::vector<std::string> kBlockLines = {"Host: 127.0.0.1:8200", "X-A: one two\tthree",
                                              "Content-Length: 12", "SOAPACTION: \"urn:x#y\""};

TEST(HttpHeader, FindLine) {
    struct Case {
        const char *text;
        uint32_t line;
    };
    // Only CR LF ends a line. A lone CR or LF counts as content, so "a\rb\r\nc" gives 3, and
    // without any CR LF the length is everything available, as in "abc\r" with 4.
    const Case cases[] = {{"", 0},          {"\r", 1},    {"ab", 2},     {"\r\n", 0},
                          {"a\rb\r\nc", 3}, {"abc\r", 4}, {"a\n\r\n", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        pu_str_input_buffer in;
        pu_str_input_buffer_init(&in, c.text);
        uint32_t available = 99, length = 99;
        ASSERT_TRUE(pu_http_find_line_str(&in, &available, &length));
        EXPECT_EQ(strlen(c.text), available);
        EXPECT_EQ(c.line, length);
    }
}

// The block is 110 bytes and its longest line, SOAPACTION, takes 23 with CR LF. The final run with
// a 24-byte buffer therefore passes only if space is reused as lines are consumed.
TEST(HttpHeader, BlockGivesTheSameLinesHoweverItIsSplit) {
    std::vector<std::string> got;
    std::string rest;
    ASSERT_TRUE(read_block(kBlock, {}, 512, &got, &rest));
    EXPECT_EQ(kBlockLines, got);
    EXPECT_EQ("BODY", rest);
    // Puts the first cut after every byte in turn, including between CR and LF, and between a line
    // end and the white space that decides whether the line continues.
    for (uint32_t split = 1; split < kBlock.size(); ++split) {
        SCOPED_TRACE(split);
        ASSERT_TRUE(read_block(kBlock, {split, 512}, 512, &got, &rest));
        EXPECT_EQ(kBlockLines, got);
        EXPECT_EQ("BODY", rest);
    }
    ASSERT_TRUE(read_block(kBlock, {1}, 512, &got, &rest));  // one byte per read
    EXPECT_EQ(kBlockLines, got);
    // A buffer just large enough for the longest line with its CR LF works too.
    ASSERT_TRUE(read_block(kBlock, {7}, 24, &got, &rest));
    EXPECT_EQ(kBlockLines, got);
}

TEST(HttpHeader, LineLongerThanTheBufferIsRefused) {
    // The long line takes 8 + 100 + 2 = 110 bytes: too many for 64, but not for 128. Refusing the
    // whole block matters because a reader that dropped the start of the line could take its tail
    // for something else.
    std::string block = "A: 1\r\nX-Long: " + std::string(100, 'x') + "\r\nInjected: yes\r\n\r\n";
    std::vector<std::string> got;
    EXPECT_FALSE(read_block(block, {}, 64, &got));
    EXPECT_FALSE(read_block(block, {3}, 64, &got));
    EXPECT_TRUE(read_block(block, {}, 128, &got));
}

TEST(HttpHeader, ControlBytesInALineAreRefused) {
    std::vector<std::string> got;
    // A bare LF or CR could be taken as a line end by another reader, which would then see a
    // Transfer-Encoding header here. The last text needs its explicit length of 16, since
    // construction from a C string would stop at the NUL.
    for (const std::string &bad :
         {std::string("X: a\nTransfer-Encoding: chunked\r\n\r\n"), std::string("X: a\rb\r\n\r\n"),
          std::string("X: a\0b\r\nY: c\r\n\r\n", 16)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_block(bad, {}, 128, &got));
    }
    // Tab, 0x7f and bytes above it are let through unchanged.
    EXPECT_TRUE(read_block("X: a\tb\x7f\xff\r\n\r\n", {}, 128, &got));
    EXPECT_EQ((std::vector<std::string>{"X: a\tb\x7f\xff"}), got);
}

// A field name is a token: white space or a separator in it would let readers disagree on
// which header the line is.
TEST(HttpHeader, FieldNamesAreTokens) {
    std::vector<std::string> got;
    for (const std::string &bad :
         {std::string("Content-Length : 12\r\n\r\n"), std::string("Content-Length\t: 12\r\n\r\n"),
          std::string("X\vY: 1\r\n\r\n"), std::string("X(Y): 1\r\n\r\n"),
          std::string(": 1\r\n\r\n"), std::string("A/B: 1\r\n\r\n"),
          std::string("X\x80: 1\r\n\r\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_block(bad, {}, 128, &got));
    }
    // The punctuation that a token may contain is accepted. A line without a colon is merely
    // skipped, whereas ": 1" above, with an empty name, refuses the block.
    EXPECT_TRUE(read_block("A-b.c_d~!#$%&'*+^`|9: 1\r\nNo colon\r\n\r\n", {}, 128, &got));
    EXPECT_EQ((std::vector<std::string>{"A-b.c_d~!#$%&'*+^`|9: 1"}), got);
}

TEST(HttpHeader, HugeBlockIsRefused) {
    // A line of 110 bytes fits easily in the 1024-byte buffer, so the refusal below comes from the
    // limit on the whole block, not from the limit on a line.
    const std::string line = "X-Fill: " + std::string(100, 'f') + "\r\n";
    std::string big, small;
    while (big.size() <= 2 * PU_HTTP_HEADER_BLOCK_MAX) big += line;
    while (small.size() + line.size() < PU_HTTP_HEADER_BLOCK_MAX / 2) small += line;
    std::vector<std::string> got;
    EXPECT_FALSE(read_block(big + "\r\n", {}, 1024, &got));
    EXPECT_TRUE(read_block(small + "\r\n", {}, 1024, &got));
    // small consists of whole lines, so the division gives the exact number of headers expected.
    EXPECT_EQ(small.size() / line.size(), got.size());
}

TEST(HttpHeader, ReadStr) {
    Headers h;
    // Must be gone afterwards: the reader replaces the list's contents instead of adding to them.
    pu_str_array_cato(&h.h, "stale: 1");
    pu_str_input_buffer in;
    pu_str_input_buffer_init(&in, kBlock.c_str());
    ASSERT_TRUE(pu_http_header_read_str(&h.h, &in, &h.scratch));
    EXPECT_EQ(kBlockLines, lines(h.h));
    // The four bytes of BODY stay unread in the buffer, for the caller to continue with.
    EXPECT_EQ(4u, pu_input_buffer_available(&in));
    // Without the empty line the last line is never completed.
    pu_str_input_buffer_init(&in, "A: 1\r\nB: 2\r\n");
    // Succeeds although the block is unfinished, so a true result does not prove that the empty
    // line was seen. "B: 2" is missing because a continuation line could still follow it.
    ASSERT_TRUE(pu_http_header_read_str(&h.h, &in, &h.scratch));
    EXPECT_EQ((std::vector<std::string>{"A: 1"}), lines(h.h));
}

TEST(HttpHeader, LookupsAndValues) {
    Headers h;
    for (const char *l :
         {"Content-Length : 12", "CONTENT-TYPE:text/xml", "X:", "Empty:   ", "Host: a", "Host: b"})
        pu_str_array_cato(&h.h, l);
    // Lookups accept white space before the colon, which the block reader refuses.
    EXPECT_TRUE(pu_http_header_name_equal("Content-Length : 12", "content-length"));
    EXPECT_FALSE(pu_http_header_name_equal("Content-Lengthx: 12", "content-length"));
    EXPECT_FALSE(pu_http_header_name_equal("Content", "content-length"));
    EXPECT_EQ(0u, pu_http_header_find(&h.h, "content-length"));
    // A missing name gives the number of entries, here 6, so callers must compare with the count
    // before using the position.
    EXPECT_EQ(6u, pu_http_header_find(&h.h, "Missing"));
    EXPECT_STREQ("12", pu_http_header_get_value2(&h.h, "Content-Length"));
    EXPECT_STREQ("text/xml", pu_http_header_get_value2(&h.h, "content-type"));
    // A header with nothing but blanks gives an empty string, which callers can tell from the null
    // of a missing header.
    EXPECT_STREQ("", pu_http_header_get_value2(&h.h, "Empty"));
    EXPECT_STREQ("a", pu_http_header_get_value2(&h.h, "Host"));
    EXPECT_EQ(nullptr, pu_http_header_get_value2(&h.h, "Missing"));
    EXPECT_EQ(nullptr, pu_http_header_get_value2(nullptr, "Host"));
    EXPECT_EQ(nullptr, pu_http_header_get_value("no colon"));
    // Removes just the first match, so the second Host becomes the one that is found.
    pu_http_header_remove(&h.h, "host");
    EXPECT_STREQ("b", pu_http_header_get_value2(&h.h, "Host"));
    pu_http_header_remove(&h.h, "Missing");
    EXPECT_EQ(5u, pu_array_count(&h.h.list));
}

TEST(HttpHeader, MaxAgeAndTimeout) {
    uint32_t age = 0;
    EXPECT_TRUE(pu_http_header_get_max_age("max-age=1800", &age));
    EXPECT_EQ(1800u, age);
    // Blanks around the equals sign and further directives after the number are accepted. The
    // value must fit 32 bits, so 4294967296 fails below.
    EXPECT_TRUE(pu_http_header_get_max_age("MAX-AGE  =  60, x", &age));
    EXPECT_EQ(60u, age);
    EXPECT_FALSE(pu_http_header_get_max_age("max-age=", &age));
    EXPECT_FALSE(pu_http_header_get_max_age("max-age:1", &age));
    EXPECT_FALSE(pu_http_header_get_max_age("max-age=4294967296", &age));
    EXPECT_FALSE(pu_http_header_get_max_age("no-cache", &age));

    int32_t t = 0;
    EXPECT_TRUE(pu_http_header_get_timeout("Second-1800", &t));
    EXPECT_EQ(1800, t);
    EXPECT_TRUE(pu_http_header_get_timeout("second-infinite", &t));
    // Infinite is reported as -1, which is why a signed number in the text must not be accepted:
    // "Second--5" would otherwise give a negative time too.
    EXPECT_EQ(-1, t);
    EXPECT_FALSE(pu_http_header_get_timeout("1800", &t));
    EXPECT_FALSE(pu_http_header_get_timeout("Second-", &t));
    EXPECT_FALSE(pu_http_header_get_timeout("Second--", &t));
    EXPECT_FALSE(pu_http_header_get_timeout("Second-99999999999", &t));
    // Forms that a strtol-style conversion would let through: signs, leading blanks and trailing
    // junk. Only trailing blanks are allowed, as the last case shows.
    for (const char *bad : {"Second--5", "Second-+5", "Second-1800 junk", "Second-18x",
                            "Second-infiniteXYZ", "Second-inf", "Second- 1800"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(pu_http_header_get_timeout(bad, &t));
    }
    EXPECT_TRUE(pu_http_header_get_timeout("Second-2147483647 ", &t));
    EXPECT_EQ(INT32_MAX, t);
}

TEST(HttpHeader, RangeTable) {
    struct Case {
        const char *value;
        uint64_t total;
        const char *status;  // nullptr: success
        uint64_t start, length;
    };
    // Malformed text gives 400, and a well-formed range that selects nothing gives 416; both leave
    // the range covering the whole resource. "bytes=-300" of 1000 starts at 1000 - 300 = 700, and
    // "bytes=900-1999" is cut at byte 999, leaving 100. A start of 18446744073709551615 still fits
    // 64 bits and is merely beyond the end, while one more overflows and is malformed. With a
    // total of 0 even "5-3" succeeds with an empty range.
    const Case cases[] = {
        {"bytes=500-", 1000, nullptr, 500, 500},
        {"bytes=-300", 1000, nullptr, 700, 300},
        {"bytes=-2000", 1000, nullptr, 0, 1000},
        {"bytes=-1000", 1000, nullptr, 0, 1000},
        {"bytes=0-0", 1000, nullptr, 0, 1},
        {"bytes=900-1999", 1000, nullptr, 900, 100},
        {"bytes=999-999", 1000, nullptr, 999, 1},
        {"BYTES = 10 - 19", 1000, nullptr, 10, 10},
        {"bytes=500- ", 1000, nullptr, 500, 500},
        {"bytes=1000-", 1000, "416", 0, 1000},
        {"bytes=-0", 1000, "416", 0, 1000},
        {"bytes=1000-1999", 1000, "416", 0, 1000},
        {"bytes=18446744073709551615-", 1000, "416", 0, 1000},
        {"bytes=5-3", 1000, "400", 0, 1000},
        {"bytes=0-1,5-6", 1000, "400", 0, 1000},
        {"items=0-1", 1000, "400", 0, 1000},
        {"bytes=", 1000, "400", 0, 1000},
        {"bytes=a-", 1000, "400", 0, 1000},
        {"bytes=1", 1000, "400", 0, 1000},
        {"bytes=-", 1000, "400", 0, 1000},
        {"bytes=-5x", 1000, "400", 0, 1000},
        {"bytes=18446744073709551616-", 1000, "400", 0, 1000},
        {"bytes=0-99999999999999999999", 1000, "400", 0, 1000},
        {"bytes=5-3", 0, nullptr, 0, 0},
        {"bytes=0-", 5000000000ull, nullptr, 0, 5000000000ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Starting values that differ from the expected ones show that every field is written, on
        // failure as well. The status must stay "unset" on success.
        pu_http_range r{1, 2, 3};
        const char *status = "unset";
        bool ok = pu_http_header_parse_range(c.value, c.total, &r, &status);
        EXPECT_EQ(c.status == nullptr, ok);
        EXPECT_STREQ(c.status ? c.status : "unset", status);
        EXPECT_EQ(c.start, r.start);
        EXPECT_EQ(c.length, r.length);
        EXPECT_EQ(c.total, r.total);
        EXPECT_LE(r.start + r.length, c.total);
    }
    pu_http_range r;
    // The status pointer is optional, even when parsing fails.
    EXPECT_FALSE(pu_http_header_parse_range("bytes=9-1", 10, &r, nullptr));
}

// What transporters that serve no ranges still answer: the whole resource from byte 0.
TEST(HttpHeader, RangeOfTheWholeResource) {
    // The function gets no total, so it accepts just an open range whose start is numerically
    // zero, "00" included. A suffix is refused even with the largest 64-bit count.
    const struct {
        const char *value;
        bool whole;
    } cases[] = {
        {"bytes=0-", true},
        {"BYTES = 0 - ", true},
        {"bytes=00-", true},
        {"bytes=0-99", false},
        {"bytes=1-", false},
        {"bytes=-0", false},
        {"bytes=-18446744073709551615", false},
        {"bytes=0-1,5-", false},
        {"items=0-", false},
        {"bytes", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pu_http_header_range_is_whole(c.value), c.whole) << c.value;
    EXPECT_FALSE(pu_http_header_range_is_whole(nullptr));
}

TEST(HttpHeader, SetStrLimitsAndSplitting) {
    Headers h;
    // "X: " and 2044 characters make a line of 2047, the longest accepted; one more is refused.
    EXPECT_TRUE(pu_http_header_set_str(&h.h, "X", std::string(2044, 'v').c_str(), false));
    EXPECT_FALSE(pu_http_header_set_str(&h.h, "X", std::string(2045, 'v').c_str(), false));
    // A line break in a name or a value would let the caller's text start a header of its own, so
    // a lone CR or LF is refused like the pair.
    for (const char *bad : {"a\r\nSet-Cookie: x", "a\rb", "a\nb"}) {
        EXPECT_FALSE(pu_http_header_set_str(&h.h, "Location", bad, false));
        EXPECT_FALSE(pu_http_header_set_str(&h.h, bad, "v", false));
        EXPECT_FALSE(pu_http_header_set_str(&h.h, "X", bad, true));
    }
    EXPECT_EQ(1u, pu_array_count(&h.h.list));  // the refused replacing call removed nothing

    pu_str_array_truncate(&h.h);
    pu_str_array_cato(&h.h, "sid: old");
    pu_str_array_cato(&h.h, "Other: 1");
    // Without the replace flag the header is appended even if the name exists in another case.
    EXPECT_TRUE(pu_http_header_set_str(&h.h, "SID", "new", false));
    EXPECT_EQ((std::vector<std::string>{"sid: old", "Other: 1", "SID: new"}), lines(h.h));
    // Replacing removes the first match, "sid: old", and appends the new line at the end. "SID:
    // new" stays, so replacing does not guarantee a single header of that name.
    EXPECT_TRUE(pu_http_header_set_str(&h.h, "SID", "newer", true));
    EXPECT_EQ((std::vector<std::string>{"Other: 1", "SID: new", "SID: newer"}), lines(h.h));
}

TEST(HttpHeader, NumberDateAndFixedSetters) {
    Headers h;
    EXPECT_TRUE(pu_http_header_set_uint32(&h.h, "Content-Length", 4294967295u, false));
    EXPECT_TRUE(pu_http_header_set_uint64(&h.h, "Content-Length", 18446744073709551615ull, true));
    EXPECT_TRUE(pu_http_header_set_rfc1123_date(&h.h, "Last-Modified", 784111777, false));
    EXPECT_TRUE(pu_http_header_set_timeout(&h.h, 1800, false));
    // Any negative timeout is expected to be written as infinite; -5 stands for them here.
    EXPECT_TRUE(pu_http_header_set_timeout(&h.h, -5, true));
    EXPECT_TRUE(pu_http_header_set_content_type_html(&h.h, false));
    EXPECT_TRUE(pu_http_header_set_content_type_xml(&h.h, true));
    EXPECT_EQ(
        (std::vector<std::string>{
            "Content-Length: 18446744073709551615", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
            "TIMEOUT: Second-infinite", "Content-Type: text/xml; charset=\"utf-8\""}),
        lines(h.h));
    // 2006 characters is the longest name the number setter takes. With 2007 the line "name: 1"
    // would be just 2010 characters, yet it is refused: a short number does not make room for a
    // longer name.
    std::string name(2048 - 42, 'n');
    EXPECT_TRUE(pu_http_header_set_uint32(&h.h, name.c_str(), 1, false));
    name.push_back('n');
    EXPECT_FALSE(pu_http_header_set_uint32(&h.h, name.c_str(), 1, false));
}

TEST(HttpHeader, CommonResponseHeaders) {
    Headers h;
    pu_str_array_cato(&h.h, "server: stale");
    pu_str_array_cato(&h.h, "Connection: keep-alive");
    // The clock may tick during the call, so the Date header is checked against the times before
    // and after it.
    int32_t before = pu_time_sec(nullptr);
    ASSERT_TRUE(
        pu_http_header_set_common_soap_response_header(&h.h, "Linux/6 UPnP/1.0 X/1", false));
    int32_t after = pu_time_sec(nullptr);
    std::vector<std::string> got = lines(h.h);
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("Server: Linux/6 UPnP/1.0 X/1", got[0]);
    int32_t date = 0;
    ASSERT_EQ(0u, got[1].find("Date: "));
    // Skips the six characters of "Date: " so that the scanner sees the date alone.
    EXPECT_NE(0u, pu_rfc1123_date_scan(got[1].c_str() + 6, &date));
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);
    EXPECT_EQ("Connection: close", got[2]);
    EXPECT_EQ("EXT: ", got[3]);
    EXPECT_EQ("Content-Type: text/xml; charset=\"utf-8\"", got[4]);

    pu_str_array_truncate(&h.h);
    // With the last argument true no Connection header is written, whereas false gave "Connection:
    // close" above, replacing the keep-alive.
    ASSERT_TRUE(pu_http_header_set_common_response_header(&h.h, "S", true));
    EXPECT_EQ(2u, pu_array_count(&h.h.list));
    EXPECT_EQ(nullptr, pu_http_header_get_value2(&h.h, "Connection"));
}

TEST(HttpHeader, SoapMan) {
    Headers h;
    // Needs an existing SOAPACTION header to work on and fails without one.
    EXPECT_FALSE(pu_http_header_set_soap_man(&h.h));
    pu_str_array_cato(&h.h, "SOAPACTION: \"urn:schemas-upnp-org:service:X:1#Y\"");
    pu_str_array_cato(&h.h, "Host: h");
    // The action header is moved to the end under the prefix 01-, which has to match the ns=01
    // announced in the man header before it.
    ASSERT_TRUE(pu_http_header_set_soap_man(&h.h));
    EXPECT_EQ((std::vector<std::string>{"Host: h",
                                        "man: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01",
                                        "01-SOAPACTION: \"urn:schemas-upnp-org:service:X:1#Y\""}),
              lines(h.h));
    // A second call fails because the header is now named 01-SOAPACTION and is no longer found.
    EXPECT_FALSE(pu_http_header_set_soap_man(&h.h));
}

TEST(HttpHeader, RangeBuilders) {
    pu_uchar_array t;
    pu_uchar_array_init(&t);
    pu_uchar_array_cats(&t, "stale");
    // Both init calls clear the array first, which removes "stale" here and the finished range
    // line further down. The other builders only append, so they must be called in the order of
    // the text.
    ASSERT_TRUE(pu_http_header_range_init(&t));
    ASSERT_TRUE(pu_http_header_range_start_pos(&t, 100));
    ASSERT_TRUE(pu_http_header_range_end_pos(&t, 199));
    EXPECT_EQ("range: bytes=100-199", std::string(static_cast<char *>(t.data), t.used));
    ASSERT_TRUE(pu_http_header_content_range_init(&t));
    ASSERT_TRUE(pu_http_header_range_start_pos(&t, 0));
    // The last byte of a resource of 18446744073709551615 bytes, so both numbers have the full 20
    // digits.
    ASSERT_TRUE(pu_http_header_range_end_pos(&t, 18446744073709551614ull));
    ASSERT_TRUE(pu_http_header_range_length(&t, 18446744073709551615ull));
    EXPECT_EQ("content-range: bytes 0-18446744073709551614/18446744073709551615",
              std::string(static_cast<char *>(t.data), t.used));
    ASSERT_TRUE(pu_http_header_range_init(&t));
    ASSERT_TRUE(pu_http_header_range_end_pos(&t, 5));
    ASSERT_TRUE(pu_http_header_range_unknown_length(&t));
    EXPECT_EQ("range: bytes=-5/*", std::string(static_cast<char *>(t.data), t.used));
    pu_array_free(&t);
}

}  // namespace
