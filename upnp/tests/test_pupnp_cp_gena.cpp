// The control point's GENA between two network namespaces, against a scripted GENA service:
// the SUBSCRIBE with its CALLBACK completed from the connection, the sequence checks of the
// events, refused double subscriptions, UNSUBSCRIBE, renewals asked half-way through the
// time-out, a renewal answered with another SID, and subscriptions that expire or never do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/http/pu_http_header.h"

namespace {

using pupnp_cp_test::cp_options;
using pupnp_cp_test::cp_stack;
using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// The status is kept as text, such as "200". A missing status or SID becomes an empty string.
struct answer {
    int32_t result;
    std::string status, sid, url;
};

struct event {
    int32_t result;
    uint32_t seq;
    std::string url, body;
};

// One observer serves all the callbacks of a test, with a list for each kind of call, so a test
// can tell which request was answered and how often.
struct observer {
    std::mutex lock;
    std::vector<answer> subscribed, renewed, unsubscribed;
    std::vector<event> events;
    std::vector<std::string> due;
    // Set it before subscribing, since on_due reads it outside the lock.
    bool renew = false;  // renew when asked

    // Headers and status can be null, so both are checked before use. The strings are copied
    // because the info belongs to the caller of the callback.
    static answer of(const pupnp_http_client_response_info *info) {
        const char *sid =
            info->headers == nullptr ? nullptr : pu_http_header_get_value2(info->headers, "SID");
        return {info->result, info->status == nullptr ? "" : info->status,
                sid == nullptr ? "" : sid, info->url};
    }
    // Takes the list by reference, so its size is read under the lock. The caller must not hold
    // that lock already.
    template <typename T>
    size_t count(const std::vector<T> &v) {
        std::lock_guard<std::mutex> g(lock);
        return v.size();
    }
};

void on_subscribed(const pupnp_http_client_response_info *info, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->subscribed.push_back(observer::of(info));
}

void on_renewed(const pupnp_http_client_response_info *info, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->renewed.push_back(observer::of(info));
}

void on_unsubscribed(const pupnp_http_client_response_info *info, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->unsubscribed.push_back(observer::of(info));
}

// The lock is released before the renewal is asked for, because on_renewed takes the same lock and
// std::mutex is not recursive. With renew unset the call is just recorded, and the subscription is
// left to run out.
void on_due(pupnp *handle, const char *sid, void *argument) {
    auto *o = static_cast<observer *>(argument);
    {
        std::lock_guard<std::mutex> g(o->lock);
        o->due.push_back(sid);
    }
    int32_t id = 0;
    if (o->renew) {
        EXPECT_TRUE(pupnp_gena_subscribe_renewal(handle, sid, nullptr, 5000, on_renewed, o, &id));
    }
}

// Unlike the keeper's callback, this one is also told of events after a gap, so the result has to
// be stored beside the number.
void on_event(const pupnp_cp_event_info *info, void *argument) {
    auto *o = static_cast<observer *>(argument);
    std::lock_guard<std::mutex> g(o->lock);
    o->events.push_back({info->result, info->seq, info->event_url,
                         std::string(reinterpret_cast<const char *>(info->body), info->length)});
}

// Drives the GENA part directly, with no keeper above it: subscribing again and renewing are left
// to the test. The stack runs in namespace a and the scripted service in namespace b.
class CpGenaNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        stack_ = std::make_unique<cp_stack>();
        cp_options options;
        options.listener = false;
        options.search = false;
        options.gena = true;
        bool ok = false;
        net_->a.in_thread([&] { ok = stack_->configure(options) && stack_->start(); });
        ASSERT_TRUE(ok);
        // The pointer belongs to the stack and must not be used once stack_ has been reset.
        gena_ = pupnp_gena_cp_get(stack_->handle());
        ASSERT_NE(gena_, nullptr);
    }
    // The stack has to go here: seen_ is declared after stack_ and would otherwise be destroyed
    // first, while callbacks could still be given its address.
    void TearDown() override { stack_.reset(); }

    void start_peer() {
        peer_ = std::make_unique<pu_testing::netns_process>(
            net_->b, pupnp_cp_test::python_script("pupnp_cp_gena_peer.py") + " 10.77.1.2 " +
                         dir_.path() + " 60");
        ASSERT_TRUE(wait_until([&] { return !peer_events("ready").empty(); }, 10))
            << peer_->output();
        port_ = peer_events("ready")[0]["port"].GetInt();
    }
    std::vector<rapidjson::Document> peer_events(const std::string &name) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(peer_->output())) {
            if (name == l["event"].GetString()) out.push_back(std::move(l));
        }
        return out;
    }
    // Holds a usable port once start_peer has run; until then port_ is 0.
    std::string url(const std::string &path = "/event") const {
        return "http://10.77.1.2:" + std::to_string(port_) + path;
    }
    // True means that the request was accepted and given an id. The service's answer arrives later
    // through on_subscribed, its events through on_event and the call for a renewal through
    // on_due.
    bool subscribe(const std::string &event_url, int32_t timeout = 300) {
        bool ok = false;
        int32_t id = 0;
        net_->a.in_thread([&] {
            ok = pupnp_gena_subscribe(stack_->handle(), event_url.c_str(), nullptr, timeout, 5000,
                                      on_subscribed, &seen_, on_due, &seen_, on_event, &seen_, &id);
        });
        return ok && id != 0;
    }
    size_t active() {
        pupnp_cp::lock guard(&gena_->mutex);
        return pu_array_count(&gena_->subscriptions);
    }
    // Does not lock: the caller must hold gena_->mutex for as long as it uses the record, since
    // the pointer leads into the shared list.
    const pupnp_gena_cp_sub_info *active_at(uint32_t i) {
        return static_cast<const pupnp_gena_cp_sub_info *>(
            pu_array_get_pos(&gena_->subscriptions, i));
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<cp_stack> stack_;
    pupnp_gena_cp *gena_ = nullptr;
    std::unique_ptr<pu_testing::netns_process> peer_;
    int port_ = 0;
    observer seen_;
};

