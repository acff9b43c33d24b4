// One item through the real downloader: the scripted recorder's ContentDirectory (a loopback-
// style peer in namespace b) describes a recording that testing/dtcp_source.py serves from the
// same host; the execution, running in namespace a, stores it through the DRM stand-in at
// <share>/<title>.dtcp. The stand-in's cipher is the identity, so the container holds the
// served bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "automation/ads_reservation_exec.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_http.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"

using namespace pemra::dmsp::ads;
using ads_testing::fake_http;

namespace {

// Drives one reservation from a scripted Browse answer to a stored container, once with the source
// serving the file and once with it answering 404. SetUp builds the namespaces, the directory
// server, the database, the filter and the downloader. A test then starts a dtcp_source, passes it
// to describe() so that the DIDL-Lite carries its ports, and calls run(). That order matters: the
// ports are known only after the source has printed its READY line, and reply_ stays empty until
// describe() fills it. The server's handler and the test share reply_, so mutex_ guards it.
constexpr const char *kSettings =
    "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"rec\"><format><tag "
    "ns=\"urn:schemas-upnp-org:device-1-0\" name=\"modelName\" condition=\"equal\" "
    "value=\"REC\"/></format></source></sources></ads>";

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The recorder's DTCP side inside namespace b.
class dtcp_source {
public:
    // Polls the script's output up to 500 times with 10 ms between tries, about 5 s in all. "READY
    // 8080 9000" would give HTTP port 8080 and AKE port 9000. Without that line both stay 0 and
    // ok() is false, so a test must check ok() before it uses a port.
    dtcp_source(const pu_testing::netns &ns, const std::string &host, const std::string &args)
        : process_(ns, "exec /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                           "/../../testing/dtcp_source.py --host " + host + " " + args) {
        for (int i = 0; i < 500 && http_port_ == 0; ++i) {
            std::smatch m;
            const std::string out = process_.output();
            if (std::regex_search(out, m, std::regex("READY ([0-9]+) ([0-9]+)"))) {
                http_port_ = std::stoi(m[1]);
                ake_port_ = std::stoi(m[2]);
            } else {
                usleep(10000);
            }
        }
    }
    bool ok() const { return http_port_ != 0; }
    int http_port() const { return http_port_; }
    int ake_port() const { return ake_port_; }

private:
    pu_testing::netns_process process_;
    int http_port_ = 0;
    int ake_port_ = 0;
};

}  // namespace

