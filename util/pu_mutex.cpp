// Recursive mutexes and condition variables over POSIX threads.
// All mutexes share one process-wide recursive attribute, made once on first use. Condition
// variables are bound to CLOCK_MONOTONIC so that a timed wait lasts its time-out even when
// the wall clock is stepped while it waits.
#include "util/pu_mutex.h"

#include <errno.h>
#include <time.h>

#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Wraps the pthread calls so that each result becomes true or false. Mutex creation goes through
// the shared attribute built here, and a failure to build it is remembered, so every later
// pu_mutex_create fails too. The condition waits work on a pu_mutex the caller already holds, and
// their deadlines use the same clock that pu_cond_create selects.
const pthread_mutexattr_t *recursive_attr() {
    static pthread_mutexattr_t attr;
    static const bool ready = [] {
        if (pthread_mutexattr_init(&attr) != 0) return false;
        return pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
    }();
    return ready ? &attr : nullptr;
}

}  // namespace

pu_bool pu_mutex_create(pu_mutex *m) {
    const pthread_mutexattr_t *attr = recursive_attr();
    if (m == nullptr || attr == nullptr) return false;
    return pthread_mutex_init(&m->mutex, attr) == 0;
}

pu_bool pu_mutex_free(pu_mutex *m) {
    if (m == nullptr) return false;
    return pthread_mutex_destroy(&m->mutex) == 0;
}

pu_bool pu_mutex_lock(pu_mutex *m) {
    return pthread_mutex_lock(&m->mutex) == 0;
}

// Also succeeds when the calling thread already owns the mutex; each success needs its own unlock.
pu_bool pu_mutex_trylock(pu_mutex *m) {
    return pthread_mutex_trylock(&m->mutex) == 0;
}

pu_bool pu_mutex_lock_within(pu_mutex *m, int32_t timeout_msec) {
    if (timeout_msec < 0) return pu_mutex_lock(m);
    constexpr uint32_t retry_msec = 10;
    uint64_t start = 0;
    pu_time_monotonic_msec(&start);
    for (;;) {
        if (pu_mutex_trylock(m)) return true;
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        // Checked only after a failed try, so even a time-out of 0 tries at least once. With 25,
        // tries fall at about 0, 10, 20 and 30 ms.
        if (now - start > static_cast<uint64_t>(timeout_msec)) return false;
        pu_thread_sleep(retry_msec);
    }
}

pu_bool pu_mutex_unlock(pu_mutex *m) {
    return pthread_mutex_unlock(&m->mutex) == 0;
}

pu_bool pu_cond_create(pu_cond *c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&c->cond, &attr) == 0;
    // The attribute can go on both paths: an initialised condition variable no longer depends on
    // it.
    pthread_condattr_destroy(&attr);
    return ok;
}

pu_bool pu_cond_free(pu_cond *c) {
    return pthread_cond_destroy(&c->cond) == 0;
}

// Wake-ups can be spurious, so callers recheck their condition in a loop.
pu_bool pu_cond_wait(pu_cond *c, pu_mutex *m) {
    return pthread_cond_wait(&c->cond, &m->mutex) == 0;
}

pu_bool pu_cond_timedwait(pu_cond *c, pu_mutex *m, uint32_t msec) {
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
    deadline.tv_sec += static_cast<time_t>(msec / 1000u);
    deadline.tv_nsec += static_cast<long>(msec % 1000u) * 1000000L;
    // One carry is enough, as both parts are below a second: 1500 ms from 10.7 s gives 11 s and
    // 1200000000 ns, hence 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&c->cond, &m->mutex, &deadline) == 0;
}

pu_bool pu_cond_signal(pu_cond *c) {
    return pthread_cond_signal(&c->cond) == 0;
}

pu_bool pu_cond_broadcast(pu_cond *c) {
    return pthread_cond_broadcast(&c->cond) == 0;
}
