// WAV files: the RIFF walk with "fmt ", "data", "ID3 " and LIST INFO, the ID3 tag and picture,
// WAV metadata, parser, factory, extractor, audio-codec entry and decoder.
#include "media/pmedia_wav.h"

#include <string.h>

#include <algorithm>

#include "media/pmedia_audio_parse_private.h"
#include "media/pmedia_pcm_private.h"
#include "media/pmedia_registry_private.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Turns a RIFF/WAVE file into a pmedia_wav_info and plugs that record into the metadata, parser,
// extractor and decoder interfaces. One chunk walk does the parsing: visit_chunk hands a chunk on
// to read_fmt or read_list, while a walk_state remembers whether a format and a sample chunk were
// met. A full parse reads the ID3 tag after the walk, from the offset the walk stored; the decoder
// callbacks and the picture extractor go through parse_lean, which keeps only the numbers. A
// record must be initialised or created before it is parsed into, because new texts free the
// pointers they replace.
const char kTypeId[] = "47d73fe9-131c-41e3-a018-66bdd32323b2";
const char kLogTag[] = "pmedia_wav_info";
const char kDecoderTag[] = "pmedia_wav_decoder";
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kFmtMinimum = 14;   // a "fmt " chunk of 13 bytes or less fails
constexpr uint32_t kFmtRead = 18;      // what is read of a "fmt " chunk
constexpr uint32_t kFmtValidBits = 2;  // the valid-bits field after the extension size
constexpr uint16_t kExtensionWithValidBits = 22;
constexpr uint32_t kInfoUtf8OrDetected = 3;  // the ID3v2.4 encoding byte of UTF-8

uint16_t le16(const uint8_t *b) {
    uint16_t v = 0;
    pu_uint16_unpack(b, &v);
    return v;
}

uint32_t le32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack(b, &v);
    return v;
}

bool id_is(const pmedia_pcm_chunk &c, const char *id) {
    return memcmp(c.id, id, 4) == 0;
}

// Reads the RIFF header; the reader is then at the first chunk.
bool read_riff_header(pmedia_container_reader *r) {
    uint8_t h[12];
    return pmedia_container_reader_read(r, h, sizeof h) && memcmp(h, "RIFF", 4) == 0 &&
           memcmp(h + 8, "WAVE", 4) == 0;
}

// Lives for one walk. The two flags tell a chunk that was met from one that is missing, which the
// zeros of a fresh record cannot do.
struct walk_state {
    pmedia_wav_info *info;
    bool fmt = false;
    bool data = false;
};

// Fills the format fields from at most the first 18 bytes. With 14 or 15 bytes there is no sample
// size field, so bits_per_sample is 0; with 16 or 17 there is no extension size, and the
// extensible branch is not taken.
pmedia_pcm_visit read_fmt(pmedia_container_reader *r, const pmedia_pcm_chunk &c,
                          pmedia_wav_info *info) {
    if (c.size < kFmtMinimum) return PMEDIA_PCM_FAIL;
    uint8_t b[kFmtRead] = {};
    if (!pmedia_container_reader_read(r, b, std::min(c.size, kFmtRead))) return PMEDIA_PCM_FAIL;
    info->format_tag = le16(b);
    info->channels = le16(b + 2);
    info->sample_rate = le32(b + 4);
    info->byte_rate = le32(b + 8);
    info->bits_per_sample = c.size >= 16 ? le16(b + 14) : 0;
    const uint16_t extension = c.size >= kFmtRead ? le16(b + 16) : 0;
    if (info->format_tag == kFormatExtensible && extension >= kExtensionWithValidBits) {
        // The field must lie inside the chunk, not in the one after it.
        uint8_t v[kFmtValidBits];
        if (c.size < kFmtRead + kFmtValidBits || !pmedia_container_reader_read(r, v, sizeof v))
            return PMEDIA_PCM_FAIL;
        // The valid bits replace the container size only when they are given: 24 valid bits in a
        // 32-bit container end as 24, while a 0 keeps the 32.
        if (le16(v) != 0) info->bits_per_sample = le16(v);
    }
    return PMEDIA_PCM_NEXT;
}

