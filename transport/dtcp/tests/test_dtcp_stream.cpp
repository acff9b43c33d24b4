// Protected recordings streamed and moved through the HttpMediaTransport service: a sink that
// did the stand-in's hand-shake gets the container's bytes one payload per chunk, the request
// headers are checked against the resource (byte and time ranges, DLNA modes, moves), the
// transfer events frame every request that reached the container, a client that goes away
// ends its transfer as aborted, and the stream-count limit answers 503.
#include <gtest/gtest.h>
#include <utime.h>

#include <regex>
#include <string>
#include <thread>

#include "testing/pu_test_log.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "util/http/pu_http_date.h"

namespace {

using dtcp_stream_test::device;

constexpr uint64_t kLength = 192000;  // 1000 packets of 192 bytes
// More than the sockets of a loopback connection hold, so a sender waits for its client.
constexpr uint64_t kLarge = 32ull << 20;
// add_recording stamps this time on the container and the If-Modified-Since case formats the same
// constant, so the two agree to the second and the answer can be 304.
constexpr int32_t kMtime = 1300000000;
// The flag strings differ only in the fifth hex digit, which holds bits 12 to 15: 2 sets bit 13,
// the 1 of kMovableFlags sets bit 12, and the 9 of kRangeFlags sets bits 15 and 12.
constexpr const char *kStreamFlags = "01712000000000000000000000000000";
constexpr const char *kMovableFlags = "01711000000000000000000000000000";
// Bit 15 (byte ranges) with bit 12: only a hand-made resource has it.
constexpr const char *kRangeFlags = "01719000000000000000000000000000";

// A JSON number field of the sink's report, or -1.
long long json_number(const std::string &report, const std::string &key) {
    // The key goes into the pattern unescaped, so a dot in it matches any character. The first
    // match wins, and a reported -1 looks the same as a missing field.
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// A missing key and an empty value both give "", which is how the tests check that a header was
// not sent. The value ends at the first quote, so an escaped quote would cut it short.
std::string json_text(const std::string &report, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return "";
    return m[1];
}

std::vector<uint64_t> json_chunks(const std::string &report) {
    std::smatch m;
    std::vector<uint64_t> out;
    if (!std::regex_search(report, m, std::regex("\"chunks\": \\[([0-9, ]*)\\]"))) return out;
    // The iterator below keeps pointers into both the list and the pattern, so each has to be a
    // named object that outlives the loop; a temporary would leave it dangling.
    const std::string list = m[1];
    const std::regex number("[0-9]+");
    std::sregex_iterator it(list.begin(), list.end(), number), end;
    for (; it != end; ++it) out.push_back(std::stoull(it->str()));
    return out;
}

// This is an exact text match with one space after the colon. A missing key also reads as false,
// so the checks for an incomplete transfer pass when the sink reports no such field at all.
bool json_true(const std::string &report, const std::string &key) {
    return report.find("\"" + key + "\": true") != std::string::npos;
}

std::string read_file(const std::string &path) {
    return pu_testing::read_file(path);
}

// The recording "1" under segment, its res naming the container with the flags.
std::string add_recording(device &d, const std::string &segment, const std::string &flags,
                          const std::string &res_attributes, uint32_t cci, uint8_t movable,
                          uint64_t length) {
    const std::string path = d.file(segment + ".pcf");
    dtcp_stream_test::write_container(path, length, cci, movable);
    // The time is set after the container is written, because writing the file would move its
    // modification time to now and the 304 case would fail.
    utimbuf t{kMtime, kMtime};
    utime(path.c_str(), &t);
    const std::string info = "http-get:*:application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=" +
                             std::to_string(d.ake_port()) +
                             ";CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;"
                             "DLNA.ORG_OP=10;DLNA.ORG_FLAGS=" +
                             flags;
    // The object id is "1" whatever the segment, and the events are checked against it. The fixed
    // duration of 30 s is what the time-seek results rest on: 192000 bytes in 30 s are 6400 bytes
    // per second.
    d.mt().add(segment,
               "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
                   "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                   "<res protocolInfo=\"" +
                   info + "\" duration=\"0:00:30.000\" " + res_attributes +
                   " pemra:transporter=\"dtcp\">" + d.url(segment) + "</res></item>",
               "dtcp");
    return path;
}

// The arguments are pasted into the command line as they are, so a caller quotes headers with
// spaces itself. The timeout turns a sink that hangs into a nonzero exit status, which fails the
// test instead of blocking the run.
std::string run_sink(const std::string &arguments) {
    int status = -1;
    const std::string report = pu_testing::run_command(
        "/usr/bin/timeout 60 /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
            "/../../../testing/dtcp_sink.py " + arguments,
        &status);
    // The sink is expected to exit with 0 even when it was refused or cut off; those outcomes are
    // read from the report. The check is not fatal, as a fatal one cannot be used in a function
    // that returns a value.
    EXPECT_EQ(status, 0) << report;
    return report;
}

// Each test gets a device of its own, so events and ends count from zero. Tests that pass the
// device a parameter, need a log capture that outlives it, or leave the bridge stopped use plain
// TEST and build the device themselves.
class DtcpStream : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a device that
    // did not start.
    void SetUp() override { ASSERT_TRUE(d.start()); }

    std::string add(const std::string &segment, const std::string &flags,
                    const std::string &res_attributes = "bitrate=\"131072\"",
                    uint32_t cci = PDRM_CCI_COPY_ONE_GENERATION, uint8_t movable = 0,
                    uint64_t length = kLength) {
        return add_recording(d, segment, flags, res_attributes, cci, movable, length);
    }

    std::string sink(const std::string &arguments) { return run_sink(arguments); }

    device d;
};

TEST_F(DtcpStream, AStreamCarriesTheContainerOnePayloadPerChunk) {
    add("1.ts", kStreamFlags);
    const std::string out = d.file("out");
    const std::string report = sink(d.ake() + " --out " + out + " " + d.url("1.ts"));
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_TRUE(json_true(report, "complete")) << report;
    // The sink writes what it decrypted, so equality with the generated content covers both the
    // payload framing and the keys. The two payloads are 682 and 318 packets of 192 bytes, 130944
    // + 61056 = 192000.
    EXPECT_EQ(read_file(out), dtcp_stream_test::content(kLength));
    // 131072 bytes per second give packets of 130944 bytes; the last carries the rest.
    EXPECT_EQ(json_chunks(report), (std::vector<uint64_t>{130944, kLength - 130944}));
    EXPECT_EQ(json_text(report, "pragma"), "no-cache");
    EXPECT_EQ(json_text(report, "cache-control"), "no-cache");
    EXPECT_EQ(json_text(report, "transfer-encoding"), "chunked");
    // rfind with position 0 is a prefix test, which leaves room for the parameters that follow the
    // media type.
    EXPECT_EQ(json_text(report, "content-type").rfind("application/x-dtcp1", 0), 0u) << report;

    // The end is recorded on the server's side and may come after the sink has exited, so the test
    // waits for the count. The fatal size check then guards the indexing below.
    const auto events = d.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, pemra::dmsp::util::transfer_event_type_stream);
    EXPECT_EQ(events[0].status, pemra::dmsp::util::transfer_event_status_started);
    EXPECT_EQ(events[1].status, pemra::dmsp::util::transfer_event_status_ended);
    EXPECT_EQ(events[0].object_id, "1");
    EXPECT_EQ(events[0].total, kLength);
    const auto ends = d.mt().wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "200");
    EXPECT_FALSE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, kLength);
}

