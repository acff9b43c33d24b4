// Thread start, sleep and priorities over POSIX threads.
// pu_thread_create hands the new thread a heap start record and blocks on a condition of its
// own until the trampoline reports that it runs. The trampoline fills the handle itself (id
// and process id) before that report, so the thread body may already use its own handle, and
// after the report it touches neither the handle nor the creator's stack again.
#include "util/pu_thread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "util/pu_alloc.h"

namespace {

// Lives on the creator's stack for the length of pu_thread_create. The flag, guarded by lock,
// records the report itself, so a notification sent before the creator starts waiting is not lost.
struct start_gate {
    std::mutex lock;
    std::condition_variable cv;
    bool running = false;
};

// Carries the start data across threads. Once pthread_create succeeds the new thread owns it and
// frees it; if the call fails, the creator does.
struct start_record {
    pu_thread_function function;
    void *argument;
    pu_thread *handle;
    start_gate *gate;
};

void *trampoline(void *p) {
    start_record *rec = static_cast<start_record *>(p);
    rec->handle->id = pthread_self();
    rec->handle->pid = static_cast<int32_t>(getpid());
    {
        std::lock_guard<std::mutex> guard(rec->gate->lock);
        rec->gate->running = true;
        // Notifying under the lock keeps the creator inside wait until the guard is released, so
        // the condition variable still exists while it is being signalled.
        rec->gate->cv.notify_one();
    }
    rec->function(rec->argument);
    pu_alloc_free(rec);
    return nullptr;
}

// A pid of -1 marks a handle no thread has filled. Joining or detaching does not restore it, so
// callers must keep track of those themselves.
bool started(const pu_thread *t) {
    return t != nullptr && t->pid != -1;
}

// Priority of a level within [min, max]; 0 for an unknown level or a result out of range.
int level_priority(int level, int min, int max) {
    // Shares of the range in twentieths, indexed by level: level 1 is the maximum, level 7 the
    // minimum. For a range of 1 to 99, level 2 gives 1 + 98 * 16 / 20 = 79.
    static const int kNumerator[8] = {0, 20, 16, 13, 10, 7, 4, 0};
    if (level < 1 || level > 7) return 0;
    const int prio = min + (max - min) * kNumerator[level] / 20;
    return (prio < min || prio > max) ? 0 : prio;
}

}  // namespace

pu_bool pu_thread_init(pu_thread *t) {
    t->id = pthread_t{};
    t->pid = -1;
    return true;
}

pu_bool pu_thread_create(pu_thread *t, size_t stack_size, pu_thread_function function,
                         void *argument) {
    // Marks the handle as not started first, so after any failure below the other calls refuse it.
    pu_thread_init(t);
    start_gate gate;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
    // The new thread starts with its creator's scheduling policy and priority.
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);

    start_record *rec = static_cast<start_record *>(pu_alloc_zero(sizeof(start_record)));
    if (rec == nullptr) {
        pthread_attr_destroy(&attr);
        return false;
    }
    rec->function = function;
    rec->argument = argument;
    rec->handle = t;
    rec->gate = &gate;

    pthread_t id;
    // The local id is not copied into the handle: the trampoline has already written it, and a
    // second write here could race with the thread body using its own handle.
    if (pthread_create(&id, &attr, trampoline, rec) != 0) {
        pu_alloc_free(rec);
        pthread_attr_destroy(&attr);
        return false;
    }
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        // The predicate covers both a spurious wakeup and a thread that reported before this wait
        // began. Returning earlier would destroy the gate while the trampoline still needs it.
        gate.cv.wait(guard, [&] { return gate.running; });
    }
    pthread_attr_destroy(&attr);
    return true;
}

pu_bool pu_thread_detach(pu_thread *t) {
    if (!started(t)) return false;
    return pthread_detach(t->id) == 0;
}

pu_bool pu_thread_join(pu_thread *t) {
    if (!started(t)) return false;
    return pthread_join(t->id, nullptr) == 0;
}

pu_bool pu_thread_sleep(uint32_t msec) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(msec / 1000u);
    ts.tv_nsec = static_cast<long>(msec % 1000u) * 1000000L;
    // 1500 ms becomes 1 s and 500000000 ns. A signal handler that interrupts the sleep makes this
    // return false early; the remaining time is not slept.
    return nanosleep(&ts, nullptr) == 0;
}

// Fills the caller's handle for the current thread, which then passes the started check even
// though pu_thread_create did not make it.
pu_thread *pu_thread_self(pu_thread *t) {
    t->id = pthread_self();
    t->pid = static_cast<int32_t>(getpid());
    return t;
}

int pu_thread_yield(void) {
    return sched_yield();
}

pu_bool pu_thread_is_nptl(void) {
    return true;
}

pu_bool pu_thread_get_policy(pu_thread *t, int *policy) {
    if (!started(t)) return false;
    struct sched_param param;
    return pthread_getschedparam(t->id, policy, &param) == 0;
}

pu_bool pu_thread_set_policy(pu_thread *t, int policy) {
    if (!started(t)) return false;
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    if (min == -1 || max == -1) return false;
    // A new policy starts at the middle of its range, the same value as level 4: for 1 to 99 that
    // is 50.
    const int prio = min + (max - min) * 10 / 20;
    if (prio < min || prio > max) return false;
    struct sched_param param = {};
    param.sched_priority = prio;
    return pthread_setschedparam(t->id, policy, &param) == 0;
}

pu_bool pu_thread_set_priority(pu_thread *t, int level) {
    if (!started(t)) return false;
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(t->id, &policy, &param) != 0) return false;
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    if (min == -1 || max == -1) return false;
    param = {};
    // The policy stays as it was; only the priority changes. A level outside 1 to 7 becomes
    // priority 0, which pthread_setschedparam then accepts or refuses.
    param.sched_priority = level_priority(level, min, max);
    return pthread_setschedparam(t->id, policy, &param) == 0;
}

// Larger numbers mean higher priority while levels run the other way, so -10 selects the policy's
// minimum and 10 its maximum.
pu_bool pu_thread_set_priority_numrical(pu_thread *t, int number) {
    if (number < -10 || number > 10) return false;
    // -10..-8 -> 7, -7..-5 -> 6, ..., -1..1 -> 4, ..., 8..10 -> 1.
    int level;
    if (number <= -8) {
        level = 7;
    } else if (number <= -5) {
        level = 6;
    } else if (number <= -2) {
        level = 5;
    } else if (number <= 1) {
        level = 4;
    } else if (number <= 4) {
        level = 3;
    } else if (number <= 7) {
        level = 2;
    } else {
        level = 1;
    }
    return pu_thread_set_priority(t, level);
}

pu_bool pu_thread_get_priority(pu_thread *t, int *level) {
    if (!started(t)) return false;
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(t->id, &policy, &param) != 0) return false;
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    // Equal bounds would divide by zero below, and a single-valued range cannot tell levels apart.
    // Linux's default SCHED_OTHER policy has such a range, so this returns false there.
    if (min == -1 || max == -1 || min == max) return false;
    static const int kLevel[8] = {7, 6, 5, 4, 3, 2, 1, 1};
    // Maps the range to steps 0 to 7, where the top two both mean level 1. For 1 to 99, priority
    // 50 gives 49 * 7 / 98 = 3, hence level 4, matching what pu_thread_set_priority stores for
    // that level.
    int k = (param.sched_priority - min) * 7 / (max - min);
    if (k < 0) k = 0;
    if (k > 7) k = 7;
    *level = kLevel[k];
    return true;
}
