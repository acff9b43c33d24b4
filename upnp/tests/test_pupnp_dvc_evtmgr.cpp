// Eventing on the device side over the stack's real HTTP server on loopback: SUBSCRIBE,
// renewal and UNSUBSCRIBE sent by curl, NOTIFYs received by a scripted subscriber (Python
// standard library) that reads the property sets with its own XML parser. Covers the initial
// event with SEQ 0 (after the answer, carrying changes made meanwhile), coalesced changes
// within the rate, SEQ wrapping to 1, the request-header errors, the CALLBACK checks,
// re-subscription, interface changes, the subscription bound, dropped undeliverable
// subscriptions and the message-builder mode.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_gena.h"
#include "upnp/tests/pupnp_gena_test_device.h"

namespace {

using pupnp_gena_test::answer;
using pupnp_gena_test::background;
using pupnp_gena_test::callback_header;
using pupnp_gena_test::curl;
using pupnp_gena_test::kCdsEvent;
using pupnp_gena_test::kCdsId;
using pupnp_gena_test::kCmsEvent;
using pupnp_gena_test::kCmsId;

// A missing or non-string member becomes "", so a faulty record shows up as a failed comparison
// instead of a RapidJSON assertion.
std::string str(const rapidjson::Value &object, const char *name) {
    return object.HasMember(name) && object[name].IsString() ? object[name].GetString() : "";
}

// The record must have a "variables" object whose values are strings. A map makes comparisons
// independent of the order of the properties in the event.
std::map<std::string, std::string> vars(const rapidjson::Document &record) {
    std::map<std::string, std::string> out;
    for (auto &m : record["variables"].GetObject()) out[m.name.GetString()] = m.value.GetString();
    return out;
}

// Each test gets its own device and its own subscriber process. Requests go from curl to the
// device, events from the device to the peer, and the tests read back what the peer recorded, so
// both ends of the exchange are observed from outside.
class Gena : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dev.ok());
        // Set before the start, so the values of the initial event are known. The empty value must
        // still be sent, and "t&<1>" comes back intact only if it is escaped in the property set.
        ASSERT_TRUE(dev.set("SystemUpdateID", "1"));
        ASSERT_TRUE(dev.set("ContainerUpdateIDs", ""));
        ASSERT_TRUE(dev.set("TransferIDs", "t&<1>"));
        ASSERT_TRUE(dev.start());
        peer = std::make_unique<background>(dev.dir(),
                                            "/usr/bin/python3 " + pupnp_gena_test::kScripts +
                                                "/pupnp_gena_notify_peer.py --lifetime 120");
        // The peer prints the port it listens on; zero means that no number was read, and its
        // output is then shown with the failure.
        peer_port = peer->first_number();
        ASSERT_NE(peer_port, 0) << peer->output();
    }
    std::string url(const char *path = kCdsEvent) {
        return "http://127.0.0.1:" + std::to_string(dev.port()) + path;
    }
    std::string callback(const std::string &path = "/cb") {
        return "http://127.0.0.1:" + std::to_string(peer_port) + path;
    }
    // The caller supplies the angle brackets, which lets tests pass malformed or multiple URLs. A
    // caller that gives its own extra headers replaces the default and must include NT itself.
    answer subscribe(const std::string &callback_urls, const char *path = kCdsEvent,
                     const std::string &extra = "-H 'NT: upnp:event'") {
        return curl(dev.dir(), "SUBSCRIBE", url(path),
                    callback_header(callback_urls) + " " + extra);
    }
    // A renewal carries the SID without CALLBACK or NT; adding either of them turns the request
    // into a 400, as RequestHeaderErrors checks.
    answer renew(const std::string &sid, const char *path = kCdsEvent) {
        return curl(dev.dir(), "SUBSCRIBE", url(path),
                    "-H 'SID: " + sid + "' -H 'TIMEOUT: Second-1800'");
    }
    // This goes to the kCdsEvent URL, so it suits subscriptions made there and not those made at
    // kCmsEvent.
    answer unsubscribe(const std::string &sid) {
        return curl(dev.dir(), "UNSUBSCRIBE", url(), "-H 'SID: " + sid + "'");
    }

    // Declared before the peer, so it is destroyed after it: the peer runs in the device's
    // directory.
    pupnp_gena_test::device dev;
    std::unique_ptr<background> peer;
    int peer_port = 0;
};

