// The AVI header-list walk (RIFF, hdrl, avih, the stream lists) with the AVI metadata, parser
// and factory.
#include "media/container/pmedia_avi.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/pmedia_id3.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Walks a RIFF file from the top with one reader: the RIFF and hdrl lists, avih, one strl per
// announced stream, the chunks before the movie list for a title, and last a seek past the first
// RIFF chunk to look for an AVIX one. Each helper leaves the reader where the next expects it, so
// the calls must keep the file's order. parse_path fills a pmedia_avi_info, which avi_parse hands
// to a metadata object before parsing, so that one free releases both. The factory creates parsers
// that run avi_parse.
const char kTypeId[] = "d2262c8a-8ca6-4a8a-95a9-615d92295e1a";
const char kLogTag[] = "pmedia_avi_info";
constexpr uint32_t kAvihMinimum = 40;
// Four bytes of type, four of handler, ten 32-bit words and a rectangle of four 16-bit values: 4 +
// 4 + 40 + 8 = 56.
constexpr uint32_t kStrhSize = 56;
constexpr uint32_t kStrfMinimum = 4;
constexpr uint32_t kStrfWithRate = 8;
// Chunks looked at between the header list and the movie data.
constexpr uint32_t kMaxChunksBeforeMovie = 64;
constexpr uint32_t kMaxTitle = 255;

// A chunk header: its four-character code and where its data ends.
struct chunk {
    uint8_t fcc[4];
    uint32_t size;
    uint64_t end;  // data end, without the pad byte
};

// A chunk header whose data must fit before parent_end.
bool read_chunk(pmedia_container_reader &r, uint64_t parent_end, const char *fcc, chunk *c) {
    if (!pmedia_container_reader_read(&r, c->fcc, 4) ||
        !pmedia_container_reader_u32_little(&r, &c->size))
        return false;
    // The sum is made in 64 bits, so a large size does not wrap; a RIFF chunk at offset 0 with
    // size 1000 ends at 8 + 1000 = 1008. The reader is left at the start of the data, which the
    // caller must read or skip.
    c->end = r.position + c->size;
    return memcmp(c->fcc, fcc, 4) == 0 && c->end <= parent_end;
}

// A list header ("LIST" or "RIFF") of at least its type, then the type itself.
bool read_list(pmedia_container_reader &r, uint64_t parent_end, const char *fcc, const char *type,
               chunk *c) {
    uint8_t t[4];
    // The type's four bytes count as part of the list's size, so c->end needs no adjusting and a
    // list of size 4 has no children. On success the reader stands at the first child.
    return read_chunk(r, parent_end, fcc, c) && c->size >= 4 &&
           pmedia_container_reader_read(&r, t, 4) && memcmp(t, type, 4) == 0;
}

uint32_t le32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack(b, &v);
    return v;
}

uint16_t le16(const uint8_t *b) {
    uint16_t v = 0;
    pu_uint16_unpack(b, &v);
    return v;
}

// Reads one strl list and leaves the reader at the next one. The caller must pass a zeroed record,
// because channels and sample_rate are written for audio streams only.
bool read_stream(pmedia_container_reader &r, uint64_t hdrl_end, pmedia_avi_stream_header *s) {
    chunk strl, strh, strf;
    uint8_t b[kStrhSize];
    if (!read_list(r, hdrl_end, "LIST", "strl", &strl) || !read_chunk(r, strl.end, "strh", &strh) ||
        strh.size < kStrhSize || !pmedia_container_reader_read(&r, b, kStrhSize) ||
        !pmedia_container_reader_seek(&r, strh.end + (strh.size & 1)))
        return false;
    memcpy(s->fcc_type, b, 4);
    memcpy(s->fcc_handler, b + 4, 4);
    s->flags = le32(b + 8);
    s->priority_language = le32(b + 12);
    s->initial_frames = le32(b + 16);
    s->scale = le32(b + 20);
    s->rate = le32(b + 24);
    s->start = le32(b + 28);
    s->length = le32(b + 32);
    s->suggested_buffer_size = le32(b + 36);
    s->quality = le32(b + 40);
    s->sample_size = le32(b + 44);
    // The frame rectangle lies as left, top, right, bottom.
    s->left = le16(b + 48);
    s->top = le16(b + 50);
    s->right = le16(b + 52);
    s->bottom = le16(b + 54);
    if (!read_chunk(r, strl.end, "strf", &strf)) return false;
    if (memcmp(s->fcc_type, "auds", 4) == 0) {
        // WAVEFORMATEX: wFormatTag, nChannels, then nSamplesPerSec when the chunk holds it.
        uint8_t f[kStrfWithRate];
        // A strf of 6 bytes gives n = 4 and leaves the sample rate 0; one of 18 bytes gives n = 8
        // and sets both fields.
        const uint32_t n = strf.size < kStrfWithRate ? kStrfMinimum : kStrfWithRate;
        if (strf.size < kStrfMinimum || !pmedia_container_reader_read(&r, f, n)) return false;
        s->channels = le16(f + 2);
        if (n == kStrfWithRate) s->sample_rate = le32(f + 4);
    }
    // A pad byte after an odd-sized list, when the header list still holds it.
    const uint64_t pad = (strl.size & 1) != 0 && strl.end < hdrl_end ? 1 : 0;
    // Seeking to the list's end skips what is left of strf and any further chunks in the strl, so
    // they need not be understood.
    return pmedia_container_reader_seek(&r, strl.end + pad);
}

