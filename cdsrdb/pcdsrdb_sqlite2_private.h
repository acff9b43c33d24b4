// Internals shared by the files of the current content database back end: the private part of
// its database object and its connection record, the failure warning, the interrupt
// rule, and the counters that a write transaction keeps in memory (SystemUpdateID increments,
// number and oid blocks, pending container update ids).
#pragma once

#include <sqlite3.h>

#include "cdsrdb/pcdsrdb.h"
#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"
#include "util/net/pu_ip.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"

#define PCDSRDB_SQLITE2_TAG "pcdsrdb_sqlite2"

// Every failing step is logged as a warning saying what could not be done, with SQLite's
// message where a connection handle is at hand.
#define PCDSRDB_SQLITE2_FAIL(what) pcdsrdb_log_fail(PCDSRDB_SQLITE2_TAG, what)
#define PCDSRDB_SQLITE2_FAIL_DB(handle, what) pcdsrdb_log_fail_db(PCDSRDB_SQLITE2_TAG, handle, what)

// Numbers and oids are reserved from the database this many at a time.
#define PCDSRDB_SQLITE2_SEQUENCE_BLOCK 100
// Timing counters of result building.
#define PCDSRDB_SQLITE2_TIMING_COUNTERS 11

typedef struct pcdsrdb_sqlite2_listener_entry {
    pcdsrdb_listener function;
    void *argument;
} pcdsrdb_sqlite2_listener_entry;

// Lock order: write lock, then begin lock, then reader lock. All mutexes are recursive.
// The totals of the last browses of children, given again to the next browse of the same
// container with the same visibility while the content is unchanged: clients page through a
// category of thousands of references, and counting them costs more than the page itself.
// They belong to the handle they were counted on.
#define PCDSRDB_SQLITE2_COUNT_MEMO_ENTRIES 4
struct pcdsrdb_sqlite2_count_memo_entry {
    uint8_t valid;
    pcdsrdb_sqlite2_data_stamp stamp;  // taken in the read transaction that counted
    int64_t container;
    uint32_t enable_mode;
    pu_bool allow_sptv;
    pu_bool allow_catv;
    uint32_t total;
    uint32_t used;  // the memo's tick when last given or stored
};
struct pcdsrdb_sqlite2_count_memo {
    pcdsrdb_sqlite2_count_memo_entry entries[PCDSRDB_SQLITE2_COUNT_MEMO_ENTRIES];
    uint32_t tick;  // a new count replaces the entry least recently used
};

// A handle that a freed connection left open, with its memo. A fresh handle starts with an
// empty page cache: the entity takes a connection for every request, and each page of a
// category would otherwise read its index and the descriptions of its targets from the file.
#define PCDSRDB_SQLITE2_IDLE_HANDLES 4
struct pcdsrdb_sqlite2_idle_handle {
    sqlite3 *handle;
    uint32_t generation;
    pcdsrdb_sqlite2_count_memo count_memo;
};

struct pcdsrdb_sqlite2 : pcdsrdb {
    char *path;                    // the database file
    char *backup_path;             // set by set_parameter; NULL means path + ".bak"
    pu_array listeners;            // pcdsrdb_sqlite2_listener_entry, in registration order
    uint32_t transaction_counter;  // numbers the transactions; under counter_lock; never 0
    uint32_t file_generation;      // changes whenever start may replace the file; counter_lock
    pu_mutex begin_lock;           // read begins pass it; a write commit or rollback holds it
    pu_mutex write_lock;           // held by the write transaction from begin to end
    pu_mutex counter_lock;
    pu_mutex listener_lock;
    pu_mutex reader_lock;  // guards reader_count; the mutex of readers_gone
    pu_cond readers_gone;  // signalled whenever a read transaction ends
    uint32_t reader_count;
    pcdsrdb_sqlite2_txn_registry registry;
    // (container oid, new update id) pairs of the open write transaction, stored at commit.
    pu_uint64_array pending_container_updates;
    // Under counter_lock; all of the current file generation (a new one closes them).
    pcdsrdb_sqlite2_idle_handle idle_handles[PCDSRDB_SQLITE2_IDLE_HANDLES];
    uint32_t idle_handle_count;
    pu_bool starting;  // under counter_lock: a start runs, freed connections keep no handle
};

