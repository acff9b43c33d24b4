// Timer queue: callbacks and releases are counted per task to check run-once, rescheduling,
// every-round tasks, cancellation, FIFO order, replacement by id and changes made from
// callbacks, release functions and other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "util/pu_scheduler.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// What a callback does with next.
enum class action { leave, later, every_round, cancel_self_and_later };

// The argument behind most tasks here. The test chooses the action, the callback and release
// functions count their calls, and the checks compare the counts after a known number of
// pu_scheduler_process rounds. The core rule is that an argument is released once, when the queue
// gives up its last use of it, and not before. Changes go to a pending set and take effect at a
// later round, which is why many tests process one round more than seems needed. The order pointer
// is optional and records names across tasks.
struct counted {
    std::string name;
    action act = action::leave;
    int runs = 0;
    int releases = 0;
    pu_scheduler *queue = nullptr;
    uint32_t id = 0;
    std::vector<std::string> *order = nullptr;
};

// The value left in next decides the task's future: untouched ends it, a later time reschedules
// it, and 0 runs it at each round.
void callback(int64_t now, int64_t *next, void *arg) {
    auto *c = static_cast<counted *>(arg);
    ++c->runs;
    if (c->order) c->order->push_back(c->name);
    switch (c->act) {
        case action::leave:
            break;
        case action::later:
            *next = now + 1000;
            break;
        case action::every_round:
            *next = 0;
            break;
        case action::cancel_self_and_later:
            // The cancellation is queued first and a new time is then requested; the cancellation
            // must win, and the failed reschedule must not make the round fail.
            pu_scheduler_remove_scheduled_task(c->queue, c->id);
            *next = now + 1000;
            break;
    }
}

void release(void *arg) {
    ++static_cast<counted *>(arg)->releases;
}

class PuScheduler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pu_scheduler_init(&q)); }
    // Releases whatever is still queued, so the arguments must outlive this call.
    void TearDown() override { pu_scheduler_free(&q); }

    // Queues c, due now unless a time is given; returns the id.
    uint32_t add(counted &c, int64_t time = -1) {
        pu_scheduled_task t;
        EXPECT_TRUE(pu_scheduled_task_init(&t, callback, &c, release));
        // A negative time keeps the one that the init call set, which is the current second.
        if (time >= 0) pu_scheduled_task_set_time(&t, time);
        uint32_t id = 0;
        EXPECT_TRUE(pu_scheduler_set_scheduled_task(&q, &t, &id));
        // Filled in after queuing, which is early enough because callbacks run later, inside
        // pu_scheduler_process.
        c.queue = &q;
        c.id = id;
        return id;
    }

    // Tasks live as long as the fixture, as the queue may release them in TearDown.
    counted &make(const char *name = "", action act = action::leave) {
        pool.emplace_back();
        pool.back().name = name;
        pool.back().act = act;
        return pool.back();
    }

    // A list, because the queue keeps pointers to its elements and adding to a list never moves
    // the existing ones.
    std::list<counted> pool;
    pu_scheduler q;
};

TEST_F(PuScheduler, TaskRunsOnceAtTheNextRoundAndIsReleasedOnce) {
    counted &c = make();
    const uint32_t id = add(c);
    EXPECT_EQ(c.runs, 0) << "queuing runs nothing";
    // A null output just asks whether the id is known.
    EXPECT_TRUE(pu_scheduler_get_scheduled_task(&q, id, nullptr));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.releases, 0) << "the cancellation applies at the next round";
    EXPECT_FALSE(pu_scheduler_get_scheduled_task(&q, id, nullptr));
    // The first of these rounds releases the task; the other two show that nothing happens twice.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.releases, 1);
}

