// The audio transcoder with fake decoders, encoders and sinks: byte-exact delivery across the
// ring's wrap and the 512 KiB piece, decoders that fail or never end their stream (exactly one
// end of stream, no flush, no hang), sinks that fail, take less or fail late (a stopped
// transcoder refuses to flush), a slow sink, the mode choice, the set-up order and a pump
// thread that cannot start or cannot get its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media/pmedia_audio_transcoder.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Byte o of the test stream: each aligned 32-bit little-endian word holds its own offset.
uint8_t pattern_byte(uint64_t o) {
    // Offset 9001 lies in the word at 9000, which is 0x2328; its second byte is 0x2328 >> 8, cut
    // to 0x23. Bytes that are lost, repeated or moved therefore show up as a mismatch, which a
    // constant fill would hide.
    uint32_t word = static_cast<uint32_t>(o - o % 4);
    return static_cast<uint8_t>(word >> (8 * (o % 4)));
}

std::string pattern(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern_byte(i));
    return s;
}

// What the decoder does after its set-up.
enum class ending {
    eos,              // all data, then the end of stream, true
    no_eos,           // all data, true, never ends the stream
    fail_before,      // false before any output
    fail_midway,      // half the data, false
    fail_after_last,  // all data, false, no end of stream
};

struct fake_encoder;

// Plays the decoder from a script and records what the transcoder does with it. base has to stay
// the first member, because as_dec turns a pointer to it back into the whole object.
struct fake_decoder {
    pmedia_audio_decoder base;
    // set-up
    std::vector<int32_t> modes{1};
    std::string fail_step;  // the set-up step that answers false
    std::vector<uint32_t> pieces{9000};
    uint64_t total = 0;
    ending end = ending::eos;
    std::vector<std::string> *calls = nullptr;
    // Points at the sink's byte counter, so that emit can measure how far the decoder runs ahead.
    // With null nothing is measured.
    std::atomic<uint64_t> *sink_received = nullptr;
    // observed
    pmedia_audio_output_callback callback = nullptr;
    void *user = nullptr;
    uint32_t sample_size = 0;
    int runs = 0;
    bool write_failed = false;
    uint64_t produced = 0;
    uint64_t max_outstanding = 0;
    // Atomic because the sink's write polls it while run may still be busy on another thread.
    std::atomic<bool> done{false};

    // The name is recorded before the answer is given, so a step that fails is still the last
    // entry in calls.
    bool step(const std::string &name) {
        if (calls) calls->push_back(name);
        return name != fail_step;
    }
    bool supports(int32_t mode) const {
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    }
    // Sends the pattern up to offset until, going round the list of piece sizes and cutting the
    // last piece to fit. With pieces of 9000 and 100000 bytes in all, 11 full pieces are followed
    // by one of 1000. Only pieces the callback accepted count as produced.
    bool emit(uint64_t until) {
        std::string buf;
        size_t i = 0;
        while (produced < until) {
            uint64_t n = std::min<uint64_t>(pieces[i++ % pieces.size()], until - produced);
            buf.resize(n);
            for (uint64_t k = 0; k < n; ++k) buf[k] = static_cast<char>(pattern_byte(produced + k));
            if (!callback(buf.data(), static_cast<uint32_t>(n), user)) {
                write_failed = true;
                return false;
            }
            produced += n;
            // The counter is read after produced has grown. The sink may already hold bytes of
            // this piece, and with the old value the unsigned subtraction could wrap to a huge
            // number.
            if (sink_received)
                max_outstanding = std::max(max_outstanding, produced - sink_received->load());
        }
        return true;
    }
    bool run_body() {
        if (end == ending::fail_before) return false;
        if (end == ending::fail_midway) {
            // The result is ignored because this ending answers false whether or not the write was
            // refused.
            emit(total / 2);
            return false;
        }
        // A refused write ends the run with false and without an end of stream, whatever ending
        // was asked for.
        if (!emit(total)) return false;
        if (end == ending::fail_after_last) return false;
        // A null pointer with length 0 is the end of stream mark, and the callback's answer to it
        // becomes the result of the run.
        if (end == ending::eos) return callback(nullptr, 0, user);
        return true;
    }
};

fake_decoder *as_dec(pmedia_audio_decoder *d) {
    return reinterpret_cast<fake_decoder *>(d);
}

