// The EBML element walk of Matroska and WebM files with the Matroska metadata, parser and
// factory.
#include "media/container/pmedia_matroska.h"

#include <string.h>

#include <initializer_list>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Reads Matroska and WebM files by walking their nested elements and filling one info record, then
// wraps that record in metadata for the parser framework. A parse checks the EBML header first,
// hops to the Segment and descends from there, with the parent's ID deciding what each child
// means. Reader position, record, raw duration and time scale travel together in one walk state,
// and the duration is worked out only after the walk. The record must be initialised before
// parsing, because texts already in it are tested and freed. Once attached to metadata, the record
// is released through the metadata's free callback.
const char kTypeId[] = "b54f0f83-bcce-48af-9ed4-859a2374bcc2";
const char kLogTag[] = "pmedia_matroska_info";
// Cannot clash with a real size: an 8-byte size field carries 56 value bits, so the largest known
// size is 2^56 - 2.
constexpr uint64_t kUnknownSize = ~uint64_t{0};
constexpr double kDefaultTimecodeScale = 1000000.0;  // ns per segment tick

// IDs are written with their length marker still in place, so they match what decode_vint returns
// with keep_marker set. 0x1549A966 starts with 0x15, three leading zero bits, and so takes four
// bytes; 0xAE takes one.
enum : uint32_t {
    kEbml = 0x1A45DFA3,
    kDocType = 0x4282,
    kDocTypeReadVersion = 0x4285,
    kEbmlMaxIdLength = 0x42F2,
    kEbmlMaxSizeLength = 0x42F3,
    kEbmlReadVersion = 0x42F7,
    kSegment = 0x18538067,
    kInfo = 0x1549A966,
    kTimecodeScale = 0x2AD7B1,
    kDuration = 0x4489,
    kTitle = 0x7BA9,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kVideo = 0xE0,
    kAudio = 0xE1,
    kPixelWidth = 0xB0,
    kPixelHeight = 0xBA,
    kChannels = 0x9F,
    kSamplingFrequency = 0xB5,
    kTags = 0x1254C367,
    kTag = 0x7373,
    kSimpleTag = 0x67C8,
    kTagName = 0x45A3,
    kTagString = 0x4487,
};

struct element {
    uint32_t id;
    uint64_t size;  // kUnknownSize for all ones
    uint64_t end;   // data end; the file's end for an unknown size
};

// An EBML variable-length number in b (avail bytes): the first byte's leading zeros give the
// extra bytes. False when it is longer than max_length or than the bytes at hand.
bool decode_vint(const uint8_t *b, uint32_t avail, uint32_t max_length, bool keep_marker,
                 uint64_t *value, uint32_t *length) {
    // A zero first byte has no marker bit, and the loop below would never find one. Rejecting it
    // also caps n at 8.
    if (avail == 0 || b[0] == 0) return false;
    uint32_t n = 1;
    while (!(b[0] & (0x80u >> (n - 1)))) ++n;
    if (n > max_length || n > avail) return false;
    // For a size the marker is masked off: 0x42 0x86 has n = 2, leaves 0x02 of the first byte and
    // gives 0x0286 = 646. A lone 0xFF leaves 0x7F, all value bits set, and becomes kUnknownSize.
    uint64_t v = keep_marker ? b[0] : b[0] & ((0x80u >> (n - 1)) - 1);
    bool all_ones = v == (0x80u >> (n - 1)) - 1;
    for (uint32_t i = 1; i < n; ++i) {
        v = (v << 8) | b[i];
        all_ones = all_ones && b[i] == 0xFF;
    }
    *value = keep_marker || !all_ones ? v : kUnknownSize;
    *length = n;
    return true;
}

bool read_vint(pmedia_container_reader &r, uint32_t max_length, bool keep_marker, uint64_t *value,
               uint32_t *length) {
    uint8_t b[8];
    // The length has to be known from the first byte before the rest is read, so that exactly n
    // bytes are consumed and the reader stops right after the number.
    if (!pmedia_container_reader_u8(&r, &b[0]) || b[0] == 0) return false;
    uint32_t n = 1;
    while (!(b[0] & (0x80u >> (n - 1)))) ++n;
    if (n > max_length) return false;
    if (n > 1 && !pmedia_container_reader_read(&r, b + 1, n - 1)) return false;
    return decode_vint(b, n, max_length, keep_marker, value, length);
}

