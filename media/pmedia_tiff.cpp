// The libtiff client stream over a pmedia_source, the first directory's information, TIFF
// metadata, the parser and its factory, and the TIFF decoder.
#include "media/pmedia_tiff.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tiffio.h>

#include <initializer_list>

#include "media/pmedia_image_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Reads TIFF pictures by giving libtiff a set of stream callbacks that work on a pmedia_source.
// Both users, the metadata parser and the decoder, open the source, wrap it in a tiff_handle, work
// on the first directory, and then close libtiff before the source. The parser copies size, depth
// and text tags into an info record that outlives the handle. The decoder checks the sizes, has
// libtiff produce 32-bit pixels, and rewrites them as RGB or ARGB, either in the caller's buffer
// or through a temporary picture. Nothing stays open between calls, so a size query and a decode
// each open the source anew.
const char kTypeId[] = "c1541e06-fac3-4126-908a-c8f5787c325c";
const char kTag[] = "pmedia_tiff";
const char kClientName[] = "pemra-tiff";
// Memory the decoder takes beside the picture (libtiff's state and strip buffers).
constexpr uint64_t kOverhead = 65536;
// Largest piece handed to the source in one read.
constexpr tmsize_t kMaxRead = tmsize_t{1} << 30;
// All bits set in the unsigned toff_t, the value that stands for a failed seek.
constexpr toff_t kFailed = static_cast<toff_t>(-1);

// The client handle is the pmedia_source pointer itself, as passed to TIFFClientOpenExt, so the
// source has to outlive the TIFF.
pmedia_source *source_of(thandle_t h) {
    return static_cast<pmedia_source *>(h);
}

// Keeps reading until size is reached, since a source may return less than asked. The two ways a
// source signals its end both work: with 6 bytes left and 10 wanted, a memory source gives 6 and
// then fails, a file gives 6 and then a count of 0, and both return 6. Only a failure before the
// first byte returns -1.
tmsize_t stream_read(thandle_t h, void *buffer, tmsize_t size) {
    pmedia_source *s = source_of(h);
    uint8_t *p = static_cast<uint8_t *>(buffer);
    tmsize_t got = 0;
    while (got < size) {
        // The cap keeps each request inside the uint32_t that read takes; a larger size is served
        // in several rounds.
        const tmsize_t want = size - got < kMaxRead ? size - got : kMaxRead;
        uint32_t count = 0;
        if (!s->read(s, p + got, static_cast<uint32_t>(want), &count)) return got ? got : -1;
        if (count == 0) break;
        got += count;
    }
    return got;
}

// The handle is opened with mode "r", so reporting 0 bytes written is enough.
tmsize_t stream_write(thandle_t, void *, tmsize_t) {
    return 0;
}

// Works out an absolute target and hands that to the source, which knows no other kind of seek.
// Targets from 0 up to and including the size are accepted; anything outside fails without moving
// the source.
toff_t stream_seek(thandle_t h, toff_t offset, int whence) {
    pmedia_source *s = source_of(h);
    uint64_t size = 0, position = 0;
    // Limiting the size to INT64_MAX makes the later casts to int64_t exact.
    if (!s->get_size(s, &size) || size > INT64_MAX) return kFailed;
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            if (!s->get_position(s, &position) || position > INT64_MAX) return kFailed;
            base = static_cast<int64_t>(position);
            break;
        case SEEK_END:
            base = static_cast<int64_t>(size);
            break;
        default:
            return kFailed;
    }
    // The offset is a signed distance for the relative origins.
    int64_t target = 0;
    // toff_t is unsigned, so a step of -4 arrives as a huge number and the cast makes it -4 again:
    // from the end of a 100-byte source the target is 96. The checked addition catches sums that
    // do not fit.
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target)) return kFailed;
    if (target < 0 || static_cast<uint64_t>(target) > size) return kFailed;
    uint64_t reached = 0;
    if (!s->seek(s, static_cast<uint64_t>(target), &reached)) return kFailed;
    return reached;
}

// Closing is left to the code that opened the source, so TIFFClose must not do it a second time.
int stream_close(thandle_t) {
    return 0;
}

toff_t stream_size(thandle_t h) {
    uint64_t size = 0;
    return source_of(h)->get_size(source_of(h), &size) ? size : kFailed;
}

