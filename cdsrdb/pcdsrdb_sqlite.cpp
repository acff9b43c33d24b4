// The older content database back end as a whole: creation of its LMT and STD objects with the
// metadata definitions and the operations table, freeing, start-up, and the small slots that
// need no object rows (parameters, features, reset request, sequence numbers, free space,
// object_info, localized titles, reset token, empty containers, removable items, info words,
// path lookup).
//
// Design decisions a reader would not guess:
// - Start-up (verification, salvage or restore, version, reset token) and the free-space check
//   are the ones both back ends share (cdsrdb/pcdsrdb_sqlite_start.h), with this back end's
//   version text and salvage fix-up. Each start then adds the indexes of the searches by
//   class and fixed planner statistics for them (see search_indexes).
// - The SQLite library is initialised at creation but never shut down: the LMT and STD objects
//   on one file are freed in either order, and other databases of the process use the library
//   too.
// - Browse, search and result building are cdsrdb/pcdsrdb_sqlite_browse.cpp; the writes are
//   cdsrdb/pcdsrdb_sqlite_object_write.cpp.
#include "cdsrdb/pcdsrdb_sqlite.h"

#include <cstring>
#include <string>

#include "av/pav_didl_name.h"
#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/pcdsrdb_sqlite_start.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE_FAIL_DB(handle, what)

// Entry i is resolved into db->known[i], which code then indexes with constants such as
// PCDSRDB_SQLITE_DEF_INFO, so this order and those constants must change together. A name absent
// from the definition file makes creation fail.
const char *const well_known_names[PCDSRDB_SQLITE_DEF_COUNT] = {
    "@id",
    "@parentID",
    "@refID",
    "@pemra:originalID",
    "@restricted",
    "@childCount",
    "dc:title",
    "upnp:class",
    "@searchable",
    "res",
    "res@protocolInfo",
    "dc:creator",
    "upnp:album",
    "upnp:genre",
    "upnp:channelName",
    "dc:date",
    "upnp:originalTrackNumber",
    "upnp:actor",
    "upnp:author",
    "upnp:albumArtURI",
    "pemra:upperTransferableTag",
    "@pemra:sortOrder",
    "@pemra:file",
    "desc@pemra:noNeedToEscape",
    "upnp:containerUpdateID",
    "upnp:objectUpdateID",
    "upnp:totalDeletedChildCount",
    "res@updateCount",
    "pemra:playCount",
    "pemra:lastPlayTime",
    "pemra:objectCreateTime",
    "pemra:info",
};

// Run on a salvaged file: rows of objects that were lost go with them, and the oid sequence
// moves past every object that survived, so that new objects never get a salvaged one's oid.
constexpr char salvage_fixup[] =
    "DELETE FROM child WHERE oid NOT IN (SELECT oid FROM object);"
    "DELETE FROM metadata WHERE oid NOT IN (SELECT oid FROM object);"
    "DELETE FROM cache WHERE oid NOT IN (SELECT oid FROM object);"
    "DELETE FROM disabled_root_object WHERE oid NOT IN (SELECT oid FROM object);"
    "UPDATE oid_sequence SET value = max(value, (SELECT coalesce(max(oid), 0) FROM object));";

// Also handed to the shared start-up code as a function pointer, so that it can reach the SQLite
// handle behind a connection.
sqlite3 *handle_of(pcdsrdb_connection *c) {
    return pcdsrdb_sqlite_connection_of(c)->handle;
}

