// The LPCM transporter "lpcm": serves the audio/L16 (or L24) resources that the LPCM
// transporter populator adds by decoding the item's source file with one of the server's audio
// decoders and streaming the PCM as a chunked HTTP body through the media library's audio
// transcoder. GET runs on a thread of its own; HEAD answers the head only. DLNA time seek is
// byte arithmetic on the PCM stream: the answer names the byte slice that the body is.
//
// Decisions a reader would not guess:
// - The source res is the first other res that is not a converted copy (no DLNA.ORG_CI, or
//   DLNA.ORG_CI=0), the populator's rule; the requested res is the one whose URL's last
//   segment is the request's.
// - The body has no Content-Length; its length L (duration x bitrate, whole frames) is only
//   given in a time-seek answer. A Range request is refused (406), any If-Unmodified-Since
//   gives 412.
// - The body's writes wait on a poll set of the transcode's own with a wake pipe, so stop can
//   cancel them; stop cancels every 300 ms until no transcode runs and returns only then.
// - The bytes sent are counted as the sink takes them. A failure once the head is out closes
//   the connection without an error answer, and the post-transport event says aborted.
#pragma once

#include "media/pmedia_registry.h"
#include "transport/pmsd_transporter.h"
#include "util/pu_types.h"

// The body's output buffer and the time a write may wait for the client.
#define PMSD_LPCM_TRANSPORTER_BUFFER_SIZE 8192u
#define PMSD_LPCM_TRANSPORTER_WRITE_TIMEOUT_MSEC 360000
// How often stop cancels the running transcodes.
#define PMSD_LPCM_TRANSPORTER_STOP_INTERVAL_MSEC 300

pmsd_transporter pmsd_lpcm_transporter_get_query_interface(void);
// The decoders of the source files (borrowed; set after init, before requests arrive).
pu_bool pmsd_lpcm_transporter_set_audio_decoder_selector(pmedia_audio_codec_factory_list *selector);
