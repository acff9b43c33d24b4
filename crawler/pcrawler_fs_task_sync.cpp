// The object synchronisation steps of a crawler run: files, folders' and playlists'
// containers, updates with the persistent elements merged, destroys (see pcrawler_fs_task.h).
#include <libxml/tree.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "crawler/pcrawler_fs_cds.h"
#include "crawler/pcrawler_fs_task.h"
#include "crawler/pcrawler_fs_task_private.h"
#include "crawler/pplaylist_m3u.h"
#include "transport/pmsd_util.h"
#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

using namespace pcrawler_fs_task_detail;

namespace {

// Brings the stored objects of a run in line with the files on disk, one path at a time.
// pcrawler_fs_task_sync_file is the hub: from the extension, the MIME type and the object already
// stored, it decides whether the path is created, updated, rebuilt, left or destroyed. The steps
// that write share an order: begin the batch, write to the database, correct the task's cached
// children, notify the listeners, call the hooks, end the batch. When a write or a later step of
// that order fails, step_failed ends the batch. Playlists come back into the hub once per entry,
// flagged as outside the folder walk.
constexpr char k_tag[] = "pcrawler_fs_task";
constexpr char k_playlist_type[] = "audio/mpegurl";
// A part of 31 characters is still accepted and one of 32 makes the whole MIME type unparseable,
// which the callers treat as a type that matches nothing.
constexpr size_t k_max_mime_part = 31;
constexpr size_t k_max_content_format = 63;

// Owns a byte array and frees it when the scope ends, so the many early returns below need no
// cleanup. Copying is forbidden because two holders would free the same storage. The pointer from
// str() leads into the array and must not be used once the array is changed or the holder is gone.
struct bytes {
    pu_uchar_array a;
    bytes() { pu_uchar_array_init(&a); }
    ~bytes() { pu_array_free(&a); }
    bytes(const bytes &) = delete;
    bytes &operator=(const bytes &) = delete;
    const char *str() const { return static_cast<const char *>(a.data); }
    size_t size() const { return pu_array_bytes(&a); }
};

struct object_holder {
    pav_didl_object o;
    object_holder() { pav_didl_object_init(&o); }
    ~object_holder() { pav_didl_object_free(&o); }
    object_holder(const object_holder &) = delete;
    object_holder &operator=(const object_holder &) = delete;
};

// Owns a libxml2 document that a callee may place in d. Freeing the document frees the nodes still
// linked into it, so a node that has been unlinked, or never added, has to be freed separately.
struct doc_holder {
    xmlDoc *d = nullptr;
    ~doc_holder() {
        if (d != nullptr) xmlFreeDoc(d);
    }
};

const char *id_of(const pav_didl_object *o) {
    return attribute(o, pav_didl_attribute_name_id());
}

// Gives the log lines a string for their %s even when the object names no file.
const char *file_or_empty(const pav_didl_object *o) {
    const char *f = file_of(o);
    return f != nullptr ? f : "";
}

uint32_t lap(pu_elapse *e) {
    return pu_elapse_delta(e);
}

}  // namespace

