// The content database interface: one object whose first part is a table of 57 operations
// that every back end fills, so that users see only the table and back ends can be swapped.
//
// Every operation takes the database first; every content operation takes a connection
// second. A connection is used by one thread at a time and holds at most one transaction,
// which ends (commit or rollback) on the thread that began it;
// failures are returned (false or NULL) and content operations leave an error code in the
// connection (get_error), which the next begin clears. Any number of read transactions and
// one write transaction may be open on a database at once; a write commit waits until no
// read transaction is open and holds new ones back meanwhile; listeners run on the
// committing thread after the locks are released.
//
// The slot order of pcdsrdb_operations is part of the contract: back ends and callers index
// it by position. A back end that lacks an operation fills its slot with a function that logs
// and returns false; a slot may be NULL where a feature code tells callers not to use it
// (create_object_from_document without PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT).
#pragma once

#include "cdsrdb/pcdsrdb_event.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Gives C code a hand-made virtual table for a media content database. A caller holds a pcdsrdb
// pointer and an opaque connection; the inline wrapper loads the slot from the object's own table
// and passes the same db pointer on, so the back end can cast it to its derived record. Content
// work runs as create_connection, begin, operations, commit or rollback, free_connection, with the
// connection carrying the transaction and the last error between calls. Searches and browses take
// a selection and a window, and make_result then turns what they left behind into text. Declaring
// _xmlDoc here lets one slot take a libxml2 document without this header including libxml2.
struct _xmlDoc;

// The name has to exist before the record is complete: the slots below take pcdsrdb pointers,
// while the record itself contains the table of slots. A pointer to an incomplete type is enough
// for the function types.
typedef struct pcdsrdb pcdsrdb;
// Each back end derives its own connection record from this empty base.
struct pcdsrdb_connection {};
// Code outside a back end can only pass this pointer around. Copying the record by value would
// copy none of the back end's state, and a connection must go back to the database that made it,
// since another back end would read it as a different record.
typedef struct pcdsrdb_connection pcdsrdb_connection;

// Transaction flags, combined by OR. A begin with neither READ nor WRITE fails; with both,
// read wins.
enum {
    // The values are separate bits, so they combine without clashing: an interruptible write is 4
    // | 8 = 12. READ | WRITE is 6 and opens a read transaction, so a caller that means to change
    // content must leave READ out.
    PCDSRDB_READ = 2,
    PCDSRDB_WRITE = 4,
    // A modifier, not a kind of transaction: passed alone, the value 8 holds neither READ nor
    // WRITE and the begin fails.
    PCDSRDB_INTERRUPTIBLE = 8,
};

// Error codes kept by a connection; the comments give the UPnP error the ContentDirectory
// service turns them into.
enum {
    // Zero, so a zero-filled connection record starts without an error. It still has a UPnP
    // mapping, which gives the service a valid answer when a call returns false but no code was
    // left.
    PCDSRDB_ERROR_NONE = 0,                     // 501 Action Failed
    PCDSRDB_ERROR_FAILED = 1,                   // 501
    PCDSRDB_ERROR_INVALID_ARGS = 2,             // 402 Invalid Args
    PCDSRDB_ERROR_NO_SUCH_OBJECT = 3,           // 701
    PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA = 4,  // 708
    PCDSRDB_ERROR_INVALID_SORT_CRITERIA = 5,    // 709
    // Kept apart from NO_SUCH_OBJECT because ContentDirectory reports a missing container and a
    // missing object with different codes, 710 and 701.
    PCDSRDB_ERROR_NO_SUCH_CONTAINER = 6,        // 710
    PCDSRDB_ERROR_RESTRICTED_OBJECT = 7,        // 711
    PCDSRDB_ERROR_BAD_METADATA = 8,             // 712
    PCDSRDB_ERROR_RESTRICTED_PARENT = 9,        // 713
    PCDSRDB_ERROR_CANNOT_PROCESS = 10,          // 720
    // FAILED, INTERRUPT and TIMEOUT all reach a UPnP client as 501. Code that wants to react
    // differently, for example by trying an interrupted write again, has to look at get_error, not
    // at the UPnP code.
    PCDSRDB_ERROR_INTERRUPT = 11,               // 501; the writer was interrupted and gives way
    PCDSRDB_ERROR_TIMEOUT = 12,                 // 501; begin_with_timeout ran out of time
};