TEST_F(Gena, InitialEventThenOneEventPerRatePeriod) {
    answer a = subscribe("<" + callback() + ">", kCdsEvent,
                         "-H 'NT: upnp:event' -H 'TIMEOUT: Second-1800'");
    ASSERT_EQ(a.status, 200) << a.headers;
    const std::string sid = a.header("SID");
    // The SID has the form of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        sid,
        std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << sid;
    EXPECT_EQ(a.header("TIMEOUT"), "Second-300");  // the service's own, not the one asked for
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_FALSE(a.header("Server").empty());
    EXPECT_FALSE(a.header("Date").empty());

    ASSERT_TRUE(peer->wait_records(1)) << peer->output();
    {
        auto r = peer->records();
        EXPECT_EQ(str(r[0], "seq"), "0");
        EXPECT_EQ(str(r[0], "sid"), sid);
        EXPECT_EQ(str(r[0], "nt"), "upnp:event");
        EXPECT_EQ(str(r[0], "nts"), "upnp:propchange");
        EXPECT_EQ(str(r[0], "path"), "/cb");
        EXPECT_NE(str(r[0], "content_type").find("text/xml"), std::string::npos);
        // The initial event carries all the variables, the empty one included, whereas later
        // events hold only what changed.
        EXPECT_EQ(vars(r[0]), (std::map<std::string, std::string>{{"SystemUpdateID", "1"},
                                                                  {"ContainerUpdateIDs", ""},
                                                                  {"TransferIDs", "t&<1>"}}));
    }

    ASSERT_TRUE(dev.set("SystemUpdateID", "2"));
    ASSERT_TRUE(peer->wait_records(2)) << peer->output();
    auto second_at = std::chrono::steady_clock::now();
    // Inside the rate period of that event: these wait and go out as one event, with the last
    // value of each variable, and without the variable that did not change.
    ASSERT_TRUE(dev.set("SystemUpdateID", "3"));
    ASSERT_TRUE(dev.set("ContainerUpdateIDs", "c,1"));
    ASSERT_TRUE(dev.set("SystemUpdateID", "4"));
    ASSERT_TRUE(dev.set("TransferIDs", "t&<1>"));
    ASSERT_TRUE(peer->wait_records(3)) << peer->output();
    auto third_at = std::chrono::steady_clock::now();
    // Both times are taken when this thread sees the record, not when the event is sent, so the
    // bound is a minimum with room for that delay.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(third_at - second_at).count(),
              900);
    // Long enough for a further event to show up: had the changes not been merged, a fourth record
    // would arrive in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto r = peer->records();
    ASSERT_EQ(r.size(), 3u) << peer->output();
    EXPECT_EQ(str(r[1], "seq"), "1");
    EXPECT_EQ(vars(r[1]), (std::map<std::string, std::string>{{"SystemUpdateID", "2"}}));
    EXPECT_EQ(str(r[2], "seq"), "2");
    // SystemUpdateID went from 2 through 3 to 4 and appears once as 4. TransferIDs was set to the
    // value it already had, so it is left out.
    EXPECT_EQ(vars(r[2]), (std::map<std::string, std::string>{{"SystemUpdateID", "4"},
                                                              {"ContainerUpdateIDs", "c,1"}}));

    answer renewed = renew(sid);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.header("SID"), sid);
    EXPECT_EQ(renewed.header("TIMEOUT"), "Second-300");
    EXPECT_EQ(unsubscribe(sid).status, 200);
    // Once unsubscribed, the SID is unknown to the service, and both a renewal and a second
    // UNSUBSCRIBE get 412.
    EXPECT_EQ(renew(sid).status, 412);
    EXPECT_EQ(unsubscribe(sid).status, 412);
}

