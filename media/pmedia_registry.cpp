// The extractor, audio-codec and image-decoder registries, the audio-codec placeholders and
// the built-in tables.
#include "media/pmedia_registry.h"

#include <string.h>

#include <array>

#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"
#include "media/container/pmedia_avi.h"
#include "media/container/pmedia_flv.h"
#include "media/container/pmedia_matroska.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_bmp.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_lpcm.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_ogg.h"
#include "media/pmedia_param.h"
#include "media/pmedia_png.h"
#include "media/pmedia_registry_private.h"
#include "media/pmedia_tiff.h"
#include "media/pmedia_wav.h"
#include "media/pmedia_wm.h"
#include "util/pu_alloc.h"

namespace {

// ---- generic first-match lookups over a pointer array of factories

template <typename Factory>
Factory *factory_at(const pu_ptr_array *a, uint32_t i) {
    // The array stores untyped pointers; Factory must be the type that was added to that list, as
    // nothing here can check it.
    return static_cast<Factory *>(pu_ptr_array_get_pos(a, i));
}

// The order in the array decides: when two factories accept the same input, the one added earlier
// wins. Null entries are skipped, and an empty array gives null.
template <typename Factory, typename Supports>
Factory *find_first(const pu_ptr_array *a, Supports supports) {
    uint32_t n = pu_array_count(a);
    for (uint32_t i = 0; i < n; ++i) {
        Factory *f = factory_at<Factory>(a, i);
        if (f && supports(f)) return f;
    }
    return nullptr;
}

// Serves both list types, which only need a member called factories. Starts from a zeroed record
// and returns null when memory runs out.
template <typename List>
List *list_create() {
    List *list = static_cast<List *>(pu_alloc_zero(sizeof(List)));
    if (list) pu_ptr_array_init(&list->factories);
    return list;
}

// Accepts null. The array has to go before the record that contains it.
template <typename List>
void list_free(List *list) {
    if (!list) return;
    pu_array_free(&list->factories);
    pu_alloc_free(list);
}

// Passes mime on unchecked, even when it is null; each factory's own check has to cope with that,
// as made_mime does.
template <typename Factory>
Factory *by_mime(const pu_ptr_array *a, const char *mime) {
    return find_first<Factory>(a,
                               [mime](Factory *f) { return f->is_mime_type_supported(f, mime); });
}

template <typename Factory>
Factory *by_extension(const pu_ptr_array *a, const char *extension) {
    return find_first<Factory>(
        a, [extension](Factory *f) { return f->is_extension_supported(f, extension); });
}

// The factory for a res element: its DLNA.ORG_PN first, then its MIME type.
template <typename Factory>
Factory *by_res(const pu_ptr_array *a, const char *element_name,
                const pav_didl_object_attribute_array *attributes) {
    // Compares the pointer, not the text: the caller must pass the very constant that
    // pav_didl_element_name_res returns, and an equal string held elsewhere is turned down.
    if (!element_name || element_name != pav_didl_element_name_res()) return nullptr;
    const char *text = pav_didl_object_attribute_array_get_value(
        attributes, pav_didl_attribute_name_protocol_info());
    if (!text) return nullptr;
    pav_protocol_info info;
    if (!pav_protocol_info_init(&info)) return nullptr;
    Factory *found = nullptr;
    // For "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG", the fourth field gives the profile PNG_LRG,
    // which is tried first; if no factory takes it, the third field, image/png, is tried. Text
    // that does not parse finds nothing.
    if (pav_protocol_info_parse(&info, text)) {
        pav_dlna_params params;
        pav_dlna_params_init(&params);
        const char *additional = pav_protocol_info_get_additional_info(&info);
        if (additional && pav_dlna_params_parse(&params, additional)) {
            const char *pn =
                pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_pn());
            if (pn)
                found = find_first<Factory>(
                    a, [pn](Factory *f) { return f->is_profile_supported(f, pn); });
        }
        // The search by profile is complete at this point, so pn is no longer needed once its
        // parameters are freed.
        pav_dlna_params_free(&params);
        const char *mime = pav_protocol_info_get_content_format(&info);
        // Reached when there is no profile, when the fourth field does not parse, or when no
        // factory knows the profile.
        if (!found && mime) found = by_mime<Factory>(a, mime);
    }
    pav_protocol_info_free(&info);
    return found;
}