// Fills the function table with lambdas that capture nothing, since only those convert to plain
// function pointers; they reach their state through as_dec instead.
void dec_init(fake_decoder *f) {
    pmedia_audio_decoder &b = f->base;
    b = pmedia_audio_decoder{};
    // Does nothing, because the decoder is a member of the rig and is destroyed with it.
    b.free = [](pmedia_audio_decoder *) {};
    b.is_mode_supported = [](pmedia_audio_decoder *d, int32_t m) -> pu_bool {
        return as_dec(d)->supports(m);
    };
    b.set_mode = [](pmedia_audio_decoder *d, int32_t m) -> pu_bool {
        // step comes first in the condition, so the call is recorded even when the mode is then
        // refused as unsupported.
        return as_dec(d)->step("decoder mode " + std::to_string(m)) && as_dec(d)->supports(m);
    };
    b.set_uri = [](pmedia_audio_decoder *d, const char *p) -> pu_bool {
        return as_dec(d)->step(std::string("uri ") + p);
    };
    b.check_input = [](pmedia_audio_decoder *) -> pu_bool { return true; };
    b.set_duration_msec = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        return as_dec(d)->step("duration " + std::to_string(v));
    };
    b.set_start_time_msec = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        return as_dec(d)->step("start " + std::to_string(v));
    };
    b.set_end_time_msec = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        return as_dec(d)->step("end " + std::to_string(v));
    };
    b.set_num_channels = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        return as_dec(d)->step("channels " + std::to_string(v));
    };
    b.set_sample_frequency = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        return as_dec(d)->step("frequency " + std::to_string(v));
    };
    b.set_sample_size_byte = [](pmedia_audio_decoder *d, uint32_t v) -> pu_bool {
        as_dec(d)->sample_size = v;
        return as_dec(d)->step("sample size " + std::to_string(v));
    };
    b.set_output_callback = [](pmedia_audio_decoder *d, pmedia_audio_output_callback f,
                               void *u) -> pu_bool {
        as_dec(d)->callback = f;
        as_dec(d)->user = u;
        return as_dec(d)->step("decoder callback");
    };
    b.run = [](pmedia_audio_decoder *d) -> pu_bool {
        fake_decoder *f = as_dec(d);
        f->runs++;
        f->step("run");
        bool ok = f->run_body();
        // Set after the body has returned, whether it succeeded or not, because a sink with
        // fail_when_done waits for exactly this moment.
        f->done.store(true);
        return ok;
    };
}

// Passes every byte through unchanged, as the PCM encoder does.
struct fake_encoder {
    pmedia_audio_encoder base;
    std::vector<int32_t> modes{1};
    std::string fail_step;
    std::vector<std::string> *calls = nullptr;
    pmedia_audio_output_callback callback = nullptr;
    void *user = nullptr;
    // Counts the end of stream marks. The tests expect exactly one in every run they check,
    // whatever the decoder did.
    std::atomic<int> eos{0};
    std::atomic<int> data_after_eos{0};

    bool step(const std::string &name) {
        if (calls) calls->push_back(name);
        return name != fail_step;
    }
    bool supports(int32_t mode) const {
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    }
};

fake_encoder *as_enc(pmedia_audio_encoder *e) {
    return reinterpret_cast<fake_encoder *>(e);
}

void enc_init(fake_encoder *f) {
    pmedia_audio_encoder &b = f->base;
    b = pmedia_audio_encoder{};
    b.free = [](pmedia_audio_encoder *) {};
    b.is_mode_supported = [](pmedia_audio_encoder *e, int32_t m) -> pu_bool {
        return as_enc(e)->supports(m);
    };
    b.set_mode = [](pmedia_audio_encoder *e, int32_t m) -> pu_bool {
        return as_enc(e)->step("encoder mode " + std::to_string(m)) && as_enc(e)->supports(m);
    };
    // Reports success with a length of 0, which is why the transcoder's own length is expected to
    // be 0 too.
    b.get_length = [](pmedia_audio_encoder *, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint64_t *l) -> pu_bool {
        *l = 0;
        return true;
    };
    b.set_output_callback = [](pmedia_audio_encoder *e, pmedia_audio_output_callback f,
                               void *u) -> pu_bool {
        as_enc(e)->callback = f;
        as_enc(e)->user = u;
        return as_enc(e)->step("encoder callback");
    };
    // The end of stream is counted and then passed on like data. Data that arrives after it is
    // counted separately but still let through, so the tests see the mistake instead of having it
    // hidden.
    b.write = [](pmedia_audio_encoder *e, const void *data, uint32_t length) -> pu_bool {
        fake_encoder *f = as_enc(e);
        if (data == nullptr && length == 0) {
            f->eos++;
        } else if (f->eos.load() > 0) {
            f->data_after_eos++;
        }
        return f->callback ? f->callback(data, length, f->user) : true;
    };
}

