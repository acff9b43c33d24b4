// Flash Video files: the header is checked and the tags walked for the script data tag
// "onMetaData", whose AMF0 array gives duration, frame size and audio parameters. The record
// pmedia_flv_info sits in FLV metadata, which the FLV populator reads.
//
// Decisions a reader would not guess:
// - Only the header decides the result: tags that cannot be read end the walk quietly and
//   keep the fields already filled. The walk stops once onMetaData has been read.
// - AMF0 values nest at most PMEDIA_FLV_MAX_AMF_DEPTH levels and never read past their tag;
//   numbers inside objects match the known names too. Names compare whole.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Deepest nesting of AMF0 objects and arrays that is read.
#define PMEDIA_FLV_MAX_AMF_DEPTH 16u
// Longest property name that is read.
#define PMEDIA_FLV_MAX_NAME_LENGTH 1024u

typedef struct pmedia_flv_info {
    uint64_t duration;  // milliseconds
    uint64_t width;
    uint64_t height;
    uint32_t audio_sample_size;
    uint32_t audio_sample_rate;
    uint8_t heap_owned;
} pmedia_flv_info;

void pmedia_flv_info_init(pmedia_flv_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_flv_info *pmedia_flv_info_create(void);
// Frees the record when heap-owned; NULL is ignored.
void pmedia_flv_info_free(pmedia_flv_info *info);
// Only file sources are read; others are logged and refused.
pu_bool pmedia_flv_info_parse_source(pmedia_flv_info *info, pmedia_source *source);
pu_bool pmedia_flv_info_parse_file(pmedia_flv_info *info, const char *path);

// "ad19cc90-51bc-4b93-8cd4-d8ae075bd5ef"
const char *pmedia_flv_metadata_get_type_id(void);
// FLV metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_flv_metadata_create(void);
void pmedia_flv_metadata_free(pmedia_metadata *metadata);
pu_bool pmedia_flv_metadata_get_info(pmedia_metadata *metadata, pmedia_flv_info **info);
// Stores info (owned from then on), freeing the old.
void pmedia_flv_metadata_set_info(pmedia_metadata *metadata, pmedia_flv_info *info);

// video/flv and video/x-flv.
pu_bool pmedia_flv_is_mime_type_supported(const char *mime);
// "flv" in any case.
pu_bool pmedia_flv_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_flv_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_flv_parser_create(void);
