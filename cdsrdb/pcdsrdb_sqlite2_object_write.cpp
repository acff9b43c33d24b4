// Object writes of the current content database back end (see the header).
//
// Design decisions a reader would not guess:
// - An update is skipped only when the new description has the same canonical form as the
//   stored one (every value with its exact bytes; only the order between properties of
//   different names and of attributes is free), never on a checksum under which swapping two
//   values would look unchanged.
// - Every container whose update id a change sets directly (the parent of a destroyed object,
//   the containers of references) is also entered in the pending container updates, so that
//   the commit, which stores the pending ids last, cannot move it back to the older id of an
//   earlier change in the same transaction.
// - An oid handed out from a block reserved before a reset may already belong to an object
//   created since; such an oid, and the rest of its block, is skipped.
// - The stored description is the object element as the XML layer serializes it, without the
//   DIDL-Lite root and without the attributes that live in the tables; the full document is
//   rebuilt from both when it is needed. It is serialized from the object element alone when
//   that gives the same bytes as the whole document (see object_dump).
// - Creates in one write transaction keep the parent they found (its oid, type, enable state
//   and the closure of a child below it) for the next create below the same container; every
//   other write forgets it first, since it may change or remove that container.
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"

#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE2_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE2_FAIL_DB(handle, what)

// Oids tried before giving up when the ones handed out are taken.
constexpr int oid_attempts = 64;

// The root container that reset creates.
constexpr char root_container_didl[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
    "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"1\" childCount=\"0\">"
    "<dc:title>0</dc:title><upnp:class>object.container</upnp:class>"
    "<upnp:searchClass includeDerived=\"1\">object.item</upnp:searchClass>"
    "<upnp:searchClass includeDerived=\"1\">object.container</upnp:searchClass>"
    "</container></DIDL-Lite>";

// A byte buffer freed when it goes out of scope.
struct text_buffer {
    pu_uchar_array a;
    text_buffer() { pu_uchar_array_init(&a); }
    ~text_buffer() { pu_array_free(&a); }
    text_buffer(const text_buffer &) = delete;
    text_buffer &operator=(const text_buffer &) = delete;
    // The text, or "" unless the buffer holds a NUL-terminated one.
    const char *str() const {
        const char *d = static_cast<const char *>(a.data);
        return (d && a.used > 0 && d[a.used - 1] == '\0') ? d : "";
    }
};

// A parsed document freed when it goes out of scope.
struct owned_document {
    xmlDoc *doc = nullptr;
    owned_document() = default;
    explicit owned_document(xmlDoc *d) : doc(d) {}
    ~owned_document() {
        if (doc) xmlFreeDoc(doc);
    }
    owned_document(const owned_document &) = delete;
    owned_document &operator=(const owned_document &) = delete;
};

// An array of packed objects freed when it goes out of scope.
struct object_list {
    pu_array a;
    object_list() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~object_list() { pav_didl_object_array_free_object(&a); }
    object_list(const object_list &) = delete;
    object_list &operator=(const object_list &) = delete;
    const pav_didl_object *first() const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&a, 0));
    }
};

pcdsrdb_sqlite2_connection *conn(pcdsrdb_connection *c) {
    return pcdsrdb_sqlite2_connection_of(c);
}

pu_bool fail_with(pcdsrdb_sqlite2_connection *c, uint32_t code) {
    c->error = code;
    return false;
}

// The result of a slot: a failure is logged at the slot's position and passes the interrupt
// rule.
pu_bool finish(pcdsrdb_sqlite2_connection *c, pu_bool ok, const char *operation, int line) {
    if (!ok) {
        pu_log_wv(PCDSRDB_SQLITE2_TAG, "write operation %s failed (error %u)", operation,
                  static_cast<unsigned>(c->error));
        if (c->handle) pcdsrdb_sqlite2_check_interrupt(c, line);
    }
    return ok;
}
#define FINISH(c, ok) finish(c, ok, __func__, __LINE__)

uint64_t now_msec() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// Whole-text decimal numbers: at least one digit and nothing after them.
bool scan_u32(const char *text, uint32_t *value) {
    size_t n = pu_str_scan_uint32(text, value);
    return n > 0 && text[n] == '\0';
}

bool scan_u64(const char *text, uint64_t *value) {
    size_t n = pu_str_scan_uint64(text, value);
    return n > 0 && text[n] == '\0';
}

xmlNode *find_property(xmlNode *object, const char *name) {
    return object->children ? pav_xml_find_element(object->children, name) : nullptr;
}

// The names that storing a description reads and changes, resolved as the by-name calls of
// av/pav_xml.h resolve them (an unprefixed name is in the DIDL-Lite namespace), with the
// namespaces of the usual prefixes looked up once per description instead of once per name:
// the registry only ever adds prefixes, so a registered prefix keeps its URI.
class didl_names {
public:
    didl_names() {
        for (auto &e : known_) e.uri = pav_didl_get_namespace_uri(e.prefix);
    }

    // False when the prefix is not registered: nothing of that name exists then.
    bool resolve(const char *name, const char **uri, const char **local, bool *prefixed) const {
        const char *colon = strchr(name, ':');
        if (!colon) {
            *uri = pav_urn_upnp_metadata1_didl_lite();
            *local = name;
            *prefixed = false;
            return true;
        }
        const size_t length = static_cast<size_t>(colon - name);
        *uri = nullptr;
        for (const auto &e : known_) {
            if (strlen(e.prefix) == length && memcmp(e.prefix, name, length) == 0) *uri = e.uri;
        }
        if (!*uri) {
            const std::string prefix(name, length);
            *uri = pav_didl_get_namespace_uri(prefix.c_str());
        }
        *local = colon + 1;
        *prefixed = true;
        return *uri != nullptr;
    }

    // The text of the object's first property of that name; NULL when absent or empty.
    const char *property(xmlNode *object, const char *name, text_buffer *buffer) const {
        const char *uri = nullptr, *local = nullptr;
        bool prefixed = false;
        if (!object->children || !resolve(name, &uri, &local, &prefixed)) return nullptr;
        return pu_xml_dom_find_element_text_str(object->children, uri, local, &buffer->a);
    }

    xmlNode *find_property(xmlNode *object, const char *name) const {
        const char *uri = nullptr, *local = nullptr;
        bool prefixed = false;
        if (!object->children || !resolve(name, &uri, &local, &prefixed)) return nullptr;
        return pu_xml_dom_find_element_nth(object->children, uri, local, 0);
    }

    xmlNode *add_property(xmlNode *object, const char *name, const char *text) const {
        const char *uri = nullptr, *local = nullptr;
        bool prefixed = false;
        if (!resolve(name, &uri, &local, &prefixed)) return nullptr;
        return pu_xml_dom_element_add_child(object, uri, local, text);
    }

