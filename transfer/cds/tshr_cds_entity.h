// The tag service: the actions X_TShrGetTags, X_TShrCreateTags, X_TShrRemoveTags and
// X_TShrSetTags of the ContentDirectory service, carried out by the entity tshr_cds_entity on
// the content database and the tag store, behind the stub ptshrsc_cds_stub (both components
// of the ContentDirectory service adapter). Log tag "tshr_cds_entity".
//
// The entity reads the ContentDirectory parameters temporary_tag_file_path (the tag store's
// list file; init fails without it) and tshr_exportable_chapter_format: only when that lists
// "pemra" are GetTags, RemoveTags and SetTags served (else UPnP 401); CreateTags always is.
//
// Decisions a reader would not guess:
// - CreateTags, RemoveTags and SetTags read, change and write a document under one lock of
//   the entity, so two changes of the same tags never lose one of them. SetTags computes the
//   whole result before it writes, so a failing pair leaves the stored document as it was.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

pupnp_function tshr_cds_entity_get_query_interface(const char *name);
pupnp_function ptshrsc_cds_stub_get_query_interface(const char *name);

// The operations, as the stub finds them under the action names. On failure *error_code is
// the action's code ("501" when it has none); the description stays empty.
pu_bool tshr_cds_entity_get_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                 const char *tag_ids, const char *filter, const char *type,
                                 pu_uchar_array *result, const char **error_code,
                                 pu_uchar_array *description);
pu_bool tshr_cds_entity_create_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                    const char *tag_list, const char **error_code,
                                    pu_uchar_array *description);
pu_bool tshr_cds_entity_remove_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                    const char *tag_ids, const char **error_code,
                                    pu_uchar_array *description);
pu_bool tshr_cds_entity_set_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                 const char *tag_ids, const char *new_tags, const char **error_code,
                                 pu_uchar_array *description);

// Adds the stub and then the entity to the ContentDirectory of the media server device.
struct digital_media_server;
pu_bool tshr_register_service(digital_media_server *server);
