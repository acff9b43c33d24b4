// The image transcoder: runs an image decoder over a source, scaling to a target size when
// both dimensions are set, and an image encoder into a sink. Its four parts are borrowed and
// freed by the caller after the transcoder; the sink may hold partial output after a failure.
#pragma once

#include "media/pmedia_image.h"

typedef struct pmedia_image_transcoder {
    pmedia_image_decoder *decoder;
    pmedia_image_encoder *encoder;
    pmedia_source *source;
    pmedia_sink *sink;
    uint32_t width;  // 0: keep the decoded size
    uint32_t height;
    uint64_t output_size;  // bytes of the last output
} pmedia_image_transcoder;

pmedia_image_transcoder *pmedia_image_transcoder_create(void);
// Frees only the transcoder; NULL is ignored.
void pmedia_image_transcoder_free(pmedia_image_transcoder *transcoder);
void pmedia_image_transcoder_set_decoder(pmedia_image_transcoder *transcoder,
                                         pmedia_image_decoder *decoder);
void pmedia_image_transcoder_set_encoder(pmedia_image_transcoder *transcoder,
                                         pmedia_image_encoder *encoder);
void pmedia_image_transcoder_set_source(pmedia_image_transcoder *transcoder, pmedia_source *source);
void pmedia_image_transcoder_set_sink(pmedia_image_transcoder *transcoder, pmedia_sink *sink);
void pmedia_image_transcoder_set_width(pmedia_image_transcoder *transcoder, uint32_t width);
void pmedia_image_transcoder_set_height(pmedia_image_transcoder *transcoder, uint32_t height);
pu_bool pmedia_image_transcoder_transcode(pmedia_image_transcoder *transcoder);
uint64_t pmedia_image_transcoder_get_output_size(const pmedia_image_transcoder *transcoder);
// The decoder's required memory for the source and target; 0 and false when a step fails.
pu_bool pmedia_image_transcoder_get_required_memory(pmedia_image_transcoder *transcoder,
                                                    uint64_t *bytes);
