// Windows Media files (WMA, WMV, ASF and DVR-MS recordings): one sequential pass over the ASF
// objects, from the first byte up to and past the Data Object, fills pmedia_wm_info with the
// streams and their formats, bitrates, the duration, the text and numeric attributes, the codec
// names, the collection id and the encryption and simple-index flags; a second pass finds the
// embedded WM/Picture. The WM populator reads the record through the getters below.
//
// Decisions a reader would not guess:
// - The walk is flat: container objects (the Header Object, the Header Extension Object and the
//   Extended Stream Properties Object with its embedded Stream Properties Object) are entered by
//   reading their own fields only, so that their children follow as ordinary objects.
// - An object whose GUID is not in asf_object_guids is skipped by its size; only a size below 24
//   bytes or past the end of the file ends the walk. The parse fails when the walk ends before
//   the Data Object. Every read stays inside the object's declared size and every object is left
//   at its declared end.
// - Texts are UCS-2LE, converted to UTF-8 (units that UCS-2 cannot hold are dropped first); a
//   text with characters of which nothing converts counts as one that cannot be converted.
// - The duration is the play duration minus the preroll, 0 for broadcast files and when the
//   preroll is longer than the play duration.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// A GUID in the little-endian layout of ASF files.
typedef struct pmedia_wm_guid {
    uint8_t bytes[16];
} pmedia_wm_guid;

#define PMEDIA_WM_ASF_OBJECT_GUID_COUNT 64u
#define PMEDIA_WM_MEDIA_TYPE_GUID_COUNT 78u
#define PMEDIA_WM_REFERENCE_GUID_COUNT 16u
#define PMEDIA_WM_MEDIA_TYPE_GUIDS_SET_COUNT 16u

// The GUIDs of the ASF object types, in the format's own order (index 33 repeats the Header
// Object's GUID, so a lookup never answers 33).
extern const pmedia_wm_guid asf_object_guids[PMEDIA_WM_ASF_OBJECT_GUID_COUNT];
// DirectShow major types, subtypes and format types of DVR-MS streams.
extern const pmedia_wm_guid media_type_guids[PMEDIA_WM_MEDIA_TYPE_GUID_COUNT];
// C4C4C4D0-0049-4E2B-98FB-9537F6CE516D to C4C4C4DF-...: a media type equal to one of them
// stands for a GUID kept at the end of the format data.
extern const pmedia_wm_guid reference_guids[PMEDIA_WM_REFERENCE_GUID_COUNT];

// Handlers of media_type_guids_sets.
enum {
    PMEDIA_WM_DVR_NOT_RECORDED = 0,
    PMEDIA_WM_DVR_AUDIO = 1,
};
// Rows of major type, subtype and format type indexes into media_type_guids (-1 for any) and
// the handler; the first row that matches a DVR-MS stream decides.
extern const int32_t media_type_guids_sets[PMEDIA_WM_MEDIA_TYPE_GUIDS_SET_COUNT][4];

// Attribute values longer than this are skipped (WM/Picture is read by the picture pass).
#define PMEDIA_WM_MAX_ATTRIBUTE_VALUE (64u * 1024)
// A WM/Picture with more picture bytes than this is not extracted.
#define PMEDIA_WM_MAX_PICTURE_SIZE (16u * 1024 * 1024)
// The read buffer of pmedia_wm_info_parse_file and of the picture pass.
#define PMEDIA_WM_READ_BUFFER_SIZE 1024u

// Attribute value types.
enum {
    PMEDIA_WM_ATTRIBUTE_STRING = 0,
    PMEDIA_WM_ATTRIBUTE_BYTES = 1,
    PMEDIA_WM_ATTRIBUTE_BOOL = 2,
    PMEDIA_WM_ATTRIBUTE_DWORD = 3,
    PMEDIA_WM_ATTRIBUTE_QWORD = 4,
    PMEDIA_WM_ATTRIBUTE_WORD = 5,
};

typedef struct pmedia_wm_attribute {
    char *name;       // owned UTF-8
    uint16_t type;    // PMEDIA_WM_ATTRIBUTE_*
    uint16_t length;  // the stored byte length
    // Owned: UTF-8 text for types 0, 1 and above 5; a uint32_t for 2 and 3; a uint64_t for 4; a
    // uint16_t for 5; NULL for an empty value.
    void *value;
} pmedia_wm_attribute;

typedef struct pmedia_wm_bitrate {
    uint16_t stream_number;
    uint32_t bitrate;  // bits per second
} pmedia_wm_bitrate;

enum {
    PMEDIA_WM_STREAM_AUDIO = 1,
    PMEDIA_WM_STREAM_VIDEO = 2,
};

typedef struct pmedia_wm_audio_format {
    uint32_t format_tag;
    uint32_t samples_per_second;
    uint32_t average_bytes_per_second;
    uint16_t channels;
    uint16_t block_align;
    uint32_t bits_per_sample;
} pmedia_wm_audio_format;

