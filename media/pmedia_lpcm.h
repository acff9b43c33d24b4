// Headerless 16-bit linear PCM files (DLNA audio/L16) and the LPCM encoder. A file's extension
// carries its sample rate and channel count ("lpcm_48_2" is 48 kHz stereo; "lpcm" and "pcm"
// are 44.1 kHz stereo); the parser turns it into audio metadata with the full L16 MIME type
// and a duration from the file size. The encoder is the last stage of the audio transcoder:
// it hands the decoder's PCM unchanged to its output callback.
//
// Decisions a reader would not guess:
// - The duration counts whole seconds only (300000 bytes of 44.1 kHz stereo give 1000 ms).
// - "pcm" files are parsed, but the factory does not claim the extension, so only a caller
//   that picks the LPCM parser itself reads them.
#pragma once

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_lpcm_info {
    uint32_t sample_rate;  // Hz
    uint64_t duration_ms;
    uint16_t bits_per_sample;
    uint16_t channels;
    uint8_t heap_owned;
} pmedia_lpcm_info;

void pmedia_lpcm_info_init(pmedia_lpcm_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_lpcm_info *pmedia_lpcm_info_create(void);
// Releases the record only when heap-owned; NULL is ignored.
void pmedia_lpcm_info_free(pmedia_lpcm_info *info);
// Opens source for its size and fills info; false for an empty file, a zero argument, a
// failed open, or values that give no byte per second.
pu_bool pmedia_lpcm_info_read(pmedia_lpcm_info *info, pmedia_source *source, uint32_t sample_rate,
                              uint32_t channels, uint32_t bits_per_sample);

const char *pmedia_lpcm_metadata_get_type_id(void);
// The information of LPCM metadata (NULL when none is attached).
pu_bool pmedia_lpcm_metadata_get_info(pmedia_metadata *metadata, pmedia_lpcm_info **info);

// audio/L16 with any parameters.
pu_bool pmedia_lpcm_is_mime_type_supported(const char *mime);
// "lpcm", "lpcm_44_1", "lpcm_48_1" and "lpcm_48_2" in any case (not "pcm").
pu_bool pmedia_lpcm_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_lpcm_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_lpcm_parser_create(void);

// a × ⌊b × c × d / 1000⌋ in 64 bits: with bytes per sample, channels, sample rate and
// milliseconds, the bytes of that much LPCM.
pu_bool pmedia_lpcm_encoder_get_length(pmedia_audio_encoder *encoder, uint32_t a, uint32_t b,
                                       uint32_t c, uint32_t d, uint64_t *length);
// Mode 1 only; NULL when memory runs out.
pmedia_audio_encoder *pmedia_lpcm_encoder_create(void);
