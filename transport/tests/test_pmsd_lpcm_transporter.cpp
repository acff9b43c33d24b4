// The LPCM transporter behind the HTTP media transport on loopback, with curl and raw sockets
// as clients: bodies of real files populated through the whole chain against ffmpeg's own
// decoding (byte for byte for PCM, FLAC; by signal-to-noise ratio for Ogg Vorbis), time seek
// by byte arithmetic, the refusals, HTTP/1.0, and with a fake decoder the stop during a
// transcode and a client that leaves mid-body.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "transport/pmsd_lpcm_transporter.h"
#include "transport/tests/mt_http_device.h"
#include "transport/tests/pmsd_lpcm_test_support.h"

namespace {

using pmsd_lpcm_test::fixture;
using pmsd_lpcm_test::plan;

struct served_file {
    const char *file;
    const char *mime;
    const char *id;
};

// One test device with the LPCM transporter, the media library's decoders and the fake one.
class LpcmTransporter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pmsd_lpcm_test::fixture_dir().empty()) << "the fixture generator failed";
        pmsd_lpcm_test::reset_plan();
        codecs_.add(pmsd_lpcm_test::fake_factory_create());
        ASSERT_TRUE(device_.ok());
        ASSERT_TRUE(pmsd_mt_http_add_transporter(device_.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_lpcm_transporter_get_query_interface()));
        ASSERT_TRUE(pmsd_lpcm_transporter_set_audio_decoder_selector(codecs_.list()));
        ASSERT_TRUE(device_.start());
    }

    // Populates the file as the crawler would and serves the object under its PCM URL.
    std::string serve(const served_file &f) {
        pmsd_lpcm_test::chain chain(codecs_.list());
        xmlDoc *doc = chain.populate(parsers_, fixture(f.file), f.mime, f.id);
        EXPECT_NE(doc, nullptr) << f.file;
        if (doc == nullptr) return "";
        const std::string text = pmsd_lpcm_test::dump(doc);
        xmlFreeDoc(doc);
        const std::string segment = std::string(f.id) + "_L1.lpcm";
        EXPECT_NE(text.find(segment), std::string::npos) << text;
        std::lock_guard guard(pmsd_mt_test::g_tables.lock);
        pmsd_mt_test::g_tables.objects[segment] = {text, "lpcm"};
        return segment;
    }

    // A fake-decoded object FS-5: the PCM res as given, the source res of the fake type.
    std::string serve_fake(const std::string &pcm_attributes =
                               "sampleFrequency=\"44100\" "
                               "bitsPerSample=\"16\" "
                               "nrAudioChannels=\"2\" "
                               "bitrate=\"176400\" "
                               "duration=\"0:00:10\"") {
        const std::string source = device_.dir().file("fake.bin");
        pu_testing::write_file(source, "fake");
        device_.add("FS-5_L1.lpcm",
                    "<item id=\"FS-5\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + source +
                        "\"><dc:title>f</dc:title><upnp:class>object.item.audioItem.musicTrack"
                        "</upnp:class><res protocolInfo=\"http-get:*:audio/x-fake:*\">"
                        "http://[[IP]]:[[PORT]]/MediaTransport/FS-5.bin</res><res " +
                        pcm_attributes +
                        " protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:"
                        "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
                        "01700000000000000000000000000000\" pemra:transporter=\"lpcm\">"
                        "http://[[IP]]:[[PORT]]/MediaTransport/FS-5_L1.lpcm</res></item>",
                    "lpcm");
        return "FS-5_L1.lpcm";
    }

    pupnp_function entry(const char *name) {
        return pmsd_lpcm_transporter_get_query_interface()(name);
    }

    pmsd_lpcm_test::codecs codecs_;
    pmsd_lpcm_test::parsers parsers_;
    pmsd_mt_test::device device_;
};

