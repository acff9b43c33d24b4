// Object writes of the older content database back end: reset to the root container, create,
// update, destroy, references, disable and enable, the integer property updates and the info
// bits. Each turns a DIDL-Lite object into rows of "object", "child", "metadata" and "cache",
// keeps the SystemUpdateID, container and object update ids and the child counts in step, and
// records one change event per visible change.
//
// Design decisions a reader would not guess:
// - The five values the back end maintains (child count, res update count, object and
//   container update ids, deleted-children count) are never taken from incoming DIDL-Lite.
// - An update keeps the stored object's id, parentID, refID and type: the object row is not
//   rewritten, and the matching attribute rows are written from the stored values.
// - Cache rows are the product of the multi-valued properties; past
//   PCDSRDB_SQLITE_MAX_CACHE_ROWS per object the rest is not written (logged), since search
//   and sort still find the object through its other rows and the values stay in "metadata".
// - res@updateCount follows the digest of each res (cdsrdb/pcdsrdb_metadata.h): it rises only
//   when the URL stays and its digest changes, and never with the keep flag.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_event.h"
#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "util/pu_alloc.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE_FAIL_DB(handle, what)

// The fixed description of the root container that reset creates.
constexpr char root_didl[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
    "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"1\" childCount=\"0\">"
    "<dc:title>0</dc:title><upnp:class>object.container</upnp:class>"
    "<upnp:searchClass includeDerived=\"1\">object.item</upnp:searchClass>"
    "<upnp:searchClass includeDerived=\"1\">object.container</upnp:searchClass>"
    "</container></DIDL-Lite>";

// Definitions are compared by address elsewhere in this file (d == known(db, ...)), so this table
// has to hold the same pointers that the lookups by name return. The entry comes back unchecked
// and callers read its id at once, so the table must be filled before a write runs.
const pcdsrdb_metadata *known(const pcdsrdb_sqlite *db, pcdsrdb_sqlite_known k) {
    return db->known[k];
}

// Parsed objects, freed with the holder.
struct parsed {
    // The holder owns what the parser appends here. Pointers got through at(), attribute() or
    // first_value() lead into these objects, so they are valid only while the holder lives;
    // copying is deleted because two holders would free the same objects.
    pu_array objects;
    parsed() { pu_array_init(&objects, sizeof(pav_didl_object)); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
    ~parsed() { pav_didl_object_array_free_object(&objects); }
    uint32_t count() const { return pu_array_count(&objects); }
    // There is no range check here: callers look at count() first and then take position 0.
    pav_didl_object *at(uint32_t i) const {
        return static_cast<pav_didl_object *>(pu_array_get_pos(&objects, i));
    }
};

// A found object row, released with the holder.
struct found_object {
    // The row starts zeroed because the destructor frees it on every path, also when the lookup
    // failed or found nothing. Texts such as row.parent_id and row.ref_id belong to the row and
    // end with the holder.
    pcdsrdb_sqlitedb_object row{};
    pu_bool found = false;
    ~found_object() { pcdsrdb_sqlitedb_object_free(&row); }
};

// Looks object_id up; false only on a database failure (absence leaves found false).
pu_bool lookup(pcdsrdb_sqlite_connection *c, const char *object_id, found_object *out) {
    // A NULL id counts as "not found" and not as a failure, so callers have to test found as well
    // as the result.
    if (!object_id) return true;
    if (pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), object_id, &out->row,
                                     &out->found)) {
        return true;
    }
    // The find helper also returns false for reasons that are no database error. When SQLite's
    // last code is OK, DONE or ROW and no row was found, the object is taken as absent and the
    // caller goes on; with another code the write fails.
    int code = sqlite3_errcode(c->handle);
    return !out->found && (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW);
}

const char *attribute(const pav_didl_object *o, const char *name) {
    return pav_didl_object_attribute_array_get_value(o->attributes, name);
}

// n counts the occurrences of one element name from 0. Callers list a repeated element such as res
// by raising n until the result is NULL.
const pav_didl_object_property *property(const pav_didl_object *o, const char *name, uint32_t n) {
    return pav_didl_object_property_array_find(o->properties, name, n);
}

// Gives the value of the first such element, or NULL when the name is unknown to the DIDL name
// table or the object lacks the element. The text belongs to the object and must not outlive it.
const char *first_value(const pav_didl_object *o, const char *element) {
    const char *name = pav_didl_get_element_name(element);
    const pav_didl_object_property *p = name ? property(o, name, 0) : nullptr;
    return p ? p->value : nullptr;
}

uint32_t u32_at(const pu_uint32_array *a, uint32_t i) {
    return *static_cast<const uint32_t *>(pu_array_get_pos(a, i));
}

uint32_t now_seconds() {
    uint64_t msec = 0;
    // Whole seconds, cut and not rounded: 1700999 ms gives 1700. The value starts at 0, so that is
    // what comes out if the clock call leaves it alone.
    pu_time_msec(&msec);
    return static_cast<uint32_t>(msec / 1000);
}

pu_bool add_event_added(pcdsrdb_sqlite_connection *c, uint32_t update_id, const char *id,
                        const char *parent_id, const char *class_name) {
    if (!pcdsrdb_event_array_add_object_added(&c->update_info.events, update_id, id, parent_id,
                                              class_name)) {
        FAIL("record an added-object event");
        return false;
    }
    return true;
}

pu_bool add_event_modified(pcdsrdb_sqlite_connection *c, uint32_t update_id, const char *id) {
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    // The event owns its texts until the array has taken it over. It is therefore freed here only
    // when building or appending it failed; freeing it after a successful append would pull the
    // texts from under the array's entry.
    if (!pcdsrdb_event_set_object_modified(&e, update_id, id) ||
        !pu_array_catn(&c->update_info.events, &e, 1)) {
        pcdsrdb_event_free(&e);
        FAIL("record a modified-object event: out of memory");
        return false;
    }
    return true;
}

pu_bool add_event_deleted(pcdsrdb_sqlite_connection *c, uint32_t update_id, const char *id) {
    if (!pcdsrdb_event_array_add_object_deleted(&c->update_info.events, update_id, id)) {
        FAIL("record a deleted-object event");
        return false;
    }
    return true;
}

}  // namespace

