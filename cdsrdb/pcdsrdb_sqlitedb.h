// The SQL layer of the older content database back end (database version "4.0"): the fixed
// statements on its tables "object", "child", "metadata", "cache", "disabled_root_object",
// "object_info" and the one-value tables, the subtree deletions, the empty-container query and
// the rewriting of replaceable title prefixes.
//
// Opening a handle, running, preparing and stepping with bounded retries, the transaction
// statements, the integrity check and the one-value tables that both back ends share (version,
// reset token) are the current back end's (cdsrdb/pcdsrdb_sqlite2_db.h); the functions here
// that bear those names forward to them.
//
// Every function takes the SQLite handle of the open transaction first and returns true on
// success, false after logging under the tag "pcdsrdb_sqlitedb"; SQLite's error state stays on
// the handle. Texts (object ids, titles, paths, names and values) always travel as bound
// parameters; only numbers the program makes (oids, update ids, definition numbers, bits) are
// written into statement texts, which are built in the scratch buffer the caller passes.
// Oids are 64-bit throughout.
#pragma once

#include "cdsrdb/pcdsrdb_metadata.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

struct sqlite3;
struct sqlite3_stmt;
struct pcdsrdb_sqlite_search_node;

// One row of the object table as read by the lookup by object id. Texts are owned (pu_alloc)
// and released with pcdsrdb_sqlitedb_object_free.
typedef struct pcdsrdb_sqlitedb_object {
    int64_t oid;
    int64_t pid;
    int64_t rid;
    int32_t type;  // 1 item, 2 container
    char *parent_id;
    char *ref_id;  // NULL for an original object
    uint32_t container_update_id;
    uint32_t object_update_id;
    pu_bool disabled;
    pu_bool sptv;
    pu_bool catv;
} pcdsrdb_sqlitedb_object;

void pcdsrdb_sqlitedb_object_free(pcdsrdb_sqlitedb_object *object);

// A cache row; texts are borrowed. class and title are required.
typedef struct pcdsrdb_sqlitedb_cache_row {
    const char *class_name;  // with the "." appended
    const char *title;
    const char *creator;
    const char *album;
    const char *album_art_uri;
    const char *upper_transferable_tag;
    const char *genre;
    const char *date;
    const char *channel_name;
    const char *res;
    const char *protocol_info;
    const char *actor;
    const char *author;
    uint32_t track_number;  // 0 is stored as NULL
    const char *rating;
    uint8_t searchable;
    const char *object_type;
    const char *file;
    const char *cfid;
    const char *info;         // integer flags as text
    uint32_t play_count;      // 0 is stored as NULL
    uint32_t create_time;     // 0 is stored as NULL
    uint32_t last_play_time;  // 0 is stored as NULL
    uint32_t object_update_id;
    uint32_t container_update_id;  // 4294967295 (not a container) is stored as NULL
    int32_t sort_order;
    uint8_t audio, music, video, image, photo;
} pcdsrdb_sqlitedb_cache_row;

// Columns of pcdsrdb_sqlitedb_select_referrers, combined by OR; read back in this order.
enum {
    PCDSRDB_SQLITEDB_REFERRER_OID = 1,
    PCDSRDB_SQLITEDB_REFERRER_PID = 2,
    PCDSRDB_SQLITEDB_REFERRER_TYPE = 4,
    PCDSRDB_SQLITEDB_REFERRER_OBJECT_ID = 8,
    PCDSRDB_SQLITEDB_REFERRER_PARENT_ID = 16,
    PCDSRDB_SQLITEDB_REFERRER_REF_ID = 32,
    PCDSRDB_SQLITEDB_REFERRER_CONTAINER_UPDATE_ID = 64,
    PCDSRDB_SQLITEDB_REFERRER_OBJECT_UPDATE_ID = 128,
    PCDSRDB_SQLITEDB_REFERRER_DISABLED = 256,
};