TEST_F(PuScheduler, LaterNextReschedulesAndZeroRunsEveryRound) {
    counted &later = make("later", action::later);
    counted &every = make("every", action::every_round);
    const uint32_t later_id = add(later);
    add(every);
    ASSERT_TRUE(pu_scheduler_process(&q));
    // Read after the round, so the clock may have moved on by a second since the callback ran. The
    // reschedule is therefore expected at now + 999 or now + 1000.
    const int64_t now = pu_time_monotonic_sec(nullptr);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(later.runs, 1) << "not due again yet";
    // One run in the first round plus four in the loop.
    EXPECT_EQ(every.runs, 5);
    pu_scheduled_task t;
    ASSERT_TRUE(pu_scheduler_get_scheduled_task(&q, later_id, &t));
    EXPECT_GE(t.time, now + 999);
    EXPECT_LE(t.time, now + 1000);
    EXPECT_EQ(t.argument, &later);

    // Bringing the due time into the past runs it at the round after the change.
    ASSERT_TRUE(pu_scheduler_modify_scheduled_task(&q, later_id, 1));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(later.runs, 2);
    EXPECT_EQ(later.releases, 0);
    EXPECT_EQ(every.releases, 0);
}

TEST_F(PuScheduler, CancelBeforeTheFirstRunReleasesOnce) {
    counted &c = make();
    const uint32_t id = add(c);
    ASSERT_TRUE(pu_scheduler_remove_scheduled_task(&q, id));
    EXPECT_FALSE(pu_scheduler_get_scheduled_task(&q, id, nullptr));
    EXPECT_FALSE(pu_scheduler_modify_scheduled_task(&q, id, 5)) << "cancellation pending";
    // Cancelling again succeeds and must not lead to a second release.
    EXPECT_TRUE(pu_scheduler_remove_scheduled_task(&q, id));
    ASSERT_TRUE(pu_scheduler_process(&q));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(c.releases, 1);
}

TEST_F(PuScheduler, CancelRunningTaskThenModifyInTheSameRoundFails) {
    counted &c = make("c", action::later);
    const uint32_t id = add(c);
    ASSERT_TRUE(pu_scheduler_process(&q));
    // Moves the task back among the running ones, so that the cancellation below meets a running
    // task and not a pending reschedule.
    ASSERT_TRUE(pu_scheduler_process(&q));  // the reschedule is applied now
    ASSERT_TRUE(pu_scheduler_remove_scheduled_task(&q, id));
    // The running copy still exists, but the pending cancellation hides it; a change accepted here
    // would bring the task back.
    EXPECT_FALSE(pu_scheduler_modify_scheduled_task(&q, id, 1));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.releases, 1);
}

