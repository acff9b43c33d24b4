// The WM file transporter behind the HttpMediaTransport service on loopback, driven by curl,
// on ASF files that ffmpeg makes: time seeks through the Simple Index Object (video) and the
// send times (audio) against the files' own bytes and ffprobe, the refusals and their statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "transport/pmsd_wm_file_transporter.h"
#include "transport/pmsd_wm_file_transporter_file_info.h"
#include "transport/tests/mt_http_device.h"
#include "util/pu_file.h"

namespace {

using pmsd_mt_test::device;

constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Reads n bytes, at most 8, as a little-endian number, starting from the highest one. The bytes 10
// 27 (hex) give 0x27 first and then 0x2710, which is 10000. The caller must keep the whole range
// inside the string.
uint64_t le(const std::string &d, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = n; i > 0; --i) v = (v << 8) | static_cast<uint8_t>(d[at + i - 1]);
    return v;
}

// What the test needs of an ASF file, read from its bytes.
struct asf {
    // data and index are file offsets, preroll is in milliseconds and packet is the packet size in
    // bytes. An index of 0 means the file has none.
    uint64_t data = 0, index = 0, preroll = 0, packet = 0;
    explicit asf(const std::string &d) {
        // The length is given because the GUIDs contain zero bytes, which would otherwise end the
        // string early.
        const std::string data_guid(
            "\x36\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16);
        const std::string props_guid(
            "\xa1\xdc\xab\x8c\x47\xa9\xcf\x11\x8e\xe4\x00\xc0\x0c\x20\x53\x65", 16);
        const std::string index_guid(
            "\x90\x08\x00\x33\xb1\xe5\xcf\x11\x89\xf4\x00\xa0\xc9\x03\x49\xcb", 16);
        data = d.find(data_guid);
        const size_t props = d.find(props_guid);
        // Offsets within the File Properties Object, counted from its GUID: the preroll lies at 80
        // and the minimum packet size at 92.
        preroll = le(d, props + 80, 8);
        packet = le(d, props + 92, 4);
        // The search starts at the Data Object, since the index comes after it.
        const size_t i = d.find(index_guid, data);
        index = i == std::string::npos ? 0 : i;
    }
    uint64_t index_packet(const std::string &d, uint64_t entry) const {
        // The entries follow a 56-byte header and take 6 bytes each, a 4-byte packet number and a
        // 2-byte packet count. Entry 13 is therefore read at 56 + 78 = 134 from the start of the
        // index.
        return le(d, index + 56 + 6 * entry, 4);
    }
};

struct wm_file : ::testing::Test {
    device d;
    std::string video, audio;

