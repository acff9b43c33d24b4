// The ContentDirectory entity's process-wide state, shared by its source files (life cycle,
// Browse and Search, eventing, SourceProtocolInfo).
#pragma once

#include "server/cds/cds_component.h"
#include "server/cds/cds_entity.h"
#include "util/pu_mutex.h"

// The ConnectionManager entity's operation that takes a new SourceProtocolInfo.
typedef pu_bool (*cds_source_protocol_info_hook)(pupnp_dvc_service_instance *instance,
                                                 const char *text);

struct cds_connection_parameter_handler {
    pmsd_cds_entity_set_connection_parameter_handler handler;
    void *user;
};

struct cds_entity_state {
    uint32_t reference_count;
    pcdsrdb *db;
    dms_rdb *rdb;
    // The long-lived connection of the initial event, the URL-path lookup, the capability
    // lists and the language change. Those run on different threads (task thread, HTTP jobs,
    // action threads), so every use holds entity_connection_lock.
    pcdsrdb_connection *entity_connection;
    pu_mutex entity_connection_lock;
    void *fs_synchronizer;
    dms_resource_strings *resource_strings;
    upload_dir_manager *upload_dirs;
    pu_uchar_array source_protocol_info;  // CSV text with its NUL
    pu_mutex protocol_info_lock;
    pu_str_array created_protocol_info;
    char *created_protocol_info_path;
    char *make_result_max_didl_bytes;
    char *zero_total_matches_threshold_db_bytes;
    uint32_t last_system_update_id;
    pu_str_array pending_container_ids;
    pu_uint32_array pending_container_update_ids;
    pu_mutex event_lock;
    pu_str_array usable_sort_caps;
    pu_str_array full_sort_caps;
    pmetadata_populator_manager *populator_manager;
    pmsd_cds_categorizer_group *categorizer_group;
    void *crawler;
    char *sync_dir_list_path;
    char *sync_mime_type_list_path;
    char *ignore_pattern_list_path;
    char *category_ignore_pattern_list_path;
    char *thumbnailer_path;
    char *initial_sync_dir_list_path;
    pu_mutex upload_profile_lock;
    pu_str_array upload_profiles;
    cds_component_manager components;
    cds_source_protocol_info_hook hook;
    pupnp_dvc_service_instance *hook_instance;
    pupnp_dvc_service_instance *instance;  // the entity's own, while started
    uint8_t uploads_possible;
    uint8_t auto_categorization;
    uint8_t no_restriction_from_local_request;
    uint8_t upnp_create_object_enabled;
    uint8_t container_update_ids_evented;
    uint8_t last_change_evented;
    uint32_t maximum_simultaneous_thread;
    pu_array pending_events;  // pcdsrdb_event
    // Added and removed while action threads run Browse and Search, which take a copy of the
    // list under the lock and call the handlers outside it (a handler may wait).
    pu_array connection_parameter_handlers;  // cds_connection_parameter_handler
    pu_mutex handler_lock;
};

extern cds_entity_state g_cds;

// Removes the entries that name internal metadata ids.
void cds_remove_internal_ids(pu_str_array *list);

// The device's interface list into out (pu_netif records); false when it cannot be had.
pu_bool cds_get_interfaces(pupnp_dvc_service_instance *instance, pu_array *out);
