// The downloader against a scripted recorder (testing/dtcp_source.py) on the other end of a
// veth link: the box's side runs in a namespace of its own, since the downloader never
// fetches from the box's own addresses. The DTCP bridge is the one of a media transport
// device on loopback. The content is an MPEG transport stream made by ffmpeg; the stand-in's
// cipher is the identity, so the stored container holds the served bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/downloader/downloader.h"
#include "automation/downloader/downloader_private.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"

namespace {

using pemra::dmsp::util::transfer_event;

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A transport stream of about bytes bytes, made once per size.
std::string stream_file(uint64_t bytes) {
    // Static, so the directory is shared by the tests of this process and ffmpeg runs once for
    // each size.
    static pu_testing::scratch_dir dir;
    const std::string path = dir.file("testsrc-" + std::to_string(bytes) + ".ts");
    if (access(path.c_str(), R_OK) != 0) {
        // The -fs option ends the output near the wanted size, not exactly at it. Tests therefore
        // compare with the size of the file that was made, not with the number they asked for.
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -t 60 -c:v mpeg2video "
            "-g 1 -q:v 1 -fs " +
            std::to_string(bytes) + " -f mpegts " + path;
        if (system(command.c_str()) != 0) return std::string();
    }
    return path;
}

// What the downloader published and reported.
struct recorded {
    // Guards the members below: progress events come from the downloader's writer thread, start
    // and end events from the thread that called the download.
    std::mutex lock;
    std::vector<transfer_event> events;
    // Entry i belongs to events[i]. It holds the path as text copied during delivery, with
    // "(null)" for an event without one, so that no test has to follow the pointer in the stored
    // event.
    std::vector<std::string> details;
    std::vector<int> statuses;
    uint64_t last_done = 0;

    static void on_event(const transfer_event &e, void *user) {
        auto *r = static_cast<recorded *>(user);
        std::lock_guard guard(r->lock);
        // Progress only overwrites last_done, so events holds starts and ends alone: exactly two
        // entries for one download.
        if (e.status == pemra::dmsp::util::transfer_event_status_progress) {
            r->last_done = e.done;
            return;
        }
        r->events.push_back(e);
        r->details.push_back(e.path != nullptr ? e.path : "(null)");
    }
    static void on_status(downloader_status status, const unsigned char *detail, void *user) {
        auto *r = static_cast<recorded *>(user);
        std::lock_guard guard(r->lock);
        // A detail that is not null is stored as -1, which matches no downloader_status. Comparing
        // statuses thus also checks that detail was null.
        r->statuses.push_back(detail == nullptr ? status : -1);
    }
    // Does nothing; the tests follow progress through on_event instead.
    static void on_progress(uint64_t, uint64_t, void *) {}
};

// The scripted recorder inside namespace b.
class source {
public:
    // Starts the script in the given namespace and waits until it has printed its ports. The exec
    // replaces the shell, so none stays between process_ and the script.
    source(const pu_testing::netns &ns, const std::string &host, const std::string &arguments)
        : process_(ns, "exec /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                           "/../../../testing/dtcp_source.py --host " + host + " " + arguments),
          host_(host) {
        // Polls up to 500 times with 10 ms between, about 5 s, for the READY line, which gives the
        // HTTP port and then the key exchange port. Without it both ports stay 0 and ok() is
        // false.
        for (int i = 0; i < 500 && http_port_ == 0; ++i) {
            std::smatch m;
            const std::string out = process_.output();
            if (std::regex_search(out, m, std::regex("READY ([0-9]+) ([0-9]+)"))) {
                http_port_ = static_cast<uint16_t>(std::stoi(m[1]));
                ake_port_ = static_cast<uint16_t>(std::stoi(m[2]));
            } else {
                usleep(10000);
            }
        }
    }
    bool ok() const { return http_port_ != 0; }
    uint16_t ake_port() const { return ake_port_; }
    std::string url(const std::string &path = "/content/1.ts") const {
        return "http://" + host_ + ":" + std::to_string(http_port_) + path;
    }
    // Stops the peer and gives its JSON report.
    std::string report() {
        // The peer can serve nothing after this, so call it once the last download has ended. The
        // text from the first brace on is returned, which skips the READY line; it is empty when
        // no report was printed.
        process_.stop();
        const std::string out = process_.output();
        const size_t at = out.find('{');
        return at == std::string::npos ? std::string() : out.substr(at);
    }

private:
    pu_testing::netns_process process_;
    std::string host_;
    uint16_t http_port_ = 0;
    uint16_t ake_port_ = 0;
};

// Overlapping matches count too, since the search goes on one character after each hit: "aa" is
// found twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Builds a document with one video item whose last res has url as its text; extra_res goes in
// front of it. The flags start with 01100000, which sets bits 24 and 20 but not 22, so the
// transfer mode is not Background but Streaming, as for any video item. Without size_attribute the
// res gives no size to estimate from.
std::string didl_for(const std::string &url, const std::string &extra_res = "",
                     const std::string &size_attribute = "") {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"rec1\" parentID=\"0\" "
           "restricted=\"1\"><dc:title>News</dc:title><upnp:class>object.item.videoItem"
           "</upnp:class>" +
           extra_res + "<res " + size_attribute +
           " protocolInfo=\"http-get:*:application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=1;"
           "CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_FLAGS="
           "01100000000000000000000000000000\">" +
           url + "</res></item></DIDL-Lite>";
}

bool g_free_space_set = false;
uint64_t g_free_space = 0;
// Reports g_free_space for any path, so the test decides to the byte what the downloader finds.
bool fake_free_space(const char *, uint64_t *free_bytes) {
    *free_bytes = g_free_space;
    return true;
}

// A getter that hands out a fixed document.
bool tag_get(chapter_getter *getter, const pav_didl_object *, pu_uchar_array *out) {
    // Emptied first, so the result is this text alone. The text is appended without its
    // terminating zero.
    pu_array_truncate(out);
    const char *text = static_cast<const char *>(getter->data);
    return pu_array_catn(out, text, static_cast<uint32_t>(strlen(text)));
}

// Each test calls start() for the bridge and the downloader, then makes a source in namespace b
// and calls download(), which runs in namespace a. Results are read from three places: the peer's
// report, the files in dir_, and seen_.
class DownloaderTest : public ::testing::Test {
protected:
    static constexpr int kSubnet = 84;

