// The control point's device manager between two network namespaces: GUPnP root devices and a
// scripted device (crafted announcements, descriptions served, refused or never answered) in
// one, the manager's stack in the other. Joins, leaves, expiry, the checks on senders and
// locations, the IPv6-then-IPv4 replacement, retries, and the start and stop rules.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/http/pu_http_header.h"
#include "util/pu_time.h"

namespace {

using pupnp_cp_test::cp_options;
using pupnp_cp_test::cp_stack;
using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// start() makes kServer1 the target. The GUPnP server joins as kServer2, which shows that a target
// of version 1 also takes in a device of version 2.
constexpr const char *kServer1 = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char *kServer2 = "urn:schemas-upnp-org:device:MediaServer:2";
constexpr const char *kGupnpServer = "uuid:7c1b2a50-0000-4000-8000-00000000a001";
constexpr const char *kScriptedUdn = "uuid:5c0e11aa-0000-4000-8000-0000000000d1";

// What the handlers saw.
struct seen_device {
    std::string udn, type, location, sender;
    void *user_data;
};

// Shared by the handlers, which fill it, and the test body, which polls it. The vectors are
// touched only under the lock and the atomics can be read without it. The marker has neither, so a
// test sets it before start().
struct observer {
    std::mutex lock;
    std::vector<seen_device> joins, leaves;
    std::atomic<int> allow_calls{0};
    std::atomic<int> responses{0};
    std::atomic<bool> allow{true};
    void *marker = nullptr;  // stored in every device the allow-join handler admits

