// Internals of the MPEG parser shared by its files and its tests: container and packet-layout
// detection, the packet reader with the block container, the timestamp kind, the demultiplexer
// with section and PES assembly, and the PSI table parsers with the ARIB descriptor passes
// that fill pmedia_mpeg_ts_info.
//
// Every count read from a stream is checked against what remains and against the named limits
// below before it sizes a copy, a buffer or a loop.
#pragma once

#include "media/mpeg/pmedia_mpeg_es_state.h"
#include "media/mpeg/pmedia_mpeg_info.h"
#include "media/pmedia_source.h"
#include "util/pu_array.h"
#include "util/pu_stream.h"
#include "util/pu_types.h"

// Statuses of the section and ES parsers, acted on by the demultiplexer.
enum {
    PMEDIA_MPEG_STATUS_ABORT = 0,     // the whole parse fails
    PMEDIA_MPEG_STATUS_DONE = 1,      // done, or nothing to do
    PMEDIA_MPEG_STATUS_REJECTED = 2,  // section rejected (CRC); go on
    PMEDIA_MPEG_STATUS_STOP = 3,      // stop the scan, keep what was found
    PMEDIA_MPEG_STATUS_MORE = 4,      // more data needed; go on
    PMEDIA_MPEG_STATUS_LIMIT = 5,     // stop the scan, keep what was found
};

#define PMEDIA_MPEG_TS_PACKET_SIZE 188u
#define PMEDIA_MPEG_TTS_PACKET_SIZE 192u
#define PMEDIA_MPEG_TS_SYNC 0x47u
// Bytes of the detection window and the lost syncs allowed in files larger than it.
#define PMEDIA_MPEG_DETECT_WINDOW 100000u
#define PMEDIA_MPEG_DETECT_MAX_MISSES 12u
#define PMEDIA_MPEG_DETECT_BUFFER_SIZE 8192u
// Bytes read for the packet layout and the hits that accept one.
#define PMEDIA_MPEG_LAYOUT_BYTES 3072u
#define PMEDIA_MPEG_LAYOUT_HITS 8u
// Block container: header bytes and the padding unit of a payload.
#define PMEDIA_MPEG_BLOCK_HEADER_SIZE 14u
#define PMEDIA_MPEG_BLOCK_ALIGN 16u
// Largest section (section_length + 3) and the most a PID's section buffer may hold: one
// section and the payload of the packet that completes it.
#define PMEDIA_MPEG_SECTION_MAX 4096u
#define PMEDIA_MPEG_SECTION_BUFFER_MAX (4096u + 184u)
// An ES buffer that grows past this is emptied (its parser did not keep up).
#define PMEDIA_MPEG_ES_BUFFER_MAX (1024u * 1024u)
// Audio streams chosen from a PMT.
#define PMEDIA_MPEG_MAX_AUDIO_STREAMS 16u
// PAT and PMT version changes accepted per parse; the next stops the scan (status 5).
#define PMEDIA_MPEG_MAX_TABLE_VERSIONS 16u
// Private stream type given to AC-3 streams found by their registration descriptor.
#define PMEDIA_MPEG_STREAM_TYPE_AC3 0x100u
#define PMEDIA_MPEG_PID_PAT 0x0000u
#define PMEDIA_MPEG_PID_SIT 0x001Fu
#define PMEDIA_MPEG_NO_COMPONENT_TAG 255u

// ---- detection

// The container kind of the file at path (PMEDIA_MPEG_CONTAINER_*; 0 when it is not MPEG).
// False when the file cannot be opened or read.
pu_bool pmedia_mpeg_detect_container(const char *path, uint32_t *kind);
// Finds packet_size, header_size, first_packet_offset and block_container of ts from the
// first 3072 bytes of the source (sought to 0); false when no valid layout is found.
pu_bool pmedia_mpeg_detect_packet_layout(pmedia_source *source, pmedia_mpeg_ts_info *ts);

// ---- packet reader

typedef struct pmedia_mpeg_packet_reader {
    pmedia_source *source;
    pu_input_buffer input;
    uint32_t packet_size;
    uint8_t block_container;
    uint32_t block_left;    // payload bytes left in the current block
    uint32_t block_filler;  // filler bytes after the current block's payload
    uint64_t blocks;        // block headers read
    uint64_t packets;       // packets read
    uint8_t error;          // a block header was damaged
} pmedia_mpeg_packet_reader;

// Reads packets of ts's layout from the source's current position through memory.
void pmedia_mpeg_packet_reader_init(pmedia_mpeg_packet_reader *r, pmedia_source *source,
                                    void *memory, uint32_t capacity, const pmedia_mpeg_ts_info *ts);
