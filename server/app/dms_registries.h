// The media factory registries that the media server builds once at its first initialisation
// and then only reads: audio codecs, image decoders and parser factories, each an owned array
// of factories in the built-in order and the media library's list of the same factories.
// The server adds the JPEG parser after the built-in parsers, with its thumbnail extraction on.
#pragma once

#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "util/pu_types.h"

typedef struct dms_audio_codecs {
    uint32_t count;
    pmedia_audio_codec_factory **factories;
    pmedia_audio_codec_factory_list *list;
} dms_audio_codecs;

typedef struct dms_image_decoders {
    uint32_t count;
    pmedia_image_decoder_factory **factories;
    pmedia_image_decoder_factory_list *list;
} dms_image_decoders;

typedef struct dms_parser_factories {
    pu_ptr_array factories;  // owned pmedia_parser_factory *
    pmedia_parser_factory_list *list;
} dms_parser_factories;

// Each init leaves nothing allocated on failure; each free frees every factory through its
// own free operation, then the array and the list.
pu_bool dms_audio_codecs_init(dms_audio_codecs *codecs);
void dms_audio_codecs_free(dms_audio_codecs *codecs);
pu_bool dms_image_decoders_init(dms_image_decoders *decoders);
void dms_image_decoders_free(dms_image_decoders *decoders);
pu_bool dms_parser_factories_init(dms_parser_factories *parsers);
void dms_parser_factories_free(dms_parser_factories *parsers);
