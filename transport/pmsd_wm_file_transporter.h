// The WM file transporter "wm_file": serves ASF files (Windows Media audio and video) stored
// as local files, whole, as a byte range or as a DLNA time-seek range of whole data packets
// that the ASF file-info reader finds (by the Simple Index Object for video, by the packets'
// send times for audio). Requests run on the stack's task thread through the seekable-file
// request frame; the body goes out through the file transporter's body sender, so it ends when
// the file transporter stops. A res without a duration or a bitrate is not served at all.
#pragma once

#include "transport/pmsd_transporter.h"

pmsd_transporter pmsd_wm_file_transporter_get_query_interface(void);
