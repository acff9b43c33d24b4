// The TransferTool in the daemon on a copy of the bundled configuration, with curl inside
// network namespaces: the path table's suffix dispatch (404 for endpoints still to come),
// the web policy from the box and from a peer on the link (box-only PIN paths, POST-only
// changing paths, foreign and own Origins, OPTIONS), parameters from query or body, HEAD, and
// the PIN code and age limit across a restart with the file's mode and a log without codes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#undef PU_TEST_BINARY_DIR
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;

const std::string kBase = "/dms/transfer_tool";
const std::string kStoredPin = std::string("2468,0") + std::string(1, '\0');

// The bundled configuration declares the TransferTool (and the EventDelegater, which the
// downloader binds at start); the test gives it a PIN code of its own and a band limit.
bool add_transfer_tool(const conf_copy &conf) {
    return pu_testing::write_file(conf.file("var/pin_code.bak"), kStoredPin) &&
           pu_testing::write_file(conf.file("settings/dn_band_limit.conf"), "3000000\n");
}

std::string tt(const std::string &host, const std::string &path) {
    return url(host, kServerPort, kBase + path);
}

// Status line and headers of a request (curl -i / -I), lower-cased header names kept as sent.
std::string headers(const netns &ns, const std::string &url, const std::string &extra) {
    return ns.run("curl -s --max-time 60 -o /dev/null -D - " + extra + " " +
                  pu_testing::shell_quote(url));
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class TransferToolDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.share_nothing());
        ASSERT_TRUE(add_transfer_tool(conf));
        start();
    }
    void start() {
        daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
        ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", daemon.get())) << daemon->output();
    }
    netns_pair net;
    conf_copy conf;
    std::unique_ptr<netns_process> daemon;
    const std::string lo = "127.0.0.1";
};

