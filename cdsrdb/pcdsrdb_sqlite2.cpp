// The current content database back end as a whole: creation and freeing of its database
// object with the operations table, and the operations that guard the database file at
// start-up (verification, restore from the backup template, version, reset token), the reset
// request, the backup path and the free-space check.
//
// Design decisions a reader would not guess:
// - Start-up (verification, salvage or restore, version, reset token) and the free-space check
//   are the ones both back ends share (cdsrdb/pcdsrdb_sqlite_start.h), with this back end's
//   version text and salvage fix-up; then a stored file gains the class column and the indexes
//   that this program's queries need.
// - The SQLite library is initialised at creation but never shut down here: other databases
//   of the process (key/value stores, schedules) use it too and may outlive this object.
// - Operations whose statements come with the object, browse and search layers fail cleanly
//   (error code 1) until those layers fill their slots.
#include <limits.h>

#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "cdsrdb/pcdsrdb_sqlite_start.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_time.h"

namespace {

// Run on a salvaged file: the sequences move past every object that survived, so that new
// objects never get the number of a salvaged one, and the salvaged objects' own closure rows
// and child counts are left as they were read.
constexpr char salvage_fixup[] =
    "UPDATE oid_sequence SET value = max(value, (SELECT coalesce(max(oid), 1) FROM object));";

#define FAIL(what) PCDSRDB_SQLITE2_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE2_FAIL_DB(handle, what)

// path followed by suffix, from pu_alloc; NULL when memory runs out.
char *path_with_suffix(const char *path, const char *suffix) {
    size_t n = pu_str_len(path);
    size_t m = pu_str_len(suffix);
    char *out = static_cast<char *>(pu_alloc(n + m + 1));
    if (!out) return nullptr;
    pu_str_copy(out, path);
    pu_str_copy(out + n, suffix);
    return out;
}

pu_bool create_companion(const char *path, const char *suffix) {
    char *name = path_with_suffix(path, suffix);
    int fd = -1;
    pu_bool ok = name && pu_file_open_truncate_private(&fd, name);
    pu_file_close(fd);
    pu_alloc_free(name);
    if (!ok) FAIL("create the companion file of the database");
    return ok;
}

// The backup template's path, from pu_alloc; NULL when memory runs out.
char *template_path(pcdsrdb_sqlite2 *db) {
    if (db->backup_path) {
        char *copy = nullptr;
        return pu_str_clone(db->backup_path, &copy) ? copy : nullptr;
    }
    return path_with_suffix(db->path, PCDSRDB_SQLITE2_BACKUP_SUFFIX);
}

sqlite3 *handle_of(pcdsrdb_connection *c) {
    return pcdsrdb_sqlite2_connection_of(c)->handle;
}

// Adds what a stored file made by an earlier program lacks (see pcdsrdb_sqlite2_db.h), in a
// write transaction of the object's own.
pu_bool upgrade_schema(pcdsrdb_sqlite2 *db) {
    pcdsrdb_connection *c = pcdsrdb_sqlite2_create_connection(db);
    if (!c || !pcdsrdb_sqlite2_begin(db, c)) {
        FAIL("begin the schema upgrade");
        if (c) pcdsrdb_sqlite2_free_connection(db, c);
        return false;
    }
    pu_bool ok = pcdsrdb_sqlite2db_upgrade_schema(handle_of(c));
    if (ok)
        ok = pcdsrdb_sqlite2_commit(db, c);
    else
        pcdsrdb_sqlite2_rollback(db, c);
    pcdsrdb_sqlite2_free_connection(db, c);
    if (!ok) FAIL("upgrade the schema of the database");
    return ok;
}

// Closes the handles that freed connections left; under counter_lock.
void close_idle_handles(pcdsrdb_sqlite2 *db) {
    while (db->idle_handle_count > 0) {
        pcdsrdb_sqlite2_idle_handle &idle = db->idle_handles[--db->idle_handle_count];
        pcdsrdb_sqlite2db_close(idle.handle);
        idle = pcdsrdb_sqlite2_idle_handle{};
    }
}

void db_free(pcdsrdb *base) {
    if (!base) return;
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    close_idle_handles(db);
    pu_array_free(&db->pending_container_updates);
    pcdsrdb_sqlite2_txn_registry_free(&db->registry);
    pu_array_free(&db->listeners);
    pu_cond_free(&db->readers_gone);
    pu_mutex_free(&db->reader_lock);
    pu_mutex_free(&db->listener_lock);
    pu_mutex_free(&db->counter_lock);
    pu_mutex_free(&db->write_lock);
    pu_mutex_free(&db->begin_lock);
    pu_alloc_free(db->backup_path);
    pu_alloc_free(db->path);
    pu_alloc_free(db);
}

// Handles that connections keep between transactions are opened again after a start, which
// may put another file in the database's place. While it runs, freed connections keep no
// handle: one left open would hold the file that the start sets aside or removes, and the
// start leaves the file without its journals.
void next_file_generation(pcdsrdb_sqlite2 *db, pu_bool starting) {
    pu_mutex_lock(&db->counter_lock);
    ++db->file_generation;
    db->starting = starting;
    close_idle_handles(db);
    pu_mutex_unlock(&db->counter_lock);
}

pu_bool db_start(pcdsrdb *base) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    next_file_generation(db, true);
    char *source = template_path(db);
    if (!source) {
        FAIL("name the template database");
        return false;
    }
    pcdsrdb_sqlite_start_params params{db,
                                       db->path,
                                       source,
                                       PCDSRDB_SQLITE2_DB_VERSION,
                                       PCDSRDB_SQLITE2_ASIDE_SUFFIX,
                                       salvage_fixup,
                                       PCDSRDB_SQLITE2_TAG,
                                       handle_of};
    pu_bool ok = pcdsrdb_sqlite_start_database(&params);
    next_file_generation(db, true);
    ok = ok && upgrade_schema(db);
    pu_mutex_lock(&db->counter_lock);
    db->starting = false;
    pu_mutex_unlock(&db->counter_lock);
    pu_alloc_free(source);
    if (!ok) FAIL("start the database");
    return ok;
}

