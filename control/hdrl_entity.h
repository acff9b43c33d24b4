// The recorder-link entity: the ContentDirectory service component "hdrl" that turns the
// storages named in the service's parameters ("hdrl_storage-" and a name, a CSV list of
// "root:", "upload_dir:", "rating_upload_dir:" and "allowed_types:" items, in parameter order;
// one "HDD" storage on the server's own upload folder when there is none) into record
// destinations (control/hdrl_record_destination.h). It tells TVs which destinations exist, how
// much room one has and which container to record into, keeps the default upload device in the
// file that `default_upload_device_path` names (optional), and hands destination lists to the
// other parts of the program by interface name.
//
// The current destinations are computed anew for every request from the shared folders (the
// children of "FS-Folder"): "Default" is the directory of the ContentDirectory's default upload
// container, a plain root is present when a shared folder lies at or below it (whole path
// components: /mnt/disk1 is not /mnt/disk10), and a root with "[ID]" (a removable storage) is
// re-rooted on the first shared folder that begins with the text before "[ID]".
//
// Initialisation makes missing upload and rating upload directories of plain roots with mode
// 0777 (other users of the share record there); "Default" makes none. Only the default device
// is guarded by the entity's lock: the configured array is read-only after initialisation and
// every request reads the database on a connection of its own.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

// Adds the stub (control/hdrl_stub.h) and then the entity to the server's ContentDirectory.
pu_bool hdrl_register_service(digital_media_server *server);

// The entity's query-interface function.
pupnp_function hdrl_entity_query_interface(const char *name);

// The names under which other parts of the program ask for destination arrays, and the
// functions they get: (component data, array). Get empties the array and fills it with deep
// copies of the configured destinations; get current with the current ones; every array
// handed out is freed with the free function.
const char *hdrl_entity_interface_name_get_record_destination_array(void);
const char *hdrl_entity_interface_name_get_current_record_destination_array(void);
const char *hdrl_entity_interface_name_record_destination_array_free_object(void);
typedef pu_bool (*hdrl_entity_record_destination_array_function)(
    pupnp_dvc_service_instance *component, pu_array *array);
typedef void (*hdrl_entity_record_destination_array_free_function)(
    pupnp_dvc_service_instance *component, pu_array *array);

pu_bool hdrl_entity_init(pupnp_dvc_service_instance *instance);
pu_bool hdrl_entity_start(pupnp_dvc_service_instance *instance);
pu_bool hdrl_entity_get_record_destination_array(pupnp_dvc_service_instance *instance,
                                                 pu_array *array);
pu_bool hdrl_entity_get_current_record_destination_array(pupnp_dvc_service_instance *instance,
                                                         pu_array *array);

// The action handlers, with the shapes of control/hdrl_stub.h.
pu_bool hdrl_entity_get_record_destinations(pupnp_dvc_service_instance *instance,
                                            pu_uchar_array *result, const char **error_code,
                                            pu_uchar_array *description);
pu_bool hdrl_entity_get_record_destination_info(pupnp_dvc_service_instance *instance,
                                                const char *record_destination_id,
                                                pu_uchar_array *result, const char **error_code,
                                                pu_uchar_array *description);
pu_bool hdrl_entity_get_record_container_id(pupnp_dvc_service_instance *instance,
                                            const char *record_destination_id, const char *elements,
                                            pu_uchar_array *result, const char **error_code,
                                            pu_uchar_array *description);
pu_bool hdrl_entity_set_default_upload_device(pupnp_dvc_service_instance *instance,
                                              const char *device, const char **error_code,
                                              pu_uchar_array *description);
pu_bool hdrl_entity_get_default_upload_device(pupnp_dvc_service_instance *instance,
                                              pu_uchar_array *result, const char **error_code,
                                              pu_uchar_array *description);

// The two documents: the RecordDestinations list of the destinations (those with root
// "Default" or an upload directory) and one destination's RecordDestinationInfo. Both empty
// the buffer and end NUL-terminated (the NUL not counted).
pu_bool hdrl_entity_write_record_destinations(const pu_array *destinations, pu_uchar_array *out);
pu_bool hdrl_entity_write_record_destination_info(const char *name, const char *allowed_types,
                                                  uint64_t total, uint64_t available,
                                                  pu_uchar_array *out);
