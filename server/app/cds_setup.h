// Pieces of the media server's set-up that live with the ContentDirectory: the list of media
// extractors, the server's work directories (emptied at start and at teardown), and the hook
// that gives items without tags the "Unknown" album, genre, artist, actor and creator.
#pragma once

#include <libxml/tree.h>

#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_populator.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Fills the list with the built-in extractors in their fixed order (JPEG, MP3, AIFF, WAV,
// MP4, WM, FLAC, Ogg, as those formats join the media library); any failure clears the list.
pu_bool cds_media_extractor_list_init(pmedia_extractor_list *list);
void cds_media_extractor_list_clear(pmedia_extractor_list *list);

// Work directories, each listed once and ending with "/".
typedef struct cds_work_dir_list {
    pu_str_array dirs;
} cds_work_dir_list;

void cds_work_dir_list_init(cds_work_dir_list *list);
// Lists the directory and prepares it; a directory that cannot be prepared is not listed and
// fails the call. An empty path fails.
pu_bool cds_work_dir_list_add(cds_work_dir_list *list, const char *path);
// Prepares every listed directory again and frees the list.
void cds_work_dir_list_free(cds_work_dir_list *list);
// A regular file of that name fails; a missing directory is created; an existing one loses
// the files directly inside it (sub-directories and what they hold stay, and symbolic links
// are removed, never followed).
pu_bool cds_prepare_work_dir(const char *path);

// In the document's item element: when source is a file source and there is no upnp:album,
// the album named after the file's folder and its parent ("album (music)"), or "Unknown";
// then for video items upnp:genre, upnp:actor and dc:creator, for audio items upnp:genre,
// upnp:artist and dc:creator, each "Unknown" where missing. False without an item element or
// when an element cannot be added. This is the common populator's post-populate step.
pu_bool cds_fill_unknown_properties(const pmedia_source *source, xmlDoc *document);
// The same as the common populator's "post_populate" hook, with the metadata's source.
pu_bool cds_fill_unknown_properties_hook(pmetadata_populator *populator, pmedia_metadata *metadata,
                                         xmlDoc *document, void *argument, void *user);
