// The media server's transcoding cache: the cacher the transporters and the thumbnailer share,
// on the key/value store of the cache database, and the listener that drops the cache entries
// of destroyed objects.
//
// Without a cache folder in the configuration the store still opens (the cacher then has its
// key/value store but no folders) and stays disabled, so a box with caching turned off starts.
#pragma once

#include "cdsrdb/kv/prdb.h"
#include "crawler/pcrawler_fs.h"
#include "transport/pmsd_cacher.h"
#include "util/pu_types.h"

typedef struct dms_cache_store {
    pmsd_cacher cacher;
    pu_bool enabled;
    prdb *db;  // owned
} dms_cache_store;

// Opens the cache database at db_path; with a non-empty cache folder also sets the folders and
// prepares them, which enables the store. On failure nothing stays open.
pu_bool dms_cache_store_init(dms_cache_store *store, const char *db_path, const char *cache_dir,
                             const char *temp_dir);
// Frees the cacher, then the key/value store.
void dms_cache_store_free(dms_cache_store *store);

// A listener of the file-system content component's events, with the cacher as user: an item
// destroyed loses its cache entry, a container every entry below its path. Always true.
pu_bool dms_cache_store_destroy_listener(pcrawler_fs_cds_context *context, pav_didl_object *parent,
                                         void *user);
pcrawler_fs_event_listener dms_cache_store_get_destroy_listener(void);