// A sink in front of an optional file sink that can fail, take less or be slow.
struct test_sink {
    pmedia_sink base;
    pmedia_sink *inner = nullptr;
    uint64_t fail_after = UINT64_MAX;        // fails the write that would pass this many bytes
    uint64_t short_after = UINT64_MAX;       // takes one byte less on that write
    fake_decoder *fail_when_done = nullptr;  // fails every write once the decoder finished
    uint32_t delay_msec = 0;
    // Bytes really taken, counted after the inner sink has accepted them. Atomic because the
    // decoder's emit reads it while the sink may be writing.
    std::atomic<uint64_t> received{0};
    int flushes = 0;
    uint64_t at_first_flush = 0;
};

test_sink *as_sink(pmedia_sink *s) {
    return reinterpret_cast<test_sink *>(s);
}

void sink_init(test_sink *s) {
    s->base.set_user_word = [](pmedia_sink *k, uintptr_t w) { k->user_word = w; };
    s->base.free = [](pmedia_sink *) {};
    // The checks run in a fixed order: delay, waiting for the decoder, total failure, short write.
    // Each starts from *written = 0, so a refused write reports no bytes.
    s->base.write = [](pmedia_sink *k, const void *data, uint32_t length,
                       uint32_t *written) -> pu_bool {
        test_sink *s = as_sink(k);
        *written = 0;
        if (s->delay_msec) std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_msec));
        // The wait is limited to 200 rounds of 5 ms, about one second, so that a decoder that does
        // not return cannot block the sink for good.
        if (s->fail_when_done) {
            // Wait (bounded) until the decoder has returned, then fail.
            for (int i = 0; i < 200 && !s->fail_when_done->done.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
        uint64_t before = s->received.load();
        // The limit itself may still be reached: with fail_after at 1 MiB, a write that ends
        // exactly there succeeds and the next byte fails. The default UINT64_MAX cannot be
        // exceeded.
        if (before + length > s->fail_after) return false;
        // A short write still answers true and differs only in *written. With short_after at
        // 600000 and 524288 bytes already received, another 524288 would pass the limit, so 524287
        // are taken.
        uint32_t take = before + length > s->short_after ? length - 1 : length;
        if (s->inner) {
            uint32_t n = 0;
            if (!s->inner->write(s->inner, data, take, &n) || n != take) return false;
        }
        s->received += take;
        *written = take;
        return true;
    };
    s->base.flush = [](pmedia_sink *k) -> pu_bool {
        test_sink *s = as_sink(k);
        if (s->flushes++ == 0) s->at_first_flush = s->received.load();
        return s->inner ? s->inner->flush(s->inner) : true;
    };
    s->base.user_word = 0;
}

// One transcoder with its fakes, wired up with typical values.
struct rig {
    fake_decoder dec;
    fake_encoder enc;
    test_sink sink;
    std::vector<std::string> calls;
    pmedia_audio_transcoder *t = nullptr;

    rig() {
        dec_init(&dec);
        enc_init(&enc);
        sink_init(&sink);
        // Lets the decoder compare its own output with what the sink has received.
        dec.sink_received = &sink.received;
        t = pmedia_audio_transcoder_create();
        EXPECT_NE(t, nullptr);
        // These values come back as text in kSetUpOrder, so changing one here means changing it
        // there as well.
        pmedia_audio_transcoder_set_uri(t, "/music/take1.wav");
        pmedia_audio_transcoder_set_decoder(t, &dec.base);
        pmedia_audio_transcoder_set_encoder(t, &enc.base);
        pmedia_audio_transcoder_set_sink(t, &sink.base);
        pmedia_audio_transcoder_set_sample_frequency(t, 48000);
        pmedia_audio_transcoder_set_bits_per_sample(t, 16);
        pmedia_audio_transcoder_set_num_channels(t, 2);
        pmedia_audio_transcoder_set_duration_msec(t, 90000);
        pmedia_audio_transcoder_set_start_time_msec(t, 1500);
        pmedia_audio_transcoder_set_end_time_msec(t, 60000);
    }
    // The transcoder goes first because it still points at the sink. The inner sink is created by
    // the tests but freed here, so a test must not free it itself.
    ~rig() {
        pmedia_audio_transcoder_free(t);
        if (sink.inner) sink.inner->free(sink.inner);
    }
    // A copy would share t, which points at the members of the first rig and would be freed twice.
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;