// File extension: the text after the last "." of the file name, lower-case.
static std::string extension_of(const char *path) {
    const std::string_view p(path);
    if (p.size() < 2) return std::string();
    const size_t dot = p.rfind('.');
    const size_t slash = p.rfind('/');
    // A dot counts only inside the last path component and only with text after it. "/m/Song.MP3"
    // gives "mp3", while "/m/a.b/song" and "/m/song." give nothing. A dot right after the slash is
    // accepted, so "/m/.mp3" gives "mp3".
    if (dot == std::string_view::npos || dot + 1 == p.size() ||
        (slash != std::string_view::npos && dot < slash)) {
        return std::string();
    }
    std::string e(p.substr(dot + 1));
    // Only the ASCII letters are folded, without the locale, so the bytes of UTF-8 names stay as
    // they are.
    for (char &c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return e;
}

// The first MIME type of the shared file types for the extension; empty when none.
static std::string mime_of(const pcrawler_fs *crawler, const std::string &extension) {
    // The lock covers the whole search and the copy of the result: the returned std::string is
    // built before the guard is released, so no pointer into the shared list gets out. The cast is
    // needed because the crawler is const here while locking changes the mutex.
    pu_mutex_guard guard(const_cast<pu_mutex *>(&crawler->types_lock));
    const uint32_t n = pu_multi_param_length(&crawler->shared_file_types);
    for (uint32_t i = 0; i < n; ++i) {
        const char *value = pu_multi_param_get_value(&crawler->shared_file_types, i);
        // The list pairs a MIME type (the name) with an extension (the value). This comparison is
        // case-sensitive, unlike the one in content_format_matches. An extension may stand in
        // several pairs; the first one decides here, whereas content_format_matches tries them
        // all.
        if (value != nullptr && extension == value) {
            const char *name = pu_multi_param_get_name(&crawler->shared_file_types, i);
            return name != nullptr ? name : "";
        }
    }
    return std::string();
}

// The content format (third field of the protocolInfo) of the object's first res.
static std::string content_format_of(const pav_didl_object *object) {
    if (object == nullptr || object->properties == nullptr) return std::string();
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(object->properties, pav_didl_element_name_res(), 0);
    const char *info = res != nullptr
                           ? pav_didl_object_attribute_array_get_value(
                                 res->attributes, pav_didl_attribute_name_protocol_info())
                           : nullptr;
    if (info == nullptr) return std::string();
    std::string_view v(info);
    // Drops the first two fields. "http-get:*:audio/mpeg:*" becomes "*:audio/mpeg:*" and then
    // "audio/mpeg:*", from which the code below keeps "audio/mpeg". With fewer than two colons the
    // result is empty, which the callers take as no usable format.
    for (int i = 0; i < 2; ++i) {
        const size_t colon = v.find(':');
        if (colon == std::string_view::npos) return std::string();
        v.remove_prefix(colon + 1);
    }
    const size_t colon = v.find(':');
    // When no further colon follows, find returns npos and substr keeps the whole rest.
    return std::string(v.substr(0, colon));
}

// Returns a bit that the callers test against the task's media_class mask, or 0 for a format of no
// known class. A DTCP type counts as video whatever its CONTENTFORMAT says:
// "application/x-dtcp1;CONTENTFORMAT=audio/mpeg" is video too. The ";" in the prefix test keeps
// out longer names such as "application/x-dtcp10".
static int media_class_of(const std::string &format) {
    auto starts = [&](const char *p) { return strncasecmp(format.c_str(), p, strlen(p)) == 0; };
    if (strcasecmp(format.c_str(), "application/x-dtcp1") == 0 || starts("application/x-dtcp1;")) {
        return PCRAWLER_FS_MEDIA_CLASS_VIDEO;
    }
    if (starts("video/")) return PCRAWLER_FS_MEDIA_CLASS_VIDEO;
    if (starts("audio/")) return PCRAWLER_FS_MEDIA_CLASS_AUDIO;
    if (starts("image/")) return PCRAWLER_FS_MEDIA_CLASS_IMAGE;
    return 0;
}

namespace {

// A MIME type split into its parts and its CONTENTFORMAT parameter.
struct mime_parts {
    std::string major, minor, content_format;
    bool has_content_format = false;
    // Splits at the first ";" and the type at its first "/". From
    // application/x-dtcp1;CONTENTFORMAT="video/mpeg" come major "application", minor "x-dtcp1" and
    // content_format "video/mpeg". Other parameters are passed over, and if CONTENTFORMAT is
    // repeated the last one wins. After a false return the fields may be partly filled and must
    // not be used.
    bool parse(std::string_view text) {
        const size_t semi = text.find(';');
        std::string_view type = text.substr(0, semi);
        const size_t slash = type.find('/');
        if (slash == std::string_view::npos) return false;
        major = std::string(type.substr(0, slash));
        minor = std::string(type.substr(slash + 1));
        if (major.empty() || minor.empty() || major.size() > k_max_mime_part ||
            minor.size() > k_max_mime_part) {
            return false;
        }
        std::string_view params = semi == std::string_view::npos ? "" : text.substr(semi + 1);
        while (!params.empty()) {
            const size_t next = params.find(';');
            std::string_view p = params.substr(0, next);
            while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
            // The length test has to come first: the view is not NUL-terminated, and strncasecmp
            // may read 14 characters. Since it asks for more than 14, "CONTENTFORMAT=" with
            // nothing behind it counts as no parameter at all.
            if (p.size() > 14 && strncasecmp(p.data(), "CONTENTFORMAT=", 14) == 0) {
                std::string_view value = p.substr(14);
                // Quotes are removed only as a pair; the size test keeps a single quote character
                // from being taken as both the opening and the closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                // An overlong value fails the whole parse instead of being cut, since a shortened
                // value could equal a different format.
                if (value.size() > k_max_content_format) return false;
                content_format = std::string(value);
                has_content_format = true;
            }
            if (next == std::string_view::npos) break;
            params.remove_prefix(next + 1);
        }
        return true;
    }
};

bool same(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Whether the document's content format is one of the shared file types for the extension.
// The caller logs a file it drops once, with the reason; these lines are the detail.
static bool content_format_matches(const pcrawler_fs *crawler, const pav_didl_object *object,
                                   const std::string &extension, const char *path) {
    // Reads the format from the first res and compares it with each listed pair, not just the one
    // mime_of found, because an extension can belong to several types. A format that is missing or
    // cannot be parsed never matches.
    const std::string format = content_format_of(object);
    mime_parts doc;
    if (format.empty() || !doc.parse(format)) {
        pu_log_dv(k_tag, "mime-type mismatch [%s] (%s)", format.c_str(), path);
        return false;
    }
    pu_mutex_guard guard(const_cast<pu_mutex *>(&crawler->types_lock));
    const uint32_t n = pu_multi_param_length(&crawler->shared_file_types);
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = pu_multi_param_get_name(&crawler->shared_file_types, i);
        const char *value = pu_multi_param_get_value(&crawler->shared_file_types, i);
        mime_parts pair;
        if (name == nullptr || value == nullptr || !pair.parse(name)) continue;
        if (!same(pair.major, doc.major) || !same(pair.minor, doc.minor)) continue;
        // A listed type without CONTENTFORMAT accepts any document with the same major and minor
        // type. One that has it demands the same value, compared case-sensitively, so a plain
        // "application/x-dtcp1" document fails against
        // "application/x-dtcp1;CONTENTFORMAT=video/mpeg".
        if (pair.has_content_format &&
            (!doc.has_content_format || pair.content_format != doc.content_format)) {
            continue;
        }
        // A type listed for another extension does not end the search, because a later pair may
        // list the same type for this one.
        if (strcasecmp(value, extension.c_str()) == 0) return true;
    }
    pu_log_dv(k_tag, "mime-type mismatch [%s] (%s): not listed for .%s", format.c_str(), path,
              extension.c_str());
    return false;
}

// Removes one object within the batch. With a null object it is first read from the database by
// its id; a caller that already holds the object passes it and saves the read. A true return does
// not prove that the object is gone: when it carries the persist flag, skipped is set and nothing
// is written.
pu_bool pcrawler_fs_task_destroy_object(pcrawler_fs_task *task, const char *object_id,
                                        const pav_didl_object *object, pu_bool *skipped) {
    *skipped = false;
    pcrawler_fs *crawler = task->crawler;
    pu_elapse watch;
    pu_elapse_start(&watch);
    object_holder read;
    if (object == nullptr) {
        if (object_id == nullptr || !pcrawler_fs_task_batch_begin(task) ||
            !pcrawler_fs_task_read_object(task, object_id, &read.o)) {
            pu_log_wv(k_tag, "object %s cannot be read for destroying", object_id ? object_id : "");
            return false;
        }
        object = &read.o;
    }
    if (object_id == nullptr) return false;
    if (flag_of(object, pav_didl_attribute_name_pemra_persist_across_crawls())) {
        pu_log_dv(k_tag, "%s %4ums (%s)", "skipped to destroy object", pu_elapse_total(&watch),
                  file_or_empty(object));
        *skipped = true;
        return true;
    }
    // The listeners get the object as it was; the caller's may vanish with the destroy.
    object_holder copy;
    // The && chain fixes the order: the copy is taken before anything is written, and the delete
    // runs only once a batch is open. If any part fails, the cached children are left alone and no
    // listener is told.
    bool ok = pav_didl_object_copy(object, &copy.o) && pcrawler_fs_task_batch_begin(task) &&
              pcrawler_fs_cds_destroy(crawler->db, crawler->connection, object_id);
    if (ok) {
        child_destroyed(task, &copy.o);
        ok = pcrawler_fs_notify(crawler, crawler->connection, PCRAWLER_FS_EVENT_DESTROYED, &copy.o,
                                task->path);
    }
    if (ok) {
        // The hook gets only the id, with no path or text, plus the connection of the open batch,
        // so what it writes through that connection belongs to the same batch as the destroy.
        pcrawler_fs_item_hook_info info = {crawler,
                                           PCRAWLER_FS_HOOK_OBJECT_DESTROYED,
                                           nullptr,
                                           object_id,
                                           nullptr,
                                           crawler->db,
                                           crawler->connection};
        ok = pcrawler_fs_call_item_hooks(crawler, &info);
    }
    // Keeps a failed batch end apart from a failed step before it, because step_failed is told
    // which of the two happened.
    bool end_failed = false;
    if (ok && !pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED)) {
        ok = false;
        end_failed = true;
    }
    if (ok) {
        pu_log_dv(k_tag, "%s %4ums (%s)", "destroyed object", pu_elapse_total(&watch),
                  file_or_empty(&copy.o));
        return true;
    }
    step_failed(task, end_failed);
    pu_log_wv(k_tag, "%s %4ums (%s)", "failed to destroy object", pu_elapse_total(&watch),
              file_or_empty(object));
    return false;
}

pu_bool pcrawler_fs_task_destroy_object2(pcrawler_fs_task *task, const pav_didl_object *object,
                                         pu_bool *skipped) {
    *skipped = false;
    // The attribute array is tested before id_of looks into it. The id handed on is the object's
    // own attribute value, so the object must stay alive until the call returns.
    if (object == nullptr || object->attributes == nullptr || id_of(object) == nullptr)
        return false;
    return pcrawler_fs_task_destroy_object(task, id_of(object), object, skipped);
}

// The persistent-element merge on DOM documents.
namespace {

// Starts with the given node itself, so a loop moves on by passing node->next; passing the node
// again would return the same element for ever. Text nodes, such as the white space between
// elements, and comments are stepped over.
xmlNode *first_element(xmlNode *node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) return node;
    }
    return nullptr;
}

