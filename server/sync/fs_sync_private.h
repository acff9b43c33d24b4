// The plain file-system synchroniser's record, shared by its modules (requests, schedule and
// listeners in fs_sync.cpp; shared folders and file types in fs_sync_shares.cpp) and by
// synchronisers derived from it, whose head is a complete copy of this record.
#pragma once

#include <string>

#include "server/sync/fs_sync.h"
#include "crawler/pcrawler_fs.h"
#include "server/base/dms_rdb.h"
#include "server/base/dms_regex_list.h"
#include "server/base/dms_resource_strings.h"
#include "transport/pmsd_cacher.h"
#include "transport/pmsd_cds_thumbnailer.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_scheduler.h"
#include "util/pu_str_array.h"

#define FS_SYNC_TAG "fs_sync"

typedef struct fs_sync_impl {
    fs_sync head;  // the operations table
    pcrawler_fs crawler;
    pmsd_cds_thumbnailer thumbnailer;
    dms_rdb *rdb;                           // not owned; may be NULL
    const dms_resource_strings *resources;  // not owned; may be NULL
    pupnp_schedtaskmgr *scheduler;          // NULL: no scheduled synchronisation
    pu_scheduled_task scheduled_task;
    uint32_t scheduled_task_id;      // 0 while not registered
    int32_t first_time;              // seconds since the epoch; 0: one interval after start
    uint32_t interval;               // seconds; 0: no schedule
    pu_str_array shared_folders;     // folder paths ending in "/"
    pu_uint32_array shared_classes;  // media class of each, same order
    pu_str_array force_folders;
    pu_uint32_array force_classes;
    pu_str_array persistent_folders;
    pu_str_array pending_folders;
    pu_str_array pending_subfolders;
    pu_str_array pending_paths;
    uint8_t sync_all;
    uint8_t categorize_only;
    uint8_t started;  // read by the crawler's and thumbnailer's threads: use the accessors
    uint8_t ignore_filter_added;
    uint8_t thumbnailer_ready;
    dms_regex_list ignore_patterns;
    char *temp_dir;
    char *folder_list_path;
    char *type_list_path;
    pu_mutex lock;  // recursive; taken before the crawler's task lock
    pcrawler_fs_event_listener crawler_listener;
} fs_sync_impl;

// The started flag is written by start and stop and read by the event listeners, which run on
// the crawler's worker.
static inline bool fs_sync_is_started(const fs_sync_impl *s) {
    return __atomic_load_n(&s->started, __ATOMIC_ACQUIRE) != 0;
}
static inline void fs_sync_set_started(fs_sync_impl *s, bool started) {
    __atomic_store_n(&s->started, static_cast<uint8_t>(started ? 1 : 0), __ATOMIC_RELEASE);
}

static inline fs_sync_impl *fs_sync_impl_of(fs_sync *sync) {
    return reinterpret_cast<fs_sync_impl *>(sync);
}

// Builds the plain synchroniser in s, zeroed storage that may be the head of a derived
// record (see fs_sync_create for the arguments); on failure s holds nothing to release.
pu_bool fs_sync_init(fs_sync_impl *s, pupnp *upnp, pcdsrdb *db,
                     const pmedia_parser_factory_list *registry,
                     pmetadata_populator_manager *manager, const char *temp_dir, pmsd_cacher *cache,
                     const char *root_title, dms_rdb *rdb, const dms_resource_strings *resources);
// Stops s through its table when it runs and releases what fs_sync_init made, not s itself.
void fs_sync_deinit(fs_sync_impl *s);

// Fills the table slots of the shared-folder and file-type operations (9 to 11, 14 to 23).
void fs_sync_shares_fill_operations(fs_sync_operations *ops);

// The wall-clock due time of the next scheduled run after wall_now.
int32_t fs_sync_next_due(const fs_sync_impl *s, int32_t wall_now);

// Helpers of both modules; every one expects the lock held.
// The path with "/" appended when missing; false for an empty path.
pu_bool fs_sync_folder_path(const char *path, std::string *out);
// Index of the first entry that text begins with; the count when none.
uint32_t fs_sync_find_prefix_of(const pu_str_array *list, const char *text);
// Queues a shared folder in pending_folders unless queued already (logs it when queued).
pu_bool fs_sync_queue_folder(fs_sync_impl *s, const char *folder, pu_bool *queued);
