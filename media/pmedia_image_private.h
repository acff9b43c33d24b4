// Internals that the picture formats of the media library share: the fields and operations
// every image decoder has in common, the size rules of their queries, the scaling step that
// ends a decode, exact reads from a source, and a parser that holds a clone of any kind of
// source and hands the parse to a format function.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// The leading part of a format's decoder record; the format's own fields follow it.
typedef struct pmedia_image_decoder_base {
    pmedia_image_decoder ops;
    pmedia_source *source;  // borrowed
    uint32_t pixel_format;
    uint32_t orientation;
    uint32_t target_width;  // 0: none
    uint32_t target_height;
} pmedia_image_decoder_base;

typedef pu_bool (*pmedia_image_decoder_size_fn)(pmedia_image_decoder *decoder, uint32_t *width,
                                                uint32_t *height);
typedef pu_bool (*pmedia_image_decoder_bytes_fn)(pmedia_image_decoder *decoder, uint64_t *bytes);
typedef pu_bool (*pmedia_image_decoder_decode_fn)(pmedia_image_decoder *decoder, uint8_t *buffer,
                                                  uint64_t buffer_size, uint32_t *width,
                                                  uint32_t *height);

// Installs the format's five operations and the six common ones (source, target size, pixel
// format and orientation); pixel format RGB24, orientation 1, no target.
void pmedia_image_decoder_base_init(pmedia_image_decoder_base *decoder,
                                    void (*free)(pmedia_image_decoder *decoder),
                                    pmedia_image_decoder_size_fn get_size,
                                    pmedia_image_decoder_bytes_fn get_buffer_size,
                                    pmedia_image_decoder_bytes_fn get_required_memory,
                                    pmedia_image_decoder_decode_fn decode);

// Bytes of w x h pixels of bpp bytes; just above PMEDIA_IMAGE_MEMORY_LIMIT for anything
// larger, so that no product of 32-bit sizes can wrap.
uint64_t pmedia_image_bytes(uint64_t w, uint64_t h, uint64_t bpp);

typedef struct pmedia_image_sizes {
    uint64_t buffer;    // what decode's buffer must hold
    uint64_t required;  // the whole decode
} pmedia_image_sizes;

// For a stored picture of width x height at bpp bytes per pixel: the buffer holds max(width,
// target width) x max(height, target height) pixels; the required memory is the buffer, the
// scaled copy (target width x target height pixels) when the target differs from the picture,
// and overhead. False, logged under tag, for a zero size or when the required memory exceeds
// PMEDIA_IMAGE_MEMORY_LIMIT.
pu_bool pmedia_image_decoder_base_sizes(const pmedia_image_decoder_base *decoder, uint32_t width,
                                        uint32_t height, uint32_t bpp, uint64_t overhead,
                                        const char *tag, pmedia_image_sizes *sizes);

// What get_size answers: the target when one is set, else width x height.
void pmedia_image_decoder_base_size(const pmedia_image_decoder_base *decoder, uint32_t width,
                                    uint32_t height, uint32_t *out_width, uint32_t *out_height);

// The last step of every decode. buffer holds the stored width x height picture, already
// oriented, in the decoder's pixel format. Without a target, or with a target of the picture's
// own size, the oriented size is reported (swapped for orientations 5 to 8); otherwise the
// picture is scaled into a new buffer of the target (read in the stored picture's frame) that
// is copied back.
pu_bool pmedia_image_decoder_base_finish(const pmedia_image_decoder_base *decoder, uint8_t *buffer,
                                         uint32_t width, uint32_t height, uint32_t *out_width,
                                         uint32_t *out_height);

// Reads exactly length bytes, in as many reads as the source needs; false when it ends first.
pu_bool pmedia_image_source_read(pmedia_source *source, void *buffer, uint32_t length);

// The parser of a picture format: the containers' parser for any kind of source (it keeps a
// clone, has no parameters and hands parse to the format's function), and its factory.
typedef pu_bool (*pmedia_image_parse_fn)(pmedia_source *source, pmedia_metadata **metadata);
pmedia_parser *pmedia_image_parser_create(pmedia_image_parse_fn parse);
pmedia_parser_factory *pmedia_image_parser_factory_create(
    pu_bool (*is_mime_type_supported)(const char *mime),
    pu_bool (*is_extension_supported)(const char *extension), pmedia_parser *(*create)(void));

// Format metadata of a photo: the source's clone, the class "object.item.imageItem.photo" and
// mime; NULL when a step fails.
pmedia_format_metadata *pmedia_image_metadata_create(const char *type_id,
                                                     pmedia_format_info_free info_free,
                                                     pmedia_source *source, const char *mime);

// The image-decoder factory of a format; profiles is a NULL-terminated list of the DLNA
// profiles it claims (compared without case), or NULL for none.
pmedia_image_decoder_factory *pmedia_image_format_decoder_factory_create(
    pu_bool (*is_extension_supported)(const char *extension),
    pu_bool (*is_mime_type_supported)(const char *mime), const char *const *profiles,
    pmedia_image_decoder *(*create)(void));
