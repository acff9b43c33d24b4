// Poll sets. The entry array holds struct pollfd records so that it is passed to poll()
// without copying; entry 0 is the read end of the wake pipe. Both pipe ends are
// non-blocking: a burst of cancellations can fill the pipe without blocking the cancelling
// thread, and a check drains at most 128 bytes, which is enough because one byte wakes.
#include "util/net/pu_poll.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "util/pu_time.h"

namespace {

// POLLERR, POLLHUP and POLLNVAL are missing here because poll() reports them unasked, so a socket
// set with flags 0 still shows errors.
constexpr short k_read_events = POLLIN | POLLPRI | POLLRDHUP;
constexpr short k_write_events = POLLOUT | POLLRDHUP;

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Callers pass the entry count for a socket that was not found and rely on getting null back. The
// pointer must not be kept across an append or a removal, which can move the entries.
pollfd *entry_at(const pu_poll *poll, uint32_t index) {
    return static_cast<pollfd *>(pu_array_get_pos(&poll->entries, index));
}

// Must run while the array is empty, since pu_poll_check takes index 0 for the pipe.
bool add_pipe_entry(pu_poll *poll) {
    pollfd entry = {poll->pipe_read, POLLIN | POLLPRI, 0};
    return pu_array_catn(&poll->entries, &entry, 1);
}

// With 200 cancellations pending, one call takes 128 bytes, and the other 72 end the next check
// early too.
void drain_pipe(pu_poll *poll) {
    if (poll->pipe_read < 0) return;
    char sink[128];
    ssize_t n;
    do {
        n = read(poll->pipe_read, sink, sizeof(sink));
    } while (n < 0 && errno == EINTR);
}

// Deadline 5000 at clock 4800 gives 200; at clock 5000 or later it gives 0 with passed set, so
// that the caller returns without polling.
int32_t remaining(uint64_t deadline, bool *passed) {
    *passed = false;
    if (deadline == 0) return -1;
    uint64_t now;
    pu_time_monotonic_msec(&now);
    if (deadline <= now) {
        *passed = true;
        return 0;
    }
    uint64_t left = deadline - now;
    // Without the clamp a far deadline could turn negative in the cast, which means no limit.
    return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

// The socket joins the set only for this wait. One that was already in it gets its flags replaced
// and is gone afterwards. Other sockets in the set can end the wait too; the result is then false,
// because this one's status lacks the wanted bit.
bool wait_one(pu_poll *poll, pu_socket socket, int32_t timeout, int flags, uint32_t want) {
    if (!pu_poll_set(poll, socket, flags)) return false;
    uint32_t ready = 0;
    uint32_t status = 0;
    // A time-out and a cancellation both arrive as a successful check with ready 0; timed_out
    // tells them apart.
    bool ok = pu_poll_check(poll, timeout, &ready) && ready > 0 &&
              pu_poll_get_status(poll, socket, &status);
    pu_poll_remove(poll, socket);
    return ok && (status & want) && !(status & PU_POLL_STATUS_ERROR);
}

}  // namespace

pu_bool pu_poll_create(pu_poll *poll) {
    return pu_poll_create2(poll, true);
}

pu_bool pu_poll_create2(pu_poll *poll, pu_bool cancelable) {
    // Initialised before the pipe is made, so that the set can go to pu_poll_free after any
    // failure below.
    pu_array_init(&poll->entries, sizeof(pollfd));
    poll->timed_out = 0;
    if (!cancelable) {
        // poll() skips an entry with a negative descriptor.
        poll->pipe_read = poll->pipe_write = -1;
        return add_pipe_entry(poll);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        poll->pipe_read = poll->pipe_write = -1;
        return false;
    }
    poll->pipe_read = fds[0];
    poll->pipe_write = fds[1];
    if (!set_nonblocking(fds[0]) || !set_nonblocking(fds[1]) || !add_pipe_entry(poll)) {
        pu_array_free(&poll->entries);
        close(fds[0]);
        close(fds[1]);
        poll->pipe_read = poll->pipe_write = -1;
        return false;
    }
    return true;
}

// Truncating first puts the pipe back at index 0. Sockets have to be set again afterwards.
pu_bool pu_poll_reset(pu_poll *poll) {
    pu_array_truncate(&poll->entries);
    drain_pipe(poll);
    return add_pipe_entry(poll);
}

pu_bool pu_poll_free(pu_poll *poll) {
    if (poll == nullptr) return false;
    pu_array_free(&poll->entries);
    if (poll->pipe_read >= 0) close(poll->pipe_read);
    if (poll->pipe_write >= 0) close(poll->pipe_write);
    // Closed descriptor numbers are reused by the system, so they are forgotten here; a second
    // close could hit an unrelated file.
    poll->pipe_read = poll->pipe_write = -1;
    return true;
}

pu_bool pu_poll_set(pu_poll *poll, pu_socket socket, int flags) {
    short events = 0;
    if (flags & PU_POLL_READ) events |= k_read_events;
    if (flags & PU_POLL_WRITE) events |= k_write_events;
    uint32_t at = pu_pollinfo_array_find(&poll->entries, socket);
    if (pollfd *entry = entry_at(poll, at)) {
        entry->events = events;
        // Clears the result of an earlier check, which pu_poll_get_status would otherwise report
        // for the new flags.
        entry->revents = 0;
        return true;
    }
    pollfd entry = {socket, events, 0};
    return pu_array_catn(&poll->entries, &entry, 1);
}

pu_bool pu_poll_remove(pu_poll *poll, pu_socket socket) {
    uint32_t at = pu_pollinfo_array_find(&poll->entries, socket);
    if (at >= pu_array_count(&poll->entries)) return true;
    return pu_array_remove(&poll->entries, at);
}

// POLLIN with POLLHUP gives READABLE alone, and once the input is read POLLHUP alone gives ERROR.
// *status is left untouched when the socket is not in the set.
pu_bool pu_poll_get_status(const pu_poll *poll, pu_socket socket, uint32_t *status) {
    const pollfd *entry = entry_at(poll, pu_pollinfo_array_find(&poll->entries, socket));
    if (entry == nullptr) return false;
    uint32_t bits = 0;
    short r = entry->revents;
    if (r & (POLLIN | POLLPRI)) bits |= PU_POLL_STATUS_READABLE;
    if (r & POLLOUT) bits |= PU_POLL_STATUS_WRITABLE;
    // Pending input is reported first, so that the last bytes before an error are read.
    if ((r & (POLLERR | POLLHUP | POLLNVAL)) && !(r & POLLIN)) bits |= PU_POLL_STATUS_ERROR;
    if (r & POLLRDHUP) bits |= PU_POLL_STATUS_PEER_CLOSED;
    *status = bits;
    return true;
}

pu_bool pu_poll_check(pu_poll *poll, int32_t timeout_msec, uint32_t *ready) {
    poll->timed_out = 0;
    *ready = 0;
    pollfd *entries = static_cast<pollfd *>(poll->entries.data);
    nfds_t count = pu_array_count(&poll->entries);
    if (entries == nullptr || count == 0) return false;
    // POSIX defines only -1 as waiting without limit, so other negative values are mapped to it.
    int n = ::poll(entries, count, timeout_msec < 0 ? -1 : timeout_msec);
    if (n < 0) return false;
    if (n == 0) {
        poll->timed_out = 1;
        return true;
    }
    // poll() counts the pipe as well: with the pipe and two sockets ready, n is 3 and ready
    // becomes 2. With the pipe alone, ready is 0 while timed_out stays clear, which is the mark of
    // a cancellation.
    if (entries[0].revents & (POLLIN | POLLPRI)) {
        drain_pipe(poll);
        --n;
    }
    *ready = static_cast<uint32_t>(n);
    return true;
}

// The byte stays in the pipe until a check or a reset drains it, so a cancel sent between two
// waits ends the next one. When the pipe is full the result is false, although a wake is pending.
pu_bool pu_poll_cancel(pu_poll *poll) {
    ssize_t n;
    do {
        n = write(poll->pipe_write, "0", 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Polls the pipe without waiting and reads nothing, so the cancellation stays pending for the next
// check. Without a pipe the descriptor is -1, which poll() ignores, and the answer is false.
pu_bool pu_poll_is_canceled(pu_poll *poll) {
    pollfd entry = {poll->pipe_read, POLLIN | POLLPRI, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLPRI));
}

pu_bool pu_poll_is_timed_out(const pu_poll *poll) {
    return poll->timed_out != 0;
}

pu_bool pu_poll_wait_read(pu_poll *poll, pu_socket socket, int32_t timeout_msec) {
    return wait_one(poll, socket, timeout_msec, PU_POLL_READ, PU_POLL_STATUS_READABLE);
}

pu_bool pu_poll_wait_write(pu_poll *poll, pu_socket socket, int32_t timeout_msec) {
    return wait_one(poll, socket, timeout_msec, PU_POLL_WRITE, PU_POLL_STATUS_WRITABLE);
}

pu_bool pu_poll_wait_read_abs(pu_poll *poll, pu_socket socket, uint64_t deadline_msec) {
    // Cleared here because a deadline already reached returns before pu_poll_check could clear the
    // flag of an earlier wait.
    poll->timed_out = 0;
    bool passed;
    int32_t timeout = remaining(deadline_msec, &passed);
    if (passed) return false;
    return pu_poll_wait_read(poll, socket, timeout);
}

pu_bool pu_poll_wait_write_abs(pu_poll *poll, pu_socket socket, uint64_t deadline_msec) {
    poll->timed_out = 0;
    bool passed;
    int32_t timeout = remaining(deadline_msec, &passed);
    if (passed) return false;
    return pu_poll_wait_write(poll, socket, timeout);
}

uint32_t pu_pollinfo_array_find(const pu_array *entries, pu_socket socket) {
    uint32_t count = pu_array_count(entries);
    const pollfd *e = static_cast<const pollfd *>(entries->data);
    for (uint32_t i = 0; i < count; ++i)
        if (e[i].fd == socket) return i;
    return count;
}
