// The populator object: the fixed head that every populator of the system begins with (an id,
// seventeen entry points, the two resource flags, the manager's URL base and one optional
// entry point), the hook type
// and the guarded hook lists through which other modules run code after a populator's work,
// and the exported setters and getters of the two resource flags.
//
// Decisions a reader would not guess:
// - A populator module's record starts with a pmetadata_populator and continues with its own
//   fields; other modules touch only the head.
// - Every hook list has its own recursive lock around add, remove and invoke, because hooks
//   are added and removed at run time while other threads populate. The lock is held while
//   the hooks run, so once remove has returned the hook is never called again and its user
//   data may be freed; a hook must therefore not wait for a thread that adds or removes hooks
//   of the same list. A hook may add or remove hooks of its own list (the lock is recursive
//   and the walk re-reads the list at every step).
// - check_stored_object is optional (head_init leaves it NULL): a populator that has it gives
//   for a stored object, already parsed, the answer is_target and check_update (existing 1)
//   would give on the object's document, so that a re-check of an unchanged file needs no
//   document. A populator without it is asked through the document, as before.
// - Hook types, ids and parameter names are compared exactly (case-sensitive).
#pragma once

#include <libxml/tree.h>

#include "av/pav_didl_object.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pmetadata_populator pmetadata_populator;
typedef struct pmetadata_resource_url_base pmetadata_resource_url_base;

// Results of check_update.
enum {
    pmetadata_check_update_none = 0,
    pmetadata_check_update_update = 1,
    pmetadata_check_update_reparse = 2,
};

// argument: NULL for "post_populate"; each further hook type says what it passes.
typedef pu_bool (*pmetadata_populator_hook)(pmetadata_populator *populator,
                                            pmedia_metadata *metadata, xmlDoc *doc, void *argument,
                                            void *user);

struct pmetadata_populator {
    const char *id;  // a GUID in lower-case hex with dashes
    void (*destroy)(pmetadata_populator *populator);
    // Keeps the pointer; no copy is made.
    void (*set_resource_url_base)(pmetadata_populator *populator,
                                  const pmetadata_resource_url_base *url_base);
    // source: the metadata's source; mime_type: its MIME type (may be NULL).
    pu_bool (*is_target)(pmetadata_populator *populator, pmedia_source *source,
                         const char *mime_type, xmlDoc *doc);
    // existing: 0 for an object being created, 1 for a stored object; pmetadata_check_update_*.
    int32_t (*check_update)(pmetadata_populator *populator, pmedia_source *source,
                            const char *mime_type, xmlDoc *doc, int32_t existing);
    pu_bool (*populate)(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc);
    pmetadata_populator *(*set_internal_resource_enabled)(pmetadata_populator *populator,
                                                          pu_bool enabled);
    pu_bool (*is_internal_resource_enabled)(const pmetadata_populator *populator);
    pmetadata_populator *(*set_external_resource_enabled)(pmetadata_populator *populator,
                                                          pu_bool enabled);
    pu_bool (*is_external_resource_enabled)(const pmetadata_populator *populator);
    pu_bool (*add_hook)(pmetadata_populator *populator, const char *hook_type,
                        pmetadata_populator_hook hook, void *user);
    pu_bool (*remove_hook)(pmetadata_populator *populator, const char *hook_type,
                           pmetadata_populator_hook hook, void *user);
    // Whether it contributes source protocolInfo strings for the MIME type.
    pu_bool (*is_mime_type_supported)(pmetadata_populator *populator, const char *mime_type);
    // Appends to (or rewrites entries of) the list of protocolInfo strings.
    pu_bool (*get_protocol_info_list)(pmetadata_populator *populator, const char *mime_type,
                                      pu_str_array *list);
    pu_bool (*is_upload_mime_type_supported)(pmetadata_populator *populator, const char *mime_type);
    // Appends DLNA.ORG_PN values accepted for upload.
    pu_bool (*get_upload_profile_list)(pmetadata_populator *populator, const char *mime_type,
                                       pu_str_array *list);
    // value points to the value (a string or a variable of the parameter's type); false for a
    // name the populator does not know.
    pu_bool (*set_parameter)(pmetadata_populator *populator, const char *name, const void *value);
    // Stores a pointer to the parameter's value in *out.
    pu_bool (*get_parameter)(pmetadata_populator *populator, const char *name, const void **out);
    uint8_t external_resource_enabled;
    uint8_t internal_resource_enabled;
    const pmetadata_resource_url_base *resource_url_base;  // not owned; NULL until set
    // Optional (NULL when absent). For a stored object: pmetadata_check_update_none when
    // is_target on its document would be false, else what check_update (existing 1) on that
    // document would answer. object: the stored object as parsed from its DIDL-Lite.
    int32_t (*check_stored_object)(pmetadata_populator *populator, pmedia_source *source,
                                   const char *mime_type, const pav_didl_object *object);
};