// Formats into a fixed buffer, where longer messages are cut. Returning 1 tells libtiff the
// message is dealt with, so its global handler does not print it as well.
int log_error(TIFF *, void *, const char *module, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    pu_log_wv(kTag, "libtiff %s: %s", module ? module : "", text);
    return 1;
}

int log_warning(TIFF *, void *, const char *module, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    pu_log_dv(kTag, "libtiff warning %s: %s", module ? module : "", text);
    return 1;
}

// libtiff on an open source, with options of its own.
struct tiff_handle {
    // Stays null when the options or the open fail; users test it before any libtiff call.
    TIFF *tif = nullptr;
    explicit tiff_handle(pmedia_source *s) {
        TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
        if (!options) return;
        // The limit and the log handlers apply to this handle alone, so other users of libtiff in
        // the process keep their settings.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, PMEDIA_TIFF_MAX_SINGLE_ALLOCATION);
        TIFFOpenOptionsSetErrorHandlerExtR(options, log_error, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, log_warning, nullptr);
        // The two null arguments are the map and unmap callbacks: without them, the file's bytes
        // come through stream_read.
        tif = TIFFClientOpenExt(kClientName, "r", s, stream_read, stream_write, stream_seek,
                                stream_close, stream_size, nullptr, nullptr, options);
        TIFFOpenOptionsFree(options);
    }
    ~tiff_handle() {
        if (tif) TIFFClose(tif);
    }
    // A copy would close the same TIFF twice.
    tiff_handle(const tiff_handle &) = delete;
    tiff_handle &operator=(const tiff_handle &) = delete;
};

// A missing tag is not an error: it returns true and leaves *out as it was. False means that
// memory ran out.
bool copy_text(TIFF *tif, ttag_t tag, char **out) {
    const char *text = nullptr;
    if (TIFFGetField(tif, tag, &text) != 1 || !text) return true;
    const size_t n = strlen(text) + 1;
    *out = static_cast<char *>(pu_alloc(n));
    if (!*out) return false;
    // The text belongs to libtiff and goes away with the handle, while the info is used after
    // that.
    memcpy(*out, text, n);
    return true;
}

// Width and height are required; everything else is optional. Expects the text fields to be empty,
// because they are overwritten without being freed. If a copy fails, the texts copied before it
// stay in info, to be released with it.
bool read_info(TIFF *tif, pmedia_tiff_info *info) {
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1)
        return false;
    info->width = width;
    info->height = height;
    uint16_t samples = 0, bits = 0;
    // Three samples of 8 bits give a depth of 24. When either tag is absent, depth keeps its
    // earlier value.
    if (TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) == 1 &&
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) == 1)
        info->depth = uint32_t{samples} * bits;
    return copy_text(tif, TIFFTAG_ARTIST, &info->artist) &&
           copy_text(tif, TIFFTAG_COPYRIGHT, &info->copyright) &&
           copy_text(tif, TIFFTAG_DATETIME, &info->date_time) &&
           copy_text(tif, TIFFTAG_IMAGEDESCRIPTION, &info->image_description);
}

void info_free(void *info) {
    pmedia_tiff_info_free(static_cast<pmedia_tiff_info *>(info));
}

pu_bool parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_format_metadata *m =
        pmedia_image_metadata_create(kTypeId, info_free, source, "image/tiff");
    if (!m) return false;
    pmedia_tiff_info *info = pmedia_tiff_info_create();
    // Attached before parsing, so that freeing the metadata on failure also covers the info and
    // the texts already in it.
    if (info) pmedia_format_metadata_set_info(m, info);
    if (!info || !pmedia_tiff_info_parse(info, source)) {
        m->base.free(&m->base);
        return false;
    }
    *out = &m->base;
    return true;
}

pmedia_parser *parser_create() {
    return pmedia_image_parser_create(parse);
}

// ---- decoder

struct tiff_decoder {
    pmedia_image_decoder_base base;
};

tiff_decoder *as_decoder(pmedia_image_decoder *d) {
    return reinterpret_cast<tiff_decoder *>(d);
}

