// Content components: modules that take over CreateObject, DestroyObject and UpdateObject of
// the ContentDirectory for the object ids they claim, and that can name the directory on disk
// behind one of their containers. The manager keeps them in registration order (the built-in
// file-system component first, then plug-ins in directory order) and gives each call to the
// first component that accepts the object id.
//
// A component is a query interface (interface name -> function) and an opaque instance. Every
// operation but set_default_cdsrdb_mask receives a cds_component_handle built on the caller's
// stack. Plug-in libraries export pmsd_cds_component_plugin_get_query_interface and
// pmsd_cds_component_plugin_create_instance; they are loaded once, at the first start that
// succeeds, from the folder named by the ContentDirectory parameter cds_component_plugin_dir.
//
// The manager is filled and started by the thread that starts the server and only read
// afterwards; it has no lock.
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// The first argument of every component operation: the instance and the ContentDirectory
// service entry, whose parameter list holds the components' settings.
typedef struct cds_component_handle {
    void *instance;
    pupnp_dvcdsc_service *service;
} cds_component_handle;

typedef struct cds_component_manager {
    pu_ptr_array components;  // query interface, instance, query interface, instance ...
    char *default_mask;       // the database's hidden-ids text handed to every component
    uint8_t plugins_loaded;
    pu_ptr_array staging;    // pairs of the plug-ins loaded by the running start
    pu_ptr_array libraries;  // pu_dlib handles of the loaded plug-ins
} cds_component_manager;

// Signatures of the component interface names.
typedef pu_bool (*cds_component_start_function)(cds_component_handle *handle);
typedef void (*cds_component_stop_function)(cds_component_handle *handle);
typedef void (*cds_component_free_function)(cds_component_handle *handle);
typedef pu_bool (*cds_component_accept_object_id_function)(cds_component_handle *handle,
                                                           const char *object_id);
typedef pu_bool (*cds_component_accept_create_object_function)(cds_component_handle *handle,
                                                               pupnp_dvc_context *request,
                                                               const char *container_id,
                                                               const char *elements);
typedef pu_bool (*cds_component_create_object_function)(
    cds_component_handle *handle, pupnp_dvc_context *request, const char *container_id,
    const char *elements, pu_uchar_array *object_id, pu_uchar_array *result,
    const char **error_code, pu_array *scratch);
typedef pu_bool (*cds_component_destroy_object_function)(cds_component_handle *handle,
                                                         pupnp_dvc_context *request,
                                                         const char *object_id,
                                                         const char **error_code,
                                                         pu_array *scratch);
typedef pu_bool (*cds_component_update_object_function)(cds_component_handle *handle,
                                                        pupnp_dvc_context *request,
                                                        const char *object_id,
                                                        const char *current_tag_value,
                                                        const char *new_tag_value,
                                                        const char **error_code, pu_array *scratch);
typedef pu_bool (*cds_component_get_container_dir_path_function)(cds_component_handle *handle,
                                                                 const char *container_id,
                                                                 pu_uchar_array *path);
typedef pu_bool (*cds_component_set_default_cdsrdb_mask_function)(void *instance, const char *mask);
// The two symbols of a plug-in library.
typedef pupnp_query_interface (*cds_component_plugin_get_query_interface_function)(void);
typedef void *(*cds_component_plugin_create_instance_function)(pupnp *upnp, pcdsrdb *db);

const char *pmsd_cds_component_interface_name_start(void);
const char *pmsd_cds_component_interface_name_stop(void);
const char *pmsd_cds_component_interface_name_free(void);
const char *pmsd_cds_component_interface_name_accept_object_id(void);
const char *pmsd_cds_component_interface_name_accept_create_object(void);
const char *pmsd_cds_component_interface_name_create_object(void);
const char *pmsd_cds_component_interface_name_destroy_object(void);
const char *pmsd_cds_component_interface_name_update_object(void);
const char *pmsd_cds_component_interface_name_create_reference(void);
const char *pmsd_cds_component_interface_name_get_container_dir_path(void);
const char *pmsd_cds_component_interface_name_set_default_cdsrdb_mask(void);
const char *pmsd_cds_component_plugin_interface_name_get_query_interface(void);
const char *pmsd_cds_component_plugin_interface_name_create_instance(void);

// The error code of an operation refused for want of room (too many uploads waiting for their
// body, from one peer or in all): no UPnP fault but HTTP 503 with Retry-After, so that the
// client tries again later. Compared by its text.
const char *cds_component_error_code_busy(void);

pu_bool cds_component_manager_init(cds_component_manager *manager);
pu_bool cds_component_manager_set_default_cdsrdb_mask(cds_component_manager *manager,
                                                      const char *mask);
// Checks the four required operations, hands the component the mask when it takes one, and
// appends the pair to list. Nothing is appended on failure.
pu_bool cds_component_register(pu_ptr_array *list, pupnp_query_interface query_interface,
                               void *instance, const char *mask);
pu_bool cds_component_manager_add(cds_component_manager *manager,
                                  pupnp_query_interface query_interface, void *instance);
// context is the ContentDirectory's service record; its handle is the device's stack.
pu_bool cds_component_manager_start(cds_component_manager *manager,
                                    pupnp_dvc_service_instance *context, pcdsrdb *db);
void cds_component_manager_stop(cds_component_manager *manager,
                                pupnp_dvc_service_instance *context);
void cds_component_manager_free(cds_component_manager *manager,
                                pupnp_dvc_service_instance *context);

// The action operations return true with *handled false when no component takes the call;
// otherwise *handled tells whether the component succeeded and its result is returned.
pu_bool cds_component_manager_create_object(cds_component_manager *manager,
                                            pupnp_dvc_service_instance *context,
                                            pupnp_dvc_context *request, const char *container_id,
                                            const char *elements, pu_uchar_array *object_id,
                                            pu_uchar_array *result, pu_bool *handled,
                                            const char **error_code, pu_array *scratch);
pu_bool cds_component_manager_destroy_object(cds_component_manager *manager,
                                             pupnp_dvc_service_instance *context,
                                             pupnp_dvc_context *request, const char *object_id,
                                             pu_bool *handled, const char **error_code,
                                             pu_array *scratch);
pu_bool cds_component_manager_update_object(cds_component_manager *manager,
                                            pupnp_dvc_service_instance *context,
                                            pupnp_dvc_context *request, const char *object_id,
                                            const char *current_tag_value,
                                            const char *new_tag_value, pu_bool *handled,
                                            const char **error_code, pu_array *scratch);
// Empties path first; false when no component answers for the container.
pu_bool cds_component_manager_get_container_dir_path(cds_component_manager *manager,
                                                     pupnp_dvc_service_instance *context,
                                                     const char *container_id,
                                                     pu_uchar_array *path);
