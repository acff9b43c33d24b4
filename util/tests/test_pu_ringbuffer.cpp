// Ring buffer: wrapping, the end mark, closing under blocked readers and writers, and 64 MiB
// streamed between two threads through a small and a large ring with equal digests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "util/pu_ringbuffer.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Exercises a byte ring that one side writes and another reads. Passing a count pointer makes a
// call do one step and report how much it moved; passing null makes it wait for the full length. A
// write of null and length 0 sets the end mark. A ring is initialised, opened, used, closed and
// freed in that order, and the fixture tracks whether there is something to free. The stream tests
// further down run a writer thread against a reader and compare digests of both sides.
class PuRingbuffer : public ::testing::Test {
protected:
    void TearDown() override {
        // A test may free the ring itself and clear the flag, which keeps it from being freed
        // twice.
        if (initialised) pu_ringbuffer_free(&ring);
    }
    void make(uint32_t capacity) {
        ASSERT_TRUE(pu_ringbuffer_init(&ring, capacity));
        // Set before the open, so that a ring that was initialised but failed to open is still
        // freed.
        initialised = true;
        ASSERT_TRUE(pu_ringbuffer_open(&ring));
    }
    uint32_t used() {
        uint32_t n = 0;
        EXPECT_TRUE(pu_ringbuffer_get_used_size(&ring, &n));
        return n;
    }
    pu_ringbuffer ring;
    bool initialised = false;
};

TEST_F(PuRingbuffer, ZeroCapacityMeans8192) {
    make(0);
    uint32_t size = 0;
    ASSERT_TRUE(pu_ringbuffer_get_size(&ring, &size));
    EXPECT_EQ(size, 8192u);
    uint32_t free_bytes = 0;
    ASSERT_TRUE(pu_ringbuffer_get_free_size(&ring, &free_bytes));
    EXPECT_EQ(free_bytes, 8192u);
}

TEST_F(PuRingbuffer, WrappedDataIsReadInTwoSteps) {
    make(8);
    uint32_t n = 0;
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "abcdef", 6, &n));
    EXPECT_EQ(n, 6u);
    char out[16] = {};
    ASSERT_TRUE(pu_ringbuffer_read(&ring, out, 4, &n));
    EXPECT_EQ(std::string(out, n), "abcd");
    // With 2 bytes left and the write position at 6, g and h fill the storage to its end and i, j,
    // k go to its start: 2 + 5 = 7 bytes used.
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "ghijk", 5, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(used(), 7u);
    uint8_t byte = 0;
    // Offsets count from the oldest unread byte, not from the start of the storage. Offset 6 lies
    // at (4 + 6) mod 8 = 2, where k was written, and offset 7 is past the 7 unread bytes.
    ASSERT_TRUE(pu_ringbuffer_peek(&ring, &byte, 0));
    EXPECT_EQ(byte, 'e');
    ASSERT_TRUE(pu_ringbuffer_peek(&ring, &byte, 6));
    EXPECT_EQ(byte, 'k');
    EXPECT_FALSE(pu_ringbuffer_peek(&ring, &byte, 7));
    // No space for more than one byte: a non-blocking write takes what fits.
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "lm", 2, &n));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "m", 1, &n));
    EXPECT_EQ(n, 0u);

    // Reading starts at position 4, so one step yields the 4 bytes up to the end of the storage.
    // The wrapped part, ijk and the later l, needs a second call.
    ASSERT_TRUE(pu_ringbuffer_read(&ring, out, 8, &n));
    EXPECT_EQ(std::string(out, n), "efgh") << "up to the end of the storage first";
    ASSERT_TRUE(pu_ringbuffer_read(&ring, out, 8, &n));
    EXPECT_EQ(std::string(out, n), "ijkl");
    ASSERT_TRUE(pu_ringbuffer_read(&ring, out, 8, &n));
    EXPECT_EQ(n, 0u);
}

// A blocking read that meets the end mark before its length is complete fails, so that its
// caller never takes the unwritten rest of the destination for data.
TEST_F(PuRingbuffer, BlockingReadShortOfItsLengthFails) {
    make(16);
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "abc", 3, nullptr));
    // Null data with length 0 sets the end mark; without it the read below would wait for five
    // more bytes.
    ASSERT_TRUE(pu_ringbuffer_write(&ring, nullptr, 0, nullptr));
    char out[8];
    EXPECT_FALSE(pu_ringbuffer_read(&ring, out, 8, nullptr));
    pu_bool eof = false;
    ASSERT_TRUE(pu_ringbuffer_is_eof(&ring, &eof));
    EXPECT_TRUE(eof) << "the bytes that were there are consumed";
}

