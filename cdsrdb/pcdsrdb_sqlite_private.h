// Internals shared by the files of the older content database back end: its database object
// and connection records, the well-known definitions, the failure warning, the
// interrupt rule and the helpers that the write and read operations share.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_metadata.h"
#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "cdsrdb/pcdsrdb_sqlite_strategy.h"
#include "cdsrdb/pcdsrdb_sqlitedb.h"
#include "util/net/pu_ip.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"

#define PCDSRDB_SQLITE_TAG "pcdsrdb_sqlite"

#define PCDSRDB_SQLITE_FAIL(what) pcdsrdb_log_fail(PCDSRDB_SQLITE_TAG, what)
#define PCDSRDB_SQLITE_FAIL_DB(handle, what) pcdsrdb_log_fail_db(PCDSRDB_SQLITE_TAG, handle, what)

// The well-known definitions, resolved at creation; the order of their names in
// pcdsrdb_sqlite_well_known_names.
enum pcdsrdb_sqlite_known {
    PCDSRDB_SQLITE_DEF_ID,
    PCDSRDB_SQLITE_DEF_PARENT_ID,
    PCDSRDB_SQLITE_DEF_REF_ID,
    PCDSRDB_SQLITE_DEF_ORIGINAL_ID,
    PCDSRDB_SQLITE_DEF_RESTRICTED,
    PCDSRDB_SQLITE_DEF_CHILD_COUNT,
    PCDSRDB_SQLITE_DEF_TITLE,
    PCDSRDB_SQLITE_DEF_CLASS,
    PCDSRDB_SQLITE_DEF_SEARCHABLE,
    PCDSRDB_SQLITE_DEF_RES,
    PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO,
    PCDSRDB_SQLITE_DEF_CREATOR,
    PCDSRDB_SQLITE_DEF_ALBUM,
    PCDSRDB_SQLITE_DEF_GENRE,
    PCDSRDB_SQLITE_DEF_CHANNEL_NAME,
    PCDSRDB_SQLITE_DEF_DATE,
    PCDSRDB_SQLITE_DEF_TRACK_NUMBER,
    PCDSRDB_SQLITE_DEF_ACTOR,
    PCDSRDB_SQLITE_DEF_AUTHOR,
    PCDSRDB_SQLITE_DEF_ALBUM_ART_URI,
    PCDSRDB_SQLITE_DEF_UPPER_TRANSFERABLE_TAG,
    PCDSRDB_SQLITE_DEF_SORT_ORDER,
    PCDSRDB_SQLITE_DEF_FILE,
    PCDSRDB_SQLITE_DEF_NO_NEED_TO_ESCAPE,
    PCDSRDB_SQLITE_DEF_CONTAINER_UPDATE_ID,
    PCDSRDB_SQLITE_DEF_OBJECT_UPDATE_ID,
    PCDSRDB_SQLITE_DEF_TOTAL_DELETED_CHILD_COUNT,
    PCDSRDB_SQLITE_DEF_RES_UPDATE_COUNT,
    PCDSRDB_SQLITE_DEF_PLAY_COUNT,
    PCDSRDB_SQLITE_DEF_LAST_PLAY_TIME,
    PCDSRDB_SQLITE_DEF_OBJECT_CREATE_TIME,
    PCDSRDB_SQLITE_DEF_INFO,
    PCDSRDB_SQLITE_DEF_COUNT
};

// Cache rows of one object beyond this many are not written (the values stay in the metadata
// rows); the combinations of multi-valued properties grow as a product.
#define PCDSRDB_SQLITE_MAX_CACHE_ROWS 256

// The older back end keeps the handles of its open transactions in the registry of the current
// one; these are its operations on it. for_each calls the function for every entry under the
// registry's mutex and stops with false at the first false.
typedef pcdsrdb_sqlite2_txn_registry pcdsrdb_sqlite_txn_registry;
typedef pu_bool (*pcdsrdb_sqlite_txn_registry_function)(struct sqlite3 *handle,
                                                        uint8_t interruptible, void *argument);
