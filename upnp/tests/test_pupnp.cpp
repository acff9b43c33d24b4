// The stack object: the IP version from the environment, start and stop with its parts in
// order, a failed start, the task thread and its two queues, and the interface monitor.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_netns.h"
#include "upnp/pupnp.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/net/pu_socket.h"
#include "util/pu_time.h"

// The HTTP part as these tests stand it in: one listening socket on the loopback address,
// served by the task thread.
struct pupnp_http {
    uint16_t port;  // as configured; 0: the system chooses
    // The port the listening socket really has. http_start reads it back after binding, so with
    // port 0 this is the only place the chosen number can be found.
    uint16_t bound_port;
    // PU_SOCKET_INVALID from http_init on, after a failed start, and again once listener_task has
    // been told of its removal.
    pu_socket socket;
    // Stored by http_start when it registers listener_task, and handed back by http_stop to remove
    // it.
    int32_t task_id;
};

namespace {

using clock_type = std::chrono::steady_clock;

// Guards g_calls, the plain fields of a probe, and the waits on g_cond.
std::mutex g_mutex;
std::condition_variable g_cond;
// The log of part calls in the order they happened. Both the test's thread and the task thread
// append to it, so it is touched only under g_mutex.
std::vector<std::string> g_calls;
std::atomic<int> g_accepted{0};

void record(const std::string &call) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_calls.push_back(call);
    g_cond.notify_all();
}

// Returns a copy, so a test can compare the log without holding g_mutex while other calls are
// still being recorded.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_calls;
}

// Waits (bounded) until pred holds; pred runs under g_mutex.
template <typename Pred>
bool wait_for(Pred pred, int msec) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The result is the predicate's value at the end, so false means it still did not hold when
    // the time ran out. The predicate must not call record() or calls(), which would lock g_mutex
    // again.
    return g_cond.wait_for(lock, std::chrono::milliseconds(msec), pred);
}

// Runs for two reasons: the socket is readable, meaning a client is waiting, or the task is being
// removed. The removal call owns the closing of the socket.
pu_bool listener_task(pu_net_task *task) {
    pupnp_http *http = static_cast<pupnp_http *>(task->argument);
    if (task->kind == PU_NET_TASK_REMOVE) {
        // Closing here, and not in http_stop, keeps the descriptor open until the task manager
        // reports that it has let go of it.
        pu_socket_close(http->socket);
        http->socket = PU_SOCKET_INVALID;
        record("http.closed");
        return true;
    }
    pu_socket peer;
    pu_ip from;
    if (pu_socket_accept(task->socket, &peer, &from)) {
        pu_socket_close(peer);
        // Counted before record() takes the lock and notifies, so a waiter woken by that
        // notification already sees the new count.
        ++g_accepted;
        record("http.accepted");
    }
    return true;
}

pu_bool http_init(pupnp_impl *state, uint16_t port) {
    record("http.init");
    // Owned by the stack state until http_free deletes it. It outlives a stop, which is why a test
    // can still look at the socket field afterwards.
    state->http = new pupnp_http{port, 0, PU_SOCKET_INVALID, 0};
    return true;
}
void http_free(pupnp_impl *state) {
    record("http.free");
    delete state->http;
    state->http = nullptr;
}
// Opens the socket, learns its port, then registers it with the task manager. The call is logged
// first, so a start that fails to bind still leaves "http.start" in the log.
pu_bool http_start(pupnp_impl *state) {
    record("http.start");
    pupnp_http *http = state->http;
    pu_ip ip;
    pu_ip_set(&ip, "127.0.0.1", http->port);
    // Address reuse, as the stack's own server binds: only a listener holding the port fails.
    if (!pu_socket_tcp(&http->socket, &ip) || !pu_socket_bind_reuse(http->socket, &ip) ||
        !pu_socket_listen(http->socket, 4)) {
        pu_socket_close(http->socket);
        // A failed start leaves no socket behind, and the same object can be started again later.
        http->socket = PU_SOCKET_INVALID;
        return false;
    }
    // With a configured port of 0 the system picks one while binding, so the number has to be
    // asked of the socket.
    pu_ip bound;
    pu_socket_local(http->socket, &bound);
    pu_ip_get(&bound, nullptr, nullptr, &http->bound_port);
    // The object itself is the task's argument, which is how listener_task finds the socket to
    // close, so it must live until the removal has been reported.
    return pupnp_nettaskmgr_register_net_task(pupnp_taskmgr_get_nettaskmgr(&state->taskmgr),
                                              PU_NET_TASK_READ, 0, http->socket, listener_task,
                                              http, true, &http->task_id);
}
// Only asks for the removal; listener_task then closes the socket. The log therefore shows
// "http.stop" before "http.closed".
void http_stop(pupnp_impl *state) {
    record("http.stop");
    pupnp_nettaskmgr_remove_net_task(pupnp_taskmgr_get_nettaskmgr(&state->taskmgr),
                                     state->http->task_id);
}
pu_bool http_get_port(pupnp_impl *state, uint16_t *port) {
    *port = state->http->bound_port;
    return true;
}

