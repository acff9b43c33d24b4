// The FLV header check, the tag walk and the AMF0 reader of the onMetaData script data, with
// the FLV metadata, parser and factory.
#include "media/container/pmedia_flv.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Checks the FLV header, then hops from tag to tag until a script data tag holds onMetaData, whose
// known numbers go into a pmedia_flv_info. Inside a tag, an amf_reader keeps reads and skips
// within the tag's data while moving the shared file reader, and read_value and read_properties
// call each other for nested values under a depth limit. Unwanted values are still walked, because
// an AMF0 object does not tell its size in bytes. flv_parse puts the record into metadata, and the
// factory creates parsers that run it.
const char kTypeId[] = "ad19cc90-51bc-4b93-8cd4-d8ae075bd5ef";
const char kLogTag[] = "pmedia_flv_info";
constexpr uint8_t kScriptDataTag = 18;
// 3 + 1 + 3 bytes; with the type byte and the 3-byte size before them the tag header is 11 bytes.
constexpr uint32_t kTagHeaderTail = 7;  // timestamp, its extension, stream id

enum {
    kAmfNumber = 0,
    kAmfBoolean = 1,
    kAmfString = 2,
    kAmfObject = 3,
    kAmfMovieClip = 4,
    kAmfReference = 7,
    kAmfEcmaArray = 8,
    kAmfObjectEnd = 9,
    kAmfStrictArray = 10,
    kAmfDate = 11,
    kAmfLongString = 12,
};

// An AMF0 reader confined to one tag's data.
struct amf_reader {
    pmedia_container_reader *file;
    uint64_t end;
    pmedia_flv_info *info;
};

uint64_t left(const amf_reader &a) {
    // Gives 0 at or past the end, where the unsigned subtraction would wrap.
    return a.file->position < a.end ? a.end - a.file->position : 0;
}

bool read(amf_reader &a, void *buffer, uint32_t length) {
    // Two limits apply: the tag's end here and the file's end in the reader, since a tag can
    // announce more data than the file has.
    return length <= left(a) && pmedia_container_reader_read(a.file, buffer, length);
}

bool skip(amf_reader &a, uint64_t length) {
    return length <= left(a) && pmedia_container_reader_seek(a.file, a.file->position + length);
}

bool u8(amf_reader &a, uint8_t *v) {
    return read(a, v, 1);
}

bool u16(amf_reader &a, uint16_t *v) {
    uint8_t b[2];
    if (!read(a, b, 2)) return false;
    pu_uint16_unpack_big(b, v);
    return true;
}

bool u32(amf_reader &a, uint32_t *v) {
    uint8_t b[4];
    if (!read(a, b, 4)) return false;
    pu_uint32_unpack_big(b, v);
    return true;
}

struct name {
    char text[PMEDIA_FLV_MAX_NAME_LENGTH + 1];
    uint16_t length;
};

bool read_name(amf_reader &a, name *n) {
    // The length is checked before any byte goes into text; a longer name fails the walk of this
    // tag. The array has one byte more for the NUL.
    if (!u16(a, &n->length) || n->length > PMEDIA_FLV_MAX_NAME_LENGTH) return false;
    if (!read(a, n->text, n->length)) return false;
    n->text[n->length] = '\0';
    return true;
}

bool name_is(const name *n, const char *known) {
    // Lengths are compared first, so a name with a NUL inside or a mere prefix of a known name
    // does not match.
    return n->length == strlen(known) && memcmp(n->text, known, n->length) == 0;
}

void store_number(pmedia_flv_info *info, const name *n, double value) {
    constexpr double k2To32 = 4294967296.0;
    constexpr double k2To64 = 18446744073709551616.0;
    // Seconds become milliseconds: 12.5 is stored as 12500. A name that comes again overwrites the
    // earlier value, and unknown names are ignored. The audio fields use the 2 to the 32 limit so
    // that the value fits the cast to uint32_t.
    if (name_is(n, "duration"))
        info->duration = pmedia_container_double_to_uint(value * 1000.0, k2To64);
    else if (name_is(n, "width"))
        info->width = pmedia_container_double_to_uint(value, k2To64);
    else if (name_is(n, "height"))
        info->height = pmedia_container_double_to_uint(value, k2To64);
    else if (name_is(n, "audiosamplerate"))
        info->audio_sample_rate =
            static_cast<uint32_t>(pmedia_container_double_to_uint(value, k2To32));
    else if (name_is(n, "audiosamplesize"))
        info->audio_sample_size =
            static_cast<uint32_t>(pmedia_container_double_to_uint(value, k2To32));
}

