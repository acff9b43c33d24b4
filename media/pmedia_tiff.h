// TIFF pictures through libtiff, read over a client stream whose procedures work on a
// pmedia_source: the first directory's size, depth and four text tags in pmedia_tiff_info,
// TIFF metadata, the parser and its factory, and the image decoder on libtiff's RGBA reader.
//
// Decisions a reader would not guess:
// - Every libtiff handle is opened with its own options: a bound on any single allocation
//   (PMEDIA_TIFF_MAX_SINGLE_ALLOCATION) and error and warning handlers that write to the log
//   under the tag "pmedia_tiff", never to stderr and never through libtiff's process-wide
//   handlers.
// - The stream's seek answers -1 for a target below 0 or beyond the source's size, so an
//   offset past the end of a cut file fails the open instead of reading garbage.
// - The decoder reads the picture with its top row first whatever the file's orientation tag
//   says; the decoder's own orientation is applied afterwards through the scanline mapper.
// - The four texts are copied as the file stores them.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Largest single allocation libtiff may make for one picture.
#define PMEDIA_TIFF_MAX_SINGLE_ALLOCATION (PMEDIA_IMAGE_MEMORY_LIMIT / 4)

typedef struct pmedia_tiff_info {
    uint32_t width;           // tag 256
    uint32_t height;          // tag 257
    uint32_t depth;           // tag 277 x tag 258 when both are there and nonzero, else 0
    char *artist;             // owned copies, NULL when the tag is absent: tag 315
    char *copyright;          // tag 33432
    char *date_time;          // tag 306
    char *image_description;  // tag 270
    uint8_t heap_owned;
} pmedia_tiff_info;

void pmedia_tiff_info_init(pmedia_tiff_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_tiff_info *pmedia_tiff_info_create(void);
// Frees the four texts, then the record when heap-owned; NULL is ignored.
void pmedia_tiff_info_free(pmedia_tiff_info *info);
// Opens the source, reads the first directory and closes the source.
pu_bool pmedia_tiff_info_parse(pmedia_tiff_info *info, pmedia_source *source);
pu_bool pmedia_tiff_info_parse_file(pmedia_tiff_info *info, const char *path);
pu_bool pmedia_tiff_info_parse_memory(pmedia_tiff_info *info, const void *data, uint64_t size);

// "c1541e06-fac3-4126-908a-c8f5787c325c"
const char *pmedia_tiff_metadata_get_type_id(void);
// TIFF metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_tiff_metadata_create(void);
// Stores info (owned from then on), freeing the old.
void pmedia_tiff_metadata_set_info(pmedia_metadata *metadata, pmedia_tiff_info *info);
pu_bool pmedia_tiff_metadata_get_info(pmedia_metadata *metadata, pmedia_tiff_info **info);

// image/tiff.
pu_bool pmedia_tiff_is_mime_type_supported(const char *mime);
// "tiff" or "tif" in any case.
pu_bool pmedia_tiff_is_extension_supported(const char *extension);
// The parser has no parameters and sets no title.
pmedia_parser_factory *pmedia_tiff_parser_factory_create(void);

// Extensions "tiff" and "tif", MIME type image/tiff, no DLNA profile.
pmedia_image_decoder_factory *pmedia_tiff_image_decoder_factory_create(void);
pmedia_image_decoder *pmedia_tiff_decoder_create(void);