// The first INAM chunk of an INFO list among the chunks before the movie list: its text, which
// need not end with NUL and whose character set is not told, becomes the title.
void read_info(pmedia_container_reader &r, uint64_t riff_end, pmedia_avi_info *info) {
    for (uint32_t i = 0; i < kMaxChunksBeforeMovie && r.position + 8 <= riff_end; ++i) {
        chunk c;
        uint8_t type[4];
        if (!pmedia_container_reader_read(&r, c.fcc, 4) ||
            !pmedia_container_reader_u32_little(&r, &c.size))
            return;
        c.end = r.position + c.size;
        if (c.end > riff_end) return;
        // The order matters: type is read only for a LIST with room for it, and the tests below
        // look at it only when list is true.
        const bool list = memcmp(c.fcc, "LIST", 4) == 0 && c.size >= 4 &&
                          pmedia_container_reader_read(&r, type, 4);
        if (list && memcmp(type, "movi", 4) == 0) return;
        if (list && memcmp(type, "INFO", 4) == 0) {
            for (uint32_t j = 0; j < kMaxChunksBeforeMovie && r.position + 8 <= c.end; ++j) {
                chunk s;
                if (!pmedia_container_reader_read(&r, s.fcc, 4) ||
                    !pmedia_container_reader_u32_little(&r, &s.size))
                    return;
                s.end = r.position + s.size;
                if (s.end > c.end) return;
                if (memcmp(s.fcc, "INAM", 4) == 0 && s.size > 0) {
                    char text[kMaxTitle + 1] = {0};
                    // The cap applies to the raw bytes, before conversion, and keeps the last byte
                    // of text zero: an INAM of 300 bytes is read as 255.
                    const uint32_t n = s.size < kMaxTitle ? s.size : kMaxTitle;
                    if (!pmedia_container_reader_read(&r, text, n)) return;
                    char *utf8 = nullptr;
                    // strnlen drops the terminator and whatever follows it. A conversion to an
                    // empty string is freed, so the title becomes NULL rather than empty.
                    if (pmedia_id3_convert_detected(text, strnlen(text, n), &utf8) &&
                        utf8 != nullptr && *utf8 == '\0') {
                        pu_alloc_free(utf8);
                        utf8 = nullptr;
                    }
                    info->title = utf8;
                    return;
                }
                if (!pmedia_container_reader_seek(&r, s.end + (s.size & 1))) return;
            }
            return;
        }
        if (!pmedia_container_reader_seek(&r, c.end + (c.size & 1))) return;
    }
}