// ---- extractors

pmedia_extractor_query query_at(const pmedia_extractor_list *list, uint32_t i) {
    pmedia_extractor_query q = nullptr;
    // The array keeps function pointers as raw elements; copying the bytes out avoids treating the
    // element's address as a pointer of another type.
    memcpy(&q, pu_array_get_pos(&list->queries, i), sizeof q);
    return q;
}

// The first entry whose is_mime_type_supported holds.
pmedia_extractor_query extractor_for(const pmedia_extractor_list *list, const char *mime) {
    if (!list) return nullptr;
    uint32_t n = pu_array_count(&list->queries);
    for (uint32_t i = 0; i < n; ++i) {
        pmedia_extractor_query q = query_at(list, i);
        // A query maps an interface name to a function. The cast relies on each extractor
        // answering this name with a function of exactly this signature; entries that answer null
        // are passed over.
        auto supported = reinterpret_cast<pmedia_extractor_is_mime_type_supported>(
            q ? q(pmedia_extractor_interface_name_get_is_mime_type_supported()) : nullptr);
        if (supported && supported(mime)) return q;
    }
    return nullptr;
}

// ---- placeholders

void placeholder_free(pmedia_audio_codec_factory *f) {
    // Also the free function of the made factories. That works because their base is the first
    // member, so f is the address of the whole block.
    pu_alloc_free(f);
}

// One function fills three slots of the placeholder (extension, MIME type and profile), since
// their signatures are the same.
pu_bool placeholder_no(pmedia_audio_codec_factory *, const char *) {
    return false;
}

pu_bool placeholder_no_in_mode(pmedia_audio_codec_factory *, const char *, int32_t) {
    return false;
}

pmedia_audio_decoder *placeholder_create_decoder(pmedia_audio_codec_factory *) {
    return nullptr;
}

// Builds a factory that refuses every question, so that searches pass over it and go on to later
// entries. Only a direct call reaches its create_decoder, which gives null.
pmedia_audio_codec_factory *placeholder_create() {
    pmedia_audio_codec_factory *f = static_cast<pmedia_audio_codec_factory *>(
        pu_alloc_zero(sizeof(pmedia_audio_codec_factory)));
    if (!f) return nullptr;
    *f = pmedia_audio_codec_factory{placeholder_free,       placeholder_no,
                                    placeholder_no,         placeholder_no,
                                    placeholder_no_in_mode, placeholder_create_decoder};
    return f;
}

// ---- factories made from a format's checks

struct made_codec_factory {
    // Must stay first: as_made casts the public factory pointer back to this record.
    pmedia_audio_codec_factory base;
    pu_bool (*is_extension)(const char *extension);
    pu_bool (*is_mime)(const char *mime);
    // May be null for a format without profiles, and create may be null as well; both are tested
    // before use. The extension and MIME checks are called without such a test and must be set.
    pu_bool (*is_profile)(const char *profile);
    pmedia_audio_decoder *(*create)(void);
};

made_codec_factory *as_made(pmedia_audio_codec_factory *f) {
    return reinterpret_cast<made_codec_factory *>(f);
}

// This and the checks below guard the format's own functions from null strings, so those functions
// can assume a real one.
pu_bool made_extension(pmedia_audio_codec_factory *f, const char *extension) {
    return extension && as_made(f)->is_extension(extension);
}

pu_bool made_mime(pmedia_audio_codec_factory *f, const char *mime) {
    return mime && as_made(f)->is_mime(mime);
}

pu_bool made_profile(pmedia_audio_codec_factory *f, const char *profile) {
    return profile && as_made(f)->is_profile && as_made(f)->is_profile(profile);
}

// Mode 1 is the only one a made factory accepts; every other value is refused whatever the MIME
// type.
pu_bool made_mime_in_mode(pmedia_audio_codec_factory *f, const char *mime, int32_t mode) {
    return mode == 1 && made_mime(f, mime);
}