// The SSDP functions do no network work. They only log their calls, so a test can check when the
// stack makes them and in which order.
pu_bool ssdp_init(pupnp_impl *, uint16_t) {
    record("ssdp.init");
    return true;
}
void ssdp_free(pupnp_impl *) {
    record("ssdp.free");
}
pu_bool ssdp_start(pupnp_impl *) {
    record("ssdp.start");
    return true;
}
void ssdp_stop(pupnp_impl *) {
    record("ssdp.stop");
}
// Logged like the rest, so that a call made without a device description would show up as an extra
// entry in StartStopRestart.
pu_bool ssdp_dvc_start(pupnp_impl *) {
    record("ssdp.dvc_start");
    return true;
}
void ssdp_dvc_stop(pupnp_impl *) {
    record("ssdp.dvc_stop");
}

// The entries are positional; a null one is an operation these tests do not supply.
const pupnp_http_part_ops kHttp = {http_init, http_free,     http_start, http_stop,
                                   nullptr,   http_get_port, nullptr,    nullptr};
const pupnp_ssdp_part_ops kSsdp = {ssdp_init,     ssdp_free, ssdp_start, ssdp_stop, ssdp_dvc_start,
                                   ssdp_dvc_stop, nullptr,   nullptr,    nullptr};

// Gives the IP version flags a new stack takes from the environment value, with null meaning that
// the variable is unset. If the init fails the result is 0, which pupnp_set_ip_version refuses as
// a set of flags.
uint32_t ip_version_with_env(const char *value) {
    if (value == nullptr) {
        unsetenv(PUPNP_IP_VERSION_ENV);
    } else {
        // Must come before pupnp_init below, which is where the variable takes effect.
        setenv(PUPNP_IP_VERSION_ENV, value, 1);
    }
    pupnp h;
    uint32_t flags = 0;
    if (pupnp_init(&h, 0, 0)) {
        pupnp_get_ip_version(&h, &flags);
        pupnp_free(&h);
    }
    // Removed again so that later tests in this process start from the default.
    unsetenv(PUPNP_IP_VERSION_ENV);
    return flags;
}

TEST(Pupnp, IpVersionFromTheEnvironment) {
    struct env_case {
        const char *value;
        uint32_t flags;
    };
    // A 4 or a 6 counts wherever it stands in the text and in either order: "64" gives both flags
    // and "ipv6" gives V6. Text with neither digit falls back to V4, as do an empty and an unset
    // variable.
    static const env_case kCases[] = {
        {nullptr, PUPNP_IP_VERSION_V4},
        {"", PUPNP_IP_VERSION_V4},
        {"4", PUPNP_IP_VERSION_V4},
        {"6", PUPNP_IP_VERSION_V6},
        {"46", PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6},
        {"64", PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6},
        {"ipv6", PUPNP_IP_VERSION_V6},
        {"x", PUPNP_IP_VERSION_V4},
    };
    for (const env_case &c : kCases) {
        EXPECT_EQ(ip_version_with_env(c.value), c.flags) << (c.value ? c.value : "(unset)");
    }
}