TEST_F(PuRingbuffer, EndMarkEndsReadingAndRefusesWrites) {
    make(16);
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "wxyz", 4, nullptr));
    ASSERT_TRUE(pu_ringbuffer_write(&ring, nullptr, 0, nullptr));
    // Starts as the opposite of the expected result, so that the check proves the call stored
    // something.
    pu_bool eof = true;
    ASSERT_TRUE(pu_ringbuffer_is_eof(&ring, &eof));
    EXPECT_FALSE(eof) << "bytes are still unread";
    char out[10];
    uint32_t n = 0;
    ASSERT_TRUE(pu_ringbuffer_read(&ring, out, 10, &n));
    EXPECT_EQ(std::string(out, n), "wxyz");
    ASSERT_TRUE(pu_ringbuffer_is_eof(&ring, &eof));
    EXPECT_TRUE(eof);
    EXPECT_FALSE(pu_ringbuffer_read(&ring, out, 10, nullptr)) << "fails at once: nothing came";
    // A nonzero start shows that the call really writes the 0.
    n = 7;
    EXPECT_TRUE(pu_ringbuffer_read(&ring, out, 10, &n)) << "one step that found nothing";
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(pu_ringbuffer_write(&ring, "a", 1, nullptr));
    EXPECT_FALSE(pu_ringbuffer_write(&ring, "a", 1, &n));

    // Open again starts a new transfer.
    pu_ringbuffer_close(&ring);
    // Reopening clears the end mark, while opening a ring that is already open fails.
    ASSERT_TRUE(pu_ringbuffer_open(&ring));
    EXPECT_FALSE(pu_ringbuffer_open(&ring));
    ASSERT_TRUE(pu_ringbuffer_is_eof(&ring, &eof));
    EXPECT_FALSE(eof);
    EXPECT_TRUE(pu_ringbuffer_write(&ring, "a", 1, nullptr));
}

TEST_F(PuRingbuffer, ClosedRingFailsAndResizesOnlyWhileClosed) {
    make(16);
    ASSERT_TRUE(pu_ringbuffer_write(&ring, "abc", 3, nullptr));
    EXPECT_FALSE(pu_ringbuffer_resize(&ring, 32));
    pu_ringbuffer_close(&ring);
    pu_bool opened = true;
    ASSERT_TRUE(pu_ringbuffer_is_opened(&ring, &opened));
    EXPECT_FALSE(opened);
    char out[4];
    uint32_t n = 0;
    EXPECT_FALSE(pu_ringbuffer_read(&ring, out, 3, &n));
    EXPECT_FALSE(pu_ringbuffer_read(&ring, out, 3, nullptr));
    EXPECT_FALSE(pu_ringbuffer_write(&ring, "d", 1, nullptr));
    EXPECT_FALSE(pu_ringbuffer_write(&ring, nullptr, 0, nullptr));
    EXPECT_FALSE(pu_ringbuffer_skip(&ring, 1, &n));
    // Zero selects the default of 8192 here as it does at initialisation.
    ASSERT_TRUE(pu_ringbuffer_resize(&ring, 0));
    uint32_t size = 0;
    ASSERT_TRUE(pu_ringbuffer_get_size(&ring, &size));
    EXPECT_EQ(size, 8192u);
    ASSERT_TRUE(pu_ringbuffer_open(&ring));
    // The three bytes written before the close are gone after the reopen.
    EXPECT_EQ(used(), 0u);
}

TEST_F(PuRingbuffer, SkipDiscardsAtMost1024BytesPerCall) {
    make(4096);
    std::string data(3000, 's');
    ASSERT_TRUE(pu_ringbuffer_write(&ring, data.data(), 3000, nullptr));
    uint32_t n = 0;
    EXPECT_TRUE(pu_ringbuffer_skip(&ring, 0, &n));
    EXPECT_EQ(n, 0u);
    // The request exceeds both the 3000 bytes present and the limit of one call, so a caller that
    // wants to skip more must loop on the returned count.
    ASSERT_TRUE(pu_ringbuffer_skip(&ring, 5000, &n));
    EXPECT_EQ(n, 1024u);
    ASSERT_TRUE(pu_ringbuffer_skip(&ring, 10, &n));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(used(), 3000u - 1034u);
}

