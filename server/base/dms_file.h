// Small file helpers of the server core: paths with a trailing separator, and the atomic
// replacement of the small settings files the server rewrites (a ".tmp." twin in the same
// directory, written, flushed to disk and renamed over the file, so a crash leaves either the
// old or the new contents).
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// out = path, with the platform separator appended when it does not end with one, and a NUL.
pu_bool dms_path_with_separator(const char *path, pu_uchar_array *out);
// Replaces the file's contents with length bytes of data; on failure the file is unchanged
// and the temporary file removed.
pu_bool dms_file_replace(const char *path, const void *data, size_t length);
