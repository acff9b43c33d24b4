// Small operations on the content database and on DIDL-Lite text that the categorizers, the
// file-system content component, the media transport and the ContentDirectory entity share:
// lookups by reference, title or info bits, child browsing and counting, object ids from the
// database's sequence, builders of container and item DIDL-Lite, edits of DIDL-Lite text,
// tests on res elements, and the mapping of database errors to UPnP errors.
//
// Every database operation takes the database and an open connection of the caller and runs
// inside the caller's transaction; buffers hold DIDL-Lite text without a NUL and object arrays
// are pu_arrays of parsed pav_didl_objects. Lookups fetch the whole page (StartingIndex 0,
// RequestedCount 0) as a complete DIDL-Lite document.
//
// Decisions a reader would not guess:
// - Every text placed into search criteria, ids as well as titles, is quoted with a backslash
//   before each double quote and backslash, so no id or title can change what is searched.
// - pmsd_cds_rdb_object_exists answers true only for an object that was found; any failure is
//   false, and the connection's error (3 for "not found") tells the two apart.
// - Not found (connection error 3), and for reference removal no such container (6, which the
//   current back end reports as 3), count as success with an empty result where the operation
//   says so.
#pragma once

#include <libxml/tree.h>
#include <stdint.h>

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Appends text with a backslash before every double quote and every backslash.
pu_bool pmsd_cds_rdb_escape_string(pu_uchar_array *buffer, const char *text);

// ---- lookups

pu_bool pmsd_cds_rdb_object_exists(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                   pu_uchar_array *result);
// prefix followed by the next sequence number in decimal, NUL-terminated.
pu_bool pmsd_cds_rdb_make_object_id(pcdsrdb *db, pcdsrdb_connection *c, const char *prefix,
                                    pu_uchar_array *out);
// Destroys every object under container_id that criteria finds; a missing container is
// success. Each destroy is logged at info level.
pu_bool pmsd_cds_rdb_destroy_ref_items(pcdsrdb *db, pcdsrdb_connection *c, const char *ref_id,
                                       const char *container_id, const char *criteria,
                                       pu_uchar_array *result, pu_array *objects);
// The references of object_id below container_id (anywhere / as its direct children).
pu_bool pmsd_cds_rdb_destroy_references(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                        const char *container_id, pu_uchar_array *criteria,
                                        pu_uchar_array *result, pu_array *objects);
pu_bool pmsd_cds_rdb_destroy_references_in(pcdsrdb *db, pcdsrdb_connection *c,
                                           const char *object_id, const char *container_id,
                                           pu_uchar_array *criteria, pu_uchar_array *result,
                                           pu_array *objects);
// True only when at least one child matched and its DIDL-Lite is in result.
pu_bool pmsd_cds_rdb_find_child_by_title(pcdsrdb *db, pcdsrdb_connection *c,
                                         const char *container_id, const char *title,
                                         pu_uchar_array *result, pu_uchar_array *criteria);
pu_bool pmsd_cds_rdb_find_children_by_info(pcdsrdb *db, pcdsrdb_connection *c,
                                           const char *container_id, uint32_t bits,
                                           pu_uchar_array *result, pu_uchar_array *criteria);
// Objects titled title anywhere below container_id, parsed into objects; false when none.
pu_bool pmsd_cds_rdb_find_by_title(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                   const char *title, pu_uchar_array *result, pu_array *objects,
                                   pu_uchar_array *criteria);
// sort_criteria may be NULL (unsorted).
pu_bool pmsd_cds_rdb_browse_children(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     uint32_t start, uint32_t count, const char *filter,
                                     const char *hidden, const char *sort_criteria,
                                     pu_array *objects, pu_uchar_array *result);
pu_bool pmsd_cds_rdb_search_objects(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                    const char *criteria, const char *filter, const char *hidden,
                                    uint32_t start, uint32_t count, const char *sort_criteria,
                                    pu_array *objects, pu_uchar_array *result);
// objects may be NULL.
pu_bool pmsd_cds_rdb_get_metadata(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                  const char *hidden, pu_array *objects, pu_uchar_array *result);
pu_bool pmsd_cds_rdb_get_child_count(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     uint32_t *count);

// The UPnP error code of the connection's last error ("402", "701", ..., "501").
const char *pmsd_cds_rdb_connection_error_to_upnp(pcdsrdb *db, pcdsrdb_connection *c);
// One object by id into objects (emptied first); *error_code gets "701" or "501" on failure.
pu_bool pmsd_cds_rdb_get_object(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                pu_uchar_array *result, pu_array *objects, const char **error_code);
// The same for a container: "710" when it is missing or not a container.
pu_bool pmsd_cds_rdb_get_container(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                   pu_uchar_array *result, pu_array *objects,
                                   const char **error_code);

// ---- builders (each empties its buffer and writes a whole DIDL-Lite document)

pu_bool pmsd_cds_rdb_make_container_didl(pu_uchar_array *buffer, const char *id,
                                         const char *parent_id, pu_bool restricted,
                                         const char *title, const char *class_name,
                                         const char *file_path);
// property_name NULL or "dc:date" writes no property element; create_classes and fragments
// may be NULL; fragments are appended unchanged; sort order 0 writes no pemra:sortOrder.
pu_bool pmsd_cds_rdb_make_category_didl(pu_uchar_array *buffer, const char *id,
                                        const char *parent_id, pu_bool restricted,
                                        const char *title, const char *property_name,
                                        const char *property_text, const char *class_name,
                                        const pu_str_array *create_classes,
                                        const pu_str_array *fragments, int32_t sort_order,
                                        int32_t info);
pu_bool pmsd_cds_rdb_make_item_didl(pu_uchar_array *buffer, const char *mime_type);
// Appends the property before "</container>" of a container document; with a prefix (and
// unless its pemra:transporter is "thumbnail") a text holding "/" keeps what precedes its
// last "/" and continues with prefix "_" number. False, with the text unchanged, without
// "</container>".
pu_bool pmsd_cds_rdb_append_property(pu_uchar_array *didl, const pav_didl_object_property *property,
                                     const char *prefix, uint32_t number);
pu_bool pmsd_cds_rdb_append_element(pu_uchar_array *didl, const char *name, const char *text);
// Appends one element with its attributes and escaped text.
pu_bool pmsd_cds_rdb_make_element_xml(pu_uchar_array *buffer,
                                      const pav_didl_object_property *property);

// ---- edits of the first object of a DIDL-Lite document (the buffer is rewritten)

// Only dc:date, dc:creator, upnp:artist and upnp:genre.
pu_bool pmsd_cds_rdb_set_property_text(pu_uchar_array *didl, const char *name, const char *text);
pu_bool pmsd_cds_rdb_remove_element(pu_uchar_array *didl, const char *name);
// The object as DIDL-Lite without the child elements whose text is in texts.
pu_bool pmsd_cds_rdb_remove_elements_by_text(const pav_didl_object *object,
                                             const pu_str_array *texts, pu_uchar_array *out);

// ---- tests on res elements

pu_bool pmsd_res_node_has_transporter(const xmlNode *res);
pu_bool pmsd_res_node_has_populator(const xmlNode *res);
// A parsable protocolInfo without DLNA.ORG_CI or with DLNA.ORG_CI "0".
pu_bool pmsd_res_node_is_original(const xmlNode *res);
