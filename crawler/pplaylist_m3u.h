// The M3U playlist reader: an M3U or extended M3U file becomes a list of entries, each the URI
// of a listed medium with the duration and title of the "#EXTINF:" line before it. Text is
// converted to UTF-8 from the character set named by the environment variable
// PPLAYLIST_M3U_ENCODING ("UTF-8" and "ASCII" mean no conversion), or, when it is unset, from
// the character set detected line by line.
//
// Decisions a reader would not guess:
// - A playlist must not publish files from outside the shared folders: an entry naming a local
//   file (a path, relative or absolute, or a "file" URI) is kept only when the path, with "."
//   and ".." segments resolved and, for a file that exists, with symbolic links followed,
//   lies inside one of the given folders. Other entries of that kind are skipped with a
//   warning; a "file" URI naming another host is skipped too. URIs of other schemes are kept.
// - Text that needs no conversion is still checked: invalid UTF-8 sequences are dropped, so a
//   title or URI never carries invalid UTF-8.
// - Lines are read up to 511 bytes; a longer line ends the reading as if the file ended there.
//   At most PPLAYLIST_M3U_MAX_ENTRIES entries are read; a longer playlist fails.
#pragma once

#include "util/http/pu_uri.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define PPLAYLIST_M3U_MAX_ENTRIES 65536u
#define PPLAYLIST_M3U_ENCODING_VARIABLE "PPLAYLIST_M3U_ENCODING"

typedef struct pplaylist_m3u_entry {
    pu_uri uri;
    int32_t duration;  // seconds from "#EXTINF:", -1 when none
    char *title;       // owned UTF-8 text from "#EXTINF:", or NULL
} pplaylist_m3u_entry;

// Appends the entries of the playlist at path to entries (a pu_array of pplaylist_m3u_entry;
// with clear, the entries already in it are freed first). shared_folders lists the folders
// that local entries must lie in (NULL: none, so every local entry is skipped). False when the
// file cannot be opened, a line cannot be converted, an entry's URI cannot be parsed, or a
// relative entry meets a playlist named by a relative path; the entries read until then stay
// in the array. True at the end of the file.
pu_bool pplaylist_m3u_read(const char *path, pu_bool clear, pu_array *entries,
                           const pu_str_array *shared_folders);
// Frees every entry's URI and title and the array itself.
void pplaylist_m3u_entry_array_free(pu_array *entries);