TEST_F(CpGenaNetns, SubscribeNamesTheLocalAddressAndEventsAreSequenced) {
    pu_testing::write_file(dir_.file("plan-1"), "0,1,3,4");
    start_peer();
    ASSERT_TRUE(subscribe(url()));
    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.subscribed) == 1; }, 10))
        << peer_->output();
    uint16_t http_port = 0;
    // The port comes from the running stack, so the CALLBACK can be compared as a whole with the
    // address of namespace a and the port the stack listens on.
    ASSERT_TRUE(pupnp_get_http_port(stack_->handle(), &http_port));
    {
        // The block ends the lock before the next wait, whose count() takes it again and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> g(seen_.lock);
        EXPECT_EQ(seen_.subscribed[0].result, 0);
        EXPECT_EQ(seen_.subscribed[0].status, "200");
        EXPECT_EQ(seen_.subscribed[0].sid, "uuid:peer-1");
        EXPECT_EQ(seen_.subscribed[0].url, url());
    }
    auto subs = peer_events("subscribe");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(std::string(subs[0]["callback"].GetString()),
              "<http://10.77.1.1:" + std::to_string(http_port) + "/>");
    EXPECT_STREQ(subs[0]["nt"].GetString(), "upnp:event");
    EXPECT_STREQ(subs[0]["timeout"].GetString(), "Second-300");

    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.events) == 4; }, 10)) << peer_->output();
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        // After 0 and 1 the next number due is 2, so 3 is a miss. If the count were set anew from
        // the 3, the 4 would be in order; it is expected as a miss too, so one gap marks the later
        // events as well.
        const std::vector<std::pair<int32_t, uint32_t>> expected = {
            {PUPNP_CP_EVENT_OK, 0},
            {PUPNP_CP_EVENT_OK, 1},
            {PUPNP_CP_EVENT_MISSED, 3},
            {PUPNP_CP_EVENT_MISSED, 4}};  // the count went on from the missing event
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(seen_.events[i].result, expected[i].first) << i;
            EXPECT_EQ(seen_.events[i].seq, expected[i].second) << i;
            EXPECT_EQ(seen_.events[i].url, url());
        }
        EXPECT_NE(seen_.events[0].body.find("<Value>0</Value>"), std::string::npos);
    }
    // The service gets 200 for the events after the gap too; the miss is reported to the callback
    // alone.
    for (const auto &n : peer_events("notify")) EXPECT_EQ(n["status"].GetInt(), 200);

    // One subscription per URL; once its UNSUBSCRIBE is under way a new one is accepted.
    EXPECT_FALSE(subscribe(url()));
    bool ok = false;
    int32_t id = 0;
    // The second call for the same URL must be refused, because the first has already taken the
    // subscription out of use.
    net_->a.in_thread([&] {
        ok = pupnp_gena_unsubscribe(stack_->handle(), url().c_str(), nullptr, 5000, on_unsubscribed,
                                    &seen_, &id) &&
             !pupnp_gena_unsubscribe(stack_->handle(), url().c_str(), nullptr, 5000,
                                     on_unsubscribed, &seen_, &id);
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(subscribe(url()));
    // The answers to UNSUBSCRIBE and to the new SUBSCRIBE may come in either order, so all three
    // counts are awaited together. The fifth event is the first of the new subscription.
    ASSERT_TRUE(wait_until(
        [&] {
            return seen_.count(seen_.unsubscribed) == 1 && seen_.count(seen_.subscribed) == 2 &&
                   seen_.count(seen_.events) == 5;
        },
        10))
        << peer_->output();
    std::lock_guard<std::mutex> g(seen_.lock);
    EXPECT_EQ(seen_.unsubscribed[0].status, "200");
    EXPECT_EQ(seen_.subscribed[1].sid, "uuid:peer-2");
    // The new subscription counts from its own start; the misses of the old one do not carry over.
    EXPECT_EQ(seen_.events[4].result, PUPNP_CP_EVENT_OK);
    auto unsubs = peer_events("unsubscribe");
    // The refused second call must not have sent a request of its own.
    ASSERT_EQ(unsubs.size(), 1u);
    EXPECT_STREQ(unsubs[0]["sid"].GetString(), "uuid:peer-1");
}

TEST_F(CpGenaNetns, RenewalsAreAskedHalfWayAndAnotherSidEndsTheSubscription) {
    // With 4 seconds granted, the renewal is asked for after about 2, which leaves 2 more for the
    // answer before the subscription would end.
    pu_testing::write_file(dir_.file("timeout"), "Second-4");
    seen_.renew = true;
    start_peer();
    ASSERT_TRUE(subscribe(url(), 4));
    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.renewed) == 1; }, 12)) << peer_->output();
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        // Comparing the whole list checks the SID and also that the question was put just once
        // before the renewal was answered.
        EXPECT_EQ(seen_.due, std::vector<std::string>{"uuid:peer-1"});
        EXPECT_EQ(seen_.renewed[0].result, 0);
        EXPECT_EQ(seen_.renewed[0].status, "200");
    }
    auto renewals = peer_events("renew");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_STREQ(renewals[0]["sid"].GetString(), "uuid:peer-1");
    // The call in on_due hands over no time-out of 4 seconds, so the request must have taken it
    // from the subscription.
    EXPECT_STREQ(renewals[0]["timeout"].GetString(), "Second-4");
    EXPECT_EQ(active(), 1u);

    // The next renewal is answered with another SID: the subscription ends with result 1.
    pu_testing::write_file(dir_.file("renew-mismatch"), "");
    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.renewed) == 2; }, 12)) << peer_->output();
    std::lock_guard<std::mutex> g(seen_.lock);
    EXPECT_EQ(seen_.renewed[1].result, PUPNP_HTTP_CLIENT_RESULT_FAILED);
    // One question for each of the two renewals; the subscription that ended raises no third.
    EXPECT_EQ(seen_.due.size(), 2u);
    EXPECT_EQ(active(), 0u);
}

