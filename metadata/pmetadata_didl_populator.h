// The DIDL side-file populator: a user or another program corrects or enriches the metadata of
// a shared file or folder with a DIDL-Lite document beside it (clip.mpg.didl; Music.didl for
// the folder Music/). Its one object is merged into the object the other populators built:
// attributes set or removed, single-valued properties replaced, multi-valued ones added,
// properties given empty removed. It runs after them, so the side file has the last word on
// descriptive properties; resources, classes and the server's own attributes stay untouched.
// The side file's modification time is kept in pemra:timestamp2 so that it is merged again
// only when it changes.
//
// Decisions a reader would not guess:
// - Side files come from anyone who can write into a share. No pemra: attribute is taken from
//   one, neither on the object nor on a property: pemra:file, pemra:transporter and their kind
//   decide which file the server serves, and a property that carries one is the server's own:
//   a side file neither rewrites nor removes it. A side file over 1 MiB is ignored with a warning;
//   the reader refuses DTDs and entities; a link out of the folder is no side file.
// - Values are checked against the value type of their name; a name whose values are XML
//   (upnp:fmBody) is never taken.
// - A side file that cannot be read whole, holds no object or several, or whose merge fails
//   leaves the object as far as it got and pemra:timestamp2 unwritten, so the next check
//   merges again.
#pragma once

#include <string>

#include "metadata/pmetadata_populator.h"

extern "C" pmetadata_populator *pmetadata_didl_populator_create(void);
// "98e0872a-79a2-40e9-997d-adb52ad8b16c".
const char *pmetadata_didl_populator_get_id(void);
// The side file of a file or folder: one trailing "/" removed, ".didl" appended.
std::string pmetadata_didl_populator_side_file_path(const char *path);
// Largest side file that is read.
#define PMETADATA_DIDL_SIDE_FILE_MAX (1024u * 1024u)
