// The codec of the two vendor actions through which the box's front end and TVs read and set
// the default upload device among the record destinations: X_SetDefaultUploadDevice (Device ->
// nothing) and X_GetDefaultUploadDevice (nothing -> Device). Both travel in the
// ContentDirectory service type of version 1 whatever version the request names.
//
// Makers empty the buffer and write the envelope, values escaped, NUL-terminated without the
// NUL counted in used. Parsers read the envelope into arguments; texts point into it. A
// request parser fails without its argument, a response parser without its out element.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

const char *phdrl_action_name_x_set_default_upload_device(void);  // "X_SetDefaultUploadDevice"
const char *phdrl_action_name_x_get_default_upload_device(void);  // "X_GetDefaultUploadDevice"

pu_bool phdrl_make_x_set_default_upload_device(pu_uchar_array *buffer, const char *device);
pu_bool phdrl_parse_x_set_default_upload_device(const char *body, size_t length,
                                                pu_param *arguments, const char **device);
pu_bool phdrl_make_x_set_default_upload_device_response(pu_uchar_array *buffer);
pu_bool phdrl_parse_x_set_default_upload_device_response(const char *body, size_t length,
                                                         pu_param *arguments);

pu_bool phdrl_make_x_get_default_upload_device(pu_uchar_array *buffer);
pu_bool phdrl_parse_x_get_default_upload_device(const char *body, size_t length,
                                                pu_param *arguments);
pu_bool phdrl_make_x_get_default_upload_device_response(pu_uchar_array *buffer, const char *device);
pu_bool phdrl_parse_x_get_default_upload_device_response(const char *body, size_t length,
                                                         pu_param *arguments, const char **device);
