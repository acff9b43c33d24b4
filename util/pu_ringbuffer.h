// pu_ringbuffer: a fixed-size byte queue between one producing and one consuming thread.
//
// The producer marks the end of the data by writing length 0; either side stops the transfer
// by closing the ring, after which both fail. Each side has a blocking form of its operation
// (no out count) and a non-blocking one (with an out count). Blocking is done by sleeping in
// 1 ms steps outside the locks rather than with condition variables, so neither side can
// hold the other up; a close is noticed within a step. Life cycle: init, open, transfer,
// close, then open again or free; resize only while closed.
#pragma once

#include <atomic>

#include "util/pu_mutex.h"
#include "util/pu_types.h"

typedef struct pu_ringbuffer {
    uint8_t *data;      // capacity bytes from pu_alloc
    uint32_t capacity;  // 8192 when 0 is asked for
    uint32_t read_pos;  // index of the oldest unread byte; always below capacity
    uint32_t used;      // unread bytes; the write position is (read_pos + used) % capacity
    uint8_t eof;        // set by the producer, cleared by open
    std::atomic<bool> opened;
    pu_mutex data_lock;   // guards data, read_pos, used and eof
    pu_mutex state_lock;  // guards opened and the storage during open, close and resize
} pu_ringbuffer;

// Any failure undoes the earlier steps.
pu_bool pu_ringbuffer_init(pu_ringbuffer *ring, uint32_t capacity);
void pu_ringbuffer_free(pu_ringbuffer *ring);
// False when already opened; otherwise empties the ring and clears the end mark.
pu_bool pu_ringbuffer_open(pu_ringbuffer *ring);
// Blocked readers and writers notice within 1 ms and fail.
void pu_ringbuffer_close(pu_ringbuffer *ring);
pu_bool pu_ringbuffer_is_opened(pu_ringbuffer *ring, pu_bool *opened);
// True in *eof when the end is marked and every byte has been read.
pu_bool pu_ringbuffer_is_eof(pu_ringbuffer *ring, pu_bool *eof);
// Only while closed; the contents are lost. Keeps the old storage when allocation fails.
pu_bool pu_ringbuffer_resize(pu_ringbuffer *ring, uint32_t capacity);
pu_bool pu_ringbuffer_get_size(pu_ringbuffer *ring, uint32_t *capacity);
pu_bool pu_ringbuffer_get_used_size(pu_ringbuffer *ring, uint32_t *count);
pu_bool pu_ringbuffer_get_free_size(pu_ringbuffer *ring, uint32_t *count);
// The byte offset places after the read position, not consumed; false when offset >= used.
pu_bool pu_ringbuffer_peek(pu_ringbuffer *ring, uint8_t *byte, uint32_t offset);
// With count: one step, true with what it delivered (possibly 0, and never across the wrap
// point). Without: blocks until length bytes arrived, true; false when the end of the data
// comes first (the bytes before it are consumed). False when the ring is (or gets) closed.
pu_bool pu_ringbuffer_read(pu_ringbuffer *ring, void *destination, uint32_t length,
                           uint32_t *count);
// Length 0 marks the end of the data. With count: one pass, true with as much as fitted.
// Without: blocks until every byte is written. False when closed or after the end mark.
pu_bool pu_ringbuffer_write(pu_ringbuffer *ring, const void *source, uint32_t length,
                            uint32_t *count);
// Discards up to min(length, 1024) bytes with one non-blocking read.
pu_bool pu_ringbuffer_skip(pu_ringbuffer *ring, uint32_t length, uint32_t *count);
