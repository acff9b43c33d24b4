// Request parameters, type tables and path functions.
#include "media/pmedia_param.h"

#include <string.h>

#include <array>
#include <string_view>

#include "av/pav_didl_format.h"
#include "util/http/pu_mime.h"
#include "util/pu_str.h"

namespace {

// One row of a type table: the extension, without a dot, and its MIME type. The tables are read by
// position (code to row) and by search (extension to MIME type), so rows must not be reordered.
struct file_type {
    const char *extension;
    const char *mime;
};

// Indexed by code - 1.
constexpr std::array<file_type, 11> kFileTypes{{
    {"jpg", "image/jpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "audio/mp4"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"flac", "audio/x-flac"},
    {"ogg", "audio/ogg"},
    {"aiff", "audio/aiff"},
    {"wav", "audio/wav"},
    {"dff", "audio/x-dff"},
    {"dsf", "audio/x-dsf"},
}};

// Indexed by image type - 1.
constexpr std::array<file_type, 4> kImageTypes{{
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
}};

// Audio subtypes in the order they are tested.
struct audio_subtype {
    const char *sub;
    uint32_t code;
};
// Holds the nine audio rows of kFileTypes; JPEG and WMV are tested apart in
// pmedia_mime_type_to_file_type. A new audio type needs a row in both tables, or it will be known
// in one direction only.
constexpr std::array<audio_subtype, 9> kAudioSubtypes{{
    {"x-ms-wma", PMEDIA_FILE_TYPE_WMA},
    {"x-flac", PMEDIA_FILE_TYPE_FLAC},
    {"ogg", PMEDIA_FILE_TYPE_OGG},
    {"mpeg", PMEDIA_FILE_TYPE_MP3},
    {"mp4", PMEDIA_FILE_TYPE_MP4},
    {"aiff", PMEDIA_FILE_TYPE_AIFF},
    {"x-dff", PMEDIA_FILE_TYPE_DFF},
    {"wav", PMEDIA_FILE_TYPE_WAV},
    {"x-dsf", PMEDIA_FILE_TYPE_DSF},
}};

template <size_t N>
const char *mime_of_extension(const std::array<file_type, N> &table, const char *extension) {
    // The comparison is exact, so "JPG" finds nothing; extensions must arrive in lower case. The
    // result points to a literal and is not to be freed.
    if (!extension) return nullptr;
    for (const file_type &t : table)
        if (strcmp(t.extension, extension) == 0) return t.mime;
    return nullptr;
}

pu_bool copy_string(pu_uchar_array *text, std::string_view part) {
    // The view need not end in a NUL, so the length is passed along.
    return pu_uchar_array_copyn0(text, part.data(), static_cast<uint32_t>(part.size()));
}

// Leaves text holding the empty string (a lone NUL) when it can.
void empty_string(pu_uchar_array *text) {
    // The results are not checked, as this runs on paths that already return false.
    pu_array_truncate(text);
    pu_uchar_array_cat0(text);
}

}  // namespace

// The setters and getters below take their keys from these three functions, so that writing and
// reading a parameter cannot drift apart.
const char *pmedia_param_name_file(void) {
    return "file";
}

const char *pmedia_param_name_thumbnail(void) {
    return "thumbnail";
}

const char *pmedia_param_name_resolution(void) {
    return "resolution";
}

pu_bool pmedia_param_set_file(pu_param *params, uint32_t code) {
    // Codes start at 1, so 0 is refused before the subtraction could wrap. Code 3 picks row 2,
    // "mp4"; anything above 11 is refused.
    if (code < 1 || code > kFileTypes.size()) return false;
    return pu_param_set(params, pmedia_param_name_file(), kFileTypes[code - 1].extension);
}

pu_bool pmedia_param_set_thumbnail(pu_param *params, uint32_t image_type) {
    // The same scheme over the image table: type 2 stores "png", while 0 and 5 return false and
    // leave params alone.
    if (image_type < 1 || image_type > kImageTypes.size()) return false;
    return pu_param_set(params, pmedia_param_name_thumbnail(),
                        kImageTypes[image_type - 1].extension);
}

pu_bool pmedia_param_set_resolution(pu_param *params, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return false;
    // The formatter returns a length and the NUL is written here, hence the one extra byte.
    char text[PAV_DIDL_RESOLUTION_MAX + 1];
    size_t n = pav_didl_resolution_fmt(text, width, height);
    text[n] = '\0';
    return pu_param_set(params, pmedia_param_name_resolution(), text);
}

pu_bool pmedia_param_get_resolution(const pu_param *params, uint32_t *width, uint32_t *height) {
    *width = 0;
    *height = 0;
    const char *text = pu_param_get_value_by_name(params, pmedia_param_name_resolution());
    // A failed scan may already have written one of the two numbers, so both are reset; a caller
    // sees either a full resolution or 0 and 0.
    if (!text || !pav_didl_resolution_scan(text, width, height)) {
        *width = 0;
        *height = 0;
        return false;
    }
    return true;
}

// Appends to what text already holds, so it can follow a path directly. Two parameters a=1 and b=2
// add "?a=1&b=2"; none add nothing, not even the "?".
pu_bool pmedia_param_build_query(const pu_param *params, pu_uchar_array *text) {
    uint32_t n = pu_param_length(params);
    // text->failed records an earlier failed append as well, so the appends below need no checks
    // of their own and one test at the end covers them all.
    if (n == 0) return !text->failed;
    pu_uchar_array_cato(text, '?');
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) pu_uchar_array_cato(text, '&');
        pu_uchar_array_cats(text, pu_param_get_name(params, static_cast<int32_t>(i)));
        pu_uchar_array_cato(text, '=');
        pu_uchar_array_cats(text, pu_param_get_value(params, static_cast<int32_t>(i)));
    }
    return !text->failed;
}

