// Recursive mutexes and condition variables: the primitives of every lock in the system.
// Every pu_mutex is recursive, so a module may call its own locked entry points while it
// holds its lock. Timed waits measure their time-out on the monotonic clock.
#pragma once

#include <pthread.h>

#include "util/pu_types.h"

typedef struct pu_mutex {
    pthread_mutex_t mutex;
} pu_mutex;

typedef struct pu_cond {
    pthread_cond_t cond;
} pu_cond;

// All return true on success.
pu_bool pu_mutex_create(pu_mutex *m);
// False for NULL.
pu_bool pu_mutex_free(pu_mutex *m);
pu_bool pu_mutex_lock(pu_mutex *m);
// False when another thread holds the mutex.
pu_bool pu_mutex_trylock(pu_mutex *m);
// Waits for ever when timeout_msec is negative; otherwise tries every 10 ms until more than
// timeout_msec have passed on the monotonic clock since the first try, then gives up (false).
pu_bool pu_mutex_lock_within(pu_mutex *m, int32_t timeout_msec);
pu_bool pu_mutex_unlock(pu_mutex *m);

pu_bool pu_cond_create(pu_cond *c);
pu_bool pu_cond_free(pu_cond *c);
// Waits until signalled; m must be held (once) by the caller and is held again on return.
pu_bool pu_cond_wait(pu_cond *c, pu_mutex *m);
// As pu_cond_wait, but gives up after msec milliseconds: false on time-out or error.
pu_bool pu_cond_timedwait(pu_cond *c, pu_mutex *m, uint32_t msec);
pu_bool pu_cond_signal(pu_cond *c);
pu_bool pu_cond_broadcast(pu_cond *c);

#ifdef __cplusplus
// Holds a mutex for the lifetime of a scope.
class pu_mutex_guard {
public:
    explicit pu_mutex_guard(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~pu_mutex_guard() { pu_mutex_unlock(m_); }
    pu_mutex_guard(const pu_mutex_guard &) = delete;
    pu_mutex_guard &operator=(const pu_mutex_guard &) = delete;

private:
    pu_mutex *m_;
};
#endif
