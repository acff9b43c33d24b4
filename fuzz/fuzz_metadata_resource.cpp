// Fuzzes what the metadata module reads of outside text: the object id and resource suffix of
// a requested resource URL, protocolInfo values (from side files and uploads) through
// normalisation, overrides and the internal form, and property-filter texts applied to a
// stored item. The first byte chooses the reader; the rest is the text. Properties: a URL
// written from an id and a suffix reads back to them; a normalised or rebuilt protocolInfo
// has four fields whose fourth parses as DLNA parameters; the internal form names the
// loopback address; a filter never removes the fixed properties of an item, and a res that
// stays keeps its protocolInfo.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_property_filter.h"
#include "metadata/pmetadata_protocol_info.h"
#include "metadata/pmetadata_resource_url.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Four fields with DLNA parameters in the fourth.
bool well_formed_protocol_info(const char *text) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    bool ok = pav_protocol_info_parse(&info, text);
    if (ok) {
        pav_dlna_params params;
        pav_dlna_params_init(&params);
        ok = pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
        pav_dlna_params_free(&params);
    }
    pav_protocol_info_free(&info);
    return ok;
}

void urls(const std::string &text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    pmetadata_get_object_id_from_resource_url(text.c_str(), &out);
    pmetadata_get_resource_suffix_from_url(text.c_str(), &out);
    // The text split into an id and a suffix that a URL can carry, written and read back.
    const size_t cut = text.size() / 2;
    std::string id = text.substr(0, cut), suffix = text.substr(cut);
    for (std::string *s : {&id, &suffix}) {
        for (char &c : *s)
            if (c == '/' || c == '_' || c == '.' || c == '?' || c == '\0') c = 'x';
    }
    pmetadata_resource_url_base base;
    check(pmetadata_resource_url_base_init(&base));
    check(pmetadata_resource_url_base_set_scheme(&base, "http") &&
          pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]") &&
          pmetadata_resource_url_base_set_path(&base, "/media/"));
    if (!id.empty()) {
        pu_uchar_array url, back;
        pu_uchar_array_init(&url);
        pu_uchar_array_init(&back);
        check(pmetadata_make_resource_url(&base, id.c_str(),
                                          suffix.empty() ? nullptr : suffix.c_str(), "mp4", &url));
        const char *u = pu_uchar_array_str(&url);
        check(pmetadata_get_object_id_from_resource_url(u, &back) &&
              id == pu_uchar_array_str(&back));
        check(pmetadata_get_resource_suffix_from_url(u, &back) &&
              suffix == pu_uchar_array_str(&back));
        pu_array_free(&url);
        pu_array_free(&back);
    }
    pmetadata_resource_url_base_free(&base);
    pu_array_free(&out);
}

void protocol_info(const std::string &text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (pmetadata_protocol_info_normalize(text.c_str(), "http-get", "01", "0",
                                          "01700000000000000000000000000000", &out))
        check(well_formed_protocol_info(pu_uchar_array_str(&out)));
    if (pmetadata_protocol_info_make(text.c_str(), nullptr, "JPEG_SM", nullptr, "1", nullptr, &out))
        check(well_formed_protocol_info(pu_uchar_array_str(&out)));
    if (pmetadata_protocol_info_make_internal(text.c_str(), &out))
        check(strncmp(pu_uchar_array_str(&out), "internal:127.0.0.1:", 19) == 0);
    pu_array_free(&out);
}

void filter(const std::string &text) {
    static const char kItem[] =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\"><dc:title>T</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class><dc:date>2020-01-01</dc:date>"
        "<upnp:genre>G</upnp:genre><res protocolInfo=\"http-get:*:video/mp4:*\" size=\"9\" "
        "duration=\"0:00:01\">u</res></item></DIDL-Lite>";
    xmlDoc *doc = pav_xml_parse_memory(kItem, sizeof kItem - 1);
    check(doc != nullptr);
    pmetadata_property_filter *f = pmetadata_property_filter_create();
    check(f != nullptr);
    f->set_filter(f, text.c_str());
    check(f->apply(f, doc));
    const std::string kept = [&] {
        xmlChar *dump = nullptr;
        int length = 0;
        xmlDocDumpMemory(doc, &dump, &length);
        std::string s(reinterpret_cast<const char *>(dump), static_cast<size_t>(length));
        xmlFree(dump);
        return s;
    }();
    for (const char *fixed : {"id=\"FS-7\"", "<dc:title>T</dc:title>", "object.item.videoItem"})
        check(kept.find(fixed) != std::string::npos);
    // A res that stays keeps its protocolInfo.
    check(kept.find("<res") == std::string::npos ||
          kept.find("protocolInfo=\"http-get:*:video/mp4:*\"") != std::string::npos);
    f->destroy(f);
    xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    switch (data[0] % 3) {
        case 0:
            urls(text);
            break;
        case 1:
            protocol_info(text);
            break;
        default:
            filter(text);
            break;
    }
    return 0;
}