// The temporary picture of orientations other than 1 (and of a buffer that is not aligned for
// libtiff's 32-bit pixels).
bool needs_temp(const tiff_decoder *d, const uint8_t *buffer) {
    // A null buffer comes from the size queries and counts as aligned, so they reckon with a
    // temporary picture for the orientation alone.
    return d->base.orientation != 1 ||
           (buffer && reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) != 0);
}

// Opens the source and libtiff, reads the picture's size, checks the sizes and hands the handle
// to work; closes both on every path.
template <typename Work>
bool with_tiff(tiff_decoder *d, const uint8_t *buffer, pmedia_image_sizes *sizes, Work work) {
    // The source is borrowed from the decoder's base and may be unset, which fails like a source
    // that does not open.
    pmedia_source *s = d->base.source;
    if (!s || !s->open(s)) return false;
    bool ok = false;
    {
        // The inner block ends the handle's life before the source is closed, so TIFFClose still
        // has an open source behind it.
        tiff_handle h(s);
        uint32_t w = 0, hh = 0;
        ok = h.tif && TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w) == 1 &&
             TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &hh) == 1;
        // A picture of 100 by 50 needs 20000 bytes of temporary space; with kOverhead, 85536 bytes
        // are then added to the reckoning.
        const uint64_t temp = needs_temp(d, buffer) ? pmedia_image_bytes(w, hh, 4) : 0;
        // The order matters: the size check has to pass and fill sizes before work runs, as the
        // decode callback compares its buffer with them.
        ok = ok &&
             pmedia_image_decoder_base_sizes(&d->base, w, hh, 4, kOverhead + temp, kTag, sizes) &&
             work(h.tif, w, hh);
    }
    s->close(s);
    return ok;
}

inline void put(uint32_t abgr, uint8_t **out, bool argb) {
    // out holds one pointer per output byte of a pixel. For ARGB, alpha goes through the first
    // pointer and out then moves on by one, so red, green and blue use the next three; for RGB
    // they use the first three.
    if (argb) *out++[0] = static_cast<uint8_t>(TIFFGetA(abgr));
    out[0][0] = static_cast<uint8_t>(TIFFGetR(abgr));
    out[1][0] = static_cast<uint8_t>(TIFFGetG(abgr));
    out[2][0] = static_cast<uint8_t>(TIFFGetB(abgr));
}

// Rewrites libtiff's 32-bit pixels in place, front to back: no output byte lies past its input.
void convert_in_place(uint8_t *buffer, uint64_t pixels, bool argb) {
    uint8_t *o = buffer;
    for (uint64_t i = 0; i < pixels; ++i) {
        uint32_t v = 0;
        // The pixel is copied out first because its own output may overlap it, as with pixel 0.
        memcpy(&v, buffer + i * 4, 4);
        if (argb) *o++ = static_cast<uint8_t>(TIFFGetA(v));
        *o++ = static_cast<uint8_t>(TIFFGetR(v));
        *o++ = static_cast<uint8_t>(TIFFGetG(v));
        *o++ = static_cast<uint8_t>(TIFFGetB(v));
    }
}

// Every strip or tile of the first directory has bytes and lies inside the file. libtiff reads
// a strip that starts past the end of the file (or whose byte count it had to estimate) into a
// buffer and then clears more than it allocated, so such a picture is refused before decoding.
bool strips_within_file(TIFF *tif) {
    pmedia_source *s = source_of(TIFFClientdata(tif));
    uint64_t size = 0;
    if (!s || !s->get_size(s, &size)) return false;
    // The strile calls below take a strip or a tile number alike, so one loop serves both layouts.
    const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
        int error = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
        if (error) return false;
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &error);
        // offset > size is tested first, so that size - offset cannot wrap. In a file of 1000
        // bytes, offset 900 passes with 100 bytes and is refused with 101.
        if (error || bytes == 0 || offset > size || bytes > size - offset) {
            pu_log_wv(kTag, "strip %u lies outside the file", i);
            return false;
        }
    }
    return true;
}