    // An unprefixed attribute name matches an attribute of that local name in any namespace.
    const char *attribute(xmlNode *element, const char *name, text_buffer *buffer) const {
        const char *uri = nullptr, *local = nullptr;
        bool prefixed = false;
        if (!element || !resolve(name, &uri, &local, &prefixed)) return nullptr;
        xmlAttr *found = nullptr;
        if (prefixed) {
            found = pu_xml_dom_find_attr(element, uri, local);
        } else if (element->type == XML_ELEMENT_NODE) {
            for (xmlAttr *a = element->properties; a && !found; a = a->next) {
                if (a->name && strcmp(reinterpret_cast<const char *>(a->name), local) == 0) {
                    found = a;
                }
            }
        }
        const char *value = found ? pu_xml_dom_attr_get_value_str(found, &buffer->a) : nullptr;
        if (value != nullptr && prefixed && strcmp(local, "file") == 0 &&
            strcmp(uri, pav_urn_harlok_metadata1_pemra_didl_lite()) == 0) {
            // The column holds the path's own bytes, which the document keeps in its XML form.
            const std::string stored = value;
            return pu_path_from_xml_text(stored.c_str(), &buffer->a)
                       ? pu_uchar_array_str(&buffer->a)
                       : nullptr;
        }
        return value;
    }

    void remove_attribute(xmlNode *element, const char *name) const {
        const char *uri = nullptr, *local = nullptr;
        bool prefixed = false;
        if (resolve(name, &uri, &local, &prefixed)) {
            pu_xml_dom_element_remove_attr(element, uri, local);
        }
    }

private:
    struct known {
        const char *prefix;
        const char *uri;
    };
    known known_[4] = {{"dc", nullptr}, {"upnp", nullptr}, {"pemra", nullptr}, {"dlna", nullptr}};
};

// The object element: the first element below the root.
xmlNode *object_element(xmlDoc *document) {
    xmlNode *root = document ? xmlDocGetRootElement(document) : nullptr;
    return root ? xmlFirstElementChild(root) : nullptr;
}

int32_t type_of_element(const xmlNode *object) {
    const char *name = reinterpret_cast<const char *>(object->name);
    if (strcmp(name, "item") == 0) return 1;
    if (strcmp(name, "container") == 0) return 2;
    return 0;
}

int32_t type2_of_class(const char *class_text) {
    if (pav_didl_class_is_derived_from(class_text, "object.item.videoItem")) return 1;
    if (pav_didl_class_is_derived_from(class_text, "object.item.audioItem")) return 2;
    if (pav_didl_class_is_derived_from(class_text, "object.item.imageItem")) return 3;
    return 0;
}

// The three visibility columns from the text of pemra:upperTransferableTag.
void visibility_columns(const char *tag_text, int32_t *sptv_common_catv, int32_t *sptv_common,
                        int32_t *common_catv) {
    *sptv_common_catv = 1;
    *sptv_common = 1;
    *common_catv = 1;
    if (!tag_text) return;
    const bool catv = strstr(tag_text, "catv") != nullptr;
    if (strstr(tag_text, "arib") || strstr(tag_text, "sptv")) {
        *sptv_common_catv = 0;
        *sptv_common = 0;
        *common_catv = catv ? 0 : 1;
    } else if (catv) {
        *sptv_common_catv = 0;
        *sptv_common = 1;
        *common_catv = 0;
    }
}

// Declares the pemra namespace on the root unless the root declares that prefix already.
pu_bool declare_pemra_namespace(xmlNode *root) {
    for (xmlNs *ns = root->nsDef; ns; ns = ns->next) {
        if (ns->prefix && strcmp(reinterpret_cast<const char *>(ns->prefix), "pemra") == 0) {
            return true;
        }
    }
    return xmlNewNs(root,
                    reinterpret_cast<const xmlChar *>(pav_urn_harlok_metadata1_pemra_didl_lite()),
                    reinterpret_cast<const xmlChar *>("pemra")) != nullptr;
}

pu_bool add_when_missing(const didl_names &names, xmlNode *object, const char *name,
                         const char *text) {
    if (names.find_property(object, name)) return true;
    return names.add_property(object, name, text) != nullptr;
}

// The additions made to every description before it is stored.
pu_bool add_properties(const didl_names &names, xmlDoc *document, xmlNode *object, int32_t type) {
    if (!declare_pemra_namespace(xmlDocGetRootElement(document))) return false;
    char digits[16];
    int32_t now = pu_time_sec(nullptr);
    digits[pu_str_fmt_uint32(digits, static_cast<uint32_t>(now))] = '\0';
    if (!add_when_missing(names, object, "pemra:objectCreateTime", digits)) return false;
    if (type == 1) {
        if (!add_when_missing(names, object, "pemra:lastPlayTime", "0") ||
            !add_when_missing(names, object, "pemra:playCount", "0")) {
            return false;
        }
    }
    return true;
}

// Removes the attribute from the element and every element below it.
void remove_attribute_everywhere(const didl_names &names, xmlNode *element, const char *name) {
    for (xmlNode *n = element; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (n->properties) names.remove_attribute(n, name);
        if (n->children) remove_attribute_everywhere(names, n->children, name);
    }
}

