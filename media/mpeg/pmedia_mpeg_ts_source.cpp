// The file, memory and push kinds of the transport-stream source.
//
// The push source joins a producer thread (push) and the parser's thread (open, read, seek,
// get_position). The ring buffer and its read index change only under the source's mutex;
// the fill count and the flags are atomics so that the polling side can look at them without
// the lock. Either side's close makes both sides fail at their next step.
#include "media/mpeg/pmedia_mpeg_ts_source.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "media/pmedia_source_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

namespace {

const char kPushTag[] = "pmedia_mpeg_ts_source_push";
const char kFileTypeId[] = "5d0b7e64-3f1c-4a8e-9b27-61c4f0a2d913";
const char kMemoryTypeId[] = "a83e2c51-7d94-4b06-8f1a-2e9c5b7d4016";
const char kPushTypeId[] = "c4f19a07-6b2e-4d53-a8e0-93d7b1c5f248";
// Largest piece a forward seek of the push source reads at once.
const uint32_t kPushSkipPiece = 1024;

// What the three kinds keep for the extra operations.
struct ts_fields {
    uint32_t time_index_duration_ms;
    uint8_t time_index_valid;
    uintptr_t user_word;
    uint64_t content_size;
    // Owned by the source: a copy made by set_title and released by the kind's free function.
    char *title;
};

struct file_ts_source {
    // ts has to stay the first member of the record, as in the other two kinds, because a
    // pmedia_source pointer is cast straight to the record.
    pmedia_mpeg_ts_source ts;
    ts_fields fields;
    char *path;
    // -1 while the file is closed.
    int fd;
};

struct memory_ts_source {
    pmedia_mpeg_ts_source ts;
    ts_fields fields;
    // Borrowed: memory_free does not release it, so the caller keeps the bytes alive as long as
    // the source is read.
    const uint8_t *data;
    uint64_t size;
    // Stays at or below size, which the subtraction in memory_read relies on.
    uint64_t position;
};

struct push_ts_source {
    pmedia_mpeg_ts_push_source push;
    ts_fields fields;
    uint8_t *ring;
    uint32_t capacity;
    // No write index is stored; push_some derives it from this one and fill.
    uint32_t read_index;
    std::atomic<uint32_t> fill;
    uint64_t position;  // bytes handed to the reader
    uint32_t opened;
    std::atomic<bool> closed;
    std::atomic<bool> end_of_data;
    pu_mutex mutex;
};

// The fields record sits right after the ts member in every kind.
ts_fields *fields_of(pmedia_mpeg_ts_source *s) {
    // A source that is neither file nor memory is taken to be a push source, so these operations
    // must not be used on a source of another kind.
    if (pmedia_source_is_kind(&s->base, kFileTypeId))
        return &reinterpret_cast<file_ts_source *>(s)->fields;
    if (pmedia_source_is_kind(&s->base, kMemoryTypeId))
        return &reinterpret_cast<memory_ts_source *>(s)->fields;
    return &reinterpret_cast<push_ts_source *>(s)->fields;
}

pu_bool set_time_index_duration(pmedia_mpeg_ts_source *s, uint32_t duration_ms, uint8_t valid) {
    ts_fields *f = fields_of(s);
    f->time_index_duration_ms = duration_ms;
    f->time_index_valid = valid;
    return true;
}

pu_bool get_time_index_duration(pmedia_mpeg_ts_source *s, uint32_t *duration_ms, uint8_t *valid) {
    const ts_fields *f = fields_of(s);
    if (duration_ms) *duration_ms = f->time_index_duration_ms;
    if (valid) *valid = f->time_index_valid;
    return true;
}

pu_bool set_content_size(pmedia_mpeg_ts_source *s, uint64_t size) {
    fields_of(s)->content_size = size;
    return true;
}

pu_bool get_content_size(pmedia_mpeg_ts_source *s, uint64_t *size) {
    if (size) *size = fields_of(s)->content_size;
    return true;
}

pu_bool set_user_word(pmedia_mpeg_ts_source *s, uintptr_t word) {
    fields_of(s)->user_word = word;
    return true;
}

pu_bool get_user_word(pmedia_mpeg_ts_source *s, uintptr_t *word) {
    if (word) *word = fields_of(s)->user_word;
    return true;
}

pu_bool set_title(pmedia_mpeg_ts_source *s, const char *text) {
    ts_fields *f = fields_of(s);
    // The old title goes first, so it is lost even if the copy fails, and a pointer obtained from
    // get_title is no longer valid after this.
    pu_alloc_free(f->title);
    f->title = nullptr;
    if (!text) return true;
    return pu_str_clone(text, &f->title);
}

pu_bool get_title(pmedia_mpeg_ts_source *s, const char **text) {
    if (text) *text = fields_of(s)->title;
    return true;
}

pu_bool reserved_any(pmedia_source *, uintptr_t) {
    return true;
}

pu_bool no_size(pmedia_source *, uint64_t *) {
    return false;
}

pu_bool no_uri(pmedia_source *, pu_uri *) {
    return false;
}

pu_bool no_clone(pmedia_source *, pmedia_source **out) {
    // Cleared so that a caller who overlooks the result does not go on with a stale pointer.
    if (out) *out = nullptr;
    return false;
}

void fill_ts_operations(pmedia_mpeg_ts_source *ts) {
    // Installs what the kinds share. A kind that replaces one of these, as the memory kind does
    // for the content size, has to do so after this call.
    ts->base.reserved = reserved_any;
    ts->base.get_size = no_size;
    ts->base.get_uri = no_uri;
    ts->base.clone = no_clone;
    ts->set_time_index_duration = set_time_index_duration;
    ts->get_time_index_duration = get_time_index_duration;
    ts->set_content_size = set_content_size;
    ts->get_content_size = get_content_size;
    ts->set_user_word = set_user_word;
    ts->get_user_word = get_user_word;
    ts->set_title = set_title;
    ts->get_title = get_title;
}

// ---- file

file_ts_source *as_file(pmedia_source *s) {
    return reinterpret_cast<file_ts_source *>(s);
}

void file_free(pmedia_source *s) {
    file_ts_source *f = as_file(s);
    if (f->fd >= 0) pu_file_close(f->fd);
    pu_alloc_free(f->fields.title);
    pu_alloc_free(f->path);
    pu_alloc_free(f);
}

pu_bool file_open(pmedia_source *s) {
    file_ts_source *f = as_file(s);
    // Opening an open source is refused, since storing a second descriptor would lose the first.
    if (f->fd >= 0 || !f->path) return false;
    int fd = -1;
    if (!pu_file_open_read(&fd, f->path)) return false;
    f->fd = fd;
    return true;
}

pu_bool file_close(pmedia_source *s) {
    file_ts_source *f = as_file(s);
    if (f->fd < 0) return true;
    const pu_bool ok = pu_file_close(f->fd);
    // Reset even when the close failed, so that file_free does not close the same descriptor
    // again.
    f->fd = -1;
    return ok;
}

pu_bool file_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    file_ts_source *f = as_file(s);
    size_t n = 0;
    if (f->fd < 0 || !pu_file_read(f->fd, buffer, length, &n)) return false;
    *count = static_cast<uint32_t>(n);
    return true;
}

