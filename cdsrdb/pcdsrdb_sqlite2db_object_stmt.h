// The SQL with which the current content database back end reads and writes objects in the
// tables of the "4.2" schema: reads by object id and oid, the writes of the four per-object
// tables and of the ancestor closure, children and disabled roots, the subtree changes of
// destroy, disable and enable, the child-count and update-id bookkeeping, the counts that
// guard disabling, the empty-container, removable-item and original-information lists, the
// name/value pairs of object_info, and the comparison that lets an update of an unchanged
// object be skipped.
//
// Every function runs on the SQLite handle of the caller's open transaction; where a
// statement cache is passed, the hot statements come from it (prepared once per
// transaction), every other statement is prepared for the one call and finalized before it
// returns. Results are true on success and false after a warning with a position; rows
// already appended to an output list stay there for the caller to clear.
#pragma once

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Enable modes of a visibility filter.
enum {
    PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED = 1,   // enabled objects only (the default)
    PCDSRDB_SQLITE2_ENABLE_MODE_DISABLED = 2,  // disabled objects only
    PCDSRDB_SQLITE2_ENABLE_MODE_ALL = 3,       // both (the connection shows disabled objects)
};

// Kinds of pcdsrdb_sqlite2db_count_descendants and pcdsrdb_sqlite2db_count_ancestors.
enum {
    PCDSRDB_SQLITE2_COUNT_ENABLED = 1,
    PCDSRDB_SQLITE2_COUNT_DISABLED = 2,
    PCDSRDB_SQLITE2_COUNT_REFERENCES = 3,
};

// Which objects a read may see, built by the caller from its connection's settings.
typedef struct pcdsrdb_sqlite2_visibility {
    uint32_t enable_mode;  // PCDSRDB_SQLITE2_ENABLE_MODE_*
    pu_bool allow_sptv;    // false hides objects restricted by the SPTV rating
    pu_bool allow_catv;    // false hides objects restricted by the CATV rating
} pcdsrdb_sqlite2_visibility;

// The row of table "object".
typedef struct pcdsrdb_sqlite2_object_record {
    int64_t oid;
    int32_t restricted;        // 0 or 1
    const char *dlna_managed;  // NULL stores NULL
    uint32_t uid;
    int32_t child_count;  // written by the insert only
} pcdsrdb_sqlite2_object_record;

// The row of table "object_cache". Optional values are NULL when absent and stored as NULL.
// is_disable_root is never written: a new row takes the column default, an update keeps it.
typedef struct pcdsrdb_sqlite2_object_cache_record {
    int64_t oid;
    const int64_t *rid;  // NULL: the object is no reference (rid stored equal to oid)
    int64_t pid;
    int32_t type;
    int32_t type2;
    int32_t enable;
    int32_t sptv_common_catv;
    int32_t sptv_common;
    int32_t common_catv;
    const char *title;
    int64_t date;  // seconds; 0 means none
    const char *album;
    uint32_t original_track_number;
    const uint32_t *last_play_time;
    const uint32_t *object_create_time;
    const uint32_t *play_count;
    const uint32_t *info;
    const char *object_id;
    const char *creator;
    const char *upnp_class;  // the whole class text; NULL stores NULL
} pcdsrdb_sqlite2_object_cache_record;

// The row of table "original_cache".
typedef struct pcdsrdb_sqlite2_original_cache_record {
    int64_t oid;
    const char *pemra_file;  // NULL stores NULL
    uint32_t pemra_info;
    int64_t date;
    int32_t is_video;
    uint64_t last_play_time;
} pcdsrdb_sqlite2_original_cache_record;

// Appends the WHERE condition of the filter ("1" for NULL); an unknown enable mode fails.
pu_bool pcdsrdb_sqlite2db_append_visibility(pu_uchar_array *text,
                                            const pcdsrdb_sqlite2_visibility *filter);
// Reads the eight columns oid, object_id, pid, rid, type, restricted, dlna_managed,
// child_count of the statement's current row into a zeroed row; on failure the row owns
// nothing.
pu_bool pcdsrdb_sqlite2db_read_object_row(struct sqlite3_stmt *statement,
                                          pcdsrdb_sqlite2_object_row *row);

// Reads by key. Every out may be NULL; *rid is 0 when the object is no reference. No row
// fails (the object operations report that as no such object).
pu_bool pcdsrdb_sqlite2db_find_object(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                      const char *object_id, int64_t *oid, int64_t *pid,
                                      int64_t *rid, int32_t *type, int32_t *type2, uint32_t *uid,
                                      pu_bool *enable);
