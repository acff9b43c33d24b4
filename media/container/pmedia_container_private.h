// Internals that the container parsers (Matroska/WebM, FLV, AVI) share: a forward reader over
// the buffered file source that knows its position and the file's size, so every size read
// from a file is checked against what is left before it is used, and the parts that every
// parser/factory pair of these formats has in common.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_container_reader {
    pmedia_source *source;  // owned buffered file source
    uint64_t position;
    uint64_t size;
    const char *path;  // borrowed for the reader's life
    int direct_fd;     // unbuffered descriptor of the same file, opened at the first peek
} pmedia_container_reader;

// Opens path through a buffered file source; false when it cannot be opened.
bool pmedia_container_reader_open(pmedia_container_reader *reader, const char *path);
void pmedia_container_reader_close(pmedia_container_reader *reader);
// Exactly length bytes at the position; false when the file ends first.
bool pmedia_container_reader_read(pmedia_container_reader *reader, void *buffer, uint32_t length);
// Moves to offset, which must lie within the file.
bool pmedia_container_reader_seek(pmedia_container_reader *reader, uint64_t offset);
// Up to length bytes at the position, without moving it, in one read straight from the file
// (*count gets how many; fewer only at the end of the file). For walks that hop over large
// elements they never read: a buffer refill at each landing would read most of what was
// skipped (a Matroska file of small clusters would be read whole).
bool pmedia_container_reader_peek_direct(pmedia_container_reader *reader, void *buffer,
                                         uint32_t length, uint32_t *count);
// Big- and little-endian integers at the position.
bool pmedia_container_reader_u8(pmedia_container_reader *reader, uint8_t *value);
bool pmedia_container_reader_u16_big(pmedia_container_reader *reader, uint16_t *value);
bool pmedia_container_reader_u24_big(pmedia_container_reader *reader, uint32_t *value);
bool pmedia_container_reader_u32_big(pmedia_container_reader *reader, uint32_t *value);
bool pmedia_container_reader_u32_little(pmedia_container_reader *reader, uint32_t *value);

// A double from a file as an integer: truncated, and 0 when it is not finite, is negative or
// does not fit below limit.
uint64_t pmedia_container_double_to_uint(double value, double limit);

// The text of a file's own encoding as valid UTF-8 in a new NUL-terminated string (the
// detector names the encoding; anything but UTF-8 or ASCII is converted); NULL when memory
// runs out or nothing valid remains.
char *pmedia_container_text_to_utf8(const uint8_t *bytes, uint32_t length);

// The path of a file source; NULL for any other kind of source.
const char *pmedia_container_file_path(pmedia_source *source);

// What the formats' parsers and factories share: a parser holds a file source clone and hands
// the parse to a format function. A failed set_source keeps the source set before.
typedef pu_bool (*pmedia_container_parse_fn)(pmedia_source *source, pmedia_metadata **metadata);
pmedia_parser *pmedia_container_parser_create(pmedia_container_parse_fn parse);
// The same for formats that read through any kind of source: set_source clones every kind.
pmedia_parser *pmedia_container_parser_create_for_any_source(pmedia_container_parse_fn parse);
pmedia_parser_factory *pmedia_container_parser_factory_create(
    pu_bool (*is_mime_type_supported)(const char *mime),
    pu_bool (*is_extension_supported)(const char *extension), pmedia_parser *(*create)(void));
