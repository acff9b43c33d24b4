// Audio transcoding: the audio decoder and encoder interfaces that the format modules fill, and
// the transcoder that streams a decoder's PCM through an encoder into a sink. The decoder runs
// on the caller's thread and fills a 1 MiB ring; a pump thread of the transcoder empties it in
// pieces of up to 512 KiB into the encoder, whose output goes to the sink. A transcoder that
// failed once stays stopped: its flush then refuses, so an HTTP client sees a cut body rather
// than a properly ended one.
#pragma once

#include "media/pmedia_registry.h"
#include "media/pmedia_sink.h"
#include "util/pu_types.h"

// Receives (data, length, user); a call with NULL and 0 ends the stream.
typedef pu_bool (*pmedia_audio_output_callback)(const void *data, uint32_t length, void *user);
// The type of the slots that no codec fills; they stay NULL.
typedef void (*pmedia_audio_empty_slot)(void);

// Modes: 1 is decoding to PCM; 2 has no pipeline, a transcode that chooses it fails.
struct pmedia_audio_decoder {
    void (*free)(pmedia_audio_decoder *decoder);
    pu_bool (*is_mode_supported)(pmedia_audio_decoder *decoder, int32_t mode);
    pu_bool (*set_mode)(pmedia_audio_decoder *decoder, int32_t mode);
    // Keeps a copy of the input file's path.
    pu_bool (*set_uri)(pmedia_audio_decoder *decoder, const char *path);
    pmedia_audio_empty_slot empty_5;
    // Opens the input named by set_uri and tells whether this decoder can decode it.
    pu_bool (*check_input)(pmedia_audio_decoder *decoder);
    pmedia_audio_empty_slot empty_7;
    // The input's duration and the part of it to decode.
    pu_bool (*set_duration_msec)(pmedia_audio_decoder *decoder, uint32_t msec);
    pu_bool (*set_start_time_msec)(pmedia_audio_decoder *decoder, uint32_t msec);
    pu_bool (*set_end_time_msec)(pmedia_audio_decoder *decoder, uint32_t msec);
    // The PCM to produce.
    pu_bool (*set_num_channels)(pmedia_audio_decoder *decoder, uint32_t channels);
    pu_bool (*set_sample_frequency)(pmedia_audio_decoder *decoder, uint32_t hz);
    pu_bool (*set_sample_size_byte)(pmedia_audio_decoder *decoder, uint32_t bytes);
    pu_bool (*set_output_callback)(pmedia_audio_decoder *decoder,
                                   pmedia_audio_output_callback function, void *user);
    // Decodes to the end, handing the PCM to the output callback.
    pu_bool (*run)(pmedia_audio_decoder *decoder);
};

typedef struct pmedia_audio_encoder pmedia_audio_encoder;

struct pmedia_audio_encoder {
    void (*free)(pmedia_audio_encoder *encoder);
    pu_bool (*is_mode_supported)(pmedia_audio_encoder *encoder, int32_t mode);
    pu_bool (*set_mode)(pmedia_audio_encoder *encoder, int32_t mode);
    // The byte length of the encoding of a × b × c × d (for PCM: bytes per sample, channels,
    // sample rate and milliseconds).
    pu_bool (*get_length)(pmedia_audio_encoder *encoder, uint32_t a, uint32_t b, uint32_t c,
                          uint32_t d, uint64_t *length);
    pmedia_audio_empty_slot empty_5;
    pmedia_audio_empty_slot empty_6;
    pmedia_audio_empty_slot empty_7;
    pmedia_audio_empty_slot empty_8;
    pu_bool (*set_output_callback)(pmedia_audio_encoder *encoder,
                                   pmedia_audio_output_callback function, void *user);
    // NULL and 0 end the stream.
    pu_bool (*write)(pmedia_audio_encoder *encoder, const void *data, uint32_t length);
};

typedef struct pmedia_audio_transcoder pmedia_audio_transcoder;

// Ring between the decoding thread and the pump thread, and the largest piece moved at once.
#define PMEDIA_AUDIO_TRANSCODER_RING_SIZE 1048576u
#define PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE 524288u

// NULL when the record or its ring cannot be made.
pmedia_audio_transcoder *pmedia_audio_transcoder_create(void);
// Frees the uri copy and the ring; decoder, encoder and sink stay the caller's.
void pmedia_audio_transcoder_free(pmedia_audio_transcoder *transcoder);

// Copies path; false when the copy fails.
pu_bool pmedia_audio_transcoder_set_uri(pmedia_audio_transcoder *transcoder, const char *path);
// The three parts are borrowed.
pu_bool pmedia_audio_transcoder_set_decoder(pmedia_audio_transcoder *transcoder,
                                            pmedia_audio_decoder *decoder);
pu_bool pmedia_audio_transcoder_set_encoder(pmedia_audio_transcoder *transcoder,
                                            pmedia_audio_encoder *encoder);
pu_bool pmedia_audio_transcoder_set_sink(pmedia_audio_transcoder *transcoder, pmedia_sink *sink);
pu_bool pmedia_audio_transcoder_set_sample_frequency(pmedia_audio_transcoder *transcoder,
                                                     uint32_t hz);
pu_bool pmedia_audio_transcoder_set_bits_per_sample(pmedia_audio_transcoder *transcoder,
                                                    uint32_t bits);
pu_bool pmedia_audio_transcoder_set_num_channels(pmedia_audio_transcoder *transcoder,
                                                 uint32_t channels);
pu_bool pmedia_audio_transcoder_set_duration_msec(pmedia_audio_transcoder *transcoder,
                                                  uint32_t msec);
pu_bool pmedia_audio_transcoder_set_start_time_msec(pmedia_audio_transcoder *transcoder,
                                                    uint32_t msec);
pu_bool pmedia_audio_transcoder_set_end_time_msec(pmedia_audio_transcoder *transcoder,
                                                  uint32_t msec);

// Blocks until the whole stream reached the sink or something failed. True only when the
// decoder succeeded and every byte it produced was taken by the sink. Does not flush.
pu_bool pmedia_audio_transcoder_transcode(pmedia_audio_transcoder *transcoder);
// The sink's flush (for the HTTP sink, the end of the chunked body); false without touching
// the sink when the transcoder is stopped.
pu_bool pmedia_audio_transcoder_flush(pmedia_audio_transcoder *transcoder);
// Always 0: the transcoder does not count what it sent.
uint64_t pmedia_audio_transcoder_get_length(pmedia_audio_transcoder *transcoder);