// One packet of packet_size bytes into packet (at least 192 bytes); false at the end of the
// data or on an error (then error is set).
pu_bool pmedia_mpeg_packet_reader_read(pmedia_mpeg_packet_reader *r, uint8_t *packet);
// Sets timestamp_kind and bit 32 once per record (reading the first two packets of a
// 192-byte stream from offset 0); false when a block header is damaged.
pu_bool pmedia_mpeg_detect_timestamp_kind(pmedia_source *source, pmedia_mpeg_ts_info *ts);

// The size of the open file behind a transport-stream file source, from its descriptor; false
// for other kinds or a closed source.
pu_bool pmedia_mpeg_ts_source_file_get_descriptor_size(pmedia_source *source, uint64_t *size);

// ---- scan context

typedef struct pmedia_mpeg_pat {
    uint8_t known;
    uint16_t transport_stream_id;
    uint8_t version;
    uint16_t network_pid;
    uint16_t pmt_pid;
    uint16_t program_number;
} pmedia_mpeg_pat;

typedef struct pmedia_mpeg_pmt_stream {
    uint16_t stream_type;
    uint16_t original_type;  // the PMT's type when the AC-3 rule replaced it
    uint16_t pid;
    uint8_t component_tag;   // 255 without a stream identifier descriptor
    pu_uchar_array es_info;  // descriptors
} pmedia_mpeg_pmt_stream;

typedef struct pmedia_mpeg_pmt {
    uint8_t known;
    uint16_t pid;
    uint16_t program_number;
    uint8_t version;
    uint16_t pcr_pid;
    pu_uchar_array program_info;
    pu_array streams;  // pmedia_mpeg_pmt_stream
} pmedia_mpeg_pmt;

typedef struct pmedia_mpeg_sit {
    uint8_t known;
    uint8_t version;
    pu_uchar_array transmission_info;
    uint16_t service_id;  // 0 until the recorded service is found
    pu_uchar_array service_descriptors;
} pmedia_mpeg_sit;

// A chosen elementary stream.
typedef struct pmedia_mpeg_es {
    uint16_t stream_type;
    uint16_t original_type;
    uint16_t pid;
    pmedia_mpeg_video_state video;  // the video stream's header parser state
    pmedia_mpeg_audio_state audio;  // an audio stream's header parser state
} pmedia_mpeg_es;

// A chosen stream with fresh parser states.
inline pmedia_mpeg_es pmedia_mpeg_es_make(uint16_t stream_type, uint16_t original_type,
                                          uint16_t pid) {
    pmedia_mpeg_es es{};
    es.stream_type = stream_type;
    es.original_type = original_type;
    es.pid = pid;
    return es;
}

// Per-PID assembly buffer of sections or ES bytes.
typedef struct pmedia_mpeg_assembly {
    uint16_t pid;
    int64_t pes_header_offset;  // where a PES header still being collected starts; -1 none
    pu_uchar_array bytes;
    uint64_t payload_bytes;  // payload bytes received
    uint64_t first_packet;   // the reader's packet count when the entry was made
} pmedia_mpeg_assembly;

typedef struct pmedia_mpeg_scan pmedia_mpeg_scan;

// A row of the ES header parser tables: parse returns a status and the leading bytes it no
// longer needs.
typedef struct pmedia_mpeg_es_parser {
    uint16_t stream_type;
    int (*parse)(pmedia_mpeg_scan *scan, pmedia_mpeg_es *es, const uint8_t *data, uint32_t length,
                 uint32_t *consumed);
    pu_bool (*is_complete)(pmedia_mpeg_scan *scan, const pmedia_mpeg_es *es);
} pmedia_mpeg_es_parser;

// The header parsers of the video and audio stream types, ended by a zero row.
extern const pmedia_mpeg_es_parser parse_es_video_table[];
extern const pmedia_mpeg_es_parser parse_es_audio_table[];

typedef struct pmedia_mpeg_avc_timing {
    uint8_t found;
    uint8_t picture_and_timing_info_present;
    uint8_t clock_90khz;
    uint32_t n;
    uint32_t k;
    uint32_t num_units_in_tick;
    uint8_t fixed_frame_rate;
} pmedia_mpeg_avc_timing;