// Feature codes of is_supported.
enum {
    // These are consecutive numbers, not bits, so ask about one feature per call. Combining 1 | 2
    // gives 3, which asks about localized titles instead of the two features meant.
    PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS = 1,  // update info carries container update ids
    PCDSRDB_FEATURE_CHANGE_EVENTS = 2,         // update info carries change events
    PCDSRDB_FEATURE_LOCALIZED_TITLES = 3,      // update_localized_titles works
    PCDSRDB_FEATURE_EMPTY_CONTAINERS2 = 4,     // get_empty_containers2 works
    // The answer for this code decides whether slot 20 may be called at all. For the other codes
    // an unsupported slot still holds a function that returns false; here it may hold NULL.
    PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT = 5,  // create_object_from_document works
};

// The change summary handed to listeners after a write commit. It belongs to the committing
// connection and is valid only during the call; the lists are filled only by back ends that
// have features 1 and 2.
typedef struct pcdsrdb_update_info {
    // In ContentDirectory this is a 32-bit counter that may roll over to 0, so a listener should
    // test whether it differs from the value it last saw, not whether it is larger.
    uint32_t system_update_id;             // the SystemUpdateID after the commit
    // Without feature 1 this list stays empty even though content changed, so an empty list does
    // not mean that no container was touched.
    pu_str_array container_ids;            // containers whose update id changed
    // Paired with container_ids by index: with ids {"0", "64"} and numbers {12, 5}, container "64"
    // now has update id 5. Code that sorts or filters one list must do the same to the other.
    pu_uint32_array container_update_ids;  // their new update ids, in the same order
    // The array type does not name its element type, so a listener has to read the elements as
    // pcdsrdb_event. Whatever it needs after returning must be copied, including data the records
    // point to.
    pu_array events;                       // pcdsrdb_event records of the transaction
} pcdsrdb_update_info;

// Called after every successful write commit that changed content; the result is ignored.
// A listener must not use the committing connection.
typedef pu_bool (*pcdsrdb_listener)(pcdsrdb *db, pcdsrdb_connection *connection,
                                    const pcdsrdb_update_info *info, void *user);

