// The thumbnail transporter "thumbnail": serves the pictures embedded in media files (a JPEG's
// Exif thumbnail, the cover art of music and video files) that the thumbnail transporter
// populator publishes. The picture is pulled out of the media file by the server's media
// extractors; a JPEG resource gets it decoded, scaled to the resource's size and encoded as a
// JPEG, any other resource gets the picture's bytes unchanged. With the transcoding cache a
// result is made once and then served like a plain file; without it, or when caching fails,
// it is made straight into the response. The request sequence is the one the JPEG transporter
// follows (transport/pmsd_picture_transport_private.h), with a transcoding slot of its own.
//
// Decisions a reader would not guess:
// - What to serve comes from the query of the stored property that the request matched
//   ("thumbnail": the picture's own format, "file": the media file's type, "resolution": the
//   size), never from a query the client made up; a side outside 1 to 4096 is refused (500).
// - One thumbnail is made at a time in the process (the transcoding slot; a JPEG variant may be
//   made meanwhile). A request that has not had the slot after more than 14 seconds gets 503. The
//   slot covers the making of the picture only: with the cache it is released once the result is
//   stored, before the copy to the client, so a slow client holds up nobody.
// - A cached result is answered like a file (Content-Length, entity tag, conditional
//   requests). An uncached one is sent chunked (unless the client speaks HTTP/1.0), HEAD
//   included, and any If-Unmodified-Since gets 412. Range and the DLNA Streaming mode get 406,
//   time seek, play speed and real-time information 400.
// - A JPEG resource without a "resolution" fails once the head is out: the connection closes.
// - Start fails (and so the service start) until both the image decoders and the extractors
//   are set.
#pragma once

#include "media/pmedia_registry.h"
#include "transport/pmsd_transporter.h"
#include "util/pu_types.h"

// The body's pieces, made and copied alike.
#define PMSD_THUMBNAIL_TRANSPORTER_BUFFER_SIZE 2048u
// The largest side a picture is made at.
#define PMSD_THUMBNAIL_TRANSPORTER_MAX_SIDE 4096u

pmsd_transporter pmsd_thumbnail_transporter_get_query_interface(void);
// Both are borrowed and must outlive the transporter; set them after init (which clears them)
// and before start.
pu_bool pmsd_thumbnail_transporter_set_image_decoder_selector(
    pmedia_image_decoder_factory_list *selector);
pu_bool pmsd_thumbnail_transporter_set_extractor_list(const pmedia_extractor_list *list);
