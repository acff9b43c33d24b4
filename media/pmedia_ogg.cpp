// Ogg Vorbis files: vorbisfile over a pmedia_source, the comment walk with the Base64 picture
// block, Ogg metadata, parser, factory, extractor, audio-codec entry and the decoder to
// big-endian PCM.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include "media/pmedia_ogg.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <string_view>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_audio_parse_private.h"
#include "media/pmedia_file_decoder_private.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_picture_private.h"
#include "media/pmedia_registry_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

const char kTypeId[] = "5c7cb8c3-1c48-4f0f-9d58-59d28a196429";
const char kDecoderTag[] = "pmedia_ogg_decoder";
// Passed by utf8_of for every comment value, since Vorbis comments are meant to be UTF-8 and carry
// no encoding byte of their own.
constexpr uint32_t kUtf8OrDetected = 3;  // the ID3v2.4 encoding byte of UTF-8
// Size of the PCM buffer in decoder_run and so also the largest piece handed to the callback: 4096
// bytes hold 1024 stereo frames of 4 bytes.
constexpr uint32_t kReadBlock = 4096;
constexpr uint32_t kMaxHoles = 4096;  // holes in a row before the decoder gives up

// ---- callbacks over a pmedia_source

bool at_end(pmedia_source *s) {
    // A source that cannot tell its position or size counts as not at its end, so read_cb still
    // tries the read and lets that decide.
    uint64_t position = 0, size = 0;
    return s->get_position(s, &position) && s->get_size(s, &size) && position >= size;
}

// Follows the fread contract that vorbisfile expects: the result counts whole elements, and 0
// stands for both the end and a failed read. The source is asked for its end first, so a read
// there never reaches it.
size_t read_cb(void *buffer, size_t size, size_t count, void *user) {
    auto *s = static_cast<pmedia_source *>(user);
    if (size == 0 || count == 0 || at_end(s)) return 0;
    const uint64_t want64 = uint64_t{count} * size;
    // The source's read takes a 32-bit length, so the product is formed in 64 bits and capped at 1
    // GiB. A shorter read is fine, because vorbisfile simply asks again.
    const uint32_t want = want64 > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(want64);
    uint32_t got = 0;
    if (!s->read(s, buffer, want, &got)) return 0;
    return got / size;
}

// Turns the fseek-style request into an absolute position. Going exactly to the size is allowed,
// because vorbisfile seeks to SEEK_END with offset 0 to learn the length; with a size of 1000,
// SEEK_END and -200 gives 800, while SEEK_SET and 1001 is refused.
int seek_cb(void *user, ogg_int64_t offset, int whence) {
    auto *s = static_cast<pmedia_source *>(user);
    uint64_t position = 0, size = 0;
    if (!s->get_position(s, &position) || !s->get_size(s, &size)) return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(position);
    if (whence == SEEK_END) base = static_cast<int64_t>(size);
    // Checked before the addition, so that base + offset can neither fall below 0 nor overflow;
    // the cast to unsigned below relies on a target that is not negative.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) return -1;
    const int64_t target = base + offset;
    if (static_cast<uint64_t>(target) > size) return -1;
    return s->seek(s, static_cast<uint64_t>(target), nullptr) ? 0 : -1;
}

// ov_clear calls this, but the source belongs to the code that opened the handle, which closes or
// frees it afterwards. Closing it here as well would end it twice.
int close_cb(void *) {
    return 0;
}

// The callback's type is long, which has 32 bits on some platforms; a position that does not fit
// is reported as an error instead of being cut.
long tell_cb(void *user) {
    auto *s = static_cast<pmedia_source *>(user);
    uint64_t position = 0;
    if (!s->get_position(s, &position) || position > static_cast<uint64_t>(LONG_MAX)) return -1;
    return static_cast<long>(position);
}

// Entries stand in the member order of ov_callbacks. The user pointer each of them receives is the
// pmedia_source given to ov_open_callbacks.
const ov_callbacks kCallbacks = {read_cb, seek_cb, close_cb, tell_cb};

// ---- comments

// A value of length bytes as valid UTF-8, or NULL.
char *utf8_of(const char *value, size_t length) {
    // The result of the conversion is not looked at: out stays NULL unless a text was stored, and
    // callers test for that. A returned string is released with pu_alloc_free.
    char *out = nullptr;
    pmedia_id3_convert_text(value, length, &out, kUtf8OrDetected);
    return out;
}