    // The injected failures and the hooks belong to the whole process, so values left by an
    // earlier test would still apply. Zero brings back the default timeouts of 60000 and 10000 ms.
    void SetUp() override {
        pdrm_standin_reset();
        downloader_set_free_space_hook(nullptr);
        downloader_set_ake_timeout_msec(0);
        downloader_set_move_end_timeout_msec(0);
        g_free_space_set = false;
    }
    // Runs before the members are destroyed: the handler goes while seen_ still exists, and the
    // downloader is freed while device_ still provides the bridge.
    void TearDown() override {
        downloader_del_event_handler(recorded::on_event);
        downloader_free();
        pdrm_standin_reset();
        downloader_set_free_space_hook(nullptr);
    }

    // The bridge and the downloader with the band-limit rates.
    void start(const std::string &rates = "100000000", const std::string &device_parameters = "") {
        // The device comes first, as it brings the DTCP bridge the downloads use. The default rate
        // of 100000000 B/s hardly slows a test: 20971520 bytes take about 0.2 s at that rate.
        device_ = std::make_unique<dtcp_stream_test::device>(device_parameters);
        ASSERT_TRUE(device_->start());
        pu_testing::write_file(dir_.file("band_limit"), rates + "\n");
        ASSERT_TRUE(downloader_init(nullptr, nullptr, dir_.file("band_limit").c_str()));
        EXPECT_FALSE(downloader_start());  // no EventDelegater here; the first rate applies
        ASSERT_TRUE(downloader_add_event_handler(recorded::on_event, &seen_));
    }

