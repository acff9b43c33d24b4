// The TransferTool's endpoints on the box's own recordings (see transfer_tool_local.h).
#include "transfer/tool/transfer_tool_local.h"

#include <errno.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "control/hdrl_entity.h"
#include "crawler/pcrawler_fs_cds.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/services/dmspu_upnp.h"
#include "transfer/manager/transfer_path.h"
#include "transfer/tool/transfer_tool.h"
#include "transfer/tool/transfer_tool_http.h"
#include "transfer/tool/transfer_tool_sync.h"
#include "upnp/pupnp.h"
#include "util/http/pu_http.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

// The tag is shared by the log lines written here, so one filter shows a request from its handler
// down to the disk and database steps.
constexpr const char *kTag = "transfer_tool";
constexpr const char *kCrlf = "\r\n";
constexpr const char *kSharedFolders = "FS-Folder";
constexpr const char *kFsPrefix = "FS-";
constexpr const char *kRootId = "0";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
// The leading minus sorts by date in descending order, newest first. A local search falls back to
// it when the request has no sort criteria or an empty one; browsing a storage passes the
// request's own value on unchanged.
constexpr const char *kDefaultSort = "-dc:date";
constexpr const char *kBadNameCharacters = "\"<>|:*?/\\";

// Owns a byte array for one scope, so an early return cannot leak it. The bytes carry no
// guaranteed terminator: code that needs a C string appends a zero first, and code that needs an
// exact length strips trailing zeros.
struct buffer {
    buffer() { pu_uchar_array_init(&b); }
    ~buffer() { pu_array_free(&b); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    const char *data() const { return static_cast<const char *>(b.data); }
    size_t size() const { return pu_array_count(&b); }
    pu_uchar_array b;
};

// Owns a list of parsed objects. Pointers from at(), and the attribute and property values read
// through them, belong to the list, so it has to stay in scope for as long as such a pointer is in
// use.
struct objects {
    objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~objects() { pav_didl_object_array_free_object(&a); }
    objects(const objects &) = delete;
    objects &operator=(const objects &) = delete;
    uint32_t count() const { return pu_array_count(&a); }
    const pav_didl_object *at(uint32_t i) const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&a, i));
    }
    pu_array a;
};