bool all_digits(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

enum class property_kind { date, u32, u64 };

// What a bad value of a property becomes: nothing, or the largest value of its width.
bool check_property(const char *text, property_kind kind, const char **clamped) {
    *clamped = nullptr;
    switch (kind) {
        case property_kind::date: {
            int64_t seconds = 0;
            return pav_didl_date_scan64(text, &seconds) != 0;
        }
        case property_kind::u32: {
            uint32_t v = 0;
            if (scan_u32(text, &v)) return true;
            if (all_digits(text)) *clamped = "4294967295";
            return false;
        }
        case property_kind::u64: {
            uint64_t v = 0;
            if (scan_u64(text, &v)) return true;
            if (all_digits(text)) *clamped = "18446744073709551615";
            return false;
        }
    }
    return false;
}

// One bad optional property never costs the whole object: a value that does not convert is
// dropped, a number beyond its width is clamped, each with a warning. Only the first element
// of a name is read, so only that one is checked (a dropped one makes the next the first).
void drop_or_clamp_bad_properties(const didl_names &names, xmlNode *object) {
    static const struct {
        const char *name;
        property_kind kind;
    } checked[] = {
        {"dc:date", property_kind::date},
        {"upnp:originalTrackNumber", property_kind::u32},
        {"pemra:objectCreateTime", property_kind::u32},
        {"pemra:playCount", property_kind::u32},
        {"pemra:info", property_kind::u32},
        {"pemra:lastPlayTime", property_kind::u64},
    };
    for (const auto &p : checked) {
        for (int round = 0; round < 64 && object->children; ++round) {
            text_buffer b;
            const char *text = names.property(object, p.name, &b);
            const char *clamped = nullptr;
            if (!text || check_property(text, p.kind, &clamped)) break;
            xmlNode *node = names.find_property(object, p.name);
            if (!node) break;
            if (clamped) {
                pu_log_wv(PCDSRDB_SQLITE2_TAG, "%s clamped: %s", p.name, text);
                xmlNodeSetContent(node, reinterpret_cast<const xmlChar *>(clamped));
                break;
            }
            pu_log_wv(PCDSRDB_SQLITE2_TAG, "%s dropped: %s", p.name, text);
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
    }
}

// An optional 32-bit property: absent leaves *present false; a value that does not scan
// fails.
bool optional_u32(const didl_names &names, xmlNode *object, const char *name, uint32_t *value,
                  bool *present) {
    text_buffer b;
    const char *text = names.property(object, name, &b);
    *present = text != nullptr;
    return !text || scan_u32(text, value);
}

// Everything stored for one object, read from its description after the additions.
struct object_values {
    text_buffer title, album, creator, tag, date_text, class_text, dlna_managed, file, res_info;
    int32_t restricted = 0;
    int64_t date = 0;
    uint32_t track = 0;
    uint32_t last_play_time = 0, create_time = 0, play_count = 0, info = 0;
    bool has_last_play_time = false, has_create_time = false, has_play_count = false,
         has_info = false;
    uint64_t last_play_time64 = 0;
    int32_t sptv_common_catv = 1, sptv_common = 1, common_catv = 1;
};

// Reads the values; false (code 2 for the caller) when one does not convert.
bool read_values(const didl_names &names, xmlNode *object, object_values *v) {
    text_buffer b;
    pu_bool restricted = false;
    if (pupnp_boolean_scan(names.attribute(object, "restricted", &b), &restricted)) {
        v->restricted = restricted ? 1 : 0;
    }
    names.attribute(object, "dlna:dlnaManaged", &v->dlna_managed);
    names.attribute(object, "pemra:file", &v->file);
    names.property(object, "dc:title", &v->title);
    names.property(object, "upnp:album", &v->album);
    names.property(object, "dc:creator", &v->creator);
    names.property(object, "upnp:class", &v->class_text);
    visibility_columns(names.property(object, "pemra:upperTransferableTag", &v->tag),
                       &v->sptv_common_catv, &v->sptv_common, &v->common_catv);
    const char *date = names.property(object, "dc:date", &v->date_text);
    if (date && pav_didl_date_scan64(date, &v->date) == 0) return false;
    bool has_track = false;
    if (!optional_u32(names, object, "upnp:originalTrackNumber", &v->track, &has_track) ||
        !optional_u32(names, object, "pemra:lastPlayTime", &v->last_play_time,
                      &v->has_last_play_time) ||
        !optional_u32(names, object, "pemra:objectCreateTime", &v->create_time,
                      &v->has_create_time) ||
        !optional_u32(names, object, "pemra:playCount", &v->play_count, &v->has_play_count) ||
        !optional_u32(names, object, "pemra:info", &v->info, &v->has_info)) {
        return false;
    }
    text_buffer last;
    const char *last_text = names.property(object, "pemra:lastPlayTime", &last);
    if (last_text && !scan_u64(last_text, &v->last_play_time64)) return false;
    xmlNode *res = names.find_property(object, "res");
    if (res) names.attribute(res, "protocolInfo", &v->res_info);
    return true;
}

const char *nonempty(const text_buffer &b) {
    return b.a.used > 1 ? b.str() : nullptr;
}

// Appends what libxml2 writes to the array behind the output buffer.
int append_output(void *context, const char *bytes, int length) {
    auto *out = static_cast<pu_uchar_array *>(context);
    if (length < 0 || !pu_array_catn(out, bytes, static_cast<uint32_t>(length))) return -1;
    return length;
}

// The object element alone, serialized as the whole document would serialize it: libxml2
// writes a lone element child of the root on a line of its own, indented by one level, and
// escapes text by the document's encoding. Only a document whose root holds just the object
// element and whose encoding is UTF-8 qualifies; false leaves the rest to the whole dump.
bool object_dump(xmlDoc *document, xmlNode *object, pu_uchar_array *out) {
    xmlNode *root = xmlDocGetRootElement(document);
    if (document->children != root || root->next || root->children != object || object->next ||
        !document->encoding ||
        strcmp(reinterpret_cast<const char *>(document->encoding), "UTF-8") != 0) {
        return false;
    }
    pu_array_truncate(out);
    // A control character in a text would be written as a reference no parser reads back.
    pu_xml_dom_clean_text(object);
    if (!pu_uchar_array_cato(out, '\n') ||
        (xmlIndentTreeOutput && !pu_uchar_array_cats(out, xmlTreeIndentString))) {
        return false;
    }
    xmlOutputBuffer *buffer = xmlOutputBufferCreateIO(append_output, nullptr, out, nullptr);
    if (!buffer) return false;
    xmlNodeDumpOutput(buffer, document, object, 1, 1, "UTF-8");
    return xmlOutputBufferClose(buffer) >= 0 && !out->failed && pu_uchar_array_cato(out, '\n') &&
           pu_uchar_array_cat0(out);
}

// The next oid of the connection's block that no object holds yet. The rest of a block is
// looked up once: when no object holds any of its oids, the oids handed out after this one
// need no look-up of their own until the transaction ends.
pu_bool take_oid(pcdsrdb_sqlite2_connection *c, int64_t *oid) {
    for (int attempt = 0; attempt < oid_attempts; ++attempt) {
        uint64_t value = 0;
        if (!pcdsrdb_sqlite2_next_oid(c, &value)) return false;
        if (value <= c->oids_free_through) {
            *oid = static_cast<int64_t>(value);
            return true;
        }
        const uint64_t last = value + c->oids_left;
        pu_bool used = true;
        if (!pcdsrdb_sqlite2db_oid_range_used(c->handle, &c->statements,
                                              static_cast<int64_t>(value),
                                              static_cast<int64_t>(last), &used)) {
            FAIL_DB(c->handle, "check that a block of oids is unused");
            return false;
        }
        if (!used) {
            c->oids_free_through = last;
            *oid = static_cast<int64_t>(value);
            return true;
        }
        pu_bool exists = true;
        if (!pcdsrdb_sqlite2db_oid_exists(c->handle, &c->statements, static_cast<int64_t>(value),
                                          &exists)) {
            FAIL_DB(c->handle, "check that an oid is unused");
            return false;
        }
        if (!exists) {
            *oid = static_cast<int64_t>(value);
            return true;
        }
        c->oids_left = 0;
    }
    pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot get oid sequence number");
    return false;
}

// The containers holding references to the object or to its subtree lose (add false) or gain
// them as children, take uid directly and are entered in the pending updates as well.
pu_bool adjust_reference_parents(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, int64_t oid,
                                 int32_t type, uint32_t uid, pu_bool add) {
    pu_uint64_array parents;
    pu_uint64_array_init(&parents);
    pu_bool ok = pcdsrdb_sqlite2db_get_reference_parents(c->handle, oid, type, &parents) &&
                 pcdsrdb_sqlite2db_adjust_reference_parents(c->handle, oid, type, uid, add);
    for (uint32_t i = 0; ok && i < pu_array_count(&parents); ++i) {
        ok = pcdsrdb_sqlite2_add_pending_container_update(
            db, static_cast<int64_t>(pu_uint64_array_get(&parents, i)), uid);
    }
    pu_array_free(&parents);
    if (!ok) FAIL_DB(c->handle, "adjust the parents of the references");
    return ok;
}

// Looks the parent of a new object up, unless it is the one the last create found in this
// transaction; no such object fails and forgets it.
pu_bool find_parent(pcdsrdb_sqlite2_connection *c, const char *parent_id) {
    if (c->last_parent_id && strcmp(c->last_parent_id, parent_id) == 0) return true;
    pcdsrdb_sqlite2_forget_last_parent(c);
    if (!pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, parent_id, &c->last_parent_oid,
                                       nullptr, nullptr, &c->last_parent_type, nullptr, nullptr,
                                       &c->last_parent_enable)) {
        return false;
    }
    if (!pcdsrdb_sqlite2db_get_closure(c->handle, &c->statements, c->last_parent_oid,
                                       &c->last_parent_closure) ||
        !pu_str_clone(parent_id, &c->last_parent_id)) {
        pcdsrdb_sqlite2_forget_last_parent(c);
        FAIL_DB(c->handle, "find the parent container");
        return false;
    }
    return true;
}

pu_bool store(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, xmlDoc *document, uint32_t mode) {
    const bool update = mode == PCDSRDB_SQLITE2_STORE_UPDATE;
    xmlNode *root = document ? xmlDocGetRootElement(document) : nullptr;
    if (!root) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    xmlNode *object = xmlFirstElementChild(root);
    if (!object) return fail_with(c, PCDSRDB_ERROR_BAD_METADATA);
    const didl_names names;
    text_buffer id, parent_id, ref_id;
    if (!names.attribute(object, "id", &id) || !names.attribute(object, "parentID", &parent_id)) {
        return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    }
    bool reference = names.attribute(object, "refID", &ref_id) != nullptr;

    int64_t oid = 0, pid = -1, rid = 0;
    int32_t type = 0, type2 = 0;
    pu_bool enable = true;
    if (update) {
        // The stored parent, type and enable state hold: an update that names another parent
        // would leave the closure and the child counts behind.
        if (!pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, id.str(), &oid, &pid, &rid,
                                           &type, &type2, nullptr, &enable)) {
            return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
        }
        // A reference keeps its target's description whatever the text says.
        reference = rid != 0;
    } else {
        if (strcmp(id.str(), "0") != 0) {
            // Below a disabled container the new object is hidden like the rest of the
            // subtree, and shows with it when the subtree is enabled.
            if (!find_parent(c, parent_id.str()) || c->last_parent_type != 2) {
                return fail_with(c, PCDSRDB_ERROR_BAD_METADATA);
            }
            pid = c->last_parent_oid;
            enable = c->last_parent_enable;
        }
        type = type_of_element(object);
        text_buffer class_text;
        if (!names.property(object, "upnp:class", &class_text)) {
            return fail_with(c, PCDSRDB_ERROR_BAD_METADATA);
        }
        type2 = type2_of_class(class_text.str());
    }

    uint32_t uid = 0;
    if (!pcdsrdb_sqlite2_count_change(c, &uid)) {
        FAIL("count the change of an object");
        return false;
    }
    if (!update && !take_oid(c, &oid)) {
        FAIL("take a new oid");
        return false;
    }
    if (!update && reference) {
        // A reference is made by create_reference, which gives it its target; an object
        // created with a refID would be stored without a description.
        pu_log_wv(PCDSRDB_SQLITE2_TAG, "refID dropped on create: %s", ref_id.str());
        reference = false;
    }
    // Only the parser sets this mark, on text it took raw; from a client it would make the
    // writer copy the client's text into results unescaped.
    remove_attribute_everywhere(names, object, pav_didl_attribute_name_pemra_no_need_to_escape());
    drop_or_clamp_bad_properties(names, object);
    if (!add_properties(names, document, object, type)) {
        FAIL("add the properties of the object");
        return false;
    }
    object_values v;
    if (!read_values(names, object, &v)) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    if (!reference && !nonempty(v.class_text)) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);

    const pcdsrdb_sqlite2_object_record row = {oid, v.restricted, nonempty(v.dlna_managed), uid, 0};
    pcdsrdb_sqlite2_object_cache_record cache = {};
    cache.oid = oid;
    cache.rid = rid != 0 ? &rid : nullptr;
    cache.pid = pid;
    cache.type = type;
    cache.type2 = type2;
    cache.enable = enable ? 1 : 0;
    cache.sptv_common_catv = v.sptv_common_catv;
    cache.sptv_common = v.sptv_common;
    cache.common_catv = v.common_catv;
    cache.title = nonempty(v.title);
    cache.date = v.date;
    cache.album = nonempty(v.album);
    cache.original_track_number = v.track;
    cache.last_play_time = v.has_last_play_time ? &v.last_play_time : nullptr;
    cache.object_create_time = v.has_create_time ? &v.create_time : nullptr;
    cache.play_count = v.has_play_count ? &v.play_count : nullptr;
    cache.info = v.has_info ? &v.info : nullptr;
    cache.object_id = id.str();
    cache.creator = nonempty(v.creator);
    cache.upnp_class = nonempty(v.class_text);
    if (!pcdsrdb_sqlite2db_write_object(c->handle, &c->statements, &row, update) ||
        !pcdsrdb_sqlite2db_write_object_cache(c->handle, &c->statements, &cache, update)) {
        FAIL_DB(c->handle, "write the object rows");
        return false;
    }

    if (!reference) {
        const bool video = type2_of_class(v.class_text.str()) == 1 &&
                           strstr(v.res_info.str(), "application/x-dtcp1") != nullptr;
        const pcdsrdb_sqlite2_original_cache_record original = {
            oid, nonempty(v.file), v.info, v.date, video ? 1 : 0, v.last_play_time64};
        if (!pcdsrdb_sqlite2db_write_original_cache(c->handle, &c->statements, &original, update)) {
            FAIL_DB(c->handle, "write the original cache row");
            return false;
        }
        // Kept in the tables and put back when results are built.
        for (const char *name :
             {"restricted", "childCount", "dlna:dlnaManaged", "id", "parentID", "refID"}) {
            names.remove_attribute(object, name);
        }
        text_buffer description;
        if (!pcdsrdb_sqlite2_stored_description(document, &description.a) ||
            !pcdsrdb_sqlite2db_write_didl(c->handle, &c->statements, oid, description.str(),
                                          update)) {
            FAIL_DB(c->handle, "write the DIDL-Lite of the object");
            return false;
        }
    }

    if (!update && pid != -1 &&
        !pcdsrdb_sqlite2db_insert_closure(c->handle, &c->statements, &c->last_parent_closure,
                                          oid)) {
        FAIL_DB(c->handle, "insert the ancestors of the object");
        return false;
    }
    if (pid != -1) {
        if (!pcdsrdb_sqlite2_add_pending_container_update(db, pid, uid) ||
            (!update &&
             !pcdsrdb_sqlite2db_change_child_count(c->handle, &c->statements, pid, true))) {
            FAIL_DB(c->handle, "change the child count of the parent");
            return false;
        }
    }
    c->changed = 1;
    return true;
}

