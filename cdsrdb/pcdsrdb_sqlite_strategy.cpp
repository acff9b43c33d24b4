// The LMT and STD query strategies of the older content database back end: the property
// lists and the metadata row operations they share. See cdsrdb/pcdsrdb_sqlite_strategy.h.
//
// Design decisions a reader would not guess:
// - Texts that begin with a "{{name}}" prefix are read without it (after the last "}}"), so
//   that a localised title's key never reaches a client.
// - The five values the back end maintains itself (child count, res update count, the two
//   update ids and the deleted-children count) are never stored from incoming DIDL-Lite.
#include "cdsrdb/pcdsrdb_sqlite_strategy.h"

#include <cstring>

#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/pcdsrdb_sqlite_search.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// Each name is looked up among the owner's definitions when a list is built, so the order here is
// the order in which LMT reports its properties. A name without a definition is passed over and is
// no error. pcdsrdb_sqlite_lmt_property_names hands out this very array.
const char *const lmt_names[] = {
    "@id",
    "@parentID",
    "@refID",
    "@pemra:originalID",
    "@pemra:file",
    "@pemra:sortOrder",
    "pemra:info",
    "res",
    "res@protocolInfo",
    "dc:title",
    "dc:creator",
    "dc:date",
    "upnp:actor",
    "upnp:album",
    "upnp:albumArtURI",
    "pemra:upperTransferableTag",
    "pemra:CFID",
    "upnp:author",
    "upnp:class",
    "upnp:channelName",
    "upnp:genre",
    "upnp:originalTrackNumber",
    "upnp:rating",
    "@searchable",
    "arib:objectType",
    "upnp:objectUpdateID",
    "upnp:containerUpdateID",
    "pemra:playCount",
    "pemra:objectCreateTime",
    "pemra:lastPlayTime",
};
constexpr uint32_t lmt_name_count = sizeof lmt_names / sizeof lmt_names[0];
static_assert(lmt_name_count == 30);

pu_bool is_element_form(const char *name) {
    return std::strncmp(name, "item@", 5) == 0 || std::strncmp(name, "container@", 10) == 0;
}

pu_bool excluded_by(const pu_ptr_array *excluded, const pcdsrdb_metadata *d) {
    return excluded && pcdsrdb_metadata_array_get_by_id(excluded, d->id) != nullptr;
}

// Walks the name table and appends each definition that passes the filters, which keeps the
// table's order in out. Entries already in out stay. After a failed append out still holds what
// was added before it, so the list is complete only when the result is true.
pu_bool lmt_list(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded, pu_ptr_array *out,
                 pu_bool sortable) {
    const pcdsrdb_sqlite *db = s->owner;
    for (const char *name : lmt_names) {
        if (sortable && is_element_form(name)) continue;
        // The protocol info is left out when res values are not cached, the same rule that
        // pcdsrdb_sqlite_strategy_is_cached applies for STD.
        if (!db->res_caching && std::strcmp(name, "res@protocolInfo") == 0) continue;
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, name);
        if (!d || excluded_by(excluded, d)) continue;
        if (!pu_ptr_array_cato(out, d)) {
            PCDSRDB_SQLITE_FAIL("build the list of modification times: out of memory");
            return false;
        }
    }
    return true;
}

// Offers the owner's whole definition list in its own order, minus the filtered ones. No test for
// a cache column is needed, because a request on an uncached definition goes to the metadata
// statements. Names that begin with "item@" or "container@" can be searched by but not sorted by.
pu_bool std_list(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded, pu_ptr_array *out,
                 pu_bool sortable) {
    const pu_ptr_array *all = &s->owner->definitions_by_id;
    uint32_t count = pu_array_count(all);
    for (uint32_t i = 0; i < count; ++i) {
        auto *d = static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(all, i));
        if ((sortable && is_element_form(d->name)) || excluded_by(excluded, d)) continue;
        if (!pu_ptr_array_cato(out, d)) {
            PCDSRDB_SQLITE_FAIL("build the list of sort keys: out of memory");
            return false;
        }
    }
    return true;
}

pu_bool lmt_sortable(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded, pu_ptr_array *out) {
    return lmt_list(s, excluded, out, true);
}
pu_bool lmt_searchable(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded,
                       pu_ptr_array *out) {
    return lmt_list(s, excluded, out, false);
}
pu_bool std_sortable(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded, pu_ptr_array *out) {
    return std_list(s, excluded, out, true);
}
pu_bool std_searchable(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded,
                       pu_ptr_array *out) {
    return std_list(s, excluded, out, false);
}