    // Copies the texts into strings of its own, so a record can still be compared after the
    // handler has returned and the device has left. Only user_data stays a bare pointer, compared
    // by address.
    static seen_device of(const pupnp_cp_dvcmgr_device *d) {
        char host[PU_IP_HOST_SIZE] = "";
        pu_ip_get(&d->sender, nullptr, host, nullptr);
        return {d->udn, d->device_type, d->location, host, d->user_data};
    }
    size_t join_count() {
        std::lock_guard<std::mutex> g(lock);
        return joins.size();
    }
    size_t leave_count() {
        std::lock_guard<std::mutex> g(lock);
        return leaves.size();
    }
};

// Runs once a description has arrived and before the join handler. It is the one place that sets
// user_data, which must come back unchanged in the join and the leave. The call is counted even
// when the answer is no, so a test can wait for a refusal, which leaves no other trace in the
// observer.
pu_bool allow_join(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                   const pupnp_cp_dvcmgr_dvcdsc *description, void *argument) {
    auto *o = static_cast<observer *>(argument);
    ++o->allow_calls;
    EXPECT_STREQ(description->location, device->location);
    EXPECT_GT(description->length, 0u);
    EXPECT_EQ(device->user_data, nullptr);
    device->user_data = o->marker;
    return o->allow;
}

void on_join(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
             const pupnp_cp_dvcmgr_dvcdsc *description, void *argument) {
    auto *o = static_cast<observer *>(argument);
    // The body is taken with its length and not as a C string, so the check does not depend on a
    // terminating zero.
    std::string body(reinterpret_cast<const char *>(description->body), description->length);
    EXPECT_NE(body.find(device->udn), std::string::npos) << body;
    std::lock_guard<std::mutex> g(o->lock);
    o->joins.push_back(observer::of(device));
}

void on_leave(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->leaves.push_back(observer::of(device));
}

// Counts the responses that reach the manager and returns true, with which the joins in these
// tests go ahead. Together with allow_calls it shows how far a fetch came: an oversized
// description raises this count but not the other.
pu_bool count_response(pupnp_cp_dvcmgr *, const pupnp_http_client_response_info *, void *argument) {
    ++static_cast<observer *>(argument)->responses;
    return true;
}

// The stack and its manager in namespace a (10.77.1.1, fd77:1::1), peers in b (.2).
class CpDvcmgrNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // A test that runs in a copy of this program builds its namespaces and stack there.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        stack_ = std::make_unique<cp_stack>();
        ASSERT_TRUE(pupnp_cp_dvcmgr_init(&manager_, stack_->handle()));
        // A failed ASSERT returns from SetUp, but TearDown still runs. The flag tells it whether
        // init succeeded, so that it never stops or frees a manager that was not set up.
        manager_ready_ = true;
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_allow_join_handler(&manager_, allow_join, &seen_));
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_join_handler(&manager_, on_join, &seen_));
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_leave_handler(&manager_, on_leave, &seen_));
        pupnp_cp_dvcmgr_set_dvcdsc_response_hook(&manager_, count_response, &seen_);
    }
    // The order matters: the manager refuses to stop while the stack runs, so the stack stops
    // first, then the manager is stopped and freed. The stack object goes last because the manager
    // was initialised with its handle. The null check covers a SetUp that returned early.
    void TearDown() override {
        if (stack_ != nullptr) stack_->stop();
        if (manager_ready_) {
            if (pupnp_cp_dvcmgr_is_running(&manager_)) {
                EXPECT_TRUE(pupnp_cp_dvcmgr_stop(&manager_));
            }
            pupnp_cp_dvcmgr_free(&manager_);
        }
        stack_.reset();
    }

    // Configures and starts everything in the order the manager needs: the target type is set, the
    // stack runs, then the manager starts. The && chain ends at the first step that fails, and
    // that false is the result. ip_version is a bit mask, so V4 | V6 asks for both.
    bool start(uint32_t ip_version = PUPNP_IP_VERSION_V4, bool monitor = false) {
        cp_options options;
        options.ip_version = ip_version;
        bool ok = false;
        // A socket belongs to the network namespace of the thread that opens it, so the stack has
        // to be configured and started from a thread inside a.
        net_->a.in_thread([&] {
            ok = stack_->configure(options) &&
                 (!monitor || pupnp_enable_netif_monitor(stack_->handle(), true)) &&
                 pupnp_cp_dvcmgr_set_target_device_type(&manager_, kServer1) && stack_->start() &&
                 pupnp_cp_dvcmgr_start(&manager_);
        });
        return ok;
    }

    // The scripted device in b, serving desc.xml (a MediaServer:1 of kScriptedUdn).
    void start_scripted(const std::vector<std::string> &addresses) {
        pu_testing::run_command("mkdir -p '" + dir_.file("www") + "' '" + dir_.file("control") +
                                "'");
        pu_testing::write_file(
            dir_.file("www/desc.xml"),
            std::string("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                        "<deviceType>") +
                kServer1 + "</deviceType><friendlyName>scripted</friendlyName><UDN>" +
                kScriptedUdn + "</UDN></device></root>\n");
        std::string cmd =
            pupnp_cp_test::python_script("pupnp_cp_scripted_device.py") + " " + dir_.path() + " 60";
        for (const std::string &a : addresses) cmd += " " + a;
        scripted_ = std::make_unique<pu_testing::netns_process>(net_->b, cmd);
        // The ready event carries the port of each address, and location() cannot build a URL
        // before ports_ is filled from it.
        ASSERT_TRUE(wait_until([&] { return !events("ready").empty(); }, 10))
            << scripted_->output();
        std::vector<rapidjson::Document> ready = events("ready");
        for (auto &p : ready[0]["ports"].GetObject()) {
            ports_[p.name.GetString()] = p.value.GetInt();
        }
    }
    // Parses the whole output again on each call, so the result covers everything since the device
    // started. Tests therefore compare running totals and not the events since their last step.
    std::vector<rapidjson::Document> events(const std::string &name) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(scripted_->output())) {
            if (name == l["event"].GetString()) out.push_back(std::move(l));
        }
        return out;
    }
    // Counts requests for exactly this path, adding 1 for each match. The total is never reset:
    // the second fetch of /missing.xml is seen as 2.
    int gets(const std::string &path) const {
        int n = 0;
        for (const auto &l : events("get")) n += path == l["path"].GetString();
        return n;
    }
    std::string location(const std::string &address, const std::string &path = "/desc.xml") {
        bool v6 = address.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + address + "]" : address) + ":" +
               std::to_string(ports_[address]) + path;
    }

    struct datagram {
        std::string from, to, text;
    };
    // Sends the datagrams from b and waits until they left.
    void send(const std::vector<datagram> &datagrams) {
        // Builds a JSON array by hand from objects that the writer escapes, so the CR and LF in
        // the message texts survive the trip to the script.
        std::string list = "[";
        for (size_t i = 0; i < datagrams.size(); ++i) {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
            w.StartObject();
            w.Key("from");
            w.String(datagrams[i].from.c_str());
            w.Key("to");
            w.String(datagrams[i].to.c_str());
            w.Key("interface");
            w.String("pu0");
            w.Key("text");
            w.String(datagrams[i].text.c_str());
            w.EndObject();
            list += (i ? "," : "") + std::string(buffer.GetString());
        }
        // The list is written under a .tmp name and then renamed. A rename within one directory is
        // atomic, so whoever looks for .json files never reads a half-written list.
        std::string name = "send-" + std::to_string(sent_++);
        pu_testing::write_file(dir_.file("control/" + name + ".tmp"), list + "]");
        std::rename(dir_.file("control/" + name + ".tmp").c_str(),
                    dir_.file("control/" + name + ".json").c_str());
        // sent_ has already been raised, so this is the number of earlier calls. The third call
        // writes send-2, gets 2 here and waits for a third "sent" event.
        size_t before = sent_ - 1;
        ASSERT_TRUE(wait_until([&] { return events("sent").size() > before; }, 10))
            << scripted_->output();
    }
    // Builds an ssdp:alive whose USN joins the UDN and the type with "::". The host argument only
    // fills the Host header; where the datagram goes is decided by datagram::to, so an IPv6
    // announcement has to set both.
    static std::string alive(const std::string &location, const std::string &udn,
                             uint32_t max_age = 1800, const std::string &type = kServer1,
                             const std::string &host = "239.255.255.250:1900") {
        return "NOTIFY * HTTP/1.1\r\nHost: " + host +
               "\r\nCache-Control: max-age=" + std::to_string(max_age) +
               "\r\nLocation: " + location + "\r\nNT: " + type +
               "\r\nNTS: ssdp:alive\r\nServer: t/1 UPnP/1.0 p/1\r\nUSN: " + udn + "::" + type +
               "\r\n\r\n";
    }
    // Carries neither a location nor a max-age, so the manager has only the USN, the type and the
    // sender's address to match it to a device.
    static std::string byebye(const std::string &udn, const std::string &type = kServer1) {
        return "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nNT: " + type +
               "\r\nNTS: ssdp:byebye\r\nUSN: " + udn + "::" + type + "\r\n\r\n";
    }
    static datagram v4(const std::string &from, const std::string &text) {
        return {from, "239.255.255.250", text};
    }
    // Returns the device's expiry in seconds of the monotonic clock, or 0 if no device of this UDN
    // was visited. The lambda captures nothing so that it converts to a plain function pointer;
    // the result travels through argument instead.
    int64_t expiry_of(const char *udn) {
        int64_t expiry = 0;
        pupnp_cp_dvcmgr_visit_device_by_udn(
            &manager_, udn,
            [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
                *static_cast<int64_t *>(argument) = d->expiry;
                return false;
            },
            &expiry);
        return expiry;
    }

    // The meeting point with the peer processes: they serve files from www and are told what to do
    // through files in control.
    pu_testing::scratch_dir dir_;
    // Declared before the stack and the scripted device, and so destroyed after them: both use the
    // namespaces it holds.
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<cp_stack> stack_;
    pupnp_cp_dvcmgr manager_{};
    bool manager_ready_ = false;
    // The handlers get its address, so it must outlive the manager; TearDown frees the manager
    // before members are destroyed.
    observer seen_;
    std::unique_ptr<pu_testing::netns_process> scripted_;
    std::map<std::string, int> ports_;
    size_t sent_ = 0;
};

