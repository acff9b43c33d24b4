// The DRM stand-in: container files read and written in their documented byte layout (built
// here by hand, so the reader is checked against the layout and not against its own writer),
// damaged containers refused, injected failures reaching callers, copy and move transfers
// over loopback with the visible hand-shake, the MPEG checker and the parser factory that must
// decline ordinary MIME types.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "platform/drm/pdrm_media.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

// Writes v big-endian over four existing bytes: 64 at offset 8 becomes 00 00 00 40. The string
// must already reach to at + 4, since nothing here grows it.
void put32(std::string *s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The 64-bit form, again with the most significant byte first: a content length of 1000 ends in
// the bytes 03 e8.
void put64(std::string *s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) (*s)[at + i] = static_cast<char>(v >> (56 - 8 * i));
}

// A container in the documented layout.
std::string container(uint32_t status, uint32_t cci, uint8_t movable, const std::string &content,
                      const std::string &block) {
    // Starting from 64 zero bytes leaves offsets 21 to 23 and 36 to 63 at zero;
    // DamagedContainersAreRefused sets one of them to show that it matters. Content and block
    // follow directly, so the file is 64 + content + block bytes long.
    std::string s(64, '\0');
    // Eight characters replace eight, so the header keeps its length and the offsets below hold.
    s.replace(0, 8, "PDRMCF1\n");
    put32(&s, 8, 64);
    put32(&s, 12, status);
    put32(&s, 16, cci);
    s[20] = static_cast<char>(movable);
    put64(&s, 24, content.size());
    put32(&s, 32, static_cast<uint32_t>(block.size()));
    return s + content + block;
}

// Gives the block as a string, or "(failed)" when the read is refused, so a failure cannot be
// mistaken for an empty block. The text is copied first because it has to be given back to
// pu_alloc_free.
std::string read_block(const std::string &path) {
    char *text = nullptr;
    if (!cipher_file_read_didl(path.c_str(), &text, cipher_file_context_global_get_instance()))
        return "(failed)";
    std::string out = text;
    pu_alloc_free(text);
    return out;
}

class CipherFile : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, which is when armed failures may be left over
    // for the next test.
    void TearDown() override { pdrm_standin_reset(); }
    std::string put(const std::string &bytes) {
        pu_testing::write_file(path, bytes);
        return path;
    }
    // Declared before path, whose initialiser calls dir.file: members are built in the order of
    // their declaration.
    pu_testing::scratch_dir dir;
    std::string path = dir.file("rec.pdrm");
    cipher_file_context *ctx = cipher_file_context_global_get_instance();
};

TEST_F(CipherFile, StatusCopyControlAndBlockRoundTrip) {
    const std::string content(1000, 'v');
    put(container(0, 4, 1, content, "<DIDL-Lite/>"));
    cipher_file_status st = {};
    ASSERT_TRUE(cipher_file_get_status(path.c_str(), &st, ctx));
    EXPECT_EQ(st.status, 0u);
    EXPECT_EQ(st.content_length, 1000u);
    EXPECT_GT(st.modified, 0);
    cipher_file_cci_status cci = {};
    ASSERT_TRUE(cipher_file_get_cci_status(path.c_str(), &cci, ctx));
    EXPECT_EQ(cci.cci, 4u);
    EXPECT_EQ(cci.movable, 1);
    EXPECT_EQ(read_block(path), "<DIDL-Lite/>");

    // A longer and then a shorter block; the recording's bytes stay as they were.
    const std::string didl =
        "CIPHER-FILE-VERSION,2.0,DIDL-LITE,<DIDL-Lite><item id=\"1\"><dc:title>A\\, "
        "\"b\" \xe6\x97\xa5</dc:title></item></DIDL-Lite>";
    // The text holds a backslash, a comma, quotes, tags and three UTF-8 bytes and must come back
    // byte for byte, so the block is stored without escaping or splitting it.
    ASSERT_TRUE(cipher_file_write_didl(path.c_str(), didl.c_str(), ctx));
    EXPECT_EQ(read_block(path), didl);
    // Comparing the whole file also proves that the length at offset 32 was rewritten together
    // with the block.
    EXPECT_EQ(pu_testing::read_file(path), container(0, 4, 1, content, didl));
    // An empty block must shorten the file to 64 + 1000 = 1064 bytes. A leftover tail would make
    // it a damaged container, because the file has to end where the block ends.
    ASSERT_TRUE(cipher_file_write_didl(path.c_str(), "", ctx));
    EXPECT_EQ(read_block(path), "");
    EXPECT_EQ(pu_testing::read_file(path), container(0, 4, 1, content, ""));
}

