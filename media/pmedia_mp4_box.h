// Boxes of the ISO base media file format family (MP4, M4A, M4V, MOV, 3GP, F4V): the box
// reader pmedia_mp4_box_reader, a bounded big-endian reader over a pmedia_source that the MP4
// walk and the MP4 transporter read boxes with, and the box header record pmedia_mp4_box.
//
// Decisions a reader would not guess:
// - Reads are exact and never pass the end of the stream; seeks and skips fail beyond it. So a
//   size read from a file can move the reader only inside the file.
// - A box header is checked against the room left in its parent (remaining): a header or a
//   size that does not fit fails, which ends that walk.
// - A box of size 0 (to the end of the stream) or with a 64-bit size clears the caller's
//   layout flag unless it is an mdat: such boxes keep a file from DLNA's MP4 layout.
// - A reader made on a plain file source reads the file through the buffered file source, so
//   the walk costs a read call per 8 KiB and per skip, not one per field.
#pragma once

#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_mp4_box_reader pmedia_mp4_box_reader;

struct pmedia_mp4_box_reader {
    // Closes and frees the source clone, then the reader.
    void (*free)(pmedia_mp4_box_reader *reader);
    // Exactly length bytes; false when they would run past the end of the stream.
    pu_bool (*read)(pmedia_mp4_box_reader *reader, void *buffer, uint32_t length);
    pu_bool (*get_size)(pmedia_mp4_box_reader *reader, uint64_t *size);
    pu_bool (*get_position)(pmedia_mp4_box_reader *reader, uint64_t *position);
    // False beyond the end of the stream; position may be NULL.
    pu_bool (*seek)(pmedia_mp4_box_reader *reader, uint64_t offset, uint64_t *position);
    // False when the skip would pass the end of the stream.
    pu_bool (*skip)(pmedia_mp4_box_reader *reader, uint64_t count);
    pmedia_source *source;  // an opened clone, owned
};

typedef struct pmedia_mp4_box {
    uint64_t size;  // whole box, header included
    uint8_t type[4];
    uint8_t user_type[16];   // of a uuid box, else zero
    uint32_t header_length;  // 8, 16 with a 64-bit size, plus 16 for uuid
    uint64_t end;            // stream position of the byte after the box
} pmedia_mp4_box;

// Handler types of pmedia_mp4_box_read_handler_type.
enum {
    PMEDIA_MP4_HANDLER_OTHER = 0,
    PMEDIA_MP4_HANDLER_SOUND = 1,
    PMEDIA_MP4_HANDLER_VIDEO = 2,
    PMEDIA_MP4_HANDLER_HINT = 3,
};

// A reader on an opened clone of source; NULL when the clone cannot be made or opened.
pmedia_mp4_box_reader *pmedia_mp4_box_reader_create(pmedia_source *source);
// A reader over *size bytes of buffer (not copied; it must outlive the reader).
pmedia_mp4_box_reader *pmedia_mp4_box_reader_create_from_memory(const void *buffer,
                                                                const uint64_t *size);
// A reader over the file at path through the buffered file source.
pmedia_mp4_box_reader *pmedia_mp4_box_reader_create_from_file(const char *path);

// The next box header; remaining is the room left in the enclosing box or stream; flag (may
// be NULL) is cleared by a non-mdat box of size 0 or with a 64-bit size.
pu_bool pmedia_mp4_box_read_header(pmedia_mp4_box_reader *reader, pmedia_mp4_box *box,
                                   uint8_t *flag, uint64_t remaining);
// Skips to the box's end; false when the position already lies beyond it.
pu_bool pmedia_mp4_box_skip(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box);
// Seeks to the box's end; true only when the reader lands there.
pu_bool pmedia_mp4_box_seek_end(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box);
// The handler type of an hdlr box whose header was read (at least 12 bytes after it), then
// the reader at the box's end.
pu_bool pmedia_mp4_box_read_handler_type(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box,
                                         uint32_t *kind);
