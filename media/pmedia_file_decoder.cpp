// The settings and slots that the file decoders share.
#include "media/pmedia_file_decoder_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr int32_t kModePcm = 1;

// Serves both the question and the setter: with a single mode there is nothing to store, so
// setting it is the same test.
pu_bool decoder_mode(pmedia_audio_decoder *, int32_t mode) {
    return mode == kModePcm;
}

pu_bool set_uri(pmedia_audio_decoder *d, const char *path) {
    char *copy = nullptr;
    // The copy comes first, so a failed call keeps the old path and path may even be the stored
    // text itself.
    if (!path || !pu_str_clone(path, &copy)) return false;
    pu_alloc_free(pmedia_file_decoder_of(d)->path);
    pmedia_file_decoder_of(d)->path = copy;
    return true;
}

#define FILE_DECODER_SETTER(field)                                 \
    pu_bool set_##field(pmedia_audio_decoder *d, uint32_t value) { \
        pmedia_file_decoder_of(d)->field = value;                  \
        return true;                                               \
    }
FILE_DECODER_SETTER(duration_msec)
FILE_DECODER_SETTER(start_time_msec)
FILE_DECODER_SETTER(end_time_msec)
FILE_DECODER_SETTER(num_channels)
FILE_DECODER_SETTER(sample_frequency)
#undef FILE_DECODER_SETTER

template <uint32_t kMax>
pu_bool set_sample_size_byte(pmedia_audio_decoder *d, uint32_t bytes) {
    // The upper bound is a template argument because the slot passes only the decoder and the
    // size; kMax 2 accepts just 2, kMax 3 accepts 2 and 3.
    if (bytes < 2 || bytes > kMax) return false;
    pmedia_file_decoder_of(d)->sample_size_byte = bytes;
    return true;
}

pu_bool set_output_callback(pmedia_audio_decoder *d, pmedia_audio_output_callback f, void *user) {
    pmedia_file_decoder_of(d)->callback = f;
    pmedia_file_decoder_of(d)->user = user;
    return true;
}

}  // namespace

void pmedia_file_decoder_init(pmedia_file_decoder *d, uint32_t max_sample_size_byte,
                              pu_bool (*check_input)(pmedia_audio_decoder *decoder),
                              pu_bool (*run)(pmedia_audio_decoder *decoder)) {
    // Only base is filled; the remaining fields keep what the allocation gave them, so the record
    // should arrive zeroed.
    pmedia_audio_decoder &b = d->base;
    b.free = pmedia_file_decoder_free;
    b.is_mode_supported = decoder_mode;
    b.set_mode = decoder_mode;
    b.set_uri = set_uri;
    b.check_input = check_input;
    b.set_duration_msec = set_duration_msec;
    b.set_start_time_msec = set_start_time_msec;
    b.set_end_time_msec = set_end_time_msec;
    b.set_num_channels = set_num_channels;
    b.set_sample_frequency = set_sample_frequency;
    b.set_sample_size_byte =
        max_sample_size_byte >= 3 ? set_sample_size_byte<3> : set_sample_size_byte<2>;
    b.set_output_callback = set_output_callback;
    b.run = run;
}

void pmedia_file_decoder_free(pmedia_audio_decoder *decoder) {
    pu_alloc_free(pmedia_file_decoder_of(decoder)->path);
    // base sits at the start of the record, so this releases the whole derived decoder. No
    // destructor runs: a format must not embed members that need one.
    pu_alloc_free(decoder);
}

uint64_t pmedia_file_decoder_range_bytes(const pmedia_file_decoder *d) {
    if (!d->end_time_msec || d->end_time_msec == d->duration_msec)
        return PMEDIA_FILE_DECODER_UNLIMITED;
    const uint64_t frame = uint64_t{d->sample_size_byte} * d->num_channels;
    // An end at or before the start gives an empty range instead of wrapping round.
    const uint64_t span =
        d->end_time_msec > d->start_time_msec ? d->end_time_msec - d->start_time_msec : 0;
    // Dividing and multiplying by frame cuts the range to whole frames: 5 ms of 16-bit stereo at
    // 44100 Hz is 882 bytes, cut to 880. A zero channel count or sample size gives 0 rather than a
    // division by zero.
    return frame ? span * frame * d->sample_frequency / 1000 / frame * frame : 0;
}

void pmedia_file_decoder_log_settings(const pmedia_file_decoder *d, const char *log_tag) {
    pu_log_dv(log_tag, "sample_size_byte : %u", d->sample_size_byte);
    pu_log_dv(log_tag, "num_channels     : %u", d->num_channels);
    pu_log_dv(log_tag, "sample_frequency : %u", d->sample_frequency);
    pu_log_dv(log_tag, "start_time_msec  : %u", d->start_time_msec);
    pu_log_dv(log_tag, "end_time_msec    : %u", d->end_time_msec);
    pu_log_dv(log_tag, "duration_msec    : %u", d->duration_msec);
}

pmedia_source *pmedia_file_decoder_open_source(const char *path) {
    pmedia_source *s = pmedia_file_source_create();
    if (s && pmedia_file_source_set_path(s, path) && s->open(s)) return s;
    if (s) s->free(s);
    return nullptr;
}
