// Recursive locking across threads, condition signalling and timed-wait bounds.
#include <gtest/gtest.h>

#include <atomic>

#include "util/pu_mutex.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Checks recursive locking, timed waits and wake-ups with real threads that share one of these
// objects. The mutex guards flag, and a waiter tests flag under the lock, so a wake-up cannot be
// missed. The atomic step has two uses: it picks the slot for a trylock result, and it counts the
// waiters before a broadcast. A result of -1 means that the thread did not run. The mutex and
// condition are created before the threads start and freed after they are joined.
struct shared {
    pu_mutex mutex;
    pu_cond cond;
    std::atomic<int> step{0};
    bool flag = false;
    int trylock_results[2] = {-1, -1};
};

// Unlocks only when the trylock succeeded, since otherwise the mutex belongs to another thread.
void try_from_other_thread(void *arg) {
    shared *s = static_cast<shared *>(arg);
    const int index = s->step.load();
    const bool got = pu_mutex_trylock(&s->mutex);
    s->trylock_results[index] = got ? 1 : 0;
    if (got) pu_mutex_unlock(&s->mutex);
}

TEST(MutexTest, RecursiveLockHeldUntilEveryUnlock) {
    shared s;
    ASSERT_TRUE(pu_mutex_create(&s.mutex));
    ASSERT_TRUE(pu_mutex_lock(&s.mutex));
    ASSERT_TRUE(pu_mutex_lock(&s.mutex));
    ASSERT_TRUE(pu_mutex_trylock(&s.mutex));  // the owner may take it again

    // Three locks minus two unlocks leave one, so the other thread must still be refused.
    ASSERT_TRUE(pu_mutex_unlock(&s.mutex));
    ASSERT_TRUE(pu_mutex_unlock(&s.mutex));
    pu_thread t;
    // A second thread is needed, because a trylock by the owner would succeed.
    ASSERT_TRUE(pu_thread_create(&t, 0, try_from_other_thread, &s));
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_EQ(s.trylock_results[0], 0) << "still held once";

    ASSERT_TRUE(pu_mutex_unlock(&s.mutex));
    // Selects the second result slot; it is set before the thread starts and reads it.
    s.step = 1;
    ASSERT_TRUE(pu_thread_create(&t, 0, try_from_other_thread, &s));
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_EQ(s.trylock_results[1], 1) << "free after the last unlock";

    EXPECT_TRUE(pu_mutex_free(&s.mutex));
    EXPECT_FALSE(pu_mutex_free(nullptr));
}

struct counter {
    pu_mutex mutex;
    long value = 0;
};

// The inner unlock must not release the mutex, or another thread could enter before the outer one.
// The plain counter depends on this lock alone.
void add_nested(void *arg) {
    counter *c = static_cast<counter *>(arg);
    for (int i = 0; i < 10000; ++i) {
        pu_mutex_lock(&c->mutex);
        pu_mutex_lock(&c->mutex);
        ++c->value;
        pu_mutex_unlock(&c->mutex);
        pu_mutex_unlock(&c->mutex);
    }
}

TEST(MutexTest, NestedLockingSerialisesThreads) {
    counter c;
    ASSERT_TRUE(pu_mutex_create(&c.mutex));
    pu_thread threads[4];
    for (auto &t : threads) ASSERT_TRUE(pu_thread_create(&t, 0, add_nested, &c));
    for (auto &t : threads) ASSERT_TRUE(pu_thread_join(&t));
    // 4 threads times 10000 steps; a lost update would make the sum smaller.
    EXPECT_EQ(c.value, 40000);
    pu_mutex_free(&c.mutex);
}

