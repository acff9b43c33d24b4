// LPCM files: extension table, information, metadata and parser; the pass-through encoder.
#include "media/pmedia_lpcm.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// Serves raw PCM in two independent halves. The parser half finds the file's extension in a fixed
// table, takes the sample rate and channel count from that row, and builds a format metadata
// record around a clone of the source; the audio data is never read, only its size. The encoder
// half is a table of function pointers over one small record: the output callback is stored first,
// and each write then goes straight to it.
const char kTypeId[] = "af463dc5-6113-486b-acb7-57755dcbf0c7";
constexpr uint32_t kBitsPerSample = 16;
constexpr int32_t kModePcm = 1;

struct extension_entry {
    const char *extension;
    uint32_t sample_rate;
    uint32_t channels;
    bool claimed;  // answered by the factory
};

constexpr extension_entry kExtensions[] = {
    {"lpcm_44_1", 44100, 1, true}, {"lpcm_48_1", 48000, 1, true}, {"lpcm_48_2", 48000, 2, true},
    {"lpcm", 44100, 2, true},      {"pcm", 44100, 2, false},
};

const extension_entry *entry_of(const char *extension) {
    if (!extension) return nullptr;
    for (const extension_entry &e : kExtensions)
        if (pu_str_case_diff(extension, e.extension) == 0) return &e;
    return nullptr;
}

// The text after the last "." of the file name; NULL when the name has none.
const char *extension_of(const char *path) {
    // A dot counts only after the last slash, so "/a.lpcm/track" has no extension. The path must
    // not be NULL.
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(slash ? slash : path, '.');
    return dot ? dot + 1 : nullptr;
}

pu_bool lpcm_parse(pmedia_source *source, pmedia_metadata **out) {
    const char *path = pmedia_container_file_path(source);
    const extension_entry *e = path ? entry_of(extension_of(path)) : nullptr;
    // The claimed flag is not tested here, which is why a "pcm" file still parses.
    if (!e) return false;
    pmedia_format_metadata *fm = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_lpcm_info_free(static_cast<pmedia_lpcm_info *>(info)); });
    if (!fm) return false;
    pmedia_metadata *md = &fm->base;
    char mime[64];
    // For "lpcm_48_2" this gives "audio/L16;rate=48000;channels=2".
    snprintf(mime, sizeof mime, "audio/L16;rate=%u;channels=%u", e->sample_rate, e->channels);
    pmedia_lpcm_info *info = nullptr;
    // The chain stops at the first failure, so info stays NULL unless every earlier step
    // succeeded.
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
              md->set_mime_type(md, mime) && (info = pmedia_lpcm_info_create()) != nullptr;
    // Attach the information before reading into it: from here md->free releases it too, so the
    // failure path below needs a single call.
    if (info) pmedia_format_metadata_set_info(fm, info);
    ok = ok && pmedia_lpcm_info_read(info, md->source, e->sample_rate, e->channels, kBitsPerSample);
    if (!ok) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

// ---- encoder

struct lpcm_encoder {
    pmedia_audio_encoder base;
    pmedia_audio_output_callback callback;
    void *user;
};

lpcm_encoder *as_encoder(pmedia_audio_encoder *e) {
    // Valid only while base is the first member of lpcm_encoder, so that both pointers hold the
    // same address.
    return reinterpret_cast<lpcm_encoder *>(e);
}

void encoder_free(pmedia_audio_encoder *e) {
    pu_alloc_free(e);
}

// Serves as both is_mode_supported and set_mode; there is nothing to store, since one mode exists.
pu_bool encoder_mode(pmedia_audio_encoder *, int32_t mode) {
    return mode == kModePcm;
}

pu_bool encoder_set_output_callback(pmedia_audio_encoder *e, pmedia_audio_output_callback f,
                                    void *user) {
    as_encoder(e)->callback = f;
    as_encoder(e)->user = user;
    return true;
}

pu_bool encoder_write(pmedia_audio_encoder *e, const void *data, uint32_t length) {
    lpcm_encoder *le = as_encoder(e);
    // Without a callback the data is dropped and the write still succeeds; otherwise the
    // callback's result is the write's result.
    return le->callback ? le->callback(data, length, le->user) : true;
}

}  // namespace

