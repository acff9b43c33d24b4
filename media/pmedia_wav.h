// RIFF WAVE files: the information record pmedia_wav_info (format, channels, rate, sample
// size, data size, the RIFF INFO texts, an embedded ID3 tag and its picture), WAV metadata,
// the parser and its factory, the extractor of the ID3 picture, the audio-codec entry and the
// decoder that streams 16-bit or 24-bit PCM data as big-endian LPCM.
//
// Decisions a reader would not guess:
// - Only a LIST chunk of at most PMEDIA_WAV_MAX_INFO_LIST bytes is read for INFO texts; a
//   larger one is passed over whole.
// - The ID3 tag is looked for at the data of an "ID3 " chunk (any case); without one the
//   reader still takes an ID3v1 tag from the end of the file.
// - The decoder's check_input is its format query: PCM (tag 1) at 44.1 or 48 kHz, mono or
//   stereo, 16 or 24 bits. An extensible file is refused even when it holds plain PCM.
// - Only file sources are parsed.
#pragma once

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// Largest LIST chunk whose INFO entries are read.
#define PMEDIA_WAV_MAX_INFO_LIST 1024u

typedef struct pmedia_wav_info {
    uint16_t format_tag;  // 1 PCM, 0xFFFE extensible
    uint16_t channels;
    uint16_t bits_per_sample;  // the valid bits of an extensible format when it gives them
    uint32_t sample_rate;      // Hz
    uint32_t byte_rate;        // bytes per second as stored
    uint32_t data_size;        // bytes of the "data" chunk that the file holds
    char *title;               // INAM; every text is an owned UTF-8 string or NULL
    char *artist;              // IART
    char *genre;               // IGNR
    char *album;               // IPRD
    char *comment;             // ICMT
    char *copyright;           // ICOP
    uint64_t id3_offset;       // data of the "ID3 " chunk; 0 without one
    pmedia_id3_tag *id3;       // owned, or NULL
    pmedia_picture *picture;   // owned, or NULL
    uint8_t heap_owned;
} pmedia_wav_info;

void pmedia_wav_info_init(pmedia_wav_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_wav_info *pmedia_wav_info_create(void);
// Frees the texts, the tag and the picture and, when heap-owned, the record; NULL is ignored.
void pmedia_wav_info_free(pmedia_wav_info *info);
// A file source's file; other kinds are logged and refused.
pu_bool pmedia_wav_info_parse(pmedia_wav_info *info, pmedia_source *source);
// False for a file without "fmt " or "data", a "fmt " chunk of 13 bytes or less, or a failed
// read inside the file.
pu_bool pmedia_wav_info_parse_file(pmedia_wav_info *info, const char *path);
// One INFO value of length bytes (its last byte, terminator or pad, is dropped): UTF-16 when
// it starts with 0x01, else through the character-set detector. On success *out holds a new
// UTF-8 string (the old one freed); on failure it is untouched.
pu_bool pmedia_wav_convert_info_text(char **out, uint32_t length, const uint8_t *data);

const char *pmedia_wav_metadata_get_type_id(void);
// WAV metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_wav_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_wav_metadata_set_info(pmedia_metadata *metadata, pmedia_wav_info *info);
pu_bool pmedia_wav_metadata_get_info(pmedia_metadata *metadata, pmedia_wav_info **info);

// audio/wav (not audio/x-wav).
pu_bool pmedia_wav_is_mime_type_supported(const char *mime);
// "wav" in any case.
pu_bool pmedia_wav_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_wav_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_wav_parser_create(void);

pmedia_extractor_query pmedia_wav_extractor_get_query_interface(void);
// "wav", audio/wav, no profile, audio/wav in mode 1; creates the WAV decoder.
pmedia_audio_codec_factory *pmedia_wav_audio_codec_factory_create(void);
pmedia_audio_decoder *pmedia_wav_decoder_create(void);