TEST_F(PuScheduler, TasksDueTogetherRunInTheOrderFirstQueued) {
    std::vector<std::string> order;
    counted &a = make("a", action::every_round);
    counted &b = make("b", action::every_round);
    counted &c = make("c", action::leave);
    counted &d = make("d", action::every_round);
    for (counted *x : {&a, &b, &c, &d}) x->order = &order;
    const int64_t due = pu_time_monotonic_sec(nullptr) - 5;
    add(a, due);
    add(b, due);
    add(c, due);
    add(d, 1);  // due earlier, queued last: still runs last
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    order.clear();
    // Rescheduling keeps a task's place; the finished task leaves the order.
    ASSERT_TRUE(pu_scheduler_modify_scheduled_task(&q, a.id, 0));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(PuScheduler, IdsStartAtOneAndZeroIsRefused) {
    counted &a = make();
    counted &b = make();
    EXPECT_EQ(add(a), 1u);
    EXPECT_EQ(add(b), 2u);
    EXPECT_FALSE(pu_scheduler_get_scheduled_task(&q, 0, nullptr));
    EXPECT_FALSE(pu_scheduler_modify_scheduled_task(&q, 0, 1));
    // Removing an id that does not exist counts as done, while get and modify report it as
    // missing.
    EXPECT_TRUE(pu_scheduler_remove_scheduled_task(&q, 0));
    EXPECT_FALSE(pu_scheduler_get_scheduled_task(&q, 99, nullptr));
    EXPECT_FALSE(pu_scheduler_modify_scheduled_task(&q, 99, 1));
    EXPECT_TRUE(pu_scheduler_remove_scheduled_task(&q, 99));

    // Sets the counter directly, as reaching the largest id by queuing is not practical. The next
    // id must pass over 0, which the calls above refuse.
    q.id_counter = UINT32_MAX;
    counted &c = make();
    EXPECT_EQ(add(c), 1u) << "after the largest id the counter goes on at 1";

    pu_scheduled_task t;
    EXPECT_FALSE(pu_scheduled_task_init(&t, nullptr, nullptr, nullptr));
}

TEST_F(PuScheduler, RequeuingAnIdReleasesTheTaskItReplaces) {
    counted &first = make();
    counted &second = make();
    counted &third = make();
    const uint32_t id = add(first);
    // Replaced while still pending: released at once.
    pu_scheduled_task t;
    ASSERT_TRUE(pu_scheduled_task_init(&t, callback, &second, release));
    pu_scheduled_task_set_time(&t, pu_time_monotonic_sec(nullptr) + 1000);
    // A task that carries an id when queued replaces the one known by that id and does not get a
    // new one.
    pu_scheduled_task_set_id(&t, id);
    uint32_t out = 0;
    ASSERT_TRUE(pu_scheduler_set_scheduled_task(&q, &t, &out));
    EXPECT_EQ(out, id);
    EXPECT_EQ(first.releases, 1);
    ASSERT_TRUE(pu_scheduler_process(&q));
    // The first task was replaced before it ran, and the second is not due for 1000 seconds.
    EXPECT_EQ(first.runs + second.runs, 0);

    // Replaced while running: released when the replacement is applied.
    ASSERT_TRUE(pu_scheduled_task_init(&t, callback, &third, release));
    pu_scheduled_task_set_id(&t, id);
    ASSERT_TRUE(pu_scheduler_set_scheduled_task(&q, &t, nullptr));
    // The second task is still in the running set until a round applies the change, so releasing
    // it now would leave that set with a dead argument.
    EXPECT_EQ(second.releases, 0);
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(second.releases, 1);
    // The replacement is due at once, so it runs in the same round that applies it.
    EXPECT_EQ(third.runs, 1);

    // Queued again with the same argument: the argument lives on, no release yet.
    pu_scheduled_task again;
    ASSERT_TRUE(pu_scheduled_task_init(&again, callback, &third, release));
    pu_scheduled_task_set_id(&again, id);
    pu_scheduled_task_set_time(&again, pu_time_monotonic_sec(nullptr) + 1000);
    // The third task has just finished and its cancellation is pending. The new task takes the
    // place of that cancellation, and as both share one argument, a release here would free what
    // the new task still uses.
    ASSERT_TRUE(pu_scheduler_set_scheduled_task(&q, &again, nullptr));
    ASSERT_TRUE(pu_scheduler_process(&q));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(third.releases, 0);
    EXPECT_TRUE(pu_scheduler_get_scheduled_task(&q, id, nullptr));
    // Ends the last use of the third argument; the earlier two must not be released again.
    pu_scheduler_reset(&q);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(third.releases, 1);
}

TEST_F(PuScheduler, RequeuingOverAPendingRescheduleReleasesTheRunningTaskOnce) {
    counted &old_task = make("old", action::later);
    counted &replacement = make();
    const uint32_t id = add(old_task);
    ASSERT_TRUE(pu_scheduler_process(&q));  // runs and queues its reschedule
    pu_scheduled_task t;
    ASSERT_TRUE(pu_scheduled_task_init(&t, callback, &replacement, release));
    pu_scheduled_task_set_id(&t, id);
    // Two copies of the old task exist here, one running and one pending as its reschedule, both
    // with the same argument. The pending copy is dropped without a release, and the running one
    // is released when the replacement is applied.
    ASSERT_TRUE(pu_scheduler_set_scheduled_task(&q, &t, nullptr));
    EXPECT_EQ(old_task.releases, 0) << "the pending copy shares the running task's argument";
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(old_task.releases, 1);
    EXPECT_EQ(replacement.runs, 1);
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(replacement.releases, 1);
    EXPECT_EQ(old_task.releases, 1);
}

TEST_F(PuScheduler, CallbackCancellingItselfIsNotAFailure) {
    counted &c = make("c", action::cancel_self_and_later);
    add(c);
    EXPECT_TRUE(pu_scheduler_process(&q));
    EXPECT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.releases, 1);
}