pu_bool file_get_position(pmedia_source *s, uint64_t *position) {
    file_ts_source *f = as_file(s);
    return f->fd >= 0 && pu_file_seek_pos(f->fd, position);
}

pu_bool file_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    file_ts_source *f = as_file(s);
    uint64_t pos = 0;
    if (f->fd < 0 || !pu_file_seek_set(f->fd, offset, &pos)) return false;
    if (position) *position = pos;
    return true;
}

// ---- memory

memory_ts_source *as_memory(pmedia_source *s) {
    return reinterpret_cast<memory_ts_source *>(s);
}

void memory_free(pmedia_source *s) {
    memory_ts_source *m = as_memory(s);
    pu_alloc_free(m->fields.title);
    pu_alloc_free(m);
}

pu_bool memory_open(pmedia_source *s) {
    as_memory(s)->position = 0;
    return true;
}

pu_bool memory_close(pmedia_source *) {
    return true;
}

pu_bool memory_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    memory_ts_source *m = as_memory(s);
    // The comparison is made in 64 bits before narrowing: with 4294967296 bytes left, narrowing
    // first would give 0. At the end the result is false, while the push kind returns true with a
    // count of 0, so readers have to handle both.
    const uint64_t left = m->size - m->position;
    const uint32_t n = left < length ? static_cast<uint32_t>(left) : length;
    if (n == 0) return false;
    memcpy(buffer, m->data + m->position, n);
    m->position += n;
    *count = n;
    return true;
}

