// Fuzzes the DIDL side-file populator: the input is the side file of a fixed item, then of a
// fixed container. Whatever it holds, the object's id, parentID, restricted, upnp:class, every
// res, upnp:albumArtURI and desc, every pemra: attribute and every property that carries one
// stay byte-identical, and the merged document reads back through the DIDL-Lite parser as one
// object.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl_populator.h"
#include "util/pu_xml_dom.h"

namespace {

// Uses abort instead of assert, so the condition is evaluated in every build. Callers rely on
// that, because many pass calls with side effects, such as mkdtemp or fwrite, as the argument.
void check(bool condition) {
    if (!condition) abort();
}

// The root element stays open here. Each object text below ends with the closing DIDL-Lite tag, so
// only head plus object is a parsable document.
const char kHead[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";

// The upnp:icon is protected only through its pemra: attributes, so it exercises the carries_pemra
// branch. Title, genre and date carry none and may be changed by a side file.
const char kItem[] =
    "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\" pemra:file=\"/m/clip.mpg\" "
    "pemra:timestamp=\"1700000000\" pemra:persistAcrossCrawls=\"1\">"
    "<dc:title>Clip</dc:title><upnp:class>object.item.videoItem</upnp:class>"
    "<upnp:genre>Action</upnp:genre><dc:date>2020-01-01</dc:date>"
    "<res protocolInfo=\"http-get:*:video/mpeg:*\" size=\"10\" pemra:transporter=\"file\" "
    "pemra:file=\"/m/clip.mpg\">http://h/FS-7_C0.mpg</res>"
    "<res protocolInfo=\"http-get:*:image/jpeg:*\" pemra:populator=\"thm\" "
    "pemra:file=\"/m/clip.thm\">http://h/FS-7_T0.jpg</res>"
    "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" pemra:file=\"/m/Folder.jpg\">"
    "http://h/FS-7_A1.jpg</upnp:albumArtURI>"
    "<upnp:icon pemra:transporter=\"file\" pemra:file=\"/m/icon.png\">http://h/i.png</upnp:icon>"
    "<desc id=\"d\" nameSpace=\"urn:x\">&lt;x&gt;1&lt;/x&gt;</desc></item></DIDL-Lite>";

const char kContainer[] =
    "<container id=\"FS-5\" parentID=\"FS-1\" restricted=\"0\" searchable=\"1\" "
    "dlna:dlnaManaged=\"00000004\" pemra:file=\"/m/Music/\" pemra:persistence=\"1\">"
    "<dc:title>Music</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
    "<upnp:storageUsed>10</upnp:storageUsed>"
    "<upnp:createClass includeDerived=\"1\">object.item</upnp:createClass>"
    "<upnp:albumArtURI pemra:file=\"/m/Music/Folder.jpg\">http://h/FS-5_A1.jpg</upnp:albumArtURI>"
    "</container></DIDL-Lite>";

// Compares the namespace URI, not the prefix, so an attribute counts even if it is bound through
// another prefix. Attributes without a namespace have a null ns and yield false.
bool is_pemra(const xmlAttr *a) {
    const char *uri = pav_didl_get_namespace_uri("pemra");
    return a->ns != nullptr && a->ns->href != nullptr && uri != nullptr &&
           strcmp(reinterpret_cast<const char *>(a->ns->href), uri) == 0;
}

// Looks at the element's own attributes only, not at those of its descendants.
bool carries_pemra(const xmlNode *e) {
    for (const xmlAttr *a = e->properties; a != nullptr; a = a->next) {
        if (is_pemra(a)) return true;
    }
    return false;
}

// Level 0 and format 0 keep libxml2 from adding indentation, so two dumps differ only if the node
// itself differs. The text is copied before the buffer that owns it is freed.
std::string dump_node(xmlNode *node) {
    xmlBuffer *b = xmlBufferCreate();
    check(b != nullptr);
    xmlNodeDump(b, node->doc, node, 0, 0);
    std::string out(reinterpret_cast<const char *>(xmlBufferContent(b)), xmlBufferLength(b));
    xmlBufferFree(b);
    return out;
}

xmlNode *object_of(xmlDoc *doc) {
    xmlNode *root = xmlDocGetRootElement(doc);
    check(root != nullptr);
    xmlNode *o = pav_xml_find_element(root->children, "item");
    return o != nullptr ? o : pav_xml_find_element(root->children, "container");
}

// What no side file may change, in document order.
std::string protected_view(xmlDoc *doc) {
    xmlNode *object = object_of(doc);
    check(object != nullptr);
    std::string view;
    // For the fixed item the view starts with the lines id=FS-7, parentID=FS-1, restricted=1 and
    // file=/m/clip.mpg. The names are local names without a prefix, and a protected attribute that
    // is added, lost or moved changes the string too.
    for (const xmlAttr *a = object->properties; a != nullptr; a = a->next) {
        const char *name = reinterpret_cast<const char *>(a->name);
        if (strcmp(name, "timestamp2") == 0 && is_pemra(a)) continue;  // the populator's mark
        if (is_pemra(a) || strcmp(name, "id") == 0 || strcmp(name, "parentID") == 0 ||
            strcmp(name, "restricted") == 0) {
            // The content is a fresh allocation, which has to be released with xmlFree.
            xmlChar *value = xmlNodeGetContent(reinterpret_cast<const xmlNode *>(a));
            view += std::string(name) + "=" + reinterpret_cast<const char *>(value) + "\n";
            xmlFree(value);
        }
    }
    // Elements are appended in document order, so swapping the two res elements would show as a
    // difference, while new unprotected elements between them would not.
    for (xmlNode *e = object->children; e != nullptr; e = e->next) {
        if (e->type != XML_ELEMENT_NODE) continue;
        if (pav_xml_element_name_equal(e, "res") || pav_xml_element_name_equal(e, "desc") ||
            pav_xml_element_name_equal(e, "upnp:albumArtURI") ||
            pav_xml_element_name_equal(e, "upnp:class") || carries_pemra(e)) {
            view += dump_node(e) + "\n";
        }
    }
    return view;
}

struct fixture {
    std::string dir, media, side_file;
    pmedia_metadata *metadata = nullptr;
    pmetadata_populator *populator = nullptr;
};

// Global because an atexit handler takes no argument and has to reach the paths.
fixture *g_fixture = nullptr;

// The files go first, since rmdir removes only an empty directory.
void remove_files() {
    unlink(g_fixture->side_file.c_str());
    unlink(g_fixture->media.c_str());
    rmdir(g_fixture->dir.c_str());
}

fixture *setup() {
    auto *f = new fixture();
    g_fixture = f;
    // A writable array, as mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/fuzz_didl_side_file.XXXXXX";
    check(mkdtemp(dir) != nullptr);
    f->dir = dir;
    f->media = f->dir + "/clip.mpg";
    f->side_file = f->media + ".didl";
    FILE *media = fopen(f->media.c_str(), "wb");
    check(media != nullptr);
    fclose(media);
    f->metadata = pmedia_metadata_create();
    pmedia_source *source = pmedia_file_source_create();
    check(f->metadata != nullptr && source != nullptr &&
          pmedia_file_source_set_path(source, f->media.c_str()) &&
          f->metadata->set_source(f->metadata, source));
    source->free(source);
    f->populator = pmetadata_didl_populator_create();
    check(f->populator != nullptr);
    atexit(remove_files);
    return f;
}

void run(fixture *f, const char *object_text, const uint8_t *data, size_t size) {
    // Mode "wb" truncates, so nothing of a longer previous input remains.
    FILE *side = fopen(f->side_file.c_str(), "wb");
    check(side != nullptr);
    // An empty input skips fwrite and leaves an empty side file, which is tested as well.
    check(size == 0 || fwrite(data, 1, size, side) == size);
    // Closing flushes the bytes to disk before the populator runs.
    fclose(side);
    const std::string text = std::string(kHead) + object_text;
    xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
    check(doc != nullptr);
    // The snapshot is a separate string, so changes made to doc afterwards cannot reach it.
    const std::string before = protected_view(doc);
    // The result is ignored on purpose: the checks below must hold whether or not the side file
    // was accepted.
    f->populator->populate(f->populator, f->metadata, doc);
    check(protected_view(doc) == before);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    check(pav_didl_parser_packed_parse_xml_doc(doc, &objects));
    // Exactly one object means that the side file neither removed the object nor added a sibling.
    check(pu_array_count(&objects) == 1);
    pav_didl_object_array_free_object(&objects);
    xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built on the first input and reused for all later ones; only the side file and the parsed
    // document are new in each run.
    static fixture *f = setup();
    // One byte above the constant still runs, so sizes on both sides of it are tried.
    if (size > PMETADATA_DIDL_SIDE_FILE_MAX + 1) return 0;
    run(f, kItem, data, size);
    run(f, kContainer, data, size);
    return 0;
}
