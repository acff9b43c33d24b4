// The file-system content component: its object and wiring, start, stop and free, the ids it
// takes, the relay of crawler events, the uploading-files list, and the resolution of
// "DLNA.ORG_AnyContainer" to the default upload folder's container (see the header).
//
// Decisions a reader would not guess:
// - A shared folder contains the upload folder only as a whole path component: /data/music/
//   holds /data/music/new/, /data/music holds nothing of /data/musicx/.
// - Resolving the upload folder may have to make folders and their containers. A caller in a
//   write transaction (CreateObject) gets them in that transaction, so they are committed or
//   rolled back with the object; a caller in a read transaction has it replaced by a write
//   transaction for the creation, committed, and then a read transaction again.
// - The uploading-files list holds at most kMaxListBytes at start; what lies beyond is not
//   read (the list is our own and never grows near it).
#include "server/fs/pmsd_cds_component_fs.h"

#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "crawler/pcrawler_fs_cds.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/fs/pmsd_cds_component_fs_private.h"
#include "server/fs/pmsd_upload_wait.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace pmsd_fs {

// Maps an upload to a database container and its folder, tells listeners about crawler events, and
// records unfinished uploads on disk so that the next start can remove their leftovers. Database
// work goes through a connection object that rolls back whatever was not committed, so an early
// return needs no clean-up. A component is created, given its crawler and handlers by the setters,
// started, stopped and freed; callers find these entry points by name through the table near the
// end. The component's lock covers the list of uploads when an entry is removed, and the started
// flag.
std::string buffer::text() const {
    if (b.used == 0) return std::string();
    const char *data = static_cast<const char *>(b.data);
    // Stops at the first zero byte or at the used length, so the text comes out the same with or
    // without a terminator: "abc" gives "abc" for a used count of 3 or 4.
    return std::string(data, strnlen(data, b.used));
}

// Empties the array first, so a reused instance holds only the objects of this text. A null text
// gives false and leaves the array empty.
bool objects::parse(const char *text, size_t length) {
    pav_didl_object_array_truncate_object(&a);
    return text != nullptr && pav_didl_parser_packed_parse(text, length, &a);
}

// A null database leaves c null, and begin then returns false, so callers need to check only
// begin.
connection::connection(pcdsrdb *database)
    : db(database), c(database != nullptr ? pcdsrdb_create_connection(database) : nullptr) {}

connection::~connection() {
    if (c == nullptr) return;
    // This makes an early return between begin and commit undo its work. It must come before the
    // connection is freed.
    if (open) pcdsrdb_rollback(db, c);
    pcdsrdb_free_connection(db, c);
}

bool connection::begin(uint32_t flags) {
    if (c == nullptr) return false;
    // Starting again drops uncommitted work of the transaction still open. write_scope relies on
    // this to replace a read transaction with a write one.
    if (open) rollback();
    open = pcdsrdb_begin_with_flags(db, c, flags);
    return open;
}

bool connection::commit() {
    if (!open) return false;
    // Cleared before the call, so a failed commit is reported once and the destructor does not
    // roll back a transaction that has already been ended.
    open = false;
    return pcdsrdb_commit(db, c);
}

// Harmless to call twice or with nothing open, because the flag is tested and cleared first.
void connection::rollback() {
    if (!open) return;
    open = false;
    pcdsrdb_rollback(db, c);
}

// Returns the value of the first attribute with exactly this name. A null object or one without
// attributes gives null, and the pointer belongs to the object, so it must not outlive it.
const char *attribute_of(const pav_didl_object *object, const char *name) {
    const pav_didl_object_attribute_array *a = object != nullptr ? object->attributes : nullptr;
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i) {
        if (strcmp(a->attributes[i].name, name) == 0) return a->attributes[i].value;
    }
    return nullptr;
}

// Gives only the first property of that name; a caller that needs repeated properties has to walk
// the array itself.
const pav_didl_object_property *property_of(const pav_didl_object *object, const char *name) {
    const pav_didl_object_property_array *p = object != nullptr ? object->properties : nullptr;
    for (uint32_t i = 0; p != nullptr && i < p->count; ++i) {
        if (strcmp(p->properties[i].name, name) == 0) return &p->properties[i];
    }
    return nullptr;
}

// Accepts the null that property_of returns for a missing property, so the two calls can be nested
// without a check between them.
const char *property_attribute(const pav_didl_object_property *property, const char *name) {
    const pav_didl_object_attribute_array *a = property != nullptr ? property->attributes : nullptr;
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i) {
        if (strcmp(a->attributes[i].name, name) == 0) return a->attributes[i].value;
    }
    return nullptr;
}

