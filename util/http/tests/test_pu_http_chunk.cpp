// Tests of the chunked body reader: the framing table, bodies split across reads at every
// byte, the size guard, and the states in which it waits for more input.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/http/pu_http_chunk.h"

namespace {

// A source that hands out a text in pieces of the given sizes (the last size repeats).
struct Scripted {
    // The whole wire text. Only read moves through it, and decode compares pos with its length to
    // see whether the source has run dry.
    std::string data;
    std::vector<uint32_t> sizes;
    size_t pos = 0;
    size_t call = 0;

    static pu_bool read(void *dst, uint32_t max, uint32_t *count, void *user) {
        auto *s = static_cast<Scripted *>(user);
        // Call numbers past the end of sizes stay on the last entry: sizes {3, 1} give pieces of
        // 3, 1, 1 and so on. The empty list has to be tested first, because size() - 1 would wrap
        // around on it; it means as many bytes as the reader asks for.
        uint32_t piece = s->sizes.empty() ? max : s->sizes[std::min(s->call, s->sizes.size() - 1)];
        ++s->call;
        // The smallest of the planned piece, the room at dst and what is left of the text. Once
        // the text is used up this is 0, so the end of input shows as a successful read of no
        // bytes.
        uint32_t n =
            std::min<uint32_t>({piece, max, static_cast<uint32_t>(s->data.size() - s->pos)});
        memcpy(dst, s->data.data() + s->pos, n);
        s->pos += n;
        *count = n;
        return true;
    }
};

// The outcome of one decode. After a failure body still holds what earlier reads delivered, so a
// test can check how much came through before the framing broke.
struct Decoded {
    bool ok;
    std::string body;
    uint32_t state;
    uint32_t error;
};

// Decodes a whole body, reading it in pieces of the given sizes, with reads of at most
// `length` bytes; input that runs out while the reader waits ends the decoding.
Decoded decode(const std::string &wire, std::vector<uint32_t> sizes = {}, uint32_t length = 4096,
               uint32_t buffer_size = 64, uint64_t limit = 0) {
    Scripted src{wire, std::move(sizes)};
    // The input buffer works in this memory and calls back into src, so both have to outlive every
    // read below. The default of 64 bytes is small enough that longer bodies need several refills.
    std::vector<uint8_t> memory(buffer_size);
    pu_input_buffer in;
    pu_input_buffer_init(&in, memory.data(), buffer_size, Scripted::read, &src);
    pu_http_chunk r;
    pu_http_chunk_init(&r);
    pu_http_chunk_set_limit(&r, limit);
    Decoded d{true, "", 0, 0};
    std::vector<char> buf(length);
    // The guard ends the loop if the reader neither completes, fails nor runs dry, so such a fault
    // shows as a wrong state and not as a hanging test.
    for (int guard = 0; guard < 100000 && r.state != PU_HTTP_CHUNK_COMPLETE; ++guard) {
        uint32_t got = 0;
        pu_bool progress = false;
        // A failing call ends the loop before anything is appended, so body holds only bytes that
        // successful calls returned.
        if (!pu_http_chunk_read(&r, &in, buf.data(), length, &got, &progress)) {
            d.ok = false;
            break;
        }
        d.body.append(buf.data(), got);
        // All four conditions are needed. Bytes still buffered or still in the source may let the
        // next call go on, while with both empty another call would turn the wait into a failure
        // and hide the state the reader waits in.
        if (!progress && r.state != PU_HTTP_CHUNK_COMPLETE && pu_input_buffer_available(&in) == 0 &&
            src.pos == src.data.size())
            break;  // waiting for input that will never come
    }
    d.state = r.state;
    d.error = r.error;
    return d;
}

TEST(HttpChunk, FramingTable) {
    struct Case {
        const char *name;
        std::string wire;
        bool ok;
        const char *body;
        uint32_t state;
    };
    // "1 a" is 0x1a, so 26 bytes follow. Sixteen hex digits fill 64 bits exactly and are accepted,
    // so "ab" is delivered before the input ends; a seventeenth digit fails in the size line. Rows
    // that are ok without being complete stopped while waiting, and their state tells where.
    const Case cases[] = {
        {"extension", "5;name=x\r\nhello\r\n0\r\n\r\n", true, "hello", PU_HTTP_CHUNK_COMPLETE},
        {"trailers", "5\r\nhello\r\n0\r\nX: y\r\nZ: w\r\n\r\n", true, "hello",
         PU_HTTP_CHUNK_COMPLETE},
        {"several", "3\r\nabc\r\nA\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n", true, "abc0123456789!",
         PU_HTTP_CHUNK_COMPLETE},
        {"upper and lower hex", "a\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", true,
         "01234567890123456789A", PU_HTTP_CHUNK_COMPLETE},
        {"digits separated by a space", "1 a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", true,
         "zzzzzzzzzzzzzzzzzzzzzzzzzz", PU_HTTP_CHUNK_COMPLETE},
        {"empty body", "0\r\n\r\n", true, "", PU_HTTP_CHUNK_COMPLETE},
        {"no final line yet", "5\r\nhello\r\n0\r\n", true, "hello", PU_HTTP_CHUNK_TRAILER_START},
        {"in a trailer", "0\r\nX: 1", true, "", PU_HTTP_CHUNK_TRAILER},
        {"seventeen digits", "fffffffffffffffff\r\n", false, "", PU_HTTP_CHUNK_FAILED},
        {"sixteen digits", "ffffffffffffffff\r\nab", false, "ab", PU_HTTP_CHUNK_FAILED},
        {"not hex", "g\r\n", false, "", PU_HTTP_CHUNK_FAILED},
        {"leading space", " 5\r\nhello\r\n0\r\n\r\n", false, "", PU_HTTP_CHUNK_FAILED},
        {"bare line feed", "5\nhello\r\n0\r\n\r\n", false, "", PU_HTTP_CHUNK_FAILED},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", false, "abc", PU_HTTP_CHUNK_FAILED},
        {"junk after last chunk", "0\r\n\rX", false, "", PU_HTTP_CHUNK_FAILED},
        {"input ends in data", "5\r\nhel", false, "hel", PU_HTTP_CHUNK_FAILED},
        {"waiting in the size line", "5", true, "", PU_HTTP_CHUNK_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.wire);
        EXPECT_EQ(c.ok, d.ok);
        EXPECT_EQ(c.body, d.body);
        EXPECT_EQ(c.state, d.state);
    }
}

// A failure says whether the framing was wrong, the body too large or the input ended; a size
// past the limit fails before any of its data is waited for.
TEST(HttpChunk, LimitAndKindsOfFailure) {
    struct Case {
        const char *name;
        std::string wire;
        uint64_t limit;
        bool ok;
        uint32_t error;
    };
    // The limit counts the whole body: 5 + 5 = 10 passes at a limit of 10, 5 + 6 = 11 does not.
    // Digits are checked as they arrive, so twelve of them fail even without a line end. A limit
    // of 0 means none, and a size too long for 64 bits counts as malformed, not as too large.
    const Case cases[] = {
        {"within the limit", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 10, true,
         PU_HTTP_CHUNK_ERROR_NONE},
        {"second chunk past the limit", "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", 10, false,
         PU_HTTP_CHUNK_ERROR_TOO_LARGE},
        {"huge size, no data sent", "ffffffffffffffff\r\n", 1000, false,
         PU_HTTP_CHUNK_ERROR_TOO_LARGE},
        {"huge size without its line end", "ffffffffffff", 1000, false,
         PU_HTTP_CHUNK_ERROR_TOO_LARGE},
        {"no limit", "ffffffffffffffff\r\n", 0, true, PU_HTTP_CHUNK_ERROR_NONE},
        {"not hex", "zz\r\n", 1000, false, PU_HTTP_CHUNK_ERROR_MALFORMED},
        {"seventeen digits", "fffffffffffffffff\r\n", 0, false, PU_HTTP_CHUNK_ERROR_MALFORMED},
        {"bare line feed", "5\nhello\r\n0\r\n\r\n", 1000, false, PU_HTTP_CHUNK_ERROR_MALFORMED},
        {"input ends in data", "5\r\nhel", 1000, false, PU_HTTP_CHUNK_ERROR_INPUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.wire, {}, 4096, 64, c.limit);
        EXPECT_EQ(c.ok, d.ok);
        EXPECT_EQ(c.error, d.error);
    }
}

TEST(HttpChunk, SameBodyHoweverTheInputIsSplit) {
    std::string body;
    std::string wire;
    // Fourteen chunks of 1, 4, 7 up to 40 bytes, 287 in all, each filled with one letter. Sizes
    // from 10 up exercise hexadecimal: the last head is "28;e=40".
    for (int i = 1; i <= 40; i += 3) {
        std::string piece(static_cast<size_t>(i), static_cast<char>('a' + i % 26));
        body += piece;
        char head[16];
        snprintf(head, sizeof head, "%x;e=%d\r\n", i, i);
        wire += head + piece + "\r\n";
    }
    wire += "0\r\nTrailer: t\r\n\r\n";
    // Pieces of 1 byte put a read boundary after every byte of size lines, extensions, data and
    // trailer; pieces above 64 exceed the input buffer. The lengths vary the output side from one
    // byte a call to more than the whole body.
    for (uint32_t piece = 1; piece <= 70; ++piece) {
        for (uint32_t length : {1u, 7u, 4096u}) {
            SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(length));
            Decoded d = decode(wire, {piece}, length);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(PU_HTTP_CHUNK_COMPLETE, d.state);
            EXPECT_EQ(body, d.body);
        }
    }
}