// The operations shared by the writes; each returns false and leaves the error code to the
// slot.
pu_bool pcdsrdb_sqlite_next_system_update_id(pcdsrdb_sqlite_connection *c, uint32_t *update_id) {
    // Adds 1 first and reads the result back, so the caller gets the new value: with 41 stored, it
    // gets 42 and 42 stays stored. Both steps have to run inside the same write, or two writers
    // could read the same number.
    if (!pcdsrdb_sqlitedb_add_system_update_id(c->handle, &c->scratch, 1) ||
        !pcdsrdb_sqlitedb_get_system_update_id(c->handle, update_id)) {
        FAIL_DB(c->handle, "take the next SystemUpdateID");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite_touch_container(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                       int64_t oid, uint32_t update_id) {
    // The new id goes to more than one place, the last being the metadata row of the
    // containerUpdateID definition. They have to move together, or a reader would see different
    // ids depending on where it looks.
    if (!pcdsrdb_sqlitedb_set_container_update_id(c->handle, oid, update_id, &c->scratch) ||
        !pcdsrdb_sqlitedb_set_container_uid(c->handle, oid, update_id, &c->scratch) ||
        !db->strategy->set_int(db->strategy, c, oid,
                               known(db, PCDSRDB_SQLITE_DEF_CONTAINER_UPDATE_ID)->id, update_id)) {
        FAIL_DB(c->handle, "touch a container");
        return false;
    }
    // The oid is also noted in changed_containers, once per container however often it is touched.
    // Destroying an item with three references in one container touches that container three times
    // but leaves one entry. The search is linear over the containers changed so far.
    uint64_t value = static_cast<uint64_t>(oid);
    uint32_t n = pu_array_count(&c->changed_containers);
    for (uint32_t i = 0; i < n; ++i) {
        if (pu_uint64_array_get(&c->changed_containers, i) == value) return true;
    }
    if (!pu_array_catn(&c->changed_containers, &value, 1)) {
        FAIL("touch a container: out of memory");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite_recount_children(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                        int64_t oid, int64_t delta) {
    uint32_t count = 0;
    // The child count is counted afresh from the stored rows and not derived from delta. Callers
    // must therefore delete, disable or enable the rows before they call this, or the old number
    // is stored again.
    if (!pcdsrdb_sqlitedb_count_enabled_children(c->handle, oid, &count) ||
        !db->strategy->set_int(db->strategy, c, oid, known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT)->id,
                               count)) {
        FAIL_DB(c->handle, "recount the children");
        return false;
    }
    // delta matters only when it is negative: it then raises the running total of deleted children
    // by its size, so -3 adds 3. With 0, as on enabling, only the child count is written.
    if (delta < 0 && !db->strategy->add_int(
                         db->strategy, c, oid,
                         known(db, PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT)->id, -delta)) {
        FAIL("recount the children");
        return false;
    }
    return true;
}

// Stores one row per ancestor of oid, not just the direct parent, so that a whole subtree can be
// found without recursion. Example: item 9 is put into container 5, which lies in the root. The
// first insert writes the pair (5, 9); the ancestors of 5 then add (0, 9).
pu_bool pcdsrdb_sqlite_insert_ancestry(pcdsrdb_sqlite_connection *c, int64_t oid, int64_t pid) {
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *ancestors = nullptr;
    pu_bool ok = pcdsrdb_sqlitedb_prepare_insert_child(c->handle, &insert) &&
                 pcdsrdb_sqlitedb_insert_child(insert, pid, oid);
    // A parent of 0 is the root, which has no ancestors to copy, so the single row above is
    // enough.
    if (ok && pid != 0) {
        ok = pcdsrdb_sqlitedb_select_ancestors(c->handle, pid, &c->scratch, &ancestors);
        while (ok) {
            pu_bool done = false;
            ok = pcdsrdb_sqlitedb_step(ancestors, &done);
            if (!ok || done) break;
            ok = pcdsrdb_sqlitedb_insert_child(insert, pcdsrdb_sqlitedb_read_ancestor(ancestors),
                                               oid);
        }
    }
    // Either statement may still be NULL here, for instance ancestors when the parent is the root;
    // finalizing NULL does nothing in SQLite.
    sqlite3_finalize(ancestors);
    sqlite3_finalize(insert);
    if (!ok) FAIL("insert the ancestors");
    return ok;
}

namespace {

// Res lists of an update: digests of the new and of the stored res elements, and the stored
// update counts, each keyed by res URL.
struct res_lists {
    // The three lists must use the same key, the res URL as it stands in the property value. A res
    // whose URL changed therefore finds no stored count and counts as new.
    pu_param fresh;
    pu_param stored;
    pu_param counts;
    res_lists() {
        pu_str_array_init(&fresh);
        pu_str_array_init(&stored);
        pu_str_array_init(&counts);
    }
    res_lists(const res_lists &) = delete;
    res_lists &operator=(const res_lists &) = delete;
    ~res_lists() {
        pu_str_array_free(&fresh);
        pu_str_array_free(&stored);
        pu_str_array_free(&counts);
    }
};

// The update count of the res at url: 0 when new (or at creation), the stored count, plus 1
// when its digest changed and keep is off.
int64_t update_count(const res_lists *lists, const char *url, pu_bool keep) {
    // Example: a URL is stored with count 3. If its digest differs now, the result is 4; if the
    // digest is the same, or keep is set, it stays 3. A URL without a stored count gives 0, as
    // does a creation, which passes no lists.
    if (!lists || !url) return 0;
    const char *count = pu_param_get_value_by_name(&lists->counts, url);
    if (!count) return 0;
    uint64_t value = 0;
    pu_str_scan_uint64(count, &value);
    const char *now = pu_param_get_value_by_name(&lists->fresh, url);
    const char *before = pu_param_get_value_by_name(&lists->stored, url);
    if (!keep && now && before && std::strcmp(now, before) != 0) ++value;
    return static_cast<int64_t>(value);
}

// Writes the metadata rows of one object. One writer must serve the whole object, since the row
// numbers (mid) come from its counter, and a second writer on the same oid would start again at 1.
// Its eid argument tells which element a row belongs to: 0 for the object's own attributes, the
// element's mid otherwise.
struct row_writer {
    pcdsrdb_sqlite *db;
    pcdsrdb_sqlite_connection *c;
    int64_t oid;
    // The number of the last row written. It is raised before use, so the first mid is 1 and 0
    // stays free to mean the object itself.
    uint32_t counter = 0;
    const res_lists *lists = nullptr;
    pu_bool keep = false;
    // Object-level values that replace incoming ones (an update keeps the stored id,
    // parentID and refID); NULL where the incoming value stands.
    const char *kept_id = nullptr;
    const char *kept_parent_id = nullptr;
    const char *kept_ref_id = nullptr;
    // Set by an update. Incoming id, parentID and refID are then skipped in attributes(), and
    // kept_identity_rows() writes the stored ones; one without the other would lose these rows or
    // write them twice.
    pu_bool keep_identity = false;

    pu_bool insert_int(const pcdsrdb_metadata *d, uint32_t eid_or_self, int64_t value,
                       pu_bool own_element) {
        // With own_element the row becomes an element of its own, which is marked by eid being
        // equal to mid. Otherwise the row is an attribute of the element given by eid, or of the
        // object when that is 0.
        ++counter;
        uint32_t eid = own_element ? counter : eid_or_self;
        return pcdsrdb_sqlitedb_insert_metadata_int(pcdsrdb_sqlite_insert_statement(c), oid,
                                                    counter, eid, d->id, value);
    }

    pu_bool insert_text(const pcdsrdb_metadata *d, uint32_t eid, const char *value) {
        ++counter;
        return db->strategy->insert_value(db->strategy, c, oid, counter, eid, d, value);
    }

    // The attributes of the object's own element (element "") or of a property.
    pu_bool attributes(uint32_t eid, const pav_didl_object_attribute_array *list,
                       const char *element, const char *res_url) {
        std::string name;
        for (uint32_t i = 0; list && i < list->count; ++i) {
            const pav_didl_object_attribute &a = list->attributes[i];
            // Definition names have the form element@attribute. The object's own attributes are
            // passed with an empty element, which gives "@parentID", while the size of a res
            // becomes "res@size".
            name.assign(element).append("@").append(a.name);
            const pcdsrdb_metadata *d =
                pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, name.c_str());
            // Names without a definition, or that the strategy does not store, are logged and
            // passed over; they neither fail the write nor use up a row number.
            if (!d || !db->strategy->is_stored_property(db->strategy, d)) {
                pu_log_dv(PCDSRDB_SQLITE_TAG, "unsupported attribute: %s", name.c_str());
                continue;
            }
            const char *value = a.value;
            if (keep_identity) {
                if (d == known(db, PCDSRDB_SQLITE_DEF_ID) ||
                    d == known(db, PCDSRDB_SQLITE_DEF_PARENT_ID) ||
                    d == known(db, PCDSRDB_SQLITE_DEF_REF_ID)) {
                    continue;  // written from the stored values
                }
            }
            if (!insert_text(d, eid, value)) {
                FAIL("update the child count");
                return false;
            }
        }
        // A res receives its updateCount from update_count() as one more attribute row under the
        // same eid. A later update depends on this row: fill_res_lists() fails when a stored res
        // has no count.
        if (res_url) {
            if (!insert_int(known(db, PCDSRDB_SQLITE_DEF_RES_UPDATE_COUNT), eid,
                            update_count(lists, res_url, keep), false)) {
                FAIL("update the child count");
                return false;
            }
        }
        return true;
    }

    pu_bool kept_identity_rows() {
        struct entry {
            pcdsrdb_sqlite_known k;
            const char *value;
        } entries[] = {{PCDSRDB_SQLITE_DEF_ID, kept_id},
                       {PCDSRDB_SQLITE_DEF_PARENT_ID, kept_parent_id},
                       {PCDSRDB_SQLITE_DEF_REF_ID, kept_ref_id}};
        for (const entry &e : entries) {
            // A NULL value writes no row, which is the usual case for refID, since an object that
            // is no reference has none.
            if (e.value && !insert_text(known(db, e.k), 0, e.value)) {
                FAIL("update the child count");
                return false;
            }
        }
        return true;
    }

    pu_bool properties(const pav_didl_object_property_array *list) {
        const char *res = pav_didl_get_element_name("res");
        for (uint32_t i = 0; list && i < list->count; ++i) {
            const pav_didl_object_property &p = list->properties[i];
            const pcdsrdb_metadata *d =
                pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, p.name);
            if (!d || !db->strategy->is_stored_property(db->strategy, d)) {
                pu_log_dv(PCDSRDB_SQLITE_TAG, "unsupported property: %s", p.name);
                continue;
            }
            // The eid is worked out before insert_text() raises the counter, so both end up equal:
            // with counter 4, eid is 5 and the row is written as mid 5. That equality is how the
            // reading side knows an element from an attribute.
            if (!insert_text(d, counter + 1, p.value)) {
                FAIL("update the child count");
                return false;
            }
            // The element's number is saved because the attribute rows that follow keep raising
            // the counter. After mid 5, its attributes become rows 6, 7 and so on, each with eid
            // 5.
            const uint32_t mid = counter;
            // Element names come from the DIDL name table as shared pointers, so comparing
            // addresses is enough to recognise a res. For other elements NULL is passed and no
            // update count is written.
            if (!attributes(mid, p.attributes, p.name, p.name == res ? p.value : nullptr)) {
                return false;
            }
        }
        return true;
    }
};

// One value list of a multi-valued property: its values, or one NULL when it has none.
std::vector<const char *> values_of(const pav_didl_object *o, const char *element) {
    std::vector<const char *> out;
    const char *name = pav_didl_get_element_name(element);
    for (uint32_t n = 0; name; ++n) {
        const pav_didl_object_property *p = property(o, name, n);
        if (!p) break;
        out.push_back(p->value);
    }
    // A list is not allowed to be empty: the cache rows are the product of the lists, and a factor
    // of 0 would leave the object without a row. The single NULL stands for "no value".
    if (out.empty()) out.push_back(nullptr);
    return out;
}

pu_bool derives(const char *class_name, const char *base) {
    return pav_didl_class_is_derived_from(class_name, base);
}

// The integer of the first metadata row of definition d of the object; 0 when none.
pu_bool stored_int(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c, int64_t oid,
                   const pcdsrdb_metadata *d, int64_t *value) {
    sqlite3_stmt *st = nullptr;
    *value = 0;
    if (!db->strategy->prepare_int(db->strategy, c, oid, d->id, &st, &c->scratch)) {
        FAIL("read a stored number: the statement does not prepare");
        return false;
    }
    pu_bool done = true;
    // done is set when the select has no row, which is a success with value 0. A container, for
    // instance, gets no play count row on creation and so reads as 0.
    pu_bool ok = pcdsrdb_sqlitedb_step(st, &done);
    if (ok && !done) *value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (!ok) FAIL("read a stored number: the statement does not step");
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite_build_cache_rows(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                        const pav_didl_object *o, int64_t oid, int32_t type,
                                        uint32_t update_id, uint32_t container_update_id) {
    const char *class_value = first_value(o, "upnp:class");
    // The class is stored with a closing dot. A prefix such as "object.item." then matches the
    // class itself as well as "object.item.videoItem.", but not a class that merely begins with
    // the same letters. The string has to outlive the row, which keeps only a pointer into it;
    // pcdsrdb_sqlite_row_text() takes the dot off again.
    std::string class_name = std::string(class_value ? class_value : "") + ".";
    pcdsrdb_sqlitedb_cache_row row{};
    row.class_name = class_name.c_str();
    row.title = first_value(o, "dc:title");
    row.creator = first_value(o, "dc:creator");
    row.date = first_value(o, "dc:date");
    row.channel_name = first_value(o, "upnp:channelName");
    row.rating = first_value(o, "upnp:rating");
    row.cfid = first_value(o, "pemra:CFID");
    row.object_type = first_value(o, "arib:objectType");
    row.info = first_value(o, "pemra:info");
    const char *track = first_value(o, "upnp:originalTrackNumber");
    if (track) pu_str_scan_uint32(track, &row.track_number);
    pu_bool searchable = false;
    // An object without the attribute counts as not searchable, because the flag starts as false.
    const char *searchable_text = attribute(o, pav_didl_attribute_name_searchable());
    if (searchable_text) pav_didl_boolean_scan(searchable_text, &searchable);
    row.searchable = searchable ? 1 : 0;
    row.file = attribute(o, pav_didl_attribute_name_pemra_file());
    const char *sort_order = attribute(o, pav_didl_attribute_name_pemra_sort_order());
    if (sort_order) pu_str_scan_int32(sort_order, &row.sort_order);
    int64_t play_count = 0;
    int64_t last_play = 0;
    int64_t created = 0;
    // These three numbers are read back from the metadata rows and not from the DIDL-Lite. On
    // creation their rows must be written before this function runs, otherwise the cache would
    // hold 0 for the create time.
    if (!stored_int(db, c, oid, known(db, PCDSRDB_SQLITE_DEF_PLAY_COUNT), &play_count) ||
        !stored_int(db, c, oid, known(db, PCDSRDB_SQLITE_DEF_LAST_PLAY_TIME), &last_play) ||
        !stored_int(db, c, oid, known(db, PCDSRDB_SQLITE_DEF_OBJECT_CREATE_TIME), &created)) {
        return false;
    }
    row.play_count = static_cast<uint32_t>(play_count);
    row.last_play_time = static_cast<uint32_t>(last_play);
    row.create_time = static_cast<uint32_t>(created);
    row.object_update_id = update_id;
    // Type 2 is a container. For an item the column gets the greatest 32-bit value instead of an
    // id.
    row.container_update_id = type == 2 ? container_update_id : 4294967295u;
    row.audio = derives(class_value, "object.item.audioItem");
    row.music = derives(class_value, "object.item.audioItem.musicTrack");
    row.video = derives(class_value, "object.item.videoItem");
    row.image = derives(class_value, "object.item.imageItem");
    row.photo = derives(class_value, "object.item.imageItem.photo");

    // The multi-valued properties in a fixed order; the last one varies fastest.
    std::vector<std::vector<const char *>> lists = {
        values_of(o, "upnp:actor"),  values_of(o, "pemra:upperTransferableTag"),
        values_of(o, "upnp:album"),  values_of(o, "upnp:albumArtURI"),
        values_of(o, "upnp:author"), values_of(o, "upnp:genre")};
    std::vector<const char *> protocol_infos;
    // With res caching on, the res URLs form a seventh list. protocol_infos runs beside it, entry
    // for entry, and is not a list of its own: URL and protocolInfo belong together and must not
    // be multiplied with each other.
    if (db->res_caching) {
        std::vector<const char *> urls;
        const char *res = pav_didl_get_element_name("res");
        for (uint32_t n = 0; res; ++n) {
            const pav_didl_object_property *p = property(o, res, n);
            if (!p) break;
            const char *info = pav_didl_object_attribute_array_get_value(
                p->attributes, pav_didl_attribute_name_protocol_info());
            // With res caching on, a res that lacks protocolInfo makes the whole write fail; with
            // it off, the attribute is not looked at here.
            if (!info) {
                pu_log_dv(PCDSRDB_SQLITE_TAG, "res without protocolInfo: %s", p->value);
                return false;
            }
            urls.push_back(p->value);
            protocol_infos.push_back(info);
        }
        // As in values_of(), an object without a res still needs one entry, and both vectors need
        // it so that their positions stay equal.
        if (urls.empty()) {
            urls.push_back(nullptr);
            protocol_infos.push_back(nullptr);
        }
        lists.push_back(urls);
    }
    // One position per list, moved like the digits of a counter. With actors A and B and genres x,
    // y and z, and one value in the other lists, the rows are Ax, Ay, Az, Bx, By, Bz: 2 * 3 = 6.
    std::vector<size_t> at(lists.size(), 0);
    uint32_t written = 0;
    for (;;) {
        // The test comes before the insert. A product of exactly the limit has already returned
        // below after its last row, so the warning appears only when rows are really left out.
        // Reaching the limit is still a success.
        if (written == PCDSRDB_SQLITE_MAX_CACHE_ROWS) {
            pu_log_wv(PCDSRDB_SQLITE_TAG, "cache rows of oid %lld capped at %u",
                      static_cast<long long>(oid), static_cast<unsigned>(written));
            break;
        }
        // The numbers are the positions in the list of vectors above; changing the order there
        // means changing it here as well.
        row.actor = lists[0][at[0]];
        row.upper_transferable_tag = lists[1][at[1]];
        row.album = lists[2][at[2]];
        row.album_art_uri = lists[3][at[3]];
        row.author = lists[4][at[4]];
        row.genre = lists[5][at[5]];
        if (db->res_caching) {
            row.res = lists[6][at[6]];
            row.protocol_info = protocol_infos[at[6]];
        }
        if (!pcdsrdb_sqlitedb_insert_cache(c->handle, oid, &row)) {
            FAIL_DB(c->handle, "build the cache rows");
            return false;
        }
        ++written;
        size_t k = lists.size();
        // Steps the last list; when it runs past its end it goes back to 0 and the list before it
        // is stepped. When the first list wraps too, every combination has been written.
        while (k > 0) {
            --k;
            if (++at[k] < lists[k].size()) break;
            at[k] = 0;
            if (k == 0) return true;
        }
    }
    return true;
}

namespace {

// The update id a write takes, and the parent touched with it.
pu_bool take_update_id(pcdsrdb_sqlite_connection *c, uint32_t *u) {
    return pcdsrdb_sqlite_next_system_update_id(c, u);
}

// Creates the object in one run of steps that share a single update id u: object row, ancestry,
// metadata, cache, then the parent and the event. It does not undo anything itself; after a false
// result the rows written so far are still part of the open write, which the caller has to
// abandon.
pu_bool pcdsrdb_sqlite_create_object(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                     const pav_didl_object *o) {
    const char *id = attribute(o, pav_didl_attribute_name_id());
    const char *parent_id = attribute(o, pav_didl_attribute_name_parent_id());
    const char *class_value = first_value(o, "upnp:class");
    if (!id || !parent_id || !class_value) {
        c->error = PCDSRDB_ERROR_INVALID_ARGS;
        return false;
    }
    // The two flags are plain substring tests on the tag and go into the object row. A reference
    // takes them over from its target's row instead of testing again.
    const char *tag = first_value(o, "pemra:upperTransferableTag");
    const pu_bool sptv = tag && *tag && std::strstr(tag, "sptv");
    const pu_bool catv = tag && *tag && std::strstr(tag, "catv");
    int64_t pid = 0;
    // The root has no parent to look up and keeps pid 0. For other objects the parent has to
    // exist, be enabled and be a container (type 2); these checks come before anything is written.
    if (std::strcmp(id, "0") != 0) {
        found_object parent;
        if (!lookup(c, parent_id, &parent)) {
            pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
            return false;
        }
        if (!parent.found || parent.row.disabled || parent.row.type != 2) {
            c->error = PCDSRDB_ERROR_BAD_METADATA;
            return false;
        }
        pid = parent.row.oid;
    }
    uint32_t u = 0;
    if (!take_update_id(c, &u)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    int32_t type = 0;
    // Shared name pointers again, so the address decides. From here on type 1 means item and type
    // 2 container; another element name is refused.
    if (o->name == pav_didl_element_name_item()) {
        type = 1;
    } else if (o->name == pav_didl_element_name_container()) {
        type = 2;
    } else {
        c->error = PCDSRDB_ERROR_BAD_METADATA;
        return false;
    }
    int64_t oid = 0;
    const char *original = attribute(o, pav_didl_get_attribute_name("pemra:originalID"));
    row_writer w{db, c, 0};
    pu_bool ok = pcdsrdb_sqlitedb_next_oid(c->handle, &oid);
    // The writer was built before the oid was known, so it is filled in here, ahead of the first
    // row it writes.
    w.oid = oid;
    // The oid is passed twice: as the object's own id and as its rid, the id of the original.
    // Equal values mark an original; a reference carries its target's oid as rid.
    ok = ok &&
         pcdsrdb_sqlitedb_insert_object(c->handle, oid, pid, oid, type, id, parent_id, nullptr,
                                        original, u, u, sptv, catv) &&
         pcdsrdb_sqlite_insert_ancestry(c, oid, pid) && w.attributes(0, o->attributes, "", nullptr);
    // Only items get a play count and a last play time. Both start at 0 as elements of their own,
    // so that later number updates find a row.
    if (ok && type == 1) {
        ok = w.insert_int(known(db, PCDSRDB_SQLITE_DEF_PLAY_COUNT), 0, 0, true) &&
             w.insert_int(known(db, PCDSRDB_SQLITE_DEF_LAST_PLAY_TIME), 0, 0, true);
    }
    // The order counts: the create time has to be stored before the cache rows are built, because
    // pcdsrdb_sqlite_build_cache_rows() reads it back from the metadata.
    ok = ok &&
         w.insert_int(known(db, PCDSRDB_SQLITE_DEF_OBJECT_CREATE_TIME), 0, now_seconds(), true) &&
         w.properties(o->properties) &&
         pcdsrdb_sqlite_build_cache_rows(db, c, o, oid, type, u, u) &&
         w.insert_int(known(db, PCDSRDB_SQLITE_DEF_OBJECT_UPDATE_ID), 0, u, true);
    if (ok && type == 2) {
        // The child count is an attribute of the container, hence eid 0 and no element of its own;
        // the other two are elements.
        ok = w.insert_int(known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT), 0, 0, false) &&
             w.insert_int(known(db, PCDSRDB_SQLITE_DEF_CONTAINER_UPDATE_ID), 0, u, true) &&
             w.insert_int(known(db, PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT), 0, 0, true);
    }
    if (ok && pid != 0) {
        ok = db->strategy->add_int(db->strategy, c, pid,
                                   known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT)->id, 1) &&
             pcdsrdb_sqlite_touch_container(db, c, pid, u);
    }
    ok = ok && add_event_added(c, u, id, parent_id, class_value);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    return true;
}

pu_bool slot_create_object(pcdsrdb *base, pcdsrdb_connection *connection, const char *didl,
                           size_t length) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    parsed p;
    // The length is passed along with the text, so the text need not end in a NUL.
    if (!didl || !pav_didl_parser_packed_parse(didl, length, &p.objects)) {
        c->error = PCDSRDB_ERROR_INVALID_ARGS;
        pcdsrdb_sqlite_check_interrupt(c, __LINE__);
        return false;
    }
    if (p.count() != 1) {
        pcdsrdb_sqlite_check_interrupt(c, __LINE__);
        return false;
    }
    return pcdsrdb_sqlite_create_object(db, c, p.at(0));
}

pu_bool slot_reset(pcdsrdb *base, pcdsrdb_connection *connection) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    sqlite3 *h = c->handle;
    // The oid sequence restarts before the root is created, because the rest of this code takes
    // oid 0 for the root: it is compared with 0 in update, in find_target() and in the ancestry.
    // Every table that refers to oids or object ids is emptied with it, or old rows would attach
    // themselves to new objects with the same numbers.
    if (!pcdsrdb_sqlitedb_reset_oid_sequence(h) || !pcdsrdb_sqlitedb_delete_all_objects(h) ||
        !pcdsrdb_sqlitedb_delete_all_child_rows(h) || !pcdsrdb_sqlitedb_delete_all_metadata(h) ||
        !pcdsrdb_sqlitedb_delete_all_cache(h) || !pcdsrdb_sqlitedb_delete_all_disabled_roots(h) ||
        !pcdsrdb_sqlitedb_delete_all_object_info(h)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    // The length leaves out the closing NUL of the array. The root goes through the normal
    // creation and so gets its update ids, rows and event like other containers.
    return slot_create_object(base, connection, root_didl, sizeof root_didl - 1);
}

// A referrer of an original item (a reference to it), read into owned texts.
struct referrer {
    int64_t oid;
    int64_t pid;
    int32_t type;
    std::string object_id;
    std::string parent_id;
    pu_bool disabled;
};

// The same mask has to go to the select and to the reading of its rows, since it states which
// columns are present.
constexpr uint32_t referrer_columns =
    PCDSRDB_SQLITEDB_REFERRER_OID | PCDSRDB_SQLITEDB_REFERRER_PID | PCDSRDB_SQLITEDB_REFERRER_TYPE |
    PCDSRDB_SQLITEDB_REFERRER_OBJECT_ID | PCDSRDB_SQLITEDB_REFERRER_PARENT_ID |
    PCDSRDB_SQLITEDB_REFERRER_DISABLED;

// The object itself and every reference to it (with_self) or the references only.
pu_bool read_referrers(pcdsrdb_sqlite_connection *c, int64_t oid, pu_bool with_self,
                       std::vector<referrer> *out) {
    sqlite3_stmt *st = nullptr;
    // The rows are gathered first and handled afterwards. Callers delete or change these very
    // objects, which must not happen under a running select.
    pu_bool ok =
        pcdsrdb_sqlitedb_select_referrers(c->handle, oid, referrer_columns, &c->scratch, &st);
    while (ok) {
        pu_bool done = false;
        ok = pcdsrdb_sqlitedb_step(st, &done);
        if (!ok || done) break;
        pcdsrdb_sqlitedb_referrer r;
        pcdsrdb_sqlitedb_read_referrer(st, referrer_columns, &r);
        // The select also returns the original itself, since its rid equals its own oid. Callers
        // that handle the original separately leave it out.
        if (!with_self && r.oid == oid) continue;
        // The texts of a row are valid only until the next step of the statement, so they are
        // copied into strings here.
        out->push_back({r.oid, r.pid, r.type, r.object_id ? r.object_id : "",
                        r.parent_id ? r.parent_id : "", r.disabled});
    }
    sqlite3_finalize(st);
    if (!ok) FAIL("read referrers");
    return ok;
}

// The stored object's res lists for an update; a stored res without an update count fails.
pu_bool fill_res_lists(pcdsrdb_sqlite *, const pav_didl_object *fresh,
                       const pav_didl_object *stored, res_lists *lists) {
    // The incoming and the stored object go through the same digest function, so equal res
    // elements compare as equal texts.
    if (!pcdsrdb_sqlite_res_digests(fresh, &lists->fresh) ||
        !pcdsrdb_sqlite_res_digests(stored, &lists->stored)) {
        FAIL("fill the res lists");
        return false;
    }
    const char *res = pav_didl_get_element_name("res");
    for (uint32_t n = 0; res; ++n) {
        const pav_didl_object_property *p = property(stored, res, n);
        if (!p) break;
        const char *count = pav_didl_object_attribute_array_get_value(
            p->attributes, pav_didl_attribute_name_update_count());
        if (!count || !pu_param_set(&lists->counts, p->value ? p->value : "", count)) {
            FAIL("fill the res lists");
            return false;
        }
    }
    return true;
}

// Replaces the metadata of an object by the incoming one. What has to survive is read first (the
// res counts, the update id, the deleted-children total), then the old rows go and the new ones
// are written. For a reference, whose rid differs from its oid, just the attribute rows are
// rewritten, because properties and cache rows belong to the original.
pu_bool pcdsrdb_sqlite_update_object(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                     const char *didl, size_t length, pu_bool keep) {
    parsed p;
    const char *id = nullptr;
    // Only the first object of the text is used, and its id alone decides which stored object is
    // meant. The id points into p and is used up to the event at the end.
    if (didl && pav_didl_parser_packed_parse(didl, length, &p.objects) && p.count() > 0) {
        id = attribute(p.at(0), pav_didl_attribute_name_id());
    }
    if (!id) {
        c->error = PCDSRDB_ERROR_INVALID_ARGS;
        return false;
    }
    const pav_didl_object *fresh = p.at(0);
    found_object stored;
    if (!lookup(c, id, &stored)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    // The root (oid 0) cannot be updated; it is answered like a missing or disabled object.
    if (!stored.found || stored.row.oid == 0 || stored.row.disabled) {
        c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
        return false;
    }
    const pcdsrdb_sqlitedb_object &s = stored.row;
    pav_didl_object old;
    pav_didl_object_init(&old);
    // On failure nothing has been attached to old, since the reader deletes its own storage, so
    // there is nothing to free on this path.
    if (!pcdsrdb_sqlite_read_stored_object(db, c, s.oid, s.type, &old)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_NO_SUCH_OBJECT, __LINE__);
        return false;
    }
    res_lists lists;
    pu_bool ok = fill_res_lists(db, fresh, &old, &lists);
    uint32_t u = 0;
    // With keep the stored objectUpdateID is used again and the SystemUpdateID stays where it is;
    // it stays 0 if the object has none. Otherwise the write takes a new id. The text belongs to
    // old and has to be scanned before old is freed.
    if (ok && keep) {
        const char *stored_uid = first_value(&old, "upnp:objectUpdateID");
        if (stored_uid) pu_str_scan_uint32(stored_uid, &u);
    } else if (ok) {
        ok = take_update_id(c, &u);
    }
    pav_didl_object_free(&old);
    int64_t deleted = 0;
    const pu_bool container = s.type == 2;
    if (ok && container) {
        // This total exists only as a metadata row, and the delete further down removes it. It is
        // read now so that it can be written again with the new rows.
        ok = stored_int(db, c, s.oid, known(db, PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT),
                        &deleted);
    }
    row_writer w{db, c, s.oid};
    w.lists = &lists;
    w.keep = keep;
    w.keep_identity = true;
    // The kept texts are borrowed: the id from the parsed text, the other two from the stored row.
    // Both holders live to the end of the function, as the writer needs.
    w.kept_id = id;
    w.kept_parent_id = s.parent_id;
    w.kept_ref_id = s.ref_id;
    ok = ok && pcdsrdb_sqlitedb_delete_metadata(c->handle, s.oid, &c->scratch) &&
         w.kept_identity_rows() && w.attributes(0, fresh->attributes, "", nullptr);
    const pu_bool original = s.rid == s.oid;
    if (ok && original) {
        if (fresh->properties && fresh->properties->count > 0) {
            ok = w.insert_int(known(db, PCDSRDB_SQLITE_DEF_OBJECT_UPDATE_ID), 0, u, true);
            if (ok && container) {
                uint32_t children = 0;
                // The child count is counted from the rows and not carried over, so an update also
                // sets right what the incoming text may claim.
                ok = pcdsrdb_sqlitedb_count_enabled_children(c->handle, s.oid, &children) &&
                     w.insert_int(known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT), 0, children, false) &&
                     w.insert_int(known(db, PCDSRDB_SQLITE_DEF_CONTAINER_UPDATE_ID), 0, u, true) &&
                     w.insert_int(known(db, PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT), 0,
                                  deleted, true);
            }
            ok = ok && w.properties(fresh->properties);
        }
        // The old cache rows are deleted and built anew because their number depends on the
        // values: an item that goes from three genres to one needs one row in place of three.
        ok = ok && pcdsrdb_sqlitedb_delete_cache(c->handle, s.oid, &c->scratch) &&
             pcdsrdb_sqlite_build_cache_rows(db, c, fresh, s.oid, s.type, u,
                                             keep ? s.container_update_id : u);
    }
    // A silent update ends here: no new object update id, no touched container and no event. The
    // change is still marked on the connection.
    if (ok && keep) {
        c->changed = true;
        return true;
    }
    ok = ok && pcdsrdb_sqlitedb_set_object_update_id(c->handle, s.oid, u, &c->scratch);
    if (ok && container) {
        // A container that is modified gets the new id as its own container update id.
        ok = pcdsrdb_sqlite_touch_container(db, c, s.oid, u);
    } else if (ok && original) {
        std::vector<referrer> all;
        // An item shows in its own container and in those that hold a reference to it, so each
        // enabled appearance has its container touched. They share the one id u, and a container
        // that holds several of them is listed once.
        ok = read_referrers(c, s.oid, true, &all);
        for (const referrer &r : all) {
            if (!ok) break;
            if (!r.disabled && r.pid != 0) ok = pcdsrdb_sqlite_touch_container(db, c, r.pid, u);
        }
    }
    ok = ok && add_event_modified(c, u, id);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    return true;
}

pu_bool slot_update_object2(pcdsrdb *base, pcdsrdb_connection *connection, const char *didl,
                            size_t length, pu_bool keep) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    return pcdsrdb_sqlite_update_object(pcdsrdb_sqlite_of(base), c, didl, length, keep);
}

