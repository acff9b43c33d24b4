// Transport-stream sources: the extra members of every kind, the slots that always fail, the
// file kind's descriptor closed by free, the memory kind's limits, and the push source across
// two threads (byte-identical through small and default rings, the end of the data, forward
// and backward seeks, close from either side).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

// Owns one source and releases it through the source's own free slot when the scope ends, so a
// failed ASSERT that leaves a test early still frees it. The pointer may be null, which the
// destructor skips, but base() needs a real source. Give each source just one holder, because a
// copy would free it a second time.
struct source_ptr {
    pmedia_mpeg_ts_source *s;
    explicit source_ptr(pmedia_mpeg_ts_source *p) : s(p) {}
    ~source_ptr() {
        if (s) s->base.free(&s->base);
    }
    pmedia_source *base() const { return &s->base; }
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the sequence, so a lost, repeated
    // or swapped block changes the result. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Probes descriptors 0 to 1023 with fstat, which succeeds just for open ones. Only the difference
// between two calls means anything, since the test process holds descriptors of its own.
int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0) ++n;
    }
    return n;
}

TEST(MpegTsSource, ExtraMembersOfEveryKind) {
    const std::string data = "0123456789";
    const uint64_t size = data.size();
    // Creation has to succeed for a path that doesn't exist: the file is not needed until open.
    source_ptr file(pmedia_mpeg_ts_source_file_create("/nonexistent"));
    source_ptr memory(pmedia_mpeg_ts_source_memory_create(data.data(), &size));
    pmedia_mpeg_ts_push_source *push = pmedia_mpeg_ts_source_push_create();
    // The null check comes before the member's address is taken, so a failed creation reaches the
    // ASSERT below as a null pointer.
    source_ptr pushed(push ? &push->ts : nullptr);
    ASSERT_NE(file.s, nullptr);
    ASSERT_NE(memory.s, nullptr);
    ASSERT_NE(pushed.s, nullptr);
    EXPECT_STREQ(file.s->base.type_id, pmedia_mpeg_ts_source_file_get_type_id());
    EXPECT_STREQ(memory.s->base.type_id, pmedia_mpeg_ts_source_memory_get_type_id());
    EXPECT_STREQ(pushed.s->base.type_id, pmedia_mpeg_ts_source_push_get_type_id());
    for (pmedia_mpeg_ts_source *s : {file.s, memory.s, pushed.s}) {
        EXPECT_TRUE(pmedia_mpeg_ts_source_is_ts(&s->base));
        uint32_t ms = 0;
        // 9 is neither of the expected flags, so the 0 checked below proves that the getter wrote
        // it.
        uint8_t valid = 9;
        EXPECT_TRUE(s->get_time_index_duration(s, &ms, &valid));
        EXPECT_EQ(valid, 0);
        EXPECT_TRUE(s->set_time_index_duration(s, 123456, 1));
        EXPECT_TRUE(s->get_time_index_duration(s, &ms, &valid));
        EXPECT_EQ(ms, 123456u);
        EXPECT_EQ(valid, 1);
        uintptr_t word = 0;
        // With every bit set, storage narrower than a pointer would lose part of the word and show
        // up here.
        EXPECT_TRUE(s->set_user_word(s, UINTPTR_MAX));
        EXPECT_TRUE(s->get_user_word(s, &word));
        EXPECT_EQ(word, UINTPTR_MAX);
        // Starts non-null to show that an unset title is reported as success with a null pointer.
        const char *title = "x";
        EXPECT_TRUE(s->get_title(s, &title));
        EXPECT_EQ(title, nullptr);
        EXPECT_TRUE(s->set_title(s, "first"));
        EXPECT_TRUE(s->set_title(s, "second"));
        EXPECT_TRUE(s->get_title(s, &title));
        EXPECT_STREQ(title, "second");
        // The slots a transport-stream source cannot serve fail cleanly.
        uint64_t got = 0;
        // Starts non-null because a refused clone must also clear its output.
        pmedia_source *clone = &s->base;
        EXPECT_FALSE(s->base.get_size(&s->base, &got));
        EXPECT_FALSE(s->base.get_uri(&s->base, nullptr));
        EXPECT_FALSE(s->base.clone(&s->base, &clone));
        EXPECT_EQ(clone, nullptr);
        EXPECT_TRUE(s->base.reserved(&s->base, 5));
    }
    uint64_t content = 0;
    // 2^40 doesn't fit in 32 bits, so a truncated size would be caught.
    EXPECT_TRUE(file.s->set_content_size(file.s, uint64_t{1} << 40));
    EXPECT_TRUE(file.s->get_content_size(file.s, &content));
    EXPECT_EQ(content, uint64_t{1} << 40);
    // The memory kind keeps the size it was created with: the setter is refused and the getter
    // still gives 10.
    EXPECT_FALSE(memory.s->set_content_size(memory.s, 1));
    EXPECT_TRUE(memory.s->get_content_size(memory.s, &content));
    EXPECT_EQ(content, size);
    EXPECT_FALSE(pmedia_mpeg_ts_source_is_ts(nullptr));
    EXPECT_EQ(pmedia_mpeg_ts_source_file_create(nullptr), nullptr);
}