TEST(HttpChunk, LargeChunkBypassesTheBuffer) {
    std::string data(100000, 'q');
    // 0x186a0 is 100000, the length of data. With at most 65536 bytes a call the chunk needs at
    // least two reads, each able to take far more than the 64-byte buffer holds.
    Decoded d = decode("186a0\r\n" + data + "\r\n0\r\n\r\n", {}, 65536, 64);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(data, d.body);
}

TEST(HttpChunk, WaitsWithoutProgressAndStaysFailedOrComplete) {
    const char *wire = "0\r\n";
    pu_str_input_buffer in;
    pu_str_input_buffer_init(&in, wire);
    pu_http_chunk r;
    pu_http_chunk_init(&r);
    char buf[8];
    // got and progress start with values the call must overwrite, so the checks below show that it
    // sets both even when it has nothing to deliver.
    uint32_t got = 9;
    pu_bool progress = true;
    ASSERT_TRUE(pu_http_chunk_read(&r, &in, buf, sizeof buf, &got, &progress));
    EXPECT_EQ(0u, got);
    EXPECT_FALSE(progress);
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CHUNK_TRAILER_START), r.state);
    // Nothing is buffered and the string holds no more: the body is broken.
    EXPECT_FALSE(pu_http_chunk_read(&r, &in, buf, sizeof buf, &got, &progress));
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CHUNK_FAILED), r.state);
    // A failed reader stays failed; only a new init makes it usable, as the next block does.
    EXPECT_FALSE(pu_http_chunk_read(&r, &in, buf, sizeof buf, &got, &progress));

    pu_str_input_buffer_init(&in, "0\r\n\r\n");
    pu_http_chunk_init(&r);
    ASSERT_TRUE(pu_http_chunk_read(&r, &in, buf, sizeof buf, &got, &progress));
    EXPECT_TRUE(progress);
    EXPECT_EQ(0u, got);
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CHUNK_COMPLETE), r.state);
    // Reading on after the end is an error and not an empty success, which is why decode looks at
    // the state before every call.
    EXPECT_FALSE(pu_http_chunk_read(&r, &in, buf, sizeof buf, &got, &progress));
}

}  // namespace
