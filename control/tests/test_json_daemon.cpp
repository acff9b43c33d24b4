// The JSON control services in the daemon on a copy of the bundled configuration, with curl
// inside network namespaces: shares added through the JSON service agree with the SOAP list;
// the management device's JSON service stops and starts the media server; the friendly name is
// set and reset in the description; a peer on the link gets 403 on every box-only path without
// any change, while the two open paths answer it.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <iostream>
#include <string>
#include <vector>

// The daemon's test support names the program by the test binary's directory: this test runs
// the program built beside the server's tests.
#undef PU_TEST_BINARY_DIR
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;

const std::string kCdsj = "/dms/json/cds/";
const std::string kDcj = "/dms/json/dcs/";
const std::string kMtmsj = "/dms/json/mtms/";
const std::string kDmj = "/dm/json/dms/";
const std::string kAcj = "/dms/json/acs/";
const std::string kFsj = "/dms/json/fs/";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

answer json(const netns &ns, const std::string &host, int port, const std::string &path,
            const std::string &extra = "") {
    return request(ns, url(host, port, path), extra);
}

std::vector<std::string> folders(const answer &a) {
    std::vector<std::string> out;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(a.body.c_str(), a.body.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("sharedFolders")) return out;
    for (const auto &item : d["sharedFolders"].GetArray()) {
        out.push_back(item.IsString() ? item.GetString() : item["path"].GetString());
    }
    return out;
}

// The id of the first escaped container element of a Browse answer, or "".
std::string first_container_id(const std::string &body) {
    const size_t at = body.find("&lt;container id=&quot;");
    if (at == std::string::npos) return "";
    const size_t start = at + 23;
    return body.substr(start, body.find("&quot;", start) - start);
}

// The first resource URL of a Browse answer, or "".
std::string first_res_url(const std::string &body) {
    const size_t at = body.find("&lt;res ");
    if (at == std::string::npos) return "";
    const size_t start = body.find("&gt;", at);
    const size_t end = body.find("&lt;/res&gt;", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return body.substr(start + 4, end - start - 4);
}

// A resource URL of the shared folder, once the crawler has listed it (bounded).
std::string wait_for_resource(const netns &ns) {
    for (int i = 0; i < wait_tries(); ++i) {
        const std::string folder =
            first_container_id(browse_children(ns, "127.0.0.1", "FS-Folder").body);
        const std::string res =
            folder.empty() ? "" : first_res_url(browse_children(ns, "127.0.0.1", folder).body);
        if (!res.empty()) return res;
        usleep(100000);
    }
    return "";
}

// Bounded wait for the management device's JSON status.
bool wait_for_status(const netns &ns, const std::string &want) {
    for (int i = 0; i < wait_tries(); ++i) {
        if (json(ns, "127.0.0.1", kManagerPort, kDmj + "status/get").body ==
            "{\"status\":\"" + want + "\"}") {
            return true;
        }
        usleep(100000);
    }
    return false;
}

TEST(JsonDaemon, SharesNameAndStartStopFromTheBox) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    const std::string lo = "127.0.0.1";

    // One long recording-sized file, so that a slow GET of it keeps running.
    const std::string share = conf.file("share");
    int made = -1;
    pu_testing::run_command("mkdir -p " + pu_testing::shell_quote(share) +
                                " && for i in $(seq 2400); do cat " +
                                pu_testing::shell_quote(conf.file("media/tone_440hz.mp3")) +
                                "; done > " + pu_testing::shell_quote(share + "/long.mp3"),
                            &made);
    ASSERT_EQ(made, 0);
    answer a = json(ns, lo, kServerPort, kCdsj + "shared_folder/add",
                    "-X POST --data-urlencode sharedFolder=" + pu_testing::shell_quote(share));
    ASSERT_EQ(a.status, 200) << a.body << daemon.output();
    EXPECT_TRUE(a.body.empty());
    const answer get = json(ns, lo, kServerPort, kCdsj + "shared_folder/get");
    const answer get2 = json(ns, lo, kServerPort, kCdsj + "shared_folder/get2");
    const std::vector<std::string> listed = folders(get);
    ASSERT_FALSE(listed.empty()) << get.body;
    EXPECT_EQ(folders(get2), listed) << get2.body;
    EXPECT_TRUE(has(get2.body, "\"mediaType\":7")) << get2.body;
    const answer soap_list =
        soap(ns, url(lo, kServerPort, kCdsControl), kCdsType, "X_GetSharedFolderList", "");
    for (const std::string &f : listed) EXPECT_TRUE(has(soap_list.body, f)) << soap_list.body;
    // A media class that is not a number changes nothing.
    a = json(
        ns, lo, kServerPort, kCdsj + "shared_folder/set",
        "-X POST -d mediaType=x --data-urlencode sharedFolder=" + pu_testing::shell_quote(share));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json(ns, lo, kServerPort, kCdsj + "shared_folder/get2").body, get2.body);

    // The friendly name, set and reset, in the description.
    a = json(ns, lo, kServerPort, kDcj + "friendly_name/set", "-X POST -d friendlyName=Den+TV");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(request(ns, url(lo, kServerPort, "/dms/desc.xml")).body,
                    "<friendlyName>Den TV</friendlyName>"));
    EXPECT_EQ(json(ns, lo, kServerPort, kDcj + "friendly_name/get").body,
              "{\"friendlyName\":\"Den TV\"}");
    EXPECT_EQ(json(ns, lo, kServerPort, kDcj + "friendly_name/reset", "-X POST").status, 200);
    EXPECT_TRUE(has(request(ns, url(lo, kServerPort, "/dms/desc.xml")).body,
                    "<friendlyName>mediaserverd example</friendlyName>"));
    EXPECT_EQ(json(ns, lo, kServerPort, kMtmsj + "status/get").body, "{\"status\":0}");
    // A slow streaming GET shows in the transfer status while it runs.
    const std::string res = wait_for_resource(ns);
    ASSERT_FALSE(res.empty()) << daemon.output();
    {
        netns_process slow(ns,
                           "curl -s -o /dev/null --limit-rate 512 " + pu_testing::shell_quote(res));
        std::string seen;
        for (int i = 0; i < wait_tries() && seen != "{\"status\":1}"; ++i) {
            seen = json(ns, lo, kServerPort, kMtmsj + "status/get").body;
            if (seen != "{\"status\":1}") usleep(100000);
        }
        EXPECT_EQ(seen, "{\"status\":1}") << res;
    }

    // The media server stops and starts through the management device's JSON service.
    ASSERT_TRUE(wait_for_status(ns, "start"));
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/mod?status=stop").status, 405);
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/mod", "-X POST -d status=Start").status,
              400);
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/mod", "-X POST -d status=stop").status,
              200);
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/get").body, "{\"status\":\"stop\"}");
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/mod", "-X POST -d status=start").status,
              200);
    EXPECT_EQ(json(ns, lo, kManagerPort, kDmj + "status/get").body, "{\"status\":\"start\"}");
    ASSERT_TRUE(wait_for_description(ns, lo, &daemon)) << daemon.output();
    EXPECT_EQ(folders(json(ns, lo, kServerPort, kCdsj + "shared_folder/get")), listed);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