struct pcdsrdb_sqlite2_connection : pcdsrdb_connection {
    sqlite3 *handle;                   // kept open between transactions that end cleanly
    const pcdsrdb_sqlite2 *handle_db;  // what the handle was opened on: the database object
    uint32_t handle_generation;        // and its file generation then
    uint32_t number;                   // 0 when idle
    uint32_t flags;                    // PCDSRDB_READ / _WRITE / _INTERRUPTIBLE of the transaction
    uint32_t file_res_visible;         // slot 10
    uint8_t changed;                   // set by content changes; makes the commit call listeners
    uint32_t error;
    pu_array rows;        // pcdsrdb_sqlite2_object_row of the last browse or search
    pu_uchar_array work;  // scratch text
    char *parent_id;      // container id of the last browse of children, or NULL
    pcdsrdb_update_info update_info;
    char local_host[PU_IP_HOST_SIZE];  // of the last browse or search; empty when none
    char local_port[8];
    pu_str_array other_hosts;
    char *filter;
    char *additional_filter;
    uint8_t show_disabled;
    uint8_t disable_sptv_rating;
    uint8_t disable_catv_rating;
    uint32_t result_bytes;
    uint32_t result_byte_limit;             // 0 for none
    uint64_t zero_total_matches_threshold;  // UINT64_MAX for none
    pu_uint32_array attribute_ids;
    char *res_mask;
    char *res_filter;
    char *protocol_info_mask;
    pcdsrdb_sqlite2_stmtmgr statements;
    struct _xmlParserCtxt *parser;  // reads the descriptions of created objects; NULL until then
    uint32_t timing[PCDSRDB_SQLITE2_TIMING_COUNTERS];
    uint32_t update_id_base;  // stored SystemUpdateID as read in this transaction
    uint8_t update_id_base_read;
    uint32_t update_id_increments;  // content changes of this transaction
    uint64_t next_number;
    uint64_t numbers_left;
    uint64_t next_oid;
    uint64_t oids_left;
    // The last oid of the block in hand that this write transaction has seen to be unused;
    // 0 when none. Cleared at every transaction end, since another connection's reset may
    // reuse the numbers of a block reserved before it.
    uint64_t oids_free_through;
    // The parent of the last object created in the open write transaction, kept for the next
    // create below it (bulk creates put thousands of objects into one container): its id
    // (NULL when none), oid, type and enable state, and the closure of a child below it.
    // Every other write and the transaction's end forget it.
    char *last_parent_id;
    int64_t last_parent_oid;
    int32_t last_parent_type;
    pu_bool last_parent_enable;
    pu_uint64_array last_parent_closure;
    // Valid only with the handle it was counted on; forgotten when the handle closes.
    pcdsrdb_sqlite2_count_memo count_memo;
};

static inline pcdsrdb_sqlite2 *pcdsrdb_sqlite2_of(pcdsrdb *db) {
    return static_cast<pcdsrdb_sqlite2 *>(db);
}
static inline pcdsrdb_sqlite2_connection *pcdsrdb_sqlite2_connection_of(pcdsrdb_connection *c) {
    return static_cast<pcdsrdb_sqlite2_connection *>(c);
}

// Forgets the parent kept by the creates of the connection's write transaction.
void pcdsrdb_sqlite2_forget_last_parent(pcdsrdb_sqlite2_connection *c);

// True while the connection has a transaction of either kind / a write transaction (a
// transaction begun with both READ and WRITE is a read transaction).
pu_bool pcdsrdb_sqlite2_in_transaction(const pcdsrdb_sqlite2_connection *c);
pu_bool pcdsrdb_sqlite2_in_write(const pcdsrdb_sqlite2_connection *c);

// The interrupt rule, applied after a failing content operation: logs SQLite's last error code
// of the connection's handle with the connection's code and the position from, and replaces
// the code with PCDSRDB_ERROR_INTERRUPT when SQLite reports the work as interrupted.
void pcdsrdb_sqlite2_check_interrupt(pcdsrdb_sqlite2_connection *c, int from);

// Reads the stored SystemUpdateID into the connection's base unless it was read in this
// transaction.
pu_bool pcdsrdb_sqlite2_read_update_id_base(pcdsrdb_sqlite2_connection *c);
// Counts one content change of the open write transaction: *update_id receives the update id
// of the change (base + increments), which is the SystemUpdateID the commit will store.
pu_bool pcdsrdb_sqlite2_count_change(pcdsrdb_sqlite2_connection *c, uint32_t *update_id);
// Records that container oid gets update_id at commit (replacing an earlier pair for it).
pu_bool pcdsrdb_sqlite2_add_pending_container_update(pcdsrdb_sqlite2 *db, int64_t oid,
                                                     uint32_t update_id);
// The next object number of the connection's oid block, reserving a new block when it is used
// up; needs a write transaction ("Cannot get oid sequence number" otherwise).
pu_bool pcdsrdb_sqlite2_next_oid(pcdsrdb_sqlite2_connection *c, uint64_t *oid);

// Operations of the connection layer, for the table.
pcdsrdb_connection *pcdsrdb_sqlite2_create_connection(pcdsrdb *db);
void pcdsrdb_sqlite2_free_connection(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_set_file_res_visible(pcdsrdb *db, pcdsrdb_connection *c, pu_bool visible);
pu_bool pcdsrdb_sqlite2_begin(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_begin_with_flags(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags);
pu_bool pcdsrdb_sqlite2_begin_with_timeout(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                           int32_t timeout_msec);
pu_bool pcdsrdb_sqlite2_commit(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_rollback(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_get_next_number(pcdsrdb *db, pcdsrdb_connection *c, uint64_t *number);
uint32_t pcdsrdb_sqlite2_get_error(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_get_system_update_id(pcdsrdb *db, pcdsrdb_connection *c, uint32_t *id);
pu_bool pcdsrdb_sqlite2_set_show_disabled(pcdsrdb *db, pcdsrdb_connection *c, pu_bool show);
pu_bool pcdsrdb_sqlite2_interrupt(pcdsrdb *db, pcdsrdb_connection *c, pu_bool all);
pu_bool pcdsrdb_sqlite2_get_reset_token(pcdsrdb *db, pcdsrdb_connection *c, pu_uchar_array *out);
pu_bool pcdsrdb_sqlite2_set_connection_parameter(pcdsrdb *db, pcdsrdb_connection *c,
                                                 const char *name, const char *value);
pu_bool pcdsrdb_sqlite2_add_listener(pcdsrdb *db, pcdsrdb_listener listener, void *user);
pu_bool pcdsrdb_sqlite2_remove_listener(pcdsrdb *db, pcdsrdb_listener listener, void *user);