pu_bool slot_update_object(pcdsrdb *base, pcdsrdb_connection *connection, const char *didl,
                           size_t length) {
    return slot_update_object2(base, connection, didl, length, false);
}

// The checks shared by destroy, disable and enable; false with the error code set.
pu_bool find_target(pcdsrdb_sqlite_connection *c, const char *object_id, found_object *o) {
    if (!object_id) {
        c->error = PCDSRDB_ERROR_INVALID_ARGS;
        return false;
    }
    // The root can be neither destroyed nor disabled nor enabled. It gets an error code of its
    // own, so that callers can tell it from a missing object.
    if (std::strcmp(object_id, "0") == 0) {
        c->error = PCDSRDB_ERROR_RESTRICTED_OBJECT;
        return false;
    }
    if (!lookup(c, object_id, o)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    if (!o->found || o->row.oid == 0) {
        c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
        return false;
    }
    return true;
}

// One deleted event per object whose target lies below the container (the objects below it
// and references elsewhere to items below it), with consecutive update ids after the system
// update id, which then advances by their number.
pu_bool pcdsrdb_sqlite_add_subtree_deletions(pcdsrdb_sqlite_connection *c, int64_t oid) {
    sqlite3 *h = c->handle;
    uint32_t s = 0;
    std::vector<std::string> ids;
    sqlite3_stmt *st = nullptr;
    // The ids are given out before the stored counter moves. With 100 stored and three objects
    // below, the events carry 101, 102 and 103, and the counter then goes to 103; the container
    // itself takes 104 afterwards in slot_destroy_object(). An empty list leaves the counter
    // alone.
    pu_bool ok = pcdsrdb_sqlitedb_get_system_update_id(h, &s) &&
                 pcdsrdb_sqlitedb_select_descendant_object_ids(h, oid, &st);
    while (ok) {
        pu_bool done = false;
        ok = pcdsrdb_sqlitedb_step(st, &done);
        if (!ok || done) break;
        const unsigned char *t = sqlite3_column_text(st, 0);
        ids.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
    }
    sqlite3_finalize(st);
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        ok = add_event_deleted(c, s + static_cast<uint32_t>(i) + 1, ids[i].c_str());
    }
    ok = ok && (ids.empty() || pcdsrdb_sqlitedb_add_system_update_id(
                                   h, &c->scratch, static_cast<uint32_t>(ids.size())));
    return ok;
}