// The operations in slot order (the number is the slot). Outs marked "may be NULL" are
// optional; flags of one byte are pu_bool.
typedef struct pcdsrdb_operations {
    // Releasing the object is left to the back end, because only it knows the size and contents of
    // the record it derived from pcdsrdb.
    void (*free)(pcdsrdb *db);                                                             // 0
    pu_bool (*start)(pcdsrdb *db);                                                         // 1
    pu_bool (*stop)(pcdsrdb *db);                                                          // 2
    // Applies to the database as a whole and takes no connection, so a failure leaves no error
    // code to query. set_connection_parameter is the counterpart that names a connection.
    pu_bool (*set_parameter)(pcdsrdb *db, const char *name, const char *value);            // 3
    // No handle comes back. The function and the user pointer are all that remove_listener
    // receives to find the registration, so the caller must keep both and pass the same pair.
    pu_bool (*add_listener)(pcdsrdb *db, pcdsrdb_listener listener, void *user);           // 4
    pu_bool (*remove_listener)(pcdsrdb *db, pcdsrdb_listener listener, void *user);        // 5
    // Two answers come back: the return value tells whether the question could be answered, and
    // *supported holds the answer. Set *supported to false beforehand and test both, so that a
    // failed query does not read as a yes.
    pu_bool (*is_supported)(pcdsrdb *db, uint32_t feature, pu_bool *supported);            // 6
    // Unlike reset in slot 11, this takes no connection, so code that owns none can ask for a
    // reset. It also means that get_error has nothing to say about a failure.
    pu_bool (*request_reset)(pcdsrdb *db);                                                 // 7
    // Threads that work at the same time each need their own connection. On NULL there is no
    // connection to hold an error code, so the cause cannot be queried.
    pcdsrdb_connection *(*create_connection)(pcdsrdb *db);                                 // 8
    void (*free_connection)(pcdsrdb *db, pcdsrdb_connection *c);                           // 9
    pu_bool (*set_file_res_visible)(pcdsrdb *db, pcdsrdb_connection *c, pu_bool visible);  // 10
    pu_bool (*reset)(pcdsrdb *db, pcdsrdb_connection *c);                                  // 11
    // Passes neither flags nor a timeout, so the call does not say which kind of transaction it
    // wants. Use begin_with_flags where the difference between reading and writing matters.
    pu_bool (*begin)(pcdsrdb *db, pcdsrdb_connection *c);                                  // 12
    pu_bool (*begin_with_flags)(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags);       // 13
    // A negative timeout waits without limit.
    pu_bool (*begin_with_timeout)(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                  int32_t timeout_msec);                               // 14
    // A write commit waits for open read transactions, so a thread that commits on one connection
    // while it still holds a read transaction on another waits for itself. End the read first.
    // Listeners run before the call returns, so a slow listener lengthens the commit, though it no
    // longer holds the locks.
    pu_bool (*commit)(pcdsrdb *db, pcdsrdb_connection *c);                             // 15
    pu_bool (*rollback)(pcdsrdb *db, pcdsrdb_connection *c);                           // 16
    pu_bool (*get_next_number)(pcdsrdb *db, pcdsrdb_connection *c, uint64_t *number);  // 17
    // Returns the code itself, not a success flag. Read it after the failed call and before the
    // next begin; a retry loop that begins first has already cleared the reason for the failure.
    uint32_t (*get_error)(pcdsrdb *db, pcdsrdb_connection *c);                         // 18
    // The metadata is text with a separate length, so a caller that has a buffer need not build a
    // document. create_object_from_document takes the parsed form instead.
    pu_bool (*create_object)(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                             size_t length);  // 19
    // The caller keeps and frees the document (libxml2, as pav_xml_parse_memory makes it).
    pu_bool (*create_object_from_document)(pcdsrdb *db, pcdsrdb_connection *c,
                                           struct _xmlDoc *document);  // 20
    pu_bool (*update_object)(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                             size_t length);  // 21
    // The extra argument has a slot of its own instead of widening slot 21. Since slots are found
    // by position, a changed signature there would make existing callers and back ends disagree
    // about the arguments.
    pu_bool (*update_object2)(pcdsrdb *db, pcdsrdb_connection *c, const char *didl, size_t length,
                              pu_bool keep);                                               // 22
    pu_bool (*destroy_object)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);  // 23
    // Three ids of the same C type stand side by side: the container, the target and the new id.
    // The compiler accepts them in any order, so a swap shows up only at run time.
    pu_bool (*create_reference)(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                const char *target_id, const char *new_id,
                                pu_bool restricted);  // 24
    pu_bool (*create_reference_with_attributes)(pcdsrdb *db, pcdsrdb_connection *c,
                                                const char *container_id, const char *target_id,
                                                const char *new_id, pu_bool restricted,
                                                const pu_param *attributes);  // 25
    // Takes the arguments of slot 25 in the same order plus the final reuse flag, so a back end
    // can serve both from one function.
    pu_bool (*create_reference2)(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                 const char *target_id, const char *new_id, pu_bool restricted,
                                 const pu_param *attributes, pu_bool reuse);  // 26
    // local and others (the box's other interface addresses) may be NULL; so may the outs.
    pu_bool (*search)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                      const pu_ip_array *others, const char *container_id,
                      const char *search_criteria, const char *filter,
                      const char *additional_filter, uint32_t start, uint32_t count,
                      const char *sort_criteria, uint32_t *total_matches, uint32_t *found,
                      uint32_t *update_id);  // 27
    // Same as search except that an explicit id list takes the place of the container. The window
    // and the three outs keep their positions.
    pu_bool (*search_among_objects)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                    const pu_ip_array *others, const pu_str_array *object_ids,
                                    const char *search_criteria, const char *filter,
                                    const char *additional_filter, uint32_t start, uint32_t count,
                                    const char *sort_criteria, uint32_t *total_matches,
                                    uint32_t *found,
                                    uint32_t *update_id);  // 28
    // total_matches describes the whole selection, not the window, as in ContentDirectory. With
    // 250 children, start 200 and count 100, the total is 250 although at most 50 children remain
    // from that start.
    pu_bool (*browse_direct_children)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                      const pu_ip_array *others, const char *container_id,
                                      const char *filter, const char *additional_filter,
                                      uint32_t start, uint32_t count, const char *sort_criteria,
                                      uint32_t *total_matches, uint32_t *found,
                                      uint32_t *update_id);  // 29
    // Concerns a single object, so it has no window, sort order or counts, and it writes its text
    // straight into result instead of leaving it to make_result.
    pu_bool (*browse_metadata)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                               const pu_ip_array *others, const char *object_id, const char *filter,
                               const char *additional_filter, pu_uchar_array *result,
                               uint32_t *update_id);  // 30
    // Receives no object ids and no query, so what it renders has to come from state that an
    // earlier search or browse left behind. Call it on the same connection as that query, and
    // before running another one.
    pu_bool (*make_result)(pcdsrdb *db, pcdsrdb_connection *c, pu_bool bare, uint32_t start,
                           uint32_t count, uint32_t *returned, pu_uchar_array *result);  // 31
    // A false return means the lookup failed and says nothing about the object; a missing object
    // is a successful call with *exists set to false.
    pu_bool (*exists)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                      pu_bool *exists);                                                 // 32
    pu_bool (*get_system_update_id)(pcdsrdb *db, pcdsrdb_connection *c, uint32_t *id);  // 33
    pu_bool (*get_sort_capabilities)(pcdsrdb *db, pcdsrdb_connection *c, const char *hidden,
                                     pu_uchar_array *out);  // 34
    pu_bool (*get_search_capabilities)(pcdsrdb *db, pcdsrdb_connection *c, const char *hidden,
                                       pu_uchar_array *out);  // 35
    // The flag is negative: true leaves the integrity check out, false asks for it.
    pu_bool (*check_free_space)(pcdsrdb *db, pcdsrdb_connection *c,
                                pu_bool skip_integrity_check);  // 36
    // There is no start or count, so the caller cannot limit how many values come back; a property
    // with many different values can make the list long.
    pu_bool (*browse_distinct_values)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                      const pu_ip_array *others, const char *container_id,
                                      const char *property, const char *search_criteria,
                                      pu_str_array *values, uint32_t *update_id);          // 37
    pu_bool (*disable_object)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);  // 38
    pu_bool (*enable_object)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);   // 39
    // Takes no container id and has no update_id out, unlike the browse calls, so a caller that
    // needs a version number for the list must ask get_system_update_id.
    pu_bool (*get_disabled_roots)(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                  const pu_ip_array *others, const char *filter,
                                  const char *additional_filter, uint32_t start, uint32_t count,
                                  const char *sort_criteria, uint32_t *total_matches,
                                  uint32_t *found);  // 40
    // *value receives a new string the caller frees, or NULL when nothing is stored.
    pu_bool (*get_object_info)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                               const char *name, char **value);  // 41
    // Counterpart of get_object_info, with the object id and the name together as the key. The
    // value is const here, so the caller still owns its string; the one from get_object_info is
    // new and has to be freed.
    pu_bool (*set_object_info)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                               const char *name, const char *value);  // 42
    pu_bool (*delete_object_info)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                  const char *name);  // 43
    // Ask is_supported for PCDSRDB_FEATURE_LOCALIZED_TITLES first; otherwise a false return cannot
    // be told from an operation the back end lacks.
    pu_bool (*update_localized_titles)(pcdsrdb *db, pcdsrdb_connection *c,
                                       const pu_param *titles);                           // 44
    pu_bool (*set_show_disabled)(pcdsrdb *db, pcdsrdb_connection *c, pu_bool show);       // 45
    // Works together with PCDSRDB_INTERRUPTIBLE and PCDSRDB_ERROR_INTERRUPT. An interrupted writer
    // learns of it from its own connection's error code and must still end the transaction itself,
    // because a transaction ends on the thread that began it.
    pu_bool (*interrupt)(pcdsrdb *db, pcdsrdb_connection *c, pu_bool all);                // 46
    pu_bool (*get_reset_token)(pcdsrdb *db, pcdsrdb_connection *c, pu_uchar_array *out);  // 47
    pu_bool (*get_empty_containers)(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                    pu_str_array *ids);  // 48
    // Has its own feature code, PCDSRDB_FEATURE_EMPTY_CONTAINERS2, so get_empty_containers, which
    // has no mode, is the call to fall back on when the code is not supported.
    pu_bool (*get_empty_containers2)(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     uint8_t mode,
                                     pu_str_array *ids);  // 49
    // The value has 32 bits, so the largest number that can be set here is 4294967295. A wider
    // argument is cut off silently in the conversion: 4294967296 arrives as 0.
    pu_bool (*set_property_number)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                   const char *property, uint32_t value);  // 50
    // The amount is unsigned and has 64 bits, so there is no way to pass a negative step. An
    // argument of -1 arrives as 18446744073709551615.
    pu_bool (*add_to_property_number)(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                      const char *property,
                                      uint64_t amount);  // 51
    pu_bool (*set_connection_parameter)(pcdsrdb *db, pcdsrdb_connection *c, const char *name,
                                        const char *value);  // 52
    // The out list stands before the last input: paths is filled, while excluded_ids is const and
    // only read. Both are string arrays, so check the order at the call.
    pu_bool (*get_removable_items)(pcdsrdb *db, pcdsrdb_connection *c, const char *pattern,
                                   uint32_t offset, uint32_t limit, pu_str_array *paths,
                                   const pu_str_array *excluded_ids);  // 53
    // One flag covers the whole mask and all the ids, so setting some bits and clearing others
    // takes two calls. Put both in one transaction if readers must not see the state between them.
    pu_bool (*set_info_flags)(pcdsrdb *db, pcdsrdb_connection *c, const pu_str_array *ids,
                              uint32_t bits, pu_bool set);  // 54
    // Both arrays are outs, although ids has the same element type as the const input list of
    // set_info_flags.
    pu_bool (*get_original_infos)(pcdsrdb *db, pcdsrdb_connection *c, pu_str_array *ids,
                                  pu_uint32_array *flags);  // 55
    pu_bool (*get_object_id_by_path)(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     const char *path,
                                     pu_uchar_array *object_id);  // 56
} pcdsrdb_operations;

