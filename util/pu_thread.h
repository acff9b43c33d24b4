// Threads: the only way the system starts a thread, plus sleeping, scheduling policies and a
// seven-step priority scale (1 highest the policy allows, 7 lowest) that is independent of the
// policy in force. No function here logs; every failure is a false result.
#pragma once

#include <pthread.h>

#include "util/pu_types.h"

// A thread handle, owned by whoever starts the thread. pid is -1 while the handle was never
// started; the new thread sets it to its process id when it begins to run.
typedef struct pu_thread {
    pthread_t id;
    int32_t pid;
} pu_thread;

typedef void (*pu_thread_function)(void *argument);

// Thread id 0, process id -1; always true.
pu_bool pu_thread_init(pu_thread *t);
// Starts function(argument) on a new thread with the given stack size (0, or a size the
// platform refuses, keeps its default) and inherited scheduling. Returns only once the new
// thread runs, so the handle can be joined or detached at once; false when no thread started.
pu_bool pu_thread_create(pu_thread *t, size_t stack_size, pu_thread_function function,
                         void *argument);
// False for a never-started handle.
pu_bool pu_thread_detach(pu_thread *t);
pu_bool pu_thread_join(pu_thread *t);
// False when the sleep was interrupted by a signal.
pu_bool pu_thread_sleep(uint32_t msec);
// Fills t with the calling thread and the process id; returns t.
pu_thread *pu_thread_self(pu_thread *t);
int pu_thread_yield(void);
// The platform threads are the native POSIX ones: always true.
pu_bool pu_thread_is_nptl(void);

pu_bool pu_thread_get_policy(pu_thread *t, int *policy);
// Sets the policy with the priority in the middle of its range.
pu_bool pu_thread_set_policy(pu_thread *t, int policy);
// Level 1 (highest) to 7 (lowest) within the thread's current policy.
pu_bool pu_thread_set_priority(pu_thread *t, int level);
// Number -10 (lowest) to 10 (highest) mapped onto the seven levels; false outside that range.
pu_bool pu_thread_set_priority_numrical(pu_thread *t, int number);
// False for a never-started handle, a failed query or a policy with a single priority.
pu_bool pu_thread_get_priority(pu_thread *t, int *level);