// n is the property's name when numbers are matched against the known names, else NULL.
bool read_value(amf_reader &a, uint8_t type, const name *n, uint32_t depth, bool match);

// Properties up to the end marker (an empty name with the object-end type), at most count of
// them; a count cut short by the marker is fine.
bool read_properties(amf_reader &a, uint64_t count, uint32_t depth, bool match) {
    name n;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        if (!read_name(a, &n) || !u8(a, &type)) return false;
        // The marker is the three bytes 00 00 09: a name of length 0, then type 9. An empty name
        // with another type is treated as an ordinary property.
        if (n.length == 0 && type == kAmfObjectEnd) return true;
        // match is passed down unchanged, so inside onMetaData a known name counts at any depth.
        if (!read_value(a, type, match ? &n : nullptr, depth, match)) return false;
    }
    return true;
}

bool read_value(amf_reader &a, uint8_t type, const name *n, uint32_t depth, bool match) {
    switch (type) {
        case kAmfNumber: {
            uint8_t b[8];
            if (!read(a, b, 8)) return false;
            double value = 0;
            pu_float64_unpack_big(b, &value);
            if (n) store_number(a.info, n, value);
            return true;
        }
        case kAmfBoolean:
            return skip(a, 1);
        case kAmfString:
        case kAmfMovieClip: {
            uint16_t length = 0;
            return u16(a, &length) && skip(a, length);
        }
        // depth is checked before the recursion, which bounds the stack. With 30 bytes left at
        // most 10 properties are read.
        case kAmfObject:
            // Each property takes at least three bytes, so the tag bounds the count.
            return depth < PMEDIA_FLV_MAX_AMF_DEPTH &&
                   read_properties(a, left(a) / 3, depth + 1, match);
        case kAmfReference:
            return skip(a, 2);
        case kAmfEcmaArray: {
            uint32_t count = 0;
            // left(a) is taken after the count has been read. With 90 bytes left a count of 31 is
            // refused, since 31 properties need at least 93.
            if (depth >= PMEDIA_FLV_MAX_AMF_DEPTH || !u32(a, &count) || count > left(a) / 3)
                return false;
            // The end marker follows the counted properties.
            return read_properties(a, uint64_t{count} + 1, depth + 1, match);
        }
        case kAmfStrictArray: {
            uint32_t count = 0;
            // Elements have no name and take at least their type byte, so the count may not exceed
            // the bytes left.
            if (depth >= PMEDIA_FLV_MAX_AMF_DEPTH || !u32(a, &count) || count > left(a))
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t t = 0;
                if (!u8(a, &t) || !read_value(a, t, nullptr, depth + 1, match)) return false;
            }
            return true;
        }
        case kAmfDate:
            return skip(a, 10);
        case kAmfLongString: {
            uint32_t length = 0;
            return u32(a, &length) && skip(a, length);
        }
        default:
            // Consumes nothing, which fits null (5) and undefined (6): their type byte is the
            // whole value.
            return true;
    }
}

// One script data tag; true once onMetaData has been read.
bool read_script_data(amf_reader &a) {
    if (!skip(a, 1)) return false;  // the AMF0 type of the name
    name n;
    while (left(a) > 0) {
        uint8_t type = 0;
        if (!read_name(a, &n) || !u8(a, &type)) return false;
        if (name_is(&n, "onMetaData")) {
            // The result is not used: numbers stored before a damaged spot are kept, and true ends
            // the tag walk either way. An onMetaData of another type stores nothing.
            if (type == kAmfEcmaArray) read_value(a, type, nullptr, 0, true);
            return true;
        }
        // Another name's value is skipped whole, matching nothing.
        if (n.length == 0 && type == kAmfObjectEnd) return false;
        if (!read_value(a, type, nullptr, 0, false)) return false;
    }
    return false;
}

}  // namespace

void pmedia_flv_info_init(pmedia_flv_info *info) {
    *info = pmedia_flv_info{};
}

