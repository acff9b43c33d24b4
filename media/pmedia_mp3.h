// MPEG audio files (MP3 and the other layers of MPEG-1, MPEG-2 and MPEG-2.5): the information
// record pmedia_mp3_info with the first frame header, the frame count, duration and average
// bitrate, the ID3 tag and the embedded picture; MP3 metadata, the parser and its factory, the
// extractor of the ID3 picture and the MP3 audio-codec entry (there is no MP3 decoder).
//
// Decisions a reader would not guess:
// - A run of three consistent frames (equal in everything but bitrate and padding) locks the
//   stream. The frame count comes from a VBRI or Xing header of the run's first frame when
//   it gives frames and bytes, or, with PEMRA_ENABLE_OLD_MP3_PARSER set, by walking every
//   frame. Otherwise the headers of the first 16 KiB of audio are walked and the frames in one
//   8 KiB read at each of eight offsets spread over the rest are looked at: when all have the
//   run's bitrate the rest is counted at the nominal frame length; when the bitrate varies the
//   headers of the first 4 MiB are walked and the rest is counted at their mean length.
//   "Info" headers are not looked for, and a VBR header claiming more bytes than the file
//   holds is not used.
// - Duration and bitrate use the samples of a frame by layer and version: 384 (Layer I), 1152
//   (Layer II, Layer III of MPEG-1) or 576 (Layer III of MPEG-2 and 2.5). The bitrate is
//   rounded to a multiple of 1000.
// - first_frame_offset is the offset just past the first accepted frame's header; bytes run
//   from there to the end of the file, less a trailing ID3v1 tag and an APEv2 tag before it
//   (or at the end), which the frame count leaves out too.
// - Only file sources are parsed. The default mode reads the ID3v2 tag, about 80 KiB of frames
//   and the last 128 bytes of a constant-rate file, whatever the file's size.
#pragma once

#include "media/pmedia_id3.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

// The frame header fields that the information record begins with.
typedef struct pmedia_mp3_frame_header {
    uint32_t version;    // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    uint32_t layer;      // 1 Layer III, 2 Layer II, 3 Layer I
    uint8_t protection;  // 1 when the frames carry a CRC
    uint32_t bitrate;    // bits per second
    uint32_t sample_rate;
    uint8_t padding;
    uint8_t private_bit;
    uint32_t channel_mode;   // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    uint8_t mode_extension;  // 1 when the mode-extension bits are not both zero
    uint8_t copyright;
    uint8_t original;
    uint32_t emphasis;
} pmedia_mp3_frame_header;

typedef struct pmedia_mp3_info {
    uint32_t version;
    uint32_t layer;
    uint8_t protection;
    uint32_t bitrate;  // after a parse: the file's average, rounded to 1000
    uint32_t sample_rate;
    uint8_t padding;
    uint8_t private_bit;
    uint32_t channel_mode;
    uint8_t mode_extension;
    uint8_t copyright;
    uint8_t original;
    uint32_t emphasis;
    double frame_length;  // bytes of the first frame, padding included
    uint8_t vbr;          // a VBRI or Xing header gave frames and bytes
    uint64_t frames;      // 64-bit: a long recording at a low bit rate passes 4 GiB of audio
    uint64_t bytes;       // audio bytes
    uint64_t duration_msec;
    uint64_t first_frame_offset;
    uint64_t file_size;
    pmedia_id3_tag *id3;      // owned, or NULL
    pmedia_picture *picture;  // owned, or NULL
    uint8_t heap_owned;
} pmedia_mp3_info;

// Decodes 4 header bytes whose sync the caller has checked; false for the reserved version,
// layer 0, a free or invalid bitrate, or a reserved sample rate.
pu_bool pmedia_mp3_parse_frame_header(pmedia_mp3_frame_header *header, const uint8_t bytes[4]);

void pmedia_mp3_info_init(pmedia_mp3_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_mp3_info *pmedia_mp3_info_create(void);
// Frees the tag and the picture and, when heap-owned, the record; NULL is ignored.
void pmedia_mp3_info_free(pmedia_mp3_info *info);
// A file source's file; other kinds are logged and refused.
pu_bool pmedia_mp3_info_parse(pmedia_mp3_info *info, pmedia_source *source);
pu_bool pmedia_mp3_info_parse_file(pmedia_mp3_info *info, const char *path);

const char *pmedia_mp3_metadata_get_type_id(void);
// MP3 metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_mp3_metadata_create(void);
// Stores info (owned from then on), freeing the old; true.
pu_bool pmedia_mp3_metadata_set_info(pmedia_metadata *metadata, pmedia_mp3_info *info);
pu_bool pmedia_mp3_metadata_get_info(pmedia_metadata *metadata, pmedia_mp3_info **info);

// audio/mpeg.
pu_bool pmedia_mp3_is_mime_type_supported(const char *mime);
// "mp3" in any case.
pu_bool pmedia_mp3_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_mp3_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_mp3_parser_create(void);

// The extractor of the ID3v2 picture at the start of the file.
pmedia_extractor_query pmedia_mp3_extractor_get_query_interface(void);
// "mp3", audio/mpeg, the profiles MP3 and MP3X, audio/mpeg in mode 1; no decoder.
pmedia_audio_codec_factory *pmedia_mp3_audio_codec_factory_create(void);
