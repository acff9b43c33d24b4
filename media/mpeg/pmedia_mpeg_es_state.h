// The states the elementary-stream header parsers keep per stream: the sequence-level headers
// of the video stream and the locked frame headers of each audio stream, from which the
// stream parameters and the DLNA profile are derived. Plain records, zero when nothing was
// found; a nonzero start code or syncword says that its header was parsed.
#pragma once

#include <stdint.h>

typedef struct pmedia_mpeg_video_sequence_header {
    uint32_t start_code;
    uint16_t horizontal_size;
    uint16_t vertical_size;
    uint8_t aspect_ratio_information;
    uint8_t frame_rate_code;
    uint32_t bit_rate_value;
} pmedia_mpeg_video_sequence_header;

typedef struct pmedia_mpeg_video_sequence_extension {
    uint32_t start_code;
    uint8_t profile_and_level_indication;
    uint8_t progressive_sequence;
    uint8_t chroma_format;
    uint8_t horizontal_size_extension;
    uint8_t vertical_size_extension;
    uint16_t bit_rate_extension;
} pmedia_mpeg_video_sequence_extension;

typedef struct pmedia_mpeg_avc_sps {
    uint8_t found;
    uint8_t profile_idc;
    uint8_t constraint_set0_flag;
    uint8_t constraint_set1_flag;
    uint8_t constraint_set2_flag;
    uint8_t constraint_set3_flag;
    uint8_t level_idc;
    uint8_t chroma_format_idc;  // 0 unless read
    uint32_t seq_parameter_set_id;
    uint32_t pic_width_in_mbs_minus1;
    uint32_t pic_height_in_map_units_minus1;
    uint8_t frame_mbs_only_flag;
    uint32_t frame_crop_left_offset;
    uint32_t frame_crop_right_offset;
    uint32_t frame_crop_top_offset;
    uint32_t frame_crop_bottom_offset;
    uint8_t vui_parameters_present_flag;
    uint8_t aspect_ratio_info_present_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t fixed_frame_rate_flag;
} pmedia_mpeg_avc_sps;

// MPEG-4 visual: the visual object sequence, the Studio Profile or the ordinary video object
// layer, and the first VOP when the layer has no fixed rate.
typedef struct pmedia_mpeg4_studio_vol {
    uint8_t read;
    uint8_t video_object_type_indication;
    uint8_t chroma_format;
    uint16_t width;
    uint16_t height;
    uint8_t aspect_ratio_info;
    uint8_t par_width;
    uint8_t par_height;
    uint8_t frame_rate_code;
    uint16_t first_half_bit_rate;
    uint16_t latter_half_bit_rate;
} pmedia_mpeg4_studio_vol;

typedef struct pmedia_mpeg4_vol {
    uint32_t start_code;  // nonzero when read
    uint8_t aspect_ratio_info;
    uint8_t par_width;
    uint8_t par_height;
    uint8_t video_object_type_indication;
    uint8_t chroma_format;  // 1 (4:2:0) unless the control parameters say otherwise
    uint16_t first_half_bit_rate;
    uint16_t latter_half_bit_rate;
    uint16_t vop_time_increment_resolution;
    uint8_t fixed_vop_rate;
    uint16_t fixed_vop_time_increment;
    uint16_t video_object_layer_width;
    uint16_t video_object_layer_height;
    uint8_t interlaced;
} pmedia_mpeg4_vol;

typedef struct pmedia_mpeg4_visual {
    uint32_t visual_object_sequence_start_code;  // nonzero when read
    uint8_t profile_and_level_indication;
    pmedia_mpeg4_studio_vol studio;
    pmedia_mpeg4_vol vol;
    uint8_t vol_scalable;     // the last layer read was scalable: the search for another goes on
    uint32_t vop_start_code;  // nonzero when the first VOP was read
    uint16_t vop_time_increment;
} pmedia_mpeg4_visual;

