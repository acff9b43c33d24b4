// The server's default upload directory: where uploaded files go when a client creates an
// object without a more specific destination. It is kept as the first line of a small file
// (without a line end) and, while set, shared by force for all media types through the
// file-system synchroniser so that uploads appear in the content directory.
//
// A directory given to set must be an existing directory named by an absolute path that is
// not "/" and has no "." or ".." component; it is stored with a trailing separator.
// Every operation but init and free holds the manager's (recursive) lock.
#pragma once

#include "server/sync/fs_sync.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

// The stored directory with its separator and NUL, and a path given to set, at most.
enum { UPLOAD_DIR_MANAGER_PATH_MAX = 4055 };

typedef struct upload_dir_manager {
    char *path;  // the upload directory file; NULL when it did not exist at init
    fs_sync *synchronizer;
    // Serialises the changes, which call the synchroniser while they hold it.
    pu_mutex lock;
    // Guards dir for its readers, which may hold a database transaction: a change takes it
    // (besides lock) only to write dir, and calls nothing while it holds it.
    pu_mutex dir_lock;
    pu_uchar_array dir;  // the directory with a trailing separator and a NUL; empty: none
} upload_dir_manager;

pu_bool upload_dir_manager_init(upload_dir_manager *manager, const char *path);
void upload_dir_manager_free(upload_dir_manager *manager);
// Set once; with a current directory it is shared by force first (its failure fails the call).
pu_bool upload_dir_manager_set_synchronizer(upload_dir_manager *manager, fs_sync *synchronizer);
// out = the directory with its NUL; false without the file or a directory.
pu_bool upload_dir_manager_get_upload_dir(upload_dir_manager *manager, pu_uchar_array *out);
// NULL or "" clears the directory.
pu_bool upload_dir_manager_set_upload_dir(upload_dir_manager *manager, const char *path);
// The handler given to the file-system content component.
pu_bool upload_dir_manager_component_fs_get_upload_dir_handler(void *component, void *ignored,
                                                               pu_uchar_array *out, void *manager);