// One row of a referrer statement; texts are SQLite's own, valid until the next step.
typedef struct pcdsrdb_sqlitedb_referrer {
    int64_t oid;
    int64_t pid;
    int32_t type;
    const char *object_id;
    const char *parent_id;
    const char *ref_id;
    uint32_t container_update_id;
    uint32_t object_update_id;
    pu_bool disabled;
} pcdsrdb_sqlitedb_referrer;

// Execution (shared with the current back end).
struct sqlite3 *pcdsrdb_sqlitedb_open(const char *path);
pu_bool pcdsrdb_sqlitedb_close(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlitedb_exec(struct sqlite3 *handle, const char *sql);
pu_bool pcdsrdb_sqlitedb_prepare(struct sqlite3 *handle, const char *sql,
                                 struct sqlite3_stmt **statement);
// *done is false when a row is available, true when the statement has finished.
pu_bool pcdsrdb_sqlitedb_step(struct sqlite3_stmt *statement, pu_bool *done);
pu_bool pcdsrdb_sqlitedb_begin(struct sqlite3 *handle, uint32_t number, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_commit(struct sqlite3 *handle, uint32_t number, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_rollback(struct sqlite3 *handle, uint32_t number, pu_uchar_array *scratch);
// *damaged (may be NULL) tells a damaged file from a check that could not run.
pu_bool pcdsrdb_sqlitedb_integrity_check(struct sqlite3 *handle, pu_bool *damaged);
pu_bool pcdsrdb_sqlitedb_interrupt(struct sqlite3 *handle);
// Appends text with every "'" doubled / escaped for LIKE ... ESCAPE '\'. For statements built
// by later layers from text that the program itself owns; contents never go this way.
pu_bool pcdsrdb_sqlitedb_append_quoted(pu_uchar_array *buffer, const char *text);
pu_bool pcdsrdb_sqlitedb_append_like_escaped(pu_uchar_array *buffer, const char *text);

// One-value tables.
pu_bool pcdsrdb_sqlitedb_get_db_version(struct sqlite3 *handle, pu_uchar_array *version,
                                        pu_bool *damaged);
pu_bool pcdsrdb_sqlitedb_get_reset_token(struct sqlite3 *handle, pu_uchar_array *token);
pu_bool pcdsrdb_sqlitedb_renew_reset_token(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlitedb_next_number(struct sqlite3 *handle, int64_t *value);
pu_bool pcdsrdb_sqlitedb_next_oid(struct sqlite3 *handle, int64_t *oid);
pu_bool pcdsrdb_sqlitedb_reset_oid_sequence(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlitedb_add_system_update_id(struct sqlite3 *handle, pu_uchar_array *scratch,
                                              uint32_t amount);
// The low 32 bits; a NULL value succeeds at once; no row succeeds without storing.
pu_bool pcdsrdb_sqlitedb_get_system_update_id(struct sqlite3 *handle, uint32_t *value);

// Table object.
pu_bool pcdsrdb_sqlitedb_insert_object(struct sqlite3 *handle, int64_t oid, int64_t pid,
                                       int64_t rid, int32_t type, const char *object_id,
                                       const char *parent_id, const char *ref_id,
                                       const char *original_id, uint32_t container_update_id,
                                       uint32_t object_update_id, pu_bool sptv, pu_bool catv);
pu_bool pcdsrdb_sqlitedb_delete_object(struct sqlite3 *handle, int64_t oid,
                                       pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_all_objects(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlitedb_prepare_find_object(struct sqlite3 *handle,
                                             struct sqlite3_stmt **statement);
// False when there is no such object or on error; *found (may be NULL) tells the two apart.
pu_bool pcdsrdb_sqlitedb_find_object(struct sqlite3_stmt *statement, const char *object_id,
                                     pcdsrdb_sqlitedb_object *object, pu_bool *found);
pu_bool pcdsrdb_sqlitedb_select_referrers(struct sqlite3 *handle, int64_t oid, uint32_t columns,
                                          pu_uchar_array *scratch, struct sqlite3_stmt **statement);
void pcdsrdb_sqlitedb_read_referrer(struct sqlite3_stmt *statement, uint32_t columns,
                                    pcdsrdb_sqlitedb_referrer *row);
// The list must not be empty.
pu_bool pcdsrdb_sqlitedb_select_update_ids(struct sqlite3 *handle, const pu_uint64_array *oids,
                                           pu_uchar_array *scratch,
                                           struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_set_container_update_id(struct sqlite3 *handle, int64_t oid,
                                                 uint32_t update_id, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_set_object_update_id(struct sqlite3 *handle, int64_t oid,
                                              uint32_t update_id, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_count_enabled_children(struct sqlite3 *handle, int64_t oid,
                                                uint32_t *count);
// Parallel lists: parent oids and their numbers of enabled references below the container.
pu_bool pcdsrdb_sqlitedb_count_references_by_parent(struct sqlite3 *handle, int64_t oid,
                                                    pu_uint64_array *parents,
                                                    pu_uint32_array *counts);
// pairs is a flat list (parent, count, parent, count, ...) that the rows add to.
pu_bool pcdsrdb_sqlitedb_list_reference_parents(struct sqlite3 *handle, int64_t oid,
                                                pu_uint64_array *pairs);
pu_bool pcdsrdb_sqlitedb_select_descendant_object_ids(struct sqlite3 *handle, int64_t oid,
                                                      struct sqlite3_stmt **statement);

// Disabled state.
pu_bool pcdsrdb_sqlitedb_set_disabled(struct sqlite3 *handle, int64_t oid, pu_bool disabled,
                                      pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_set_disabled_descendants(struct sqlite3 *handle, int64_t oid,
                                                  pu_bool disabled, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_set_disabled_targets_below(struct sqlite3 *handle, int64_t oid,
                                                    pu_bool disabled, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_disable_children_of_disabled(struct sqlite3 *handle,
                                                      pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_disable_references_of_disabled(struct sqlite3 *handle,
                                                        pu_uchar_array *scratch);

// Table child.
pu_bool pcdsrdb_sqlitedb_prepare_insert_child(struct sqlite3 *handle,
                                              struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_insert_child(struct sqlite3_stmt *statement, int64_t ancestor,
                                      int64_t oid);
pu_bool pcdsrdb_sqlitedb_select_ancestors(struct sqlite3 *handle, int64_t oid,
                                          pu_uchar_array *scratch, struct sqlite3_stmt **statement);
int64_t pcdsrdb_sqlitedb_read_ancestor(struct sqlite3_stmt *statement);
pu_bool pcdsrdb_sqlitedb_has_descendants(struct sqlite3 *handle, int64_t oid, pu_bool *has);
pu_bool pcdsrdb_sqlitedb_delete_child_rows(struct sqlite3 *handle, int64_t oid,
                                           pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_all_child_rows(struct sqlite3 *handle);

// Table metadata. The statements whose names begin with "select" yield oid, name,
// int_value, text_value and, where selected, mid and eid.
pu_bool pcdsrdb_sqlitedb_prepare_insert_metadata(struct sqlite3 *handle,
                                                 struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_insert_metadata_text(struct sqlite3_stmt *statement, int64_t oid,
                                              uint32_t mid, uint32_t eid, uint32_t name,
                                              const char *text);
pu_bool pcdsrdb_sqlitedb_insert_metadata_int(struct sqlite3_stmt *statement, int64_t oid,
                                             uint32_t mid, uint32_t eid, uint32_t name,
                                             int64_t value);
// ?5 the value, ?6 the text or NULL.
pu_bool pcdsrdb_sqlitedb_insert_metadata_value(struct sqlite3_stmt *statement, int64_t oid,
                                               uint32_t mid, uint32_t eid, uint32_t name,
                                               int64_t value, const char *text);
pu_bool pcdsrdb_sqlitedb_set_metadata_int(struct sqlite3 *handle, int64_t oid, uint32_t name,
                                          int64_t value, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_add_metadata_int(struct sqlite3 *handle, int64_t oid, uint32_t name,
                                          int64_t amount, pu_uchar_array *scratch);
// Sets the cache column (a bare column name the program holds) of the object's cache rows to
// the integer of its first metadata row of the definition, 0 as NULL.
pu_bool pcdsrdb_sqlitedb_refresh_cache_int(struct sqlite3 *handle, int64_t oid, uint32_t name,
                                           const char *column, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_select_metadata_int(struct sqlite3 *handle, int64_t oid, uint32_t name,
                                             pu_uchar_array *scratch,
                                             struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_select_attributes(struct sqlite3 *handle, int64_t oid,
                                           pu_uchar_array *scratch,
                                           struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_select_elements(struct sqlite3 *handle, int64_t oid,
                                         pu_uchar_array *scratch, struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_select_attributes_of_list(struct sqlite3 *handle,
                                                   const pu_uint64_array *oids,
                                                   pu_uchar_array *scratch,
                                                   struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_select_elements_of_list(struct sqlite3 *handle,
                                                 const pu_uint64_array *oids,
                                                 pu_uchar_array *scratch,
                                                 struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_update_metadata_bits(struct sqlite3 *handle, const pu_uint64_array *oids,
                                              uint32_t bits, pu_bool set, uint32_t name,
                                              pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_metadata(struct sqlite3 *handle, int64_t oid,
                                         pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_all_metadata(struct sqlite3 *handle);

// Table cache.
pu_bool pcdsrdb_sqlitedb_insert_cache(struct sqlite3 *handle, int64_t oid,
                                      const pcdsrdb_sqlitedb_cache_row *row);
pu_bool pcdsrdb_sqlitedb_delete_cache(struct sqlite3 *handle, int64_t oid, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_all_cache(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlitedb_set_container_uid(struct sqlite3 *handle, int64_t oid, uint32_t update_id,
                                           pu_uchar_array *scratch);
// The class without its trailing dots as a NUL-terminated text; *found false when no row.
pu_bool pcdsrdb_sqlitedb_get_class(struct sqlite3 *handle, int64_t oid, pu_uchar_array *out,
                                   pu_bool *found);
pu_bool pcdsrdb_sqlitedb_update_info_bits(struct sqlite3 *handle, const pu_uint64_array *oids,
                                          uint32_t bits, pu_bool set, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_get_original_infos(struct sqlite3 *handle, const pu_uint64_array *oids,
                                            pu_str_array *object_ids, pu_uint32_array *infos,
                                            pu_uchar_array *scratch);
// *found false when no object below the container has the file.
pu_bool pcdsrdb_sqlitedb_find_object_id_by_file(struct sqlite3 *handle, int64_t container,
                                                const char *file, pu_uchar_array *object_id,
                                                pu_bool *found);
pu_bool pcdsrdb_sqlitedb_get_removable_items(struct sqlite3 *handle, uint32_t info_name,
                                             const char *pattern, uint32_t limit, uint32_t offset,
                                             const pu_uint64_array *excluded, pu_str_array *files,
                                             pu_uchar_array *scratch);

// Subtree deletion, each selecting through the child rows of the container (so they run
// before those rows go); pcdsrdb_sqlitedb_destroy_subtree runs them in their order.
pu_bool pcdsrdb_sqlitedb_delete_reference_metadata(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_descendant_cache(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_descendant_metadata(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_descendant_object_info(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_reference_child_rows(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_descendant_references(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_descendant_objects(struct sqlite3 *handle, int64_t container);
pu_bool pcdsrdb_sqlitedb_delete_subtree_child_rows(struct sqlite3 *handle, int64_t container);

// Table disabled_root_object.
pu_bool pcdsrdb_sqlitedb_insert_disabled_root(struct sqlite3 *handle, int64_t oid,
                                              pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_disabled_root(struct sqlite3 *handle, int64_t oid,
                                              pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_delete_disabled_roots_below(struct sqlite3 *handle, int64_t oid,
                                                     pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlitedb_count_disabled_roots(struct sqlite3 *handle, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_delete_all_disabled_roots(struct sqlite3 *handle);

// Table object_info. get gives a pu_alloc copy in *value, NULL when there is no row.
pu_bool pcdsrdb_sqlitedb_insert_object_info(struct sqlite3 *handle, const char *object_id,
                                            const char *name, const char *value);
pu_bool pcdsrdb_sqlitedb_get_object_info(struct sqlite3 *handle, const char *object_id,
                                         const char *name, char **value);
pu_bool pcdsrdb_sqlitedb_delete_object_info(struct sqlite3 *handle, const char *object_id,
                                            const char *name);
pu_bool pcdsrdb_sqlitedb_delete_object_info_of_object(struct sqlite3 *handle,
                                                      const char *object_id);
pu_bool pcdsrdb_sqlitedb_delete_all_object_info(struct sqlite3 *handle);

// The object ids of the topmost containers below the container that hold no item.
pu_bool pcdsrdb_sqlitedb_get_empty_containers(struct sqlite3 *handle, int64_t container,
                                              pu_str_array *ids);
// Rewrites the replaceable part of titles, albums and metadata texts that begin with a
// "{{name}}" prefix, for each (prefix, value) pair of the list: the simple form when the name
// ends after its first "}}", the suffix form when it holds another.
pu_bool update_replaceable_data(struct sqlite3 *handle, const pu_param *pairs);

// Browse and search statements (cdsrdb/pcdsrdb_sqlitedb_query.cpp). Two families: the cache
// family reads the flat cache rows and knows only the properties with a cache column; the
// metadata family joins one metadata alias ("m0", "m1", ...) per property of a property list
// and knows every definition. Every criteria value is a bound parameter (texts as text, values
// of the number types as 64-bit integers, LIKE patterns as text with "%", "_" and "\"
// escaped); definitions and sort keys only pick fixed columns and the definition numbers the
// program holds. Each ORDER BY of a page ends with the object's oid, so that pages neither
// repeat nor skip an object among equal keys.

// One key of a SortCriteria.
typedef struct pcdsrdb_sqlitedb_sort_key {
    const pcdsrdb_metadata *definition;
    pu_bool descending;
} pcdsrdb_sqlitedb_sort_key;

// The connection's visibility: disabled objects are seen only when shown; SPTV and CATV
// objects are hidden when asked.
typedef struct pcdsrdb_sqlitedb_visibility {
    pu_bool show_disabled;
    pu_bool hide_sptv;
    pu_bool hide_catv;
} pcdsrdb_sqlitedb_visibility;

// Order of the value queries.
enum { PCDSRDB_SQLITEDB_ORDER_ASCENDING = 1, PCDSRDB_SQLITEDB_ORDER_DESCENDING = 2 };

// The qualified cache column of a property ("c.title", "o.object_id"), NULL for none; the bare
// column name after its "o." or "c.".
const char *pcdsrdb_sqlitedb_cache_column_qualified(const char *property);
const char *pcdsrdb_sqlitedb_cache_column(const char *property);
// "@id", "@parentID", "upnp:class" and "dc:title" are never NULL.
pu_bool pcdsrdb_sqlitedb_is_never_null_property(const char *property);
// Appends the tree's condition and the values it binds; false when a relation cannot be
// translated.
pu_bool pcdsrdb_sqlitedb_append_search_tree_cache(const struct pcdsrdb_sqlite_search_node *tree,
                                                  pu_uchar_array *text,
                                                  pcdsrdb_sqlite2_search_bindings *bindings);
pu_bool pcdsrdb_sqlitedb_append_search_tree_metadata(const struct pcdsrdb_sqlite_search_node *tree,
                                                     const pu_ptr_array *properties,
                                                     pu_uchar_array *text,
                                                     pcdsrdb_sqlite2_search_bindings *bindings);
// Appends the tree's definitions that the list does not hold yet, left sides first.
pu_bool pcdsrdb_sqlitedb_collect_search_properties(pu_ptr_array *properties,
                                                   const struct pcdsrdb_sqlite_search_node *tree);

// Row statements yield oid (64-bit) and type; value statements the value text; counts run.
// container is an oid (the root is 1); start and count a page (0 and 0: all); sort_keys a
// pu_array of pcdsrdb_sqlitedb_sort_key or NULL; tree NULL for every object.
pu_bool pcdsrdb_sqlitedb_select_children_metadata(struct sqlite3 *handle, int64_t container,
                                                  uint32_t start, uint32_t count,
                                                  const pcdsrdb_sqlitedb_visibility *visibility,
                                                  const pu_array *sort_keys,
                                                  pu_uchar_array *scratch,
                                                  struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_select_children_cache(struct sqlite3 *handle, int64_t container,
                                               uint32_t start, uint32_t count,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               const pu_array *sort_keys, pu_uchar_array *scratch,
                                               struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_children(struct sqlite3 *handle, int64_t container,
                                        const pcdsrdb_sqlitedb_visibility *visibility,
                                        pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_search_metadata(struct sqlite3 *handle, int64_t container,
                                         const struct pcdsrdb_sqlite_search_node *tree,
                                         uint32_t start, uint32_t count,
                                         const pcdsrdb_sqlitedb_visibility *visibility,
                                         const pu_array *sort_keys, pu_uchar_array *scratch,
                                         struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_search_metadata(struct sqlite3 *handle, int64_t container,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               const struct pcdsrdb_sqlite_search_node *tree,
                                               pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_search_cache(struct sqlite3 *handle, int64_t container,
                                      const struct pcdsrdb_sqlite_search_node *tree, uint32_t start,
                                      uint32_t count, const pcdsrdb_sqlitedb_visibility *visibility,
                                      const pu_array *sort_keys, pu_uchar_array *scratch,
                                      struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_search_cache(struct sqlite3 *handle, int64_t container,
                                            const pcdsrdb_sqlitedb_visibility *visibility,
                                            const struct pcdsrdb_sqlite_search_node *tree,
                                            pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_search_list_cache(struct sqlite3 *handle, const pu_uint64_array *oids,
                                           const struct pcdsrdb_sqlite_search_node *tree,
                                           uint32_t start, uint32_t count,
                                           const pcdsrdb_sqlitedb_visibility *visibility,
                                           const pu_array *sort_keys, pu_uchar_array *scratch,
                                           struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_search_list_cache(struct sqlite3 *handle,
                                                 const pu_uint64_array *oids,
                                                 const struct pcdsrdb_sqlite_search_node *tree,
                                                 const pcdsrdb_sqlitedb_visibility *visibility,
                                                 pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_select_values_metadata(struct sqlite3 *handle, int64_t container,
                                                const pcdsrdb_metadata *definition,
                                                const struct pcdsrdb_sqlite_search_node *tree,
                                                uint32_t start, uint32_t count, int32_t order,
                                                const pcdsrdb_sqlitedb_visibility *visibility,
                                                pu_uchar_array *scratch,
                                                struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_values_metadata(struct sqlite3 *handle, int64_t container,
                                               const pcdsrdb_metadata *definition,
                                               const struct pcdsrdb_sqlite_search_node *tree,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_select_values_cache(struct sqlite3 *handle, int64_t container,
                                             const char *property,
                                             const struct pcdsrdb_sqlite_search_node *tree,
                                             uint32_t start, uint32_t count, int32_t order,
                                             const pcdsrdb_sqlitedb_visibility *visibility,
                                             pu_uchar_array *scratch,
                                             struct sqlite3_stmt **statement);
pu_bool pcdsrdb_sqlitedb_count_values_cache(struct sqlite3 *handle, int64_t container,
                                            const char *property,
                                            const struct pcdsrdb_sqlite_search_node *tree,
                                            const pcdsrdb_sqlitedb_visibility *visibility,
                                            pu_uchar_array *scratch, uint32_t *count);
pu_bool pcdsrdb_sqlitedb_select_disabled_roots(struct sqlite3 *handle, uint32_t start,
                                               uint32_t count, const pu_array *sort_keys,
                                               pu_uchar_array *scratch,
                                               struct sqlite3_stmt **statement);
