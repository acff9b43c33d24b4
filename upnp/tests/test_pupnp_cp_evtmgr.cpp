// The subscription keeper between two network namespaces: events of a GUPnP service, a
// scripted service that skips a SEQ (the keeper subscribes again and goes on with the same
// callback), renewals on its own, network changes, and a stop that gives up on an unreachable
// device after the stop wait.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_cp_evtmgr.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_gena.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/pu_time.h"

namespace {

using pupnp_cp_test::cp_options;
using pupnp_cp_test::cp_stack;
using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// Owns copies of what the callback was handed, so a test can read an event long after the callback
// has returned.
struct event {
    int32_t result;
    uint32_t seq;
    std::string url, body;
};

struct observer {
    // Guards events: on_event appends while the test polls count() and reads the list. A test must
    // not call count() while it holds this lock, since std::mutex is not recursive.
    std::mutex lock;
    std::vector<event> events;

    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return events.size();
    }
};

// The argument is the observer given at subscribe. The body is copied by pointer and length, so it
// needs no terminating null and may hold null bytes.
void on_event(const pupnp_cp_event_info *info, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->events.push_back({info->result, info->seq, info->event_url,
                         std::string(reinterpret_cast<const char *>(info->body), info->length)});
}

// Gives "(none)" both when the body does not parse as a property set and when it lacks the
// variable. The value goes into a std::string before the parsed pairs are freed.
std::string variable(const std::string &body, const char *name) {
    pu_str_array pairs;
    pu_str_array_init(&pairs);
    std::string value = "(none)";
    if (pupnp_gena_property_set_parse(&pairs, body.data(), static_cast<uint32_t>(body.size()))) {
        const char *v = pupnp_gena_prop_array_get_value(&pairs, name);
        if (v != nullptr) value = v;
    }
    pu_str_array_free(&pairs);
    return value;
}

// The control point and its keeper work in namespace a, the device in namespace b. Calls that open
// sockets go through in_thread, because on Linux a socket belongs to the namespace of the thread
// that creates it.
class CpEvtmgrNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        stack_ = std::make_unique<cp_stack>();
        ASSERT_TRUE(pupnp_cp_evtmgr_init(&keeper_, stack_->handle()));
        // Set once init has succeeded: gtest runs TearDown even after a failed SetUp, and a keeper
        // that was never initialised must not be freed.
        keeper_ready_ = true;
        EXPECT_EQ(keeper_.stop_wait, PUPNP_CP_EVTMGR_DEFAULT_STOP_WAIT_MSEC);
        EXPECT_EQ(strlen(keeper_.callback_path), static_cast<size_t>(PU_UUID_TEXT_LENGTH));
        cp_options options;
        options.listener = false;
        options.search = false;
        options.gena = true;
        bool ok = false;
        // The chain ends at the first step that fails and leaves ok false. The negated call checks
        // that a subscription is refused before the keeper is started. The assertion stands
        // outside, because ASSERT inside a lambda would leave just the lambda.
        net_->a.in_thread([&] {
            ok = stack_->configure(options) && pupnp_enable_netif_monitor(stack_->handle(), true) &&
                 stack_->start() &&
                 !pupnp_cp_evtmgr_subscribe(&keeper_, "http://10.77.1.2:1/event", on_event,
                                            &seen_) &&
                 pupnp_cp_evtmgr_start(&keeper_);
        });
        ASSERT_TRUE(ok);
    }
    // The keeper stops while the stack still runs, so that its UNSUBSCRIBE requests can go out,
    // and is freed before the stack whose handle it was given is destroyed. The checks cover a
    // SetUp that ended early and a test that stopped the keeper itself.
    void TearDown() override {
        if (keeper_ready_ && keeper_.started) stop();
        if (stack_ != nullptr) stack_->stop();
        if (keeper_ready_) pupnp_cp_evtmgr_free(&keeper_);
        stack_.reset();
    }

    // Milliseconds the keeper's stop took.
    uint64_t stop() {
        // The clock is read inside the namespace thread, so the time to set that thread up is not
        // counted.
        uint64_t before = 0, after = 0;
        net_->a.in_thread([&] {
            pu_time_monotonic_msec(&before);
            pupnp_cp_evtmgr_stop(&keeper_);
            pu_time_monotonic_msec(&after);
        });
        return after - before;
    }
    // True means that the keeper took the URL, not that the device has answered. The outcome shows
    // later in kept(), active_sid() and seen_.
    bool subscribe(const std::string &url) {
        bool ok = false;
        net_->a.in_thread(
            [&] { ok = pupnp_cp_evtmgr_subscribe(&keeper_, url.c_str(), on_event, &seen_); });
        return ok;
    }
    // The port is known from the peer's "ready" line, so url_ can be used just after this has
    // returned.
    void start_peer() {
        peer_ = std::make_unique<pu_testing::netns_process>(
            net_->b, pupnp_cp_test::python_script("pupnp_cp_gena_peer.py") + " 10.77.1.2 " +
                         dir_.path() + " 60");
        ASSERT_TRUE(wait_until([&] { return !peer_events("ready").empty(); }, 10))
            << peer_->output();
        url_ = "http://10.77.1.2:" + std::to_string(peer_events("ready")[0]["port"].GetInt()) +
               "/event";
    }
    // Parses the whole output again at each call and keeps its order, so index 0 is the oldest
    // event of that name. The documents are moved because rapidjson::Document cannot be copied.
    std::vector<rapidjson::Document> peer_events(const std::string &name) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(peer_->output())) {
            if (name == l["event"].GetString()) out.push_back(std::move(l));
        }
        return out;
    }
    size_t kept(bool active) {
        pupnp_cp::lock guard(&keeper_.mutex);
        return pu_array_count(active ? &keeper_.active : &keeper_.pending);
    }
    // Looks at the first active record alone, which is enough for tests that keep one URL. The SID
    // is copied while the mutex is held, as the record may go away afterwards.
    std::string active_sid() {
        pupnp_cp::lock guard(&keeper_.mutex);
        if (pu_array_count(&keeper_.active) == 0) return "(none)";
        auto *r = static_cast<const pupnp_cp_evtmgr_record *>(pu_array_get_pos(&keeper_.active, 0));
        return r->sid == nullptr ? "(null)" : r->sid;
    }

    // Members are destroyed in reverse order, so the peer process goes before the namespaces it
    // runs in, and the scratch directory goes last.
    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<cp_stack> stack_;
    pupnp_cp_evtmgr keeper_{};
    bool keeper_ready_ = false;
    observer seen_;
    std::unique_ptr<pu_testing::netns_process> peer_;
    std::string url_;
};