    // transcode, failing the whole test program rather than hanging when it does not return.
    bool transcode(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
        std::packaged_task<bool()> task([this] { return pmedia_audio_transcoder_transcode(t); });
        std::future<bool> result = task.get_future();
        std::thread th(std::move(task));
        if (result.wait_for(limit) != std::future_status::ready) {
            fprintf(stderr, "transcode did not return within %lld ms\n",
                    static_cast<long long>(limit.count()));
            std::_Exit(1);
        }
        th.join();
        return result.get();
    }
};

// ---- data reaches the sink byte for byte

struct piece_case {
    const char *name;
    std::vector<uint32_t> pieces;
    uint64_t total;
};

// Makes gtest print the case name instead of the raw bytes of the parameter.
void PrintTo(const piece_case &c, std::ostream *os) {
    *os << c.name;
}

class transcoder_pieces : public ::testing::TestWithParam<piece_case> {};

TEST_P(transcoder_pieces, file_sink_gets_every_byte) {
    const piece_case &c = GetParam();
    pu_testing::scratch_dir dir;
    // The rig is declared after the directory and so destroyed before it, which frees the file
    // sink while its directory still exists.
    rig r;
    r.sink.inner = pmedia_file_sink_create(dir.file("out.pcm").c_str());
    ASSERT_NE(r.sink.inner, nullptr);
    r.dec.pieces = c.pieces;
    r.dec.total = c.total;
    // The one-byte case alone makes 1348576 callback calls, hence the longer limit.
    ASSERT_TRUE(r.transcode(std::chrono::milliseconds(20000)));
    EXPECT_EQ(r.enc.eos.load(), 1);
    EXPECT_EQ(r.enc.data_after_eos.load(), 0);
    // The file is read only after the flush, as bytes could otherwise still be waiting in the
    // sink.
    ASSERT_TRUE(pmedia_audio_transcoder_flush(r.t));
    EXPECT_EQ(r.sink.flushes, 1);
    std::string got = pu_testing::read_file(dir.file("out.pcm"));
    ASSERT_EQ(got.size(), c.total);
    EXPECT_TRUE(got == pattern(c.total));
}

// The sizes lie around the piece size of 524288 and off any round boundary. One round of "mixed"
// is 3585972 bytes, so its total of 7340155 takes two rounds plus 168211 bytes, and the last piece
// is cut in the middle of an entry.
INSTANTIATE_TEST_SUITE_P(
    sizes, transcoder_pieces,
    ::testing::Values(
        piece_case{"one_byte", {1}, kMiB + 300000}, piece_case{"page", {4096}, 3 * kMiB},
        piece_case{"odd", {9000}, 3 * kMiB + 17}, piece_case{"half_mib", {524288}, 3 * kMiB},
        piece_case{"half_mib_and_one", {524289}, 3 * kMiB + 5},
        piece_case{"mixed", {1, 524289, 9000, 3, 1048576, 4096, 2000000, 7}, 7 * kMiB + 123}),
    [](const ::testing::TestParamInfo<piece_case> &i) { return std::string(i.param.name); });

// ---- decoders that fail or do not end their stream

struct ending_case {
    const char *name;
    ending end;
    uint64_t total;
    bool ok;
};

void PrintTo(const ending_case &c, std::ostream *os) {
    *os << c.name;
}

class transcoder_endings : public ::testing::TestWithParam<ending_case> {};

