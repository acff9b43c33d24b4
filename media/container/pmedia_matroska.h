// Matroska and WebM files: the EBML elements are walked on the file for the document type
// (EBML header), duration and title (Info), frame size and audio values (Tracks) and the
// TITLE, ARTIST, COMMENTS and GENRE tags (Tags). The record pmedia_matroska_info sits in
// Matroska metadata, which the Matroska populator reads.
//
// Decisions a reader would not guess:
// - duration is in milliseconds: the Info Duration scaled by TimecodeScale (1,000,000 ns when
//   absent).
// - A Segment of unknown size runs to the end of the file; any other element of unknown size
//   (a live Cluster) ends the Segment walk, which then succeeds.
// - Values of PMEDIA_MATROSKA_MAX_VALUE bytes or more are skipped unread; texts reach the
//   record as valid UTF-8 (the detected encoding converted).
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Values this long or longer are skipped without being read.
#define PMEDIA_MATROSKA_MAX_VALUE 1024u
// Deepest element nesting that is walked.
#define PMEDIA_MATROSKA_MAX_DEPTH 8u

enum { PMEDIA_MATROSKA_DOC_TYPE_MATROSKA = 1, PMEDIA_MATROSKA_DOC_TYPE_WEBM = 2 };

typedef struct pmedia_matroska_info {
    char *title;        // Info Title, else the TITLE tag; owned
    char *artist;       // owned
    char *comments;     // owned
    char *genre;        // owned
    uint64_t duration;  // milliseconds
    uint64_t channels;
    uint64_t sampling_frequency;
    uint64_t pixel_width;
    uint64_t pixel_height;
    uint32_t has_video;
    uint32_t doc_type;  // PMEDIA_MATROSKA_DOC_TYPE_*
    uint8_t heap_owned;
} pmedia_matroska_info;

void pmedia_matroska_info_init(pmedia_matroska_info *info);
pmedia_matroska_info *pmedia_matroska_info_create(void);
// Frees the texts and, when heap-owned, the record; NULL is ignored.
void pmedia_matroska_info_free(pmedia_matroska_info *info);
// Only file sources are read; others are logged and refused.
pu_bool pmedia_matroska_info_parse_source(pmedia_matroska_info *info, pmedia_source *source);
pu_bool pmedia_matroska_info_parse_file(pmedia_matroska_info *info, const char *path);

// "b54f0f83-bcce-48af-9ed4-859a2374bcc2"
const char *pmedia_matroska_metadata_get_type_id(void);
pmedia_metadata *pmedia_matroska_metadata_create(void);
void pmedia_matroska_metadata_free(pmedia_metadata *metadata);
pu_bool pmedia_matroska_metadata_get_info(pmedia_metadata *metadata, pmedia_matroska_info **info);
void pmedia_matroska_metadata_set_info(pmedia_metadata *metadata, pmedia_matroska_info *info);

// Major type audio or video with subtype x-matroska or webm.
pu_bool pmedia_matroska_is_mime_type_supported(const char *mime);
// "matroska" or "webm" in any case.
pu_bool pmedia_matroska_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_matroska_parser_factory_create(void);
pmedia_parser *pmedia_matroska_parser_create(void);