namespace {

// Joins the prefix as written in the document with the local name, for example "dc" and "title" to
// "dc:title". An element in a default namespace has no prefix and gives the bare name. The
// namespace address is not looked at, so the same element under another prefix compares as
// different.
std::string qualified(const xmlNs *ns, const xmlChar *name) {
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char *>(ns->prefix);
        out += ":";
    }
    out += reinterpret_cast<const char *>(name);
    return out;
}

}  // namespace

std::string element_name(const xmlNode *node) {
    return qualified(node->ns, node->name);
}

std::string attribute_name(const xmlAttr *attr) {
    return qualified(attr->ns, attr->name);
}

std::string attribute_value(const xmlAttr *attr) {
    // The last argument asks libxml2 to replace entity references by their text. The result is a
    // new string, or null for an attribute without content, which becomes an empty string here.
    xmlChar *v = xmlNodeListGetString(attr->doc, attr->children, 1);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

std::string text_of(const xmlNode *node) {
    // Collects the text of the node and of its descendants, so nested elements contribute too. The
    // string belongs to the caller and is released with xmlFree after the copy.
    xmlChar *v = xmlNodeGetContent(node);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

// Skips the text and comment nodes that libxml2 keeps between elements, such as line breaks in
// indented XML.
xmlNode *next_element(xmlNode *node) {
    for (xmlNode *n = node != nullptr ? node->next : nullptr; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

xmlNode *first_child_element(xmlNode *node) {
    for (xmlNode *n = node != nullptr ? node->children : nullptr; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

// Looks only at direct children of the root and takes the first item or container. The names are
// compared with their prefix, so an element written as "x:item" is passed over.
xmlNode *object_element(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    for (xmlNode *n = first_child_element(root); n != nullptr; n = next_element(n)) {
        const std::string name = element_name(n);
        if (name == "item" || name == "container") return n;
    }
    return nullptr;
}

bool dump(xmlDoc *doc, pu_uchar_array *out) {
    // Emptied first so that the new document replaces the old content of the array.
    pu_array_truncate(out);
    return pu_xml_dom_doc_dump(doc, out, true) != nullptr;
}

// Works in a transaction of its own, apart from any that the caller has open. If the removal
// fails, commit is not reached and the destructor rolls back.
bool destroy_db_object(pcdsrdb *database, const char *object_id) {
    connection c(database);
    return c.begin(PCDSRDB_WRITE) && pcdsrdb_destroy_object(database, c.c, object_id) && c.commit();
}

namespace {

// The temporary name of a settings file: ".tmp." before its last component.
bool temporary_name(const std::string &path, std::string *out) {
    // "/var/up/list" becomes "/var/up/.tmp.list". Keeping the same folder lets the later rename
    // replace the file in one step within one file system.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *out = ".tmp." + path;
    } else {
        *out = path.substr(0, slash + 1) + ".tmp." + path.substr(slash + 1);
    }
    // The temporary name is five characters longer than the path, so when it fits, the path fits
    // too.
    return out->size() < kPathMax;
}

// Opening with truncation already empties the file; nothing is written before it is closed.
bool truncate_file(const char *path) {
    int fd = -1;
    if (!pu_file_open_truncate_private(&fd, path)) return false;
    return pu_file_close(fd);
}

}  // namespace

// Writes the whole list to a temporary file and renames it over the real one, so a failure on the
// way leaves the old list as it was. Without a configured path there is nothing to keep and the
// result is true. It takes no lock itself; unlist_upload calls it with the lock held.
bool save_uploading_files(pmsd_cds_component_fs *component) {
    if (component->uploading_files_path == nullptr) return true;
    std::string tmp;
    if (!temporary_name(component->uploading_files_path, &tmp)) return false;
    int fd = -1;
    if (!pu_file_open_truncate_private(&fd, tmp.c_str())) {
        pu_log_ev(kTag, "cannot write %s", tmp.c_str());
        return false;
    }
    bool ok = true;
    const uint32_t n = pu_array_count(&component->uploading_files.list);
    // One string per line, in list order. An entry is a pair, object id and then file path, which
    // clean_uploading_files reads back as two lines.
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *s = pu_str_array_get_pos(&component->uploading_files, i);
        ok = pu_file_write_all(fd, s, strlen(s)) && pu_file_write_all(fd, "\n", 1);
    }
    // A failed flush counts like a failed write, so the rename below is reached only with a list
    // that was written completely.
    ok = ok && pu_file_flush(fd);
    pu_file_close(fd);
    if (!ok) {
        pu_file_remove(tmp.c_str());
        return false;
    }
    return pu_file_rename(tmp.c_str(), component->uploading_files_path);
}

void unlist_upload(pmsd_cds_component_fs *component, const char *object_id) {
    pu_mutex_guard guard(&component->lock);
    // An id that is not listed returns here, which avoids rewriting the file for nothing.
    if (!pu_param_contains_by_name(&component->uploading_files, object_id)) return;
    pu_param_remove(&component->uploading_files, object_id);
    // The entry is already gone from memory at this point. A failed save is only logged, and the
    // file then still names the finished upload until a later save or stop.
    if (!save_uploading_files(component))
        pu_log_wv(kTag, "cannot save the list of uploads in progress after %s finished", object_id);
}

// Sends an event raised by the component through the same relay as the crawler's own, so listeners
// see both alike and can refuse either.
bool notify_listeners(pmsd_cds_component_fs *component, pcrawler_fs_cds_context *context,
                      pav_didl_object *parent) {
    return pmsd_cds_component_fs_crawler_event_relay(context, parent, component);
}

namespace {

std::string with_slash(std::string path) {
    // An empty path becomes "/", and one that already ends in a slash is unchanged.
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Both sides get a trailing slash before the beginnings are compared. "/srv/a/b/" starts with
// "/srv/a/", so it is inside; a folder also counts as inside itself.
bool is_inside(const std::string &dir, const std::string &path) {
    const std::string d = with_slash(dir);
    return with_slash(path).compare(0, d.size(), d) == 0;
}

// Switches a read transaction to a write one while folders are made; restores it after.
struct write_scope {
    write_scope(connection *c, uint32_t continue_flags) : c_(c), flags_(continue_flags) {}
    bool enter() {
        // With a write transaction already open nothing is switched, so leave does not commit and
        // the caller decides about the new containers. A second enter is harmless as well.
        if (flags_ == PCDSRDB_WRITE || switched_) return true;
        // Set before begin, so leave restores the caller's kind of transaction even if the write
        // one could not be started.
        switched_ = true;
        return c_->begin(PCDSRDB_WRITE);
    }
    bool leave(bool ok) {
        // Nothing was switched, so the caller's transaction stays open and the result passes
        // through unchanged.
        if (!switched_) return ok;
        switched_ = false;
        if (ok) {
            ok = c_->commit();
        } else {
            c_->rollback();
        }
        // begin stands first so that it runs even after a failure, because the caller goes on
        // using the connection. The result is true only if the work, the commit and this begin all
        // succeeded.
        return c_->begin(flags_) && ok;
    }
    connection *c_;
    uint32_t flags_;
    bool switched_ = false;
};

// The container child of parent whose pemra:file is path (exact) or, with prefix, a folder
// that holds path; its id and pemra:file go to the outputs.
bool find_child_container(pmsd_cds_component_fs *component, connection *c,
                          const std::string &parent, const std::string &path, bool prefix,
                          std::string *id, std::string *file, bool *found) {
    *found = false;
    buffer text;
    objects children;
    // False from here means that the database could not be read; a missing child is reported
    // through found instead.
    if (!pmsd_cds_rdb_browse_children(component->database, c->c, parent.c_str(), 0, 0,
                                      "@pemra:file", nullptr, nullptr, &children.a, &text.b)) {
        return false;
    }
    for (uint32_t i = 0; i < children.count(); ++i) {
        auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&children.a, i));
        if (strcmp(o->name, "container") != 0) continue;
        const char *f = attribute_of(o, "pemra:file");
        const char *oid = attribute_of(o, "id");
        if (f == nullptr || oid == nullptr || *f == '\0') continue;
        // For the path "/srv/a/b/c", a child with "/srv/a/b" matches in prefix mode and not in
        // exact mode. A trailing slash on either side makes no difference.
        const bool match = prefix ? is_inside(f, path) : with_slash(f) == with_slash(path);
        if (!match) continue;
        *id = oid;
        *file = f;
        *found = true;
        return true;
    }
    // The search worked but no child matched, so the result is true while found stays false.
    return true;
}

bool create_container(pmsd_cds_component_fs *component, connection *c, const std::string &parent,
                      const std::string &path, std::string *id) {
    buffer new_id, text;
    pu_bool vetoed = false;
    // A veto counts as a failure even when the call itself succeeds, and id is then left
    // unchanged.
    if (!pcrawler_fs_cds_create_container(component->crawler, component->database, c->c,
                                          parent.c_str(), path.c_str(), nullptr, &new_id.b, &text.b,
                                          &vetoed) ||
        vetoed) {
        return false;
    }
    *id = new_id.text();
    return true;
}

bool ensure_directory(const std::string &path, bool with_parents) {
    // An existing folder is a success, so this can be called again for a path that is partly
    // there.
    if (pu_file_is_dir(path.c_str())) return true;
    if (pu_file_is_file(path.c_str())) {
        pu_log_ev(kTag, "not directory : %s", path.c_str());
        return false;
    }
    // Without with_parents only the last folder is made, and a missing parent is an error.
    return with_parents ? pmsd_cds_component_fs_make_dirs(path.c_str()) : pu_dir_make(path.c_str());
}

// The container of the shared folder that holds the upload folder.
bool sync_container(pmsd_cds_component_fs *component, connection *c, write_scope *scope,
                    const std::string &sync_dir, std::string *id) {
    const char *root = pcrawler_fs_get_root_container_id(component->crawler);
    std::string file;
    bool found = false;
    if (!find_child_container(component, c, root, sync_dir, false, id, &file, &found)) return false;
    if (found) return true;
    pu_log_dv(kTag, "create the directory and the container for sync_dir : %s", sync_dir.c_str());
    // Entered only when the container is missing, so an upload folder that is already known costs
    // no write transaction.
    if (!scope->enter()) return false;
    // The container comes first because the database can be rolled back if the folder cannot be
    // made, while a folder already made would stay on disk.
    return create_container(component, c, root, with_slash(sync_dir), id) &&
           ensure_directory(sync_dir, true);
}

// Walks down from the shared folder's container to the upload folder's, making the missing
// folders and containers.
bool upload_container(pmsd_cds_component_fs *component, connection *c, write_scope *scope,
                      std::string current_id, std::string current_path,
                      const std::string &upload_dir, std::string *id) {
    // Descends through existing containers as far as they go. For "/srv/a/b/c" with containers for
    // "/srv/a" and "/srv/a/b", it moves to b, finds no child there that holds the target, and
    // leaves the loop to make c.
    for (;;) {
        // Tested before the search, so an existing upload container is returned without any write.
        if (with_slash(current_path) == with_slash(upload_dir)) {
            *id = current_id;
            return true;
        }
        std::string child_id, child_file;
        bool found = false;
        if (!find_child_container(component, c, current_id, upload_dir, true, &child_id,
                                  &child_file, &found)) {
            return false;
        }
        if (!found) break;
        current_id = child_id;
        current_path = child_file;
    }
    pu_log_dv(kTag, "create the directory and the container to upload_dir : %s",
              upload_dir.c_str());
    if (!scope->enter()) return false;
    std::string path = with_slash(current_path);
    const std::string target = with_slash(upload_dir);
    // Both paths end in a slash and path is a beginning of target, so comparing lengths is enough
    // to see whether levels are missing.
    while (path.size() < target.size()) {
        // Takes one more component per turn. From "/srv/a/" with target "/srv/a/b/c/", the search
        // starts at position 7, finds the slash at 8 and gives "/srv/a/b/"; the next turn gives
        // the full target. The slash at the end of target guarantees a match.
        const size_t end = target.find('/', path.size());
        path = target.substr(0, end + 1);
        std::string made;
        if (!create_container(component, c, current_id, path, &made)) {
            pu_log_ev(kTag, "cannot create the container of the folder %s", path.c_str());
            return false;
        }
        // One level is enough, since the loop goes from the top down and the level above was
        // handled in the turn before.
        if (!ensure_directory(path, false)) {
            pu_log_ev(kTag, "not direcotry: %s", path.c_str());
            pu_log_ev(kTag, "cannot make the folder %s", path.c_str());
            return false;
        }
        // The next level is created under the container just made, which keeps the database tree
        // in the shape of the folders.
        current_id = made;
    }
    *id = current_id;
    return true;
}

}  // namespace

bool resolve_any_container(pmsd_cds_component_fs *component, connection *c,
                           const pu_str_array *sync_dirs, void *parsed, uint32_t continue_flags,
                           std::string *container_id, const char **error_code) {
    buffer upload;
    // The handler chooses the folder from the parsed request. Without a handler, or when it fails,
    // the request is refused; an error code already set is kept, here and in the other failures
    // below.
    if (component->upload_dir_handler == nullptr ||
        !component->upload_dir_handler(component, parsed, &upload.b, component->upload_dir_user)) {
        pu_log_ev(kTag, "cannot find the upload folder for the new object");
        if (*error_code == nullptr) *error_code = kCannotProcessTheRequest;
        return false;
    }
    const std::string upload_dir = upload.text();
    pu_log_iv(kTag, "upload_dir: %s", upload_dir.c_str());
    std::string sync_dir;
    // The first shared folder that holds the upload folder wins, so list order matters when shared
    // folders are nested. Entries that are not absolute paths are skipped.
    for (uint32_t i = 0; i < pu_array_count(&sync_dirs->list); ++i) {
        const char *dir = pu_str_array_get_pos(sync_dirs, i);
        if (dir != nullptr && *dir == '/' && is_inside(dir, upload_dir)) {
            sync_dir = dir;
            break;
        }
    }
    // is_inside compares text only, so "/srv/a/../b" would pass as inside "/srv/a" though it names
    // another folder. Paths with such a component in the middle are refused.
    if (sync_dir.empty() || upload_dir.find("/../") != std::string::npos ||
        upload_dir.find("/./") != std::string::npos) {
        pu_log_ev(kTag, "The sync dir which contains the upload dir doesn't exist.");
        pu_log_ev(kTag, "the upload folder %s is not inside a shared folder", upload_dir.c_str());
        if (*error_code == nullptr) *error_code = kCannotProcessTheRequest;
        return false;
    }
    write_scope scope(c, continue_flags);
    std::string sync_id;
    bool ok = sync_container(component, c, &scope, sync_dir, &sync_id);
    if (!ok) pu_log_ev(kTag, "cannot find the container of the shared folder %s", sync_dir.c_str());
    if (ok) {
        ok = upload_container(component, c, &scope, sync_id, sync_dir, upload_dir, container_id);
        if (!ok)
            pu_log_ev(kTag, "cannot find or create the container of the upload folder %s",
                      upload_dir.c_str());
    }
    // Must run after a failure too, because it rolls back the switched transaction and reopens the
    // caller's. container_id may already be filled when the commit fails, so it counts only if the
    // result is true.
    ok = scope.leave(ok);
    if (!ok && *error_code == nullptr) *error_code = kCannotProcessTheRequest;
    return ok;
}

}  // namespace pmsd_fs

using namespace pmsd_fs;

namespace {

constexpr size_t kMaxListBytes = 1 << 20;
// A line longer than its limit makes clean_uploading_files skip the pair it belongs to.
constexpr size_t kMaxIdLine = 127;
constexpr size_t kMaxPathLine = 4096;

pmsd_cds_component_fs *of(cds_component_handle *handle) {
    return static_cast<pmsd_cds_component_fs *>(handle->instance);
}

const char *parameter(cds_component_handle *handle, const char *name) {
    // Null both for an unknown name and for a handle that is not attached to a service.
    return handle->service != nullptr ? pu_param_get_value_by_name(&handle->service->params, name)
                                      : nullptr;
}

bool read_bounded(const char *path, std::string *out) {
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) return false;
    char chunk[4096];
    bool ok = true;
    // Tested between chunks of 4096 bytes: 256 full chunks reach the limit of 1048576 and end the
    // loop.
    while (out->size() < kMaxListBytes) {
        size_t n = 0;
        if (!pu_file_read(fd, chunk, sizeof chunk, &n)) {
            // A read error makes the result false although out may hold some text; the caller then
            // discards it.
            ok = false;
            break;
        }
        if (n == 0) break;
        out->append(chunk, n);
    }
    pu_file_close(fd);
    return ok;
}

// Removes what the uploads listed at the last run left behind.
void clean_uploading_files(pmsd_cds_component_fs *component) {
    const char *path = component->uploading_files_path;
    std::string content;
    // A list that cannot be read is left as it is, and nothing is removed on the strength of
    // partial content.
    if (!read_bounded(path, &content)) return;
    std::vector<std::string> lines;
    // Empty lines are kept, because dropping one would shift ids and paths against each other.
    // "a\nb\n" gives two lines, and a last line without a line break still counts.
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        lines.push_back(content.substr(at, end - at));
        at = end + 1;
    }
    // Lines are taken as id and path. With five lines, the pairs are 0 and 1, then 2 and 3; the
    // fifth has no partner and is ignored.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        const std::string &id = lines[i];
        const std::string &file = lines[i + 1];
        if (id.empty() || file.empty() || id.size() > kMaxIdLine || file.size() > kMaxPathLine) {
            continue;
        }
        pu_log_iv(kTag, "clean interrupted upload: %s %s", id.c_str(), file.c_str());
        // A failure here does not stop the clean-up: the files of this upload and the remaining
        // pairs are still handled.
        if (!destroy_db_object(component->database, id.c_str())) {
            pu_log_wv(kTag, "cannot remove the interrupted upload %s from the database",
                      id.c_str());
        }
        pu_file_remove(file.c_str());
        pu_file_remove((file + ".ifo").c_str());
    }
    // Emptied only after the last pair, so a clean-up cut short is repeated at the next start.
    truncate_file(path);
}

