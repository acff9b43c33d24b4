// What the MPEG parser knows about a file: pmedia_mpeg_info (container kind, the streams of a
// program stream, duration, bitrate) and, for transport streams, pmedia_mpeg_ts_info with its
// 64-bit presence mask. The populators and the MPEG transporter read these records, and must
// test an item's presence bit with pmedia_mpeg_bit_is_set before reading the item.
//
// Decisions a reader would not guess:
// - Members keep a fixed order that other modules read; "words" are 32-bit values so the
//   records mean the same on the 32-bit box and on x86_64, and sizes are 64-bit.
// - Texts that reach DIDL-Lite (title, channel_name, description, the genre and long
//   description lists) always hold valid UTF-8, NUL-terminated within their arrays.
#pragma once

#include "util/pu_array.h"
#include "util/pu_caltime.h"
#include "util/pu_file.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Container kinds of pmedia_mpeg_info.container.
enum {
    PMEDIA_MPEG_CONTAINER_NONE = 0,
    PMEDIA_MPEG_CONTAINER_PS1 = 1,    // MPEG-1 program stream
    PMEDIA_MPEG_CONTAINER_PS2 = 2,    // MPEG-2 program stream
    PMEDIA_MPEG_CONTAINER_TS = 3,     // transport stream of 188-byte packets
    PMEDIA_MPEG_CONTAINER_TTS = 4,    // transport stream of 192-byte time-stamped packets
    PMEDIA_MPEG_CONTAINER_VIDEO = 5,  // MPEG video elementary stream
};

// Capacities of the text members, NUL included.
#define PMEDIA_MPEG_OBJECT_TYPE_SIZE 8u
#define PMEDIA_MPEG_TITLE_SIZE 194u
#define PMEDIA_MPEG_CHANNEL_NAME_SIZE 42u
#define PMEDIA_MPEG_DESCRIPTION_SIZE 386u
#define PMEDIA_MPEG_PARENTAL_RATING_SIZE 5u
// Streams of a program stream.
#define PMEDIA_MPEG_MAX_PS_STREAMS 5u

typedef struct pmedia_mpeg_video_stream {
    uint8_t stream_id;  // 0xE0-0xEF; 0 for an elementary stream
    uint16_t width;
    uint16_t height;
    uint32_t aspect_code;  // aspect_ratio_information 1-4, else 0
    uint32_t frame_rate;   // frames per second x 1000
    uint32_t bitrate;      // bits per second; 0 when unknown
} pmedia_mpeg_video_stream;

typedef struct pmedia_mpeg_audio_stream {
    uint8_t stream_id;       // 0xC0-0xDF or the private-stream-1 substream id
    uint32_t kind;           // 1 MPEG audio, 2 AC-3, 3 LPCM
    uint32_t layer_or_bits;  // MPEG audio layer; LPCM bits per sample
    uint32_t bitrate;
    uint32_t sampling_rate;
    uint32_t channels;
} pmedia_mpeg_audio_stream;

typedef struct pmedia_mpeg_ts_info pmedia_mpeg_ts_info;

typedef struct pmedia_mpeg_info {
    uint32_t container;    // PMEDIA_MPEG_CONTAINER_*
    uint32_t system_kind;  // program streams: 1 MPEG-1 pack, 2 MPEG-2 pack, 0 otherwise
    uint32_t bitrate;      // bits per second
    pmedia_mpeg_video_stream video[PMEDIA_MPEG_MAX_PS_STREAMS];
    pmedia_mpeg_audio_stream audio[PMEDIA_MPEG_MAX_PS_STREAMS];
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t duration_ms;          // program streams
    uint32_t mux_rate;             // first MPEG-1 pack's program_mux_rate (50 bytes/s units)
    uint32_t first_pack_offset;    // just after the first pack start code of the stream scan
    uint32_t variable_rate;        // 1 when the system header's fixed_flag is 0
    pmedia_mpeg_ts_info *ts_info;  // owned; kinds 3 and 4, else NULL
    uint8_t heap_owned;
} pmedia_mpeg_info;

// Six calendar words.
typedef struct pmedia_mpeg_time {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
} pmedia_mpeg_time;

typedef struct pmedia_mpeg_time_offset {
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds;
    uint32_t reserved;  // left 0
    uint32_t time_offset_flag;
} pmedia_mpeg_time_offset;

enum { PMEDIA_MPEG_COMPONENT_VIDEO = 1, PMEDIA_MPEG_COMPONENT_AUDIO = 2 };