// Containers elsewhere lose their enabled references to what lies below the container: their
// child counts drop and their deleted-child counts rise by the number of those references.
pu_bool pcdsrdb_sqlite_release_subtree_references(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                                  int64_t oid) {
    pu_uint64_array parents;
    pu_uint32_array counts;
    pu_uint64_array_init(&parents);
    pu_uint32_array_init(&counts);
    // The references are counted from their stored rows, so this has to run before
    // destroy_container() deletes them. The two arrays run in parallel, one entry per container.
    pu_bool ok = pcdsrdb_sqlitedb_count_references_by_parent(c->handle, oid, &parents, &counts);
    uint32_t n = ok ? pu_array_count(&parents) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        int64_t parent = static_cast<int64_t>(pu_uint64_array_get(&parents, i));
        int64_t k = u32_at(&counts, i);
        // Example: a container that holds two references to items below the destroyed one has its
        // child count lowered by 2 and its deleted total raised by 2.
        ok = db->strategy->add_int(db->strategy, c, parent,
                                   known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT)->id, -k) &&
             db->strategy->add_int(db->strategy, c, parent,
                                   known(db, PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT)->id, k);
    }
    pu_array_free(&parents);
    pu_array_free(&counts);
    return ok;
}

pu_bool destroy_container(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c, int64_t oid,
                          const char *object_id) {
    pu_elapse watch;
    pu_elapse_start(&watch);
    sqlite3 *h = c->handle;
    pu_bool below = false;
    // An empty container skips all the subtree work; just its own rows are removed.
    pu_bool ok = pcdsrdb_sqlitedb_has_descendants(h, oid, &below);
    if (ok && below) {
        // Events and counts come first, since they are read from the very rows that the next steps
        // delete.
        ok = pcdsrdb_sqlite_add_subtree_deletions(c, oid) &&
             pcdsrdb_sqlite_release_subtree_references(db, c, oid);
        // These helpers get no more than the container's oid, so they must find what lies below it
        // through rows that are still there. Metadata, cache and info rows therefore go before the
        // objects they are found by.
        ok = ok && pcdsrdb_sqlitedb_delete_reference_metadata(h, oid) &&
             pcdsrdb_sqlitedb_delete_descendant_cache(h, oid) &&
             pcdsrdb_sqlitedb_delete_descendant_metadata(h, oid) &&
             pcdsrdb_sqlitedb_delete_descendant_object_info(h, oid);
    }
    ok = ok && pcdsrdb_sqlitedb_delete_metadata(h, oid, &c->scratch) &&
         pcdsrdb_sqlitedb_delete_cache(h, oid, &c->scratch) &&
         pcdsrdb_sqlitedb_delete_object_info_of_object(h, object_id);
    if (ok && below) {
        ok = pcdsrdb_sqlitedb_delete_reference_child_rows(h, oid) &&
             pcdsrdb_sqlitedb_delete_descendant_references(h, oid) &&
             pcdsrdb_sqlitedb_delete_descendant_objects(h, oid);
    }
    ok = ok && pcdsrdb_sqlitedb_delete_object(h, oid, &c->scratch);
    // The ancestry rows of the subtree go last, after the objects: they record what lies below the
    // container, and without them the steps before this one would have nothing to go by.
    if (ok && below) ok = pcdsrdb_sqlitedb_delete_subtree_child_rows(h, oid);
    ok = ok && pcdsrdb_sqlitedb_delete_child_rows(h, oid, &c->scratch);
    pu_log_dv(PCDSRDB_SQLITE_TAG, "destroy_container : %lu [ms]",
              static_cast<unsigned long>(pu_elapse_total(&watch)));
    if (!ok) FAIL("remove a container");
    return ok;
}

