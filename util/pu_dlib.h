// Loading shared libraries (plug-ins) by path or by short name, and looking up their symbols.
#pragma once

#include "util/pu_types.h"

// The handle of a loaded shared library; NULL when none.
typedef void *pu_dlib;

// A name containing "/" is loaded with that path unchanged; any other name as "lib" name ".so",
// looked up on the platform's library path. Binding is lazy. A failure is logged.
pu_bool pu_dlib_load(pu_dlib *dlib, const char *name);
// The symbol's address, or NULL.
void *pu_dlib_name(pu_dlib dlib, const char *symbol);
// Unloads; false for NULL.
pu_bool pu_dlib_free(pu_dlib dlib);

// Whether a file found in a plug-in folder may be loaded: its name ends with ".so", and the
// path itself (not a symbolic link) is a regular file that neither group nor others may
// write, owned by root or by this process's effective user. The tests run on the opened file.
// A file that cannot be opened and examined is refused with *examined false (examined may be
// NULL); a file that was examined and failed a test is refused with a warning under tag.
pu_bool pu_dlib_plugin_file_ok(const char *path, const char *tag, pu_bool *examined);