// For statuses 1, 2 and 3 the checked call refuses while the no_check call still gives the value,
// so the refusal comes from the status and not from the file's layout.
TEST_F(CipherFile, CheckedCopyControlNeedsAUsableContainer) {
    cipher_file_cci_status cci = {};
    for (uint32_t status : {1u, 2u, 3u}) {
        put(container(status, 2, 0, "x", ""));
        EXPECT_FALSE(cipher_file_get_cci_status(path.c_str(), &cci, ctx)) << status;
        EXPECT_TRUE(cipher_file_get_cci_status_no_check(path.c_str(), &cci, ctx)) << status;
        EXPECT_EQ(cci.cci, 2u);
    }
}

// Each edited header differs from a good file of 73 bytes (64 + 6 + 3) in one field only, so a
// refusal can be put down to that field.
TEST_F(CipherFile, DamagedContainersAreRefused) {
    std::string good = container(0, 0, 0, "abcdef", "blk");
    std::string bad_magic = good;
    bad_magic[0] = 'Q';
    std::string bad_size = good;
    put32(&bad_size, 8, 65);
    std::string bad_cci = good;
    put32(&bad_cci, 16, 1);
    std::string bad_flag = good;
    bad_flag[20] = 2;
    std::string reserved = good;
    reserved[40] = 1;
    std::string huge_block = good;
    put32(&huge_block, 32, PDRM_CIPHER_FILE_BLOCK_MAX + 1);
    std::string long_content = good;
    // With a length of 2^64 - 1, adding the 64 header bytes and the block's 3 wraps round to 66,
    // so this case also covers a size sum that overflows 64 bits.
    put64(&long_content, 24, ~uint64_t{0});
    // Built with an explicit length, because a plain literal would end at the NUL. The block is
    // handed out as a C string, which could not show the byte after the NUL, so reading it has to
    // fail.
    std::string nul_block = container(0, 0, 0, "abcdef", std::string("a\0b", 3));
    // The first four cases concern the size: nothing at all, 63 of the 64 header bytes, one byte
    // short and one byte over. The file size has to match the header exactly, in both directions.
    const std::string cases[] = {
        "",         good.substr(0, 63), good.substr(0, good.size() - 1),
        good + "x", bad_magic,          bad_size,
        bad_cci,    bad_flag,           reserved,
        huge_block, long_content,
    };
    cipher_file_status st;
    for (const auto &c : cases) {
        put(c);
        EXPECT_FALSE(cipher_file_get_status(path.c_str(), &st, ctx)) << c.size();
        EXPECT_EQ(read_block(path), "(failed)");
        EXPECT_FALSE(cipher_file_write_didl(path.c_str(), "new", ctx));
        EXPECT_EQ(pu_testing::read_file(path), c) << "a refused file is left as it was";
    }
    put(nul_block);
    EXPECT_EQ(read_block(path), "(failed)");
    EXPECT_FALSE(cipher_file_get_status(dir.path().c_str(), &st, ctx));
    EXPECT_FALSE(cipher_file_get_status(dir.file("none").c_str(), &st, ctx));
    put(good);
    // The container is good here, so only the block's length, one byte over the limit, can cause
    // the refusal.
    EXPECT_FALSE(cipher_file_write_didl(
        path.c_str(), std::string(PDRM_CIPHER_FILE_BLOCK_MAX + 1, 'x').c_str(), ctx));
}

// A failure is armed with the call's name, the code and the number of calls that fail, and is
// counted for each name apart: two status calls fail and the third succeeds, while the read stays
// armed until read_block uses it up.
TEST_F(CipherFile, InjectedFailuresReachTheCaller) {
    put(container(0, 0, 0, "abc", "d"));
    cipher_file_status st;
    cipher_file_cci_status cci;
    pdrm_standin_fail("cipher_file_get_status", 1, 2);
    pdrm_standin_fail("cipher_file_read_didl", 1, 1);
    pdrm_standin_fail("cipher_file_write_didl", 1, 1);
    pdrm_standin_fail("cipher_file_get_cci_status", 1, 1);
    EXPECT_FALSE(cipher_file_get_status(path.c_str(), &st, ctx));
    EXPECT_FALSE(cipher_file_get_status(path.c_str(), &st, ctx));
    EXPECT_TRUE(cipher_file_get_status(path.c_str(), &st, ctx));
    EXPECT_EQ(read_block(path), "(failed)");
    EXPECT_EQ(read_block(path), "d");
    EXPECT_FALSE(cipher_file_write_didl(path.c_str(), "e", ctx));
    EXPECT_FALSE(cipher_file_get_cci_status(path.c_str(), &cci, ctx));
    EXPECT_TRUE(cipher_file_get_cci_status(path.c_str(), &cci, ctx));
    pdrm_standin_fail("pdrm_global_create", 1, 1);
    EXPECT_FALSE(pdrm_global_create(dir.path().c_str()));
    EXPECT_TRUE(pdrm_global_create(dir.path().c_str()));
    EXPECT_FALSE(pdrm_global_create(path.c_str()));  // not a directory
    pdrm_global_free();
}