uint32_t be32_at(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack_big(b, &v);
    return v;
}

// The picture of a "metadata_block_picture" value; NULL when it is none of ours.
pmedia_picture *read_picture(const char *value, size_t length) {
    pu_uchar_array block;
    pu_uchar_array_init(&block);
    pmedia_picture *picture = nullptr;
    const bool decoded = pu_base64_decode(value, length, &block);
    const auto *b = static_cast<const uint8_t *>(block.data);
    // Everything below is an offset into these n decoded bytes. Lengths inside the block come from
    // the file, so each is compared with the bytes left before it moves p.
    const uint64_t n = pu_array_count(&block);
    // Picture type, MIME length and MIME, description length and text, four numbers, data.
    uint64_t p = 4;
    // Steps over one field made of a 32-bit big-endian length and that many bytes. The comparison
    // with n - p, not p + counted with n, keeps the test free of overflow; p never passes n.
    auto skip_counted = [&]() {
        if (n < p + 4) return false;
        const uint64_t counted = be32_at(b + p);
        p += 4;
        if (counted > n - p) return false;
        p += counted;
        return true;
    };
    // After the two counted fields come width, height, depth, colour count and data length, 4
    // bytes each, so the length sits at p + 16. With the MIME type "image/png" (9 bytes) and no
    // description, p goes 4, 17, 21; the length is read at 37 and the data starts at 41.
    if (decoded && n > 3 && skip_counted() && skip_counted() && n >= p + 20) {
        const uint32_t size = be32_at(b + p + 16);
        p += 20;
        if (size > 0 && size <= n - p && size <= PMEDIA_OGG_MAX_PICTURE) {
            const uint8_t *data = b + p;
            // The type stays NONE unless the data starts with a known signature, and then nothing
            // is allocated and no picture results. Each test checks the size first, so that short
            // data is not read past its end.
            uint32_t type = PMEDIA_IMAGE_TYPE_NONE;
            if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) type = PMEDIA_IMAGE_TYPE_JPEG;
            if (size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0)
                type = PMEDIA_IMAGE_TYPE_PNG;
            if (size >= 6 && (memcmp(data, "GIF87a", 6) == 0 || memcmp(data, "GIF89a", 6) == 0))
                type = PMEDIA_IMAGE_TYPE_GIF;
            auto *copy = type ? static_cast<uint8_t *>(pu_alloc(size)) : nullptr;
            picture = copy ? pmedia_picture_create() : nullptr;
            if (copy) memcpy(copy, data, size);
            // On success the picture holds copy from here on. When the header cannot be read, the
            // picture is freed and copy is still ours.
            if (picture && !pmedia_picture_read_header(picture, type, copy, size)) {
                pmedia_picture_free(picture);
                picture = nullptr;
            }
            // Reached with a live copy when the picture could not be created or its header was
            // refused.
            if (!picture) pu_alloc_free(copy);
        }
    }
    pu_array_free(&block);
    return picture;
}