// Returns false as soon as a required header is missing or does not fit; fields stored before that
// point stay in info.
bool parse_path(pmedia_avi_info *info, pmedia_container_reader &r) {
    chunk riff, hdrl, avih;
    uint8_t h[kAvihMinimum];
    if (!read_list(r, r.size, "RIFF", "AVI ", &riff) ||
        !read_list(r, riff.end, "LIST", "hdrl", &hdrl) || !read_chunk(r, hdrl.end, "avih", &avih) ||
        avih.size < kAvihMinimum || !pmedia_container_reader_read(&r, h, kAvihMinimum) ||
        !pmedia_container_reader_seek(&r, avih.end + (avih.size & 1)))
        return false;
    info->micro_sec_per_frame = le32(h);
    info->max_bytes_per_sec = le32(h + 4);
    info->flags = le32(h + 12);
    info->total_frames = le32(h + 16);
    info->initial_frames = le32(h + 20);
    info->streams = le32(h + 24);
    info->suggested_buffer_size = le32(h + 28);
    info->width = le32(h + 32);
    info->height = le32(h + 36);
    if (info->streams > PMEDIA_AVI_MAX_STREAMS) return false;

    pmedia_avi_stream_header video{}, audio{};
    bool have_video = false, have_audio = false;
    for (uint32_t i = 0; i < info->streams; ++i) {
        pmedia_avi_stream_header s{};
        if (!read_stream(r, hdrl.end, &s)) return false;
        // The comparison is strict, so between streams with equal words the one that comes first
        // in the file is kept.
        if (memcmp(s.fcc_type, "vids", 4) == 0 &&
            (!have_video || s.priority_language > video.priority_language)) {
            video = s;
            have_video = true;
        } else if (memcmp(s.fcc_type, "auds", 4) == 0 &&
                   (!have_audio || s.priority_language > audio.priority_language)) {
            audio = s;
            have_audio = true;
        }
    }
    if (have_audio) {
        info->channels = audio.channels;
        info->sample_rate = audio.sample_rate;
    }
    // Only a rectangle with positive width and height replaces the avih size. With left 0 and
    // right 640 the width becomes 640; an all-zero rectangle leaves the avih values.
    if (have_video && video.left < video.right && video.top < video.bottom) {
        info->width = static_cast<uint32_t>(video.right - video.left);
        info->height = static_cast<uint32_t>(video.bottom - video.top);
    }
    if (pmedia_container_reader_seek(&r, hdrl.end + (hdrl.size & 1))) read_info(r, riff.end, info);
    // An odd-sized RIFF chunk at the very end of the file may lack its pad byte. With size 101,
    // riff.end is 109 and riff_next 110; in a file of 109 bytes the seek goes to 109 instead of
    // failing.
    const uint64_t riff_next = riff.end + (riff.size & 1);
    if (!pmedia_container_reader_seek(&r, hdrl.end) ||
        !pmedia_container_reader_seek(&r, riff_next > r.size ? riff.end : riff_next))
        return false;
    chunk next;
    uint8_t form[4];
    // UINT64_MAX as the parent's end lifts the size check, so an AVIX chunk cut short by the end
    // of the file is still noticed. Finding nothing here is no error.
    if (read_chunk(r, UINT64_MAX, "RIFF", &next) && pmedia_container_reader_read(&r, form, 4) &&
        memcmp(form, "AVIX", 4) == 0)
        info->has_avix = 1;
    return true;
}

}  // namespace

// Leaves heap_owned at 0, so a later free releases the title but not the record. An earlier title
// is overwritten, not freed, so this is for records that hold none.
void pmedia_avi_info_init(pmedia_avi_info *info) {
    *info = pmedia_avi_info{};
}

pmedia_avi_info *pmedia_avi_info_create(void) {
    auto *info = static_cast<pmedia_avi_info *>(pu_alloc_zero(sizeof(pmedia_avi_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_avi_info_free(pmedia_avi_info *info) {
    if (info == nullptr) return;
    pu_alloc_free(info->title);
    info->title = nullptr;
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_avi_info_parse_source(pmedia_avi_info *info, pmedia_source *source) {
    const char *path = pmedia_container_file_path(source);
    if (!path) {
        pu_log_e(kLogTag, "This parser supports pmedia_file_source only.");
        return false;
    }
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    const bool ok = parse_path(info, r);
    pmedia_container_reader_close(&r);
    return ok;
}

const char *pmedia_avi_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_avi_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_avi_info_free(static_cast<pmedia_avi_info *>(info)); });
    return m ? &m->base : nullptr;
}

void pmedia_avi_metadata_free(pmedia_metadata *metadata) {
    if (metadata) metadata->free(metadata);
}

pu_bool pmedia_avi_metadata_get_info(pmedia_metadata *metadata, pmedia_avi_info **info) {
    *info = static_cast<pmedia_avi_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

void pmedia_avi_metadata_set_info(pmedia_metadata *metadata, pmedia_avi_info *info) {
    // The cast holds because pmedia_avi_metadata_create hands out the base of a
    // pmedia_format_metadata; metadata of another make must not be passed.
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

pu_bool pmedia_avi_is_mime_type_supported(const char *mime) {
    return mime && strcmp(mime, "video/avi") == 0;
}

pu_bool pmedia_avi_is_extension_supported(const char *extension) {
    return pu_str_case_diff(extension, "avi") == 0 || pu_str_case_diff(extension, "divx") == 0;
}

namespace {

pu_bool avi_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_avi_metadata_create();
    if (!md) return false;
    pmedia_avi_info *info = nullptr;
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_video_item()) &&
              md->set_mime_type(md, "video/avi") && (info = pmedia_avi_info_create()) != nullptr;
    // Handed over before the parse, so md->free below also releases the record and a title already
    // read; *out is written on success only.
    if (info) pmedia_avi_metadata_set_info(md, info);
    if (!ok || !pmedia_avi_info_parse_source(info, source)) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

}  // namespace

pmedia_parser_factory *pmedia_avi_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_avi_is_mime_type_supported,
                                                  pmedia_avi_is_extension_supported,
                                                  pmedia_avi_parser_create);
}

pmedia_parser *pmedia_avi_parser_create(void) {
    return pmedia_container_parser_create(avi_parse);
}