// The recording is 100 packets of 192 bytes. A time range holds start, end and duration: 10000 to
// 20000 of 100000 is 10 to 20 percent, so the range starts at byte 1920 and is 1920 bytes long.
TEST_F(CipherFile, ContentRangeOfATimeRange) {
    put(container(0, 0, 0, std::string(192 * 100, 't'), ""));
    pdrm_content_range r = {};
    pdrm_time_range t = {10000, 20000, 100000};
    ASSERT_EQ(pdrm_source_get_content_range(path.c_str(), &t, 0, 5, &r), PDRM_OK);
    EXPECT_EQ(r.first, 192u * 10);
    EXPECT_EQ(r.length, 192u * 10);
    EXPECT_EQ(r.total, 192u * 100);
    t = {15, 100000, 100000};  // to the end, the start on a packet boundary
    ASSERT_EQ(pdrm_source_get_content_range(path.c_str(), &t, 0, 5, &r), PDRM_OK);
    // 19200 * 15 / 100000 is 2.88 bytes, which lies inside the first packet and is rounded down to
    // its start.
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.length, 192u * 100);
    t = {1000, 2000, 0};  // no duration: the bitrate
    ASSERT_EQ(pdrm_source_get_content_range(path.c_str(), &t, 1920, 5, &r), PDRM_OK);
    // Without a duration, the position is time * rate / 1000: 1000 * 1920 / 1000 gives 1920, which
    // is already a packet boundary.
    EXPECT_EQ(r.first, 1920u);
    EXPECT_EQ(r.length, 1920u);
    EXPECT_GE(pdrm_source_get_content_range(path.c_str(), &t, 1920, 4, &r), 0x4000u);
    // Start equals end: an empty range is an error and not a range of length 0.
    t = {2000, 2000, 10000};
    EXPECT_GE(pdrm_source_get_content_range(path.c_str(), &t, 0, 5, &r), 0x4000u);

    // A recording of 2^40 bytes (a sparse file): no product of length and time overflows.
    const uint64_t total = uint64_t{1} << 40;
    std::string header = container(0, 0, 0, "", "");
    put64(&header, 24, total);
    put(header);
    // truncate extends the file without writing the content, so the size agrees with the length
    // put into the header and the container is not refused as damaged.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(64 + total)), 0);
    t = {3600000, 7200000, 4000000000u};
    ASSERT_EQ(pdrm_source_get_content_range(path.c_str(), &t, 0, 5, &r), PDRM_OK);
    // Splitting into quotient and remainder keeps the products small. 2^40 / 4000000000 is 274
    // with 3511627776 left over, so first is 274 * 3600000 + 3160464 = 989560464. That is 144
    // bytes into a packet, hence the expected start 989560320.
    const uint64_t first =
        total / 4000000000u * 3600000 + total % 4000000000u * 3600000 / 4000000000u;
    EXPECT_EQ(r.first, first - first % 192);
    EXPECT_EQ(r.total, total);
    EXPECT_GT(r.length, 0u);
}

// One key exchange seen from the sink: its callbacks, waited for with a time limit.
struct exchange {
    // Held for the writes in the callbacks and for the test in wait. The tests read a status
    // without it, but only after wait has seen the matching counter change.
    std::mutex lock;
    std::condition_variable changed;
    int ake_calls = 0, move_calls = 0;
    uint32_t ake_status = 0, move_status = 0;

    // Counter and status change under one lock, so a waiter that sees the count also sees the
    // status that belongs to it. user is the exchange's own address, given when the key exchange
    // was started.
    static void on_ake(uint32_t status, pdtcp_ake *, void *user) {
        auto *e = static_cast<exchange *>(user);
        std::lock_guard<std::mutex> g(e->lock);
        ++e->ake_calls;
        e->ake_status = status;
        e->changed.notify_all();
    }
    // Has a counter of its own, so a test can wait for the end of a commitment separately, or show
    // that no such call came because move_calls is still 0.
    static void on_move(uint32_t status, pdtcp_ake *, void *user) {
        auto *e = static_cast<exchange *>(user);
        std::lock_guard<std::mutex> g(e->lock);
        ++e->move_calls;
        e->move_status = status;
        e->changed.notify_all();
    }
    // Takes a pointer to member so that one function serves both counters. The predicate makes it
    // return at once when the callback came first and ignores spurious wake-ups; after ten seconds
    // without a call the result is false.
    bool wait(int exchange::*calls) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return this->*calls > 0; });
    }
};

// The receiving end for pdrm_source_send_data: its address travels as the user pointer, and write
// gathers the bytes, the number of packets and the end mark for the test to compare.
struct collected {
    std::string bytes;
    int packets = 0;
    bool ended = false;
    // -1 never equals packets, so nothing is stopped. 0 refuses the first packet; 2 would accept
    // two and refuse the third.
    int stop_after = -1;
    // A call of length 0 marks the end of the data and is not counted as a packet. Returning 0
    // makes the send fail, returning 1 lets it go on.
    static int write(const uint8_t *data, size_t length, void *user) {
        auto *c = static_cast<collected *>(user);
        if (length == 0) {
            c->ended = true;
            return 1;
        }
        if (c->packets == c->stop_after) return 0;
        ++c->packets;
        c->bytes.append(reinterpret_cast<const char *>(data), length);
        return 1;
    }
};

