// The file-system synchroniser as its users see it: an object whose head is a table of 27
// operations, reached only through that table (the automatic synchroniser copies and
// overrides it). The slot order is part of the contract.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct fs_sync fs_sync;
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
