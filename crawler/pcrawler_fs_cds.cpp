// The crawler-to-content-directory glue (see pcrawler_fs_cds.h).
#include "crawler/pcrawler_fs_cds.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr char k_tag[] = "pcrawler_fs_cds";

// Whether the file opens for reading, which tells a file that cannot be read from one that
// cannot be parsed; why not, when not. Opening uses the caller's own rights, as the parser did.
bool readable(const char *path, std::string *why) {
    // O_NONBLOCK makes the open return at once where a plain one would wait, for example on a FIFO
    // that has no writer. O_CLOEXEC keeps the descriptor out of programs started by another thread
    // meanwhile. A directory opens for reading too, so the probe also serves the container
    // functions.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// The id of the ContentDirectory's own root object; the crawler's root container is looked for
// among its children.
constexpr char k_root_parent[] = "0";
constexpr char k_container_class[] = "object.container";

// Releases the metadata through its own free function on every return path. After a failed parse
// the callers set m to null, so the destructor never frees whatever the parser may have left
// there.
struct metadata_holder {
    pmedia_metadata *m = nullptr;
    ~metadata_holder() {
        if (m != nullptr) m->free(m);
    }
};

// Owns a document until scope end. To hand it on, copy d out and then set it to null, as
// pcrawler_fs_cds_build_item does.
struct doc_holder {
    xmlDoc *d = nullptr;
    ~doc_holder() {
        if (d != nullptr) xmlFreeDoc(d);
    }
};

struct bytes {
    pu_uchar_array a;
    bytes() { pu_uchar_array_init(&a); }
    ~bytes() { pu_array_free(&a); }
    bytes(const bytes &) = delete;
    bytes &operator=(const bytes &) = delete;
};

// The caller owns the returned document and has to test it for null.
xmlDoc *parse_text(const pu_uchar_array *text) {
    return pav_xml_parse_memory(static_cast<const char *>(text->data), pu_array_bytes(text));
}

bool dump(xmlDoc *doc, pu_uchar_array *text) {
    return pu_xml_dom_doc_dump(doc, text, false) != nullptr;
}

// Takes the first child node of the root whatever its type. That suits a document just built in
// memory, where no blank text node stands before the item element.
xmlNode *object_element(xmlDoc *doc) {
    xmlNode *root = xmlDocGetRootElement(doc);
    return root != nullptr ? root->children : nullptr;
}

// A null object reads like a missing attribute, so the caller needs only one null test for both.
const char *attribute(const pav_didl_object *object, const char *name) {
    return object != nullptr ? pav_didl_object_attribute_array_get_value(
                                   object->attributes, pav_didl_get_attribute_name(name))
                             : nullptr;
}

// The array may count a closing zero byte, which is not part of the XML: "<a/>" stored with its
// terminator is 5 bytes and is parsed as 4. The test for length 0 comes first, so an empty array
// is never read at index -1.
bool parse_objects(const pu_uchar_array *text, pu_array *objects) {
    size_t length = pu_array_bytes(text);
    const char *data = static_cast<const char *>(text->data);
    if (length > 0 && data[length - 1] == '\0') --length;
    return pav_didl_parser_packed_parse2(data, length, true, objects);
}

}  // namespace

// Appends the database's next sequence number to the configured prefix: with prefix "FS-" and
// number 42 the id is "FS-42". Uniqueness rests on the sequence, so a number must never be made up
// elsewhere.
pu_bool pcrawler_fs_cds_new_object_id(pcdsrdb *db, pcdsrdb_connection *connection,
                                      pcrawler_fs *crawler, pu_uchar_array *out) {
    uint64_t number = 0;
    if (!pcdsrdb_get_next_number(db, connection, &number)) {
        pu_log_wv(k_tag, "no sequence number for a new object");
        return false;
    }
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes hold it and the
    // terminator.
    char digits[24];
    // The formatter's return value is used as the digit count, so the terminator goes right behind
    // the last digit: index 2 for 42.
    digits[pu_str_fmt_uint64(digits, number)] = '\0';
    return pu_uchar_array_copys(out, crawler->object_id_prefix) &&
           pu_uchar_array_cats0(out, digits);
}

