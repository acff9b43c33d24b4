// AIFF files: the IFF walk with COMM, SSND and "ID3 ", the 80-bit sample rate, the ID3 tag and
// picture, AIFF metadata, parser, factory, extractor, audio-codec entry and decoder.
#include "media/pmedia_aiff.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "media/pmedia_audio_parse_private.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_pcm_private.h"
#include "media/pmedia_registry_private.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Reads AIFF files for two uses: describing them as metadata and locating their samples for
// playback. Both walk the chunks after the FORM header, with visit_chunk collecting facts into a
// pmedia_aiff_info and find_ssnd stopping at the sample data. The full parse adds the ID3 tag and
// picture in a second pass by path, once the walk has found the tag's offset. The decoder checks
// and the picture extractor use parse_lean instead, which keeps just the plain numbers and leaves
// its caller nothing to free.
const char kTypeId[] = "3b78bedc-94c9-4697-af8c-dc0738231d14";
const char kLogTag[] = "pmedia_aiff_info";
const char kDecoderTag[] = "pmedia_aiff_decoder";
// Channels 2 bytes, frame count 4, sample size 2 and the extended sample rate 10.
constexpr uint32_t kCommSize = 18;
constexpr uint32_t kSsndHeader = 8;  // offset and block size before the samples
// These two limits keep the conversions from double in read_comm inside uint32_t and uint64_t;
// converting a value out of range is undefined in C++.
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

uint16_t be16(const uint8_t *b) {
    uint16_t v = 0;
    pu_uint16_unpack_big(b, &v);
    return v;
}

// Compares exactly four bytes, case and padding spaces included; the id needs no terminator.
bool id_is(const pmedia_pcm_chunk &c, const char *id) {
    return memcmp(c.id, id, 4) == 0;
}

// Reads the FORM header of an AIFF file; the reader is then at the first chunk.
bool read_form_header(pmedia_container_reader *r, uint32_t *form_size) {
    // Holds the two four-byte tags in turn; with the size between them the header takes 12 bytes.
    // Form type AIFC fails the second comparison.
    uint8_t h[4];
    return pmedia_container_reader_read(r, h, 4) && memcmp(h, "FORM", 4) == 0 &&
           pmedia_container_reader_u32_big(r, form_size) && pmedia_container_reader_read(r, h, 4) &&
           memcmp(h, "AIFF", 4) == 0;
}

// What the chunk callbacks pass on to parse_file: the two flags prove that the required chunks
// were met, in whichever order they came.
struct walk_state {
    pmedia_aiff_info *info;
    uint32_t ssnd_size = 0;
    bool comm = false;
    bool ssnd = false;
};

pmedia_pcm_visit read_comm(pmedia_container_reader *r, const pmedia_pcm_chunk &c,
                           pmedia_aiff_info *info) {
    uint8_t b[kCommSize];
    if (c.size != kCommSize || !pmedia_container_reader_read(r, b, sizeof b))
        return PMEDIA_PCM_FAIL;
    // Offsets inside COMM: channels at 0, sample size at 6, rate at 8. The frame count at 2 is
    // passed over.
    const double rate = pmedia_aiff_extended_to_double(b + 8);
    const uint16_t channels = be16(b);
    const uint16_t bits = be16(b + 6);
    // isfinite comes first to reject the infinity that the conversion returns for the highest
    // exponent.
    if (!isfinite(rate) || rate < 0 || rate >= kTwoTo64) {
        pu_log_wv(kLogTag, "sample rate out of range");
        return PMEDIA_PCM_FAIL;
    }
    // Multiplied as double, so it cannot wrap before the check. 44100 Hz with 16 bits and 2
    // channels gives 1411200.
    const double bitrate = rate * bits * channels;
    if (bitrate >= kTwoTo32) {
        pu_log_wv(kLogTag, "bitrate out of range");
        return PMEDIA_PCM_FAIL;
    }
    // Written only after both range checks. A later COMM chunk would overwrite these values.
    info->channels = channels;
    info->bits_per_sample = bits;
    info->sample_rate = static_cast<uint64_t>(rate);
    info->bitrate = static_cast<uint32_t>(bitrate);
    return PMEDIA_PCM_NEXT;
}