// What searches by class need, added to the file at every start: the totals count the objects
// whose cache rows carry a class flag, through an index per flag and one on object (rid,
// disabled) instead of a scan of every object. Both are additive: the tables and the text of
// every statement stay what older readers of a "4.0" file know. Fixed planner statistics for
// the indexes of the two tables describe their shape (a flag has two values, an oid or rid one
// row, a parent many); without them the planner would take a flag index also for the first
// page in oid order, sorting all matches where a scan in oid order stops after a page. They
// say nothing about the rows, so they never go stale; ANALYZE may replace them.
constexpr char search_indexes[] =
    "CREATE INDEX IF NOT EXISTS cache_audio ON cache (audio, oid);"
    "CREATE INDEX IF NOT EXISTS cache_music ON cache (music, oid);"
    "CREATE INDEX IF NOT EXISTS cache_video ON cache (video, oid);"
    "CREATE INDEX IF NOT EXISTS cache_image ON cache (image, oid);"
    "CREATE INDEX IF NOT EXISTS cache_photo ON cache (photo, oid);"
    "CREATE INDEX IF NOT EXISTS object_rid_disabled ON object (rid, disabled);"
    "ANALYZE sqlite_schema;"
    "DELETE FROM sqlite_stat1 WHERE tbl IN ('object', 'cache');"
    "INSERT INTO sqlite_stat1 VALUES"
    " ('cache', 'cache_audio', '100000 50000 1'), ('cache', 'cache_music', '100000 50000 1'),"
    " ('cache', 'cache_video', '100000 50000 1'), ('cache', 'cache_image', '100000 50000 1'),"
    " ('cache', 'cache_photo', '100000 50000 1'), ('cache', 'cache_oid', '100000 1'),"
    " ('cache', 'cache_pemra_file', '100000 1'), ('object', 'object_object_id', '100000 1'),"
    " ('object', 'object_pid', '100000 10'), ('object', 'object_rid', '100000 1'),"
    " ('object', 'object_rid_disabled', '100000 1 1');"
    "ANALYZE sqlite_schema;";

// Runs at every start, so the statements must bear repeating: the indexes are made only if absent,
// and the old statistics rows are deleted before the fixed ones go in. The first ANALYZE makes
// sure that sqlite_stat1 exists, and the second makes this connection load the new rows.
pu_bool add_search_indexes(pcdsrdb_sqlite *db) {
    pcdsrdb_connection *c = pcdsrdb_sqlite_create_connection(db);
    if (!c || !pcdsrdb_sqlite_begin(db, c)) {
        FAIL("add the search indexes");
        if (c) pcdsrdb_sqlite_free_connection(db, c);
        return false;
    }
    // All the statements share one transaction. If one fails, the rollback also brings back the
    // statistics rows that the DELETE had removed.
    pu_bool ok = pcdsrdb_sqlitedb_exec(handle_of(c), search_indexes);
    if (ok)
        ok = pcdsrdb_sqlite_commit(db, c);
    else
        pcdsrdb_sqlite_rollback(db, c);
    // Reached with the transaction already committed or rolled back, so both outcomes share this
    // one release.
    pcdsrdb_sqlite_free_connection(db, c);
    if (!ok) FAIL("add the search indexes");
    return ok;
}

// The backup file set through db_set_parameter wins; otherwise the name is the database path with
// the backup suffix appended.
std::string template_path(const pcdsrdb_sqlite *db) {
    return db->backup_path ? std::string(db->backup_path)
                           : std::string(db->path) + PCDSRDB_SQLITE_BACKUP_SUFFIX;
}

// No connection may still be in use, because the locks are destroyed here. Besides being the free
// slot, it is what create() calls once everything but the strategy has been made.
void db_free(pcdsrdb *base) {
    if (!base) return;
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    // The strategy was made last and was given the database, so it goes first, while everything
    // else still stands. It is null when its creation failed.
    if (db->strategy) db->strategy->destroy(db->strategy);
    pcdsrdb_sqlite_txn_registry_free(&db->registry);
    pu_array_free(&db->listeners);
    // This list holds the same pointers as definitions_by_id, so only its storage is released; the
    // next call frees the definitions themselves, once.
    pu_array_free(&db->definitions_by_name);
    pcdsrdb_metadata_array_free(&db->definitions_by_id);
    pu_cond_free(&db->readers_gone);
    pu_mutex_free(&db->reader_lock);
    pu_mutex_free(&db->listener_lock);
    pu_mutex_free(&db->counter_lock);
    pu_mutex_free(&db->write_lock);
    pu_mutex_free(&db->read_gate);
    pu_alloc_free(db->backup_path);
    pu_alloc_free(db->path);
    pu_alloc_free(db);
}

pu_bool db_start(pcdsrdb *base) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    // Kept in a local because the parameters below hold only the pointer from c_str(); the string
    // has to outlive the start-up call.
    std::string source = template_path(db);
    pcdsrdb_sqlite_start_params params{db,
                                       db->path,
                                       source.c_str(),
                                       PCDSRDB_SQLITE_DB_VERSION,
                                       PCDSRDB_SQLITE_ASIDE_SUFFIX,
                                       salvage_fixup,
                                       PCDSRDB_SQLITE_TAG,
                                       handle_of};
    // The order matters: the indexes need the tables of a file that start-up has already verified,
    // salvaged or restored. If start-up fails, they are not attempted.
    if (!pcdsrdb_sqlite_start_database(&params) || !add_search_indexes(db)) {
        FAIL("start the database");
        return false;
    }
    return true;
}