// An argument whose callback and release function both queue further tasks. Both use the one
// child, so its counts add up over the two tasks.
struct spawner {
    pu_scheduler *queue = nullptr;
    counted child;
    int runs = 0;
    bool from_release = false;
};

// Leaves next untouched, so the spawner itself runs once.
void spawn_callback(int64_t, int64_t *, void *arg) {
    auto *s = static_cast<spawner *>(arg);
    ++s->runs;
    pu_scheduled_task t;
    pu_scheduled_task_init(&t, callback, &s->child, release);
    pu_scheduler_set_scheduled_task(s->queue, &t, nullptr);
}

void spawn_release(void *arg) {
    auto *s = static_cast<spawner *>(arg);
    if (s->from_release) return;
    // Records that the release happened and limits it to one extra child.
    s->from_release = true;
    pu_scheduled_task t;
    pu_scheduled_task_init(&t, callback, &s->child, release);
    pu_scheduler_set_scheduled_task(s->queue, &t, nullptr);
}

TEST_F(PuScheduler, ChangesFromCallbacksAndReleasesApplyLater) {
    spawner s;
    s.queue = &q;
    pu_scheduled_task t;
    ASSERT_TRUE(pu_scheduled_task_init(&t, spawn_callback, &s, spawn_release));
    ASSERT_TRUE(pu_scheduler_set_scheduled_task(&q, &t, nullptr));
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.child.runs, 0) << "queued by a callback: runs next round";
    // This round applies the child queued by the callback and runs it. The child queued by the
    // release is too late for it and waits for the next one.
    ASSERT_TRUE(pu_scheduler_process(&q));  // spawner released; its release queues a child
    EXPECT_EQ(s.child.runs, 1);
    EXPECT_TRUE(s.from_release);
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(s.child.runs, 2);
    // The second child ran in the previous round, so its release comes here, which makes two.
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(s.child.releases, 2);
}

TEST_F(PuScheduler, ResetReleasesRunningAndPendingTasksAndStaysUsable) {
    counted &running = make("r", action::later);
    counted &pending = make();
    counted &cancelled = make();
    add(running);
    // Leaves the task with a running copy and a pending reschedule; the reset must still release
    // their shared argument once.
    ASSERT_TRUE(pu_scheduler_process(&q));
    add(pending);
    ASSERT_TRUE(pu_scheduler_remove_scheduled_task(&q, add(cancelled)));
    pu_scheduler_reset(&q);
    EXPECT_EQ(running.releases, 1);
    EXPECT_EQ(pending.releases, 1);
    EXPECT_EQ(cancelled.releases, 1);
    // The queue must also work again after the reset, as the task added below shows.
    EXPECT_EQ(pu_array_count(&q.tasks), 0u);
    counted &after = make();
    add(after);
    ASSERT_TRUE(pu_scheduler_process(&q));
    EXPECT_EQ(after.runs, 1);
}

