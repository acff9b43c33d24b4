// The access-control table of client devices: an SQLite file supplied ready-made with its
// backup (tables "entry" and "props"). The file is verified at open and replaced by the backup
// when it is missing, empty or damaged. Every operation is one transaction under the object's
// recursive lock, and a change of a device entry raises the update counter (published as
// PermissionsUpdateID), which wraps from 4294967295 to 1.
#pragma once

#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

struct sqlite3;
struct pacs_db_sqlite;

// Permissions stored per device; 0 is "no entry".
enum { PACS_PERMISSION_ALLOW = 1, PACS_PERMISSION_DENY = 2 };

// The operations, called through the object's table with the object as first argument. Each
// returns true on success; "changed" is set to 1 when a device entry was inserted, updated or
// deleted, else 0.
typedef struct pacs_db_sqlite_ops {
    void (*free)(pacs_db_sqlite *db);
    pu_bool (*get_update_id)(pacs_db_sqlite *db, uint32_t *id);
    pu_bool (*get_default_permission)(pacs_db_sqlite *db, int *permission);
    pu_bool (*set_default_permission)(pacs_db_sqlite *db, int permission);
    pu_bool (*clear)(pacs_db_sqlite *db);
    // 0 when the MAC has no entry.
    pu_bool (*get_permission)(pacs_db_sqlite *db, const char *mac, int *permission);
    pu_bool (*set_permission)(pacs_db_sqlite *db, const char *mac, int permission,
                              uint8_t *changed);
    // A new device is stored with its name and URL (NULL for none); a known one is rewritten
    // only when its permission differs, so its name and URL otherwise stay as they were.
    pu_bool (*set_device)(pacs_db_sqlite *db, const char *mac, const char *friendly_name,
                          const char *dvcdsc_url, int permission, uint8_t *changed);
    // All or nothing: the first failure rolls the whole list back.
    pu_bool (*set_permissions)(pacs_db_sqlite *db, const pu_str_array *macs, int permission,
                               uint8_t *changed);
    pu_bool (*remove)(pacs_db_sqlite *db, const char *mac, uint8_t *changed);
    // MACs without an entry are passed over.
    pu_bool (*remove_entries)(pacs_db_sqlite *db, const pu_str_array *macs, uint8_t *changed);
    pu_bool (*get_list)(pacs_db_sqlite *db, int permission, pu_str_array *macs);
    // Empties the lists given (NULL: not wanted) and fills them in ascending order of MAC; a
    // NULL name or URL is an empty string.
    pu_bool (*sqlite_get_device_list)(pacs_db_sqlite *db, int permission, pu_str_array *macs,
                                      pu_str_array *names, pu_str_array *urls);
} pacs_db_sqlite_ops;

typedef struct pacs_db_sqlite {
    pacs_db_sqlite_ops ops;
    char *path;
    sqlite3 *handle;
    pu_mutex lock;
    // Busy retries: a pause of retry_sleep_msec between tries, at most retry_tries tries.
    uint32_t retry_sleep_msec;
    uint32_t retry_tries;
} pacs_db_sqlite;

// The object or NULL; a NULL backup path means the db path + ".bak". Fails when neither a
// usable database nor a backup to restore it from exists.
pacs_db_sqlite *pacs_db_sqlite_open(const char *db_path, const char *backup_path);

// Bounds the busy retries (default 300 ms, 100 tries). A caller that must not wait long, such
// as the task thread's admission check, uses its own object with a bound of a few milliseconds.
void pacs_db_sqlite_set_retry(pacs_db_sqlite *db, uint32_t sleep_msec, uint32_t tries);
