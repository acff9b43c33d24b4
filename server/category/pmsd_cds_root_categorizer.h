// The root categorizer: one top-level category container (for example "CAT-VIDEO") with a
// group of child categorizers below it. It passes an event to its children only when the
// event's object derives from one of its target classes; removals always pass.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

typedef pu_bool (*pmsd_cds_root_categorizer_set_target_class_function)(const char *class_name,
                                                                       void *instance);

const char *pmsd_cds_root_categorizer_interface_name_set_target_class(void);
pupnp_function pmsd_cds_root_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_root_categorizer_get_query_interface(void);