// A renewal moves the expiry: with a time-out of six seconds, a subscription renewed after four
// and a half still gets the events of a change made past its first deadline.
TEST_F(Gena, RenewalKeepsEventsComingPastTheFirstDeadline) {
    constexpr uint32_t kTimeout = 6;
    pupnp_dvc_evtmgr *m = dev.evtmgr(kCdsId);
    ASSERT_NE(m, nullptr);
    // The server and notification work run on other threads, so the field is changed under the
    // manager's mutex, and before subscribing so that the new subscription is granted six seconds.
    pu_mutex_lock(&m->mutex);
    m->timeout = kTimeout;
    pu_mutex_unlock(&m->mutex);
    answer a = subscribe("<" + callback() + ">");
    // Taken after the answer, so the device started counting no later than this. Six seconds from
    // here is therefore at or past the first deadline.
    const auto subscribed = std::chrono::steady_clock::now();
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.header("TIMEOUT"), "Second-6");
    const std::string sid = a.header("SID");
    ASSERT_TRUE(peer->wait_records(1)) << peer->output();

    // Sleeping until a point measured from the subscription keeps the time spent in curl from
    // shifting the schedule. The renewal at 4.5 seconds moves the deadline to about 10.5.
    std::this_thread::sleep_until(subscribed + std::chrono::milliseconds(4500));
    answer renewed = renew(sid);
    ASSERT_EQ(renewed.status, 200) << renewed.headers;
    EXPECT_EQ(renewed.header("SID"), sid);
    EXPECT_EQ(renewed.header("TIMEOUT"), "Second-6");

    // Past the first deadline and the notification task's next turn, well before the new one.
    std::this_thread::sleep_until(subscribed + std::chrono::seconds(kTimeout) +
                                  std::chrono::milliseconds(1500));
    // The change comes at about 7.5 seconds: 1.5 past the old deadline and 3 before the new one.
    // The wait of 1900 ms ends at about 9.4, still inside the renewed period.
    ASSERT_TRUE(dev.set("SystemUpdateID", "2"));
    ASSERT_TRUE(peer->wait_records(2, 1900)) << peer->output();
    auto r = peer->records();
    EXPECT_EQ(str(r[1], "sid"), sid);
    EXPECT_EQ(str(r[1], "seq"), "1");
    EXPECT_EQ(vars(r[1]), (std::map<std::string, std::string>{{"SystemUpdateID", "2"}}));
    EXPECT_EQ(unsubscribe(sid).status, 200);
}

TEST_F(Gena, ChangeBeforeTheInitialEventGoesWithIt) {
    answer a = subscribe("<" + callback() + ">");
    ASSERT_EQ(a.status, 200);
    // Made between the answer to SUBSCRIBE and the initial event, so the new value must travel in
    // the event with SEQ 0.
    ASSERT_TRUE(dev.set("SystemUpdateID", "5"));
    ASSERT_TRUE(peer->wait_records(1)) << peer->output();
    // Time for a separate change event to arrive, if the change had been queued in addition to
    // being part of the initial event.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto r = peer->records();
    ASSERT_EQ(r.size(), 1u) << peer->output();
    EXPECT_EQ(str(r[0], "seq"), "0");
    EXPECT_EQ(vars(r[0])["SystemUpdateID"], "5");
    ASSERT_TRUE(dev.set("SystemUpdateID", "6"));
    ASSERT_TRUE(peer->wait_records(2)) << peer->output();
    EXPECT_EQ(str(peer->records()[1], "seq"), "1");
}