// The data end of e, which starts at the position, and whether it lies in the file.
bool finish_header(const pmedia_container_reader &r, element *e) {
    e->end = e->size == kUnknownSize ? r.size : r.position + e->size;
    // The size is compared by itself as well as through the sum, so a size larger than the file
    // fails whatever the addition gave.
    return e->size == kUnknownSize || (e->size <= r.size && e->end <= r.size);
}

bool read_header(pmedia_container_reader &r, element *e) {
    uint64_t id = 0;
    uint32_t n = 0;
    // IDs take at most 4 bytes and sizes at most 8. On success the position is at the element's
    // first data byte, which finish_header needs to compute the end.
    if (!read_vint(r, 4, true, &id, &n) || !read_vint(r, 8, false, &e->size, &n)) return false;
    e->id = static_cast<uint32_t>(id);
    return finish_header(r, e);
}

// The same through one small direct read, for the Segment's children: clusters are hopped
// over, and a buffered read at each would read the clusters after all.
bool read_header_direct(pmedia_container_reader &r, element *e) {
    // Room for the longest header, a 4-byte ID and an 8-byte size. Near the end of the file fewer
    // bytes may arrive, and decode_vint checks against got.
    uint8_t b[12];
    uint32_t got = 0, id_length = 0, size_length = 0;
    uint64_t id = 0;
    if (!pmedia_container_reader_peek_direct(&r, b, sizeof b, &got) ||
        !decode_vint(b, got, 4, true, &id, &id_length) ||
        !decode_vint(b + id_length, got - id_length, 8, false, &e->size, &size_length) ||
        !pmedia_container_reader_seek(&r, r.position + id_length + size_length))
        return false;
    e->id = static_cast<uint32_t>(id);
    return finish_header(r, e);
}

// The buffer must hold PMEDIA_MATROSKA_MAX_VALUE bytes. The size test comes first and also refuses
// kUnknownSize, so nothing is read for such a value and the caller can still skip it.
bool read_value(pmedia_container_reader &r, const element &e, uint8_t *buffer) {
    return e.size < PMEDIA_MATROSKA_MAX_VALUE &&
           pmedia_container_reader_read(&r, buffer, static_cast<uint32_t>(e.size));
}

