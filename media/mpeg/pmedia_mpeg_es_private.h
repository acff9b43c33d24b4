// Values derived from the elementary-stream header states, read by the transport-stream
// information record and the DLNA profile rules, and the codec tables behind them.
#pragma once

#include "media/mpeg/pmedia_mpeg_ts_private.h"

// Frames per second times 1000 by MPEG-2 frame_rate_code (0 for reserved codes).
uint32_t pmedia_mpeg2_video_frame_rate(uint8_t frame_rate_code);

typedef struct pmedia_mpeg2_video_summary {
    uint32_t width;
    uint32_t height;
    uint8_t aspect_ratio_information;
    uint32_t frame_rate;  // doubled when not progressive
    uint8_t progressive_sequence;
    uint64_t bitrate;  // VBV bit rate in bits per second
} pmedia_mpeg2_video_summary;

// The summary of an MPEG-2 video stream whose sequence header and extension were parsed;
// false otherwise.
pu_bool pmedia_mpeg2_video_get_summary(const pmedia_mpeg_es *es, pmedia_mpeg2_video_summary *out);
typedef struct pmedia_mpeg4_visual_summary {
    uint8_t video_object_type;
    uint8_t profile_and_level_indication;
    uint8_t chroma_format;
    uint32_t width;
    uint32_t height;
    uint32_t par_width;  // 0:0 when the layer gives no aspect
    uint32_t par_height;
    uint32_t frame_rate;  // frames per second times 1000, halved when interlaced
    uint64_t bitrate;     // VBV bit rate in bits per second
} pmedia_mpeg4_visual_summary;

// The summary of a complete MPEG-4 visual stream (Studio Profile or ordinary layer); false
// when its frame rate or bitrate is 0.
pu_bool pmedia_mpeg4_visual_get_summary(const pmedia_mpeg_es *es, pmedia_mpeg4_visual_summary *out);
// The video stream_type once its header is complete, else 0. MPEG-1 video carried under the
// MPEG-2 type gives 0x01.
uint16_t pmedia_mpeg_video_stream_type(const pmedia_mpeg_scan *scan);
// Aspect ratio of the video stream as width:height; false when it is not known. MPEG-1 and
// MPEG-2 give the display aspect, MPEG-4 visual its pixel aspect, AVC the display class's,
// HEVC its sample aspect (0:0 for an unspecified one) or, without one, the reduced picture
// size.
pu_bool pmedia_mpeg_video_aspect_ratio(const pmedia_mpeg_scan *scan, uint32_t *width,
                                       uint32_t *height);
// MPEG audio bitrate in kbit/s by ID, layer code (1 Layer III, 2 Layer II, 3 Layer I) and
// bitrate_index (0 for the free format and invalid codes).
uint32_t pmedia_mpeg_audio_bitrate(uint8_t id, uint8_t layer, uint8_t bitrate_index);
// MPEG audio sampling rate in Hz by ID and sampling_frequency_index (0 for index 3).
uint32_t pmedia_mpeg_audio_sampling_frequency(uint8_t id, uint8_t index);
// Sampling rate in Hz by ADTS sampling_frequency_index (0 for 12-15).
uint32_t pmedia_mpeg_aac_sampling_frequency(uint8_t index);

// AVC level index 0-15 (1 for level 1b); false for levels and profiles outside the table.
pu_bool pmedia_mpeg_avc_level_index(const pmedia_mpeg_avc_sps *sps, uint32_t *index);

typedef struct pmedia_mpeg_avc_summary {
    uint8_t profile_idc;
    uint8_t chroma_format_idc;
    uint32_t level_index;
    uint32_t width;       // cropped
    uint32_t height;      // cropped
    uint32_t frame_rate;  // frames (fields when interlaced) per second times 1000, not doubled
    uint8_t frame_mbs_only_flag;
    uint32_t sar_width;
    uint32_t sar_height;
} pmedia_mpeg_avc_summary;

// The summary of an AVC stream whose SPS was found; the frame rate comes from the VUI timing
// or else from the AVC timing and HRD descriptor. False when a value is not available.
pu_bool pmedia_mpeg_avc_get_summary(const pmedia_mpeg_scan *scan, pmedia_mpeg_avc_summary *out);

// Display class of an AVC summary: 1 for 16:9, 2 for 4:3, 0 when neither rule gives one.
uint32_t pmedia_mpeg_avc_display_class(const pmedia_mpeg_avc_summary *s);
// MPEG audio channel code 1-12 of a locked header (0 for other combinations); center and
// surround come from the multichannel extension, 0 without it.
uint32_t pmedia_mpeg_audio_channel_code(uint8_t mode, uint8_t center, uint8_t surround);
// ARIB audio component type of AAC from program config element counts (front, side, back,
// LFE); unexpected layouts are logged and give 1.
uint32_t get_audio_component_type_from_adts_frame_info(uint32_t f, uint32_t s, uint32_t b,
                                                       uint32_t i);
// The audio stream type of the scan: 0x81 when every audio stream (or none) is AC-3 with
// syncinfo; for a single stream 0x04 (type 0x04 with the Layer II extension read), 0x03 (MPEG
// audio locked) or 0x0F (AAC locked); else 0.
uint16_t pmedia_mpeg_audio_stream_type(const pmedia_mpeg_scan *scan);
// Sampling rate of the audio: false with no audio stream; true with *hz 0 when the streams
// give no single value (several streams not all AC-3, or nothing locked).
pu_bool pmedia_mpeg_audio_sampling_rate(const pmedia_mpeg_scan *scan, uint32_t *hz);
// AAC object type (profile + 1) of a single locked AAC stream; 0 otherwise.
uint32_t pmedia_mpeg_aac_object_type(const pmedia_mpeg_scan *scan);
// Channels of a locked AAC stream: its channel_configuration's, or for configuration 0 the
// sum of the program config element counts.
uint32_t pmedia_mpeg_aac_channels(const pmedia_mpeg_audio_state *a);
// ARIB audio component type of the audio streams: one MPEG audio stream by its channel code,
// one AAC stream by its channel configuration or program config element, one AC-3 stream or
// several that are all AC-3 with syncinfo by the first one's acmod; false otherwise.
pu_bool pmedia_mpeg_audio_component_type(const pmedia_mpeg_scan *scan, uint32_t *type);