// A stopped database keeps no file open for connections to come (the disk may be unmounted).
pu_bool db_stop(pcdsrdb *base) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pu_mutex_lock(&db->counter_lock);
    close_idle_handles(db);
    pu_mutex_unlock(&db->counter_lock);
    return true;
}

pu_bool db_set_parameter(pcdsrdb *base, const char *name, const char *value) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    if (!name || pu_str_diff(name, pcdsrdb_sqlite2_parameter_name_backup_filename()) != 0) {
        pu_log_wv(PCDSRDB_SQLITE2_TAG, "sqlite_set_parameter: Unsupported parameter: %s",
                  name ? name : "(null)");
        return false;
    }
    char *copy = nullptr;
    if (!pu_str_clone(value, &copy)) {
        FAIL("store a database parameter");
        return false;
    }
    pu_alloc_free(db->backup_path);
    db->backup_path = copy;
    return true;
}

pu_bool db_is_supported(pcdsrdb *, uint32_t feature, pu_bool *supported) {
    *supported = false;
    switch (feature) {
        case PCDSRDB_FEATURE_CHANGE_EVENTS:
        case PCDSRDB_FEATURE_LOCALIZED_TITLES:
            return true;
        case PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS:
        case PCDSRDB_FEATURE_EMPTY_CONTAINERS2:
        case PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT:
            *supported = true;
            return true;
        default:
            return false;
    }
}

pu_bool db_request_reset(pcdsrdb *base) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    if (!create_companion(db->path, PCDSRDB_SQLITE2_RESET_SUFFIX)) {
        FAIL("request a reset of the database");
        return false;
    }
    return true;
}