void destroy(pcdsrdb_sqlite_strategy *s) {
    pu_alloc_free(s);
}

// The statement behind this is an UPDATE, so an object without a row of this name is left as it is
// and the call still succeeds. The cache table is not written; a cached column needs
// pcdsrdb_sqlitedb_refresh_cache_int as well.
pu_bool set_int(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c, int64_t oid, uint32_t name,
                uint32_t value) {
    return pcdsrdb_sqlitedb_set_metadata_int(c->handle, oid, name, value, &c->scratch);
}

pu_bool add_int(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c, int64_t oid, uint32_t name,
                int64_t amount) {
    return pcdsrdb_sqlitedb_add_metadata_int(c->handle, oid, name, amount, &c->scratch);
}

pu_bool prepare_attributes(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c, int64_t oid,
                           sqlite3_stmt **statement) {
    return pcdsrdb_sqlitedb_select_attributes(c->handle, oid, &c->scratch, statement);
}

// Both SQL texts are built in the connection's scratch buffer, one after the other, which works
// because SQLite no longer needs the text once a statement is prepared. When the second prepare
// fails, the first statement is still open and remains the caller's to finalize.
pu_bool prepare_metadata(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c, int64_t oid,
                         sqlite3_stmt **attributes, sqlite3_stmt **elements) {
    return pcdsrdb_sqlitedb_select_attributes(c->handle, oid, &c->scratch, attributes) &&
           pcdsrdb_sqlitedb_select_elements(c->handle, oid, &c->scratch, elements);
}

// Both results are sorted by oid, so a caller can walk them side by side, one object at a time. An
// empty list makes the call fail.
pu_bool prepare_metadata_of_list(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c,
                                 const pu_uint64_array *oids, sqlite3_stmt **attributes,
                                 sqlite3_stmt **elements) {
    return pcdsrdb_sqlitedb_select_attributes_of_list(c->handle, oids, &c->scratch, attributes) &&
           pcdsrdb_sqlitedb_select_elements_of_list(c->handle, oids, &c->scratch, elements);
}

// Takes a scratch buffer from the caller instead of using the connection's, so c->scratch keeps
// its content across the call.
pu_bool prepare_int(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c, int64_t oid,
                    uint32_t name, sqlite3_stmt **statement, pu_uchar_array *scratch) {
    return pcdsrdb_sqlitedb_select_metadata_int(c->handle, oid, name, scratch, statement);
}

// Compares pointers and not ids, so d has to be the definition object that the owner holds in
// known; a copy with the same number would count as stored.
pu_bool is_stored_property(pcdsrdb_sqlite_strategy *s, const pcdsrdb_metadata *d) {
    const pcdsrdb_sqlite *db = s->owner;
    static const pcdsrdb_sqlite_known maintained[] = {
        PCDSRDB_SQLITE_DEF_CHILD_COUNT, PCDSRDB_SQLITE_DEF_RES_UPDATE_COUNT,
        PCDSRDB_SQLITE_DEF_OBJECT_UPDATE_ID, PCDSRDB_SQLITE_DEF_CONTAINER_UPDATE_ID,
        PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT};
    for (pcdsrdb_sqlite_known k : maintained) {
        if (db->known[k] == d) return false;
    }
    return true;
}