// Maps a four-byte INFO id to its field in the record through a member pointer. A new text needs a
// row here and an entry in drop_results, or it would not be freed. The comparison is
// case-sensitive, and an id outside the table gives NULL, so its value is stepped over.
char **info_field(pmedia_wav_info *info, const uint8_t *id) {
    struct entry {
        const char *id;
        char *pmedia_wav_info::*field;
    };
    static const entry kFields[] = {
        {"INAM", &pmedia_wav_info::title},   {"IART", &pmedia_wav_info::artist},
        {"IGNR", &pmedia_wav_info::genre},   {"IPRD", &pmedia_wav_info::album},
        {"ICMT", &pmedia_wav_info::comment}, {"ICOP", &pmedia_wav_info::copyright},
    };
    for (const entry &e : kFields)
        if (memcmp(id, e.id, 4) == 0) return &(info->*e.field);
    return nullptr;
}

// The entries of an INFO list of size bytes, the 4-byte list type first.
void read_info_entries(pmedia_wav_info *info, const uint8_t *list, uint32_t size) {
    uint32_t used = 4;
    // used never passes size, so the unsigned subtraction cannot wrap. This relies on a size of at
    // least 4, which read_list checks before the call.
    while (size - used >= 8) {
        const uint8_t *id = list + used;
        const uint32_t length = le32(list + used + 4);
        used += 8;
        // A length that runs beyond the list ends the reading; the texts stored before it stay.
        if (length > size - used) return;
        // The value is read with its pad byte when the list holds it.
        const uint32_t padded = std::min(length + (length & 1), size - used);
        char **field = info_field(info, id);
        // The converter drops the last byte it is given. A value of 5 bytes is passed as 6, so the
        // pad goes and all 5 stay; a value of 6 bytes loses its own last byte. A known value that
        // cannot be converted ends the list, and the entries after it are not read.
        if (length > 0 && field && !pmedia_wav_convert_info_text(field, padded, list + used))
            return;
        used += padded;
    }
}

pmedia_pcm_visit read_list(pmedia_container_reader *r, const pmedia_pcm_chunk &c,
                           pmedia_wav_info *info) {
    // Passing over larger lists is what makes the fixed buffer below big enough. Fewer than 4
    // bytes cannot hold the list type, which read_info_entries steps over without checking.
    if (c.size > PMEDIA_WAV_MAX_INFO_LIST || c.size < 4) return PMEDIA_PCM_NEXT;
    uint8_t list[PMEDIA_WAV_MAX_INFO_LIST];
    // A list that the file does not hold whole gives no texts; the walk ends after it.
    if (r->size - r->position < c.size || !pmedia_container_reader_read(r, list, c.size))
        return PMEDIA_PCM_NEXT;
    if (memcmp(list, "INFO", 4) == 0) read_info_entries(info, list, c.size);
    return PMEDIA_PCM_NEXT;
}

pmedia_pcm_visit visit_chunk(pmedia_container_reader *r, const pmedia_pcm_chunk &c, void *user) {
    auto *s = static_cast<walk_state *>(user);
    // An empty chunk sets no flag, so a file whose only sample chunk has size 0 does not parse.
    if (c.size == 0) return PMEDIA_PCM_NEXT;
    if (id_is(c, "fmt ")) {
        s->fmt = true;
        return read_fmt(r, c, s->info);
    }
    if (id_is(c, "data")) {
        // The decoder plays the first data chunk; a later one does not change what it holds.
        if (!s->data)
            s->info->data_size =
                static_cast<uint32_t>(std::min<uint64_t>(c.size, r->size - c.data_offset));
        s->data = true;
        return PMEDIA_PCM_NEXT;
    }
    if (pu_str_case_diffn(c.id, 4, "ID3 ") == 0) {
        // With several such chunks the last one gives the offset. Only the position is kept here;
        // parse_file reads the tag when the walk is over.
        s->info->id3_offset = c.data_offset;
        return PMEDIA_PCM_NEXT;
    }
    if (id_is(c, "LIST")) return read_list(r, c, s->info);
    return PMEDIA_PCM_NEXT;
}