// The result stays -1 until the call returns, then becomes 1 or 0. It is atomic because the test
// polls it while the thread is running.
struct blocked_call {
    pu_ringbuffer *ring;
    bool write;
    std::atomic<int> result{-1};
};

void blocking_call(void *arg) {
    auto *c = static_cast<blocked_call *>(arg);
    // Eight bytes, terminator included, are twice the ring's capacity of 4, so neither the write
    // nor the read can complete without another party.
    char buffer[8] = "1234567";
    const bool ok = c->write ? pu_ringbuffer_write(c->ring, buffer, 8, nullptr)
                             : pu_ringbuffer_read(c->ring, buffer, 8, nullptr);
    c->result = ok ? 1 : 0;
}

TEST_F(PuRingbuffer, CloseWakesABlockedWriterAndReader) {
    for (bool write : {true, false}) {
        make(4);
        // A writer needs a full ring to block on, whereas a reader blocks on the empty one.
        if (write) {
            ASSERT_TRUE(pu_ringbuffer_write(&ring, "full", 4, nullptr));
        }
        blocked_call call{&ring, write};
        pu_thread t;
        ASSERT_TRUE(pu_thread_create(&t, 0, blocking_call, &call));
        // Gives the thread time to reach its wait. If it starts late, it meets a closed ring and
        // fails all the same, so the final result does not depend on this delay.
        pu_thread_sleep(30);
        EXPECT_EQ(call.result.load(), -1) << "still waiting";
        pu_ringbuffer_close(&ring);
        ASSERT_TRUE(pu_thread_join(&t));
        EXPECT_EQ(call.result.load(), 0) << (write ? "writer" : "reader");
        pu_ringbuffer_free(&ring);
        // The next pass initialises the ring again, and after the last pass TearDown must not free
        // it a second time.
        initialised = false;
    }
}

// 64-bit FNV-1a, continued over successive pieces.
uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    // Feeding the previous result back in gives the same digest however the bytes are cut, so
    // writer and reader may use different chunk sizes.
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

// Shared with the writer thread, which updates the digest without a lock; the test reads it after
// the join.
struct transfer {
    pu_ringbuffer *ring;
    bool blocking;   // the writer's form
    uint32_t chunk;  // bytes per write call
    uint64_t total;  // bytes to send
    uint64_t digest = kFnvStart;
    bool ok = true;
};

void produce(void *arg) {
    auto *t = static_cast<transfer *>(arg);
    std::vector<uint8_t> chunk(t->chunk);
    // A fixed, nonzero start: the shifts and xors below would keep a zero state at zero, and a
    // fixed one makes the stream the same on each run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t sent = 0;
    while (sent < t->total && t->ok) {
        // The last chunk is cut to what is left: 8 MiB in chunks of 5000 makes 1677 full ones and
        // one of 3608.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(t->chunk, t->total - sent));
        for (uint32_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            chunk[i] = static_cast<uint8_t>(state >> 24);
        }
        t->digest = fnv(t->digest, chunk.data(), n);
        if (t->blocking) {
            t->ok = pu_ringbuffer_write(t->ring, chunk.data(), n, nullptr);
        } else {
            for (uint32_t done = 0; done < n && t->ok;) {
                uint32_t w = 0;
                t->ok = pu_ringbuffer_write(t->ring, chunk.data() + done, n - done, &w);
                done += w;
                if (w == 0) pu_thread_yield();
            }
        }
        sent += n;
    }
    // The end mark follows the last data byte, so a reader can tell a finished stream from a
    // pause.
    if (t->ok) t->ok = pu_ringbuffer_write(t->ring, nullptr, 0, nullptr);
    if (!t->ok) pu_ringbuffer_close(t->ring);  // so that a blocked reader gives up
}

