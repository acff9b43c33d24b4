// Buffered streams: line and token tables over string buffers and over a source that delivers
// a few bytes per call, exact reads and skips, the direct paths for large reads and writes,
// aligned writing, and file-backed buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/pu_file.h"
#include "util/pu_stream.h"

namespace {

// A source over a string that hands out at most `step` bytes per call and can be told to fail.
struct trickle {
    std::string data;
    size_t at = 0;
    // Kept below most buffer sizes so that one request often needs several source calls.
    uint32_t step = 3;
    bool fail = false;
    // Counts failed calls too, since it is raised before the fail flag is looked at.
    int calls = 0;
    // Shows whether the source wrote into the stream's own memory or straight into the caller's.
    const void *last_destination = nullptr;
};

pu_bool trickle_source(void *destination, uint32_t max, uint32_t *count, void *user) {
    auto *t = static_cast<trickle *>(user);
    ++t->calls;
    t->last_destination = destination;
    // A failure leaves the count and the read position untouched, so clearing the flag lets
    // reading resume at the same byte.
    if (t->fail) return false;
    // The smallest of the room offered, the step and what is left. At the end this is 0, and the
    // call still returns true: the end is a zero count, not a failure.
    const size_t n = std::min<size_t>({max, t->step, t->data.size() - t->at});
    memcpy(destination, t->data.data() + t->at, n);
    t->at += n;
    *count = static_cast<uint32_t>(n);
    return true;
}

// Either a string buffer over the text or a 5-byte standard buffer fed 3 bytes at a time.
struct input {
    // The buffer keeps pointers to this source, its text and the memory below, so they have to
    // live as long as it does.
    trickle t;
    uint8_t memory[5];
    pu_input_buffer b;
    input(const std::string &text, bool standard) {
        // The text is copied first because the string buffer reads from this copy; the caller's
        // string may be a temporary.
        t.data = text;
        if (standard)
            pu_input_buffer_init(&b, memory, sizeof memory, trickle_source, &t);
        else
            pu_str_input_buffer_init2(&b, t.data.data(), static_cast<uint32_t>(t.data.size()));
    }
    // A copy's buffer would still point into the original object, so copying is ruled out.
    input(const input &) = delete;
    input &operator=(const input &) = delete;
};

struct step {
    bool ok;
    std::string text;
    // Two failed steps are equal whatever their text, so the tables can leave it empty.
    bool operator==(const step &o) const { return ok == o.ok && (!ok || text == o.text); }
};

// Found by the test library when a comparison fails; it prints the text escaped, which keeps a
// stray \r or \n visible.
std::ostream &operator<<(std::ostream &os, const step &s) {
    return os << (s.ok ? testing::PrintToString(s.text) : std::string("false"));
}

TEST(PuStream, LinesTable) {
    // Segments between \n are skipped when they have no bytes, and one trailing \r is dropped
    // afterwards. So "\n\n\n" yields no line, a lone "\r" yields an empty one, and "\r\r\n" yields
    // "\r".
    struct {
        std::string text;
        uint32_t size;
        std::vector<step> expected;
    } cases[] = {
        {std::string("a\n\n\r\nb"), 16, {{true, "a"}, {true, ""}, {true, "b"}, {false, ""}}},
        {"\r", 16, {{true, ""}, {false, ""}}},
        {"\r\r\n", 16, {{true, "\r"}, {false, ""}}},
        {"one\r\ntwo\r\n", 16, {{true, "one"}, {true, "two"}, {false, ""}}},
        {"", 16, {{false, ""}, {false, ""}}},
        {"\n\n\n", 16, {{false, ""}}},
        {"last", 16, {{true, "last"}, {false, ""}}},
        {"abc\n", 4, {{true, "abc"}, {false, ""}}},
        // Too long for 3 bytes: the 4 taken bytes are consumed and reading goes on after them.
        {"abcdef\nxy\n", 4, {{false, ""}, {true, "ef"}, {true, "xy"}, {false, ""}}},
        {"abcd", 4, {{false, ""}, {false, ""}}},
        {"a\r\nb", 1, {{false, ""}, {false, ""}}},
    };
    // Both kinds of buffer must give the same steps, so a line that spans several refills reads
    // like one lying whole in memory.
    for (bool standard : {false, true}) {
        for (const auto &tc : cases) {
            input in(tc.text, standard);
            std::vector<step> got;
            for (size_t i = 0; i < tc.expected.size(); ++i) {
                char line[16];
                // Filled with a non-zero byte so that the NUL checked after a failure must have
                // been written by the call.
                memset(line, 'Z', sizeof line);
                const bool ok = pu_input_buffer_read_line(&in.b, line, tc.size);
                got.push_back({ok, ok ? std::string(line) : std::string()});
                if (!ok) {
                    EXPECT_EQ(line[0], '\0');
                }
            }
            EXPECT_EQ(got, tc.expected) << testing::PrintToString(tc.text) << " size " << tc.size
                                        << (standard ? " standard" : " string");
        }
    }
}

TEST(PuStream, TokensTable) {
    // The size includes the NUL: "abcd" fits in 5 but not in 4, where its bytes are consumed and
    // only the delimiter remains. A NUL in the input also ends a token, and null delimiters leave
    // "k=v" whole.
    struct {
        std::string text;
        uint32_t size;
        const char *delimiters;
        std::vector<step> expected;
    } cases[] = {
        {"abcd ", 4, " ", {{false, ""}, {false, ""}}},
        {"abcd ", 5, " ", {{true, "abcd"}, {false, ""}}},
        {"  xy", 8, " ", {{true, "xy"}, {false, ""}}},
        {"a,;b;", 8, ",;", {{true, "a"}, {true, "b"}, {false, ""}}},
        {std::string("ab\0cd", 5), 8, " ", {{true, "ab"}, {true, "cd"}, {false, ""}}},
        {"x y", 0, " ", {{false, ""}, {false, ""}}},
        {"   ", 8, " ", {{false, ""}}},
        {"GET /index.html HTTP/1.1",
         16,
         " ",
         {{true, "GET"}, {true, "/index.html"}, {true, "HTTP/1.1"}, {false, ""}}},
        {"k=v", 8, nullptr, {{true, "k=v"}, {false, ""}}},
    };
    for (bool standard : {false, true}) {
        for (const auto &tc : cases) {
            input in(tc.text, standard);
            std::vector<step> got;
            for (size_t i = 0; i < tc.expected.size(); ++i) {
                char token[16] = "junk";
                const bool ok = pu_input_buffer_read_token(&in.b, token, tc.size, tc.delimiters);
                got.push_back({ok, ok ? std::string(token) : std::string()});
            }
            EXPECT_EQ(got, tc.expected) << testing::PrintToString(tc.text) << " size " << tc.size
                                        << (standard ? " standard" : " string");
        }
    }
    // Without a destination the bytes are only consumed.
    input in("skip me", false);
    // The first token "skip" is taken and dropped, so the next read starts at "me".
    EXPECT_TRUE(pu_input_buffer_read_token(&in.b, nullptr, 8, " "));
    char token[8];
    EXPECT_TRUE(pu_input_buffer_read_token(&in.b, token, sizeof token, " "));
    EXPECT_STREQ(token, "me");
}

TEST(PuStream, StringBufferDeliversItsBytesThenTheEnd) {
    pu_str_input_buffer b;
    pu_str_input_buffer_init(&b, "abc");
    EXPECT_EQ(pu_input_buffer_available(&b), 3u);
    char out[8];
    uint32_t n = 0;
    // Asking for 8 bytes with 3 left succeeds and reports 3; a short count is no error.
    ASSERT_TRUE(pu_input_buffer_read(&b, out, sizeof out, &n));
    EXPECT_EQ(std::string(out, n), "abc");
    // The end of the data is reported as success with a count of 0.
    ASSERT_TRUE(pu_input_buffer_read(&b, out, sizeof out, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(pu_input_buffer_pool(&b, &n)) << "not in place";
}

TEST(PuStream, FeedPoolAndReadKeepBufferedBytesAtTheEnd) {
    trickle t;
    t.data = "0123456789";
    t.step = 3;
    uint8_t memory[8];
    pu_input_buffer b;
    pu_input_buffer_init(&b, memory, sizeof memory, trickle_source, &t);
    EXPECT_EQ(pu_input_buffer_length(&b), 8u);
    uint32_t n = 0;
    ASSERT_TRUE(pu_input_buffer_feed(&b, &n));
    EXPECT_EQ(n, 3u);
    // Buffered bytes sit at the end of the memory: 3 bytes in 8 put the position at 5.
    EXPECT_EQ(b.position + b.available, b.capacity);
    ASSERT_TRUE(pu_input_buffer_feed(&b, &n));
    EXPECT_EQ(n, 3u) << "bytes buffered: no source call";
    EXPECT_EQ(t.calls, 1);
    // Pooling calls the source although bytes are waiting. The old 3 bytes move down and the new 3
    // go behind them, giving position 2 and 6 bytes in order.
    ASSERT_TRUE(pu_input_buffer_pool(&b, &n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(b.position + b.available, b.capacity);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory + b.position), b.available), "012345");

    char out[4];
    ASSERT_TRUE(pu_input_buffer_read(&b, out, 4, &n));
    EXPECT_EQ(std::string(out, n), "0123");
    t.fail = true;
    // The read left "45". A failed pool must leave them readable at the position, still at the end
    // of the memory.
    EXPECT_FALSE(pu_input_buffer_pool(&b, &n));
    EXPECT_EQ(b.available, 2u) << "a failed source keeps the buffered bytes";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory + b.position), b.available), "45");
    t.fail = false;
    char rest[8];
    // An exact read joins the 2 buffered bytes with 4 more, which the source delivers as 3 and
    // then 1.
    ASSERT_TRUE(pu_input_buffer_fill(&b, rest, 6));
    EXPECT_EQ(std::string(rest, 6), "456789");
    EXPECT_FALSE(pu_input_buffer_fill(&b, rest, 1));
    // A length of 0 succeeds even at the end of the data, where a length of 1 fails.
    EXPECT_TRUE(pu_input_buffer_fill(&b, rest, 0));
    pu_input_buffer_reset(&b);
    EXPECT_EQ(pu_input_buffer_available(&b), 0u);
}