pmedia_pcm_visit visit_chunk(pmedia_container_reader *r, const pmedia_pcm_chunk &c, void *user) {
    auto *s = static_cast<walk_state *>(user);
    if (id_is(c, "COMM")) {
        s->comm = true;
        return read_comm(r, c, s->info);
    }
    // The size is cut to the bytes the file still holds after the chunk header, so a size field
    // larger than the file does not lengthen the duration.
    if (id_is(c, "SSND")) {
        // The decoder plays the first SSND chunk; a later one does not change the duration.
        if (!s->ssnd)
            s->ssnd_size =
                static_cast<uint32_t>(std::min<uint64_t>(c.size, r->size - c.data_offset));
        s->ssnd = true;
        return PMEDIA_PCM_NEXT;
    }
    // Only the position is noted here, and the last such chunk wins; parse_file reads the tag
    // after the walk. Unlike the other ids, this one matches in any case.
    if (pu_str_case_diffn(c.id, 4, "ID3 ") == 0) s->info->id3_offset = c.data_offset;
    if (id_is(c, "NAME") && s->info->name == nullptr && c.size > 0) {
        // The text is not NUL-terminated and its character set is not told.
        char text[256] = {0};
        // Keeps the last byte of text zero: a 300-byte chunk is read up to 255 bytes.
        const uint32_t n = c.size < sizeof text - 1 ? static_cast<uint32_t>(c.size) : 255u;
        if (!pmedia_container_reader_read(r, text, n)) return PMEDIA_PCM_FAIL;
        char *utf8 = nullptr;
        // An empty result is turned into NULL, so a later NAME chunk can still supply the name.
        if (pmedia_id3_convert_detected(text, n, &utf8) && utf8 != nullptr && *utf8 == '\0') {
            pu_alloc_free(utf8);
            utf8 = nullptr;
        }
        s->info->name = utf8;
    }
    return PMEDIA_PCM_NEXT;
}

// Frees what the record points to and clears the pointers, so a second call finds nothing left to
// free. The numeric fields stay.
void drop_results(pmedia_aiff_info *info) {
    pu_alloc_free(info->name);
    info->name = nullptr;
    pmedia_id3_tag_free(info->id3);
    info->id3 = nullptr;
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
}

// The chunk walk; with_tags also reads the ID3 tag and its picture.
bool parse_file(pmedia_aiff_info *info, const char *path, bool with_tags) {
    // Expects a zeroed record: the walk takes a NAME chunk only while name is null, and id3_offset
    // keeps its old value when no ID3 chunk turns up.
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    walk_state s;
    s.info = info;
    uint32_t form_size = 0;
    const bool walked = read_form_header(&r, &form_size) &&
                        pmedia_pcm_walk_chunks(&r, true, true, visit_chunk, &s, kLogTag);
    pmedia_container_reader_close(&r);
    if (!walked || !s.comm || !s.ssnd) return false;
    // The FORM size does not count the tag and the size field themselves, 8 bytes together.
    // Widening first keeps the sum from wrapping.
    info->file_size = uint64_t{form_size} + 8;
    // The factor 8000 is 8 bits per byte times 1000 ms. An SSND size of 1764008 at 16 bits, 44100
    // Hz and 2 channels gives 10000 ms. A zero in one of the three divisors gives a duration of 0
    // instead of a division by zero.
    info->duration_msec = info->bits_per_sample && info->sample_rate && info->channels
                              ? uint64_t{s.ssnd_size} * 8000 / info->bits_per_sample /
                                    info->sample_rate / info->channels
                              : 0;
    // A failure to read the tags fails the whole parse, even when the audio fields are good.
    return !with_tags || pmedia_pcm_read_tags(path, info->id3_offset, &info->id3, &info->picture);
}