TEST_F(CpGenaNetns, UnrenewedSubscriptionsExpireAndInfiniteOnesAreNeverDue) {
    // The two files set the granted time for the two event paths: 2 seconds on /event and no end
    // on /event2.
    pu_testing::write_file(dir_.file("timeout"), "Second-2");
    pu_testing::write_file(dir_.file("timeout2"), "Second-infinite");
    start_peer();
    ASSERT_TRUE(subscribe(url("/event"), 2));
    // Waiting for the first answer before the second request fixes the order: /event becomes
    // peer-1 at position 0, /event2 lands at position 1.
    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.subscribed) == 1; }, 10));
    ASSERT_TRUE(subscribe(url("/event2"), -1));
    ASSERT_TRUE(wait_until([&] { return seen_.count(seen_.subscribed) == 2; }, 10));
    ASSERT_EQ(active(), 2u);
    {
        pupnp_cp::lock guard(&gena_->mutex);
        // An infinite subscription is stored with a time-out of -1 and an expiry of 0, so there is
        // no moment at which it could run out.
        const pupnp_gena_cp_sub_info *infinite = active_at(1);
        EXPECT_STREQ(infinite->event_url, url("/event2").c_str());
        EXPECT_EQ(infinite->timeout, -1);
        EXPECT_EQ(infinite->expiry, 0);
    }
    // Asked once, not renewed, dropped after its end; the infinite one stays.
    ASSERT_TRUE(wait_until([&] { return active() == 1; }, 15));
    pupnp_cp::lock guard(&gena_->mutex);
    // With the expired record removed, the infinite one has moved from position 1 to position 0.
    EXPECT_STREQ(active_at(0)->event_url, url("/event2").c_str());
    std::lock_guard<std::mutex> g(seen_.lock);
    // The one entry belongs to the short subscription: it was not asked about again after going
    // unrenewed, and the infinite one was not asked about at all.
    EXPECT_EQ(seen_.due, std::vector<std::string>{"uuid:peer-1"});
}

}  // namespace