// Follows one server through three joins and two leaves: found at first, gone by byebye, back by
// alive, then dropped and found again after a network change. A renderer announced beside it must
// never join.
TEST_F(CpDvcmgrNetns, GupnpServerTwoJoinsForServerOneRendererDoesNotAndByebyeLeaves) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(pupnp_cp_test::python_has("GUPnP", "1.6"))
        << "GUPnP for Python is missing: install python3-gi and gir1.2-gupnp-1.6";
    int marker = 0;
    seen_.marker = &marker;
    ASSERT_TRUE(start(PUPNP_IP_VERSION_V4, true));
    pu_testing::netns_process peer(
        net_->b, pupnp_cp_test::python_script("pupnp_cp_gupnp_devices.py") + " pu0 " + dir_.path() +
                     " 60 server renderer");
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() >= 1; }, 20)) << peer.output();
    // Something that must not happen cannot be waited for. The pause gives the renderer, or a
    // second join of the same server, time to show up before the count is checked.
    usleep(1500000);
    std::string location;
    for (const auto &l : json_lines(peer.output())) {
        if (std::string(l["event"].GetString()) != "ready") continue;
        for (const auto &d : l["devices"].GetArray()) {
            if (std::string(d["kind"].GetString()) == "server")
                location = d["location"].GetString();
        }
    }
    ASSERT_FALSE(location.empty()) << peer.output();
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        ASSERT_EQ(seen_.joins.size(), 1u) << "the renderer must not join";
        EXPECT_EQ(seen_.joins[0].udn, kGupnpServer);
        EXPECT_EQ(seen_.joins[0].type, kServer2);
        EXPECT_EQ(seen_.joins[0].location, location);
        // GUPnP serves from one of b's addresses; the device is known by that one.
        std::string host = location.substr(7, location.find(':', 7) - 7);
        EXPECT_EQ(seen_.joins[0].sender, host);
        EXPECT_EQ(seen_.joins[0].user_data, &marker);
    }
    uint32_t count = 0;
    EXPECT_TRUE(pupnp_cp_dvcmgr_get_device_count(&manager_, &count));
    EXPECT_EQ(count, 1u);
    // A count by type takes in devices of the same or a higher version: the one MediaServer:2
    // counts for versions 1 and 2 but not for 3.
    for (auto [type, expected] : {std::pair{kServer1, 1u}, std::pair{kServer2, 1u},
                                  std::pair{"urn:schemas-upnp-org:device:MediaServer:3", 0u},
                                  std::pair{"urn:schemas-upnp-org:device:MediaRenderer:1", 0u}}) {
        EXPECT_TRUE(pupnp_cp_dvcmgr_get_device_count_by_type(&manager_, type, &count));
        EXPECT_EQ(count, expected) << type;
    }
    EXPECT_EQ(seen_.allow_calls, 1);

    // Answers to a new search are known devices: their expiry moves, nothing is fetched again.
    PU_REQUIRE_MULTICAST_IF();
    int64_t first = expiry_of(kGupnpServer);
    int responses = seen_.responses;
    // Expiry is kept in whole seconds, so more than one second must pass before a renewed one is
    // sure to be greater.
    usleep(1100000);
    net_->a.in_thread([&] { EXPECT_TRUE(pupnp_cp_dvcmgr_search(&manager_)); });
    EXPECT_TRUE(wait_until([&] { return expiry_of(kGupnpServer) > first; }, 10));
    // Late answers (MX is 3 s) must not arrive after the byebye below.
    usleep(3500000);
    EXPECT_EQ(seen_.responses, responses);
    EXPECT_EQ(seen_.join_count(), 1u);

    pu_testing::write_file(dir_.file("control/byebye"), "");
    ASSERT_TRUE(wait_until([&] { return seen_.leave_count() == 1; }, 10)) << peer.output();
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        EXPECT_EQ(seen_.leaves[0].udn, kGupnpServer);
        EXPECT_EQ(seen_.leaves[0].user_data, &marker);
    }
    EXPECT_TRUE(pupnp_cp_dvcmgr_get_device_count(&manager_, &count));
    EXPECT_EQ(count, 0u);
    pu_testing::write_file(dir_.file("control/alive"), "");
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 2; }, 10)) << peer.output();

    // A network change: every device leaves and is found again by the new search.
    net_->a.in_thread([&] { pupnp_change_netif_monitor_state_force(stack_->handle()); });
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 3; }, 20));
    // One leave came from the byebye and one from the network change; the third join proves that
    // the device was dropped and not just kept.
    EXPECT_EQ(seen_.leave_count(), 2u);
}

