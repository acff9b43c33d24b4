// The DIDL-Lite pieces that populators and the crawler share: the skeleton of a new item (as
// a document), the text of a container, the upnp:class of a MIME type, and the change checks
// that compare a stored object with its file.
//
// Decisions a reader would not guess:
// - A new item starts with pemra:timestamp "0", restricted "1" and one res whose protocolInfo
//   is "*:*:" MIME type ":*" without text; the populators fill in the rest.
// - Container texts are whole DIDL-Lite documents declaring every registered namespace,
//   without a NUL (the content database takes text and length).
// - The change checks answer "changed" only when both the stored value and the file's status
//   can be read and differ; a missing value or file is not a change.
#pragma once

#include <libxml/tree.h>

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_file.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The interned upnp:class of a MIME type (first match: audio/x-mpegurl a playlist container,
// other audio/* a music track, video/*, image/* a photo, text/*, application/ogg a music
// track, application/x-dtcp1 a video item, anything else object.item).
const char *pmetadata_get_upnp_class_from_mime_type(const char *mime_type);
// "Unknown".
const char *pmetadata_unknown_title(void);

// A new document owned by the caller (xmlFreeDoc), or NULL. playlist and mime_type may be
// NULL ("application/octet-stream" then).
xmlDoc *pmetadata_didl_create_item(const char *id, const char *parent_id, const char *playlist,
                                   const char *mime_type);
// The text of one container: id, parentID, searchable "1", restricted "1" (when restricted or
// a playlist is given) or restricted "0" with dlna:dlnaManaged, pemra:file (and pemra:timestamp
// when it names a regular file), pemra:playlist, pemra:persistence "1"; dc:title, upnp:class
// and, when not restricted, the create classes object.item and object.container.
pu_bool pmetadata_didl_make_container(pu_uchar_array *out, const char *id, const char *parent_id,
                                      pu_bool restricted, const char *dlna_managed,
                                      const char *title, const char *upnp_class,
                                      const char *file_path, const char *playlist,
                                      pu_bool persistence);
// id, parentID, searchable "1"; dc:title, upnp:class, the extra element, then one
// upnp:createClass per string of create_classes (may be NULL).
pu_bool pmetadata_didl_make_container_with_create_classes(pu_uchar_array *out, const char *id,
                                                          const char *parent_id, const char *title,
                                                          const char *extra_element_name,
                                                          const char *extra_element_value,
                                                          const char *upnp_class,
                                                          const pu_str_array *create_classes);

// The element's pemra:timestamp differs from the file's modification time.
pu_bool pmetadata_item_timestamp_changed(const char *path, xmlNode *element);
// The size of the element's first res differs from the file's size.
pu_bool pmetadata_item_size_changed(const char *path, xmlNode *element);
// Sets pemra:timestamp to the file's modification time; false when the file cannot be read.
pu_bool pmetadata_item_set_timestamp(xmlNode *element, const char *path);
// The same two tests on a parsed object.
pu_bool pmetadata_object_timestamp_changed(const char *path, const pav_didl_object *object);
pu_bool pmetadata_object_size_changed(const char *path, const pav_didl_object *object);
// Both tests on a parsed object against one status of its file (a value that is absent or
// not a whole number counts as unchanged, as above).
pu_bool pmetadata_object_timestamp_or_size_changed(const pav_didl_object *object,
                                                   const pu_file_status *status);