pu_bool pmedia_param_parse_query(const char *uri, pu_param *params) {
    // Cleared before any check, so that params never keeps pairs of an earlier request, whatever
    // is returned.
    pu_str_array_truncate(params);
    // strnlen looks at one byte more than the limit, enough to tell a URI of exactly the limit,
    // which is accepted, from a longer one, without walking all of an endless string.
    if (!uri || strnlen(uri, PMEDIA_PARAM_QUERY_URI_MAX + 1) > PMEDIA_PARAM_QUERY_URI_MAX)
        return false;
    pu_uri parsed;
    pu_uri_init(&parsed);
    pu_bool ok = pu_uri_parse(&parsed, uri);
    const char *query = ok ? pu_uri_get_query(&parsed) : nullptr;
    // A URI without a query, or with an empty one, is a success with no parameters.
    if (ok && query && *query) {
        ok = pu_uri_parse_query2(query, params) &&
             pu_param_length(params) <= PMEDIA_PARAM_QUERY_PAIRS_MAX;
    }
    // query points into parsed, so this has to wait until the pairs have been read.
    pu_uri_free(&parsed);
    // Covers a query that broke off halfway or held too many pairs: no partial set is left behind.
    if (!ok) pu_str_array_truncate(params);
    return ok;
}

const char *pmedia_file_extension_to_mime_type(const char *extension) {
    // Searches the media table, so "png" gives NULL here although the thumbnail lookup below knows
    // it.
    return mime_of_extension(kFileTypes, extension);
}

const char *pmedia_thumbnail_extension_to_mime_type(const char *extension) {
    return mime_of_extension(kImageTypes, extension);
}

uint32_t pmedia_mime_type_to_file_type(const char *mime) {
    if (!mime) return PMEDIA_FILE_TYPE_NONE;
    // Once the major type is audio the answer is settled here: an unlisted subtype returns NONE
    // without trying the image and video cases.
    if (pu_mime_type_major_equal(mime, "audio")) {
        for (const audio_subtype &a : kAudioSubtypes)
            if (pu_mime_type_sub_equal(mime, a.sub)) return a.code;
        return PMEDIA_FILE_TYPE_NONE;
    }
    // JPEG is the one image type with a file code, so "image/png" ends as NONE.
    if (pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "jpeg"))
        return PMEDIA_FILE_TYPE_JPEG;
    if (pu_mime_type_major_equal(mime, "video") && pu_mime_type_sub_equal(mime, "x-ms-wmv"))
        return PMEDIA_FILE_TYPE_WMV;
    return PMEDIA_FILE_TYPE_NONE;
}

const char *pmedia_image_type_to_mime_type(uint32_t image_type) {
    // 1 to 4 are valid; 4 gives "image/gif", 0 and 5 give NULL.
    if (image_type < 1 || image_type > kImageTypes.size()) return nullptr;
    return kImageTypes[image_type - 1].mime;
}

// Takes the file name without its last extension: "/music/01.Song.flac" gives "01.Song", and a
// name without a dot is kept whole.
pu_bool pmedia_path_get_title(const char *path, pu_uchar_array *text) {
    if (!path) return false;
    std::string_view p(path);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A path ending in "/" has no name and ".hidden" has nothing before its dot. Both return false
    // with text untouched, unlike a failed copy, which leaves it empty.
    if (name.empty() || dot == 0) return false;
    if (!copy_string(text, name.substr(0, dot))) {
        empty_string(text);
        return false;
    }
    return true;
}