// Big-endian: 0F 42 40 gives 1,000,000. An empty value gives 0.
uint64_t as_uint(const uint8_t *b, uint64_t size) {
    uint64_t v = 0;
    for (uint64_t i = 0; i < size && i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

// An integer of 1 to 8 bytes, or a 4- or 8-byte float when floats are allowed.
bool number(const uint8_t *b, uint64_t size, bool may_be_float, double *out) {
    if (may_be_float && size == 4) {
        float f = 0;
        pu_float32_unpack_big(b, &f);
        *out = f;
    } else if (may_be_float && size == 8) {
        pu_float64_unpack_big(b, out);
    } else if (size >= 1 && size <= 8) {
        *out = static_cast<double>(as_uint(b, size));
    } else {
        return false;
    }
    return true;
}

// The old text is freed only once the new one exists, so a failed conversion keeps what was there.
void replace(char **field, const uint8_t *bytes, uint64_t size) {
    char *text = pmedia_container_text_to_utf8(bytes, static_cast<uint32_t>(size));
    if (!text) return;
    pu_alloc_free(*field);
    *field = text;
}

struct walk {
    pmedia_container_reader &r;
    pmedia_matroska_info *info;
    // Negative means no Duration was seen. Both values wait here until the walk ends because
    // Duration and TimecodeScale may come in either order.
    double duration = -1;
    double timecode_scale = kDefaultTimecodeScale;
    bool stop = false;  // an element of unknown size ended the walk
};

// Seeks to the absolute end, so it works even after part of the element was read. With an unknown
// size there is no end to go to; setting stop makes all enclosing loops finish, and returning true
// keeps that from counting as an error.
bool skip_to(walk &w, const element &e) {
    if (e.size == kUnknownSize) {
        w.stop = true;
        return true;
    }
    return pmedia_container_reader_seek(&w.r, e.end);
}

bool walk_children(walk &w, const element &parent, uint32_t depth);

// Handles one child whose header has just been read. For a child of known size, true means its
// data has been passed, so the caller's next header read starts at the following sibling.
bool on_child(walk &w, const element &parent, const element &e, uint32_t depth) {
    uint8_t v[PMEDIA_MATROSKA_MAX_VALUE];
    double d = 0;
    pmedia_matroska_info *info = w.info;
    switch (parent.id) {
        case kSegment:
            // These three are entered only with a known size. Everything else, clusters included,
            // is passed over without reading its data.
            if (e.id == kInfo || e.id == kTracks || e.id == kTags)
                return e.size != kUnknownSize ? walk_children(w, e, depth + 1) : skip_to(w, e);
            return skip_to(w, e);
        case kInfo:
            if (e.id == kDuration && read_value(w.r, e, v)) {
                // A value of unusable length is ignored, not an error: its bytes are already
                // consumed, so the walk simply goes on.
                if (number(v, e.size, e.size != 1, &d)) w.duration = d;
                return true;
            }
            if (e.id == kTimecodeScale && read_value(w.r, e, v)) {
                // A scale of 0 would turn every duration into 0, so the default stays in force.
                if (number(v, e.size, false, &d) && d > 0) w.timecode_scale = d;
                return true;
            }
            // A title that is already set stays, and this element is then skipped like an unknown
            // one.
            if (e.id == kTitle && !info->title && read_value(w.r, e, v)) {
                replace(&info->title, v, e.size);
                return true;
            }
            return skip_to(w, e);
        case kTracks:
            return e.id == kTrackEntry ? walk_children(w, e, depth + 1) : skip_to(w, e);
        case kTrackEntry:
            // The mere presence of a Video element counts, whatever it contains; matroska_parse
            // later picks the class and the WebM MIME type by it.
            if (e.id == kVideo) info->has_video = 1;
            return e.id == kVideo || e.id == kAudio ? walk_children(w, e, depth + 1)
                                                    : skip_to(w, e);
        case kVideo:
        case kAudio: {
            // 2 to the 64th, the first double beyond the range of uint64_t.
            constexpr double k2To64 = 18446744073709551616.0;
            const bool floating = e.id == kSamplingFrequency && e.size != 1;
            // Video and Audio share one table, since the child IDs differ. With several tracks, a
            // later value overwrites an earlier one.
            uint64_t *field = e.id == kPixelWidth          ? &info->pixel_width
                              : e.id == kPixelHeight       ? &info->pixel_height
                              : e.id == kChannels          ? &info->channels
                              : e.id == kSamplingFrequency ? &info->sampling_frequency
                                                           : nullptr;
            if (!field) return skip_to(w, e);
            if (!read_value(w.r, e, v)) return skip_to(w, e);
            if (number(v, e.size, floating, &d))
                *field = pmedia_container_double_to_uint(d, k2To64);
            return true;
        }
        case kTags:
            return e.id == kTag ? walk_children(w, e, depth + 1) : skip_to(w, e);
        case kTag:
            return e.id == kSimpleTag ? walk_children(w, e, depth + 1) : skip_to(w, e);
        default:
            return skip_to(w, e);
    }
}

// A SimpleTag: its name and string, then the store.
bool walk_simple_tag(walk &w, const element &tag) {
    uint8_t name[PMEDIA_MATROSKA_MAX_VALUE];
    uint8_t text[PMEDIA_MATROSKA_MAX_VALUE];
    uint64_t name_size = 0, text_size = 0;
    bool have_name = false, have_text = false;
    // Name and string may come in either order, so both are held until the tag ends. If one
    // repeats, the last one read counts; nested SimpleTags are skipped, not entered.
    while (!w.stop && w.r.position < tag.end) {
        element e;
        if (!read_header(w.r, &e) || (e.size != kUnknownSize && e.end > tag.end)) return false;
        if (e.id == kTagName && read_value(w.r, e, name)) {
            name_size = e.size;
            have_name = true;
        } else if (e.id == kTagString && read_value(w.r, e, text)) {
            text_size = e.size;
            have_text = true;
        } else if (!skip_to(w, e)) {
            return false;
        }
    }
    // A tag lacking a name or string, or having one too long to read, is dropped without failing
    // the walk.
    if (!have_name || !have_text) return true;
    auto is = [&](const char *known) {
        // The name is raw bytes without a terminator, hence the length check before memcmp. The
        // comparison is case-sensitive.
        return name_size == strlen(known) && memcmp(name, known, name_size) == 0;
    };
    pmedia_matroska_info *info = w.info;
    if (is("TITLE")) {
        if (!info->title) replace(&info->title, text, text_size);
    } else if (is("ARTIST")) {
        replace(&info->artist, text, text_size);
    } else if (is("COMMENTS") || is("COMMENT")) {
        replace(&info->comments, text, text_size);
    } else if (is("GENRE")) {
        replace(&info->genre, text, text_size);
    }
    return true;
}

bool walk_children(walk &w, const element &parent, uint32_t depth) {
    // The tree entered by on_child goes no deeper than 3, as in Segment 0, Tracks 1, TrackEntry 2,
    // Video 3. The limit bounds the recursion should more levels be added.
    if (depth > PMEDIA_MATROSKA_MAX_DEPTH) return false;
    if (parent.id == kSimpleTag) return walk_simple_tag(w, parent);
    while (!w.stop && w.r.position < parent.end) {
        element e;
        const bool read =
            parent.id == kSegment ? read_header_direct(w.r, &e) : read_header(w.r, &e);
        // A child reaching past its parent fails the whole walk, as the position could no longer
        // be matched to the parent's end.
        if (!read || (e.size != kUnknownSize && e.end > parent.end)) return false;
        if (!on_child(w, parent, e, depth)) return false;
    }
    return true;
}

bool read_ebml_header(pmedia_container_reader &r, pmedia_matroska_info *info) {
    element h;
    if (!read_header(r, &h) || h.id != kEbml || h.size == kUnknownSize) return false;
    while (r.position < h.end) {
        element e;
        uint8_t v[8];
        // Each child is read into v, so one longer than 8 bytes fails the header; the longest
        // DocType accepted, "matroska", just fits.
        if (!read_header(r, &e) || e.size == kUnknownSize || e.end > h.end || e.size > 8 ||
            !pmedia_container_reader_read(&r, v, static_cast<uint32_t>(e.size)))
            return false;
        if (e.id == kDocType) {
            if (e.size == 8 && memcmp(v, "matroska", 8) == 0)
                info->doc_type = PMEDIA_MATROSKA_DOC_TYPE_MATROSKA;
            else if (e.size == 4 && memcmp(v, "webm", 4) == 0)
                info->doc_type = PMEDIA_MATROSKA_DOC_TYPE_WEBM;
            else
                return false;
        } else if (e.id == kDocTypeReadVersion || e.id == kEbmlMaxIdLength) {
            // The size is tested first because an empty element leaves v unset. An ID length of 4
            // passes, matching the limit in read_header.
            if (e.size == 0 || v[0] >= 5) return false;
        } else if (e.id == kEbmlMaxSizeLength) {
            if (e.size == 0 || v[0] >= 9) return false;
        } else if (e.id == kEbmlReadVersion) {
            if (as_uint(v, e.size) != 1) return false;
        }
    }
    // Without a DocType nothing says how to read the rest.
    return info->doc_type != 0;
}

}  // namespace

// Overwrites the record without freeing its texts. heap_owned becomes 0, so
// pmedia_matroska_info_free releases only the texts and leaves the record to its owner.
void pmedia_matroska_info_init(pmedia_matroska_info *info) {
    *info = pmedia_matroska_info{};
}

pmedia_matroska_info *pmedia_matroska_info_create(void) {
    auto *info = static_cast<pmedia_matroska_info *>(pu_alloc_zero(sizeof(pmedia_matroska_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_matroska_info_free(pmedia_matroska_info *info) {
    if (!info) return;
    for (char **t : {&info->title, &info->artist, &info->comments, &info->genre}) {
        pu_alloc_free(*t);
        *t = nullptr;
    }
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_matroska_info_parse_source(pmedia_matroska_info *info, pmedia_source *source) {
    const char *path = pmedia_container_file_path(source);
    if (!path) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    return pmedia_matroska_info_parse_file(info, path);
}

// The record must be initialised. On failure it keeps the fields filled so far, and the duration
// is still computed if one was read.
pu_bool pmedia_matroska_info_parse_file(pmedia_matroska_info *info, const char *path) {
    pmedia_container_reader r;
    if (!path || !pmedia_container_reader_open(&r, path)) return false;
    bool ok = read_ebml_header(r, info);
    element segment{};
    while (ok) {
        ok = read_header(r, &segment);
        if (!ok || segment.id == kSegment) break;
        // Elements between the EBML header and the Segment are hopped over, which needs a known
        // size. Without a Segment, the header read at the end of the file fails and ends the loop.
        ok = segment.size != kUnknownSize && pmedia_container_reader_seek(&r, segment.end);
    }
    walk w{r, info};
    ok = ok && walk_children(w, segment, 0);
    if (w.duration >= 0) {
        constexpr double k2To64 = 18446744073709551616.0;
        // One tick is timecode_scale nanoseconds, and the default scale makes it a millisecond:
        // 5000 ticks at a scale of 500,000 give 5000 * 0.5 = 2500 ms.
        info->duration = pmedia_container_double_to_uint(
            w.duration * (w.timecode_scale / kDefaultTimecodeScale), k2To64);
    }
    pmedia_container_reader_close(&r);
    return ok;
}

const char *pmedia_matroska_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_matroska_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, [](void *info) {
        pmedia_matroska_info_free(static_cast<pmedia_matroska_info *>(info));
    });
    return m ? &m->base : nullptr;
}

void pmedia_matroska_metadata_free(pmedia_metadata *metadata) {
    if (metadata) metadata->free(metadata);
}

// Returns true even when no record is attached, so callers must check the pointer for NULL.
pu_bool pmedia_matroska_metadata_get_info(pmedia_metadata *metadata, pmedia_matroska_info **info) {
    *info = static_cast<pmedia_matroska_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

void pmedia_matroska_metadata_set_info(pmedia_metadata *metadata, pmedia_matroska_info *info) {
    // The cast relies on metadata having come from pmedia_matroska_metadata_create, which hands
    // out the base of a pmedia_format_metadata.
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

pu_bool pmedia_matroska_is_mime_type_supported(const char *mime) {
    return (pu_mime_type_major_equal(mime, "audio") || pu_mime_type_major_equal(mime, "video")) &&
           (pu_mime_type_sub_equal(mime, "x-matroska") || pu_mime_type_sub_equal(mime, "webm"));
}

pu_bool pmedia_matroska_is_extension_supported(const char *extension) {
    return pu_str_case_diff(extension, "mkv") == 0 ||
           pu_str_case_diff(extension, "matroska") == 0 || pu_str_case_diff(extension, "webm") == 0;
}

namespace {

pu_bool matroska_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_matroska_metadata_create();
    if (!md) return false;
    pmedia_matroska_info *info = nullptr;
    bool ok = md->set_source(md, source) && (info = pmedia_matroska_info_create()) != nullptr;
    // The record is attached before it is parsed, so every later failure needs only md->free.
    if (info) pmedia_matroska_metadata_set_info(md, info);
    ok = ok && pmedia_matroska_info_parse_source(info, source);
    // Testing ok first keeps a null info from being dereferenced. Matroska files get the video
    // type even without a video track, while the class below still follows has_video.
    const char *mime = !ok                                                   ? nullptr
                       : info->doc_type == PMEDIA_MATROSKA_DOC_TYPE_MATROSKA ? "video/x-matroska"
                       : info->has_video                                     ? "video/webm"
                                                                             : "audio/webm";
    ok = ok && mime &&
         md->set_class(md, info->has_video
                               ? pav_didl_class_name_object_item_video_item()
                               : pav_didl_class_name_object_item_audio_item_music_track()) &&
         md->set_mime_type(md, mime);
    if (!ok) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

}  // namespace

pmedia_parser_factory *pmedia_matroska_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_matroska_is_mime_type_supported,
                                                  pmedia_matroska_is_extension_supported,
                                                  pmedia_matroska_parser_create);
}

pmedia_parser *pmedia_matroska_parser_create(void) {
    return pmedia_container_parser_create(matroska_parse);
}
