// The virtual file of the MP4 transporter: an MP4 file whose movie box ("moov") lies after its
// media data box ("mdat"), read as if the movie box stood directly before the media data. The
// top-level boxes are reordered and the chunk offsets of the movie box's copy in memory are
// moved by the movie box's size; nothing is written to disk, and only the movie box is held in
// memory. The virtual file has the real file's size.
//
// Decisions a reader would not guess:
// - The chunk offsets of every track move, whatever its handler and enabled flag: a second
//   audio track or a subtitle track points into the same media data. An offset moves only when
//   it points into the bytes that move (from the media data box up to the movie box's old
//   place); one that points before them stays.
// - Relocation is refused (the file stays with the plain file transporter) when a moved 32-bit
//   offset would pass 2^32, when the movie box holds a compressed movie ("cmov"), when the movie
//   box exceeds PMSD_MP4_TRANSPORTER_STREAM_MOOV_MAX bytes, when a data reference names an
//   external resource, or when the file has more than PMSD_MP4_TRANSPORTER_STREAM_BOX_MAX
//   top-level boxes.
// - Every child box must fit its parent and every entry count its box (stco, co64, dref).
#pragma once

#include <stdint.h>

#include "media/pmedia_mp4_box.h"
#include "util/pu_types.h"

// The largest movie box held in memory.
#define PMSD_MP4_TRANSPORTER_STREAM_MOOV_MAX (32u << 20)
// The most top-level boxes of a relocated file.
#define PMSD_MP4_TRANSPORTER_STREAM_BOX_MAX 1024u

// A top-level box in virtual order.
typedef struct pmsd_mp4_transporter_stream_box {
    pmedia_mp4_box header;  // as the box reader returned it
    uint64_t offset;        // of the box in the file
    uint8_t *bytes;         // the (rewritten) box, header included: only for the movie box
} pmsd_mp4_transporter_stream_box;

typedef struct pmsd_mp4_transporter_stream {
    pmedia_mp4_box_reader *reader;  // over the file, 8192-byte buffer
    pmsd_mp4_transporter_stream_box *boxes;
    uint32_t box_count;
    uint32_t moov_index;
    uint32_t mdat_index;
    uint64_t size;      // of the file and of the virtual file
    uint64_t position;  // in the virtual file
    uint32_t box_index;
    uint64_t offset_in_box;
} pmsd_mp4_transporter_stream;

// Builds the virtual file of path; false (the stream left closed) when it is not a relocatable
// MP4. The stream stands at position 0.
pu_bool pmsd_mp4_transporter_stream_open(pmsd_mp4_transporter_stream *stream, const char *path);
// Frees the reader, the movie box's bytes and the array; a closed stream may be closed again.
void pmsd_mp4_transporter_stream_close(pmsd_mp4_transporter_stream *stream);
// False when position is not below the size.
pu_bool pmsd_mp4_transporter_stream_seek(pmsd_mp4_transporter_stream *stream, uint64_t position);
// Up to count bytes from the position on; *read 0 at or past the end. False when the file
// cannot be read.
pu_bool pmsd_mp4_transporter_stream_read(pmsd_mp4_transporter_stream *stream, void *buffer,
                                         uint32_t count, uint32_t *read);
// Where the bytes from the position on lie unchanged in the file: *file_offset of the position
// and *length up to the next byte that is not at the following file offset (the movie box's
// copy, a reordered box, the end). False at the end and inside the movie box's copy, which only
// reading gives.
pu_bool pmsd_mp4_transporter_stream_get_file_span(const pmsd_mp4_transporter_stream *stream,
                                                  uint64_t *file_offset, uint64_t *length);
pu_bool pmsd_mp4_transporter_stream_tell(const pmsd_mp4_transporter_stream *stream,
                                         uint64_t *position);
// Opens and closes a stream on path.
pu_bool pmsd_mp4_transporter_stream_is_relocatable(const char *path);