// One comment; false when memory runs out.
bool read_comment(pmedia_ogg_info *info, std::string_view c) {
    // Splits at the first "=", which stays part of the name, so a value may contain further ones.
    // "TITLE=Blue" gives the name "TITLE=" and the 4 bytes "Blue". Comments without "=" or with
    // nothing after it are passed over and do not take up a field.
    const size_t eq = c.find('=');
    if (eq == std::string_view::npos || eq + 1 == c.size()) return true;
    const std::string_view name = c.substr(0, eq + 1);
    const char *value = c.data() + eq + 1;
    const size_t length = c.size() - eq - 1;
    // The lengths must agree before the letters are compared, so "album=" does not match
    // "albumartist=".
    auto is = [&](const char *key) {
        return name.size() == strlen(key) && pu_str_case_diffn(name.data(), name.size(), key) == 0;
    };
    if (is("artist=")) {
        char *utf8 = utf8_of(value, length);
        // A value that yields no valid text is skipped and counts as success; only a failed append
        // returns false, which makes the whole parse fail.
        const bool ok = !utf8 || pu_str_array_cato(&info->artists, utf8);
        pu_alloc_free(utf8);
        return ok;
    }
    if (is("tracknumber=")) {
        // A track of 0 means not yet set, so a comment that gave no number, or 0, leaves room for
        // a later one.
        if (info->track == 0) {
            uint32_t track = 0;
            char digits[16] = {};
            // The value is a slice with a length, while the scanner takes a C string. At most 15
            // bytes are copied, and the zeroed buffer supplies the NUL.
            memcpy(digits, value, std::min(length, sizeof digits - 1));
            if (pu_str_scan_uint32(digits, &track) > 0) info->track = track;
        }
        return true;
    }
    if (is("metadata_block_picture=")) {
        // The held picture is replaced only when the new value gave one, so an unusable later
        // comment does not lose an earlier picture.
        if (pmedia_picture *picture = read_picture(value, length)) {
            pmedia_picture_free(info->picture);
            info->picture = picture;
        }
        return true;
    }
    // Ties a comment name to the text field it fills. Two names may share a field, as with the
    // album artist; whichever of them comes first in the file then wins.
    struct entry {
        const char *name;
        char *pmedia_ogg_info::*field;
    };
    static const entry kFields[] = {
        {"title=", &pmedia_ogg_info::title},
        {"album=", &pmedia_ogg_info::album},
        {"albumartist=", &pmedia_ogg_info::album_artist},
        {"album artist=", &pmedia_ogg_info::album_artist},
        {"description=", &pmedia_ogg_info::description},
        {"comment=", &pmedia_ogg_info::comment},
        {"genre=", &pmedia_ogg_info::genre},
        {"copyright=", &pmedia_ogg_info::copyright},
        {"date=", &pmedia_ogg_info::date},
    };
    for (const entry &e : kFields) {
        if (!is(e.name)) continue;
        char *&field = info->*e.field;
        // A value that converts to nothing leaves the field NULL, so the next comment of that name
        // can still fill it.
        if (!field) field = utf8_of(value, length);
        return true;
    }
    return true;
}

// Releases all that a parse may have allocated and leaves the pointers NULL and artists empty but
// initialised, so the record can be freed or filled again. The numeric fields keep their values.
void drop_results(pmedia_ogg_info *info) {
    for (char **s : {&info->title, &info->album_artist, &info->album, &info->genre, &info->comment,
                     &info->description, &info->copyright, &info->date}) {
        pu_alloc_free(*s);
        *s = nullptr;
    }
    pu_str_array_free(&info->artists);
    pu_str_array_init(&info->artists);
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
}

// Casting a double outside the range of uint32_t is undefined in C++, so NaN, infinities and
// values up to 0 become 0, and large values become UINT32_MAX.
uint32_t saturate32(double v) {
    if (!isfinite(v) || v <= 0) return 0;
    return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
}

bool read_open_file(pmedia_ogg_info *info, OggVorbis_File *vf) {
    // For a stream that cannot seek, ov_time_total returns the negative OV_EINVAL, which
    // saturate32 turns into a duration of 0. Here -1 means the whole file, while for ov_info and
    // ov_comment it means the current logical stream.
    info->duration_msec = saturate32(ov_time_total(vf, -1) * 1000);
    const vorbis_info *vi = ov_info(vf, -1);
    if (!vi || vi->channels <= 0 || vi->rate <= 0) return false;
    info->channels = static_cast<uint32_t>(vi->channels);
    info->sample_rate =
        static_cast<uint64_t>(vi->rate) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(vi->rate);
    // The nominal bitrate is optional in the Vorbis header and is then not positive; 0 stands for
    // unknown. 128000 bits give 16000 bytes per second.
    info->byte_rate = vi->bitrate_nominal > 0 ? static_cast<uint32_t>(vi->bitrate_nominal / 8) : 0;
    const vorbis_comment *vc = ov_comment(vf, -1);
    if (!vc) return false;
    for (int i = 0; i < vc->comments; ++i) {
        // The stored length is used rather than a search for a NUL, as a Vorbis comment is
        // counted. Empty entries are skipped.
        if (!vc->user_comments[i] || vc->comment_lengths[i] <= 0) continue;
        if (!read_comment(info, std::string_view(vc->user_comments[i],
                                                 static_cast<size_t>(vc->comment_lengths[i]))))
            return false;
    }
    info->seekable = ov_seekable(vf) ? 1 : 0;
    return true;
}

// ---- decoder

