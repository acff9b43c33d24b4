// The MPEG parser factory, the parser and the MPEG metadata. The parse itself lives in
// pmedia_mpeg_parse.cpp; here a file source clone is held, the two parameters are kept, and
// the result is wrapped as video item metadata whose MIME type follows the container kind.
#include <string.h>

#include "av/pav_didl_name.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTypeId = "e5894547-c4e1-4f6e-9dfb-5ae04c41fba7";
constexpr const char *kAllow480 = "pmedia_mpeg_parser_parameter_name_avc_ts_jp_aac_allow_480_480";
constexpr const char *kFast = "pmedia_mpeg_parser_parameter_name_fast";

// The base sits first so that a pmedia_parser pointer and the mpeg_parser around it share one
// address. as_parser relies on this, and so does parser_free, which hands the base pointer to
// pu_alloc_free.
struct mpeg_parser {
    pmedia_parser base;
    pmedia_source *source;  // owned clone
    uint8_t allow_480_480;
    uint8_t fast;
};

mpeg_parser *as_parser(pmedia_parser *p) {
    return reinterpret_cast<mpeg_parser *>(p);
}

// Compares the type id by content, so an equal id string held at another address also matches. A
// null source or a source without a type id is refused.
bool is_file_source(const pmedia_source *source) {
    return source && source->type_id &&
           strcmp(source->type_id, pmedia_file_source_get_type_id()) == 0;
}

// The clone is closed before it is freed, and the pointer is cleared so that a second call does
// nothing. A parser that never received a source passes through here with null.
void drop_source(mpeg_parser *p) {
    if (!p->source) return;
    p->source->close(p->source);
    p->source->free(p->source);
    p->source = nullptr;
}

void parser_free(pmedia_parser *parser) {
    drop_source(as_parser(parser));
    pu_alloc_free(parser);
}

// The parser works on its own clone, so the caller keeps ownership of the source passed in.
pu_bool parser_set_source(pmedia_parser *parser, pmedia_source *source) {
    if (!is_file_source(source)) return false;
    pmedia_source *clone = nullptr;
    if (!source->clone(source, &clone)) {
        if (clone) clone->free(clone);
        return false;
    }
    mpeg_parser *p = as_parser(parser);
    // The old clone is dropped only after the new one exists, so a failed call leaves the previous
    // source in place.
    drop_source(p);
    p->source = clone;
    return true;
}

// Maps a parameter name to the byte that stores it, shared by the setter and the getter. An
// unknown or null name gives null, which both report as false.
uint8_t *parameter(mpeg_parser *p, const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, kAllow480) == 0) return &p->allow_480_480;
    if (strcmp(name, kFast) == 0) return &p->fast;
    return nullptr;
}

// The value must point to a single uint8_t, which is copied into the parser, so the caller's
// variable need not outlive the call.
pu_bool parser_set_parameter(pmedia_parser *parser, const char *name, const void *value) {
    uint8_t *slot = parameter(as_parser(parser), name);
    if (!slot || !value) return false;
    *slot = *static_cast<const uint8_t *>(value);
    return true;
}

// Hands out a pointer to the parser's own byte. It stays valid until the parser is freed and shows
// later changes made through the setter.
pu_bool parser_get_parameter(pmedia_parser *parser, const char *name, const void **value) {
    uint8_t *slot = parameter(as_parser(parser), name);
    if (!slot || !value) return false;
    *value = slot;
    return true;
}

const char *mime_of(uint32_t container) {
    if (container == PMEDIA_MPEG_CONTAINER_TTS) return "video/vnd.dlna.mpeg-tts";
    if (container == PMEDIA_MPEG_CONTAINER_VIDEO) return "video/mpv";
    return "video/mpeg";
}