TEST(MpegTsSource, FileReadsSeeksAndClosesOnFree) {
    const std::string path = std::string(PU_TEST_BINARY_DIR) + "/mpeg_ts_source.bin";
    const std::string data = pattern(10000);
    ASSERT_TRUE(pu_testing::write_file(path, data));
    // Counted before the source exists, so both later counts compare against a state without its
    // descriptor.
    const int before = open_descriptors();
    {
        source_ptr f(pmedia_mpeg_ts_source_file_create(path.c_str()));
        pmedia_source *s = f.base();
        uint8_t buf[64];
        uint32_t n = 0;
        EXPECT_FALSE(s->read(s, buf, sizeof buf, &n));  // not open
        ASSERT_TRUE(s->open(s));
        EXPECT_FALSE(s->open(s));  // already open
        uint64_t pos = 0;
        // Leaves 10 of the 10000 bytes, so the 64-byte read that follows comes back short with n =
        // 10.
        ASSERT_TRUE(s->seek(s, 9990, &pos));
        EXPECT_EQ(pos, 9990u);
        ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), data.substr(9990));
        ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
        EXPECT_EQ(n, 0u);  // end of the file: success with no bytes
        ASSERT_TRUE(s->get_position(s, &pos));
        EXPECT_EQ(pos, 10000u);
        EXPECT_TRUE(s->close(s));
        // Reopened and left open on purpose: the holder's destructor then has a descriptor to
        // close.
        EXPECT_TRUE(s->open(s));
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);  // free closed the open descriptor
}

TEST(MpegTsSource, MemoryLimits) {
    const std::string data = pattern(100);
    const uint64_t size = data.size();
    source_ptr m(pmedia_mpeg_ts_source_memory_create(data.data(), &size));
    pmedia_source *s = m.base();
    ASSERT_TRUE(s->open(s));
    uint8_t buf[64];
    uint32_t n = 0;
    ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
    EXPECT_EQ(n, 64u);
    ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
    // 100 - 64 = 36 bytes remain. The next read fails, where the file kind reports its end as
    // success with no bytes.
    EXPECT_EQ(n, 36u);
    EXPECT_FALSE(s->read(s, buf, sizeof buf, &n));  // nothing left: a failure
    uint64_t pos = 0;
    // The end itself, offset 100, is a valid position; one byte further is refused.
    EXPECT_TRUE(s->seek(s, 100, &pos));
    EXPECT_FALSE(s->seek(s, 101, &pos));
    // Opening again succeeds here, unlike for the file kind, and moves the position from 100 back
    // to 0.
    EXPECT_TRUE(s->open(s));
    EXPECT_TRUE(s->get_position(s, &pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_TRUE(s->close(s));
}

// Pushes data in pieces of piece bytes on another thread and reads it back in reads of
// read_size bytes.
std::string through_push(const std::string &data, uint32_t ring, uint32_t piece,
                         uint32_t read_size) {
    pmedia_mpeg_ts_push_source *p = pmedia_mpeg_ts_source_push_create();
    source_ptr holder(&p->ts);
    if (ring != PMEDIA_MPEG_TS_PUSH_DEFAULT_BUFFER_SIZE) {
        // The ring has to be sized before any byte is read; afterwards the call is refused.
        EXPECT_TRUE(p->set_buffer_size(p, ring));
    }
    pmedia_source *s = holder.base();
    EXPECT_TRUE(s->open(s));
    std::thread producer([&] {
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be shorter: 10485760 bytes in pieces of 1777 make 5900 full ones
            // and a rest of 1460.
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at));
            // A push fails once the source is closed, so the producer stops.
            if (!p->push(p, data.data() + at, n)) return;
        }
        // An empty push marks the end of the data. Without it the reader would wait for more once
        // the ring is drained.
        p->push(p, nullptr, 0);
    });
    std::string out;
    std::string buf(read_size, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        uint32_t n = 0;
        if (!s->read(s, buf.data(), read_size, &n) || n == 0) break;
        out.append(buf.data(), n);
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    // The thread uses p and data by reference, so it must finish before the holder frees the
    // source.
    producer.join();
    uint64_t pos = 0;
    EXPECT_TRUE(s->get_position(s, &pos));
    EXPECT_EQ(pos, out.size());
    return out;
}

