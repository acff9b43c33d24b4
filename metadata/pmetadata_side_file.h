// Side files: the pictures, thumbnails and DIDL-Lite documents that lie beside a shared file
// and that the album-art, thumbnail and DIDL side-file populators read. Anyone who can write
// into a share can place them, so every one of them is checked here before it is used.
//
// Decisions a reader would not guess:
// - A side file counts when it is a regular file, or a symbolic link that resolves to a
//   regular file in the same directory; a link out of the folder (to /etc/shadow, to another
//   share) is treated as absent.
// - Modification times are signed 64-bit seconds, written in decimal, so that they stay right
//   on a box whose time_t is 32 bits wide and on one whose is not.
// - A WM collection id enters a file name only when it is hex digits and dashes, 36 at most;
//   anything else is treated as no collection id.
#pragma once

#include <stdint.h>

#include <string>

#include "metadata/pmetadata_populator.h"
#include "util/pu_types.h"

// Whether path counts as a side file (see above); its modification time in *mtime.
pu_bool pmetadata_side_file_status(const std::string &path, int64_t *mtime);
// The decimal text of a modification time.
std::string pmetadata_side_file_time_text(int64_t mtime);
// A decimal text scanned whole as a signed 64-bit value; false for anything else.
pu_bool pmetadata_side_file_scan_time(const char *text, int64_t *mtime);
// The path up to and including its last "/" ("" when it has none).
std::string pmetadata_side_file_directory(const std::string &path);
// The upper-case WM collection id of the ASF file at path; false when the file cannot be read,
// has none, or its id is not hex digits and dashes of at most 36 characters.
pu_bool pmetadata_side_file_wm_collection_id(const char *path, std::string *id);
// The checked, upper-case form of a collection id text (the same rule); false when it fails.
pu_bool pmetadata_side_file_collection_id_text(const char *text, std::string *id);
// The first existing side file of dir + each name, in order; false when none exists.
pu_bool pmetadata_side_file_find(const std::string &dir, const char *const *names, uint32_t count,
                                 std::string *found);

// The three side-file populators' shared pieces: the head with the entry points that answer
// false (MIME types, protocolInfo and upload lists, parameters) and the internal copy switched
// off; the path of a file source (NULL for any other source); the root's item, or else (when
// allowed) its container; a MIME type's subtype compared in any case.
void pmetadata_side_file_head_init(pmetadata_populator *populator, const char *id);
const char *pmetadata_side_file_source_path(const pmedia_source *source);
xmlNode *pmetadata_side_file_object(xmlDoc *doc, pu_bool container_too);
pu_bool pmetadata_side_file_subtype_is(const char *mime_type, const char *subtype);

// The record of the album-art and thumbnail side-file populators: the head, then two hook lists,
// "post_populate" and the populator's own type (hook_type), fired for each resource it adds.
typedef struct pmetadata_side_file_hooked {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
    pmetadata_populator_hook_list *post_add_hooks;       // owned
    const char *hook_type;
} pmetadata_side_file_hooked;

// A record with its head initialised as pmetadata_side_file_head_init does, its add_hook,
// remove_hook and destroy set and both lists created; the caller sets the other operations.
// NULL when out of memory (logged under tag, naming what).
pmetadata_side_file_hooked *pmetadata_side_file_hooked_create(const char *id, const char *hook_type,
                                                              const char *tag, const char *what);
