// The WM metadata, parser and factory, the WM/Picture extractor and the WM audio-codec entry.
#include "media/pmedia_wm.h"

#include <string.h>

#include <initializer_list>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// Connects the WM information record with the library's metadata, parser, extractor and codec
// interfaces. A file takes the path through wm_parse, which creates the metadata, gives it the
// source, parses a record, derives the class and MIME type from that record and only then hands it
// over. The extractor and the codec entry answer through function pointers built on the type
// checks and the picture search, and they keep no state between calls.
const char kTypeId[] = "feeb2bba-a536-48c3-8651-caf116c18cfc";
// The FourCC "DVR " as the BITMAPINFOHEADER stores it, first byte lowest.
constexpr uint32_t kDvrFourcc = 0x20525644;
constexpr int32_t kWmTranscodeMode = 2;

void info_free(void *info) {
    pmedia_wm_info_free(static_cast<pmedia_wm_info *>(info));
}

// Until pmedia_wm_metadata_set_info runs, md and info have separate owners, so a failure before it
// frees both; afterwards md alone owns the record. *out is written on success only.
pu_bool wm_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_wm_metadata_create();
    if (!md) return false;
    pmedia_wm_info *info = nullptr;
    // The order of the tests matters: info is still NULL when the source is refused or the record
    // cannot be created, and pmedia_wm_info_free accepts that.
    if (!md->set_source(md, source) || (info = pmedia_wm_info_create()) == nullptr ||
        !pmedia_wm_info_parse_source(info, source)) {
        pmedia_wm_info_free(info);
        md->free(md);
        return false;
    }
    pu_bool video = false;
    // The return value repeats the answer in video and is no error code, so it is not looked at.
    pmedia_wm_info_has_video(info, &video);
    const char *upnp_class = pav_didl_class_name_object_item_audio_item_music_track();
    const char *mime = "audio/x-ms-wma";
    if (video) {
        uint32_t fourcc = 0;
        pmedia_wm_info_get_video_fourcc(info, &fourcc);
        upnp_class = pav_didl_class_name_object_item_video_item();
        mime = fourcc == kDvrFourcc ? "video/x-ms-dvr" : "video/x-ms-wmv";
    }
    if (!md->set_class(md, upnp_class) || !md->set_mime_type(md, mime)) {
        pmedia_wm_info_free(info);
        md->free(md);
        return false;
    }
    pmedia_wm_metadata_set_info(md, info);
    *out = md;
    return true;
}

// Names are compared exactly and an unknown one gives NULL. Both functions come back as one
// generic pointer type, so the caller must cast the result to the signature that belongs to the
// name before calling it.
pmedia_extractor_function extractor_query(const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, pmedia_extractor_interface_name_get_is_mime_type_supported()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(pmedia_wm_is_mime_type_supported);
    if (strcmp(name, pmedia_extractor_interface_name_get_extract()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(pmedia_wm_find_picture_in_file);
    return nullptr;
}

// ---- the audio-codec entry

void codec_free(pmedia_audio_codec_factory *factory) {
    pu_alloc_free(factory);
}

pu_bool codec_is_extension_supported(pmedia_audio_codec_factory *, const char *extension) {
    return extension && pu_str_case_diff(extension, "wma") == 0;
}

pu_bool codec_is_mime_type_supported(pmedia_audio_codec_factory *, const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") &&
           pu_mime_type_sub_equal(mime, "x-ms-wma");
}

// Compares whole names in any case: "wmapro" matches, "WMAPRO2" does not.
pu_bool codec_is_profile_supported(pmedia_audio_codec_factory *, const char *profile) {
    return profile &&
           (pu_str_case_diff(profile, "WMABASE") == 0 ||
            pu_str_case_diff(profile, "WMAFULL") == 0 || pu_str_case_diff(profile, "WMAPRO") == 0);
}

pu_bool codec_is_mime_type_supported_in_mode(pmedia_audio_codec_factory *factory, const char *mime,
                                             int32_t mode) {
    return mode == kWmTranscodeMode && codec_is_mime_type_supported(factory, mime);
}

// Callers must be ready for NULL here, although the same entry answers yes to the WMA type
// questions.
pmedia_audio_decoder *codec_create_decoder(pmedia_audio_codec_factory *) {
    return nullptr;
}

}  // namespace

const char *pmedia_wm_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_wm_metadata_create(void) {
    // info_free lets the metadata release the record with everything the record owns.
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, info_free);
    return m ? &m->base : nullptr;
}

void pmedia_wm_metadata_free(pmedia_metadata *metadata) {
    if (metadata) metadata->free(metadata);
}

pu_bool pmedia_wm_metadata_get_info(pmedia_metadata *metadata, pmedia_wm_info **info) {
    *info = static_cast<pmedia_wm_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

void pmedia_wm_metadata_set_info(pmedia_metadata *metadata, pmedia_wm_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

pu_bool pmedia_wm_is_mime_type_supported(const char *mime) {
    if (!mime) return false;
    // An audio type is decided here and never reaches the video subtypes, so audio/x-ms-wmv is
    // refused.
    if (pu_mime_type_major_equal(mime, "audio")) return pu_mime_type_sub_equal(mime, "x-ms-wma");
    return pu_mime_type_major_equal(mime, "video") &&
           (pu_mime_type_sub_equal(mime, "x-ms-wmv") || pu_mime_type_sub_equal(mime, "x-ms-asf") ||
            pu_mime_type_sub_equal(mime, "x-ms-dvr"));
}

pu_bool pmedia_wm_is_extension_supported(const char *extension) {
    if (!extension) return false;
    for (const char *known : {"wma", "wmv", "asf", "dvr-ms"})
        if (pu_str_case_diff(extension, known) == 0) return true;
    return false;
}

pmedia_parser_factory *pmedia_wm_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_wm_is_mime_type_supported,
                                                  pmedia_wm_is_extension_supported,
                                                  pmedia_wm_parser_create);
}

pmedia_parser *pmedia_wm_parser_create(void) {
    return pmedia_container_parser_create(wm_parse);
}

pmedia_extractor_query pmedia_wm_extractor_get_query_interface(void) {
    return extractor_query;
}

pmedia_audio_codec_factory *pmedia_wm_audio_codec_factory_create(void) {
    // Comes from pu_alloc because codec_free gives it back there. The initialiser below is
    // positional, so its functions must stay in the order of the members of
    // pmedia_audio_codec_factory.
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
