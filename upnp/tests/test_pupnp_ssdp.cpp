// SSDP of the stack: request parsing, Host validation and the packet queue's pacing on their
// own; then the test device in one network namespace, found, searched, probed and described
// from another by GSSDP's resource browser, crafted M-SEARCH datagrams, a multicast listener
// and a GUPnP control point. The namespace tests run one per process, as ctest runs them: the
// interface listing keeps a query socket of the namespace it was first used in.
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_ssdp_private.h"
#include "upnp/pupnp_taskmgr.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_ssdp_test_device.h"
#include "util/net/pu_socket.h"
#include "util/pu_time.h"

namespace {

using pupnp_test::kCdsType;
using pupnp_test::kCmsType;
using pupnp_test::kDeviceType;
using pupnp_test::kDeviceUdn;

// Checks the device's SSDP traffic as other programs on the network receive it. The fixture runs
// the device in one namespace, while Python helpers in the other print what they see as JSON, one
// object per line or one for the whole run. json_lines and message turn that output into datagrams
// with ordered headers, and wait_for polls a running helper until a condition holds. Listeners are
// started before the device, because its first announcements go out as it starts. The parser, the
// Host check and the packet queue are tested directly, without namespaces.
const std::string kScripts = PU_TEST_SOURCE_DIR;
// The -u switch turns off Python's output buffering. Without it, lines written to a pipe could
// stay in the helper until it ends, and wait_for would not see them in time.
const std::string kPython = "/usr/bin/python3 -u ";

// One SSDP message: its first line and its header lines in order.
struct message {
    std::string first_line;
    std::vector<std::pair<std::string, std::string>> headers;

    // Splits a datagram at CRLF. The position rests on the CRLF that ends the previous line, so
    // each round first steps over those two characters. "NT: x" becomes the pair NT and x.
    explicit message(const std::string &text) {
        size_t pos = text.find("\r\n");
        // Without a CRLF the position is npos, so the whole text becomes the first line and the
        // loop is not entered.
        first_line = text.substr(0, pos);
        while (pos != std::string::npos) {
            pos += 2;
            size_t end = text.find("\r\n", pos);
            // An empty line ends the headers. A last line without its CRLF is dropped.
            if (end == std::string::npos || end == pos) break;
            std::string line = text.substr(pos, end - pos);
            size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // Just one space is removed, so any further white space stays visible to the
            // comparisons.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            headers.emplace_back(line.substr(0, colon), value);
            pos = end;
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto &h : headers) n.push_back(h.first);
        return n;
    }
    // Matches the name with its exact letter case and takes the first hit. The text "(none)" keeps
    // a missing header apart from one with an empty value, such as EXT in the search answers.
    std::string get(const std::string &name) const {
        for (const auto &h : headers) {
            if (h.first == name) return h.second;
        }
        return "(none)";
    }
};

// The five targets of the test device, as (notification type or search target, USN).
std::set<std::pair<std::string, std::string>> device_targets() {
    const std::string udn = kDeviceUdn;
    // The bare UDN is its own USN; the other four join the UDN and the target with two colons.
    return {{"upnp:rootdevice", udn + "::upnp:rootdevice"},
            {udn, udn},
            {kDeviceType, udn + "::" + kDeviceType},
            {kCdsType, udn + "::" + kCdsType},
            {kCmsType, udn + "::" + kCmsType}};
}

// JSON objects printed one per line.
std::vector<rapidjson::Document> json_lines(const std::string &text) {
    std::vector<rapidjson::Document> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline while the helper is still writing. It is tried all
        // the same: half an object fails to parse and is left out, and the next poll sees it
        // complete.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Output that is not a JSON object, such as a message on its own line, is passed over.
        if (line.empty() || line[0] != '{') continue;
        rapidjson::Document d;
        if (!d.Parse(line.c_str()).HasParseError()) lines.push_back(std::move(d));
    }
    return lines;
}

bool python_has(const std::string &module, const std::string &version) {
    return !pu_testing::gi_python(module + " " + version).empty();
}

TEST(PupnpSsdpParse, RequestLines) {
    struct request {
        const char *text;
        bool valid;
        const char *method;
    };
    // Empty lines before the request and tabs or repeated blanks between its parts are accepted. A
    // missing final CRLF, bare line feeds, a lone CR in a header, another version, method or
    // target, and a fourth word on the request line are refused.
    const request cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", true, "M-SEARCH"},
        {"NOTIFY * HTTP/1.1\r\nNT: x\r\n\r\n", true, "NOTIFY"},
        {" \r\n\tM-SEARCH\t*  HTTP/1.1 \r\nST: a\r\n\r\n", true, "M-SEARCH"},
        {"M-SEARCH * HTTP/1.1\r\n\r\n", true, "M-SEARCH"},
        {"M-SEARCH * HTTP/1.1", false, nullptr},
        {"M-SEARCH * HTTP/1.1\n\n", false, nullptr},
        {"M-SEARCH * HTTP/1.0\r\n\r\n", false, nullptr},
        {"GET * HTTP/1.1\r\n\r\n", false, nullptr},
        {"M-SEARCH / HTTP/1.1\r\n\r\n", false, nullptr},
        {"M-SEARCH * HTTP/1.1 x\r\n\r\n", false, nullptr},
        {"M-SEARCH *\r\n\r\n", false, nullptr},
        {"M-SEARCHXXXXX * HTTP/1.1\r\n\r\n", false, nullptr},
        {"M-SEARCH * HTTP/1.1\r\nST: a\rb\r\n\r\n", false, nullptr},
    };
    // The list and the scratch buffer serve all the calls, so the count of 2 at the end also
    // proves that a call does not add to the headers of an earlier one.
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    for (const request &c : cases) {
        const char *method = nullptr;
        bool ok = pupnp_ssdp_parse_request(c.text, static_cast<uint32_t>(strlen(c.text)), &headers,
                                           &scratch, &method);
        EXPECT_EQ(ok, c.valid) << c.text;
        // The method is compared only when the call succeeded as expected; after a refusal there
        // is none to read.
        if (ok && c.valid) {
            EXPECT_STREQ(method, c.method) << c.text;
        }
    }
    // The length passed below is sizeof less the closing terminator, so it reaches past the NUL in
    // the ST value. strlen would stop at "ST: a" and the case would test something else.
    const char with_nul[] = "M-SEARCH * HTTP/1.1\r\nST: a\0b\r\n\r\n";
    const char *method = nullptr;
    EXPECT_FALSE(
        pupnp_ssdp_parse_request(with_nul, sizeof(with_nul) - 1, &headers, &scratch, &method));
    const char *ok_text =
        "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nST: ssdp:all\r\n\r\n";
    ASSERT_TRUE(pupnp_ssdp_parse_request(ok_text, static_cast<uint32_t>(strlen(ok_text)), &headers,
                                         &scratch, &method));
    EXPECT_EQ(pu_array_count(&headers.list), 2u);
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
}

