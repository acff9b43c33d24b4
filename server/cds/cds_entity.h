// The ContentDirectory entity: the service component that carries out the ContentDirectory
// actions on the content database, behind the SOAP stub that parses each action. Besides the
// UPnP actions it hands out, by interface name, the content database, the populator manager
// and its own operations to the media transport, the control services and the other modules
// of the server. There is one entity state per process; the media server fills part of it
// through the content_directory_service_* functions before the device starts.
//
// Requests reach the handlers as a cds_request built by the stub from the HTTP request (a
// NULL request is an internal call, which counts as local and admin). Every handler that
// fails sets a UPnP error code and leaves the description empty.
#pragma once

#include <stdint.h>

#include "cdsrdb/pcdsrdb.h"
#include "metadata/pmetadata_populator_manager.h"
#include "server/base/dms_rdb.h"
#include "server/base/dms_resource_strings.h"
#include "server/base/upload_dir_manager.h"
#include "server/category/pmsd_cds_categorizer.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// What the handlers read of a request: the receiving (local) address, the peer's address and
// the request header lines ("Name: value"), plus the stack's request context for
// the content components.
typedef struct cds_request {
    pu_ip local;
    pu_ip remote;
    const pu_str_array *headers;
    pupnp_dvc_context *context;
} cds_request;

// Fills the request from a control request of the stack; false when the connection's local
// address cannot be read.
pu_bool cds_request_set(cds_request *request, pupnp_dvc_context *context,
                        const pupnp_dvc_service_upnp_control_request *control);

// The vendor metadata ids that the server keeps for itself: left out of results for network
// clients, of the capabilities offered and of what content components write.
const char *cds_internal_metadata_ids(void);

// The entity's query interface (component interfaces, actions and hand-outs).
pupnp_function pmsd_cds_entity(const char *name);

// Names of the hand-outs.
const char *pmsd_cds_entity_interface_name_get_object_by_url_path(void);
const char *pmsd_cds_entity_interface_name_get_source_protocol_info(void);
const char *pmsd_cds_entity_interface_name_get_pcdsrdb(void);
const char *pmsd_cds_entity_interface_name_get_pcdsrdb2(void);
const char *pmsd_cds_entity_interface_name_get_populator_manager(void);
const char *pmsd_cds_entity_interface_name_get_default_sort_criteria(void);
const char *pmsd_cds_entity_interface_name_get_container_dir_path(void);
const char *pmsd_cds_entity_interface_name_destroy_object(void);
const char *pmsd_cds_entity_interface_name_set_set_connection_parameter_handler(void);
const char *pmsd_cds_entity_interface_name_remove_set_connection_parameter_handler(void);
const char *pmsd_cds_entity_interface_name_set_additional_protocol_info(void);

// Component life cycle (the instance is the component's; the service's parameters are those of
// its description entry).
pu_bool pmsd_cds_entity_init(pupnp_dvc_service_instance *instance);
void pmsd_cds_entity_free(pupnp_dvc_service_instance *instance);
pu_bool pmsd_cds_entity_start(pupnp_dvc_service_instance *instance);
pu_bool pmsd_cds_entity_stop(pupnp_dvc_service_instance *instance);

// Hand-outs.
typedef pu_bool (*pmsd_cds_entity_set_connection_parameter_handler)(pcdsrdb *db,
                                                                    pcdsrdb_connection *c,
                                                                    const cds_request *request,
                                                                    void *user);
pcdsrdb *pmsd_cds_entity_get_pcdsrdb(pupnp_dvc_service_instance *instance);
pu_bool pmsd_cds_entity_get_pcdsrdb2(pupnp_dvc_service_instance *instance, pcdsrdb **current,
                                     pcdsrdb **second, pcdsrdb **first);
pu_bool pmsd_cds_entity_get_populator_manager(pupnp_dvc_service_instance *instance,
                                              pmetadata_populator_manager **manager);
pu_bool pmsd_cds_entity_get_get_container_dir_path(pupnp_dvc_service_instance *instance,
                                                   const char *object_id, pu_uchar_array *path);
pu_bool pmsd_cds_entity_set_set_connection_parameter_handler(
    pupnp_dvc_service_instance *instance, pmsd_cds_entity_set_connection_parameter_handler handler,
    void *user);
pu_bool pmsd_cds_entity_remove_set_connection_parameter_handler(
    pupnp_dvc_service_instance *instance, pmsd_cds_entity_set_connection_parameter_handler handler,
    void *user);
