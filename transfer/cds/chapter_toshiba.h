// The toshiba chapter list: the vendor ContentDirectory action X_Toshiba_GetChapterList
// (ObjectID -> Result, the toshiba chapter list), its codec, the client call the toshiba
// chapter getter uses, and the entity chapter_toshiba_cds_entity behind the stub
// chapter_toshiba_cds_stub (the stub of transfer/cds/tshr_soap_stub.h). Log tag of the entity
// "chapeter_toshiba_cds_entity".
//
// The entity answers only when tshr_exportable_chapter_format of the ContentDirectory lists
// "toshiba" (else UPnP 401); an object that is no protected video item gives 501, one that
// does not exist 701; a recording without stored tags gives the empty toshiba list.
#pragma once

#include <stddef.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

const char *chapter_toshiba_action_name_x_toshiba_get_chapter_list(void);
// Makers empty the buffer and write the envelope of the ContentDirectory type of the version.
pu_bool chapter_toshiba_make_x_toshiba_get_chapter_list(pu_uchar_array *buffer, int version,
                                                        const char *object_id);
pu_bool chapter_toshiba_parse_x_toshiba_get_chapter_list(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **object_id);
pu_bool chapter_toshiba_make_x_toshiba_get_chapter_list_response(pu_uchar_array *buffer,
                                                                 int version, const char *result);
pu_bool chapter_toshiba_parse_x_toshiba_get_chapter_list_response(const char *body, size_t length,
                                                                  pu_param *arguments,
                                                                  const char **result);

// Runs the action on another device's control URL (ContentDirectory version 1, User-Agent
// "DLNADOC/1.50"); result is emptied first and NUL-terminated. On failure status holds the
// HTTP status (4 bytes, empty without a response) and error_code / description copies of the
// fault's texts, which the caller frees with pu_alloc_free (NULL when there were none).
pu_bool chapter_toshiba_soap_get_chapter_list(const char *control_url, const char *object_id,
                                              pu_uchar_array *result, char *status,
                                              char **error_code, char **description);

pupnp_function chapter_toshiba_cds_entity_get_query_interface(const char *name);
pupnp_function chapter_toshiba_cds_stub_get_query_interface(const char *name);
pu_bool chapter_toshiba_get_chapter_list(pupnp_dvc_service_instance *entity, const char *object_id,
                                         pu_uchar_array *result, const char **error_code,
                                         pu_uchar_array *description);

struct digital_media_server;
// Adds the stub and then the entity to the ContentDirectory of the media server device.
pu_bool chapter_toshiba_register_service(digital_media_server *server);