// The object row of oid if the filter lets it be seen (NULL filter: any object); no row fails.
pu_bool pcdsrdb_sqlite2db_get_object(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, const pcdsrdb_sqlite2_visibility *filter,
                                     pcdsrdb_sqlite2_object_row *row);
// Append the object's id / stored description to text, followed by a NUL; no row fails.
pu_bool pcdsrdb_sqlite2db_get_object_id(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                        int64_t oid, pu_uchar_array *text);
pu_bool pcdsrdb_sqlite2db_get_didl(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                   int64_t oid, pu_uchar_array *text);
// Whether the container already holds an object whose rid is the target.
pu_bool pcdsrdb_sqlite2db_reference_exists(struct sqlite3 *handle,
                                           pcdsrdb_sqlite2_stmtmgr *statements,
                                           int64_t container_oid, int64_t target_oid,
                                           pu_bool *exists);
// The id of an object whose original has pemra:file equal to path and that lies, itself or
// through a reference, below the container; appended to text with a NUL. No row fails, and
// sets *missing when given (a file not stored yet is expected while crawling: debug only).
pu_bool pcdsrdb_sqlite2db_find_object_id_by_file(struct sqlite3 *handle, int64_t container_oid,
                                                 const char *path, pu_uchar_array *text,
                                                 pu_bool *missing = nullptr);

// Writes: update chooses the UPDATE statement over the INSERT.
pu_bool pcdsrdb_sqlite2db_write_object(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       const pcdsrdb_sqlite2_object_record *record, pu_bool update);
pu_bool pcdsrdb_sqlite2db_write_object_cache(struct sqlite3 *handle,
                                             pcdsrdb_sqlite2_stmtmgr *statements,
                                             const pcdsrdb_sqlite2_object_cache_record *record,
                                             pu_bool update);
// The cache row of a reference: a copy of its target's (rid) row under the new oid, parent
// and object id.
pu_bool pcdsrdb_sqlite2db_copy_object_cache(struct sqlite3 *handle,
                                            pcdsrdb_sqlite2_stmtmgr *statements,
                                            const char *object_id, int64_t new_oid, int64_t pid,
                                            int64_t rid);
pu_bool pcdsrdb_sqlite2db_write_original_cache(struct sqlite3 *handle,
                                               pcdsrdb_sqlite2_stmtmgr *statements,
                                               const pcdsrdb_sqlite2_original_cache_record *record,
                                               pu_bool update);
pu_bool pcdsrdb_sqlite2db_write_didl(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, const char *text, pu_bool update);
// The closure of a new object below the parent: the parent's ancestors (64-bit values), then
// the parent; closure is emptied first.
pu_bool pcdsrdb_sqlite2db_get_closure(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                      int64_t parent_oid, pu_uint64_array *closure);
// One child row (ancestor, new object) for each oid of the closure.
pu_bool pcdsrdb_sqlite2db_insert_closure(struct sqlite3 *handle,
                                         pcdsrdb_sqlite2_stmtmgr *statements,
                                         const pu_uint64_array *closure, int64_t new_oid);
// One child row for the parent and one for each of the parent's ancestors; nothing for a
// parent of -1 (the root has none).
pu_bool pcdsrdb_sqlite2db_insert_ancestors(struct sqlite3 *handle,
                                           pcdsrdb_sqlite2_stmtmgr *statements, int64_t parent_oid,
                                           int64_t new_oid);
// Adds 1 to (increment) or subtracts 1 from the object's child count.
pu_bool pcdsrdb_sqlite2db_change_child_count(struct sqlite3 *handle,
                                             pcdsrdb_sqlite2_stmtmgr *statements, int64_t oid,
                                             pu_bool increment);
pu_bool pcdsrdb_sqlite2db_set_uid(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                  int64_t oid, uint32_t uid);

// Children of a container, one page (offset, count; a count of 0 means no limit) in the order
// of the sort keys ("+" or "-" followed by a property name; NULL or empty for none); the rows
// are appended.
pu_bool pcdsrdb_sqlite2db_get_children(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       int64_t container_oid, uint32_t offset, uint32_t count,
                                       const pcdsrdb_sqlite2_visibility *filter, pu_array *rows,
                                       const pu_str_array *sort_keys);
pu_bool pcdsrdb_sqlite2db_count_children(struct sqlite3 *handle,
                                         pcdsrdb_sqlite2_stmtmgr *statements, int64_t container_oid,
                                         const pcdsrdb_sqlite2_visibility *filter, uint32_t *count);
// The objects at which a disable started, whatever the visibility.
pu_bool pcdsrdb_sqlite2db_get_disabled_roots(struct sqlite3 *handle, uint32_t offset,
                                             uint32_t count, pu_array *rows,
                                             const pu_str_array *sort_keys);