// A HEAD goes through the same start and end events as a stream, but its end counts no body bytes
// and is not an abort.
TEST_F(DtcpStream, HeadPublishesBothEventsAndRegistersNoTask) {
    add("1.ts", kStreamFlags);
    auto a = d.mt().get("1.ts", "-I");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Pragma"), "no-cache");
    const auto events = d.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    // The numbers 1 and 3 are the started and ended states that the streaming test names by their
    // constants.
    EXPECT_EQ(events[0].status, 1u);
    EXPECT_EQ(events[1].status, 3u);
    const auto ends = d.mt().wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, 0u);
}

TEST_F(DtcpStream, RequestHeadersAreCheckedBeforeTheContainer) {
    add("1.ts", kStreamFlags);
    add("m.ts", kMovableFlags);
    char date[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(date, kMtime);
    // The last field tells the two stages of checking apart. Duplicate headers, unknown modes and
    // a malformed label fail before the start event, while checks that need the resource fail
    // after it. Among time ranges, "ten-" is a syntax error and gives 400, but 10-5 runs backwards
    // and 30- starts at the very end of the 30 s, so both give 416.
    const struct {
        const char *segment;
        std::string headers;
        int status;
        bool reaches_container;  // the start and end events are published
    } cases[] = {
        {"1.ts", "-H 'Range: bytes=0-10'", 406, false},
        {"1.ts", "-H 'Range: bytes=0-10' -H 'Range.dtcp.com: bytes=0-10'", 406, false},
        {"1.ts", "-H 'Range.dtcp.com: bytes=0-1,4-5'", 400, false},
        {"1.ts", "-H 'Range.dtcp.com: bytes=0-1' -H 'Range.dtcp.com: bytes=0-1'", 400, false},
        {"1.ts", "-H 'TimeSeekRange.dlna.org: npt=1-2' -H 'TimeSeekRange.dlna.org: npt=1-2'", 400,
         false},
        {"1.ts", "-H 'transferMode.dlna.org: Interactive' -H 'TimeSeekRange.dlna.org: npt=1-'", 400,
         false},
        {"1.ts", "-H 'transferMode.dlna.org: Sideways'", 406, false},
        {"1.ts", "-H 'PlaySpeed.dlna.org: speed=2'", 406, false},
        {"1.ts", "-H 'BLKMove.dtcp.com: zz'", 400, false},
        // Recordings never carry bit 15: byte ranges are refused.
        {"1.ts", "-H 'Range.dtcp.com: bytes=0-10'", 406, true},
        // A move of a resource without bit 12.
        {"1.ts", "-H 'BLKMove.dtcp.com: 0a'", 406, true},
        {"1.ts", std::string("-H 'If-Modified-Since: ") + date + "'", 304, true},
        {"1.ts", "-H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT'", 200, true},
        {"1.ts", "-H 'TimeSeekRange.dlna.org: npt=10-5'", 416, true},
        {"1.ts", "-H 'TimeSeekRange.dlna.org: npt=30-'", 416, true},
        {"1.ts", "-H 'TimeSeekRange.dlna.org: npt=ten-'", 400, true},
        {"1.ts", "-H 'transferMode.dlna.org: Interactive'", 406, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        // The device keeps the events of all earlier cases, so each case compares with the count
        // taken just before its own request.
        const size_t before = d.events().size();
        // The time limit bounds the case that is answered 200: its client did no hand-shake and
        // only its status matters here.
        auto a = d.mt().get(c.segment, c.headers + " --max-time 20");
        EXPECT_EQ(a.status, c.status);
        if (c.status == 304) {
            EXPECT_TRUE(a.body.empty());
        }
        if (c.reaches_container) {
            const auto events = d.wait_events(before + 2);
            ASSERT_EQ(events.size(), before + 2);
            EXPECT_EQ(events[before].status, 1u);
            EXPECT_EQ(events[before + 1].status, 3u);
        } else {
            // There is nothing to wait for when no event is expected, so a short pause gives a
            // wrongly published one the time to show up.
            usleep(20000);
            EXPECT_EQ(d.events().size(), before);
        }
    }
}

TEST_F(DtcpStream, ARateOrDurationIsDerivedOnlyWhenItFits) {
    // add() gives every resource a duration of 30 s; the last segment gives the rate.
    const struct {
        const char *segment;
        std::string attributes;
        uint64_t length;
        int status;
    } cases[] = {
        {"a.ts", "bitrate=\"6400\"", kLength, 200},
        // A rate of 0 counts as missing: 192000 bytes in 30 s.
        {"b.ts", "bitrate=\"0\"", kLength, 200},
        // 32 MiB in one millisecond is more bytes per second than 32 bits hold.
        {"c.ts", "duration=\"0:00:00.001\"", kLarge, 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.segment);
        const std::string segment = c.segment;
        const std::string path = d.file(segment + ".pcf");
        // The item is built by hand here because add() writes its own duration, which would stand
        // beside the one that the last case brings.
        dtcp_stream_test::write_container(path, c.length, PDRM_CCI_COPY_ONE_GENERATION, 0);
        std::string res = c.attributes;
        // The default is added only when the case has no duration, since an XML element must not
        // carry the same attribute twice. The last case thus keeps its millisecond and has no
        // bitrate: 33554432 bytes in 0.001 s are about 33.5 thousand million bytes per second,
        // above the 4294967295 of 32 bits.
        if (res.find("duration") == std::string::npos) res += " duration=\"0:00:30.000\"";
        d.mt().add(segment,
                   "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
                       "\"><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\""
                       "http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:DLNA.ORG_OP=10;"
                       "DLNA.ORG_FLAGS=" +
                       kStreamFlags + "\" " + res + ">" + d.url(segment) + "</res></item>",
                   "dtcp");
        EXPECT_EQ(d.mt().get(segment, "-I").status, c.status);
    }
    // No res without DLNA.ORG_CI=1, and a property that is not a res: 500.
    const std::string path = d.file("x.pcf");
    // Both items below name this same readable container, so their 500 comes from the item's
    // description and not from the file.
    dtcp_stream_test::write_container(path, kLength, PDRM_CCI_COPY_ONE_GENERATION, 0);
    const std::string converted =
        "<res protocolInfo=\"http-get:*:application/x-dtcp1:DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" +
        std::string(kStreamFlags) + "\" bitrate=\"1000\">" + d.url("x.ts") + "</res>";
    d.mt().add("x.ts",
               "<item id=\"1\" pemra:file=\"" + path +
                   "\"><upnp:class>object.item.videoItem</upnp:class>" + converted + "</item>",
               "dtcp");
    EXPECT_EQ(d.mt().get("x.ts", "-I").status, 500);
    d.mt().add("y.jpg",
               "<item id=\"1\" pemra:file=\"" + path +
                   "\"><upnp:class>object.item.videoItem</upnp:class>"
                   "<upnp:albumArtURI>" +
                   d.url("y.jpg") + "</upnp:albumArtURI></item>",
               "dtcp");
    EXPECT_EQ(d.mt().get("y.jpg", "-I").status, 500);
}

TEST_F(DtcpStream, ATimeSeekSendsTheBytesOfTheTimesAndNamesThemInTheAnswer) {
    add("1.ts", kStreamFlags);
    const std::string out = d.file("out");
    // An end past the 30 s is cut to the duration.
    const std::string report =
        sink(d.ake() + " --header 'TimeSeekRange.dlna.org: npt=10-45' --out " + out + " " +
             d.url("1.ts"));
    // A time seek is answered with 200, not 206. The answer names the requested start of 10 s
    // although the bytes begin slightly earlier, at packet 333 (333 * 192 = 63936), so that the
    // stream starts with a whole packet.
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_EQ(json_text(report, "timeseekrange.dlna.org"), "npt=10-30/30");
    // 10 s of 30 in proportion, on a packet boundary: 64000 bytes down to 63936.
    EXPECT_EQ(read_file(out), dtcp_stream_test::content(kLength).substr(63936));
}

TEST_F(DtcpStream, AByteRangeNeedsBitFifteenAndAnIfRangeThatMatches) {
    add("r.ts", kRangeFlags);
    const std::string out = d.file("out");
    std::string report = sink(d.ake() + " --header 'Range.dtcp.com: bytes=100-299' --out " + out +
                              " " + d.url("r.ts"));
    // Both ends of a byte range are inclusive, so 100-299 is 200 bytes. Unlike a time seek it is
    // not moved to a packet boundary: 100 is no multiple of 192. The status stays 200 and the
    // range is named in the DTCP header.
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_EQ(json_text(report, "content-range.dtcp.com"), "bytes 100-299/192000");
    EXPECT_EQ(read_file(out), dtcp_stream_test::content(kLength).substr(100, 200));

    // An If-Range value that does not match drops the range instead of failing the request: the
    // whole recording is sent and no range header comes back.
    report =
        sink(d.ake() +
             " --header 'Range.dtcp.com: bytes=100-299' --header 'If-Range: yesterday' --out " +
             out + " " + d.url("r.ts"));
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_EQ(json_text(report, "content-range.dtcp.com"), "");
    EXPECT_EQ(json_number(report, "bytes"), static_cast<long long>(kLength));

    // The last byte has offset 191999, so a range that starts at 192000 lies just past the end.
    auto a = d.mt().get("r.ts", "-H 'Range.dtcp.com: bytes=192000-'");
    EXPECT_EQ(a.status, 416);
}

// A move needs three things set up together: bit 12 in the flags, a container in the
// no-more-copies state, and its movable mark. At 1000000 bytes per second a payload holds up to
// 999936 bytes, so the 192000 bytes fit into one.
TEST_F(DtcpStream, AMoveSendsTheRecordingOnceAndTheSinkCommits) {
    const std::string path =
        add("m.ts", kMovableFlags, "bitrate=\"1000000\"", PDRM_CCI_NO_MORE_COPIES, 1);
    const std::string out = d.file("out");
    const std::string report = sink(d.ake() + " --move --out " + out + " " + d.url("m.ts"));
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_EQ(read_file(out), dtcp_stream_test::content(kLength));
    EXPECT_EQ(json_text(report, "commit"), "COMMITTED");
    // The state is read back from the container on disk, which shows that the commit reached the
    // file and not only the sink's report.
    pdrm_cipher_file_header header{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(path.c_str(), &header));
    EXPECT_EQ(header.status, static_cast<uint32_t>(PDRM_CIPHER_FILE_STATUS_MOVED));
    const auto events = d.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, pemra::dmsp::util::transfer_event_type_move);
}

TEST(DtcpStreamLabel, TheMoveLabelIsTheLowByteOfTheLeadingHexDigits) {
    // The capture outlives the device, whose stop is ordered after the request threads' logs.
    pu_testing::log_capture log;
    device d;
    ASSERT_TRUE(d.start());
    add_recording(d, "m.ts", kMovableFlags, "bitrate=\"1000000\"", PDRM_CCI_NO_MORE_COPIES, 1,
                  kLength);
    // Parsing stops at the first character that is not a hex digit and keeps the lowest byte:
    // 0x123 becomes 23, and "aB;x" becomes ab, with upper and lower case alike.
    const struct {
        const char *value;
        const char *seen;  // as the DRM library reports the label it was given
    } cases[] = {{"1f", "label 1f"}, {"123", "label 23"}, {"aB;x", "label ab"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // No MOVE exchange gave these labels: the library refuses after the head went out.
        const std::string report =
            run_sink(std::string("--label '") + c.value + "' " + d.url("m.ts"));
        // The status line had already gone out when the library refused, so the client sees 200
        // and can recognise the failure only by the body that never completes.
        EXPECT_EQ(json_number(report, "status"), 200) << report;
        EXPECT_FALSE(json_true(report, "complete")) << report;
        EXPECT_TRUE(log.contains(c.seen)) << log.all();
    }
    // All three transfers must have ended before the log is searched for the cancel message, as
    // they end on the server's threads.
    const auto ends = d.mt().wait_ends(3);
    ASSERT_EQ(ends.size(), 3u);
    for (const auto &e : ends) EXPECT_TRUE(e.aborted);
    EXPECT_TRUE(log.contains("The transporting is cancelled.")) << log.all();
}

TEST_F(DtcpStream, AClientThatGoesAwayEndsItsTransferAborted) {
    // A slow rate keeps packets small, so the stream is still running when the client leaves.
    add("1.ts", kStreamFlags, "bitrate=\"1000\"", PDRM_CCI_COPY_ONE_GENERATION, 0, kLarge);
    const std::string report = sink(d.ake() + " --stop-after 1 " + d.url("1.ts"));
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_FALSE(json_true(report, "complete"));
    const auto ends = d.mt().wait_ends(1);
    // A client that leaves still gets its end event, so the events look like those of a full
    // transfer. The aborted mark and the byte count are what set the two apart.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].aborted);
    EXPECT_LT(ends[0].bytes, kLarge);
    const auto events = d.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].status, 3u);
}

