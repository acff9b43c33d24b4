// Ogg Vorbis files read with vorbisfile: the information record pmedia_ogg_info (duration,
// channels, rate, nominal rate, Vorbis comments and a picture carried in a
// "metadata_block_picture" comment), Ogg metadata, the parser and its factory, the extractor of
// the picture, the audio-codec entry and the decoder to big-endian 16-bit PCM.
//
// Decisions a reader would not guess:
// - The parse reads through whatever pmedia_source it is given (file or memory).
// - Comment names match without case, as prefixes that include the "="; the first value of a
//   field wins, except artists (all kept). A track number without a leading digit leaves
//   track 0. Values that are not valid UTF-8 go through the character-set detector, and are
//   dropped when nothing valid comes out.
// - A picture comment is classified by the first bytes of its data (JPEG, PNG, GIF87a or
//   GIF89a), not by its MIME type; pictures above PMEDIA_OGG_MAX_PICTURE bytes are not kept,
//   and the last recognised one wins.
// - The decoder skips holes in the stream and fails on any other read error.
#pragma once

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Largest picture that is kept.
#define PMEDIA_OGG_MAX_PICTURE (16u << 20)

typedef struct pmedia_ogg_info {
    uint32_t duration_msec;  // the total time of all logical streams
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;  // the nominal bitrate / 8
    uint32_t track;
    char *title;  // every text is an owned UTF-8 string or NULL
    pu_str_array artists;
    char *album_artist;  // "albumartist=" or "album artist="
    char *album;
    char *genre;
    char *comment;
    char *description;
    char *copyright;
    char *date;  // "date=", as tagged (a year, or a date and maybe a time)
    uint8_t seekable;
    pmedia_picture *picture;  // owned, or NULL
    uint8_t heap_owned;
} pmedia_ogg_info;

// Zeroes info and initialises artists.
void pmedia_ogg_info_init(pmedia_ogg_info *info);
// Initialised and heap-owned; NULL when memory runs out.
pmedia_ogg_info *pmedia_ogg_info_create(void);
// Frees the texts, the artists and the picture and, when heap-owned, the record.
void pmedia_ogg_info_free(pmedia_ogg_info *info);
// Opens source, reads the stream's information and comments and closes it again.
pu_bool pmedia_ogg_info_parse(pmedia_ogg_info *info, pmedia_source *source);
pu_bool pmedia_ogg_info_parse_file(pmedia_ogg_info *info, const char *path);

const char *pmedia_ogg_metadata_get_type_id(void);
// Ogg metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_ogg_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_ogg_metadata_set_info(pmedia_metadata *metadata, pmedia_ogg_info *info);
pu_bool pmedia_ogg_metadata_get_info(pmedia_metadata *metadata, pmedia_ogg_info **info);

// audio/ogg and application/ogg.
pu_bool pmedia_ogg_is_mime_type_supported(const char *mime);
// "ogg" in any case.
pu_bool pmedia_ogg_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_ogg_parser_factory_create(void);
// Takes any kind of source; has no parameters.
pmedia_parser *pmedia_ogg_parser_create(void);

pmedia_extractor_query pmedia_ogg_extractor_get_query_interface(void);
// "ogg", the Ogg MIME types, no profile, those types in mode 1; creates the Ogg decoder.
pmedia_audio_codec_factory *pmedia_ogg_audio_codec_factory_create(void);
pmedia_audio_decoder *pmedia_ogg_decoder_create(void);