    void SetUp() override {
        ASSERT_TRUE(d.ok());
        // The transporter is registered before the device starts, so it is in place for the first
        // request.
        ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_wm_file_transporter_get_query_interface()));
        ASSERT_TRUE(d.start());
        int status = 0;
        pu_testing::run_command(
            pu_testing::shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_wm_fixtures.sh") +
                " " + pu_testing::shell_quote(d.dir().file("wm")) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << "the ASF fixtures could not be made";
        video = pu_testing::read_file(file("v.wmv"));
        audio = pu_testing::read_file(file("a.wma"));
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        // The first digit of DLNA.ORG_OP allows time seeks and the second byte ranges. Item 6 has
        // 01 and must therefore refuse a time seek.
        const char *v = "video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE;DLNA.ORG_OP=11;";
        const char *a = "audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=11;";
        add("1.wmv", "v.wmv", res(v, "1.wmv", " bitrate=\"9000\""));
        add("2.wma", "a.wma", res(a, "2.wma", " bitrate=\"4700\""));
        add("3.wmv", "broadcast.wmv", res(v, "3.wmv", " bitrate=\"9000\""));
        add("4.wmv", "cut.wmv", res(v, "4.wmv", " bitrate=\"9000\""));
        // The same audio file as item 2 but without a bitrate, which makes even a plain request
        // end in 500.
        add("5.wma", "a.wma", res(a, "5.wma", ""));
        add("6.wma", "a.wma",
            res("audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;", "6.wma",
                " bitrate=\"4700\""));
        // Two res: the second is served from its own file.
        add("8.wma", "v.wmv",
            res(v, "7.wmv", " bitrate=\"9000\"") +
                res(a, "8.wma", " bitrate=\"4700\" pemra:file=\"" + file("a.wma") + "\""));
    }
    std::string file(const std::string &name) { return d.dir().file("wm") + "/" + name; }
    // The info must end with ";", as the flags and the closing quote follow it directly, and the
    // attributes must begin with a space.
    std::string res(const char *info, const std::string &segment, const std::string &attributes) {
        return std::string("<res protocolInfo=\"http-get:*:") + info + kFlags +
               "\" duration=\"0:00:30.000\"" + attributes + ">" + d.url(segment) + "</res>";
    }
    // The item id is the segment up to its dot, so "1.wmv" becomes item 1. The file named on the
    // item serves a res that does not name one itself.
    void add(const std::string &segment, const std::string &name, const std::string &resources) {
        d.add(segment,
              "<item id=\"" + segment.substr(0, segment.find('.')) +
                  "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + file(name) +
                  "\"><dc:title>t</dc:title><upnp:class>object.item</upnp:class>" + resources +
                  "</item>",
              "wm_file");
    }
    pupnp_test::http_answer seek(const std::string &segment, const std::string &value) {
        return d.get(segment, " -H 'TimeSeekRange.dlna.org: " + value + "'");
    }
};

// Reads the byte part at the end of a TimeSeekRange answer, where last is inclusive. When nothing
// matches, the outputs keep their old values.
bool bytes_of(const std::string &line, uint64_t *first, uint64_t *last, uint64_t *total) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" bytes=(\\d+)-(\\d+)/(\\d+)$"))) return false;
    *first = std::stoull(m[1]);
    *last = std::stoull(m[2]);
    *total = std::stoull(m[3]);
    return true;
}

TEST_F(wm_file, seeks_video_through_the_simple_index) {
    const asf f(video);
    ASSERT_NE(f.index, 0u);
    auto a = seek("1.wmv", "npt=10-");
    ASSERT_EQ(a.status, 200);
    uint64_t first = 0, last = 0, total = 0;
    ASSERT_TRUE(bytes_of(a.header("timeseekrange.dlna.org"), &first, &last, &total));
    // Index entries are one second apart and their times include the preroll: with a preroll of
    // 3100 ms, 10 s falls in entry 13. The packets begin 50 bytes into the Data Object, after its
    // header.
    EXPECT_EQ(first, f.data + 50 + f.index_packet(video, (10000 + f.preroll) / 1000) * f.packet);
    EXPECT_EQ(last, video.size() - 1);
    EXPECT_EQ(total, video.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary bodies.
    EXPECT_TRUE(a.body == video.substr(first));

    // The header followed by the served packets decodes from a key frame within a second of 10 s.
    const std::string cut = d.dir().file("cut.wmv");
    // The answer starts at a packet and has no ASF header, so the file's own header is put in
    // front to make it readable for ffprobe.
    ASSERT_TRUE(pu_testing::write_file(cut, video.substr(0, f.data + 50) + a.body));
    int status = 0;
    const std::string out = pu_testing::run_command(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " +
            pu_testing::shell_quote(cut) + " | grep K | head -1 | cut -d, -f1",
        &status);
    // std::stod throws on an empty string, so a file without key frames has to fail here first.
    ASSERT_FALSE(out.empty());
    const double pts = std::stod(out);  // ffprobe takes the preroll off
    EXPECT_GE(pts, 9.0) << out;
    EXPECT_LE(pts, 10.001) << out;

    // With an end: the end packet (index entry after the end time) is not sent.
    a = seek("1.wmv", "npt=0-20");
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(bytes_of(a.header("timeseekrange.dlna.org"), &first, &last, &total));
    // A seek from 0 starts at the beginning of the file, header included, and not at the first
    // packet.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last + 1,
              f.data + 50 + f.index_packet(video, (20000 + f.preroll) / 1000 + 1) * f.packet);
    EXPECT_TRUE(a.body == video.substr(0, last + 1));
}

