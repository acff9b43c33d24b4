// Fuzzes the broadcast-recording component's tag-value edit of a stored recording: the input is
// the current tag value, a NUL byte and the new tag value, applied to a fixed cable recording.
// Whatever they hold, an edit that succeeds gives a document that reads back as one item and
// carries no pemra: attribute that the stored item did not already carry on a same-named
// element.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <tuple>

#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "control/sptv_tag_update.h"
#include "util/pu_xml_dom.h"

namespace {

const char kStored[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
    "<item id=\"FS-12\" parentID=\"FS-3\" restricted=\"0\" pemra:file=\"/srv/rec/show.mpg\">"
    "<dc:title>show</dc:title><upnp:class>object.item.videoItem</upnp:class>"
    "<upnp:genre pemra:persistAcrossCrawls=\"1\">News</upnp:genre>"
    "<arib:objectType>CATV_JC</arib:objectType><upnp:rating>0x05</upnp:rating>"
    "<pemra:upperTransferableTag>catv.jc</pemra:upperTransferableTag>"
    "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC\" "
    "pemra:file=\"/srv/rec/show.mpg\">http://[[IP]]:[[PORT]]/FS-12.mpg</res>"
    "</item></DIDL-Lite>";

void check(bool condition) {
    if (!condition) abort();
}

std::string prefixed(const xmlNs *ns, const xmlChar *name) {
    std::string out = ns != nullptr && ns->prefix != nullptr
                          ? std::string(reinterpret_cast<const char *>(ns->prefix)) + ":"
                          : std::string();
    return out + reinterpret_cast<const char *>(name);
}

// Every (element, pemra: attribute, value) of the item and its children.
using pemra_set = std::set<std::tuple<std::string, std::string, std::string>>;
pemra_set pemra_attributes(xmlDoc *doc) {
    pemra_set out;
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *item = root != nullptr ? root->children : nullptr;
    while (item != nullptr && item->type != XML_ELEMENT_NODE) item = item->next;
    check(item != nullptr);
    auto add = [&](xmlNode *e) {
        for (xmlAttr *a = e->properties; a != nullptr; a = a->next) {
            const std::string name = prefixed(a->ns, a->name);
            if (name.compare(0, 6, "pemra:") != 0) continue;
            xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
            out.emplace(prefixed(e->ns, e->name), name,
                        v != nullptr ? reinterpret_cast<const char *>(v) : "");
            xmlFree(v);
        }
    };
    add(item);
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) add(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Tag values travel in SOAP arguments, which the stack bounds; so does this.
    if (size > 64 * 1024) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string current = input.substr(0, split);
    const std::string next = split == std::string::npos ? "" : input.substr(split + 1);
    if (next.find('\0') != std::string::npos) return 0;
    sptv_tag_values c, n;
    if (!sptv_tag_values_parse(current.c_str(), &c) || !sptv_tag_values_parse(next.c_str(), &n)) {
        return 0;
    }
    static pemra_set before = [] {
        xmlDoc *doc = pu_xml_dom_doc_parse(kStored, sizeof kStored - 1, nullptr);
        pemra_set s = pemra_attributes(doc);
        xmlFreeDoc(doc);
        return s;
    }();
    for (const bool lock : {false, true}) {
        sptv_tag_update u;
        u.parental_lock = lock;
        if (sptv_tag_update_apply(kStored, c, n, &u) != nullptr) continue;
        std::string text;
        check(sptv_tag_update_text(&u, &text));
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        check(pav_didl_parser_packed_parse(text.data(), text.size(), &objects) &&
              pu_array_count(&objects) == 1);
        pav_didl_object_array_free_object(&objects);
        xmlDoc *doc = pu_xml_dom_doc_parse(text.data(), text.size(), nullptr);
        check(doc != nullptr);
        for (const auto &a : pemra_attributes(doc)) check(before.count(a) == 1);
        xmlFreeDoc(doc);
        std::string block;
        check(sptv_tag_update_block(&u, &block));
    }
    return 0;
}