// Replaces the list instead of adding to it. A null text empties the list and counts as success.
pu_bool add_list(pu_str_array *list, const char *csv) {
    pu_str_array_truncate(list);
    if (csv == nullptr) return true;
    return pu_csv_split(csv, list);
}

}  // namespace

pmsd_cds_component_fs *pmsd_cds_component_fs_create(pupnp *device, pcdsrdb *database) {
    // Zeroed memory gives null handlers, paths and crawler and a cleared started flag, which the
    // other functions test for.
    auto *c = static_cast<pmsd_cds_component_fs *>(pu_alloc_zero(sizeof(pmsd_cds_component_fs)));
    if (c == nullptr) return nullptr;
    c->device = device;
    // The device and database pointers are only borrowed; the free function does not release them.
    c->database = database;
    pmsd_upload_wait_list_init(&c->upload_timers);
    pu_str_array_init(&c->source_protocol_infos);
    pu_array_init(&c->event_listeners, sizeof(pmsd_cds_component_fs_listener));
    pu_str_array_init(&c->upload_profiles);
    pu_str_array_init(&c->uploading_files);
    // Both are attempted before either result is tested, so the failure path below can release
    // exactly the one that succeeded.
    const bool lock = pu_mutex_create(&c->lock);
    const bool rmdir = pmsd_cds_component_fs_rmdir_mgr_init(&c->rmdir_mgr);
    if (lock && rmdir) return c;
    if (rmdir) pmsd_cds_component_fs_rmdir_mgr_free(&c->rmdir_mgr);
    if (lock) pu_mutex_free(&c->lock);
    pu_str_array_free(&c->source_protocol_infos);
    pu_str_array_free(&c->upload_profiles);
    pu_str_array_free(&c->uploading_files);
    pu_array_free(&c->event_listeners);
    pmsd_upload_wait_list_free(&c->upload_timers);
    pu_alloc_free(c);
    return nullptr;
}