// The encoder must see one end of stream both when the decoder sends it, where a second would be
// wrong, and when the decoder leaves it out, where the transcoder has to add it.
TEST_P(transcoder_endings, one_end_of_stream_and_no_hang) {
    const ending_case &c = GetParam();
    pu_testing::log_capture log;
    rig r;
    r.dec.end = c.end;
    r.dec.total = c.total;
    EXPECT_EQ(r.transcode(), c.ok);
    EXPECT_EQ(r.enc.eos.load(), 1);
    EXPECT_EQ(r.enc.data_after_eos.load(), 0);
    EXPECT_EQ(r.sink.flushes, 0);  // transcode never flushes
    if (c.ok) {
        EXPECT_EQ(r.sink.received.load(), c.total);
        EXPECT_TRUE(pmedia_audio_transcoder_flush(r.t));
    } else {
        EXPECT_TRUE(log.contains("pmedia_audio_transcoder:"));
        // The count is kept to show that the refused flush does not push leftover bytes to the
        // sink either.
        uint64_t before = r.sink.received.load();
        EXPECT_FALSE(pmedia_audio_transcoder_flush(r.t));
        EXPECT_EQ(r.sink.flushes, 0);
        EXPECT_EQ(r.sink.received.load(), before);
    }
}

// A decoder that returns true without ending its stream counts as a success, so even the 3 odd
// bytes behind 2 MiB must arrive.
INSTANTIATE_TEST_SUITE_P(
    decoders, transcoder_endings,
    ::testing::Values(ending_case{"no_data", ending::eos, 0, true},
                      ending_case{"no_data_no_eos", ending::no_eos, 0, true},
                      ending_case{"all_data_no_eos", ending::no_eos, 2 * kMiB + 3, true},
                      ending_case{"fail_before_output", ending::fail_before, kMiB, false},
                      ending_case{"fail_midway", ending::fail_midway, 3 * kMiB, false},
                      ending_case{"fail_after_last_write", ending::fail_after_last, 3 * kMiB,
                                  false}),
    [](const ::testing::TestParamInfo<ending_case> &i) { return std::string(i.param.name); });

// ---- sinks that fail

struct sink_case {
    const char *name;
    uint64_t fail_after;
    uint64_t short_after;
    bool fail_when_done;
    uint64_t total;
};

void PrintTo(const sink_case &c, std::ostream *os) {
    *os << c.name;
}

class transcoder_sinks : public ::testing::TestWithParam<sink_case> {};

TEST_P(transcoder_sinks, failure_stops_and_refuses_flush) {
    const sink_case &c = GetParam();
    rig r;
    r.dec.total = c.total;
    r.sink.fail_after = c.fail_after;
    r.sink.short_after = c.short_after;
    if (c.fail_when_done) r.sink.fail_when_done = &r.dec;
    EXPECT_FALSE(r.transcode());
    EXPECT_EQ(r.enc.eos.load(), 1);
    // When the sink fails only after the decoder has finished, the decoder cannot have noticed, so
    // these two checks apply to the other rows.
    if (!c.fail_when_done) {
        EXPECT_TRUE(r.dec.write_failed);  // the decoder learnt of it and stopped
        EXPECT_LT(r.dec.produced, c.total);
    }
    uint64_t before = r.sink.received.load();
    EXPECT_FALSE(pmedia_audio_transcoder_flush(r.t));
    EXPECT_EQ(r.sink.flushes, 0);
    EXPECT_EQ(r.sink.received.load(), before);
    // A stopped transcoder stays stopped.
    EXPECT_FALSE(r.transcode());
}

// 8 MiB keeps the decoder producing long enough to meet the failure. The last row needs the
// opposite: its 100000 bytes must fit between decoder and sink, because the sink waits for the
// decoder to finish.
INSTANTIATE_TEST_SUITE_P(
    sinks, transcoder_sinks,
    ::testing::Values(sink_case{"fails_at_once", 0, UINT64_MAX, false, 8 * kMiB},
                      sink_case{"fails_after_1_mib", kMiB, UINT64_MAX, false, 8 * kMiB},
                      sink_case{"takes_fewer", UINT64_MAX, 600000, false, 8 * kMiB},
                      sink_case{"fails_after_decoder_finished", UINT64_MAX, UINT64_MAX, true,
                                100000}),
    [](const ::testing::TestParamInfo<sink_case> &i) { return std::string(i.param.name); });