pmedia_audio_decoder *made_create_decoder(pmedia_audio_codec_factory *f) {
    return as_made(f)->create ? as_made(f)->create() : nullptr;
}

// ---- built-in tables (entries join as their formats are built)

constexpr std::array<pmedia_parser_factory_creator, 17> kParserFactories{
    pmedia_avi_parser_factory_create,      pmedia_bmp_parser_factory_create,
    pmedia_gif_parser_factory_create,      pmedia_lpcm_parser_factory_create,
    pmedia_mp3_parser_factory_create,      pmedia_aiff_parser_factory_create,
    pmedia_matroska_parser_factory_create, pmedia_flv_parser_factory_create,
    pmedia_mpeg_parser_factory_create,     pmedia_ogg_parser_factory_create,
    pmedia_png_parser_factory_create,      pmedia_tiff_parser_factory_create,
    pmedia_wav_parser_factory_create,      pmedia_wm_parser_factory_create,
    pmedia_flac_parser_factory_create,     pmedia_aac_parser_factory_create,
    pmedia_ac3_parser_factory_create};
// The query functions are fixed functions of their modules; only their getters are public.
const std::array<pmedia_extractor_query, 8> kExtractors{
    pmedia_jpeg_extractor_get_query_interface(), pmedia_mp3_extractor_get_query_interface(),
    pmedia_aiff_extractor_get_query_interface(), pmedia_wav_extractor_get_query_interface(),
    pmedia_mp4_extractor_get_query_interface(),  pmedia_wm_extractor_get_query_interface(),
    pmedia_flac_extractor_get_query_interface(), pmedia_ogg_extractor_get_query_interface()};
// The two placeholders in front accept nothing, so the WAV and MP3 factories further down are
// still found. The stated size must match the entries: a larger one compiles but leaves null
// creators at the end.
constexpr std::array<pmedia_audio_codec_factory_creator, 9> kAudioCodecFactories{
    pmedia_wav_audio_codec_placeholder_create, pmedia_mp3_audio_codec_placeholder_create,
    pmedia_wav_audio_codec_factory_create,     pmedia_mp3_audio_codec_factory_create,
    pmedia_aiff_audio_codec_factory_create,    pmedia_mp4_audio_codec_factory_create,
    pmedia_wm_audio_codec_factory_create,      pmedia_ogg_audio_codec_factory_create,
    pmedia_flac_audio_codec_factory_create};
constexpr std::array<pmedia_image_decoder_factory_creator, 5> kImageDecoderFactories{
    pmedia_bmp_image_decoder_factory_create, pmedia_gif_image_decoder_factory_create,
    pmedia_jpeg_image_decoder_factory_create, pmedia_png_image_decoder_factory_create,
    pmedia_tiff_image_decoder_factory_create};

// Takes the count from the array's type, so it follows the table by itself. The pointer refers to
// static storage that callers must not free.
template <typename T, size_t N>
uint32_t table_of(const std::array<T, N> &a, const T **table) {
    *table = a.data();
    return static_cast<uint32_t>(N);
}

}  // namespace

// This text is the key that extractor_for passes to each query, so the extractor modules have to
// answer to the same spelling.
const char *pmedia_extractor_interface_name_get_is_mime_type_supported(void) {
    return "is_mime_type_supported";
}

// Asked only of the query that extractor_for has already chosen for a MIME type.
const char *pmedia_extractor_interface_name_get_extract(void) {
    return "extract";
}

// Elements are the function pointers themselves, not pointers to objects; query_at reads them back
// with the same size.
void pmedia_extractor_list_init(pmedia_extractor_list *list) {
    pu_array_init(&list->queries, sizeof(pmedia_extractor_query));
}

// Releases the array only; the list record belongs to the caller.
void pmedia_extractor_list_clear(pmedia_extractor_list *list) {
    pu_array_free(&list->queries);
}

// Appends the pointer by value from the parameter, so nothing of the caller's has to stay alive. A
// null query is refused, and false also reports a failed append.
pu_bool pmedia_extractor_list_add(pmedia_extractor_list *list, pmedia_extractor_query query) {
    return list && query && pu_array_catn(&list->queries, &query, 1);
}