pu_bool pmsd_cds_component_fs_set_crawler(pmsd_cds_component_fs *component, pcrawler_fs *crawler) {
    // Registers first and stores the crawler only on success. The crawler is given the component
    // as its user pointer, so the component must stay alive while events can arrive.
    if (crawler == nullptr || !pcrawler_fs_add_event_listener(
                                  crawler, pmsd_cds_component_fs_crawler_event_relay, component)) {
        return false;
    }
    component->crawler = crawler;
    return true;
}

pu_bool pmsd_cds_component_fs_set_parser_factories(pmsd_cds_component_fs *component,
                                                   const pmedia_parser_factory_list *list) {
    // Only the pointer is kept, so the list must outlive its use by the component.
    component->parser_factories = list;
    return true;
}

pu_bool pmsd_cds_component_fs_set_populator_manager(pmsd_cds_component_fs *component,
                                                    pmetadata_populator_manager *manager) {
    component->populator_manager = manager;
    return true;
}

pu_bool pmsd_cds_component_fs_set_source_protocol_info(pmsd_cds_component_fs *component,
                                                       const char *csv) {
    return add_list(&component->source_protocol_infos, csv);
}

pu_bool pmsd_cds_component_fs_set_upload_profiles(pmsd_cds_component_fs *component,
                                                  const char *csv) {
    return add_list(&component->upload_profiles, csv);
}

