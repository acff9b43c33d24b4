// The media server's file-system content component: its creation over the shared folders'
// crawler, its wiring to the server's parts and to the file and DTCP transporters' uploads, and
// its registration with the ContentDirectory entity.
#include <string.h>

#include "server/cds/cds_entity.h"
#include "server/app/digital_media_server.h"
#include "server/app/digital_media_server_os.h"
#include "server/category/pmsd_cds_categorizer.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/pmsd_file_transporter.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "digital_media_server";

// The category tree's group sees every content event of the shared folders.
pu_bool category_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *parent,
                                void *group) {
    // The group arrives as the untyped user pointer that wire() registers with this listener, so
    // the cast holds only while both name the same type.
    return pmsd_cds_categorizer_group_get_event_listener()(
        event, parent, static_cast<pmsd_cds_categorizer_group *>(group));
}

// The component's upload handlers on the file transporter, in the order they run.
struct upload_handler_row {
    bool pre;
    pmsd_file_transporter_upload_handler handler;
    // Two rows take the component as their user and one takes none, so the add and remove loops
    // work out the user per row.
    bool component_user;  // the component is the user (else none)
};
// One table drives adding, removing and the DTCP variant, so a row added here takes effect in all
// three.
constexpr upload_handler_row kUploadHandlers[] = {
    {true, pmsd_cds_component_fs_pre_upload_handler, true},
    {false, dms_os_post_upload_handler, false},
    {false, pmsd_cds_component_fs_post_upload_handler, true},
};

// Takes off the first count rows only, which lets it serve both a partial undo and a full removal.
void remove_upload_handlers(pmsd_cds_component_fs *component, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const upload_handler_row &row = kUploadHandlers[i];
        // The user is worked out exactly as when adding, so the removal names the same handler and
        // user pair.
        void *user = row.component_user ? component : nullptr;
        if (row.pre) {
            pmsd_file_transporter_remove_pre_upload_handler(row.handler, user);
        } else {
            pmsd_file_transporter_remove_post_upload_handler(row.handler, user);
        }
    }
}

// All or nothing: a refused row takes the earlier ones off again. If the third row fails, added is
// 2 and rows 0 and 1 are removed.
bool add_upload_handlers(pmsd_cds_component_fs *component) {
    size_t added = 0;
    for (const upload_handler_row &row : kUploadHandlers) {
        void *user = row.component_user ? component : nullptr;
        const bool ok = row.pre ? pmsd_file_transporter_add_pre_upload_handler(row.handler, user)
                                : pmsd_file_transporter_add_post_upload_handler(row.handler, user);
        if (!ok) {
            remove_upload_handlers(component, added);
            return false;
        }
        // Counted only after success, so the undo never touches the row that was refused.
        ++added;
    }
    return true;
}

// The same handlers on the DTCP transporter, which empties its lists when the device frees it
// (the component goes with the device too).
bool add_dtcp_upload_handlers(pmsd_cds_component_fs *component) {
    for (const upload_handler_row &row : kUploadHandlers) {
        void *user = row.component_user ? component : nullptr;
        const bool ok = row.pre ? dtcp_transporter_add_pre_upload_handler(row.handler, user)
                                : dtcp_transporter_add_post_upload_handler(row.handler, user);
        if (!ok) return false;
    }
    return true;
}