bool element_flagged(xmlNode *element) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    // The array is handed over as the buffer for the value, so it is freed only after the scan. An
    // absent attribute, or one that is no valid boolean, counts as not flagged.
    const char *v = pav_xml_get_attribute_value2(element, "pemra:persistAcrossCrawls", &value);
    pu_bool flag = false;
    const bool result = v != nullptr && pav_didl_boolean_scan(v, &flag) && flag;
    pu_array_free(&value);
    return result;
}

// Tells the merge how to find the counterpart of a flagged element. Elements listed here may occur
// several times and are matched by text and attributes as well; for the rest the name alone is
// enough. A name missing from this list therefore lets a flagged element replace a sibling with a
// different value.
bool is_multi_valued(const char *interned) {
    static const char *const names[] = {"res",
                                        "upnp:albumArtURI",
                                        "upnp:searchClass",
                                        "upnp:createClass",
                                        "upnp:artist",
                                        "upnp:actor",
                                        "upnp:author",
                                        "upnp:producer",
                                        "upnp:director",
                                        "dc:publisher",
                                        "dc:contributor",
                                        "upnp:genre",
                                        "upnp:album",
                                        "upnp:playlist",
                                        "dc:relation",
                                        "dc:rights",
                                        "upnp:scheduledStartTime",
                                        "upnp:scheduledEndTime",
                                        "upnp:userAnnotation"};
    for (const char *n : names) {
        if (interned != nullptr && strcmp(interned, n) == 0) return true;
    }
    return false;
}

// libxml2 returns a newly allocated string holding the text of the whole subtree. It is copied and
// then released with xmlFree, which accepts null.
std::string text_of(xmlNode *node) {
    xmlChar *content = xmlNodeGetContent(node);
    std::string s = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return s;
}

