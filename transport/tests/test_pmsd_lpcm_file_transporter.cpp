// The LPCM file transporter behind the HttpMediaTransport service on loopback, driven by curl:
// time seeks aligned to sample frames against the file's own bytes, the content-type parameter
// lookup, the refusals and their statuses, and the post-transport events.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "transport/pmsd_lpcm_file_transporter.h"
#include "transport/tests/mt_http_device.h"

namespace {

using pmsd_mt_test::device;

// Serves one ten-second sample file under eight object URLs whose metadata differs, and checks
// what an HTTP client gets back. The fixture registers the transporter, starts the device, writes
// the file and adds the objects; the tests then send requests through d.get(), directly or by way
// of seek(), and compare the answers with the copy of the file held in memory. The event test
// relies on the same seek arithmetic as the seek table. The mime parameter test stands apart and
// calls the lookup function directly, without a device.
constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
// 10 s of 44.1 kHz stereo 16-bit samples.
constexpr uint64_t kSize = 1764000;

// The result runs on to the end of the mime string, so a value still carries the parameters behind
// it: "rate" gives "44100;channels=2". Case is ignored, and a name may match the tail of a longer
// one, as in samplerate. A name not followed by an equals sign, an empty name and a null mime
// string all give null.
TEST(lpcm_file_transporter, finds_a_mime_parameter_by_its_name_and_equals_sign) {
    const struct {
        const char *mime;
        const char *name;
        const char *expected;  // NULL: not found
    } cases[] = {
        {"audio/L16;rate=44100;channels=2", "rate", "44100;channels=2"},
        {"audio/L16;rate=44100;channels=2", "CHANNELS", "2"},
        {"audio/L16;samplerate=48000;channels=1", "rate", "48000;channels=1"},
        {"audio/L16;channels", "channels", nullptr},
        {"audio/L16", "rate", nullptr},
        {"audio/L16;rate=1", "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mime) + " " + c.name);
        const char *v = pmsd_lpcm_file_transporter_get_mime_parameter(c.mime, c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.expected);
        }
    }
    EXPECT_EQ(pmsd_lpcm_file_transporter_get_mime_parameter(nullptr, "rate"), nullptr);
}

// The objects share one path, so a difference in status or slice between them comes from their
// metadata alone. data must stay identical to the file at path, because the tests cut their
// expected bodies from it.
struct lpcm_file : ::testing::Test {
    device d;
    std::string path;
    std::string data;

    // A failed ASSERT ends the setup, and googletest then skips the test body, so the tests can
    // count on a started device and a written file.
    void SetUp() override {
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_lpcm_file_transporter_get_query_interface()));
        ASSERT_TRUE(d.start());
        path = d.dir().file("music.lpcm");
        data.resize(kSize);
        // i * 7 alone repeats every 256 bytes, which would hide a slice displaced by that much.
        // The i / 251 term breaks the period: byte 0 is 0, while byte 256 is (1792 + 1) & 0xff =
        // 1.
        for (uint64_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        ASSERT_TRUE(pu_testing::write_file(path, data));
        const std::string stereo = "audio/L16;rate=44100;channels=2";
        add("1.lpcm", stereo, "11", " bitrate=\"176400\"");
        // Objects 2 to 7 each depart from object 1 in a single respect that the refusal table
        // relies on: no channels, another rate parameter with mono data, no time seek in
        // DLNA.ORG_OP, no bitrate, zero channels, a foreign mime type.
        add("2.lpcm", "audio/L16;rate=44100", "11", " bitrate=\"176400\"");
        add("3.lpcm", "audio/L16;samplerate=48000;channels=1", "11", " bitrate=\"96000\"");
        add("4.lpcm", stereo, "01", " bitrate=\"176400\"");
        add("5.lpcm", stereo, "11", "");
        add("6.lpcm", "audio/L16;rate=44100;channels=0", "11", " bitrate=\"176400\"");
        add("7.lpcm", "audio/mpeg", "11", " bitrate=\"176400\"");
        // A URI-valued property other than res ending in the segment comes first.
        add("8.lpcm", stereo, "11", " bitrate=\"176400\"",
            "<upnp:albumArtURI>" + d.url("8.lpcm") + "</upnp:albumArtURI>");
    }

    // op holds the two DLNA.ORG_OP digits, time seek first and byte range second. attributes is
    // pasted right behind the closing quote of duration, so it must be empty or start with a
    // space. before lands ahead of the res element.
    void add(const std::string &segment, const std::string &type, const char *op,
             const std::string &attributes, const std::string &before = "") {
        const std::string res =
            "<res protocolInfo=\"http-get:*:" + type + ":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=" + op + ";" +
            kFlags + "\" duration=\"0:00:10.000\"" + attributes + ">" + d.url(segment) + "</res>";
        d.add(segment,
              "<item id=\"" + segment.substr(0, segment.find('.')) +
                  "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
                  "\"><dc:title>t</dc:title><upnp:class>object.item.audioItem</upnp:class>" +
                  before + res + "</item>",
              "lpcm_file");
    }