// Turns the text of a property into one metadata row, in the form that the definition's type asks
// for: numbers and booleans go to int_value with a NULL text, texts go to text_value with
// int_value 0. A text that does not scan as its type, or an unknown type, gives false before
// anything is inserted. value must not point into c->scratch, which the class case overwrites.
pu_bool insert_value(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t oid,
                     uint32_t mid, uint32_t eid, const pcdsrdb_metadata *d, const char *value) {
    const char *text = value ? value : "";
    int64_t number = 0;
    switch (d->type) {
        case 2:
        case 4: {
            uint64_t u = 0;
            if (pu_str_scan_uint64(text, &u) == 0) return false;
            number = static_cast<int64_t>(u);
            break;
        }
        case 1:
        case 3:
            if (pu_str_scan_int64(text, &number) == 0) return false;
            break;
        case 5: {
            pu_bool b = false;
            if (!pupnp_boolean_scan(text, &b)) return false;
            number = b ? 1 : 0;
            break;
        }
        case 6:
        case 7: {
            if (d != s->owner->known[PCDSRDB_SQLITE_DEF_CLASS]) {
                return pcdsrdb_sqlitedb_insert_metadata_value(pcdsrdb_sqlite_insert_statement(c),
                                                              oid, mid, eid, d->id, 0, text);
            }
            // The class is stored with a closing dot, as in "object.item.videoItem.", so a prefix
            // test for "object.item." finds that class and its subclasses but not a name like
            // "object.itemX". get_row_text returns the text with the dot;
            // pcdsrdb_sqlitedb_get_class strips it from the cache's value.
            pu_array_truncate(&c->scratch);
            if (!pu_uchar_array_cats(&c->scratch, text) ||
                !pu_uchar_array_cats0(&c->scratch, ".")) {
                PCDSRDB_SQLITE_FAIL("insert a value: out of memory");
                return false;
            }
            return pcdsrdb_sqlitedb_insert_metadata_value(pcdsrdb_sqlite_insert_statement(c), oid,
                                                          mid, eid, d->id, 0,
                                                          pu_uchar_array_str(&c->scratch));
        }
        default:
            return false;
    }
    return pcdsrdb_sqlitedb_insert_metadata_value(pcdsrdb_sqlite_insert_statement(c), oid, mid, eid,
                                                  d->id, number, nullptr);
}

// The readers from here on rely on the column order that the metadata statements share: oid, name,
// int_value, text_value, mid, eid. A change to one of those SELECT lists has to be made here too.
int64_t get_row_oid(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    return sqlite3_column_int64(st, 0);
}
uint32_t get_row_name(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    return static_cast<uint32_t>(sqlite3_column_int64(st, 1));
}
int64_t get_row_int(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    return sqlite3_column_int64(st, 2);
}
// For "{{a}}{{b}}Title" the loop moves past both closings and returns "Title". A text that opens
// with "{{" but has no "}}" comes back whole, and a NULL column gives a null pointer. The result
// points into SQLite's own buffer, so it is gone after the next step, reset or finalize.
const char *get_row_text(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
    if (!text || std::strncmp(text, "{{", 2) != 0) return text;
    const char *after = text;
    for (const char *p = std::strstr(text, "}}"); p; p = std::strstr(p + 2, "}}")) after = p + 2;
    return after == text ? text : after;
}
// The statement of prepare_attributes has just four columns, so mid and eid can be read from
// element rows and from the list statements, but not from that one.
uint32_t get_row_mid(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    return static_cast<uint32_t>(sqlite3_column_int64(st, 4));
}
uint32_t get_row_eid(pcdsrdb_sqlite_strategy *, sqlite3_stmt *st) {
    return static_cast<uint32_t>(sqlite3_column_int64(st, 5));
}

pu_bool refresh_replaceable_data(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c,
                                 const pu_param *pairs) {
    return update_replaceable_data(c->handle, pairs);
}

// Browse, search and value listings.

pcdsrdb_sqlitedb_visibility visibility_of(const pcdsrdb_sqlite_connection *c) {
    return {c->show_disabled, c->disable_sptv_rating, c->disable_catv_rating};
}

// Steps a page statement into the connection's rows and finalizes it.
pu_bool collect_rows(pcdsrdb_sqlite_connection *c, sqlite3_stmt *st, uint32_t *returned) {
    pu_bool ok = true;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlitedb_step(st, &done)) {
            ok = false;
            break;
        }
        if (done) break;
        pcdsrdb_sqlite_row row{static_cast<uint64_t>(sqlite3_column_int64(st, 0)),
                               static_cast<int32_t>(sqlite3_column_int64(st, 1))};
        if (!pu_array_catn(&c->rows, &row, 1)) {
            ok = false;
            break;
        }
    }
    // Finalized on success and failure alike, so the caller must not touch st again.
    sqlite3_finalize(st);
    if (!ok) {
        PCDSRDB_SQLITE_FAIL("collect the result rows");
        // A partly read page is thrown away, so c->rows is empty after a failure.
        pcdsrdb_sqlite_row_array_truncate(&c->rows);
        return false;
    }
    // This counts the whole array, which is why the callers empty c->rows before they collect a
    // page.
    if (returned) *returned = pu_array_count(&c->rows);
    return true;
}