pu_bool create_from_text(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *didl,
                         size_t length) {
    // Read like pav_xml_parse_memory, with the connection's parser context kept for the next.
    owned_document document(didl ? pu_xml_dom_doc_parse_reusing(&c->parser, didl, length, "UTF-8")
                                 : nullptr);
    if (!document.doc) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    return store(db, c, document.doc, PCDSRDB_SQLITE2_STORE_CREATE);
}

// The attributes kept in the tables, written into the object's start tag.
pu_bool put_back_attributes(pu_uchar_array *out, const pcdsrdb_sqlite2_object_row *row,
                            const char *parent_id, const char *ref_id) {
    pu_xml_attribute_cat(out, "id", row->object_id ? row->object_id : "");
    pu_xml_attribute_cat(out, "parentID", parent_id);
    if (ref_id) pu_xml_attribute_cat(out, "refID", ref_id);
    if (row->restricted) pu_xml_attribute_cat(out, "restricted", *row->restricted ? "1" : "0");
    if (row->dlna_managed) pu_xml_attribute_cat(out, "dlna:dlnaManaged", row->dlna_managed);
    if (row->type == 2) {
        char digits[16];
        digits[pu_str_fmt_int32(digits, row->child_count)] = '\0';
        pu_xml_attribute_cat(out, "childCount", digits);
    }
    return !out->failed;
}