std::string attribute_value(xmlAttr *a) {
    xmlChar *v = xmlNodeListGetString(a->doc, a->children, 1);
    std::string s = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
}

// Whether candidate carries every attribute of flagged (but the flag) with the same value.
bool carries_attributes(xmlNode *candidate, xmlNode *flagged) {
    const char *flag = pav_didl_attribute_name_pemra_persist_across_crawls();
    for (xmlAttr *a = flagged->properties; a != nullptr; a = a->next) {
        const char *name = pav_xml_get_didl_attribute_name(a);
        if (name == flag) continue;
        bool found = false;
        for (xmlAttr *b = candidate->properties; b != nullptr && !found; b = b->next) {
            const char *other = pav_xml_get_didl_attribute_name(b);
            // Known names are interned, so equal names are the same pointer and no string compare
            // is needed.
            found = other != nullptr && other == name && attribute_value(a) == attribute_value(b);
            // A null name marks an attribute outside the known DIDL names. It is compared by its
            // libxml2 name, which leaves out the namespace prefix.
            if (name == nullptr && b->name != nullptr && a->name != nullptr) {
                found = xmlStrEqual(a->name, b->name) && attribute_value(a) == attribute_value(b);
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// Carries the flagged child elements of the stored item over into the freshly built one; the
// attributes of the item itself stay those of the new text. False means that a text could not be
// parsed, that an item or title is missing, or that a tree operation or the final dump failed.
pu_bool pcrawler_fs_merge_persistent(const pu_uchar_array *new_text, const pu_uchar_array *old_text,
                                     pu_uchar_array *out) {
    // Without a stored text there is nothing to carry over. The output is emptied first because
    // pu_array_cat appends.
    if (old_text == nullptr) {
        pu_array_truncate(out);
        return pu_array_cat(out, new_text);
    }
    doc_holder fresh, old;
    fresh.d =
        pav_xml_parse_memory(static_cast<const char *>(new_text->data), pu_array_bytes(new_text));
    old.d =
        pav_xml_parse_memory(static_cast<const char *>(old_text->data), pu_array_bytes(old_text));
    if (fresh.d == nullptr || old.d == nullptr) return false;
    xmlNode *fresh_root = xmlDocGetRootElement(fresh.d);
    xmlNode *old_root = xmlDocGetRootElement(old.d);
    xmlNode *item = fresh_root != nullptr ? first_element(fresh_root->children) : nullptr;
    xmlNode *old_item = old_root != nullptr ? first_element(old_root->children) : nullptr;
    if (item == nullptr || old_item == nullptr) return false;
    // Each flagged element takes the place of at most one new element, or is simply added if it
    // has no counterpart. A flagged dc:title "Mine" replaces the new dc:title "File". A flagged
    // upnp:genre "Jazz" replaces only an equal "Jazz", and a new "Rock" stays beside it.
    for (xmlNode *c = first_element(old_item->children); c != nullptr; c = first_element(c->next)) {
        if (!element_flagged(c)) continue;
        const char *name = pav_xml_get_didl_element_name(c);
        for (xmlNode *n = first_element(item->children); n != nullptr; n = first_element(n->next)) {
            const char *other = pav_xml_get_didl_element_name(n);
            const bool same_name =
                name != nullptr ? other == name : xmlStrEqual(n->name, c->name) != 0;
            if (!same_name) continue;
            if (is_multi_valued(name) && (text_of(n) != text_of(c) || !carries_attributes(n, c)))
                continue;
            // After the free, n must not be touched; the break leaves the loop before its step
            // expression could read n->next.
            xmlUnlinkNode(n);
            xmlFreeNode(n);
            break;
        }
        // The element belongs to the old document, which is freed on return, so a deep copy is
        // made that belongs to the new one. Until xmlAddChild succeeds no tree owns the copy,
        // hence the explicit free on failure.
        xmlNode *copy = xmlDocCopyNode(c, fresh.d, 1);
        if (copy == nullptr || xmlAddChild(item, copy) == nullptr) {
            if (copy != nullptr) xmlFreeNode(copy);
            return false;
        }
    }
    xmlNode *first = first_element(item->children);
    xmlNode *title = pav_xml_find_element(first, "dc:title");
    if (title == nullptr) return false;
    // DIDL-Lite wants dc:title as the first child, but a title carried over above was appended at
    // the end. It is moved to the front; while unlinked it belongs to no tree, so a failed insert
    // has to free it.
    if (title != first) {
        xmlUnlinkNode(title);
        if (xmlAddPrevSibling(first, title) == nullptr) {
            xmlFreeNode(title);
            return false;
        }
    }
    return pu_xml_dom_doc_dump(fresh.d, out, false) != nullptr;
}

// Stores a rebuilt text over an existing object after merging in the persistent elements of
// old_text. True covers more than a write: an object flagged as a whole, or one turned down by the
// filter, is left as stored and also reported as success. A false return from before the batch
// chain does not go through step_failed, so the caller must deal with a batch that may still be
// open.
pu_bool pcrawler_fs_task_update_object(pcrawler_fs_task *task, const char *path,
                                       const pu_uchar_array *new_text,
                                       const pu_uchar_array *old_text, pu_uchar_array *merged) {
    pcrawler_fs *crawler = task->crawler;
    pu_elapse watch;
    pu_elapse_start(&watch);
    {
        object_holder fresh;
        if (!parse_one(static_cast<const char *>(new_text->data), pu_array_bytes(new_text),
                       &fresh.o)) {
            return false;
        }
        if (flag_of(&fresh.o, pav_didl_attribute_name_pemra_persist_across_crawls())) return true;
    }
    if (!pcrawler_fs_merge_persistent(new_text, old_text, merged)) return false;
    // The filter runs on the merged text and may change it, which is why the object used for the
    // events is parsed from merged afterwards and not taken from the earlier parse.
    if (!pcrawler_fs_filter_object(crawler, PCRAWLER_FS_FILTER_UPDATE, path, merged)) return true;
    object_holder object;
    bool ok =
        pcrawler_fs_task_batch_begin(task) &&
        parse_one(static_cast<const char *>(merged->data), pu_array_bytes(merged), &object.o) &&
        pcrawler_fs_cds_update(crawler->db, crawler->connection, merged);
    if (ok) {
        // The parent id comes from the text just written, so the cache is corrected for the
        // container that the stored object names. This happens before the events, while the write
        // is still the latest change.
        child_written(task, attribute(&object.o, pav_didl_attribute_name_parent_id()),
                      id_of(&object.o));
        ok = pcrawler_fs_notify(crawler, crawler->connection, PCRAWLER_FS_EVENT_UPDATED, &object.o,
                                path);
    }
    if (ok) {
        pcrawler_fs_item_hook_info info = {crawler,
                                           PCRAWLER_FS_HOOK_OBJECT_UPDATED,
                                           path,
                                           id_of(&object.o),
                                           merged,
                                           crawler->db,
                                           crawler->connection};
        ok = pcrawler_fs_call_item_hooks(crawler, &info);
    }
    bool end_failed = false;
    if (ok && !pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED)) {
        ok = false;
        end_failed = true;
    }
    if (ok) {
        pu_log_dv(k_tag, "%s %4ums (%s)", "updated object", pu_elapse_total(&watch),
                  file_or_empty(&object.o));
        return true;
    }
    pu_log_wv(k_tag, "%s %4ums (%s)", "failed to update object", pu_elapse_total(&watch),
              path != nullptr ? path : "");
    step_failed(task, end_failed);
    return false;
}

pu_bool pcrawler_fs_task_create_container(pcrawler_fs_task *task, const char *path,
                                          const char *parent_id, pu_uchar_array *id,
                                          const char *playlist, pu_bool *vetoed) {
    *vetoed = false;
    pcrawler_fs *crawler = task->crawler;
    pu_elapse watch;
    pu_elapse_start(&watch);
    // Only a container directly below the root can be made persistent. A subfolder further down is
    // created without the mark even when the task asks for persistence.
    const bool persistent = task->persistence && strcmp(parent_id, crawler->root_container_id) == 0;
    if (persistent) {
        pu_log_dv(k_tag, "container [%s] will be created with pemra:persitence attribute", path);
    }
    bytes text;
    // The container text is made first, filling id and text, and is then handed to the step that
    // stores it or reports a veto.
    bool ok = pcrawler_fs_task_batch_begin(task) &&
              pcrawler_fs_cds_make_container(crawler, crawler->db, crawler->connection, parent_id,
                                             path, playlist, persistent, id, &text.a) &&
              pcrawler_fs_cds_add_object(crawler, crawler->db, crawler->connection, &text.a, path,
                                         vetoed, nullptr);
    // A veto counts as success but stores nothing, so a caller must test vetoed before it uses the
    // id. The batch is ended as a read, because there is no change to report.
    if (ok && *vetoed) {
        pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_READ);
        pu_log_dv(k_tag, "%s %4ums (%s)", "canceled to create container by user",
                  pu_elapse_total(&watch), path);
        return true;
    }
    object_holder object;
    // Parsed only after the object was stored, since a filter may have changed the text on the
    // way.
    ok = ok && parse_one(text.str(), text.size(), &object.o);
    if (ok) {
        child_written(task, parent_id, pu_uchar_array_str(id));
        ok = pcrawler_fs_notify(crawler, crawler->connection, PCRAWLER_FS_EVENT_ADDED, &object.o,
                                path);
    }
    bool end_failed = false;
    if (ok) {
        count_created(task);
        if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED)) {
            ok = false;
            end_failed = true;
        }
    }
    if (ok) {
        // Set only after the batch has ended well. sync_existing_item reads it on a first run to
        // decide which event an unchanged item gets.
        if (persistent) task->has_persistence = 1;
        pu_log_dv(k_tag, "%s %4ums (%s)", "created container", pu_elapse_total(&watch), path);
        return true;
    }
    step_failed(task, end_failed);
    pu_log_wv(k_tag, "%s %4ums (%s)", "failed to create container", pu_elapse_total(&watch), path);
    return false;
}