pmedia_flv_info *pmedia_flv_info_create(void) {
    auto *info = static_cast<pmedia_flv_info *>(pu_alloc_zero(sizeof(pmedia_flv_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_flv_info_free(pmedia_flv_info *info) {
    if (info && info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_flv_info_parse_source(pmedia_flv_info *info, pmedia_source *source) {
    const char *path = pmedia_container_file_path(source);
    if (!path) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    return pmedia_flv_info_parse_file(info, path);
}

pu_bool pmedia_flv_info_parse_file(pmedia_flv_info *info, const char *path) {
    pmedia_container_reader r;
    if (!path || !pmedia_container_reader_open(&r, path)) return false;
    uint8_t head[5];
    uint32_t data_offset = 0;
    // The signature, then a version that must not be 0; the fifth byte is read but not examined.
    // The tags start at data_offset, which may be larger than the nine bytes read so far.
    bool ok = pmedia_container_reader_read(&r, head, 5) && memcmp(head, "FLV", 3) == 0 &&
              head[3] != 0 && pmedia_container_reader_u32_big(&r, &data_offset) &&
              pmedia_container_reader_seek(&r, data_offset);
    if (!ok) {
        pmedia_container_reader_close(&r);
        return false;
    }
    for (;;) {
        uint8_t type = 0;
        uint32_t size = 0;
        // Each tag follows a 4-byte size of the one before it. With a data offset of 9 the first
        // tag's type is at 13, its size at 14 and its data at 24, so a size of 100 gives end =
        // 124. Running out of file here ends the loop normally.
        if (!pmedia_container_reader_seek(&r, r.position + 4) ||
            !pmedia_container_reader_u8(&r, &type) || !pmedia_container_reader_u24_big(&r, &size) ||
            !pmedia_container_reader_seek(&r, r.position + kTagHeaderTail))
            break;
        const uint64_t end = r.position + size;
        if (type == kScriptDataTag) {
            amf_reader a{&r, end, info};
            if (read_script_data(a)) break;
        }
        // read_script_data may stop anywhere in the tag, so the walk continues from the computed
        // end.
        if (!pmedia_container_reader_seek(&r, end)) break;
    }
    pmedia_container_reader_close(&r);
    // A valid header is enough: without onMetaData the result is still true and info keeps the
    // values it came with.
    return true;
}

const char *pmedia_flv_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_flv_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_flv_info_free(static_cast<pmedia_flv_info *>(info)); });
    return m ? &m->base : nullptr;
}

void pmedia_flv_metadata_free(pmedia_metadata *metadata) {
    if (metadata) metadata->free(metadata);
}

pu_bool pmedia_flv_metadata_get_info(pmedia_metadata *metadata, pmedia_flv_info **info) {
    *info = static_cast<pmedia_flv_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

void pmedia_flv_metadata_set_info(pmedia_metadata *metadata, pmedia_flv_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

pu_bool pmedia_flv_is_mime_type_supported(const char *mime) {
    // The major and sub types are tested apart, so both video/flv and video/x-flv pass.
    return pu_mime_type_major_equal(mime, "video") &&
           (pu_mime_type_sub_equal(mime, "flv") || pu_mime_type_sub_equal(mime, "x-flv"));
}

pu_bool pmedia_flv_is_extension_supported(const char *extension) {
    return pu_str_case_diff(extension, "flv") == 0;
}

namespace {

pu_bool flv_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_flv_metadata_create();
    if (!md) return false;
    pmedia_flv_info *info = nullptr;
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_video_item_movie()) &&
              md->set_mime_type(md, "video/flv") && (info = pmedia_flv_info_create()) != nullptr;
    // From here md holds the record, so the one md->free below is enough when the parse fails.
    if (info) pmedia_flv_metadata_set_info(md, info);
    if (!ok || !pmedia_flv_info_parse_source(info, source)) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

}  // namespace

pmedia_parser_factory *pmedia_flv_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_flv_is_mime_type_supported,
                                                  pmedia_flv_is_extension_supported,
                                                  pmedia_flv_parser_create);
}

pmedia_parser *pmedia_flv_parser_create(void) {
    return pmedia_container_parser_create(flv_parse);
}