// Gives each test a stack object built on the logging parts above, with an empty log. A test calls
// init() itself, since some need a port or other preparation first.
class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            g_calls.clear();
        }
        g_accepted = 0;
        // The parts have to be in place before pupnp_init, which calls their init functions.
        pupnp_parts_set_http(&kHttp);
        pupnp_parts_set_ssdp(&kSsdp);
    }
    void TearDown() override {
        // The stack goes first, because freeing it still calls the free functions of both parts.
        if (inited) pupnp_free(&handle);
        pupnp_parts_set_http(nullptr);
        pupnp_parts_set_ssdp(nullptr);
    }
    void init(uint16_t port = 0) {
        // A failed assertion returns from this helper only; inited then stays false and TearDown
        // leaves the handle alone.
        ASSERT_TRUE(pupnp_init(&handle, 0, port));
        inited = true;
        std::lock_guard<std::mutex> guard(g_mutex);
        // Drops the entries made by pupnp_init, so that a test's expected log begins with its own
        // first call.
        g_calls.clear();
    }
    pupnp_impl *state() { return pupnp_get_impl(&handle); }
    pupnp_schedtaskmgr *sched() {
        return pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(&handle));
    }
    // Adds the tasks the scheduler has taken over to those still waiting to be taken. It reads
    // both arrays without a lock, so use it only when the task thread is not running.
    uint32_t scheduled_count() {
        pu_scheduler *s = &sched()->scheduler;
        return pu_array_count(&s->tasks) + pu_array_count(&s->pending);
    }

    pupnp handle = {nullptr};
    bool inited = false;
};

TEST_F(Stack, InitAndFreeOrder) {
    init();
    EXPECT_NE(state()->http, nullptr);
    EXPECT_EQ(state()->max_body_size, PUPNP_DEFAULT_MAX_BODY_SIZE);
    EXPECT_EQ(state()->handle, &handle);
    pupnp_free(&handle);
    // The test has freed the handle itself; without this TearDown would free it a second time.
    inited = false;
    EXPECT_EQ(handle.impl, nullptr);
    EXPECT_EQ(calls(), (std::vector<std::string>{"ssdp.free", "http.free"}));
}

TEST_F(Stack, StartStopRestart) {
    init();
    EXPECT_FALSE(pupnp_is_running(&handle));
    // The second round shows that a stopped stack starts again with the same sequence of calls.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(pupnp_start(&handle));
        EXPECT_TRUE(pupnp_is_running(&handle));
        // A second start changes nothing.
        ASSERT_TRUE(pupnp_start(&handle));
        uint16_t port = 0;
        ASSERT_TRUE(pupnp_get_http_port(&handle, &port));
        EXPECT_NE(port, 0);
        // The listening socket is served by the task thread.
        pu_ip to;
        pu_ip_set(&to, "127.0.0.1", port);
        pu_socket client;
        ASSERT_TRUE(pu_socket_tcp(&client, &to));
        pu_socket_connect(client, &to);
        // The accept happens on the task thread, so the test has to wait for it. Nothing in this
        // test calls the loop itself.
        EXPECT_TRUE(wait_for([] { return g_accepted.load() > 0; }, 3000));
        pu_socket_close(client);
        g_accepted = 0;

        ASSERT_TRUE(pupnp_stop(&handle));
        EXPECT_FALSE(pupnp_is_running(&handle));
        EXPECT_EQ(state()->http->socket, PU_SOCKET_INVALID);  // told its removal, closed
        std::vector<std::string> c = calls();
        // No description: the device side of SSDP stays out.
        std::vector<std::string> expected = {"http.start", "ssdp.start", "http.accepted",
                                             "ssdp.stop",  "http.stop",  "http.closed"};
        // The whole log is compared, so the repeated pupnp_start would fail here if it had started
        // a part twice.
        EXPECT_EQ(c, expected) << "round " << round;
        std::lock_guard<std::mutex> guard(g_mutex);
        g_calls.clear();
    }
    EXPECT_TRUE(pupnp_stop(&handle));  // stopping a stopped stack is harmless
    EXPECT_TRUE(calls().empty());
}