class Transfer : public ::testing::Test {
protected:
    // The settings come before pdtcp_startup, which fails without the data directory given as
    // parameter 1 (see StartupNeedsThePrivateDataDirectory). Port 0 lets the system pick a free
    // port, so no fixed number can collide; the real one is then asked from the listener.
    void SetUp() override {
        ASSERT_EQ(pdtcp_create_dtcp(&engine), PDTCP_OK);
        ASSERT_EQ(pdtcp_set_source_connection_timeout(engine, 1000), PDTCP_OK);
        ASSERT_EQ(pdtcp_set_ecc_timing_back(engine), PDTCP_OK);
        ASSERT_EQ(pdtcp_set_additional_param(engine, 1, dir.path().c_str()), PDTCP_OK);
        ASSERT_EQ(pdtcp_startup(engine), PDTCP_OK);
        ASSERT_EQ(pdtcp_source_listen_ake(engine, "127.0.0.1", 0, &listener), PDTCP_OK);
        ASSERT_EQ(pdtcp_source_get_port(listener, &port), PDTCP_OK);
    }
    // Goes in the reverse order of SetUp, the listener before the engine it was made from. The
    // listener is still null when SetUp stopped before listening.
    void TearDown() override {
        if (listener) pdtcp_source_close_listen_ake(&listener);
        pdtcp_shutdown(engine);
        pdtcp_destroy_dtcp(&engine);
        pdrm_standin_reset();
    }
    // Receives content through a sink into path and makes it usable.
    void receive(pdtcp_ake *ake, bool move, const std::string &content, exchange *e,
                 const std::string &path) {
        // A failed ASSERT in here leaves this helper only, and the calling test goes on. e is used
        // for moves alone and has to be the exchange whose callbacks were given when ake was
        // started.
        pdrm_sink *sink = nullptr;
        ASSERT_EQ(move ? pdrm_sink_create_mv(ake, path.c_str(), &sink)
                       : pdrm_sink_create(ake, path.c_str(), &sink),
                  PDRM_OK);
        media_mpeg checker = {nullptr};
        ASSERT_TRUE(media_mpeg_init(&checker));
        ASSERT_TRUE(media_mpeg_set_cmd(&checker, move ? MEDIA_MPEG_CMD_MOVE : MEDIA_MPEG_CMD_COPY));
        ASSERT_TRUE(media_mpeg_set_src_domain(&checker, 2));
        ASSERT_TRUE(media_mpeg_set_dst_domain(&checker, 8));
        // The checker has to pass before the sink gets it: domains 2 and 8 are the admitted pair,
        // and the command follows the kind of transfer.
        ASSERT_TRUE(media_mpeg_check(&checker));
        ASSERT_EQ(pdrm_sink_set_buf_size(sink, 0x100000), PDRM_OK);
        ASSERT_EQ(pdrm_sink_open(sink), PDRM_OK);
        ASSERT_EQ(pdrm_sink_set_media_mpeg(sink, &checker), PDRM_OK);
        size_t consumed = 0;
        // The last ten bytes are kept back for the flush: a content of 5000 goes in as 4990 and
        // 10. content must hold at least ten bytes, or the subtraction wraps.
        ASSERT_EQ(pdrm_sink_write_data(sink, reinterpret_cast<const uint8_t *>(content.data()),
                                       content.size() - 10, &consumed),
                  PDRM_OK);
        EXPECT_EQ(consumed, content.size() - 10);
        ASSERT_EQ(pdrm_sink_flush_data(
                      sink, reinterpret_cast<const uint8_t *>(content.data()) + content.size() - 10,
                      10, &consumed),
                  PDRM_OK);
        // Not yet readable while it is being written, nor usable before the close.
        cipher_file_status st;
        EXPECT_FALSE(cipher_file_get_status(path.c_str(), &st, ctx));
        EXPECT_NE(pdrm_sink_usable(sink), PDRM_OK);
        ASSERT_EQ(pdrm_sink_close(sink, 0), PDRM_OK);
        std::string final_path = path + ".final";
        ASSERT_EQ(rename(path.c_str(), final_path.c_str()), 0);
        // The sink was created with the old name, so it is told the new one before the commitment
        // and the usable step.
        ASSERT_EQ(pdrm_sink_set_path(sink, final_path.c_str()), PDRM_OK);
        if (move) {
            EXPECT_NE(pdrm_sink_usable(sink), PDRM_OK) << "a move is usable only once committed";
            ASSERT_EQ(pdrm_sink_do_commitment(sink), PDRM_OK);
            // The result of the commitment arrives through on_move. The container turns usable
            // only after it, so this wait has to stand before pdrm_sink_usable.
            ASSERT_TRUE(e->wait(&exchange::move_calls));
            EXPECT_EQ(e->move_status, PDTCP_OK);
        }
        EXPECT_EQ(pdrm_sink_usable(sink), PDRM_OK);
        media_mpeg_free(&checker);
        pdrm_sink_free(sink);
        // Puts the file back under the name the caller passed, where the tests look for it.
        ASSERT_EQ(rename(final_path.c_str(), path.c_str()), 0);
    }