pu_bool pmedia_extractor_list_is_mime_type_supported(const pmedia_extractor_list *list,
                                                     const char *mime) {
    return extractor_for(list, mime) != nullptr;
}

// Only the first extractor that supports the MIME type is tried. If it has no extract function or
// fails on the file, the result is false and later entries are not asked.
pu_bool pmedia_extractor_list_extract(const pmedia_extractor_list *list, pmedia_picture *picture,
                                      const char *mime, const char *path) {
    pmedia_extractor_query q = extractor_for(list, mime);
    if (!q || !picture || !path) return false;
    auto extract = reinterpret_cast<pmedia_extractor_extract>(
        q(pmedia_extractor_interface_name_get_extract()));
    return extract && extract(picture, path);
}

// This wrapper and the three after it turn a null factory into a plain "no", so callers can ask
// without testing the pointer first.
pu_bool pmedia_audio_codec_factory_is_mime_type_supported(pmedia_audio_codec_factory *factory,
                                                          const char *mime) {
    return factory && factory->is_mime_type_supported(factory, mime);
}

pu_bool pmedia_audio_codec_factory_is_extension_supported(pmedia_audio_codec_factory *factory,
                                                          const char *extension) {
    return factory && factory->is_extension_supported(factory, extension);
}

pu_bool pmedia_audio_codec_factory_is_profile_supported(pmedia_audio_codec_factory *factory,
                                                        const char *profile) {
    return factory && factory->is_profile_supported(factory, profile);
}

pu_bool pmedia_audio_codec_factory_is_mime_type_supported_in_mode(
    pmedia_audio_codec_factory *factory, const char *mime, int32_t mode) {
    return factory && factory->is_mime_type_supported_in_mode(factory, mime, mode);
}

// Creates the same all-refusing factory as the MP3 variant below; the two differ only in name, and
// each call gives a separate object.
pmedia_audio_codec_factory *pmedia_wav_audio_codec_placeholder_create(void) {
    return placeholder_create();
}

pmedia_audio_codec_factory *pmedia_mp3_audio_codec_placeholder_create(void) {
    return placeholder_create();
}

// Wraps four plain functions of a format in a factory object: the table entries are the made_
// functions, which find the format's functions through as_made. The caller gets the embedded base
// and must release it through its free entry. Returns null when memory runs out.
pmedia_audio_codec_factory *pmedia_audio_codec_factory_make(
    pu_bool (*is_extension)(const char *extension), pu_bool (*is_mime)(const char *mime),
    pu_bool (*is_profile)(const char *profile), pmedia_audio_decoder *(*create)(void)) {
    auto *f = static_cast<made_codec_factory *>(pu_alloc_zero(sizeof(made_codec_factory)));
    if (!f) return nullptr;
    f->base = pmedia_audio_codec_factory{placeholder_free, made_extension,    made_mime,
                                         made_profile,     made_mime_in_mode, made_create_decoder};
    f->is_extension = is_extension;
    f->is_mime = is_mime;
    f->is_profile = is_profile;
    f->create = create;
    return &f->base;
}

pmedia_audio_codec_factory_list *pmedia_audio_codec_factory_list_create(void) {
    return list_create<pmedia_audio_codec_factory_list>();
}

void pmedia_audio_codec_factory_list_free(pmedia_audio_codec_factory_list *list) {
    list_free(list);
}

// The position is part of the meaning: searches stop at the first match, so a factory added later
// cannot override an earlier one for the same type.
pu_bool pmedia_audio_codec_factory_list_add(pmedia_audio_codec_factory_list *list,
                                            pmedia_audio_codec_factory *factory) {
    return list && factory && pu_ptr_array_cato(&list->factories, factory);
}

pu_bool pmedia_audio_codec_factory_list_is_mime_type_supported(
    const pmedia_audio_codec_factory_list *list, const char *mime) {
    // A found factory converts to true here; a null list counts as one that supports nothing.
    return list && by_mime<pmedia_audio_codec_factory>(&list->factories, mime);
}