TEST(PuScheduledTaskArray, TruncateRemoveAndFind) {
    counted c[3];
    pu_array a;
    pu_array_init(&a, sizeof(pu_scheduled_task));
    EXPECT_EQ(pu_scheduled_task_array_get_end(&a), nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        pu_scheduled_task t;
        ASSERT_TRUE(pu_scheduled_task_init(&t, callback, &c[i], release));
        pu_scheduled_task_set_id(&t, 10 + i);
        ASSERT_TRUE(pu_array_catn(&a, &t, 1));
    }
    EXPECT_EQ(pu_scheduled_task_array_find_id(&a, 11), 1u);
    // An id that is not found gives the element count, here 3, which is never a valid index.
    EXPECT_EQ(pu_scheduled_task_array_find_id(&a, 99), 3u);
    EXPECT_EQ(pu_scheduled_task_array_get_end(&a)->id, 12u);
    EXPECT_FALSE(pu_scheduled_task_array_remove_object(&a, 3));
    // The largest index would wrap to 0 if the bounds check added one to it.
    EXPECT_FALSE(pu_scheduled_task_array_remove_object(&a, UINT32_MAX));
    // Truncation can shorten the array but not extend it, so 4 is refused for 3 elements.
    EXPECT_FALSE(pu_scheduled_task_array_truncate_length_object(&a, 4));
    EXPECT_FALSE(pu_scheduled_task_array_truncate_length_object(nullptr, 0));
    // Removal releases the element's argument and closes the gap, so ids 10 and 12 remain and the
    // truncation to 1 then releases the last.
    ASSERT_TRUE(pu_scheduled_task_array_remove_object(&a, 1));
    EXPECT_EQ(c[1].releases, 1);
    ASSERT_TRUE(pu_scheduled_task_array_truncate_length_object(&a, 1));
    EXPECT_EQ(c[2].releases, 1);
    EXPECT_EQ(pu_array_count(&a), 1u);
    pu_scheduled_task_array_free_object(&a);
    EXPECT_EQ(c[0].releases, 1);
    // Freeing the array must not touch the two elements that had already left it.
    EXPECT_EQ(c[1].releases + c[2].releases, 2);
}

// Atomic, so that the counts hold whichever thread makes the calls.
struct atomic_counted {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
};

// Asks for a run at each round, so these tasks never end by themselves and leave through the
// producer's removal.
void atomic_callback(int64_t, int64_t *next, void *arg) {
    static_cast<atomic_counted *>(arg)->runs++;
    *next = 0;
}

void atomic_release(void *arg) {
    static_cast<atomic_counted *>(arg)->releases++;
}

struct producer {
    pu_scheduler *queue;
    atomic_counted tasks[200];
    // A plain int, as one thread writes it and the test reads it after the join.
    int failures = 0;
};

void produce(void *arg) {
    auto *p = static_cast<producer *>(arg);
    for (auto &c : p->tasks) {
        pu_scheduled_task t;
        uint32_t id = 0;
        if (!pu_scheduled_task_init(&t, atomic_callback, &c, atomic_release) ||
            !pu_scheduler_set_scheduled_task(p->queue, &t, &id)) {
            ++p->failures;
            continue;
        }
        // The id stays valid up to the removal below, because nothing else ends this task; a
        // failure here therefore counts as an error.
        if (!pu_scheduler_modify_scheduled_task(p->queue, id, 0)) ++p->failures;
        // Yielding for half of the ids lets the owner run a round in between more often, so
        // cancellations meet tasks that are running as well as tasks that are still pending.
        if (id % 2 == 0) pu_thread_yield();
        if (!pu_scheduler_remove_scheduled_task(p->queue, id)) ++p->failures;
    }
}