TEST(DtcpStreamLimit, AtTheLimitANewPeerIsRefusedAndTheSamePeerReplacesItsStream) {
    pu_testing::log_capture log;
    device d(dtcp_stream_test::param("max_dtcp_stream_count", "1"));
    ASSERT_TRUE(d.start());
    add_recording(d, "1.ts", kStreamFlags, "bitrate=\"131072\"", PDRM_CCI_COPY_ONE_GENERATION, 0,
                  kLarge);
    // The first stream's client stops reading for a while, so its transfer stays registered.
    std::string first;
    // The thread captures by reference, so "first" may be read only after the join. Until then the
    // checks are non-fatal ones: a fatal check would return from the test and destroy a joinable
    // std::thread, which terminates the program.
    std::thread holder(
        [&] { first = run_sink(d.ake() + " --hold 3 --out /dev/null " + d.url("1.ts")); });
    d.wait_events(1);
    // The start event shows that the request arrived; the pause gives its transfer time to
    // register and to fill the sockets of the client that is not reading.
    usleep(300000);
    // Binding to another loopback address makes this client a different peer, so it is refused
    // instead of taking over the running stream.
    std::string report = run_sink(d.ake() + " --bind 127.0.0.2 " + d.url("1.ts"));
    EXPECT_EQ(json_number(report, "status"), 503) << report;
    EXPECT_TRUE(log.contains("the maximum of streams is running")) << log.all();
    // The same client asking again: the old stream is cancelled and the new one runs.
    report = run_sink(d.ake() + " --out /dev/null " + d.url("1.ts"));
    EXPECT_EQ(json_number(report, "status"), 200) << report;
    EXPECT_TRUE(json_true(report, "complete")) << report;
    // The first sink ends only after its hold, so this waits for it. Its stream was cancelled
    // midway: the head said 200, but the body stayed incomplete.
    holder.join();
    EXPECT_EQ(json_number(first, "status"), 200) << first;
    EXPECT_FALSE(json_true(first, "complete")) << first;
}