// One video or audio component descriptor of the recorded event. text holds the descriptor's
// ARIB-coded bytes as they were broadcast (it never reaches DIDL-Lite unconverted).
typedef struct pmedia_mpeg_component {
    uint16_t stream_type;  // 0 until known
    uint8_t stream_content;
    uint8_t component_type;
    uint8_t component_tag;
    uint8_t language[3];  // ISO 639
    pu_uchar_array text;  // owned
    uint32_t kind;        // PMEDIA_MPEG_COMPONENT_*
    // Audio components only.
    uint8_t simulcast_group_tag;
    uint8_t es_multi_lingual_flag;
    uint8_t main_component_flag;
    uint8_t quality_indicator;
    uint8_t sampling_rate;
    uint8_t language2[3];
} pmedia_mpeg_component;

// Presence bits of pmedia_mpeg_ts_info.presence.
enum {
    PMEDIA_MPEG_BIT_OBJECT_TYPE = 1,
    PMEDIA_MPEG_BIT_TITLE = 2,
    PMEDIA_MPEG_BIT_GENRES = 3,
    PMEDIA_MPEG_BIT_CHANNEL_NAME = 4,
    PMEDIA_MPEG_BIT_CHANNEL_NUMBER = 5,
    PMEDIA_MPEG_BIT_JST_TIME = 6,
    PMEDIA_MPEG_BIT_DURATION = 7,
    PMEDIA_MPEG_BIT_EVENT_START = 8,
    PMEDIA_MPEG_BIT_EVENT_END = 9,
    PMEDIA_MPEG_BIT_DESCRIPTION = 10,
    PMEDIA_MPEG_BIT_LONG_DESCRIPTION = 11,
    PMEDIA_MPEG_BIT_RESOLUTION = 12,
    PMEDIA_MPEG_BIT_PARENTAL_RATING = 13,
    PMEDIA_MPEG_BIT_VIDEO_COMPONENTS = 14,
    PMEDIA_MPEG_BIT_AUDIO_COMPONENTS = 15,
    PMEDIA_MPEG_BIT_MAIN_AUDIO_QUALITY = 16,
    PMEDIA_MPEG_BIT_DATA_BROADCAST = 18,
    PMEDIA_MPEG_BIT_DATA_BROADCAST_FLAG = 19,
    PMEDIA_MPEG_BIT_MULTI_VIEW = 20,
    PMEDIA_MPEG_BIT_MULTIPLE_COMPONENTS = 22,
    PMEDIA_MPEG_BIT_REMOTE_CONTROL_KEY_ID = 26,
    PMEDIA_MPEG_BIT_BITRATE = 27,
    PMEDIA_MPEG_BIT_TIME_OFFSET = 28,
    PMEDIA_MPEG_BIT_PROGRAM = 29,
    PMEDIA_MPEG_BIT_BROADCAST_KIND = 30,
    PMEDIA_MPEG_BIT_TS_KIND = 31,
    PMEDIA_MPEG_BIT_TIMESTAMP_KIND = 32,
    PMEDIA_MPEG_BIT_MIME_TYPE = 33,
    PMEDIA_MPEG_BIT_DLNA_PROFILE = 34,
    PMEDIA_MPEG_BIT_ASPECT = 35,
    PMEDIA_MPEG_BIT_AUDIO_SAMPLING_RATE = 36,
    PMEDIA_MPEG_BIT_ARIB_AUDIO_COMPONENT_TYPE = 37,
    PMEDIA_MPEG_BIT_STREAM_TYPES = 38,
    PMEDIA_MPEG_BIT_INTERLACED = 39,
    PMEDIA_MPEG_BIT_AAC_OBJECT_TYPE = 40,
    PMEDIA_MPEG_BIT_FRAME_RATE = 41,
};

// Timestamp kinds (bit 32).
enum {
    PMEDIA_MPEG_TIMESTAMP_UNKNOWN = 0,
    PMEDIA_MPEG_TIMESTAMP_ZERO = 1,     // 192-byte packets whose prefixes are all zero
    PMEDIA_MPEG_TIMESTAMP_ARRIVAL = 2,  // 192-byte packets with arrival time stamps
    PMEDIA_MPEG_TIMESTAMP_NONE = 3,     // 188-byte packets
};