// Both texts start out as the stored object. The check edits text alone, and old_text stays
// untouched as the source of the persistent elements for the merge. If nothing changed, there is
// neither a write nor an event.
pu_bool pcrawler_fs_task_update_container(pcrawler_fs_task *task, const char *path,
                                          const pav_didl_object *existing) {
    bytes old_text, text, merged;
    pu_bool changed = false;
    if (!pav_didl_object_make_xml(existing, &old_text.a) || !pu_array_cat(&text.a, &old_text.a) ||
        !pcrawler_fs_cds_check_container(task->crawler, path, existing, &text.a, &changed)) {
        return false;
    }
    if (!changed) return true;
    return pcrawler_fs_task_update_object(task, path, &text.a, &old_text.a, &merged.a);
}

// Whether every album-art picture of the object named by pemra:file still exists.
static bool album_art_present(const pav_didl_object *object) {
    if (object->properties == nullptr) return true;
    const char *art = pav_didl_property_name_upnp_album_art_uri();
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        // Property names are interned, so comparing pointers is enough. Pictures without
        // pemra:file are passed over, and an object with no pictures counts as complete.
        if (p->name != art) continue;
        const char *file = pav_didl_object_attribute_array_get_value(
            p->attributes, pav_didl_attribute_name_pemra_file());
        struct stat st;
        // Any stat error counts as a missing picture, including a folder that may not be searched.
        if (file != nullptr && stat(file, &st) != 0) return false;
    }
    return true;
}