pu_bool pcdsrdb_sqlite_txn_registry_init(pcdsrdb_sqlite_txn_registry *registry);
void pcdsrdb_sqlite_txn_registry_free(pcdsrdb_sqlite_txn_registry *registry);
pu_bool pcdsrdb_sqlite_txn_registry_add(pcdsrdb_sqlite_txn_registry *registry,
                                        struct sqlite3 *handle, uint8_t interruptible);
pu_bool pcdsrdb_sqlite_txn_registry_remove(pcdsrdb_sqlite_txn_registry *registry,
                                           struct sqlite3 *handle);
pu_bool pcdsrdb_sqlite_txn_registry_for_each(pcdsrdb_sqlite_txn_registry *registry,
                                             pcdsrdb_sqlite_txn_registry_function function,
                                             void *argument);

typedef struct pcdsrdb_sqlite_listener_entry {
    pcdsrdb_listener function;
    void *argument;
} pcdsrdb_sqlite_listener_entry;

// Lock order: write lock, then read gate, then reader-count lock. All mutexes are recursive.
struct pcdsrdb_sqlite : pcdsrdb {
    pcdsrdb_sqlite_strategy *strategy;
    char *path;
    char *backup_path;             // NULL: path + ".bak"
    pu_array listeners;            // pcdsrdb_sqlite_listener_entry, under listener_lock
    uint32_t transaction_counter;  // under counter_lock; never hands out 0
    pu_bool res_caching;
    pu_mutex read_gate;
    pu_mutex write_lock;
    pu_mutex counter_lock;
    pu_mutex listener_lock;
    pu_mutex reader_lock;
    pu_cond readers_gone;
    uint32_t reader_count;
    pu_ptr_array definitions_by_id;  // owned
    pu_ptr_array definitions_by_name;
    const pcdsrdb_metadata *known[PCDSRDB_SQLITE_DEF_COUNT];
    pcdsrdb_sqlite_txn_registry registry;
};

typedef struct pcdsrdb_sqlite_row {
    uint64_t oid;
    int32_t type;
} pcdsrdb_sqlite_row;

struct pcdsrdb_sqlite_connection : pcdsrdb_connection {
    sqlite3 *handle;  // open only while a transaction is
    uint32_t number;  // 0 when idle
    uint32_t flags;
    uint32_t options;  // slot 10
    pu_bool changed;
    uint32_t error;
    pu_array rows;                       // pcdsrdb_sqlite_row of the last browse or search
    pu_uint64_array changed_containers;  // each once
    pu_uchar_array scratch;
    pu_str_array scratch_list;
    pcdsrdb_update_info update_info;
    pu_ptr_array output_definitions;
    pu_ptr_array excluded_definitions;
    char client_address[PU_IP_HOST_SIZE];
    char client_port[8];
    pu_str_array server_addresses;
    pu_bool all_addresses;
    pu_bool show_disabled;
    pu_bool disable_sptv_rating;
    pu_bool disable_catv_rating;
    sqlite3_stmt *find_object;      // see pcdsrdb_sqlite_find_statement
    sqlite3_stmt *insert_metadata;  // see pcdsrdb_sqlite_insert_statement
    pu_uint32_array skipped_attribute_ids;
    char *res_mask;
    char *res_filter;
    char *protocol_info_mask;
    uint32_t result_byte_limit;
    uint32_t result_bytes;
};

static inline pcdsrdb_sqlite *pcdsrdb_sqlite_of(pcdsrdb *db) {
    return static_cast<pcdsrdb_sqlite *>(db);
}
static inline pcdsrdb_sqlite_connection *pcdsrdb_sqlite_connection_of(pcdsrdb_connection *c) {
    return static_cast<pcdsrdb_sqlite_connection *>(c);
}

pu_bool pcdsrdb_sqlite_in_transaction(const pcdsrdb_sqlite_connection *c);

// The two statements every object operation uses, the lookup by object id and the metadata
// insert, prepared on first use in a transaction and kept until it ends; NULL when preparing
// fails (SQLite's error stays on the handle).
sqlite3_stmt *pcdsrdb_sqlite_find_statement(pcdsrdb_sqlite_connection *c);
sqlite3_stmt *pcdsrdb_sqlite_insert_statement(pcdsrdb_sqlite_connection *c);
pu_bool pcdsrdb_sqlite_in_write(const pcdsrdb_sqlite_connection *c);