pu_bool pcdsrdb_sqlite2db_count_disabled_roots(struct sqlite3 *handle, uint32_t offset,
                                               uint32_t count, uint32_t *result);

// Subtree changes; type is the object's type (2 container). Destroying deletes the object,
// everything below it and every reference to any of them (the other tables follow by the
// cascade). set_enable enables or disables the same set and marks (disable) or unmarks the
// object and its references as disable root.
pu_bool pcdsrdb_sqlite2db_destroy_object(struct sqlite3 *handle, int64_t oid, int32_t type);
pu_bool pcdsrdb_sqlite2db_set_enable(struct sqlite3 *handle, int64_t oid, int32_t type,
                                     pu_bool enable);
// The containers holding references to the object (an item) or to the objects below it (a
// container) gain (add) or lose those references as children and take uid as update id.
// Losing counts only references that are still enabled, since a disabled reference was
// taken off its parent's count when it was disabled.
pu_bool pcdsrdb_sqlite2db_adjust_reference_parents(struct sqlite3 *handle, int64_t oid,
                                                   int32_t type, uint32_t uid, pu_bool add);
// Appends to oids (64-bit values) the distinct containers that
// pcdsrdb_sqlite2db_adjust_reference_parents changes for the same object.
pu_bool pcdsrdb_sqlite2db_get_reference_parents(struct sqlite3 *handle, int64_t oid, int32_t type,
                                                pu_uint64_array *oids);
pu_bool pcdsrdb_sqlite2db_count_descendants(struct sqlite3 *handle, int64_t oid, uint32_t kind,
                                            uint32_t *count);
pu_bool pcdsrdb_sqlite2db_count_ancestors(struct sqlite3 *handle, int64_t oid, uint32_t kind,
                                          uint32_t *count);
// Whether an object row with this oid exists.
pu_bool pcdsrdb_sqlite2db_oid_exists(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, pu_bool *exists);
// Whether any object row has an oid from first to last (both included).
pu_bool pcdsrdb_sqlite2db_oid_range_used(struct sqlite3 *handle,
                                         pcdsrdb_sqlite2_stmtmgr *statements, int64_t first,
                                         int64_t last, pu_bool *used);

// Lists.
// Appends the ids of the empty containers below the container: by count (by_structure false)
// those whose child count is 0; by structure the topmost of those that have nothing or only
// containers below them.
pu_bool pcdsrdb_sqlite2db_get_empty_containers(struct sqlite3 *handle, int64_t container_oid,
                                               pu_str_array *object_ids, pu_bool by_structure);
// Appends the files of protected video originals that may be removed, most recently played
// first (ties by date), leaving out the excluded oids (64-bit values) and those whose
// pemra_info has the value 2 set. pattern is a GLOB pattern; a limit of 0 gives nothing.
pu_bool pcdsrdb_sqlite2db_get_removable_items(struct sqlite3 *handle, const char *pattern,
                                              uint32_t offset, uint32_t limit, pu_str_array *paths,
                                              const pu_uint64_array *excluded_oids);
// For the originals among the oids (64-bit values), in the database's order: appends each
// one's pemra_info to infos and its object id to object_ids.
pu_bool pcdsrdb_sqlite2db_get_original_infos(struct sqlite3 *handle, const pu_uint64_array *oids,
                                             pu_uint32_array *infos, pu_str_array *object_ids);

// Name/value pairs of object_info. get gives a new string the caller frees, or NULL when
// nothing is stored; a stored NULL value fails.
pu_bool pcdsrdb_sqlite2db_insert_object_info(struct sqlite3 *handle, int64_t oid, const char *name,
                                             const char *value);
pu_bool pcdsrdb_sqlite2db_get_object_info(struct sqlite3 *handle, int64_t oid, const char *name,
                                          char **value);
pu_bool pcdsrdb_sqlite2db_delete_object_info(struct sqlite3 *handle, int64_t oid, const char *name);

// The canonical form of a parsed object for the unchanged-update test: the element name, its
// attributes (without id, parentID, refID and childCount, which live in the tables) sorted by
// name, and its properties grouped by name with their attributes sorted by name. Properties of
// one name keep their document order (the first res or title is the one that counts), so
// only the order between different names and of attributes is ignored; every value takes
// part with its exact bytes.
pu_bool pcdsrdb_sqlite2_object_canonical_form(const pav_didl_object *object, pu_uchar_array *out);
// Whether the two objects have the same canonical form.
pu_bool pcdsrdb_sqlite2_object_same_content(const pav_didl_object *a, const pav_didl_object *b,
                                            pu_bool *same);