pu_bool memory_get_position(pmedia_source *s, uint64_t *position) {
    *position = as_memory(s)->position;
    return true;
}

pu_bool memory_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    memory_ts_source *m = as_memory(s);
    // An offset equal to the size is allowed; the next read then reports the end.
    if (offset > m->size) return false;
    m->position = offset;
    if (position) *position = offset;
    return true;
}

pu_bool memory_set_content_size(pmedia_mpeg_ts_source *, uint64_t) {
    // The size was fixed when the source was created, so it cannot be set, and the getter below
    // returns the real size instead of a stored one.
    return false;
}

pu_bool memory_get_content_size(pmedia_mpeg_ts_source *s, uint64_t *size) {
    if (size) *size = reinterpret_cast<memory_ts_source *>(s)->size;
    return true;
}

// ---- push

push_ts_source *as_push(pmedia_source *s) {
    return reinterpret_cast<push_ts_source *>(s);
}

void push_free(pmedia_source *s) {
    push_ts_source *p = as_push(s);
    // Both threads must be done with the source by now, because the mutex goes away here.
    pu_mutex_free(&p->mutex);
    pu_alloc_free(p->fields.title);
    pu_alloc_free(p->ring);
    p->~push_ts_source();
    pu_alloc_free(p);
}

pu_bool push_open(pmedia_source *s) {
    push_ts_source *p = as_push(s);
    // One open for the whole life of the source: push_close does not reset the count, and closed
    // is not cleared again, so a closed push source cannot be reopened.
    if (p->opened++ == 0) return true;
    pu_log_ev(kPushTag, "the push source is opened twice");
    return false;
}

pu_bool push_close(pmedia_source *s) {
    as_push(s)->closed.store(true);
    return true;
}

// Copies what fits of the data into the free space, in at most two pieces; the bytes taken.
uint32_t push_some(push_ts_source *p, const uint8_t *data, uint32_t length) {
    pu_mutex_lock(&p->mutex);
    const uint32_t fill = p->fill.load();
    uint32_t taken = 0;
    // A full ring has to be sorted out first, because its write index equals the read index just
    // as in an empty one.
    if (fill < p->capacity) {
        const uint32_t write_index = (p->read_index + fill) % p->capacity;
        // The free space runs from write_index to the buffer end (or to the read index), then
        // from the buffer start up to the read index.
        const uint32_t first_end = write_index >= p->read_index ? p->capacity : p->read_index;
        // Capacity 10, read index 4 and fill 3 put the write index at 7: up to 3 bytes go to 7..9
        // and up to 4 more to 0..3. With read index 6 and fill 7 it is 3, the space ends at 6, and
        // there is no second piece.
        const uint32_t first = std::min(length, first_end - write_index);
        memcpy(p->ring + write_index, data, first);
        taken = first;
        if (taken < length && write_index >= p->read_index) {
            const uint32_t second = std::min(length - taken, p->read_index);
            memcpy(p->ring, data + taken, second);
            taken += second;
        }
        p->fill.store(fill + taken);
    }
    pu_mutex_unlock(&p->mutex);
    return taken;
}