// The result is written to out only on success. The source clone stays with the parser, so the
// parser can be asked to parse again.
pu_bool parser_parse(pmedia_parser *parser, pmedia_metadata **out) {
    mpeg_parser *p = as_parser(parser);
    if (!p->source || !out) return false;
    pmedia_mpeg_info *info = pmedia_mpeg_info_create();
    if (!info) return false;
    if (!pmedia_mpeg_info_parse(info, p->source, p->fast, p->allow_480_480)) {
        pmedia_mpeg_info_free(info);
        return false;
    }
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *i) { pmedia_mpeg_info_free(static_cast<pmedia_mpeg_info *>(i)); });
    if (!m) {
        pmedia_mpeg_info_free(info);
        return false;
    }
    // From here the metadata owns info and releases it through the callback given at creation.
    // That is why the failure path below frees only md, while the paths above free info
    // themselves.
    pmedia_format_metadata_set_info(m, info);
    pmedia_metadata *md = &m->base;
    if (!md->set_source(md, p->source) ||
        !md->set_class(md, pav_didl_class_name_object_item_video_item()) ||
        !md->set_mime_type(md, mime_of(info->container))) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

void factory_free(pmedia_parser_factory *factory) {
    pu_alloc_free(factory);
}

pu_bool factory_is_mime_type_supported(pmedia_parser_factory *, const char *mime) {
    return pmedia_mpeg_is_mime_type_supported(mime);
}

pu_bool factory_is_extension_supported(pmedia_parser_factory *, const char *extension) {
    return pmedia_mpeg_is_extension_supported(extension);
}

pmedia_parser *factory_create_parser(pmedia_parser_factory *) {
    return pmedia_mpeg_parser_create();
}

}  // namespace

const char *pmedia_mpeg_metadata_get_type_id(void) {
    return kTypeId;
}

// The info returned is borrowed: the metadata's free callback releases it, so it must not be freed
// by the caller or used after the metadata is gone.
pu_bool pmedia_mpeg_metadata_get_info(pmedia_metadata *metadata, pmedia_mpeg_info **info) {
    *info = static_cast<pmedia_mpeg_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

const char *pmedia_mpeg_parser_parameter_name_avc_ts_jp_aac_allow_480_480(void) {
    return kAllow480;
}

const char *pmedia_mpeg_parser_parameter_name_fast(void) {
    return kFast;
}

pu_bool pmedia_mpeg_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "video") &&
           (pu_mime_type_sub_equal(mime, "mpeg") ||
            pu_mime_type_sub_equal(mime, "vnd.dlna.mpeg-tts") ||
            pu_mime_type_sub_equal(mime, "mpv"));
}

pu_bool pmedia_mpeg_is_extension_supported(const char *extension) {
    if (!extension) return false;
    // Entries carry no leading dot, and the comparison ignores case, so "MPG" matches while ".mpg"
    // does not.
    static constexpr const char *kExtensions[] = {"mpg",  "m2p", "mpe",  "mpeg", "vob",  "tts",
                                                  "mpgv", "mpv", "mp1v", "m1v",  "mp2v", "m2v"};
    for (const char *e : kExtensions)
        if (pu_str_case_diff(extension, e) == 0) return true;
    return false;
}

pmedia_parser_factory *pmedia_mpeg_parser_factory_create(void) {
    auto *f = static_cast<pmedia_parser_factory *>(pu_alloc_zero(sizeof(pmedia_parser_factory)));
    if (!f) return nullptr;
    *f = {factory_free, factory_is_mime_type_supported, factory_is_extension_supported,
          factory_create_parser};
    return f;
}

pmedia_parser *pmedia_mpeg_parser_create(void) {
    // Zeroed memory gives a parser with no source and both parameters at 0, the state drop_source
    // and parser_parse test for.
    auto *p = static_cast<mpeg_parser *>(pu_alloc_zero(sizeof(mpeg_parser)));
    if (!p) return nullptr;
    p->base = {parser_free, parser_set_source, parser_parse, parser_set_parameter,
               parser_get_parameter};
    return &p->base;
}
