// The MP4 metadata, parser and factory, the cover extractor and the MP4 audio-codec entry.
#include "media/pmedia_mp4.h"

#include <string.h>

#include <initializer_list>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/pmedia_mp4_tag.h"
#include "media/pmedia_param.h"
#include "media/pmedia_registry_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns an MP4-family source into metadata and answers which MIME types, extensions and codec
// modes the format accepts. A factory holds two option bytes and copies them into each parser it
// creates; the parser keeps its own clone of the source, which must be set before parsing. A parse
// reads an information record, decides between audio and video, lets the record's brands choose
// the MIME type, and hands the record to the metadata as its last step. The objects are C-style
// tables of function pointers with private state behind them.
const char kTypeId[] = "1dd11dfd-d1f0-4d28-82de-7ecd89587d2f";
const char kParserTag[] = "pmedia_mp4_parser";
// Parameter names are matched by their text, not by address, so a caller may pass an equal string
// instead of the pointer a getter returns.
const char kFast[] = "pmedia_mp4_parser_parameter_name_get_fast";
const char kEnableAudio[] = "pmedia_mp4_parser_parameter_name_get_enable_audio";
const char kExtractThumbnail[] = "pmedia_mp4_parser_parameter_name_get_extract_thumbnail";
constexpr int32_t kMp4TranscodeMode = 1;

// The base must stay the first member: as_factory casts a base pointer straight to this struct.
// The same holds for mp4_parser and as_parser.
struct mp4_factory {
    pmedia_parser_factory base;
    uint8_t enable_audio;
    uint8_t extract_thumbnail;
};

struct mp4_parser {
    pmedia_parser base;
    pmedia_source *source;  // owned clone
    // The three options are single bytes because the parameter functions read and expose them
    // through uint8_t pointers.
    uint8_t fast;
    uint8_t enable_audio;
    uint8_t extract_thumbnail;
};

mp4_parser *as_parser(pmedia_parser *p) {
    return reinterpret_cast<mp4_parser *>(p);
}

mp4_factory *as_factory(pmedia_parser_factory *f) {
    return reinterpret_cast<mp4_factory *>(f);
}

void info_free(void *info) {
    pmedia_mp4_info_free(static_cast<pmedia_mp4_info *>(info));
}

// Compares exactly three bytes, so the brand needs no terminator and its fourth character is
// ignored: "3gp4" and "3gp5" both match "3gp". The prefix must have at least three characters.
bool starts(const uint8_t *brand, const char *prefix) {
    return memcmp(brand, prefix, 3) == 0;
}

bool is_3gpp(const uint8_t *brand) {
    return starts(brand, "3gp") || starts(brand, "3gr");
}

// ---- factory and parser

void factory_free(pmedia_parser_factory *f) {
    pu_alloc_free(f);
}

pu_bool factory_is_mime_type_supported(pmedia_parser_factory *, const char *mime) {
    return pmedia_mp4_is_mime_type_supported(mime);
}

pu_bool factory_is_extension_supported(pmedia_parser_factory *, const char *extension) {
    return pmedia_mp4_is_extension_supported(extension);
}

// The options are copied when the parser is created, so changing the factory later leaves existing
// parsers as they were. If either option is refused the new parser is freed and null is returned.
pmedia_parser *factory_create_parser(pmedia_parser_factory *f) {
    pmedia_parser *p = pmedia_mp4_parser_create();
    if (!p) return nullptr;
    if (!p->set_parameter(p, kEnableAudio, &as_factory(f)->enable_audio) ||
        !p->set_parameter(p, kExtractThumbnail, &as_factory(f)->extract_thumbnail)) {
        p->free(p);
        return nullptr;
    }
    return p;
}

void parser_free(pmedia_parser *p) {
    pmedia_source *s = as_parser(p)->source;
    if (s) s->free(s);
    pu_alloc_free(p);
}