TEST(JsonDaemon, PeersOnTheLinkGetOnlyTheOpenPaths) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(net.a, command(conf));
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &daemon)) << daemon.output();
    const std::string box = net.link.ip4_a;
    const std::string share =
        "--data-urlencode sharedFolder=" + pu_testing::shell_quote(conf.file("media"));
    const struct {
        int port;
        std::string path;
        std::string extra;
    } refused[] = {
        {kServerPort, kCdsj + "shared_folder/get", ""},
        {kServerPort, kCdsj + "shared_folder/get2", ""},
        {kServerPort, kCdsj + "shared_folder/add", "-X POST " + share},
        {kServerPort, kCdsj + "shared_type/get", ""},
        {kServerPort, kCdsj + "language/get", ""},
        {kServerPort, kCdsj + "language/set", "-X POST -d language=en"},
        {kServerPort, kDcj + "friendly_name/set", "-X POST -d friendlyName=x"},
        {kServerPort, kDcj + "friendly_name/reset", "-X POST"},
        {kManagerPort, kDmj + "status/get", ""},
        {kManagerPort, kDmj + "status/mod", "-X POST -d status=stop"},
        {kServerPort, kAcj + "GetAllowList", ""},
        {kServerPort, kAcj + "GetDenyList", ""},
        {kServerPort, kAcj + "GetDefaultPermission", ""},
        {kServerPort, kAcj + "SetDefaultPermission", "-X POST -d DefaultPermission=Deny"},
        {kServerPort, kAcj + "RemoveEntries", "-X POST -d Entries=02:00:5e:00:00:01"},
        {kServerPort, kAcj + "SetPermission",
         "-X POST -d MacList=02:00:5e:00:00:01 -d Permission=Deny"},
        {kServerPort, kFsj + "browse", ""},
        {kServerPort, kFsj + "browse?path=/etc", ""},
    };
    for (const auto &r : refused) {
        const answer a = json(net.b, box, r.port, r.path, r.extra);
        EXPECT_EQ(a.status, 403) << r.path;
    }
    // The open paths answer the peer.
    answer a = json(net.b, box, kServerPort, kDcj + "friendly_name/get",
                    "-H 'Origin: http://10.77.1.2:50002'");
    EXPECT_EQ(a.body, "{\"friendlyName\":\"mediaserverd example\"}");
    EXPECT_EQ(json(net.b, box, kServerPort, kMtmsj + "status/get").body, "{\"status\":0}");

    // Nothing changed, and the box reaches the same paths through its link address too.
    a = json(net.a, box, kServerPort, kCdsj + "shared_folder/get");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(has(a.body, conf.file("media"))) << a.body;
    EXPECT_EQ(json(net.a, box, kManagerPort, kDmj + "status/get").body, "{\"status\":\"start\"}");
    EXPECT_EQ(json(net.a, box, kServerPort, kAcj + "GetDefaultPermission").body,
              "{\r\n\"DefaultPermission\": \"Allow\"\r\n}\r\n");
    EXPECT_EQ(json(net.a, box, kServerPort, kAcj + "GetDenyList").body,
              "{\r\n\"DenyList\": [\r\n]\r\n}\r\n");
    EXPECT_EQ(json(net.a, box, kServerPort, kFsj + "browse").body, "{\"dirs\":[\"media/\"]}");
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// The JSON device list of a peer, as Python's json reads it: "mac ip host" a line, in order.
std::string python_devices(const std::string &body, const std::string &list) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("body.json");
    if (!pu_testing::write_file(file, body)) return "";
    return pu_testing::run_command(
        "python3 -c 'import json,sys\nfor d in json.load(open(sys.argv[1]))[sys.argv[2]]: "
        "print(d[\"mac\"], d[\"ip\"], d[\"host\"])' " +
        pu_testing::shell_quote(file) + " " + list);
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Peers with chosen MACs enter the table by using the media server; the box's JSON list shows
// them sorted by MAC with their addresses from the ARP table and names from the daemon's own
// /etc/hosts (bind-mounted in its mount namespace); an address without a name is tried once.
TEST(JsonDaemon, AccessControlListNamesThePeersForTheBox) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns_lan lan(4, 83);
    ASSERT_TRUE(lan.ok()) << lan.error();
    const std::string macs[] = {"", "02:00:5e:83:00:03", "02:00:5e:83:00:01", "02:00:5e:83:00:02"};
    for (int i = 1; i < 4; ++i) {
        int status = -1;
        lan.host(i).run(
            "ip link set pu0 down && ip link set pu0 address " + macs[i] + " && ip link set pu0 up",
            &status);
        ASSERT_EQ(status, 0) << "MAC of host " << i;
    }
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(pu_testing::write_file(
        conf.file("hosts"),
        "127.0.0.1 localhost\n" + lan.ip4(1) + " peer-one.local\n" + lan.ip4(2) + " quo\"te\n"));
    ASSERT_TRUE(pu_testing::write_file(conf.file("resolv.conf"),
                                       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    const auto q = pu_testing::shell_quote;
    netns_process daemon(
        lan.host(0),
        "exec unshare -m --propagation private sh -c " +
            q("mount --bind " + q(conf.file("hosts")) + " /etc/hosts && " + "mount --bind " +
              q(conf.file("resolv.conf")) + " /etc/resolv.conf && " + command(conf)));
    const std::string box = lan.ip4(0);
    ASSERT_TRUE(wait_for_description(lan.host(1), box, &daemon)) << daemon.output();
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(
            soap(lan.host(i), url(box, kServerPort, "/dms/x_device_configuration/control"),
                 "urn:schemas-harlok-com:service:X_DeviceConfiguration:1", "GetFriendlyName", "")
                .status,
            200)
            << "host " << i;
    }
    const std::string lo = "127.0.0.1";
    // A MAC that no peer has: no ARP entry, so no address and no name.
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "SetPermission",
                   "-X POST -d MacList=02:00:5e:83:00:04 -d Permission=Allow")
                  .status,
              200);
    // Sorted by MAC: host 2, host 3 (no name), host 1, then the MAC without ARP entry.
    const auto entry = [](const std::string &host, const std::string &ip, const std::string &mac) {
        return "{\r\n\"host\": \"" + host + "\",\r\n\"ip\": \"" + ip + "\",\r\n\"mac\": \"" + mac +
               "\"\r\n}\r\n";
    };
    const std::string want = "{\r\n\"AllowList\": [\r\n" + entry("quo\\\"te", lan.ip4(2), macs[2]) +
                             "," + entry("", lan.ip4(3), macs[3]) + "," +
                             entry("peer-one", lan.ip4(1), macs[1]) + "," +
                             entry("", "", "02:00:5e:83:00:04") + "]\r\n}\r\n";
    // Bounded: the monitor's first cycle comes 5000 ms after the start.
    answer a;
    for (int i = 0; i < wait_tries() && a.body != want; ++i) {
        a = json(lan.host(0), lo, kServerPort, kAcj + "GetAllowList");
        if (a.body != want) usleep(100000);
    }
    EXPECT_EQ(a.body, want) << daemon.output();
    EXPECT_EQ(python_devices(a.body, "AllowList"),
              macs[2] + " " + lan.ip4(2) + " quo\"te\n" + macs[3] + " " + lan.ip4(3) + " \n" +
                  macs[1] + " " + lan.ip4(1) + " peer-one\n02:00:5e:83:00:04  \n");

    // The permission words both ways, the policy on methods and origins from the box.
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "SetDefaultPermission",
                   "-X POST -d DefaultPermission=allow")
                  .status,
              400);
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "SetDefaultPermission",
                   "-X POST -d DefaultPermission=Deny")
                  .status,
              200);
    EXPECT_TRUE(
        has(soap(lan.host(0), url(lo, kServerPort, "/dms/x_access_control/control"),
                 "urn:schemas-harlok-com:service:X_AccessControl:1", "GetDefaultPermission", "")
                .body,
            ">deny<"));
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "SetDefaultPermission",
                   "-X POST -d DefaultPermission=Allow")
                  .status,
              200);
    EXPECT_TRUE(
        has(soap(lan.host(0), url(lo, kServerPort, "/dms/x_access_control/control"),
                 "urn:schemas-harlok-com:service:X_AccessControl:1", "GetDefaultPermission", "")
                .body,
            ">allow<"));
    EXPECT_EQ(json(lan.host(0), lo, kServerPort,
                   kAcj + "SetPermission?MacList=02:00:5e:83:00:04&Permission=Deny")
                  .status,
              405);
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "getallowlist").status, 404);
    EXPECT_EQ(json(lan.host(0), lo, kServerPort, kAcj + "GetAllowList/").status, 404);
    const answer foreign = json(lan.host(0), lo, kServerPort, kAcj + "GetDefaultPermission",
                                "-i -H 'Origin: http://evil.example'");
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(has(foreign.body, "Access-Control-Allow-Origin")) << foreign.body;
    const answer own = json(lan.host(0), lo, kServerPort, kAcj + "GetDefaultPermission",
                            "-i -H 'Origin: http://127.0.0.1:50002'");
    EXPECT_TRUE(has(own.body, "Access-Control-Allow-Origin: http://127.0.0.1:50002")) << own.body;

    // The address without a name was looked up once, and not again in the next cycle.
    usleep(6 * 1000 * 1000);
    EXPECT_EQ(count(daemon.output(), "getnameinfo: "), 1u) << daemon.output();
    EXPECT_EQ(count(daemon.output(), " (" + lan.ip4(3) + ")"), 1u);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// Load on a box-only read path while the media server stops and starts again and again: every