TEST(MpegTsSource, PushCarriesTenMegabytesAcrossThreads) {
    const std::string data = pattern(10 * 1024 * 1024);
    // Each piece is larger than the ring, so one push has to wait for the reader several times.
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both ten-megabyte strings.
    EXPECT_TRUE(through_push(data, 8192, 65536, 7000) == data);
    EXPECT_TRUE(through_push(data, 1000, 1777, 999) == data);
}

TEST(MpegTsSource, PushEndSeeksAndOpen) {
    pu_testing::log_capture log;
    pmedia_mpeg_ts_push_source *p = pmedia_mpeg_ts_source_push_create();
    source_ptr holder(&p->ts);
    pmedia_source *s = holder.base();
    EXPECT_TRUE(s->open(s));
    EXPECT_FALSE(s->open(s));  // only once
    const std::string data = pattern(5000);
    std::thread producer([&] {
        EXPECT_TRUE(p->push(p, data.data(), static_cast<uint32_t>(data.size())));
        // Gives the seek to 9000 time to use up the data and wait, so that the end arrives during
        // the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(p->push(p, nullptr, 0));  // ends the waiting read below
    });
    uint64_t pos = 0;
    EXPECT_TRUE(s->seek(s, 0, &pos));  // the current position: nothing read
    EXPECT_EQ(pos, 0u);
    // Seeking forward reads and drops bytes, here 3000 of the 5000, which is why going back to
    // 2999 is impossible.
    EXPECT_TRUE(s->seek(s, 3000, &pos));
    EXPECT_EQ(pos, 3000u);
    EXPECT_FALSE(s->seek(s, 2999, &pos));
    EXPECT_TRUE(log.contains(
        "W: pmedia_mpeg_ts_source_push: backward seeking isn't supported: 2999 < 3000"))
        << log.all();
    EXPECT_FALSE(p->set_buffer_size(p, 4096));  // bytes were read already
    // Past the end: the seek stops where the data ended.
    EXPECT_TRUE(s->seek(s, 9000, &pos));
    // The seek drops the remaining 2000 bytes, waits, and succeeds at 5000 when the empty push
    // arrives. Callers must check pos to learn that 9000 was not reached.
    EXPECT_EQ(pos, 5000u);
    producer.join();
    uint8_t buf[16];
    // Starts non-zero so that the 0 below is known to come from the read, which keeps succeeding
    // with no bytes after the end.
    uint32_t n = 7;
    EXPECT_TRUE(s->read(s, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
}

TEST(MpegTsSource, CloseFromEitherSide) {
    {
        // The reader closes while the producer waits on a full ring.
        pmedia_mpeg_ts_push_source *p = pmedia_mpeg_ts_source_push_create();
        source_ptr holder(&p->ts);
        pmedia_source *s = holder.base();
        // 5000 bytes cannot fit in a ring of 1000, so with nobody reading the push cannot
        // complete.
        ASSERT_TRUE(p->set_buffer_size(p, 1000));
        // -1 until the push returns, then 1 for success or 0 for failure.
        std::atomic<int> result{-1};
        std::thread producer([&] {
            const std::string data = pattern(5000);
            result = p->push(p, data.data(), 5000) ? 1 : 0;
        });
        // Lets the producer fill the ring and wait. Should close come first, the push still fails,
        // as the last check of this block shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(s->close(s));
        producer.join();
        EXPECT_EQ(result.load(), 0);
        uint8_t buf[8];
        uint32_t n = 0;
        EXPECT_FALSE(s->read(s, buf, sizeof buf, &n));
        uint64_t pos = 0;
        EXPECT_FALSE(s->get_position(s, &pos));
        EXPECT_FALSE(s->seek(s, 0, &pos));
        EXPECT_FALSE(p->push(p, "x", 1));
    }
    {
        // The producer closes while the reader waits on an empty ring.
        pmedia_mpeg_ts_push_source *p = pmedia_mpeg_ts_source_push_create();
        source_ptr holder(&p->ts);
        pmedia_source *s = holder.base();
        ASSERT_TRUE(s->open(s));
        std::thread producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->close(s);
        });
        uint8_t buf[8];
        uint32_t n = 0;
        // Blocks on the empty ring until the other thread closes. A close makes the read fail,
        // whereas an empty push would end it with success and n = 0.
        EXPECT_FALSE(s->read(s, buf, sizeof buf, &n));
        producer.join();
    }
}

}  // namespace