// Accepts an uninitialized record. The results are dropped on success too, because the walk may
// have allocated a name even without tags.
bool parse_lean(const char *path, pmedia_aiff_info *info) {
    pmedia_aiff_info_init(info);
    const bool ok = parse_file(info, path, false);
    drop_results(info);
    return ok;
}

// ---- decoder

bool decoder_read_bits(const char *path, uint32_t *bits) {
    pmedia_aiff_info info;
    if (!parse_lean(path, &info)) return false;
    *bits = info.bits_per_sample;
    return true;
}

bool decoder_check_input(const char *path) {
    pmedia_aiff_info info;
    // Stereo at 44100 Hz with 24 bits passes; 96000 Hz or 8 bits is refused.
    return parse_lean(path, &info) && (info.sample_rate == 44100 || info.sample_rate == 48000) &&
           (info.channels == 1 || info.channels == 2) &&
           (info.bits_per_sample == 16 || info.bits_per_sample == 24);
}

pmedia_pcm_visit find_ssnd(pmedia_container_reader *r, const pmedia_pcm_chunk &c, void *user) {
    // An empty SSND chunk is passed over here, so the search goes on to one that has data.
    if (c.size == 0 || !id_is(c, "SSND")) return PMEDIA_PCM_NEXT;
    auto *s = static_cast<pmedia_pcm_samples *>(user);
    // The offset field is not applied: the samples start right after the two header fields.
    s->offset = c.data_offset + kSsndHeader;
    const uint64_t held = std::min<uint64_t>(c.size, r->size - c.data_offset);
    // Guards the unsigned subtraction: a chunk of 1008 bytes leaves 1000 bytes of samples, one of
    // 8 or fewer leaves 0 but still counts as found.
    s->bytes = held > kSsndHeader ? held - kSsndHeader : 0;
    s->found = true;
    return PMEDIA_PCM_STOP;
}

bool decoder_find_samples(const char *path, uint64_t *offset, uint64_t *bytes) {
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    // Zeroed so that both outputs are 0 when no SSND chunk is found; if the file does not open,
    // they are not written at all.
    pmedia_pcm_samples s = {};
    uint32_t form_size = 0;
    const bool ok = read_form_header(&r, &form_size) &&
                    pmedia_pcm_walk_chunks(&r, true, true, find_ssnd, &s, kDecoderTag) && s.found;
    pmedia_container_reader_close(&r);
    *offset = s.offset;
    *bytes = s.bytes;
    return ok;
}

const pmedia_pcm_format kFormat = {kDecoderTag, decoder_read_bits, decoder_check_input,
                                   decoder_find_samples, false};

// ---- parser and extractor

const pmedia_audio_parse_format<pmedia_aiff_info> kParseFormat = {
    pmedia_aiff_metadata_create,   "audio/aiff",           pmedia_aiff_info_create,
    pmedia_aiff_metadata_set_info, pmedia_aiff_info_parse, nullptr};

// The title member of kParseFormat is null, so the NAME text stays in the record and does not
// become the metadata's title.
pu_bool aiff_parse(pmedia_source *source, pmedia_metadata **out) {
    return pmedia_audio_parse(source, kParseFormat, out);
}

pu_bool extract(pmedia_picture *picture, const char *path) {
    pmedia_aiff_info info;
    // The picture needs a file that passes the whole chunk walk: without COMM or SSND the
    // extraction fails even if there is an ID3 chunk.
    if (!parse_lean(path, &info)) return false;
    return pmedia_id3_extract_picture(picture, path, info.id3_offset);
}

}  // namespace