    // Runs one blocking downloader_download2 on a thread inside namespace a, from where the peer's
    // address is reached. An empty url means the peer's own content; a size of 0 leaves the size
    // to be estimated from didl.
    bool download(const source &peer, const std::string &destination, bool move,
                  const std::string &didl, uint64_t size = 0, chapter_getter *getter = nullptr,
                  const std::string &url = "") {
        bool ok = false;
        const std::string u = url.empty() ? peer.url() : url;
        const bool ran = net_.a.in_thread([&] {
            ok = downloader_download2(net_.link.ip4_b.c_str(), peer.ake_port(), u.c_str(),
                                      move ? 1 : 0, recorded::on_status, recorded::on_progress,
                                      &seen_, destination.c_str(), didl.c_str(), size, nullptr,
                                      getter);
        });
        EXPECT_TRUE(ran);
        return ok;
    }

    // Names of the temporary files still beside the destinations. A directory that cannot be
    // opened gives an empty list, as d is checked before each use.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        DIR *d = opendir(dir_.path().c_str());
        while (dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (strncmp(e->d_name, ".dmsp-", 6) == 0) out.push_back(e->d_name);
        if (d != nullptr) closedir(d);
        return out;
    }

    // The content bytes of a container.
    std::string content_of(const std::string &path, pdrm_cipher_file_header *header) {
        // A file without a readable header gives a text that no expected content equals, so the
        // comparison fails instead of passing as empty. The content starts right after the header,
        // and content_length cuts off whatever follows it.
        if (!pdrm_cipher_file_read_header(path.c_str(), header)) return "(not a container)";
        return read_all(path).substr(PDRM_CIPHER_FILE_HEADER_SIZE, header->content_length);
    }

    // "(none)" stands both for a block that cannot be read and for a name that is not in it.
    std::string param_of(const std::string &path, const char *name) {
        pu_param params;
        pu_str_array_init(&params);
        std::string value = "(none)";
        if (dmspu_cipher_file_read_params(path.c_str(), &params,
                                          cipher_file_context_global_get_instance())) {
            const char *v = pu_param_get_value_by_name(&params, name);
            if (v != nullptr) value = v;
        }
        pu_str_array_free(&params);
        return value;
    }

    // Members are destroyed in reverse order, so the namespaces outlive the device and the files.
    pu_testing::netns_pair net_{kSubnet};
    pu_testing::scratch_dir dir_;
    std::unique_ptr<dtcp_stream_test::device> device_;
    recorded seen_;
};

// A macro and not a function, because a failed ASSERT returns from the function it stands in, and
// because it declares ts, the path of a stream of about 20 MiB, for the rest of the test body.
#define NEEDS_PEER()                              \
    PU_REQUIRE_NETNS();                           \
    ASSERT_TRUE(net_.ok()) << net_.error();       \
    const std::string ts = stream_file(20971520); \
    ASSERT_FALSE(ts.empty()) << "ffmpeg failed"

TEST_F(DownloaderTest, CopyStoresTheStreamWholeWithItsBlock) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    source peer(net_.b, net_.link.ip4_b, "--file " + ts);
    ASSERT_TRUE(peer.ok());
    const std::string destination = dir_.file("news.dtcp");
    chapter_getter getter = {};
    getter.get = tag_get;
    getter.data = const_cast<char *>("<tshr>chapters</tshr>");
    // A second res with another URL stands in front of the wanted one. The stored DIDL-Lite must
    // have lost it, hence the count of one res further down.
    const std::string didl =
        didl_for(peer.url(), "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://x/other</res>");
    ASSERT_TRUE(download(peer, destination, false, didl, 0, &getter));
    const std::string report = peer.report();

    pdrm_cipher_file_header header;
    const std::string stored = content_of(destination, &header);
    EXPECT_TRUE(stored == read_all(ts)) << "stored " << stored.size() << " bytes";
    EXPECT_EQ(header.status, uint32_t{PDRM_CIPHER_FILE_STATUS_USABLE});
    EXPECT_EQ(header.cci, uint32_t{PDRM_CCI_COPY_ONE_GENERATION});
    EXPECT_TRUE(leftovers().empty());