typedef struct pmedia_mpeg_hevc_sps {
    uint8_t found;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint8_t vui_parameters_present_flag;
    uint8_t field_seq_flag;
    uint8_t aspect_ratio_info_present_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
} pmedia_mpeg_hevc_sps;

typedef struct pmedia_mpeg_video_state {
    pmedia_mpeg_video_sequence_header sequence;
    pmedia_mpeg_video_sequence_extension extension;
    pmedia_mpeg4_visual mpeg4;
    pmedia_mpeg_avc_sps avc;
    pmedia_mpeg_hevc_sps hevc;
    uint8_t complete;
} pmedia_mpeg_video_state;

// Candidate frame headers kept until three of the last five agree.
#define PMEDIA_MPEG_AUDIO_RING 5u

typedef struct pmedia_mpeg_audio_header {
    uint8_t raw[4];
    uint16_t syncword;  // nonzero when locked
    uint8_t id;
    uint8_t layer;  // 1 Layer III, 2 Layer II, 3 Layer I
    uint8_t protection_bit;
    uint8_t bitrate_index;
    uint8_t sampling_frequency_index;
    uint8_t mode;
    uint8_t mode_extension;
    uint8_t emphasis;
} pmedia_mpeg_audio_header;

// The MPEG-2 multichannel extension header found after the audio data of a Layer II frame.
typedef struct pmedia_mpeg_audio_extension {
    uint8_t walked;  // a whole frame was walked: the values below are read or absent
    uint8_t read;    // the frame had room for the extension header, which was read
    uint8_t ext_bit_stream_present;
    uint8_t center;
    uint8_t surround;
    uint8_t lfe;
    uint8_t dematrix_procedure;
    uint8_t no_of_multi_lingual_ch;
    uint8_t mc_prediction_on;  // the flag after the extension header
} pmedia_mpeg_audio_extension;

typedef struct pmedia_mpeg_adts_header {
    uint8_t raw[4];
    uint16_t syncword;  // nonzero when locked
    uint8_t id;
    uint8_t protection_absent;
    uint8_t profile;
    uint8_t sampling_frequency_index;
    uint8_t channel_configuration;
} pmedia_mpeg_adts_header;

typedef struct pmedia_mpeg_ac3_header {
    uint16_t syncword;  // nonzero when read
    uint8_t fscod;
    uint8_t frmsizecod;
    uint8_t bsid;
    uint8_t bsmod;
    uint8_t acmod;
    uint8_t lfeon;
} pmedia_mpeg_ac3_header;

// Values of an ATSC (tag 0x81) or DVB (tag 0x6A) AC-3 descriptor of the stream.
typedef struct pmedia_mpeg_ac3_descriptor {
    uint8_t read;
    uint8_t mainid;     // of a main service
    uint8_t asvcflags;  // of an associated service: the main services it belongs to
} pmedia_mpeg_ac3_descriptor;

typedef struct pmedia_mpeg_audio_state {
    uint8_t ring[PMEDIA_MPEG_AUDIO_RING][4];  // oldest first
    uint8_t ring_count;
    pmedia_mpeg_audio_header mpeg;
    pmedia_mpeg_audio_extension extension;
    pmedia_mpeg_adts_header adts;
    uint32_t aac_frames;  // frames examined after the lock
    uint8_t aac_max_raw_data_blocks;
    uint8_t aac_variable_rate;  // a buffer fullness of 0x7FF was seen
    uint8_t aac_sbr;
    uint32_t aac_sbr_closing;  // examined frames whose one block closes with SBR data
    uint8_t pce_front;
    uint8_t pce_side;
    uint8_t pce_back;
    uint8_t pce_lfe;
    uint8_t pce_header[4];         // fixed header of the frame whose program config element counted
    int64_t aac_bitrate_estimate;  // bits per second; -1 when it cannot be estimated
    pmedia_mpeg_ac3_header ac3;
    pmedia_mpeg_ac3_descriptor ac3_descriptor;
} pmedia_mpeg_audio_state;