// Produces the same item twice, as text for the filters and the database and as a document that
// can be stored without parsing again. On true the caller owns *doc and must free it; on false
// *doc is null. The metadata stays the caller's.
pu_bool pcrawler_fs_cds_build_item(pcrawler_fs *crawler, pmedia_metadata *metadata, const char *id,
                                   const char *parent_id, const char *playlist,
                                   pu_uchar_array *text, xmlDoc **doc) {
    *doc = nullptr;
    doc_holder d;
    d.d = pmetadata_didl_create_item(id, parent_id, playlist, metadata->mime_type);
    xmlNode *item = d.d != nullptr ? object_element(d.d) : nullptr;
    // A restricted item never gets dlna:dlnaManaged, even when a value is configured; that is the
    // case with the crawler's defaults.
    if (item == nullptr ||
        !pav_xml_set_attribute(item, "restricted", crawler->restricted ? "1" : "0") ||
        (!crawler->restricted && crawler->item_dlna_managed != nullptr &&
         !pav_xml_set_attribute(item, "dlna:dlnaManaged", crawler->item_dlna_managed))) {
        pu_log_wv(k_tag, "item %s cannot be built", id);
        return false;
    }
    // The populators work on the document, so they have to run before the dump or their additions
    // would be missing from the text. Without a manager the item keeps just its basic properties.
    if (crawler->populator_manager != nullptr) {
        pmetadata_populator_manager_populate_new(crawler->populator_manager, metadata, d.d);
    }
    if (!dump(d.d, text)) return false;
    *doc = d.d;
    // Ownership has passed to the caller; without this the holder would free the document that
    // *doc points to.
    d.d = nullptr;
    return true;
}

// Only prepares an item: apart from drawing a sequence number it writes nothing to the database,
// and storing is left to pcrawler_fs_cds_add_object. The id is drawn before the parse, so a file
// that fails to parse has already used a number.
pu_bool pcrawler_fs_cds_make_item(pcrawler_fs *crawler, pcdsrdb *db, pcdsrdb_connection *connection,
                                  const char *parent_id, const char *path, const char *mime_type,
                                  const char *playlist, pu_uchar_array *id, pu_uchar_array *text,
                                  xmlDoc **doc) {
    *doc = nullptr;
    if (!pcrawler_fs_cds_new_object_id(db, connection, crawler, id)) return false;
    metadata_holder m;
    // The metadata is needed only while the item is built and is freed on return; text and
    // document live on without it.
    if (!pmedia_parse_file(crawler->parser_registry, path, mime_type, &m.m)) {
        m.m = nullptr;
        // The one line that says why the file is not listed.
        std::string unreadable;
        // The probe runs only after the parse has failed and merely picks the wording of the
        // reason; the result is false either way.
        if (!readable(path, &unreadable))
            pcrawler_fs_log_unlisted(crawler, k_tag, true, path, "it cannot be read (%s)",
                                     unreadable.c_str());
        else
            pcrawler_fs_log_unlisted(crawler, k_tag, true, path, "it cannot be parsed as %s",
                                     mime_type ? mime_type : "any type");
        return false;
    }
    return pcrawler_fs_cds_build_item(crawler, m.m, pu_uchar_array_str(id), parent_id, playlist,
                                      text, doc);
}