// Builds a name from up to count enclosing folders, the innermost first and each outer one in
// brackets: "/Music/Artist/Album/01.flac" gives "Album (Artist)" for 2 and "Album (Artist)
// (Music)" for 3. Fewer folders than asked for are no failure, but none at all is.
pu_bool pmedia_path_make_display_name(const char *path, pu_uchar_array *text, uint32_t count) {
    pu_array_truncate(text);
    std::string_view rest(path ? path : "");
    // The piece after the last "/" is skipped.
    size_t slash = rest.rfind('/');
    // Without a "/" there is no folder to name, and a path shorter than two characters cannot hold
    // one either.
    if (count == 0 || rest.size() < 2 || slash == std::string_view::npos) {
        empty_string(text);
        return false;
    }
    rest = rest.substr(0, slash);
    uint32_t taken = 0;
    while (taken < count) {
        slash = rest.rfind('/');
        std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        // An empty piece is a "//" or the start of an absolute path.
        if (piece.empty()) break;
        if (taken > 0) pu_uchar_array_cats(text, " (");
        pu_array_catn(text, piece.data(), static_cast<uint32_t>(piece.size()));
        if (taken > 0) pu_uchar_array_cato(text, ')');
        ++taken;
        // The first folder of a relative path has no "/" before it. Without this stop, rest would
        // stay the same and the folder would be taken again until count is reached.
        if (slash == std::string_view::npos) break;
        rest = rest.substr(0, slash);
    }
    // Ends the text for pu_uchar_array_str below, which hands it on as a C string.
    pu_uchar_array_cat0(text);
    // Folder names in another encoding than UTF-8 still make a readable, well-formed name.
    pu_uchar_array readable;
    pu_uchar_array_init(&readable);
    // Converts into a second array, as text is the input. The order of the tests matters: a text
    // with a failed append is not converted, and text is overwritten only after a successful
    // conversion.
    const bool converted = !text->failed &&
                           pu_utf8_from_name(pu_uchar_array_str(text), &readable) &&
                           pu_uchar_array_copy(text, &readable);
    pu_array_free(&readable);
    // All failures meet here, after readable has been freed, so a half-built name is never
    // returned.
    if (taken == 0 || !converted || text->failed) {
        empty_string(text);
        return false;
    }
    return true;
}

pu_bool pmedia_date_to_string(int32_t time, pu_uchar_array *text) {
    char buffer[PAV_DIDL_DATE_LENGTH + 1];
    size_t n = pav_didl_date_fmt(buffer, &time);
    // A length of 0 means the time could not be formatted; text is then left as it was.
    if (n == 0) return false;
    return pu_uchar_array_copyn0(text, buffer, static_cast<uint32_t>(n));
}

pu_bool pmedia_str_is_blank(const char *text) {
    // NULL and the empty string are blank too. Only space, tab and line feed count as blank, so a
    // carriage return makes the text non-blank.
    if (!text) return true;
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n') return false;
    return true;
}

// This and the functions after it give DIDL-Lite property names as element, "@" and attribute. The
// spelling, capitals included, is that of the XML, where case matters. They return literals, which
// callers must not free.
const char *pmedia_attribute_name_res_bitrate(void) {
    return "res@bitrate";
}
const char *pmedia_attribute_name_res_bits_per_sample(void) {
    return "res@bitsPerSample";
}
const char *pmedia_attribute_name_res_color_depth(void) {
    return "res@colorDepth";
}
const char *pmedia_attribute_name_res_duration(void) {
    return "res@duration";
}
const char *pmedia_attribute_name_res_nr_audio_channels(void) {
    return "res@nrAudioChannels";
}
const char *pmedia_attribute_name_res_protection(void) {
    return "res@protection";
}
const char *pmedia_attribute_name_res_protocol_info(void) {
    return "res@protocolInfo";
}
const char *pmedia_attribute_name_res_resolution(void) {
    return "res@resolution";
}
const char *pmedia_attribute_name_res_sample_frequency(void) {
    return "res@sampleFrequency";
}
const char *pmedia_attribute_name_res_size(void) {
    return "res@size";
}
// The last two belong to the desc element instead of res.
const char *pmedia_attribute_name_desc_id(void) {
    return "desc@id";
}
const char *pmedia_attribute_name_desc_name_space(void) {
    return "desc@nameSpace";
}
