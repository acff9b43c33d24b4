// Request parameters of derived-picture URLs, the type tables of the media library and the
// path and text functions its parsers share.
//
// A picture derived from another file (a cover, an Exif thumbnail, a resized JPEG) is served
// from a URL whose query says what to derive: "file" (the source file's type, as an
// extension), "thumbnail" (the picture format wanted) and "resolution" (width "x" height).
//
// Decisions a reader would not guess:
// - pmedia_param_build_query writes names and values as they are: every value it is meant for
//   comes from the tables here or is a formatted size, none from a client.
// - Extensions compare case-sensitively; MIME types compare their major and sub types without
//   regard to case and ignore parameters.
#pragma once

#include "util/http/pu_uri.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// File-type codes of the "file" parameter; 0 means no type.
enum {
    PMEDIA_FILE_TYPE_NONE = 0,
    PMEDIA_FILE_TYPE_JPEG = 1,
    PMEDIA_FILE_TYPE_MP3 = 2,
    PMEDIA_FILE_TYPE_MP4 = 3,
    PMEDIA_FILE_TYPE_WMA = 4,
    PMEDIA_FILE_TYPE_WMV = 5,
    PMEDIA_FILE_TYPE_FLAC = 6,
    PMEDIA_FILE_TYPE_OGG = 7,
    PMEDIA_FILE_TYPE_AIFF = 8,
    PMEDIA_FILE_TYPE_WAV = 9,
    PMEDIA_FILE_TYPE_DFF = 10,
    PMEDIA_FILE_TYPE_DSF = 11,
};

// Longest URI that pmedia_param_parse_query accepts, in bytes.
#define PMEDIA_PARAM_QUERY_URI_MAX 8192u
// Most parameters it keeps.
#define PMEDIA_PARAM_QUERY_PAIRS_MAX 32u

const char *pmedia_param_name_file(void);        // "file"
const char *pmedia_param_name_thumbnail(void);   // "thumbnail"
const char *pmedia_param_name_resolution(void);  // "resolution"

// "file" = the code's extension; false for codes outside 1 to 11.
pu_bool pmedia_param_set_file(pu_param *params, uint32_t code);
// "thumbnail" = the image type's extension; false for types outside 1 to 4.
pu_bool pmedia_param_set_thumbnail(pu_param *params, uint32_t image_type);
// "resolution" = width "x" height; false (list unchanged) when either is 0.
pu_bool pmedia_param_set_resolution(pu_param *params, uint32_t width, uint32_t height);
// Both set to 0, then read from "resolution"; false when it is missing or unparsable.
pu_bool pmedia_param_get_resolution(const pu_param *params, uint32_t *width, uint32_t *height);
// Appends "?" and name "=" value pairs joined by "&" (just nothing for an empty list) to the
// bytes of text, without a NUL; false when the array ran out of memory.
pu_bool pmedia_param_build_query(const pu_param *params, pu_uchar_array *text);
// Empties params, parses uri and adds the decoded name=value pairs of its query; false when
// the URI cannot be parsed, is longer than PMEDIA_PARAM_QUERY_URI_MAX, its query cannot be
// read or holds more than PMEDIA_PARAM_QUERY_PAIRS_MAX pairs (params is then empty).
pu_bool pmedia_param_parse_query(const char *uri, pu_param *params);

// Type tables; NULL or 0 for what they do not know.
const char *pmedia_file_extension_to_mime_type(const char *extension);
const char *pmedia_thumbnail_extension_to_mime_type(const char *extension);
uint32_t pmedia_mime_type_to_file_type(const char *mime);
const char *pmedia_image_type_to_mime_type(uint32_t image_type);

// The name after the last "/" up to its last "." (all of it without one), as a string in text.
// Fails without touching text when that name is empty or begins with its last "."; empties
// text when the copy fails.
pu_bool pmedia_path_get_title(const char *path, pu_uchar_array *text);
// The display name of a shared folder: its last component, then up to count - 1 parent names
// each as " (" name ")", as a string in text. A "//" or the start of the path ends the walk;
// the last component of a path is skipped (empty for a folder path ending in "/"). False when
// count is 0, the path is shorter than 2 characters or no name was found.
pu_bool pmedia_path_make_display_name(const char *path, pu_uchar_array *text, uint32_t count);
// The DIDL-Lite date text of a time value (local time), as a string in text.
pu_bool pmedia_date_to_string(int32_t time, pu_uchar_array *text);
// True for NULL and for text of only spaces, tabs and line feeds.
pu_bool pmedia_str_is_blank(const char *text);

// DIDL-Lite attribute names as element@attribute.
const char *pmedia_attribute_name_res_bitrate(void);            // "res@bitrate"
const char *pmedia_attribute_name_res_bits_per_sample(void);    // "res@bitsPerSample"
const char *pmedia_attribute_name_res_color_depth(void);        // "res@colorDepth"
const char *pmedia_attribute_name_res_duration(void);           // "res@duration"
const char *pmedia_attribute_name_res_nr_audio_channels(void);  // "res@nrAudioChannels"
const char *pmedia_attribute_name_res_protection(void);         // "res@protection"
const char *pmedia_attribute_name_res_protocol_info(void);      // "res@protocolInfo"
const char *pmedia_attribute_name_res_resolution(void);         // "res@resolution"
const char *pmedia_attribute_name_res_sample_frequency(void);   // "res@sampleFrequency"
const char *pmedia_attribute_name_res_size(void);               // "res@size"
const char *pmedia_attribute_name_desc_id(void);                // "desc@id"
const char *pmedia_attribute_name_desc_name_space(void);        // "desc@nameSpace"