// Frees what the record owns and clears the pointers, so a later pmedia_wav_info_free does not
// free them again. The numbers stay, and the users of parse_lean depend on that: extract reads
// id3_offset after this has run.
void drop_results(pmedia_wav_info *info) {
    for (char **s : {&info->title, &info->artist, &info->genre, &info->album, &info->comment,
                     &info->copyright}) {
        pu_alloc_free(*s);
        *s = nullptr;
    }
    pmedia_id3_tag_free(info->id3);
    info->id3 = nullptr;
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
}

// The chunk walk; with_tags also reads the ID3 tag and its picture.
bool parse_file(pmedia_wav_info *info, const char *path, bool with_tags) {
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    walk_state s;
    s.info = info;
    const bool walked =
        read_riff_header(&r) && pmedia_pcm_walk_chunks(&r, false, false, visit_chunk, &s, kLogTag);
    pmedia_container_reader_close(&r);
    // The format and the sample chunk are both required, in either order. The tag step below works
    // from path, so it does not need the reader that was just closed.
    if (!walked || !s.fmt || !s.data) return false;
    return !with_tags || pmedia_pcm_read_tags(path, info->id3_offset, &info->id3, &info->picture);
}

// Initialises info itself, so the caller passes a raw stack record and has nothing to free
// afterwards, whatever the result.
bool parse_lean(const char *path, pmedia_wav_info *info) {
    pmedia_wav_info_init(info);
    const bool ok = parse_file(info, path, false);
    drop_results(info);
    return ok;
}

// ---- decoder

bool decoder_read_bits(const char *path, uint32_t *bits) {
    pmedia_wav_info info;
    if (!parse_lean(path, &info)) return false;
    *bits = info.bits_per_sample;
    return true;
}

// The conditions must hold together: 44100 Hz with 2 channels of 16 bits passes, while 96000 Hz or
// 8 bits does not.
bool decoder_check_input(const char *path) {
    pmedia_wav_info info;
    return parse_lean(path, &info) && info.format_tag == kFormatPcm &&
           (info.sample_rate == 44100 || info.sample_rate == 48000) &&
           (info.channels == 1 || info.channels == 2) &&
           (info.bits_per_sample == 16 || info.bits_per_sample == 24);
}

// Stops the walk at the first data chunk and cuts its size to what the file holds: a chunk that
// claims 1000 bytes with 600 left in the file gives 600.
pmedia_pcm_visit find_data(pmedia_container_reader *r, const pmedia_pcm_chunk &c, void *user) {
    if (!id_is(c, "data")) return PMEDIA_PCM_NEXT;
    auto *s = static_cast<pmedia_pcm_samples *>(user);
    s->offset = c.data_offset;
    s->bytes = std::min<uint64_t>(c.size, r->size - c.data_offset);
    s->found = true;
    return PMEDIA_PCM_STOP;
}

// Walks the chunks again with its own visitor, as the position of the samples needs no format
// fields. Once the file is open the two results are written even when the walk fails, so only the
// return value tells whether they count.
bool decoder_find_samples(const char *path, uint64_t *offset, uint64_t *bytes) {
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    pmedia_pcm_samples s = {};
    const bool ok = read_riff_header(&r) &&
                    pmedia_pcm_walk_chunks(&r, false, false, find_data, &s, kDecoderTag) && s.found;
    pmedia_container_reader_close(&r);
    *offset = s.offset;
    *bytes = s.bytes;
    return ok;
}

const pmedia_pcm_format kFormat = {kDecoderTag, decoder_read_bits, decoder_check_input,
                                   decoder_find_samples, true};

// ---- parser and extractor

const pmedia_audio_parse_format<pmedia_wav_info> kParseFormat = {
    pmedia_wav_metadata_create,   "audio/wav",           pmedia_wav_info_create,
    pmedia_wav_metadata_set_info, pmedia_wav_info_parse, nullptr};