// Three ways to fail before joining: no description, a handler that says no, and a description
// that is too large. In the first two the device is announced again, and the second fetch shows
// that a failure is not remembered.
TEST_F(CpDvcmgrNetns, RefusedDescriptionsAndRefusedJoinsNeverJoin) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start());
    start_scripted({"10.77.1.2"});
    // 404: dropped, and the next announcement starts over.
    send({v4("10.77.1.2", alive(location("10.77.1.2", "/missing.xml"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return gets("/missing.xml") == 1; }, 10)) << scripted_->output();
    send({v4("10.77.1.2", alive(location("10.77.1.2", "/missing.xml"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return gets("/missing.xml") == 2; }, 10)) << scripted_->output();
    EXPECT_EQ(seen_.allow_calls, 0);

    // An allow-join handler that refuses.
    seen_.allow = false;
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.allow_calls == 1; }, 10)) << scripted_->output();
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.allow_calls == 2; }, 10)) << scripted_->output();
    usleep(300000);
    EXPECT_EQ(seen_.join_count(), 0u);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t count = 1;
    EXPECT_TRUE(pupnp_cp_dvcmgr_get_device_count(&manager_, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(gets("/desc.xml"), 2);

    // A description above the manager's limit is dropped before any handler sees it.
    seen_.allow = true;
    std::string big = pu_testing::read_file(dir_.file("www/desc.xml"));
    // The filler goes into an XML comment before the closing tag, so the document stays well
    // formed and size is the only reason to drop it. The filler alone is as long as the limit, and
    // the rest of the file takes it over.
    big.insert(big.find("</root>"),
               "<!--" + std::string(PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE, 'x') + "-->");
    pu_testing::write_file(dir_.file("www/big.xml"), big);
    int responses = seen_.responses;
    send({v4("10.77.1.2", alive(location("10.77.1.2", "/big.xml"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.responses == responses + 1; }, 10))
        << scripted_->output();
    usleep(300000);
    // Still the two calls from the refusals above: the response arrived, but the allow-join
    // handler was not asked.
    EXPECT_EQ(seen_.allow_calls, 2);
    EXPECT_EQ(seen_.join_count(), 0u);
}

TEST_F(CpDvcmgrNetns, FetchesUnderWayAreBounded) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start());
    start_scripted({"10.77.1.2"});
    std::vector<datagram> flood;
    for (int i = 0; i < 24; ++i) {
        char udn[64];
        // Two digits keep the UDNs distinct, ending in 0100 to 0123. With one UDN the 24
        // announcements would be about a single device and could not fill the pending list.
        snprintf(udn, sizeof udn, "uuid:5c0e11aa-0000-4000-8000-0000000001%02d", i);
        flood.push_back(v4("10.77.1.2", alive(location("10.77.1.2", "/slow.xml"), udn)));
    }
    send(flood);
    ASSERT_TRUE(wait_until([&] { return gets("/slow.xml") >= 16; }, 10)) << scripted_->output();
    // Leaves time for a fetch above the bound to appear. The fetches already begun get no answer,
    // so they keep their places meanwhile.
    usleep(1000000);
    EXPECT_EQ(gets("/slow.xml"), static_cast<int>(PUPNP_CP_DVCMGR_MAX_PENDING));
    // The pending list is the manager's own state, shared with its threads, so it is read under
    // its mutex. The guard ends with the test body, before TearDown stops the manager.
    pupnp_cp::lock guard(&manager_.mutex);
    EXPECT_EQ(pu_array_count(&manager_.pending), PUPNP_CP_DVCMGR_MAX_PENDING);
}

TEST_F(CpDvcmgrNetns, ForeignLocationsAndSpoofedByebyesAreIgnored) {
    PU_NETNS_OWN_PROCESS();
    int status = -1;
    // A second address on the peer lets one scripted device play both the real sender and a
    // stranger.
    net_->b.run("ip addr add 10.77.1.3/24 dev pu0", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(start());
    start_scripted({"10.77.1.2", "10.77.1.3"});
    // A location on another host than the sender, or a name, is never fetched.
    send({v4("10.77.1.2", alive(location("10.77.1.3"), kScriptedUdn)),
          v4("10.77.1.2",
             alive("http://peer.invalid:" + std::to_string(ports_["10.77.1.2"]) + "/desc.xml",
                   kScriptedUdn))});
    usleep(1000000);
    EXPECT_EQ(gets("/desc.xml"), 0) << scripted_->output();

    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 1; }, 10)) << scripted_->output();
    // Announcements and byebyes from another sender do not touch the joined device.
    int64_t expiry = expiry_of(kScriptedUdn);
    usleep(1100000);
    // The stranger's alive asks for 3000 seconds against the device's 1800, so if it were accepted
    // the expiry would move by some 1200 seconds, far beyond any rounding.
    send({v4("10.77.1.3", alive(location("10.77.1.3"), kScriptedUdn, 3000)),
          v4("10.77.1.3", byebye(kScriptedUdn))});
    usleep(1000000);
    EXPECT_EQ(seen_.leave_count(), 0u);
    EXPECT_EQ(expiry_of(kScriptedUdn), expiry);
    EXPECT_EQ(gets("/desc.xml"), 1);
    // A byebye of another type than the targets neither.
    send({v4("10.77.1.2", byebye(kScriptedUdn, "urn:schemas-upnp-org:device:MediaRenderer:1"))});
    usleep(500000);
    EXPECT_EQ(seen_.leave_count(), 0u);

    send({v4("10.77.1.2", byebye(kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.leave_count() == 1; }, 10));
    // The pause would show a second leave for the same byebye, or a join that follows it.
    usleep(500000);
    EXPECT_EQ(seen_.leave_count(), 1u);
    EXPECT_EQ(seen_.join_count(), 1u);
}

