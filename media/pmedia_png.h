// PNG pictures: the information that the chunk walk reads without decoding (size, colour
// depth, tEXt chunks, the first tIME chunk), PNG metadata, the parser and its factory, and the
// image decoder on libpng's progressive reader. The chunk walk also sizes PNG pictures
// embedded in other formats.
//
// Decisions a reader would not guess:
// - The walk seeks over every chunk it does not use (image data included) and ignores CRCs;
//   the source must land exactly where each chunk ends.
// - tEXt chunks are Latin-1 by definition: keywords and texts are stored as UTF-8. Chunks over
//   PMEDIA_PNG_MAX_TEXT_CHUNK bytes are skipped and at most PMEDIA_PNG_MAX_KEYWORDS keywords
//   are kept; a later chunk with the same keyword replaces the text.
// - The decoder asks libpng for 8-bit blue, green, red and alpha rows whatever the stored
//   format; RGB24 output is composed over black.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// Largest tEXt chunk that is read; larger ones are skipped.
#define PMEDIA_PNG_MAX_TEXT_CHUNK (64u * 1024)
// Most distinct tEXt keywords kept.
#define PMEDIA_PNG_MAX_KEYWORDS 256u

typedef struct pmedia_png_info {
    uint32_t width;
    uint32_t height;
    uint32_t depth;  // bits per pixel: the bit depth, 3 x it for RGB, 24 for palettes
    char *date;      // owned, "YYYY-MM-DDThh:mm:ss" from the first tIME chunk, or NULL
    pu_param text;   // tEXt keyword -> text, both UTF-8
    uint8_t heap_owned;
} pmedia_png_info;

void pmedia_png_info_init(pmedia_png_info *info);
// Heap-owned; NULL when memory runs out.
pmedia_png_info *pmedia_png_info_create(void);
// Frees the date and the text list, and the record when heap-owned; NULL is ignored.
void pmedia_png_info_free(pmedia_png_info *info);
// The chunk walk over an opened source, from its start.
pu_bool pmedia_png_info_parse(pmedia_png_info *info, pmedia_source *source);
// Opens the source, walks it and closes it.
pu_bool pmedia_png_info_parse_source(pmedia_png_info *info, pmedia_source *source);
pu_bool pmedia_png_info_parse_file(pmedia_png_info *info, const char *path);
pu_bool pmedia_png_info_parse_memory(pmedia_png_info *info, const void *data, uint64_t size);

// "7744789d-0c65-4a3b-839a-538c5947b2cf"
const char *pmedia_png_metadata_get_type_id(void);
// The information of PNG metadata (tested by its type id first).
pu_bool pmedia_png_metadata_get_info(pmedia_metadata *metadata, pmedia_png_info **info);

// image/png.
pu_bool pmedia_png_is_mime_type_supported(const char *mime);
// Extension "png" in any case; its parser has no parameters. The title is the "Title" text,
// else a file source's name without extension, else empty.
pmedia_parser_factory *pmedia_png_parser_factory_create(void);

// Extension "png", MIME type image/png, the profiles PNG_TN, PNG_SM_ICO, PNG_LRG_ICO and
// PNG_LRG (any case).
pmedia_image_decoder_factory *pmedia_png_image_decoder_factory_create(void);
pmedia_image_decoder *pmedia_png_image_decoder_create(void);