pu_bool object_didl(pcdsrdb_sqlite2_connection *c, const char *object_id, const char *filter,
                    pu_uchar_array *out) {
    if (filter && strcmp(filter, pav_didl_filter_all()) != 0) {
        FAIL("read the DIDL-Lite of an object with a filter other than *");
        return false;
    }
    int64_t oid = 0;
    if (!object_id ||
        !pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, object_id, &oid, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr)) {
        FAIL_DB(c->handle, "find the object");
        return false;
    }
    pcdsrdb_sqlite2_visibility visibility;
    pcdsrdb_sqlite2_connection_visibility(c, &visibility);
    pcdsrdb_sqlite2_object_row row;
    if (!pcdsrdb_sqlite2db_get_object(c->handle, &c->statements, oid, &visibility, &row)) {
        FAIL_DB(c->handle, "read the object");
        return false;
    }
    text_buffer stored, parent, ref;
    pu_bool ok =
        pcdsrdb_sqlite2db_get_didl(c->handle, &c->statements, row.rid ? *row.rid : oid, &stored.a);
    if (ok && row.pid == -1) {
        ok = pu_uchar_array_cats0(&parent.a, "-1");
    } else if (ok) {
        ok = pcdsrdb_sqlite2db_get_object_id(c->handle, &c->statements, row.pid, &parent.a);
    }
    if (ok && row.rid)
        ok = pcdsrdb_sqlite2db_get_object_id(c->handle, &c->statements, *row.rid, &ref.a);
    const char *element = row.type == 1 ? "<item" : "<container";
    const char *text = stored.str();
    const char *at = ok ? strstr(text, element) : nullptr;
    text_buffer document;
    if (at) {
        const char *tag_end = at + strlen(element);
        ok = pav_didl_lite_start(&document.a) &&
             pu_array_catn(&document.a, text, static_cast<uint32_t>(tag_end - text)) &&
             put_back_attributes(&document.a, &row, parent.str(), row.rid ? ref.str() : nullptr) &&
             pu_uchar_array_cats(&document.a, tag_end) && pav_didl_lite_end(&document.a) &&
             pu_uchar_array_cat0(&document.a);
    } else {
        ok = false;
    }
    pcdsrdb_sqlite2_object_row_free(&row);
    if (ok && out) ok = pu_uchar_array_copy(out, &document.a);
    if (!ok) FAIL("build the DIDL-Lite of the object");
    return ok;
}

pu_bool update_base(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *didl,
                    size_t length) {
    object_list incoming;
    if (!didl || !pav_didl_parser_packed_parse(didl, length, &incoming.a) || !incoming.first()) {
        return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    }
    const char *id = pav_didl_object_attribute_array_get_value(incoming.first()->attributes,
                                                               pav_didl_attribute_name_id());
    if (!id) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    if (!pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, id, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr)) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    text_buffer current;
    object_list stored;
    if (!object_didl(c, id, pav_didl_filter_all(), &current.a) ||
        !pav_didl_parser_packed_parse(current.str(), strlen(current.str()), &stored.a) ||
        !stored.first()) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    pu_bool same = false;
    if (!pcdsrdb_sqlite2_object_same_content(incoming.first(), stored.first(), &same)) {
        return fail_with(c, PCDSRDB_ERROR_FAILED);
    }
    if (same) {
        pu_log_d(PCDSRDB_SQLITE2_TAG,
                 "update_object_base: update object skipped due to unchanged check sum");
        return true;
    }
    owned_document document(pav_xml_parse_memory(didl, length));
    if (!document.doc || !store(db, c, document.doc, PCDSRDB_SQLITE2_STORE_UPDATE)) {
        return fail_with(c, PCDSRDB_ERROR_FAILED);
    }
    return true;
}

// The current document of the object, parsed for a single-value change.
pu_bool current_document(pcdsrdb_sqlite2_connection *c, const char *object_id,
                         owned_document *document) {
    text_buffer current;
    if (!object_didl(c, object_id, pav_didl_filter_all(), &current.a)) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    document->doc = pav_xml_parse_memory(current.str(), strlen(current.str()));
    if (!object_element(document->doc)) return fail_with(c, PCDSRDB_ERROR_FAILED);
    return true;
}

// Serializes the changed document with its declaration and stores it as an update.
pu_bool update_with_document(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, xmlDoc *document) {
    text_buffer text;
    if (!pu_xml_dom_doc_dump(document, &text.a, false)) return fail_with(c, PCDSRDB_ERROR_FAILED);
    return update_base(db, c, static_cast<const char *>(text.a.data), text.a.used);
}

pu_bool set_number(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *object_id,
                   const char *name, uint32_t value) {
    owned_document document;
    if (!name || !current_document(c, object_id, &document)) return false;
    char digits[16];
    digits[pu_str_fmt_uint32(digits, value)] = '\0';
    if (!pav_xml_set_element(object_element(document.doc), name, digits, true)) {
        FAIL("set a number property of the object");
        return false;
    }
    return update_with_document(db, c, document.doc);
}

pu_bool add_number(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *object_id,
                   const char *name, uint64_t amount) {
    owned_document document;
    if (!name || !current_document(c, object_id, &document)) return false;
    xmlNode *element = find_property(object_element(document.doc), name);
    text_buffer text;
    uint64_t value = 0;
    const char *current = element ? pu_xml_dom_element_get_text_str(element, &text.a) : nullptr;
    if (!current || !scan_u64(current, &value)) {
        FAIL("read a number property of the object");
        return false;
    }
    char digits[24];
    digits[pu_str_fmt_uint64(digits, value + amount)] = '\0';
    if (!pu_xml_dom_element_set_text(element, digits)) {
        FAIL("store a number property of the object");
        return false;
    }
    return update_with_document(db, c, document.doc);
}