TEST_F(PuScheduler, OtherThreadsQueueAndCancelWhileTheOwnerProcesses) {
    producer producers[4];
    pu_thread threads[4];
    for (int i = 0; i < 4; ++i) {
        producers[i].queue = &q;
        ASSERT_TRUE(pu_thread_create(&threads[i], 0, produce, &producers[i]));
    }
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(pu_scheduler_process(&q));
        pu_thread_yield();
    }
    for (auto &t : threads) ASSERT_TRUE(pu_thread_join(&t));
    // With the producers finished, these rounds apply the last pending changes before the counts
    // are checked.
    ASSERT_TRUE(pu_scheduler_process(&q));
    ASSERT_TRUE(pu_scheduler_process(&q));
    for (auto &p : producers) {
        EXPECT_EQ(p.failures, 0);
        // One release for each of the 4 * 200 tasks, however its removal and the rounds
        // interleaved.
        for (auto &c : p.tasks) EXPECT_EQ(c.releases.load(), 1);
    }
    EXPECT_EQ(pu_array_count(&q.tasks), 0u);
}

// Both clocks under the test's control, in seconds.
std::atomic<int64_t> g_wall_sec{0};
std::atomic<int64_t> g_monotonic_sec{0};

// Answers any clock other than the wall clock with the monotonic value, so a test can move the two
// independently and no time passes by itself.
int stepped_clock(clockid_t id, struct timespec *out) {
    out->tv_sec =
        static_cast<time_t>(id == CLOCK_REALTIME ? g_wall_sec.load() : g_monotonic_sec.load());
    out->tv_nsec = 0;
    return 0;
}

// A box without a battery-backed clock boots in 1970 and steps its wall clock decades ahead
// once the network answers, or back after a wrong guess: neither may move scheduled tasks.
TEST_F(PuScheduler, WallClockStepsNeitherHoldBackNorBringForwardATask) {
    pu_time_set_clock_reader(stepped_clock);
    g_wall_sec = 100;
    g_monotonic_sec = 40;
    EXPECT_EQ(pu_time_monotonic_sec(nullptr), 41) << "counted from 1";
    counted &periodic = make("periodic", action::leave);
    // The clock reads 41, so the task is due at 71. The steps bring it to 41, 70, 70 and 71, and
    // the one run belongs to the last.
    add(periodic, pu_time_monotonic_sec(nullptr) + 30);
    struct {
        int64_t wall;       // the wall clock after the step
        int64_t monotonic;  // seconds that pass with it
        int runs;           // runs of the task so far
    } const steps[] = {
        {int64_t{1800000000}, 0, 0},  // the network's time: decades ahead
        {int64_t{1800000000}, 29, 0},
        {50, 0, 0},                   // and back before the epoch's first minute
        {int64_t{2147483000}, 1, 1},  // to the eve of 2038 while the task comes due
    };
    for (const auto &step : steps) {
        g_wall_sec = step.wall;
        g_monotonic_sec += step.monotonic;
        ASSERT_TRUE(pu_scheduler_process(&q));
        EXPECT_EQ(periodic.runs, step.runs) << "wall " << step.wall;
    }
    // The reader is global, so the default is put back for the tests that follow.
    pu_time_set_clock_reader(nullptr);
}

TEST(PuSchedulerClock, MonotonicSecondsAreNeverZeroAndFollowTheMonotonicClock) {
    pu_time_set_clock_reader(stepped_clock);
    g_monotonic_sec = 0;
    g_wall_sec = int64_t{1800000000};
    int64_t out = 0;
    // A reading of 0 becomes 1, since 0 as a due time means each round.
    EXPECT_EQ(pu_time_monotonic_sec(&out), 1);
    EXPECT_EQ(out, 1);
    // The largest reading a 32-bit time_t holds: one more second still counts up.
    g_monotonic_sec = INT32_MAX;
    // The addition is done in 64 bits, because INT32_MAX + 1 does not fit in 32.
    EXPECT_EQ(pu_time_monotonic_sec(nullptr), int64_t{INT32_MAX} + 1);
    pu_time_set_clock_reader(nullptr);
    // A task made now is due now, never "every round".
    pu_scheduled_task t;
    ASSERT_TRUE(pu_scheduled_task_init(&t, callback, nullptr, nullptr));
    EXPECT_NE(t.time, 0);
}

}  // namespace