TEST(PupnpSsdpHost, Validation) {
    pupnp_test::test_device device;
    pupnp_ssdp *part = pupnp_ssdp_get(device.handle());
    ASSERT_NE(part, nullptr);
    pu_ip v4;
    pu_ip v6;
    ASSERT_TRUE(pu_ip_set(&v4, "10.77.1.1", 0));
    ASSERT_TRUE(pu_ip_set(&v6, "fd77:1::1", 0));
    struct host {
        uint32_t flags;
        const char *value;
        const pu_ip *ifaddr;
        bool valid;
        bool unicast;
    };
    // A multicast Host may leave out the port, but if it has one it must be 1900. A unicast Host
    // must name port 1900 and the address of the receiving interface, so with a null interface it
    // is refused. IPv6 addresses need their brackets and compare without regard to letter case.
    const host cases[] = {
        {PUPNP_IP_VERSION_V4, "239.255.255.250:1900", &v4, true, false},
        {PUPNP_IP_VERSION_V4, "239.255.255.250", nullptr, true, false},
        {PUPNP_IP_VERSION_V4, "239.255.255.250:80", &v4, false, false},
        {PUPNP_IP_VERSION_V4, "[FF02::C]:1900", &v4, false, false},
        {PUPNP_IP_VERSION_V4, "10.77.1.1:1900", &v4, true, true},
        {PUPNP_IP_VERSION_V4, "10.77.1.1", &v4, false, false},
        {PUPNP_IP_VERSION_V4, "10.77.1.1:1900", nullptr, false, false},
        {PUPNP_IP_VERSION_V4, "10.77.1.2:1900", &v4, false, false},
        {PUPNP_IP_VERSION_V6, "[ff02::c]:1900", &v6, true, false},
        {PUPNP_IP_VERSION_V6, "[FF02::C]", &v6, true, false},
        {PUPNP_IP_VERSION_V6, "239.255.255.250:1900", &v6, false, false},
        {PUPNP_IP_VERSION_V6, "[FD77:1::1]:1900", &v6, true, true},
        {PUPNP_IP_VERSION_V6, "fd77:1::1:1900", &v6, false, false},
    };
    for (const host &c : cases) {
        // Selects the address family the device accepts for this case: an IPv6 Host is refused
        // under V4 and an IPv4 one under V6.
        ASSERT_TRUE(pupnp_set_ip_version(device.handle(), c.flags));
        // Starts out true, so the cases that expect false prove that the function writes the flag,
        // on refusals too.
        pu_bool unicast = true;
        EXPECT_EQ(pupnp_ssdp_validate_host(part, c.value, c.ifaddr, &unicast), c.valid) << c.value;
        EXPECT_EQ(unicast, c.unicast) << c.value;
    }
}

