// The date categorizer: files items by their dc:date into year, month and (optionally) day
// containers below its own container and references each item in the deepest level. A date
// 2024-05-07 with the prefix "ID" gives ID2024 (titled 2024), ID202405 (2024/05) and
// ID20240507 (2024/05/07). Containers left empty are removed at the end of every run.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

typedef pu_bool (*pmsd_cds_date_categorizer_set_text_function)(const char *text, void *instance);
typedef pu_bool (*pmsd_cds_date_categorizer_enable_day_category_function)(uint8_t value,
                                                                          void *instance);

// (class, instance): the class of the date containers (an interned class name).
const char *pmsd_cds_date_categorizer_interface_name_set_target_class(void);
// (class, instance): adds a createClass of the date containers unless present.
const char *pmsd_cds_date_categorizer_interface_name_set_create_class(void);
// (byte, instance): 0 puts the references into the month containers.
const char *pmsd_cds_date_categorizer_interface_name_enable_day_category(void);

pupnp_function pmsd_cds_date_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_date_categorizer_get_query_interface(void);