pu_bool push_push(pmedia_mpeg_ts_push_source *source, const void *data, uint32_t length) {
    push_ts_source *p = reinterpret_cast<push_ts_source *>(source);
    // The call blocks until the ring has taken all bytes, so data larger than the ring gets
    // through as long as the other side reads. A length of 0 marks the end of data. False means
    // the source was closed, perhaps after part of the data was taken.
    if (p->closed.load()) return false;
    if (length == 0) {
        p->end_of_data.store(true);
        return true;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    while (done < length) {
        while (p->fill.load() >= p->capacity) {
            if (p->closed.load()) return false;
            pu_thread_sleep(1);
        }
        if (p->closed.load()) return false;
        done += push_some(p, bytes + done, length - done);
    }
    return true;
}

pu_bool push_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    push_ts_source *p = as_push(s);
    for (;;) {
        // Closing wins over waiting data: bytes still in the ring are not handed out any more. At
        // the end of data, by contrast, the ring is emptied first, and only then does a count of 0
        // report the end.
        if (p->closed.load()) return false;
        if (p->fill.load() > 0) break;
        if (p->end_of_data.load()) {
            // A last push may have landed between the two looks.
            if (p->fill.load() > 0) break;
            *count = 0;
            return true;
        }
        pu_thread_sleep(1);
    }
    auto *out = static_cast<uint8_t *>(buffer);
    pu_mutex_lock(&p->mutex);
    // Loaded again under the lock, because the producer may have added bytes since the poll. The
    // read returns what is there, which can be less than length.
    uint32_t fill = p->fill.load();
    uint32_t copied = 0;
    // Two pieces are enough: up to the ring's end, then from its start. With capacity 10, read
    // index 8, fill 5 and length 4, the first takes 2 and wraps the index to 0, the second takes
    // 2, leaving index 2 and fill 3.
    for (int piece = 0; piece < 2 && copied < length && fill > 0; ++piece) {
        const uint32_t n = std::min({length - copied, fill, p->capacity - p->read_index});
        memcpy(out + copied, p->ring + p->read_index, n);
        copied += n;
        fill -= n;
        p->read_index += n;
        if (p->read_index == p->capacity) p->read_index = 0;
    }
    if (p->read_index >= p->capacity)
        pu_log_ev(kPushTag, "the read index of the push source is out of range");
    p->fill.store(fill);
    p->position += copied;
    pu_mutex_unlock(&p->mutex);
    *count = copied;
    return true;
}

pu_bool push_get_position(pmedia_source *s, uint64_t *position) {
    push_ts_source *p = as_push(s);
    if (p->closed.load()) return false;
    *position = p->position;
    return true;
}

pu_bool push_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    push_ts_source *p = as_push(s);
    if (p->closed.load()) return false;
    // Bytes handed out are gone from the ring. The seeks to 0 that open the packet layout and
    // timestamp detection therefore succeed only while nothing has been read.
    if (offset < p->position) {
        pu_log_wv(kPushTag, "backward seeking isn't supported: %llu < %llu",
                  static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(p->position));
        return false;
    }
    uint8_t scratch[kPushSkipPiece];
    // Moves forward by reading and discarding, so it waits for the producer. From 5000 to 7500 it
    // asks for 1024, 1024 and 452 bytes if each read is filled. When the data ends earlier the
    // result is still true, and *position tells how far it got.
    while (p->position < offset) {
        const uint64_t left = offset - p->position;
        const uint32_t want = left < kPushSkipPiece ? static_cast<uint32_t>(left) : kPushSkipPiece;
        uint32_t got = 0;
        if (!push_read(s, scratch, want, &got)) return false;
        if (got == 0) break;
    }
    if (position) *position = p->position;
    return true;
}

pu_bool push_set_buffer_size(pmedia_mpeg_ts_push_source *source, uint32_t size) {
    push_ts_source *p = reinterpret_cast<push_ts_source *>(source);
    pu_mutex_lock(&p->mutex);
    // The size can change only before the first byte passes through. The position catches a ring
    // that was used, drained and has wrapped back to read index 0.
    if (p->position != 0 || p->read_index != 0 || p->fill.load() != 0 || size == 0) {
        pu_mutex_unlock(&p->mutex);
        pu_log_ev(kPushTag,
                  "cannot size the buffer of the push source: it is in use or the size is 0");
        return false;
    }
    auto *ring = static_cast<uint8_t *>(pu_alloc_zero(size));
    // The old ring is freed only once the new one exists, so a failed allocation leaves the source
    // usable at its former size.
    if (ring) {
        pu_alloc_free(p->ring);
        p->ring = ring;
        p->capacity = size;
    }
    pu_mutex_unlock(&p->mutex);
    return ring != nullptr;
}

}  // namespace

const char *pmedia_mpeg_ts_source_file_get_type_id(void) {
    return kFileTypeId;
}

const char *pmedia_mpeg_ts_source_memory_get_type_id(void) {
    return kMemoryTypeId;
}

const char *pmedia_mpeg_ts_source_push_get_type_id(void) {
    return kPushTypeId;
}

