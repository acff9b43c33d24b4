// Plug-in directory walking shared by the service manager and the service adapter.
#pragma once

#include "util/pu_types.h"

// Loads one plug-in file: path names it, fd is the descriptor it was examined on (load it
// with pu_dlib_load_fd). False stops the walk and fails it.
typedef bool (*pupnp_plugin_loader)(const char *path, int fd, void *argument);

// Calls load for every plug-in of the directory, in directory order. A directory that cannot
// be opened holds no plug-ins; one that others may write is refused with a warning and loads
// nothing (pu_dlib_plugin_dir_open). Names starting with "." are passed over. The path is the
// directory followed directly by the entry name. Only files that pu_dlib_plugin_file_open
// accepts are taken (regular "*.so" files, not links, that neither the group nor others may
// write and that belong to the daemon's user or to root); everything else, and a file that
// cannot be opened or examined, is skipped with a warning under tag.
bool pupnp_plugin_dir_load(const char *directory, const char *tag, pupnp_plugin_loader load,
                           void *argument);