// Steps 6 and 7: a new item for the file.
static bool create_item(pcrawler_fs_task *task, const char *path, const char *parent_id,
                        const std::string &mime, const std::string &extension,
                        const char *playlist) {
    pcrawler_fs *crawler = task->crawler;
    pu_elapse watch;
    pu_elapse_start(&watch);
    // One lap per step: making the item, checking its type, storing it, notifying, the hooks and
    // the batch end. Steps that are not reached stay 0 in the log line.
    uint32_t t[6] = {0};
    bytes id, text;
    doc_holder doc;
    bool ignored = false;
    // Why the file is not listed; the item maker says it itself when the file cannot be read
    // or parsed, and the object filter when an ignore pattern matches.
    std::string excluded;
    bool mismatch = false;
    bool ok = pcrawler_fs_task_batch_begin(task);
    // Kept apart from ok, which later steps overwrite, so that the end of the function can tell an
    // item that was never made from one that could not be stored.
    const bool made =
        ok && pcrawler_fs_cds_make_item(crawler, crawler->db, crawler->connection, parent_id, path,
                                        mime.c_str(), playlist, &id.a, &text.a, &doc.d);
    ok = made;
    t[0] = lap(&watch);
    object_holder built;
    if (ok) {
        ok = parse_one(text.str(), text.size(), &built.o);
        const std::string format = content_format_of(&built.o);
        const int media_class = media_class_of(format);
        // The class is a bit in a mask: a video file in a folder that shares only audio gives 0
        // here and is ignored. A format of no known class is ignored as well, whatever the folder
        // shares.
        if (ok && (media_class == 0 || (media_class & task->media_class) == 0)) {
            pu_log_dv(k_tag, "Unsupported Media Class: %s", format.c_str());
            excluded = "the folder does not share its media class (" + format + ")";
            ignored = true;
        } else if (ok && !content_format_matches(crawler, &built.o, extension, path)) {
            excluded = "its content (" + format + ") is not a shared type for ." + extension;
            mismatch = true;
            ignored = true;
        }
    }
    t[1] = lap(&watch);
    if (ok && !ignored) {
        pu_bool vetoed = false;
        ok = pcrawler_fs_cds_add_object(crawler, crawler->db, crawler->connection, &text.a, path,
                                        &vetoed, doc.d);
        // A filter's veto leaves excluded empty, so the end of the function logs no reason of its
        // own for it.
        ignored = vetoed;
    }
    t[2] = lap(&watch);
    // From here on created means that the item is in the database. Later failures therefore have
    // something to undo and can no longer end the batch as a mere read.
    bool created = ok && !ignored;
    object_holder rewritten;
    bool end_failed = false;
    if (created) {
        child_written(task, parent_id, id.str());
        // Only an object filter can have changed the text since it was parsed above.
        pav_didl_object *written = &built.o;
        if (pu_array_count(&crawler->object_filters) > 0) {
            ok = parse_one(text.str(), text.size(), &rewritten.o);
            written = &rewritten.o;
        }
        ok = ok && pcrawler_fs_notify(crawler, crawler->connection, PCRAWLER_FS_EVENT_ADDED,
                                      written, path);
        t[3] = lap(&watch);
        // The item is stored and already in the cached children, but its listeners were not all
        // served. The cache is dropped and the item deleted again, so that the database holds no
        // item whose arrival was not announced.
        if (!ok) {
            task->scratch->invalidate();
            if (!pcrawler_fs_cds_destroy(crawler->db, crawler->connection, id.str())) {
                pu_log_wv(k_tag, "cannot remove %s again after its events failed; it stays listed",
                          id.str());
            }
        } else {
            count_created(task);
            pcrawler_fs_item_hook_info info = {crawler,
                                               PCRAWLER_FS_HOOK_ITEM_CREATED,
                                               path,
                                               id.str(),
                                               &text.a,
                                               crawler->db,
                                               crawler->connection};
            ok = pcrawler_fs_call_item_hooks(crawler, &info);
            t[4] = lap(&watch);
            if (ok && !pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED)) {
                ok = false;
                end_failed = true;
            }
            t[5] = lap(&watch);
        }
    }
    if (created && ok) {
        pu_log_dv(k_tag, "%s %4ums (%s) %u,%u,%u,%u,%u,%u", "created item", pu_elapse_total(&watch),
                  path, t[0], t[1], t[2], t[3], t[4], t[5]);
        return true;
    }
    // A file that becomes no item (it cannot be parsed, its class or format is not shared, a
    // filter vetoed it) wrote nothing but its sequence number, so the batch goes on as after a
    // read; only a step the database failed ends the batch at once.
    const bool database_failed =
        crawler->connection != nullptr &&
        pcdsrdb_get_error(crawler->db, crawler->connection) != PCDSRDB_ERROR_NONE;
    // The batch goes on as after a read if nothing was stored and either the file was ignored or
    // the database reports no error. An unparseable file thus costs one skipped item, while a
    // database error, or any failure after the item was stored, goes to step_failed.
    if (!created && !end_failed && (ignored || !database_failed)) {
        pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ);
    } else {
        step_failed(task, end_failed);
    }
    // The return value is false for an ignored file as well as for a failed one; only a stored
    // item gives true. What sets the cases apart is the log: a reason for an excluded file, a
    // debug line when no item was made, and a warning when storing failed.
    if (ok && ignored) {
        pu_log_dv(k_tag, "%s %4ums (%s)", "ignored to create item by user", pu_elapse_total(&watch),
                  path);
        // A media class the folder does not share is the user's choice: info, not a warning.
        if (!excluded.empty())
            pcrawler_fs_log_unlisted(crawler, k_tag, mismatch, path, "%s", excluded.c_str());
    } else if (!made) {
        pu_log_dv(k_tag, "%s %4ums (%s)", "failed to create item", pu_elapse_total(&watch), path);
    } else {
        pu_log_wv(k_tag, "%s is not listed: its item cannot be stored (%4ums)", path,
                  pu_elapse_total(&watch));
    }
    return false;
}

