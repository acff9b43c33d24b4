// The transcoding cache: files that are expensive to make (scaled pictures, thumbnails, cover
// art) kept once per source. A cache key (normally the source path, maybe with a qualifier)
// maps through a key/value store to an entry name (a fresh UUID text); the entry is a folder
// in a two-level hashed tree under the cache folder, and each variant is a file in it named
// by its suffix. New files are made in the temporary folder and moved in by renaming, so the
// two folders must lie on one file system.
//
// Decisions a reader would not guess:
// - The key record is written before the file is moved, so a key may name an entry whose
//   variant is missing: a lookup is then false and a later store fills it.
// - Removal by prefix takes whole path components: the prefix "/a/b" removes "/a/b" and the
//   keys below "/a/b/", never "/a/bc".
// - Every operation holds the cacher's lock for its whole run, the rename and the folder
//   removal included, since transporters, the thumbnailer and the server core share it.
#pragma once

#include "cdsrdb/kv/prdb.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

typedef struct pmsd_cacher {
    prdb *db;         // key -> entry name; belongs to the creator
    char *cache_dir;  // ends with "/", or NULL
    char *temp_dir;   // ends with "/", or NULL
    pu_mutex lock;
} pmsd_cacher;

pu_bool pmsd_cacher_init(pmsd_cacher *cacher);
void pmsd_cacher_free(pmsd_cacher *cacher);
void pmsd_cacher_set_db(pmsd_cacher *cacher, prdb *db);
prdb *pmsd_cacher_get_db(pmsd_cacher *cacher);
// A copy with "/" appended when missing; false for an empty path (which clears the cache
// folder).
pu_bool pmsd_cacher_set_temp_dir(pmsd_cacher *cacher, const char *path);
pu_bool pmsd_cacher_set_cache_dir(pmsd_cacher *cacher, const char *path);
// Once the folders are set: a missing cache folder becomes ".cache/"; the folders are made
// when missing and the temporary folder is emptied of the regular files an earlier run left.
pu_bool pmsd_cacher_prepare(pmsd_cacher *cacher);
// A new temporary file path (the temporary folder and a UUID text) into out, NUL-ended.
pu_bool pmsd_cacher_get_temp_file_path(pmsd_cacher *cacher, pu_uchar_array *out);
// True with the variant's path in out when the key has an entry and the variant is a regular
// file. Never writes the store.
pu_bool pmsd_cacher_lookup(pmsd_cacher *cacher, const char *key, const char *suffix,
                           pu_uchar_array *out);
// Moves source_file in as the key's variant (replacing an older one); its path in out.
pu_bool pmsd_cacher_store(pmsd_cacher *cacher, const char *key, const char *suffix,
                          const char *source_file, pu_uchar_array *out);
pu_bool pmsd_cacher_remove(pmsd_cacher *cacher, const char *key);
pu_bool pmsd_cacher_remove_by_prefix(pmsd_cacher *cacher, const char *prefix);

// The entry folder path of a key and entry name, without making anything: the cache folder,
// h1 mod 100, "/", h2 mod 100, "/", the entry name, "/".
pu_bool pmsd_cacher_make_entry_dir_path(const char *cache_dir, const char *key, const char *entry,
                                        pu_uchar_array *out);