// Works like pcrawler_fs_cds_make_item for a folder, but goes from text to document and back: the
// basic container is written as text, parsed so the populators can extend it, and dumped again.
// Only the text is handed out.
pu_bool pcrawler_fs_cds_make_container(pcrawler_fs *crawler, pcdsrdb *db,
                                       pcdsrdb_connection *connection, const char *parent_id,
                                       const char *path, const char *playlist, pu_bool persistence,
                                       pu_uchar_array *id, pu_uchar_array *text) {
    if (!pcrawler_fs_cds_new_object_id(db, connection, crawler, id)) return false;
    metadata_holder m;
    // No MIME type is given, as the path is a folder.
    if (!pmedia_parse_file(crawler->parser_registry, path, nullptr, &m.m)) {
        m.m = nullptr;
        std::string unreadable;
        if (!readable(path, &unreadable))
            pcrawler_fs_log_unlisted(crawler, k_tag, true, path, "it cannot be read (%s)",
                                     unreadable.c_str());
        else
            pcrawler_fs_log_unlisted(crawler, k_tag, true, path, "it cannot be parsed");
        return false;
    }
    // Room for 15 characters and the terminator. A longer configured value is not cut: the
    // container is then built without dlna:dlnaManaged.
    char managed[16] = {0};
    const char *dlna_managed = nullptr;
    if (!crawler->restricted && crawler->container_dlna_managed != nullptr &&
        pu_str_len(crawler->container_dlna_managed) < sizeof managed) {
        // Works on a copy because the flags of a top folder are changed below; the crawler's
        // setting must stay intact for the folders inside it. A folder is a top folder when its
        // parent is the crawler's root container.
        pu_str_copy0(managed, crawler->container_dlna_managed);
        // A top folder can be neither removed nor renamed through the network.
        if (pu_str_diff(parent_id, crawler->root_container_id) == 0 &&
            (!pav_dlna_managed_set(managed, 2, false) ||
             !pav_dlna_managed_set(managed, 4, false))) {
            return false;
        }
        dlna_managed = managed;
    }
    // The path the parser recorded in its source wins over the one passed in, which is the
    // fallback when there is no source or it has no path.
    const char *file = m.m->source != nullptr ? pmedia_file_source_get_path(m.m->source) : nullptr;
    if (!pmetadata_didl_make_container(text, pu_uchar_array_str(id), parent_id, crawler->restricted,
                                       dlna_managed, m.m->title, k_container_class,
                                       file != nullptr ? file : path, playlist, persistence)) {
        pu_log_wv(k_tag, "container of %s cannot be built", path);
        return false;
    }
    doc_holder d;
    d.d = parse_text(text);
    if (d.d == nullptr) return false;
    if (crawler->populator_manager != nullptr) {
        pmetadata_populator_manager_populate_new(crawler->populator_manager, m.m, d.d);
    }
    // Replaces nothing in the database yet; the text now includes what the populators added.
    return dump(d.d, text);
}

// A veto counts as success: the result is true, *vetoed is true and nothing is stored. False means
// that storing failed. A caller that needs the object to exist must therefore test both. The
// filters judge the text, so it has to be complete even when a document is passed.
pu_bool pcrawler_fs_cds_add_object(pcrawler_fs *crawler, pcdsrdb *db,
                                   pcdsrdb_connection *connection, pu_uchar_array *text,
                                   const char *path, pu_bool *vetoed, xmlDoc *doc) {
    *vetoed = false;
    if (!pcrawler_fs_filter_object(crawler, PCRAWLER_FS_FILTER_CREATE, path, text)) {
        // Ignore patterns are the user's choice: info, not a warning.
        pcrawler_fs_log_unlisted(crawler, k_tag, false, path, "it matches an ignore pattern");
        *vetoed = true;
        return true;
    }
    return pcrawler_fs_cds_create(db, connection, text, doc);
}

// Here a veto gives false, unlike in pcrawler_fs_cds_add_object, because no container exists to
// put children into. *vetoed tells the user's choice from a real failure.
pu_bool pcrawler_fs_cds_create_container(pcrawler_fs *crawler, pcdsrdb *db,
                                         pcdsrdb_connection *connection, const char *parent_id,
                                         const char *path, const char *playlist, pu_uchar_array *id,
                                         pu_uchar_array *text, pu_bool *vetoed) {
    *vetoed = false;
    return pcrawler_fs_cds_make_container(crawler, db, connection, parent_id, path, playlist, false,
                                          id, text) &&
           pcrawler_fs_cds_add_object(crawler, db, connection, text, path, vetoed, nullptr) &&
           !*vetoed;
}