// There is nothing to do between start and free; the resources are released in db_free.
pu_bool db_stop(pcdsrdb *) {
    return true;
}

// The backup path is read when db_start builds its template path, so a value set after the start
// has no effect on that start. An unknown name gives false without a log line.
pu_bool db_set_parameter(pcdsrdb *base, const char *name, const char *value) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    if (!name || std::strcmp(name, pcdsrdb_sqlite_parameter_name_backup_filename()) != 0) {
        return false;
    }
    char *copy = nullptr;
    if (!value || !pu_str_clone(value, &copy)) {
        FAIL("set a parameter: out of memory");
        return false;
    }
    // The old path is freed only after the new one has been cloned, so running out of memory
    // leaves the previous setting in force.
    pu_alloc_free(db->backup_path);
    db->backup_path = copy;
    return true;
}

// Two answers are given: the return value tells whether the feature number is known, and
// *supported whether this back end offers it.
pu_bool db_is_supported(pcdsrdb *, uint32_t feature, pu_bool *supported) {
    *supported = false;
    switch (feature) {
        case PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS:
        case PCDSRDB_FEATURE_CHANGE_EVENTS:
        case PCDSRDB_FEATURE_LOCALIZED_TITLES:
            *supported = true;
            return true;
        // Known but not offered: the result is true while *supported stays false. The slot for
        // creating from a document is null accordingly.
        case PCDSRDB_FEATURE_EMPTY_CONTAINERS2:
        case PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT:
            return true;
        default:
            return false;
    }
}

// The request is an empty marker file next to the database, so it needs neither a connection nor a
// transaction. Opening with truncation means that repeated requests still leave a single file.
pu_bool db_request_reset(pcdsrdb *base) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    std::string name = std::string(db->path) + PCDSRDB_SQLITE_RESET_SUFFIX;
    int fd = -1;
    if (!pu_file_open_truncate_private(&fd, name.c_str())) {
        FAIL("request a reset of the database");
        return false;
    }
    pu_file_close(fd);
    return true;
}

pu_bool db_set_file_res_visible(pcdsrdb *, pcdsrdb_connection *connection, pu_bool visible) {
    // The whole options field is replaced, not one bit of it, so a further option stored there
    // would be lost by this call.
    pcdsrdb_sqlite_connection_of(connection)->options = visible ? 1 : 0;
    return true;
}

pu_bool db_get_next_number(pcdsrdb *, pcdsrdb_connection *connection, uint64_t *number) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    int64_t value = 0;
    if (!pcdsrdb_sqlitedb_next_number(c->handle, &value)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        pu_log_e(PCDSRDB_SQLITE_TAG, "Cannot get sequence number");
        return false;
    }
    // The pointer is tested only after the number has been drawn, so a caller passing null still
    // takes the step and merely drops the result.
    if (number) *number = static_cast<uint64_t>(value);
    return true;
}

// Reading the error does not clear it, so asking twice in a row gives the same answer.
uint32_t db_get_error(pcdsrdb *, pcdsrdb_connection *connection) {
    return pcdsrdb_sqlite_connection_of(connection)->error;
}