    pu_testing::scratch_dir dir;
    pdtcp_engine *engine = nullptr;
    pdtcp_listener *listener = nullptr;
    uint16_t port = 0;
    cipher_file_context *ctx = cipher_file_context_global_get_instance();
};

TEST_F(Transfer, CopyThroughASinkAndBackOutThroughASource) {
    exchange e;
    pdtcp_ake *ake = nullptr;
    // PDTCP_OK only says that the exchange was started. Whether it succeeded comes with on_ake,
    // where the tests take a status up to 255 as success.
    ASSERT_EQ(pdtcp_sink_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e, &ake), PDTCP_OK);
    ASSERT_TRUE(e.wait(&exchange::ake_calls));
    ASSERT_LE(e.ake_status, 255u);
    uint8_t label = 0;
    EXPECT_GT(pdtcp_sink_mv_get_kxm_label(ake, &label), 255u) << "a copy has no move label";
    std::string content;
    // 7 and 256 share no factor, so the content runs through all 256 byte values before it
    // repeats, zero and values above 127 included.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
    const std::string path = dir.file("copy.pdrm");
    receive(ake, false, content, &e, path);
    EXPECT_EQ(pdtcp_sink_close_ake(&ake), PDTCP_OK);
    EXPECT_EQ(ake, nullptr);

    cipher_file_cci_status cci = {};
    ASSERT_TRUE(cipher_file_get_cci_status(path.c_str(), &cci, ctx));
    EXPECT_EQ(cci.cci, uint32_t{PDRM_CCI_COPY_ONE_GENERATION});
    EXPECT_EQ(cci.movable, 0);

    pdrm_source *source = nullptr;
    // 1000 is the packet size, so the 5000 bytes arrive as the 5 packets expected below.
    ASSERT_EQ(pdrm_source_create(listener, path.c_str(), 1000, &source), PDRM_OK);
    ASSERT_EQ(pdrm_source_set_unusable_timeout(source, 75000), PDRM_OK);
    collected all;
    ASSERT_EQ(pdrm_source_send_data(source, collected::write, nullptr, &all), PDRM_OK);
    EXPECT_EQ(all.bytes, content);
    EXPECT_EQ(all.packets, 5);
    EXPECT_TRUE(all.ended);

    // The fields are first, length and total: bytes 100 to 149 of 5000.
    pdrm_content_range range = {100, 50, content.size()};
    ASSERT_EQ(pdrm_source_set_content_range(source, &range), PDRM_OK);
    collected part;
    ASSERT_EQ(pdrm_source_send_data(source, collected::write, nullptr, &part), PDRM_OK);
    EXPECT_EQ(part.bytes, content.substr(100, 50));

    collected stopped;
    stopped.stop_after = 0;
    EXPECT_GE(pdrm_source_send_data(source, collected::write, nullptr, &stopped), 0x4000u);
    // Passed as the callback between write and the user pointer; its 0 must fail the send as well.
    // It captures nothing, so it converts to a plain function pointer.
    auto refuse = [](void *) { return 0; };
    collected undone;
    EXPECT_GE(pdrm_source_send_data(source, collected::write, refuse, &undone), 0x4000u);
    // 100 + 5000 runs past the end of the recording. Setting such a range succeeds, and it is the
    // send that refuses it.
    range = {100, content.size(), content.size()};
    ASSERT_EQ(pdrm_source_set_content_range(source, &range), PDRM_OK);
    EXPECT_GE(pdrm_source_send_data(source, collected::write, nullptr, &undone), 0x4000u);
    // A valid range is set again first, so the error below can only stem from the cancel. The
    // cancel comes before the send and still takes effect on it.
    range = {0, content.size(), content.size()};
    ASSERT_EQ(pdrm_source_set_content_range(source, &range), PDRM_OK);
    ASSERT_EQ(pdrm_source_cancel(source), PDRM_OK);
    EXPECT_EQ(pdrm_source_send_data(source, collected::write, nullptr, &undone),
              PDRM_ERROR_CANCELLED);
    pdrm_source_free(source);

    // A copy is still usable after it was sent.
    cipher_file_status st;
    ASSERT_TRUE(cipher_file_get_status(path.c_str(), &st, ctx));
    EXPECT_EQ(st.status, 0u);
}

