// The media server object: the one record that holds the media server's UPnP device and every
// server-wide part (content database, media registries, populators, resource strings, upload
// directory, category tree, work directories). The management device starts and stops it; the
// first start initialises everything, later starts only reload the resource strings, rebuild
// the category tree and restart what stop stopped.
//
// Decisions a reader would not guess:
// - A failed first initialisation undoes every step it made, the service registration and the
//   DRM library's global state included (freeing the UPnP device drops its registrations), so
//   a later start begins from a clean object and registers nothing twice.
// - The device comes first in the record, so a pointer to the server is also the handle that
//   the stack's functions take (dms_get_device).
// - The file-system synchroniser owns the shared folders' crawler; the file-system content
//   component is set up over it (dms_component_fs_sources says what it hands in). It starts
//   just before the device, so the shared folders' root container exists once clients can
//   browse.
// - The media transport manager and the DRM library's global state serve the transfers of
//   the HttpMediaTransport service: they are started (and made) only when the device has that
//   service. The DRM library's private data folder is made at the first start when missing.
// - The cache store and the synchroniser outlive the device in teardown: the device's services
//   (the content component among them) are freed with it.
#pragma once

#include <stdint.h>

#include "server/sync/fs_sync.h"
#include "crawler/pcrawler_fs.h"
#include "media/pmedia_registry.h"
#include "server/app/cds_setup.h"
#include "server/app/dms_cache_store.h"
#include "server/category/dms_category_tree.h"
#include "server/app/dms_populators.h"
#include "server/base/dms_rdb.h"
#include "server/app/dms_registries.h"
#include "server/base/dms_resource_strings.h"
#include "server/services/media_transport_manager.h"
#include "server/fs/pmsd_cds_component_fs.h"
#include "server/base/upload_dir_manager.h"
#include "upnp/pupnp.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

typedef struct dms_device {
    pupnp handle;
    uint16_t http_port;  // filled by dms_device_setup
} dms_device;

typedef struct digital_media_server {
    dms_device device;
    dms_cache_store cache_store;
    dms_audio_codecs audio_codecs;
    dms_image_decoders image_decoders;
    dms_parser_factories parser_factories;
    dms_populators populators;
    dms_category_tree category_tree;
    pmedia_extractor_list extractors;
    dms_resource_strings resource_strings;
    cds_work_dir_list temp_dirs;
    dms_rdb rdb;
    upload_dir_manager upload_dirs;
    media_transport_manager transport_manager;
    fs_sync *sync;                        // the file-system synchroniser, NULL until created
    pmsd_cds_component_fs *component_fs;  // owned by the ContentDirectory entity once registered
    pu_mutex lock;                        // serialises start and stop
    uint8_t localized_titles;  // the content database stores localised titles (feature 3)
    uint8_t drm_global;        // the DRM library's global state was created
    uint8_t transport_manager_started;
    uint8_t cache_store_ready;
    uint8_t upload_handlers;  // the component's upload handlers are on the file transporter
    uint8_t initialised;
    uint8_t running;
    char *conf_path;
} digital_media_server;

// Zeroes the object, copies conf_path and creates the lock; nothing is left on failure.
pu_bool digital_media_server_create(digital_media_server *server, const char *conf_path);
// Tears down what initialisation built, then the lock and the path.
void digital_media_server_free(digital_media_server *server);
// Start while running, or once a stop signal has come, is true and does nothing.
pu_bool digital_media_server_start(digital_media_server *server);
void digital_media_server_stop(digital_media_server *server);

// The media server's UPnP device (the server itself).
pupnp *dms_get_device(digital_media_server *server);
// The synchroniser's crawler of the shared folders (NULL before the first initialisation).
pcrawler_fs *dms_get_crawler(digital_media_server *server);

// What the file-system content component takes from the shared folders' side: their crawler,
// the handler that lists the shared folders, and the synchroniser's own event listener (NULL
// without one).
typedef struct dms_component_fs_sources {
    pcrawler_fs *crawler;
    pmsd_cds_component_fs_sync_dir_list_handler sync_dir_list_handler;
    void *sync_dir_list_user;
    pcrawler_fs_event_listener sync_event_listener;
    void *sync_event_user;
} dms_component_fs_sources;

// Creates the file-system content component, wires it (crawler, parser factories, populators,
// the ContentDirectory's source protocol info and upload profiles, the category tree's, the
// cache store's and the synchroniser's event listeners, the upload handlers on the file and
// DTCP transporters, the upload folder and shared-folder handlers, the CreateObject switch)
// and registers it with the ContentDirectory entity. False leaves no component and no handler
// on the file transporter (the DTCP transporter empties its lists when the device frees it).
pu_bool dms_component_fs_setup(digital_media_server *server,
                               const dms_component_fs_sources *sources);
// Takes the component's upload handlers off the file transporter.
void dms_component_fs_remove_upload_handlers(digital_media_server *server);

// Device wrappers over the stack.
pu_bool dms_device_init(digital_media_server *server, uint16_t port);
pu_bool dms_device_setup(digital_media_server *server, const char *device_conf_path);
pu_bool dms_device_start(digital_media_server *server);
void dms_device_stop(digital_media_server *server);
void dms_device_free(digital_media_server *server);

// Whether the root device of the first description lists "audio-upload", "image-upload" or
// "av-upload" in dlna:X_DLNACAP (buffer is work space); false without a description.
pu_bool dms_upload_capability_get(pupnp *device, pu_bool *capable, pu_uchar_array *buffer);