// A page read to its end (count 0) has start + rows objects, unless it is empty past a start
// above 0, where only the count query knows how many there are.
template <typename Count>
pu_bool page_total(pcdsrdb_sqlite_connection *c, uint32_t start, uint32_t count, uint32_t found,
                   uint32_t *total, Count counter) {
    if (!total) return true;
    // With start 20, count 0 and 5 rows found the total is 25 without a second query. With start
    // 20 and no rows, or with a count above 0, the counter has to run.
    if (count == 0 && (found > 0 || start == 0)) {
        *total = start + found;
        return true;
    }
    if (!counter(total)) {
        PCDSRDB_SQLITE_FAIL("count the result rows");
        pcdsrdb_sqlite_row_array_truncate(&c->rows);
        return false;
    }
    return true;
}

// STD's cached definitions: those whose number is that of one of these well-known ones.
const pcdsrdb_sqlite_known std_cached[] = {
    PCDSRDB_SQLITE_DEF_ID,
    PCDSRDB_SQLITE_DEF_PARENT_ID,
    PCDSRDB_SQLITE_DEF_REF_ID,
    PCDSRDB_SQLITE_DEF_ORIGINAL_ID,
    PCDSRDB_SQLITE_DEF_RES,
    PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO,
    PCDSRDB_SQLITE_DEF_CLASS,
    PCDSRDB_SQLITE_DEF_SEARCHABLE,
    PCDSRDB_SQLITE_DEF_TITLE,
    PCDSRDB_SQLITE_DEF_CREATOR,
    PCDSRDB_SQLITE_DEF_ALBUM,
    PCDSRDB_SQLITE_DEF_GENRE,
    PCDSRDB_SQLITE_DEF_DATE,
    PCDSRDB_SQLITE_DEF_CHANNEL_NAME,
    PCDSRDB_SQLITE_DEF_TRACK_NUMBER,
    PCDSRDB_SQLITE_DEF_ACTOR,
    PCDSRDB_SQLITE_DEF_AUTHOR,
    PCDSRDB_SQLITE_DEF_ALBUM_ART_URI,
    PCDSRDB_SQLITE_DEF_UPPER_TRANSFERABLE_TAG,
    PCDSRDB_SQLITE_DEF_PLAY_COUNT,
    PCDSRDB_SQLITE_DEF_OBJECT_CREATE_TIME,
    PCDSRDB_SQLITE_DEF_INFO,
    PCDSRDB_SQLITE_DEF_LAST_PLAY_TIME,
    PCDSRDB_SQLITE_DEF_SORT_ORDER,
    PCDSRDB_SQLITE_DEF_FILE,
};
static_assert(sizeof std_cached / sizeof std_cached[0] == 25);

// Having no sort keys counts as cached. One key outside the cache is enough to send the whole
// request to the metadata statements, since a page is read with a single statement.
pu_bool keys_cached(const pcdsrdb_sqlite_strategy *s, const pu_array *keys) {
    const uint32_t n = keys ? pu_array_count(keys) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto *k = static_cast<const pcdsrdb_sqlitedb_sort_key *>(pu_array_get_pos(keys, i));
        if (!pcdsrdb_sqlite_strategy_is_cached(s, k->definition)) return false;
    }
    return true;
}

// Leaves the page in c->rows, where it stays until a later browse or search empties it. returned
// is set before the total is worked out, so it can be set even when the count then fails. A null
// total saves the count query.
pu_bool browse_children(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t container,
                        uint32_t start, uint32_t count, const pu_array *sort_keys, uint32_t *total,
                        uint32_t *returned) {
    pcdsrdb_sqlite_row_array_truncate(&c->rows);
    const pcdsrdb_sqlitedb_visibility v = visibility_of(c);
    sqlite3_stmt *st = nullptr;
    const pu_bool ok =
        keys_cached(s, sort_keys)
            ? pcdsrdb_sqlitedb_select_children_cache(c->handle, container, start, count, &v,
                                                     sort_keys, &c->scratch, &st)
            : pcdsrdb_sqlitedb_select_children_metadata(c->handle, container, start, count, &v,
                                                        sort_keys, &c->scratch, &st);
    uint32_t found = 0;
    if (!ok || !collect_rows(c, st, &found)) return false;
    if (returned) *returned = found;
    return page_total(c, start, count, found, total, [&](uint32_t *n) {
        return pcdsrdb_sqlitedb_count_children(c->handle, container, &v, &c->scratch, n);
    });
}