pu_bool db_get_system_update_id(pcdsrdb *, pcdsrdb_connection *connection, uint32_t *id) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // The transaction test comes first and stops the chain, so the query never runs outside a
    // transaction. Either failure is recorded on the connection for db_get_error.
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlitedb_get_system_update_id(c->handle, id)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool db_check_free_space(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool skip) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    // Space is checked in every case and without the connection, so a shortage returns false
    // without recording an error there.
    if (!pcdsrdb_sqlite_free_space_ok(db->path, PCDSRDB_SQLITE_TAG)) return false;
    // Skipping leaves out only the integrity check, which is the one part that needs an open
    // transaction.
    if (skip) return true;
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlitedb_integrity_check(c->handle, nullptr)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool db_get_object_info(pcdsrdb *, pcdsrdb_connection *connection, const char *object_id,
                           const char *name, char **value) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // The tests run from left to right, so the lookup gets no null argument. A wrong argument and
    // a failed lookup end in the same error code; only the line number passed along tells the
    // places of failure apart.
    if (!pcdsrdb_sqlite_in_transaction(c) || !object_id || !name || !value ||
        !pcdsrdb_sqlitedb_get_object_info(c->handle, object_id, name, value)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool db_set_object_info(pcdsrdb *, pcdsrdb_connection *connection, const char *object_id,
                           const char *name, const char *value) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    // Deleting before inserting replaces the value under this name. Both steps belong to the
    // caller's write transaction, so rolling back restores the value that was deleted.
    if (!object_id || !name || !pcdsrdb_sqlitedb_delete_object_info(c->handle, object_id, name) ||
        !pcdsrdb_sqlitedb_insert_object_info(c->handle, object_id, name, value)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool db_delete_object_info(pcdsrdb *, pcdsrdb_connection *connection, const char *object_id,
                              const char *name) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    if (!object_id || !name || !pcdsrdb_sqlitedb_delete_object_info(c->handle, object_id, name)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

pu_bool db_update_localized_titles(pcdsrdb *base, pcdsrdb_connection *connection,
                                   const pu_param *titles) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_write(c)) return false;
    // How titles are refreshed depends on the strategy chosen at creation, LMT or STD, so the work
    // is passed on to it.
    if (!db->strategy->refresh_replaceable_data(db->strategy, c, titles)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    // A failed refresh returns before this point, so only a completed one marks the connection as
    // changed.
    c->changed = true;
    return true;
}

pu_bool db_set_show_disabled(pcdsrdb *, pcdsrdb_connection *connection, pu_bool show) {
    // Kept on the connection rather than on the database, so other connections are not affected.
    pcdsrdb_sqlite_connection_of(connection)->show_disabled = show;
    return true;
}

pu_bool db_get_reset_token(pcdsrdb *, pcdsrdb_connection *connection, pu_uchar_array *out) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) || !out ||
        !pcdsrdb_sqlitedb_get_reset_token(c->handle, out)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

// The oid of object_id, 0 when it is unknown; false on a database failure.
pu_bool oid_of(pcdsrdb_sqlite_connection *c, const char *object_id, int64_t *oid) {
    pcdsrdb_sqlitedb_object row{};
    pu_bool found = false;
    *oid = 0;
    if (pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), object_id, &row, &found)) {
        *oid = row.oid;
        // Only the number leaves this function, so it is copied out before the row is released.
        pcdsrdb_sqlitedb_object_free(&row);
        return true;
    }
    // The lookup returns false both for an unknown id and for a failure. A row that was found but
    // not delivered, or an interrupted statement, counts as a failure; otherwise the id is unknown
    // and the caller gets true with an oid of 0.
    return !found && sqlite3_errcode(c->handle) != SQLITE_INTERRUPT;
}

