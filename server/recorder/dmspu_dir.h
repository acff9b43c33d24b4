// Directories and files that every user of the share may change: recordings and their
// directories are written by the server and managed by the share's other users, so they get
// modes 0777 and 0666. Modes are set only on what the call itself made or names, and never
// through a symbolic link.
#pragma once

#include "util/pu_types.h"

// An existing directory is success and keeps its mode; otherwise the directory is created and
// given mode 0777. A path that is a symbolic link is left alone (success when it leads to a
// directory). A failed mode change is logged and fails.
pu_bool dmspu_dir_make(const char *path);
// Gives the file mode 0666; a symbolic link is refused and left alone (logged, false).
pu_bool dmspu_file_chmod(const char *path);
