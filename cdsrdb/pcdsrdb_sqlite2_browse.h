// Read operations of the current content database back end: BrowseDirectChildren,
// BrowseMetadata, Search (with the checks and rewrites of SortCriteria and SearchCriteria that
// come before its SQL), the page of disabled roots, and the lookups by id and by path, the
// empty containers, the removable items and the original infos.
//
// Browse of children, search and disabled roots only choose rows and keep them in the
// connection; make_result (cdsrdb/pcdsrdb_sqlite2_result.h) turns them into DIDL-Lite. All run
// inside a transaction of either kind.
//
// What a client may see: disabled objects only when the connection shows them, and objects
// restricted by the SPTV or CATV rating only when the connection's parameter
// "disable-sptv-rating" or "disable-catv-rating" does not begin with "1". A search for one
// file path applies the same visibility.
//
// Sorted pages are stable: the object id is added as the last sort key, so that paging through
// equal keys neither repeats nor skips rows.
#pragma once

#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"

// Requested counts above this (or 0) become this when the connection has a result byte
// limit.
#define PCDSRDB_SQLITE2_MAX_RESULT_COUNT 512

// Fills the table slots of the operations below: 27, 29 to 32, 40, 41, 48, 49, 53, 55, 56.
void pcdsrdb_sqlite2_fill_query_operations(pcdsrdb_operations *ops);

// Every entry must be "+" or "-" followed by one of the sortable properties; an empty list
// passes.
pu_bool pcdsrdb_sqlite2_check_sort_criteria(const pu_str_array *sort_criteria);
// The three passes over a parsed SearchCriteria tree before its translation. The rewrite
// decodes backslash-quote pairs, makes upnp:class "=" a derivedfrom, and lets dc:title "=" and
// "!=" also compare the text behind a "{{...}}" prefix; it may replace nodes, so it works on
// the place that holds the root. Validation accepts only the searchable properties and, where
// a value is compared as a number, only an optional "-" and digits. Conversion turns object
// ids of @id, @parentID and @refID ("=" and "!=") into oids and dc:date values into seconds;
// it sets the connection's error code (4 for a value that is not a date).
pu_bool pcdsrdb_sqlite2_rewrite_search_criteria(pcdsrdb_sqlite2_search_node **tree);
pu_bool pcdsrdb_sqlite2_validate_search_criteria(const pcdsrdb_sqlite2_search_node *tree);
pu_bool pcdsrdb_sqlite2_convert_search_values(pcdsrdb_sqlite2_connection *c,
                                              pcdsrdb_sqlite2_search_node *tree);
// Appends, for each id in order, its oid or 0 when no object has that id.
pu_bool pcdsrdb_sqlite2_object_ids_to_oids(pcdsrdb_sqlite2_connection *c,
                                           const pu_str_array *object_ids, pu_uint64_array *oids);

// Operations of the table.
pu_bool pcdsrdb_sqlite2_search(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                               const pu_ip_array *others, const char *container_id,
                               const char *search_criteria, const char *filter,
                               const char *additional_filter, uint32_t start, uint32_t count,
                               const char *sort_criteria, uint32_t *total_matches, uint32_t *found,
                               uint32_t *update_id);
pu_bool pcdsrdb_sqlite2_browse_direct_children(pcdsrdb *db, pcdsrdb_connection *c,
                                               const pu_ip *local, const pu_ip_array *others,
                                               const char *container_id, const char *filter,
                                               const char *additional_filter, uint32_t start,
                                               uint32_t count, const char *sort_criteria,
                                               uint32_t *total_matches, uint32_t *found,
                                               uint32_t *update_id);
pu_bool pcdsrdb_sqlite2_browse_metadata(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                        const pu_ip_array *others, const char *object_id,
                                        const char *filter, const char *additional_filter,
                                        pu_uchar_array *result, uint32_t *update_id);
pu_bool pcdsrdb_sqlite2_exists(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                               pu_bool *exists);
pu_bool pcdsrdb_sqlite2_get_disabled_roots(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                           const pu_ip_array *others, const char *filter,
                                           const char *additional_filter, uint32_t start,
                                           uint32_t count, const char *sort_criteria,
                                           uint32_t *total_matches, uint32_t *found);
pu_bool pcdsrdb_sqlite2_get_object_info(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                        const char *name, char **value);
pu_bool pcdsrdb_sqlite2_get_empty_containers(pcdsrdb *db, pcdsrdb_connection *c,
                                             const char *container_id, pu_str_array *ids);
pu_bool pcdsrdb_sqlite2_get_empty_containers2(pcdsrdb *db, pcdsrdb_connection *c,
                                              const char *container_id, uint8_t mode,
                                              pu_str_array *ids);
pu_bool pcdsrdb_sqlite2_get_removable_items(pcdsrdb *db, pcdsrdb_connection *c, const char *pattern,
                                            uint32_t offset, uint32_t limit, pu_str_array *paths,
                                            const pu_str_array *excluded_ids);
pu_bool pcdsrdb_sqlite2_get_original_infos(pcdsrdb *db, pcdsrdb_connection *c, pu_str_array *ids,
                                           pu_uint32_array *flags);
pu_bool pcdsrdb_sqlite2_get_object_id_by_path(pcdsrdb *db, pcdsrdb_connection *c,
                                              const char *container_id, const char *path,
                                              pu_uchar_array *object_id);
