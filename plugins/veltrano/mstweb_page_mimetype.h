// The file types page: the extensions the media server publishes with their MIME types
// (X_GetSharedFileTypeList), their registration, change and removal (X_SetSharedFileTypeList,
// X_RemoveSharedFileTypeList), and the reset to the default file-type file: the list as the
// daemon had it when the plug-in first served a request, saved once.
#pragma once

#include <stdint.h>

#include <string>

#include "plugins/veltrano/mstweb_controller.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

#define MSTWEB_MIMETYPE_TEXT_MAX 255u             // one text of the default file
#define MSTWEB_MIMETYPE_FILE_MAX (1024u * 1024u)  // the default file
#define MSTWEB_MIMETYPE_READ_BYTES 1024u
#define MSTWEB_MIMETYPE_SELECTIONS_MAX 1000u

pu_bool mstweb_model_mimetype_get_control_url(pupnp *handle, std::string *url);
pu_bool mstweb_model_mimetype_get_mimetype_list(pupnp *handle, pu_str_array *extensions,
                                                pu_str_array *mimetypes);
pu_bool mstweb_model_mimetype_add_mimetype(pupnp *handle, const char *extension,
                                           const char *mimetype);
pu_bool mstweb_model_mimetype_remove_mimetype(pupnp *handle, const char *extension);
pu_bool mstweb_model_mimetype_extension_exist(pupnp *handle, const char *extension,
                                              pu_bool *exists);
// Beside the characters \/;:*?"<>|. an extension may hold no "," (the lists are CSV) and no
// control byte.
pu_bool mstweb_model_mimetype_check_extention(const char *text);
pu_bool mstweb_model_mimetype_check_mimetype(const char *text);
// The default file's path: CONFIG_RESOURCE_DIR, "/", FILETYPE_DEFAULT_FILETYPE_FILE.
pu_bool mstweb_model_mimetype_default_path(std::string *path);
// The text of the default file for the lists.
pu_bool mstweb_model_mimetype_make_default_filetype(const pu_str_array *extensions,
                                                    const pu_str_array *mimetypes,
                                                    pu_uchar_array *out);
// Writes the default file when no regular file is there.
pu_bool mstweb_model_mimetype_write_default_filetype(pupnp *handle);
// Reads a default file's bytes into pairs: an entry without both elements is dropped, so the
// lists stay in step; a text of MSTWEB_MIMETYPE_TEXT_MAX + 1 bytes or more, or an element
// inside a text element, ends the collection. False on a parse error.
pu_bool mstweb_model_mimetype_parse_default_filetype(const char *bytes, uint32_t length,
                                                     pu_str_array *extensions,
                                                     pu_str_array *mimetypes);
// Makes the daemon's list equal to the default file; false when any step failed.
pu_bool mstweb_model_mimetype_reset_default_filetype(pupnp *handle);

pu_bool mstweb_view_create_mimetype_list_html(const pu_str_array *extensions,
                                              const pu_str_array *mimetypes, pu_uchar_array *out);

pu_bool mstweb_controller_page_mimetype_page(mstweb_controller *c);
pu_bool mstweb_controller_page_mimetype(mstweb_controller *c);