// Fills the head's id, the four flag entry points (the exports below), both flags set and
// set_resource_url_base, and clears check_stored_object; the module fills the other entry
// points.
void pmetadata_populator_head_init(pmetadata_populator *populator, const char *id);

// check_stored_object of a populator whose check_update answers "none" for every stored object
// (it adds only to new objects; a changed file is rebuilt through the common populator's
// "reparse"): none, without a test of the target.
int32_t pmetadata_check_stored_object_none(pmetadata_populator *populator, pmedia_source *source,
                                           const char *mime_type, const pav_didl_object *object);

extern "C" {
// Store the byte and return the populator.
pmetadata_populator *pmetadata_populator_set_external_resource_enabled(
    pmetadata_populator *populator, pu_bool enabled);
pmetadata_populator *pmetadata_populator_set_internal_resource_enabled(
    pmetadata_populator *populator, pu_bool enabled);
pu_bool pmetadata_populator_is_external_resource_enabled(const pmetadata_populator *populator);
pu_bool pmetadata_populator_is_internal_resource_enabled(const pmetadata_populator *populator);
}

// "post_populate": fired by every populator as the last step of populate.
const char *pmetadata_populator_hook_type_post_populate(void);

typedef struct pmetadata_populator_hook_list pmetadata_populator_hook_list;

struct pmetadata_populator_hook_list {
    void (*destroy)(pmetadata_populator_hook_list *list);
    // A pair already present gives true without a second copy.
    pu_bool (*add)(pmetadata_populator_hook_list *list, pmetadata_populator_hook hook, void *user);
    // A pair that is not present gives true.
    pu_bool (*remove)(pmetadata_populator_hook_list *list, pmetadata_populator_hook hook,
                      void *user);
    // Calls the hooks in order of adding; the first false stops the walk and is the result.
    pu_bool (*invoke)(pmetadata_populator_hook_list *list, pmetadata_populator *populator,
                      pmedia_metadata *metadata, xmlDoc *doc, void *argument);
    pu_array pairs;  // pmetadata_populator_hook_pair, in order of adding
    pu_mutex lock;
};

// NULL when memory runs out.
pmetadata_populator_hook_list *pmetadata_populator_hook_list_create(void);
void pmetadata_populator_hook_list_destroy(pmetadata_populator_hook_list *list);
pu_bool pmetadata_populator_hook_list_add(pmetadata_populator_hook_list *list,
                                          pmetadata_populator_hook hook, void *user);
pu_bool pmetadata_populator_hook_list_remove(pmetadata_populator_hook_list *list,
                                             pmetadata_populator_hook hook, void *user);
pu_bool pmetadata_populator_hook_list_invoke(pmetadata_populator_hook_list *list,
                                             pmetadata_populator *populator,
                                             pmedia_metadata *metadata, xmlDoc *doc,
                                             void *argument);