TEST_F(TransferToolDaemon, PathsDispatchBySuffixAndTheirPolicyComesFirst) {
    const std::string box = net.link.ip4_a;
    const struct {
        std::string path, extra;
        int status;
    } cases[] = {
        {"/x/api/browse", "", 400},         // a prefix selects the same endpoint (no "id")
        {"/api/transfer_status", "", 200},  // a read path, not "/api/transfer"
        {"/api/transfer", "", 405},         // a changing path takes POST only
        {"/api/remove_dms", "", 405},
        {"/api/clear_log_list", "-X POST", 200},  // passes its policy
        {"/api/clear_log_list", "", 405},
        {"/api/clear_log_list", "-X POST -H 'Origin: http://evil.example'", 403},
        {"/api/nothing", "", 404},
        {"/api/browse/", "", 404},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(request(net.b, tt(box, c.path), c.extra).status, c.status) << c.path << c.extra;
    }
    // A foreign Origin gets no Access-Control-Allow-Origin; the box's own is echoed with Vary.
    const std::string foreign =
        headers(net.b, tt(box, "/api/clear_log_list"), "-X POST -H 'Origin: http://evil.example'");
    EXPECT_FALSE(has(foreign, "Access-Control-Allow-Origin")) << foreign;
    const std::string origin = "http://" + box + ":" + std::to_string(kServerPort);
    const std::string own =
        headers(net.b, tt(box, "/api/clear_log_list"), "-X POST -H 'Origin: " + origin + "'");
    EXPECT_TRUE(has(own, "HTTP/1.1 200")) << own;
    EXPECT_TRUE(has(own, "Access-Control-Allow-Origin: " + origin)) << own;
    EXPECT_TRUE(has(own, "Vary: Origin")) << own;
    const std::string options = headers(net.b, tt(box, "/api/set_pin_code"), "-X OPTIONS");
    EXPECT_TRUE(has(options, "HTTP/1.1 204")) << options;
    EXPECT_EQ(pu_testing::read_file(conf.file("var/pin_code")), kStoredPin);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

TEST_F(TransferToolDaemon, PinPathsAnswerTheBoxAloneButMatchingIsOpen) {
    const std::string box = net.link.ip4_a;
    // The peer: 403 before any parameter is read, and the file stays as it was.
    EXPECT_EQ(request(net.b, tt(box, "/api/get_pin_code?code=2468")).status, 403);
    EXPECT_EQ(request(net.b, tt(box, "/api/set_pin_code"),
                      "-X POST -d code=2468 -d code_new=1 -d age_limit=1")
                  .status,
              403);
    EXPECT_EQ(pu_testing::read_file(conf.file("var/pin_code")), kStoredPin);
    EXPECT_EQ(request(net.b, tt(box, "/api/match_pin_code?code=2468")).status, 200);
    EXPECT_EQ(request(net.b, tt(box, "/api/match_pin_code?code=1111")).status, 400);
    EXPECT_EQ(request(net.b, tt(box, "/api/match_pin_code")).status, 400);
    // The box, through loopback and through its link address.
    for (const std::string &host : {lo, box}) {
        const answer a = request(net.a, tt(host, "/api/get_pin_code?code=2468"));
        ASSERT_EQ(a.status, 200) << host;
        EXPECT_EQ(a.body, "{\r\n\"code\": \"2468\",\r\n\"age_limit\": 0\r\n}\r\n");
    }
    // The body counts only with an empty query.
    EXPECT_EQ(request(net.a, tt(lo, "/api/match_pin_code"), "-X POST -d code=2468").status, 200);
    EXPECT_EQ(request(net.a, tt(lo, "/api/match_pin_code?code=1"), "-X POST -d code=2468").status,
              400);
    // HEAD: the status and headers, no body.
    const std::string head = headers(net.a, tt(lo, "/api/get_pin_code?code=2468"), "-I");
    EXPECT_TRUE(has(head, "HTTP/1.1 200")) << head;
    EXPECT_EQ(request(net.a, tt(lo, "/api/get_pin_code?code=2468"), "-I").body.find("2468"),
              std::string::npos);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

TEST_F(TransferToolDaemon, PinAndAgeLimitAreSetSafelyAndSurviveARestart) {
    const auto set = [&](const std::string &args) {
        return request(net.a, tt(lo, "/api/set_pin_code"), "-X POST " + args).status;
    };
    EXPECT_EQ(set("-d code=2468 -d code_new=13579 -d age_limit=18"), 400);
    EXPECT_EQ(set("-d code=2468 -d code_new=1%0A2 -d age_limit=1"), 400);
    EXPECT_EQ(request(net.a, tt(lo, "/api/set_pin_code?code=2468&code_new=1&age_limit=1")).status,
              405);
    EXPECT_EQ(pu_testing::read_file(conf.file("var/pin_code")), kStoredPin);
    EXPECT_EQ(set("-d code=2468 --data-urlencode code_new=97,531 -d age_limit=15"), 200);
    struct stat st {};
    ASSERT_EQ(stat(conf.file("var/pin_code").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    const std::string log = daemon->output();
    EXPECT_FALSE(has(log, "97,531")) << log;
    EXPECT_FALSE(has(log, "2468")) << log;
    EXPECT_TRUE(has(log, "age_limit     : 15")) << log;

    start();
    const answer a = request(net.a, tt(lo, "/api/get_pin_code?code=97%2C531"));
    EXPECT_EQ(a.status, 200);
    rapidjson::Document d;
    d.Parse(a.body.c_str(), a.body.size());
    ASSERT_FALSE(d.HasParseError()) << a.body;
    EXPECT_STREQ(d["code"].GetString(), "97,531");
    EXPECT_EQ(d["age_limit"].GetUint(), 18u);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

TEST_F(TransferToolDaemon, ADamagedPinFileIsRestoredAtStart) {
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/pin_code"), "damaged"));
    start();
    EXPECT_EQ(request(net.a, tt(lo, "/api/match_pin_code?code=2468")).status, 200);
    EXPECT_EQ(pu_testing::read_file(conf.file("var/pin_code")), kStoredPin);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    EXPECT_TRUE(has(daemon->output(), "W: transfer_tool: the PIN code file")) << daemon->output();
}

// A scripted server in b (or in a, on the box's own address) with the peer script's keys.
std::unique_ptr<netns_process> server(const netns &ns, const conf_copy &conf,
                                      const std::string &address, int port, const std::string &udn,
                                      const std::string &members) {
    const std::string config = conf.file("peer" + std::to_string(port) + ".json");
    pu_testing::write_file(config, "{\"address\": \"" + address +
                                       "\", \"port\": " + std::to_string(port) + ", \"udn\": \"" +
                                       udn + "\", " + members + "}");
    return std::make_unique<netns_process>(ns, "/usr/bin/python3 -u " +
                                                   std::string(PU_TEST_SOURCE_DIR) +
                                                   "/remote_server_peer.py " + config);
}

TEST_F(TransferToolDaemon, ServersJoinAndOnlyUploadableOnesAreStoredWithTheirMac) {
    const std::string own = "uuid:2b7e4f1a-9c3d-4e5f-8a6b-7c8d9e0f1a2b";
    const std::string recorder = "uuid:0b0c0000-0000-4000-8000-00000000a001";
    const std::string player = "uuid:0b0c0000-0000-4000-8000-00000000a002";
    const std::string local = "uuid:0b0c0000-0000-4000-8000-00000000a004";
    const std::string upload =
        "\"dlnacap\": \"av-upload\", \"sink\": \"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T\"";
    auto a = server(net.b, conf, net.link.ip4_b, 8093, recorder,
                    "\"friendly_name\": \"Recorder\", " + upload);
    auto b = server(net.b, conf, net.link.ip4_b, 8094, player, "\"friendly_name\": \"Player\"");
    auto c = server(net.b, conf, net.link.ip4_b, 8095, own,
                    "\"friendly_name\": \"Impostor\", " + upload);
    auto d =
        server(net.a, conf, net.link.ip4_a, 8096, local, "\"friendly_name\": \"Local\", " + upload);
    bool joined = false;
    for (int i = 0; i < 200 && !joined; ++i) {
        const std::string log = daemon->output();
        joined = has(log, "JOIN: Recorder") && has(log, "JOIN: Player") &&
                 has(log, "refused " + local + ": its sender");
        if (!joined) usleep(100000);
    }
    ASSERT_TRUE(joined) << daemon->output() << a->output() << b->output();
    // The description and the ARP entry it left give the recorder's MAC.
    const std::string mac = net.b.run("cat /sys/class/net/pu0/address");
    ASSERT_FALSE(mac.empty());
    int status = -1;
    const auto value = [&](const std::string &key) {
        return pu_testing::sqlite_tool(conf.file("var/device_info.db"),
                                       "SELECT value FROM data WHERE key = '" + key + "';", true,
                                       &status);
    };
    std::string stored;
    for (int i = 0; i < 100 && stored.empty(); ++i) {
        stored = value(recorder);
        if (stored.empty()) usleep(100000);
    }
    EXPECT_TRUE(has(stored, "FN:Recorder")) << stored;
    EXPECT_TRUE(has(stored, "MC:" + mac.substr(0, 17))) << stored << " " << mac;
    EXPECT_EQ(value(player), "");
    EXPECT_EQ(value(own), "");
    EXPECT_EQ(value(local), "");
    EXPECT_FALSE(has(daemon->output(), "JOIN: Impostor"));
    EXPECT_FALSE(has(daemon->output(), "JOIN: Local"));
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

TEST_F(TransferToolDaemon, AMissingParameterFailsInitBeforeAnythingIsMade) {
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    conf_copy broken;
    ASSERT_TRUE(broken.ok());
    ASSERT_TRUE(add_transfer_tool(broken));
    ASSERT_TRUE(broken.edit("dms/description.xml", "<pemra:X_name>pin_code_path</pemra:X_name>",
                            "<pemra:X_name>pin_code_file</pemra:X_name>"));
    netns_process first(net.a, command(broken));
    EXPECT_FALSE(wait_for_description(net.a, lo, &first));
    first.stop();
    EXPECT_TRUE(has(first.output(), "the service parameter \"pin_code_path\" is missing"))
        << first.output();
    EXPECT_FALSE(pu_testing::file_exists(broken.file("var/transfer_log.db")));
    EXPECT_FALSE(pu_testing::file_exists(broken.file("var/transfer")));
}

}  // namespace
