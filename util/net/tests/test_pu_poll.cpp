// Poll sets: cancellation, time-outs and deadlines, and the status bits of ready sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/net/pu_poll.h"
#include "util/pu_time.h"

namespace {

// Drives poll sets with pipes and loopback TCP sockets and checks what each wait returns and how a
// failed one is explained: cancelled, timed out, or neither. The fixture gives each test a new set
// with cancellation switched on and frees it afterwards. A cancel stays pending in the set until a
// wait, check or reset takes it out, so the order of these calls decides what the queries report.
// The last test builds its own set without cancellation.
class PuPoll : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pu_poll_create(&poll_)); }
    void TearDown() override { EXPECT_TRUE(pu_poll_free(&poll_)); }
    pu_poll poll_;
};

// A pipe whose ends close with the fixture.
struct Pipe {
    // The value -1 marks an end as closed or never opened, and the destructor skips it.
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void close_writer() {
        close(w);
        // Forgetting the number keeps the destructor from closing it twice; by then it could
        // belong to another descriptor.
        w = -1;
    }
};

TEST_F(PuPoll, CancelBeforeTheWaitEndsItAtOnce) {
    Pipe p;
    EXPECT_FALSE(pu_poll_is_canceled(&poll_));
    ASSERT_TRUE(pu_poll_cancel(&poll_));
    EXPECT_TRUE(pu_poll_is_canceled(&poll_));
    auto start = std::chrono::steady_clock::now();
    // Nothing is written to the pipe, so only the pending cancel can end this wait before its 10
    // seconds; the 5 second bound below tells the two apart.
    EXPECT_FALSE(pu_poll_wait_read(&poll_, p.r, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(pu_poll_is_timed_out(&poll_));
    EXPECT_FALSE(pu_poll_is_canceled(&poll_)) << "the wait consumed the cancellation";
}

TEST_F(PuPoll, OneCheckConsumesEveryPendingCancel) {
    ASSERT_TRUE(pu_poll_cancel(&poll_));
    ASSERT_TRUE(pu_poll_cancel(&poll_));
    // The 7 is a marker: the check must overwrite it with 0, because a cancel wakes the call but
    // does not count as a ready socket.
    uint32_t ready = 7;
    ASSERT_TRUE(pu_poll_check(&poll_, 0, &ready));
    EXPECT_EQ(ready, 0u);
    EXPECT_FALSE(pu_poll_is_timed_out(&poll_));
    EXPECT_FALSE(pu_poll_is_canceled(&poll_));
    // With both cancels gone, a second check finds nothing and times out at once. Had one been
    // left over, this would not be a time-out.
    ASSERT_TRUE(pu_poll_check(&poll_, 0, &ready));
    EXPECT_TRUE(pu_poll_is_timed_out(&poll_));
}

TEST_F(PuPoll, CancelFromAnotherThread) {
    Pipe p;
    std::thread canceller([this] {
        // The pause lets the wait begin first. If the thread is late or early the result is the
        // same, since a pending cancel also ends a wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pu_poll_cancel(&poll_);
    });
    EXPECT_FALSE(pu_poll_wait_read(&poll_, p.r, 20000));
    EXPECT_FALSE(pu_poll_is_timed_out(&poll_));
    // The thread uses poll_, so it must have ended before TearDown frees the set.
    canceller.join();
}

TEST_F(PuPoll, ManyCancelsNeverBlockTheCaller) {
    // More wake bytes than a pipe holds: the surplus is refused, the caller goes on.
    int refused = 0;
    // The loop stops at the first refusal, so the count can only reach 1. A cancel that blocked on
    // the full pipe would hang the test here.
    for (int i = 0; i < 200000 && refused == 0; ++i)
        if (!pu_poll_cancel(&poll_)) ++refused;
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(pu_poll_is_canceled(&poll_));
    ASSERT_TRUE(pu_poll_reset(&poll_));
    EXPECT_TRUE(pu_poll_is_canceled(&poll_)) << "a reset drops at most 128 bytes";
    uint32_t ready;
    // A backlog this large may need many checks. The bound of 10000 turns a set that never drains
    // into a failed expectation instead of an endless loop.
    for (int i = 0; i < 10000 && pu_poll_is_canceled(&poll_); ++i)
        ASSERT_TRUE(pu_poll_check(&poll_, 0, &ready));
    EXPECT_FALSE(pu_poll_is_canceled(&poll_));
}

TEST_F(PuPoll, ResetDropsPendingCancellations) {
    Pipe p;
    ASSERT_TRUE(pu_poll_set(&poll_, p.r, PU_POLL_READ));
    ASSERT_TRUE(pu_poll_cancel(&poll_));
    ASSERT_TRUE(pu_poll_reset(&poll_));
    EXPECT_FALSE(pu_poll_is_canceled(&poll_));
    // The set's own cancellation pipe takes one entry, so a count of 1 means that p.r was dropped.
    EXPECT_EQ(pu_array_count(&poll_.entries), 1u) << "only the pipe is left";
    uint32_t status;
    EXPECT_FALSE(pu_poll_get_status(&poll_, p.r, &status));
}

TEST_F(PuPoll, TimeOutsAndDeadlines) {
    Pipe p;
    EXPECT_FALSE(pu_poll_wait_read(&poll_, p.r, 20));
    EXPECT_TRUE(pu_poll_is_timed_out(&poll_));

    uint64_t now;
    pu_time_monotonic_msec(&now);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pu_poll_wait_read_abs(&poll_, p.r, now - 1));
    EXPECT_FALSE(pu_poll_is_timed_out(&poll_)) << "a passed deadline is no time-out";
    // The empty pipe could take a write, yet the call fails: a deadline equal to the current time
    // has already passed, and readiness does not rescue it.
    EXPECT_FALSE(pu_poll_wait_write_abs(&poll_, p.w, now));
    EXPECT_FALSE(pu_poll_is_timed_out(&poll_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    pu_time_monotonic_msec(&now);
    EXPECT_FALSE(pu_poll_wait_read_abs(&poll_, p.r, now + 30));
    EXPECT_TRUE(pu_poll_is_timed_out(&poll_));

    // Ready sockets succeed; the socket is taken out of the set afterwards.
    ASSERT_EQ(write(p.w, "x", 1), 1);
    pu_time_monotonic_msec(&now);
    EXPECT_TRUE(pu_poll_wait_read_abs(&poll_, p.r, now + 5000));
    // The byte is never read, so the pipe stays readable and even a wait without limit returns.
    EXPECT_TRUE(pu_poll_wait_read_abs(&poll_, p.r, 0)) << "0 waits without limit";
    EXPECT_TRUE(pu_poll_wait_write(&poll_, p.w, -1));
    // The find function returns the element count when the socket is absent.
    EXPECT_EQ(pu_pollinfo_array_find(&poll_.entries, p.r), pu_array_count(&poll_.entries));
    EXPECT_FALSE(pu_poll_wait_write(&poll_, p.r, 0)) << "a read end never becomes writable";
}

TEST_F(PuPoll, InputWinsOverHangUp) {
    Pipe p;
    ASSERT_EQ(write(p.w, "ab", 2), 2);
    p.close_writer();
    ASSERT_TRUE(pu_poll_set(&poll_, p.r, PU_POLL_READ));
    uint32_t ready = 0;
    ASSERT_TRUE(pu_poll_check(&poll_, 1000, &ready));
    EXPECT_EQ(ready, 1u);
    uint32_t status = 0;
    ASSERT_TRUE(pu_poll_get_status(&poll_, p.r, &status));
    EXPECT_EQ(status, uint32_t(PU_POLL_STATUS_READABLE)) << "hang-up hidden while input waits";
    EXPECT_TRUE(pu_poll_wait_read(&poll_, p.r, 1000));

    char buf[2];
    ASSERT_EQ(read(p.r, buf, 2), 2);
    // The successful wait above took p.r out of the set, so it has to be added again.
    ASSERT_TRUE(pu_poll_set(&poll_, p.r, PU_POLL_READ));
    ASSERT_TRUE(pu_poll_check(&poll_, 1000, &ready));
    ASSERT_TRUE(pu_poll_get_status(&poll_, p.r, &status));
    EXPECT_EQ(status, uint32_t(PU_POLL_STATUS_ERROR)) << "hang-up alone is an error";
    EXPECT_FALSE(pu_poll_wait_read(&poll_, p.r, 1000));
}

TEST_F(PuPoll, PeerClosedAndWatchFlags) {
    pu_ip ip;
    pu_ip_init(&ip);
    ASSERT_TRUE(pu_ip_set(&ip, "127.0.0.1", 0));
    pu_socket listener, client, server;
    ASSERT_TRUE(pu_socket_tcp(&listener, &ip));
    ASSERT_TRUE(pu_socket_bind(listener, &ip));
    ASSERT_TRUE(pu_socket_listen(listener, 1));
    pu_ip bound, peer;
    ASSERT_TRUE(pu_socket_local(listener, &bound));
    ASSERT_TRUE(pu_socket_tcp(&client, &bound));
    // The result is ignored because a non-blocking connect may still be in progress; the wait for
    // writability below shows its completion.
    pu_socket_connect(client, &bound);
    ASSERT_TRUE(pu_poll_wait_read(&poll_, listener, 5000));
    ASSERT_TRUE(pu_socket_accept(listener, &server, &peer));
    ASSERT_TRUE(pu_poll_wait_write(&poll_, client, 5000));

    // Watching nothing: the socket stays in the set and reports nothing.
    ASSERT_TRUE(pu_poll_set(&poll_, server, PU_POLL_READ | PU_POLL_WRITE));
    ASSERT_TRUE(pu_poll_set(&poll_, server, 0));
    // Setting a socket again replaces its flags instead of adding an entry: one entry for the
    // cancellation pipe, one for the server.
    EXPECT_EQ(pu_array_count(&poll_.entries), 2u);
    uint32_t ready = 9;
    ASSERT_TRUE(pu_poll_check(&poll_, 0, &ready));
    EXPECT_EQ(ready, 0u);

    // Only the client's sending side closes, so the server can still write and all three status
    // bits appear together. They count as one ready socket.
    ASSERT_TRUE(pu_socket_shutdown(client, SHUT_WR));
    ASSERT_TRUE(pu_poll_set(&poll_, server, PU_POLL_READ | PU_POLL_WRITE));
    ASSERT_TRUE(pu_poll_check(&poll_, 5000, &ready));
    ASSERT_EQ(ready, 1u);
    uint32_t status = 0;
    ASSERT_TRUE(pu_poll_get_status(&poll_, server, &status));
    EXPECT_EQ(status, uint32_t(PU_POLL_STATUS_READABLE | PU_POLL_STATUS_WRITABLE |
                               PU_POLL_STATUS_PEER_CLOSED));
    EXPECT_TRUE(pu_poll_remove(&poll_, server));
    EXPECT_TRUE(pu_poll_remove(&poll_, server)) << "absent sockets are no error";
    EXPECT_FALSE(pu_poll_get_status(&poll_, server, &status));
    pu_socket_close(client);
    pu_socket_close(server);
    pu_socket_close(listener);
}

}  // namespace

namespace {

// A set made without cancellation holds no pipe: waits work as before, a cancel fails.
TEST(PuPollUncancelable, WaitsWorkAndCancelFails) {
    pu_poll poll;
    ASSERT_TRUE(pu_poll_create2(&poll, false));
    EXPECT_LT(poll.pipe_read, 0);
    EXPECT_FALSE(pu_poll_cancel(&poll));
    EXPECT_FALSE(pu_poll_is_canceled(&poll));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(pu_poll_wait_read(&poll, fds[0], 0));
    EXPECT_TRUE(pu_poll_is_timed_out(&poll));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(pu_poll_wait_read(&poll, fds[0], 1000));
    EXPECT_TRUE(pu_poll_reset(&poll));
    // The byte is still unread, so this second success shows that the set remains usable after a
    // reset.
    EXPECT_TRUE(pu_poll_wait_read(&poll, fds[0], 1000));
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(pu_poll_free(&poll));
}

}  // namespace
