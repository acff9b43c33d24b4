// The property categorizer: one container per distinct value of a DIDL-Lite property (an
// album, a genre, an artist) below its own container, each holding references to the items
// with that value. Nested categorizers repeat the grouping inside each value container of
// their parent (genre, then artist), and are told of events with that container as the parent.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

// out receives the value container's title for the object, NUL-terminated.
typedef pu_bool (*pmsd_cds_property_categorizer_title_generate_handler)(
    const pav_didl_object *object, pu_uchar_array *out, void *user);
// out receives a new container's id, NUL-terminated.
typedef pu_bool (*pmsd_cds_property_categorizer_id_generate_handler)(pcrawler_fs_cds_context *event,
                                                                     const char *parent_id,
                                                                     const char *title,
                                                                     pu_uchar_array *out,
                                                                     void *user);

typedef pu_bool (*pmsd_cds_property_categorizer_set_text_function)(const char *text,
                                                                   void *instance);
typedef pu_bool (*pmsd_cds_property_categorizer_set_byte_function)(uint8_t value, void *instance);
typedef pu_bool (*pmsd_cds_property_categorizer_set_title_generate_handler_function)(
    pmsd_cds_property_categorizer_title_generate_handler handler, void *user, void *instance);
typedef pu_bool (*pmsd_cds_property_categorizer_set_id_generate_handler_function)(
    pmsd_cds_property_categorizer_id_generate_handler handler, void *user, void *instance);

// (text, instance): the default value may be NULL; the others must not.
const char *pmsd_cds_property_categorizer_interface_name_set_default_property_value(void);
const char *pmsd_cds_property_categorizer_interface_name_set_target_property(void);
const char *pmsd_cds_property_categorizer_interface_name_set_target_class(void);
const char *pmsd_cds_property_categorizer_interface_name_set_create_class(void);
const char *pmsd_cds_property_categorizer_interface_name_enable_intermediate_container_creation(
    void);
// (handler, user, instance).
const char *pmsd_cds_property_categorizer_interface_name_set_title_generate_handler(void);
const char *pmsd_cds_property_categorizer_interface_name_set_id_generate_handler(void);
// (byte, instance).
const char *pmsd_cds_property_categorizer_interface_name_enable_ref_item_creation(void);

// The default title: the object's first value of the target property, or the default property
// value when the object has none (or only an empty one). instance is the categorizer.
pu_bool pmsd_cds_property_categorizer_default_title(const pav_didl_object *object,
                                                    pu_uchar_array *out, void *instance);

pupnp_function pmsd_cds_property_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_property_categorizer_get_query_interface(void);
