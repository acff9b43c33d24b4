// AVI files: the RIFF header list gives the main AVI header (avih) and the stream headers
// (strh, with the channel count of an audio stream's format); one video and one audio stream
// are chosen by their priority words, and an OpenDML extension chunk (AVIX) after the first
// RIFF chunk is noticed. The record pmedia_avi_info sits in AVI metadata, which the AVI
// populator reads.
//
// Decisions a reader would not guess:
// - Every size is checked against the bytes left in its parent before it is used, and the
//   stream count against PMEDIA_AVI_MAX_STREAMS; anything missing or misplaced fails.
// - Only the header list and the chunks between it and the movie data are read (at most 64 of
//   them, for an INFO list's INAM title): the movie data is skipped by one seek. An INFO list
//   that cannot be read leaves the title out and fails nothing.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Most stream lists an AVI header may announce.
#define PMEDIA_AVI_MAX_STREAMS 256u

typedef struct pmedia_avi_info {
    uint32_t micro_sec_per_frame;
    uint32_t max_bytes_per_sec;
    uint32_t flags;
    uint32_t total_frames;
    uint32_t initial_frames;
    uint32_t streams;
    uint32_t suggested_buffer_size;
    uint32_t width;        // the chosen video stream's rectangle when valid, else the main header's
    uint32_t height;       // likewise
    uint16_t channels;     // the chosen audio stream's, 0 without one
    uint32_t sample_rate;  // the chosen audio stream's nSamplesPerSec, 0 without one
    char *title;           // the INFO list's INAM text in UTF-8 (at most 255 bytes), or NULL
    uint8_t has_avix;
    uint8_t heap_owned;
} pmedia_avi_info;

// One stream header and, for audio, the channel count of its format.
typedef struct pmedia_avi_stream_header {
    uint8_t fcc_type[4];
    uint8_t fcc_handler[4];
    uint32_t flags;
    uint32_t priority_language;  // wPriority and wLanguage as one little-endian word
    uint32_t initial_frames;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;
    uint32_t suggested_buffer_size;
    uint32_t quality;
    uint32_t sample_size;
    uint16_t left;
    uint16_t right;
    uint16_t top;
    uint16_t bottom;
    uint16_t channels;
    uint32_t sample_rate;
} pmedia_avi_stream_header;

void pmedia_avi_info_init(pmedia_avi_info *info);
pmedia_avi_info *pmedia_avi_info_create(void);
// Frees the title, and the record itself when it was made by pmedia_avi_info_create.
void pmedia_avi_info_free(pmedia_avi_info *info);
// Only file sources are read; others are logged and refused.
pu_bool pmedia_avi_info_parse_source(pmedia_avi_info *info, pmedia_source *source);

// "d2262c8a-8ca6-4a8a-95a9-615d92295e1a"
const char *pmedia_avi_metadata_get_type_id(void);
pmedia_metadata *pmedia_avi_metadata_create(void);
void pmedia_avi_metadata_free(pmedia_metadata *metadata);
pu_bool pmedia_avi_metadata_get_info(pmedia_metadata *metadata, pmedia_avi_info **info);
void pmedia_avi_metadata_set_info(pmedia_metadata *metadata, pmedia_avi_info *info);

// "video/avi" only.
pu_bool pmedia_avi_is_mime_type_supported(const char *mime);
// "avi" or "divx" in any case.
pu_bool pmedia_avi_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_avi_parser_factory_create(void);
pmedia_parser *pmedia_avi_parser_create(void);