TEST_F(CpEvtmgrNetns, EventsOfAGupnpServiceArriveAndStopUnsubscribes) {
    ASSERT_TRUE(pupnp_cp_test::python_has("GUPnP", "1.6"))
        << "GUPnP for Python is missing: install python3-gi and gir1.2-gupnp-1.6";
    pu_testing::netns_process device(
        net_->b, pupnp_cp_test::python_script("pupnp_cp_gupnp_devices.py") + " pu0 " + dir_.path() +
                     " 60 server");
    std::string event_url;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &l : json_lines(device.output())) {
                if (std::string(l["event"].GetString()) == "ready") {
                    event_url = l["devices"][0]["event_url"].GetString();
                }
            }
            return !event_url.empty();
        },
        20))
        << device.output();
    ASSERT_TRUE(subscribe(event_url));
    EXPECT_FALSE(subscribe(event_url)) << "a URL is kept once";
    ASSERT_TRUE(wait_until([&] { return seen_.count() == 1; }, 10)) << device.output();
    EXPECT_EQ(kept(true), 1u);
    // The number in the file name is the value to announce: "notify-7" leads to an event whose
    // SystemUpdateID is 7.
    pu_testing::write_file(dir_.file("control/notify-7"), "");
    ASSERT_TRUE(wait_until([&] { return seen_.count() == 2; }, 10)) << device.output();
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        EXPECT_EQ(seen_.events[0].result, PUPNP_CP_EVENT_OK);
        EXPECT_EQ(seen_.events[0].seq, 0u);
        EXPECT_EQ(seen_.events[0].url, event_url);
        // GUPnP's initial event may come before it has read its own SCPD, with no variable.
        EXPECT_NE(seen_.events[0].body.find("propertyset"), std::string::npos);
        EXPECT_EQ(seen_.events[1].result, PUPNP_CP_EVENT_OK);
        EXPECT_EQ(seen_.events[1].seq, 1u);
        EXPECT_EQ(variable(seen_.events[1].body, "SystemUpdateID"), "7");
    }
    // GUPnP answers the UNSUBSCRIBE: stop does not wait for the stop wait.
    EXPECT_LT(stop(), 2000u);
    EXPECT_EQ(kept(true), 0u);
    pupnp_gena_cp *gena = pupnp_gena_cp_get(stack_->handle());
    pupnp_cp::lock guard(&gena->mutex);
    EXPECT_EQ(pu_array_count(&gena->subscriptions), 0u);
}