TEST_F(Transfer, MoveIsCommittedAndLeavesTheSourceMoved) {
    // The source's recording, then a move exchange whose label the sender uses.
    const std::string original = dir.file("original.pdrm");
    std::string content(3000, 'm');
    pu_testing::write_file(original, container(0, 4, 1, content, "<DIDL-Lite/>"));
    exchange e;
    pdtcp_ake *ake = nullptr;
    ASSERT_EQ(pdtcp_sink_mv_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e,
                                   exchange::on_move, &e, &ake),
              PDTCP_OK);
    ASSERT_TRUE(e.wait(&exchange::ake_calls));
    ASSERT_LE(e.ake_status, 255u);
    uint8_t label = 0;
    ASSERT_EQ(pdtcp_sink_mv_get_kxm_label(ake, &label), PDTCP_OK);
    pdrm_source *source = nullptr;
    // The cast keeps the wrong label within a byte: 255 + 1 becomes 0 and not 256.
    EXPECT_GT(pdrm_source_create_mv(listener, original.c_str(), uint8_t(label + 1), 512, &source),
              0x3fffu)
        << "a label no move exchange gave";
    ASSERT_EQ(pdrm_source_create_mv(listener, original.c_str(), label, 512, &source), PDRM_OK);
    collected sent;
    ASSERT_EQ(pdrm_source_send_data(source, collected::write, nullptr, &sent), PDRM_OK);
    pdrm_source_free(source);
    EXPECT_EQ(sent.bytes, content);
    cipher_file_status st;
    // The original is already marked as moved once it has been sent, before the sink below has
    // received or committed anything.
    ASSERT_TRUE(cipher_file_get_status(original.c_str(), &st, ctx));
    EXPECT_EQ(st.status, uint32_t{PDRM_CIPHER_FILE_STATUS_MOVED});

    const std::string moved = dir.file("moved.pdrm");
    receive(ake, true, sent.bytes, &e, moved);
    pdtcp_sink_close_ake(&ake);
    cipher_file_cci_status cci = {};
    ASSERT_TRUE(cipher_file_get_cci_status(moved.c_str(), &cci, ctx));
    EXPECT_EQ(cci.cci, uint32_t{PDRM_CCI_NO_MORE_COPIES});
    // The moved recording is itself usable and movable, so the refusal that follows can only come
    // from the label.
    EXPECT_EQ(cci.movable, 1);
    // The committed label is spent.
    EXPECT_NE(pdrm_source_create_mv(listener, moved.c_str(), label, 512, &source), PDRM_OK);
}

TEST_F(Transfer, ExpiredKeysRefuseTheMove) {
    const std::string original = dir.file("original.pdrm");
    pu_testing::write_file(original, container(0, 4, 1, "abc", ""));
    exchange e;
    pdtcp_ake *ake = nullptr;
    ASSERT_EQ(pdtcp_sink_mv_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e,
                                   exchange::on_move, &e, &ake),
              PDTCP_OK);
    ASSERT_TRUE(e.wait(&exchange::ake_calls));
    uint8_t label = 0;
    ASSERT_EQ(pdtcp_sink_mv_get_kxm_label(ake, &label), PDTCP_OK);
    // The original is usable and movable and the label was just given out, so the expiry alone can
    // cause the refusal below.
    ASSERT_EQ(pdtcp_source_expire_kx(listener), PDTCP_OK);
    pdrm_source *source = nullptr;
    EXPECT_NE(pdrm_source_create_mv(listener, original.c_str(), label, 512, &source), PDRM_OK);
    // Closing the exchange without a commitment calls no move-done callback.
    pdtcp_sink_close_ake(&ake);
    EXPECT_EQ(e.move_calls, 0);
}

TEST_F(Transfer, HandShakeFailures) {
    // Nothing listens on the port any more.
    pdtcp_source_close_listen_ake(&listener);
    exchange e;
    pdtcp_ake *ake = nullptr;
    // The call succeeds even though nobody listens: the failure arrives through on_ake as a status
    // above 255. ake is handed out all the same and has to be closed.
    ASSERT_EQ(pdtcp_sink_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e, &ake), PDTCP_OK);
    ASSERT_TRUE(e.wait(&exchange::ake_calls));
    EXPECT_GT(e.ake_status, 255u);
    pdrm_sink *sink = nullptr;
    // An exchange that failed must not serve as the base of a sink.
    EXPECT_NE(pdrm_sink_create(ake, dir.file("x").c_str(), &sink), PDRM_OK);
    pdtcp_sink_close_ake(&ake);

    // A peer that does not speak the hand-shake is answered with an error and dropped.
    ASSERT_EQ(pdtcp_source_listen_ake(engine, "127.0.0.1", 0, &listener), PDTCP_OK);
    // The new listener was opened on port 0 again, so the number has to be asked for anew before
    // anyone connects.
    ASSERT_EQ(pdtcp_source_get_port(listener, &port), PDTCP_OK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    const char hello[] = "GET / HTTP/1.1\r\n";
    // sizeof counts the terminating NUL, which is left out: 16 bytes are sent.
    ASSERT_EQ(send(fd, hello, sizeof(hello) - 1, 0), ssize_t(sizeof(hello) - 1));
    // Limits each recv to five seconds, so a listener that never answers fails the test instead of
    // hanging it.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string answer;
    char buf[64];
    // TCP may deliver the answer in pieces, so the reads are joined until the peer closes (0) or
    // an error or the time-out gives -1.
    for (int i = 0; i < 10; ++i) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(answer, "DTCP-STANDIN/1.0 ERROR\r\n");

    // A silent peer is dropped after the connection time-out, and the listener goes on.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    // This peer connects and sends nothing. The exchange started next still has to succeed within
    // the ten seconds of wait, which the time-out of 1000 from SetUp leaves room for.
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    exchange later;
    ASSERT_EQ(pdtcp_sink_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &later, &ake),
              PDTCP_OK);
    ASSERT_TRUE(later.wait(&exchange::ake_calls));
    EXPECT_LE(later.ake_status, 255u);
    pdtcp_sink_close_ake(&ake);
    close(silent);
}

