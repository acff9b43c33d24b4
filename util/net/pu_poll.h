// pu_poll: a set of sockets waited on with one poll() call, plus a pipe whose read end is
// always entry 0, so that any thread can end a wait early with pu_poll_cancel. The blocking
// waits for one socket (pu_poll_wait_read / _write and their _abs forms) are how the system
// builds blocking behaviour on its non-blocking sockets.
//
// Time-outs are milliseconds (negative waits without limit, 0 does not wait). Absolute
// deadlines are milliseconds of the monotonic clock (pu_time_monotonic_msec), so a step of
// the wall clock neither ends a wait at once nor stretches it.
//
// Only pu_poll_cancel is meant for other threads; everything else belongs to the thread
// that waits.
#pragma once

#include <poll.h>

#include "util/net/pu_socket.h"

// Watch flags of pu_poll_set.
#define PU_POLL_READ 1
#define PU_POLL_WRITE 2

// Status bits of pu_poll_get_status.
#define PU_POLL_STATUS_READABLE 1     // input or priority input
#define PU_POLL_STATUS_WRITABLE 2     // output possible
#define PU_POLL_STATUS_ERROR 4        // error, hang-up or invalid descriptor, without input
#define PU_POLL_STATUS_PEER_CLOSED 8  // the peer shut its sending side

typedef struct pu_poll {
    pu_array entries;   // struct pollfd, handed to poll() as it is; entry 0 is the pipe
    int pipe_read;      // non-blocking
    int pipe_write;     // non-blocking: a cancel never blocks, a full pipe is a pending wake
    uint8_t timed_out;  // the last pu_poll_check saw nothing ready within its time-out
} pu_poll;

// On failure everything made so far is released.
pu_bool pu_poll_create(pu_poll *poll);
// Without cancelable, no pipe is made (entry 0 watches nothing and pu_poll_cancel fails): for a
// set that only its own thread ever waits on, one descriptor pair fewer.
pu_bool pu_poll_create2(pu_poll *poll, pu_bool cancelable);
// Empties the set and drops pending cancellations.
pu_bool pu_poll_reset(pu_poll *poll);
pu_bool pu_poll_free(pu_poll *poll);
// Adds the socket or replaces its watch flags (0 keeps it in the set watching nothing).
pu_bool pu_poll_set(pu_poll *poll, pu_socket socket, int flags);
// A socket that is not in the set succeeds.
pu_bool pu_poll_remove(pu_poll *poll, pu_socket socket);
// PU_POLL_STATUS_* bits of the last check; false when the socket is not in the set.
pu_bool pu_poll_get_status(const pu_poll *poll, pu_socket socket, uint32_t *status);
// One poll() over the set. ready gets the count of ready sockets, the pipe not counted
// (its pending cancellations are consumed). Nothing ready sets the timed-out flag.
pu_bool pu_poll_check(pu_poll *poll, int32_t timeout_msec, uint32_t *ready);
// Wakes the current or the next wait; true when the wake byte was written.
pu_bool pu_poll_cancel(pu_poll *poll);
// True while a cancellation is pending.
pu_bool pu_poll_is_canceled(pu_poll *poll);
pu_bool pu_poll_is_timed_out(const pu_poll *poll);
// Waits for one socket: true when it became readable (writable) without an error. A time-out
// is false with the timed-out flag set; a cancellation is false with the flag clear.
pu_bool pu_poll_wait_read(pu_poll *poll, pu_socket socket, int32_t timeout_msec);
pu_bool pu_poll_wait_write(pu_poll *poll, pu_socket socket, int32_t timeout_msec);
// The same until a monotonic deadline; 0 waits without limit; a deadline already reached is
// false at once with the timed-out flag clear.
pu_bool pu_poll_wait_read_abs(pu_poll *poll, pu_socket socket, uint64_t deadline_msec);
pu_bool pu_poll_wait_write_abs(pu_poll *poll, pu_socket socket, uint64_t deadline_msec);
// Index of the socket's entry, or the entry count.
uint32_t pu_pollinfo_array_find(const pu_array *entries, pu_socket socket);
