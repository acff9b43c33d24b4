// The checks of a DTCP upload's POST: importUri against the request path, the header table
// (411, 501, 412, 417, 400, 500 and the accepted forms), the sender's address against the
// peer (IPv4-mapped too), and copy or move from DTCP.COM_FLAGS and dtcp:uploadInfo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pu_test_log.h"
#include "transport/dtcp/dtcp_upload_request.h"

namespace {

using headers = std::vector<std::pair<std::string, std::string>>;

// Table-driven checks of the functions that judge an upload request before its body is taken. Each
// gets plain values, with no socket or server, and its answer is compared with a literal. Where
// the answer is a status, 0 means the request may go on and another number is the HTTP error to
// send. Two tests also capture the log, because the wording of a refusal is checked there. kType
// is the well-formed content type that the header cases share, so that another header decides
// their result.
const std::string kType =
    "application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=8999;"
    "CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"";

// Only the last path segment counts: the query is dropped, and neither the host, here even an
// unfilled placeholder, nor the folders need to agree.
TEST(DtcpUploadRequest, ImportUriMatchesTheRequestPath) {
    EXPECT_TRUE(dtcp_upload_import_uri_matches("http://[[IP]]:[[PORT]]/dms/upload/FS-12",
                                               "/dms/upload/FS-12"));
    EXPECT_TRUE(dtcp_upload_import_uri_matches("http://h/u/FS-12?x=1", "/other/FS-12"));
    EXPECT_FALSE(dtcp_upload_import_uri_matches("http://h/u/FS-12", "/dms/media/FS-12.tts"));
    // FS-1 is a leading part of FS-12, so a prefix comparison would wrongly accept it.
    EXPECT_FALSE(dtcp_upload_import_uri_matches("http://h/u/FS-12", "/u/FS-1"));
    // The paths are equal here, but an empty last segment names no object and must not match.
    EXPECT_FALSE(dtcp_upload_import_uri_matches("http://h/u/", "/u/"));
    EXPECT_FALSE(dtcp_upload_import_uri_matches(nullptr, "/u/FS-12"));
}

TEST(DtcpUploadRequest, HeaderTable) {
    // Everything but the 46-character host is well formed, so the 400 expected below can only come
    // from its length. long_format does the same for a 256-character format.
    const std::string long_host = "application/x-dtcp1;DTCP1HOST=" + std::string(46, '1') +
                                  ";DTCP1PORT=1;CONTENTFORMAT=\"v\"";
    const std::string long_format =
        "application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=1;CONTENTFORMAT=" + std::string(256, 'v');
    // The cases pin which answer wins as well as the answers themselves: no headers at all gives
    // 411 although the content type is missing too, and Content-Range gives 501 before that lack
    // is noticed. The same unknown Expect value is 417 in HTTP/1.1 but ignored when http11 is
    // false. A port of 70000, above 65535, gives 500 where a missing port gives 400. The last case
    // shows that header names and the word "chunked" are matched without regard to case, and that
    // chunked needs no Content-Length.
    struct {
        headers h;
        bool http11;
        int status;
    } cases[] = {
        {{}, true, 411},
        {{{"Content-Type", kType}}, true, 411},
        {{{"Content-Length", "10"}, {"Content-Range", "bytes 0-9/10"}}, true, 501},
        {{{"Transfer-Encoding", "gzip"}, {"Content-Type", kType}}, true, 501},
        {{{"Content-Length", "12x"}, {"Content-Type", kType}}, true, 412},
        {{{"Content-Length", "99999999999999999999999"}}, true, 412},
        {{{"Content-Length", "10"}, {"Expect", "200-ok"}, {"Content-Type", kType}}, true, 417},
        {{{"Content-Length", "10"}, {"Expect", "200-ok"}, {"Content-Type", kType}}, false, 0},
        {{{"Content-Length", "10"}, {"Content-Type", "video/mpeg"}}, true, 400},
        {{{"Content-Length", "10"},
          {"Content-Type", "application/x-dtcp1;DTCP1PORT=1;CONTENTFORMAT=\"v\""}},
         true,
         400},
        {{{"Content-Length", "10"},
          {"Content-Type", "application/x-dtcp1;DTCP1HOST=h;CONTENTFORMAT=\"v\""}},
         true,
         400},
        {{{"Content-Length", "10"},
          {"Content-Type", "application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=70000;CONTENTFORMAT=v"}},
         true,
         500},
        {{{"Content-Length", "10"}, {"Content-Type", long_host}}, true, 400},
        {{{"Content-Length", "10"}, {"Content-Type", long_format}}, true, 400},
        {{{"Content-Length", "10"}}, true, 412},
        {{{"transfer-encoding", "Chunked"}, {"Content-Type", kType}}, true, 0},
    };
    for (const auto &c : cases) {
        // A new state for each case, so that nothing parsed earlier can influence the next result.
        dtcp_upload_request_state state;
        // The last header is printed to identify a failing case. The empty() test must stay, since
        // back() on the empty first case would be undefined.
        EXPECT_EQ(dtcp_upload_scan_headers(c.h, c.http11, &state), c.status)
            << (c.h.empty() ? "none" : c.h.back().first + ": " + c.h.back().second);
    }
    dtcp_upload_request_state state;
    // ASSERT ends the test here on a refusal, as the fields checked below would then mean nothing.
    ASSERT_EQ(dtcp_upload_scan_headers(
                  {{"Content-Length", "188"}, {"Expect", "100-continue"}, {"Content-Type", kType}},
                  true, &state),
              0);
    EXPECT_TRUE(state.expect_continue);
    EXPECT_FALSE(state.chunked);
    EXPECT_EQ(state.content_length, 188u);
    EXPECT_EQ(state.host, "127.0.0.1");
    EXPECT_EQ(state.port, 8999);
    // The quotes around the format in kType are not part of the stored value.
    EXPECT_EQ(state.content_format, "video/vnd.dlna.mpeg-tts");
}

TEST(DtcpUploadRequest, SenderMustBeThePeer) {
    EXPECT_TRUE(dtcp_upload_host_is_peer("127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(dtcp_upload_host_is_peer("127.0.0.1", "::ffff:127.0.0.1"));
    EXPECT_TRUE(dtcp_upload_host_is_peer("::ffff:127.0.0.1", "127.0.0.1"));
    // Brackets are removed and the addresses compared by value, since these two spellings of the
    // IPv6 loopback differ as text.
    EXPECT_TRUE(dtcp_upload_host_is_peer("[::1]", "0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(dtcp_upload_host_is_peer("127.0.0.2", "127.0.0.1"));
    EXPECT_FALSE(dtcp_upload_host_is_peer("recorder.local", "127.0.0.1"));
    EXPECT_FALSE(dtcp_upload_host_is_peer("127.0.0.1", nullptr));
}

// C0000000 has the top two bits set and means a move. 80000000, the top bit alone, is refused,
// while 40000000 alone is accepted as a copy. When both sources are given they must agree as
// numbers, so c0000000 equals C0000000; when the features lack the flags, uploadInfo decides. Nine
// digits, as in 1C0000000, exceed 32 bits and give 400.
TEST(DtcpUploadRequest, CopyOrMove) {
    struct {
        const char *features, *upload_info;
        int status;
        bool move;
    } cases[] = {
        {nullptr, nullptr, 0, false},
        {"DLNA.ORG_PN=X;DTCP.COM_FLAGS=0", nullptr, 0, false},
        {"DTCP.COM_FLAGS=C0000000", nullptr, 0, true},
        {"DTCP.COM_FLAGS=80000000", nullptr, 400, false},
        {"DTCP.COM_FLAGS=c0000000", "C0000000", 0, true},
        {"DTCP.COM_FLAGS=C0000000", "0", 400, false},
        {nullptr, "C0000000", 0, true},
        {"DLNA.ORG_PN=X", "40000000", 0, false},
        {"DTCP.COM_FLAGS=zz", nullptr, 400, false},
        {"DTCP.COM_FLAGS=", nullptr, 400, false},
        {"DTCP.COM_FLAGS=1C0000000", nullptr, 400, false},
        {"garbage", nullptr, 400, false},
    };
    // Must exist before the loop, because the message checked at the end is logged by one of the
    // cases.
    pu_testing::log_capture log;
    for (const auto &c : cases) {
        bool move = false;
        EXPECT_EQ(dtcp_upload_transfer_kind(c.features, c.upload_info, &move), c.status)
            << (c.features ? c.features : "-") << " " << (c.upload_info ? c.upload_info : "-");
        // Checked for refused cases too: a 400 must leave move false.
        EXPECT_EQ(move, c.move) << (c.features ? c.features : "-");
    }
    EXPECT_TRUE(
        log.contains("DTCP.COM_FLAGS isn't equal dtcp:uploadInfo: "
                     "DTCP.COM_FLAGS=C0000000, dtcp:uploadInfo=0"));
}

// With 100 MiB free and 10 MiB reserved, exactly 90 MiB fits and one byte more gives 507. Free
// space already below the reserve gives 507 even for a need of 0.
TEST(DtcpUploadRequest, SpaceAgainstTheReserve) {
    constexpr uint64_t kMiB = 1048576;
    const struct {
        uint64_t available, reserve, need;
        int status;
        bool full;
    } cases[] = {
        {100 * kMiB, 10 * kMiB, 90 * kMiB, 0, false},
        {100 * kMiB, 10 * kMiB, 90 * kMiB + 1, 507, false},
        {100 * kMiB, 0, 100 * kMiB, 0, false},
        // Free space equal to the reserve: nothing may be written, and a copy counts it full.
        {10 * kMiB, 10 * kMiB, 0, 0, true},
        {10 * kMiB, 10 * kMiB, 1, 507, true},
        {10 * kMiB - 1, 10 * kMiB, 0, 507, true},
        {0, 0, 0, 0, true},
        // A reserve near the top of 64 bits does not wrap.
        {kMiB, UINT64_MAX, 0, 507, true},
    };
    pu_testing::log_capture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.available) + " " + std::to_string(c.reserve) + " " +
                     std::to_string(c.need));
        EXPECT_EQ(dtcp_upload_check_space(c.available, c.reserve, c.need), c.status);
        // The two functions differ on purpose when free space equals the reserve: a need of 0
        // passes the space check, yet the disk counts as full.
        EXPECT_EQ(dtcp_upload_disk_is_full(c.available, c.reserve), c.full);
    }
    // Logged by the case with 10 MiB free, 10 MiB reserved and a need of 1; 10 * 1048576 is
    // 10485760.
    EXPECT_TRUE(log.contains("free:10485760 reserved_size:10485760 size:1"));
}

// The text needs a lower-case "0x" and at least one hexadecimal digit, and nothing else may
// follow. Only the low eight bits are kept: 0x1ab is 427, which becomes 0xab, or 171.
TEST(DtcpUploadRequest, ParentalRating) {
    const struct {
        const char *text;
        bool ok;
        uint8_t rating;
    } cases[] = {
        {"0x0", true, 0},   {"0x0F", true, 15}, {"0x1ab", true, 0xab},
        {"0x", false, 0},   {"12", false, 0},   {"0x1g", false, 0},
        {"0X10", false, 0}, {"", false, 0},     {nullptr, false, 0},
    };
    for (const auto &c : cases) {
        uint8_t rating = 0;
        EXPECT_EQ(dtcp_upload_scan_rating(c.text, &rating), c.ok) << (c.text ? c.text : "-");
        // The rating is compared only after success; a refused text promises nothing about it.
        if (c.ok) {
            EXPECT_EQ(rating, c.rating) << c.text;
        }
    }
}

}  // namespace