// An open file source and its vorbisfile handle.
struct opened {
    pmedia_source *source = nullptr;
    OggVorbis_File vf;
    bool open = false;
    // The handle goes first, because it still refers to the source. The flag guards ov_clear,
    // since vf is left uninitialised until an open has succeeded.
    ~opened() {
        if (open) ov_clear(&vf);
        if (source) source->free(source);
    }
    // To be called once per object. After a failure the destructor still frees a source that was
    // created; vorbisfile has then cleaned up its own handle.
    bool start(const char *path) {
        source = pmedia_file_decoder_open_source(path);
        if (!source) return false;
        open = ov_open_callbacks(source, &vf, nullptr, 0, kCallbacks) == 0;
        return open;
    }
};

// Opens the file for itself and shares nothing with decoder_run, which opens it again. Accepts
// mono or stereo at 44100 or 48000 Hz.
pu_bool decoder_check_input(pmedia_audio_decoder *d) {
    opened o;
    const char *path = pmedia_file_decoder_of(d)->path;
    if (!path || !o.start(path)) return false;
    const vorbis_info *vi = ov_info(&o.vf, -1);
    return vi && (vi->rate == 48000 || vi->rate == 44100) &&
           (vi->channels == 1 || vi->channels == 2);
}

pu_bool decoder_run(pmedia_audio_decoder *decoder) {
    pmedia_file_decoder *d = pmedia_file_decoder_of(decoder);
    opened o;
    if (!d->path || !o.start(d->path)) return false;
    // The range is counted in output bytes and the start in milliseconds, so the start is a seek
    // and the end is reached by counting what was delivered.
    const uint64_t len = pmedia_file_decoder_range_bytes(d);
    if (ov_time_seek(&o.vf, d->start_time_msec / 1000.0) != 0) return false;
    char buffer[kReadBlock];
    uint64_t delivered = 0;
    uint32_t holes = 0;
    while (delivered < len) {
        int bitstream = 0;
        // Asks for little-endian (0), 2-byte (2), signed (1) samples. The return value is a byte
        // count, 0 at the end of the stream, or a negative code.
        const long n = ov_read(&o.vf, buffer, sizeof buffer, 0, 2, 1, &bitstream);
        // A stream that ends before the range is full is no error; the closing callback below
        // still follows.
        if (n == 0) break;
        // OV_HOLE is negative too, so it must be tested before the general error case. The count
        // starts again after each good read, so only an unbroken run of holes ends the decoding.
        if (n == OV_HOLE) {
            if (++holes == kMaxHoles) return false;
            continue;
        }
        if (n < 0) {
            pu_log_wv(kDecoderTag, "read error %ld", n);
            return false;
        }
        holes = 0;
        const uint32_t got = static_cast<uint32_t>(n) & ~1u;
        // Swaps the two bytes of each sample to make it big-endian: 34 12 becomes 12 34. The even
        // count in got keeps i + 1 inside the data that was read.
        for (uint32_t i = 0; i < got; i += 2) std::swap(buffer[i], buffer[i + 1]);
        // Cuts the last block at the end of the range: with len 5000 and a first block of 4096, at
        // most 904 bytes of the next are passed on.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(got, len - delivered));
        if (piece && d->callback && !d->callback(buffer, piece, d->user)) return false;
        delivered += piece;
    }
    // A call with no data tells the receiver that the output is complete. It is not made when
    // decoding failed or the callback stopped it, so a receiver can tell the two apart.
    return d->callback ? d->callback(nullptr, 0, d->user) : true;
}

// ---- parser and extractor

const pmedia_audio_parse_format<pmedia_ogg_info> kParseFormat = {
    pmedia_ogg_metadata_create,   "audio/ogg",           pmedia_ogg_info_create,
    pmedia_ogg_metadata_set_info, pmedia_ogg_info_parse, &pmedia_ogg_info::title};

pu_bool ogg_parse(pmedia_source *source, pmedia_metadata **out) {
    return pmedia_audio_parse(source, kParseFormat, out);
}

// Parses the whole comment header just for its picture. The record lives on the stack with
// heap_owned 0, so freeing it releases its contents and not the record itself.
pu_bool extract(pmedia_picture *picture, const char *path) {
    pmedia_ogg_info info;
    pmedia_ogg_info_init(&info);
    const bool ok = pmedia_ogg_info_parse_file(&info, path) && info.picture &&
                    pmedia_picture_copy(picture, info.picture, true);
    pmedia_ogg_info_free(&info);
    return ok;
}

}  // namespace

// For fresh memory only: a record already in use would lose its strings and picture without their
// being freed.
void pmedia_ogg_info_init(pmedia_ogg_info *info) {
    memset(info, 0, sizeof *info);
    pu_str_array_init(&info->artists);
}

