// Picture decoding and encoding interfaces of the media library: the two pixel formats that
// decoders and encoders exchange, Exif orientations, the image decoder and image encoder
// records (one kind per picture format), and the scanline mapper through which a decoder
// writes each row straight into its final, rotated or mirrored place.
//
// Decisions a reader would not guess:
// - Rows are packed without padding: the stride is width x bytes per pixel.
// - A decoder's target size is read in the frame of the stored picture, before orientation;
//   orientations 5 to 8 swap the reported width and height.
// - Every size in bytes is 64-bit, and no decoder answers a size query or decodes a picture
//   whose buffer would exceed PMEDIA_IMAGE_MEMORY_LIMIT: the box is 32-bit and a header
//   may claim any size.
#pragma once

#include "media/pmedia_sink.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

enum {
    PMEDIA_PIXEL_FORMAT_RGB24 = 1,  // red, green, blue
    PMEDIA_PIXEL_FORMAT_ARGB = 2,   // alpha, red, green, blue
};

// The most bytes that one decode may need (buffer plus scaling copy).
#define PMEDIA_IMAGE_MEMORY_LIMIT ((uint64_t)1 << 30)

// 3 for RGB24, 4 for ARGB, 0 for anything else.
uint32_t pmedia_pixel_format_bytes_per_pixel(uint32_t format);
// Exif orientations 5 to 8 (transposed, rotated 90 degrees either way, transversed).
pu_bool pmedia_orientation_is_transposed(uint32_t orientation);

typedef struct pmedia_image_decoder pmedia_image_decoder;

// Every kind is created with pixel format RGB24 and orientation 1.
struct pmedia_image_decoder {
    void (*free)(pmedia_image_decoder *decoder);
    // Borrowed; the decoder opens and closes it itself.
    pu_bool (*set_source)(pmedia_image_decoder *decoder, pmedia_source *source);
    // The target size when one is set, else the picture's size from its header.
    pu_bool (*get_size)(pmedia_image_decoder *decoder, uint32_t *width, uint32_t *height);
    // Both nonzero; in the stored picture's frame.
    pu_bool (*set_target_size)(pmedia_image_decoder *decoder, uint32_t width, uint32_t height);
    pu_bool (*get_pixel_format)(pmedia_image_decoder *decoder, uint32_t *format);
    // RGB24 or ARGB only.
    pu_bool (*set_pixel_format)(pmedia_image_decoder *decoder, uint32_t format);
    // Bytes that decode's buffer must hold.
    pu_bool (*get_buffer_size)(pmedia_image_decoder *decoder, uint64_t *bytes);
    // Bytes the whole decode takes: the buffer plus any scaling copy.
    pu_bool (*get_required_memory)(pmedia_image_decoder *decoder, uint64_t *bytes);
    uint32_t (*get_orientation)(pmedia_image_decoder *decoder);
    // Exif orientation 1 to 8, applied while decoding.
    pu_bool (*set_orientation)(pmedia_image_decoder *decoder, uint32_t orientation);
    // Decodes into buffer (at least get_buffer_size bytes), oriented and scaled to the target;
    // reports the final width and height.
    pu_bool (*decode)(pmedia_image_decoder *decoder, uint8_t *buffer, uint64_t buffer_size,
                      uint32_t *width, uint32_t *height);
};

typedef struct pmedia_image_encoder pmedia_image_encoder;

struct pmedia_image_encoder {
    void (*free)(pmedia_image_encoder *encoder);
    // Borrowed; receives the encoded bytes.
    pu_bool (*set_sink)(pmedia_image_encoder *encoder, pmedia_sink *sink);
    pu_bool (*encode)(pmedia_image_encoder *encoder, const uint8_t *pixels, uint32_t width,
                      uint32_t height);
    // Bytes written by the last encode.
    uint64_t (*get_size)(pmedia_image_encoder *encoder);
    pu_bool (*get_pixel_format)(pmedia_image_encoder *encoder, uint32_t *format);
    pu_bool (*set_pixel_format)(pmedia_image_encoder *encoder, uint32_t format);
};

// Maps the bytes of each decoded row to their place in the oriented picture. Offsets are
// start + row x row_step + pixel x pixel_step + channel.
typedef struct pmedia_scanline_mapper {
    uint8_t *buffer;
    uint32_t width;  // of the decoded, unrotated picture
    uint32_t height;
    uint32_t orientation;
    uint32_t pixel_format;
    uint8_t bottom_up;  // rows arrive bottom row first
    int64_t row_stride;
    int64_t transposed_row_stride;
    uint32_t bytes_per_pixel;
    uint32_t next_row;
    int64_t start;
    int64_t pixel_step;
    int64_t row_step;
    uint8_t **pointers;  // owned: one destination per byte of a source row
} pmedia_scanline_mapper;

// False for orientation 0 or above 8, pixel format 0, a zero size, or when the pointer array
// cannot be allocated. RGB24 gives 3 bytes per pixel, any other format 4.
pu_bool pmedia_scanline_mapper_init(pmedia_scanline_mapper *mapper, uint32_t orientation,
                                    uint32_t pixel_format, uint32_t width, uint32_t height,
                                    uint8_t *buffer);
// For formats whose rows arrive bottom row first; restarts the mapping.
void pmedia_scanline_mapper_set_bottom_up(pmedia_scanline_mapper *mapper, pu_bool flag);
// The destinations of the next source row; NULL after the last row.
uint8_t **pmedia_scanline_mapper_next_row(pmedia_scanline_mapper *mapper);
// The destinations of source row n; NULL at or past the height. The next row is n + 1.
uint8_t **pmedia_scanline_mapper_row(pmedia_scanline_mapper *mapper, uint32_t n);
uint32_t pmedia_scanline_mapper_get_row(const pmedia_scanline_mapper *mapper);
void pmedia_scanline_mapper_deinit(pmedia_scanline_mapper *mapper);