// The references to an item go with it: their rows, and for each enabled one its container's
// child count, a new update id of that container and a deleted event.
pu_bool pcdsrdb_sqlite_destroy_references(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                          int64_t oid) {
    sqlite3 *h = c->handle;
    std::vector<referrer> references;
    pu_bool ok = read_referrers(c, oid, false, &references);
    for (const referrer &r : references) {
        if (!ok) break;
        // The rows go first and the container's count follows, because
        // pcdsrdb_sqlite_recount_children() counts what is stored. No cache rows are deleted, as a
        // reference has none.
        ok = pcdsrdb_sqlitedb_delete_object(h, r.oid, &c->scratch) &&
             pcdsrdb_sqlitedb_delete_metadata(h, r.oid, &c->scratch) &&
             pcdsrdb_sqlitedb_delete_child_rows(h, r.oid, &c->scratch) &&
             pcdsrdb_sqlitedb_delete_object_info_of_object(h, r.object_id.c_str());
        // A disabled reference already left its container's child count when it was disabled, so
        // its rows go without a new update id or an event.
        if (ok && !r.disabled) {
            uint32_t u = 0;
            ok = pcdsrdb_sqlite_recount_children(db, c, r.pid, -1) && take_update_id(c, &u) &&
                 pcdsrdb_sqlite_touch_container(db, c, r.pid, u) &&
                 add_event_deleted(c, u, r.object_id.c_str());
        }
    }
    return ok;
}