TEST_F(Transfer, WaitingMovesAreBounded) {
    // Sixteen moves may wait at once, so 17 are started: indexes 0 to 15 must succeed and 16 must
    // be refused. The eighteenth slot is for the attempts made after one move was given up.
    exchange e[18];
    pdtcp_ake *ake[18] = {};
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(pdtcp_sink_mv_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e[i],
                                       exchange::on_move, &e[i], &ake[i]),
                  PDTCP_OK);
        ASSERT_TRUE(e[i].wait(&exchange::ake_calls));
        EXPECT_EQ(e[i].ake_status > 255u, i == 16) << i;
    }
    // A move that ends without its commitment makes room for the next one.
    pdtcp_sink_close_ake(&ake[0]);
    // The room need not be free the moment the close returns, so up to 50 attempts are made, 20 ms
    // apart.
    for (int tries = 0; tries < 50; ++tries) {
        exchange next;
        ASSERT_EQ(pdtcp_sink_mv_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &next,
                                       exchange::on_move, &next, &ake[17]),
                  PDTCP_OK);
        ASSERT_TRUE(next.wait(&exchange::ake_calls));
        pu_bool ok = next.ake_status <= 255u;
        // Closing sets the slot to null, so a non-null ake[17] after the loop means that an
        // attempt succeeded.
        if (!ok) pdtcp_sink_close_ake(&ake[17]);
        if (ok) break;
        usleep(20000);
    }
    EXPECT_NE(ake[17], nullptr);
    // ake[0] has been null since its close, while the refused ake[16] is still an object that has
    // to be closed.
    for (auto &a : ake) {
        if (a) pdtcp_sink_close_ake(&a);
    }
}

TEST_F(Transfer, InjectedFailuresReachTheCaller) {
    pdrm_standin_fail("pdtcp_sink_do_ake", 0x1ff, 1);
    exchange e;
    pdtcp_ake *ake = nullptr;
    EXPECT_EQ(pdtcp_sink_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e, &ake), 0x1ffu);
    ASSERT_EQ(pdtcp_sink_do_ake(engine, "127.0.0.1", port, exchange::on_ake, &e, &ake), PDTCP_OK);
    ASSERT_TRUE(e.wait(&exchange::ake_calls));
    pdrm_sink *sink = nullptr;
    ASSERT_EQ(pdrm_sink_create(ake, dir.file("c.pdrm").c_str(), &sink), PDRM_OK);
    ASSERT_EQ(pdrm_sink_open(sink), PDRM_OK);
    pdrm_standin_fail("pdrm_sink_write_data", PDRM_NO_MORE_DATA, 1);
    // Preset to 9, so that the 0 expected after the failure proves the call wrote it.
    size_t consumed = 9;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(pdrm_sink_write_data(sink, data, 4, &consumed), PDRM_NO_MORE_DATA);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(pdrm_sink_write_data(sink, data, 4, &consumed), PDRM_OK);
    // Armed before the close but used up by the first pdrm_sink_usable. The second one succeeds,
    // so a failed try leaves the sink fit for another.
    pdrm_standin_fail("pdrm_sink_usable", 0x4100, 1);
    ASSERT_EQ(pdrm_sink_close(sink, 0), PDRM_OK);
    EXPECT_EQ(pdrm_sink_usable(sink), 0x4100u);
    EXPECT_EQ(pdrm_sink_usable(sink), PDRM_OK);
    pdrm_sink_free(sink);
    pdtcp_sink_close_ake(&ake);

    pdtcp_engine *other = nullptr;
    pdrm_standin_fail("pdtcp_create_dtcp", 0x100, 1);
    EXPECT_EQ(pdtcp_create_dtcp(&other), 0x100u);
    pdrm_standin_fail("pdtcp_startup", 0x300, 1);
    EXPECT_EQ(pdtcp_startup(engine), 0x300u);
    // The checker's calls report success as nonzero, so the injected code itself is not returned:
    // the armed check gives 0.
    pdrm_standin_fail("media_mpeg_check", 1, 1);
    media_mpeg checker = {nullptr};
    ASSERT_TRUE(media_mpeg_init(&checker));
    media_mpeg_set_cmd(&checker, MEDIA_MPEG_CMD_COPY);
    media_mpeg_set_src_domain(&checker, 2);
    media_mpeg_set_dst_domain(&checker, 8);
    EXPECT_FALSE(media_mpeg_check(&checker));
    // Needs a successful check first, so it is refused here and admitted once the check below has
    // passed.
    EXPECT_FALSE(media_mpeg_enable_parental_rate_check(&checker, 10));
    EXPECT_TRUE(media_mpeg_check(&checker));
    EXPECT_TRUE(media_mpeg_enable_parental_rate_check(&checker, 10));
    // The check judges the settings as they are now: after it passed for domain 8, domain 4 makes
    // it fail again.
    media_mpeg_set_dst_domain(&checker, 4);
    EXPECT_FALSE(media_mpeg_check(&checker));
    EXPECT_FALSE(media_mpeg_set_cmd(&checker, 7));
    media_mpeg_free(&checker);
}