pu_bool db_get_empty_containers(pcdsrdb *, pcdsrdb_connection *connection, const char *container_id,
                                pu_str_array *ids) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    int64_t oid = 0;
    // Without a container id the search starts at the root, object "0".
    if (!pcdsrdb_sqlite_in_transaction(c) || !ids ||
        !oid_of(c, container_id ? container_id : "0", &oid)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    // An oid of 0 means the container is unknown, and the root takes its place. An id that has
    // since been deleted therefore widens the search instead of failing it.
    if (oid == 0 && !oid_of(c, "0", &oid)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    if (!pcdsrdb_sqlitedb_get_empty_containers(c->handle, oid, ids)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

// Refuses whatever the arguments are, in step with db_is_supported, which does not offer this
// feature.
pu_bool db_get_empty_containers2(pcdsrdb *, pcdsrdb_connection *, const char *, uint8_t,
                                 pu_str_array *) {
    return false;
}

// An unknown id is kept as 0 rather than dropped, so the result has the length and order of the
// input: three ids of which the second is unknown may give 7, 0, 9.
pu_bool oids_of(pcdsrdb_sqlite_connection *c, const pu_str_array *ids, pu_uint64_array *oids) {
    // A null list counts as empty, which lets db_get_removable_items be called with nothing to
    // exclude.
    uint32_t n = ids ? pu_array_count(&ids->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        int64_t oid = 0;
        if (!oid_of(c, pu_str_array_get_pos(ids, i), &oid)) return false;
        uint64_t value = static_cast<uint64_t>(oid);
        if (!pu_array_catn(oids, &value, 1)) return false;
    }
    return true;
}

pu_bool db_get_removable_items(pcdsrdb *base, pcdsrdb_connection *connection, const char *pattern,
                               uint32_t offset, uint32_t limit, pu_str_array *paths,
                               const pu_str_array *excluded_ids) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    pu_uint64_array excluded;
    // Initialised before the chain of tests, so the free further down is valid at whichever step
    // the chain stops.
    pu_uint64_array_init(&excluded);
    // The excluded ids are resolved to oids before the query needs them. The query takes the limit
    // before the offset, the reverse of this function's own parameters.
    pu_bool ok =
        pcdsrdb_sqlite_in_transaction(c) && paths && oids_of(c, excluded_ids, &excluded) &&
        pcdsrdb_sqlitedb_get_removable_items(c->handle, db->known[PCDSRDB_SQLITE_DEF_INFO]->id,
                                             pattern, limit, offset, &excluded, paths, &c->scratch);
    pu_array_free(&excluded);
    if (!ok) pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    return ok;
}

pu_bool db_get_original_infos(pcdsrdb *, pcdsrdb_connection *connection, pu_str_array *ids,
                              pu_uint32_array *flags) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    // The ids list is both input and output, so its entries must be turned into oids before it is
    // emptied for the results.
    pu_bool ok = pcdsrdb_sqlite_in_transaction(c) && ids && flags && oids_of(c, ids, &oids);
    if (ok) {
        // From here on the caller's ids are gone. A failed id lookup leaves the list untouched,
        // but a failed query does not bring the ids back.
        pu_str_array_truncate(ids);
        ok = pcdsrdb_sqlitedb_get_original_infos(c->handle, &oids, ids, flags, &c->scratch);
    }
    pu_array_free(&oids);
    if (!ok) pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    return ok;
}

pu_bool db_get_object_id_by_path(pcdsrdb *, pcdsrdb_connection *connection,
                                 const char *container_id, const char *path,
                                 pu_uchar_array *object_id) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) || !container_id || !path || !object_id) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    pcdsrdb_sqlitedb_object container{};
    pu_bool found = false;
    pu_bool ok = pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), container_id,
                                              &container, &found);
    // A failed lookup, an unknown id, a row of another type and a disabled container all end in
    // the same error, and a disabled container is refused whatever show_disabled says. The test is
    // made before the row is released.
    pu_bool usable = ok && container.type == 2 && !container.disabled;
    pcdsrdb_sqlitedb_object_free(&container);
    if (!usable) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_NO_SUCH_CONTAINER, __LINE__);
        return false;
    }
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    ok = pcdsrdb_sqlitedb_find_object_id_by_file(c->handle, container.oid, path, &id, &found);
    if (ok && found) {
        // The object found must itself be one this connection may see.
        pcdsrdb_sqlitedb_object object{};
        pu_bool there = false;
        ok = pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), pu_uchar_array_str(&id),
                                          &object, &there);
        // From here found no longer means that the path matched but that the match is visible to
        // this connection. A hidden object is thus reported like a missing one, while a failed
        // lookup clears ok and becomes an error.
        found = ok && pcdsrdb_sqlite_visible_to(c, &object);
        pcdsrdb_sqlitedb_object_free(&object);
    }
    // The caller's array is first touched here, so a failed lookup leaves it as it was. A path
    // without a visible object is a success with an empty id, and the caller has to test for that.
    if (ok) ok = found ? pu_uchar_array_copys0(object_id, pu_uchar_array_str(&id)) : true;
    if (ok && !found) pu_array_truncate(object_id);
    pu_array_free(&id);
    if (!ok) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
        return false;
    }
    return true;
}

