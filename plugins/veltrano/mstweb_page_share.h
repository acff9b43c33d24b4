// The shared folders page: the folders the media server publishes (X_GetSharedFolderList),
// their removal (X_UnshareFolder) and the database repair, which unshares chosen folders and
// shares them again so that the server scans them afresh. Every call goes to the daemon
// through the loopback SOAP client.
#pragma once

#include <string>

#include "plugins/veltrano/mstweb_controller.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

#define MSTWEB_SHARE_SELECTIONS_MAX 1000u

pu_bool mstweb_model_share_get_control_url(pupnp *handle, std::string *url);
// PathList split and sorted by bytes.
pu_bool mstweb_model_share_get_share_list(pupnp *handle, pu_str_array *paths);
pu_bool mstweb_model_share_share(pupnp *handle, const char *path, char **error_code);
pu_bool mstweb_model_share_unshare(pupnp *handle, const char *path, char **error_code);

pu_bool mstweb_view_create_share_list_html(const pu_str_array *paths, pu_uchar_array *out);

// get_page_share and the actions of controller "mstweb_page_share".
pu_bool mstweb_controller_page_share_page(mstweb_controller *c);
pu_bool mstweb_controller_page_share(mstweb_controller *c);