TEST(PuStream, LargeReadOfAnEmptyBufferBypassesIt) {
    trickle t;
    t.data = std::string(100, 'q');
    t.step = 64;
    uint8_t memory[16];
    pu_input_buffer b;
    pu_input_buffer_init(&b, memory, sizeof memory, trickle_source, &t);
    char out[32];
    uint32_t n = 0;
    // The request equals the capacity of 16 and nothing is buffered, so the source writes straight
    // into the caller's memory.
    ASSERT_TRUE(pu_input_buffer_read(&b, out, 16, &n));
    EXPECT_EQ(t.last_destination, out);
    EXPECT_EQ(n, 16u);
    // One byte less than the capacity: the buffer is filled with 16, 15 are handed out and 1
    // stays.
    ASSERT_TRUE(pu_input_buffer_read(&b, out, 15, &n));
    EXPECT_EQ(t.last_destination, memory) << "a smaller read goes through the buffer";
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(pu_input_buffer_available(&b), 1u);
    t.fail = true;
    // The byte already buffered is delivered although the source would fail; the failure shows on
    // the next read, when the buffer is empty.
    ASSERT_TRUE(pu_input_buffer_read(&b, out, 32, &n)) << "buffered byte first";
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(pu_input_buffer_read(&b, out, 32, &n));
}

