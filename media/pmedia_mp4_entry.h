// The sample entries of an MP4 sample description box (stsd) and their codec configuration:
// the audio entries mp4a (with the elementary stream descriptor and its AudioSpecificConfig,
// program config element included), samr/sawb (damr), sawp and alac (magic cookie), and the
// visual entries mp4v (the MPEG-4 Visual configuration: visual object sequence, visual object
// and video object layer with its fixed frame rate), s263 (d263, bitr), avc1/avcp (avcC with the
// constraint flags of the first sequence parameter set, btrt) and jpeg.
//
// Decisions a reader would not guess:
// - A failure inside an entry ends its reading and keeps what was filled; the track walk
//   ignores it. Only the entry's ok flag (cleared by an unknown kind, a jpeg entry or a child
//   box of size 0 or a 64-bit size) tells the walk about the entry's conformance.
// - audio_object_type is the first 5-bit value of the AudioSpecificConfig (2 for AAC LC, 5 or 29
//   for HE-AAC with explicit SBR signalling); sample_rate is the rate a player outputs, the SBR
//   extension rate when one is signalled, else the core rate.
// - Decoder-specific information is read into memory only up to 64 KiB, checked against its box
//   first; the bit reader of the media library never reads past it.
#pragma once

#include "media/pmedia_mp4_box.h"
#include "util/pu_types.h"

// The most bytes of decoder-specific information read into memory.
#define PMEDIA_MP4_DECODER_CONFIG_MAX 65536u

typedef struct pmedia_mp4_audio_entry {
    uint16_t channels;
    uint16_t single_channel_elements;
    uint16_t channel_pair_elements;
    uint16_t lfe_elements;
    uint16_t sample_size;
    uint32_t max_bitrate;
    uint32_t avg_bitrate;
    uint32_t audio_object_type;  // 5 for alac
    uint32_t sample_rate;        // from the AudioSpecificConfig, else 0
    uint32_t bits_per_sample;
    uint32_t kind;  // PMEDIA_MP4_AUDIO_*
    uint8_t priority;
    uint8_t amr_mode_set[2];
    uint8_t codec_config[48];
    uint32_t codec_config_size;
    uint8_t ok;
} pmedia_mp4_audio_entry;

typedef struct pmedia_mp4_video_entry {
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint32_t max_bitrate;
    uint32_t avg_bitrate;
    uint32_t profile_level;
    uint32_t object_type;
    uint32_t frame_rate;  // frames per second times 1000
    uint8_t profile;
    uint8_t level;
    uint8_t constraint_set1_flag;
    uint8_t constraint_set3_flag;
    uint32_t kind;  // PMEDIA_MP4_VIDEO_* (0 for others)
    uint8_t priority;
    uint8_t supported;
    uint8_t ok;
} pmedia_mp4_video_entry;

// What an esds gives besides its decoder-specific information.
typedef struct pmedia_mp4_es_descriptor {
    uint8_t priority;
    uint32_t max_bitrate;
    uint32_t avg_bitrate;
} pmedia_mp4_es_descriptor;

// Receives the decoder-specific information of length bytes at the reader's position.
typedef pu_bool (*pmedia_mp4_decoder_config_fn)(pmedia_mp4_box_reader *reader, uint32_t length,
                                                uint8_t object_type_indication, void *entry);

// The entry whose header is box; the entry record is zeroed first (ok set). False on a failure
// inside the entry (what was filled stays).
pu_bool pmedia_mp4_read_audio_entry(pmedia_mp4_box_reader *reader, pmedia_mp4_audio_entry *entry,
                                    const pmedia_mp4_box *box);
pu_bool pmedia_mp4_read_visual_entry(pmedia_mp4_box_reader *reader, pmedia_mp4_video_entry *entry,
                                     const pmedia_mp4_box *box);

pu_bool pmedia_mp4_read_esds(pmedia_mp4_box_reader *reader, pmedia_mp4_es_descriptor *out,
                             const pmedia_mp4_box *box, pmedia_mp4_decoder_config_fn callback,
                             void *entry);
// A descriptor tag and its expandable length (1 to 4 bytes of 7 bits); *used gets the bytes
// read.
pu_bool pmedia_mp4_read_descriptor_header(pmedia_mp4_box_reader *reader, uint8_t *tag,
                                          uint32_t *length, uint32_t *used);
// The two callbacks: entry is a pmedia_mp4_audio_entry or a pmedia_mp4_video_entry. Other
// object type indications skip the bytes.
pu_bool pmedia_mp4_read_audio_specific_config(pmedia_mp4_box_reader *reader, uint32_t length,
                                              uint8_t object_type_indication, void *entry);
pu_bool pmedia_mp4_read_visual_config(pmedia_mp4_box_reader *reader, uint32_t length,
                                      uint8_t object_type_indication, void *entry);
// The alac child box: the cookie (at most 48 bytes) into entry.
pu_bool pmedia_mp4_read_alac_box(pmedia_mp4_box_reader *reader, pmedia_mp4_audio_entry *entry,
                                 const pmedia_mp4_box *box);