TEST(transcoder, slow_sink_holds_the_decoder_back) {
    pu_testing::scratch_dir dir;
    rig r;
    r.sink.inner = pmedia_file_sink_create(dir.file("out.pcm").c_str());
    ASSERT_NE(r.sink.inner, nullptr);
    // The delay applies to each write, which makes the decoder the faster side and lets the ring
    // fill up.
    r.sink.delay_msec = 5;
    r.dec.total = 8 * kMiB;
    r.dec.pieces = {9000, 65536, 1};
    ASSERT_TRUE(r.transcode(std::chrono::milliseconds(20000)));
    EXPECT_TRUE(pu_testing::read_file(dir.file("out.pcm")) == pattern(8 * kMiB));
    // Produced but not yet taken by the sink: at most the ring and the piece being written.
    EXPECT_LE(r.dec.max_outstanding,
              PMEDIA_AUDIO_TRANSCODER_RING_SIZE + PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE);
    // The lower bound proves that the ring did fill. Without it the upper bound would also hold
    // for a decoder that was simply too slow.
    EXPECT_GT(r.dec.max_outstanding, PMEDIA_AUDIO_TRANSCODER_RING_SIZE / 2);
}

// ---- mode choice and set-up

struct mode_case {
    const char *name;
    std::vector<int32_t> decoder_modes;
    std::vector<int32_t> encoder_modes;
    bool ok;
    std::vector<std::string> mode_calls;  // the set_mode calls that happened
};

void PrintTo(const mode_case &c, std::ostream *os) {
    *os << c.name;
}

class transcoder_modes : public ::testing::TestWithParam<mode_case> {};

// A shared mode 2 is preferred to a shared mode 1. It is set on both sides and the transcode still
// fails, so the decoder does not run. With no shared mode, set_mode is not called at all.
TEST_P(transcoder_modes, choice) {
    const mode_case &c = GetParam();
    rig r;
    // Both fakes write to one list, which keeps the order of calls between them visible.
    r.dec.calls = r.enc.calls = &r.calls;
    r.dec.modes = c.decoder_modes;
    r.enc.modes = c.encoder_modes;
    r.dec.total = 1000;
    EXPECT_EQ(r.transcode(), c.ok);
    std::vector<std::string> modes;
    for (const auto &s : r.calls)
        if (s.find("mode") != std::string::npos) modes.push_back(s);
    EXPECT_EQ(modes, c.mode_calls);
    EXPECT_EQ(r.dec.runs, c.ok ? 1 : 0);
    EXPECT_EQ(r.sink.received.load(), c.ok ? 1000u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    modes, transcoder_modes,
    ::testing::Values(
        mode_case{"pcm_only_with_both", {1}, {1, 2}, true, {"decoder mode 1", "encoder mode 1"}},
        mode_case{
            "mode_2_fails_after_set_mode", {2}, {2}, false, {"decoder mode 2", "encoder mode 2"}},
        mode_case{
            "both_prefer_mode_2", {1, 2}, {1, 2}, false, {"decoder mode 2", "encoder mode 2"}},
        mode_case{"nothing_in_common", {1}, {2}, false, {}}),
    [](const ::testing::TestParamInfo<mode_case> &i) { return std::string(i.param.name); });

// The exact order the transcoder must keep: modes first, both callbacks last before run, so that
// the decoder has somewhere to write. The sample size is the rig's 16 bits divided by 8. A new
// set-up step in the transcoder has to be added here.
const std::vector<std::string> kSetUpOrder{
    "decoder mode 1", "encoder mode 1",   "uri /music/take1.wav", "duration 90000",
    "start 1500",     "end 60000",        "channels 2",           "frequency 48000",
    "sample size 2",  "decoder callback", "encoder callback",     "run"};

TEST(transcoder, set_up_order_and_length) {
    rig r;
    r.dec.calls = r.enc.calls = &r.calls;
    r.dec.total = 4096;
    EXPECT_EQ(pmedia_audio_transcoder_get_length(r.t), 0u);
    ASSERT_TRUE(r.transcode());
    EXPECT_EQ(r.calls, kSetUpOrder);
    EXPECT_EQ(r.dec.sample_size, 2u);
    EXPECT_EQ(pmedia_audio_transcoder_get_length(r.t), 0u);
}

class transcoder_set_up_failure : public ::testing::TestWithParam<std::string> {};

TEST_P(transcoder_set_up_failure, fails_before_run) {
    rig r;
    r.dec.calls = r.enc.calls = &r.calls;
    // Both fakes get the same name, but each step belongs to just one of them, so exactly one call
    // fails.
    r.dec.fail_step = r.enc.fail_step = GetParam();
    r.dec.total = 4096;
    EXPECT_FALSE(r.transcode());
    EXPECT_EQ(r.dec.runs, 0);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back(), GetParam());  // nothing after the failed step
    EXPECT_FALSE(pmedia_audio_transcoder_flush(r.t));
    EXPECT_EQ(r.sink.flushes, 0);
}

