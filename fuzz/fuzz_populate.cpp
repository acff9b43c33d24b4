// Fuzzes the populator chain as the server fills it from its creator table: byte 0 picks one of
// the MIME types that the format populators take, the rest is the file (a memfd read through
// its /proc path), parsed by the server's parser registry and then populated as a new object.
// Checked invariants: the finished item reads back through the DIDL-Lite parser as one item,
// every res protocolInfo parses, and a DLNA.ORG_PN that a populator chose is in the chain's
// protocolInfo list for the res's MIME type (transport-stream profile names come from the
// parser, which may name profiles outside the lists, so they are not checked).
#include <libxml/tree.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "fuzz/fuzz_media_audio.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_info.h"
#include "metadata/pmetadata_didl.h"
#include "server/app/dms_populators.h"
#include "server/app/dms_registries.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"
#include "util/pu_xml_dom.h"

namespace {

const char *const kMimeTypes[] = {
    "audio/L16;rate=44100;channels=2",
    "audio/L16;rate=48000;channels=1",
    "image/jpeg",
    "image/x-mpo",
    "image/x-jps",
    "video/mpeg",
    "video/mpv",
    "video/vnd.dlna.mpeg-tts",
    "audio/mpeg",
    "audio/aiff",
    "video/x-matroska",
    "video/webm",
    "audio/webm",
    "video/x-flv",
    "image/png",
    "audio/x-ms-wma",
    "video/x-ms-wmv",
    "video/x-ms-asf",
    "video/x-ms-dvr",
    "audio/wav",
    "video/avi",
    "image/gif",
    "video/mp4",
    "audio/mp4",
    "video/3gpp",
    "audio/3gpp",
    "video/x-f4v",
    "image/bmp",
    "image/tiff",
    "audio/ogg",
    "audio/x-flac",
    "audio/vnd.dlna.adts",
    "audio/vnd.dolby.dd-raw",
};
constexpr size_t kMimeCount = sizeof kMimeTypes / sizeof kMimeTypes[0];

// The server's registries and populator chain, made once, with the image decoders the server
// gives its picture populators (they list the reduced JPEG profiles the chain publishes).
struct chain {
    dms_parser_factories parsers{};
    dms_populators populators{};
    dms_image_decoders decoders{};
    bool ok = false;
    chain() {
        pu_log_set_level(PU_LOG_LEVEL_NONE);
        if (!dms_parser_factories_init(&parsers)) return;
        if (!dms_populators_init(&populators)) return;
        if (!dms_image_decoders_init(&decoders)) return;
        dms_populators_config config = {};
        config.image_decoders = decoders.list;
        config.base_path = "/media/";
        ok = dms_populators_setup(&populators, &config) &&
             dms_populators_set_restricted(&populators, 0);
    }
};

chain &the_chain() {
    static chain c;
    return c;
}

std::string pn_of(const char *additional) {
    const char *at = strstr(additional, "DLNA.ORG_PN=");
    if (at == nullptr) return "";
    at += strlen("DLNA.ORG_PN=");
    return std::string(at, strcspn(at, ";"));
}

bool is_transport_stream(pmedia_metadata *metadata) {
    if (metadata->type_id == nullptr ||
        strcmp(metadata->type_id, pmedia_mpeg_metadata_get_type_id()) != 0) {
        return false;
    }
    pmedia_mpeg_info *info = nullptr;
    return pmedia_mpeg_metadata_get_info(metadata, &info) && info != nullptr &&
           info->ts_info != nullptr;
}

// Whether the chain lists a protocolInfo of the MIME type with the profile.
bool listed(pmetadata_populator_manager *manager, const char *mime, const std::string &pn) {
    pu_str_array list;
    pu_str_array_init(&list);
    bool found = false;
    if (pmetadata_populator_manager_get_protocol_info_list(manager, mime, &list)) {
        for (uint32_t i = 0; !found && i < pu_array_count(&list.list); ++i) {
            pav_protocol_info info;
            pav_protocol_info_init(&info);
            if (pav_protocol_info_parse(&info, pu_str_array_get_pos(&list, i))) {
                found = strcmp(pav_protocol_info_get_content_format(&info), mime) == 0 &&
                        pn_of(pav_protocol_info_get_additional_info(&info)) == pn;
            }
            pav_protocol_info_free(&info);
        }
    }
    pu_str_array_free(&list);
    return found;
}

void check_item(const pav_didl_object *item, pmetadata_populator_manager *manager,
                bool transport_stream) {
    if (item->name == nullptr || strcmp(item->name, "item") != 0) abort();
    for (uint32_t i = 0; item->properties && i < item->properties->count; ++i) {
        const pav_didl_object_property &p = item->properties->properties[i];
        if (strcmp(p.name, "res") != 0) continue;
        const char *text = nullptr;
        for (uint32_t k = 0; p.attributes && k < p.attributes->count; ++k) {
            if (strcmp(p.attributes->attributes[k].name, "protocolInfo") == 0)
                text = p.attributes->attributes[k].value;
        }
        if (text == nullptr) abort();
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        if (!pav_protocol_info_parse(&info, text)) abort();
        // The MIME type's own parameters (LPCM's rate and channels) are part of the list
        // entries' MIME type too.
        const std::string mime = pav_protocol_info_get_content_format(&info);
        const std::string pn = pn_of(pav_protocol_info_get_additional_info(&info));
        pav_protocol_info_free(&info);
        if (!pn.empty() && !transport_stream && !listed(manager, mime.c_str(), pn)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chain &c = the_chain();
    if (!c.ok) abort();
    if (size < 1) return 0;
    const char *mime = kMimeTypes[data[0] % kMimeCount];
    fuzz_audio::memory_file file("populate", data + 1, size - 1);
    if (!file.open) return 0;
    pmedia_metadata *metadata = nullptr;
    if (!pmedia_parse_file(c.parsers.list, file.path, mime, &metadata)) return 0;
    xmlDoc *doc = pmetadata_didl_create_item("FS-1", "FS-0", nullptr, metadata->mime_type);
    if (doc == nullptr) abort();
    pmetadata_populator_manager_populate_new(&c.populators.manager, metadata, doc);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    if (pu_xml_dom_doc_dump(doc, &text, false) == nullptr) abort();
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    if (!pav_didl_parser_packed_parse(static_cast<const char *>(text.data), text.used, &objects) ||
        pu_array_count(&objects) != 1) {
        abort();
    }
    check_item(static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)),
               &c.populators.manager, is_transport_stream(metadata));
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&text);
    xmlFreeDoc(doc);
    metadata->free(metadata);
    return 0;
}