    EXPECT_EQ(param_of(destination, "CIPHER-FILE-VERSION"), "2.0");
    EXPECT_EQ(param_of(destination, "TSHR"), "<tshr>chapters</tshr>");
    // What the container keeps is the rewritten document, not the text passed to the download.
    const std::string kept = param_of(destination, "DIDL-LITE");
    EXPECT_EQ(count(kept, "<res"), 1u) << kept;
    EXPECT_NE(kept.find(peer.url() + "</res>"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("ARIB"), std::string::npos) << "no ARIB original here";

    // The report shows what went over the wire: a single GET, without the move label and the
    // parental-lock header, and one key exchange of the copy kind.
    EXPECT_EQ(count(report, "\"method\": \"GET\""), 1u) << report;
    EXPECT_NE(report.find("\"transfermode.dlna.org\": \"Streaming\""), std::string::npos);
    EXPECT_NE(report.find("\"connection\": \"close\""), std::string::npos);
    EXPECT_EQ(report.find("blkmove"), std::string::npos);
    EXPECT_EQ(report.find("x-parentallock"), std::string::npos);
    EXPECT_NE(report.find("\"kinds\": [\"COPY\"]"), std::string::npos) << report;

    // The start event has status 1 and the end event of a completed download status 3, with the
    // final path. The last progress value must equal the whole file.
    std::lock_guard guard(seen_.lock);
    ASSERT_EQ(seen_.events.size(), 2u);
    EXPECT_EQ(seen_.events[0].type, 2u);
    EXPECT_EQ(seen_.events[0].status, 1u);
    EXPECT_EQ(seen_.events[1].status, 3u);
    EXPECT_EQ(seen_.details[1], destination);
    EXPECT_EQ(seen_.last_done, read_all(ts).size());
    EXPECT_EQ(seen_.statuses, std::vector<int>{downloader_status_completed});
}

// Both rounds do the same move; only the environment variable differs, and with it whether the
// parental-lock header is sent.
TEST_F(DownloaderTest, MoveSendsTheLabelAndCommits) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    for (const bool parental : {true, false}) {
        if (parental) {
            unsetenv("DMSP_DISABLE_SPTV_DLMV");
        } else {
            setenv("DMSP_DISABLE_SPTV_DLMV", "1", 1);
        }
        // The decision is made once per process, so without this reset the second round would
        // still use that of the first.
        downloader_reset_parental_lock();
        // The label chosen here must come back as "0b" in two places: the blkmove header of the
        // request and the commit.
        source peer(net_.b, net_.link.ip4_b, "--label 0x0b --file " + ts);
        ASSERT_TRUE(peer.ok());
        const std::string destination = dir_.file(parental ? "move1.dtcp" : "move2.dtcp");
        ASSERT_TRUE(download(peer, destination, true, didl_for(peer.url())));
        const std::string report = peer.report();
        EXPECT_NE(report.find("\"blkmove.dtcp.com\": \"0b\""), std::string::npos) << report;
        EXPECT_EQ(report.find("\"x-parentallock\": \"move_copy/1.0\"") != std::string::npos,
                  parental)
            << report;
        EXPECT_NE(report.find("\"commits\": [\"COMMIT 0b\"]"), std::string::npos) << report;
        pdrm_cipher_file_header header;
        EXPECT_TRUE(content_of(destination, &header) == read_all(ts));
        // The container of a move is marked as allowing no more copies but as movable, while the
        // plain copy above is stored as copy-one-generation.
        EXPECT_EQ(header.cci, uint32_t{PDRM_CCI_NO_MORE_COPIES});
        EXPECT_EQ(header.movable, 1);
    }
    // Leaves the default behind for later tests in the same process, including the cached
    // decision.
    unsetenv("DMSP_DISABLE_SPTV_DLMV");
    downloader_reset_parental_lock();
    EXPECT_TRUE(leftovers().empty());
}

// Fails the step that makes the sink usable, which a move reaches after its commit. The data may
// not be thrown away then, so the file stays under its temporary name, and the download still
// counts as failed.
TEST_F(DownloaderTest, MoveThatCannotBeMadeUsableFailsAndKeepsTheCommittedFile) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    source peer(net_.b, net_.link.ip4_b, "--file " + ts);
    ASSERT_TRUE(peer.ok());
    pdrm_standin_fail("pdrm_sink_usable", PDRM_ERROR_STATE, 1);
    pu_testing::log_capture log;
    const std::string destination = dir_.file("move.dtcp");
    EXPECT_FALSE(download(peer, destination, true, didl_for(peer.url())));
    EXPECT_NE(access(destination.c_str(), F_OK), 0);
    // The recorder has given its copy up: what arrived stays.
    const std::vector<std::string> kept = leftovers();
    ASSERT_EQ(kept.size(), 1u);
    // The temporary name carries a UUID in the usual groups of 8, 4, 4, 4 and 12 hex digits.
    EXPECT_TRUE(std::regex_match(kept[0], std::regex("\\.dmsp-[0-9a-f]{8}(-[0-9a-f]{4}){3}-"
                                                     "[0-9a-f]{12}\\.dtcp")))
        << kept[0];
    EXPECT_TRUE(log.contains("E: downloader: the moved recording is kept at")) << log.all();
    std::lock_guard guard(seen_.lock);
    EXPECT_EQ(seen_.statuses, std::vector<int>{downloader_status_failed});
    ASSERT_EQ(seen_.events.size(), 2u);
    // The end event of a failed download names no file, not even the one that was kept.
    EXPECT_EQ(seen_.details[1], "(null)");
}