class ReservationDownload : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // Leaves the members unbuilt in a process that does not run the body, which is why each
        // test starts with PU_NETNS_OWN_PROCESS(). TearDown runs even then, without a
        // downloader_init() before it.
        if (!pu_testing::netns_test_runs_here()) return;
        pdrm_standin_reset();
        net_ = std::make_unique<pu_testing::netns_pair>(86);
        ASSERT_TRUE(net_->ok()) << net_->error();
        host_ = net_->link.ip4_b;
        // A socket belongs to the network namespace of the thread that creates it, so the server
        // has to be constructed inside b to be reachable at host_.
        net_->b.in_thread([&] {
            cds_ = std::make_unique<fake_http>(
                [this](const ads_testing::http_request &) {
                    std::lock_guard<std::mutex> g(mutex_);
                    return reply_;
                },
                host_);
        });
        ASSERT_TRUE(cds_ && cds_->port() > 0);
        // A small file the source serves as the recording.
        stream_ = dir_.file("rec.ts");
        std::string bytes(188 * 2000, '\0');
        // Makes 2000 transport stream packets of 188 bytes, each starting with the sync byte 0x47.
        // The other bytes follow the index, so shifted or lost data shows in the comparison: byte
        // 1 is 7, byte 189 is 1323 mod 256 = 43.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = i % 188 == 0 ? '\x47' : static_cast<char>(i * 7);
        ASSERT_TRUE(pu_testing::write_file(stream_, bytes));

        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        db_ = rdb::database::open(db_path_);
        ASSERT_TRUE(db_);
        types_ = sourcetypemgr::read_memory(kSettings, strlen(kSettings), "s.xml");
        ASSERT_TRUE(types_);
        filter_ = std::make_unique<filter_rdb>(*db_, listeners_);
        ASSERT_TRUE(filter_->load());
        share_ = dir_.file("share");
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        recdst_.destination_roots = [this](std::vector<std::string> *out) {
            out->push_back(share_);
            return true;
        };
        source_.type_id = "rec";
        source_.control_url = cds_->base() + "cds";
        pu_ip_init(&source_.sender);
        // The same address goes into DTCP1HOST and the res URL in describe(), so the recording is
        // offered by the device that sent the answer.
        pu_ip_set(&source_.sender, host_.c_str(), 0);
        task_.id = 7;
        task_.dst_container_path = share_;
        item_.id = 100;
        item_.task_id = 7;
        item_.object_id = "rec1";

        device_ = std::make_unique<dtcp_stream_test::device>();
        ASSERT_TRUE(device_->start());
        // The file has to exist before downloader_init() is given its path.
        ASSERT_TRUE(pu_testing::write_file(dir_.file("band_limit"), "100000000\n"));
        ASSERT_TRUE(downloader_init(nullptr, nullptr, dir_.file("band_limit").c_str()));
    }
    void TearDown() override {
        downloader_free();
        pdrm_standin_reset();
    }

    void describe(const dtcp_source &peer) {
        const std::string url =
            "http://" + host_ + ":" + std::to_string(peer.http_port()) + "/content/1.ts";
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"rec1\" "
            "parentID=\"c1\" restricted=\"1\"><dc:title>News</dc:title><upnp:class>"
            "object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:application/"
            "x-dtcp1;DTCP1HOST=" +
            host_ + ";DTCP1PORT=" + std::to_string(peer.ake_port()) +
            ";CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
            "DLNA.ORG_FLAGS=00012000000000000000000000000000\">" +
            url + "</res></item></DIDL-Lite>";
        std::lock_guard<std::mutex> g(mutex_);
        reply_ = fake_http::browse(didl);
    }

    // Starts from -1, which neither test accepts, so a body that did not run cannot pass for a
    // result. The error code is read inside the lambda because the execution object ends with it.
    // No hook is set in context_, so the download goes to the real downloader.
    std::pair<int, uint32_t> run() {
        std::pair<int, uint32_t> out{-1, 0};
        net_->a.in_thread([&] {
            reservationexr x(item_, task_, context_, source_, nullptr, *db_, &recdst_, *types_,
                             *filter_);
            out.first = x.execute();
            out.second = x.error_code();
        });
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::string host_, db_path_, share_, stream_;
    std::mutex mutex_;
    std::string reply_;
    // Declared after mutex_ and reply_ and therefore destroyed before them, as its handler uses
    // both.
    std::unique_ptr<fake_http> cds_;
    std::unique_ptr<dtcp_stream_test::device> device_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    filter_listener_list listeners_;
    std::unique_ptr<filter_rdb> filter_;
    recdstaccessor recdst_;
    source_device source_;
    rdb::task task_;
    rdb::reservation item_;
    download_context context_;
};

TEST_F(ReservationDownload, TheRecordingLandsUnderItsTitle) {
    PU_NETNS_OWN_PROCESS();
    dtcp_source peer(net_->b, host_, "--file " + stream_);
    ASSERT_TRUE(peer.ok());
    describe(peer);
    const auto [rc, code] = run();
    ASSERT_EQ(rc, 1) << code;
    const std::string path = share_ + "/News.dtcp";
    pdrm_cipher_file_header header;
    ASSERT_TRUE(pdrm_cipher_file_read_header(path.c_str(), &header));
    // Takes content_length bytes after the header, so anything stored behind them is ignored,
    // while a wrong length in the header makes the two strings differ.
    EXPECT_EQ(read_all(path).substr(PDRM_CIPHER_FILE_HEADER_SIZE, header.content_length),
              read_all(stream_));
    EXPECT_EQ(context_.status.load(), uint32_t{downloader_status_completed});
    EXPECT_EQ(context_.active, 0);
}

// The Browse answer is good and the 404 comes from the content server, so the item passes its
// checks and fails in the download itself: code 501, with no file left under the title.
TEST_F(ReservationDownload, ARefusedFetchEndsWith501) {
    PU_NETNS_OWN_PROCESS();
    dtcp_source peer(net_->b, host_, "--status 404 --file " + stream_);
    ASSERT_TRUE(peer.ok());
    describe(peer);
    const auto [rc, code] = run();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 501u);
    EXPECT_FALSE(pu_testing::file_exists(share_ + "/News.dtcp"));
}