// Whole bodies are ffmpeg's decoding to big-endian PCM and exactly the length that duration
// and bitrate give; the head is a chunked DLNA streaming answer.
TEST_F(LpcmTransporter, BodiesAreTheDecodedPcm) {
    const struct {
        served_file f;
        const char *format;
        const char *type;
        uint64_t length;
    } cases[] = {
        {{"s16_44_2.wav", "audio/wav", "FS-1"},
         "s16be",
         "audio/L16;rate=44100;channels=2",
         10584000},
        {{"s16_48_1.aiff", "audio/aiff", "FS-2"},
         "s16be",
         "audio/L16;rate=48000;channels=1",
         480000},
        {{"s16_44_2.flac", "audio/x-flac", "FS-3"},
         "s16be",
         "audio/L16;rate=44100;channels=2",
         1058400},
        {{"s24_44_2.flac", "audio/x-flac", "FS-4"},
         "s24be",
         "audio/L24;rate=44100;channels=2",
         1587600},
    };
    size_t ends = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.f.file);
        const std::string segment = serve(c.f);
        const pupnp_test::http_answer a = device_.get(segment);
        ASSERT_EQ(a.status, 200) << a.headers;
        EXPECT_EQ(a.header("Content-Type"), c.type);
        EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(a.has_header("Content-Length"));
        EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
        EXPECT_EQ(a.header("contentFeatures.dlna.org"),
                  "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
                  "01700000000000000000000000000000");
        EXPECT_EQ(a.body.size(), c.length);
        const std::string expected = pmsd_lpcm_test::ffmpeg_raw(fixture(c.f.file), c.format);
        ASSERT_EQ(expected.size(), c.length);
        EXPECT_TRUE(a.body == expected) << "the body differs from ffmpeg's decoding";
        const auto events = device_.wait_ends(++ends);
        ASSERT_EQ(events.size(), ends);
        EXPECT_EQ(events.back().status, "200");
        EXPECT_FALSE(events.back().aborted);
        EXPECT_EQ(events.back().bytes, c.length);
    }
}

// Ogg Vorbis is a lossy format: the body must stay within 40 dB of ffmpeg's own decoding.
TEST_F(LpcmTransporter, OggBodyIsCloseToFfmpegsDecoding) {
    const std::string &python = pmsd_lpcm_test::numpy_python();
    ASSERT_FALSE(python.empty()) << "python3-numpy is missing (scripts/install-deps)";
    int status = -1;
    const std::string segment = serve({"v_44_2.ogg", "audio/ogg", "FS-6"});
    const pupnp_test::http_answer a = device_.get(segment);
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.header("Content-Type"), "audio/L16;rate=44100;channels=2");
    const std::string reference = pmsd_lpcm_test::ffmpeg_raw(fixture("v_44_2.ogg"), "s16be");
    ASSERT_GT(reference.size(), 800000u);
    // Within a few frames of the five seconds that duration and bitrate give.
    EXPECT_NEAR(static_cast<double>(a.body.size()), 882000.0, 4.0 * 2048);
    pu_testing::scratch_dir dir;
    pu_testing::write_file(dir.file("body.raw"), a.body);
    pu_testing::write_file(dir.file("ref.raw"), reference);
    const std::string script =
        "import numpy as n, sys\n"
        "a = n.frombuffer(open(sys.argv[1], 'rb').read(), dtype='>i2').astype(float)\n"
        "b = n.frombuffer(open(sys.argv[2], 'rb').read(), dtype='>i2').astype(float)\n"
        "k = min(len(a), len(b))\n"
        "noise = n.sum((a[:k] - b[:k]) ** 2)\n"
        "print(100.0 if noise == 0 else 10 * n.log10(n.sum(b[:k] ** 2) / noise))\n";
    pu_testing::write_file(dir.file("snr.py"), script);
    const std::string snr =
        pu_testing::run_command(python + " " + dir.file("snr.py") + " " + dir.file("body.raw") +
                                    " " + dir.file("ref.raw") + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << snr;
    EXPECT_GE(std::stod(snr), 40.0) << snr;
}