struct pmedia_mpeg_scan {
    pmedia_mpeg_ts_info *ts;
    uint64_t packets;  // packets demultiplexed
    uint8_t payload_unit_start;
    uint16_t pid;
    uint8_t adaptation_field_control;
    pmedia_mpeg_pat pat;
    pmedia_mpeg_pmt pmt;
    pmedia_mpeg_sit sit;
    pu_array buffers;  // pmedia_mpeg_assembly
    uint8_t video_known;
    pmedia_mpeg_es video;
    pu_array audio;        // pmedia_mpeg_es, at most PMEDIA_MPEG_MAX_AUDIO_STREAMS
    pu_array pmt_streams;  // uint16_t triples: version, stream_type, PID
    pmedia_mpeg_avc_timing avc_timing;
    uint64_t packets_since_reset;
    uint32_t version_changes;                    // PAT and PMT versions replaced in this parse
    const pmedia_mpeg_es_parser *video_parsers;  // ended by a zero row
    const pmedia_mpeg_es_parser *audio_parsers;
    uint8_t allow_480_480;
};

void pmedia_mpeg_scan_init(pmedia_mpeg_scan *scan, pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_scan_free(pmedia_mpeg_scan *scan);
// Demultiplexes one packet of packet_size bytes (the layout of scan->ts); a status.
int pmedia_mpeg_demux_packet(pmedia_mpeg_scan *scan, const uint8_t *packet);

// Packets the transport-stream scan reads: the pre-recording duration at the record's bitrate
// (3 000 000 bytes per second while it is unknown), in packets of the record's size.
uint64_t pmedia_mpeg_ts_packet_limit(const pmedia_mpeg_ts_info *ts);

// ---- PSI

// CRC-32 of MPEG-2 sections; 0 over a whole valid section.
uint32_t pmedia_mpeg_crc32(const uint8_t *data, uint32_t length);
// Dispatches the section at the front of buffer by its table id; *consumed is 0 while the
// section is incomplete.
int pmedia_mpeg_parse_section(pmedia_mpeg_scan *scan, const uint8_t *data, uint32_t length,
                              uint32_t *consumed);
// The descriptor passes that run after the scan.
pu_bool pmedia_mpeg_network_identification_pass(pmedia_mpeg_scan *scan);
pu_bool pmedia_mpeg_parental_rating_pass(pmedia_mpeg_scan *scan);
pu_bool pmedia_mpeg_sit_pass(pmedia_mpeg_scan *scan);
// Reads the AVC timing and HRD descriptor (0x2A) from descriptors into scan->avc_timing.
void pmedia_mpeg_read_avc_timing(pmedia_mpeg_scan *scan, const uint8_t *descriptors,
                                 uint32_t length);

// Descriptor walks: every descriptor of the loop whose tag has a row is handed to its
// handler (bytes from the tag on, the length with tag and length bytes); false for a
// malformed loop.
typedef void (*pmedia_mpeg_descriptor_handler)(const uint8_t *descriptor, uint32_t length,
                                               pmedia_mpeg_ts_info *ts);
typedef struct pmedia_mpeg_descriptor_row {
    uint8_t tag;
    pmedia_mpeg_descriptor_handler handler;
} pmedia_mpeg_descriptor_row;
pu_bool pmedia_mpeg_walk_descriptors(const uint8_t *data, uint32_t length,
                                     const pmedia_mpeg_descriptor_row *rows, uint32_t row_count,
                                     pmedia_mpeg_ts_info *ts);
// The handlers, for the passes and the tests.
void pmedia_mpeg_descriptor_service(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_short_event(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_extended_event(const uint8_t *d, uint32_t length,
                                           pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_component(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_content(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_parental_rating(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_network_identification(const uint8_t *d, uint32_t length,
                                                   pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_partial_ts_time(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_partial_ts_time_event(const uint8_t *d, uint32_t length,
                                                  pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_audio_component(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_data_content(const uint8_t *d, uint32_t length,
                                         pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_ts_information(const uint8_t *d, uint32_t length,
                                           pmedia_mpeg_ts_info *ts);
void pmedia_mpeg_descriptor_component_group(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts);
// Builds long_description (bit 11) from the kept extended event descriptors.
pu_bool pmedia_mpeg_build_long_description(pmedia_mpeg_ts_info *ts);
// ARIB text to UTF-8 into out (capacity bytes with the NUL), cut at a character end; false
// when the conversion fails.
pu_bool pmedia_mpeg_arib_to_utf8(const uint8_t *text, uint32_t length, char *out,
                                 uint32_t capacity);
// Calendar date of a Modified Julian Date.
void pmedia_mpeg_mjd_to_date(uint32_t mjd, uint32_t *year, uint32_t *month, uint32_t *day);
