// The media server's transcoding cache store (see the header).
#include "server/app/dms_cache_store.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "util/pu_log.h"

namespace {

// Ties a cacher to its key/value database and drops cache entries when objects are destroyed.
// Initialisation goes in stages, first the cacher, then the database, then the folders, and a
// failing stage releases what the earlier ones opened. The enabled flag turns true only after the
// last stage; the populator setup reads it to decide whether to hand the cacher on. The listener
// takes the cacher itself as its user pointer, not the store.
const char *const k_tag = "dms_cache_store";

}  // namespace

pu_bool dms_cache_store_init(dms_cache_store *store, const char *db_path, const char *cache_dir,
                             const char *temp_dir) {
    if (store == nullptr || db_path == nullptr) return false;
    // Set before the first step that can fail, so that an early return leaves a disabled store
    // without a database pointer.
    store->enabled = false;
    store->db = nullptr;
    if (!pmsd_cacher_init(&store->cacher)) return false;
    store->db = prdb_sqlite_create(db_path);
    if (store->db == nullptr) {
        pu_log_wv(k_tag, "cache database %s cannot be opened", db_path);
        pmsd_cacher_free(&store->cacher);
        return false;
    }
    pmsd_cacher_set_db(&store->cacher, store->db);
    // The database stays open on this path, so dms_cache_store_free is still due although the
    // store is disabled.
    if (cache_dir == nullptr || *cache_dir == '\0') {
        pu_log_iv(k_tag, "no cache folder: the cache is off");
        return true;
    }
    if (temp_dir == nullptr || !pmsd_cacher_set_cache_dir(&store->cacher, cache_dir) ||
        !pmsd_cacher_set_temp_dir(&store->cacher, temp_dir) ||
        !pmsd_cacher_prepare(&store->cacher)) {
        pu_log_wv(k_tag, "cache folders %s and %s cannot be prepared", cache_dir,
                  temp_dir != nullptr ? temp_dir : "(none)");
        dms_cache_store_free(store);
        return false;
    }
    store->enabled = true;
    return true;
}

void dms_cache_store_free(dms_cache_store *store) {
    if (store == nullptr) return;
    pmsd_cacher_free(&store->cacher);
    // The cacher was given this database by pmsd_cacher_set_db, so the database must outlive it
    // and is freed second.
    prdb_free(store->db);
    store->db = nullptr;
    store->enabled = false;
}

pu_bool dms_cache_store_destroy_listener(pcrawler_fs_cds_context *context, pav_didl_object *,
                                         void *user) {
    auto *cacher = static_cast<pmsd_cacher *>(user);
    if (context == nullptr || cacher == nullptr || context->type != PCRAWLER_FS_EVENT_DESTROYED ||
        context->object == nullptr) {
        return true;
    }
    const pav_didl_object *object = context->object;
    const char *path = pav_didl_object_attribute_array_get_value(
        object->attributes, pav_didl_attribute_name_pemra_file());
    // An empty path has to stop here: used as a prefix for a container, it would fit every path.
    if (path == nullptr || *path == '\0') return true;
    if (object->name == pav_didl_element_name_container()) {
        pmsd_cacher_remove_by_prefix(cacher, path);
    } else {
        pmsd_cacher_remove(cacher, path);
    }
    return true;
}

pcrawler_fs_event_listener dms_cache_store_get_destroy_listener(void) {
    return dms_cache_store_destroy_listener;
}
