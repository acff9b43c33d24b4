// MIME type texts ("audio/mpeg", "text/plain; charset=utf-8"): comparison of the major and sub
// types and lookup of parameters. Names compare without regard to ASCII case; values are
// returned as written (quotes are not removed).
#pragma once

#include <stddef.h>

#include "util/pu_types.h"

// The type begins with major (any case) directly followed by "/".
pu_bool pu_mime_type_major_equal(const char *type, const char *major);
// The text after the first "/" begins with sub (any case), followed by the end, a tab, a space
// or ";".
pu_bool pu_mime_type_sub_equal(const char *type, const char *sub);
// The value of the first parameter "; name=value" (spaces allowed after ";", none around "=")
// up to the next ";", space or tab; copied with its NUL when it fits size bytes.
pu_bool pu_mime_type_get_parameter_value(const char *type, const char *name, char *buffer,
                                         size_t size);
// The text before the first "/"; false when there is none, it is empty or does not fit.
pu_bool pu_mime_type_get_major(const char *type, char *buffer, size_t size);
// The text between the first "/" and the next ";" (or the end), spaces included; false when it
// is empty or does not fit.
pu_bool pu_mime_type_get_sub(const char *type, char *buffer, size_t size);