// Works in rising order of cost: ask the populators whether the stored object is out of date, then
// parse the file and update the stored text in place, then build the item anew. *changed says
// whether text must be written back. *new_doc is set only after a rebuild and then belongs to the
// caller; an in-place update leaves it null.
pu_bool pcrawler_fs_cds_check_item(pcrawler_fs *crawler, const char *path, const char *mime_type,
                                   const pav_didl_object *object, pu_uchar_array *text,
                                   pu_bool *changed, xmlDoc **new_doc) {
    *changed = false;
    *new_doc = nullptr;
    pmetadata_populator_manager *manager = crawler->populator_manager;
    if (manager == nullptr) return true;
    int32_t result = pmetadata_check_update_none;
    {
        pmedia_source *source = pmedia_file_source_create();
        if (source == nullptr || !pmedia_file_source_set_path(source, path)) {
            if (source != nullptr) source->free(source);
            return false;
        }
        doc_holder d;
        const bool checked = pmetadata_populator_manager_check_stored_object(
            manager, source, mime_type, object, &d.d, &result);
        // Freed before the outcome is tested, so the failing path releases the source too.
        source->free(source);
        if (!checked) return false;
    }
    if (result == pmetadata_check_update_none) return true;
    // The stored object is turned into XML only once a change is likely and only if the caller
    // passed no text, which spares unchanged items that work.
    if (pu_array_bytes(text) == 0 && !pav_didl_object_make_xml(object, text)) return false;
    metadata_holder m;
    if (!pmedia_parse_file(crawler->parser_registry, path, mime_type, &m.m)) {
        m.m = nullptr;
        // The crawl removes the item of a file that no longer parses.
        std::string unreadable;
        if (!readable(path, &unreadable))
            pu_log_wv(k_tag, "%s is no longer listed: it cannot be read (%s)", path,
                      unreadable.c_str());
        else
            pu_log_wv(k_tag, "%s is no longer listed: it cannot be parsed as %s", path,
                      mime_type ? mime_type : "any type");
        return false;
    }
    // There are two ways to a rebuild: the check asks for it outright, or the in-place update
    // below finds that it cannot do the job and sets the flag itself.
    pu_bool reparse = result == pmetadata_check_update_reparse;
    if (!reparse) {
        doc_holder d;
        d.d = parse_text(text);
        if (d.d == nullptr) return false;
        pu_bool updated = false;
        pmetadata_populator_manager_update(manager, m.m, d.d, &updated, &reparse);
        if (!reparse) {
            // With no update the text is left exactly as it was, so it is not written back for
            // mere differences in formatting.
            if (updated && !dump(d.d, text)) return false;
            *changed = updated;
            return true;
        }
    }
    pu_log_dv(k_tag, "reparsing item (%s)", path);
    // The rebuilt item keeps its id and parent, so it replaces the stored object in place rather
    // than appearing as a new one; no sequence number is drawn.
    const char *id = attribute(object, "id");
    const char *parent_id = attribute(object, "parentID");
    if (id == nullptr || parent_id == nullptr ||
        !pcrawler_fs_cds_build_item(crawler, m.m, id, parent_id, nullptr, text, new_doc)) {
        return false;
    }
    *changed = true;
    return true;
}

// The caller must pass the stored container's text already filled in: unlike
// pcrawler_fs_cds_check_item, this does not derive it from the object.
pu_bool pcrawler_fs_cds_check_container(pcrawler_fs *crawler, const char *path,
                                        const pav_didl_object *, pu_uchar_array *text,
                                        pu_bool *changed) {
    *changed = false;
    metadata_holder m;
    if (!pmedia_parse_file(crawler->parser_registry, path, nullptr, &m.m)) {
        m.m = nullptr;
        std::string unreadable;
        if (!readable(path, &unreadable))
            pu_log_wv(k_tag, "cannot check %s for changes: it cannot be read (%s)", path,
                      unreadable.c_str());
        else
            pu_log_wv(k_tag, "cannot check %s for changes: it cannot be parsed", path);
        return false;
    }
    doc_holder d;
    d.d = parse_text(text);
    if (d.d == nullptr) return false;
    // Tested only after the parses, so an unreadable folder or broken text gives false even
    // without a populator manager.
    if (crawler->populator_manager == nullptr) return true;
    pu_bool updated = false, reparse = false;
    pmetadata_populator_manager_update(crawler->populator_manager, m.m, d.d, &updated, &reparse);
    if (updated && !dump(d.d, text)) return false;
    *changed = updated;
    return true;
}