pu_bool destroy_item(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                     const pcdsrdb_sqlitedb_object &o, const char *object_id) {
    sqlite3 *h = c->handle;
    pu_bool ok = pcdsrdb_sqlitedb_delete_object(h, o.oid, &c->scratch) &&
                 pcdsrdb_sqlitedb_delete_metadata(h, o.oid, &c->scratch) &&
                 pcdsrdb_sqlitedb_delete_child_rows(h, o.oid, &c->scratch);
    // Only an original (rid equal to oid) owns cache rows and can have references. Destroying a
    // reference leaves its target as it is.
    if (ok && o.rid == o.oid) {
        ok = pcdsrdb_sqlitedb_delete_cache(h, o.oid, &c->scratch) &&
             pcdsrdb_sqlite_destroy_references(db, c, o.oid);
    }
    ok = ok && pcdsrdb_sqlitedb_delete_object_info_of_object(h, object_id);
    if (!ok) FAIL("remove an item");
    return ok;
}

pu_bool slot_destroy_object(pcdsrdb *base, pcdsrdb_connection *connection, const char *object_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    found_object o;
    if (!find_target(c, object_id, &o)) return false;
    // Unless the connection shows disabled objects, a disabled one is answered as if it did not
    // exist.
    if (o.row.disabled && !c->show_disabled) {
        c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
        return false;
    }
    pu_elapse watch;
    pu_elapse_start(&watch);
    uint32_t u = 0;
    // Type 2 is a container. By the time the parent is recounted, the object's rows are gone, and
    // the object's own event takes its update id after those of its subtree or references.
    pu_bool ok = o.row.type == 2 ? destroy_container(db, c, o.row.oid, object_id)
                                 : destroy_item(db, c, o.row, object_id);
    ok = ok && pcdsrdb_sqlite_recount_children(db, c, o.row.pid, -1) && take_update_id(c, &u) &&
         pcdsrdb_sqlite_touch_container(db, c, o.row.pid, u) && add_event_deleted(c, u, object_id);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    pu_log_dv(PCDSRDB_SQLITE_TAG, "destroy_object: %s: completed in %lu [ms]", object_id,
              static_cast<unsigned long>(pu_elapse_total(&watch)));
    return true;
}

// Puts a new item row into the container whose rid is the target's oid. It stores attributes only:
// no properties and no cache rows, since these belong to the target. The last parameter has no
// name and is not used.
pu_bool slot_create_reference2(pcdsrdb *base, pcdsrdb_connection *connection,
                               const char *container_id, const char *target_id, const char *new_id,
                               pu_bool restricted, const pu_param *attributes, pu_bool) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    if (!container_id || !target_id || !new_id) {
        c->error = PCDSRDB_ERROR_INVALID_ARGS;
        return false;
    }
    found_object container;
    found_object target;
    if (!lookup(c, container_id, &container) || !lookup(c, target_id, &target)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    // The container must be an enabled container and the target an enabled item (type 1); a
    // container cannot be the target. The two cases give different error codes.
    if (!container.found || container.row.disabled || container.row.type != 2) {
        c->error = PCDSRDB_ERROR_NO_SUCH_CONTAINER;
        return false;
    }
    if (!target.found || target.row.disabled || target.row.type != 1) {
        c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
        return false;
    }
    const char *original =
        attributes ? pu_param_get_value_by_name(attributes, "pemra:originalID") : nullptr;
    uint32_t u = 0;
    int64_t oid = 0;
    pu_bool ok = take_update_id(c, &u) && pcdsrdb_sqlitedb_next_oid(c->handle, &oid) &&
                 pcdsrdb_sqlitedb_insert_object(c->handle, oid, container.row.oid, target.row.oid,
                                                1, new_id, container_id, target_id, original, u, u,
                                                target.row.sptv, target.row.catv) &&
                 pcdsrdb_sqlite_insert_ancestry(c, oid, container.row.oid);
    row_writer w{db, c, oid};
    // These four attributes come from the parameters. The loop below skips the same four
    // definitions in the caller's list, so that none is stored twice.
    ok = ok && w.insert_text(known(db, PCDSRDB_SQLITE_DEF_ID), 0, new_id) &&
         w.insert_text(known(db, PCDSRDB_SQLITE_DEF_PARENT_ID), 0, container_id) &&
         w.insert_text(known(db, PCDSRDB_SQLITE_DEF_REF_ID), 0, target_id) &&
         w.insert_text(known(db, PCDSRDB_SQLITE_DEF_RESTRICTED), 0, restricted ? "1" : "0");
    uint32_t pairs = attributes ? pu_param_length(attributes) : 0;
    std::string name;
    for (uint32_t i = 0; ok && i < pairs; ++i) {
        // The caller's names come without the "@" that definition names carry in front, so it is
        // added for the lookup. Names without a definition are skipped.
        name.assign("@").append(pu_param_get_name(attributes, static_cast<int32_t>(i)));
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, name.c_str());
        if (!d || d == known(db, PCDSRDB_SQLITE_DEF_ID) ||
            d == known(db, PCDSRDB_SQLITE_DEF_PARENT_ID) ||
            d == known(db, PCDSRDB_SQLITE_DEF_REF_ID) ||
            d == known(db, PCDSRDB_SQLITE_DEF_RESTRICTED)) {
            continue;
        }
        const char *value = pu_param_get_value(attributes, static_cast<int32_t>(i));
        if (d->type == PAV_DIDL_VALUE_TYPE_STRING || d->type == PAV_DIDL_VALUE_TYPE_URI) {
            // The row is written directly and not through insert_text(), so the counter has to be
            // raised by hand.
            ++w.counter;
            ok = pcdsrdb_sqlitedb_insert_metadata_text(pcdsrdb_sqlite_insert_statement(c), oid,
                                                       w.counter, 0, d->id, value);
        } else if (d->type >= 1 && d->type <= 7) {
            int64_t number = 0;
            // A number is stored as an integer and not as text. A missing value, or one that does
            // not scan as a number, fails the whole call and does not just drop the attribute.
            ok = value && pu_str_scan_int64(value, &number) > 0;
            if (ok) {
                ++w.counter;
                ok = pcdsrdb_sqlitedb_insert_metadata_int(pcdsrdb_sqlite_insert_statement(c), oid,
                                                          w.counter, 0, d->id, number);
            }
        } else {
            ok = false;
        }
    }
    pu_uchar_array class_name;
    pu_uchar_array_init(&class_name);
    pu_bool has_class = false;
    // The reference has no class of its own, so the event takes the class of the target; without
    // one it is recorded with NULL.
    ok = ok &&
         db->strategy->add_int(db->strategy, c, container.row.oid,
                               known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT)->id, 1) &&
         pcdsrdb_sqlitedb_get_class(c->handle, target.row.oid, &class_name, &has_class) &&
         pcdsrdb_sqlite_touch_container(db, c, container.row.oid, u) &&
         add_event_added(c, u, new_id, container_id,
                         has_class ? pu_uchar_array_str(&class_name) : nullptr);
    pu_array_free(&class_name);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    return true;
}

pu_bool slot_create_reference_with_attributes(pcdsrdb *base, pcdsrdb_connection *c,
                                              const char *container_id, const char *target_id,
                                              const char *new_id, pu_bool restricted,
                                              const pu_param *attributes) {
    return slot_create_reference2(base, c, container_id, target_id, new_id, restricted, attributes,
                                  false);
}

pu_bool slot_create_reference(pcdsrdb *base, pcdsrdb_connection *c, const char *container_id,
                              const char *target_id, const char *new_id, pu_bool restricted) {
    return slot_create_reference2(base, c, container_id, target_id, new_id, restricted, nullptr,
                                  false);
}