// Step 3: an existing item that is not a playlist.
static bool sync_existing_item(pcrawler_fs_task *task, const char *path,
                               const pav_didl_object *existing, const std::string &mime,
                               const std::string &extension) {
    pcrawler_fs *crawler = task->crawler;
    pu_bool skipped = false;
    const std::string format = content_format_of(existing);
    // Without a content format neither the class nor the type can be checked, so the item is
    // destroyed instead of being kept unchecked.
    if (format.empty()) {
        return pcrawler_fs_task_destroy_object2(task, existing, &skipped);
    }
    const int media_class = media_class_of(format);
    // The same mask test as in create_item, so that an item stored earlier disappears once its
    // folder stops sharing that class.
    if (media_class == 0 || (media_class & task->media_class) == 0) {
        pu_log_dv(k_tag, "Unsupported Media Class: %s", format.c_str());
        return pcrawler_fs_task_destroy_object2(task, existing, &skipped);
    }
    pu_elapse watch;
    pu_elapse_start(&watch);
    bytes old_text, text, merged;
    pu_bool changed = false;
    doc_holder fresh;
    // The stored text is made only for an item the populators change.
    if (!pcrawler_fs_cds_check_item(crawler, path, mime.c_str(), existing, &text.a, &changed,
                                    &fresh.d) ||
        (changed && !pav_didl_object_make_xml(existing, &old_text.a))) {
        // An item that can no longer be checked against its file is removed from the listing.
        return pcrawler_fs_task_destroy_object2(task, existing, &skipped);
    }
    const uint32_t check_ms = lap(&watch);
    bool ok = true;
    if (changed) {
        bool matches = true;
        // The type is checked again only when the check handed back a document. The file behind
        // the path may now hold another format than the stored item says.
        if (fresh.d != nullptr) {
            object_holder rebuilt;
            matches = parse_one(text.str(), text.size(), &rebuilt.o) &&
                      content_format_matches(crawler, &rebuilt.o, extension, path);
        }
        ok = matches && pcrawler_fs_task_update_object(task, path, &text.a, &old_text.a, &merged.a);
        if (!ok) {
            // A type mismatch or an early return of the update leaves the batch unfinished. It is
            // ended here before the destroy begins its own step.
            pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_READ);
            pcrawler_fs_task_destroy_object2(task, existing, &skipped);
        }
    } else {
        // Nothing is written for an unchanged item, but the listeners still hear of it. With
        // enabled set, or on a first run with has_persistence set, it is announced as updated;
        // with enabled 0 and first 0 it is announced as unchanged.
        const int type = task->enabled || (task->first && task->has_persistence)
                             ? PCRAWLER_FS_EVENT_UPDATED
                             : PCRAWLER_FS_EVENT_UNCHANGED;
        // notify takes a modifiable object while existing is const, so the listeners work on a
        // copy.
        object_holder copy;
        ok = pav_didl_object_copy(existing, &copy.o) && notify(task, type, &copy.o, path);
        if (!ok) {
            step_failed(task, false);
            pcrawler_fs_task_destroy_object2(task, existing, &skipped);
        }
    }
    pu_log_dv(nullptr,
              "update item %4u (%s) %u,%u update:%u enabled:%u first_sync:%u has_persistence:%u",
              pu_elapse_total(&watch), path, check_ms, lap(&watch), changed ? 1u : 0u,
              task->enabled, task->first, task->has_persistence);
    return ok;
}