// The first plan sends 0 and 1, then 3 where 2 is due. The keeper passes on 0 and 1, drops peer-1
// and subscribes again; peer-2 sends 0 and 1, so the callback has seen 0, 1, 0, 1.
TEST_F(CpEvtmgrNetns, ASkippedSeqSubscribesAgainForTheSameCallback) {
    pu_testing::write_file(dir_.file("plan-1"), "0,1,3,4");
    pu_testing::write_file(dir_.file("plan-2"), "0,1");
    start_peer();
    ASSERT_TRUE(subscribe(url_));
    ASSERT_TRUE(wait_until([&] { return seen_.count() == 4; }, 15)) << peer_->output();
    ASSERT_TRUE(wait_until([&] { return active_sid() == "uuid:peer-2"; }, 10));
    // Leaves time for a stray fifth event to arrive; without it the exact count below could pass
    // too early.
    usleep(300000);
    std::lock_guard<std::mutex> g(seen_.lock);
    ASSERT_EQ(seen_.events.size(), 4u) << "missed events are not passed on";
    const uint32_t seqs[] = {0, 1, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen_.events[i].result, PUPNP_CP_EVENT_OK) << i;
        EXPECT_EQ(seen_.events[i].seq, seqs[i]) << i;
        EXPECT_EQ(seen_.events[i].url, url_);
    }
    // A single UNSUBSCRIBE is expected although the plan holds two numbers, 3 and 4, after the
    // gap.
    auto unsubs = peer_events("unsubscribe");
    ASSERT_EQ(unsubs.size(), 1u) << peer_->output();
    EXPECT_STREQ(unsubs[0]["sid"].GetString(), "uuid:peer-1");
    auto subs = peer_events("subscribe");
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_NE(std::string(subs[1]["callback"].GetString()).find(keeper_.callback_path),
              std::string::npos);
    EXPECT_STREQ(subs[1]["timeout"].GetString(), "Second-300");
}

TEST_F(CpEvtmgrNetns, RenewsOnItsOwnAndANetworkChangeDropsEverything) {
    // The service grants 4 seconds whatever is asked for, so the renewal falls due after about 2
    // seconds, well inside the wait.
    pu_testing::write_file(dir_.file("timeout"), "Second-4");
    start_peer();
    ASSERT_TRUE(subscribe(url_));
    ASSERT_TRUE(wait_until([&] { return !peer_events("renew").empty(); }, 12)) << peer_->output();
    EXPECT_STREQ(peer_events("renew")[0]["sid"].GetString(), "uuid:peer-1");
    // Lets the answer to the renewal be handled; an unchanged SID then shows that the subscription
    // was kept and not replaced.
    usleep(300000);
    EXPECT_EQ(active_sid(), "uuid:peer-1");

    net_->a.in_thread([&] { pupnp_change_netif_monitor_state_force(stack_->handle()); });
    ASSERT_TRUE(wait_until([&] { return !peer_events("unsubscribe").empty(); }, 10))
        << peer_->output();
    // Both lists are empty: the record is dropped, not put back among the pending ones for another
    // try.
    EXPECT_EQ(kept(true), 0u);
    EXPECT_EQ(kept(false), 0u);
}

TEST_F(CpEvtmgrNetns, StopGivesUpOnAnUnreachableDeviceAfterTheStopWait) {
    start_peer();
    ASSERT_TRUE(subscribe(url_));
    // The SUBSCRIBE must be through before the address goes, or stop would have no subscription to
    // end.
    ASSERT_TRUE(wait_until([&] { return kept(true) == 1; }, 10)) << peer_->output();
    // The device's address goes away: the UNSUBSCRIBE is never answered.
    int status = -1;
    net_->b.run("ip addr del 10.77.1.2/24 dev pu0", &status);
    ASSERT_EQ(status, 0);
    uint64_t took = stop();
    // The lower bound allows 50 ms for timer rounding, the upper one 2 seconds for a slow machine.
    // A stop that did not wait at all would fall below the first.
    EXPECT_GE(took, PUPNP_CP_EVTMGR_DEFAULT_STOP_WAIT_MSEC - 50);
    EXPECT_LT(took, PUPNP_CP_EVTMGR_DEFAULT_STOP_WAIT_MSEC + 2000);
    EXPECT_EQ(kept(true), 0u);
    EXPECT_TRUE(peer_events("unsubscribe").empty());
}

}  // namespace
