// Plug-in directory walking shared by the service manager and the service adapter.
#pragma once

#include "util/pu_types.h"

// Loads one plug-in file; false stops the walk and fails it.
typedef bool (*pupnp_plugin_loader)(const char *path, void *argument);

// Calls load(path, argument) for every plug-in of the directory, in directory order. Names
// starting with "." are passed over. The path is the directory followed directly by the entry
// name. Only files that pass pu_dlib_plugin_file_ok are taken (regular "*.so" files, not
// links, that neither the group nor others may write and that belong to the daemon's user or
// to root); everything else is skipped with a warning under tag. A path that cannot be
// examined is handed to load, whose load then fails. A directory that cannot be opened holds
// no plug-ins.
bool pupnp_plugin_dir_load(const char *directory, const char *tag, pupnp_plugin_loader load,
                           void *argument);