TEST_F(Gena, SeqWrapsToOne) {
    answer a = subscribe("<" + callback() + ">");
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(peer->wait_records(1)) << peer->output();
    pupnp_dvc_evtmgr *m = dev.evtmgr(kCdsId);
    ASSERT_NE(m, nullptr);
    pu_mutex_lock(&m->mutex);
    ASSERT_EQ(pu_array_count(&m->subscriptions), 1u);
    // The record keeps the last number sent, so the next event steps from 4294967295 past the
    // overflow. Zero is reserved for the initial event and is skipped, which gives 1.
    static_cast<pupnp_dvc_evtmgr_sub_info *>(pu_array_get_pos(&m->subscriptions, 0))->seq =
        UINT32_MAX;
    pu_mutex_unlock(&m->mutex);
    ASSERT_TRUE(dev.set("SystemUpdateID", "9"));
    ASSERT_TRUE(peer->wait_records(2)) << peer->output();
    EXPECT_EQ(str(peer->records()[1], "seq"), "1");
}

TEST_F(Gena, RequestHeaderErrors) {
    // The single quotes are part of the string, so the rows below only put -H in front of it.
    const std::string cb = "'CALLBACK: <" + callback() + ">'";
    // The rows follow one rule: 400 is for a CALLBACK without NT, or for a SID combined with
    // CALLBACK or NT. Missing, malformed, repeated or unknown values otherwise give 412.
    struct {
        const char *method;
        std::string headers;
        int status;
    } cases[] = {
        {"SUBSCRIBE", "-H 'CALLBACK: " + callback() + "' -H 'NT: upnp:event'", 412},
        {"SUBSCRIBE", "-H 'CALLBACK: <" + callback() + "' -H 'NT: upnp:event'", 412},
        {"SUBSCRIBE", "-H 'NT: upnp:event'", 412},
        {"SUBSCRIBE", "-H " + cb, 400},
        {"SUBSCRIBE", "-H " + cb + " -H 'NT: upnp:other'", 412},
        {"SUBSCRIBE", "-H " + cb + " -H 'NT: upnp:event' -H 'NT: upnp:event'", 412},
        {"SUBSCRIBE", "-H 'SID: uuid:1' -H " + cb, 400},
        {"SUBSCRIBE", "-H 'SID: uuid:1' -H 'NT: upnp:event'", 400},
        {"SUBSCRIBE", "-H 'SID: uuid:1' -H 'SID: uuid:2'", 412},
        {"SUBSCRIBE", "-H 'SID: uuid:unknown'", 412},
        {"UNSUBSCRIBE", "", 412},
        {"UNSUBSCRIBE", "-H 'SID: uuid:1' -H 'SID: uuid:2'", 412},
        {"UNSUBSCRIBE", "-H 'SID: uuid:1' -H 'NT: upnp:event'", 400},
        {"UNSUBSCRIBE", "-H 'SID: uuid:1' -H " + cb, 400},
        {"UNSUBSCRIBE", "-H 'SID: uuid:unknown'", 412},
    };
    for (const auto &c : cases) {
        answer a = curl(dev.dir(), c.method, url(), c.headers);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.headers << "\n" << a.headers;
    }
    // Nothing was subscribed, so nothing was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The wait gives an initial event time to arrive in case a refused request had left a
    // subscription behind.
    EXPECT_TRUE(peer->records().empty()) << peer->output();
}

TEST_F(Gena, CallbackMustNameTheSubscriber) {
    const std::string port = std::to_string(peer_port);
    struct {
        std::string callback;
        int status;
    } cases[] = {
        {"<http://192.0.2.10:" + port + "/cb>", 412},  // another host
        {"<" + callback() + "><http://192.0.2.10:" + port + "/cb>", 412},
        {"<http://localhost:" + port + "/cb>", 412},  // a name, not the address it came from
        {"<https://127.0.0.1:" + port + "/cb>", 412},
        {"<ftp://127.0.0.1/cb>", 412},
        {"<>", 412},
        {"<http://127.0.0.2:" + port + "/cb>", 412},  // the box itself, not the sender
        {"<" + callback("/a") + "> <" + callback("/b") + ">", 200},
    };
    for (const auto &c : cases) {
        answer a = subscribe(c.callback);
        EXPECT_EQ(a.status, c.status) << c.callback << "\n" << a.headers;
    }
    // The one accepted subscription got its initial event at its first URL.
    ASSERT_TRUE(peer->wait_records(1)) << peer->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = peer->records();
    ASSERT_EQ(r.size(), 1u) << peer->output();
    EXPECT_EQ(str(r[0], "path"), "/a");
}