// Back ends derive their object from this record; users only call through ops.
struct pcdsrdb {
    // Must stay the first member, and a back end must put this record first in its own, so that
    // one address serves as all three. The table is held by value: with 8-byte pointers it takes
    // 57 * 8 = 456 bytes per object, and commit in slot 15 lies at byte 120. Inserting a slot
    // would shift all later ones.
    pcdsrdb_operations ops;
};

// Calls through the table, one per slot, named after the operation.
static inline void pcdsrdb_free(pcdsrdb *db) {
    // The one wrapper that accepts NULL, so cleanup code can call it without a test. The others
    // read the table through db at once and need a valid object.
    if (db) db->ops.free(db);
}
static inline pu_bool pcdsrdb_start(pcdsrdb *db) {
    return db->ops.start(db);
}
static inline pu_bool pcdsrdb_stop(pcdsrdb *db) {
    return db->ops.stop(db);
}
static inline pu_bool pcdsrdb_set_parameter(pcdsrdb *db, const char *name, const char *value) {
    return db->ops.set_parameter(db, name, value);
}
static inline pu_bool pcdsrdb_add_listener(pcdsrdb *db, pcdsrdb_listener l, void *user) {
    return db->ops.add_listener(db, l, user);
}
static inline pu_bool pcdsrdb_remove_listener(pcdsrdb *db, pcdsrdb_listener l, void *user) {
    return db->ops.remove_listener(db, l, user);
}
static inline pu_bool pcdsrdb_is_supported(pcdsrdb *db, uint32_t feature, pu_bool *supported) {
    // Set *supported before the call, because the wrapper does not initialize it when the back end
    // fails.
    return db->ops.is_supported(db, feature, supported);
}
static inline pu_bool pcdsrdb_request_reset(pcdsrdb *db) {
    return db->ops.request_reset(db);
}
static inline pcdsrdb_connection *pcdsrdb_create_connection(pcdsrdb *db) {
    return db->ops.create_connection(db);
}
static inline void pcdsrdb_free_connection(pcdsrdb *db, pcdsrdb_connection *c) {
    // Reads the table out of db, so connections have to be freed before pcdsrdb_free releases the
    // database.
    db->ops.free_connection(db, c);
}
static inline pu_bool pcdsrdb_set_file_res_visible(pcdsrdb *db, pcdsrdb_connection *c,
                                                   pu_bool visible) {
    return db->ops.set_file_res_visible(db, c, visible);
}
static inline pu_bool pcdsrdb_reset(pcdsrdb *db, pcdsrdb_connection *c) {
    return db->ops.reset(db, c);
}
static inline pu_bool pcdsrdb_begin(pcdsrdb *db, pcdsrdb_connection *c) {
    return db->ops.begin(db, c);
}
static inline pu_bool pcdsrdb_begin_with_flags(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags) {
    return db->ops.begin_with_flags(db, c, flags);
}
static inline pu_bool pcdsrdb_begin_with_timeout(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                                 int32_t timeout_msec) {
    // When this returns false no transaction was opened, so there is nothing to commit or roll
    // back. PCDSRDB_ERROR_TIMEOUT from get_error separates an expired wait from other failures.
    return db->ops.begin_with_timeout(db, c, flags, timeout_msec);
}
static inline pu_bool pcdsrdb_commit(pcdsrdb *db, pcdsrdb_connection *c) {
    // Check the result: a false return means the changes cannot be taken as stored.
    return db->ops.commit(db, c);
}
static inline pu_bool pcdsrdb_rollback(pcdsrdb *db, pcdsrdb_connection *c) {
    return db->ops.rollback(db, c);
}
static inline pu_bool pcdsrdb_get_next_number(pcdsrdb *db, pcdsrdb_connection *c,
                                              uint64_t *number) {
    return db->ops.get_next_number(db, c, number);
}
static inline uint32_t pcdsrdb_get_error(pcdsrdb *db, pcdsrdb_connection *c) {
    return db->ops.get_error(db, c);
}
static inline pu_bool pcdsrdb_create_object(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                            size_t length) {
    return db->ops.create_object(db, c, didl, length);
}
static inline pu_bool pcdsrdb_create_object_from_document(pcdsrdb *db, pcdsrdb_connection *c,
                                                          struct _xmlDoc *document) {
    // The slot is called without a test for NULL, so the caller must have asked for
    // PCDSRDB_FEATURE_CREATE_FROM_DOCUMENT. Where it is missing, the document can be written out
    // as text and given to pcdsrdb_create_object.
    return db->ops.create_object_from_document(db, c, document);
}
static inline pu_bool pcdsrdb_update_object(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                            size_t length) {
    return db->ops.update_object(db, c, didl, length);
}
static inline pu_bool pcdsrdb_update_object2(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                             size_t length, pu_bool keep) {
    return db->ops.update_object2(db, c, didl, length, keep);
}
static inline pu_bool pcdsrdb_destroy_object(pcdsrdb *db, pcdsrdb_connection *c,
                                             const char *object_id) {
    return db->ops.destroy_object(db, c, object_id);
}
static inline pu_bool pcdsrdb_create_reference(pcdsrdb *db, pcdsrdb_connection *c,
                                               const char *container_id, const char *target_id,
                                               const char *new_id, pu_bool restricted) {
    return db->ops.create_reference(db, c, container_id, target_id, new_id, restricted);
}
static inline pu_bool pcdsrdb_create_reference_with_attributes(
    pcdsrdb *db, pcdsrdb_connection *c, const char *container_id, const char *target_id,
    const char *new_id, pu_bool restricted, const pu_param *attributes) {
    return db->ops.create_reference_with_attributes(db, c, container_id, target_id, new_id,
                                                    restricted, attributes);
}
static inline pu_bool pcdsrdb_create_reference2(pcdsrdb *db, pcdsrdb_connection *c,
                                                const char *container_id, const char *target_id,
                                                const char *new_id, pu_bool restricted,
                                                const pu_param *attributes, pu_bool reuse) {
    return db->ops.create_reference2(db, c, container_id, target_id, new_id, restricted, attributes,
                                     reuse);
}
static inline pu_bool pcdsrdb_search(pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local,
                                     const pu_ip_array *others, const char *container_id,
                                     const char *search_criteria, const char *filter,
                                     const char *additional_filter, uint32_t start, uint32_t count,
                                     const char *sort_criteria, uint32_t *total_matches,
                                     uint32_t *found, uint32_t *update_id) {
    // Container, criteria, filter and additional filter are four neighbouring strings, so a
    // swapped pair compiles without a warning. Keep this order equal to the slot's when either one
    // changes.
    return db->ops.search(db, c, local, others, container_id, search_criteria, filter,
                          additional_filter, start, count, sort_criteria, total_matches, found,
                          update_id);
}
static inline pu_bool pcdsrdb_search_among_objects(
    pcdsrdb *db, pcdsrdb_connection *c, const pu_ip *local, const pu_ip_array *others,
    const pu_str_array *object_ids, const char *search_criteria, const char *filter,
    const char *additional_filter, uint32_t start, uint32_t count, const char *sort_criteria,
    uint32_t *total_matches, uint32_t *found, uint32_t *update_id) {
    return db->ops.search_among_objects(db, c, local, others, object_ids, search_criteria, filter,
                                        additional_filter, start, count, sort_criteria,
                                        total_matches, found, update_id);
}
static inline pu_bool pcdsrdb_browse_direct_children(pcdsrdb *db, pcdsrdb_connection *c,
                                                     const pu_ip *local, const pu_ip_array *others,
                                                     const char *container_id, const char *filter,
                                                     const char *additional_filter, uint32_t start,
                                                     uint32_t count, const char *sort_criteria,
                                                     uint32_t *total_matches, uint32_t *found,
                                                     uint32_t *update_id) {
    return db->ops.browse_direct_children(db, c, local, others, container_id, filter,
                                          additional_filter, start, count, sort_criteria,
                                          total_matches, found, update_id);
}
static inline pu_bool pcdsrdb_browse_metadata(pcdsrdb *db, pcdsrdb_connection *c,
                                              const pu_ip *local, const pu_ip_array *others,
                                              const char *object_id, const char *filter,
                                              const char *additional_filter, pu_uchar_array *result,
                                              uint32_t *update_id) {
    return db->ops.browse_metadata(db, c, local, others, object_id, filter, additional_filter,
                                   result, update_id);
}
static inline pu_bool pcdsrdb_make_result(pcdsrdb *db, pcdsrdb_connection *c, pu_bool bare,
                                          uint32_t start, uint32_t count, uint32_t *returned,
                                          pu_uchar_array *result) {
    // The window comes before the outs here, and returned reports how many objects the text holds,
    // which can be fewer than count near the end of the selection.
    return db->ops.make_result(db, c, bare, start, count, returned, result);
}
static inline pu_bool pcdsrdb_exists(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                     pu_bool *exists) {
    return db->ops.exists(db, c, object_id, exists);
}
static inline pu_bool pcdsrdb_get_system_update_id(pcdsrdb *db, pcdsrdb_connection *c,
                                                   uint32_t *id) {
    return db->ops.get_system_update_id(db, c, id);
}
static inline pu_bool pcdsrdb_get_sort_capabilities(pcdsrdb *db, pcdsrdb_connection *c,
                                                    const char *hidden, pu_uchar_array *out) {
    return db->ops.get_sort_capabilities(db, c, hidden, out);
}
static inline pu_bool pcdsrdb_get_search_capabilities(pcdsrdb *db, pcdsrdb_connection *c,
                                                      const char *hidden, pu_uchar_array *out) {
    return db->ops.get_search_capabilities(db, c, hidden, out);
}
static inline pu_bool pcdsrdb_check_free_space(pcdsrdb *db, pcdsrdb_connection *c,
                                               pu_bool skip_integrity_check) {
    return db->ops.check_free_space(db, c, skip_integrity_check);
}
static inline pu_bool pcdsrdb_browse_distinct_values(pcdsrdb *db, pcdsrdb_connection *c,
                                                     const pu_ip *local, const pu_ip_array *others,
                                                     const char *container_id, const char *property,
                                                     const char *search_criteria,
                                                     pu_str_array *values, uint32_t *update_id) {
    // The property stands before the search criteria; both are strings, so the reverse order would
    // compile too.
    return db->ops.browse_distinct_values(db, c, local, others, container_id, property,
                                          search_criteria, values, update_id);
}
static inline pu_bool pcdsrdb_disable_object(pcdsrdb *db, pcdsrdb_connection *c,
                                             const char *object_id) {
    return db->ops.disable_object(db, c, object_id);
}
static inline pu_bool pcdsrdb_enable_object(pcdsrdb *db, pcdsrdb_connection *c,
                                            const char *object_id) {
    return db->ops.enable_object(db, c, object_id);
}
static inline pu_bool pcdsrdb_get_disabled_roots(pcdsrdb *db, pcdsrdb_connection *c,
                                                 const pu_ip *local, const pu_ip_array *others,
                                                 const char *filter, const char *additional_filter,
                                                 uint32_t start, uint32_t count,
                                                 const char *sort_criteria, uint32_t *total_matches,
                                                 uint32_t *found) {
    return db->ops.get_disabled_roots(db, c, local, others, filter, additional_filter, start, count,
                                      sort_criteria, total_matches, found);
}
static inline pu_bool pcdsrdb_get_object_info(pcdsrdb *db, pcdsrdb_connection *c,
                                              const char *object_id, const char *name,
                                              char **value) {
    return db->ops.get_object_info(db, c, object_id, name, value);
}
static inline pu_bool pcdsrdb_set_object_info(pcdsrdb *db, pcdsrdb_connection *c,
                                              const char *object_id, const char *name,
                                              const char *value) {
    return db->ops.set_object_info(db, c, object_id, name, value);
}
static inline pu_bool pcdsrdb_delete_object_info(pcdsrdb *db, pcdsrdb_connection *c,
                                                 const char *object_id, const char *name) {
    return db->ops.delete_object_info(db, c, object_id, name);
}
static inline pu_bool pcdsrdb_update_localized_titles(pcdsrdb *db, pcdsrdb_connection *c,
                                                      const pu_param *titles) {
    return db->ops.update_localized_titles(db, c, titles);
}
static inline pu_bool pcdsrdb_set_show_disabled(pcdsrdb *db, pcdsrdb_connection *c, pu_bool show) {
    return db->ops.set_show_disabled(db, c, show);
}
static inline pu_bool pcdsrdb_interrupt(pcdsrdb *db, pcdsrdb_connection *c, pu_bool all) {
    // The call passes through the caller's connection, so the rule of one thread at a time per
    // connection holds here as well.
    return db->ops.interrupt(db, c, all);
}
static inline pu_bool pcdsrdb_get_reset_token(pcdsrdb *db, pcdsrdb_connection *c,
                                              pu_uchar_array *out) {
    return db->ops.get_reset_token(db, c, out);
}
static inline pu_bool pcdsrdb_get_empty_containers(pcdsrdb *db, pcdsrdb_connection *c,
                                                   const char *container_id, pu_str_array *ids) {
    return db->ops.get_empty_containers(db, c, container_id, ids);
}
static inline pu_bool pcdsrdb_get_empty_containers2(pcdsrdb *db, pcdsrdb_connection *c,
                                                    const char *container_id, uint8_t mode,
                                                    pu_str_array *ids) {
    return db->ops.get_empty_containers2(db, c, container_id, mode, ids);
}
static inline pu_bool pcdsrdb_set_property_number(pcdsrdb *db, pcdsrdb_connection *c,
                                                  const char *object_id, const char *property,
                                                  uint32_t value) {
    return db->ops.set_property_number(db, c, object_id, property, value);
}
static inline pu_bool pcdsrdb_add_to_property_number(pcdsrdb *db, pcdsrdb_connection *c,
                                                     const char *object_id, const char *property,
                                                     uint64_t amount) {
    return db->ops.add_to_property_number(db, c, object_id, property, amount);
}
static inline pu_bool pcdsrdb_set_connection_parameter(pcdsrdb *db, pcdsrdb_connection *c,
                                                       const char *name, const char *value) {
    return db->ops.set_connection_parameter(db, c, name, value);
}
static inline pu_bool pcdsrdb_get_removable_items(pcdsrdb *db, pcdsrdb_connection *c,
                                                  const char *pattern, uint32_t offset,
                                                  uint32_t limit, pu_str_array *paths,
                                                  const pu_str_array *excluded_ids) {
    return db->ops.get_removable_items(db, c, pattern, offset, limit, paths, excluded_ids);
}
static inline pu_bool pcdsrdb_set_info_flags(pcdsrdb *db, pcdsrdb_connection *c,
                                             const pu_str_array *ids, uint32_t bits, pu_bool set) {
    return db->ops.set_info_flags(db, c, ids, bits, set);
}
static inline pu_bool pcdsrdb_get_original_infos(pcdsrdb *db, pcdsrdb_connection *c,
                                                 pu_str_array *ids, pu_uint32_array *flags) {
    return db->ops.get_original_infos(db, c, ids, flags);
}
static inline pu_bool pcdsrdb_get_object_id_by_path(pcdsrdb *db, pcdsrdb_connection *c,
                                                    const char *container_id, const char *path,
                                                    pu_uchar_array *object_id) {
    // The id comes back in a byte array, while the other operations take object ids as C strings.
    // Make sure it ends with a zero byte before passing its data on as an object_id.
    return db->ops.get_object_id_by_path(db, c, container_id, path, object_id);
}