// Maps a resource URL path to its object (DIDL-Lite into didl) and appends the name of the
// transporter that serves the matching resource.
pu_bool pmsd_cds_entity_get_object_by_url_path(pupnp_dvc_service_instance *instance,
                                               const char *url_path, const pu_ip *local,
                                               pu_uchar_array *didl, pu_uchar_array *transporter);
// A constant SortCriteria ("" for no sorting) for a container without one of its own, or NULL;
// *not_found is set when the container does not exist.
const char *pmsd_cds_entity_get_default_sort_criteria(pcdsrdb *db, pcdsrdb_connection *c,
                                                      const char *container_id, pu_bool *not_found);
pu_bool pmsd_cds_entity_get_source_protocol_info(pupnp_dvc_service_instance *instance,
                                                 pu_uchar_array *buffer);
pu_bool pmsd_cds_entity_set_additional_protocol_info(pupnp_dvc_service_instance *instance,
                                                     const pu_str_array *values);

// Request classification (interfaces: the stack's interface list, pu_netif records).
pu_bool cds_is_local_request(const cds_request *request, const pu_array *interfaces);
pu_bool cds_is_admin_request(const cds_request *request, const pu_array *interfaces);
// The same judgement for a request that a content component sees only as the stack's context:
// no context is the server's own call; otherwise the peer, the receiving address and the headers
// come from the request's connection. False when they cannot be read.
pu_bool cds_is_admin_context(pupnp_dvc_context *context);
// The UPnP error code of the connection's last error.
const char *cds_connection_error_to_upnp(pcdsrdb *db, pcdsrdb_connection *c);

// Browse and Search stream their result through three callbacks; each returns true to go on.
typedef struct cds_result_status {
    uint8_t failed;
    const char *error_code;
    const char *error_description;
} cds_result_status;
typedef struct cds_result_counts {
    uint32_t number_returned;
    uint32_t total_matches;
    uint32_t update_id;
} cds_result_counts;
typedef pu_bool (*cds_result_begin_function)(const cds_result_status *status, void *user);
typedef pu_bool (*cds_result_chunk_function)(const char *chunk, void *user);
typedef pu_bool (*cds_result_end_function)(const cds_result_counts *counts, void *user);

pu_bool action_browse(pupnp_dvc_service_instance *instance, const cds_request *request,
                      const char *object_id, const char *browse_flag, const char *filter,
                      uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                      cds_result_begin_function begin, cds_result_chunk_function chunk,
                      cds_result_end_function end, void *user);
pu_bool action_search(pupnp_dvc_service_instance *instance, const cds_request *request,
                      const char *container_id, const char *search_criteria, const char *filter,
                      uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                      cds_result_begin_function begin, cds_result_chunk_function chunk,
                      cds_result_end_function end, void *user);

// Sets the connection's per-request parameters (rating headers, result limits, the resource
// mask) and calls the registered connection-parameter handlers.
pu_bool cds_set_connection_parameters(pcdsrdb *db, pcdsrdb_connection *c,
                                      const cds_request *request);
// True when every key of the SortCriteria has a sign and names an entry of the list.
pu_bool cds_is_usable_sort_criteria(const pu_str_array *list, const char *sort_criteria);
// The other addresses to write resources for: without all_interfaces every up interface's
// address but 127.0.0.1 and the receiving one; with it every address of the interface that
// received the request. Empty without a receiving address.
pu_bool cds_make_address_list(const pu_ip *receiving, const pu_array *interfaces, pu_ip_array *out,
                              pu_bool all_interfaces);

// Write actions (the description buffer is left empty). A NULL request is an internal call.
pu_bool action_create_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char *container_id, const char *elements,
                             pu_uchar_array *object_id, pu_uchar_array *result,
                             const char **error_code, pu_uchar_array *description);
pu_bool action_update_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char *object_id, const char *current_tag_value,
                             const char *new_tag_value, const char **error_code,
                             pu_uchar_array *description);
pu_bool action_destroy_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *object_id, const char **error_code,
                              pu_uchar_array *description);
pu_bool action_create_reference(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *container_id, const char *object_id,
                                pu_uchar_array *new_id, const char **error_code,
                                pu_uchar_array *description);
