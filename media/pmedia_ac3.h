// Raw AC-3 files (audio/vnd.dolby.dd-raw, "ac3"): the information record pmedia_ac3_info with
// the sample rate and channel count of the first syncframe, AC-3 metadata, the parser and its
// factory. There is no AC-3 extractor, codec entry or decoder.
//
// Decisions a reader would not guess:
// - Only the first PMEDIA_AC3_WINDOW bytes are looked at, and only the first sync word among
//   them: a frame whose bit-stream information runs past the window fails the parse.
// - The channel count leaves out the LFE channel (3/2 with LFE gives 5); fscod 3 gives a
//   sample rate of 0 and still parses.
// - Only file sources are parsed.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Bytes at the start of a file that the parse looks at.
#define PMEDIA_AC3_WINDOW 128u

typedef struct pmedia_ac3_info {
    uint32_t sample_rate;  // Hz
    uint32_t channels;     // without LFE
    uint8_t heap_owned;
} pmedia_ac3_info;

void pmedia_ac3_info_init(pmedia_ac3_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_ac3_info *pmedia_ac3_info_create(void);
// Releases the record when heap-owned; NULL is ignored.
void pmedia_ac3_info_free(pmedia_ac3_info *info);
// A file source's file; other kinds are logged and refused.
pu_bool pmedia_ac3_info_parse(pmedia_ac3_info *info, pmedia_source *source);
pu_bool pmedia_ac3_info_parse_file(pmedia_ac3_info *info, const char *path);
// The same over bytes already read (the first bytes of a file).
pu_bool pmedia_ac3_info_parse_bytes(pmedia_ac3_info *info, const uint8_t *data, uint32_t length);

const char *pmedia_ac3_metadata_get_type_id(void);
// AC-3 metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_ac3_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_ac3_metadata_set_info(pmedia_metadata *metadata, pmedia_ac3_info *info);
pu_bool pmedia_ac3_metadata_get_info(pmedia_metadata *metadata, pmedia_ac3_info **info);

// audio/vnd.dolby.dd-raw.
pu_bool pmedia_ac3_is_mime_type_supported(const char *mime);
// "ac3" in any case.
pu_bool pmedia_ac3_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_ac3_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_ac3_parser_create(void);
