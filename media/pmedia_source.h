// Readable byte streams of the media library: the pmedia_source interface that every parser,
// extractor and decoder reads through, and its memory, file and buffered-file kinds (the
// extract source lives in media/pmedia_extract_source.h, the transport-stream sources with the
// MPEG reader).
//
// Decisions a reader would not guess:
// - A source is a plain record whose leading members are its operations; a kind is a create
//   function that fills them. Every kind fills every slot, so generic code may call any of
//   them: an operation a kind cannot do fails.
// - Kinds are told apart by their type id, a constant GUID text compared as a string with what
//   the kind's getter returns, never by comparing table pointers.
// - A memory source treats a read at the end of its data as a failure; the file kinds succeed
//   with a count of 0 there.
// - Nothing is locked: one source belongs to one thread at a time.
#pragma once

#include "util/http/pu_uri.h"
#include "util/pu_types.h"

typedef struct pmedia_source pmedia_source;

struct pmedia_source {
    const char *type_id;
    // Releases the object, closing a descriptor it still holds.
    void (*free)(pmedia_source *source);
    pu_bool (*open)(pmedia_source *source);
    pu_bool (*close)(pmedia_source *source);
    // Copies up to length bytes.
    pu_bool (*read)(pmedia_source *source, void *buffer, uint32_t length, uint32_t *count);
    pu_bool (*get_size)(pmedia_source *source, uint64_t *size);
    // Offset of the next byte.
    pu_bool (*get_position)(pmedia_source *source, uint64_t *position);
    // Fills uri with a URI that names the data.
    pu_bool (*get_uri)(pmedia_source *source, pu_uri *uri);
    // Accepts one word and returns true in every kind; nothing depends on it.
    pu_bool (*reserved)(pmedia_source *source, uintptr_t word);
    // Moves to an absolute offset; the new position goes to *position (may be NULL).
    pu_bool (*seek)(pmedia_source *source, uint64_t offset, uint64_t *position);
    // A new, unopened source of the same kind on the same data.
    pu_bool (*clone)(pmedia_source *source, pmedia_source **out);
};

// Buffer size of the buffered file source.
#define PMEDIA_BUFFERED_FILE_SOURCE_BUFFER_SIZE 8192u

const char *pmedia_memory_source_get_type_id(void);
const char *pmedia_file_source_get_type_id(void);
const char *pmedia_buffered_file_source_get_type_id(void);

// Memory source over a borrowed buffer that the caller keeps alive and frees.
pmedia_source *pmedia_memory_source_create(void);
pu_bool pmedia_memory_source_set_buffer(pmedia_source *source, const void *data, uint64_t size);

// File source, created unopened. set_path keeps two copies of the path (one for opening, one
// for get_uri); set_uri takes a plain path or a "file://" URI whose path is percent-decoded,
// and in both cases opens the path only up to its first "?". A failed set leaves both empty.
pmedia_source *pmedia_file_source_create(void);
pu_bool pmedia_file_source_set_path(pmedia_source *source, const char *path);
pu_bool pmedia_file_source_set_uri(pmedia_source *source, const char *text);
// The path that open uses (borrowed); NULL when none is set.
const char *pmedia_file_source_get_path(const pmedia_source *source);

// Buffered file source: the file source's paths with an 8192-byte read buffer, for parsers
// that read many small headers. A forward seek inside the buffered bytes makes no system call.
pmedia_source *pmedia_buffered_file_source_create(void);
pu_bool pmedia_buffered_file_source_set_path(pmedia_source *source, const char *path);
pu_bool pmedia_buffered_file_source_set_uri(pmedia_source *source, const char *text);
// Exactly length bytes, refilling as often as needed; false when the file ends first.
pu_bool pmedia_buffered_file_source_read_exact(pmedia_source *source, void *buffer,
                                               uint32_t length);