TEST_F(Gena, ModuleThatRefusesSubscriptions) {
    pupnp_gena_test::accepting() = false;
    // The request itself is well formed, so the 501 comes from the module's refusal and not from
    // the header checks.
    EXPECT_EQ(subscribe("<" + callback() + ">").status, 501);
}

TEST_F(Gena, ResubscribingFromTheSameCallbackReplaces) {
    answer first = subscribe("<" + callback() + ">");
    answer second = subscribe("<" + callback() + ">");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(first.header("SID"), second.header("SID"));
    // The same callback URL gives a new SID and removes the old record, so a subscriber that
    // starts over does not take up a second place.
    EXPECT_EQ(renew(first.header("SID")).status, 412);
    EXPECT_EQ(renew(second.header("SID")).status, 200);
}

TEST_F(Gena, InterfaceChangeDropsEverySubscription) {
    // The paths differ on purpose: with the same callback the second subscription would replace
    // the first, and only one would be left to drop.
    answer a = subscribe("<" + callback("/1") + ">");
    answer b = subscribe("<" + callback("/2") + ">");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    // The stack's interface monitor, made to report a change, tells every event manager.
    ASSERT_TRUE(pupnp_enable_netif_monitor(dev.handle(), true));
    ASSERT_TRUE(pupnp_change_netif_monitor_state_force(dev.handle()));
    pupnp_dvc_evtmgr *m = dev.evtmgr(kCdsId);
    uint32_t left = 2;
    // The change is handled on another thread, so the count is polled for up to ten seconds (100
    // times 100 ms). The mutex is released between looks to let the manager remove the records.
    for (int i = 0; i < 100 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pu_mutex_lock(&m->mutex);
        left = pu_array_count(&m->subscriptions);
        pu_mutex_unlock(&m->mutex);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(renew(a.header("SID")).status, 412);
    EXPECT_EQ(renew(b.header("SID")).status, 412);
}

TEST_F(Gena, TimeOutAndRateFromTheDescription) {
    answer a = subscribe("<" + callback() + ">", kCmsEvent);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("TIMEOUT"), "Second-60");
    pupnp_dvc_evtmgr *m = dev.evtmgr(kCmsId);
    ASSERT_NE(m, nullptr);
    // The kCmsEvent service takes 60 seconds and a rate of 3 from its description, while the other
    // one falls back to the defaults.
    EXPECT_EQ(m->rate, 3u);
    EXPECT_EQ(dev.evtmgr(kCdsId)->timeout, PUPNP_GENA_DEFAULT_SUBSCRIPTION_TIMEOUT);
    EXPECT_EQ(dev.evtmgr(kCdsId)->rate, PUPNP_GENA_DEFAULT_MAXIMUM_RATE);
}

