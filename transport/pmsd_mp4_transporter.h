// The MP4 transporter "mp4": serves an MP4 file whose movie box lies after its media data as
// the virtual file of pmsd_mp4_transporter_stream, with the movie box in front, so that a
// client reading from the front can play it. GET runs on a thread of its own and sends the
// virtual file's rewritten movie box in 64 KiB blocks and the bytes it takes unchanged from the
// file with the kernel's file-to-socket transfer; HEAD is answered on the stack's task thread. Byte
// ranges, If-Range, the entity tag and the conditional headers are the file transporter's shared
// response head, taken against the res's size attribute (the virtual file's length).
//
// Decisions a reader would not guess:
// - The path is the object's own pemra:file; the res's attribute is not looked at.
// - A transfer that breaks off, or that a stop cuts short, is reported to the post listener as
//   aborted with the status already written; only a range sent to its last byte is complete.
// - Each transfer waits on a poll set of its own, which stop cancels: the stack's connection
//   waits cannot be cancelled from another thread.
#pragma once

#include "transport/pmsd_transporter.h"

// Bytes read from the virtual file and written per step where the bytes are not the file's own
// (the movie box's copy); the running flag is checked before each.
#define PMSD_MP4_TRANSPORTER_BLOCK_SIZE 65536u
// The most bytes of one kernel file-to-socket transfer of the unchanged bytes; the running flag
// is checked before each.
#define PMSD_MP4_TRANSPORTER_SENDFILE_STEP (4u << 20)
// The write time-out of a body.
#define PMSD_MP4_TRANSPORTER_WRITE_TIMEOUT_MSEC 360000
// How long stop sleeps between its cancellations of the transfers in progress.
#define PMSD_MP4_TRANSPORTER_STOP_INTERVAL_MSEC 300

pmsd_transporter pmsd_mp4_transporter_get_query_interface(void);
