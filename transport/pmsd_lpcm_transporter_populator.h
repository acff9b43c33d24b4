// The LPCM transporter populator: offers an audio item that one of the server's audio decoders
// can read a second time as linear PCM. Next to the item's source res it adds one res of type
// audio/L<bits> per output format, served by the "lpcm" transporter, whose URL ends in the
// item id, "_L" and a number, and the extension "lpcm".
//
// Decisions a reader would not guess:
// - The source is the item's first res that is not a converted copy (no DLNA.ORG_CI, or
//   DLNA.ORG_CI=0), the same rule the transporter uses to find it again.
// - The formats come from the decoder when it lists them; otherwise the source's rate is kept
//   when it is 44100 or 48000 Hz, a lower rate becomes 44100 and a higher one 48000, except
//   for Ogg sources, which get no PCM res then. Channels are capped at 2, the bits default to
//   16, and a source without channels or with zero bits gets none.
// - A decoder lists its output formats through the seventh slot of its operations table, which
//   the media library's own decoders leave empty: a pmsd_lpcm_decoder_get_formats_function
//   stored there as a pmedia_audio_empty_slot.
#pragma once

#include <stdint.h>

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_registry.h"
#include "metadata/pmetadata_populator.h"
#include "util/pu_types.h"

// One output format of a decoder.
typedef struct pmsd_lpcm_decoder_format {
    uint32_t sample_rate;  // Hz
    uint32_t bytes_per_sample;
    uint32_t channels;
} pmsd_lpcm_decoder_format;

// At most this many formats of one decoder are offered.
#define PMSD_LPCM_DECODER_MAX_FORMATS 8u

// Fills formats (room for capacity entries) and *count after check_input succeeded; false
// when the decoder has no list for this input.
typedef pu_bool (*pmsd_lpcm_decoder_get_formats_function)(pmedia_audio_decoder *decoder,
                                                          pmsd_lpcm_decoder_format *formats,
                                                          uint32_t capacity, uint32_t *count);

// The decoder's format-list function, or NULL when it offers none.
pmsd_lpcm_decoder_get_formats_function pmsd_lpcm_decoder_get_formats(
    const pmedia_audio_decoder *decoder);
// Stores function in the decoder's format-list slot.
void pmsd_lpcm_decoder_set_formats(pmedia_audio_decoder *decoder,
                                   pmsd_lpcm_decoder_get_formats_function function);

// NULL when memory runs out.
pmetadata_populator *pmsd_lpcm_transporter_populator_create(void);
// "097d882a-72fc-443f-a409-c693a7c2f4e7".
const char *pmsd_lpcm_transporter_populator_get_id(void);
// The parameter that holds the audio decoder selector: set_parameter's value points to a
// pmedia_audio_codec_factory_list * (the list is borrowed), get_parameter gives a pointer to
// the stored one.
const char *pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector(void);
