// Windows and OS/2 bitmap files: the file and bitmap headers in pmedia_bmp_info (five header
// kinds), BMP metadata, the parser and its factory, and the BMP image decoder with a row reader
// per bit count (palettes of 1, 2, 4 and 8 bits, RLE4 and RLE8, 16-bit RGB565 and RGB555, 24
// and 32 bits). The information also sizes BMP pictures embedded in other formats.
//
// Decisions a reader would not guess:
// - Pixels follow the palette, unless the file header's pixel offset lies past the palette and
//   inside the file: then they start there.
// - A palette index outside the palette takes entry 0. Run-length codes are clipped to the row
//   and the picture; pixels that no code reaches (after an end of line or the end of the
//   bitmap) are left as they were in the caller's buffer.
// - The 32-bit reader takes blue, green, red and one unused byte whatever the masks say, and
//   every pixel is written opaque.
// - A negative width, a height of INT32_MIN, a palette above 256 entries or one that runs past
//   the end of the file fail before anything is allocated; a zero size fails the decoder.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Largest palette a BMP file may carry.
#define PMEDIA_BMP_MAX_PALETTE 256u

enum {
    PMEDIA_BMP_HEADER_OS2_CORE = 1,  // 12 bytes
    PMEDIA_BMP_HEADER_OS2_V2 = 2,    // 16 to 64 bytes
    PMEDIA_BMP_HEADER_INFO = 3,      // BITMAPINFOHEADER, 40 bytes
    PMEDIA_BMP_HEADER_V4 = 4,        // 108 bytes
    PMEDIA_BMP_HEADER_V5 = 5,        // 124 bytes
};

typedef struct pmedia_bmp_info {
    uint32_t header_kind;
    uint32_t width;
    uint32_t height;  // the absolute value of the stored height
    uint16_t planes;
    uint16_t bit_count;
    uint32_t compression;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    uint32_t image_size;
    uint32_t x_pixels_per_meter;
    uint32_t y_pixels_per_meter;
    uint32_t colors_used;
    uint32_t colors_important;
    // Kinds 4 and 5; kind 2 keeps its own optional fields in the same place.
    union {
        struct {
            uint32_t red_mask;
            uint32_t green_mask;
            uint32_t blue_mask;
            uint32_t alpha_mask;
            uint32_t color_space_type;
            uint32_t endpoints[9];
            uint32_t gamma_red;
            uint32_t gamma_green;
            uint32_t gamma_blue;
        };
        struct {
            uint16_t units;
            uint16_t reserved_os2;
            uint16_t recording;
            uint16_t rendering;
            uint32_t size1;
            uint32_t size2;
            uint32_t color_encoding;
            uint32_t identifier;
        } os2;
    };
    // Kind 5.
    uint32_t intent;
    uint32_t profile_data;
    uint32_t profile_size;
    uint32_t reserved;
    uint8_t top_down;  // kinds 3 to 5 with a negative stored height
    uint8_t heap_owned;
} pmedia_bmp_info;

void pmedia_bmp_info_init(pmedia_bmp_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_bmp_info *pmedia_bmp_info_create(void);
// Frees the record when heap-owned; NULL is ignored.
void pmedia_bmp_info_free(pmedia_bmp_info *info);
// Reads the file header and the bitmap header from an open source at its start.
pu_bool pmedia_bmp_info_read(pmedia_bmp_info *info, pmedia_source *source);
// The length bytes after the size field of a 40-, 108- or 124-byte header.
pu_bool pmedia_bmp_read_info_header(pmedia_source *source, pmedia_bmp_info *info, uint32_t length);
// Opens the source, reads the headers and closes it.
pu_bool pmedia_bmp_info_parse_source(pmedia_bmp_info *info, pmedia_source *source);
pu_bool pmedia_bmp_info_parse_file(pmedia_bmp_info *info, const char *path);
pu_bool pmedia_bmp_info_parse_memory(pmedia_bmp_info *info, const void *data, uint64_t size);

// "253f7e39-add1-42d3-b607-61f7e271a01c"
const char *pmedia_bmp_metadata_get_type_id(void);
// BMP metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_bmp_metadata_create(void);
// Stores info (owned from then on), freeing the old.
void pmedia_bmp_metadata_set_info(pmedia_metadata *metadata, pmedia_bmp_info *info);
pu_bool pmedia_bmp_metadata_get_info(pmedia_metadata *metadata, pmedia_bmp_info **info);

// image/bmp.
pu_bool pmedia_bmp_is_mime_type_supported(const char *mime);
// "bmp" in any case.
pu_bool pmedia_bmp_is_extension_supported(const char *extension);
// The parser has no parameters and sets no title.
pmedia_parser_factory *pmedia_bmp_parser_factory_create(void);

// Extension "bmp", MIME type image/bmp, no DLNA profile.
pmedia_image_decoder_factory *pmedia_bmp_image_decoder_factory_create(void);
pmedia_image_decoder *pmedia_bmp_decoder_create(void);
