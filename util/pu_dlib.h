// Loading shared libraries (plug-ins) by path or by short name, and looking up their symbols.
#pragma once

#include "util/pu_file.h"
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

// Plug-ins are loaded fail-closed: a plug-in folder that others may write is refused as a
// whole, a file is opened without following a link and examined on that descriptor, and the
// library loaded is the file behind that same descriptor, so that nothing renamed into place
// between the check and the load is ever run.
//
// Opens a plug-in folder for reading its entries: a directory that others may not write.
// NULL when it cannot be opened (*refused false: there is no folder) or when it was refused
// (*refused true, logged as a warning under tag); refused may be NULL.
pu_dir pu_dlib_plugin_dir_open(const char *path, const char *tag, pu_bool *refused);
// Opens a file found in a plug-in folder if it may be loaded: its name ends with ".so", and
// the path itself (not a symbolic link) is a regular file that neither group nor others may
// write, owned by root or by this process's effective user. The tests run on the opened file.
// The descriptor (the caller closes it), or -1 with a warning under tag.
int pu_dlib_plugin_file_open(const char *path, const char *tag);
// The same check without keeping the file open. A file that cannot be opened and examined is
// refused with *examined false (examined may be NULL); a file that was examined and failed a
// test is refused with *examined true.
pu_bool pu_dlib_plugin_file_ok(const char *path, const char *tag, pu_bool *examined);
// Loads the library open on fd (through /proc/self/fd), whatever its path names by now; path
// only names it in messages. Binding is lazy. A failure is logged. Not for concurrent use
// with another load of this kind.
pu_bool pu_dlib_load_fd(pu_dlib *dlib, int fd, const char *path);