// DestroyObject as the box itself asks it: restrictions of the object and its parent do not
// apply (category objects are still never destroyed).
pu_bool pmsd_cds_entity_destroy_object(pupnp_dvc_service_instance *instance, const char *object_id,
                                       const char **error_code);
// "1", "true", "yes" / "0", "false", "no"; anything else fails.
pu_bool cds_parse_boolean(const char *text, pu_bool *value);
// The URL with the receiving host (and then its port) replaced by the [[IP]] and [[PORT]]
// placeholders; copied unchanged when either does not parse. NUL-terminated.
pu_bool cds_localize_url(const char *url, const pu_ip *receiving, pu_uchar_array *out);
// What a committed edit of an object's metadata made outside UpdateObject tells, as
// UpdateObject itself does when auto-categorization is on: the categorizers inside the write
// transaction (before its commit), the crawler after it. didl is the stored object's text.
pu_bool cds_entity_notify_updated(const char *didl, size_t length, pcdsrdb_connection *c);
void cds_entity_notify_committed(const char *didl, size_t length);

// Vendor actions (all but X_GetDLNAUploadProfiles only for the box itself).
pu_bool action_x_share_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *path, const char **error_code,
                              pu_uchar_array *description);
pu_bool action_x_share_folder2(pupnp_dvc_service_instance *instance, const cds_request *request,
                               const char *path, const char **error_code,
                               pu_uchar_array *description);
pu_bool action_x_share_folder3(pupnp_dvc_service_instance *instance, const cds_request *request,
                               const char *path, pu_bool persistence, uint32_t media_class,
                               const char **error_code, pu_uchar_array *description);
pu_bool action_x_unshare_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *path, const char **error_code,
                                pu_uchar_array *description);
pu_bool action_x_unshare_folder2(pupnp_dvc_service_instance *instance, const cds_request *request,
                                 const char *path, const char **error_code,
                                 pu_uchar_array *description);
pu_bool action_x_set_shared_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                                   const char *path, uint32_t media_class, const char **error_code,
                                   pu_uchar_array *description);
pu_bool action_x_get_shared_folder_list(pupnp_dvc_service_instance *instance,
                                        const cds_request *request, pu_uchar_array *paths,
                                        const char **error_code, pu_uchar_array *description);
pu_bool action_x_get_shared_folder_list2(pupnp_dvc_service_instance *instance,
                                         const cds_request *request, pu_uchar_array *paths,
                                         pu_uchar_array *classes, const char **error_code,
                                         pu_uchar_array *description);
pu_bool action_x_set_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                           const cds_request *request, const char *extensions,
                                           const char *mime_types, const char **error_code,
                                           pu_uchar_array *description);
pu_bool action_x_remove_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, const char *extensions,
                                              const char **error_code, pu_uchar_array *description);
pu_bool action_x_remove_shared_file_type_list2(pupnp_dvc_service_instance *instance,
                                               const cds_request *request, const char *extensions,
                                               const char *mime_types, const char **error_code,
                                               pu_uchar_array *description);
pu_bool action_x_reset_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                             const cds_request *request, const char **error_code,
                                             pu_uchar_array *description);
pu_bool action_x_get_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                           const cds_request *request, pu_uchar_array *extensions,
                                           pu_uchar_array *mime_types, const char **error_code,
                                           pu_uchar_array *description);
pu_bool action_x_sync_directory(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *path, const char **error_code,
                                pu_uchar_array *description);
pu_bool action_x_sync_suspend(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char **error_code, pu_uchar_array *description);
pu_bool action_x_sync_resume(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char **error_code, pu_uchar_array *description);
pu_bool action_x_sync_status(pupnp_dvc_service_instance *instance, const cds_request *request,
                             pu_uchar_array *status, pu_uchar_array *path, int32_t *progress,
                             const char **error_code, pu_uchar_array *description);
pu_bool action_x_set_language(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *language, const char **error_code,
                              pu_uchar_array *description);
pu_bool action_x_get_language(pupnp_dvc_service_instance *instance, const cds_request *request,
                              pu_uchar_array *language, const char **error_code,
                              pu_uchar_array *description);
pu_bool action_x_get_default_upload_directory(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, pu_uchar_array *path,
                                              const char **error_code, pu_uchar_array *description);
pu_bool action_x_set_default_upload_directory(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, const char *path,
                                              const char **error_code, pu_uchar_array *description);
pu_bool action_x_get_dlna_upload_profiles(pupnp_dvc_service_instance *instance,
                                          const cds_request *request, const char *requested,
                                          pu_uchar_array *supported, const char **error_code,
                                          pu_uchar_array *description);