TEST(PuStream, SkipConsumesExactly) {
    input in("0123456789", true);
    // Seven bytes exceed the 5-byte buffer, so the skip has to refill on the way and still stop
    // exactly before '7'.
    ASSERT_TRUE(pu_input_buffer_skip(&in.b, 7));
    char c;
    ASSERT_TRUE(pu_input_buffer_fill(&in.b, &c, 1));
    EXPECT_EQ(c, '7');
    // Only "89" is left, so a skip of 3 cannot be completed.
    EXPECT_FALSE(pu_input_buffer_skip(&in.b, 3));
    EXPECT_TRUE(pu_input_buffer_skip(&in.b, 0));
}

TEST(PuStream, FileInputBufferPositionAndSkip) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("data.bin");
    std::string content;
    for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pu_testing::write_file(path, content));
    int fd = -1;
    ASSERT_TRUE(pu_file_open_read(&fd, path.c_str()));
    uint8_t memory[16];
    pu_file_input_buffer b;
    pu_file_input_buffer_init(&b, memory, sizeof memory, fd);
    // A value that is neither the opening default of -1 nor a valid descriptor, so the getter must
    // have written it.
    int got_fd = -2;
    pu_file_input_buffer_get_file(&b, &got_fd);
    EXPECT_EQ(got_fd, fd);

    char out[4];
    ASSERT_TRUE(pu_input_buffer_fill(&b.input, out, 4));
    uint64_t pos = 0;
    ASSERT_TRUE(pu_file_input_buffer_get_pos(&b, &pos));
    // The position counts bytes handed to the caller, not bytes read ahead into the 16-byte
    // buffer.
    EXPECT_EQ(pos, 4u);
    ASSERT_TRUE(pu_file_input_buffer_skip(&b, 5)) << "inside the buffered bytes";
    ASSERT_TRUE(pu_file_input_buffer_get_pos(&b, &pos));
    EXPECT_EQ(pos, 9u);
    // From 9 this lands on 59, past what a 16-byte buffer can hold, and the next byte must be the
    // content at index 59, 'h'.
    ASSERT_TRUE(pu_file_input_buffer_skip(&b, 50)) << "past the buffered bytes";
    ASSERT_TRUE(pu_input_buffer_fill(&b.input, out, 1));
    EXPECT_EQ(out[0], content[59]);
    ASSERT_TRUE(pu_file_input_buffer_get_pos(&b, &pos));
    EXPECT_EQ(pos, 60u);
    EXPECT_TRUE(pu_file_input_buffer_skip(&b, 40)) << "exactly to the end";
    EXPECT_TRUE(pu_file_input_buffer_skip(&b, 0));
    ASSERT_TRUE(pu_file_input_buffer_get_pos(&b, &pos));
    EXPECT_EQ(pos, 100u);
    // Seeking beyond the end of a file is allowed by the system, so a false result here needs the
    // end to be checked for.
    EXPECT_FALSE(pu_file_input_buffer_skip(&b, 1)) << "one byte beyond the end";
    EXPECT_TRUE(pu_file_close(fd));

    ASSERT_TRUE(pu_file_open_read(&fd, path.c_str()));
    // Setting the buffer up again drops what the earlier file left in the same memory. The skip
    // then starts at 0 with nothing buffered, and 101 is one more than the file has.
    pu_file_input_buffer_init(&b, memory, sizeof memory, fd);
    EXPECT_FALSE(pu_file_input_buffer_skip(&b, 101));
    EXPECT_TRUE(pu_file_close(fd));
}

