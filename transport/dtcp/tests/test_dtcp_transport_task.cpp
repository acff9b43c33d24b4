// The DTCP transport task manager: the stream-count limit, replacing the stream a client asks
// for again, making room for a live recording, the bounded wait for a cancelled transfer that
// never ends, and a stop that cancels everything and waits until every transfer has gone.
// Each transfer is a thread that holds its task until it is cancelled (through its flag and
// its poll set), as a streaming thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_log.h"
#include "transport/dtcp/dtcp_transport_task.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename F>
bool wait_for(F f, int msec) {
    auto end = clock_type::now() + std::chrono::milliseconds(msec);
    while (clock_type::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

pu_ip peer(const char *host) {
    pu_ip ip;
    pu_ip_init(&ip);
    pu_ip_set(&ip, host, 0);
    return ip;
}

// A registered transfer that ends (removes its task) once cancelled, unless told to stay.
class transfer {
public:
    transfer(dtcp_transport_task_manager *m, int type, int mode, const char *host, const char *uri,
             bool leaves = true)
        : manager_(m), leaves_(leaves) {
        pu_poll_create(&poll_);
        pu_ip ip = peer(host);
        dtcp_transport_task_init(&task_, type, mode, &poll_, &ip, uri, nullptr);
        dtcp_transport_task_set_cancel_flag(&task_, &cancelled_);
    }
    ~transfer() {
        finish();
        dtcp_transport_task_free(&task_);
        pu_poll_free(&poll_);
    }
    // Registers the task (may block) and, when it was taken, starts the thread that waits for
    // the cancellation.
    bool add() {
        if (dtcp_transport_task_manager_add(manager_, &task_) == nullptr) return false;
        thread_ = std::thread([this] {
            wait_for([this] { return stop_ || (cancelled() && leaves_); }, 30000);
            dtcp_transport_task_manager_remove(manager_, &task_);
        });
        return true;
    }
    bool cancelled() { return dtcp_transport_task_is_cancelled(&task_); }
    bool poll_cancelled() { return pu_poll_is_canceled(&poll_); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int id() const { return task_.id; }

private:
    dtcp_transport_task_manager *manager_;
    bool leaves_;
    pu_poll poll_;
    dtcp_transport_task task_;
    uint8_t cancelled_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DtcpTaskManager : public ::testing::Test {
protected:
    void SetUp() override {
        m = dtcp_transport_task_manager_create();
        ASSERT_NE(m, nullptr);
        dtcp_transport_task_manager_start(m);
    }
    void TearDown() override {
        transfers.clear();
        dtcp_transport_task_manager_stop(m);
        dtcp_transport_task_manager_free(m);
    }
    transfer *make(int type, int mode, const char *host, const char *uri, bool leaves = true) {
        transfers.push_back(std::make_unique<transfer>(m, type, mode, host, uri, leaves));
        return transfers.back().get();
    }
    dtcp_transport_task_manager *m = nullptr;
    std::vector<std::unique_ptr<transfer>> transfers;
};

TEST_F(DtcpTaskManager, TaskRecordCopiesItsStrings) {
    char uri[] = "/a.ts", dst[] = "/share/r.ts";
    pu_ip ip = peer("10.0.0.1");
    dtcp_transport_task task;
    ASSERT_TRUE(dtcp_transport_task_init(&task, dtcp_transport_task_type_upload, 1, nullptr, &ip,
                                         uri, dst));
    uri[1] = dst[1] = 'x';
    EXPECT_STREQ(task.uri, "/a.ts");
    EXPECT_STREQ(task.destination, "/share/r.ts");
    EXPECT_EQ(task.id, 0);
    EXPECT_FALSE(dtcp_transport_task_is_cancelled(&task));  // no flag
    dtcp_transport_task_free(&task);
    ASSERT_TRUE(dtcp_transport_task_init(&task, 0, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(task.uri, nullptr);
    dtcp_transport_task_free(&task);
}

TEST_F(DtcpTaskManager, NoLimitTakesAnyCountWithRisingIds) {
    int last = 0;
    for (int i = 0; i < 20; ++i) {
        transfer *t = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/same");
        ASSERT_TRUE(t->add());
        EXPECT_GT(t->id(), last);
        last = t->id();
    }
    EXPECT_FALSE(transfers[0]->cancelled());  // the same stream again replaces nothing
}

TEST_F(DtcpTaskManager, RefusesWhenNotStarted) {
    dtcp_transport_task_manager_stop(m);
    EXPECT_FALSE(make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a")->add());
    dtcp_transport_task_manager_start(m);
    EXPECT_TRUE(make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a")->add());
}

TEST_F(DtcpTaskManager, LimitRefusesANewPeerAndReplacesTheSameStream) {
    dtcp_transport_task_manager_set_max(m, 2);
    transfer *a = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a");
    transfer *b = make(dtcp_transport_task_type_stream, 0, "10.0.0.2", "/b");
    ASSERT_TRUE(a->add());
    ASSERT_TRUE(b->add());
    {
        pu_testing::log_capture log;
        struct {
            const char *host, *uri;
            int type;
        } refused[] = {
            {"10.0.0.3", "/a", dtcp_transport_task_type_stream},  // new peer
            {"10.0.0.1", "/b", dtcp_transport_task_type_stream},  // same peer, other URL
            {"10.0.0.1", "/a", dtcp_transport_task_type_move},    // a move never replaces
            {"10.0.0.1", nullptr, dtcp_transport_task_type_upload},
        };
        for (const auto &r : refused) {
            EXPECT_FALSE(make(r.type, 0, r.host, r.uri)->add()) << r.host << " " << r.type;
        }
        EXPECT_TRUE(log.contains("a new stream is refused: the maximum of streams is running"))
            << log.all();
    }
    EXPECT_FALSE(a->cancelled());
    EXPECT_FALSE(b->cancelled());

    // The same client asks again for what it receives: the old stream is cancelled and the
    // new one gets its place once the old one has gone.
    transfer *again = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a");
    std::atomic<bool> waited{false};
    std::thread watcher([&] {
        waited = wait_for([&] { return dtcp_transport_task_manager_is_waiting(m); }, 5000);
    });
    ASSERT_TRUE(again->add());
    watcher.join();
    EXPECT_TRUE(a->cancelled());
    EXPECT_TRUE(a->poll_cancelled());
    EXPECT_FALSE(b->cancelled());
    EXPECT_FALSE(dtcp_transport_task_manager_is_waiting(m));
    EXPECT_GT(again->id(), b->id());
}

TEST_F(DtcpTaskManager, LiveRecordingCancelsAStreamAndASecondIsRefused) {
    dtcp_transport_task_manager_set_max(m, 1);
    transfer *stream = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a");
    ASSERT_TRUE(stream->add());
    pu_testing::log_capture log;
    transfer *recording = make(dtcp_transport_task_type_upload, 1, "10.0.0.5", nullptr);
    ASSERT_TRUE(recording->add());
    EXPECT_TRUE(stream->cancelled());
    EXPECT_TRUE(
        log.contains("Task was cancelled for recording: id[" + std::to_string(stream->id()) + "]"))
        << log.all();
    EXPECT_FALSE(make(dtcp_transport_task_type_upload, 1, "10.0.0.6", nullptr)->add());
    EXPECT_TRUE(log.contains("a new stream is refused: the maximum of recordings is running"));
    EXPECT_FALSE(recording->cancelled());
}

TEST_F(DtcpTaskManager, ACancelledTaskThatNeverEndsDelaysTheAddByTheWaitOnly) {
    dtcp_transport_task_manager_set_max(m, 1);
    transfer *stuck = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a", /*leaves=*/false);
    ASSERT_TRUE(stuck->add());
    pu_testing::log_capture log;
    auto before = clock_type::now();
    ASSERT_TRUE(make(dtcp_transport_task_type_upload, 1, "10.0.0.5", nullptr)->add());
    EXPECT_GE(clock_type::now() - before, std::chrono::milliseconds(9900));
    EXPECT_TRUE(log.contains("check_stream_count: cancel wait timeout"));
    EXPECT_TRUE(stuck->cancelled());
    stuck->finish();
}

TEST_F(DtcpTaskManager, StopEndsAWaitingAdd) {
    dtcp_transport_task_manager_set_max(m, 1);
    transfer *stuck = make(dtcp_transport_task_type_stream, 0, "10.0.0.1", "/a", /*leaves=*/false);
    ASSERT_TRUE(stuck->add());
    std::atomic<int> result{-1};
    transfer *recording = make(dtcp_transport_task_type_upload, 1, "10.0.0.5", nullptr);
    std::thread adder([&] { result = recording->add() ? 1 : 0; });
    ASSERT_TRUE(wait_for([&] { return dtcp_transport_task_manager_is_waiting(m); }, 5000));
    std::thread stopper([&] { dtcp_transport_task_manager_stop(m); });
    ASSERT_TRUE(wait_for([&] { return result >= 0; }, 5000));
    EXPECT_EQ(result, 0);
    stuck->finish();  // lets the stop return
    adder.join();
    stopper.join();
}

TEST_F(DtcpTaskManager, StopCancelsEveryTaskAndWaitsForAll) {
    for (const char *uri : {"/a", "/b", "/c"}) {
        ASSERT_TRUE(make(dtcp_transport_task_type_stream, 0, "10.0.0.1", uri)->add());
    }
    dtcp_transport_task_manager_stop(m);
    for (auto &t : transfers) EXPECT_TRUE(t->cancelled());
    // Every transfer has removed its task: a restarted manager takes the full count again.
    dtcp_transport_task_manager_set_max(m, 3);
    dtcp_transport_task_manager_start(m);
    for (const char *uri : {"/d", "/e", "/f"}) {
        EXPECT_TRUE(make(dtcp_transport_task_type_stream, 0, "10.0.0.2", uri)->add());
    }
}

}  // namespace
