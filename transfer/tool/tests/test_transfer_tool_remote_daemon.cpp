// The TransferTool's paths about other servers in the daemon, with curl and a scripted server
// (remote_server_peer.py) on the link: the lists and the host name answer the LAN; forgetting a
// server (also one that has left) and searching again take only POST from the box's own
// origins, and a refused request removes no key and sends no M-SEARCH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {
// This folder's scripts and fixtures; the daemon's helpers find the bundled configuration from
// a folder two levels below the top, and the program beside the server's tests.
const std::string kTestDir = PU_TEST_SOURCE_DIR;
}  // namespace

#undef PU_TEST_SOURCE_DIR
#define PU_TEST_SOURCE_DIR PU_DAEMON_TEST_SOURCE_DIR
#undef PU_TEST_BINARY_DIR
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;

const std::string kBase = "/dms/transfer_tool";
const std::string kPeerUdn = "uuid:5e4e0000-0000-4000-8000-0000000000d1";

// The bundled configuration declares the TransferTool (and the EventDelegater); the test gives
// it a PIN code of its own and a band limit.
bool add_transfer_tool(const conf_copy &conf) {
    return pu_testing::write_file(conf.file("var/pin_code.bak"), "2468,0\n") &&
           pu_testing::write_file(conf.file("settings/dn_band_limit.conf"), "3000000\n");
}

std::string tt(const std::string &host, const std::string &path) {
    return url(host, kServerPort, kBase + path);
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class RemoteDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.share_nothing());
        ASSERT_TRUE(add_transfer_tool(conf));
        daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
        ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", daemon.get())) << daemon->output();
        const std::string config = conf.file("peer.json");
        pu_testing::write_file(
            config, "{\"address\": \"" + net.link.ip4_b + "\", \"port\": 8093, \"udn\": \"" +
                        kPeerUdn + "\", \"quiet\": \"" + conf.file("quiet") +
                        "\", \"friendly_name\": \"Recorder\", \"dlnacap\": "
                        "\"av-upload,dtcp-copy\", \"move_support\": \"MPEG_TTS_CP\", "
                        "\"msearch\": true, \"destinations\": [[\"d1\", \"HDD\"]], "
                        "\"dest_info\": {\"d1\": \"recordable=\\\"1\\\"\"}}");
        peer = std::make_unique<netns_process>(
            net.b, "/usr/bin/python3 -u " + kTestDir + "/remote_server_peer.py " + config);
        bool joined = false;
        for (int i = 0; i < 200 && !joined; ++i) {
            joined = has(daemon->output(), "JOIN: Recorder") && stored_keys() >= 2;
            if (!joined) usleep(100000);
        }
        ASSERT_TRUE(joined) << daemon->output() << peer->output();
    }
    // The server's keys in didb (device information, profiles, destinations); the join stores
    // the first two.
    int stored_keys() {
        int status = -1;
        const std::string n =
            pu_testing::sqlite_tool(conf.file("var/device_info.db"),
                                    "SELECT count(*) FROM data WHERE key IN ('" + kPeerUdn +
                                        "', '" + kPeerUdn + "-UP', '" + kPeerUdn + "-DE');",
                                    true, &status);
        return status == 0 ? atoi(n.c_str()) : -1;
    }
    int searches() { return count_of(peer->output(), "\"msearch\""); }

    netns_pair net;
    conf_copy conf;
    std::unique_ptr<netns_process> daemon;
    std::unique_ptr<netns_process> peer;
};

TEST_F(RemoteDaemon, TheListsAnswerTheLan) {
    const std::string box = net.link.ip4_a;
    const answer list = request(net.b, tt(box, "/api/dms_list"));
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(has(list.body, "\"udn\": \"" + kPeerUdn + "\"")) << list.body;
    EXPECT_TRUE(has(list.body, "\"supportedProfiles\": \"DTCP_MPEG_TS_JP_T\"")) << list.body;
    const answer dn = request(net.b, tt(box, "/api/dn_dms_list"));
    EXPECT_EQ(dn.status, 200);
    EXPECT_TRUE(has(dn.body, kPeerUdn)) << dn.body;
    EXPECT_FALSE(has(dn.body, "supportedProfiles")) << dn.body;
    const answer dests = request(net.b, tt(box, "/api/rec_dest_list?udn=" + kPeerUdn));
    EXPECT_EQ(dests.status, 200);
    EXPECT_TRUE(has(dests.body, "\"id\": \"d1\",\r\n\"friendlyName\": \"HDD\"")) << dests.body;
    EXPECT_EQ(request(net.b, tt(box, "/api/rec_dest_list")).status, 400);
    EXPECT_EQ(request(net.b, tt(box, "/api/dn_browse?udn=" + kPeerUdn)).status, 400);
    EXPECT_EQ(request(net.b, tt(box, "/api/dn_browse?udn=uuid:none&id=0")).status, 500);
    int status = -1;
    std::string host = pu_testing::run_command("hostname", &status);
    while (!host.empty() && host.back() == '\n') host.pop_back();
    const answer name = request(net.b, tt(box, "/api/get_host_name"));
    EXPECT_EQ(name.status, 200);
    EXPECT_EQ(name.body, "{\r\n\"hostname\": \"" + host + "\"\r\n}\r\n");
}