// The old source is released first, so after a failure, or a null argument, the parser has no
// source and parser_parse refuses to run. The caller keeps its own source, since only a clone is
// stored.
pu_bool parser_set_source(pmedia_parser *p, pmedia_source *source) {
    mp4_parser *mp = as_parser(p);
    if (mp->source) mp->source->free(mp->source);
    mp->source = nullptr;
    if (!source) return false;
    if (!source->clone(source, &mp->source)) {
        // A failed clone may still have written a pointer; it is freed and cleared so that
        // parser_free does not meet it again.
        if (mp->source) mp->source->free(mp->source);
        mp->source = nullptr;
        return false;
    }
    return true;
}

// Maps a name to the option byte inside the parser, or to null for an unknown name. Both the
// setter and the getter go through here, so a new parameter needs just one more line.
uint8_t *parameter(mp4_parser *p, const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, kFast) == 0) return &p->fast;
    if (strcmp(name, kEnableAudio) == 0) return &p->enable_audio;
    if (strcmp(name, kExtractThumbnail) == 0) return &p->extract_thumbnail;
    return nullptr;
}

// Reads one byte through value, so the caller must pass the address of a uint8_t.
pu_bool parser_set_parameter(pmedia_parser *p, const char *name, const void *value) {
    uint8_t *slot = parameter(as_parser(p), name);
    if (!slot || !value) return false;
    *slot = *static_cast<const uint8_t *>(value);
    return true;
}

// Hands out the address of the parser's own byte, not a copy: it shows later changes and is valid
// only until the parser is freed.
pu_bool parser_get_parameter(pmedia_parser *p, const char *name, const void **value) {
    uint8_t *slot = parameter(as_parser(p), name);
    if (!slot || !value) return false;
    *value = slot;
    return true;
}

bool is_audio_suffix(const char *path) {
    if (!path) return false;
    const char *suffix = pu_file_get_suffix(path);
    return pu_str_case_diff(suffix, "m4a") == 0 || pu_str_case_diff(suffix, "m4b") == 0;
}

// Fills in title, class and MIME type. It also changes info in the audio case, so it must run
// before the record is handed over.
bool describe(pmedia_metadata *md, pmedia_mp4_info *info, const char *path, bool audio) {
    bool ok = true;
    if (info->title) {
        ok = md->set_title(md, info->title);
    } else if (path) {
        pu_uchar_array title;
        pu_uchar_array_init(&title);
        // A path that yields no title is not an error: ok stays true and the metadata is left
        // without one. The same happens when there is neither a title nor a path.
        if (pmedia_path_get_title(path, &title)) ok = md->set_title(md, pu_uchar_array_str(&title));
        pu_array_free(&title);
    }
    const uint32_t brand = pmedia_mp4_info_get_brand_class(info);
    if (audio) {
        // A file classed as audio may still hold a JPEG video track; its picture size must not
        // show up as the size of a video.
        info->width = 0;
        info->height = 0;
        return ok && md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
               md->set_mime_type(md, brand == PMEDIA_MP4_BRAND_3GPP ? "audio/3gpp" : "audio/mp4");
    }
    const char *mime = brand == PMEDIA_MP4_BRAND_3GPP  ? "video/3gpp"
                       : brand == PMEDIA_MP4_BRAND_F4V ? "video/x-f4v"
                                                       : "video/mp4";
    return ok && md->set_class(md, pav_didl_class_name_object_item_video_item()) &&
           md->set_mime_type(md, mime);
}

