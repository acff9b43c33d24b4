// The glue between the crawler and the content database: it turns a file or folder into the
// DIDL-Lite text of a content-directory object (a new "FS-" id from the database's sequence,
// the media library's parse, the item or container skeleton, every populator in order), runs
// the crawler's object filters and creates the object; it checks a stored item or container
// against its file through the populators' update check; and it wraps the database reads and
// writes the crawler needs. Every operation takes the database and connection to use: the
// crawler's own runs pass the crawler's, other modules their own.
//
// Decisions a reader would not guess:
// - DIDL-Lite texts in the byte arrays here are whole documents without a NUL; their length is
//   the array's byte count.
// - Only non-restricted objects carry dlna:dlnaManaged: items the crawler's item value,
//   containers its container value, except containers directly under the crawler's root
//   container, which get that value with bits 2 and 4 cleared ("0000000b" for the default).
// - A vetoed object is logged as a warning "[path] is ignored." and reported through the
//   vetoed flag: adding then succeeds without creating, creating a container fails.
#pragma once

#include <libxml/tree.h>

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"
#include "crawler/pcrawler_fs.h"
#include "media/pmedia_metadata.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// out := the crawler's id prefix and the next sequence number in decimal (NUL-terminated).
pu_bool pcrawler_fs_cds_new_object_id(pcdsrdb *db, pcdsrdb_connection *connection,
                                      pcrawler_fs *crawler, pu_uchar_array *out);

// The item of parsed metadata: skeleton, restricted and dlna:dlnaManaged, the populators; the
// text goes to *text and the document (freed by the caller with xmlFreeDoc) to *doc.
pu_bool pcrawler_fs_cds_build_item(pcrawler_fs *crawler, pmedia_metadata *metadata, const char *id,
                                   const char *parent_id, const char *playlist,
                                   pu_uchar_array *text, xmlDoc **doc);
// A new id (into *id, NUL-terminated), the parse of path with the MIME type, the item.
pu_bool pcrawler_fs_cds_make_item(pcrawler_fs *crawler, pcdsrdb *db, pcdsrdb_connection *connection,
                                  const char *parent_id, const char *path, const char *mime_type,
                                  const char *playlist, pu_uchar_array *id, pu_uchar_array *text,
                                  xmlDoc **doc);
// A new id, the parse of the folder (or playlist) path, the container text with the
// populators' work.
pu_bool pcrawler_fs_cds_make_container(pcrawler_fs *crawler, pcdsrdb *db,
                                       pcdsrdb_connection *connection, const char *parent_id,
                                       const char *path, const char *playlist, pu_bool persistence,
                                       pu_uchar_array *id, pu_uchar_array *text);
// The object filters (kind 1), then the object is created, from doc when one is given and the
// database can take documents, else from the text.
pu_bool pcrawler_fs_cds_add_object(pcrawler_fs *crawler, pcdsrdb *db,
                                   pcdsrdb_connection *connection, pu_uchar_array *text,
                                   const char *path, pu_bool *vetoed, xmlDoc *doc);
// A non-persistent container of the folder at path, created under parent_id. False with
// *vetoed set when a filter refused it.
pu_bool pcrawler_fs_cds_create_container(pcrawler_fs *crawler, pcdsrdb *db,
                                         pcdsrdb_connection *connection, const char *parent_id,
                                         const char *path, const char *playlist, pu_uchar_array *id,
                                         pu_uchar_array *text, pu_bool *vetoed);

// Checks the stored item (object, with its text in *text, or *text empty to have the text made
// from the object only when a populator asks for a change) against its file. Unchanged: true,
// *changed false, *text as given. Updated in place by the populators: *text rewritten, *changed
// true. Rebuilt from a fresh parse (a populator asked for it): the new item's text in *text, its
// document in *new_doc (freed by the caller), *changed true.
pu_bool pcrawler_fs_cds_check_item(pcrawler_fs *crawler, const char *path, const char *mime_type,
                                   const pav_didl_object *object, pu_uchar_array *text,
                                   pu_bool *changed, xmlDoc **new_doc);
// The same for a folder's or playlist's container; a request to rebuild only ends the check.
pu_bool pcrawler_fs_cds_check_container(pcrawler_fs *crawler, const char *path,
                                        const pav_didl_object *object, pu_uchar_array *text,
                                        pu_bool *changed);

// The root container among the children of "0", in a read transaction of its own; *text and
// *objects (a pu_array of pav_didl_object) get the children. True when it was found.
pu_bool pcrawler_fs_cds_find_root_container(pcdsrdb *db, pcdsrdb_connection *connection,
                                            const char *root_id, pu_uchar_array *text,
                                            pu_array *objects);
// The children of a container (filter "*") in the caller's transaction; a container that is
// not found has no children.
pu_bool pcrawler_fs_cds_read_children(pcdsrdb *db, pcdsrdb_connection *connection,
                                      const char *container_id, pu_uchar_array *text,
                                      pu_array *objects);
// The same in a read transaction of its own.
pu_bool pcrawler_fs_cds_read_children_in_transaction(pcdsrdb *db, pcdsrdb_connection *connection,
                                                     const char *container_id, pu_uchar_array *text,
                                                     pu_array *objects);
// Database writes in the caller's transaction.
pu_bool pcrawler_fs_cds_create(pcdsrdb *db, pcdsrdb_connection *connection,
                               const pu_uchar_array *text, xmlDoc *doc);
pu_bool pcrawler_fs_cds_update(pcdsrdb *db, pcdsrdb_connection *connection,
                               const pu_uchar_array *text);
pu_bool pcrawler_fs_cds_destroy(pcdsrdb *db, pcdsrdb_connection *connection, const char *id);