pu_bool set_flags(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *object_id,
                  uint32_t bits, pu_bool set) {
    owned_document document;
    if (!current_document(c, object_id, &document)) return false;
    xmlNode *object = object_element(document.doc);
    xmlNode *element = find_property(object, "pemra:info");
    uint32_t value = 0;
    if (element) {
        text_buffer text;
        const char *current = pu_xml_dom_element_get_text_str(element, &text.a);
        if (!current || !scan_u32(current, &value)) {
            FAIL("read the flags of the object");
            return false;
        }
        value = set ? (value | bits) : (value & ~bits);
    } else {
        value = set ? bits : 0;
    }
    char digits[16];
    digits[pu_str_fmt_uint32(digits, value)] = '\0';
    if (!pav_xml_set_element(object, "pemra:info", digits, true)) {
        FAIL("store the flags of the object");
        return false;
    }
    return update_with_document(db, c, document.doc);
}

// The parent of an object that goes away counts it when the object is enabled, or when it lies
// inside a disabled subtree (only a disable root was taken off its parent's count).
pu_bool parent_counts(pcdsrdb_sqlite2_connection *c, int64_t oid, pu_bool enable, bool *counts) {
    if (enable) {
        *counts = true;
        return true;
    }
    uint32_t disabled_ancestors = 0;
    if (!pcdsrdb_sqlite2db_count_ancestors(c->handle, oid, PCDSRDB_SQLITE2_COUNT_DISABLED,
                                           &disabled_ancestors)) {
        return false;
    }
    *counts = disabled_ancestors > 0;
    return true;
}

pu_bool destroy(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *object_id) {
    const uint64_t start = now_msec();
    if (!object_id) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    if (strcmp(object_id, "0") == 0) return fail_with(c, PCDSRDB_ERROR_RESTRICTED_OBJECT);
    int64_t oid = 0, pid = -1;
    int32_t type = 0;
    pu_bool enable = true;
    if (!pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, object_id, &oid, &pid, nullptr,
                                       &type, nullptr, nullptr, &enable) ||
        (!enable && !c->show_disabled)) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    bool counted = false;
    uint32_t uid = 0;
    if (!parent_counts(c, oid, enable, &counted) || !pcdsrdb_sqlite2_count_change(c, &uid)) {
        FAIL_DB(c->handle, "count the change of a removed object");
        return false;
    }
    if (enable && !adjust_reference_parents(db, c, oid, type, uid, false)) {
        FAIL_DB(c->handle, "adjust the parents of the references of a removed object");
        return false;
    }
    if (!pcdsrdb_sqlite2db_destroy_object(c->handle, oid, type)) {
        FAIL_DB(c->handle, "remove the object");
        return false;
    }
    if (counted && pid != -1) {
        if (!pcdsrdb_sqlite2db_set_uid(c->handle, &c->statements, pid, uid) ||
            !pcdsrdb_sqlite2_add_pending_container_update(db, pid, uid) ||
            !pcdsrdb_sqlite2db_change_child_count(c->handle, &c->statements, pid, false)) {
            FAIL_DB(c->handle, "change the child count of the parent of a removed object");
            return false;
        }
    }
    c->changed = 1;
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "destroy_object: %s: completed in %lu [ms]", object_id,
              static_cast<unsigned long>(now_msec() - start));
    return true;
}

pu_bool create_reference(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c,
                         const char *container_id, const char *target_id, const char *new_id,
                         pu_bool restricted, const pu_param *attributes, pu_bool reuse) {
    int64_t container = 0;
    int32_t container_type = 0;
    if (!container_id ||
        !pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, container_id, &container, nullptr,
                                       nullptr, &container_type, nullptr, nullptr, nullptr) ||
        container_type != 2) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_CONTAINER);
    }
    int64_t target = 0, target_rid = 0;
    int32_t target_type = 0;
    pu_bool target_enabled = true;
    if (!target_id ||
        !pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, target_id, &target, nullptr,
                                       &target_rid, &target_type, nullptr, nullptr,
                                       &target_enabled) ||
        target_type != 1 || target_rid != 0) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    if (!new_id) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    if (reuse) {
        pu_bool exists = false;
        if (!pcdsrdb_sqlite2db_reference_exists(c->handle, &c->statements, container, target,
                                                &exists)) {
            return fail_with(c, PCDSRDB_ERROR_FAILED);
        }
        if (exists) return true;
    }
    const char *dlna_managed = nullptr;
    const uint32_t pairs = attributes ? pu_param_length(attributes) : 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        const char *name = pu_param_get_name(attributes, static_cast<int32_t>(i));
        if (!name || strcmp(name, "dlna:dlnaManaged") != 0) {
            pu_log_wv(PCDSRDB_SQLITE2_TAG,
                      "create_reference2: unsupported additional_attribute: %s",
                      name ? name : "(null)");
            return false;
        }
        dlna_managed = pu_param_get_value(attributes, static_cast<int32_t>(i));
    }
    uint32_t uid = 0;
    int64_t oid = 0;
    if (!pcdsrdb_sqlite2_count_change(c, &uid) || !take_oid(c, &oid)) {
        FAIL("take an oid for a new reference");
        return false;
    }
    const pcdsrdb_sqlite2_object_record row = {oid, restricted ? 1 : 0, dlna_managed, uid, 0};
    if (!pcdsrdb_sqlite2db_write_object(c->handle, &c->statements, &row, false) ||
        !pcdsrdb_sqlite2db_copy_object_cache(c->handle, &c->statements, new_id, oid, container,
                                             target) ||
        !pcdsrdb_sqlite2db_insert_ancestors(c->handle, &c->statements, container, oid) ||
        !pcdsrdb_sqlite2_add_pending_container_update(db, container, uid)) {
        FAIL_DB(c->handle, "insert the ancestors of a new reference");
        return false;
    }
    // The reference of a disabled target is disabled with it (its row is a copy of the
    // target's) and is counted in its container when the target is enabled.
    if (target_enabled &&
        !pcdsrdb_sqlite2db_change_child_count(c->handle, &c->statements, container, true)) {
        FAIL_DB(c->handle, "change the child count of the container of a new reference");
        return false;
    }
    c->changed = 1;
    return true;
}

// Refusals of disable and enable: a warning and false, without an error code.
pu_bool refuse(const char *format, const char *object_id) {
    pu_log_wv(PCDSRDB_SQLITE2_TAG, format, object_id);
    return false;
}

pu_bool refuse_count(const char *format, uint32_t count, const char *object_id) {
    pu_log_wv(PCDSRDB_SQLITE2_TAG, format, count, object_id);
    return false;
}

