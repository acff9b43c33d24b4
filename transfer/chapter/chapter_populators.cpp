// The chapter publishing populators (see transfer/chapter/chapter_populators.h).
#include "transfer/chapter/chapter_populators.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "platform/drm/pdrm_media.h"
#include "transfer/cds/tshr_cds_object.h"
#include "util/pu_log.h"

namespace {

// Puts chapter URLs into the metadata of protected recordings, in the form each of three recorder
// brands expects. A create call registers the brand's XML names, builds the populator and installs
// the callbacks; check_enabled later switches it on if the configured format list names the brand.
// For a source that is_target accepts, populate finds the item, lets mark write the brand's URL
// and then runs the shared finishing step. The URL encoder and decoder at the end are a pair: the
// chapter list services use the decoder to get back the object id.
constexpr int32_t kValueType = 7;

enum class kind { sony, panasonic, sharp };

// head has to stay the first member: the callbacks get a pointer to it, and self casts that
// pointer back to the whole struct.
struct chapter_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;
    kind which;
    uint8_t enabled;
};

// word is what check_enabled looks for in the format list; tag serves for logging and also as the
// name passed when the populator is created.
struct settings {
    const char *tag;
    const char *id;
    const char *word;
};

const settings &settings_of(kind k) {
    static const settings kSony = {"chapter_sony_transporter_populator",
                                   "6327d433-2921-495b-8e41-01e1a15eac47", "sony"};
    static const settings kPanasonic = {"chapter_panasonic_populator",
                                        "5a7d503e-07b1-4d69-8915-7c11233a09b0", "panasonic"};
    static const settings kSharp = {"chapter_sharp_populator",
                                    "f272ee98-7072-4e95-b89c-b913c1f7a1be", "sharp"};
    return k == kind::sony ? kSony : k == kind::panasonic ? kPanasonic : kSharp;
}

chapter_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<chapter_populator *>(p);
}

bool is_protected_mime(const char *mime) {
    return mime != nullptr && media_dtcp_is_mime_type_supported(mime) != 0;
}

// Accepts only file sources with a DTCP-protected MIME type, and nothing while the populator is
// disabled. The null test on source has to stand before the read of its type_id.
pu_bool is_target(pmetadata_populator *populator, pmedia_source *source, const char *mime_type,
                  xmlDoc *) {
    return self(populator)->enabled && is_protected_mime(mime_type) && source != nullptr &&
           source->type_id == pmedia_file_source_get_type_id();
}

// Asks for an update only when existing is 0. The source and document are ignored, so a change in
// them alone does not cause a rewrite.
int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *,
                     int32_t existing) {
    return existing == 0 ? pmetadata_check_update_update : pmetadata_check_update_none;
}

std::string host_base(const pmetadata_resource_url_base *base) {
    return std::string(base->scheme) + "://" + (base->host_port != nullptr ? base->host_port : "");
}

// Counts direct child elements only; whitespace text and comments between them do not change the
// number.
uint32_t child_elements(const xmlNode *item) {
    uint32_t n = 0;
    for (const xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) ++n;
    }
    return n;
}

// Judges a res by the content format in its protocolInfo, such as "video/mpeg" in
// "http-get:*:video/mpeg:*". A missing or unparsable attribute counts as not protected.
bool protected_res(xmlNode *res) {
    pu_uchar_buffer buffer;
    const char *info = pav_xml_get_attribute_value2(res, "protocolInfo", buffer.get());
    pav_protocol_info parsed;
    if (info == nullptr || !pav_protocol_info_init(&parsed)) return false;
    // Evaluated in full before the free below, because the content format is read from the parsed
    // structure. That free is also due when parsing failed, since init had succeeded.
    const bool ok = pav_protocol_info_parse(&parsed, info) &&
                    is_protected_mime(pav_protocol_info_get_content_format(&parsed));
    pav_protocol_info_free(&parsed);
    return ok;
}

// Writes the URL in the brand's own place. On failure, changes already made to the item stay in
// the document, and populate reports the failure.
bool mark(chapter_populator *p, xmlNode *item, const std::string &id) {
    const pmetadata_resource_url_base *base = p->head.resource_url_base;
    switch (p->which) {
        case kind::sony: {
            pu_uchar_buffer url;
            // Counted before av:chapterInfo is added, so an item with three child elements gets
            // "V3". Counting after the insertion would give a different URL.
            const std::string suffix = "V" + std::to_string(child_elements(item));
            if (!pmetadata_make_resource_url(base, id.c_str(), suffix.c_str(), "ifo", url.get())) {
                return false;
            }
            xmlNode *info = pav_xml_set_element(item, "av:chapterInfo", url.str(), true);
            return info != nullptr &&
                   pav_xml_set_attribute(info, "pemra:transporter", "chapter_sony");
        }
        case kind::panasonic: {
            const std::string url =
                host_base(base) + "/dms/cps/" + chapter_url_encode_id(id.c_str());
            // Each protected res gets the same URL and the others are left alone. An item with no
            // protected res still counts as success.
            for (xmlNode *n = item->children; n != nullptr; n = n->next) {
                if (n->type != XML_ELEMENT_NODE || !pav_xml_element_name_equal(n, "res")) continue;
                if (protected_res(n) && !pav_xml_set_attribute(n, "pxn:ChapterList", url.c_str())) {
                    return false;
                }
            }
            return true;
        }
        case kind::sharp: {
            // The ".xml" is added after encoding, so its dot is the first one in the segment and
            // the sharp service can cut there.
            const std::string url =
                host_base(base) + "/dms/css/" + chapter_url_encode_id(id.c_str()) + ".xml";
            return pav_xml_set_element(item, "shp:chapterList", url.c_str(), true) != nullptr;
        }
    }
    return false;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    chapter_populator *p = self(populator);
    const char *tag = settings_of(p->which).tag;
    pu_log_d(tag, "+++ impl_populate");
    xmlNode *item = pmetadata_find_item(doc);
    pu_uchar_buffer id;
    const char *object_id =
        item != nullptr ? pav_xml_get_attribute_value2(item, "id", id.get()) : nullptr;
    const pmetadata_resource_url_base *base = p->head.resource_url_base;
    // The order of these tests matters: mark builds strings from the id and the scheme, which must
    // not be null, and the finishing step runs only on an item that was marked.
    if (object_id == nullptr || base == nullptr || base->scheme == nullptr ||
        !mark(p, item, object_id) ||
        !pmetadata_hooked_finish<chapter_populator>(populator, metadata, doc)) {
        pu_log_e(tag, "!!! impl_populate");
        return false;
    }
    pu_log_d(tag, "--- impl_populate");
    return true;
}