// One subscriber host holds a few of a service's places, all hosts together the service's
// bound; the hosts here are loopback addresses, each naming itself in its CALLBACK.
TEST_F(Gena, SubscriptionsPerHostAndPerServiceAreBounded) {
    // The --interface option sets curl's source address, so the request really comes from the host
    // its CALLBACK names; otherwise the callback check would answer 412 before any bound is
    // reached.
    auto from = [this](int host, const std::string &path, const char *event = kCdsEvent) {
        const std::string ip = "127.0.0." + std::to_string(host);
        return curl(dev.dir(), "SUBSCRIBE", url(event),
                    "--interface " + ip + " " +
                        callback_header("<http://" + ip + ":" + std::to_string(peer_port) + path +
                                        ">") +
                        " -H 'NT: upnp:event'")
            .status;
    };
    // Filling this many hosts fills the service exactly, which needs the service's bound to be a
    // multiple of the bound per host.
    const int hosts = PUPNP_GENA_MAX_SUBSCRIPTIONS / PUPNP_GENA_MAX_SUBSCRIPTIONS_PER_HOST;
    for (int h = 1; h <= hosts; ++h) {
        // Each place needs its own path, since a repeated callback would replace a record instead
        // of adding one.
        for (uint32_t i = 0; i < PUPNP_GENA_MAX_SUBSCRIPTIONS_PER_HOST; ++i)
            ASSERT_EQ(from(h, "/" + std::to_string(i)), 200) << h << " " << i;
        // Checked while the service still has room for other hosts, so the 500 is due to the bound
        // per host.
        if (h == 1) {
            EXPECT_EQ(from(h, "/over"), 500);
        }
    }
    // This host holds no place yet, so here the 500 can come only from the service's bound.
    EXPECT_EQ(from(hosts + 1, "/over"), 500);
    // Renewing a place of its own is still allowed, and another service has its own bound.
    EXPECT_EQ(from(1, "/0"), 200);
    EXPECT_EQ(from(1, "/cms", kCmsEvent), 200);
}