pu_bool pmsd_cds_component_fs_add_event_listener(pmsd_cds_component_fs *component,
                                                 pcrawler_fs_event_listener function, void *user) {
    if (function == nullptr) return false;
    for (uint32_t i = 0; i < pu_array_count(&component->event_listeners); ++i) {
        auto *l = static_cast<pmsd_cds_component_fs_listener *>(
            pu_array_get_pos(&component->event_listeners, i));
        // A function already listed gets the new user pointer instead of a second entry, so it is
        // called once per event. To have one function serve two users, it would need two entries,
        // which this does not allow.
        if (l->function == function) {
            l->user = user;
            return true;
        }
    }
    const pmsd_cds_component_fs_listener entry = {function, user};
    return pu_array_catn(&component->event_listeners, &entry, 1);
}

pu_bool pmsd_cds_component_fs_set_upload_dir_handler(
    pmsd_cds_component_fs *component, pmsd_cds_component_fs_upload_dir_handler handler,
    void *user) {
    // Until a handler is set, resolving the any-container id fails with an error code.
    component->upload_dir_handler = handler;
    component->upload_dir_user = user;
    return true;
}

pu_bool pmsd_cds_component_fs_set_sync_dir_list_handler(
    pmsd_cds_component_fs *component, pmsd_cds_component_fs_sync_dir_list_handler handler,
    void *user) {
    // get_container_dir_path needs this handler for the any-container id; ordinary ids work
    // without it.
    component->sync_dir_list_handler = handler;
    component->sync_dir_list_user = user;
    return true;
}