TEST_F(CpDvcmgrNetns, ASecondAliveMovesTheExpiryAndMaxAgeEndsTheDevice) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start());
    start_scripted({"10.77.1.2"});
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn, 100))});
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 1; }, 10)) << scripted_->output();
    int64_t now = pu_time_monotonic_sec(nullptr);
    int64_t first = expiry_of(kScriptedUdn);
    // The expiry is the time of the announcement plus 100. The clock is read only after the join,
    // so the expiry cannot be above now + 100, and the lower bound allows 2 seconds for the fetch
    // and for rounding.
    EXPECT_GE(first, now + 98);
    EXPECT_LE(first, now + 100);
    // max-age 4 from now on: no new fetch, and the device leaves once 4 seconds have passed.
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn, 4))});
    // The newer max-age counts even when it is shorter: the expiry falls from about 100 seconds
    // ahead to about 4.
    ASSERT_TRUE(wait_until([&] { return expiry_of(kScriptedUdn) < first; }, 10));
    int64_t due = expiry_of(kScriptedUdn);
    EXPECT_EQ(gets("/desc.xml"), 1);
    ASSERT_TRUE(wait_until([&] { return seen_.leave_count() == 1; }, 10));
    // It leaves after its expiry, within the 2 s period of the expiry task (and a second of
    // rounding).
    int64_t left = pu_time_monotonic_sec(nullptr);
    // Strictly later than the expiry: with due at 50 and a period of 2, the leave may be seen from
    // 51 to 53.
    EXPECT_GT(left, due);
    EXPECT_LE(left, due + PUPNP_CP_DVCMGR_EXPIRY_PERIOD_SEC + 1);
    // Longer than one period of the expiry task, so a further run would show if the device left
    // twice.
    usleep(2500000);
    EXPECT_EQ(seen_.leave_count(), 1u);
    EXPECT_EQ(seen_.join_count(), 1u);
}

