// The WM family behind the media library's interfaces: WM metadata holding a pmedia_wm_info,
// the parser factory and parser for WMA, WMV, ASF and DVR-MS files, the extractor of the
// WM/Picture and the WM entry of the audio-codec registry, which answers questions only (the
// system has no WMA decoder).
//
// Decisions a reader would not guess:
// - A parsed file is a video item ("video/x-ms-dvr" when the FourCC of its last video stream is
//   "DVR ", else "video/x-ms-wmv") when it has a video stream and a music track
//   ("audio/x-ms-wma") otherwise, whatever MIME type chose the parser. No title is set: the
//   populator takes titles from the attributes.
// - The audio-codec entry answers is_mime_type_supported_in_mode for mode 2 only.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_wm_info.h"
#include "util/pu_types.h"

// "feeb2bba-a536-48c3-8651-caf116c18cfc"
const char *pmedia_wm_metadata_get_type_id(void);
// WM metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_wm_metadata_create(void);
// Frees the information, then both bases, then the record.
void pmedia_wm_metadata_free(pmedia_metadata *metadata);
pu_bool pmedia_wm_metadata_get_info(pmedia_metadata *metadata, pmedia_wm_info **info);
// Stores info (owned from then on), freeing the old.
void pmedia_wm_metadata_set_info(pmedia_metadata *metadata, pmedia_wm_info *info);

// audio/x-ms-wma, video/x-ms-wmv, video/x-ms-asf and video/x-ms-dvr.
pu_bool pmedia_wm_is_mime_type_supported(const char *mime);
// "wma", "wmv", "asf" and "dvr-ms", in any case.
pu_bool pmedia_wm_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_wm_parser_factory_create(void);
// Takes only file sources; has no parameters.
pmedia_parser *pmedia_wm_parser_create(void);

// "is_mime_type_supported" (pmedia_wm_is_mime_type_supported) and "extract"
// (pmedia_wm_find_picture_in_file).
pmedia_extractor_query pmedia_wm_extractor_get_query_interface(void);

// Extension "wma", MIME type audio/x-ms-wma, profiles WMABASE, WMAFULL and WMAPRO; no decoder.
pmedia_audio_codec_factory *pmedia_wm_audio_codec_factory_create(void);