pu_bool wav_parse(pmedia_source *source, pmedia_metadata **out) {
    return pmedia_audio_parse(source, kParseFormat, out);
}

// The lean parse serves only to find the tag's position. Without an ID3 chunk the offset is 0 and
// is passed on as it is.
pu_bool extract(pmedia_picture *picture, const char *path) {
    pmedia_wav_info info;
    if (!parse_lean(path, &info)) return false;
    return pmedia_id3_extract_picture(picture, path, info.id3_offset);
}

}  // namespace

void pmedia_wav_info_init(pmedia_wav_info *info) {
    memset(info, 0, sizeof *info);
}

pmedia_wav_info *pmedia_wav_info_create(void) {
    auto *info = static_cast<pmedia_wav_info *>(pu_alloc_zero(sizeof(pmedia_wav_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_wav_info_free(pmedia_wav_info *info) {
    if (!info) return;
    drop_results(info);
    if (info->heap_owned) pu_alloc_free(info);
}

// Takes the path out of the source and parses the file by name, which is why a source must be a
// file source. One without a path fails too.
pu_bool pmedia_wav_info_parse(pmedia_wav_info *info, pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    return path && pmedia_wav_info_parse_file(info, path);
}

// On failure the owned texts, tag and picture are dropped, while numbers that were already read
// stay in the record.
pu_bool pmedia_wav_info_parse_file(pmedia_wav_info *info, const char *path) {
    if (info && path && parse_file(info, path, true)) return true;
    if (info) drop_results(info);
    return false;
}

pu_bool pmedia_wav_convert_info_text(char **out, uint32_t length, const uint8_t *data) {
    if (!out || !data || length == 0) return false;
    const uint32_t n = length - 1;
    char *utf8 = nullptr;
    if (n > 0 && data[0] == 0x01) {
        pmedia_id3_convert_utf16(data, n, &utf8);
    } else {
        // Valid UTF-8 first: the detector takes a short UTF-8 text with one umlaut for a CJK
        // encoding, while legacy texts (Shift_JIS and the like) are almost never valid UTF-8.
        pmedia_id3_convert_text(data, n, &utf8, kInfoUtf8OrDetected);
    }
    if (!utf8) return false;
    // The old text goes only once a new one exists, so with a repeated INFO id the later text
    // wins.
    pu_alloc_free(*out);
    *out = utf8;
    return true;
}

const char *pmedia_wav_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_wav_metadata_create(void) {
    // The lambda gives the generic metadata a free function that restores the record's type, so
    // that texts, tag and picture are released along with the record.
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_wav_info_free(static_cast<pmedia_wav_info *>(info)); });
    return m ? &m->base : nullptr;
}

// The metadata must come from pmedia_wav_metadata_create, since the cast takes it for the
// pmedia_format_metadata around the base.
pu_bool pmedia_wav_metadata_set_info(pmedia_metadata *metadata, pmedia_wav_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_wav_metadata_get_info(pmedia_metadata *metadata, pmedia_wav_info **info) {
    *info = static_cast<pmedia_wav_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_wav_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") && pu_mime_type_sub_equal(mime, "wav");
}

pu_bool pmedia_wav_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "wav") == 0;
}

pmedia_parser_factory *pmedia_wav_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_wav_is_mime_type_supported,
                                                  pmedia_wav_is_extension_supported,
                                                  pmedia_wav_parser_create);
}

pmedia_parser *pmedia_wav_parser_create(void) {
    return pmedia_container_parser_create(wav_parse);
}

pmedia_extractor_query pmedia_wav_extractor_get_query_interface(void) {
    return pmedia_extractor_query_of<pmedia_wav_is_mime_type_supported, extract>;
}

pmedia_audio_codec_factory *pmedia_wav_audio_codec_factory_create(void) {
    return pmedia_audio_codec_factory_make(pmedia_wav_is_extension_supported,
                                           pmedia_wav_is_mime_type_supported, nullptr,
                                           pmedia_wav_decoder_create);
}

pmedia_audio_decoder *pmedia_wav_decoder_create(void) {
    return pmedia_pcm_decoder_create(&kFormat);
}