// Registers the namespace before the name that uses its prefix. For panasonic the name is an
// attribute, since its URL sits on the res; the other two use an element of their own.
bool register_names(kind k) {
    switch (k) {
        case kind::sony:
            return pav_didl_register_namespace("av", "urn:schemas-sony-com:av") &&
                   pav_didl_register_element_name("av:chapterInfo", kValueType);
        case kind::panasonic:
            return pav_didl_register_namespace("pxn", "urn:schemas-panasonic-com:pxn") &&
                   pav_didl_register_attribute_name("pxn:ChapterList", kValueType);
        case kind::sharp:
            return pav_didl_register_namespace("shp", "urn:schemas-sharp-co-jp:shp") &&
                   pav_didl_register_element_name("shp:chapterList", kValueType);
    }
    return false;
}

pmetadata_populator *create(kind k) {
    const settings &s = settings_of(k);
    // Done before anything is allocated, so a failure here leaves nothing to free.
    if (!register_names(k)) {
        pu_log_ev(s.tag, "the names of %s cannot be registered", s.tag);
        return nullptr;
    }
    chapter_populator *p = pmetadata_hooked_create<chapter_populator>(s.id, s.tag, s.tag);
    if (p == nullptr) return nullptr;
    p->which = k;
    pmetadata_populator_set_internal_resource_enabled(&p->head, true);
    pmetadata_populator_set_external_resource_enabled(&p->head, false);
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    return &p->head;
}

// Returns false only for a null populator or a list that cannot be split. A brand that is not
// listed is a normal result: true, with enabled left as it was. This code never clears enabled, so
// a later call without the word does not switch the populator off.
pu_bool check_enabled(pmetadata_populator *populator, const pu_param *params) {
    if (populator == nullptr) return false;
    chapter_populator *p = self(populator);
    const settings &s = settings_of(p->which);
    pu_bool listed = false;
    if (!tshr_cds_format_listed(params, s.word, &listed)) {
        pu_log_ev(s.tag, "%s cannot be split", TSHR_CDS_EXPORTABLE_FORMAT);
        return false;
    }
    if (listed) {
        p->enabled = 1;
        pu_log_i(s.tag, "ENABLED");
    }
    return true;
}

// The -1 lets the decoder tell a character that is no hex digit from the digit 0.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

pmetadata_populator *chapter_sony_transporter_populator_create(void) {
    return create(kind::sony);
}
pmetadata_populator *chapter_panasonic_populator_create(void) {
    return create(kind::panasonic);
}
pmetadata_populator *chapter_sharp_populator_create(void) {
    return create(kind::sharp);
}
const char *chapter_sony_transporter_populator_get_id(void) {
    return settings_of(kind::sony).id;
}
const char *chapter_panasonic_populator_get_id(void) {
    return settings_of(kind::panasonic).id;
}
const char *chapter_sharp_populator_get_id(void) {
    return settings_of(kind::sharp).id;
}
// The kind is read from the populator itself, so the three check functions do the same work and
// differ only in name.
pu_bool chapter_sony_transporter_populator_check_enabled(pmetadata_populator *populator,
                                                         const pu_param *params) {
    return check_enabled(populator, params);
}
pu_bool chapter_panasonic_populator_check_enabled(pmetadata_populator *populator,
                                                  const pu_param *params) {
    return check_enabled(populator, params);
}
pu_bool chapter_sharp_populator_check_enabled(pmetadata_populator *populator,
                                              const pu_param *params) {
    return check_enabled(populator, params);
}

// Escapes every byte except ASCII letters, digits, '-', '_' and '~'. The dot is escaped too,
// although URLs allow it, because the sharp service cuts the path segment at its first dot; an
// escaped slash keeps the id in one segment. "0/a.b" becomes "0%2Fa%2Eb". A null id gives an empty
// string.
std::string chapter_url_encode_id(const char *id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *c = id; c != nullptr && *c != '\0'; ++c) {
        // Without the unsigned type, a byte above 127 could be negative and the shift below would
        // index outside kHex.
        const unsigned char b = static_cast<unsigned char>(*c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '_' || b == '~') {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Reverses chapter_url_encode_id and also accepts lower-case hex digits; a '+' stays a '+'. After
// false, id may hold the part decoded so far, so callers have to drop it. text and id must be
// different strings, since id is cleared first.
bool chapter_url_decode_id(const std::string &text, std::string *id) {
    id->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *id += text[i];
            continue;
        }
        // Both digits must exist: in "%4" the size is 2 and i + 2 is 2, so it is refused, while
        // "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return false;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        // "%00" is refused because the id is later passed on as a C string, which an embedded NUL
        // would cut short to a different id.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        *id += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}
