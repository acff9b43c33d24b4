// The MPEG parser as the rest of the system sees it: the parser factory of MPEG program,
// transport and video elementary streams, the parser with its two parameters, and the MPEG
// metadata that carries pmedia_mpeg_info (media/mpeg/pmedia_mpeg_info.h), which the populators
// and the MPEG transporter read after testing the metadata's type id.
#pragma once

#include "media/mpeg/pmedia_mpeg_info.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "util/pu_types.h"

// "e5894547-c4e1-4f6e-9dfb-5ae04c41fba7"
const char *pmedia_mpeg_metadata_get_type_id(void);
// Stores the held information in *info; callers use it after the type-id test.
pu_bool pmedia_mpeg_metadata_get_info(pmedia_metadata *metadata, pmedia_mpeg_info **info);

// Parameter names; the values are one byte, nonzero for on.
const char *pmedia_mpeg_parser_parameter_name_avc_ts_jp_aac_allow_480_480(void);
const char *pmedia_mpeg_parser_parameter_name_fast(void);

// video/mpeg, video/vnd.dlna.mpeg-tts and video/mpv.
pu_bool pmedia_mpeg_is_mime_type_supported(const char *mime);
// mpg, m2p, mpe, mpeg, vob, tts, mpgv, mpv, mp1v, m1v, mp2v, m2v in any case.
pu_bool pmedia_mpeg_is_extension_supported(const char *extension);
pmedia_parser_factory *pmedia_mpeg_parser_factory_create(void);
// A parser without a source and with both parameters off; it takes only file sources.
pmedia_parser *pmedia_mpeg_parser_create(void);