void pmsd_cds_component_fs_set_upnp_create_object_enabled(pmsd_cds_component_fs *component,
                                                          pu_bool enabled) {
    component->create_object_enabled = enabled ? 1 : 0;
}

pu_bool pmsd_cds_component_fs_start(cds_component_handle *handle) {
    pmsd_cds_component_fs *component = of(handle);
    // The path is taken once. A second start keeps it and skips the clean-up.
    if (component->uploading_files_path == nullptr) {
        const char *path = parameter(handle, "uploading_files_path");
        if (path == nullptr) {
            // Not fatal: uploads still work, but the list is kept in memory only, since
            // save_uploading_files does nothing without a path.
            pu_log_wv(kTag, "Cannot find uploading_files_path in DeviceDescription.");
        } else {
            std::string tmp;
            // Checked at start so that later saves cannot fail because the temporary name is too
            // long.
            if (!temporary_name(path, &tmp)) {
                pu_log_ev(kTag, "uploading_files_path is too long: %s", path);
                return false;
            }
            if (!pu_str_clone(path, &component->uploading_files_path)) return false;
            // Done before started is set, so the leftovers are removed before the component is
            // marked as running.
            clean_uploading_files(component);
        }
    }
    const char *rmdir_path = parameter(handle, "remove_directory_db_path");
    // This path is required, unlike the one above, and start fails without it.
    if (rmdir_path == nullptr) {
        pu_log_ev(kTag, "Cannot find remove_directory_db_path in DeviceDescription.");
        return false;
    }
    if (!pmsd_cds_component_fs_rmdir_mgr_open(&component->rmdir_mgr, rmdir_path) ||
        !pmsd_cds_component_fs_rmdir_mgr_start(&component->rmdir_mgr)) {
        return false;
    }
    // Taken only for the flag; the clean-up and the start of the manager run without the lock.
    pu_mutex_guard guard(&component->lock);
    component->started = 1;
    return true;
}