TEST_F(Stack, FailedStartLeavesTheStackStopped) {
    // Take a port.
    pu_ip any;
    pu_ip_set(&any, "127.0.0.1", 0);
    pu_socket blocker;
    ASSERT_TRUE(pu_socket_tcp(&blocker, &any));
    ASSERT_TRUE(pu_socket_bind(blocker, &any));
    // Bound is not enough: http_start binds with address reuse, and it is a listener on the port
    // that makes it fail.
    ASSERT_TRUE(pu_socket_listen(blocker, 1));
    pu_ip bound;
    pu_socket_local(blocker, &bound);
    uint16_t port = 0;
    pu_ip_get(&bound, nullptr, nullptr, &port);

    init(port);
    // Gives the start something to undo: the monitor's scheduled task, which must be gone after
    // the failure.
    ASSERT_TRUE(pupnp_enable_netif_monitor(&handle, true));
    EXPECT_FALSE(pupnp_start(&handle));
    EXPECT_FALSE(pupnp_is_running(&handle));
    // SSDP was never started; the interface monitor's task is gone.
    EXPECT_EQ(calls(), (std::vector<std::string>{"http.start"}));
    EXPECT_EQ(scheduled_count(), 0u);
    // A pid of -1 shows that no task thread was left running.
    EXPECT_EQ(pupnp_taskmgr_get_thread(pupnp_get_taskmgr(&handle))->pid, -1);

    // Once the port is free the same stack starts.
    pu_socket_close(blocker);
    ASSERT_TRUE(pupnp_start(&handle));
    EXPECT_TRUE(pupnp_is_running(&handle));
    EXPECT_TRUE(pupnp_stop(&handle));
}

TEST_F(Stack, IpVersionOnlyWhileStopped) {
    init();
    // Neither value is accepted; 0 would leave the stack without any IP version.
    EXPECT_FALSE(pupnp_set_ip_version(&handle, 0x100));
    EXPECT_FALSE(pupnp_set_ip_version(&handle, 0));
    ASSERT_TRUE(pupnp_set_ip_version(&handle, PUPNP_IP_VERSION_V6));
    uint32_t flags = 0;
    ASSERT_TRUE(pupnp_get_ip_version(&handle, &flags));
    EXPECT_EQ(flags, PUPNP_IP_VERSION_V6);
    ASSERT_TRUE(pupnp_start(&handle));
    // Refused while running, and the flags read back below are still those set before the start.
    EXPECT_FALSE(pupnp_set_ip_version(&handle, PUPNP_IP_VERSION_V4));
    pupnp_get_ip_version(&handle, &flags);
    EXPECT_EQ(flags, PUPNP_IP_VERSION_V6);
    pupnp_stop(&handle);
}

// A scheduled task that records where and when it ran.
struct probe {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    // This and ran_at are plain fields, written under g_mutex before runs goes up. Read them only
    // after waiting for runs.
    pthread_t thread{};
    clock_type::time_point ran_at;
    int32_t end_with = 0;  // 0: leave the next due time as it came
};

void probe_task(int64_t now, int64_t *next, void *argument) {
    probe *p = static_cast<probe *>(argument);
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        p->thread = pthread_self();
        p->ran_at = clock_type::now();
        ++p->runs;
    }
    // Only whether end_with is zero matters; its value is never used as a time.
    if (p->end_with != 0) *next = now;
    g_cond.notify_all();
}

// Counts how often the scheduler gives the argument back, which the tests expect to be exactly
// once for each task.
void probe_release(void *argument) {
    ++static_cast<probe *>(argument)->releases;
    g_cond.notify_all();
}

// Builds a task record due at the given monotonic second. The record holds a pointer to the probe,
// so the probe must stay alive until the task has been released.
pu_scheduled_task probe_record(probe *p, int64_t due) {
    pu_scheduled_task task;
    pu_scheduled_task_init(&task, probe_task, p, probe_release);
    pu_scheduled_task_set_time(&task, due);
    return task;
}