// Opens and closes its own read transaction. False means either that the read failed or that the
// root container is missing; text and objects keep the children that were read.
pu_bool pcrawler_fs_cds_find_root_container(pcdsrdb *db, pcdsrdb_connection *connection,
                                            const char *root_id, pu_uchar_array *text,
                                            pu_array *objects) {
    if (!pcdsrdb_begin_with_flags(db, connection, PCDSRDB_READ)) return false;
    const bool read = pcrawler_fs_cds_read_children(db, connection, k_root_parent, text, objects);
    // Nothing was written, so a rollback is enough to end the transaction, and it runs whether or
    // not the read worked.
    pcdsrdb_rollback(db, connection);
    // A search without a match gives an index that is not below the count, so the comparison means
    // "found".
    return read && pav_didl_object_array_find_id(objects, root_id) < pu_array_count(objects);
}

// Runs inside the caller's transaction. Both outputs are emptied first, so they never hold
// children of an earlier container, even after a failure.
pu_bool pcrawler_fs_cds_read_children(pcdsrdb *db, pcdsrdb_connection *connection,
                                      const char *container_id, pu_uchar_array *text,
                                      pu_array *objects) {
    pu_array_truncate(text);
    pav_didl_object_array_truncate_object(objects);
    uint32_t total = 0, found = 0, update_id = 0, returned = 0;
    if (!pcdsrdb_browse_direct_children(db, connection, nullptr, nullptr, container_id, "*",
                                        nullptr, 0, 0, nullptr, &total, &found, &update_id)) {
        // A container that does not exist is treated as one without children: true with empty
        // outputs. Any other error gives false.
        return pcdsrdb_get_error(db, connection) == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    if (found == 0) return true;
    return pcdsrdb_make_result(db, connection, false, 0, found, &returned, text) &&
           parse_objects(text, objects);
}

// For callers without an open transaction. The result, including the error lookup inside the read,
// is settled before the rollback.
pu_bool pcrawler_fs_cds_read_children_in_transaction(pcdsrdb *db, pcdsrdb_connection *connection,
                                                     const char *container_id, pu_uchar_array *text,
                                                     pu_array *objects) {
    if (!pcdsrdb_begin_with_flags(db, connection, PCDSRDB_READ)) return false;
    const bool ok = pcrawler_fs_cds_read_children(db, connection, container_id, text, objects);
    pcdsrdb_rollback(db, connection);
    return ok;
}

// Text and document must describe the same object, since the database's abilities decide which of
// them is stored. With a null document the text is used.
pu_bool pcrawler_fs_cds_create(pcdsrdb *db, pcdsrdb_connection *connection,
                               const pu_uchar_array *text, xmlDoc *doc) {
    pu_bool documents = false;
    // Two answers are needed: that the query itself worked and that the feature is present. If
    // either is missing, the text is stored instead.
    if (doc != nullptr &&
        pcdsrdb_is_supported(db, PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT, &documents) && documents) {
        return pcdsrdb_create_object_from_document(db, connection, doc);
    }
    return pcdsrdb_create_object(db, connection, static_cast<const char *>(text->data),
                                 pu_array_bytes(text));
}

// Takes text only, so a document from pcrawler_fs_cds_check_item is of no use here. Like create
// and destroy, it opens no transaction; grouping the writes is up to the caller.
pu_bool pcrawler_fs_cds_update(pcdsrdb *db, pcdsrdb_connection *connection,
                               const pu_uchar_array *text) {
    return pcdsrdb_update_object(db, connection, static_cast<const char *>(text->data),
                                 pu_array_bytes(text));
}

pu_bool pcrawler_fs_cds_destroy(pcdsrdb *db, pcdsrdb_connection *connection, const char *id) {
    return pcdsrdb_destroy_object(db, connection, id);
}