pu_bool slot_disable_object(pcdsrdb *base, pcdsrdb_connection *connection, const char *object_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    found_object o;
    if (!find_target(c, object_id, &o)) return false;
    // Disabling a disabled object succeeds without a new update id, a second event or a second
    // change of the counts. Enabling treats an enabled object in the same way.
    if (o.row.disabled) return true;
    sqlite3 *h = c->handle;
    const int64_t oid = o.row.oid;
    // The flag is set before any recount, since the recount takes in enabled children only.
    pu_bool ok = pcdsrdb_sqlitedb_set_disabled(h, oid, true, &c->scratch);
    // The references of an original item are disabled with it, each with its own update id and
    // deleted event. Disabling a reference does not reach its target or the target's other
    // references.
    if (ok && o.row.type == 1 && o.row.rid == oid) {
        std::vector<referrer> references;
        ok = read_referrers(c, oid, false, &references);
        for (const referrer &r : references) {
            if (!ok) break;
            if (r.disabled) continue;
            uint32_t u = 0;
            ok = pcdsrdb_sqlitedb_set_disabled(h, r.oid, true, &c->scratch) &&
                 pcdsrdb_sqlite_recount_children(db, c, r.pid, -1) && take_update_id(c, &u) &&
                 pcdsrdb_sqlite_touch_container(db, c, r.pid, u) &&
                 add_event_deleted(c, u, r.object_id.c_str());
        }
    } else if (ok && o.row.type == 2) {
        pu_uint64_array parents;
        pu_uint32_array counts;
        pu_uint64_array_init(&parents);
        pu_uint32_array_init(&counts);
        // The references are counted per container while they are still enabled; after the next
        // two calls there would be nothing left to count. The numbers are then used only to raise
        // the deleted totals, since the child counts are counted afresh.
        ok = pcdsrdb_sqlitedb_count_references_by_parent(h, oid, &parents, &counts) &&
             pcdsrdb_sqlitedb_set_disabled_descendants(h, oid, true, &c->scratch) &&
             pcdsrdb_sqlitedb_set_disabled_targets_below(h, oid, true, &c->scratch);
        uint32_t n = ok ? pu_array_count(&parents) : 0;
        for (uint32_t i = 0; ok && i < n; ++i) {
            ok = pcdsrdb_sqlite_recount_children(
                db, c, static_cast<int64_t>(pu_uint64_array_get(&parents, i)),
                -static_cast<int64_t>(u32_at(&counts, i)));
        }
        pu_array_free(&parents);
        pu_array_free(&counts);
    }
    uint32_t u = 0;
    // The object is entered as a disabled root, and roots below it are dropped, so the list holds
    // the topmost disabled object of a subtree and not the ones inside it.
    ok = ok && pcdsrdb_sqlite_recount_children(db, c, o.row.pid, -1) &&
         pcdsrdb_sqlitedb_insert_disabled_root(h, oid, &c->scratch) &&
         pcdsrdb_sqlitedb_delete_disabled_roots_below(h, oid, &c->scratch) &&
         take_update_id(c, &u) && pcdsrdb_sqlite_touch_container(db, c, o.row.pid, u) &&
         add_event_deleted(c, u, object_id);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    return true;
}

// Whether the object object_id exists and is enabled.
pu_bool enabled(pcdsrdb_sqlite_connection *c, const char *object_id, pu_bool *is_enabled) {
    found_object o;
    if (!lookup(c, object_id, &o)) return false;
    *is_enabled = o.found && !o.row.disabled;
    return true;
}

pu_bool slot_enable_object(pcdsrdb *base, pcdsrdb_connection *connection, const char *object_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    found_object o;
    if (!find_target(c, object_id, &o)) return false;
    if (!o.row.disabled) return true;
    sqlite3 *h = c->handle;
    const int64_t oid = o.row.oid;
    pu_bool parent_enabled = false;
    pu_bool target_enabled = true;
    // An object can come back only into an enabled parent, and a reference only when its target is
    // enabled as well. Otherwise the call fails before it has changed anything.
    pu_bool ok = enabled(c, o.row.parent_id, &parent_enabled);
    if (ok && o.row.ref_id) ok = enabled(c, o.row.ref_id, &target_enabled);
    if (!ok || !parent_enabled || !target_enabled) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    ok = pcdsrdb_sqlitedb_set_disabled(h, oid, false, &c->scratch);
    if (ok && o.row.type == 1 && o.row.rid == oid) {
        std::vector<referrer> references;
        ok = read_referrers(c, oid, false, &references);
        for (const referrer &r : references) {
            if (!ok) break;
            pu_bool parent_on = false;
            ok = enabled(c, r.parent_id.c_str(), &parent_on);
            // A reference stays disabled when its own container is disabled, since it would
            // otherwise be an enabled child of a disabled parent. A failed lookup also takes this
            // way and ends the loop at its next test.
            if (!ok || !r.disabled || !parent_on) continue;
            uint32_t u = 0;
            ok = pcdsrdb_sqlitedb_set_disabled(h, r.oid, false, &c->scratch) &&
                 db->strategy->add_int(db->strategy, c, r.pid,
                                       known(db, PCDSRDB_SQLITE_DEF_CHILD_COUNT)->id, 1) &&
                 take_update_id(c, &u) && pcdsrdb_sqlite_touch_container(db, c, r.pid, u) &&
                 add_event_added(c, u, r.object_id.c_str(), r.parent_id.c_str(),
                                 r.type == 1 ? "object.item" : "object.container");
        }
    } else if (ok && o.row.type == 2) {
        pu_uint64_array pairs;
        pu_uint64_array_init(&pairs);
        // The order matters. The first calls enable everything below the container and the
        // references to it, which may reach objects that have another reason to be off; the last
        // two then disable again what has a disabled parent or a disabled target.
        ok = pcdsrdb_sqlitedb_list_reference_parents(h, oid, &pairs) &&
             pcdsrdb_sqlitedb_set_disabled_descendants(h, oid, false, &c->scratch) &&
             pcdsrdb_sqlitedb_set_disabled_targets_below(h, oid, false, &c->scratch) &&
             pcdsrdb_sqlitedb_disable_children_of_disabled(h, &c->scratch) &&
             pcdsrdb_sqlitedb_disable_references_of_disabled(h, &c->scratch);
        uint32_t n = ok ? pu_array_count(&pairs) : 0;
        // The array holds two numbers per entry and the container is the first of them, hence the
        // step of 2. The delta of 0 counts the children afresh without raising the deleted total.
        for (uint32_t i = 0; ok && i + 1 < n; i += 2) {
            ok = pcdsrdb_sqlite_recount_children(
                db, c, static_cast<int64_t>(pu_uint64_array_get(&pairs, i)), 0);
        }
        pu_array_free(&pairs);
    }
    uint32_t u = 0;
    pu_uchar_array class_name;
    pu_uchar_array_init(&class_name);
    pu_bool has_class = false;
    // The class is looked up through rid, which is the object itself for an original and the
    // target for a reference, because a reference stores no class.
    ok = ok && pcdsrdb_sqlite_recount_children(db, c, o.row.pid, 0) &&
         pcdsrdb_sqlitedb_delete_disabled_root(h, oid, &c->scratch) && take_update_id(c, &u) &&
         pcdsrdb_sqlite_touch_container(db, c, o.row.pid, u) &&
         pcdsrdb_sqlitedb_get_class(h, o.row.rid, &class_name, &has_class) &&
         add_event_added(c, u, object_id, o.row.parent_id,
                         has_class ? pu_uchar_array_str(&class_name) : nullptr);
    pu_array_free(&class_name);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    c->changed = true;
    return true;
}

// Sets or adds to one number of an object, for both slots below. It takes no update id, touches no
// container and records no event, so a change of a play count does not show as a modified object.
pu_bool property_number(pcdsrdb *base, pcdsrdb_connection *connection, const char *object_id,
                        const char *name, int64_t value, pu_bool add) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c) || !object_id || !name) return false;
    const pcdsrdb_metadata *d = pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, name);
    if (!d) return false;
    found_object o;
    if (!lookup(c, object_id, &o)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    const int64_t oid = o.found ? o.row.oid : 0;
    pu_bool ok =
        add ? db->strategy->add_int(db->strategy, c, oid, d->id, value)
            : db->strategy->set_int(db->strategy, c, oid, d->id, static_cast<uint32_t>(value));
    // The play count and times also sort and search through their cache column.
    const char *column = pcdsrdb_sqlitedb_cache_column(d->name);
    // The refresh writes an integer, so text definitions are left out, and of the rest only those
    // whose cache column has this prefix are copied to the cache.
    if (ok && column && d->type != PAV_DIDL_VALUE_TYPE_STRING &&
        d->type != PAV_DIDL_VALUE_TYPE_URI && std::strncmp(column, "pemra_", 6) == 0)
        ok = pcdsrdb_sqlitedb_refresh_cache_int(c->handle, oid, d->id, column, &c->scratch);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool slot_set_property_number(pcdsrdb *base, pcdsrdb_connection *c, const char *object_id,
                                 const char *name, uint32_t value) {
    return property_number(base, c, object_id, name, value, false);
}

pu_bool slot_add_to_property_number(pcdsrdb *base, pcdsrdb_connection *c, const char *object_id,
                                    const char *name, uint64_t amount) {
    return property_number(base, c, object_id, name, static_cast<int64_t>(amount), true);
}

pu_bool slot_set_info_flags(pcdsrdb *base, pcdsrdb_connection *connection, const pu_str_array *ids,
                            uint32_t bits, pu_bool set) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    uint32_t n = ids ? pu_array_count(&ids->list) : 0;
    pu_bool ok = true;
    // The ids are turned into oids before anything is written, so a failing lookup leaves the bits
    // of all objects unchanged. Without a list the loop does not run.
    for (uint32_t i = 0; ok && i < n; ++i) {
        found_object o;
        ok = lookup(c, pu_str_array_get_pos(ids, i), &o);
        uint64_t oid = o.found ? static_cast<uint64_t>(o.row.oid) : 0;
        ok = ok && pu_array_catn(&oids, &oid, 1);
    }
    ok = ok &&
         pcdsrdb_sqlitedb_update_metadata_bits(
             c->handle, &oids, bits, set, known(db, PCDSRDB_SQLITE_DEF_INFO)->id, &c->scratch) &&
         pcdsrdb_sqlitedb_update_info_bits(c->handle, &oids, bits, set, &c->scratch);
    pu_array_free(&oids);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

// The stored object's storage: texts and arrays that its pointers point into.
struct stored_storage {
    // A deque and not a vector: keep() hands out c_str() pointers, and a short string holds its
    // characters inside itself, so they would move when a vector grows. push_back on a deque
    // leaves its elements where they are.
    std::deque<std::string> texts;
    std::vector<pav_didl_object_attribute> own;
    std::deque<std::vector<pav_didl_object_attribute>> property_attributes;
    // The properties point at elements of this deque, which therefore must not move while more are
    // added.
    std::deque<pav_didl_object_attribute_array> attribute_arrays;
    std::vector<pav_didl_object_property> properties;
    pav_didl_object_attribute_array own_array{};
    pav_didl_object_property_array property_array{};

    const char *keep(std::string text) {
        texts.push_back(std::move(text));
        return texts.back().c_str();
    }
};

void free_stored(pav_didl_object *object) {
    delete static_cast<stored_storage *>(object->storage);
}

}  // namespace

