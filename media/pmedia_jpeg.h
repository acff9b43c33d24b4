// The JPEG family (plain JPEG, stereo JPS, multi-picture MPO) in the media registries: JPEG
// metadata, the parser factory and parser, and the extractor of the Exif thumbnail. The
// decoder and encoder are in media/pmedia_jpeg_codec.h; the information itself in
// media/pmedia_jpeg_info.h.
#pragma once

#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"

// "dba1ae6e-b46b-49c7-8997-0cbc5f98c3ad"
const char *pmedia_jpeg_metadata_get_type_id(void);
// The information of JPEG metadata (tested by its type id first).
pu_bool pmedia_jpeg_metadata_get_info(pmedia_metadata *metadata, pmedia_jpeg_info **info);

// image/jpeg, image/mpo and image/x-jps.
pu_bool pmedia_jpeg_is_mime_type_supported(const char *mime);

// Extensions jpg, jpeg, mpo and jps in any case; thumbnail extraction created off.
pmedia_parser_factory *pmedia_jpeg_parser_factory_create(void);
void pmedia_jpeg_parser_factory_set_extract_thumbnail(pmedia_parser_factory *factory, pu_bool on);
// Its one parameter, "pmedia_jpeg_parser_parameter_extract_thumbnail", is a flag byte.
pmedia_parser *pmedia_jpeg_parser_create(void);

// The extractor's query function: it claims image/jpeg only and extracts the Exif thumbnail.
pmedia_extractor_query pmedia_jpeg_extractor_get_query_interface(void);
