// Filesystem: the administration front end browses the box's directories under configured roots
// to pick folders (a folder to share, for example). One path, /browse, answers the names of the
// sub-directories of a directory as {"dirs":[...]}.
//
// Decisions a reader would not guess:
// - The path is kept to the box itself: it shows the file-system layout outside the shares.
// - A browsed path is resolved with its symbolic links (realpath) and must lie inside a resolved
//   root on a component boundary; the resolved directory is the one opened, so neither ".." nor
//   a link leads out of the roots. A link inside a directory is listed only when it resolves to
//   a directory inside a root.
// - Names that are not valid UTF-8 are left out: JSON cannot carry them.
#pragma once

#include <string>
#include <vector>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define FSJ_SERVICE_ID "urn:harlok-com:serviceId:Filesystem"
// Service parameter: the file with one root directory a line.
#define FSJ_PARAM_ROOT_PATH_LIST_PATH "root_path_list_path"
// Longest line of the root file; longer lines are skipped.
#define FSJ_MAX_ROOT_LINE_BYTES 4096u
// The reply's content type.
#define FSJ_CONTENT_TYPE "application/json; charset=utf-8"

// The roots from a root file: every root ends with "/" (or "\"), nested roots are merged into
// the outer one whichever comes first, and without any root the list is "/". False when the
// file cannot be read.
pu_bool fsj_load_roots(const char *path, std::vector<std::string> *roots);

// The /browse body for path (NULL or empty: the roots themselves), hidden entries only when
// asked. NULL on success, else the status of the error reply ("482": no root, outside the roots,
// not a directory that can be opened).
const char *fsj_browse(const std::vector<std::string> &roots, const char *path, bool hidden,
                       std::string *body);

// The service's query interface, under its service id.
pupnp_query_interface fsj_get_query_interface(void);
// Registers the service on the media server device (a row of the platform service table).
pu_bool fsj_register_service(digital_media_server *server);