pu_bool pmedia_audio_codec_factory_list_is_extension_supported(
    const pmedia_audio_codec_factory_list *list, const char *extension) {
    return list && by_extension<pmedia_audio_codec_factory>(&list->factories, extension);
}

// Needs its own search function because the question takes two values, where by_mime and
// by_extension pass one.
pu_bool pmedia_audio_codec_factory_list_is_mime_type_supported_in_mode(
    const pmedia_audio_codec_factory_list *list, const char *mime, int32_t mode) {
    return list && find_first<pmedia_audio_codec_factory>(
                       &list->factories, [mime, mode](pmedia_audio_codec_factory *f) {
                           return f->is_mime_type_supported_in_mode(f, mime, mode);
                       });
}

// Built on the same search that decoder creation uses, so a yes here means that a matching factory
// exists; creating the decoder may still fail.
pu_bool pmedia_audio_codec_factory_list_is_res_supported(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    return pmedia_audio_codec_factory_list_find_by_res(list, element_name, attributes) != nullptr;
}

// The profile named in the element takes precedence over its MIME type, across the whole list: a
// later factory that knows the profile beats an earlier one that only knows the MIME type.
pmedia_audio_codec_factory *pmedia_audio_codec_factory_list_find_by_res(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    return list ? by_res<pmedia_audio_codec_factory>(&list->factories, element_name, attributes)
                : nullptr;
}

// Returns null for a null list, for no match and when the chosen factory makes none. The search is
// not resumed in that last case, so later factories for the same MIME type are not tried.
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder(
    const pmedia_audio_codec_factory_list *list, const char *mime) {
    pmedia_audio_codec_factory *f =
        list ? by_mime<pmedia_audio_codec_factory>(&list->factories, mime) : nullptr;
    return f ? f->create_decoder(f) : nullptr;
}

// Works like the creation by MIME type, but trusts the extension alone; the file itself is not
// looked at.
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_by_extension(
    const pmedia_audio_codec_factory_list *list, const char *extension) {
    pmedia_audio_codec_factory *f =
        list ? by_extension<pmedia_audio_codec_factory>(&list->factories, extension) : nullptr;
    return f ? f->create_decoder(f) : nullptr;
}

pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_by_res(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    pmedia_audio_codec_factory *f =
        pmedia_audio_codec_factory_list_find_by_res(list, element_name, attributes);
    return f ? f->create_decoder(f) : nullptr;
}

// Asks the mode-aware check instead of the plain one. A factory built by
// pmedia_audio_codec_factory_make can be chosen only with mode 1, even if it supports the MIME
// type.
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_in_mode(
    const pmedia_audio_codec_factory_list *list, const char *mime, int32_t mode) {
    pmedia_audio_codec_factory *f =
        list ? find_first<pmedia_audio_codec_factory>(&list->factories,
                                                      [mime, mode](pmedia_audio_codec_factory *c) {
                                                          return c->is_mime_type_supported_in_mode(
                                                              c, mime, mode);
                                                      })
             : nullptr;
    return f ? f->create_decoder(f) : nullptr;
}

// The image side repeats the audio wrappers, including their treatment of a null factory, but has
// no notion of a mode.
pu_bool pmedia_image_decoder_factory_is_mime_type_supported(pmedia_image_decoder_factory *factory,
                                                            const char *mime) {
    return factory && factory->is_mime_type_supported(factory, mime);
}

pu_bool pmedia_image_decoder_factory_is_extension_supported(pmedia_image_decoder_factory *factory,
                                                            const char *extension) {
    return factory && factory->is_extension_supported(factory, extension);
}

pu_bool pmedia_image_decoder_factory_is_profile_supported(pmedia_image_decoder_factory *factory,
                                                          const char *profile) {
    return factory && factory->is_profile_supported(factory, profile);
}

// Comes from the same template as the audio list, so ordering and null handling are identical;
// only the factory type differs.
pmedia_image_decoder_factory_list *pmedia_image_decoder_factory_list_create(void) {
    return list_create<pmedia_image_decoder_factory_list>();
}