TEST_F(CpDvcmgrNetns, AnIpv6DeviceHeardOverIpv4LeavesAndJoinsAgain) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start(PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6));
    start_scripted({"10.77.1.2", "fd77:1::2"});
    // The multicast address appears twice: bare as the destination, and in brackets with the port
    // in the Host header.
    send({{"fd77:1::2", "ff02::c",
           alive(location("fd77:1::2"), kScriptedUdn, 1800, kServer1, "[FF02::C]:1900")}});
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 1; }, 10)) << scripted_->output();
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return seen_.join_count() == 2; }, 10)) << scripted_->output();
    usleep(500000);
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        ASSERT_EQ(seen_.leaves.size(), 1u) << "the IPv6 record that had joined leaves";
        EXPECT_EQ(seen_.joins[0].sender, "fd77:1::2");
        EXPECT_EQ(seen_.leaves[0].sender, "fd77:1::2");
        EXPECT_EQ(seen_.joins[1].sender, "10.77.1.2");
        EXPECT_EQ(seen_.joins[1].location, location("10.77.1.2"));
    }
    // Dropping the target type lets its devices leave.
    EXPECT_TRUE(pupnp_cp_dvcmgr_remove_target_device_type(&manager_, kServer1));
    // Checked without waiting, so the leave handler must have run by the time the removal returns.
    EXPECT_EQ(seen_.leave_count(), 2u);
    EXPECT_EQ(pu_array_count(&manager_.target_types.list), 0u);
}