    // The value is wrapped in single quotes for the command line, so it must not contain one
    // itself.
    pupnp_test::http_answer seek(const std::string &segment, const std::string &value) {
        return d.get(segment, " -H 'TimeSeekRange.dlna.org: " + value + "'");
    }
};

// The time is multiplied by the bitrate and cut to whole bytes, then the start goes down and the
// end goes up to a frame boundary. With 176400 bytes per second and 4-byte frames, 0.003 s is 529
// and starts at 528; 1.003 s is 176929 and ends at 176932; 1.001 s is 176576, already a boundary.
// An end beyond the duration is clamped, so 9-20 becomes 9-10.
TEST_F(lpcm_file, seeks_by_byte_rate_to_whole_sample_frames) {
    const struct {
        const char *segment;
        const char *value;
        uint64_t first, end;  // the bytes [first, end) answered
        const char *times;
    } cases[] = {
        {"1.lpcm", "npt=1.5-", 264600, kSize, "npt=1.500-10/10"},
        {"1.lpcm", "npt=0-1.003", 0, 176932, "npt=0-1.003/10"},
        {"1.lpcm", "npt=0-1.001", 0, 176576, "npt=0-1.001/10"},
        {"1.lpcm", "npt=0.003-", 528, kSize, "npt=0.003-10/10"},
        {"1.lpcm", "npt=9-20", 1587600, kSize, "npt=9-10/10"},
        // "rate" is found inside "samplerate"; mono frames are 2 bytes.
        {"3.lpcm", "npt=1.001-2", 96096, 192000, "npt=1.001-2/10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.segment) + " " + c.value);
        auto a = seek(c.segment, c.value);
        ASSERT_EQ(a.status, 200);
        const std::string line = a.header("timeseekrange.dlna.org");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("(npt=[^ ]+) bytes=(\\d+)-(\\d+)/(\\d+)")))
            << line;
        EXPECT_EQ(m[1].str(), c.times);
        EXPECT_EQ(std::stoull(m[2]), c.first);
        // The table's end is exclusive, whereas the header names the last byte sent.
        EXPECT_EQ(std::stoull(m[3]), c.end - 1);
        EXPECT_EQ(std::stoull(m[4]), kSize);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.end - c.first));
        // A time seek is answered as a 200 with its own header, not as a 206 partial answer.
        EXPECT_FALSE(a.has_header("content-range"));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing bodies of up to 1.7 MB.
        EXPECT_TRUE(a.body == data.substr(c.first, c.end - c.first));
    }
}

// A start at the full duration gives 416 and a value that does not parse 400. Metadata that offers
// no time seek gives 406, while a missing or zero channel count gives 500 because no frame size
// can be derived.
TEST_F(lpcm_file, answers_each_refusal_with_its_status) {
    const struct {
        const char *segment;
        const char *args;
        int status;
    } cases[] = {
        {"1.lpcm", "", 200},
        {"1.lpcm", " -H 'Range: bytes=100-199'", 206},
        {"1.lpcm", " -H 'TimeSeekRange.dlna.org: npt=10-'", 416},
        {"1.lpcm", " -H 'TimeSeekRange.dlna.org: npt=x'", 400},
        {"1.lpcm", " -H 'transferMode.dlna.org: Interactive'", 406},
        // Without channels only a time seek fails.
        {"2.lpcm", " -H 'TimeSeekRange.dlna.org: npt=1-'", 500},
        {"2.lpcm", "", 200},
        {"2.lpcm", " -H 'Range: bytes=100-199'", 206},
        {"6.lpcm", " -H 'TimeSeekRange.dlna.org: npt=1-'", 500},
        {"4.lpcm", " -H 'TimeSeekRange.dlna.org: npt=1-'", 406},
        {"7.lpcm", " -H 'TimeSeekRange.dlna.org: npt=1-'", 406},
        // No bitrate: nothing is served.
        {"5.lpcm", "", 500},
        {"8.lpcm", "", 500},
        {"1.lpcm", " -X POST", 501},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.segment) + c.args);
        auto a = d.get(c.segment, c.args);
        EXPECT_EQ(a.status, c.status);
        // The 200 rows carry no range or seek, hence the whole file; a seek row with status 200
        // would need its own expected slice.
        if (c.status == 200) {
            EXPECT_TRUE(a.body == data);
        }
        // Both 206 rows ask for bytes 100-199, which is 100 bytes from offset 100.
        if (c.status == 206) {
            EXPECT_TRUE(a.body == data.substr(100, 100));
        }
    }
}

// The events are matched by position, so the refused request has to stay first. The byte count is
// that of the body, 176576 for 1.001 s.
TEST_F(lpcm_file, reports_only_complete_bodies_as_complete) {
    EXPECT_EQ(seek("2.lpcm", "npt=1-").status, 500);
    EXPECT_EQ(seek("1.lpcm", "npt=0-1.001").status, 200);
    auto ends = d.wait_ends(2);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].status, "500");
    EXPECT_TRUE(ends[0].aborted);
    EXPECT_EQ(ends[1].status, "200");
    EXPECT_FALSE(ends[1].aborted);
    EXPECT_EQ(ends[1].bytes, 176576u);
}

}  // namespace
