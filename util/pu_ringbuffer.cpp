// Ring buffer between two threads.
//
// Each step takes the data lock only for the copy, at most two contiguous pieces; waiting
// happens outside it by sleeping 1 ms. The opened flag is atomic because the waiting loops
// read it without the state lock. Resize allocates the new storage before it lets go of the
// old, so a failed resize leaves a usable ring.
#include "util/pu_ringbuffer.h"

#include <string.h>

#include <algorithm>

#include "util/pu_alloc.h"
#include "util/pu_thread.h"

namespace {

// Stands in for a requested capacity of 0 in init and resize, so the remainders taken by capacity
// in peek and write never divide by zero.
constexpr uint32_t kDefaultCapacity = 8192;
// Bounds the stack buffer in pu_ringbuffer_skip; discarding 3000 bytes therefore takes at least
// three calls.
constexpr uint32_t kSkipMax = 1024;

// Holds a mutex until the end of the enclosing block, so every early return releases it. Not
// copyable, since a copy would unlock the same mutex twice.
class locked {
public:
    explicit locked(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~locked() { pu_mutex_unlock(m_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pu_mutex *m_;
};

}  // namespace

pu_bool pu_ringbuffer_init(pu_ringbuffer *ring, uint32_t capacity) {
    ring->data = nullptr;
    ring->capacity = capacity != 0 ? capacity : kDefaultCapacity;
    ring->read_pos = 0;
    ring->used = 0;
    ring->eof = 0;
    ring->opened.store(false);
    if (!pu_mutex_create(&ring->data_lock)) return false;
    if (!pu_mutex_create(&ring->state_lock)) {
        pu_mutex_free(&ring->data_lock);
        return false;
    }
    ring->data = static_cast<uint8_t *>(pu_alloc(ring->capacity));
    if (ring->data == nullptr) {
        pu_mutex_free(&ring->state_lock);
        pu_mutex_free(&ring->data_lock);
        return false;
    }
    return true;
}

// Takes neither lock and destroys both, so both threads must be done with the ring before this is
// called.
void pu_ringbuffer_free(pu_ringbuffer *ring) {
    pu_alloc_free(ring->data);
    ring->data = nullptr;
    pu_mutex_free(&ring->state_lock);
    pu_mutex_free(&ring->data_lock);
}

pu_bool pu_ringbuffer_open(pu_ringbuffer *ring) {
    // The state lock comes before the data lock here and in resize; taking them in the opposite
    // order anywhere could deadlock.
    locked state(&ring->state_lock);
    if (ring->opened.load()) return false;
    {
        locked data(&ring->data_lock);
        ring->read_pos = 0;
        ring->used = 0;
        ring->eof = 0;
    }
    // Set only after the ring has been emptied, so a thread that sees the flag never meets bytes
    // or an end mark from the previous use.
    ring->opened.store(true);
    return true;
}

void pu_ringbuffer_close(pu_ringbuffer *ring) {
    locked state(&ring->state_lock);
    // Only the flag changes: unread bytes stay countable and can still be peeked until the next
    // open or resize.
    ring->opened.store(false);
}

pu_bool pu_ringbuffer_is_opened(pu_ringbuffer *ring, pu_bool *opened) {
    *opened = ring->opened.load();
    return true;
}

pu_bool pu_ringbuffer_is_eof(pu_ringbuffer *ring, pu_bool *eof) {
    locked data(&ring->data_lock);
    *eof = ring->eof && ring->used == 0;
    return true;
}

pu_bool pu_ringbuffer_resize(pu_ringbuffer *ring, uint32_t capacity) {
    locked state(&ring->state_lock);
    if (ring->opened.load()) return false;
    if (capacity == 0) capacity = kDefaultCapacity;
    auto *storage = static_cast<uint8_t *>(pu_alloc(capacity));
    if (storage == nullptr) return false;
    // Being closed does not keep peek and the size queries out, so the storage is swapped under
    // the data lock as well.
    locked data(&ring->data_lock);
    pu_alloc_free(ring->data);
    ring->data = storage;
    ring->capacity = capacity;
    ring->read_pos = 0;
    ring->used = 0;
    return true;
}

pu_bool pu_ringbuffer_get_size(pu_ringbuffer *ring, uint32_t *capacity) {
    *capacity = ring->capacity;
    return true;
}

pu_bool pu_ringbuffer_get_used_size(pu_ringbuffer *ring, uint32_t *count) {
    locked data(&ring->data_lock);
    *count = ring->used;
    return true;
}

pu_bool pu_ringbuffer_get_free_size(pu_ringbuffer *ring, uint32_t *count) {
    locked data(&ring->data_lock);
    *count = ring->capacity - ring->used;
    return true;
}

pu_bool pu_ringbuffer_peek(pu_ringbuffer *ring, uint8_t *byte, uint32_t offset) {
    locked data(&ring->data_lock);
    if (offset >= ring->used) return false;
    // The sum is formed in 64 bits because two 32-bit positions could overflow. With capacity 8,
    // read_pos 6 and offset 3 the index is 1.
    const uint64_t at = (static_cast<uint64_t>(ring->read_pos) + offset) % ring->capacity;
    *byte = ring->data[at];
    return true;
}

pu_bool pu_ringbuffer_read(pu_ringbuffer *ring, void *destination, uint32_t length,
                           uint32_t *count) {
    auto *out = static_cast<uint8_t *>(destination);
    if (count != nullptr) *count = 0;
    while (length > 0) {
        if (!ring->opened.load()) return false;
        uint32_t n = 0;
        {
            locked data(&ring->data_lock);
            // A blocking read that the end cuts short fails: its caller expects length bytes.
            if (ring->eof && ring->used == 0) return count != nullptr;
            // Stops at the end of the storage. With capacity 8, read_pos 6, used 5 and length 4,
            // this takes 2 bytes and read_pos returns to 0; a blocking read fetches the other 2 in
            // its next round.
            n = std::min({ring->used, length, ring->capacity - ring->read_pos});
            memcpy(out, ring->data + ring->read_pos, n);
            ring->read_pos += n;
            if (ring->read_pos == ring->capacity) ring->read_pos = 0;
            ring->used -= n;
        }
        out += n;
        length -= n;
        // A count of 0 means either empty for now or finished; pu_ringbuffer_is_eof tells the two
        // apart.
        if (count != nullptr) {
            *count = n;
            return true;
        }
        if (n == 0) pu_thread_sleep(1);
    }
    return true;
}

pu_bool pu_ringbuffer_write(pu_ringbuffer *ring, const void *source, uint32_t length,
                            uint32_t *count) {
    const auto *in = static_cast<const uint8_t *>(source);
    if (count != nullptr) *count = 0;
    if (!ring->opened.load()) return false;
    if (length == 0) {
        locked data(&ring->data_lock);
        ring->eof = 1;
        return true;
    }
    for (;;) {
        uint32_t written = 0;
        {
            locked data(&ring->data_lock);
            if (ring->eof) return false;
            const uint32_t space = ring->capacity - ring->used;
            if (space > 0) {
                const uint32_t at = static_cast<uint32_t>(
                    (static_cast<uint64_t>(ring->read_pos) + ring->used) % ring->capacity);
                // With capacity 8, read_pos 3, used 2 and length 6, at is 5 and space is 6: 3
                // bytes go to the end of the storage and 3 to its start.
                const uint32_t first = std::min({length, space, ring->capacity - at});
                memcpy(ring->data + at, in, first);
                // Comes to 0 unless the first piece reached the end of the storage with both input
                // and space left over.
                const uint32_t second = std::min(length - first, space - first);
                memcpy(ring->data, in + first, second);
                written = first + second;
                ring->used += written;
            }
        }
        in += written;
        length -= written;
        if (count != nullptr) {
            *count = written;
            return true;
        }
        // Tested before the opened flag, so a write whose last byte was stored succeeds even if
        // the ring is closed meanwhile.
        if (length == 0) return true;
        if (!ring->opened.load()) return false;
        if (written == 0) pu_thread_sleep(1);
    }
}

pu_bool pu_ringbuffer_skip(pu_ringbuffer *ring, uint32_t length, uint32_t *count) {
    if (count != nullptr) *count = 0;
    if (length == 0) return true;
    if (!ring->opened.load()) return false;
    uint8_t scratch[kSkipMax];
    uint32_t n = 0;
    // Passing the local n selects the non-blocking read even when the caller gave no count.
    const pu_bool ok = pu_ringbuffer_read(ring, scratch, std::min(length, kSkipMax), &n);
    if (count != nullptr) *count = n;
    return ok;
}
