// The ranking categorizer: one container holding references to the top items by one property
// in descending order (the most recently added, the most recently played, the most played
// items of a class). The container is recomputed when a synchronisation run ends, not on
// every item event.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

// buffer receives a SearchCriteria or SortCriteria text, NUL-terminated.
typedef pu_bool (*pmsd_cds_ranking_categorizer_criteria_make_handler)(pu_uchar_array *buffer,
                                                                      void *user);

typedef pu_bool (*pmsd_cds_ranking_categorizer_set_item_count_function)(uint32_t count,
                                                                        void *instance);
typedef pu_bool (*pmsd_cds_ranking_categorizer_set_text_function)(const char *text, void *instance);
typedef pu_bool (*pmsd_cds_ranking_categorizer_set_criteria_make_handler_function)(
    pmsd_cds_ranking_categorizer_criteria_make_handler handler, void *user, void *instance);

// (count, instance); 10 at init.
const char *pmsd_cds_ranking_categorizer_interface_name_set_item_count(void);
// (text, instance): the class ranked ("object.item"), the property ranked by ("@id") and the
// container searched ("0").
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_class(void);
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_property(void);
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_container_id(void);
// (handler, user, instance): texts in place of the default criteria.
const char *pmsd_cds_ranking_categorizer_interface_name_set_search_criteria_make_handler(void);
const char *pmsd_cds_ranking_categorizer_interface_name_set_sort_criteria_make_handler(void);

// The default SearchCriteria for a class and property, e.g. upnp:class derivedfrom
// "object.item.videoItem" and @refID exists false and pemra:objectCreateTime != "0".
pu_bool pmsd_cds_ranking_categorizer_default_search_criteria(const char *target_class,
                                                             const char *target_property,
                                                             pu_uchar_array *out);

pupnp_function pmsd_cds_ranking_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_ranking_categorizer_get_query_interface(void);
