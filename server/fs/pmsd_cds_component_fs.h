// The file-system content component: the built-in content component that owns the objects of
// the shared folders (ids with the crawler's prefix, and the pseudo container
// "DLNA.ORG_AnyContainer", which stands for the default upload folder). It is the write side
// of the shared folders: CreateObject makes a folder or an upload target, the transporters
// call its pre- and post-upload handlers around the HTTP POST that fills the target,
// DestroyObject deletes the file or the folder tree and UpdateObject edits the stored object.
//
// Decisions a reader would not guess:
// - Upload targets in progress are listed in a small file (object id line, temporary path
//   line) rewritten atomically through ".tmp.<name>"; what is listed at the first start was
//   interrupted and is removed. Each target also has a 35-second scheduled task on the UPnP
//   task thread that removes it when no POST comes.
// - File and folder names come only from the sanitised title, inside the parent's folder;
//   nothing a client sends can name a path, and an existing file or folder is never taken
//   over or overwritten (exclusive creation, renames that refuse an existing target).
// - Deleted folders are first renamed aside to ".tmp.<uuid>" beside them and then deleted;
//   what cannot be deleted at once is kept in a key/value store and retried at every start
//   and stop.
// - DestroyObject removes the file (or the folder) only after the database commit, so a
//   failed commit never loses a file; a removal that fails then fails the action.
#pragma once

#include <stdint.h>

#include "av/pav_didl_object.h"
#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/pcdsrdb.h"
#include "crawler/pcrawler_fs.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_populator_manager.h"
#include "server/cds/cds_component.h"
#include "transport/pmsd_file_transporter.h"
#include "upnp/pupnp.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pmsd_cds_component_fs pmsd_cds_component_fs;

// The pseudo container id of the default upload folder.
#define PMSD_CDS_COMPONENT_FS_ANY_CONTAINER "DLNA.ORG_AnyContainer"
// Seconds an upload target waits for its POST.
#define PMSD_CDS_COMPONENT_FS_UPLOAD_TIMEOUT_SEC 35
// Upload targets waiting for their POST, from one client and in all; CreateObject of an item
// beyond either is refused for want of room (HTTP 503), so that no client can fill the shares
// with empty temporary files and timers. Creations running at once may pass a bound by the
// number of the stub's write threads.
#define PMSD_CDS_COMPONENT_FS_MAX_PENDING_UPLOADS_PER_PEER 16u
#define PMSD_CDS_COMPONENT_FS_MAX_PENDING_UPLOADS 64u

// Yields the absolute paths of the shared folders.
typedef pu_bool (*pmsd_cds_component_fs_sync_dir_list_handler)(void *component, pu_str_array *out,
                                                               void *user);
// Yields the default upload directory; objects is the request's parsed pu_array or NULL.
typedef pu_bool (*pmsd_cds_component_fs_upload_dir_handler)(void *component, void *objects,
                                                            pu_uchar_array *out, void *user);

// Deferred removal of deleted folders.
typedef struct pmsd_cds_component_fs_rmdir_mgr {
    pu_mutex lock;         // guards the list and the store
    pu_str_array pending;  // moved-aside folders still to delete
    prdb *store;           // one key per pending path (value true); NULL until opened
} pmsd_cds_component_fs_rmdir_mgr;

// One listener of the crawler's events as relayed by the component.
typedef struct pmsd_cds_component_fs_listener {
    pcrawler_fs_event_listener function;
    void *user;
} pmsd_cds_component_fs_listener;

struct pmsd_cds_component_fs {
    pcdsrdb *database;
    pupnp *device;  // its scheduled-task manager runs the upload timers
    pcrawler_fs *crawler;
    pmetadata_populator_manager *populator_manager;
    const pmedia_parser_factory_list *parser_factories;
    pu_array upload_timers;  // pmsd_upload_wait
    pu_str_array source_protocol_infos;
    pu_array event_listeners;  // pmsd_cds_component_fs_listener, in order of adding
    pu_str_array upload_profiles;
    char *default_mask;
    char *uploading_files_path;  // NULL: uploads are not persisted
    pu_param uploading_files;    // object id -> temporary path
    uint8_t started;             // read and written under lock
    pu_mutex lock;  // guards the uploading files, their file, the upload timers, started
    pmsd_cds_component_fs_rmdir_mgr rmdir_mgr;
    pmsd_cds_component_fs_sync_dir_list_handler sync_dir_list_handler;
    void *sync_dir_list_user;
    pmsd_cds_component_fs_upload_dir_handler upload_dir_handler;
    void *upload_dir_user;
    uint8_t create_object_enabled;
};

// The record the transporters hand to the upload handlers: pmsd_file_transporter_upload_event
// (transport/pmsd_file_transporter.h).

// Creation and wiring, in the media server's order.
pmsd_cds_component_fs *pmsd_cds_component_fs_create(pupnp *device, pcdsrdb *database);
pu_bool pmsd_cds_component_fs_set_crawler(pmsd_cds_component_fs *component, pcrawler_fs *crawler);
pu_bool pmsd_cds_component_fs_set_parser_factories(pmsd_cds_component_fs *component,
                                                   const pmedia_parser_factory_list *list);
pu_bool pmsd_cds_component_fs_set_populator_manager(pmsd_cds_component_fs *component,
                                                    pmetadata_populator_manager *manager);
// NULL leaves the list empty.
pu_bool pmsd_cds_component_fs_set_source_protocol_info(pmsd_cds_component_fs *component,
                                                       const char *csv);