// Reads blocking (exact chunks) or non-blocking and returns the digest of what arrived. It ends
// at the end mark or when the writer closes the ring, never on a clock: a loaded machine only
// makes it slower.
uint64_t consume(pu_ringbuffer *ring, bool blocking, uint32_t chunk, uint64_t total,
                 uint64_t *received) {
    std::vector<uint8_t> buffer(chunk);
    uint64_t digest = kFnvStart;
    *received = 0;
    while (*received < total) {
        uint32_t n = 0;
        if (blocking) {
            // A blocking read fails if the stream ends before its length is complete, so the last
            // request must be no longer than the rest.
            n = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - *received));
            if (!pu_ringbuffer_read(ring, buffer.data(), n, nullptr)) break;
        } else {
            if (!pu_ringbuffer_read(ring, buffer.data(), chunk, &n)) break;
            // An empty step can mean that the writer is behind or that the stream has ended; the
            // end mark decides between trying again and stopping.
            if (n == 0) {
                pu_bool eof = false;
                if (pu_ringbuffer_is_eof(ring, &eof) && eof) break;
                pu_thread_yield();
            }
        }
        digest = fnv(digest, buffer.data(), n);
        *received += n;
    }
    return digest;
}

void stream_through(pu_ringbuffer *ring, uint64_t total, uint32_t capacity, bool blocking_writer,
                    uint32_t write_chunk, bool blocking_reader, uint32_t read_chunk) {
    ASSERT_TRUE(pu_ringbuffer_init(ring, capacity));
    ASSERT_TRUE(pu_ringbuffer_open(ring));
    transfer t{ring, blocking_writer, write_chunk, total};
    pu_thread writer;
    ASSERT_TRUE(pu_thread_create(&writer, 0, produce, &t));
    uint64_t received = 0;
    const uint64_t digest = consume(ring, blocking_reader, read_chunk, total, &received);
    pu_ringbuffer_close(ring);  // frees a writer that is stuck if something went wrong
    ASSERT_TRUE(pu_thread_join(&writer));
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(received, total);
    EXPECT_EQ(digest, t.digest);
    pu_ringbuffer_free(ring);
}

TEST(PuRingbufferStream, EightMebibytesThroughASmallRing) {
    pu_ringbuffer ring;
    // An odd capacity and chunk sizes make the positions wrap everywhere, a thousand times; the
    // blocking writer sleeps at each full ring, so more would only time the machine's load.
    stream_through(&ring, 8ull << 20, 8191, true, 5000, false, 3001);
}

TEST(PuRingbufferStream, SixtyFourMebibytesThroughALargeRing) {
    pu_ringbuffer ring;
    // The write chunk of 100003 bytes does not divide the 1 MiB capacity, so writes cross the end
    // of the storage at changing places. The reads of 65536 divide the total evenly into 1024.
    stream_through(&ring, 64ull << 20, 1u << 20, true, 100003, true, 65536);
}

TEST(PuRingbufferStream, BlockingOnBothSidesDeliversTheEndMark) {
    pu_ringbuffer ring;
    ASSERT_TRUE(pu_ringbuffer_init(&ring, 64));
    ASSERT_TRUE(pu_ringbuffer_open(&ring));
    struct job {
        pu_ringbuffer *ring;
        bool ok = true;
    } j{&ring};
    pu_thread writer;
    ASSERT_TRUE(pu_thread_create(
        &writer, 0,
        [](void *arg) {
            auto *jj = static_cast<job *>(arg);
            for (int i = 0; i < 100 && jj->ok; ++i) {
                const std::string line = "record " + std::to_string(i) + ";";
                jj->ok = pu_ringbuffer_write(jj->ring, line.data(),
                                             static_cast<uint32_t>(line.size()), nullptr);
            }
            if (jj->ok) jj->ok = pu_ringbuffer_write(jj->ring, nullptr, 0, nullptr);
        },
        &j));
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "record " + std::to_string(i) + ";";
    std::string got(expected.size(), '\0');
    // One blocking read of 990 bytes (10 records of 9 and 90 of 10) goes through a ring of 64, so
    // it has to collect the data over many refills.
    ASSERT_TRUE(pu_ringbuffer_read(&ring, got.data(), static_cast<uint32_t>(got.size()), nullptr));
    char extra[4];
    EXPECT_FALSE(pu_ringbuffer_read(&ring, extra, 4, nullptr)) << "the end mark ends the wait";
    pu_bool eof = false;
    ASSERT_TRUE(pu_ringbuffer_is_eof(&ring, &eof));
    EXPECT_TRUE(eof);
    // The writer's result is a plain bool, so it is read after the join.
    ASSERT_TRUE(pu_thread_join(&writer));
    EXPECT_TRUE(j.ok);
    EXPECT_EQ(got, expected);
    pu_ringbuffer_close(&ring);
    pu_ringbuffer_free(&ring);
}

}  // namespace