pu_bool db_check_free_space(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool skip) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!pcdsrdb_sqlite2_in_transaction(c)) {
        FAIL("check the free space outside a transaction");
        return false;
    }
    if (!pcdsrdb_sqlite_free_space_ok(db->path, PCDSRDB_SQLITE2_TAG)) return false;
    if (skip) return true;
    if (!pcdsrdb_sqlite2db_integrity_check(c->handle)) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "check the integrity of the database");
        return false;
    }
    return true;
}

pu_bool copy_capabilities(pu_uchar_array *out, const char *text, const char *failure) {
    if (!out || !pu_uchar_array_copys0(out, text)) {
        pu_log_e(PCDSRDB_SQLITE2_TAG, failure);
        return false;
    }
    return true;
}

pu_bool db_get_sort_capabilities(pcdsrdb *, pcdsrdb_connection *, const char *,
                                 pu_uchar_array *out) {
    return copy_capabilities(out, pcdsrdb_sqlite2_sort_capabilities(),
                             "Cannot get sort capabilities");
}

pu_bool db_get_search_capabilities(pcdsrdb *, pcdsrdb_connection *, const char *,
                                   pu_uchar_array *out) {
    return copy_capabilities(out, pcdsrdb_sqlite2_search_capabilities(),
                             "Cannot get search capabilities");
}

// Operations of the older back end that this one does not have: false, error code unchanged.
pu_bool db_search_among_objects(pcdsrdb *, pcdsrdb_connection *, const pu_ip *, const pu_ip_array *,
                                const pu_str_array *, const char *, const char *, const char *,
                                uint32_t, uint32_t, const char *, uint32_t *, uint32_t *,
                                uint32_t *) {
    FAIL("search among objects: this database does not offer it");
    return false;
}

pu_bool db_browse_distinct_values(pcdsrdb *, pcdsrdb_connection *, const pu_ip *,
                                  const pu_ip_array *, const char *, const char *, const char *,
                                  pu_str_array *, uint32_t *) {
    FAIL("browse distinct values: this database does not offer it");
    return false;
}

pu_bool db_update_localized_titles(pcdsrdb *, pcdsrdb_connection *, const pu_param *) {
    FAIL("update localized titles: this database does not offer it");
    return false;
}

// Operations whose layers are not in place yet: error code 1 and false.
pu_bool not_available(pcdsrdb_connection *connection, const char *operation) {
    pu_log_wv(PCDSRDB_SQLITE2_TAG, "operation %s is not available in this database", operation);
    if (connection) pcdsrdb_sqlite2_connection_of(connection)->error = PCDSRDB_ERROR_FAILED;
    return false;
}
#define NOT_AVAILABLE(c) not_available(c, __func__ + 3)  // without the "na_" prefix