// Capability actions: outputs, then the error code and the description buffer.
pu_bool action_get_system_update_id(pupnp_dvc_service_instance *instance,
                                    const cds_request *request, uint32_t *id,
                                    const char **error_code, pu_uchar_array *description);
pu_bool action_get_search_capabilities(pupnp_dvc_service_instance *instance,
                                       const cds_request *request, pu_uchar_array *search_caps,
                                       const char **error_code, pu_uchar_array *description);
pu_bool action_get_sort_capabilities(pupnp_dvc_service_instance *instance,
                                     const cds_request *request, pu_uchar_array *sort_caps,
                                     const char **error_code, pu_uchar_array *description);
pu_bool action_get_service_reset_token(pupnp_dvc_service_instance *instance,
                                       const cds_request *request, pu_uchar_array *reset_token,
                                       const char **error_code, pu_uchar_array *description);
pu_bool action_get_feature_list(pupnp_dvc_service_instance *instance, const cds_request *request,
                                pu_uchar_array *feature_list, const char **error_code,
                                pu_uchar_array *description);

// Eventing: the database's listener and the property sets of the service's events.
pu_bool cds_db_listener(pcdsrdb *db, pcdsrdb_connection *connection,
                        const pcdsrdb_update_info *info, void *user);
pu_bool cds_append_initial_event_message(pupnp_dvc_service_instance *instance,
                                         pu_uchar_array *property_set);
pu_bool cds_append_event_message(pupnp_dvc_service_instance *instance,
                                 pu_uchar_array *property_set);

// The LastChange document of the change events; kinds other than added, modified and deleted
// are left out with a warning.
pu_bool cds_make_last_change(pu_uchar_array *buffer, const pu_array *events);

// SourceProtocolInfo and upload profiles.
// Merges one protocolInfo value into the list; values that were added (or merged into a new
// form) are appended to added when it is given.
pu_bool cds_merge_protocol_info(pu_str_array *list, const char *protocol_info, pu_str_array *added);
pu_bool set_created_protocol_info(const pu_str_array *values);
pu_bool cds_update_source_protocol_info(const pu_str_array *mime_types);
pu_bool cds_update_upload_profiles(const pu_str_array *mime_types);
pu_bool cds_refresh_media_lists(const pu_str_array *mime_types);
// The first line of the file (up to the first CR or LF) into buffer, NUL-terminated.
pu_bool cds_read_first_line(const char *path, pu_uchar_array *buffer);

// Module functions of the media server, without locking.
pupnp_query_interface content_directory_service_get_entity_query_interface(void);
void content_directory_service_set_dms_rdb(dms_rdb *rdb);
void content_directory_service_set_fs_synchronizer(void *synchronizer);
void *content_directory_service_get_fs_synchronizer(void);
void content_directory_service_set_resource_strings(dms_resource_strings *strings);
void content_directory_service_set_upload_dir_manager(upload_dir_manager *manager);
void content_directory_service_set_populator_manager(pmetadata_populator_manager *manager);
void content_directory_service_set_crawler(void *crawler);
void content_directory_service_set_categorizer_group(pmsd_cds_categorizer_group *group);
const char *content_directory_service_get_sync_dir_list_path(void);
const char *content_directory_service_get_sync_mime_type_list_path(void);
const char *content_directory_service_get_ignore_pattern_list_path(void);
const char *content_directory_service_get_category_ignore_pattern_list_path(void);
const char *content_directory_service_get_thumbnailer_path(void);
// The folders a box shares before anyone chose (optional): copied into the shared-folders list
// when that list does not exist yet, relative paths made absolute from the working directory.
const char *content_directory_service_get_initial_sync_dir_list_path(void);
pu_bool content_directory_service_register_cds_component(pupnp_query_interface query_interface,
                                                         void *instance);
void content_directory_service_set_upload_enabled(pu_bool enabled);
pu_bool content_directory_service_is_upnp_create_object_enabled(void);
// The thread limit of the SOAP stub from "maximum_simultaneous_thread" (3 when absent).
uint32_t content_directory_service_get_maximum_simultaneous_thread(void);
// NULL while SourceProtocolInfo is empty.
const char *content_directory_service_get_source_protocol_info(void);
pu_bool content_directory_service_get_upload_profiles(pu_uchar_array *buffer);
