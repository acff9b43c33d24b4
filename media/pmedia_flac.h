// FLAC files read with libFLAC's stream decoder: the information record pmedia_flac_info
// (stream information, Vorbis comments, the last usable PICTURE block), FLAC metadata, the
// parser and its factory, the extractor of the picture, the audio-codec entry and the decoder
// that turns FLAC into big-endian 16-bit or 24-bit PCM for the audio transcoder.
//
// Decisions a reader would not guess:
// - Unlike the WAV and AIFF parsers, the parse reads through whatever pmedia_source it is
//   given (file or memory).
// - The first value of a comment wins, except ARTIST (every value is kept, in file order) and
//   TRACKNUMBER (the last wins). Names compare without case; "ALBUM ARTIST" counts as
//   ALBUMARTIST. Values that are not valid UTF-8 go through the character-set detector, and
//   are dropped when nothing valid comes out.
// - Pictures above PMEDIA_FLAC_MAX_PICTURE bytes are not kept; of the others the last usable
//   block wins, whatever its picture type.
// - The decoder succeeds only when it delivered the asked range or reached the end of the
//   stream; its output has the stream's own channels (a caller asking for another count
//   fails), and the MD5 signature is checked only when the whole stream is decoded.
#pragma once

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Largest picture that is kept.
#define PMEDIA_FLAC_MAX_PICTURE (16u << 20)

typedef struct pmedia_flac_info {
    uint32_t duration_msec;  // total samples × 1000 / rate; 0 when either is 0
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t bitrate;  // source size × 8000 / duration_msec
    uint32_t bits_per_sample;
    uint32_t track;        // TRACKNUMBER's leading digits
    char *title;           // every text is an owned UTF-8 string or NULL
    pu_str_array artists;  // every ARTIST value
    char *album_artist;    // ALBUMARTIST or "ALBUM ARTIST"
    char *album;
    char *genre;
    char *description;
    char *comment;
    char *copyright;
    char *composer;
    char *date;               // DATE, as tagged (a year, or a date and maybe a time)
    uint8_t source_flag;      // the source's reserved answer
    pmedia_picture *picture;  // owned, or NULL
    uint8_t heap_owned;
} pmedia_flac_info;

// Zeroes info and initialises artists.
void pmedia_flac_info_init(pmedia_flac_info *info);
// Initialised and heap-owned; NULL when memory runs out.
pmedia_flac_info *pmedia_flac_info_create(void);
// Frees the texts, the artists and the picture and, when heap-owned, the record.
void pmedia_flac_info_free(pmedia_flac_info *info);
// Opens source, reads the metadata blocks and closes it again.
pu_bool pmedia_flac_info_parse(pmedia_flac_info *info, pmedia_source *source);
pu_bool pmedia_flac_info_parse_file(pmedia_flac_info *info, const char *path);

const char *pmedia_flac_metadata_get_type_id(void);
// FLAC metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_flac_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_flac_metadata_set_info(pmedia_metadata *metadata, pmedia_flac_info *info);
pu_bool pmedia_flac_metadata_get_info(pmedia_metadata *metadata, pmedia_flac_info **info);

// audio/x-flac.
pu_bool pmedia_flac_is_mime_type_supported(const char *mime);
// "flac" in any case.
pu_bool pmedia_flac_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_flac_parser_factory_create(void);
// Takes any kind of source; has no parameters.
pmedia_parser *pmedia_flac_parser_create(void);

pmedia_extractor_query pmedia_flac_extractor_get_query_interface(void);
// "flac", audio/x-flac, no profile, audio/x-flac in mode 1; creates the FLAC decoder.
pmedia_audio_codec_factory *pmedia_flac_audio_codec_factory_create(void);
pmedia_audio_decoder *pmedia_flac_decoder_create(void);
