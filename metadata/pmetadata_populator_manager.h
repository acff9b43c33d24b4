// The populator manager: the ordered list of every populator of the media server with the
// resource URL base they build addresses from, the walks that gather source protocolInfo
// strings and upload profiles, and the calling protocol by which the crawler and the upload
// paths let the populators build or re-check one object.
//
// Decisions a reader would not guess:
// - The order of adding is the order of population: every populator sees what the earlier
//   ones wrote. The server fills the manager once, at initialisation, from its fixed creator
//   table; afterwards the list is only read, from any thread, without a lock.
// - Re-checking a stored object goes on past a populator whose update fails: the others still
//   bring the object up to date, and only the ones that succeeded mark it changed. Only a
//   populator asking for a fresh parse stops the walk.
#pragma once

#include <libxml/tree.h>

#include "av/pav_didl_object.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pmetadata_populator_manager {
    pu_ptr_array populators;                      // pmetadata_populator *, owned
    const pmetadata_resource_url_base *url_base;  // not owned
} pmetadata_populator_manager;

// A populator's create function, as the server's creator table lists them.
typedef pmetadata_populator *(*pmetadata_populator_create_function)(void);
// Visitor of for_each: 0 stops the walk.
typedef int32_t (*pmetadata_populator_visitor)(pmetadata_populator *populator, void *user);

pu_bool pmetadata_populator_manager_init(pmetadata_populator_manager *manager);
// Populators added earlier are not told.
void pmetadata_populator_manager_set_resource_url_base(pmetadata_populator_manager *manager,
                                                       const pmetadata_resource_url_base *url_base);
// Hands the populator the URL base (when one is set), then appends it; on success the manager
// owns it, on failure the caller still does.
pu_bool pmetadata_populator_manager_add_populator(pmetadata_populator_manager *manager,
                                                  pmetadata_populator *populator);
// Calls the visitor for each populator in order; 0 for an empty manager, the first 0 a visitor
// returns, else the last visitor's result.
int32_t pmetadata_populator_manager_for_each(pmetadata_populator_manager *manager,
                                             pmetadata_populator_visitor visitor, void *user);
// Destroys every populator in order, then frees the list.
void pmetadata_populator_manager_free(pmetadata_populator_manager *manager);
// Each populator that supports the MIME type appends or rewrites entries; the first false stops.
pu_bool pmetadata_populator_manager_get_protocol_info_list(pmetadata_populator_manager *manager,
                                                           const char *mime_type,
                                                           pu_str_array *list);
pu_bool pmetadata_populator_manager_get_upload_profile_list(pmetadata_populator_manager *manager,
                                                            const char *mime_type,
                                                            pu_str_array *list);

// Calling protocol. source and MIME type are the metadata's.
// A new object: every populator whose is_target holds and whose check_update (existing 0) is
// not 0 populates; results of populate do not stop the walk.
void pmetadata_populator_manager_populate_new(pmetadata_populator_manager *manager,
                                              pmedia_metadata *metadata, xmlDoc *doc);
// A stored object with its stored document: every target answering 1 to check_update
// (existing 1) populates, and *changed is set when one succeeded; an answer of 2 sets
// *reparse and stops the walk.
void pmetadata_populator_manager_update(pmetadata_populator_manager *manager,
                                        pmedia_metadata *metadata, xmlDoc *doc, pu_bool *changed,
                                        pu_bool *reparse);
// The first answer 1 or 2 of check_update (existing 1) among the targets, else 0.
int32_t pmetadata_populator_manager_check_update(pmetadata_populator_manager *manager,
                                                 pmedia_source *source, const char *mime_type,
                                                 xmlDoc *doc);
// The same answer for a stored object already parsed (*answer), without a document where it
// can be: a populator with check_stored_object is asked through it; for the others the
// object's DIDL-Lite document is made once, when the first of them is reached, and left in
// *doc (the caller frees it; NULL when none was needed). false when that document cannot be
// made.
pu_bool pmetadata_populator_manager_check_stored_object(pmetadata_populator_manager *manager,
                                                        pmedia_source *source,
                                                        const char *mime_type,
                                                        const pav_didl_object *object, xmlDoc **doc,
                                                        int32_t *answer);