TEST_F(Gena, UndeliverableSubscriptionIsDropped) {
    // A callback port that nothing listens on.
    background closed(dev.dir(),
                      "/usr/bin/python3 -c 'import socket; s = socket.socket(); "
                      "s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
    // The script binds to a free port, prints its number and ends without listening, so
    // connections to that port are refused.
    int port = closed.first_number();
    ASSERT_NE(port, 0);
    answer a = subscribe("<http://127.0.0.1:" + std::to_string(port) + "/cb>");
    // The callback is not tried before the answer, so the subscription is accepted and fails only
    // on delivery.
    ASSERT_EQ(a.status, 200);
    const std::string sid = a.header("SID");
    // The initial event failed; two change events more make three failures in a row.
    for (int i = 0; i < 2; ++i) {
        // The pause keeps the changes in separate events; merged into one, they would count as a
        // single failure. The values 10 and 11 differ because an unchanged value sends nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ASSERT_TRUE(dev.set("SystemUpdateID", std::to_string(10 + i).c_str()));
    }
    bool dropped = false;
    for (int i = 0; i < 40 && !dropped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        pupnp_dvc_evtmgr *m = dev.evtmgr(kCdsId);
        pu_mutex_lock(&m->mutex);
        // The search returns the element count when nothing matches, so both calls must see the
        // same array and are made under one lock.
        dropped = pupnp_dvc_evtmgr_sub_info_array_find_sid(&m->subscriptions, sid.c_str()) ==
                  pu_array_count(&m->subscriptions);
        pu_mutex_unlock(&m->mutex);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(renew(sid).status, 412);
}

// The argument becomes the value of property A, which lets one function serve as both builders and
// shows in the event which of the two was used. A failing step ends the chain and is reported as
// false.
pu_bool initial_builder(pu_uchar_array *buffer, void *argument) {
    return pupnp_gena_property_set_start(buffer) &&
           pupnp_gena_add_property(buffer, "A", static_cast<const char *>(argument)) &&
           pupnp_gena_property_set_end(buffer);
}

TEST_F(Gena, MessageBuilderMode) {
    // Static, because the manager keeps the pointers and the device, a fixture member, outlives
    // the test body.
    static const char initial[] = "initial";
    static const char changed[] = "changed";
    pupnp_dvc_evtmgr *m = dev.evtmgr(kCmsId);
    // The first choice settles the mode of a service. No variable was set on this one, so builders
    // are still accepted; the other service got variables in SetUp and refuses both builders and
    // the notify call.
    ASSERT_TRUE(pupnp_dvc_evtmgr_set_message_handler(m, initial_builder,
                                                     const_cast<char *>(initial), initial_builder,
                                                     const_cast<char *>(changed)));
    EXPECT_FALSE(dev.set("X", "1", kCmsId));  // the mode is chosen
    EXPECT_FALSE(pupnp_dvc_evtmgr_notify_state_variable_changed(dev.evtmgr(kCdsId)));
    ASSERT_EQ(subscribe("<" + callback() + ">", kCmsEvent).status, 200);
    ASSERT_TRUE(peer->wait_records(1)) << peer->output();
    // In this mode the manager has no values to compare, so the module reports the change and the
    // second builder supplies the event's text.
    ASSERT_TRUE(pupnp_dvc_evtmgr_notify_state_variable_changed(m));
    ASSERT_TRUE(peer->wait_records(2)) << peer->output();
    auto r = peer->records();
    EXPECT_EQ(str(r[0], "seq"), "0");
    EXPECT_EQ(vars(r[0]), (std::map<std::string, std::string>{{"A", "initial"}}));
    EXPECT_EQ(str(r[1], "seq"), "1");
    EXPECT_EQ(vars(r[1]), (std::map<std::string, std::string>{{"A", "changed"}}));
    // The state-variable mode refuses builders.
    EXPECT_FALSE(pupnp_dvc_evtmgr_set_message_handler(dev.evtmgr(kCdsId), initial_builder, nullptr,
                                                      initial_builder, nullptr));
}

TEST(GenaRecords, CallbackUrlsAreTheBracketedTexts) {
    pupnp_dvc_evtmgr_sub_info r;
    // Text outside the brackets is ignored, and the order of the URLs is kept, which matters
    // because the first is the one used for delivery.
    ASSERT_TRUE(pupnp_dvc_evtmgr_sub_info_init(&r, "x <http://a/1> y<http://b/2>z", 300));
    ASSERT_EQ(pu_array_count(&r.callback_urls.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&r.callback_urls, 0), "http://a/1");
    EXPECT_STREQ(pu_str_array_get_pos(&r.callback_urls, 1), "http://b/2");
    EXPECT_EQ(r.seq, 0u);
    pupnp_dvc_evtmgr_sub_info other;
    ASSERT_TRUE(pupnp_dvc_evtmgr_sub_info_init(&other, "<http://a/1>", 300));
    EXPECT_STRNE(r.sid, other.sid);
    pu_array records;
    pu_array_init(&records, sizeof(pupnp_dvc_evtmgr_sub_info));
    // From here on the records are released through the array, by remove_object and free_object; r
    // and other get no release of their own.
    ASSERT_TRUE(pu_array_catn(&records, &r, 1));
    ASSERT_TRUE(pu_array_catn(&records, &other, 1));
    EXPECT_EQ(pupnp_dvc_evtmgr_sub_info_array_find_callback(&records, "http://a/1"), 0u);
    // 2 is the element count and means not found, although the first record lists this URL second:
    // the search compares only the first URL of a record.
    EXPECT_EQ(pupnp_dvc_evtmgr_sub_info_array_find_callback(&records, "http://b/2"), 2u);
    EXPECT_EQ(pupnp_dvc_evtmgr_sub_info_array_find_sid(&records, other.sid), 1u);
    EXPECT_TRUE(pupnp_dvc_evtmgr_sub_info_array_remove_object(&records, 0));
    // The second record has moved up to index 0 and has the same callback as the removed one, so
    // the result is again 0.
    EXPECT_EQ(pupnp_dvc_evtmgr_sub_info_array_find_callback(&records, "http://a/1"), 0u);
    pupnp_dvc_evtmgr_sub_info_array_free_object(&records);
    // Without a bracketed URL there is nowhere to send events, so the initialisation fails.
    EXPECT_FALSE(pupnp_dvc_evtmgr_sub_info_init(&r, "no brackets", 300));
}

}  // namespace