TEST(PupnpSsdpPacketmgr, SendsInOrderWithSpacingAndPauses) {
    pu_ip loopback;
    ASSERT_TRUE(pu_ip_set(&loopback, "127.0.0.1", 0));
    pu_socket receiver = PU_SOCKET_INVALID;
    pu_socket sender = PU_SOCKET_INVALID;
    // Port 0 lets the system choose a free port, so the real address has to be read back before it
    // can serve as the destination.
    ASSERT_TRUE(pu_socket_udp(&receiver, &loopback) && pu_socket_bind(receiver, &loopback));
    ASSERT_TRUE(pu_socket_udp(&sender, &loopback));
    pu_ip destination;
    ASSERT_TRUE(pu_socket_local(receiver, &destination));

    pupnp_ssdp_packetmgr queue;
    ASSERT_TRUE(pupnp_ssdp_packetmgr_init(&queue, PUPNP_SSDP_PACKET_SPACING_MSEC));
    // The empty text is no datagram but a pause in the queue, so six entries give five datagrams.
    for (const char *text : {"a", "b", "c", "", "d", "e"}) {
        ASSERT_TRUE(pupnp_ssdp_packetmgr_add(&queue, &destination, sender, text));
    }
    uint64_t before = 0;
    uint64_t after = 0;
    pu_time_monotonic_msec(&before);
    // The call returns after the last entry has been handled, so the clock readings around it
    // measure the whole pacing.
    ASSERT_TRUE(pupnp_ssdp_packetmgr_send(&queue));
    pu_time_monotonic_msec(&after);
    // The last entry is the sixth, with one pause before it.
    EXPECT_GE(after - before, 5u * PUPNP_SSDP_PACKET_SPACING_MSEC + PUPNP_SSDP_PACKET_PAUSE_MSEC);
    EXPECT_EQ(pu_array_count(&queue.sockets), 0u);

    std::string received;
    for (int i = 0; i < 5; ++i) {
        // The wait is bounded to two seconds per datagram, so a lost one fails the test instead of
        // blocking it in recv.
        pollfd p = {receiver, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        char byte[8];
        ssize_t n = recv(receiver, byte, sizeof(byte), 0);
        // Exactly one byte each: had the empty entry been sent as a datagram, recv would return 0
        // here.
        ASSERT_EQ(n, 1);
        received += byte[0];
    }
    EXPECT_EQ(received, "abcde");
    pupnp_ssdp_packetmgr_free(&queue);
    pu_socket_close(receiver);
    pu_socket_close(sender);
}

// The test device in namespace a, its peers in namespace b.
class SsdpNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(python_has("GSSDP", "1.6") && python_has("GUPnP", "1.6"))
            << "GSSDP and GUPnP for Python are missing: install python3-gi, gir1.2-gssdp-1.6 "
               "and gir1.2-gupnp-1.6 (scripts/install-deps)";
        // A test that runs in a copy of this program builds its namespaces there.
        if (!pu_testing::netns_test_runs_here()) return;
        // The namespaces have to exist before a device is made for them, and the device is left
        // out when they could not be set up.
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        device_ = std::make_unique<pupnp_test::test_device>();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a SetUp that failed or skipped, so either pointer
        // may still be null. A test that has stopped the device itself comes through here too, so
        // stop is called a second time.
        if (device_ != nullptr && net_ != nullptr) stop_device();
        device_.reset();
    }

    bool start_device(const pupnp_test::test_device_options &options, uint32_t max_age = 0) {
        bool ok = false;
        // A network namespace belongs to a thread and a socket keeps the one it was created in.
        // Setup and start therefore run on a thread inside namespace a, while the test's own
        // thread stays where it is.
        net_->a.in_thread([&] {
            ok = device_->setup(options) &&
                 (max_age == 0 || pupnp_dvc_set_ssdp_max_age(device_->handle(), max_age)) &&
                 device_->start();
        });
        // The port is known once the device has started, and location() builds its URLs from this
        // copy, so it must not be used earlier.
        port_ = device_->port();
        return ok;
    }
    void stop_device() {
        // The stop still has to send byebye messages, so it runs in the device's namespace like
        // the start.
        net_->a.in_thread([&] { device_->stop(); });
    }
    std::string location(const std::string &address = "10.77.1.1") const {
        return "http://" + address + ":" + std::to_string(port_) + pupnp_test::kDescPath;
    }
    std::string script(const std::string &name) const { return kPython + kScripts + "/" + name; }
    // Waits (bounded) until the process has printed lines for which done holds.
    bool wait_for(const pu_testing::netns_process &peer,
                  const std::function<bool(const std::vector<rapidjson::Document> &)> &done,
                  int seconds) {
        // Twenty polls a second, 50 ms apart: 10 seconds make 200 tries. Every try parses the
        // whole output anew, so the condition sees the full history and not just the new lines.
        for (int i = 0; i < seconds * 20; ++i) {
            if (done(json_lines(peer.output()))) return true;
            usleep(50000);
        }
        // One more look after the last sleep, for lines that came in during it.
        return done(json_lines(peer.output()));
    }

    // Declared before the device, and so destroyed after it.
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<pupnp_test::test_device> device_;
    uint16_t port_ = 0;
};

// Monitoring of the interfaces is off unless asked for, so that an address change acts on the
// device just in the test that is about it.
pupnp_test::test_device_options ssdp_options(bool monitor = false) {
    pupnp_test::test_device_options options;
    options.ssdp = true;
    options.netif_monitor = monitor;
    return options;
}

TEST_F(SsdpNetns, GssdpFindsEveryUsnAndSeesByebye) {
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_process browser(net_->b,
                                      script("pupnp_ssdp_gssdp_browse.py") + " pu0 ssdp:all 30");
    ASSERT_TRUE(browser.started());
    // Gives the browser time to start listening, so that it can also see the announcements sent at
    // the start.
    usleep(1000000);
    ASSERT_TRUE(start_device(ssdp_options()));
    // Collects into a set, because announcements are sent more than once and the browser may
    // report a USN again.
    auto usns = [](const std::vector<rapidjson::Document> &lines, const char *event) {
        std::set<std::string> found;
        for (const auto &l : lines) {
            if (std::string(l["event"].GetString()) == event) found.insert(l["usn"].GetString());
        }
        return found;
    };
    std::set<std::string> expected;
    for (const auto &t : device_targets()) expected.insert(t.second);
    // Equality, not inclusion: a USN that the device should not announce fails the wait as well as
    // a missing one.
    EXPECT_TRUE(wait_for(
        browser, [&](const auto &lines) { return usns(lines, "available") == expected; }, 10))
        << browser.output();
    for (const auto &line : json_lines(browser.output())) {
        // The locations are read from the available events alone; other events are passed over.
        if (std::string(line["event"].GetString()) != "available") continue;
        ASSERT_TRUE(line["locations"].IsArray() && line["locations"].Size() >= 1);
        EXPECT_EQ(line["locations"][0].GetString(), location()) << line["usn"].GetString();
    }
    stop_device();
    EXPECT_TRUE(wait_for(
        browser, [&](const auto &lines) { return usns(lines, "unavailable") == expected; }, 10))
        << browser.output();
}

