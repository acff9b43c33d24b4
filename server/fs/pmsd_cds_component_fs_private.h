// What the source files of the file-system content component share: its log tag and error
// codes, small owners of buffers, parsed objects, documents and connections, DOM helpers by
// qualified name, and the operations on the uploading-files list.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "av/pav_didl_object.h"
#include "server/fs/pmsd_cds_component_fs.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"

namespace pmsd_fs {

constexpr const char *kTag = "pmsd_cds_component_fs";
constexpr const char *kActionFailed = "501";
constexpr const char *kArgumentValueInvalid = "600";
constexpr const char *kNoSuchObject = "701";
constexpr const char *kInvalidCurrentTagValue = "702";
constexpr const char *kInvalidNewTagValue = "703";
constexpr const char *kRequiredTag = "704";
constexpr const char *kReadOnlyTag = "705";
constexpr const char *kParameterMismatch = "706";
constexpr const char *kNoSuchContainer = "710";
constexpr const char *kRestrictedObject = "711";
constexpr const char *kBadMetadata = "712";
constexpr const char *kRestrictedParentObject = "713";
constexpr const char *kSourceResourceAccessDenied = "715";
constexpr const char *kCannotProcessTheRequest = "720";

// Longest path the component builds, with its NUL.
constexpr size_t kPathMax = 4096;

struct buffer {
    buffer() { pu_uchar_array_init(&b); }
    ~buffer() { pu_array_free(&b); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    // The bytes as text, without a NUL of their own.
    std::string text() const;
    pu_uchar_array b;
};

struct objects {
    objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~objects() { pav_didl_object_array_free_object(&a); }
    objects(const objects &) = delete;
    objects &operator=(const objects &) = delete;
    uint32_t count() const { return pu_array_count(&a); }
    pav_didl_object *first() { return static_cast<pav_didl_object *>(pu_array_get_pos(&a, 0)); }
    // Parses DIDL-Lite text into the array (emptied first).
    bool parse(const char *text, size_t length);
    pu_array a;
};

struct document {
    document() = default;
    explicit document(xmlDoc *d) : doc(d) {}
    ~document() {
        if (doc != nullptr) xmlFreeDoc(doc);
    }
    document(const document &) = delete;
    document &operator=(const document &) = delete;
    xmlDoc *doc = nullptr;
};

// A connection of the operation's own with at most one open transaction, rolled back and
// freed when the owner goes.
struct connection {
    explicit connection(pcdsrdb *database);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    bool begin(uint32_t flags);
    bool commit();
    void rollback();
    pcdsrdb *db;
    pcdsrdb_connection *c;
    bool open = false;
};

// Attribute and property values of a parsed object by (plain) name; NULL when absent.
const char *attribute_of(const pav_didl_object *object, const char *name);
const pav_didl_object_property *property_of(const pav_didl_object *object, const char *name);
const char *property_attribute(const pav_didl_object_property *property, const char *name);

// "prefix:name" of a node.
std::string element_name(const xmlNode *node);
std::string attribute_name(const xmlAttr *attr);
std::string attribute_value(const xmlAttr *attr);
std::string text_of(const xmlNode *node);
// The first item or container element of a DIDL-Lite document.
xmlNode *object_element(xmlDoc *doc);
xmlNode *first_child_element(xmlNode *node);
xmlNode *next_element(xmlNode *node);
// Whole document text without the XML declaration.
bool dump(xmlDoc *doc, pu_uchar_array *out);

// Destroys the object in a write transaction of its own.
bool destroy_db_object(pcdsrdb *database, const char *object_id);
// Saves the list (lock held by the caller); true without a path.
bool save_uploading_files(pmsd_cds_component_fs *component);
// Removes the id from the uploading files and saves the list, under the lock.
void unlist_upload(pmsd_cds_component_fs *component, const char *object_id);
// Runs the listeners with the crawler's event as the crawler would.
bool notify_listeners(pmsd_cds_component_fs *component, pcrawler_fs_cds_context *context,
                      pav_didl_object *parent);
// The container id that "DLNA.ORG_AnyContainer" stands for, resolved on the connection; the
// transaction may be ended and a new one of kind continue_flags begun while folders are made.
bool resolve_any_container(pmsd_cds_component_fs *component, connection *c,
                           const pu_str_array *sync_dirs, void *parsed, uint32_t continue_flags,
                           std::string *container_id, const char **error_code);

}  // namespace pmsd_fs