pu_bool search_below(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t container,
                     const pcdsrdb_sqlite_search_node *tree, uint32_t start, uint32_t count,
                     const pu_array *sort_keys, uint32_t *total, uint32_t *returned) {
    pcdsrdb_sqlite_row_array_truncate(&c->rows);
    const pcdsrdb_sqlitedb_visibility v = visibility_of(c);
    // The tree and the sort keys must both be cached. The same answer picks the count statement
    // further down, so the page and its total come from the same family.
    const pu_bool cached =
        pcdsrdb_sqlite_strategy_is_cached_search(s, tree) && keys_cached(s, sort_keys);
    sqlite3_stmt *st = nullptr;
    const pu_bool ok =
        cached ? pcdsrdb_sqlitedb_search_cache(c->handle, container, tree, start, count, &v,
                                               sort_keys, &c->scratch, &st)
               : pcdsrdb_sqlitedb_search_metadata(c->handle, container, tree, start, count, &v,
                                                  sort_keys, &c->scratch, &st);
    uint32_t found = 0;
    if (!ok || !collect_rows(c, st, &found)) return false;
    if (returned) *returned = found;
    return page_total(c, start, count, found, total, [&](uint32_t *n) {
        return cached ? pcdsrdb_sqlitedb_count_search_cache(c->handle, container, &v, tree,
                                                            &c->scratch, n)
                      : pcdsrdb_sqlitedb_count_search_metadata(c->handle, container, &v, tree,
                                                               &c->scratch, n);
    });
}

// Uses the cache statements without asking whether they cover the request, which suits LMT; create
// leaves this slot empty for STD.
pu_bool search_in_list(pcdsrdb_sqlite_strategy *, pcdsrdb_sqlite_connection *c,
                       const pu_uint64_array *oids, const pcdsrdb_sqlite_search_node *tree,
                       uint32_t start, uint32_t count, const pu_array *sort_keys, uint32_t *total,
                       uint32_t *returned) {
    pcdsrdb_sqlite_row_array_truncate(&c->rows);
    const pcdsrdb_sqlitedb_visibility v = visibility_of(c);
    sqlite3_stmt *st = nullptr;
    uint32_t found = 0;
    if (!pcdsrdb_sqlitedb_search_list_cache(c->handle, oids, tree, start, count, &v, sort_keys,
                                            &c->scratch, &st) ||
        !collect_rows(c, st, &found))
        return false;
    if (returned) *returned = found;
    return page_total(c, start, count, found, total, [&](uint32_t *n) {
        return pcdsrdb_sqlitedb_count_search_list_cache(c->handle, oids, tree, &v, &c->scratch, n);
    });
}

// Appends the texts of one property to values without emptying it first; the page is not kept in
// c->rows. After a failed read, the texts appended so far remain in values.
pu_bool get_values(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t container,
                   const pcdsrdb_metadata *d, const pcdsrdb_sqlite_search_node *tree,
                   uint32_t start, uint32_t count, int32_t order, uint32_t *total,
                   uint32_t *returned, pu_str_array *values) {
    const pcdsrdb_sqlitedb_visibility v = visibility_of(c);
    const pu_bool cached = pcdsrdb_sqlite_strategy_is_cached(s, d) &&
                           pcdsrdb_sqlite_strategy_is_cached_search(s, tree);
    sqlite3_stmt *st = nullptr;
    pu_bool ok =
        cached ? pcdsrdb_sqlitedb_select_values_cache(c->handle, container, d->name, tree, start,
                                                      count, order, &v, &c->scratch, &st)
               : pcdsrdb_sqlitedb_select_values_metadata(c->handle, container, d, tree, start,
                                                         count, order, &v, &c->scratch, &st);
    uint32_t found = 0;
    // The loop ends in three ways: at the end of the rows with ok still true, or after a failed
    // step or a failed append with ok false. NULL texts are skipped and do not count towards
    // found.
    while (ok) {
        pu_bool done = false;
        ok = pcdsrdb_sqlitedb_step(st, &done);
        if (!ok || done) break;
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        if (!text) continue;
        if (std::strncmp(text, "{{", 2) == 0) {
            for (const char *p = std::strstr(text, "}}"); p; p = std::strstr(p + 2, "}}"))
                text = p + 2;
        }
        ok = pu_str_array_cato(values, text);
        ++found;
    }
    // st starts as null and SQLite accepts a null statement here, so this call also fits a prepare
    // that gave no statement.
    sqlite3_finalize(st);
    if (!ok) {
        PCDSRDB_SQLITE_FAIL("read the values");
        return false;
    }
    if (returned) *returned = found;
    return page_total(c, start, count, found, total, [&](uint32_t *n) {
        return cached ? pcdsrdb_sqlitedb_count_values_cache(c->handle, container, d->name, tree, &v,
                                                            &c->scratch, n)
                      : pcdsrdb_sqlitedb_count_values_metadata(c->handle, container, d, tree, &v,
                                                               &c->scratch, n);
    });
}