TEST_F(RemoteDaemon, ChangingPathsTakePostWithoutAForeignOrigin) {
    const std::string box = net.link.ip4_a;
    const std::string foreign = "-X POST -H 'Origin: http://evil.example' ";
    const int before = searches();
    const int keys = stored_keys();
    const struct {
        std::string path;
        std::string extra;
        int status;
    } refused[] = {
        {"/api/remove_dms?udn=" + kPeerUdn, "", 405},
        {"/api/remove_dms", foreign + "-d udn=" + kPeerUdn, 403},
        {"/api/send_m_search", "", 405},
        {"/api/send_m_search", foreign, 403},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(request(net.b, tt(box, r.path), r.extra).status, r.status) << r.path;
    }
    EXPECT_EQ(stored_keys(), keys);
    EXPECT_EQ(searches(), before) << peer->output();

    EXPECT_EQ(request(net.b, tt(box, "/api/send_m_search"), "-X POST").status, 200);
    bool searched = false;
    for (int i = 0; i < 100 && !searched; ++i) {
        searched = searches() > before;
        if (!searched) usleep(100000);
    }
    EXPECT_TRUE(searched) << peer->output();
    EXPECT_TRUE(has(daemon->output(), "+++ output_send_m_search"));

    // Forgetting a server that has left: its keys go all the same.
    pu_testing::write_file(conf.file("quiet"), "");
    bool left = false;
    for (int i = 0; i < 100 && !left; ++i) {
        left = has(daemon->output(), "LEAVE: Recorder");
        if (!left) usleep(100000);
    }
    ASSERT_TRUE(left) << daemon->output() << peer->output();
    const answer removed = request(net.b, tt(box, "/api/remove_dms"), "-X POST -d udn=" + kPeerUdn);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, "");
    EXPECT_EQ(stored_keys(), 0);
    EXPECT_EQ(request(net.b, tt(box, "/api/remove_dms"), "-X POST").status, 400);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

// Transfers to a server that has left wait for it to wake (five minutes at most): eight waits
// run at once, a ninth request fails at once without a packet, the box still answers other
// requests, and the daemon's stop ends the waits instead of waiting them out.
TEST_F(RemoteDaemon, EightTransfersWaitForASleepingServerAndTheStopEndsThem) {
    const std::string box = net.link.ip4_a;
    pu_testing::write_file(conf.file("quiet"), "");
    bool left = false;
    for (int i = 0; i < 100 && !left; ++i) {
        left = has(daemon->output(), "LEAVE: Recorder");
        if (!left) usleep(100000);
    }
    ASSERT_TRUE(left) << daemon->output() << peer->output();
    const std::string body = "-X POST -d dst_udn=" + kPeerUdn + " -d src_ids=x";
    const std::string codes = conf.file("codes");
    netns_process waiting(
        net.b, "for i in $(seq 8); do curl -s --max-time 600 -o /dev/null -w '%{http_code}\\n' " +
                   body + " " + pu_testing::shell_quote(tt(box, "/api/transfer")) + " >> " +
                   pu_testing::shell_quote(codes) + " & done; wait");
    bool all_wait = false;
    for (int i = 0; i < 300 && !all_wait; ++i) {
        all_wait = count_of(daemon->output(), "+++ transfer_tool_start_transfer") >= 8;
        if (!all_wait) usleep(100000);
    }
    ASSERT_TRUE(all_wait) << daemon->output();
    EXPECT_EQ(request(net.b, tt(box, "/api/transfer"), body).status, 500);
    EXPECT_TRUE(has(daemon->output(), "8 waits for servers run already")) << daemon->output();
    EXPECT_EQ(request(net.b, tt(box, "/api/get_host_name")).status, 200);
    EXPECT_EQ(waiting.wait(0), -1) << "the eight still wait";
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    EXPECT_EQ(waiting.wait(60000), 0);
    const std::string ended = pu_testing::read_file(codes);
    EXPECT_EQ(count_of(ended, "500"), 8) << ended;
}

}  // namespace