pu_bool pmsd_cds_component_fs_set_upload_profiles(pmsd_cds_component_fs *component,
                                                  const char *csv);
// A function already present gets the new user.
pu_bool pmsd_cds_component_fs_add_event_listener(pmsd_cds_component_fs *component,
                                                 pcrawler_fs_event_listener function, void *user);
pu_bool pmsd_cds_component_fs_set_upload_dir_handler(
    pmsd_cds_component_fs *component, pmsd_cds_component_fs_upload_dir_handler handler, void *user);
pu_bool pmsd_cds_component_fs_set_sync_dir_list_handler(
    pmsd_cds_component_fs *component, pmsd_cds_component_fs_sync_dir_list_handler handler,
    void *user);
void pmsd_cds_component_fs_set_upnp_create_object_enabled(pmsd_cds_component_fs *component,
                                                          pu_bool enabled);

// The component's query interface (the content-component interface names).
extern "C" pupnp_function pmsd_cds_component_fs_get_query_interface(const char *name);

// Component operations.
pu_bool pmsd_cds_component_fs_start(cds_component_handle *handle);
void pmsd_cds_component_fs_stop(cds_component_handle *handle);
void pmsd_cds_component_fs_free(cds_component_handle *handle);
pu_bool pmsd_cds_component_fs_accept_object_id(cds_component_handle *handle, const char *id);
pu_bool pmsd_cds_component_fs_set_default_cdsrdb_mask(void *instance, const char *mask);
pu_bool pmsd_cds_component_fs_create_object(cds_component_handle *handle,
                                            pupnp_dvc_context *request, const char *container_id,
                                            const char *elements, pu_uchar_array *object_id,
                                            pu_uchar_array *result, const char **error_code,
                                            pu_array *scratch);
pu_bool pmsd_cds_component_fs_destroy_object(cds_component_handle *handle,
                                             pupnp_dvc_context *request, const char *object_id,
                                             const char **error_code, pu_array *scratch);
pu_bool pmsd_cds_component_fs_update_object(cds_component_handle *handle,
                                            pupnp_dvc_context *request, const char *object_id,
                                            const char *current_tag_value,
                                            const char *new_tag_value, const char **error_code,
                                            pu_array *scratch);
pu_bool pmsd_cds_component_fs_create_reference(cds_component_handle *handle,
                                               pupnp_dvc_context *request, const char *container_id,
                                               const char *object_id, pu_uchar_array *new_id,
                                               const char **error_code, pu_array *scratch);
pu_bool pmsd_cds_component_fs_get_container_dir_path(cds_component_handle *handle,
                                                     const char *container_id,
                                                     pu_uchar_array *path);

// The crawler's listener that passes every event on to the component's listeners in order;
// the first false stops the walk and is returned.
pu_bool pmsd_cds_component_fs_crawler_event_relay(pcrawler_fs_cds_context *context,
                                                  pav_didl_object *parent, void *component);

// Upload handlers of the transporters (user: the component).
extern "C" pu_bool pmsd_cds_component_fs_pre_upload_handler(
    pmsd_file_transporter_upload_event *event, void *component);
extern "C" pu_bool pmsd_cds_component_fs_post_upload_handler(
    pmsd_file_transporter_upload_event *event, void *component);
// Arms the 35-second timer of an upload target; side_path may be NULL.
pu_bool pmsd_cds_component_fs_set_upload_timer(pmsd_cds_component_fs *component,
                                               const char *object_id, const char *temporary_path,
                                               const char *side_path);

// The file name made from a title: UTF-8 characters copied whole, "/", ".", "?" and control
// characters turned into "_", stopping before the character that would pass limit bytes.
// False when nothing was appended or the text is not valid UTF-8.
pu_bool pmsd_cds_component_fs_append_file_name(pu_uchar_array *buffer, const char *text,
                                               size_t length, size_t limit);
// Creates the directory and its missing parents; false for "", a path of 4096 bytes or more,
// or an existing non-directory on the way.
pu_bool pmsd_cds_component_fs_make_dirs(const char *path);

// Deferred folder removal.
pu_bool pmsd_cds_component_fs_rmdir_mgr_init(pmsd_cds_component_fs_rmdir_mgr *manager);
void pmsd_cds_component_fs_rmdir_mgr_free(pmsd_cds_component_fs_rmdir_mgr *manager);
// Opens the store once; later calls keep it.
pu_bool pmsd_cds_component_fs_rmdir_mgr_open(pmsd_cds_component_fs_rmdir_mgr *manager,
                                             const char *path);
// Both process the pending removals; without a store start fails and stop does nothing.
pu_bool pmsd_cds_component_fs_rmdir_mgr_start(pmsd_cds_component_fs_rmdir_mgr *manager);
void pmsd_cds_component_fs_rmdir_mgr_stop(pmsd_cds_component_fs_rmdir_mgr *manager);
pu_bool pmsd_cds_component_fs_rmdir_mgr_process(pmsd_cds_component_fs_rmdir_mgr *manager);
// Moves the folder aside and deletes it, keeping what cannot be deleted for later; false only
// when the folder could not be moved aside.
pu_bool pmsd_cds_component_fs_rmdir_mgr_remove(pmsd_cds_component_fs_rmdir_mgr *manager,
                                               const char *path);
// Deletes the tree; goes on past entries that cannot be removed and then fails.
pu_bool pmsd_cds_component_fs_remove_tree(const char *path);