// A sink that records every call.
struct recorder {
    std::vector<std::string> calls;
    bool fail = false;
};

pu_bool record_sink(const void *data, uint32_t length, void *user) {
    auto *r = static_cast<recorder *>(user);
    // A refused call is not recorded, so the list holds just the data the sink accepted.
    if (r->fail) return false;
    // The bytes are copied because the stream reuses its memory after the call.
    r->calls.emplace_back(static_cast<const char *>(data), length);
    return true;
}

std::vector<size_t> sizes(const recorder &r) {
    std::vector<size_t> v;
    for (const auto &c : r.calls) v.push_back(c.size());
    return v;
}

TEST(PuStream, WriteBuffersSmallDataAndPassesLargeDataStraight) {
    recorder r;
    uint8_t memory[10];
    pu_output_buffer b;
    pu_output_buffer_init(&b, memory, sizeof memory, record_sink, &r);
    EXPECT_EQ(pu_output_buffer_length(&b), 10u);
    EXPECT_EQ(b.limit, 10u);
    // A write as large as the buffer goes to the sink at once and leaves nothing waiting; 9 bytes,
    // one less, stay in memory.
    ASSERT_TRUE(pu_output_buffer_write(&b, "0123456789", 10));
    EXPECT_EQ(sizes(r), (std::vector<size_t>{10}));
    EXPECT_EQ(pu_output_buffer_used(&b), 0u);
    ASSERT_TRUE(pu_output_buffer_write(&b, "abcdefghi", 9));
    EXPECT_EQ(sizes(r).size(), 1u);
    EXPECT_EQ(pu_output_buffer_used(&b), 9u);
    // Does not fit: the waiting bytes go first, then the new ones are buffered.
    ASSERT_TRUE(pu_output_buffer_writes(&b, "XY"));
    EXPECT_EQ(r.calls.back(), "abcdefghi");
    EXPECT_EQ(pu_output_buffer_used(&b), 2u);
    ASSERT_TRUE(pu_output_buffer_flush(&b));
    EXPECT_EQ(r.calls.back(), "XY");
    ASSERT_TRUE(pu_output_buffer_flush(&b));
    EXPECT_EQ(r.calls.size(), 3u) << "nothing waiting: no call";

    r.fail = true;
    // Three bytes fit, so the write succeeds without touching the failing sink; the error first
    // shows at the flush.
    ASSERT_TRUE(pu_output_buffer_write(&b, "abc", 3));
    EXPECT_FALSE(pu_output_buffer_flush(&b));
    EXPECT_EQ(pu_output_buffer_used(&b), 3u) << "a failed sink keeps the bytes";
    r.fail = false;
    // Resetting drops the 3 waiting bytes without sending them.
    pu_output_buffer_reset(&b);
    EXPECT_EQ(pu_output_buffer_used(&b), 0u);

    // Large writes go out in pieces of at most max(capacity, 8192) bytes.
    recorder big;
    pu_output_buffer_init(&b, memory, sizeof memory, record_sink, &big);
    std::string data(25000, 'z');
    ASSERT_TRUE(pu_output_buffer_write(&b, data.data(), 20005));
    // With a 10-byte buffer the piece size is 8192. After two pieces 20005 - 16384 = 3621 bytes
    // remain, still no smaller than the buffer, so they go straight out too.
    EXPECT_EQ(sizes(big), (std::vector<size_t>{8192, 8192, 3621}));
    EXPECT_EQ(pu_output_buffer_used(&b), 0u);

    std::vector<uint8_t> large_memory(10000);
    recorder wide;
    pu_output_buffer_init(&b, large_memory.data(), 10000, record_sink, &wide);
    ASSERT_TRUE(pu_output_buffer_write(&b, data.data(), 25000));
    // Here the buffer is larger than 8192, so pieces have its size of 10000, and the last 5000
    // bytes wait in it.
    EXPECT_EQ(sizes(wide), (std::vector<size_t>{10000, 10000}));
    EXPECT_EQ(pu_output_buffer_used(&b), 5000u) << "the rest is smaller than the buffer";
}

