// Query strategies of the older content database back end: the table of 22 operations through
// which it lists sortable and searchable properties, browses, searches, lists distinct values
// and reads and writes metadata rows. LMT answers browse sorting and search from the cache
// table alone and offers only the properties with a cache column; STD offers every definition
// and falls back to metadata joins where the cache does not cover a request.
//
// The row operations (set_int to get_row_eid, refresh_replaceable_data) are the same in both
// variants. Browse, search and the value listings choose between the cache and the metadata
// statement families of cdsrdb/pcdsrdb_sqlitedb.h: LMT always reads the cache; STD reads it
// whenever every definition a request sorts or searches by is cached, and joins metadata rows
// otherwise. STD has no search among given objects (slot 5 is NULL).
#pragma once

#include "cdsrdb/pcdsrdb_metadata.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

struct sqlite3_stmt;
struct pcdsrdb_sqlite;
struct pcdsrdb_sqlite_connection;
struct pcdsrdb_sqlite_search_node;

typedef struct pcdsrdb_sqlite_strategy pcdsrdb_sqlite_strategy;

// Sort keys are a pu_array of pcdsrdb_sqlitedb_sort_key (cdsrdb/pcdsrdb_sqlitedb.h), in the order
// of the SortCriteria.
struct pcdsrdb_sqlite_strategy {
    void (*destroy)(pcdsrdb_sqlite_strategy *s);  // 0
    pu_bool (*get_sortable_properties)(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded,
                                       pu_ptr_array *out);  // 1
    pu_bool (*get_searchable_properties)(pcdsrdb_sqlite_strategy *s, const pu_ptr_array *excluded,
                                         pu_ptr_array *out);  // 2
    pu_bool (*browse_children)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                               int64_t container, uint32_t start, uint32_t count,
                               const pu_array *sort_keys, uint32_t *total,
                               uint32_t *returned);  // 3
    pu_bool (*search_below)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                            int64_t container, const pcdsrdb_sqlite_search_node *tree,
                            uint32_t start, uint32_t count, const pu_array *sort_keys,
                            uint32_t *total, uint32_t *returned);  // 4
    pu_bool (*search_in_list)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                              const pu_uint64_array *oids, const pcdsrdb_sqlite_search_node *tree,
                              uint32_t start, uint32_t count, const pu_array *sort_keys,
                              uint32_t *total, uint32_t *returned);  // 5
    pu_bool (*set_int)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t oid,
                       uint32_t name, uint32_t value);  // 6
    pu_bool (*add_int)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t oid,
                       uint32_t name, int64_t amount);  // 7
    pu_bool (*prepare_attributes)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                                  int64_t oid, struct sqlite3_stmt **statement);  // 8
    pu_bool (*prepare_metadata)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                                int64_t oid, struct sqlite3_stmt **attributes,
                                struct sqlite3_stmt **elements);  // 9
    pu_bool (*prepare_metadata_of_list)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                                        const pu_uint64_array *oids,
                                        struct sqlite3_stmt **attributes,
                                        struct sqlite3_stmt **elements);  // 10
    pu_bool (*prepare_int)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t oid,
                           uint32_t name, struct sqlite3_stmt **statement,
                           pu_uchar_array *scratch);  // 11
    pu_bool (*is_stored_property)(pcdsrdb_sqlite_strategy *s,
                                  const pcdsrdb_metadata *definition);  // 12
    pu_bool (*insert_value)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c, int64_t oid,
                            uint32_t mid, uint32_t eid, const pcdsrdb_metadata *definition,
                            const char *value);                                               // 13
    int64_t (*get_row_oid)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);       // 14
    uint32_t (*get_row_name)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);     // 15
    int64_t (*get_row_int)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);       // 16
    const char *(*get_row_text)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);  // 17
    uint32_t (*get_row_mid)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);      // 18
    uint32_t (*get_row_eid)(pcdsrdb_sqlite_strategy *s, struct sqlite3_stmt *statement);      // 19
    pu_bool (*get_values)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                          int64_t container, const pcdsrdb_metadata *definition,
                          const pcdsrdb_sqlite_search_node *tree, uint32_t start, uint32_t count,
                          int32_t order, uint32_t *total, uint32_t *returned,
                          pu_str_array *values);  // 20
    pu_bool (*refresh_replaceable_data)(pcdsrdb_sqlite_strategy *s, pcdsrdb_sqlite_connection *c,
                                        const pu_param *pairs);  // 21
    struct pcdsrdb_sqlite *owner;                                // not owned
    pu_bool lmt;
};

// A new strategy for owner, or NULL.
pcdsrdb_sqlite_strategy *pcdsrdb_sqlite_strategy_create_lmt(struct pcdsrdb_sqlite *owner);
pcdsrdb_sqlite_strategy *pcdsrdb_sqlite_strategy_create_std(struct pcdsrdb_sqlite *owner);

// The 30 property names LMT can sort and search by, in their order; *count receives 30.
const char *const *pcdsrdb_sqlite_lmt_property_names(uint32_t *count);

// Whether a definition is served by the cache family: for LMT always (a property without a
// cache column then fails the statement), for STD the 25 cached well-known definitions
// (res@protocolInfo only when res values are cached).
pu_bool pcdsrdb_sqlite_strategy_is_cached(const pcdsrdb_sqlite_strategy *s,
                                          const pcdsrdb_metadata *definition);
// Whether every relation of the tree (NULL: none) has a cached definition.
pu_bool pcdsrdb_sqlite_strategy_is_cached_search(const pcdsrdb_sqlite_strategy *s,
                                                 const struct pcdsrdb_sqlite_search_node *tree);