// Time seek on the 60 s stereo 44.1 kHz WAV: the byte slice named in the answer is that slice
// of the whole body; an open end runs to the end.
TEST_F(LpcmTransporter, TimeSeekAnswersTheByteSlice) {
    const std::string segment = serve({"s16_44_2.wav", "audio/wav", "FS-1"});
    const std::string whole = pmsd_lpcm_test::ffmpeg_raw(fixture("s16_44_2.wav"), "s16be");
    ASSERT_EQ(whole.size(), 10584000u);
    const struct {
        const char *request;
        const char *answer;
        uint64_t start;
        uint64_t end;  // exclusive
    } cases[] = {
        {"npt=10-", "npt=10-60/60 bytes=1764000-10583999/10584000", 1764000, 10584000},
        {"npt=10-20", "npt=10-20/60 bytes=1764000-3527999/10584000", 1764000, 3528000},
        {"npt=0:00:30.5-", "npt=30.500-60/60 bytes=5380200-10583999/10584000", 5380200, 10584000},
        {"npt=59-75", "npt=59-60/60 bytes=10407600-10583999/10584000", 10407600, 10584000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const pupnp_test::http_answer a =
            device_.get(segment, std::string("-H 'TimeSeekRange.dlna.org: ") + c.request + "'");
        ASSERT_EQ(a.status, 200) << a.headers;
        EXPECT_EQ(a.header("TimeSeekRange.dlna.org"), c.answer);
        EXPECT_EQ(a.body.size(), c.end - c.start);
        EXPECT_TRUE(a.body == whole.substr(c.start, c.end - c.start)) << "not the slice";
    }
}

// The refusals before the head, each answered with its status and reported as aborted.
TEST_F(LpcmTransporter, RefusalsAnswerTheirStatus) {
    const std::string wav = serve({"s16_44_2.wav", "audio/wav", "FS-1"});
    const std::string l24 = serve({"s24_44_2.flac", "audio/x-flac", "FS-4"});
    const struct {
        const char *name;
        std::string segment;
        std::string arguments;
        int status;
    } cases[] = {
        {"time seek at the duration", wav, "-H 'TimeSeekRange.dlna.org: npt=60-'", 416},
        {"time seek end before start", wav, "-H 'TimeSeekRange.dlna.org: npt=20-10'", 416},
        {"time seek that does not scan", wav, "-H 'TimeSeekRange.dlna.org: bytes=1-'", 400},
        {"two time seeks", wav,
         "-H 'TimeSeekRange.dlna.org: npt=1-' -H 'TimeSeekRange.dlna.org: npt=2-'", 400},
        {"time seek on the L24 res", l24, "-H 'TimeSeekRange.dlna.org: npt=1-'", 500},
        {"plain Range", wav, "-H 'Range: bytes=0-99'", 406},
        {"Range from a later byte", wav, "-H 'Range: bytes=1-'", 406},
        {"If-Unmodified-Since", wav, "-H 'If-Unmodified-Since: Sat, 01 Jan 2050 00:00:00 GMT'",
         412},
        {"play speed", wav, "-H 'PlaySpeed.dlna.org: speed=2'", 406},
        {"unknown transfer mode", wav, "-H 'transferMode.dlna.org: Fast'", 406},
        {"interactive with time seek", wav,
         "-H 'transferMode.dlna.org: Interactive' -H 'TimeSeekRange.dlna.org: npt=1-'", 400},
        {"interactive refused by the flags", wav, "-H 'transferMode.dlna.org: Interactive'", 406},
        {"POST", wav, "-X POST --data x", 501},
    };
    size_t ends = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pupnp_test::http_answer a = device_.get(c.segment, c.arguments);
        EXPECT_EQ(a.status, c.status) << a.headers;
        EXPECT_TRUE(a.body.size() < 1000) << "no body after a refusal";
        const auto events = device_.wait_ends(++ends);
        ASSERT_EQ(events.size(), ends);
        EXPECT_EQ(events.back().status, std::to_string(c.status));
        EXPECT_TRUE(events.back().aborted);
        EXPECT_EQ(events.back().bytes, 0u);
    }
    // A player's first request, the whole stream from byte 0, is served like a plain GET.
    const pupnp_test::http_answer whole = device_.get(wav, "-H 'Range: bytes=0-'");
    EXPECT_EQ(whole.status, 200) << whole.headers;
    EXPECT_EQ(whole.body, device_.get(wav, "").body);
}