void pmsd_cds_component_fs_stop(cds_component_handle *handle) {
    pmsd_cds_component_fs *component = of(handle);
    // Stopped before the lock is taken, so the lock is not held while the manager winds down.
    pmsd_cds_component_fs_rmdir_mgr_stop(&component->rmdir_mgr);
    pu_mutex_guard guard(&component->lock);
    if (component->uploading_files_path != nullptr) {
        // After an orderly stop the next start finds an empty list and removes nothing. Only a run
        // that ended without stop leaves entries behind.
        truncate_file(component->uploading_files_path);
    }
    component->started = 0;
}

void pmsd_cds_component_fs_free(cds_component_handle *handle) {
    pmsd_cds_component_fs *component = of(handle);
    if (component == nullptr) return;
    // The manager and the timers go first, while the lists and the lock of the component still
    // exist.
    pmsd_cds_component_fs_rmdir_mgr_free(&component->rmdir_mgr);
    pmsd_upload_wait_list_free(&component->upload_timers);
    pu_str_array_free(&component->source_protocol_infos);
    pu_str_array_free(&component->upload_profiles);
    pu_str_array_free(&component->uploading_files);
    pu_array_free(&component->event_listeners);
    pu_alloc_free(component->default_mask);
    pu_alloc_free(component->uploading_files_path);
    pu_mutex_free(&component->lock);
    pu_alloc_free(component);
    // Lets a second call return at the null test at the top.
    handle->instance = nullptr;
}

pu_bool pmsd_cds_component_fs_accept_object_id(cds_component_handle *handle, const char *id) {
    pmsd_cds_component_fs *component = of(handle);
    if (id == nullptr) return false;
    // Tested before the crawler, so this id is accepted even when no crawler has been set.
    if (strcmp(id, PMSD_CDS_COMPONENT_FS_ANY_CONTAINER) == 0) return true;
    const char *prefix = component->crawler != nullptr
                             ? pcrawler_fs_get_object_id_prefix(component->crawler)
                             : nullptr;
    // An empty prefix is refused because a comparison over zero characters would match every id.
    return prefix != nullptr && *prefix != '\0' && strncmp(id, prefix, strlen(prefix)) == 0;
}

pu_bool pmsd_cds_component_fs_set_default_cdsrdb_mask(void *instance, const char *mask) {
    auto *component = static_cast<pmsd_cds_component_fs *>(instance);
    char *copy = nullptr;
    // The copy is made before the old mask is released, so running out of memory keeps the old
    // one. A null mask clears it.
    if (mask != nullptr && !pu_str_clone(mask, &copy)) return false;
    pu_alloc_free(component->default_mask);
    component->default_mask = copy;
    return true;
}

// References are not supported here: it empties the scratch array if there is one, sets the error
// code and returns false for any input.
pu_bool pmsd_cds_component_fs_create_reference(cds_component_handle *, pupnp_dvc_context *,
                                               const char *, const char *, pu_uchar_array *,
                                               const char **error_code, pu_array *scratch) {
    if (scratch != nullptr) pu_array_truncate(scratch);
    *error_code = kCannotProcessTheRequest;
    return false;
}