TEST_F(DownloaderTest, RefusedCommitmentFailsAndRemovesTheFile) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    // Shortens the wait for the end of the move from 10 s to 2 s.
    downloader_set_move_end_timeout_msec(2000);
    source peer(net_.b, net_.link.ip4_b, "--refuse-commit --file " + ts);
    ASSERT_TRUE(peer.ok());
    const std::string destination = dir_.file("refused.dtcp");
    EXPECT_FALSE(download(peer, destination, true, didl_for(peer.url())));
    const std::string report = peer.report();
    EXPECT_NE(report.find("\"committed\": 0"), std::string::npos) << report;
    // The recorder kept its copy, so nothing of this one stays.
    EXPECT_NE(access(destination.c_str(), F_OK), 0);
    EXPECT_TRUE(leftovers().empty());
}

// Covers a refused exchange, for copy and move, and a recorder that never answers. In each row the
// download must fail before any HTTP request is made and leave no file.
TEST_F(DownloaderTest, KeyExchangeFailuresStopBeforeTheRequest) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    // Only the row without an answer runs into this limit. With the default of 60 s it would break
    // the bound of 10 s checked below.
    downloader_set_ake_timeout_msec(500);
    struct row {
        const char *name;
        const char *arguments;
        bool move;
        const char *logged;
    } rows[] = {
        {"refused copy", "--refuse-ake", false, "DTCP AKE failed"},
        {"refused move", "--refuse-ake", true, "DTCP AKE failed"},
        {"no answer", "--silent-ake", false, "AKE TIME OUT"},
    };
    for (const row &r : rows) {
        source peer(net_.b, net_.link.ip4_b, std::string(r.arguments) + " --file " + ts);
        ASSERT_TRUE(peer.ok());
        pu_testing::log_capture log;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(download(peer, dir_.file("x.dtcp"), r.move, didl_for(peer.url()))) << r.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << r.name;
        EXPECT_TRUE(log.contains(r.logged)) << r.name << log.all();
        EXPECT_TRUE(log.contains("!!! do_ake()")) << r.name;
        const std::string report = peer.report();
        // A request would show up in the report with its method, so its absence proves that none
        // was sent.
        EXPECT_EQ(report.find("\"method\""), std::string::npos) << r.name << report;
        EXPECT_TRUE(leftovers().empty()) << r.name;
        EXPECT_NE(access(dir_.file("x.dtcp").c_str(), F_OK), 0) << r.name;
    }
    std::lock_guard guard(seen_.lock);
    // Three equal entries, one failure for each row.
    EXPECT_EQ(seen_.statuses, std::vector<int>(3, downloader_status_failed));
}