typedef struct pmedia_wm_video_format {
    uint32_t encoded_width;
    uint32_t encoded_height;
    uint32_t compression;  // the BITMAPINFOHEADER FourCC, first byte lowest
    uint8_t has_codec_data;
    uint8_t codec_data[4];  // the first 4 bytes of the codec-specific data
} pmedia_wm_video_format;

typedef struct pmedia_wm_stream {
    uint32_t kind;           // PMEDIA_WM_STREAM_*
    uint16_t stream_number;  // the low 7 bits of the stream flags
    // Owned: a pmedia_wm_audio_format or a pmedia_wm_video_format, by kind.
    void *format;
} pmedia_wm_stream;

typedef struct pmedia_wm_codec {
    uint16_t type;
    char *name;  // owned UTF-8
    char *description;
} pmedia_wm_codec;

#define PMEDIA_WM_COLLECTION_ID_SIZE 37u

typedef struct pmedia_wm_info {
    pu_ptr_array attributes;         // pmedia_wm_attribute *, in file order
    pu_ptr_array extended_bitrates;  // pmedia_wm_bitrate *, one per Extended Stream Properties
    pu_ptr_array stream_bitrates;    // pmedia_wm_bitrate *, one per Stream Bitrate record
    pu_ptr_array streams;            // pmedia_wm_stream *, audio and video, in file order
    pu_ptr_array codecs;             // pmedia_wm_codec *
    uint64_t duration;               // 100-nanosecond units
    uint32_t max_bitrate;            // bits per second
    // WM/WMCollectionID as lowercase GUID text; empty when absent.
    char collection_id[PMEDIA_WM_COLLECTION_ID_SIZE];
    uint8_t is_protected;      // a content encryption object was seen
    uint8_t has_simple_index;  // a Simple Index Object was seen
    pmedia_picture *picture;   // owned WM/Picture after a successful parse, or NULL
    uint8_t heap_owned;
} pmedia_wm_info;

void pmedia_wm_info_init(pmedia_wm_info *info);
// Heap-owned; NULL when memory runs out.
pmedia_wm_info *pmedia_wm_info_create(void);
// Frees the lists with their elements, the picture and, when heap-owned, the record.
void pmedia_wm_info_free(pmedia_wm_info *info);

// The header walk with a PMEDIA_WM_READ_BUFFER_SIZE buffer, then the picture pass.
pu_bool pmedia_wm_info_parse_file(pmedia_wm_info *info, const char *path);
// The same with the caller's buffer (at least 16 bytes).
pu_bool pmedia_wm_info_parse_path(pmedia_wm_info *info, const char *path, uint8_t *buffer,
                                  uint32_t buffer_size);
// Only file sources are read; others are logged and refused.
pu_bool pmedia_wm_info_parse_source(pmedia_wm_info *info, pmedia_source *source);
// The WM/Picture pass on its own: picture gets the first JPEG, PNG, BMP or GIF picture found.
pu_bool pmedia_wm_find_picture_in_file(pmedia_picture *picture, const char *path);

// Getters; each answers true unless noted.
pu_bool pmedia_wm_info_has_video(const pmedia_wm_info *info, pu_bool *value);  // the value
pu_bool pmedia_wm_info_get_video_fourcc(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_video_resolution(const pmedia_wm_info *info, uint32_t *width,
                                            uint32_t *height);
pu_bool pmedia_wm_info_get_video_profile(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_audio_format_tag(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_audio_sample_rate(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_audio_channels(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_video_bitrate(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_audio_bitrate(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_stream_bitrate_total(const pmedia_wm_info *info, uint64_t *value);
pu_bool pmedia_wm_info_get_max_bitrate(const pmedia_wm_info *info, uint32_t *value);
pu_bool pmedia_wm_info_get_duration(const pmedia_wm_info *info, uint64_t *value);
// Copies PMEDIA_WM_COLLECTION_ID_SIZE bytes; false when there is no collection id.
pu_bool pmedia_wm_info_get_collection_id(const pmedia_wm_info *info, char *value);
// The value of the last attribute with that name; false when there is none or its type does
// not fit (string: 0; dword: 2 and 3; word: 5; qword: 4). The string stays the info's.
pu_bool pmedia_wm_info_get_attribute_string(const pmedia_wm_info *info, const char *name,
                                            const char **value);
pu_bool pmedia_wm_info_get_attribute_dword(const pmedia_wm_info *info, const char *name,
                                           uint32_t *value);
pu_bool pmedia_wm_info_get_attribute_word(const pmedia_wm_info *info, const char *name,
                                          uint16_t *value);
pu_bool pmedia_wm_info_get_attribute_qword(const pmedia_wm_info *info, const char *name,
                                           uint64_t *value);