struct pmedia_mpeg_ts_info {
    int32_t first_packet_offset;  // 0, or 14 in a block container
    uint32_t packet_size;         // 188 or 192
    uint32_t header_size;         // bytes before the sync byte: 0 or 4
    uint32_t block_container;     // 1 when the packets lie in a block container
    uint64_t presence;            // bit n set: item n present
    char object_type[PMEDIA_MPEG_OBJECT_TYPE_SIZE];
    char title[PMEDIA_MPEG_TITLE_SIZE];
    pu_str_array genres;
    char channel_name[PMEDIA_MPEG_CHANNEL_NAME_SIZE];
    uint32_t channel_number;
    pmedia_mpeg_time jst_time;
    uint32_t duration_ms;
    pu_caltime event_start;  // weekday left 0
    pu_caltime event_end;
    char description[PMEDIA_MPEG_DESCRIPTION_SIZE];
    pu_str_array long_description;
    uint32_t width;
    uint32_t height;
    char parental_rating[PMEDIA_MPEG_PARENTAL_RATING_SIZE];
    pu_uchar_array video_component_types;
    pu_uchar_array audio_component_types;
    uint32_t main_audio_quality;
    uint32_t data_broadcast;
    uint32_t data_broadcast_flag;
    uint32_t multi_view;
    uint32_t multiple_components;
    uint32_t remote_control_key_id;
    uint32_t bitrate;  // bits per second
    pmedia_mpeg_time_offset time_offset;
    uint32_t program_number;
    uint32_t transport_stream_id;
    uint16_t network_id;
    uint32_t broadcast_kind;
    uint32_t ts_kind;  // 1 full TS (network PID 0x10), 2 partial TS (0x1F), 0 other
    uint32_t timestamp_kind;
    const char *mime_type;  // constant
    pu_uchar_array dlna_profile;
    uint8_t video_component_count;
    uint8_t audio_component_count;
    pu_ptr_array raw_extended_events;  // owned pu_uchar_array * copies, tag byte first
    uint8_t country_code[3];
    pu_array pmt_streams;  // uint16_t triples: PMT version, stream_type, PID
    pu_array components;   // pmedia_mpeg_component
    uint32_t audio_sampling_rate;
    uint32_t arib_audio_component_type;
    uint32_t aspect_x;
    uint32_t aspect_y;
    uint8_t video_stream_type;
    uint8_t audio_stream_type;
    uint32_t aac_object_type;  // 1 Main, 2 LC, 3 SSR, 4 LTP
    uint8_t interlaced;
    uint32_t frame_rate;  // frames per second x 1000
    uint32_t heap_owned;
};

// A zeroed, heap-owned record; NULL when memory runs out.
pmedia_mpeg_info *pmedia_mpeg_info_create(void);
// Frees ts_info, then the record when heap-owned; NULL is ignored.
void pmedia_mpeg_info_free(pmedia_mpeg_info *info);
// A zeroed record with empty lists, heap-owned; NULL when memory runs out.
pmedia_mpeg_ts_info *pmedia_mpeg_ts_info_create(void);
// Releases every list and text, then the record when heap-owned; NULL is ignored.
void pmedia_mpeg_ts_info_free(pmedia_mpeg_ts_info *ts_info);
// Empties the component list, freeing each component's text.
void pmedia_mpeg_ts_info_clear_components(pmedia_mpeg_ts_info *ts_info);
// Frees the kept extended event descriptors.
void pmedia_mpeg_ts_info_clear_extended_events(pmedia_mpeg_ts_info *ts_info);

// Bits 0 to 63 of a presence mask; other numbers test false and change nothing.
pu_bool pmedia_mpeg_bit_is_set(uint64_t mask, uint32_t n);
void pmedia_mpeg_bit_set(uint64_t *mask, uint32_t n);
void pmedia_mpeg_bit_clear(uint64_t *mask, uint32_t n);

// True when the record's bitrate is at least 8000 bits per second; the callers trust bitrate
// and duration_ms of a program stream only then.
pu_bool pmedia_mpeg_info_has_valid_bitrate(const pmedia_mpeg_info *info);

typedef struct pmedia_source pmedia_source;
typedef struct pmedia_mpeg_ts_source pmedia_mpeg_ts_source;

// Fills info from a file source (detecting the container) or a transport-stream file source
// (taken as 192-byte stamped packets); other kinds are logged and refused. fast skips the
// duration search at the end of a program stream; allow_480_480 lets AVC_TS_JP_AAC take
// 480x480 video.
pu_bool pmedia_mpeg_info_parse(pmedia_mpeg_info *info, pmedia_source *source, uint8_t fast,
                               uint8_t allow_480_480);
// The transport-stream scan of ts_source (its layout already in ts) and the values derived
// after it; file_status carries the size; a nonzero time_index_duration_ms is the duration.
pu_bool pmedia_mpeg_ts_info_parse(pmedia_mpeg_ts_info *ts, pmedia_mpeg_ts_source *ts_source,
                                  const pu_file_status *file_status,
                                  uint32_t time_index_duration_ms, uint8_t fast,
                                  uint8_t allow_480_480);
// Seconds of the pre-recording duration: PEMRA_MEDIA_MPEG_PRE_REC_DURATION_SEC as decimal
// digits up to 86400, else (unset, 0 or anything else) 45; read once per process.
uint32_t pmedia_mpeg_pre_rec_duration_sec(void);