TEST_F(DownloaderTest, FreeSpaceMustHoldTheSizeAndTheReserve) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start("100000000", dtcp_stream_test::param("reserved_space_mb", "3")));
    const uint64_t size = read_all(ts).size();
    // The reserve of 3 MB counts as 3 x 1048576 = 3145728 bytes on top of the content.
    const uint64_t need = size + 3 * 1048576ull;
    downloader_set_free_space_hook(fake_free_space);
    // Checks the boundary from both sides: one byte too few is refused, exactly enough is
    // accepted.
    for (const uint64_t free_bytes : {need - 1, need}) {
        g_free_space = free_bytes;
        source peer(net_.b, net_.link.ip4_b, "--file " + ts);
        ASSERT_TRUE(peer.ok());
        const std::string destination = dir_.file("space" + std::to_string(free_bytes));
        EXPECT_EQ(download(peer, destination, false, didl_for(peer.url()), size),
                  free_bytes == need);
        const std::string report = peer.report();
        // When space is short the download ends before the key exchange, so the report lists
        // neither an exchange nor a request.
        EXPECT_EQ(report.find("\"kinds\": []") != std::string::npos, free_bytes < need) << report;
        EXPECT_EQ(report.find("\"method\"") == std::string::npos, free_bytes < need) << report;
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(DownloaderTest, RateFromTheBandLimitFile) {
    NEEDS_PEER();
    const std::string small = stream_file(10485760);
    ASSERT_NO_FATAL_FAILURE(start("2000000"));
    EXPECT_EQ(downloader_get_byterate(), 2000000u);
    source peer(net_.b, net_.link.ip4_b, "--file " + small);
    ASSERT_TRUE(peer.ok());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(download(peer, dir_.file("slow.dtcp"), false, didl_for(peer.url())));
    // About 10485760 bytes at 2000000 B/s take 5.2 s. The lower bound of 4.5 s leaves room for an
    // early burst and for the inexact file size.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4500));
}

// Three downloads run at once, each started another way: plain downloader_download2, an options
// record left alone, and an options record that is cancelled. Each cancel call may stop only its
// own kind.
TEST_F(DownloaderTest, CancelStopsTheRunningDownload2sOnly) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    // The peer is slowed so that all three transfers still run when the cancels come at 1.5 s; 20
    // MiB at 4000000 bytes a second take about 5.2 s.
    source peer(net_.b, net_.link.ip4_b, "--rate 4000000 --file " + ts);
    ASSERT_TRUE(peer.ok());
    const std::string didl = didl_for(peer.url());
    const std::string host = net_.link.ip4_b;
    recorded options_seen;
    // Two separate records, since downloader_cancel_request stops the download of the record it is
    // given and no other.
    downloader_options options = {0, nullptr};
    downloader_options cancelled = {0, nullptr};
    // The value -1 means that the download never returned, which differs from both false (0) and
    // true (1).
    std::atomic<int> two_ok{-1}, options_ok{-1}, request_ok{-1};
    const std::string url = peer.url();
    std::thread second([&] {
        net_.a.in_thread([&] {
            options_ok = downloader_download_with_options(
                &options, host.c_str(), peer.ake_port(), url.c_str(), 0, recorded::on_status,
                nullptr, &options_seen, dir_.file("kept.dtcp").c_str(), didl.c_str(), 0, nullptr);
        });
    });
    std::thread third([&] {
        net_.a.in_thread([&] {
            request_ok = downloader_download_with_options(
                &cancelled, host.c_str(), peer.ake_port(), url.c_str(), 0, recorded::on_status,
                nullptr, &options_seen, dir_.file("request.dtcp").c_str(), didl.c_str(), 0,
                nullptr);
        });
    });
    std::thread first([&] { two_ok = download(peer, dir_.file("stopped.dtcp"), false, didl); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    downloader_cancel();
    downloader_cancel_request(&cancelled);
    // The threads use the records, strings and results of this function by reference, so all of
    // them must end before anything is checked or destroyed.
    first.join();
    third.join();
    second.join();
    EXPECT_EQ(two_ok, 0);
    EXPECT_EQ(request_ok, 0);
    EXPECT_EQ(options_ok, 1);
    {
        std::lock_guard guard(seen_.lock);
        // The way of cancelling shows in the status: downloader_cancel reports cancelled, while a
        // cancelled options record reports failed.
        EXPECT_EQ(seen_.statuses, std::vector<int>{downloader_status_cancelled});
    }
    {
        std::lock_guard guard(options_seen.lock);
        std::vector<int> s = options_seen.statuses;
        // Both downloads report to the same record and their order is not fixed, so the list is
        // sorted: completed (2) comes before failed (4).
        std::sort(s.begin(), s.end());
        EXPECT_EQ(s, (std::vector<int>{downloader_status_completed, downloader_status_failed}));
    }
    pdrm_cipher_file_header header;
    EXPECT_TRUE(content_of(dir_.file("kept.dtcp"), &header) == read_all(ts));
    EXPECT_NE(access(dir_.file("stopped.dtcp").c_str(), F_OK), 0);
    EXPECT_NE(access(dir_.file("request.dtcp").c_str(), F_OK), 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloaderTest, TaskManagerCancelStopsItsOwnDownloadOnly) {
    NEEDS_PEER();
    // A limit of two streams, which the two downloads fill; the recording below is the third.
    ASSERT_NO_FATAL_FAILURE(
        start("100000000", dtcp_stream_test::param("max_dtcp_stream_count", "2")));
    source peer(net_.b, net_.link.ip4_b, "--rate 4000000 --file " + ts);
    ASSERT_TRUE(peer.ok());
    const std::string didl = didl_for(peer.url());
    std::atomic<int> first_ok{-1}, second_ok{-1};
    std::thread first([&] { first_ok = download(peer, dir_.file("first.dtcp"), false, didl); });
    // The pause makes the first download clearly the older one, which decides which of the two is
    // cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::thread second([&] { second_ok = download(peer, dir_.file("second.dtcp"), false, didl); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A live recording arriving at the limit makes room by cancelling the oldest transfer.
    dtcp_transport_task recording = {};
    ASSERT_TRUE(dtcp_transport_task_init(&recording, dtcp_transport_task_type_upload, 1, nullptr,
                                         nullptr, nullptr, "/dev/null"));
    EXPECT_TRUE(dtcp_transporter_check_stream_count(&recording));
    first.join();
    second.join();
    // Taken out of the manager before it is freed, because the task is a local of this test.
    dtcp_transporter_remove_task(&recording);
    dtcp_transport_task_free(&recording);
    EXPECT_EQ(first_ok, 0);
    EXPECT_EQ(second_ok, 1);
    std::lock_guard guard(seen_.lock);
    std::vector<int> statuses = seen_.statuses;
    // Not sorted, because the order is part of the check: the cancelled download ends while the
    // other is still running.
    EXPECT_EQ(statuses,
              (std::vector<int>{downloader_status_cancelled, downloader_status_completed}));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloaderTest, SinkResultsAndNameClashes) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t size = read_all(ts).size();
    struct row {
        const char *name;
        const char *call;  // injected failure, or NULL
        uint32_t code;
        bool ok;
        // Compared only in rows that succeed. The sink that wants no more data says so at its
        // first write, so the container is complete but holds 0 content bytes.
        uint64_t stored;  // bytes in the container
    } rows[] = {
        {"flush fails", "pdrm_sink_flush_data", PDRM_ERROR_IO, false, 0},
        {"write fails", "pdrm_sink_write_data", PDRM_ERROR_IO, false, 0},
        // A copy's sink that wants no more data: what it took is a whole recording.
        {"no more data", "pdrm_sink_write_data", PDRM_NO_MORE_DATA, true, 0},
        {"close fails", "pdrm_sink_close", PDRM_ERROR_IO, false, 0},
    };
    for (const row &r : rows) {
        source peer(net_.b, net_.link.ip4_b, "--file " + ts);
        ASSERT_TRUE(peer.ok());
        pdrm_standin_fail(r.call, r.code, 1);
        const std::string destination = dir_.file(std::string(r.name) + ".dtcp");
        EXPECT_EQ(download(peer, destination, false, didl_for(peer.url())), r.ok) << r.name;
        // Drops the injected failure before the next row, so that it cannot reach another
        // download.
        pdrm_standin_reset();
        EXPECT_EQ(access(destination.c_str(), F_OK) == 0, r.ok) << r.name;
        if (r.ok) {
            pdrm_cipher_file_header header;
            EXPECT_EQ(content_of(destination, &header).size(), r.stored) << r.name;
        }
        EXPECT_TRUE(leftovers().empty()) << r.name;
        // Only stops the peer; the text is not used.
        peer.report();
    }
    // A file at the destination is never replaced.
    const std::string destination = dir_.file("clash.dtcp");
    pu_testing::write_file(destination, "older");
    source peer(net_.b, net_.link.ip4_b, "--file " + ts);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(download(peer, destination, false, didl_for(peer.url())));
    EXPECT_EQ(read_all(destination), "older");
    pdrm_cipher_file_header header;
    EXPECT_EQ(content_of(dir_.file("clash-1.dtcp"), &header).size(), size);
    std::lock_guard guard(seen_.lock);
    // The end event names the file that was really made, not the destination that was asked for.
    EXPECT_EQ(seen_.details.back(), dir_.file("clash-1.dtcp"));
}

TEST_F(DownloaderTest, RefusesResourcesOffTheKeyExchangeHost) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    source peer(net_.b, net_.link.ip4_b, "--file " + ts);
    ASSERT_TRUE(peer.ok());
    // The first URL has the box's own address, which is not the key exchange host; the second has
    // the right host but the wrong scheme. Each is also put into the DIDL-Lite, so the res is
    // found and cannot be the cause of the refusal.
    const std::string elsewhere = "http://" + net_.link.ip4_a + ":1/content/1.ts";
    const std::string other_scheme = "https://" + net_.link.ip4_b + ":1/content/1.ts";
    for (const std::string &url : {elsewhere, other_scheme}) {
        EXPECT_FALSE(download(peer, dir_.file("x.dtcp"), false, didl_for(url), 0, nullptr, url))
            << url;
    }
    const std::string report = peer.report();
    // An empty list means that not even the key exchange was started.
    EXPECT_NE(report.find("\"kinds\": []"), std::string::npos) << report;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloaderTest, DestinationWithoutDirectoryLandsInTheWorkingDirectory) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    source peer(net_.b, net_.link.ip4_b, "--file " + ts);
    ASSERT_TRUE(peer.ok());
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The working directory belongs to the whole process, so the result is kept and checked only
    // after the way back. A failed download then does not leave later tests in the scratch
    // directory.
    const bool ok = download(peer, "here.dtcp", false, didl_for(peer.url()));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(ok);
    pdrm_cipher_file_header header;
    EXPECT_TRUE(content_of(dir_.file("here.dtcp"), &header) == read_all(ts));
    // The temporary file was made in the working directory too, which is dir_ here, so a forgotten
    // one would be found.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloaderTest, EmptyBodyAndRefusedRequest) {
    NEEDS_PEER();
    ASSERT_NO_FATAL_FAILURE(start());
    pu_testing::write_file(dir_.file("empty.ts"), "");
    {
        source peer(net_.b, net_.link.ip4_b, "--file " + dir_.file("empty.ts"));
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(download(peer, dir_.file("empty.dtcp"), false, didl_for(peer.url())));
        pdrm_cipher_file_header header;
        // An empty string proves that a container with a readable header exists, since content_of
        // gives another text for anything else. An empty recording is thus a completed copy, not a
        // failure.
        EXPECT_EQ(content_of(dir_.file("empty.dtcp"), &header), "");
    }
    {
        // An HTTP error status comes after a successful key exchange, and must still fail the
        // download without leaving a file.
        source peer(net_.b, net_.link.ip4_b, "--status 404 --file " + ts);
        ASSERT_TRUE(peer.ok());
        EXPECT_FALSE(download(peer, dir_.file("missing.dtcp"), false, didl_for(peer.url())));
        EXPECT_NE(access(dir_.file("missing.dtcp").c_str(), F_OK), 0);
    }
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