void pmedia_image_decoder_factory_list_free(pmedia_image_decoder_factory_list *list) {
    list_free(list);
}

pu_bool pmedia_image_decoder_factory_list_add(pmedia_image_decoder_factory_list *list,
                                              pmedia_image_decoder_factory *factory) {
    return list && factory && pu_ptr_array_cato(&list->factories, factory);
}

pu_bool pmedia_image_decoder_factory_list_is_mime_type_supported(
    const pmedia_image_decoder_factory_list *list, const char *mime) {
    return list && by_mime<pmedia_image_decoder_factory>(&list->factories, mime);
}

pu_bool pmedia_image_decoder_factory_list_is_extension_supported(
    const pmedia_image_decoder_factory_list *list, const char *extension) {
    return list && by_extension<pmedia_image_decoder_factory>(&list->factories, extension);
}

// Like the audio version, it defers to the find function, so the answer and the later choice of a
// decoder cannot differ for the same list.
pu_bool pmedia_image_decoder_factory_list_is_res_supported(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    return pmedia_image_decoder_factory_list_find_by_res(list, element_name, attributes) != nullptr;
}

pmedia_image_decoder_factory *pmedia_image_decoder_factory_list_find_by_res(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    return list ? by_res<pmedia_image_decoder_factory>(&list->factories, element_name, attributes)
                : nullptr;
}

// The decoder comes back without a source; the caller has to provide one before asking for sizes
// or pixels.
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder(
    const pmedia_image_decoder_factory_list *list, const char *mime) {
    pmedia_image_decoder_factory *f =
        list ? by_mime<pmedia_image_decoder_factory>(&list->factories, mime) : nullptr;
    return f ? f->create_decoder(f) : nullptr;
}

pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder_by_extension(
    const pmedia_image_decoder_factory_list *list, const char *extension) {
    pmedia_image_decoder_factory *f =
        list ? by_extension<pmedia_image_decoder_factory>(&list->factories, extension) : nullptr;
    return f ? f->create_decoder(f) : nullptr;
}

// Looks the factory up by profile and then MIME type, and returns null when the element is not a
// res, has no protocol info or matches nothing.
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder_by_res(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes) {
    pmedia_image_decoder_factory *f =
        pmedia_image_decoder_factory_list_find_by_res(list, element_name, attributes);
    return f ? f->create_decoder(f) : nullptr;
}

// Goes from the thumbnail parameter to an extension, from there to a MIME type and then through
// the ordinary MIME search. A missing parameter list, a missing value or an extension without a
// known MIME type ends the chain with null.
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_for_thumbnail(
    const pmedia_image_decoder_factory_list *list, const pu_param *parameters) {
    if (!parameters) return nullptr;
    const char *extension = pu_param_get_value_by_name(parameters, pmedia_param_name_thumbnail());
    const char *mime = extension ? pmedia_thumbnail_extension_to_mime_type(extension) : nullptr;
    return mime ? pmedia_image_decoder_factory_list_create_decoder(list, mime) : nullptr;
}

// Hands out creators, not factories: the caller invokes each entry and owns what it gets. The
// order is that of the table, which matters once the factories join a first-match list.
uint32_t pmedia_builtin_parser_factories(const pmedia_parser_factory_creator **table) {
    return table_of(kParserFactories, table);
}

// Unlike the other three tables, this one holds ready query functions, collected by calling the
// getters at program start. Code that runs in another module's static initialisation may therefore
// see it before it is filled.
uint32_t pmedia_builtin_extractors(const pmedia_extractor_query **table) {
    return table_of(kExtractors, table);
}

// The count includes the two placeholders, so it is larger than the number of formats that can be
// decoded.
uint32_t pmedia_builtin_audio_codec_factories(const pmedia_audio_codec_factory_creator **table) {
    return table_of(kAudioCodecFactories, table);
}

// The PNG decoder's factory reaches the image list through this table, like the other built-in
// formats.
uint32_t pmedia_builtin_image_decoder_factories(
    const pmedia_image_decoder_factory_creator **table) {
    return table_of(kImageDecoderFactories, table);
}