TEST_F(wm_file, seeks_audio_by_the_packets_send_times) {
    const asf f(audio);
    pmsd_wm_file_transporter_file_info info;
    pmsd_wm_file_transporter_file_info_init(&info);
    info.file_size = audio.size();
    info.duration = 30000;
    int fd = -1;
    ASSERT_TRUE(pu_file_open_read(&fd, file("a.wma").c_str()));
    // A range over the full 30 s must give the whole file, header included.
    pmsd_time_range all = {0, 30000, 30000};
    pu_http_range whole{};
    ASSERT_TRUE(pmsd_wm_file_transporter_file_info_get_range(&info, fd, &all, &whole));
    EXPECT_EQ(whole.start, 0u);
    EXPECT_EQ(whole.length, audio.size());

    auto a = seek("2.wma", "npt=10.05-");
    ASSERT_EQ(a.status, 200);
    uint64_t first = 0, last = 0, total = 0;
    ASSERT_TRUE(bytes_of(a.header("timeseekrange.dlna.org"), &first, &last, &total));
    ASSERT_GT(first, f.data);
    // The answer has to begin on a packet boundary; the division below then gives the packet
    // number.
    ASSERT_EQ((first - f.data - 50) % f.packet, 0u);
    const uint64_t n = (first - f.data - 50) / f.packet;
    uint32_t t = 0, next = 0;
    ASSERT_TRUE(pmsd_wm_file_transporter_get_send_time(fd, &info, n, &t));
    ASSERT_TRUE(pmsd_wm_file_transporter_get_send_time(fd, &info, n + 1, &next));
    // The chosen packet is sent no later than 10.05 s and the one after it no earlier, so the
    // requested time lies between the two.
    EXPECT_LE(t, 10050u);
    EXPECT_GE(next, 10050u);
    EXPECT_EQ(last, audio.size() - 1);
    EXPECT_TRUE(a.body == audio.substr(first));
    pu_file_close(fd);
}

TEST_F(wm_file, answers_each_refusal_with_its_status) {
    // A start at the full 30 s duration lies past the end and gives 416. Items 3 and 4 cannot be
    // searched by time and give 500, though item 4 is still served whole.
    const struct {
        const char *segment;
        const char *args;
        int status;
    } cases[] = {
        {"1.wmv", "", 200},
        {"1.wmv", " -H 'Range: bytes=10-19'", 206},
        {"1.wmv", " -H 'TimeSeekRange.dlna.org: npt=0-'", 200},
        {"1.wmv", " -H 'TimeSeekRange.dlna.org: npt=30-'", 416},
        {"3.wmv", " -H 'TimeSeekRange.dlna.org: npt=1-'", 500},
        {"4.wmv", " -H 'TimeSeekRange.dlna.org: npt=1-'", 500},
        {"4.wmv", "", 200},
        {"5.wma", "", 500},
        {"6.wma", " -H 'TimeSeekRange.dlna.org: npt=1-'", 406},
        {"6.wma", "", 200},
        {"8.wma", "", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.segment) + c.args);
        auto a = d.get(c.segment, c.args);
        EXPECT_EQ(a.status, c.status);
        // The plain request and the seek from 0 both have to return the complete file.
        if (std::string(c.segment) == "1.wmv" && c.status == 200) {
            EXPECT_TRUE(a.body == video);
        }
        // Shows that the file named on the second res wins over the item's own file, which is the
        // video.
        if (std::string(c.segment) == "8.wma") {
            EXPECT_TRUE(a.body == audio);
        }
    }
}

}  // namespace