TEST(DtcpStreamLife, TheServiceHandsTheStackAndThePortToTheExporter) {
    device d;
    ASSERT_TRUE(d.start());
    dtcp_transporter_exporter *exporter = dtcp_transporter_get_exporter();
    EXPECT_EQ(dtcp_transporter_exporter_get_upnp(exporter), d.mt().handle());
    EXPECT_EQ(dtcp_transporter_exporter_get_ake_port(exporter), d.ake_port());

    // The query function returns an untyped function for a name, which the caller casts to the
    // matching type. A null result means that the transporter does not offer that function, so it
    // has to be checked before the call.
    pmsd_transporter t = dtcp_transporter_get_query_interface();
    auto name = reinterpret_cast<pmsd_transporter_get_transporter_name_function>(
        t(pmsd_transporter_interface_name_get_transporter_name()));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "dtcp");
    EXPECT_EQ(t(pmsd_transporter_interface_name_enable_cache()), nullptr);
    EXPECT_EQ(t(pmsd_transporter_interface_name_get_parameter2()), nullptr);
    auto set = reinterpret_cast<pmsd_transporter_set_parameter_function>(
        t(pmsd_transporter_interface_name_set_parameter()));
    ASSERT_NE(set, nullptr);
    // An unknown parameter name is accepted and answered with true.
    EXPECT_TRUE(set("anything", "at all"));
    auto threaded = reinterpret_cast<pmsd_transporter_enable_thread_function>(
        t(pmsd_transporter_interface_name_enable_thread()));
    ASSERT_NE(threaded, nullptr);
    // Only the method is filled in, so the choice rests on it alone: GET and POST, which can carry
    // a body for long, get a thread, and HEAD does not.
    for (const char *method : {"GET", "POST", "HEAD"}) {
        pupnp_dvc_service_http_request request{};
        request.method = method;
        EXPECT_EQ(threaded(nullptr, &request, nullptr), strcmp(method, "HEAD") != 0) << method;
    }
}

TEST(DtcpStreamLife, RequestsBeforeTheBridgeListensAreAnswered503) {
    device d;
    // Only the media transport is started here, not the whole device as in the other tests.
    ASSERT_TRUE(d.mt().start());
    // Stopped again at once: the transporter is not transportable.
    dtcp_transporter_stop();
    // The item has neither a file nor a res, so a 503 can only come from a check made before the
    // item is evaluated; a missing res alone would give 500.
    d.mt().add("1.ts", "<item id=\"1\"/>", "dtcp");
    auto a = d.mt().get("1.ts");
    EXPECT_EQ(a.status, 503);
}

}  // namespace