pmedia_ogg_info *pmedia_ogg_info_create(void) {
    auto *info = static_cast<pmedia_ogg_info *>(pu_alloc_zero(sizeof(pmedia_ogg_info)));
    if (!info) return nullptr;
    pmedia_ogg_info_init(info);
    // Set after the initialisation, which zeroes the whole record. The flag is what makes
    // pmedia_ogg_info_free release the record too.
    info->heap_owned = 1;
    return info;
}

void pmedia_ogg_info_free(pmedia_ogg_info *info) {
    if (!info) return;
    drop_results(info);
    pu_str_array_free(&info->artists);
    if (info->heap_owned) pu_alloc_free(info);
}

// Expects a freshly initialised info: texts and a track already present would win over those of
// the file, and artists would be added to. The source is opened and closed here but remains the
// caller's. After a failure no texts, artists or picture are left.
pu_bool pmedia_ogg_info_parse(pmedia_ogg_info *info, pmedia_source *source) {
    if (!info || !source || !source->open(source)) return false;
    OggVorbis_File vf;
    bool ok = ov_open_callbacks(source, &vf, nullptr, 0, kCallbacks) == 0;
    if (ok) {
        ok = read_open_file(info, &vf);
        // Must come before the source is closed, while the handle's user pointer is still in use.
        ov_clear(&vf);
    }
    source->close(source);
    if (!ok) drop_results(info);
    return ok;
}

pu_bool pmedia_ogg_info_parse_file(pmedia_ogg_info *info, const char *path) {
    pmedia_source *source = pmedia_file_source_create();
    const bool ok = source && path && pmedia_file_source_set_path(source, path) &&
                    pmedia_ogg_info_parse(info, source);
    // pmedia_ogg_info_parse has already closed the source by now; this releases the object, also
    // when the path was missing or refused.
    if (source) source->free(source);
    return ok;
}

const char *pmedia_ogg_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_ogg_metadata_create(void) {
    // The generic metadata keeps its information as an untyped pointer, so it is given this small
    // function to free it as a pmedia_ogg_info.
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_ogg_info_free(static_cast<pmedia_ogg_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_ogg_metadata_set_info(pmedia_metadata *metadata, pmedia_ogg_info *info) {
    // The cast needs metadata made by pmedia_ogg_metadata_create, which hands out the base member
    // of a pmedia_format_metadata; base must therefore stay at the start of that struct.
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_ogg_metadata_get_info(pmedia_metadata *metadata, pmedia_ogg_info **info) {
    *info = static_cast<pmedia_ogg_info *>(pmedia_format_metadata_get_info(metadata));
    // True whatever was found, so a caller has to look at *info itself.
    return true;
}

pu_bool pmedia_ogg_is_mime_type_supported(const char *mime) {
    return mime &&
           (pu_mime_type_major_equal(mime, "audio") ||
            pu_mime_type_major_equal(mime, "application")) &&
           pu_mime_type_sub_equal(mime, "ogg");
}

pu_bool pmedia_ogg_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "ogg") == 0;
}

pmedia_parser_factory *pmedia_ogg_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_ogg_is_mime_type_supported,
                                                  pmedia_ogg_is_extension_supported,
                                                  pmedia_ogg_parser_create);
}

pmedia_parser *pmedia_ogg_parser_create(void) {
    return pmedia_container_parser_create_for_any_source(ogg_parse);
}

pmedia_extractor_query pmedia_ogg_extractor_get_query_interface(void) {
    return pmedia_extractor_query_of<pmedia_ogg_is_mime_type_supported, extract>;
}

pmedia_audio_codec_factory *pmedia_ogg_audio_codec_factory_create(void) {
    return pmedia_audio_codec_factory_make(pmedia_ogg_is_extension_supported,
                                           pmedia_ogg_is_mime_type_supported, nullptr,
                                           pmedia_ogg_decoder_create);
}

pmedia_audio_decoder *pmedia_ogg_decoder_create(void) {
    auto *d = static_cast<pmedia_file_decoder *>(pu_alloc_zero(sizeof(pmedia_file_decoder)));
    // Both functions open the file through their own opened object, so the decoder keeps no
    // vorbisfile state between the check and the run.
    if (!d) return nullptr;
    // Vorbis is decoded to 16-bit samples only.
    pmedia_file_decoder_init(d, 2, decoder_check_input, decoder_run);
    return &d->base;
}