// request ends (answered, refused or cut off with the server), none outlives the service's stop,
// and the service answers normally afterwards.
TEST(JsonDaemon, LoadWhileTheMediaServerStopsAndStarts) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    if (pu_testing::run_command("command -v wrk").empty()) GTEST_SKIP() << "wrk is missing";
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    ASSERT_TRUE(wait_for_status(ns, "start"));
    netns_process load(ns, "wrk -t 2 -c 16 -d 20s --timeout 5s " +
                               url("127.0.0.1", kServerPort, kCdsj + "shared_folder/get"));
    for (int round = 0; round < 20; ++round) {
        for (const char *want : {"stop", "start"}) {
            const answer a = json(ns, "127.0.0.1", kManagerPort, kDmj + "status/mod",
                                  std::string("-X POST -d status=") + want);
            ASSERT_EQ(a.status, 200) << "round " << round << " " << want << daemon.output();
            ASSERT_TRUE(wait_for_status(ns, want));
        }
        usleep(100000);
    }
    // wrk ends by itself and reports; its figures are shown, not judged.
    EXPECT_EQ(load.wait(30000), 0) << load.output();
    EXPECT_TRUE(has(load.output(), "requests in")) << load.output();
    std::cerr << load.output();
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    EXPECT_EQ(json(ns, "127.0.0.1", kServerPort, kCdsj + "shared_folder/get").status, 200);
    EXPECT_EQ(daemon.wait(0), -1) << "the daemon still runs";
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