// Takes the direct way when the pixels can stay in order in an aligned buffer; otherwise libtiff
// fills a temporary picture and the mapper says where each pixel goes.
bool read_picture(tiff_decoder *d, TIFF *tif, uint32_t w, uint32_t h, uint8_t *buffer) {
    const bool argb = d->base.pixel_format == PMEDIA_PIXEL_FORMAT_ARGB;
    if (!strips_within_file(tif)) return false;
    if (!needs_temp(d, buffer)) {
        // Asks for the top row first, where libtiff's plain RGBA call would put the bottom row
        // first. The last argument makes it stop at the first error instead of returning a partly
        // decoded picture as good.
        if (TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t *>(buffer),
                                      ORIENTATION_TOPLEFT, 1) != 1)
            return false;
        convert_in_place(buffer, uint64_t{w} * h, argb);
        return true;
    }
    const uint64_t bytes = pmedia_image_bytes(w, h, 4);
    uint32_t *temp = static_cast<uint32_t *>(pu_alloc(static_cast<size_t>(bytes)));
    pmedia_scanline_mapper mapper;
    // mapper_init comes last in the chain, so ok also means that the mapper was set up and has to
    // be torn down below.
    bool ok = temp && TIFFReadRGBAImageOriented(tif, w, h, temp, ORIENTATION_TOPLEFT, 1) == 1 &&
              pmedia_scanline_mapper_init(&mapper, d->base.orientation, d->base.pixel_format, w, h,
                                          buffer);
    if (ok) {
        const uint32_t bpp = mapper.bytes_per_pixel;
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t **dst = pmedia_scanline_mapper_next_row(&mapper);
            // Widened before multiplying, since y * w can pass 32 bits: 70000 times 70000 is
            // 4900000000.
            const uint32_t *row = temp + static_cast<size_t>(y) * w;
            // dst holds bytes_per_pixel pointers for each pixel, so pixel x begins at entry x *
            // bpp.
            for (uint32_t x = 0; x < w; ++x) put(row[x], dst + static_cast<size_t>(x) * bpp, argb);
        }
        pmedia_scanline_mapper_deinit(&mapper);
    }
    pu_alloc_free(temp);
    return ok;
}

void decoder_free(pmedia_image_decoder *d) {
    pu_alloc_free(d);
}

// Passes through the same size check as a decode, so a picture that the check refuses has no size
// here either.
pu_bool decoder_get_size(pmedia_image_decoder *d, uint32_t *width, uint32_t *height) {
    tiff_decoder *td = as_decoder(d);
    pmedia_image_sizes sizes{};
    return with_tiff(td, nullptr, &sizes, [&](TIFF *, uint32_t w, uint32_t h) {
        pmedia_image_decoder_base_size(&td->base, w, h, width, height);
        return true;
    });
}

pu_bool decoder_get_buffer_size(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    // The callback has nothing to do: with_tiff has filled sizes by the time it runs.
    if (!with_tiff(as_decoder(d), nullptr, &sizes, [](TIFF *, uint32_t, uint32_t) { return true; }))
        return false;
    *bytes = sizes.buffer;
    return true;
}

pu_bool decoder_get_required_memory(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    if (!with_tiff(as_decoder(d), nullptr, &sizes, [](TIFF *, uint32_t, uint32_t) { return true; }))
        return false;
    *bytes = sizes.required;
    return true;
}

pu_bool decoder_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t buffer_size,
                       uint32_t *width, uint32_t *height) {
    tiff_decoder *td = as_decoder(d);
    // Refused here because with_tiff reads a null buffer as a mere size query.
    if (!buffer) return false;
    pmedia_image_sizes sizes{};
    uint32_t pw = 0, ph = 0;
    const bool ok = with_tiff(td, buffer, &sizes, [&](TIFF *tif, uint32_t w, uint32_t h) {
        pw = w;
        ph = h;
        // The capacity is checked before libtiff writes anything, against sizes that with_tiff has
        // just filled.
        return buffer_size >= sizes.buffer && read_picture(td, tif, w, h, buffer);
    });
    return ok && pmedia_image_decoder_base_finish(&td->base, buffer, pw, ph, width, height);
}

}  // namespace

// For a record the caller provides: heap_owned becomes 0, so pmedia_tiff_info_free releases the
// texts but not the record. It overwrites the fields, so do not use it on a record that still
// holds texts.
void pmedia_tiff_info_init(pmedia_tiff_info *info) {
    *info = pmedia_tiff_info{};
}