// The source stays with the parser, so it can be parsed again. On success the caller receives the
// metadata and must free it through its free function.
pu_bool parser_parse(pmedia_parser *p, pmedia_metadata **out) {
    mp4_parser *mp = as_parser(p);
    if (!mp->source) return false;
    pmedia_mp4_info *info = pmedia_mp4_info_create();
    if (!info) return false;
    if (!pmedia_mp4_info_parse_source(info, mp->source, mp->fast, mp->extract_thumbnail)) {
        pmedia_mp4_info_free(info);
        return false;
    }
    const char *path = pmedia_container_file_path(mp->source);
    // A JPEG video track alone does not settle the matter, so the suffix decides: with such a
    // track "song.m4a" is audio and "clip.mp4" is video. Without a path the JPEG case counts as
    // video. A file with no video codec is audio whatever its suffix.
    const bool audio = info->video_codec == PMEDIA_MP4_VIDEO_NONE ||
                       (info->video_codec == PMEDIA_MP4_VIDEO_JPEG && is_audio_suffix(path));
    if (audio && !mp->enable_audio) {
        pu_log_w(kParserTag, "the source seems to be an audio, however the enable_audio is false.");
        pmedia_mp4_info_free(info);
        return false;
    }
    pmedia_metadata *md = pmedia_mp4_metadata_create();
    // Until set_info below, the metadata does not hold info, so this failure path frees the two
    // separately. Moving set_info above this check would free the record twice.
    if (!md || !md->set_source(md, mp->source) || !describe(md, info, path, audio)) {
        if (md) md->free(md);
        pmedia_mp4_info_free(info);
        return false;
    }
    pmedia_mp4_metadata_set_info(md, info);
    *out = md;
    return true;
}

// ---- the audio-codec entry: in mode 1 it takes every MP4 MIME type, video ones included, so it
// is not one made from a format's checks (those take only their own MIME check there).

void codec_free(pmedia_audio_codec_factory *factory) {
    pu_alloc_free(factory);
}

// Case matters here, unlike in pmedia_mp4_is_extension_supported: "m4a" matches and "M4A" does
// not.
pu_bool codec_is_extension_supported(pmedia_audio_codec_factory *, const char *extension) {
    return extension && strcmp(extension, "m4a") == 0;
}

pu_bool codec_is_mime_type_supported(pmedia_audio_codec_factory *, const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") && pu_mime_type_sub_equal(mime, "mp4");
}

pu_bool codec_is_profile_supported(pmedia_audio_codec_factory *, const char *) {
    return false;
}

// Any mode other than 1 is refused, even for audio/mp4. In mode 1 video/mp4 and video/x-f4v pass
// as well.
pu_bool codec_is_mime_type_supported_in_mode(pmedia_audio_codec_factory *, const char *mime,
                                             int32_t mode) {
    return mode == kMp4TranscodeMode && pmedia_mp4_is_mime_type_supported(mime);
}

pmedia_audio_decoder *codec_create_decoder(pmedia_audio_codec_factory *) {
    return nullptr;
}

}  // namespace

const char *pmedia_mp4_metadata_get_type_id(void) {
    return kTypeId;
}

// info_free is registered here as the way to release the record, which is why a record given to
// the metadata must come from the pmedia_mp4_info functions.
pmedia_metadata *pmedia_mp4_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, info_free);
    return m ? &m->base : nullptr;
}

void pmedia_mp4_metadata_free(pmedia_metadata *metadata) {
    if (metadata) metadata->free(metadata);
}