TEST_F(Stack, TaskHandedOverFromAnotherThread) {
    init();
    ASSERT_TRUE(pupnp_start(&handle));
    // Let the task thread settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    probe p;
    clock_type::time_point handed;
    std::thread other([&] {
        pu_scheduled_task task = probe_record(&p, pu_time_monotonic_sec(nullptr));
        // Taken before the registration, so the measured delay includes the handing over.
        handed = clock_type::now();
        uint32_t id = 0;
        EXPECT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(sched(), &task, &id));
        EXPECT_NE(id, 0u);
    });
    // After the join, handed can be read here without a lock.
    other.join();
    ASSERT_TRUE(wait_for([&] { return p.runs > 0; }, 5000));
    // It ran once, on the task thread, within the next turn of about a second.
    EXPECT_TRUE(pthread_equal(p.thread, pupnp_taskmgr_get_thread(pupnp_get_taskmgr(&handle))->id));
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(p.ran_at - handed);
    // One turn of about 1000 ms plus some 800 ms of slack for a busy machine.
    EXPECT_LT(delay.count(), 1800);
    // Its callback left the due time unchanged: the task ended and was released once.
    ASSERT_TRUE(wait_for([&] { return p.releases > 0; }, 3000));
    // Leaves time for a wrong second run or second release to show before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.releases, 1);
    pupnp_stop(&handle);
}

TEST_F(Stack, ModifiedToDueZeroRunsAtOnce) {
    init();
    ASSERT_TRUE(pupnp_start(&handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    probe p;
    p.end_with = 1;
    // Due in an hour, so within this test it can run only because its time is changed.
    pu_scheduled_task task = probe_record(&p, pu_time_monotonic_sec(nullptr) + 3600);
    uint32_t id = 0;
    ASSERT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(sched(), &task, &id));
    // Let a turn take it over, then make it due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The 1200 ms pause is longer than a turn of about a second, so the task has left the pending
    // queue by now and the change must reach it among the scheduler's own tasks.
    EXPECT_EQ(p.runs, 0);
    clock_type::time_point modified = clock_type::now();
    ASSERT_TRUE(pupnp_schedtaskmgr_modify_scheduled_task(sched(), id, 0));
    ASSERT_TRUE(wait_for([&] { return p.runs > 0; }, 5000));
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(p.ran_at - modified);
    // Well under a turn of about a second: a loop that merely finished its current wait could take
    // longer, so the change has to wake it.
    EXPECT_LT(delay.count(), 500);
    pupnp_stop(&handle);
}

TEST_F(Stack, StopReleasesEveryTask) {
    init();
    ASSERT_TRUE(pupnp_start(&handle));
    probe p;
    pu_scheduled_task task = probe_record(&p, pu_time_monotonic_sec(nullptr) + 3600);
    // The id is not needed here, and a null pointer for it is accepted.
    ASSERT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(sched(), &task, nullptr));
    pupnp_stop(&handle);
    EXPECT_EQ(p.runs, 0);
    // A task that never ran is still released, once, by the stop.
    EXPECT_EQ(p.releases, 1);
    EXPECT_EQ(scheduled_count(), 0u);
}

TEST_F(Stack, WithoutThreadTheCallerDrivesTheLoop) {
    init();
    ASSERT_TRUE(pupnp_start_nothread(&handle));
    probe p;
    pu_scheduled_task task = probe_record(&p, pu_time_monotonic_sec(nullptr));
    ASSERT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(sched(), &task, nullptr));
    // Registering only queues the task; nothing runs it until the caller turns the loop.
    EXPECT_EQ(p.runs, 0);
    // One call is enough both to take over the pending task and to run it.
    ASSERT_TRUE(pupnp_taskmgr_process(pupnp_get_taskmgr(&handle), 0));
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(pthread_equal(p.thread, pthread_self()));
    pupnp_stop(&handle);
    EXPECT_EQ(p.releases, 1);
}

// The interface monitor over a list filter that the test switches: with hide set, every
// record disappears, as if every cable had been pulled (loopback included, so that a machine
// with nothing but loopback sees the change too).
std::atomic<bool> g_hide{false};