TEST_F(SsdpNetns, SearchAnswersAndRefusals) {
    PU_NETNS_OWN_PROCESS();
    // A second network on b's link that a's interface does not hold; a can route to it, so its
    // datagrams are delivered and only the subnet check keeps them unanswered.
    net_->b.run("ip addr add 10.88.1.2/24 dev pu0");
    net_->a.run("ip route add 10.88.1.0/24 dev pu0");
    ASSERT_TRUE(start_device(ssdp_options()));
    int status = -1;
    // The three addresses are the device, the peer's address on the shared subnet and the peer's
    // address on the second network. The helper prints one object that maps the name of a search
    // to the list of its answers.
    std::string out = net_->b.run("timeout 30 " + script("pupnp_ssdp_probe.py") +
                                      " 10.77.1.1 10.77.1.2 10.88.1.2 " + kDeviceUdn,
                                  &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_TRUE(d.IsObject()) << out;

    // The names are compared as a list, so the order of the headers counts as well as their
    // presence.
    const std::vector<std::string> order = {"Cache-Control", "EXT", "Location", "OPT", "01-NLS",
                                            "Server",        "ST",  "USN",      "Date"};
    std::set<std::pair<std::string, std::string>> all;
    double last = 0;
    // Counts the answers to all the searches for the spacing check at the end. The five for
    // ssdp:all and five single ones make ten, and ten answers have nine gaps between them.
    size_t total = 0;
    for (auto &c : d.GetObject()) {
        for (auto &a : c.value.GetArray()) {
            ++total;
            last = std::max(last, a["t"].GetDouble());
            message m(a["text"].GetString());
            EXPECT_EQ(m.first_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(m.names(), order) << a["text"].GetString();
            EXPECT_EQ(m.get("Cache-Control"), "max-age=1800");
            EXPECT_EQ(m.get("EXT"), "");
            EXPECT_EQ(m.get("Location"), location());
            EXPECT_EQ(m.get("OPT"), "\"http://schemas.upnp.org/upnp/1/0/\"; ns=01");
            // The boot counter starts at 1, and the test has a process of its own, so this is the
            // first start in it.
            EXPECT_EQ(m.get("01-NLS"), "1");
            EXPECT_EQ(std::string(a["from"].GetString()), "10.77.1.1:1900");
            if (std::string(c.name.GetString()) == "all") all.insert({m.get("ST"), m.get("USN")});
        }
    }
    // The count is checked beside the set, because a set would hide a target that was answered
    // twice.
    EXPECT_EQ(d["all"].Size(), 5u);
    EXPECT_EQ(all, device_targets());

    auto single = [&](const char *name, const std::string &st, const std::string &usn) {
        ASSERT_TRUE(d.HasMember(name) && d[name].IsArray()) << name;
        ASSERT_EQ(d[name].Size(), 1u) << name;
        message m(d[name][0]["text"].GetString());
        EXPECT_EQ(m.get("ST"), st) << name;
        EXPECT_EQ(m.get("USN"), usn) << name;
    };
    const std::string udn = kDeviceUdn;
    single("rootdevice", "upnp:rootdevice", udn + "::upnp:rootdevice");
    single("udn", udn, udn);
    // A search for an older version is answered with the type that was asked for in ST, while the
    // USN keeps the device's own type.
    single("older_version", "urn:schemas-upnp-org:device:MediaServer:1", udn + "::" + kDeviceType);
    single("service", kCdsType, udn + "::" + kCdsType);
    single("unicast_without_mx", "upnp:rootdevice", udn + "::upnp:rootdevice");
    // The checks above only leave their lambda when they fail; what follows reads the answers.
    if (HasFatalFailure()) return;
    // A unicast search has no MX, so the answer is not spread over a waiting time and has to come
    // within a second.
    EXPECT_LT(d["unicast_without_mx"][0]["t"].GetDouble(), 1.0);
    // Searches that must stay without an answer. The member has to exist with an empty list, so a
    // search the helper did not carry out does not pass as a refusal.
    for (const char *none : {"newer_version", "man_unquoted", "multicast_without_mx", "other_host",
                             "port_1900", "off_subnet"}) {
        ASSERT_TRUE(d.HasMember(none) && d[none].IsArray()) << none;
        EXPECT_EQ(d[none].Size(), 0u) << none;
    }
    // Answers leave one at a time, spaced on the task loop.
    EXPECT_GE(last, static_cast<double>(total - 1) * PUPNP_SSDP_ANSWER_SPACING_MSEC / 1000.0);
}

TEST_F(SsdpNetns, SearchOverIpv6) {
    PU_NETNS_OWN_PROCESS();
    pupnp_test::test_device_options options = ssdp_options();
    bool ok = false;
    // The address families must be set between setup and start, which start_device has no room
    // for, so its steps are written out here and the port is copied by hand.
    net_->a.in_thread([&] {
        ok = device_->setup(options) &&
             pupnp_set_ip_version(device_->handle(), PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6) &&
             device_->start();
    });
    ASSERT_TRUE(ok);
    port_ = device_->port();
    int status = -1;
    std::string out = net_->b.run(
        "timeout 30 " + script("pupnp_ssdp_probe.py") + " --ipv6 fd77:1::1 fd77:1::2 pu0", &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    const std::string expected =
        "http://[fd77:1::1]:" + std::to_string(port_) + pupnp_test::kDescPath;
    std::set<std::pair<std::string, std::string>> all;
    for (auto &a : d["all"].GetArray()) {
        message m(a["text"].GetString());
        EXPECT_EQ(m.get("Location"), expected);
        EXPECT_EQ(std::string(a["from"].GetString()), "fd77:1::1:1900");
        all.insert({m.get("ST"), m.get("USN")});
    }
    EXPECT_EQ(all, device_targets());
    ASSERT_EQ(d["unicast_without_mx"].Size(), 1u) << out;
    EXPECT_EQ(message(d["unicast_without_mx"][0]["text"].GetString()).get("ST"), "upnp:rootdevice");

    // The description over IPv6 names the address in brackets.
    pu_testing::scratch_dir dir;
    // The -g switch stops curl from reading the brackets of the IPv6 address as a range pattern.
    // The prefix runs curl inside namespace b, from where the device can be reached.
    pupnp_test::http_answer a =
        pupnp_test::curl(dir, "-g '" + expected + "'", "ip netns exec " + net_->b.name() + " ");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<modelURL>http://[fd77:1::1]/model</modelURL>"), std::string::npos)
        << a.body;
}

// Hooks that take the announcements and answers over and send them with headers of their own.
struct hooks {
    // The counters and the switch are atomic because the hooks can run on the device's threads
    // while the test reads or sets them.
    std::atomic<int> alive{0};
    std::atomic<int> searches{0};
    std::atomic<int> pre_adv{0};
    std::atomic<bool> refuse{false};
    pu_str_array alive_extra;
    pu_str_array answer_extra;
    hooks() {
        pu_str_array_init(&alive_extra);
        pu_str_array_init(&answer_extra);
        pu_str_array_cato(&alive_extra, "X-Extra: one");
        // The name differs from the message's own NT in letter case only, so it must still count
        // as a duplicate and be left out.
        pu_str_array_cato(&alive_extra, "nt: ignored, since the message has its own");
        pu_str_array_cato(&answer_extra, "X-Answer: yes");
    }
    ~hooks() {
        pu_str_array_free(&alive_extra);
        pu_str_array_free(&answer_extra);
    }
};

// Sends the announcement itself, with the extra header, and passes the outcome on as its own
// result.
pu_bool alive_hook(pupnp *handle, void *argument, pupnp_impl *) {
    auto *h = static_cast<hooks *>(argument);
    ++h->alive;
    return pupnp_dvc_send_ssdp_alive(handle, &h->alive_extra);
}

// Answers in place of the stack: the sender, MX and ST of the request are handed on unchanged, so
// the extra header is all that differs from a normal answer.
pu_bool search_hook(pupnp *handle, const pupnp_ssdp_message *request, pu_socket socket,
                    const pu_ip *ifaddr, uint32_t mx, const char *st, void *argument) {
    auto *h = static_cast<hooks *>(argument);
    ++h->searches;
    return pupnp_dvc_send_ssdp_search_response(handle, &h->answer_extra, socket, ifaddr,
                                               &request->sender, mx, st);
}

pu_bool pre_adv_hook(pupnp_impl *, const pu_netif *, pu_bool *skip, void *argument) {
    auto *h = static_cast<hooks *>(argument);
    // Counted before the decision, so a refused announcement shows up in the count too.
    ++h->pre_adv;
    *skip = false;
    return !h->refuse;
}

TEST_F(SsdpNetns, HooksTakeOverAnnouncementsAndAnswers) {
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_process listener(net_->b, script("pupnp_ssdp_listen.py") + " 10.77.1.2 30");
    // The device has not been started yet, so the first line is the listener's own and shows that
    // it is running.
    ASSERT_TRUE(wait_for(
        listener, [](const auto &lines) { return !lines.empty(); }, 10))
        << listener.output();
    hooks h;
    bool ok = false;
    net_->a.in_thread([&] {
        pupnp *handle = device_->handle();
        // The order matters: setup first, then the hooks, and start last, because the start
        // announces at once and would otherwise do so without them.
        ok = device_->setup(ssdp_options()) &&
             pupnp_dvc_set_ssdp_alive_hook(handle, alive_hook, &h) &&
             pupnp_dvc_set_ssdp_search_response_hook(handle, search_hook, &h) &&
             pupnp_dvc_set_ssdp_pre_adv_hook(handle, pre_adv_hook, &h) && device_->start();
    });
    ASSERT_TRUE(ok);
    port_ = device_->port();
    auto extra_alive = [](const std::vector<rapidjson::Document> &lines) {
        int n = 0;
        for (const auto &l : lines) {
            n += std::string(l["text"].GetString()).find("X-Extra: one") != std::string::npos;
        }
        return n;
    };
    ASSERT_TRUE(wait_for(
        listener, [&](const auto &lines) { return extra_alive(lines) >= 10; }, 10))
        << listener.output();
    // One call for the start's alive announcement. The send made from inside the hook must not
    // call the hook again, or the count would go on rising.
    EXPECT_EQ(h.alive.load(), 1);
    EXPECT_GE(h.pre_adv.load(), 2) << "asked for the start's byebye and for the alive";
    for (const auto &l : json_lines(listener.output())) {
        std::string text = l["text"].GetString();
        if (text.find("X-Extra: one") == std::string::npos) continue;
        message m(text);
        // The extra header follows the fixed ones, and NT occurs once although the hook supplied
        // another.
        EXPECT_EQ(m.names(),
                  (std::vector<std::string>{"Host", "Cache-Control", "Location", "OPT", "01-NLS",
                                            "NT", "NTS", "Server", "USN", "X-Extra"}));
        EXPECT_EQ(text.find("ignored"), std::string::npos);
    }

    int status = -1;
    // No second network is set up here, so the peer's own address is given twice; the test reads
    // just the answer to the UDN search.
    std::string out = net_->b.run("timeout 30 " + script("pupnp_ssdp_probe.py") +
                                      " 10.77.1.1 10.77.1.2 10.77.1.2 " + kDeviceUdn,
                                  &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_EQ(d["udn"].Size(), 1u) << out;
    message answer(d["udn"][0]["text"].GetString());
    EXPECT_EQ(answer.names().back(), "X-Answer");
    EXPECT_EQ(answer.get("X-Answer"), "yes");
    // The hook sees a search before it is answered, so the searches that got answers are the least
    // it must have counted.
    EXPECT_GE(h.searches.load(), 5);

    // A pre-advertisement hook that refuses ends an announcement before anything is sent.
    h.refuse = true;
    int asked = h.pre_adv.load();
    EXPECT_FALSE(pupnp_dvc_send_ssdp_byebye(device_->handle(), nullptr));
    // Exactly one more question: the refusal ends the call before another one is put.
    EXPECT_EQ(h.pre_adv.load(), asked + 1);
    // Announcing is allowed again, so that the stop's byebye is not refused.
    h.refuse = false;
    // The hooks live in this frame: the stop's byebye asks them once more.
    stop_device();
}

TEST_F(SsdpNetns, SearchFloodIsBoundedAndHttpStaysServed) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device(ssdp_options()));
    int status = -1;
    // Sends 100 searches and fetches the description in the same run, so the HTTP answer is timed
    // against a full queue.
    std::string out = net_->b.run("timeout 30 " + script("pupnp_ssdp_probe.py") +
                                      " --flood 10.77.1.1 10.77.1.2 100 " + location(),
                                  &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    // 100 searches ask for 500 answers; the oldest past the bound are dropped.
    EXPECT_GT(d["answers"].GetInt(), 100);
    // The bound holds for answers waiting at one time. The 20 leave room for those already sent
    // while searches were still coming in.
    EXPECT_LE(d["answers"].GetInt(), static_cast<int>(PUPNP_SSDP_ANSWER_QUEUE_MAX) + 20);
    EXPECT_EQ(d["http_status"].GetInt(), 200);
    EXPECT_GT(d["answers_after_http"].GetInt(), 20)
        << "the description must be served while answers are still queued";
}

TEST_F(SsdpNetns, AnnouncementsReadvertisementAndInterfaceChange) {
    PU_NETNS_OWN_PROCESS();
    // The listener outlives every wait below even on a loaded machine (its destructor stops
    // it); a shorter life let it end before the stop's byebye.
    pu_testing::netns_process listener(net_->b, script("pupnp_ssdp_listen.py") + " 10.77.1.2 120");
    ASSERT_TRUE(wait_for(
        listener, [](const auto &lines) { return !lines.empty(); }, 10))
        << listener.output();
    // Turns interface monitoring on and sets a max-age of 8 seconds, short enough for a
    // re-advertisement to fall within the test.
    ASSERT_TRUE(start_device(ssdp_options(true), 8));

    struct notify {
        double t;
        message m;
    };
    auto notifies = [](const std::vector<rapidjson::Document> &lines) {
        std::vector<notify> out;
        for (const auto &l : lines) {
            std::string text = l["text"].GetString();
            // Keeps the NOTIFY messages in the order of arrival and drops the rest, such as the
            // listener's first line. The index checks further down depend on this order.
            if (text.compare(0, 6, "NOTIFY") == 0)
                out.push_back({l["t"].GetDouble(), message(text)});
        }
        return out;
    };
    auto count = [&](const std::vector<rapidjson::Document> &lines, const std::string &nts,
                     const std::string &nls) {
        int n = 0;
        for (const notify &x : notifies(lines)) {
            // An empty nls matches any boot counter; otherwise both headers must agree. The
            // comparison adds 1 or 0.
            n += x.m.get("NTS") == nts && (nls.empty() || x.m.get("01-NLS") == nls);
        }
        return n;
    };
    // The boot counter of this start (the stack's own, process-wide: 1 at the first start of a
    // process, higher when the test is repeated in one) and the next one.
    std::string old_nls, new_nls;
    // Besides reporting, this stores the two counters that the later conditions use, so it has to
    // succeed first. For a counter of 1 it sets "1" and "2". A byebye has no counter, which is why
    // an alive message is looked for.
    auto boot_known = [&](const std::vector<rapidjson::Document> &lines) {
        for (const notify &x : notifies(lines)) {
            if (x.m.get("NTS") == "ssdp:alive" && !x.m.get("01-NLS").empty()) {
                old_nls = x.m.get("01-NLS");
                new_nls = std::to_string(std::stoul(old_nls) + 1);
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_for(listener, boot_known, 10)) << listener.output();
    // A byebye announcement, an alive one, and the re-advertisement 2 to 3 seconds later.
    ASSERT_TRUE(wait_for(
        listener, [&](const auto &lines) { return count(lines, "ssdp:alive", old_nls) >= 20; }, 10))
        << listener.output();
    std::vector<notify> seen = notifies(json_lines(listener.output()));
    // Ten byebye messages and at least twenty alive ones, the start's ten and the ten of the
    // re-advertisement.
    ASSERT_GE(seen.size(), 30u);
    std::vector<std::pair<std::string, std::string>> sequence;
    const std::vector<std::string> nts = {"upnp:rootdevice", kDeviceUdn, kDeviceType, kCdsType,
                                          kCmsType};
    // An announcement is five messages sent twice. Places 0 to 9 are thus the byebye and 10 to 19
    // the alive, and i % 5 gives the target: place 13 is index 3, the content directory type.
    for (size_t i = 0; i < 20; ++i) {
        const message &m = seen[i].m;
        bool byebye = i < 10;
        EXPECT_EQ(m.first_line, "NOTIFY * HTTP/1.1");
        EXPECT_EQ(m.get("NTS"), byebye ? "ssdp:byebye" : "ssdp:alive") << i;
        EXPECT_EQ(m.get("NT"), nts[i % 5]) << i;
        EXPECT_EQ(m.get("Host"), "239.255.255.250:1900");
        if (byebye) {
            // A byebye carries no location, lifetime or boot counter, just what is needed to name
            // the target that leaves.
            EXPECT_EQ(m.names(), (std::vector<std::string>{"Host", "NT", "NTS", "USN"}));
        } else {
            EXPECT_EQ(m.names(),
                      (std::vector<std::string>{"Host", "Cache-Control", "Location", "OPT",
                                                "01-NLS", "NT", "NTS", "Server", "USN"}));
            EXPECT_EQ(m.get("Cache-Control"), "max-age=8");
            EXPECT_EQ(m.get("Location"), location());
        }
        if (i % 5 == 0) {
            EXPECT_EQ(m.get("USN"), std::string(kDeviceUdn) + "::upnp:rootdevice");
        }
    }
    // The second copy of an announcement follows its pause.
    EXPECT_GE(seen[15].t - seen[14].t, 0.08);
    // A max-age of 8 gives 2 to 3 seconds, counted in the whole seconds of the task queue.
    EXPECT_GE(seen[20].t - seen[10].t, 0.9) << "the re-advertisement came too soon";

    // A new address: the sockets are opened again two seconds after the change is seen, with
    // a byebye and an alive announcement under the next boot counter. The pause is measured
    // from the last datagram the listener had before the change was made, which lies before
    // the change; a re-advertisement under the old counter may still fall into the pause.
    const std::vector<notify> before_change = notifies(json_lines(listener.output()));
    ASSERT_FALSE(before_change.empty());
    const double change_after = before_change.back().t;
    net_->a.run("ip addr add 10.77.1.100/24 dev pu0");
    // Both the next counter and the new address are asked for, so an alive message sent for the
    // old address does not end the wait.
    auto new_alive = [&](const std::vector<rapidjson::Document> &lines) {
        for (const notify &x : notifies(lines)) {
            if (x.m.get("NTS") == "ssdp:alive" && x.m.get("01-NLS") == new_nls &&
                x.m.get("Location") == location("10.77.1.100")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_for(listener, new_alive, 15)) << listener.output();
    seen = notifies(json_lines(listener.output()));
    size_t last_old = 0;
    // The size of the list stands for not found, which also makes the condition below take just
    // the first match.
    size_t first_new = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].m.get("01-NLS") == old_nls) last_old = i;
        if (seen[i].m.get("01-NLS") == new_nls && first_new == seen.size()) first_new = i;
    }
    // Once the new counter has appeared, no message with the old one may follow.
    ASSERT_LT(last_old, first_new);
    bool byebye_between = false;
    // The byebye messages have no counter, so they can be told only by their place between the
    // last old and the first new message.
    for (size_t i = last_old + 1; i < first_new; ++i) {
        byebye_between = byebye_between || seen[i].m.get("NTS") == "ssdp:byebye";
    }
    EXPECT_TRUE(byebye_between);
    // The lower limit stays well under the two seconds of the pause, since the starting point is
    // an earlier datagram and the arrival times vary.
    EXPECT_GE(seen[first_new].t - change_after, 1.0);

    // Remembers how many messages there were, so that an older byebye cannot satisfy the wait
    // after the stop.
    size_t before = seen.size();
    stop_device();
    EXPECT_TRUE(wait_for(
        listener,
        [&](const auto &lines) {
            std::vector<notify> now = notifies(lines);
            // The last message has to be a byebye: nothing may be announced as alive after the
            // stop.
            return now.size() > before && now.back().m.get("NTS") == "ssdp:byebye";
        },
        10))
        << listener.output();
}

// What a scheduled task saw when it announced on the task thread.
struct task_announcement {
    // Shared between the test and the task thread. A queued value of -1 means that the task has
    // not run yet.
    pupnp_ssdp *part = nullptr;
    pu_str_array extra;
    std::atomic<int> queued{-1};  // datagrams still waiting when the call returned
    std::atomic<bool> sent{false};
    task_announcement() {
        pu_str_array_init(&extra);
        pu_str_array_cato(&extra, "X-Probe: task");
    }
    ~task_announcement() { pu_str_array_free(&extra); }
};

int waiting_announcements(pupnp_ssdp *part) {
    // The task thread works on the same array, so the count is taken under the lock, which is let
    // go on return.
    pupnp_ssdp_lock guard(&part->answer_mutex);
    return static_cast<int>(pu_array_count(&part->announcements));
}

void announce_from_task(int64_t, int64_t *, void *argument) {
    auto *a = static_cast<task_announcement *>(argument);
    // The result is stored before the count, because the test waits for the count to change and
    // then reads the result.
    a->sent = pupnp_ssdp_dvc_send_alive_no_shared_memory(a->part, &a->extra, false);
    // Read on the task thread right after the call. The timer needs that same thread, so it cannot
    // have sent anything in between.
    a->queued = waiting_announcements(a->part);
}

// On the task thread an announcement only queues its datagrams and the timer sends them with
// the pacing; on any other thread the call returns once they have all left.
TEST_F(SsdpNetns, AnnouncementsArePacedByTheTimerNotBySleeping) {
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_process listener(net_->b, script("pupnp_ssdp_listen.py") + " 10.77.1.2 30");
    ASSERT_TRUE(wait_for(
        listener, [](const auto &lines) { return !lines.empty(); }, 10))
        << listener.output();
    ASSERT_TRUE(start_device(ssdp_options()));
    // Gives the arrival times of the messages whose X-Probe has this value; messages without the
    // header read as "(none)" and do not match.
    auto probes = [](const std::vector<rapidjson::Document> &lines, const char *value) {
        std::vector<double> times;
        for (const auto &l : lines) {
            message m(l["text"].GetString());
            if (m.get("X-Probe") == value) times.push_back(l["t"].GetDouble());
        }
        return times;
    };
    task_announcement a;
    a.part = pupnp_ssdp_get(device_->handle());
    ASSERT_NE(a.part, nullptr);
    // The start's own alive announcement leaves first.
    ASSERT_TRUE(wait_for(
        listener,
        [&](const auto &lines) {
            int alive = 0;
            for (const auto &l : lines)
                alive += message(l["text"].GetString()).get("NTS") == "ssdp:alive";
            return alive >= 10;
        },
        10))
        << listener.output();
    // The queue must be empty before the task runs, or datagrams left over from the start would be
    // counted with its ten.
    ASSERT_EQ(waiting_announcements(a.part), 0);
    pu_scheduled_task task;
    ASSERT_TRUE(pu_scheduled_task_init(&task, announce_from_task, &a, nullptr));
    // Hands the function to the device's scheduler, so that it runs on the task thread and not on
    // this one.
    ASSERT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(
        pupnp_taskmgr_get_schedtaskmgr(&pupnp_get_impl(device_->handle())->taskmgr), &task,
        nullptr));
    // Waits up to five seconds, 100 times 50 ms, for the task to have run.
    for (int i = 0; i < 100 && a.queued < 0; ++i) usleep(50000);
    ASSERT_TRUE(a.sent);
    // Five messages twice: none had left when the task thread was free again.
    EXPECT_EQ(a.queued.load(), 10);
    ASSERT_TRUE(wait_for(
        listener, [&](const auto &lines) { return probes(lines, "task").size() >= 10; }, 10))
        << listener.output();
    std::vector<double> t = probes(json_lines(listener.output()), "task");
    ASSERT_EQ(t.size(), 10u);
    // The second copy follows its pause, and the whole announcement keeps its spacing.
    EXPECT_GE(t[5] - t[4], 0.08);
    // Ten datagrams have nine gaps. One of them is the pause and the other eight are spacings, so
    // at least 8 * 0.021 + 0.08 = 0.248 seconds lie between the first and the last.
    EXPECT_GE(t[9] - t[0], 8 * 0.021 + 0.08);

    pu_str_array extra;
    pu_str_array_init(&extra);
    pu_str_array_cato(&extra, "X-Probe: caller");
    EXPECT_TRUE(pupnp_dvc_send_ssdp_alive(device_->handle(), &extra));
    // The list can go at once, because a call from this thread returns after its datagrams have
    // left; the empty queue below confirms it.
    pu_str_array_free(&extra);
    EXPECT_EQ(waiting_announcements(a.part), 0);
    EXPECT_TRUE(wait_for(
        listener, [&](const auto &lines) { return probes(lines, "caller").size() == 10; }, 10))
        << listener.output();
}

TEST_F(SsdpNetns, GupnpControlPointReadsTheDevice) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device(ssdp_options()));
    int status = -1;
    std::string out =
        net_->b.run("timeout 60 " + script("pupnp_ssdp_gupnp_cp.py") +
                        " pu0 urn:schemas-upnp-org:device:MediaServer:1 " + kCdsType + " 30",
                    &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(d.HasMember("error")) << out;
    EXPECT_STREQ(d["udn"].GetString(), kDeviceUdn);
    EXPECT_STREQ(d["device_type"].GetString(), kDeviceType);
    // The ampersand has to be escaped in the description and read back by the control point, so
    // this name tests both ways.
    EXPECT_STREQ(d["friendly_name"].GetString(), "Test & Device");
    EXPECT_STREQ(d["model_name"].GetString(), "SSDP test device");
    EXPECT_EQ(d["location"].GetString(), location());
    EXPECT_STREQ(d["presentation_url"].GetString(), "http://10.77.1.1:8080/doc/index.html");
    // Services are compared as a set because their order does not matter here, while the actions
    // below are compared in order.
    std::set<std::string> services;
    for (auto &s : d["services"].GetArray()) services.insert(s["type"].GetString());
    EXPECT_EQ(services, (std::set<std::string>{kCdsType, kCmsType})) << out;
    std::vector<std::string> actions;
    for (auto &a : d["actions"].GetArray()) actions.push_back(a.GetString());
    EXPECT_EQ(actions, (std::vector<std::string>{"GetSystemUpdateID", "GetSearchCapabilities"}));

    // The same description fetched by curl from the other host names that host's view.
    pu_testing::scratch_dir dir;
    // The same path as the control point's, but fetched with curl from namespace b, so the served
    // text itself can be searched. The model URL must hold the address that the request was sent
    // to.
    pupnp_test::http_answer a =
        pupnp_test::curl(dir, "'" + location() + "'", "ip netns exec " + net_->b.name() + " ");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<modelURL>http://10.77.1.1/model</modelURL>"), std::string::npos)
        << a.body;
}

}  // namespace