// The last entry, "run", is left out because the fake's run ignores the answer of step and would
// not fail there.
INSTANTIATE_TEST_SUITE_P(steps, transcoder_set_up_failure,
                         ::testing::ValuesIn(std::vector<std::string>(kSetUpOrder.begin(),
                                                                      kSetUpOrder.end() - 1)),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             // gtest takes only letters, digits and underscores in test names, so
                             // "uri /music/take1.wav" becomes "uri__music_take1_wav". The cast
                             // matters because isalnum is undefined for negative values.
                             std::string n = i.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// 24 / 8 = 3. The decoder has no data here, as total stays 0, and the transcode still succeeds.
TEST(transcoder, bits_become_bytes_per_sample) {
    rig r;
    pmedia_audio_transcoder_set_bits_per_sample(r.t, 24);
    ASSERT_TRUE(r.transcode());
    EXPECT_EQ(r.dec.sample_size, 3u);
}

TEST(transcoder, missing_parts_fail) {
    for (int missing = 0; missing < 3; ++missing) {
        // A fresh rig for each round, so that only one part is missing at a time.
        rig r;
        if (missing == 0) pmedia_audio_transcoder_set_decoder(r.t, nullptr);
        if (missing == 1) pmedia_audio_transcoder_set_encoder(r.t, nullptr);
        if (missing == 2) pmedia_audio_transcoder_set_sink(r.t, nullptr);
        EXPECT_FALSE(r.transcode()) << missing;
        EXPECT_EQ(r.dec.runs, 0) << missing;
    }
}

// ---- the pump thread without resources

std::atomic<bool> g_refuse_all{false};

// Requests of exactly the piece size are refused even while the flag is off. This hits the pump's
// buffer and lets other allocations of a different size through.
void *refusing_alloc(size_t size) {
    if (g_refuse_all.load() || size == PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE) return nullptr;
    return malloc(size);
}

TEST(transcoder, pump_thread_that_cannot_start_fails_before_run) {
    rig r;
    r.dec.total = 4096;
    // Set only after the rig exists, since creating the transcoder under a handler that refuses
    // everything would fail too early.
    g_refuse_all = true;
    pu_alloc_set_alloc_handler(refusing_alloc);
    bool ok = pmedia_audio_transcoder_transcode(r.t);
    // Handler and flag are global, so both are reset before the checks and cannot affect later
    // tests.
    pu_alloc_set_alloc_handler(nullptr);
    g_refuse_all = false;
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.dec.runs, 0);
    // The encoder gets its end of stream although the decoder was not run.
    EXPECT_EQ(r.enc.eos.load(), 1);
    EXPECT_FALSE(pmedia_audio_transcoder_flush(r.t));
}

TEST(transcoder, pump_without_buffer_stops_the_decoder) {
    rig r;
    // With the pump unable to take anything, 4 MiB is enough for the decoder to meet a refused
    // write instead of finishing into the ring.
    r.dec.total = 4 * kMiB;
    pu_alloc_set_alloc_handler(refusing_alloc);
    bool ok = r.transcode();
    pu_alloc_set_alloc_handler(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.enc.eos.load(), 1);
    EXPECT_TRUE(r.dec.write_failed);
    EXPECT_EQ(r.sink.received.load(), 0u);
    EXPECT_FALSE(pmedia_audio_transcoder_flush(r.t));
}

TEST(transcoder, uri_copy_and_free_leave_the_parts_alone) {
    rig r;
    std::string path = "/music/a.flac";
    ASSERT_TRUE(pmedia_audio_transcoder_set_uri(r.t, path.c_str()));
    // Changing the caller's string after the call shows that the transcoder kept its own copy.
    path[1] = 'X';
    r.dec.calls = &r.calls;
    ASSERT_TRUE(r.transcode());
    // Only the decoder records here, so the path is the second entry, right after "decoder mode
    // 1".
    EXPECT_EQ(r.calls.at(1), "uri /music/a.flac");
    EXPECT_FALSE(pmedia_audio_transcoder_set_uri(r.t, nullptr));
}

}  // namespace