std::string pcdsrdb_sqlite_row_text(pcdsrdb_sqlite_strategy *s, sqlite3_stmt *st,
                                    const pcdsrdb_metadata *d, pu_bool is_class) {
    if (d->type == PAV_DIDL_VALUE_TYPE_STRING || d->type == PAV_DIDL_VALUE_TYPE_URI) {
        const char *t = s->get_row_text(s, st);
        std::string text = t ? t : "";
        // Takes off the closing dot that a class is stored with: "object.item.videoItem." is
        // returned as "object.item.videoItem".
        if (is_class && !text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    int64_t v = s->get_row_int(s, st);
    if (d->type == PAV_DIDL_VALUE_TYPE_BOOLEAN) return v ? "1" : "0";
    if (d->type == PAV_DIDL_VALUE_TYPE_UNSIGNED_INTEGER ||
        d->type == PAV_DIDL_VALUE_TYPE_UNSIGNED_LONG) {
        // SQLite integers are signed, so an unsigned value is turned back before printing: a
        // stored -1 gives 18446744073709551615.
        return std::to_string(static_cast<uint64_t>(v));
    }
    return std::to_string(v);
}

// Makes sure that a row is ready without using it up. The reader clears has_row once it has taken
// the row, and the next call steps on. The end and a failure are both remembered, so the statement
// is not stepped again after either.
pu_bool pcdsrdb_sqlite_row_cursor_peek(pcdsrdb_sqlite_row_cursor *cursor) {
    if (cursor->has_row) return true;
    if (cursor->done || cursor->failed) return false;
    pu_bool done = false;
    if (!pcdsrdb_sqlitedb_step(cursor->statement, &done)) {
        cursor->failed = true;
        return false;
    }
    cursor->done = done;
    cursor->has_row = !done;
    return cursor->has_row;
}

// Collects the rows of one object from two statements that may run over many objects. Both must
// deliver their rows by rising oid, and calls on the same cursors must ask for rising oids, since
// a row that was passed cannot be had again.
pu_bool pcdsrdb_sqlite_read_object_rows(pcdsrdb_sqlite *db, pcdsrdb_sqlite_row_cursor *attributes,
                                        pcdsrdb_sqlite_row_cursor *elements, int64_t oid,
                                        pcdsrdb_sqlite_object_rows *out) {
    pcdsrdb_sqlite_strategy *s = db->strategy;
    const pcdsrdb_metadata *class_def = known(db, PCDSRDB_SQLITE_DEF_CLASS);
    out->attributes.clear();
    out->elements.clear();
    while (pcdsrdb_sqlite_row_cursor_peek(attributes)) {
        sqlite3_stmt *st = attributes->statement;
        const int64_t row_oid = s->get_row_oid(s, st);
        // A row of a later object is left unread in the cursor for the call that asks for that
        // object, while rows of earlier ones are skipped. Example: asked for 7, it drops rows of
        // 5, takes those of 7 and stops at 9 without using it up.
        if (row_oid > oid) break;
        attributes->has_row = false;
        if (row_oid < oid) continue;
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_first_by_id(&db->definitions_by_id, s->get_row_name(s, st));
        if (!d || !std::strchr(d->name, '@')) continue;
        out->attributes.push_back({d, pcdsrdb_sqlite_row_text(s, st, d, false)});
    }
    while (pcdsrdb_sqlite_row_cursor_peek(elements)) {
        sqlite3_stmt *st = elements->statement;
        const int64_t row_oid = s->get_row_oid(s, st);
        if (row_oid > oid) break;
        elements->has_row = false;
        if (row_oid < oid) continue;
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_first_by_id(&db->definitions_by_id, s->get_row_name(s, st));
        if (!d) continue;
        const uint32_t mid = s->get_row_mid(s, st);
        const uint32_t eid = s->get_row_eid(s, st);
        const pu_bool attribute = std::strchr(d->name, '@') != nullptr;
        // Equal eid and mid mark an element, as row_writer stores it. An attribute row is attached
        // to the element whose mid equals its eid, which has to have come before it; one without
        // such an element is dropped. That also holds for rows with eid 0, since mids begin at 1.
        if (eid == mid && !attribute) {
            out->elements.push_back(
                {{d, pcdsrdb_sqlite_row_text(s, st, d, d == class_def)}, mid, {}});
        } else if (attribute) {
            for (pcdsrdb_sqlite_row_element &e : out->elements) {
                if (e.mid != eid) continue;
                e.attributes.push_back({d, pcdsrdb_sqlite_row_text(s, st, d, false)});
                break;
            }
        }
    }
    return !attributes->failed && !elements->failed;
}

// Builds a DIDL object whose texts and arrays live in one stored_storage. The object owns it
// through storage and free_op, so the caller must free the object after a true result and has
// nothing to free after a false one.
pu_bool pcdsrdb_sqlite_read_stored_object(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                          int64_t oid, int32_t type, pav_didl_object *object) {
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pcdsrdb_sqlite_row_cursor attributes{};
    pcdsrdb_sqlite_row_cursor elements{};
    auto *store = new (std::nothrow) stored_storage;
    if (!store || !s->prepare_metadata(s, c, oid, &attributes.statement, &elements.statement)) {
        sqlite3_finalize(attributes.statement);
        delete store;
        FAIL("read a stored object: the statement does not prepare");
        return false;
    }
    pcdsrdb_sqlite_object_rows rows;
    pu_bool ok = pcdsrdb_sqlite_read_object_rows(db, &attributes, &elements, oid, &rows);
    sqlite3_finalize(attributes.statement);
    sqlite3_finalize(elements.statement);
    if (!ok) {
        delete store;
        FAIL("read a stored object");
        return false;
    }
    for (const pcdsrdb_sqlite_row_value &a : rows.attributes) {
        // The search for "@" cannot fail here, because pcdsrdb_sqlite_read_object_rows() puts only
        // definitions with one into this list. Names that the DIDL name table lacks are left out.
        const char *name = pav_didl_get_attribute_name(std::strchr(a.definition->name, '@') + 1);
        if (name) store->own.push_back({name, store->keep(a.text)});
    }
    for (const pcdsrdb_sqlite_row_element &e : rows.elements) {
        const char *name = pav_didl_get_element_name(e.value.definition->name);
        if (!name) continue;
        store->properties.push_back({name, store->keep(e.value.text), nullptr});
        // Added for each property, also one without attributes, so that both containers have the
        // same positions for the loop below.
        store->property_attributes.emplace_back();
        for (const pcdsrdb_sqlite_row_value &a : e.attributes) {
            const char *attribute =
                pav_didl_get_attribute_name(std::strchr(a.definition->name, '@') + 1);
            if (attribute)
                store->property_attributes.back().push_back({attribute, store->keep(a.text)});
        }
    }
    // The pointers between the parts are set only now that the lists have stopped growing; data()
    // taken earlier could point at memory that a later push_back gave up.
    for (size_t k = 0; k < store->properties.size(); ++k) {
        std::vector<pav_didl_object_attribute> &list = store->property_attributes[k];
        if (list.empty()) continue;
        store->attribute_arrays.push_back({static_cast<uint32_t>(list.size()), list.data()});
        store->properties[k].attributes = &store->attribute_arrays.back();
    }
    store->own_array = {static_cast<uint32_t>(store->own.size()), store->own.data()};
    store->property_array = {static_cast<uint32_t>(store->properties.size()),
                             store->properties.data()};
    pav_didl_object_init(object);
    object->name = type == 2 ? pav_didl_element_name_container() : pav_didl_element_name_item();
    object->attributes = store->own.empty() ? nullptr : &store->own_array;
    object->properties = store->properties.empty() ? nullptr : &store->property_array;
    // free_stored() deletes the whole storage in one go, so no single text or array of this object
    // may be freed on its own.
    object->free_op = free_stored;
    object->storage = store;
    return true;
}

// Sets the write entries only; the other entries of the table are not touched here and have to be
// filled elsewhere.
void pcdsrdb_sqlite_fill_write_operations(pcdsrdb_operations *ops) {
    ops->reset = slot_reset;
    ops->create_object = slot_create_object;
    ops->update_object = slot_update_object;
    ops->update_object2 = slot_update_object2;
    ops->destroy_object = slot_destroy_object;
    ops->create_reference = slot_create_reference;
    ops->create_reference_with_attributes = slot_create_reference_with_attributes;
    ops->create_reference2 = slot_create_reference2;
    ops->disable_object = slot_disable_object;
    ops->enable_object = slot_enable_object;
    ops->set_property_number = slot_set_property_number;
    ops->add_to_property_number = slot_add_to_property_number;
    ops->set_info_flags = slot_set_info_flags;
}