// Called for each interface record; the skip flag decides whether it is left out, while the return
// value stays true.
pu_bool hiding_filter(const pu_netif *, pu_bool *skip, void *) {
    *skip = g_hide.load();
    return true;
}

std::atomic<int> g_changes{0};

// Runs on the stack's task thread while a test waits, hence the atomic counter.
void count_change(void *) {
    ++g_changes;
    g_cond.notify_all();
}

TEST_F(Stack, MonitorNoticesAChangeAndCanBeForced) {
    init();
    // Both globals outlive a test, so they are set again before the stack can use them.
    g_hide = false;
    g_changes = 0;
    ASSERT_TRUE(pupnp_set_netif_list_filter(&handle, hiding_filter, nullptr));
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, nullptr));
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, nullptr));  // no copy
    ASSERT_TRUE(pupnp_enable_netif_monitor(&handle, true));
    ASSERT_TRUE(pupnp_start(&handle));
    pu_netif_array before;
    pu_netif_array_init(&before);
    ASSERT_TRUE(pupnp_get_netif_array(&handle, &before));
    // The number of interfaces before hiding, needed below to be sure that there is something to
    // hide.
    uint32_t visible = pu_array_count(&before);
    pu_array_free(&before);
    // Let the first periodic check pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_changes, 0);

    // With an empty list to begin with, hiding would change nothing and the wait below could only
    // time out.
    ASSERT_GT(visible, 0u);
    g_hide = true;
    clock_type::time_point pulled = clock_type::now();
    ASSERT_TRUE(wait_for([] { return g_changes > 0; }, 4000));
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - pulled);
    // The time runs from the switch of the filter to the test waking up, so it covers the wait for
    // the next periodic check.
    EXPECT_LT(delay.count(), 3000);
    pu_netif_array after;
    pu_netif_array_init(&after);
    ASSERT_TRUE(pupnp_get_netif_array(&handle, &after));
    EXPECT_EQ(pu_array_count(&after), 0u);
    pu_array_free(&after);
    // Exactly one call for one change, even across later checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(g_changes, 1);

    // Forced: the next check calls the handlers without a change.
    int seen = g_changes;
    ASSERT_TRUE(pupnp_change_netif_monitor_state_force(&handle));
    ASSERT_TRUE(wait_for([&] { return g_changes > seen; }, 4000));
    EXPECT_EQ(g_changes, seen + 1);

    // Disabled while running: no more checks.
    ASSERT_TRUE(pupnp_enable_netif_monitor(&handle, false));
    // Read again after disabling, so that only calls made from here on count against the check
    // below.
    seen = g_changes;
    pupnp_change_netif_monitor_state_force(&handle);  // refused silently while disabled
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(g_changes, seen);
    ASSERT_TRUE(pupnp_remove_netif_change_handler(&handle, count_change));
    pupnp_stop(&handle);
    pupnp_remove_netif_list_filter(&handle);
}

TEST_F(Stack, HandlerPairs) {
    init();
    pupnp_netif_monitor *m = &state()->netif_monitor;
    // Only the addresses matter: they are two different arguments for the same callback.
    int a = 0, b = 0;
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, &a));
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, &b));
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, &a));
    // The array is flat, with a callback followed by its argument. Three calls with two different
    // pairs give 2 x 2 = 4 entries, since the repeated pair with &a is not added.
    EXPECT_EQ(pu_array_count(&m->handlers), 4u);
    ASSERT_TRUE(pupnp_remove_netif_change_handler2(&handle, count_change, &b));
    // Removing the pair with &b takes two entries, 4 - 2 = 2. Position 1 is then the argument of
    // the remaining pair, &a.
    EXPECT_EQ(pu_array_count(&m->handlers), 2u);
    EXPECT_EQ(pu_ptr_array_get_pos(&m->handlers, 1), &a);
    ASSERT_TRUE(pupnp_remove_netif_change_handler2(&handle, count_change, &b));  // absent
    ASSERT_TRUE(pupnp_set_netif_change_handler(&handle, count_change, &b));
    // Without an argument every pair of this callback goes, both &a and &b.
    ASSERT_TRUE(pupnp_remove_netif_change_handler(&handle, count_change));
    EXPECT_EQ(pu_array_count(&m->handlers), 0u);
}