pu_bool pcrawler_fs_task_sync_file(pcrawler_fs_task *task, const char *path, const char *parent_id,
                                   const pav_didl_object *existing, pu_bool in_folder_walk,
                                   const char *playlist) {
    pu_bool skipped = false;
    // An item whose upload is still running is left alone, since its file is incomplete and would
    // be judged wrongly.
    if (existing != nullptr && is_receiving_upload(existing)) return true;
    const std::string extension = extension_of(path);
    // Which types are shared is the user's choice, and a normal scan meets many files of other
    // types: those are told at info level, once per file and scan.
    if (extension.empty()) {
        // An object already stored for a path without extension is kept silently, unlike one whose
        // extension is not shared, which is destroyed below.
        if (existing == nullptr)
            pcrawler_fs_log_unlisted(task->crawler, k_tag, false, path,
                                     "its type is not shared (no extension)");
        return true;
    }
    const std::string mime = mime_of(task->crawler, extension);
    if (mime.empty()) {
        if (existing != nullptr)
            pu_log_iv(k_tag, "%s is no longer listed: its type .%s is not shared", path,
                      extension.c_str());
        else
            pcrawler_fs_log_unlisted(task->crawler, k_tag, false, path,
                                     "its type .%s is not shared", extension.c_str());
        return existing != nullptr ? pcrawler_fs_task_destroy_object2(task, existing, &skipped)
                                   : true;
    }
    const bool is_playlist = strcasecmp(mime.c_str(), k_playlist_type) == 0;
    if (existing != nullptr && is_playlist) {
        // Outside the folder walk an existing playlist is not examined at all, and success is
        // returned.
        if (!in_folder_walk) return true;
        const char *stamp = attribute(existing, pav_didl_attribute_name_pemra_timestamp());
        struct stat st;
        // Without a stored stamp or a readable file there is no way to tell whether the playlist
        // is current, so its container is destroyed and the call reports false.
        if (stamp == nullptr || stat(path, &st) != 0) {
            pcrawler_fs_task_destroy_object2(task, existing, &skipped);
            return false;
        }
        char now[24];
        // The formatter returns the number of characters written, which is where the terminating
        // NUL goes. A 64-bit number has at most 20 digits, so 24 bytes are enough.
        now[pu_str_fmt_uint64(now, static_cast<uint64_t>(st.st_mtime))] = '\0';
        // The stamp is compared as decimal text, so any difference in the modification time
        // counts, an older file included. With an equal stamp and all pictures present, only the
        // container's own data is checked and the entries are not read again. Otherwise the
        // container is destroyed and built anew from the file.
        if (strcmp(stamp, now) == 0 && album_art_present(existing)) {
            if (pcrawler_fs_task_update_container(task, path, existing)) return true;
            pcrawler_fs_task_destroy_object2(task, existing, &skipped);
            return false;
        }
        const char *parent = attribute(existing, pav_didl_attribute_name_parent_id());
        // Copied into a string of its own because the pointer leads into existing, which may
        // vanish with the destroy on the next line.
        const std::string parent_copy = parent != nullptr ? parent : parent_id;
        // The rebuild must not start after a failed destroy, or the playlist would be listed
        // twice.
        if (!pcrawler_fs_task_destroy_object2(task, existing, &skipped)) return false;
        return pcrawler_fs_task_sync_playlist(task, path, parent_copy.c_str());
    }
    if (existing != nullptr) return sync_existing_item(task, path, existing, mime, extension);
    // New playlists are followed only from the folder walk. The entries of a playlist arrive here
    // with in_folder_walk false, so a playlist that names another one, or itself, cannot start a
    // recursion.
    if (is_playlist)
        return in_folder_walk ? pcrawler_fs_task_sync_playlist(task, path, parent_id) : true;
    // Inside a playlist container only audio files become items: an entry of type "video/mp4" is
    // passed over and still counts as success.
    if (playlist != nullptr && strncasecmp(mime.c_str(), "audio/", 6) != 0) return true;
    return create_item(task, path, parent_id, mime, extension, playlist);
}

// Makes a container for the playlist, named after its file, and then an item in it for each usable
// entry. Once the container exists the result is true, even if the list cannot be read or single
// entries fail.
pu_bool pcrawler_fs_task_sync_playlist(pcrawler_fs_task *task, const char *path,
                                       const char *parent_id) {
    bytes name, id;
    if (!pmsd_util_get_title_from_path(path, &name.a, false)) return false;
    const std::string title = name.str() != nullptr ? name.str() : "";
    pu_bool vetoed = false;
    if (!pcrawler_fs_task_create_container(task, path, parent_id, &id.a, title.c_str(), &vetoed))
        return false;
    if (vetoed) return true;
    // The id is copied so that it serves as the parent of every entry in the loop below.
    const std::string container = id.str();
    pu_array entries;
    pu_array_init(&entries, sizeof(pplaylist_m3u_entry));
    if (!pplaylist_m3u_read(path, true, &entries, &task->scratch->top_folders)) {
        // A playlist that cannot be read whole leaves its container empty.
        pplaylist_m3u_entry_array_free(&entries);
        return true;
    }
    for (uint32_t i = 0; i < pu_array_count(&entries); ++i) {
        // Tested before each entry, so a long playlist reacts to a cancel between two files. The
        // items made so far stay, and the entries are still freed after the loop.
        if (canceled_or_stopped(task)) break;
        auto *e = static_cast<pplaylist_m3u_entry *>(pu_array_get_pos(&entries, i));
        const char *scheme = pu_uri_get_protocol(&e->uri);
        const char *uri_path = pu_uri_get_path(&e->uri);
        // Only local files can become items, so entries such as http streams are skipped without
        // ending the loop.
        if (scheme == nullptr || strcmp(scheme, "file") != 0 || uri_path == nullptr) continue;
        bytes file;
        // The file system needs the plain name: "/m/My%20Song.mp3" becomes "/m/My Song.mp3".
        if (!pu_uri_unescape_path(uri_path, &file.a)) continue;
        // The result is ignored, so one bad entry does not cost the rest. Passing no existing
        // object means that each entry is treated as new, and a file listed twice is offered
        // twice. The title tells sync_file that the item belongs to a playlist.
        pcrawler_fs_task_sync_file(task, file.str(), container.c_str(), nullptr, false,
                                   title.c_str());
    }
    pplaylist_m3u_entry_array_free(&entries);
    return true;
}