// The engine gets no data directory here, so startup must fail, and listening on an engine that
// was not started must fail too. Parameter 2 is refused although its value is a directory.
TEST(DrmEngine, StartupNeedsThePrivateDataDirectory) {
    pdtcp_engine *engine = nullptr;
    ASSERT_EQ(pdtcp_create_dtcp(&engine), PDTCP_OK);
    EXPECT_GT(pdtcp_startup(engine), 255u);
    EXPECT_GT(pdtcp_set_additional_param(engine, 2, "/tmp"), 255u);
    pdtcp_listener *listener = nullptr;
    EXPECT_GT(pdtcp_source_listen_ake(engine, "0.0.0.0", 0, &listener), 255u);
    EXPECT_EQ(pdtcp_destroy_dtcp(&engine), PDTCP_OK);
    EXPECT_EQ(engine, nullptr);

    EXPECT_STREQ(pdtcp_util_http_header_blkmove_dtcp_com(), "BLKMove.dtcp.com");
    EXPECT_STREQ(pdtcp_util_http_header_range_dtcp_com(), "Range.dtcp.com");
    pu_uchar_array header;
    pu_uchar_array_init(&header);
    // The earlier content shows that the init call replaces what the array holds and does not
    // append to it.
    pu_uchar_array_cats(&header, "old");
    ASSERT_EQ(pdtcp_util_http_header_content_range_dtcp_com_init(&header), PDTCP_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(header.data), pu_array_bytes(&header)),
              "Content-Range.dtcp.com: bytes ");
    pu_array_free(&header);
}

TEST(DrmParser, DeclinesOrdinaryTypesAndParsesContainers) {
    pmedia_parser_factory *factory = media_dtcp_parser_factory_create();
    ASSERT_NE(factory, nullptr);
    // The last two are near misses: one is the accepted type without its final character, the
    // other has the right subtype under the wrong main type.
    for (const char *mime : {"video/mp4", "image/jpeg", "video/mpeg", "application/octet-stream",
                             "application/x-dtcp", "text/x-dtcp1"}) {
        EXPECT_FALSE(factory->is_mime_type_supported(factory, mime)) << mime;
    }
    EXPECT_TRUE(factory->is_mime_type_supported(factory, "application/x-dtcp1"));
    EXPECT_TRUE(factory->is_mime_type_supported(factory, pdrm_media_recording_mime_type()));
    for (const char *ext : {"mp4", "jpg", "ts", "pdrm"}) {
        EXPECT_FALSE(factory->is_extension_supported(factory, ext)) << ext;
    }

    pu_testing::scratch_dir dir;
    const std::string path = dir.file("news.pdrm");
    // Status 1 is not usable, so the first pass must refuse the file and the second, with the
    // check turned off, must parse it.
    pu_testing::write_file(path, container(1, 2, 0, "abcd", ""));
    pmedia_source *source = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
    for (int no_check : {0, 1}) {
        pmedia_parser *parser = factory->create_parser(factory);
        ASSERT_NE(parser, nullptr);
        ASSERT_TRUE(media_dtcp_parser_enable_no_check_open(parser, no_check));
        ASSERT_TRUE(parser->set_source(parser, source));
        pmedia_metadata *metadata = nullptr;
        ASSERT_EQ(parser->parse(parser, &metadata), no_check == 1);
        if (metadata) {
            // Type ids are compared as pointers here, while the title and the MIME type are
            // compared as text.
            EXPECT_EQ(metadata->type_id, pdrm_media_metadata_get_type_id());
            EXPECT_STREQ(metadata->title, "news");
            EXPECT_STREQ(metadata->mime_type, pdrm_media_recording_mime_type());
            auto *info =
                static_cast<pdrm_media_recording_info *>(pmedia_format_metadata_get_info(metadata));
            EXPECT_EQ(info->content_length, 4u);
            EXPECT_EQ(info->cci, 2u);
            metadata->free(metadata);
        }
        parser->free(parser);
    }
    source->free(source);
    factory->free(factory);
}

}  // namespace