// Part of the table is filled here; the write and read modules add their slots at the end, so a
// slot set in both places would keep their function.
void fill_operations(pcdsrdb_operations *ops) {
    ops->free = db_free;
    ops->start = db_start;
    ops->stop = db_stop;
    ops->set_parameter = db_set_parameter;
    ops->add_listener = pcdsrdb_sqlite_add_listener;
    ops->remove_listener = pcdsrdb_sqlite_remove_listener;
    ops->is_supported = db_is_supported;
    ops->request_reset = db_request_reset;
    ops->create_connection = pcdsrdb_sqlite_create_connection;
    ops->free_connection = pcdsrdb_sqlite_free_connection;
    ops->set_file_res_visible = db_set_file_res_visible;
    ops->begin = pcdsrdb_sqlite_begin;
    ops->begin_with_flags = pcdsrdb_sqlite_begin_with_flags;
    ops->begin_with_timeout = pcdsrdb_sqlite_begin_with_timeout;
    ops->commit = pcdsrdb_sqlite_commit;
    ops->rollback = pcdsrdb_sqlite_rollback;
    ops->get_next_number = db_get_next_number;
    ops->get_error = db_get_error;
    // A null slot, unlike get_empty_containers2, which has a function that refuses. A caller has
    // to ask db_is_supported before using it.
    ops->create_object_from_document = nullptr;
    ops->get_system_update_id = db_get_system_update_id;
    ops->check_free_space = db_check_free_space;
    ops->get_object_info = db_get_object_info;
    ops->set_object_info = db_set_object_info;
    ops->delete_object_info = db_delete_object_info;
    ops->update_localized_titles = db_update_localized_titles;
    ops->set_show_disabled = db_set_show_disabled;
    ops->interrupt = pcdsrdb_sqlite_interrupt;
    ops->get_reset_token = db_get_reset_token;
    ops->get_empty_containers = db_get_empty_containers;
    ops->get_empty_containers2 = db_get_empty_containers2;
    ops->set_connection_parameter = pcdsrdb_sqlite_set_connection_parameter;
    ops->get_removable_items = db_get_removable_items;
    ops->get_original_infos = db_get_original_infos;
    ops->get_object_id_by_path = db_get_object_id_by_path;
    pcdsrdb_sqlite_fill_write_operations(ops);
    pcdsrdb_sqlite_fill_read_operations(ops);
}

// Loads the definitions, resolves the well-known ones and registers every name with the
// DIDL-Lite name registry.
pu_bool load_definitions(pcdsrdb_sqlite *db, const char *metadata_path) {
    pu_str_array namespaces;
    pu_str_array_init(&namespaces);
    // The list by name receives the pointers of the list by id and is then sorted separately, so
    // both orders share one set of records. After a failure both may be partly filled, and
    // create() releases them.
    pu_bool ok = pcdsrdb_metadata_def_load(&namespaces, &db->definitions_by_id, metadata_path) &&
                 pu_array_cat(&db->definitions_by_name, &db->definitions_by_id) &&
                 pu_ptr_array_sort2(&db->definitions_by_name,
                                    pcdsrdb_metadata_sort_comparator_by_name, nullptr);
    if (!ok) {
        pu_log_wv(PCDSRDB_SQLITE_TAG, "cannot load the metadata definitions: %s",
                  metadata_path ? metadata_path : "(null)");
    }
    // Each loop from here on tests ok, so after a failure the remaining steps do nothing and
    // control still reaches the single release of the namespaces.
    for (uint32_t i = 0; ok && i < PCDSRDB_SQLITE_DEF_COUNT; ++i) {
        db->known[i] =
            pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, well_known_names[i]);
        if (!db->known[i]) {
            pu_log_wv(PCDSRDB_SQLITE_TAG, "metadata definition missing: %s", well_known_names[i]);
            ok = false;
        }
    }
    // The reader appends a prefix and its URI together, so 6 strings make 3 pairs, the last at
    // positions 4 and 5.
    uint32_t pairs = ok ? pu_array_count(&namespaces.list) / 2 : 0;
    for (uint32_t i = 0; ok && i < pairs; ++i) {
        ok = pav_didl_register_namespace(pu_str_array_get_pos(&namespaces, 2 * i),
                                         pu_str_array_get_pos(&namespaces, 2 * i + 1));
    }
    uint32_t count = ok ? pu_array_count(&db->definitions_by_id) : 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        auto *d =
            static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&db->definitions_by_id, i));
        // The part after '@' is an attribute name: "res@protocolInfo" registers "protocolInfo" and
        // "@id" registers "id". A name without '@', such as "dc:title", is registered whole as an
        // element.
        const char *at = std::strchr(d->name, '@');
        ok = at ? pav_didl_register_attribute_name(at + 1, d->type)
                : pav_didl_register_element_name(d->name, d->type);
    }
    pu_str_array_free(&namespaces);
    if (!ok) FAIL("load the property definitions");
    return ok;
}