void pmedia_lpcm_info_init(pmedia_lpcm_info *info) {
    memset(info, 0, sizeof *info);
}

pmedia_lpcm_info *pmedia_lpcm_info_create(void) {
    auto *info = static_cast<pmedia_lpcm_info *>(pu_alloc_zero(sizeof(pmedia_lpcm_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_lpcm_info_free(pmedia_lpcm_info *info) {
    if (info && info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_lpcm_info_read(pmedia_lpcm_info *info, pmedia_source *source, uint32_t sample_rate,
                              uint32_t channels, uint32_t bits_per_sample) {
    // The upper bounds protect the narrowing casts below and also keep the 64-bit product of the
    // three values from overflowing.
    if (!info || !source || sample_rate == 0 || channels == 0 || bits_per_sample == 0 ||
        channels > UINT16_MAX || bits_per_sample > UINT16_MAX)
        return false;
    const uint64_t bytes_per_second = uint64_t{sample_rate} * channels * bits_per_sample / 8;
    // A rate below one byte per second, such as 1 Hz x 1 channel x 4 bits, rounds down to 0 and
    // would divide by zero later.
    if (bytes_per_second == 0 || !source->open(source)) return false;
    uint64_t size = 0;
    // The result is kept rather than returned at once, so that the source is closed on both
    // outcomes.
    const bool sized = source->get_size(source, &size);
    source->close(source);
    if (!sized || size == 0) return false;
    info->sample_rate = sample_rate;
    info->channels = static_cast<uint16_t>(channels);
    info->bits_per_sample = static_cast<uint16_t>(bits_per_sample);
    // Dividing first drops the partial second and keeps the multiplication small: 250000 bytes at
    // 96000 bytes per second give 2, hence 2000 ms.
    info->duration_ms = size / bytes_per_second * 1000;
    return true;
}

const char *pmedia_lpcm_metadata_get_type_id(void) {
    return kTypeId;
}

pu_bool pmedia_lpcm_metadata_get_info(pmedia_metadata *metadata, pmedia_lpcm_info **info) {
    if (!metadata || !info) return false;
    *info = static_cast<pmedia_lpcm_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_lpcm_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") && pu_mime_type_sub_equal(mime, "L16");
}

pu_bool pmedia_lpcm_is_extension_supported(const char *extension) {
    const extension_entry *e = entry_of(extension);
    return e && e->claimed;
}

pmedia_parser_factory *pmedia_lpcm_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_lpcm_is_mime_type_supported,
                                                  pmedia_lpcm_is_extension_supported,
                                                  pmedia_lpcm_parser_create);
}

pmedia_parser *pmedia_lpcm_parser_create(void) {
    return pmedia_container_parser_create(lpcm_parse);
}

// The division comes before the multiplication by a, so the result is a whole multiple of a: 2, 1,
// 44100 and 1 give 2 x 44 = 88, not 88.2.
pu_bool pmedia_lpcm_encoder_get_length(pmedia_audio_encoder *, uint32_t a, uint32_t b, uint32_t c,
                                       uint32_t d, uint64_t *length) {
    if (!length) return false;
    // 64-bit products hold any real stream: 8 channels of 192 kHz fill them only after
    // more than 380 years.
    *length = a * (uint64_t{b} * c * d / 1000);
    return true;
}

pmedia_audio_encoder *pmedia_lpcm_encoder_create(void) {
    // Zeroed memory leaves the callback NULL until one is set.
    auto *e = static_cast<lpcm_encoder *>(pu_alloc_zero(sizeof(lpcm_encoder)));
    if (!e) return nullptr;
    e->base.free = encoder_free;
    e->base.is_mode_supported = encoder_mode;
    e->base.set_mode = encoder_mode;
    e->base.get_length = pmedia_lpcm_encoder_get_length;
    e->base.set_output_callback = encoder_set_output_callback;
    e->base.write = encoder_write;
    return &e->base;
}