// A connection that is always rolled back (unless committed) and freed.
struct connection {
    // A null database or a failed creation leaves c null. No caller has to test for that before
    // begin(), which then simply returns false.
    explicit connection(pcdsrdb *d)
        : db(d), c(d != nullptr ? pcdsrdb_create_connection(d) : nullptr) {}
    ~connection() {
        if (c == nullptr) return;
        if (open) pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    // open records whether a transaction is running, and both commit() and the destructor go by
    // it. A failed begin leaves it false, so nothing is rolled back that was never started.
    bool begin(uint32_t flags) {
        open = c != nullptr && pcdsrdb_begin_with_flags(db, c, flags);
        return open;
    }
    // open is cleared before the attempt, because either outcome ends the transaction here: a
    // failed commit is rolled back on the spot, and the destructor must not do it a second time.
    // Calling this without a running transaction returns false.
    bool commit() {
        if (!open) return false;
        open = false;
        if (pcdsrdb_commit(db, c)) return true;
        pcdsrdb_rollback(db, c);
        return false;
    }
    pcdsrdb *db;
    pcdsrdb_connection *c;
    bool open = false;
};

// Accepts the negative result of a failed open as well, so the call's result can be wrapped first
// and tested afterwards.
struct fd_guard {
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int fd;
};

// Appends the bytes without a terminator, so pieces can follow each other directly. Like the other
// append helpers it returns false on failure, which lets a caller chain the pieces with && and
// stop at the first one that fails.
bool cat(pu_uchar_array *text, std::string_view s) {
    return pu_array_catn(text, s.data(), static_cast<uint32_t>(s.size()));
}

// The lookup works on the interned form of the name, so the plain name is translated first. A null
// object, an unknown name and an absent attribute all give null, and callers test just for that.
const char *attr(const pav_didl_object *o, const char *name) {
    const char *interned = pav_didl_get_attribute_name(name);
    return o == nullptr || interned == nullptr
               ? nullptr
               : pav_didl_object_attribute_array_get_value(o->attributes, interned);
}

// The element counterpart of attr(): it takes the value at index 0, so further values of a
// repeated property are ignored. The result is null when the object lacks the property.
const char *first_value(const pav_didl_object *o, const char *name) {
    const char *interned = pav_didl_get_element_name(name);
    const pav_didl_object_property *p =
        o == nullptr || interned == nullptr
            ? nullptr
            : pav_didl_object_property_array_find(o->properties, interned, 0);
    return p != nullptr ? p->value : nullptr;
}

bool starts_with(const char *text, const char *prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool derived(const char *cls, const char *base) {
    return cls != nullptr && pav_didl_class_is_derived_from(cls, base);
}

// Directories are compared and stored with a final separator. "/mnt/a" becomes "/mnt/a/", a path
// that already ends in "/" is unchanged, and null or an empty path becomes "/".
std::string with_slash(const char *path) {
    std::string p = path != nullptr ? path : "";
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// Strips every final separator but keeps a lone "/", so the root stays a valid path: "/mnt/a//"
// becomes "/mnt/a", and "/" stays "/". Null gives an empty string.
std::string without_slash(const char *path) {
    std::string p = path != nullptr ? path : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

const hdrl_record_destination *destination_at(const pu_array *a, uint32_t i) {
    return static_cast<const hdrl_record_destination *>(pu_array_get_pos(a, i));
}

// Objects the network made (an upload, an import, CreateObject, a transfer in, a folder of
// make_directory) carry the object-level persistence flag; the rest came from a crawl.
bool network_created(const pav_didl_object *object) {
    // A missing flag, one that does not scan as a boolean and one that is false all count as made
    // by a crawl. That is the stricter answer, since remove and rename then accept the request
    // from the box alone.
    const char *flag = attr(object, "pemra:persistAcrossCrawls");
    pu_bool set = false;
    return flag != nullptr && pav_didl_boolean_scan(flag, &set) && set;
}

// One result chunk of the connection's selection as a DIDL-Lite document.
bool fetch_chunk(pcdsrdb *db, pcdsrdb_connection *c, uint32_t start, uint32_t count,
                 uint32_t *returned, pu_uchar_array *out) {
    // The connection must already hold a selection from a browse or search in the same open
    // transaction. start counts within that selection, not within all matches, so a caller starts
    // at 0 even when the request's starting index is larger.
    pu_array_truncate(out);
    *returned = 0;
    if (!pav_didl_lite_start(out) ||
        !pcdsrdb_make_result(db, c, true, start, count, returned, out)) {
        return false;
    }
    // The result may end in zero bytes. They have to go before the closing tag is appended, or
    // they would stand in the middle of the document and cut it short for a reader that stops at a
    // zero.
    while (out->used > 0 && static_cast<const char *>(out->data)[out->used - 1] == '\0') {
        pu_uchar_array_remove0(out);
    }
    // Besides the last call's result, the array's own failed mark is tested, so an append that
    // went wrong earlier also fails the chunk.
    return pav_didl_lite_end(out) && !out->failed;
}

// Opens the answer and its results array; write_tail() closes both. Between the two calls a caller
// may append only objects and the commas that separate them.
bool write_head(pu_uchar_array *out) {
    pu_array_truncate(out);
    return cat(out, "{") && cat(out, kCrlf) && cat(out, "\"results\": [") && cat(out, kCrlf);
}

// Closes the results array and adds the paging numbers: total is the count of all matches,
// returned the count of objects in this answer. With a null storage the storageId member is left
// out together with its comma, so the JSON stays well formed.
bool write_tail(pu_uchar_array *out, uint32_t starting_index, uint32_t total, uint32_t returned,
                const char *storage) {
    bool ok = cat(out, "],") && cat(out, kCrlf) &&
              json_cat_uint32(out, "startingIndex", starting_index) && cat(out, ",") &&
              cat(out, kCrlf) && json_cat_uint32(out, "totalMatches", total) && cat(out, ",") &&
              cat(out, kCrlf) && json_cat_uint32(out, "numberReturned", returned);
    if (ok && storage != nullptr) {
        ok = cat(out, ",") && cat(out, kCrlf) && json_cat_string(out, "storageId", storage) &&
             cat(out, kCrlf);
    }
    return ok && cat(out, "}") && cat(out, kCrlf) && !out->failed;
}

// Every shared folder's directory.
bool shared_folders(pcdsrdb *db, std::vector<std::string> *folders) {
    // The paths are copied into strings because the object list is freed on return. A shared
    // folder without a directory is skipped here, while browsing a storage treats the same case as
    // an error.
    objects list;
    if (!dmspu_cdsrdb_browse_children(db, kSharedFolders, nullptr, &list.a)) return false;
    for (uint32_t i = 0; i < list.count(); ++i) {
        const char *file = attr(list.at(i), "pemra:file");
        if (file != nullptr) folders->emplace_back(file);
    }
    return true;
}

// A directory of the parent given by its path (ending in "/" or not), opened without following
// a symbolic link in its last component.
int open_dir(const std::string &path) {
    // The final separator has to go first: with "link/" the kernel would resolve the link despite
    // O_NOFOLLOW. Callers then work relative to this descriptor, so later steps stay in the same
    // directory even if its path is renamed meanwhile.
    return open(without_slash(path.c_str()).c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The container of the folder at path (ending in "/") under parent_id, in the connection's
// write transaction. persistent: the object is the network's own.
bool create_container(const transfer_tool_local *local, pcdsrdb_connection *c,
                      const char *parent_id, const std::string &path, bool persistent,
                      std::string *id) {
    // The crawler builds the object, so a folder made here gets the same kind of description as
    // one found by a crawl. Without a sync object there is no crawler, and the call fails before
    // it touches the database.
    pcrawler_fs *crawler = local->sync != nullptr ? fs_sync_get_crawler(local->sync) : nullptr;
    if (crawler == nullptr) {
        pu_log_wv(kTag, "no crawler makes the container of %s", path.c_str());
        return false;
    }
    buffer new_id, text;
    // This step only produces the new id and the object's XML text. The flag can therefore still
    // be added to the text before pcrawler_fs_cds_add_object() stores it.
    if (!pcrawler_fs_cds_make_container(crawler, local->db, c, parent_id, path.c_str(), nullptr,
                                        false, &new_id.b, &text.b)) {
        pu_log_wv(kTag, "the container of %s cannot be made", path.c_str());
        return false;
    }
    if (persistent) {
        xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
        xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
        // The object is the first element below the document's root. The loop passes over text
        // nodes such as line ends, which libxml2 keeps as siblings of the elements.
        xmlNode *element = root != nullptr ? root->children : nullptr;
        while (element != nullptr && element->type != XML_ELEMENT_NODE) element = element->next;
        // The changed tree is written back into text, which is what gets stored. The outcome is
        // kept in ok so that the document is freed on success and failure alike before the
        // function returns.
        const bool ok = element != nullptr &&
                        pav_xml_set_attribute(element, "pemra:persistAcrossCrawls", "1") &&
                        pu_xml_dom_doc_dump(doc, &text.b, false) != nullptr;
        if (doc != nullptr) xmlFreeDoc(doc);
        if (!ok) return false;
    }
    pu_bool vetoed = false;
    // The call can succeed and still report a veto, in which case the object counts as not stored.
    // Nothing is committed here: the caller commits, or lets its connection roll back.
    if (!pcrawler_fs_cds_add_object(crawler, local->db, c, &text.b, path.c_str(), &vetoed,
                                    nullptr) ||
        vetoed) {
        pu_log_wv(kTag, "the container of %s is not stored", path.c_str());
        return false;
    }
    *id = std::string(static_cast<const char *>(new_id.b.data),
                      strnlen(static_cast<const char *>(new_id.b.data), new_id.b.used));
    return true;
}

// The XML writer ends an element with a line end, which has no place inside a CSV field.
bool trim_line_end(pu_uchar_array *text) {
    // Failure to remove a byte also ends the loop; otherwise the same last byte would be tested
    // forever. The failed mark then tells the caller.
    while (text->used > 0) {
        const char last = static_cast<const char *>(text->data)[text->used - 1];
        if ((last != '\r' && last != '\n') || !pu_array_remove_end(text)) break;
    }
    return !text->failed;
}

}  // namespace

// Returns null for an acceptable name, otherwise the HTTP status to answer with. Because "/" and a
// leading dot are refused, an accepted name is one path component and never "." or "..", which the
// directory calls in make and rename depend on. The length limit counts bytes, not characters, so
// a UTF-8 name reaches it with fewer characters.
const char *transfer_tool_check_name(const char *name) {
    if (name == nullptr || *name == '\0') return pu_http_status_not_acceptable();
    if (strlen(name) > TRANSFER_TOOL_NAME_MAX) return pu_http_status_request_entity_too_large();
    if (*name == '.' || strpbrk(name, kBadNameCharacters) != nullptr) {
        return pu_http_status_not_acceptable();
    }
    return nullptr;
}

// Puts the text in double quotes and a backslash before each quote or backslash inside it, so a
// value cannot end its own literal: a"b becomes "a\"b". Running out of memory is reported as
// false, and out may then hold part of the literal.
pu_bool transfer_tool_quote_criteria(std::string *out, std::string_view text) {
    try {
        *out += '"';
        for (char ch : text) {
            if (ch == '"' || ch == '\\') *out += '\\';
            *out += ch;
        }
        *out += '"';
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Turns a comma-separated value into one condition per term, all of which must hold. The value a,b
// gives: dc:title contains "a" and dc:title contains "b" and item@refID exists false. The last
// condition leaves out items that merely refer to another item, so a recording is not listed again
// for each reference.
pu_bool transfer_tool_make_title_criteria(const char *value, std::string *out,
                                          const char **status) {
    out->clear();
    *status = pu_http_status_bad_request();
    if (value == nullptr || *value == '\0') return false;
    pu_str_array terms;
    pu_str_array_init(&terms);
    bool ok = pu_csv_split(value, &terms);
    // With a failed split n is 0 and ok is false, so the count check, the loop and its log lines
    // are all passed over and only the cleanup runs.
    const uint32_t n = ok ? pu_array_count(&terms.list) : 0;
    if (ok && (n == 0 || n > TRANSFER_TOOL_SEARCH_TERMS_MAX)) {
        pu_log_wv(kTag, "a title search of %u terms is refused (1 to %u)", n,
                  TRANSFER_TOOL_SEARCH_TERMS_MAX);
        ok = false;
    }
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *term = pu_str_array_get_pos(&terms, i);
        const size_t length = term != nullptr ? strlen(term) : 0;
        if (length > TRANSFER_TOOL_SEARCH_TERM_MAX) {
            pu_log_wv(kTag, "a title search term of %zu bytes is refused (at most %u)", length,
                      TRANSFER_TOOL_SEARCH_TERM_MAX);
            ok = false;
            // The loop is left with break rather than return so that the term array is freed
            // below. The status is still the bad request set at the start; only a failure while
            // quoting changes it to an internal error.
            break;
        }
        if (i > 0) *out += " and ";
        *out += "dc:title contains ";
        if (!transfer_tool_quote_criteria(out, term != nullptr ? term : "")) {
            *status = pu_http_status_internal_server_error();
            ok = false;
        }
    }
    pu_str_array_free(&terms);
    if (!ok) return false;
    *out += " and item@refID exists false";
    return true;
}

// A null filter and an empty one differ. Null means no class condition and the rating switch "0";
// an empty filter is refused, because exactly one of item and container has to be named. For
// example, "item,non_rating" gives a condition on object.item and the switch "1".
pu_bool transfer_tool_parse_filter(const char *filter, transfer_tool_filter *out) {
    out->class_criteria.clear();
    if (filter == nullptr) {
        out->rating_switch = "0";
        return true;
    }
    out->rating_switch = nullptr;
    pu_str_array tokens;
    pu_str_array_init(&tokens);
    bool ok = pu_csv_split(filter, &tokens);
    bool item = false, container = false, rating = false, non_rating = false;
    const uint32_t n = ok ? pu_array_count(&tokens.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *t = pu_str_array_get_pos(&tokens, i);
        if (strcmp(t, "item") == 0) {
            item = true;
        } else if (strcmp(t, "container") == 0) {
            container = true;
        } else if (strcmp(t, "rating") == 0) {
            rating = true;
        } else if (strcmp(t, "non_rating") == 0) {
            non_rating = true;
        } else if (strcmp(t, "arib") == 0 || strcmp(t, "sptv") == 0 || strcmp(t, "catv") == 0 ||
                   strcmp(t, "normal") == 0) {
            // These tokens are still accepted and have no effect beyond the log line, so a filter
            // like "item,arib" selects the same as "item". Any other unknown token refuses the
            // whole filter.
            pu_log_wv(kTag, "invalid filter: %s is obsolete", t);
        } else {
            pu_log_wv(kTag, "the filter \"%s\" has the unknown token \"%s\"", filter, t);
            ok = false;
        }
    }
    pu_str_array_free(&tokens);
    // item == container covers two cases at once: neither was named, or both were.
    if (ok && (n == 0 || item == container)) {
        pu_log_wv(kTag, "the filter \"%s\" selects no single class", filter);
        ok = false;
    }
    if (!ok) return false;
    out->class_criteria = "upnp:class derivedfrom ";
    transfer_tool_quote_criteria(&out->class_criteria, item ? "object.item" : "object.container");
    // Naming both rating tokens, or neither, cancels out: the switch stays null, and the search
    // then leaves the connection's rating parameters as they are.
    if (rating != non_rating) out->rating_switch = rating ? "0" : "1";
    return true;
}

// A storage's id is its root path, the same value the storage list gives out as "id". The
// comparison is exact, so an id that differs by a final separator does not match and is treated as
// an object id by the callers.
const hdrl_record_destination *transfer_tool_find_storage(const pu_array *destinations,
                                                          const char *id) {
    const uint32_t n = destinations != nullptr && id != nullptr ? pu_array_count(destinations) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const hdrl_record_destination *d = destination_at(destinations, i);
        if (d->root != nullptr && strcmp(d->root, id) == 0) return d;
    }
    return nullptr;
}

// The first destination whose root contains the path wins, in array order. A null path, as from an
// object without a directory or file, belongs to no storage, and a destination with an empty root
// is passed over.
const hdrl_record_destination *transfer_tool_storage_of_path(const pu_array *destinations,
                                                             const char *path) {
    const uint32_t n =
        destinations != nullptr && path != nullptr ? pu_array_count(destinations) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const hdrl_record_destination *d = destination_at(destinations, i);
        if (d->root != nullptr && *d->root != '\0' && transfer_path_is_under(path, d->root)) {
            return d;
        }
    }
    return nullptr;
}

// Accepts null, so the result of a lookup can be passed in directly. A true result also promises a
// root that is not null, which callers use without a further test.
pu_bool transfer_tool_storage_is_listed(const hdrl_record_destination *destination) {
    return destination != nullptr && destination->present == 1 && destination->root != nullptr;
}

// Appends one element as a single CSV field. It is built in a buffer of its own because the order
// matters: the text is XML-encoded, the line end trimmed, and the terminator added before the CSV
// writer takes the field as a string. Null text makes an empty element. The caller ends the list
// itself with pu_csv_end().
pu_bool transfer_tool_csv_cat_xml_element(pu_uchar_array *csv, const char *element,
                                          const char *text) {
    buffer field;
    return pu_xml_element_start(&field.b, element, true) &&
           pu_xml_encode_cat(&field.b, text != nullptr ? text : "") &&
           pu_xml_element_end(&field.b, element) && trim_line_end(&field.b) &&
           pu_uchar_array_cat0(&field.b) && pu_csv_cat(csv, pu_uchar_array_str(&field.b));
}

// Replaces the last component and returns the path with a final separator. "/mnt/a/old/" with the
// name "new" is first cut to "/mnt/a/old", then to "/mnt/a/", and becomes "/mnt/a/new/". An old
// path without any separator gives just "new/".
std::string transfer_tool_renamed_path(const char *old_path, const char *new_name) {
    std::string p = without_slash(old_path);
    const size_t slash = p.rfind('/');
    p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    return p + new_name + "/";
}

// Reads one object in a read transaction that ends on return, so callers can open a write
// transaction afterwards. *object points into list, which the caller has to pass in empty and keep
// alive. *status changes only when the object does not exist; for any other failure the caller's
// preset value stands.
pu_bool transfer_tool_get_object(pcdsrdb *db, const char *object_id, pu_array *list,
                                 pav_didl_object **object, const char **status) {
    connection c(db);
    if (!c.begin(PCDSRDB_READ)) return false;
    buffer text;
    if (!pcdsrdb_browse_metadata(db, c.c, nullptr, nullptr, object_id, "*", nullptr, &text.b,
                                 nullptr)) {
        // The error is asked of the connection while it still exists, as it tells an unknown id,
        // the client's mistake, from a database failure.
        if (pcdsrdb_get_error(db, c.c) == PCDSRDB_ERROR_NO_SUCH_OBJECT) {
            pu_log_wv(kTag, "no object %s", object_id);
            *status = pu_http_status_bad_request();
        }
        return false;
    }
    // The parser is given the exact length of the document, without the zeros that may follow it.
    size_t length = text.size();
    while (length > 0 && text.data()[length - 1] == '\0') --length;
    if (!pav_didl_parser_packed_parse(text.data(), length, list) || pu_array_count(list) != 1) {
        pu_log_wv(kTag, "the metadata of %s is not one object", object_id);
        return false;
    }
    *object = static_cast<pav_didl_object *>(pu_array_get_pos(list, 0));
    return true;
}

// Lists the storages that are present and have at least one shared folder under their root. The
// shared folders are read once up front and compared with each destination, so a mounted storage
// without a share does not appear.
pu_bool transfer_tool_write_storage_list(const transfer_tool_local *local, pu_uchar_array *out) {
    pu_array_truncate(out);
    std::vector<std::string> folders;
    if (!shared_folders(local->db, &folders)) {
        pu_log_wv(kTag, "the shared folders cannot be listed for the storage list");
        return false;
    }
    bool ok = cat(out, "{") && cat(out, kCrlf) && cat(out, "\"storages\": [") && cat(out, kCrlf);
    bool first = true;
    const uint32_t n = pu_array_count(local->destinations);
    for (uint32_t i = 0; ok && i < n; ++i) {
        const hdrl_record_destination *d = destination_at(local->destinations, i);
        if (!transfer_tool_storage_is_listed(d)) continue;
        bool shared = false;
        for (const std::string &f : folders)
            shared = shared || transfer_path_is_under(f.c_str(), d->root);
        pu_file_system_status fs{};
        if (!shared) continue;
        // A storage whose capacity cannot be read is left out, and the rest of the list is still
        // sent.
        if (!pu_file_get_system_status(d->root, &fs)) {
            pu_log_wv(kTag, "the file system of the storage %s cannot be read", d->root);
            continue;
        }
        // The comma is written only after every reason to skip this storage has been passed, so a
        // skipped entry leaves neither a leading nor a doubled comma.
        if (!first) ok = cat(out, ",") && cat(out, kCrlf);
        first = false;
        ok = ok && cat(out, "{") && cat(out, kCrlf) &&
             json_cat_string(out, "name", d->name != nullptr ? d->name : "") && cat(out, ",") &&
             cat(out, kCrlf) && json_cat_string(out, "id", d->root) && cat(out, ",") &&
             cat(out, kCrlf) && json_cat_uint64(out, "availableCapacity", fs.available) &&
             cat(out, ",") && cat(out, kCrlf) && json_cat_uint64(out, "totalCapacity", fs.total) &&
             cat(out, ",") && cat(out, kCrlf) &&
             json_cat_bool(out, "writable", d->upload_dir != nullptr) && cat(out, "}");
    }
    return ok && cat(out, "]") && cat(out, kCrlf) && cat(out, "}") && cat(out, kCrlf) &&
           !out->failed;
}

// Lists the shared folders that lie on one storage. The database cannot page this, since the match
// on the root is made here, so all shared folders are read first and the starting index and count
// are applied to the matches afterwards.
pu_bool transfer_tool_browse_storage(const transfer_tool_local *local,
                                     const hdrl_record_destination *d, uint32_t starting_index,
                                     uint32_t requested_count, const char *sort_criteria,
                                     pu_uchar_array *out) {
    const char *name = d->name != nullptr ? d->name : "";
    const int kind = static_cast<int>(d->present);
    pu_log_iv(kTag, "+++ make_hdrl_dest_response: name[%s] root[%s] type[%d] si[%u] rc[%u]", name,
              d->root, kind, starting_index, requested_count);
    objects children;
    bool ok = true;
    {
        // The block ends the read transaction before any JSON is written; the parsed children are
        // held in memory from then on.
        connection c(local->db);
        uint32_t total = 0, found = 0;
        ok = c.begin(PCDSRDB_READ) &&
             pcdsrdb_browse_direct_children(local->db, c.c, nullptr, nullptr, kSharedFolders, "*",
                                            nullptr, 0, 0, sort_criteria, &total, &found, nullptr);
        buffer chunk;
        for (uint32_t fetched = 0; ok && fetched < found;) {
            uint32_t returned = 0;
            ok = fetch_chunk(local->db, c.c, fetched, TRANSFER_TOOL_RESULT_CHUNK, &returned,
                             &chunk.b) &&
                 pav_didl_parser_packed_parse2(chunk.data(), chunk.size(), false, &children.a);
            // An empty chunk ends the loop even if fewer objects came than were announced, since
            // fetched would no longer grow.
            if (returned == 0) break;
            fetched += returned;
        }
    }
    uint32_t matches = 0, written = 0;
    ok = ok && write_head(out);
    // A storage that is not listed is an error only when shared folders exist. With none at all,
    // the answer is an empty result.
    if (ok && children.count() > 0 && !transfer_tool_storage_is_listed(d)) ok = false;
    for (uint32_t i = 0; ok && i < children.count(); ++i) {
        const pav_didl_object *o = children.at(i);
        const char *file = attr(o, "pemra:file");
        if (file == nullptr) {
            pu_log_wv(kTag, "the shared folder %s has no directory",
                      attr(o, "id") != nullptr ? attr(o, "id") : "(no id)");
            ok = false;
            break;
        }
        if (!transfer_path_is_under(file, d->root)) continue;
        // Each match is counted even when it falls outside the page, because the count becomes
        // totalMatches. With five matches, starting index 1 and a count of 2, positions 1 and 2
        // are written, and the answer reports 5 matches and 2 returned. A count of 0 sets no
        // limit.
        const uint32_t position = matches++;
        if (position < starting_index || (requested_count != 0 && written >= requested_count)) {
            continue;
        }
        if (written > 0) ok = cat(out, ",") && cat(out, kCrlf);
        ok = ok && transfer_tool_write_object_json(local->hooks, o, nullptr, out, local->age_limit,
                                                   local->destinations, false);
        ++written;
    }
    ok = ok && write_tail(out, starting_index, matches, written, d->root);
    if (!ok) {
        pu_log_wv(kTag, "!!! make_hdrl_dest_response: name[%s] root[%s] type[%d] si[%u] rc[%u]",
                  name, d->root, kind, starting_index, requested_count);
        return false;
    }
    pu_log_iv(kTag,
              "--- make_hdrl_dest_response: name[%s] root[%s] type[%d] si[%u] rc[%u]: tm[%u] "
              "nr[%u]",
              name, d->root, kind, starting_index, requested_count, matches, written);
    return true;
}

// Searches the database and writes the matches as JSON chunk by chunk, so the whole result is
// never held as DIDL-Lite at once. The status parameter is unnamed because no failure here changes
// it: the caller's preset status is what the client gets. On failure out may hold a partial answer
// and must not be sent.
pu_bool transfer_tool_search_local(const transfer_tool_local *local,
                                   const transfer_tool_search_request *r, pu_uchar_array *out,
                                   const char **) {
    const hdrl_record_destination *storage = transfer_tool_find_storage(local->destinations, r->id);
    std::string container, criteria;
    const char *filter = r->filter;
    if (storage != nullptr) {
        if (!transfer_tool_storage_is_listed(storage)) {
            pu_log_wv(kTag, "the storage %s is not resolved against the shares", r->id);
            return false;
        }
        container = kSharedFolders;
        // Shared folders carry their directory with its final separator.
        criteria = "@pemra:file = ";
        transfer_tool_quote_criteria(&criteria, with_slash(storage->root));
        // A null filter, unlike an empty one, is valid: it adds no class condition and sets the
        // rating switch to "0".
        filter = nullptr;
    } else {
        container = r->id;
        if (r->criteria != nullptr && *r->criteria != '\0') {
            criteria = r->criteria;
        } else if (r->browse_flag != nullptr) {
            const bool metadata = strcmp(r->browse_flag, "metadata") == 0;
            // Browsing is expressed as a search. For an id X, the children are the objects with
            // @parentID = "X" within X, and the metadata is the object with @id = "X" within the
            // root.
            criteria = metadata ? "@id = " : "@parentID = ";
            transfer_tool_quote_criteria(&criteria, r->id);
            // A search never lists the container it runs in: an object's own metadata is
            // found from the root.
            if (metadata) container = kRootId;
        } else {
            pu_log_wv(kTag, "a local search of %s has neither criteria nor browse flag", r->id);
            return false;
        }
    }
    connection c(local->db);
    if (!c.begin(PCDSRDB_READ) || !write_head(out)) return false;
    transfer_tool_filter parsed;
    if (!transfer_tool_parse_filter(filter, &parsed)) return false;
    // The parameters apply to this connection only and have to be set before the search runs on
    // it. A null switch means that the filter asked for no particular rating, and both are then
    // left untouched.
    if (parsed.rating_switch != nullptr &&
        (!pcdsrdb_set_connection_parameter(local->db, c.c, "disable-sptv-rating",
                                           parsed.rating_switch) ||
         !pcdsrdb_set_connection_parameter(local->db, c.c, "disable-catv-rating",
                                           parsed.rating_switch))) {
        return false;
    }
    // The class condition goes in front, as in: upnp:class derivedfrom "object.item" and @parentID
    // = "X". Without a filter the criteria stand alone.
    const std::string final_criteria =
        parsed.class_criteria.empty() ? criteria : parsed.class_criteria + " and " + criteria;
    pu_log_iv(kTag, "[db criteria] : %s", final_criteria.c_str());
    const char *sort =
        r->sort_criteria != nullptr && *r->sort_criteria != '\0' ? r->sort_criteria : kDefaultSort;
    uint32_t total = 0, found = 0;
    // The search applies the request's starting index and count to the selection, and no result
    // text is asked for here. The objects are fetched from the selection in chunks below.
    if (!pcdsrdb_search(local->db, c.c, nullptr, nullptr, container.c_str(), final_criteria.c_str(),
                        "*", nullptr, r->starting_index, r->requested_count, sort, &total, &found,
                        nullptr)) {
        pu_log_wv(kTag, "the search of %s in %s fails", final_criteria.c_str(), container.c_str());
        return false;
    }
    uint32_t fetched = 0;
    buffer chunk;
    for (;;) {
        uint32_t size = TRANSFER_TOOL_RESULT_CHUNK;
        // The last chunk is cut to what is still wanted. If the chunk size were 10, a request for
        // 25 objects would fetch 10, 10 and 5. The subtraction cannot wrap, because the loop ends
        // once fetched equals the requested count.
        if (r->requested_count != 0 && r->requested_count - fetched < size) {
            size = r->requested_count - fetched;
        }
        uint32_t returned = 0;
        if (!fetch_chunk(local->db, c.c, fetched, size, &returned, &chunk.b) ||
            !transfer_tool_write_didl_json(local->hooks, chunk.data(), chunk.size(), nullptr, out,
                                           local->age_limit, fetched > 0, local->destinations,
                                           false)) {
            return false;
        }
        fetched += returned;
        // There are three ways to finish: nothing more came, the last match was reached, or the
        // requested number was delivered. With starting index 20 and 35 matches in all, the second
        // applies once 15 objects have been fetched.
        if (returned == 0 || r->starting_index + fetched == total ||
            (r->requested_count != 0 && fetched == r->requested_count)) {
            break;
        }
    }
    std::string storage_id;
    if (storage != nullptr) {
        storage_id = storage->root;
    } else {
        // For an ordinary container the storage is derived from the container's own path, read in
        // the same transaction as the search. A container that cannot be read fails the whole
        // request, whereas one that lies on no storage just leaves storageId out.
        buffer text;
        objects listed;
        size_t length = 0;
        bool ok = pcdsrdb_browse_metadata(local->db, c.c, nullptr, nullptr, r->id, "*", nullptr,
                                          &text.b, nullptr);
        if (ok) {
            length = text.size();
            while (length > 0 && text.data()[length - 1] == '\0') --length;
            ok =
                pav_didl_parser_packed_parse(text.data(), length, &listed.a) && listed.count() == 1;
        }
        if (!ok) {
            pu_log_wv(kTag, "the metadata of %s cannot be read", r->id);
            return false;
        }
        const hdrl_record_destination *d =
            transfer_tool_storage_of_path(local->destinations, attr(listed.at(0), "pemra:file"));
        if (d != nullptr) storage_id = d->root;
    }
    return write_tail(out, r->starting_index, total, fetched,
                      storage_id.empty() ? nullptr : storage_id.c_str());
}

// All checks come before the destroy call, which cannot be taken back. The object has to be
// removable under the request's age limit, made over the network unless the box itself asks,
// located on a listed storage, and not a shared folder. A failure of the destroy call itself keeps
// the caller's preset status.
pu_bool transfer_tool_remove_object(const transfer_tool_local *local, const char *object_id,
                                    const char **status) {
    objects read;
    pav_didl_object *object = nullptr;
    if (!transfer_tool_get_object(local->db, object_id, &read.a, &object, status)) return false;
    if (!transfer_tool_object_is_removable(object, local->age_limit, local->destinations)) {
        pu_log_wv(kTag, "the object %s is not removable", object_id);
        *status = pu_http_status_not_acceptable();
        return false;
    }
    if (!local->from_box && !network_created(object)) {
        pu_log_wv(kTag, "the object %s was made by a crawl: only the box itself removes it",
                  object_id);
        *status = pu_http_status_forbidden();
        return false;
    }
    const char *file = attr(object, "pemra:file");
    const char *parent = attr(object, "parentID");
    const hdrl_record_destination *storage =
        transfer_tool_storage_of_path(local->destinations, file);
    if (!transfer_tool_storage_is_listed(storage) || parent == nullptr ||
        strcmp(parent, kSharedFolders) == 0) {
        pu_log_wv(kTag, "the object %s is a shared folder or lies outside every storage",
                  object_id);
        *status = pu_http_status_not_acceptable();
        return false;
    }
    if (!local->destroy(local->user, object_id)) {
        pu_log_wv(kTag, "the object %s cannot be destroyed", object_id);
        return false;
    }
    return true;
}

// Makes the directory on disk and its container in the database so that both exist or neither
// does. The database cannot undo a directory, so each failure after mkdirat() removes it by hand,
// while the connection rolls its own part back.
pu_bool transfer_tool_make_directory(const transfer_tool_local *local, const char *parent_id,
                                     const char *name, const char **status) {
    if (const char *refused = transfer_tool_check_name(name)) {
        *status = refused;
        return false;
    }
    *status = pu_http_status_internal_server_error();
    objects read;
    pav_didl_object *parent = nullptr;
    if (!transfer_tool_get_object(local->db, parent_id, &read.a, &parent, status)) return false;
    const char *cls = first_value(parent, "upnp:class");
    if (cls == nullptr) return false;
    if (!derived(cls, "object.container")) {
        *status = pu_http_status_bad_request();
        return false;
    }
    if (!transfer_tool_object_is_modifiable(parent)) {
        *status = pu_http_status_not_acceptable();
        return false;
    }
    // Only folders of the shares stand for directories; anything else has no place on disk.
    if (!starts_with(parent_id, kFsPrefix)) {
        pu_log_wv(kTag, "the container %s is no folder: no folder is made in it", parent_id);
        *status = pu_http_status_not_acceptable();
        return false;
    }
    const char *parent_file = attr(parent, "pemra:file");
    if (parent_file == nullptr) return false;
    const std::string parent_dir = with_slash(parent_file);
    const std::string path = parent_dir + name + "/";
    fd_guard dir(open_dir(parent_dir));
    if (dir.fd < 0) {
        pu_log_wv(kTag, "the folder %s is no directory of its own: errno=%d", parent_dir.c_str(),
                  errno);
        return false;
    }
    struct stat st {};
    // This early test answers the common case of a taken name without opening a write transaction.
    // AT_SYMLINK_NOFOLLOW makes a dangling symbolic link count as taken too.
    if (fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *status = pu_http_status_conflict();
        return false;
    }
    connection c(local->db);
    // The write transaction starts before the directory is made, so a database that cannot be
    // written to leaves nothing on disk to clean up.
    if (!c.begin(PCDSRDB_WRITE)) return false;
    if (mkdirat(dir.fd, name, 0777) != 0) {
        // The name may have been taken since the test above. mkdirat() never replaces an existing
        // entry, so this is the check that decides, and it gives the same conflict status.
        if (errno == EEXIST) {
            *status = pu_http_status_conflict();
        } else {
            pu_log_wv(kTag, "cannot make the folder %s: errno=%d", path.c_str(), errno);
        }
        return false;
    }
    bool ok = false;
    {
        // The process umask reduces the mode given to mkdirat(); a umask of 022 would leave 0755.
        // The mode is therefore set again through a descriptor, opened without following a link so
        // that it applies to a directory and not to a link's target.
        fd_guard made(openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ok = made.fd >= 0 && fchmod(made.fd, 0777) == 0;
        if (!ok)
            pu_log_wv(kTag, "cannot give the folder %s mode 0777: errno=%d", path.c_str(), errno);
    }
    std::string id;
    // The commit comes last in the chain, so the container becomes visible only when every earlier
    // step has worked. The true argument marks the folder as the network's own, which later lets
    // clients other than the box rename or remove it.
    ok = ok && create_container(local, c.c, parent_id, path, true, &id) && c.commit();
    if (!ok) {
        // AT_REMOVEDIR removes an empty directory only, so anything another process has put into
        // it in the meantime is kept and the folder stays.
        if (unlinkat(dir.fd, name, AT_REMOVEDIR) != 0) {
            pu_log_wv(kTag, "the folder %s stays after a failed make: errno=%d", path.c_str(),
                      errno);
        }
        return false;
    }
    pu_log_iv(kTag, "made the folder %s as %s", path.c_str(), id.c_str());
    return true;
}

namespace {

// The directory is renamed first, then a new container is stored for the new path, the contents
// are synchronised, and the old object is destroyed last. Up to the commit of the new container a
// failure puts the old name back; after it the rename counts as done. The folder continues under a
// newly made container, and the object with the old id is destroyed.
bool rename_folder(const transfer_tool_local *local, const pav_didl_object *object,
                   const char *object_id, const char *new_name, const char **status) {
    const char *old_file = attr(object, "pemra:file");
    const char *parent_id = attr(object, "parentID");
    if (old_file == nullptr || parent_id == nullptr) return false;
    const std::string old_path = with_slash(old_file);
    const std::string new_path = transfer_tool_renamed_path(old_file, new_name);
    // Takes the last component of the path: "/mnt/a/old/" gives "old". For "/" the result is
    // empty, and the test below refuses it.
    const std::string old_name =
        without_slash(old_file).substr(without_slash(old_file).rfind('/') + 1);
    // Cuts the new name and its final separator off again to get the parent directory.
    // "/mnt/a/new/" has 11 characters; less 3 for the name and 1 for the separator, 7 remain,
    // which is "/mnt/a/".
    const std::string dir_path = new_path.substr(0, new_path.size() - strlen(new_name) - 1);
    fd_guard dir(open_dir(dir_path));
    struct stat st {};
    // The old entry has to be a real directory. The test does not follow links, so a symbolic link
    // to a directory is refused as well.
    if (dir.fd < 0 || old_name.empty() ||
        fstatat(dir.fd, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        pu_log_wv(kTag, "the folder %s of %s is not a directory on disk", old_path.c_str(),
                  object_id);
        return false;
    }
    if (fstatat(dir.fd, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *status = pu_http_status_conflict();
        return false;
    }
    // Plain rename() would silently replace an empty directory that appeared after the test above.
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST instead, which is reported as a
    // conflict.
    if (renameat2(dir.fd, old_name.c_str(), dir.fd, new_name, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            *status = pu_http_status_conflict();
        } else {
            pu_log_wv(kTag, "cannot rename %s to %s: errno=%d", old_path.c_str(), new_path.c_str(),
                      errno);
        }
        return false;
    }
    {
        // This block frees the connection before the synchronisation below starts. The
        // network-created mark is taken over from the old object; without it, a client that made
        // the folder could no longer rename or remove it.
        connection c(local->db);
        std::string id;
        if (!c.begin(PCDSRDB_WRITE) ||
            !create_container(local, c.c, parent_id, new_path, network_created(object), &id) ||
            !c.commit()) {
            pu_log_wv(kTag, "the container of %s cannot be made: the folder keeps its name %s",
                      new_path.c_str(), old_path.c_str());
            // The rename back does not replace anything either. If it fails, the directory keeps
            // the new name while the database still has the old one, which is why this is logged
            // as an error and not as a warning.
            if (renameat2(dir.fd, new_name, dir.fd, old_name.c_str(), RENAME_NOREPLACE) != 0) {
                pu_log_ev(kTag, "cannot rename %s back to %s: errno=%d", new_path.c_str(),
                          old_path.c_str(), errno);
            }
            return false;
        }
    }
    const transfer_tool_sync_target target = {local->db, local->sync};
    // Runs after the commit, when the new container is stored and can take the contents of the
    // directory.
    transfer_tool_sync_directory(&target, new_path.c_str());
    connection c(local->db);
    if (c.c != nullptr) {
        // Failure to destroy the old object is logged and the rename still succeeds, because the
        // directory and its new container are already in place.
        if (!c.begin(PCDSRDB_WRITE) || !pcdsrdb_destroy_object(local->db, c.c, object_id) ||
            !c.commit()) {
            pu_log_wv(kTag, "the object %s of the renamed folder %s stays until the next crawl",
                      object_id, old_path.c_str());
        }
    }
    pu_log_iv(kTag, "renamed the folder %s to %s", old_path.c_str(), new_path.c_str());
    return true;
}

// An item is renamed by its title alone: no file on disk is touched. The change goes through the
// ContentDirectory's UpdateObject, which takes the present fragment and its replacement, so both
// are built the same way and differ only in the text.
bool rename_item(const transfer_tool_local *local, const pav_didl_object *object,
                 const char *object_id, const char *new_name) {
    const char *title = first_value(object, "dc:title");
    if (title == nullptr) {
        pu_log_wv(kTag, "the item %s has no title to change", object_id);
        return false;
    }
    buffer symbols, current, next;
    // Only the new name is converted to symbols; the present title is passed as the database holds
    // it. Each buffer gets its terminator last, as the update call takes C strings.
    const bool ok =
        dmspu_arib_text_to_symbols(new_name, strlen(new_name), &symbols.b) &&
        pu_uchar_array_cat0(&symbols.b) &&
        transfer_tool_csv_cat_xml_element(&current.b, "dc:title", title) &&
        pu_csv_end(&current.b) && pu_uchar_array_cat0(&current.b) &&
        transfer_tool_csv_cat_xml_element(&next.b, "dc:title", pu_uchar_array_str(&symbols.b)) &&
        pu_csv_end(&next.b) && pu_uchar_array_cat0(&next.b);
    if (!ok) return false;
    if (!local->update(local->user, object_id, pu_uchar_array_str(&current.b),
                       pu_uchar_array_str(&next.b))) {
        pu_log_wv(kTag, "the title of %s cannot be changed", object_id);
        return false;
    }
    return true;
}

}  // namespace

// Checks the id and the name before it reads anything, then the object, then its parent, and
// finally passes on by class: a container is renamed on disk, an item only in the database. The
// parent has to be modifiable too, since a rename changes its list of children. Upload directories
// keep their names.
pu_bool transfer_tool_rename_object(const transfer_tool_local *local, const char *object_id,
                                    const char *new_name, const char **status) {
    if (!starts_with(object_id, kFsPrefix)) {
        *status = pu_http_status_bad_request();
        return false;
    }
    if (const char *refused = transfer_tool_check_name(new_name)) {
        *status = refused;
        return false;
    }
    *status = pu_http_status_internal_server_error();
    objects read;
    pav_didl_object *object = nullptr;
    if (!transfer_tool_get_object(local->db, object_id, &read.a, &object, status)) return false;
    const char *parent_id = attr(object, "parentID");
    if (!transfer_tool_object_is_modifiable(object) ||
        transfer_tool_is_upload_dir(object, local->destinations) || parent_id == nullptr) {
        pu_log_wv(kTag, "the object %s cannot be renamed", object_id);
        *status = pu_http_status_not_acceptable();
        return false;
    }
    objects parent_read;
    pav_didl_object *parent = nullptr;
    if (!transfer_tool_get_object(local->db, parent_id, &parent_read.a, &parent, status)) {
        return false;
    }
    if (!transfer_tool_object_is_modifiable(parent)) {
        pu_log_wv(kTag, "the parent %s of %s is restricted", parent_id, object_id);
        *status = pu_http_status_not_acceptable();
        return false;
    }
    if (!local->from_box && !network_created(object)) {
        pu_log_wv(kTag, "the object %s was made by a crawl: only the box itself renames it",
                  object_id);
        *status = pu_http_status_forbidden();
        return false;
    }
    const char *cls = first_value(object, "upnp:class");
    if (derived(cls, "object.container")) {
        // object points into read, which stays alive until the helper returns.
        return rename_folder(local, object, object_id, new_name, status);
    }
    if (derived(cls, "object.item")) return rename_item(local, object, object_id, new_name);
    pu_log_wv(kTag, "the object %s has no class that can be renamed", object_id);
    return false;
}

// --- The handlers ------------------------------------------------------------------------------

namespace {

// These signatures have to match the functions the entity offers by name. bind() casts the untyped
// pointers to them, and the compiler cannot check that cast.
typedef pu_bool (*update_function)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                   const char *, const char *, const char **, pu_uchar_array *);
typedef pu_bool (*destroy_function)(pupnp_dvc_service_instance *, const char *, const char **);

// What one request binds of the ContentDirectory: its entity's destroy and UpdateObject and the
// recorder-link entity's current destinations, released at the end of the request.
struct binding {
    // Until bind() has found the entity's release function, the array is still empty and the
    // ordinary one can free it. Once it is known, the array goes back to the entity that filled
    // it.
    binding() { hdrl_record_destination_array_init(&destinations); }
    ~binding() {
        if (free_destinations != nullptr) {
            free_destinations(hdrl, &destinations);
        } else {
            hdrl_record_destination_array_free_object(&destinations);
        }
    }
    binding(const binding &) = delete;
    binding &operator=(const binding &) = delete;
    transfer_tool *tool = nullptr;
    pupnp_dvc_service_instance *entity = nullptr;
    update_function update = nullptr;
    destroy_function destroy = nullptr;
    pupnp_dvc_service_instance *hdrl = nullptr;
    hdrl_entity_record_destination_array_free_function free_destinations = nullptr;
    pu_array destinations;
};

// Adapts the entity's operation to the plain callback of transfer_tool_local; user is the
// request's binding. The entity's error text goes to the log only, and the client gets the status
// that the calling operation has set.
pu_bool destroy_through_entity(void *user, const char *object_id) {
    auto *b = static_cast<binding *>(user);
    const char *error = nullptr;
    if (b->destroy(b->entity, object_id, &error)) return true;
    pu_log_wv(kTag, "DestroyObject of %s fails with %s", object_id, error != nullptr ? error : "?");
    return false;
}

pu_bool update_through_entity(void *user, const char *object_id, const char *current,
                              const char *next) {
    auto *b = static_cast<binding *>(user);
    const char *error = nullptr;
    // The call needs a place for its description, which is dropped on return. No request object is
    // passed, since the change comes from this tool and not from a ContentDirectory action.
    buffer description;
    if (b->update(b->entity, nullptr, object_id, current, next, &error, &description.b)) {
        return true;
    }
    pu_log_wv(kTag, "UpdateObject of %s fails with %s", object_id, error != nullptr ? error : "?");
    return false;
}

// Finds the ContentDirectory on the tool's own device, asks it for its two entities, and collects
// their functions by name. The destinations are read last, once the function that releases them is
// known. A false result may leave the binding partly filled; its destructor copes with that.
bool bind(json_request *job, binding *b) {
    transfer_tool *t = json_accessor<transfer_tool>(job);
    b->tool = t;
    if (t == nullptr || t->cds == nullptr || t->instance == nullptr) return false;
    pupnp_dvc_service *cds = nullptr;
    if (!dmspu_upnp_get_device_service(t->upnp, t->instance->device, kCdsType, &cds)) {
        pu_log_wv(kTag, "the device has no ContentDirectory");
        return false;
    }
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface entity_qi = nullptr, hdrl_qi = nullptr;
    const char *current = hdrl_entity_interface_name_get_current_record_destination_array();
    if (get == nullptr ||
        !get(&cds->instance, pmsd_cds_entity_interface_name_get_pcdsrdb(), &entity_qi,
             &b->entity) ||
        entity_qi == nullptr || !get(&cds->instance, current, &hdrl_qi, &b->hdrl) ||
        hdrl_qi == nullptr) {
        pu_log_wv(kTag, "the ContentDirectory lacks its entity or the recorder-link entity");
        return false;
    }
    b->update =
        reinterpret_cast<update_function>(pupnp_query_interface_get(entity_qi, "UpdateObject"));
    b->destroy = reinterpret_cast<destroy_function>(
        pupnp_query_interface_get(entity_qi, pmsd_cds_entity_interface_name_destroy_object()));
    auto get_current = reinterpret_cast<hdrl_entity_record_destination_array_function>(
        pupnp_query_interface_get(hdrl_qi, current));
    b->free_destinations = reinterpret_cast<hdrl_entity_record_destination_array_free_function>(
        pupnp_query_interface_get(
            hdrl_qi, hdrl_entity_interface_name_record_destination_array_free_object()));
    if (b->update == nullptr || b->destroy == nullptr || get_current == nullptr ||
        b->free_destinations == nullptr) {
        pu_log_wv(kTag, "the ContentDirectory's entities lack their operations");
        return false;
    }
    if (!get_current(b->hdrl, &b->destinations)) {
        pu_log_wv(kTag, "the current record destinations cannot be read");
        return false;
    }
    return true;
}

// Needs a binding that bind() has filled. The result only borrows from it: destinations and user
// point into the binding, which therefore has to outlive it. The age limit is derived from the PIN
// code, which may be null, and from_box is decided by the peer's address and not by a parameter.
transfer_tool_local local_of(json_request *job, binding *b, const char *pin_code) {
    transfer_tool *t = b->tool;
    transfer_tool_local l{};
    l.db = t->cds;
    l.sync = t->sync;
    l.destinations = &b->destinations;
    l.hooks = &t->hooks;
    l.age_limit = transfer_tool_pin_age_limit(&t->pin, pin_code);
    l.from_box = pupnp_peer_is_box(job->service->handle, &job->request->remote);
    l.destroy = destroy_through_entity;
    l.update = update_through_entity;
    l.user = b;
    return l;
}

// Owns the request's parameters. The strings from get() belong to it, so a search request filled
// from them is usable only while this object is in scope.
struct params {
    params() { pu_str_array_init(&p); }
    ~params() { pu_str_array_free(&p); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    const char *get(const char *name) const { return pu_param_get_value_by_name(&p, name); }
    pu_param p;
};

// A whole unsigned 32-bit number, or the default when absent.
bool read_uint32(const params &p, const char *name, uint32_t fallback, uint32_t *out) {
    const char *text = p.get(name);
    if (text == nullptr) {
        *out = fallback;
        return true;
    }
    // The scan must have consumed the whole text: "12x" stops after 2 of 3 characters and is
    // refused, and so is an empty value. Only an absent parameter gets the default.
    return *text != '\0' && pu_str_scan_uint32(text, out) == strlen(text);
}

bool reply(json_request *job, const pu_uchar_array *body) {
    return json_write_response(
        job, std::string_view(static_cast<const char *>(body->data), pu_array_count(body)));
}

// The paging, filter and sort parameters of a browse or search; false with *status 400.
bool read_search(const params &p, transfer_tool_search_request *r) {
    r->id = p.get("id");
    r->filter = p.get("filter");
    r->sort_criteria = p.get("sort_criteria");
    // Without a requested_count, 10 objects are returned. An explicit 0 is kept and means no limit
    // in the functions that use it.
    return r->id != nullptr && *r->id != '\0' &&
           read_uint32(p, "starting_index", 0, &r->starting_index) &&
           read_uint32(p, "requested_count", 10, &r->requested_count);
}

}  // namespace

// Takes no parameters and so has no PIN code to pass on. The handlers preset *status before each
// stage, so that a plain false from a helper already carries the right answer.
pu_bool transfer_tool_storage_list_handler(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    binding b;
    if (!bind(job, &b)) return false;
    const transfer_tool_local l = local_of(job, &b, nullptr);
    buffer body;
    return transfer_tool_write_storage_list(&l, &body.b) && reply(job, &body.b);
}

pu_bool transfer_tool_browse_handler(json_request *job, const char **status) {
    params p;
    if (!transfer_tool_read_params(job, &p.p, status)) return false;
    *status = pu_http_status_bad_request();
    transfer_tool_search_request r{};
    if (!read_search(p, &r)) return false;
    // The children are listed by default. Any other flag than the two known ones is a bad request,
    // decided before the ContentDirectory is looked up.
    r.browse_flag = p.get("browse_flag") != nullptr ? p.get("browse_flag") : "children";
    if (strcmp(r.browse_flag, "children") != 0 && strcmp(r.browse_flag, "metadata") != 0) {
        return false;
    }
    *status = pu_http_status_internal_server_error();
    binding b;
    if (!bind(job, &b)) return false;
    const transfer_tool_local l = local_of(job, &b, p.get("pin_code"));
    buffer body;
    // The id decides the path: one that equals a storage's root lists the shared folders on it,
    // and any other is taken as an object id in the database.
    const hdrl_record_destination *d = transfer_tool_find_storage(&b.destinations, r.id);
    const bool ok = d != nullptr
                        ? transfer_tool_browse_storage(&l, d, r.starting_index, r.requested_count,
                                                       r.sort_criteria, &body.b)
                        : transfer_tool_search_local(&l, &r, &body.b, status);
    return ok && reply(job, &body.b);
}

pu_bool transfer_tool_search_handler(json_request *job, const char **status) {
    params p;
    if (!transfer_tool_read_params(job, &p.p, status)) return false;
    *status = pu_http_status_bad_request();
    transfer_tool_search_request r{};
    const char *key = p.get("key");
    // Titles are the only thing that can be searched, so the key is required and must be "title".
    if (!read_search(p, &r) || key == nullptr || strcmp(key, "title") != 0) return false;
    std::string criteria;
    if (!transfer_tool_make_title_criteria(p.get("value"), &criteria, status)) return false;
    pu_log_iv(kTag, "[criteria] : %s", criteria.c_str());
    // r only points at the text, so criteria has to stay unchanged and in scope until the search
    // is over. It also takes precedence over a browse flag, which stays null here.
    r.criteria = criteria.c_str();
    *status = pu_http_status_internal_server_error();
    binding b;
    if (!bind(job, &b)) return false;
    const transfer_tool_local l = local_of(job, &b, p.get("pin_code"));
    buffer body;
    return transfer_tool_search_local(&l, &r, &body.b, status) && reply(job, &body.b);
}

namespace {

// The start of every changing endpoint: the destinations, then the busy check.
bool begin_change(json_request *job, binding *b, const char **status) {
    *status = pu_http_status_internal_server_error();
    // The order is needed: bind() sets the tool that the busy check looks at. The && keeps the
    // check from running on a binding that failed.
    return bind(job, b) && transfer_tool_check_busy(b->tool, status);
}

}  // namespace

pu_bool transfer_tool_remove_handler(json_request *job, const char **status) {
    binding b;
    // The changing endpoints look for a busy tool before they read the parameters, so a busy
    // answer comes first even when the parameters are wrong too.
    if (!begin_change(job, &b, status)) return false;
    params p;
    if (!transfer_tool_read_params(job, &p.p, status)) return false;
    *status = pu_http_status_bad_request();
    const char *id = p.get("id");
    if (id == nullptr || *id == '\0') return false;
    *status = pu_http_status_internal_server_error();
    const transfer_tool_local l = local_of(job, &b, p.get("pin_code"));
    // Success is answered with an empty body, sent only after the object is gone.
    return transfer_tool_remove_object(&l, id, status) && json_write_response(job, "");
}

pu_bool transfer_tool_make_directory_handler(json_request *job, const char **status) {
    binding b;
    if (!begin_change(job, &b, status)) return false;
    params p;
    if (!transfer_tool_read_params(job, &p.p, status)) return false;
    *status = pu_http_status_bad_request();
    const char *parent = p.get("parent_id");
    const char *name = p.get("name");
    // An empty name passes this test and is refused by transfer_tool_check_name(), which has its
    // own status for it. Only an absent name is a bad request here.
    if (parent == nullptr || *parent == '\0' || name == nullptr) return false;
    *status = pu_http_status_internal_server_error();
    const transfer_tool_local l = local_of(job, &b, p.get("pin_code"));
    return transfer_tool_make_directory(&l, parent, name, status) && json_write_response(job, "");
}

pu_bool transfer_tool_rename_handler(json_request *job, const char **status) {
    binding b;
    if (!begin_change(job, &b, status)) return false;
    params p;
    if (!transfer_tool_read_params(job, &p.p, status)) return false;
    *status = pu_http_status_bad_request();
    const char *id = p.get("id");
    const char *name = p.get("new_name");
    if (id == nullptr || *id == '\0' || name == nullptr) return false;
    *status = pu_http_status_internal_server_error();
    const transfer_tool_local l = local_of(job, &b, p.get("pin_code"));
    // The answer does not carry the new id of a renamed folder; a client has to browse the parent
    // again to find it.
    return transfer_tool_rename_object(&l, id, name, status) && json_write_response(job, "");
}