// Builds both variants from one set of functions. They differ in the two property lists, the
// search among given objects and the lmt flag, which pcdsrdb_sqlite_strategy_is_cached reads. The
// owner is only borrowed: destroy frees the table and leaves the owner alone.
pcdsrdb_sqlite_strategy *create(pcdsrdb_sqlite *owner, pu_bool lmt) {
    auto *s =
        static_cast<pcdsrdb_sqlite_strategy *>(pu_alloc_zero(sizeof(pcdsrdb_sqlite_strategy)));
    if (!s) {
        PCDSRDB_SQLITE_FAIL("create the database object: out of memory");
        return nullptr;
    }
    s->destroy = destroy;
    s->get_sortable_properties = lmt ? lmt_sortable : std_sortable;
    s->get_searchable_properties = lmt ? lmt_searchable : std_searchable;
    s->set_int = set_int;
    s->add_int = add_int;
    s->prepare_attributes = prepare_attributes;
    s->prepare_metadata = prepare_metadata;
    s->prepare_metadata_of_list = prepare_metadata_of_list;
    s->prepare_int = prepare_int;
    s->is_stored_property = is_stored_property;
    s->insert_value = insert_value;
    s->get_row_oid = get_row_oid;
    s->get_row_name = get_row_name;
    s->get_row_int = get_row_int;
    s->get_row_text = get_row_text;
    s->get_row_mid = get_row_mid;
    s->get_row_eid = get_row_eid;
    s->refresh_replaceable_data = refresh_replaceable_data;
    s->browse_children = browse_children;
    s->search_below = search_below;
    // Callers have to test this slot before they call it, because it is null for STD.
    s->search_in_list = lmt ? search_in_list : nullptr;
    s->get_values = get_values;
    s->lmt = lmt;
    s->owner = owner;
    return s;
}

}  // namespace

pcdsrdb_sqlite_strategy *pcdsrdb_sqlite_strategy_create_lmt(pcdsrdb_sqlite *owner) {
    return create(owner, true);
}

pcdsrdb_sqlite_strategy *pcdsrdb_sqlite_strategy_create_std(pcdsrdb_sqlite *owner) {
    return create(owner, false);
}

const char *const *pcdsrdb_sqlite_lmt_property_names(uint32_t *count) {
    if (count) *count = lmt_name_count;
    return lmt_names;
}

// A null definition is refused before the LMT shortcut, so it counts as uncached in both variants.
pu_bool pcdsrdb_sqlite_strategy_is_cached(const pcdsrdb_sqlite_strategy *s,
                                          const pcdsrdb_metadata *definition) {
    if (!definition) return false;
    const pcdsrdb_sqlite *db = s->owner;
    // LMT reads everything from the cache; a property without a cache column fails there.
    if (s->lmt) return true;
    for (pcdsrdb_sqlite_known k : std_cached) {
        if (k == PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO && !db->res_caching) continue;
        // The owner may lack one of the well-known definitions, hence the null test. Ids are
        // compared here, so another object with the same number is accepted too.
        if (db->known[k] && db->known[k]->id == definition->id) return true;
    }
    return false;
}

pu_bool pcdsrdb_sqlite_strategy_is_cached_search(const pcdsrdb_sqlite_strategy *s,
                                                 const pcdsrdb_sqlite_search_node *tree) {
    // Follows the left branches in a loop and recurses into the right side of logical nodes. For
    // (a and b) or c it checks c, then b, then a, and the first uncached one ends the walk. A null
    // tree counts as cached, which lets a listing without a search use the cache.
    for (const pcdsrdb_sqlite_search_node *n = tree; n; n = n->left) {
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL &&
            !pcdsrdb_sqlite_strategy_is_cached_search(s, n->right))
            return false;
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION &&
            !pcdsrdb_sqlite_strategy_is_cached(s, n->definition))
            return false;
    }
    return true;
}
