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

typedef struct pmedia_mpeg_video_state {
    pmedia_mpeg_video_sequence_header sequence;
    pmedia_mpeg_video_sequence_extension extension;
    uint8_t complete;
} pmedia_mpeg_video_state;

typedef struct pmedia_mpeg_audio_state {
    uint8_t complete;
} pmedia_mpeg_audio_state;
