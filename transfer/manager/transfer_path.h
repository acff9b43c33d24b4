// Path tests shared by the transfer modules. A path lies under a directory only when the
// directory's text is followed in the path by a separator or by the end (so /share/rec does not
// lie under /share/re, and /share/recordings not under /share/rec); a trailing separator of the
// directory is not needed.
#pragma once

#include "util/pu_types.h"

// True when path equals dir or lies below it.
pu_bool transfer_path_is_under(const char *path, const char *dir);
// True when path lies strictly below dir.
pu_bool transfer_path_is_strictly_under(const char *path, const char *dir);