// Fetches with a short time-out, so that the retries can be counted quickly.
int short_fetch(pupnp_cp_dvcmgr *manager, const pupnp_ssdp_message *message, void *) {
    // Asks for the location the announcement named and hands the request's result back unchanged.
    // With the short time-out, five tries on /slow.xml fit well within the 15 seconds the test
    // waits.
    const char *location = pu_http_header_get_value2(message->headers, "Location");
    return pupnp_cp_dvcmgr_request_dvcdsc(manager, location, nullptr, 300);
}

TEST_F(CpDvcmgrNetns, AFetchThatTimesOutIsTriedFiveTimes) {
    PU_NETNS_OWN_PROCESS();
    // Set before start(), so the first announcement already goes through it.
    pupnp_cp_dvcmgr_set_request_dvcdsc_hook(&manager_, short_fetch, nullptr);
    ASSERT_TRUE(start());
    start_scripted({"10.77.1.2"});
    send({v4("10.77.1.2", alive(location("10.77.1.2", "/slow.xml"), kScriptedUdn))});
    ASSERT_TRUE(wait_until([&] { return gets("/slow.xml") == 5; }, 15)) << scripted_->output();
    // Time for a sixth try to appear, if there were one.
    usleep(1500000);
    EXPECT_EQ(gets("/slow.xml"), 5);
    // A time-out is not a response, so the response hook stays silent through all five tries.
    EXPECT_EQ(seen_.responses, 0);
    // The device was dropped: its next announcement is fetched again.
    send({v4("10.77.1.2", alive(location("10.77.1.2"), kScriptedUdn))});
    EXPECT_TRUE(wait_until([&] { return seen_.join_count() == 1; }, 10)) << scripted_->output();
}

// Runs without the fixture, because it needs the manager before, during and after the stack's run.
// The order it pins down is stack start, manager start, stack stop, manager stop; each call out of
// turn returns false and changes nothing.
TEST(PupnpCpDvcmgr, StartAndStopFollowTheStack) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::log_capture log;
    cp_stack stack;
    pupnp_cp_dvcmgr manager;
    ASSERT_TRUE(pupnp_cp_dvcmgr_init(&manager, stack.handle()));
    // A service type is refused as a target; device types and ssdp:all are accepted.
    EXPECT_FALSE(pupnp_cp_dvcmgr_set_target_device_type(
        &manager, "urn:schemas-upnp-org:service:ContentDirectory:1"));
    EXPECT_TRUE(pupnp_cp_dvcmgr_set_target_device_type(&manager, "ssdp:all"));
    EXPECT_TRUE(pupnp_cp_dvcmgr_set_target_device_type(&manager, kServer1));
    EXPECT_TRUE(pupnp_cp_dvcmgr_set_target_device_type(&manager, kServer1));
    // Setting a type twice succeeds but adds it once, so the list holds ssdp:all and kServer1.
    // Removing a type that is not in the list also counts as success.
    EXPECT_EQ(pu_array_count(&manager.target_types.list), 2u);
    EXPECT_TRUE(pupnp_cp_dvcmgr_remove_target_device_type(&manager, kServer2));

    EXPECT_FALSE(pupnp_cp_dvcmgr_start(&manager));
    EXPECT_TRUE(
        log.contains("E: pupnp_cp_dvcmgr: call pupnp_cp_dvcmgr_start() after pupnp_start()"));
    EXPECT_FALSE(pupnp_cp_dvcmgr_stop(&manager));
    ns.in_thread([&] {
        ASSERT_TRUE(stack.configure(cp_options()) && stack.start());
        EXPECT_TRUE(pupnp_cp_dvcmgr_start(&manager));
    });
    EXPECT_TRUE(pupnp_cp_dvcmgr_is_running(&manager));
    // A second start is refused and leaves the running manager as it was.
    EXPECT_FALSE(pupnp_cp_dvcmgr_start(&manager));
    EXPECT_FALSE(pupnp_cp_dvcmgr_stop(&manager));
    EXPECT_TRUE(log.contains("E: pupnp_cp_dvcmgr: call pupnp_cp_dvcmgr_stop() after pupnp_stop()"));
    // The same stop that was refused above succeeds once the stack has stopped.
    ASSERT_TRUE(stack.stop());
    EXPECT_TRUE(pupnp_cp_dvcmgr_stop(&manager));
    EXPECT_FALSE(pupnp_cp_dvcmgr_is_running(&manager));
    pupnp_cp_dvcmgr_free(&manager);
}

}  // namespace
