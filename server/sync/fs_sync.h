// The file-system synchroniser as its users see it: an object whose head is a table of 27
// operations, reached only through that table (the automatic synchroniser copies and
// overrides it). The slot order is part of the contract. The plain synchroniser owns the
// crawler, keeps the shared folders and file types with their list files, turns requests into
// crawler tasks on the crawler's idle events, and runs a scheduled synchronisation every
// interval or at a fixed time of day.
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_populator_manager.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct fs_sync fs_sync;
typedef struct pupnp pupnp;
typedef struct pcrawler_fs pcrawler_fs;
typedef struct pmsd_cacher pmsd_cacher;
typedef struct dms_rdb dms_rdb;
typedef struct dms_resource_strings dms_resource_strings;
typedef struct pmsd_cds_thumbnailer pmsd_cds_thumbnailer;
typedef pu_bool (*fs_sync_event_listener)(void *event, void *parent, void *user);

// Media class masks of shared folders: 1 image, 2 audio, 4 video.
enum { FS_SYNC_MEDIA_CLASS_ALL = 7 };

typedef struct fs_sync_operations {
    void (*free)(fs_sync *sync);                                                      // 0
    pu_bool (*start)(fs_sync *sync);                                                  // 1
    void (*stop)(fs_sync *sync);                                                      // 2
    pu_bool (*process_pending)(fs_sync *sync);                                        // 3
    pu_bool (*sync_directory)(fs_sync *sync, const char *path);                       // 4
    pu_bool (*sync_directory2)(fs_sync *sync, const char *path, pu_bool categorize);  // 5
    pu_bool (*sync_directory3)(fs_sync *sync, const char *path, pu_bool categorize,
                               const char **error);                      // 6
    pu_bool (*should_process_pending)(fs_sync *sync);                    // 7
    pu_bool (*get_shared_mime_types)(fs_sync *sync, pu_str_array *out);  // 8
    pu_bool (*get_sync_dir_list)(fs_sync *sync, pu_str_array *folders,
                                 pu_uint32_array *classes);                  // 9
    pu_bool (*load_shared_file_type_list)(fs_sync *sync, const char *path);  // 10
    pu_bool (*load_sync_dir_list)(fs_sync *sync, const char *path);          // 11
    pu_bool (*load_ignore_patterns)(fs_sync *sync, const char *path);        // 12
    pu_bool (*load_thumbnailer_command)(fs_sync *sync, const char *path);    // 13
    pu_bool (*share_folder)(fs_sync *sync, const char *path, pu_bool persistent,
                            uint32_t media_class, const char **error);                     // 14
    pu_bool (*share_folder_force)(fs_sync *sync, const char *path, uint32_t media_class);  // 15
    pu_bool (*set_share_force)(fs_sync *sync, const char *path, pu_bool enable);           // 16
    pu_bool (*unshare_folder)(fs_sync *sync, const char *path, pu_bool erase_force,
                              const char **error);  // 17
    pu_bool (*set_shared_folder)(fs_sync *sync, const char *path, uint32_t media_class,
                                 const char **error);  // 18
    pu_bool (*set_shared_file_type_list)(fs_sync *sync, const char *extensions,
                                         const char *mime_types, pu_bool *changed);  // 19
    pu_bool (*remove_shared_file_type_list)(fs_sync *sync, const char *extensions,
                                            pu_bool *changed);  // 20
    pu_bool (*remove_shared_file_type_list2)(fs_sync *sync, const char *extensions,
                                             const char *mime_types, pu_bool *changed);  // 21
    pu_bool (*get_shared_file_type_list)(fs_sync *sync, pu_uchar_array *extensions,
                                         pu_uchar_array *mime_types);         // 22
    pu_bool (*reset_shared_file_type_list)(fs_sync *sync, pu_bool *changed);  // 23
    pu_bool (*set_restricted)(fs_sync *sync, pu_bool restricted);             // 24
    fs_sync_event_listener (*get_event_listener)(fs_sync *sync);              // 25
    pu_bool (*set_root_container_title)(fs_sync *sync, const char *title);    // 26
} fs_sync_operations;

// Synchronisers derive their object from this record.
struct fs_sync {
    fs_sync_operations ops;
};

// Shares the path by force for the media classes; fails when it lies inside a folder already
// shared.
static inline pu_bool fs_sync_add_forced_folder(fs_sync *sync, const char *path,
                                                uint32_t media_class) {
    return sync->ops.share_folder_force(sync, path, media_class);
}
// flag 0 releases the forced sharing of the path, 1 enables it again.
static inline pu_bool fs_sync_set_forced_folder(fs_sync *sync, const char *path, pu_bool flag) {
    return sync->ops.set_share_force(sync, path, flag);
}

// Vendor error codes handed out through the operations' error arguments.
#define FS_SYNC_ERROR_SHARE_FORCE "801"
#define FS_SYNC_ERROR_NOT_SHARED "810"
#define FS_SYNC_ERROR_ALREADY_SHARED "811"
#define FS_SYNC_ERROR_SET_SHARE_FORCE "820"

// The plain synchroniser. upnp (or NULL: no scheduled synchronisation) gives the scheduler;
// the crawler works on db with the parser registry and populator manager and keeps its event
// queue in the cache store's key/value database; temp_dir takes the list files' rewrites;
// root_title names the root container; rdb and resources (both may be NULL) refresh the
// localised category titles. NULL when something cannot be made.
fs_sync *fs_sync_create(pupnp *upnp, pcdsrdb *db, const pmedia_parser_factory_list *registry,
                        pmetadata_populator_manager *manager, const char *temp_dir,
                        pmsd_cacher *cache, const char *root_title, dms_rdb *rdb,
                        const dms_resource_strings *resources);
// interval seconds between scheduled runs (0: none); first_time the first due time in seconds
// since the epoch, 0 for one interval after start. A first time with an interval of one day
// is a fixed time of day: every later run comes at that local time of day by the calendar.
void fs_sync_set_sync_schedule(fs_sync *sync, uint32_t interval, int32_t first_time);
// The embedded crawler.
pcrawler_fs *fs_sync_get_crawler(fs_sync *sync);
// The file-system content component's handler of the shared folders (user: the synchroniser).
pu_bool fs_sync_component_fs_get_sync_dir_list_handler(void *component, pu_str_array *out,
                                                       void *sync);
// The thumbnailer's listener (user: the synchroniser): a new thumbnail re-synchronises the
// shared folder that holds the video.
void fs_sync_thumbnailer_event_listener(pmsd_cds_thumbnailer *thumbnailer, const char *path,
                                        void *sync);
