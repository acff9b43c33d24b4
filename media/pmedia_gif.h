// GIF pictures: the information of the logical screen read through giflib, GIF metadata, the
// parser and its factory, and the image decoder that renders the picture: the first frame of
// an animation, or every image of a multi-image file drawn over the one before. The
// information also sizes GIF pictures embedded in other formats.
//
// Decisions a reader would not guess:
// - A file with any application extension counts as animated; the decode then stops after
//   the first image.
// - Every image must lie inside the screen. Pixels of the transparent index are skipped, so
//   the background colour or an earlier image shows through; ARGB output is always opaque.
// - Without any colour map an index is its own grey level, and the colour count counts as 255.
// - At most PMEDIA_GIF_MAX_IMAGES images are drawn; later ones are not read.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Most images drawn by one decode.
#define PMEDIA_GIF_MAX_IMAGES 1024u

typedef struct pmedia_gif_info {
    uint32_t width;  // logical screen
    uint32_t height;
    uint32_t color_resolution;  // of the screen descriptor
    uint8_t heap_owned;
} pmedia_gif_info;

void pmedia_gif_info_init(pmedia_gif_info *info);
// Heap-owned; NULL when memory runs out.
pmedia_gif_info *pmedia_gif_info_create(void);
// Frees the record when heap-owned; NULL is ignored.
void pmedia_gif_info_free(pmedia_gif_info *info);
// Opens the source, reads the screen descriptor and closes the source.
pu_bool pmedia_gif_info_parse_source(pmedia_gif_info *info, pmedia_source *source);
pu_bool pmedia_gif_info_parse_file(pmedia_gif_info *info, const char *path);
pu_bool pmedia_gif_info_parse_memory(pmedia_gif_info *info, const void *data, uint64_t size);

// "58dd5a76-bbb4-4789-a08b-10c0c3c0f6a8"
const char *pmedia_gif_metadata_get_type_id(void);
pu_bool pmedia_gif_metadata_get_info(pmedia_metadata *metadata, pmedia_gif_info **info);

// image/gif.
pu_bool pmedia_gif_is_mime_type_supported(const char *mime);
// Extension "gif" in any case; the parser has no parameters and sets no title.
pmedia_parser_factory *pmedia_gif_parser_factory_create(void);

// Extension "gif", MIME type image/gif, no DLNA profile.
pmedia_image_decoder_factory *pmedia_gif_image_decoder_factory_create(void);
pmedia_image_decoder *pmedia_gif_image_decoder_create(void);
