// The MPEG file transporter "mpeg_file": serves MPEG program and transport streams stored as
// local files, whole, as a byte range or as a DLNA time-seek range that it turns into bytes by
// reading the stream (the stream-type probe picks the program-stream or the transport-stream
// seek), and the recordings' side files (the media path with ".ifo" appended) that clients reach
// through the res element's dlna:ifoFileURI. Requests run on the stack's task thread through the
// seekable-file request frame; the body goes out through the file transporter's body sender, so
// it ends when the file transporter stops.
#pragma once

#include "transport/pmsd_transporter.h"

pmsd_transporter pmsd_mpeg_file_transporter_get_query_interface(void);
