// The image transcoder: decode, scale and encode with one picture buffer.
#include "media/pmedia_image_transcoder.h"

#include <memory>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

// Turns a picture from a source into encoded output in a sink, with one pixel buffer between
// decoder and encoder. The setters only store borrowed pointers and sizes; nothing is checked
// until a transcode or a memory query runs. Both of those go through prepare, which configures the
// decoder, so the decoder and source must be set before either call. Transcoding also needs the
// encoder and sink, and records the output size for later reading.
const char kTag[] = "pmedia_image_transcoder";

struct buffer_free {
    void operator()(uint8_t *p) const { pu_alloc_free(p); }
};

// Gives the decoder its source and, when both are set, the target size.
pu_bool prepare(pmedia_image_transcoder *t) {
    // Runs before any size query, because the decoder's answers can depend on both the source and
    // the target. With only one of width and height set, no target is passed on.
    if (!t->decoder || !t->source) return false;
    if (!t->decoder->set_source(t->decoder, t->source)) return false;
    if (t->width && t->height && !t->decoder->set_target_size(t->decoder, t->width, t->height))
        return false;
    return true;
}

}  // namespace

pmedia_image_transcoder *pmedia_image_transcoder_create(void) {
    // Zeroed memory means no parts attached, no target size and an output size of 0.
    return static_cast<pmedia_image_transcoder *>(pu_alloc_zero(sizeof(pmedia_image_transcoder)));
}

void pmedia_image_transcoder_free(pmedia_image_transcoder *transcoder) {
    pu_alloc_free(transcoder);
}

void pmedia_image_transcoder_set_decoder(pmedia_image_transcoder *transcoder,
                                         pmedia_image_decoder *decoder) {
    transcoder->decoder = decoder;
}

void pmedia_image_transcoder_set_encoder(pmedia_image_transcoder *transcoder,
                                         pmedia_image_encoder *encoder) {
    transcoder->encoder = encoder;
}

void pmedia_image_transcoder_set_source(pmedia_image_transcoder *transcoder,
                                        pmedia_source *source) {
    transcoder->source = source;
}

void pmedia_image_transcoder_set_sink(pmedia_image_transcoder *transcoder, pmedia_sink *sink) {
    transcoder->sink = sink;
}

void pmedia_image_transcoder_set_width(pmedia_image_transcoder *transcoder, uint32_t width) {
    transcoder->width = width;
}

void pmedia_image_transcoder_set_height(pmedia_image_transcoder *transcoder, uint32_t height) {
    transcoder->height = height;
}

pu_bool pmedia_image_transcoder_transcode(pmedia_image_transcoder *transcoder) {
    pmedia_image_transcoder *t = transcoder;
    pu_elapse watch;
    pu_elapse_start(&watch);
    if (!t->encoder || !t->sink || !prepare(t)) return false;
    uint64_t size = 0;
    // The SIZE_MAX test matters where size_t is 32 bits wide: the cast in the allocation would
    // otherwise cut the size short.
    if (!t->decoder->get_buffer_size(t->decoder, &size) || size == 0 ||
        size > PMEDIA_IMAGE_MEMORY_LIMIT || size > SIZE_MAX)
        return false;
    std::unique_ptr<uint8_t, buffer_free> buffer(
        static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(size))));
    if (!buffer) return false;
    uint32_t format = 0;
    // The encoder takes over the decoder's pixel format, so the bytes in the buffer are read in
    // the layout in which they were written.
    if (!t->decoder->get_pixel_format(t->decoder, &format) ||
        !t->encoder->set_pixel_format(t->encoder, format) ||
        !t->encoder->set_sink(t->encoder, t->sink))
        return false;
    uint32_t width = 0;
    uint32_t height = 0;
    // The encoder gets the size that decode reports, not the requested one, since an oriented
    // picture can come out with its sides swapped.
    if (!t->decoder->decode(t->decoder, buffer.get(), size, &width, &height)) return false;
    const uint32_t decode_ms = pu_elapse_delta(&watch);
    const pu_bool encoded = t->encoder->encode(t->encoder, buffer.get(), width, height);
    // Read before the encode result is checked, so a failed encode updates it too. A failure
    // before this point leaves the previous value.
    t->output_size = t->encoder->get_size(t->encoder);
    const uint32_t encode_ms = pu_elapse_delta(&watch);
    if (!encoded) return false;
    pu_log_dv(kTag, "transcoding completed in %u[msec] (decoder:%u[msec]) (encoder:%u[msec])",
              pu_elapse_total(&watch), decode_ms, encode_ms);
    return true;
}

uint64_t pmedia_image_transcoder_get_output_size(const pmedia_image_transcoder *transcoder) {
    return transcoder->output_size;
}

// Needs neither encoder nor sink, but does configure the decoder with the current source and
// target. The result goes through a local, so the caller sees 0 unless every step succeeds.
pu_bool pmedia_image_transcoder_get_required_memory(pmedia_image_transcoder *transcoder,
                                                    uint64_t *bytes) {
    *bytes = 0;
    if (!prepare(transcoder)) return false;
    uint64_t n = 0;
    if (!transcoder->decoder->get_required_memory(transcoder->decoder, &n)) return false;
    *bytes = n;
    return true;
}
