// Fuzzes the DTCP base populator with container files from outside: the header, the stored
// DIDL-Lite block and the recording's bytes. Whatever the bytes, a populate that succeeds
// leaves a document that parses again with exactly one item, and the item gains no attribute
// of the server's own namespace that the populator did not write itself (a container's block
// never brings in a file path or another server attribute).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "platform/drm/pdrm_media.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "util/pu_alloc.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

char g_path[] = "/tmp/fuzz_dtcp_base_populator_XXXXXX";

void remove_temp() {
    unlink(g_path);
}

std::string temp_path() {
    int fd = mkstemp(g_path);
    check(fd >= 0);
    close(fd);
    atexit(remove_temp);
    return g_path;
}

bool write_all(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

bool is_own(const xmlAttr *a) {
    return a->ns != nullptr && a->ns->href != nullptr &&
           strcmp(reinterpret_cast<const char *>(a->ns->href),
                  pav_urn_harlok_metadata1_pemra_didl_lite()) == 0;
}

bool is_own_prefix(const xmlAttr *a) {
    return a->ns != nullptr && a->ns->prefix != nullptr &&
           strcmp(reinterpret_cast<const char *>(a->ns->prefix), "pemra") == 0;
}

// Element path and attribute local name of every server attribute under node.
void own_attributes(xmlNode *node, const std::string &where, std::set<std::string> *out) {
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string here = where + "/" + reinterpret_cast<const char *>(n->name);
        for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
            if (is_own(a) || is_own_prefix(a)) {
                out->insert(here + "@" + reinterpret_cast<const char *>(a->name));
            }
        }
        own_attributes(n->children, here, out);
    }
}

// What the populator itself writes on the res from the stream's information.
bool written_by_populator(const std::string &name) {
    static const char *const kOwn[] = {"@frameRate", "@scanMethod", "@audioStreamType"};
    for (const char *s : kOwn) {
        if (name.size() >= strlen(s) && name.compare(name.size() - strlen(s), strlen(s), s) == 0) {
            return true;
        }
    }
    return false;
}

void free_info(void *info) {
    pu_alloc_free(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = temp_path();
    static bool quiet = [] {
        setenv("PU_LOG_LEVEL", "0", 1);
        pu_log_reset();
        return true;
    }();
    (void)quiet;
    if (!write_all(path, data, size)) return 0;
    static pmetadata_populator *populator = dtcp_base_populator_create();
    check(populator != nullptr);

    pmedia_format_metadata *m =
        pmedia_format_metadata_create(pdrm_media_metadata_get_type_id(), free_info);
    check(m != nullptr);
    pmedia_format_metadata_set_info(m, pu_alloc_zero(sizeof(pdrm_media_recording_info)));
    pmedia_source *source = pmedia_file_source_create();
    check(source != nullptr && pmedia_file_source_set_path(source, path.c_str()));
    check(m->base.set_source(&m->base, source));
    source->free(source);

    xmlDoc *doc =
        pmetadata_didl_create_item("FS-7", "FS-1", nullptr, pdrm_media_recording_mime_type());
    check(doc != nullptr);
    std::set<std::string> before;
    own_attributes(xmlDocGetRootElement(doc), "", &before);
    if (populator->populate(populator, &m->base, doc)) {
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        check(pu_xml_dom_doc_dump(doc, &text, false) != nullptr);
        xmlDoc *again = pav_xml_parse_memory(static_cast<const char *>(text.data), text.used);
        check(again != nullptr);
        xmlNode *root = xmlDocGetRootElement(again);
        check(root != nullptr);
        int items = 0;
        for (xmlNode *n = root->children; n != nullptr; n = n->next) {
            if (n->type == XML_ELEMENT_NODE) {
                check(pav_xml_element_name_equal(n, "item"));
                ++items;
            }
        }
        check(items == 1);
        std::set<std::string> after;
        own_attributes(root, "", &after);
        for (const std::string &a : after) {
            check(before.count(a) == 1 || written_by_populator(a));
        }
        xmlFreeDoc(again);
        pu_array_free(&text);
    }
    xmlFreeDoc(doc);
    m->base.free(&m->base);
    return 0;
}
