// The movie information of MP4-family files (MP4, M4A, M4V, MOV, 3GP, F4V): the record
// pmedia_mp4_info with its track list, and the walk that fills it from the top-level boxes
// (ftyp, moov, moof, mdat), the movie box with its tracks, compressed movie boxes (cmov,
// inflated with zlib) and movie fragments. Sample entries are read by media/pmedia_mp4_entry.h,
// tags and the cover by media/pmedia_mp4_tag.h.
//
// Decisions a reader would not guess:
// - Four layout flags tell the MP4 populator whether a file may carry a DLNA profile: ftyp first,
//   movie boxes of a 32-bit size up to 1,048,576 bytes, fragments up to 307,200 bytes each
//   followed by an mdat, every track conformant, and chunks of the chosen tracks no longer than
//   1100 ms. fast leaves the sample tables unread, so layout_ok then ends cleared.
// - Of each kind the enabled track with the lowest id is chosen; a lower disabled track of that
//   kind clears layout_ok.
// - Durations, fragment sums and frame rates are computed in 64-bit arithmetic; a time scale of 0
//   gives 0, and an mvhd duration of all ones (unknown) gives 0.
// - Limits on what a file can make the walk hold: a compressed movie inflates to at most 16 MiB
//   (and a cmov inside an inflated movie is skipped); a time-to-sample or sample-to-chunk table
//   of more than 1 Mi pairs is not kept and makes its track non-conformant; at most 4096 tracks.
//   Every count read from a box is checked against the box before it sizes anything.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_mp4_box.h"
#include "media/pmedia_source.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Audio sample-entry kinds (audio_codec).
enum {
    PMEDIA_MP4_AUDIO_NONE = 0,
    PMEDIA_MP4_AUDIO_MP4A = 1,
    PMEDIA_MP4_AUDIO_SAMR = 2,
    PMEDIA_MP4_AUDIO_SAWB = 3,
    PMEDIA_MP4_AUDIO_SAWP = 4,
    PMEDIA_MP4_AUDIO_ALAC = 5,
};

// Video sample-entry kinds (video_codec).
enum {
    PMEDIA_MP4_VIDEO_NONE = 0,
    PMEDIA_MP4_VIDEO_MP4V = 6,
    PMEDIA_MP4_VIDEO_S263 = 7,
    PMEDIA_MP4_VIDEO_AVC = 8,
    PMEDIA_MP4_VIDEO_JPEG = 9,
    PMEDIA_MP4_VIDEO_OTHER = 10,
};

// Bytes of the ALAC magic cookie kept in codec_config.
#define PMEDIA_MP4_CODEC_CONFIG_MAX 48u
// The largest movie box of DLNA's MP4 layout.
#define PMEDIA_MP4_MOOV_SIZE_LIMIT 1048576u
// The largest movie fragment of DLNA's MP4 layout.
#define PMEDIA_MP4_MOOF_SIZE_LIMIT 307200u
// The longest chunk of an interleaved track, in milliseconds.
#define PMEDIA_MP4_CHUNK_DURATION_LIMIT 1100u
// The largest inflated compressed movie.
#define PMEDIA_MP4_CMOV_SIZE_LIMIT (16u * 1024u * 1024u)
// The most pairs kept of one sample table.
#define PMEDIA_MP4_SAMPLE_TABLE_LIMIT (1024u * 1024u)
// The most trak boxes of one file.
#define PMEDIA_MP4_TRACK_LIMIT 4096u

typedef struct pmedia_mp4_track {
    uint32_t track_id;   // from tkhd
    uint32_t timescale;  // from mdhd
} pmedia_mp4_track;

typedef struct pmedia_mp4_info {
    uint8_t major_brand[4];   // not terminated
    char *compatible_brands;  // 4 bytes each, run together; NULL when none
    uint64_t duration;        // milliseconds
    uint8_t has_audio;
    uint32_t audio_codec;  // PMEDIA_MP4_AUDIO_*
    uint8_t audio_profile_level;
    uint32_t audio_object_type;
    uint32_t audio_max_bitrate;
    uint32_t audio_avg_bitrate;
    uint16_t channels;
    uint16_t single_channel_elements;
    uint16_t channel_pair_elements;
    uint16_t lfe_elements;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint8_t amr_mode_set[2];
    uint8_t *codec_config;  // the ALAC magic cookie, or NULL
    uint32_t codec_config_size;
    uint32_t video_codec;  // PMEDIA_MP4_VIDEO_*
    uint32_t visual_profile_level;
    uint32_t video_object_type;
    uint16_t width;
    uint16_t height;
    uint32_t video_max_bitrate;
    uint32_t video_avg_bitrate;
    uint32_t frame_rate;  // frames per second times 1000
    uint8_t video_profile;
    uint8_t video_level;
    uint8_t constraint_set1_flag;
    uint8_t constraint_set3_flag;
    char *title;  // tags, valid UTF-8, or NULL
    char *artist;
    char *album_artist;
    char *composer;
    char *comment;
    char *album;
    char *genre;
    char *copyright;
    char *date;  // the ©day item as tagged (a year, or a date and maybe a time)
    uint32_t track_number;
    uint8_t layout_ok;
    uint8_t moov_before_mdat;
    uint8_t interleave_ok;
    uint8_t moov_size_ok;
    pu_array tracks;        // pmedia_mp4_track, one per trak in file order
    pmedia_picture *cover;  // owned, or NULL
    uint8_t heap_owned;
} pmedia_mp4_info;

// Orders two pmedia_mp4_track by track_id.
int pmedia_mp4_info_track_array_comparator_default(const void *a, const void *b, void *context);
// The index of the track with track_id, or the element count when there is none.
uint32_t pmedia_mp4_info_find_track(const pu_array *tracks, uint32_t track_id);

void pmedia_mp4_info_init(pmedia_mp4_info *info);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_mp4_info *pmedia_mp4_info_create(void);
// Frees what the record owns and, when heap-owned, the record; NULL is ignored.
void pmedia_mp4_info_free(pmedia_mp4_info *info);

// The walk from the reader's start. A failed parse leaves a partly filled record to free.
pu_bool pmedia_mp4_info_parse(pmedia_mp4_info *info, pmedia_mp4_box_reader *reader, pu_bool fast,
                              pu_bool extract_cover);
pu_bool pmedia_mp4_info_parse_source(pmedia_mp4_info *info, pmedia_source *source, pu_bool fast,
                                     pu_bool extract_cover);
pu_bool pmedia_mp4_info_parse_file(pmedia_mp4_info *info, const char *path, pu_bool fast,
                                   pu_bool extract_cover);

// The readers of a movie box, a movie fragment and a compressed movie whose header was read;
// each leaves the reader at the box's end.
pu_bool pmedia_mp4_info_box_moov(pmedia_mp4_box_reader *reader, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *box, pu_bool fast);
pu_bool pmedia_mp4_info_box_moof(pmedia_mp4_box_reader *reader, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *box);
pu_bool pmedia_mp4_info_box_cmov(pmedia_mp4_box_reader *reader, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *box, pu_bool fast);
