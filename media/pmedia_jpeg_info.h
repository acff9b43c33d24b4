// What the server knows about one JPEG picture (size, depth, Exif orientation, date,
// copyright and description, comment, Exif thumbnail, progressive and multi-picture flags)
// with the DLNA JPEG profile rule, the walk over a source's marker segments that fills it,
// Exif reading through libexif, and the small Exif block that transcoded pictures carry.
//
// Decisions a reader would not guess:
// - The walk stops at the first scan: nothing after the headers is read.
// - Exif is read only from file sources and only once per parse: a later APP1 segment (XMP)
//   is skipped. Exif problems never fail the parse; they are logged and leave fields empty.
// - Exif texts are copied by their entry's byte count and end at the first NUL; a SHORT is
//   taken only from an entry of that type that holds data.
#pragma once

#include <libexif/exif-data.h>

#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_jpeg_info {
    uint16_t width;  // from the frame header
    uint16_t height;
    uint32_t bits_per_pixel;    // components x 8, at most 24
    uint16_t orientation;       // Exif Orientation (274); 0 when absent
    char *date;                 // owned: Exif DateTimeOriginal (36867) as stored, or NULL
    char *comment;              // owned: the last COM segment before the scan, or NULL
    char *copyright;            // owned: Exif Copyright (33432), or NULL
    char *description;          // owned: Exif ImageDescription (270), or NULL
    uint64_t size;              // bytes of the source
    pmedia_picture *thumbnail;  // owned: the Exif thumbnail, or NULL
    uint8_t progressive;        // a progressive frame header (0xFFC2)
    uint8_t dlna_sampling;      // YCbCr, first component 2x2, 2x1 or 1x2, second 1x1
    uint8_t mpf;                // an APP2 segment begins with "MPF" and a NUL
    uint8_t heap_owned;
} pmedia_jpeg_info;

// Most marker segments one walk looks at before it gives up.
#define PMEDIA_JPEG_INFO_MAX_SEGMENTS 65536u
// Largest Exif block an APP1 segment can carry (its length field less its own two bytes).
#define PMEDIA_JPEG_EXIF_MAX_LENGTH 65533u

// Zeroes a caller-held info (not heap-owned).
void pmedia_jpeg_info_init(pmedia_jpeg_info *info);
// A zeroed, heap-owned info; NULL when memory runs out.
pmedia_jpeg_info *pmedia_jpeg_info_create(void);
// Frees the texts and the thumbnail and, when heap-owned, the record; NULL is ignored.
void pmedia_jpeg_info_free(pmedia_jpeg_info *info);
// Opens source, walks it up to the first scan and closes it. On failure what was filled stays
// in info for pmedia_jpeg_info_free.
pu_bool pmedia_jpeg_info_parse(pmedia_jpeg_info *info, pmedia_source *source,
                               pu_bool extract_thumbnail);
// Fills picture from info: type JPEG, size, depth, DLNA profile, byte size and a copy of
// length bytes of data (no data for NULL). False when the copy cannot be allocated.
pu_bool pmedia_jpeg_info_to_picture(const pmedia_jpeg_info *info, const void *data, uint32_t length,
                                    pmedia_picture *picture);
// "JPEG_TN", "JPEG_SM", "JPEG_MED", "JPEG_LRG" or NULL.
const char *pmedia_jpeg_info_get_dlna_profile(const pmedia_jpeg_info *info);

// The Exif block of transcoded pictures ("Exif\0\0" and a little-endian TIFF IFD0 with the
// orientation when set and 72 dpi), in a new allocation that the caller frees.
pu_bool pmedia_jpeg_exif_build(const pmedia_jpeg_info *info, uint8_t **data, uint32_t *length);

// libexif loaders fed in blocks of 1024 bytes; the Exif data (free with exif_data_unref) or
// NULL.
ExifData *pmedia_jpeg_exif_load_file(const char *path);
ExifData *pmedia_jpeg_exif_load_source(pmedia_source *source);
ExifData *pmedia_jpeg_exif_load_memory(const void *data, uint32_t length);
// The first of IFD0, IFD1, Exif, GPS and Interoperability that holds tag decides. get_short
// takes only a SHORT entry with data, in the data's byte order; get_data gives the entry's
// raw bytes and their count.
pu_bool pmedia_jpeg_exif_get_short(ExifData *exif, ExifTag tag, uint16_t *value);
pu_bool pmedia_jpeg_exif_get_data(ExifData *exif, ExifTag tag, const uint8_t **data,
                                  uint32_t *size);