double pmedia_aiff_extended_to_double(const uint8_t b[10]) {
    const bool negative = b[0] & 0x80;
    // The shift binds tighter than the OR, so this joins 7 bits and 8 bits into the 15-bit
    // exponent.
    const int exponent = (b[0] & 0x7F) << 8 | b[1];
    uint32_t high = 0, low = 0;
    pu_uint32_unpack_big(b + 2, &high);
    pu_uint32_unpack_big(b + 6, &low);
    double value = 0;
    if (exponent == 0 && high == 0 && low == 0) {
        value = 0;
    } else if (exponent == 0x7FFF) {
        // NaN patterns end up here as well, so the caller has one non-finite case to reject.
        value = HUGE_VAL;
    } else {
        // The exponent bias is 16383, and the two mantissa halves are scaled apart, by 31 and 63
        // bits. For 44100 the exponent is 16398 and high is 0xAC440000, so high is scaled by 2 to
        // the power -16, giving 0xAC44, which is 44100.
        value = ldexp(high, exponent - 16383 - 31) + ldexp(low, exponent - 16383 - 63);
    }
    return negative ? -value : value;
}

void pmedia_aiff_info_init(pmedia_aiff_info *info) {
    // Overwrites the owned pointers without freeing them, so it must not be used on a record that
    // still holds results.
    memset(info, 0, sizeof *info);
}

pmedia_aiff_info *pmedia_aiff_info_create(void) {
    auto *info = static_cast<pmedia_aiff_info *>(pu_alloc_zero(sizeof(pmedia_aiff_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_aiff_info_free(pmedia_aiff_info *info) {
    if (!info) return;
    drop_results(info);
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_aiff_info_parse(pmedia_aiff_info *info, pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    return path && pmedia_aiff_info_parse_file(info, path);
}

pu_bool pmedia_aiff_info_parse_file(pmedia_aiff_info *info, const char *path) {
    if (info && path && parse_file(info, path, true)) return true;
    // A failed parse leaves no tag, picture or name behind, though numbers already read may
    // remain.
    if (info) drop_results(info);
    return false;
}

const char *pmedia_aiff_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_aiff_metadata_create(void) {
    // The callback gives the metadata the matching free function, which releases the tag, picture
    // and name along with the record.
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_aiff_info_free(static_cast<pmedia_aiff_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_aiff_metadata_set_info(pmedia_metadata *metadata, pmedia_aiff_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_aiff_metadata_get_info(pmedia_metadata *metadata, pmedia_aiff_info **info) {
    *info = static_cast<pmedia_aiff_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_aiff_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") && pu_mime_type_sub_equal(mime, "aiff");
}

pu_bool pmedia_aiff_is_extension_supported(const char *extension) {
    return extension &&
           (pu_str_case_diff(extension, "aiff") == 0 || pu_str_case_diff(extension, "aif") == 0);
}

pmedia_parser_factory *pmedia_aiff_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_aiff_is_mime_type_supported,
                                                  pmedia_aiff_is_extension_supported,
                                                  pmedia_aiff_parser_create);
}

pmedia_parser *pmedia_aiff_parser_create(void) {
    return pmedia_container_parser_create(aiff_parse);
}

pmedia_extractor_query pmedia_aiff_extractor_get_query_interface(void) {
    // The MIME check and extract are bound as template arguments, so the returned query function
    // needs no state of its own.
    return pmedia_extractor_query_of<pmedia_aiff_is_mime_type_supported, extract>;
}

pmedia_audio_codec_factory *pmedia_aiff_audio_codec_factory_create(void) {
    return pmedia_audio_codec_factory_make(pmedia_aiff_is_extension_supported,
                                           pmedia_aiff_is_mime_type_supported, nullptr,
                                           pmedia_aiff_decoder_create);
}

pmedia_audio_decoder *pmedia_aiff_decoder_create(void) {
    // kFormat has static lifetime, so its address stays valid for as long as a decoder may use it.
    return pmedia_pcm_decoder_create(&kFormat);
}
