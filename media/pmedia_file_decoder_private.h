// What the file decoders (FLAC, Ogg Vorbis and the PCM decoder of WAV and AIFF) share: the
// values a caller sets before a run, the file's path, and the decoder slots that store them.
// A format's decoder derives from pmedia_file_decoder and brings its own check_input and run.
//
// Decisions a reader would not guess:
// - Mode 1 (PCM out) is the only mode.
// - The sample size is refused outside 2 to the format's largest (3 bytes, Vorbis: 2).
// - The range of a run with no end time, or one whose end is the duration, is unlimited: such
//   a run goes on to the end of the stream, however long the duration said it is.
#pragma once

#include <stdint.h>

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_source.h"

// The length of a run that goes on to the end of the stream.
#define PMEDIA_FILE_DECODER_UNLIMITED UINT64_MAX

struct pmedia_file_decoder {
    pmedia_audio_decoder base;
    uint32_t duration_msec;
    uint32_t start_time_msec;
    uint32_t end_time_msec;
    uint32_t num_channels;
    uint32_t sample_frequency;
    uint32_t sample_size_byte;
    pmedia_audio_output_callback callback;
    void *user;
    char *path;
};

inline pmedia_file_decoder *pmedia_file_decoder_of(pmedia_audio_decoder *decoder) {
    return reinterpret_cast<pmedia_file_decoder *>(decoder);
}

// Fills the slots of d's base: free is pmedia_file_decoder_free, check_input and run are the
// format's, the others store what they are given.
void pmedia_file_decoder_init(pmedia_file_decoder *d, uint32_t max_sample_size_byte,
                              pu_bool (*check_input)(pmedia_audio_decoder *decoder),
                              pu_bool (*run)(pmedia_audio_decoder *decoder));

// Frees the path and the decoder (allocated with pu_alloc_zero).
void pmedia_file_decoder_free(pmedia_audio_decoder *decoder);

// The bytes from the start to the end time in whole frames of the set channels and sample
// size, or PMEDIA_FILE_DECODER_UNLIMITED.
uint64_t pmedia_file_decoder_range_bytes(const pmedia_file_decoder *d);

// Logs the values the caller set, at debug level under log_tag.
void pmedia_file_decoder_log_settings(const pmedia_file_decoder *d, const char *log_tag);

// A file source open on path; NULL when it cannot be made or opened.
pmedia_source *pmedia_file_decoder_open_source(const char *path);