TEST(CondTest, TimedWaitWithoutSignalTimesOutAfterItsTimeout) {
    shared s;
    ASSERT_TRUE(pu_mutex_create(&s.mutex));
    ASSERT_TRUE(pu_cond_create(&s.cond));
    // The values cover no wait, a very short one, part of a second and more than a full second.
    const uint32_t waits[] = {0, 1, 300, 1500};
    for (uint32_t ms : waits) {
        pu_mutex_lock(&s.mutex);
        pu_elapse e;
        pu_elapse_start(&e);
        const bool woken = pu_cond_timedwait(&s.cond, &s.mutex, ms);
        const uint32_t total = pu_elapse_total(&e);
        pu_mutex_unlock(&s.mutex);
        EXPECT_FALSE(woken) << ms;
        // For 300 the wait must take at least 300 and less than 2300 milliseconds. The 2000 on top
        // allow for a busy machine.
        EXPECT_GE(total, ms) << ms;
        EXPECT_LT(total, ms + 2000u) << ms;
    }
    pu_cond_free(&s.cond);
    pu_mutex_free(&s.mutex);
}

void signal_later(void *arg) {
    shared *s = static_cast<shared *>(arg);
    pu_thread_sleep(50);
    // The main thread holds the mutex from before this thread was created until it waits, so the
    // signal cannot come too early, however long the sleep takes.
    pu_mutex_lock(&s->mutex);
    s->flag = true;
    pu_cond_signal(&s->cond);
    pu_mutex_unlock(&s->mutex);
}

void broadcast_later(void *arg) {
    shared *s = static_cast<shared *>(arg);
    // Wait until both waiters sit in their waits (each counts itself before waiting).
    for (int i = 0; i < 1000 && s->step.load() < 2; ++i) pu_thread_sleep(5);
    // The waiters count themselves while holding the mutex and release it only by waiting. With
    // step at 2, getting the lock here means both are waiting. The loop above gives up after about
    // 5 seconds, and a late waiter would then find flag set and not wait.
    pu_mutex_lock(&s->mutex);
    s->flag = true;
    pu_cond_broadcast(&s->cond);
    pu_mutex_unlock(&s->mutex);
}

void wait_for_flag(void *arg) {
    shared *s = static_cast<shared *>(arg);
    pu_mutex_lock(&s->mutex);
    s->step.fetch_add(1);
    while (!s->flag) pu_cond_wait(&s->cond, &s->mutex);
    pu_mutex_unlock(&s->mutex);
}

TEST(CondTest, SignalEndsTimedWaitEarly) {
    shared s;
    ASSERT_TRUE(pu_mutex_create(&s.mutex));
    ASSERT_TRUE(pu_cond_create(&s.cond));
    pu_thread t;
    // Locked before the thread starts, so that flag cannot change between the test in the loop and
    // the wait.
    pu_mutex_lock(&s.mutex);
    ASSERT_TRUE(pu_thread_create(&t, 0, signal_later, &s));
    pu_elapse e;
    pu_elapse_start(&e);
    while (!s.flag && pu_elapse_total(&e) < 10000) pu_cond_timedwait(&s.cond, &s.mutex, 10000);
    const uint32_t total = pu_elapse_total(&e);
    pu_mutex_unlock(&s.mutex);
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_TRUE(s.flag);
    // A total below the 10000 limit shows that the signal ended the wait and not the timeout.
    EXPECT_LT(total, 10000u);
    pu_cond_free(&s.cond);
    pu_mutex_free(&s.mutex);
}

TEST(CondTest, BroadcastWakesEveryWaiter) {
    shared s;
    ASSERT_TRUE(pu_mutex_create(&s.mutex));
    ASSERT_TRUE(pu_cond_create(&s.cond));
    pu_thread waiters[2], waker;
    for (auto &w : waiters) ASSERT_TRUE(pu_thread_create(&w, 0, wait_for_flag, &s));
    ASSERT_TRUE(pu_thread_create(&waker, 0, broadcast_later, &s));
    // These joins return only when both waiters have woken, so a broadcast that reached just one
    // would hang the test here.
    for (auto &w : waiters) ASSERT_TRUE(pu_thread_join(&w));
    ASSERT_TRUE(pu_thread_join(&waker));
    EXPECT_TRUE(s.flag);
    pu_cond_free(&s.cond);
    pu_mutex_free(&s.mutex);
}

}  // namespace
