// Thread start, join, detach, self and the priority scale.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "util/pu_thread.h"

namespace {

// Runs small bodies on threads started through pu_thread and compares what they saw with pthread,
// getpid and the scheduler. A body gets its data through the void pointer: a probe, a counter or
// an int array owned by the test. Bodies store results instead of asserting, and the test reads
// plain fields after the join, which orders the body's writes before those reads. The detached
// thread has no join, so its counter is atomic and polled. Policy changes are made on worker
// threads, which leaves the test's own thread under its policy.
struct probe {
    pu_thread *own_handle = nullptr;
    std::atomic<int> ran{0};
    int32_t pid_seen = 0;
    bool own_policy_ok = false;
    pthread_t self{};
};

void record(void *arg) {
    probe *p = static_cast<probe *>(arg);
    // The body may use its own handle at once: the handle is filled before it runs.
    int policy = -1;
    p->own_policy_ok = pu_thread_get_policy(p->own_handle, &policy);
    p->pid_seen = p->own_handle->pid;
    p->self = pthread_self();
    p->ran.fetch_add(1);
}

TEST(ThreadTest, CreateFillsHandleBeforeBodyAndJoinWaits) {
    pu_thread t;
    probe p;
    // Set before the thread starts, since the body may read it immediately.
    p.own_handle = &t;
    ASSERT_TRUE(pu_thread_create(&t, 0, record, &p));
    EXPECT_EQ(t.pid, static_cast<int32_t>(getpid()));
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_EQ(p.ran.load(), 1);
    EXPECT_TRUE(p.own_policy_ok);
    EXPECT_EQ(p.pid_seen, static_cast<int32_t>(getpid()));
    EXPECT_TRUE(pthread_equal(p.self, t.id));
}

TEST(ThreadTest, NeverStartedHandleIsRefused) {
    pu_thread t;
    ASSERT_TRUE(pu_thread_init(&t));
    // A pid of -1 marks a handle that has no thread behind it; the calls below must refuse it
    // rather than use its id.
    EXPECT_EQ(t.pid, -1);
    EXPECT_FALSE(pu_thread_join(&t));
    EXPECT_FALSE(pu_thread_detach(&t));
    int value = 0;
    EXPECT_FALSE(pu_thread_get_policy(&t, &value));
    EXPECT_FALSE(pu_thread_set_policy(&t, SCHED_OTHER));
    EXPECT_FALSE(pu_thread_set_priority(&t, 4));
    EXPECT_FALSE(pu_thread_get_priority(&t, &value));
}

void count(void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

TEST(ThreadTest, StackSizesAndDetachedThreads) {
    // 0 keeps the default, a small size the platform refuses also keeps it, a large one is used.
    const size_t sizes[] = {0, 1, 256 * 1024, 8 * 1024 * 1024};
    std::atomic<int> done{0};
    for (size_t size : sizes) {
        pu_thread t;
        ASSERT_TRUE(pu_thread_create(&t, size, count, &done)) << size;
        ASSERT_TRUE(pu_thread_join(&t));
    }
    // One run for each of the four sizes, so a refused size still started its thread.
    EXPECT_EQ(done.load(), 4);

    pu_thread d;
    ASSERT_TRUE(pu_thread_create(&d, 0, count, &done));
    EXPECT_TRUE(pu_thread_detach(&d));
    // Waits at most about 5 seconds (500 rounds of 10 ms) and stops as soon as the fifth run is
    // counted.
    for (int i = 0; i < 500 && done.load() < 5; ++i) pu_thread_sleep(10);
    EXPECT_EQ(done.load(), 5);
}

TEST(ThreadTest, SelfSleepYield) {
    pu_thread t;
    EXPECT_EQ(pu_thread_self(&t), &t);
    EXPECT_TRUE(pthread_equal(t.id, pthread_self()));
    EXPECT_EQ(t.pid, static_cast<int32_t>(getpid()));
    EXPECT_TRUE(pu_thread_sleep(1));
    EXPECT_TRUE(pu_thread_sleep(0));
    EXPECT_EQ(pu_thread_yield(), 0);
    EXPECT_TRUE(pu_thread_is_nptl());
}

TEST(ThreadTest, PrioritiesUnderTimeSharingPolicy) {
    pu_thread t;
    pu_thread_self(&t);
    int policy = -1;
    ASSERT_TRUE(pu_thread_get_policy(&t, &policy));
    ASSERT_EQ(policy, SCHED_OTHER);
    // Time-sharing has a single priority: every level maps onto it, reading a level fails.
    for (int level = 1; level <= 7; ++level) EXPECT_TRUE(pu_thread_set_priority(&t, level));
    int level = 0;
    EXPECT_FALSE(pu_thread_get_priority(&t, &level));

    // Both ends of the range -10 to 10 are accepted and the first number outside each end is
    // refused.
    const struct {
        int number;
        bool ok;
    } numbers[] = {{-11, false}, {-10, true}, {0, true}, {10, true}, {11, false}};
    for (const auto &n : numbers) {
        EXPECT_EQ(pu_thread_set_priority_numrical(&t, n.number), n.ok) << n.number;
    }
}

// Leaves the result at the test's -1 when setting or reading the policy fails, so a failure cannot
// pass for SCHED_BATCH.
void policy_worker(void *arg) {
    int *result = static_cast<int *>(arg);
    pu_thread self;
    pu_thread_self(&self);
    // The batch policy, as the crawler's worker uses it.
    if (!pu_thread_set_policy(&self, SCHED_BATCH)) return;
    int policy = -1;
    if (pu_thread_get_policy(&self, &policy)) *result = policy;
}

TEST(ThreadTest, SetPolicyToBatch) {
    int result = -1;
    pu_thread t;
    ASSERT_TRUE(pu_thread_create(&t, 0, policy_worker, &result));
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_EQ(result, SCHED_BATCH);
}

// Slot 0 tells whether the real-time policy was refused (-1), slots 1 to 7 hold the level read
// back for each level set, and slots 8 and 9 hold the levels read after the numbers -10 and 0.
void fifo_worker(void *arg) {
    int *levels = static_cast<int *>(arg);
    pu_thread self;
    pu_thread_self(&self);
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        levels[0] = -1;
        return;
    }
    // Every level set is read back as the same level.
    for (int level = 1; level <= 7; ++level) {
        int got = 0;
        if (pu_thread_set_priority(&self, level) && pu_thread_get_priority(&self, &got)) {
            levels[level] = got;
        }
    }
    int got = 0;
    if (pu_thread_set_priority_numrical(&self, -10) && pu_thread_get_priority(&self, &got)) {
        levels[8] = got;
    }
    if (pu_thread_set_priority_numrical(&self, 0) && pu_thread_get_priority(&self, &got)) {
        levels[9] = got;
    }
}

TEST(ThreadTest, PriorityLevelsRoundTripUnderRealTimePolicy) {
    // Zeros are no valid level, so a step that failed in the worker shows up as a mismatch.
    int levels[10] = {};
    pu_thread t;
    ASSERT_TRUE(pu_thread_create(&t, 0, fifo_worker, levels));
    ASSERT_TRUE(pu_thread_join(&t));
    if (levels[0] == -1) GTEST_SKIP() << "real-time scheduling is not permitted here";
    for (int level = 1; level <= 7; ++level) EXPECT_EQ(levels[level], level) << level;
    EXPECT_EQ(levels[8], 7);  // -10 gives the policy's minimum
    EXPECT_EQ(levels[9], 4);
}

}  // namespace
