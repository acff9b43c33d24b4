// The media server's platform step after an upload: the file that a client uploaded (or its
// ".ifo" side file) is made readable for everyone and writable by the server alone (mode
// 0644), so that the box's other services (file sharing, the administration pages) can read
// it while no other account can change what a client stored. It is the post-upload handler
// that the media server gives the file and DTCP transporters, ahead of the file-system
// content component's own.
#pragma once

#include "server/fs/pmsd_cds_component_fs.h"
#include "util/pu_types.h"

// A failed upload is left alone (true). Otherwise the object's pemra:file names the file (the
// side file for PMSD_UPLOAD_RESULT_SIDE_FILE is that path followed by ".ifo"); false, logged,
// when the attribute is missing or the mode cannot be changed.
extern "C" pu_bool dms_os_post_upload_handler(pmsd_file_transporter_upload_event *upload,
                                              void *user);