// A real link going down, inside a network namespace of the test's own.
TEST(PupnpNetns, LinkDownIsNoticedWithinTwoSeconds) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::string skip_reason;
    // The body runs on a thread inside the first namespace. A skip in there would only leave the
    // lambda, so the reason is carried out in skip_reason and the test is skipped at the end.
    net.a.in_thread([&] {
        pu_netif_array list;
        pu_netif_array_init(&list);
        // Looks for the namespace's own address first; a position equal to the count means it was
        // not found.
        bool listed = pu_netif_get_list3(nullptr, nullptr, &list) &&
                      pu_netif_array_find_ip(&list, net.link.ip4_a.c_str()) < pu_array_count(&list);
        pu_array_free(&list);
        if (!listed) {
            // The interface queries of this process were first made in another namespace.
            skip_reason = "this process cannot list the namespace's interfaces";
            return;
        }
        pupnp h;
        ASSERT_TRUE(pupnp_init(&h, 0, 0));
        g_changes = 0;
        ASSERT_TRUE(pupnp_set_netif_change_handler(&h, count_change, nullptr));
        ASSERT_TRUE(pupnp_enable_netif_monitor(&h, true));
        // The task thread is created from this thread and so inherits its network namespace, which
        // lets the monitor see the link go down.
        ASSERT_TRUE(pupnp_start(&h));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = -1;
        net.a.run("ip link set " + net.link.if_a + " down", &status);
        EXPECT_EQ(status, 0);
        // Taken after the command has finished, so the time it needed is not part of the delay.
        clock_type::time_point pulled = clock_type::now();
        EXPECT_TRUE(wait_for([] { return g_changes > 0; }, 4000));
        auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - pulled);
        EXPECT_LT(delay.count(), 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // The extra 2500 ms covers later checks: a link that stays down must not be reported
        // again.
        EXPECT_EQ(g_changes, 1);
        pupnp_stop(&h);
        pupnp_free(&h);
    });
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
}

// The box itself: loopback in both families and every address of the stack's interfaces;
// nothing else, and nothing without a peer.
TEST_F(Stack, PeerIsTheBoxByLoopbackOrAnOwnAddress) {
    init();
    ASSERT_TRUE(pupnp_enable_netif_monitor(&handle, true));
    ASSERT_TRUE(pupnp_start(&handle));
    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    ASSERT_TRUE(pupnp_get_netif_array(&handle, &netifs));
    std::vector<std::string> own;
    for (uint32_t i = 0; i < pu_array_count(&netifs); ++i) {
        const auto *n = static_cast<const pu_netif *>(pu_array_get_pos(&netifs, i));
        int family = 0;
        char host[PU_IP_HOST_SIZE];
        uint16_t port = 0;
        if (pu_ip_get(&n->addr, &family, host, &port)) own.emplace_back(host);
    }
    // The host texts were copied into own, so the list can go before they are used.
    pu_array_free(&netifs);
    const struct {
        std::string host;
        bool box;
    } cases[] = {{"127.0.0.1", true},
                 {"::1", true},
                 {"127.0.0.2", false},
                 {"203.0.113.9", false},
                 {"2001:db8::9", false}};
    for (const auto &c : cases) {
        pu_ip ip;
        ASSERT_TRUE(pu_ip_set(&ip, c.host.c_str(), 1234)) << c.host;
        EXPECT_EQ(static_cast<bool>(pupnp_peer_is_box(&handle, &ip)), c.box) << c.host;
    }
    // With no address found the loop below would check nothing and pass.
    EXPECT_FALSE(own.empty());
    for (const std::string &host : own) {
        pu_ip ip;
        // The port is arbitrary; it is the address that has to match.
        ASSERT_TRUE(pu_ip_set(&ip, host.c_str(), 1234)) << host;
        EXPECT_TRUE(pupnp_peer_is_box(&handle, &ip)) << host;
    }
    EXPECT_FALSE(pupnp_peer_is_box(&handle, nullptr));
    pupnp_stop(&handle);
}

}  // namespace
