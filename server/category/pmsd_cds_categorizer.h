// Categorizers keep generated containers in the content database (all videos, albums, dates,
// the folder tree) and fill them with references to the real items. Each kind is bound by
// interface names: one query-interface function maps a name to the function implementing it.
// A group is an ordered set of categorizers with pre-process handlers that may hide an event
// from all of them. The base categorizer references every new item in its one container.
//
// Categorizer operations run on the thread that delivers the event, inside the producer's
// write transaction; the group has no lock of its own.
#pragma once

#include <stdint.h>

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"
#include "crawler/pcrawler_fs_cds_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Signatures behind the interface names.
typedef void *(*pmsd_cds_categorizer_init_function)(const char *id, const char *parent_id,
                                                    const char *title, const char *prefix);
typedef pu_bool (*pmsd_cds_categorizer_start_function)(void *instance);
typedef void (*pmsd_cds_categorizer_stop_function)(void *instance);
typedef void (*pmsd_cds_categorizer_free_function)(void *instance, uintptr_t word);
typedef void *(*pmsd_cds_categorizer_register_child_categorizer_function)(
    pupnp_query_interface child, const char *id, const char *parent_id, const char *title,
    const char *prefix, void *instance);
typedef pu_bool (*pmsd_cds_categorizer_unregister_child_categorizer_function)(
    pupnp_query_interface child, void *child_instance, void *instance);
typedef pu_bool (*pmsd_cds_categorizer_create_node_function)(pcdsrdb *db, pcdsrdb_connection *c,
                                                             void *instance);
typedef const char *(*pmsd_cds_categorizer_get_text_function)(void *instance);
typedef pu_bool (*pmsd_cds_categorizer_event_listener_function)(pcrawler_fs_cds_context *event,
                                                                pav_didl_object *parent,
                                                                void *instance);
typedef pu_bool (*pmsd_cds_categorizer_set_restricted_value_function)(uint8_t value,
                                                                      void *instance);
// A handler run before an event is handled; *skip set ends the handling with success.
typedef pu_bool (*pmsd_cds_categorizer_pre_process_event_handler)(pcrawler_fs_cds_context *event,
                                                                  pav_didl_object *parent,
                                                                  pu_bool *skip, void *user);
typedef pu_bool (*pmsd_cds_categorizer_set_pre_process_event_handler_function)(
    pmsd_cds_categorizer_pre_process_event_handler handler, void *user, void *instance);
// A handler run before a container is created, with the container's DIDL-Lite document, which
// it may rewrite; false keeps the container from being created and fails the event.
typedef pu_bool (*pmsd_cds_categorizer_pre_create_container_handler)(pcrawler_fs_cds_context *event,
                                                                     pu_uchar_array *didl,
                                                                     void *user);
typedef pu_bool (*pmsd_cds_categorizer_set_pre_create_container_handler_function)(
    pmsd_cds_categorizer_pre_create_container_handler handler, void *user, void *instance);

const char *pmsd_cds_categorizer_interface_name_init(void);
const char *pmsd_cds_categorizer_interface_name_start(void);
const char *pmsd_cds_categorizer_interface_name_stop(void);
const char *pmsd_cds_categorizer_interface_name_free(void);
const char *pmsd_cds_categorizer_interface_name_register_child_categorizer(void);
const char *pmsd_cds_categorizer_interface_name_unregister_child_categorizer(void);
const char *pmsd_cds_categorizer_interface_name_create_node(void);
const char *pmsd_cds_categorizer_interface_name_get_object_id(void);
const char *pmsd_cds_categorizer_interface_name_get_parent_id(void);
const char *pmsd_cds_categorizer_interface_name_get_title(void);
const char *pmsd_cds_categorizer_interface_name_event_listener(void);
const char *pmsd_cds_categorizer_interface_name_set_restricted_value(void);
const char *pmsd_cds_categorizer_interface_name_set_pre_create_container_handler(void);
const char *pmsd_cds_categorizer_interface_name_set_pre_process_event_handler(void);

typedef struct pmsd_cds_categorizer_group pmsd_cds_categorizer_group;
typedef pu_bool (*pmsd_cds_categorizer_group_pre_process_handler)(pmsd_cds_categorizer_group *group,
                                                                  pcrawler_fs_cds_context *event,
                                                                  void *user);
typedef pu_bool (*pmsd_cds_categorizer_group_event_listener)(pcrawler_fs_cds_context *event,
                                                             pav_didl_object *parent,
                                                             pmsd_cds_categorizer_group *group);

struct pmsd_cds_categorizer_group {
    pu_ptr_array children;  // query interface, instance, ...
    pu_ptr_array handlers;  // handler, user, ...
};

pu_bool pmsd_cds_categorizer_group_init(pmsd_cds_categorizer_group *group);
void pmsd_cds_categorizer_group_free(pmsd_cds_categorizer_group *group);
// The first child that fails to start ends the walk with false; earlier ones stay started.
pu_bool pmsd_cds_categorizer_group_start(pmsd_cds_categorizer_group *group);
void pmsd_cds_categorizer_group_stop(pmsd_cds_categorizer_group *group);
// NULL when the query interface lacks one of the required names or the instance cannot be
// made or kept.
void *pmsd_cds_categorizer_group_add_child(pmsd_cds_categorizer_group *group,
                                           pupnp_query_interface qif, const char *id,
                                           const char *parent_id, const char *title,
                                           const char *prefix);
// Frees the instance; a pair that is not in the group is success.
pu_bool pmsd_cds_categorizer_group_remove_child(pmsd_cds_categorizer_group *group,
                                                pupnp_query_interface qif, void *instance);
pu_bool pmsd_cds_categorizer_group_create_node(pmsd_cds_categorizer_group *group, pcdsrdb *db,
                                               pcdsrdb_connection *c);
pu_bool pmsd_cds_categorizer_group_set_restricted_value(pmsd_cds_categorizer_group *group,
                                                        uint8_t value);
pu_bool pmsd_cds_categorizer_group_add_pre_process_handler(
    pmsd_cds_categorizer_group *group, pmsd_cds_categorizer_group_pre_process_handler handler,
    void *user);
uint32_t pmsd_cds_categorizer_group_count(const pmsd_cds_categorizer_group *group);
// The group's event listener: a handler that returns false hides the event from every child
// and the listener succeeds; otherwise the first child that fails fails it.
pmsd_cds_categorizer_group_event_listener pmsd_cds_categorizer_group_get_event_listener(void);

// Adds a reference to the event's object under parent_id with the id prefix followed by the
// next sequence number. With restricted value 1 the reference is restricted; with 0 it copies
// the object's restricted attribute (missing or unreadable: not restricted).
pu_bool pmsd_cds_categorizer_create_reference(const char *parent_id, const char *prefix,
                                              uint8_t restricted_value,
                                              pcrawler_fs_cds_context *event);

pupnp_function pmsd_cds_base_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_base_categorizer_get_query_interface(void);