pmedia_tiff_info *pmedia_tiff_info_create(void) {
    auto *info = static_cast<pmedia_tiff_info *>(pu_alloc_zero(sizeof(pmedia_tiff_info)));
    if (info) info->heap_owned = 1;
    return info;
}

// Clears the text pointers as it goes, so a record set up by init can be freed twice or filled
// again. One from create is gone after the first call.
void pmedia_tiff_info_free(pmedia_tiff_info *info) {
    if (!info) return;
    for (char **text :
         {&info->artist, &info->copyright, &info->date_time, &info->image_description}) {
        pu_alloc_free(*text);
        *text = nullptr;
    }
    if (info->heap_owned) pu_alloc_free(info);
}

// Opens and closes the source itself and leaves it closed on success and failure alike. After a
// false return, info may be partly filled and still has to be freed.
pu_bool pmedia_tiff_info_parse(pmedia_tiff_info *info, pmedia_source *source) {
    if (!source || !source->open(source)) return false;
    bool ok = false;
    {
        tiff_handle h(source);
        ok = h.tif && read_info(h.tif, info);
    }
    source->close(source);
    return ok;
}

// Uses set_path, so a "?" in the name is taken literally and no URI is decoded. A null path makes
// the setter fail.
pu_bool pmedia_tiff_info_parse_file(pmedia_tiff_info *info, const char *path) {
    pmedia_source *s = pmedia_file_source_create();
    if (!s) return false;
    const pu_bool ok = pmedia_file_source_set_path(s, path) && pmedia_tiff_info_parse(info, s);
    s->free(s);
    return ok;
}

// The data is needed only during the call: the source borrows it and is freed here, and the texts
// in info are copies.
pu_bool pmedia_tiff_info_parse_memory(pmedia_tiff_info *info, const void *data, uint64_t size) {
    pmedia_source *s = pmedia_memory_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_memory_source_set_buffer(s, data, size) && pmedia_tiff_info_parse(info, s);
    s->free(s);
    return ok;
}

const char *pmedia_tiff_metadata_get_type_id(void) {
    return kTypeId;
}

// The metadata starts without an info; info_free is registered now so that one attached later can
// be released.
pmedia_metadata *pmedia_tiff_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, info_free);
    return m ? &m->base : nullptr;
}

void pmedia_tiff_metadata_set_info(pmedia_metadata *metadata, pmedia_tiff_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

// Returns true whatever the lookup gave, so test *info rather than the result.
pu_bool pmedia_tiff_metadata_get_info(pmedia_metadata *metadata, pmedia_tiff_info **info) {
    *info = static_cast<pmedia_tiff_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_tiff_is_mime_type_supported(const char *mime) {
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "tiff");
}

// Compares without regard to case and expects no dot: "TIF" matches, ".tif" does not.
pu_bool pmedia_tiff_is_extension_supported(const char *extension) {
    return extension &&
           (pu_str_case_diff(extension, "tiff") == 0 || pu_str_case_diff(extension, "tif") == 0);
}

pmedia_parser_factory *pmedia_tiff_parser_factory_create(void) {
    return pmedia_image_parser_factory_create(pmedia_tiff_is_mime_type_supported,
                                              pmedia_tiff_is_extension_supported, parser_create);
}

pmedia_image_decoder_factory *pmedia_tiff_image_decoder_factory_create(void) {
    // Takes the extension test before the MIME test, the reverse of the parser factory above. Both
    // have the same signature, so the compiler would not notice a swap.
    return pmedia_image_format_decoder_factory_create(pmedia_tiff_is_extension_supported,
                                                      pmedia_tiff_is_mime_type_supported, nullptr,
                                                      pmedia_tiff_decoder_create);
}

pmedia_image_decoder *pmedia_tiff_decoder_create(void) {
    auto *d = static_cast<tiff_decoder *>(pu_alloc_zero(sizeof(tiff_decoder)));
    if (!d) return nullptr;
    pmedia_image_decoder_base_init(&d->base, decoder_free, decoder_get_size,
                                   decoder_get_buffer_size, decoder_get_required_memory,
                                   decoder_decode);
    // The caller gets the operations inside base. as_decoder casts that pointer back, so ops has
    // to stay first in base and base first in tiff_decoder.
    return &d->base.ops;
}