pu_bool pmsd_cds_component_fs_get_container_dir_path(cds_component_handle *handle,
                                                     const char *container_id,
                                                     pu_uchar_array *path) {
    pmsd_cds_component_fs *component = of(handle);
    pu_array_truncate(path);
    const bool any = strcmp(container_id, PMSD_CDS_COMPONENT_FS_ANY_CONTAINER) == 0;
    pu_str_array sync_dirs;
    pu_str_array_init(&sync_dirs);
    // Releases the list on each of the returns below. It is declared after the list was
    // initialised, so it does not see an unset array.
    struct guard {
        pu_str_array *a;
        ~guard() { pu_str_array_free(a); }
    } free_dirs{&sync_dirs};
    // The shared folders are fetched before a transaction is opened, and only for the
    // any-container id, since other ids do not use them.
    if (any &&
        (component->sync_dir_list_handler == nullptr ||
         !component->sync_dir_list_handler(component, &sync_dirs, component->sync_dir_list_user))) {
        return false;
    }
    connection c(component->database);
    if (!c.begin(PCDSRDB_READ)) return false;
    std::string id = container_id;
    const char *code = nullptr;
    // There is no request here, so the handler receives null as its parsed argument and must cope
    // with that. With the read flag, containers made on the way are committed, and a read
    // transaction is open again for the lookup below.
    if (any &&
        !resolve_any_container(component, &c, &sync_dirs, nullptr, PCDSRDB_READ, &id, &code)) {
        return false;
    }
    buffer text;
    objects found;
    // Exactly one object must come back; none or several means that the id does not name one
    // container.
    if (!pmsd_cds_rdb_get_metadata(component->database, c.c, id.c_str(), nullptr, &found.a,
                                   &text.b) ||
        found.count() != 1) {
        return false;
    }
    const char *file = attribute_of(found.first(), "pemra:file");
    if (file == nullptr) return false;
    // Ends the read transaction before the copy. The file string belongs to the found objects, not
    // to the connection, so it remains valid.
    c.rollback();
    // Adds the terminating zero, so the array can be used as a C string. On the failures above,
    // path stays empty.
    return pu_uchar_array_cats(path, file) && pu_uchar_array_cat0(path);
}

// Calls the listeners in the order they were added and stops at the first that returns false. That
// refusal goes back to whoever raised the event, and later listeners do not hear of it.
pu_bool pmsd_cds_component_fs_crawler_event_relay(pcrawler_fs_cds_context *context,
                                                  pav_didl_object *parent, void *user) {
    auto *component = static_cast<pmsd_cds_component_fs *>(user);
    for (uint32_t i = 0; i < pu_array_count(&component->event_listeners); ++i) {
        auto *l = static_cast<pmsd_cds_component_fs_listener *>(
            pu_array_get_pos(&component->event_listeners, i));
        if (!l->function(context, parent, l->user)) return false;
    }
    return true;
}

extern "C" pupnp_function pmsd_cds_component_fs_get_query_interface(const char *name) {
// The cast drops the real signature, so a caller must cast the result back to the type that
// belongs to the name before calling it.
#define FS_FN(f) reinterpret_cast<pupnp_function>(f)
    static const struct {
        const char *(*name)(void);
        pupnp_function function;
    } kTable[] = {
        {pmsd_cds_component_interface_name_start, FS_FN(pmsd_cds_component_fs_start)},
        {pmsd_cds_component_interface_name_stop, FS_FN(pmsd_cds_component_fs_stop)},
        {pmsd_cds_component_interface_name_free, FS_FN(pmsd_cds_component_fs_free)},
        {pmsd_cds_component_interface_name_accept_object_id,
         FS_FN(pmsd_cds_component_fs_accept_object_id)},
        {pmsd_cds_component_interface_name_create_object,
         FS_FN(pmsd_cds_component_fs_create_object)},
        {pmsd_cds_component_interface_name_destroy_object,
         FS_FN(pmsd_cds_component_fs_destroy_object)},
        {pmsd_cds_component_interface_name_update_object,
         FS_FN(pmsd_cds_component_fs_update_object)},
        {pmsd_cds_component_interface_name_create_reference,
         FS_FN(pmsd_cds_component_fs_create_reference)},
        {pmsd_cds_component_interface_name_get_container_dir_path,
         FS_FN(pmsd_cds_component_fs_get_container_dir_path)},
        {pmsd_cds_component_interface_name_set_default_cdsrdb_mask,
         FS_FN(pmsd_cds_component_fs_set_default_cdsrdb_mask)},
    };
#undef FS_FN
    if (name == nullptr) return nullptr;
    // The names come from functions, so each is fetched during the search. An unknown name gives
    // null, which tells the caller that the component does not offer that entry.
    for (const auto &entry : kTable) {
        if (strcmp(name, entry.name()) == 0) return entry.function;
    }
    return nullptr;
}

pu_bool pmsd_cds_component_fs_make_dirs(const char *path) {
    if (path == nullptr || *path == '\0' || strlen(path) >= kPathMax) return false;
    std::string p = path;
    // Without this, the last slash would be the final character and the parent would be the same
    // folder again. "/" itself is kept.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (pu_file_is_dir(p.c_str())) return true;
    if (pu_file_is_file(p.c_str())) return false;
    const size_t slash = p.rfind('/');
    // Makes the parent first. For "/srv/x/y" with only "/srv" present, the calls go up to "/srv",
    // which exists, and then make "/srv/x" and "/srv/x/y". A slash at position 0 or none at all
    // ends the climb, so "/x" and "x" are made directly.
    if (slash != std::string::npos && slash > 0 &&
        !pmsd_cds_component_fs_make_dirs(p.substr(0, slash).c_str())) {
        return false;
    }
    return pu_dir_make(p.c_str());
}