// A res that cannot be served: 500 without a division by zero or a hang.
TEST_F(LpcmTransporter, UnservableResourcesGive500) {
    const struct {
        const char *name;
        std::string attributes;
    } cases[] = {
        {"zero channels",
         "sampleFrequency=\"44100\" bitsPerSample=\"16\" nrAudioChannels=\"0\" bitrate=\"0\" "
         "duration=\"0:00:10\""},
        {"zero bits",
         "sampleFrequency=\"44100\" bitsPerSample=\"0\" nrAudioChannels=\"2\" bitrate=\"0\" "
         "duration=\"0:00:10\""},
        {"no duration",
         "sampleFrequency=\"44100\" bitsPerSample=\"16\" nrAudioChannels=\"2\" "
         "bitrate=\"176400\""},
        {"no bitrate",
         "sampleFrequency=\"44100\" bitsPerSample=\"16\" nrAudioChannels=\"2\" "
         "duration=\"0:00:10\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string segment = serve_fake(c.attributes);
        const pupnp_test::http_answer a =
            device_.get(segment, "-H 'TimeSeekRange.dlna.org: npt=1-'");
        EXPECT_EQ(a.status, 500) << a.headers;
    }
    // The source file gone.
    const std::string segment = serve_fake();
    ASSERT_EQ(unlink(device_.dir().file("fake.bin").c_str()), 0);
    EXPECT_EQ(device_.get(segment).status, 500);
    EXPECT_EQ(plan().runs, 0) << "nothing was decoded";
}

// HEAD answers the head alone; HTTP/1.0 gets the body without chunked coding, ended by the
// connection; the source res without any CI (the fake item's "*") is found.
TEST_F(LpcmTransporter, HeadAndHttp10) {
    const std::string segment = serve({"s16_44_2.flac", "audio/x-flac", "FS-3"});
    const std::string head =
        device_.raw("HEAD /MediaTransport/" + segment +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: audio/L16;rate=44100;channels=2\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "no body after the head";
    auto events = device_.wait_ends(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].aborted);
    EXPECT_EQ(events[0].bytes, 0u);

    const std::string raw =
        device_.raw("GET /MediaTransport/" + segment + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 300);
    const std::string headers = raw.substr(0, end);
    EXPECT_EQ(headers.find("Transfer-Encoding"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
    EXPECT_TRUE(raw.substr(end + 4) ==
                pmsd_lpcm_test::ffmpeg_raw(fixture("s16_44_2.flac"), "s16be"));

    plan().bytes_per_run = 4096;
    const pupnp_test::http_answer fake = device_.get(serve_fake());
    EXPECT_EQ(fake.status, 200) << fake.headers;
    EXPECT_EQ(fake.body, std::string(4096, '\x5a'));
    EXPECT_EQ(plan().told_start, 0u);
    EXPECT_EQ(plan().told_end, 10000u);
    EXPECT_EQ(plan().told_rate, 44100u);
}

// Stop during a transcode cancels its connection and returns only once the transcode ended;
// the transfer is reported aborted with the bytes the client took.
TEST_F(LpcmTransporter, StopCancelsARunningTranscode) {
    plan().bytes_per_run = 1u << 30;
    plan().piece = 4096;
    plan().pause_msec = 5;
    const std::string segment = serve_fake();
    auto client = std::async(std::launch::async, [&] { return device_.get(segment); });
    for (int i = 0; i < 500 && plan().runs == 0; ++i) usleep(10000);
    ASSERT_EQ(plan().runs, 1) << "the transcode did not start";
    usleep(200000);
    auto stop = reinterpret_cast<pmsd_transporter_stop_function>(
        entry(pmsd_transporter_interface_name_stop()));
    ASSERT_NE(stop, nullptr);
    stop();
    EXPECT_EQ(plan().ended, 1) << "stop returned before the transcode ended";
    ASSERT_EQ(client.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const pupnp_test::http_answer a = client.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.exit, 0) << "the chunked body must not end properly";
    const auto events = device_.wait_ends(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].aborted);
    EXPECT_GT(events[0].bytes, 0u);
    EXPECT_LE(events[0].bytes, a.body.size() + 2 * PMSD_LPCM_TRANSPORTER_BUFFER_SIZE);
    // A stopped transporter sends no body.
    EXPECT_NE(device_.get(segment).exit, 0);
    reinterpret_cast<pmsd_transporter_start_function>(
        entry(pmsd_transporter_interface_name_start()))();
}

// A client that leaves mid-body: the transcode ends by itself (its threads joined), the
// transfer is reported aborted with the bytes sent so far.
TEST_F(LpcmTransporter, ClientLeavingMidBodyIsReportedAborted) {
    plan().bytes_per_run = 256u << 20;
    const std::string segment = serve_fake();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(device_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request =
        "GET /MediaTransport/" + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    size_t got = 0;
    char buffer[16384];
    for (int i = 0; i < 1000 && got < 200000; ++i) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ASSERT_GE(got, 200000u);
    close(fd);
    const auto events = device_.wait_ends(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "200");
    EXPECT_TRUE(events[0].aborted);
    EXPECT_GT(events[0].bytes, 0u);
    EXPECT_LT(events[0].bytes, uint64_t{256} << 20);
    EXPECT_EQ(plan().ended, 1) << "the decoder's run had not returned";
}

}  // namespace