// The record is stored untyped, so the cast holds only for metadata made by
// pmedia_mp4_metadata_create.
pu_bool pmedia_mp4_metadata_get_info(pmedia_metadata *metadata, pmedia_mp4_info **info) {
    *info = static_cast<pmedia_mp4_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

void pmedia_mp4_metadata_set_info(pmedia_metadata *metadata, pmedia_mp4_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

// Accepts audio or video with mp4 or 3gpp, and x-f4v as video only. These five types are the ones
// describe can assign, so a change there needs a matching one here.
pu_bool pmedia_mp4_is_mime_type_supported(const char *mime) {
    if (!mime) return false;
    if (pu_mime_type_major_equal(mime, "audio") || pu_mime_type_major_equal(mime, "video")) {
        if (pu_mime_type_sub_equal(mime, "mp4") || pu_mime_type_sub_equal(mime, "3gpp"))
            return true;
    }
    return pu_mime_type_major_equal(mime, "video") && pu_mime_type_sub_equal(mime, "x-f4v");
}

pu_bool pmedia_mp4_is_extension_supported(const char *extension) {
    if (!extension) return false;
    for (const char *known : {"mp4", "m4a", "m4b", "m4v", "mov", "3gp", "f4v"})
        if (pu_str_case_diff(extension, known) == 0) return true;
    return false;
}

// The major brand is tried first, so an "f4v" file stays F4V even if it lists a 3GPP brand as
// compatible. Compatible brands can only turn the result into 3GPP; anything else is plain MP4.
uint32_t pmedia_mp4_info_get_brand_class(const pmedia_mp4_info *info) {
    if (is_3gpp(info->major_brand)) return PMEDIA_MP4_BRAND_3GPP;
    if (starts(info->major_brand, "f4v")) return PMEDIA_MP4_BRAND_F4V;
    const char *brands = info->compatible_brands;
    if (brands) {
        const size_t n = strlen(brands);
        // Brands are packed four characters each without separators, hence the step of 4. In
        // "isom3gp4" i = 0 sees "iso" and i = 4 sees "3gp", giving 3GPP. The bound needs just
        // three characters, as that is all starts compares.
        for (size_t i = 0; i + 3 <= n; i += 4)
            if (is_3gpp(reinterpret_cast<const uint8_t *>(brands + i)))
                return PMEDIA_MP4_BRAND_3GPP;
    }
    return PMEDIA_MP4_BRAND_MP4;
}

pmedia_parser_factory *pmedia_mp4_parser_factory_create(void) {
    auto *f = static_cast<mp4_factory *>(pu_alloc_zero(sizeof(mp4_factory)));
    if (!f) return nullptr;
    f->base = {factory_free, factory_is_mime_type_supported, factory_is_extension_supported,
               factory_create_parser};
    // Zeroed memory leaves thumbnail extraction off; audio has to be switched on explicitly.
    f->enable_audio = 1;
    return &f->base;
}

void pmedia_mp4_parser_factory_set_extract_thumbnail(pmedia_parser_factory *factory, pu_bool on) {
    as_factory(factory)->extract_thumbnail = on ? 1 : 0;
}

void pmedia_mp4_parser_factory_set_enable_audio(pmedia_parser_factory *factory, pu_bool on) {
    as_factory(factory)->enable_audio = on ? 1 : 0;
}

pmedia_parser *pmedia_mp4_parser_create(void) {
    auto *p = static_cast<mp4_parser *>(pu_alloc_zero(sizeof(mp4_parser)));
    if (!p) return nullptr;
    p->base = {parser_free, parser_set_source, parser_parse, parser_set_parameter,
               parser_get_parameter};
    // A parser created directly, without a factory, accepts audio too. Zeroed memory gives it no
    // source, and fast and extract_thumbnail off.
    p->enable_audio = 1;
    return &p->base;
}

const char *pmedia_mp4_parser_parameter_name_get_fast(void) {
    return kFast;
}

const char *pmedia_mp4_parser_parameter_name_get_enable_audio(void) {
    return kEnableAudio;
}

const char *pmedia_mp4_parser_parameter_name_get_extract_thumbnail(void) {
    return kExtractThumbnail;
}

pmedia_extractor_query pmedia_mp4_extractor_get_query_interface(void) {
    return pmedia_extractor_query_of<pmedia_mp4_is_mime_type_supported,
                                     pmedia_mp4_extract_cover_from_file>;
}

// The table carries no state of its own, so codec_free has only this one block to release.
pmedia_audio_codec_factory *pmedia_mp4_audio_codec_factory_create(void) {
    auto *f = static_cast<pmedia_audio_codec_factory *>(
        pu_alloc_zero(sizeof(pmedia_audio_codec_factory)));
    if (!f) return nullptr;
    *f = pmedia_audio_codec_factory{codec_free,
                                    codec_is_extension_supported,
                                    codec_is_mime_type_supported,
                                    codec_is_profile_supported,
                                    codec_is_mime_type_supported_in_mode,
                                    codec_create_decoder};
    return f;
}