TEST(PuStream, AlignedWritesHandOutWholeBuffers) {
    recorder r;
    uint8_t memory[10];
    pu_output_buffer b;
    pu_output_buffer_init(&b, memory, sizeof memory, record_sink, &r);
    const std::string data = "abcdefghijklmnopqrstuvwxy";
    // Unlike a plain write, 25 bytes go out as two pieces of exactly 10, and 5 stay for the next
    // call.
    ASSERT_TRUE(pu_output_buffer_write_align(&b, data.data(), 25));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"abcdefghij", "klmnopqrst"}));
    EXPECT_EQ(pu_output_buffer_used(&b), 5u);
    ASSERT_TRUE(pu_output_buffer_writes_align(&b, "12345"));
    EXPECT_EQ(r.calls.size(), 2u) << "exactly full is not flushed yet";
    // The buffer is full with "uvwxy12345"; one more byte forces it out whole and then waits
    // alone.
    ASSERT_TRUE(pu_output_buffer_writes_align(&b, "6"));
    EXPECT_EQ(r.calls.back(), "uvwxy12345");
    // Only the flush hands out a piece shorter than the buffer, so it belongs at the end of
    // aligned writing.
    ASSERT_TRUE(pu_output_buffer_flush(&b));
    EXPECT_EQ(r.calls.back(), "6");
}

TEST(PuStream, CopyMovesEverythingTheInputYields) {
    std::string text;
    // The text is 1890 bytes long, far more than either small buffer, so the copy has to loop
    // through many refills and flushes.
    for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",";
    for (bool standard : {false, true}) {
        input in(text, standard);
        recorder r;
        uint8_t memory[7];
        pu_output_buffer out;
        pu_output_buffer_init(&out, memory, sizeof memory, record_sink, &r);
        ASSERT_TRUE(pu_output_buffer_copy(&in.b, &out));
        // Copying may leave the last bytes waiting in the output, so they are flushed before the
        // pieces are joined and compared.
        ASSERT_TRUE(pu_output_buffer_flush(&out));
        std::string joined;
        for (const auto &c : r.calls) joined += c;
        EXPECT_EQ(joined, text);
    }
    input failing("abc", true);
    // The buffer holds a pointer to this source, so the flag takes effect although it is set after
    // the setup.
    failing.t.fail = true;
    recorder r;
    uint8_t memory[7];
    pu_output_buffer out;
    pu_output_buffer_init(&out, memory, sizeof memory, record_sink, &r);
    // A failing input makes the copy fail rather than pass for an input that has ended.
    EXPECT_FALSE(pu_output_buffer_copy(&failing.b, &out));
}

TEST(PuStream, FileOutputBufferWritesTheFile) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("out.txt");
    int fd = -1;
    ASSERT_TRUE(pu_file_open_truncate(&fd, path.c_str()));
    uint8_t memory[8];
    pu_file_output_buffer b;
    pu_file_output_buffer_init(&b, memory, sizeof memory, fd);
    int got_fd = -2;
    pu_file_output_buffer_get_file(&b, &got_fd);
    EXPECT_EQ(got_fd, fd);
    std::string expected;
    // The lines are 7, 8 and 9 bytes long against a buffer of 8, so buffered and direct writes mix
    // and the file shows whether their order is kept.
    for (int i = 0; i < 300; ++i) {
        const std::string piece = "line " + std::to_string(i) + "\n";
        expected += piece;
        ASSERT_TRUE(pu_output_buffer_writes(&b.output, piece.c_str()));
    }
    // Closing the descriptor does not know about the buffer, so waiting bytes have to be flushed
    // before it.
    ASSERT_TRUE(pu_output_buffer_flush(&b.output));
    EXPECT_TRUE(pu_file_close(fd));
    EXPECT_EQ(pu_testing::read_file(path), expected);
}

}  // namespace
