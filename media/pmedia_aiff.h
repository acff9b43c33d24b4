// AIFF files: the information record pmedia_aiff_info (channels, sample size, sample rate,
// bitrate, duration, an embedded ID3 tag and its picture), AIFF metadata, the parser and its
// factory, the extractor of the ID3 picture, the audio-codec entry and the decoder that
// streams 16-bit or 24-bit sample data unchanged (it is already big-endian). AIFF-C files
// (form type AIFC) are not accepted.
//
// Decisions a reader would not guess:
// - The duration comes from the SSND chunk's size, its 8-byte offset and block-size header
//   included, and the COMM values; the COMM frame count is not used.
// - A sample rate that is not finite, is negative or does not fit (also in the bitrate) fails
//   the parse.
// - Only file sources are parsed.
#pragma once

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_aiff_info {
    uint64_t duration_msec;
    uint16_t channels;         // from COMM
    uint16_t bits_per_sample;  // from COMM
    uint64_t sample_rate;      // Hz, the COMM rate truncated
    uint32_t bitrate;          // bits per second: rate × bits × channels
    uint64_t file_size;        // the FORM size + 8
    uint64_t id3_offset;       // data of the "ID3 " chunk; 0 without one
    pmedia_id3_tag *id3;       // owned, or NULL
    pmedia_picture *picture;   // owned, or NULL
    char *name;                // the first NAME chunk's text in UTF-8 (at most 255 bytes), or NULL
    uint8_t heap_owned;
} pmedia_aiff_info;

void pmedia_aiff_info_init(pmedia_aiff_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_aiff_info *pmedia_aiff_info_create(void);
// Frees the tag and the picture and, when heap-owned, the record; NULL is ignored.
void pmedia_aiff_info_free(pmedia_aiff_info *info);
// A file source's file; other kinds are logged and refused.
pu_bool pmedia_aiff_info_parse(pmedia_aiff_info *info, pmedia_source *source);
// False without COMM or SSND, for a COMM chunk of another size than 18, a rate that does not
// fit, or a failed read inside the file.
pu_bool pmedia_aiff_info_parse_file(pmedia_aiff_info *info, const char *path);
// A big-endian 80-bit IEEE 754 extended number (sign, 15-bit exponent, 64-bit mantissa with
// its integer bit).
double pmedia_aiff_extended_to_double(const uint8_t bytes[10]);

const char *pmedia_aiff_metadata_get_type_id(void);
// AIFF metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_aiff_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_aiff_metadata_set_info(pmedia_metadata *metadata, pmedia_aiff_info *info);
pu_bool pmedia_aiff_metadata_get_info(pmedia_metadata *metadata, pmedia_aiff_info **info);

// audio/aiff (not audio/x-aiff).
pu_bool pmedia_aiff_is_mime_type_supported(const char *mime);
// "aiff" and "aif" in any case.
pu_bool pmedia_aiff_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_aiff_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_aiff_parser_create(void);

pmedia_extractor_query pmedia_aiff_extractor_get_query_interface(void);
// "aiff" and "aif", audio/aiff, no profile, audio/aiff in mode 1; creates the AIFF decoder.
pmedia_audio_codec_factory *pmedia_aiff_audio_codec_factory_create(void);
pmedia_audio_decoder *pmedia_aiff_decoder_create(void);
