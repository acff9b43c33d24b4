// The server's media factory registries.
#include "server/app/dms_registries.h"

#include "media/pmedia_jpeg.h"
#include "media/pmedia_mp4.h"
#include "platform/drm/pdrm_media.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

// Builds the server's three media registries and takes them down again. Each one pairs an array
// that owns the factories with a media library list of the same objects, so teardown frees the
// factories through the array and the list only afterwards. Audio codecs and image decoders share
// one pair of templates, while the parser registry grows its array one factory at a time because
// further parsers follow the built-in table.
const char kTag[] = "dms_registries";

// Builds one codec or decoder registry from its built-in table.
template <typename Registry, typename Factory, typename List, typename Creator>
bool build(Registry *r, uint32_t count, const Creator *table, List *(*create_list)(),
           pu_bool (*add)(List *, Factory *), void (*free_list)(List *)) {
    // The count stays 0 until the whole table is built; it is set only on success.
    pu_byte_zero(r, sizeof(*r));
    r->list = create_list();
    // One slot more than count, so an empty table still asks for a nonzero size and the entry
    // after the last factory stays null.
    r->factories = static_cast<Factory **>(pu_alloc_zero(sizeof(Factory *) * (count + 1)));
    bool ok = r->list != nullptr && r->factories != nullptr;
    uint32_t made = 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        Factory *f = table[i]();
        ok = f != nullptr;
        if (!ok) break;
        // Stored before it is added to the list, so the cleanup below also frees a factory whose
        // add failed. With three rows and a failing second add, made is 2 and both factories are
        // freed.
        r->factories[made++] = f;
        ok = add(r->list, f);
    }
    if (ok) {
        r->count = made;
        return true;
    }
    pu_log_ev(kTag, "cannot build a media registry");
    for (uint32_t i = 0; i < made; ++i) r->factories[i]->free(r->factories[i]);
    pu_alloc_free(r->factories);
    free_list(r->list);
    pu_byte_zero(r, sizeof(*r));
    return false;
}

template <typename Registry, typename List>
void release(Registry *r, void (*free_list)(List *)) {
    for (uint32_t i = 0; i < r->count; ++i) r->factories[i]->free(r->factories[i]);
    pu_alloc_free(r->factories);
    free_list(r->list);
    pu_byte_zero(r, sizeof(*r));
}

// Takes over f whatever the result: on success the array owns it, on failure it is freed here. A
// null f counts as a failure, which lets callers pass a create result unchecked. After false the
// caller must give up the whole registry, because the list may already have taken the pointer.
bool add_parser(dms_parser_factories *p, pmedia_parser_factory *f) {
    if (f == nullptr) return false;
    if (!pmedia_parser_factory_list_add(p->list, f) || !pu_ptr_array_cato(&p->factories, f)) {
        f->free(f);
        return false;
    }
    return true;
}

}  // namespace

pu_bool dms_audio_codecs_init(dms_audio_codecs *codecs) {
    const pmedia_audio_codec_factory_creator *table = nullptr;
    const uint32_t n = pmedia_builtin_audio_codec_factories(&table);
    return build<dms_audio_codecs, pmedia_audio_codec_factory>(
        codecs, n, table, pmedia_audio_codec_factory_list_create,
        pmedia_audio_codec_factory_list_add, pmedia_audio_codec_factory_list_free);
}

void dms_audio_codecs_free(dms_audio_codecs *codecs) {
    release(codecs, pmedia_audio_codec_factory_list_free);
}

pu_bool dms_image_decoders_init(dms_image_decoders *decoders) {
    const pmedia_image_decoder_factory_creator *table = nullptr;
    const uint32_t n = pmedia_builtin_image_decoder_factories(&table);
    return build<dms_image_decoders, pmedia_image_decoder_factory>(
        decoders, n, table, pmedia_image_decoder_factory_list_create,
        pmedia_image_decoder_factory_list_add, pmedia_image_decoder_factory_list_free);
}

void dms_image_decoders_free(dms_image_decoders *decoders) {
    release(decoders, pmedia_image_decoder_factory_list_free);
}

pu_bool dms_parser_factories_init(dms_parser_factories *parsers) {
    // Comes before any step that can fail, since the failure path walks this array.
    pu_ptr_array_init(&parsers->factories);
    parsers->list = pmedia_parser_factory_list_create();
    bool ok = parsers->list != nullptr;
    const pmedia_parser_factory_creator *table = nullptr;
    const uint32_t n = pmedia_builtin_parser_factories(&table);
    for (uint32_t i = 0; ok && i < n; ++i) ok = add_parser(parsers, table[i]());
    // Protected recordings (application/x-dtcp1) are read through the DRM library's parser, so
    // that a crawled container is described as the recording it holds.
    if (ok) ok = add_parser(parsers, media_dtcp_parser_factory_create());
    if (ok) {
        pmedia_parser_factory *mp4 = pmedia_mp4_parser_factory_create();
        // Set before the parser joins the registry; a null result skips the setter and is turned
        // into a failure by add_parser.
        if (mp4 != nullptr) pmedia_mp4_parser_factory_set_extract_thumbnail(mp4, true);
        ok = add_parser(parsers, mp4);
    }
    if (ok) {
        pmedia_parser_factory *jpeg = pmedia_jpeg_parser_factory_create();
        if (jpeg != nullptr) pmedia_jpeg_parser_factory_set_extract_thumbnail(jpeg, true);
        ok = add_parser(parsers, jpeg);
    }
    if (ok) return true;
    pu_log_ev(kTag, "cannot build the parser registry");
    dms_parser_factories_free(parsers);
    return false;
}

void dms_parser_factories_free(dms_parser_factories *parsers) {
    for (uint32_t i = 0; i < pu_array_count(&parsers->factories); ++i) {
        auto *f =
            static_cast<pmedia_parser_factory *>(pu_ptr_array_get_pos(&parsers->factories, i));
        f->free(f);
    }
    pu_array_free(&parsers->factories);
    pmedia_parser_factory_list_free(parsers->list);
    parsers->list = nullptr;
}