// Logs SQLite's last code on the connection's handle with the connection's code and the
// position, and turns an interruption into PCDSRDB_ERROR_INTERRUPT.
void pcdsrdb_sqlite_check_interrupt(pcdsrdb_sqlite_connection *c, int from);
// Sets the connection's error code (unless the handle reports an interruption) and logs.
void pcdsrdb_sqlite_fail(pcdsrdb_sqlite_connection *c, uint32_t error, int from);

// Row lists (pu_array of pcdsrdb_sqlite_row).
void pcdsrdb_sqlite_row_array_init(pu_array *rows);
pu_bool pcdsrdb_sqlite_row_array_truncate_length(pu_array *rows, uint32_t count);
pu_bool pcdsrdb_sqlite_row_array_truncate(pu_array *rows);
void pcdsrdb_sqlite_row_array_free(pu_array *rows);
pu_bool pcdsrdb_sqlite_row_array_remove(pu_array *rows, uint32_t index);
uint32_t pcdsrdb_sqlite_row_array_find(const pu_array *rows, uint64_t oid);

// Connection-layer operations for the table.
pcdsrdb_connection *pcdsrdb_sqlite_create_connection(pcdsrdb *db);
void pcdsrdb_sqlite_free_connection(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite_begin(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite_begin_with_flags(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags);
pu_bool pcdsrdb_sqlite_begin_with_timeout(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                          int32_t timeout_msec);
pu_bool pcdsrdb_sqlite_commit(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite_rollback(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite_add_listener(pcdsrdb *db, pcdsrdb_listener listener, void *user);
pu_bool pcdsrdb_sqlite_remove_listener(pcdsrdb *db, pcdsrdb_listener listener, void *user);
pu_bool pcdsrdb_sqlite_interrupt(pcdsrdb *db, pcdsrdb_connection *c, pu_bool all);
pu_bool pcdsrdb_sqlite_set_connection_parameter(pcdsrdb *db, pcdsrdb_connection *c,
                                                const char *name, const char *value);

// Writes (slots 11, 19, 21 to 26, 38, 39, 50, 51, 54).
void pcdsrdb_sqlite_fill_write_operations(pcdsrdb_operations *ops);

// Reads the stored object oid as a DIDL-Lite object from its rows, with every attribute,
// property and res and none of the connection's result settings. The object owns its storage
// (pav_didl_object_free releases it).
pu_bool pcdsrdb_sqlite_read_stored_object(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                          int64_t oid, int32_t type, pav_didl_object *object);

// Reading objects from their metadata rows: a cursor over rows ordered by oid that keeps the
// row it has stepped to until it is consumed, and one object's values as DIDL-Lite texts.
typedef struct pcdsrdb_sqlite_row_cursor {
    sqlite3_stmt *statement;
    pu_bool has_row;  // the current row is not consumed yet
    pu_bool done;
    pu_bool failed;
} pcdsrdb_sqlite_row_cursor;

struct pcdsrdb_sqlite_row_value {
    const pcdsrdb_metadata *definition;
    std::string text;  // text, or the number in decimal; upnp:class without its trailing '.'
};

struct pcdsrdb_sqlite_row_element {
    pcdsrdb_sqlite_row_value value;
    uint32_t mid;
    std::vector<pcdsrdb_sqlite_row_value> attributes;  // in row order
};

struct pcdsrdb_sqlite_object_rows {
    std::vector<pcdsrdb_sqlite_row_value> attributes;  // of the object's own element
    std::vector<pcdsrdb_sqlite_row_element> elements;  // in the order of the element cursor
};

// Whether the cursor has a current row (stepping to it when needed); false at the end or on a
// failure (failed is then set).
pu_bool pcdsrdb_sqlite_row_cursor_peek(pcdsrdb_sqlite_row_cursor *cursor);
// The value of the current metadata row of st for definition d as DIDL-Lite text.
std::string pcdsrdb_sqlite_row_text(pcdsrdb_sqlite_strategy *s, sqlite3_stmt *st,
                                    const pcdsrdb_metadata *d, pu_bool is_class);
// Consumes the rows of object oid from the attribute cursor (the object's own attributes) and
// the element cursor (its target's elements and their attributes); rows of smaller oids are
// skipped, a larger oid stays for the next object.
pu_bool pcdsrdb_sqlite_read_object_rows(pcdsrdb_sqlite *db, pcdsrdb_sqlite_row_cursor *attributes,
                                        pcdsrdb_sqlite_row_cursor *elements, int64_t oid,
                                        pcdsrdb_sqlite_object_rows *out);

// Reads (slots 27 to 32, 34, 35, 37, 40) and the steps they share.
void pcdsrdb_sqlite_fill_read_operations(pcdsrdb_operations *ops);
// The connection's visibility rules applied to one object row: disabled objects unless shown,
// and the rating flags the connection hides.
pu_bool pcdsrdb_sqlite_visible_to(const pcdsrdb_sqlite_connection *c,
                                  const pcdsrdb_sqlitedb_object *o);
// Replaces the connection's request state: client address and port texts (local may be NULL),
// the server addresses, the output definitions of the Filter with the property of every
// attribute asked for, the excluded definitions of the exclusion Filter (both sorted by name)
// and the result byte count. Unknown Filter names are ignored.
pu_bool pcdsrdb_sqlite_prepare_request(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                       const pu_ip *local, const pu_ip_array *others,
                                       const char *filter, const char *exclusion);
// Adds the definitions the comma-separated names give to out (sorted by number, each number
// once); "*" adds all, "ALLIP" sets *all_addresses (may be NULL), "item@" and "container@"
// prefixes are dropped, unknown names ignored. NULL adds nothing.
pu_bool pcdsrdb_sqlite_parse_filter(const pcdsrdb_sqlite *db, const char *text, pu_ptr_array *out,
                                    pu_bool *all_addresses);
// SortCriteria into keys (pcdsrdb_sqlitedb_sort_key): each "+" or "-" and a defined property
// that is not an item@ or container@ form; empty or NULL gives none. False on any other key
// or on more than 16 keys.
pu_bool pcdsrdb_sqlite_parse_sort_criteria(const pcdsrdb_sqlite *db, const char *text,
                                           pu_array *keys);
// Whether every key's definition is among the sortable ones (by number).
pu_bool pcdsrdb_sqlite_sort_keys_supported(const pu_array *keys, const pu_ptr_array *sortable);
// "[[IP]]" becomes the address (in brackets when it holds ':'), "[[IP2]]" the address with '\'
// before every ':', "[[PORT]]" the port.
std::string pcdsrdb_sqlite_expand_placeholders(const char *address, const char *port,
                                               const std::string &text);
// Removes from a protocolInfo the parameter that begins with mask (up to the next ':' or ';'),
// with the ';' before it, or after it when it follows a ':'.
std::string pcdsrdb_sqlite_apply_protocol_info_mask(const std::string &info, const char *mask);

// Steps shared by the writes; each returns false and leaves the error code to the caller.
// Adds 1 to the stored SystemUpdateID and reads the new value.
pu_bool pcdsrdb_sqlite_next_system_update_id(pcdsrdb_sqlite_connection *c, uint32_t *update_id);
// Sets the container's update id in its object row, cache rows and upnp:containerUpdateID row
// and adds it once to the containers the commit reports.
pu_bool pcdsrdb_sqlite_touch_container(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                       int64_t oid, uint32_t update_id);
// Sets @childCount to the number of enabled children; a negative delta adds its magnitude to
// upnp:totalDeletedChildCount.
pu_bool pcdsrdb_sqlite_recount_children(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                        int64_t oid, int64_t delta);
// The child rows of a new object oid below pid.
pu_bool pcdsrdb_sqlite_insert_ancestry(pcdsrdb_sqlite_connection *c, int64_t oid, int64_t pid);
// The cache rows of an original object.
pu_bool pcdsrdb_sqlite_build_cache_rows(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                        const pav_didl_object *object, int64_t oid, int32_t type,
                                        uint32_t update_id, uint32_t container_update_id);
