// AAC audio in ADTS framing (audio/vnd.dlna.adts, "aac"): the information record
// pmedia_aac_info with the sample rate and channel count of the stream's reference header,
// the ADTS header reader, AAC metadata, the parser and its factory. There is no AAC extractor,
// codec entry or decoder.
//
// Decisions a reader would not guess:
// - The parse reads at most PMEDIA_AAC_WINDOW bytes from the start of the file and walks
//   headers by their frame lengths: the first header followed by two more that agree with it
//   (in the sync, ID, layer, protection, profile, rate, private bit, channel configuration,
//   original and home bits) is the reference. A sync that does not start such a run is a false
//   sync and the search moves on by one byte.
// - The reference frame is then checked: its first syntax element is walked far enough to see
//   that it is AAC (fill elements to their extension type, a program configuration element
//   through its fields); running out of its bytes refuses the file.
// - The stream is HE-AAC when the reference frame's block opens with an SBR fill element, or
//   when each frame of the reference run is one raw data block that closes with one.
// - Only file sources are parsed.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Bytes at the start of a file that the parse looks at.
#define PMEDIA_AAC_WINDOW 65536u

typedef struct pmedia_aac_info {
    uint32_t sample_rate;  // Hz, the output rate: twice the header's for HE-AAC up to 24 kHz
    uint32_t channels;     // configuration 7 gives 8
    uint8_t sbr;           // the reference frame carries an SBR fill element
    // The frames walked from the reference header on inside the window, their bytes and
    // samples (1024 per raw data block, 2048 when the rate is doubled); the file's duration and
    // bitrate scale them by the file's size from the reference on (exact when the window holds the
    // whole stream).
    uint32_t frames_walked;
    uint32_t bytes_walked;
    uint64_t samples_walked;
    uint32_t duration_msec;     // 0 when unknown
    uint32_t bitrate;           // bit/s, 0 when unknown
    uint32_t reference_offset;  // of the reference header in the file
    uint8_t heap_owned;
} pmedia_aac_info;

// The fields of one ADTS header up to its channel configuration.
typedef struct pmedia_aac_adts_header {
    uint16_t sync;  // 0xFFF
    uint8_t id;     // 0 MPEG-4, 1 MPEG-2
    uint8_t protection_absent;
    uint8_t profile;
    uint8_t sampling_frequency_index;
    uint8_t channel_configuration;
} pmedia_aac_adts_header;

// Reads one header at *cursor, which has length bytes: valid when the sync is 0xFFF, the
// layer 0, the profile not 3 with ID 1, the rate index known and the channel configuration
// 0 or known. A valid header fills header and leaves *cursor at the byte that holds the bit
// after the channel configuration; an invalid one leaves it where the reading stopped.
pu_bool pmedia_aac_parse_adts_header(pmedia_aac_adts_header *header, const uint8_t **cursor,
                                     uint32_t length);
// The rate of a sampling-frequency index (0 for 12 to 15) and the channels of a channel
// configuration (0 for one above 7).
uint32_t pmedia_aac_sample_rate(uint32_t index);
uint32_t pmedia_aac_channels(uint32_t configuration);
// True when the raw data block of length bytes at block (running to the end of its frame)
// closes with an SBR fill element: the end element's three set bits followed only by the
// zero bits of the byte alignment, and right before them a fill element whose count reaches
// exactly there and whose extension type is SBR. HE-AAC encoders put the SBR data there,
// after the channel elements, which cannot be walked without decoding them. An AAC-LC block
// passes by chance about once in 70, so callers ask it of several frames.
pu_bool pmedia_aac_block_ends_with_sbr(const uint8_t *block, uint32_t length);

void pmedia_aac_info_init(pmedia_aac_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_aac_info *pmedia_aac_info_create(void);
// Releases the record when heap-owned; NULL is ignored.
void pmedia_aac_info_free(pmedia_aac_info *info);
// A file source's file; other kinds are logged and refused.
pu_bool pmedia_aac_info_parse(pmedia_aac_info *info, pmedia_source *source);
pu_bool pmedia_aac_info_parse_file(pmedia_aac_info *info, const char *path);
// The same over bytes already read (the first bytes of a file).
pu_bool pmedia_aac_info_parse_bytes(pmedia_aac_info *info, const uint8_t *data, uint32_t length);

const char *pmedia_aac_metadata_get_type_id(void);
// AAC metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_aac_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_aac_metadata_set_info(pmedia_metadata *metadata, pmedia_aac_info *info);
pu_bool pmedia_aac_metadata_get_info(pmedia_metadata *metadata, pmedia_aac_info **info);

// audio/vnd.dlna.adts.
pu_bool pmedia_aac_is_mime_type_supported(const char *mime);
// "aac" in any case.
pu_bool pmedia_aac_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_aac_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_aac_parser_create(void);