pu_bool pmedia_mpeg_ts_source_is_ts(const pmedia_source *source) {
    return pmedia_source_is_kind(source, kFileTypeId) ||
           pmedia_source_is_kind(source, kMemoryTypeId) ||
           pmedia_source_is_kind(source, kPushTypeId);
}

pmedia_mpeg_ts_source *pmedia_mpeg_ts_source_file_create(const char *path) {
    if (!path) return nullptr;
    auto *f = static_cast<file_ts_source *>(pu_alloc_zero(sizeof(file_ts_source)));
    if (!f) return nullptr;
    // The path is copied, so the caller's string may go. The file itself is first touched by
    // file_open, and a missing one shows up there.
    if (!pu_str_clone(path, &f->path)) {
        pu_alloc_free(f);
        return nullptr;
    }
    // In the zeroed record fd would be 0, which is a valid descriptor, and file_open would take
    // the source for open.
    f->fd = -1;
    pmedia_source &b = f->ts.base;
    b.type_id = kFileTypeId;
    b.free = file_free;
    b.open = file_open;
    b.close = file_close;
    b.read = file_read;
    b.get_position = file_get_position;
    b.seek = file_seek;
    fill_ts_operations(&f->ts);
    return &f->ts;
}

pmedia_mpeg_ts_source *pmedia_mpeg_ts_source_memory_create(const void *data, const uint64_t *size) {
    auto *m = static_cast<memory_ts_source *>(pu_alloc_zero(sizeof(memory_ts_source)));
    if (!m) return nullptr;
    m->data = static_cast<const uint8_t *>(data);
    // Null data or a null size pointer gives an empty source whose reads fail, not a null result.
    m->size = data && size ? *size : 0;
    pmedia_source &b = m->ts.base;
    b.type_id = kMemoryTypeId;
    b.free = memory_free;
    b.open = memory_open;
    b.close = memory_close;
    b.read = memory_read;
    b.get_position = memory_get_position;
    b.seek = memory_seek;
    fill_ts_operations(&m->ts);
    m->ts.set_content_size = memory_set_content_size;
    m->ts.get_content_size = memory_get_content_size;
    return &m->ts;
}

pmedia_mpeg_ts_push_source *pmedia_mpeg_ts_source_push_create(void) {
    void *memory = pu_alloc_zero(sizeof(push_ts_source));
    if (!memory) return nullptr;
    // Zeroed memory alone does not start the lifetime of the atomics, so the record is constructed
    // in place. That is why push_free and the failure path below call the destructor by hand
    // before freeing the memory.
    auto *p = new (memory) push_ts_source{};
    p->ring = static_cast<uint8_t *>(pu_alloc_zero(PMEDIA_MPEG_TS_PUSH_DEFAULT_BUFFER_SIZE));
    if (!p->ring || !pu_mutex_create(&p->mutex)) {
        // The mutex is not freed here: either it was not tried because the ring was missing, or
        // its creation failed.
        pu_alloc_free(p->ring);
        p->~push_ts_source();
        pu_alloc_free(p);
        return nullptr;
    }
    p->capacity = PMEDIA_MPEG_TS_PUSH_DEFAULT_BUFFER_SIZE;
    pmedia_source &b = p->push.ts.base;
    b.type_id = kPushTypeId;
    b.free = push_free;
    b.open = push_open;
    b.close = push_close;
    b.read = push_read;
    b.get_position = push_get_position;
    b.seek = push_seek;
    fill_ts_operations(&p->push.ts);
    p->push.push = push_push;
    p->push.set_buffer_size = push_set_buffer_size;
    return &p->push;
}

pu_bool pmedia_mpeg_ts_source_file_get_descriptor_size(pmedia_source *source, uint64_t *size) {
    if (!source || !source->type_id ||
        strcmp(source->type_id, pmedia_mpeg_ts_source_file_get_type_id()) != 0)
        return false;
    // The size comes from the open descriptor, so file_open must have succeeded before. It is the
    // file's size at this moment, whereas get_content_size returns whatever was last set.
    const file_ts_source *f = as_file(source);
    pu_file_status status{};
    if (f->fd < 0 || !pu_file_get_fstatus(f->fd, &status)) return false;
    *size = status.size;
    return true;
}