pu_bool na_reset(pcdsrdb *, pcdsrdb_connection *c) {
    return NOT_AVAILABLE(c);
}
pu_bool na_create_object(pcdsrdb *, pcdsrdb_connection *c, const char *, size_t) {
    return NOT_AVAILABLE(c);
}
pu_bool na_create_object_from_document(pcdsrdb *, pcdsrdb_connection *c, struct _xmlDoc *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_update_object2(pcdsrdb *, pcdsrdb_connection *c, const char *, size_t, pu_bool) {
    return NOT_AVAILABLE(c);
}
pu_bool na_object_id(pcdsrdb *, pcdsrdb_connection *c, const char *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_create_reference(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                            const char *, pu_bool) {
    return NOT_AVAILABLE(c);
}
pu_bool na_create_reference_with_attributes(pcdsrdb *, pcdsrdb_connection *c, const char *,
                                            const char *, const char *, pu_bool, const pu_param *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_create_reference2(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                             const char *, pu_bool, const pu_param *, pu_bool) {
    return NOT_AVAILABLE(c);
}
pu_bool na_search(pcdsrdb *, pcdsrdb_connection *c, const pu_ip *, const pu_ip_array *,
                  const char *, const char *, const char *, const char *, uint32_t, uint32_t,
                  const char *, uint32_t *, uint32_t *, uint32_t *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_browse_direct_children(pcdsrdb *, pcdsrdb_connection *c, const pu_ip *,
                                  const pu_ip_array *, const char *, const char *, const char *,
                                  uint32_t, uint32_t, const char *, uint32_t *, uint32_t *,
                                  uint32_t *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_browse_metadata(pcdsrdb *, pcdsrdb_connection *c, const pu_ip *, const pu_ip_array *,
                           const char *, const char *, const char *, pu_uchar_array *, uint32_t *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_make_result(pcdsrdb *, pcdsrdb_connection *c, pu_bool, uint32_t, uint32_t, uint32_t *,
                       pu_uchar_array *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_exists(pcdsrdb *, pcdsrdb_connection *c, const char *, pu_bool *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_disabled_roots(pcdsrdb *, pcdsrdb_connection *c, const pu_ip *, const pu_ip_array *,
                              const char *, const char *, uint32_t, uint32_t, const char *,
                              uint32_t *, uint32_t *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_object_info(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *, char **) {
    return NOT_AVAILABLE(c);
}
pu_bool na_set_object_info(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                           const char *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_delete_object_info(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_empty_containers(pcdsrdb *, pcdsrdb_connection *c, const char *, pu_str_array *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_empty_containers2(pcdsrdb *, pcdsrdb_connection *c, const char *, uint8_t,
                                 pu_str_array *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_set_property_number(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                               uint32_t) {
    return NOT_AVAILABLE(c);
}
pu_bool na_add_to_property_number(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                                  uint64_t) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_removable_items(pcdsrdb *, pcdsrdb_connection *c, const char *, uint32_t, uint32_t,
                               pu_str_array *, const pu_str_array *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_set_info_flags(pcdsrdb *, pcdsrdb_connection *c, const pu_str_array *, uint32_t,
                          pu_bool) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_original_infos(pcdsrdb *, pcdsrdb_connection *c, pu_str_array *, pu_uint32_array *) {
    return NOT_AVAILABLE(c);
}
pu_bool na_get_object_id_by_path(pcdsrdb *, pcdsrdb_connection *c, const char *, const char *,
                                 pu_uchar_array *) {
    return NOT_AVAILABLE(c);
}

void fill_operations(pcdsrdb_operations *ops) {
    ops->free = db_free;
    ops->start = db_start;
    ops->stop = db_stop;
    ops->set_parameter = db_set_parameter;
    ops->add_listener = pcdsrdb_sqlite2_add_listener;
    ops->remove_listener = pcdsrdb_sqlite2_remove_listener;
    ops->is_supported = db_is_supported;
    ops->request_reset = db_request_reset;
    ops->create_connection = pcdsrdb_sqlite2_create_connection;
    ops->free_connection = pcdsrdb_sqlite2_free_connection;
    ops->set_file_res_visible = pcdsrdb_sqlite2_set_file_res_visible;
    ops->reset = na_reset;
    ops->begin = pcdsrdb_sqlite2_begin;
    ops->begin_with_flags = pcdsrdb_sqlite2_begin_with_flags;
    ops->begin_with_timeout = pcdsrdb_sqlite2_begin_with_timeout;
    ops->commit = pcdsrdb_sqlite2_commit;
    ops->rollback = pcdsrdb_sqlite2_rollback;
    ops->get_next_number = pcdsrdb_sqlite2_get_next_number;
    ops->get_error = pcdsrdb_sqlite2_get_error;
    ops->create_object = na_create_object;
    ops->create_object_from_document = na_create_object_from_document;
    ops->update_object = na_create_object;
    ops->update_object2 = na_update_object2;
    ops->destroy_object = na_object_id;
    ops->create_reference = na_create_reference;
    ops->create_reference_with_attributes = na_create_reference_with_attributes;
    ops->create_reference2 = na_create_reference2;
    ops->search = na_search;
    ops->search_among_objects = db_search_among_objects;
    ops->browse_direct_children = na_browse_direct_children;
    ops->browse_metadata = na_browse_metadata;
    ops->make_result = na_make_result;
    ops->exists = na_exists;
    ops->get_system_update_id = pcdsrdb_sqlite2_get_system_update_id;
    ops->get_sort_capabilities = db_get_sort_capabilities;
    ops->get_search_capabilities = db_get_search_capabilities;
    ops->check_free_space = db_check_free_space;
    ops->browse_distinct_values = db_browse_distinct_values;
    ops->disable_object = na_object_id;
    ops->enable_object = na_object_id;
    ops->get_disabled_roots = na_get_disabled_roots;
    ops->get_object_info = na_get_object_info;
    ops->set_object_info = na_set_object_info;
    ops->delete_object_info = na_delete_object_info;
    ops->update_localized_titles = db_update_localized_titles;
    ops->set_show_disabled = pcdsrdb_sqlite2_set_show_disabled;
    ops->interrupt = pcdsrdb_sqlite2_interrupt;
    ops->get_reset_token = pcdsrdb_sqlite2_get_reset_token;
    ops->get_empty_containers = na_get_empty_containers;
    ops->get_empty_containers2 = na_get_empty_containers2;
    ops->set_property_number = na_set_property_number;
    ops->add_to_property_number = na_add_to_property_number;
    ops->set_connection_parameter = pcdsrdb_sqlite2_set_connection_parameter;
    ops->get_removable_items = na_get_removable_items;
    ops->set_info_flags = na_set_info_flags;
    ops->get_original_infos = na_get_original_infos;
    ops->get_object_id_by_path = na_get_object_id_by_path;
    pcdsrdb_sqlite2_fill_object_write_operations(ops);
    pcdsrdb_sqlite2_fill_query_operations(ops);
}

}  // namespace

const char *pcdsrdb_sqlite2_parameter_name_backup_filename(void) {
    return "backup_filename";
}

pcdsrdb *pcdsrdb_sqlite2_create(const char *path) {
    if (!path) {
        FAIL("create a database without a path");
        return nullptr;
    }
    auto *db = static_cast<pcdsrdb_sqlite2 *>(pu_alloc_zero(sizeof(pcdsrdb_sqlite2)));
    if (!db) {
        FAIL("allocate the database object");
        return nullptr;
    }
    pu_array_init(&db->listeners, sizeof(pcdsrdb_sqlite2_listener_entry));
    if (!pu_str_clone(path, &db->path)) {
        FAIL("store the path of the database");
        pu_alloc_free(db);
        return nullptr;
    }
    // Made in this order and undone in reverse when a step fails.
    pu_mutex *mutexes[] = {&db->begin_lock, &db->write_lock, &db->counter_lock, &db->listener_lock,
                           &db->reader_lock};
    constexpr size_t mutex_count = sizeof mutexes / sizeof mutexes[0];
    size_t made = 0;
    while (made < mutex_count && pu_mutex_create(mutexes[made])) ++made;
    pu_bool ok = made == mutex_count;
    pu_bool cond = ok && pu_cond_create(&db->readers_gone);
    ok = cond && sqlite3_initialize() == SQLITE_OK;
    pu_bool registry = ok && pcdsrdb_sqlite2_txn_registry_init(&db->registry);
    if (!registry) {
        FAIL("create the locks of the database");
        if (cond) pu_cond_free(&db->readers_gone);
        while (made > 0) pu_mutex_free(mutexes[--made]);
        pu_alloc_free(db->path);
        pu_alloc_free(db);
        return nullptr;
    }
    pu_uint64_array_init(&db->pending_container_updates);
    // Room for 256 pairs up front; growing later works as well.
    pu_array_allocate(&db->pending_container_updates, 512);
    fill_operations(&db->ops);
    return db;
}