pu_bool change_state(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, const char *object_id,
                     pu_bool enable) {
    const uint64_t start = now_msec();
    if (!object_id) return fail_with(c, PCDSRDB_ERROR_INVALID_ARGS);
    if (strcmp(object_id, "0") == 0) return fail_with(c, PCDSRDB_ERROR_RESTRICTED_OBJECT);
    int64_t oid = 0, pid = -1, rid = 0;
    int32_t type = 0;
    pu_bool enabled = true;
    if (!pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, object_id, &oid, &pid, &rid,
                                       &type, nullptr, nullptr, &enabled)) {
        return fail_with(c, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    }
    if (enabled == enable) {
        return refuse(
            enable ? "enable_object: already enabled: %s" : "disable_object: already disabled: %s",
            object_id);
    }
    if (rid != 0) {
        return refuse(enable ? "enable_object: reference: %s" : "disable_object: reference: %s",
                      object_id);
    }
    uint32_t n = 0;
    if (!pcdsrdb_sqlite2db_count_descendants(c->handle, oid, PCDSRDB_SQLITE2_COUNT_REFERENCES,
                                             &n)) {
        FAIL_DB(c->handle, "count the references below the object");
        return false;
    }
    if (n > 0) {
        return refuse_count(
            enable ? "enable_object: reference object(s) [%u] detected in descendent of %s"
                   : "disable_object: reference object(s) [%u] detected in descendent of %s",
            n, object_id);
    }
    if (!pcdsrdb_sqlite2db_count_descendants(
            c->handle, oid, enable ? PCDSRDB_SQLITE2_COUNT_ENABLED : PCDSRDB_SQLITE2_COUNT_DISABLED,
            &n)) {
        FAIL_DB(c->handle, "count the enabled or disabled objects below the object");
        return false;
    }
    if (n > 0) {
        return refuse_count(
            enable ? "enable_object: enabled object(s) [%u] detected in descendent of %s"
                   : "disable_object: disabled object(s) [%u] detected in descendent of %s",
            n, object_id);
    }
    if (!pcdsrdb_sqlite2db_count_ancestors(c->handle, oid, PCDSRDB_SQLITE2_COUNT_DISABLED, &n)) {
        FAIL_DB(c->handle, "count the disabled ancestors of the object");
        return false;
    }
    if (n > 0) {
        return refuse_count(
            enable ? "enable_object: disabled object(s) [%u] detected in ancestor of %s"
                   : "disable_object: disabled object(s) [%u] detected in ancestor of %s",
            n, object_id);
    }
    uint32_t uid = 0;
    if (!pcdsrdb_sqlite2_count_change(c, &uid)) {
        FAIL("count the change of the object state");
        return false;
    }
    if (!adjust_reference_parents(db, c, oid, type, uid, enable) ||
        !pcdsrdb_sqlite2db_set_enable(c->handle, oid, type, enable)) {
        return fail_with(c, PCDSRDB_ERROR_FAILED);
    }
    if (pid != -1) {
        if (!pcdsrdb_sqlite2_add_pending_container_update(db, pid, uid) ||
            !pcdsrdb_sqlite2db_change_child_count(c->handle, &c->statements, pid, enable)) {
            FAIL_DB(c->handle, "change the child count of the parent");
            return false;
        }
    }
    c->changed = 1;
    pu_log_dv(PCDSRDB_SQLITE2_TAG,
              enable ? "enable_object: %s: completed in %lu [ms]"
                     : "disable_object: %s: completed in %lu [ms]",
              object_id, static_cast<unsigned long>(now_msec() - start));
    return true;
}

// The oid of an object id for the name/value pairs; an unknown id stands for oid 0.
int64_t info_oid(pcdsrdb_sqlite2_connection *c, const char *object_id) {
    int64_t oid = 0;
    if (!object_id ||
        !pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, object_id, &oid, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr)) {
        return 0;
    }
    return oid;
}

pu_bool reset(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    if (!pcdsrdb_sqlite2db_reset_oid_sequence(c->handle)) return fail_with(c, PCDSRDB_ERROR_FAILED);
    // The block in hand came from the sequence before the reset; the root takes the first
    // number of the restarted one.
    c->next_oid = 0;
    c->oids_left = 0;
    c->oids_free_through = 0;
    if (!pcdsrdb_sqlite2db_delete_all_objects(c->handle)) return fail_with(c, PCDSRDB_ERROR_FAILED);
    return create_from_text(db, c, root_container_didl, sizeof root_container_didl - 1);
}

// The write operations need an open write transaction; without one they fail without a code.
// Creates keep the parent that the last create found; every other write may change or remove
// it, and forgets it first.
pu_bool writable(pcdsrdb_sqlite2_connection *c, const char *operation, bool create) {
    if (!create) pcdsrdb_sqlite2_forget_last_parent(c);
    if (pcdsrdb_sqlite2_in_write(c)) return true;
    pu_log_wv(PCDSRDB_SQLITE2_TAG, "write operation %s refused outside a write transaction",
              operation);
    return false;
}
#define WRITABLE(c) writable(c, __func__, false)
#define CREATABLE(c) writable(c, __func__, true)

}  // namespace

pu_bool pcdsrdb_sqlite2_stored_description(xmlDoc *document, pu_uchar_array *out) {
    xmlNode *object = object_element(document);
    if (!object) return false;
    if (object_dump(document, object, out)) return true;
    // Anything else: the document without its declaration, from after the end of the root's
    // start tag to the start of its end tag.
    text_buffer dump;
    if (!pu_xml_dom_doc_dump(document, &dump.a, true) || dump.a.used == 0) return false;
    const char *d = static_cast<const char *>(dump.a.data);
    const uint32_t n = dump.a.used;
    uint32_t first = 0;
    while (first < n && d[first] != '>') ++first;
    uint32_t last = n - 1;
    while (last >= 1 && d[last] != '<') --last;
    if (first >= n || last < 1 || last <= first) return false;
    pu_array_truncate(out);
    return pu_array_catn(out, d + first + 1, last - first - 1) && pu_uchar_array_cat0(out);
}

void pcdsrdb_sqlite2_forget_last_parent(pcdsrdb_sqlite2_connection *c) {
    pu_alloc_free(c->last_parent_id);
    c->last_parent_id = nullptr;
    c->last_parent_oid = 0;
    c->last_parent_type = 0;
    c->last_parent_enable = false;
    pu_array_truncate(&c->last_parent_closure);
}

void pcdsrdb_sqlite2_connection_visibility(const pcdsrdb_sqlite2_connection *c,
                                           pcdsrdb_sqlite2_visibility *visibility) {
    visibility->enable_mode =
        c->show_disabled ? PCDSRDB_SQLITE2_ENABLE_MODE_ALL : PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED;
    visibility->allow_sptv = !c->disable_sptv_rating;
    visibility->allow_catv = !c->disable_catv_rating;
}

pu_bool pcdsrdb_sqlite2_store_object(pcdsrdb *db, pcdsrdb_connection *connection, xmlDoc *document,
                                     uint32_t mode) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, store(pcdsrdb_sqlite2_of(db), c, document, mode));
}

pu_bool pcdsrdb_sqlite2_update_object_base(pcdsrdb *db, pcdsrdb_connection *connection,
                                           const char *didl, size_t length) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, update_base(pcdsrdb_sqlite2_of(db), c, didl, length));
}

pu_bool pcdsrdb_sqlite2_get_object_didl(pcdsrdb_connection *connection, const char *object_id,
                                        const char *filter, pu_uchar_array *out) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!pcdsrdb_sqlite2_in_transaction(c)) {
        FAIL("read the DIDL-Lite of an object outside a transaction");
        return false;
    }
    return FINISH(c, object_didl(c, object_id, filter, out));
}

