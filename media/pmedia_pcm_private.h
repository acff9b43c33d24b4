// Internals that the WAV and AIFF modules share: the chunk walk of RIFF and IFF files over the
// containers' bounded reader, the read of the embedded ID3 tag and its picture, and the PCM
// decoder that streams a file's sample data to the audio transcoder in blocks of 9000 bytes.
//
// Decisions a reader would not guess:
// - A chunk that runs past the end of the file ends the walk instead of failing it, as a seek
//   past the end of a plain file does; the sample chunk of a cut file is clamped to what the
//   file holds. A walk gives up after PMEDIA_PCM_MAX_CHUNKS chunks.
// - The decoder works out what it delivers from the values its caller set (channels, rate,
//   times) and the file's own sample size, and never delivers more than the sample chunk
//   holds: chunks after it (LIST, ID3, peak data) are never played.
#pragma once

#include <stdint.h>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_file_decoder_private.h"
#include "media/pmedia_id3.h"

// Most chunks one walk visits before it gives up.
#define PMEDIA_PCM_MAX_CHUNKS 4096u
// Largest block the decoder reads and hands on at once.
#define PMEDIA_PCM_BLOCK_SIZE 9000u

typedef struct pmedia_pcm_chunk {
    char id[4];
    uint32_t size;         // as stored
    uint64_t data_offset;  // file offset of the chunk's data
} pmedia_pcm_chunk;

enum pmedia_pcm_visit { PMEDIA_PCM_NEXT, PMEDIA_PCM_STOP, PMEDIA_PCM_FAIL };

// Walks the chunks from the reader's position to the end of the file: each chunk header is a
// 4-byte id and a 4-byte size (big-endian when big_endian). visit may read inside the chunk;
// the walk then moves past the chunk and its pad byte. False when visit fails, the chunk
// limit is reached or a seek inside the file fails; true at the end of the file, on a short
// header (short_size_fails makes a short size field a failure) or when visit stops.
bool pmedia_pcm_walk_chunks(pmedia_container_reader *reader, bool big_endian, bool short_size_fails,
                            pmedia_pcm_visit (*visit)(pmedia_container_reader *reader,
                                                      const pmedia_pcm_chunk &chunk, void *user),
                            void *user, const char *log_tag);

// Reads the ID3 tag at offset of the file at path and its picture into *id3 and *picture;
// each stays NULL when the file has none. False only when memory runs out.
bool pmedia_pcm_read_tags(const char *path, uint64_t offset, pmedia_id3_tag **id3,
                          pmedia_picture **picture);

// Where a walk found the sample data.
typedef struct pmedia_pcm_samples {
    uint64_t offset;  // file offset of the first sample
    uint64_t bytes;   // sample bytes the file holds
    bool found;
} pmedia_pcm_samples;

// What a PCM format tells the decoder.
typedef struct pmedia_pcm_format {
    const char *log_tag;
    // The file's sample size in bits; false when the file does not parse.
    bool (*read_bits)(const char *path, uint32_t *bits_per_sample);
    // check_input of the decoder.
    bool (*check_input)(const char *path);
    // Opens the file at path and finds its sample data: *offset is where the first sample
    // starts, *bytes how many sample bytes the chunk holds (clamped to the file).
    bool (*find_samples)(const char *path, uint64_t *offset, uint64_t *bytes);
    // Samples are little-endian and are turned around on the way.
    bool little_endian;
} pmedia_pcm_format;

// A zeroed decoder for format, which must outlive it; NULL when memory runs out.
pmedia_audio_decoder *pmedia_pcm_decoder_create(const pmedia_pcm_format *format);
