// The network task loop: the order in which tasks are told, replacement of a socket's task,
// the ranking of queued cancels and removals, deadlines, ids and reset.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/net/pu_net.h"
#include "util/pu_time.h"

namespace {

// Runs the task loop one turn at a time over pipes and looks at the callbacks it makes. The add
// helper queues a task, and pu_net_process then applies the queued changes, tells tasks that are
// timed out, cancelled or removed, waits, and tells the ready ones. The record callback appends
// what it sees to g_calls, and who_was_told reduces that list to names so that order can be
// compared. A task therefore shows up in net_.tasks after a turn, not right after it is queued.
// g_calls is shared by the tests and cleared in SetUp.
struct Call {
    std::string who;
    uint32_t kind;
    uint32_t status;
    int32_t id;
};

std::vector<Call> g_calls;

// Copies the fields, since the test reads them after the callback has returned. The argument must
// be a C string; where a test passes null with this callback, the task is refused or not queued,
// so the callback is not reached.
pu_bool record(pu_net_task *task) {
    g_calls.push_back(
        {static_cast<const char *>(task->argument), task->kind, task->status, task->id});
    return true;
}

std::vector<std::string> who_was_told() {
    std::vector<std::string> out;
    for (const Call &c : g_calls) out.push_back(c.who);
    return out;
}

// A pipe gives control over readiness: the write end of an empty pipe is writable at once, while
// the read end becomes readable when a test writes a byte. Nothing reads the bytes back, so a
// ready read end stays ready in later turns.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

// Deadlines are absolute times on this monotonic clock, so tests add to or subtract from its
// current value.
uint64_t now_ms() {
    uint64_t now;
    pu_time_monotonic_msec(&now);
    return now;
}

class PuNet : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        ASSERT_TRUE(pu_net_init(&net_));
    }
    void TearDown() override { pu_net_free(&net_); }

    // Queues a task with the record callback and returns its id. A deadline of 0 means none. The
    // name is kept as a bare pointer in the task, so it must outlive the loop; the callers pass
    // string literals.
    int32_t add(uint32_t kind, int fd, const char *who, uint64_t deadline = 0,
                bool cancelable = true) {
        pu_net_task t;
        pu_net_task_init(&t, kind, deadline, fd, record, const_cast<char *>(who));
        pu_net_task_set_cancelable(&t, cancelable);
        int32_t id = 0;
        EXPECT_TRUE(pu_net_set_net_task(&net_, &t, &id));
        // The new id is given twice, in the caller's own task and through the output pointer, and
        // both must agree.
        EXPECT_EQ(t.id, id);
        return id;
    }
    pu_net net_;
};