// The setters that need nothing but the server and the sources; false at the first failure.
bool wire(digital_media_server *server, pmsd_cds_component_fs *component,
          const dms_component_fs_sources *sources) {
    if (!pmsd_cds_component_fs_set_crawler(component, sources->crawler) ||
        !pmsd_cds_component_fs_set_parser_factories(component, server->parser_factories.list) ||
        !pmsd_cds_component_fs_set_populator_manager(component, &server->populators.manager) ||
        !pmsd_cds_component_fs_set_source_protocol_info(
            component, content_directory_service_get_source_protocol_info())) {
        return false;
    }
    pu_uchar_array profiles;
    pu_uchar_array_init(&profiles);
    // The profile string is read only when the fetch succeeded, because && stops at the first
    // false.
    bool ok = content_directory_service_get_upload_profiles(&profiles) &&
              pmsd_cds_component_fs_set_upload_profiles(component, pu_uchar_array_str(&profiles));
    // Freed before ok is tested, so the failing path releases the array as well.
    pu_array_free(&profiles);
    if (!ok) return false;
    // The listeners are added in the order category tree, cache store, synchroniser. The cache
    // store's user pointer points into the server object, which therefore must stay at its address
    // while the component can raise events.
    ok = pmsd_cds_component_fs_add_event_listener(
        component, category_event_listener, dms_category_tree_get_group(&server->category_tree));
    if (ok && server->cache_store.enabled) {
        ok = pmsd_cds_component_fs_add_event_listener(component, dms_cache_store_destroy_listener,
                                                      &server->cache_store.cacher);
    }
    // A missing synchroniser listener is skipped and does not count as a failure.
    if (ok && sources->sync_event_listener != nullptr) {
        ok = pmsd_cds_component_fs_add_event_listener(component, sources->sync_event_listener,
                                                      sources->sync_event_user);
    }
    return ok &&
           pmsd_cds_component_fs_set_upload_dir_handler(
               component, upload_dir_manager_component_fs_get_upload_dir_handler,
               &server->upload_dirs) &&
           pmsd_cds_component_fs_set_sync_dir_list_handler(
               component, sources->sync_dir_list_handler, sources->sync_dir_list_user);
}

}  // namespace

pu_bool dms_component_fs_setup(digital_media_server *server,
                               const dms_component_fs_sources *sources) {
    // Tested before anything is created, so this return has nothing to undo.
    if (sources == nullptr || sources->crawler == nullptr) return false;
    pmsd_cds_component_fs *component =
        pmsd_cds_component_fs_create(dms_get_device(server), dms_rdb_get(&server->rdb));
    if (component == nullptr) {
        pu_log_ev(kTag, "cannot create the file-system content component");
        return false;
    }
    cds_component_handle handle = {component, nullptr};
    bool ok = wire(server, component, sources);
    // Kept apart from ok so that the failure path knows whether the file transporter holds the
    // rows. It stays false when add_upload_handlers fails, since that call has already undone its
    // own work; it is true when a later step fails.
    bool handlers = false;
    if (ok) ok = handlers = add_upload_handlers(component);
    if (ok) ok = add_dtcp_upload_handlers(component);
    if (ok) {
        // Set before registration, so the entity receives a component whose switch is already in
        // place.
        pmsd_cds_component_fs_set_upnp_create_object_enabled(
            component, content_directory_service_is_upnp_create_object_enabled());
        // Registration is the last step that can fail, so the failure path never has to take back
        // a registered component and may free it itself.
        ok = content_directory_service_register_cds_component(
            pmsd_cds_component_fs_get_query_interface, component);
    }
    if (!ok) {
        pu_log_ev(kTag, "cannot set up the file-system content component");
        // The handlers go before the component is freed, because two of them carry it as their
        // user.
        if (handlers)
            remove_upload_handlers(component, sizeof kUploadHandlers / sizeof kUploadHandlers[0]);
        pmsd_cds_component_fs_free(&handle);
        return false;
    }
    // The server's fields are written only on success; after a failure they keep their former
    // values.
    server->component_fs = component;
    server->upload_handlers = 1;
    return true;
}

// The flag makes a repeated call, or one without a successful setup, do nothing. component_fs must
// still hold the pointer given at setup, since it identifies the rows to remove.
void dms_component_fs_remove_upload_handlers(digital_media_server *server) {
    if (!server->upload_handlers) return;
    remove_upload_handlers(server->component_fs,
                           sizeof kUploadHandlers / sizeof kUploadHandlers[0]);
    server->upload_handlers = 0;
}
