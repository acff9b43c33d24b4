// Object writes of the current content database back end: creating an object from its
// DIDL-Lite description, replacing a description (skipped when nothing changed) and the
// single-value updates built on it, destroying an object with its subtree and the references
// to them, reference objects, disabling and enabling subtrees, the name/value pairs of
// objects, and reset.
//
// Every operation needs an open write transaction of the connection and otherwise fails
// without an error code. Each change counts one SystemUpdateID increment, stamps the objects
// it touches with the resulting update id, and records the parent container's new update id
// for the commit; the commit then calls the listeners. A failed write leaves the transaction
// open with whatever it wrote; the caller rolls back.
#pragma once

#include <libxml/tree.h>

#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object_stmt.h"

// Modes of pcdsrdb_sqlite2_store_object.
enum {
    PCDSRDB_SQLITE2_STORE_CREATE = 0,
    PCDSRDB_SQLITE2_STORE_UPDATE = 1,
};

// Fills the table slots of the operations below: 11, 19 to 26, 38, 39, 42, 43, 50, 51, 54.
void pcdsrdb_sqlite2_fill_object_write_operations(pcdsrdb_operations *ops);

// The visibility of reads made for the connection: disabled objects only when it shows them,
// rated objects only when the connection does not restrict them.
void pcdsrdb_sqlite2_connection_visibility(const pcdsrdb_sqlite2_connection *c,
                                           pcdsrdb_sqlite2_visibility *visibility);

// Creates (mode 0) or replaces (mode 1) the object that the document's first object element
// describes. The document is changed on the way: the pemra namespace, the creation time and
// for items the play count and last play time are added when missing, and the attributes
// kept in the tables are removed. An object created below a disabled container is disabled
// with the rest of that subtree. An update keeps the stored parent, type, class type and
// enable state whatever the description says.
pu_bool pcdsrdb_sqlite2_store_object(pcdsrdb *db, pcdsrdb_connection *c, xmlDoc *document,
                                     uint32_t mode);
// The stored form of a description: the document serialized without its declaration, from
// after the end of the root's start tag to the start of its end tag, NUL-terminated in out.
pu_bool pcdsrdb_sqlite2_stored_description(xmlDoc *document, pu_uchar_array *out);
// The update of slots 21 and 22: replaces the description of the object named by the text's
// id, unless the new description has the same content as the stored one.
pu_bool pcdsrdb_sqlite2_update_object_base(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                           size_t length);
// The whole current DIDL-Lite document of one object as the connection may see it: the stored
// description with the attributes kept in the tables put back, in a DIDL-Lite root that
// declares every registered namespace, NUL-terminated. Only the full document is made (filter
// NULL or "*"); addresses are not rewritten and no resource is filtered out. out may be NULL.
pu_bool pcdsrdb_sqlite2_get_object_didl(pcdsrdb_connection *c, const char *object_id,
                                        const char *filter, pu_uchar_array *out);
// Enables or disables the object with its subtree and the references to them, adjusting the
// child counts of the containers that hold such references, which take uid as update id
// directly (disable_object and enable_object also enter them in the pending updates).
pu_bool pcdsrdb_sqlite2_change_enable(pcdsrdb_connection *c, int64_t oid, int32_t type,
                                      uint32_t uid, pu_bool enable);

// Operations of the table.
pu_bool pcdsrdb_sqlite2_reset(pcdsrdb *db, pcdsrdb_connection *c);
pu_bool pcdsrdb_sqlite2_create_object(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                      size_t length);
pu_bool pcdsrdb_sqlite2_create_object_from_document(pcdsrdb *db, pcdsrdb_connection *c,
                                                    xmlDoc *document);
pu_bool pcdsrdb_sqlite2_update_object(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                      size_t length);
pu_bool pcdsrdb_sqlite2_update_object2(pcdsrdb *db, pcdsrdb_connection *c, const char *didl,
                                       size_t length, pu_bool keep);
pu_bool pcdsrdb_sqlite2_destroy_object(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);
pu_bool pcdsrdb_sqlite2_create_reference(pcdsrdb *db, pcdsrdb_connection *c,
                                         const char *container_id, const char *target_id,
                                         const char *new_id, pu_bool restricted);
pu_bool pcdsrdb_sqlite2_create_reference_with_attributes(pcdsrdb *db, pcdsrdb_connection *c,
                                                         const char *container_id,
                                                         const char *target_id, const char *new_id,
                                                         pu_bool restricted,
                                                         const pu_param *attributes);
pu_bool pcdsrdb_sqlite2_create_reference2(pcdsrdb *db, pcdsrdb_connection *c,
                                          const char *container_id, const char *target_id,
                                          const char *new_id, pu_bool restricted,
                                          const pu_param *attributes, pu_bool reuse);
pu_bool pcdsrdb_sqlite2_disable_object(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);
pu_bool pcdsrdb_sqlite2_enable_object(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id);
pu_bool pcdsrdb_sqlite2_set_object_info(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                        const char *name, const char *value);
pu_bool pcdsrdb_sqlite2_delete_object_info(pcdsrdb *db, pcdsrdb_connection *c,
                                           const char *object_id, const char *name);
pu_bool pcdsrdb_sqlite2_set_property_number(pcdsrdb *db, pcdsrdb_connection *c,
                                            const char *object_id, const char *property,
                                            uint32_t value);
pu_bool pcdsrdb_sqlite2_add_to_property_number(pcdsrdb *db, pcdsrdb_connection *c,
                                               const char *object_id, const char *property,
                                               uint64_t amount);
pu_bool pcdsrdb_sqlite2_set_info_flags(pcdsrdb *db, pcdsrdb_connection *c, const pu_str_array *ids,
                                       uint32_t bits, pu_bool set);
