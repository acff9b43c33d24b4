// Transport-stream sources: pmedia_source kinds that the MPEG parser reads a recording through
// when the caller, not a path, decides where the packets come from. Beyond the eleven common
// operations they carry a time-index duration, a content size, one user word and a title that
// the creator sets and the parser and the populators read. Three kinds: a file, a borrowed
// memory block, and a push source that another thread feeds through a ring buffer.
//
// Decisions a reader would not guess:
// - get_size, get_uri and clone fail on every kind (the slots are never NULL).
// - The push source waits by polling with 1 ms sleeps; its fill count and its one-way flags
//   closed and end_of_data are atomics, so a waiting side reads them without the lock.
// - The push source cannot seek backwards: a seek forward reads and drops the bytes.
#pragma once

#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_mpeg_ts_source pmedia_mpeg_ts_source;

struct pmedia_mpeg_ts_source {
    pmedia_source base;
    pu_bool (*set_time_index_duration)(pmedia_mpeg_ts_source *source, uint32_t duration_ms,
                                       uint8_t valid);
    pu_bool (*get_time_index_duration)(pmedia_mpeg_ts_source *source, uint32_t *duration_ms,
                                       uint8_t *valid);
    // The memory kind refuses set_content_size and reports its buffer size.
    pu_bool (*set_content_size)(pmedia_mpeg_ts_source *source, uint64_t size);
    pu_bool (*get_content_size)(pmedia_mpeg_ts_source *source, uint64_t *size);
    pu_bool (*set_user_word)(pmedia_mpeg_ts_source *source, uintptr_t word);
    pu_bool (*get_user_word)(pmedia_mpeg_ts_source *source, uintptr_t *word);
    // Frees the held text and keeps a copy (NULL clears it); false when the copy fails.
    pu_bool (*set_title)(pmedia_mpeg_ts_source *source, const char *text);
    // The held text (borrowed) or NULL.
    pu_bool (*get_title)(pmedia_mpeg_ts_source *source, const char **text);
};

typedef struct pmedia_mpeg_ts_push_source pmedia_mpeg_ts_push_source;

struct pmedia_mpeg_ts_push_source {
    pmedia_mpeg_ts_source ts;
    // Producer side: blocks until every byte is buffered; length 0 marks the end of the data.
    // False when the source is closed.
    pu_bool (*push)(pmedia_mpeg_ts_push_source *source, const void *data, uint32_t length);
    // Replaces the ring buffer; allowed only before any byte was pushed or read.
    pu_bool (*set_buffer_size)(pmedia_mpeg_ts_push_source *source, uint32_t size);
};

// Capacity of a new push source's ring buffer.
#define PMEDIA_MPEG_TS_PUSH_DEFAULT_BUFFER_SIZE 8192u

// A new unopened source on a copy of path; NULL when memory runs out or path is NULL.
pmedia_mpeg_ts_source *pmedia_mpeg_ts_source_file_create(const char *path);
// A new source over size bytes at data (borrowed); NULL when memory runs out.
pmedia_mpeg_ts_source *pmedia_mpeg_ts_source_memory_create(const void *data, const uint64_t *size);
// A new push source with an 8192-byte ring buffer; NULL when any allocation fails.
pmedia_mpeg_ts_push_source *pmedia_mpeg_ts_source_push_create(void);

const char *pmedia_mpeg_ts_source_file_get_type_id(void);
const char *pmedia_mpeg_ts_source_memory_get_type_id(void);
const char *pmedia_mpeg_ts_source_push_get_type_id(void);

// The source is one of the three kinds (false for NULL).
pu_bool pmedia_mpeg_ts_source_is_ts(const pmedia_source *source);