pu_bool pcdsrdb_sqlite2_change_enable(pcdsrdb_connection *connection, int64_t oid, int32_t type,
                                      uint32_t uid, pu_bool enable) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    pu_bool ok = pcdsrdb_sqlite2db_adjust_reference_parents(c->handle, oid, type, uid, enable) &&
                 pcdsrdb_sqlite2db_set_enable(c->handle, oid, type, enable);
    return FINISH(c, ok);
}

pu_bool pcdsrdb_sqlite2_reset(pcdsrdb *db, pcdsrdb_connection *connection) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, reset(pcdsrdb_sqlite2_of(db), c));
}

pu_bool pcdsrdb_sqlite2_create_object(pcdsrdb *db, pcdsrdb_connection *connection, const char *didl,
                                      size_t length) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!CREATABLE(c)) return false;
    return FINISH(c, create_from_text(pcdsrdb_sqlite2_of(db), c, didl, length));
}

pu_bool pcdsrdb_sqlite2_create_object_from_document(pcdsrdb *db, pcdsrdb_connection *connection,
                                                    xmlDoc *document) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!CREATABLE(c)) return false;
    return FINISH(c, store(pcdsrdb_sqlite2_of(db), c, document, PCDSRDB_SQLITE2_STORE_CREATE));
}

pu_bool pcdsrdb_sqlite2_update_object(pcdsrdb *db, pcdsrdb_connection *connection, const char *didl,
                                      size_t length) {
    return pcdsrdb_sqlite2_update_object_base(db, connection, didl, length);
}

pu_bool pcdsrdb_sqlite2_update_object2(pcdsrdb *db, pcdsrdb_connection *connection,
                                       const char *didl, size_t length, pu_bool) {
    return pcdsrdb_sqlite2_update_object_base(db, connection, didl, length);
}

pu_bool pcdsrdb_sqlite2_destroy_object(pcdsrdb *db, pcdsrdb_connection *connection,
                                       const char *object_id) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, destroy(pcdsrdb_sqlite2_of(db), c, object_id));
}

pu_bool pcdsrdb_sqlite2_create_reference(pcdsrdb *db, pcdsrdb_connection *c,
                                         const char *container_id, const char *target_id,
                                         const char *new_id, pu_bool restricted) {
    return pcdsrdb_sqlite2_create_reference2(db, c, container_id, target_id, new_id, restricted,
                                             nullptr, false);
}

pu_bool pcdsrdb_sqlite2_create_reference_with_attributes(pcdsrdb *db, pcdsrdb_connection *c,
                                                         const char *container_id,
                                                         const char *target_id, const char *new_id,
                                                         pu_bool restricted,
                                                         const pu_param *attributes) {
    return pcdsrdb_sqlite2_create_reference2(db, c, container_id, target_id, new_id, restricted,
                                             attributes, false);
}

pu_bool pcdsrdb_sqlite2_create_reference2(pcdsrdb *db, pcdsrdb_connection *connection,
                                          const char *container_id, const char *target_id,
                                          const char *new_id, pu_bool restricted,
                                          const pu_param *attributes, pu_bool reuse) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, create_reference(pcdsrdb_sqlite2_of(db), c, container_id, target_id, new_id,
                                      restricted, attributes, reuse));
}

pu_bool pcdsrdb_sqlite2_disable_object(pcdsrdb *db, pcdsrdb_connection *connection,
                                       const char *object_id) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, change_state(pcdsrdb_sqlite2_of(db), c, object_id, false));
}

pu_bool pcdsrdb_sqlite2_enable_object(pcdsrdb *db, pcdsrdb_connection *connection,
                                      const char *object_id) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, change_state(pcdsrdb_sqlite2_of(db), c, object_id, true));
}

pu_bool pcdsrdb_sqlite2_set_object_info(pcdsrdb *, pcdsrdb_connection *connection,
                                        const char *object_id, const char *name,
                                        const char *value) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    const int64_t oid = info_oid(c, object_id);
    return FINISH(c, pcdsrdb_sqlite2db_delete_object_info(c->handle, oid, name) &&
                         pcdsrdb_sqlite2db_insert_object_info(c->handle, oid, name, value));
}

pu_bool pcdsrdb_sqlite2_delete_object_info(pcdsrdb *, pcdsrdb_connection *connection,
                                           const char *object_id, const char *name) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, pcdsrdb_sqlite2db_delete_object_info(c->handle, info_oid(c, object_id), name));
}

pu_bool pcdsrdb_sqlite2_set_property_number(pcdsrdb *db, pcdsrdb_connection *connection,
                                            const char *object_id, const char *property,
                                            uint32_t value) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, set_number(pcdsrdb_sqlite2_of(db), c, object_id, property, value));
}

pu_bool pcdsrdb_sqlite2_add_to_property_number(pcdsrdb *db, pcdsrdb_connection *connection,
                                               const char *object_id, const char *property,
                                               uint64_t amount) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    return FINISH(c, add_number(pcdsrdb_sqlite2_of(db), c, object_id, property, amount));
}

pu_bool pcdsrdb_sqlite2_set_info_flags(pcdsrdb *db, pcdsrdb_connection *connection,
                                       const pu_str_array *ids, uint32_t bits, pu_bool set) {
    pcdsrdb_sqlite2_connection *c = conn(connection);
    if (!WRITABLE(c)) return false;
    const uint32_t count = ids ? pu_array_count(&ids->list) : 0;
    pu_bool ok = true;
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = set_flags(pcdsrdb_sqlite2_of(db), c, pu_str_array_get_pos(ids, i), bits, set);
    }
    return FINISH(c, ok);
}

void pcdsrdb_sqlite2_fill_object_write_operations(pcdsrdb_operations *ops) {
    ops->reset = pcdsrdb_sqlite2_reset;
    ops->create_object = pcdsrdb_sqlite2_create_object;
    ops->create_object_from_document = pcdsrdb_sqlite2_create_object_from_document;
    ops->update_object = pcdsrdb_sqlite2_update_object;
    ops->update_object2 = pcdsrdb_sqlite2_update_object2;
    ops->destroy_object = pcdsrdb_sqlite2_destroy_object;
    ops->create_reference = pcdsrdb_sqlite2_create_reference;
    ops->create_reference_with_attributes = pcdsrdb_sqlite2_create_reference_with_attributes;
    ops->create_reference2 = pcdsrdb_sqlite2_create_reference2;
    ops->disable_object = pcdsrdb_sqlite2_disable_object;
    ops->enable_object = pcdsrdb_sqlite2_enable_object;
    ops->set_object_info = pcdsrdb_sqlite2_set_object_info;
    ops->delete_object_info = pcdsrdb_sqlite2_delete_object_info;
    ops->set_property_number = pcdsrdb_sqlite2_set_property_number;
    ops->add_to_property_number = pcdsrdb_sqlite2_add_to_property_number;
    ops->set_info_flags = pcdsrdb_sqlite2_set_info_flags;
}