// Builds in stages and remembers how far it got, so that a failure undoes just what was made. The
// lmt flag picks the strategy, and res_caching is stored for later use.
pcdsrdb *create(const char *path, const char *metadata_path, pu_bool lmt, pu_bool res_caching) {
    if (!path || !metadata_path) {
        FAIL("create the database object");
        return nullptr;
    }
    // Zeroed memory leaves the strategy and the backup path null until they are set, a state
    // db_free relies on.
    auto *db = static_cast<pcdsrdb_sqlite *>(pu_alloc_zero(sizeof(pcdsrdb_sqlite)));
    if (!db) {
        FAIL("create the database object: out of memory");
        return nullptr;
    }
    pu_array_init(&db->listeners, sizeof(pcdsrdb_sqlite_listener_entry));
    pu_ptr_array_init(&db->definitions_by_id);
    pu_ptr_array_init(&db->definitions_by_name);
    if (!pu_str_clone(path, &db->path)) {
        FAIL("create the database object: out of memory");
        // The arrays are initialised but still empty, so the record is all there is to free.
        pu_alloc_free(db);
        return nullptr;
    }
    pu_mutex *mutexes[] = {&db->read_gate, &db->write_lock, &db->counter_lock, &db->listener_lock,
                           &db->reader_lock};
    constexpr size_t mutex_count = sizeof mutexes / sizeof mutexes[0];
    // Counts the mutexes created so far. If the third one fails, the count stays at 2 and the
    // clean-up frees the second and then the first.
    size_t made = 0;
    while (made < mutex_count && pu_mutex_create(mutexes[made])) ++made;
    pu_bool ok = made == mutex_count;
    pu_bool cond = ok && pu_cond_create(&db->readers_gone);
    // Each flag includes the one before it, so this one is true only when all went well. The
    // transaction registry is set up last, which is why the failure branch has none to release.
    pu_bool registry = cond && load_definitions(db, metadata_path) &&
                       sqlite3_initialize() == SQLITE_OK &&
                       pcdsrdb_sqlite_txn_registry_init(&db->registry);
    if (!registry) {
        // db_free cannot serve here, since it would also destroy locks, a condition or a registry
        // that may never have been made.
        FAIL("create the database object");
        pcdsrdb_metadata_array_free(&db->definitions_by_id);
        pu_array_free(&db->definitions_by_name);
        if (cond) pu_cond_free(&db->readers_gone);
        while (made > 0) pu_mutex_free(mutexes[--made]);
        pu_alloc_free(db->path);
        pu_alloc_free(db);
        return nullptr;
    }
    db->res_caching = res_caching;
    fill_operations(&db->ops);
    // The strategy receives a database whose definitions, locks, caching flag and operations are
    // in place. Because all of these now exist, db_free can undo everything if this last step
    // fails.
    db->strategy =
        lmt ? pcdsrdb_sqlite_strategy_create_lmt(db) : pcdsrdb_sqlite_strategy_create_std(db);
    if (!db->strategy) {
        FAIL("create the database object");
        db_free(db);
        return nullptr;
    }
    return db;
}

}  // namespace

// Gives callers the exact text that db_set_parameter compares with, so that they need not spell it
// themselves.
const char *pcdsrdb_sqlite_parameter_name_backup_filename(void) {
    return "backup_filename";
}

// Selects the LMT strategy with resource caching on. The result is not started yet and is released
// through its free operation.
pcdsrdb *pcdsrdb_sqlite_create_lmt(const char *path, const char *metadata_path) {
    return create(path, metadata_path, true, true);
}

// Differs from the LMT form in the strategy alone; resource caching is on here too.
pcdsrdb *pcdsrdb_sqlite_create_std(const char *path, const char *metadata_path) {
    return create(path, metadata_path, false, true);
}

// Uses the same strategy as pcdsrdb_sqlite_create_lmt and differs only in the res_caching flag.
pcdsrdb *pcdsrdb_sqlite_create_lmt_without_res_cache(const char *path, const char *metadata_path) {
    return create(path, metadata_path, true, false);
}