TEST_F(PuNet, ReadyTasksAreToldInRegistrationOrder) {
    Pipe a, b, c;
    add(PU_NET_TASK_READ, a.r, "a");
    add(PU_NET_TASK_WRITE, b.w, "b");
    add(PU_NET_TASK_READ, c.r, "c");
    // c gets its byte before a, so the expected order a, b, c cannot come from the order in which
    // the sockets became ready. b needs no byte because its write end has room.
    ASSERT_EQ(write(c.w, "x", 1), 1);
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    EXPECT_EQ(who_was_told(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g_calls[0].status, uint32_t(PU_POLL_STATUS_READABLE));
    EXPECT_EQ(g_calls[1].status, uint32_t(PU_POLL_STATUS_WRITABLE));
    EXPECT_EQ(g_calls[0].kind, uint32_t(PU_NET_TASK_READ));
}

TEST_F(PuNet, TimedOutAndCancelledAreToldBeforeTheWait) {
    Pipe a, b, c;
    int32_t ia = add(PU_NET_TASK_READ, a.r, "a", now_ms() - 1);
    add(PU_NET_TASK_READ, b.r, "b", now_ms() + 600000);
    int32_t ic = add(PU_NET_TASK_READ, c.r, "c");
    ASSERT_TRUE(pu_net_process(&net_, 0));  // applies, tells a's time-out
    ASSERT_EQ(who_was_told(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(g_calls[0].kind, uint32_t(PU_NET_TASK_TIMED_OUT));
    ASSERT_TRUE(pu_net_cancel_net_task(&net_, ic));
    ASSERT_EQ(write(b.w, "x", 1), 1);
    ASSERT_EQ(write(a.w, "x", 1), 1);
    g_calls.clear();
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    // a (still timed out) and c (cancelled) come first, in list order; then the ready b. a's
    // socket is not reported as ready while it is timed out.
    ASSERT_EQ(who_was_told(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(g_calls[0].kind, uint32_t(PU_NET_TASK_TIMED_OUT));
    EXPECT_EQ(g_calls[1].kind, uint32_t(PU_NET_TASK_CANCEL));
    EXPECT_EQ(g_calls[2].kind, uint32_t(PU_NET_TASK_READ));
    // The owner changes the timed-out task back: it is polled again.
    ASSERT_TRUE(
        pu_net_modify_net_task(&net_, ia, PU_NET_TASK_READ, 0, record, const_cast<char *>("a2")));
    g_calls.clear();
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    // c is still told because a cancelled task stays in the list until it is removed, and it comes
    // ahead of the wait. a2 and b follow in list order, both still readable from the bytes written
    // earlier.
    EXPECT_EQ(who_was_told(), (std::vector<std::string>{"c", "a2", "b"}));
}

TEST_F(PuNet, IdleTasksNeverTimeOutAndAreNotPolled) {
    Pipe a;
    int32_t id = add(PU_NET_TASK_READ, a.r, "a", now_ms() + 600000);
    ASSERT_TRUE(pu_net_process(&net_, 0));
    // The new deadline is already 10 ms in the past and a byte follows, so the idle task has two
    // reasons to be told. Neither may reach the callback, even in the later turn that waits 20 ms.
    ASSERT_TRUE(pu_net_modify_net_task(&net_, id, PU_NET_TASK_IDLE, now_ms() - 10, record,
                                       const_cast<char *>("idle")));
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_TRUE(pu_net_process(&net_, 0));
    ASSERT_TRUE(pu_net_process(&net_, 20));
    EXPECT_TRUE(g_calls.empty());
    pu_net_task t;
    ASSERT_TRUE(pu_net_get_net_task(&net_, id, &t));
    EXPECT_EQ(t.kind, uint32_t(PU_NET_TASK_IDLE));
}

TEST_F(PuNet, ASecondTaskForASocketReplacesTheFirstAndKeepsItsId) {
    Pipe a;
    int32_t first = add(PU_NET_TASK_WRITE, a.r, "first");
    ASSERT_TRUE(pu_net_process(&net_, 0));
    int32_t second = add(PU_NET_TASK_READ, a.r, "second", now_ms() + 600000);
    // The second call hands out an id of its own, but when the change is applied the socket's
    // existing entry takes over the new kind, argument and deadline under the first id. The second
    // id is then unknown, and callbacks carry the first.
    EXPECT_NE(first, second);
    ASSERT_TRUE(pu_net_process(&net_, 0));
    ASSERT_EQ(pu_array_count(&net_.tasks), 1u);
    pu_net_task t;
    ASSERT_TRUE(pu_net_get_net_task(&net_, first, &t));
    EXPECT_EQ(t.kind, uint32_t(PU_NET_TASK_READ));
    EXPECT_STREQ(static_cast<const char *>(t.argument), "second");
    EXPECT_NE(t.deadline, 0u);
    EXPECT_FALSE(pu_net_get_net_task(&net_, second, nullptr));
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, "second");
    EXPECT_EQ(g_calls[0].id, first);
}

// Queued changes have a rank: removal above cancel, cancel above an ordinary change. A higher one
// replaces what is queued for the task, and a lower one is refused.
TEST_F(PuNet, QueuedRemovalOutranksCancelAndChange) {
    Pipe a, b;
    int32_t ia = add(PU_NET_TASK_READ, a.r, "a");
    int32_t ib = add(PU_NET_TASK_READ, b.r, "b");
    ASSERT_TRUE(pu_net_process(&net_, 0));

    ASSERT_TRUE(pu_net_remove_net_task(&net_, ia));
    EXPECT_FALSE(pu_net_cancel_net_task(&net_, ia)) << "a cancel does not undo a removal";
    EXPECT_FALSE(
        pu_net_modify_net_task(&net_, ia, PU_NET_TASK_WRITE, 0, record, const_cast<char *>("a")));

    ASSERT_TRUE(pu_net_cancel_net_task(&net_, ib));
    EXPECT_FALSE(
        pu_net_modify_net_task(&net_, ib, PU_NET_TASK_WRITE, 0, record, const_cast<char *>("b")))
        << "an ordinary change does not undo a cancel";
    ASSERT_TRUE(pu_net_remove_net_task(&net_, ib)) << "a removal replaces a queued cancel";
    // Two tasks leave two queued changes, because b's removal took the place of its cancel instead
    // of being added behind it.
    EXPECT_EQ(pu_array_count(&net_.changes), 2u);

    ASSERT_TRUE(pu_net_process(&net_, 0));
    ASSERT_EQ(who_was_told(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g_calls[0].kind, uint32_t(PU_NET_TASK_REMOVE));
    EXPECT_EQ(g_calls[1].kind, uint32_t(PU_NET_TASK_REMOVE));
    EXPECT_EQ(pu_array_count(&net_.tasks), 0u);
    // One entry remains in the poll set even with no tasks, so an empty loop has a count of 1, not
    // 0.
    EXPECT_EQ(pu_array_count(&net_.poll.entries), 1u) << "the sockets left the poll set";
    g_calls.clear();
    ASSERT_TRUE(pu_net_process(&net_, 0));
    EXPECT_TRUE(g_calls.empty()) << "a removal is told once";
    EXPECT_FALSE(pu_net_remove_net_task(&net_, ia)) << "unknown ids fail";
    // Id 0 stands for no task. Removing or cancelling it succeeds and does nothing, while reading
    // or changing it fails because there is nothing to act on.
    EXPECT_TRUE(pu_net_remove_net_task(&net_, 0));
    EXPECT_TRUE(pu_net_cancel_net_task(&net_, 0));
    EXPECT_FALSE(pu_net_get_net_task(&net_, 0, nullptr));
    EXPECT_FALSE(pu_net_modify_net_task(&net_, 0, PU_NET_TASK_READ, 0, record, nullptr));
}

// The owner relies on the removal call to release what belongs to a task, so it must come even
// when the task was never polled.
TEST_F(PuNet, TasksAddedAndRemovedBeforeATurnAreStillTold) {
    Pipe a;
    int32_t id = add(PU_NET_TASK_READ, a.r, "a");
    ASSERT_TRUE(pu_net_remove_net_task(&net_, id));
    ASSERT_TRUE(pu_net_process(&net_, 0));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, uint32_t(PU_NET_TASK_REMOVE));
}

TEST_F(PuNet, OnlyCancelableTasksCanBeCancelled) {
    Pipe a;
    int32_t id = add(PU_NET_TASK_READ, a.r, "a", 0, false);
    // The refusal holds both while the task is still queued and, two lines on, after the turn has
    // put it in the task list.
    EXPECT_FALSE(pu_net_cancel_net_task(&net_, id));
    ASSERT_TRUE(pu_net_process(&net_, 0));
    EXPECT_FALSE(pu_net_cancel_net_task(&net_, id));
    pu_net_task t;
    pu_net_task_init(&t, PU_NET_TASK_READ, 0, a.r, record, nullptr);
    pu_net_task_set_cancelable(&t, false);
    // The refused change must leave the task as it was, so the kind is still the read it started
    // with.
    EXPECT_FALSE(pu_net_task_modify(&t, PU_NET_TASK_CANCEL, 0, a.r, record, nullptr));
    EXPECT_EQ(t.kind, uint32_t(PU_NET_TASK_READ));
}

TEST_F(PuNet, DeadlinesPassOnlyWhenStrictlyEarlier) {
    Pipe a, b;
    add(PU_NET_TASK_READ, a.r, "late", now_ms() + 60000);
    // One millisecond before the current reading is earlier than whatever the loop reads later
    // from the same clock, so no sleep is needed.
    add(PU_NET_TASK_READ, b.r, "past", now_ms() - 1);
    ASSERT_TRUE(pu_net_process(&net_, 0));
    ASSERT_EQ(who_was_told(), (std::vector<std::string>{"past"}));
}

TEST_F(PuNet, IdsWrapThroughTheNegativeRangeAndSkipZero) {
    Pipe a, b, c;
    // The counter is set directly to reach the edges: INT32_MAX is followed by INT32_MIN, and -1
    // by 1, since 0 means no task.
    net_.last_id = INT32_MAX;
    EXPECT_EQ(add(PU_NET_TASK_READ, a.r, "a"), INT32_MIN);
    net_.last_id = -2;
    EXPECT_EQ(add(PU_NET_TASK_READ, b.r, "b"), -1);
    EXPECT_EQ(add(PU_NET_TASK_READ, c.r, "c"), 1);
}

TEST_F(PuNet, ChangesFromAnotherThreadWakeTheWait) {
    Pipe a;
    std::thread other([&] {
        // The pause gives the main thread time to enter its wait. That wait could last 20 seconds
        // while the limit below is 10, so passing means the queued task woke it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        add(PU_NET_TASK_READ, a.r, "late");
    });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pu_net_process(&net_, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    other.join();
    // The lookup also finds queued tasks; this is the first task of the loop, so its id is 1.
    ASSERT_TRUE(pu_net_get_net_task(&net_, 1, nullptr)) << "queued, applied next turn";
    // The pipe stays empty, so the next wait is asked to end early instead of running for up to 20
    // seconds.
    ASSERT_TRUE(pu_net_cancel(&net_));
    ASSERT_TRUE(pu_net_process(&net_, 20000));
    EXPECT_EQ(pu_array_count(&net_.tasks), 1u);
}

// A callback receives just its task, so rearm reaches the loop and the second pipe through these
// two pointers. They refer to objects of the running test, which must set them before the first
// turn.
pu_net *g_net = nullptr;
Pipe *g_spare = nullptr;

// Removes itself and registers another task from inside the loop.
pu_bool rearm(pu_net_task *task) {
    g_calls.push_back({"rearm", task->kind, task->status, task->id});
    // The removal queued here calls rearm again with the kind REMOVE. Without this check that call
    // would queue another removal and register the spare task a second time.
    if (task->kind == PU_NET_TASK_READ) {
        pu_net_remove_net_task(g_net, task->id);
        pu_net_task t;
        pu_net_task_init(&t, PU_NET_TASK_WRITE, 0, g_spare->w, record, const_cast<char *>("spare"));
        pu_net_set_net_task(g_net, &t, nullptr);
    }
    return true;
}

TEST_F(PuNet, CallbacksMayChangeTasksForTheNextTurn) {
    Pipe a, spare;
    g_net = &net_;
    g_spare = &spare;
    pu_net_task t;
    pu_net_task_init(&t, PU_NET_TASK_READ, 0, a.r, rearm, nullptr);
    ASSERT_TRUE(pu_net_set_net_task(&net_, &t, nullptr));
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    // Turn 1: rearm is ready. Turn 2: its removal is told, then spare is writable.
    std::vector<std::string> expected = {"rearm", "rearm", "spare"};
    ASSERT_EQ(who_was_told(), expected);
    EXPECT_EQ(g_calls[1].kind, uint32_t(PU_NET_TASK_REMOVE));
}

TEST_F(PuNet, ResetTellsEveryTaskItsRemoval) {
    Pipe a, b, c;
    add(PU_NET_TASK_READ, a.r, "a");
    add(PU_NET_TASK_READ, b.r, "b");
    ASSERT_TRUE(pu_net_process(&net_, 0));
    add(PU_NET_TASK_WRITE, c.w, "c");  // still queued: applied by the reset first
    ASSERT_TRUE(pu_net_reset(&net_));
    ASSERT_EQ(who_was_told(), (std::vector<std::string>{"a", "b", "c"}));
    for (const Call &call : g_calls) EXPECT_EQ(call.kind, uint32_t(PU_NET_TASK_REMOVE));
    EXPECT_EQ(pu_array_count(&net_.tasks), 0u);
    EXPECT_EQ(pu_array_count(&net_.poll.entries), 1u);
    g_calls.clear();
    // Registers the descriptor that the reset has just removed, which shows that no trace of the
    // old task is left in the way.
    add(PU_NET_TASK_WRITE, c.w, "after");
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    EXPECT_EQ(who_was_told(), (std::vector<std::string>{"after"})) << "the loop is usable again";
}

// Stands in for the allocator and reports that memory has run out.
void *failing_alloc(size_t) {
    return nullptr;
}

TEST_F(PuNet, AllocationFailuresLeaveTheLoopUsable) {
    // The pipes are held by pointer because a copied Pipe would close the same descriptors twice.
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (int i = 0; i < 12; ++i) pipes.push_back(std::make_unique<Pipe>());
    // Eight records fit the room reserved at init; the ninth needs memory.
    for (int i = 0; i < 8; ++i) add(PU_NET_TASK_READ, pipes[i]->r, "early");
    pu_alloc_set_alloc_handler(failing_alloc);
    pu_net_task t;
    pu_net_task_init(&t, PU_NET_TASK_READ, 0, pipes[8]->r, record, const_cast<char *>("late"));
    int32_t id = 0;
    bool queued = pu_net_set_net_task(&net_, &t, &id);
    int32_t last_id = net_.last_id;
    // A null handler restores normal allocation. This comes before the expectations, so the
    // failing handler covers just the one call under test, whose results were saved in queued and
    // last_id.
    pu_alloc_set_alloc_handler(nullptr);
    EXPECT_FALSE(queued);
    EXPECT_EQ(last_id, 8) << "a refused task takes no id";
    EXPECT_EQ(pu_array_count(&net_.changes), 8u);
    // The same task goes in once memory is available. Ids 1 to 8 are taken and the refused attempt
    // used none, so it gets 9.
    ASSERT_TRUE(pu_net_set_net_task(&net_, &t, &id));
    EXPECT_EQ(id, 9);
    ASSERT_TRUE(pu_net_process(&net_, 0));
    EXPECT_EQ(pu_array_count(&net_.tasks), 9u);
    ASSERT_EQ(write(pipes[8]->w, "x", 1), 1);
    ASSERT_TRUE(pu_net_process(&net_, 1000));
    EXPECT_EQ(who_was_told(), (std::vector<std::string>{"late"}));
}

TEST(PuNetTask, ArrayHelpers) {
    pu_array tasks;
    pu_array_init(&tasks, sizeof(pu_net_task));
    EXPECT_EQ(pu_net_task_array_get_end(&tasks), nullptr);
    pu_net_task t;
    // 42 need not be an open descriptor, since these helpers search the array and do not poll.
    pu_net_task_init(&t, PU_NET_TASK_READ, 5, 42, nullptr, nullptr);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.cancelable, 1);
    EXPECT_EQ(t.status, 0u);
    t.id = 9;
    ASSERT_TRUE(pu_array_catn(&tasks, &t, 1));
    EXPECT_EQ(pu_net_task_array_find(&tasks, 42), 0u);
    // Both searches return the element count when nothing matches, so with one element 1 means not
    // found. Check the result against the count before using it as an index.
    EXPECT_EQ(pu_net_task_array_find(&tasks, 43), 1u);
    EXPECT_EQ(pu_net_task_array_find_by_task_id(&tasks, 9), 0u);
    EXPECT_EQ(pu_net_task_array_find_by_task_id(&tasks, 8), 1u);
    EXPECT_EQ(pu_net_task_array_get_end(&tasks)->socket, 42);
    pu_array_free(&tasks);
}

}  // namespace
