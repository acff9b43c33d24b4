// The PNG chunk walk, PNG metadata, the parser and its factory, and the PNG decoder on libpng's
// progressive reader.
//
// libpng reports an error by a jump back to the setjmp of the protected function, so that
// function's frame and the callbacks hold only plain records; everything the decoder owns
// during a pass lives in one pass record that the caller frees on every path.
#include "media/pmedia_png.h"

#include <png.h>
#include <stdio.h>
#include <string.h>

#include "media/pmedia_image_private.h"
#include "media/pmedia_param.h"
#include "media/pmedia_source_private.h"
#include "util/charset/pcu_converter.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

// Reads PNG pictures in two separate ways. A chunk walk collects size, colour depth, texts and
// date into an info record without decompressing anything, and the parser wraps that record in
// metadata and picks a title. The decoder drives libpng instead: pass opens the source and sets
// libpng up, run feeds it bytes, and the callbacks leave their progress and the rows in a
// png_pass, which decoder_decode turns into the caller's pixel format. The size queries run the
// same pass but stop after the header. Each query or decode opens the source anew, since the
// decoder keeps nothing it has read.
const char kTypeId[] = "7744789d-0c65-4a3b-839a-538c5947b2cf";
const char kInfoTag[] = "pmedia_png_info";
const char kDecoderTag[] = "pmedia_png_decoder";
const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kInputBufferSize = 8192;
// Bytes fed to libpng at a time until it has read the header chunks.
constexpr uint32_t kHeaderFeed = 4;
// Memory the decoder takes beside the picture (libpng's structures and row buffers).
constexpr uint64_t kOverhead = 65536;
// Largest ancillary chunk libpng may hold in memory (ICC profiles, compressed texts).
constexpr png_alloc_size_t kMaxChunkMemory = 8u << 20;

// ---- chunk walk

bool depth_of(uint8_t bit_depth, uint8_t colour_type, uint32_t *depth) {
    // Alpha is not counted: 8-bit RGB with alpha (type 6) gives 24, not 32, and 8-bit grey with
    // alpha (type 4) gives 8. A palette picture gives 24 whatever its index size, because its
    // entries are 8-bit RGB. Any other type leaves *depth alone and makes read_ihdr fail.
    switch (colour_type) {
        case 0:
        case 4:
            *depth = bit_depth;
            return true;
        case 2:
        case 6:
            *depth = 3u * bit_depth;
            return true;
        case 3:
            *depth = 24;
            return true;
    }
    return false;
}

// Latin-1 bytes as a new UTF-8 string; NULL when memory runs out.
char *latin1_to_utf8(const char *text, size_t length) {
    // A Latin-1 byte becomes at most two UTF-8 bytes (0xE9 becomes C3 A9), so twice the length
    // always suffices. For 5 bytes the block is 11 long and the converter is offered 10, which
    // keeps one byte for the NUL.
    const size_t capacity = length * 2 + 1;
    char *out = static_cast<char *>(pu_alloc(capacity));
    if (!out) return nullptr;
    const char *in = text;
    size_t in_left = length;
    char *o = out;
    size_t out_left = capacity - 1;
    if (!pcu_convert(pcu_charset_utf8(), pcu_charset_iso88591(), &in, &in_left, &o, &out_left)) {
        pu_alloc_free(out);
        return nullptr;
    }
    *o = '\0';
    return out;
}

// One tEXt chunk of length bytes (NUL-terminated copy in data). False only when storing fails.
bool store_text(pmedia_png_info *info, const char *data, uint32_t length) {
    // The chunk is keyword, NUL, text. The terminator that read_text appends stops this strlen
    // even when the chunk has no NUL of its own.
    const size_t keyword_length = strlen(data);
    // Skips an empty keyword, a missing separator and an empty text without failing the walk.
    // "Title", NUL, "Sun" has length 9 and passes with 5 + 1 < 9; "Title" and NUL alone has length
    // 6 and is skipped.
    if (keyword_length == 0 || keyword_length + 1 >= length) return true;
    const char *text = data + keyword_length + 1;
    char *keyword = latin1_to_utf8(data, keyword_length);
    char *value = latin1_to_utf8(text, length - keyword_length - 1);
    bool ok = keyword && value;
    // A full list still accepts a new text for a keyword it already holds; only further keywords
    // are dropped, and ok stays true for them.
    if (ok && (pu_param_contains_by_name(&info->text, keyword) ||
               pu_param_length(&info->text) < PMEDIA_PNG_MAX_KEYWORDS))
        ok = pu_param_set(&info->text, keyword, value);
    pu_alloc_free(keyword);
    pu_alloc_free(value);
    return ok;
}

// Takes width, height, bit depth and colour type, the first 10 bytes of the chunk. The rest may
// stay unread because the walk seeks to an absolute offset afterwards. Unlike the text and time
// readers, a chunk that is too short fails the parse here.
bool read_ihdr(pmedia_png_info *info, pmedia_source *source, uint32_t length) {
    uint8_t b[10];
    if (length < sizeof(b) || !pmedia_image_source_read(source, b, sizeof(b))) return false;
    pu_uint32_unpack_big(b, &info->width);
    pu_uint32_unpack_big(b + 4, &info->height);
    if (!depth_of(b[8], b[9], &info->depth)) {
        pu_log_wv(kInfoTag, "unknown colour type %u", b[9]);
        return false;
    }
    return true;
}

bool read_text(pmedia_png_info *info, pmedia_source *source, uint32_t length) {
    // Checked before the allocation, so length + 1 below cannot wrap and a file cannot demand a
    // huge block by its length field alone.
    if (length > PMEDIA_PNG_MAX_TEXT_CHUNK) return true;
    char *data = static_cast<char *>(pu_alloc(length + 1));
    if (!data) return false;
    bool ok = pmedia_image_source_read(source, data, length);
    if (ok) {
        data[length] = '\0';
        ok = store_text(info, data, length);
    }
    pu_alloc_free(data);
    return ok;
}

// The bytes are a big-endian year, then month, day, hour, minute and second: 07 E8 03 09 0E 05 00
// becomes "2024-03-09T14:05:00". A short chunk is ignored, but a failed read or allocation ends
// the walk.
bool read_time(pmedia_png_info *info, pmedia_source *source, uint32_t length) {
    uint8_t b[7];
    if (length < sizeof(b)) return true;
    if (!pmedia_image_source_read(source, b, sizeof(b))) return false;
    uint16_t year = 0;
    pu_uint16_unpack_big(b, &year);
    // The longest possible result has a 5-digit year and five 3-digit fields: 5 + 15 digits and 5
    // separators make 25 characters, which fit with their NUL.
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u", year, b[2], b[3], b[4], b[5],
             b[6]);
    const size_t n = strlen(text) + 1;
    info->date = static_cast<char *>(pu_alloc(n));
    if (!info->date) return false;
    memcpy(info->date, text, n);
    return true;
}

// Adapts the typed free function to the void pointer signature that pmedia_image_metadata_create
// takes.
void info_free(void *info) {
    pmedia_png_info_free(static_cast<pmedia_png_info *>(info));
}

// ---- parser

pu_bool is_extension_supported(const char *extension) {
    return pu_str_case_diff(extension, "png") == 0;
}

pu_bool parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_format_metadata *m =
        pmedia_image_metadata_create(kTypeId, info_free, source, "image/png");
    if (!m) return false;
    pmedia_metadata *md = &m->base;
    pmedia_png_info *info = pmedia_png_info_create();
    // Attached before the walk starts, so that a failure at any later step needs only md->free
    // below.
    if (info) pmedia_format_metadata_set_info(m, info);
    bool ok = info && pmedia_png_info_parse_source(info, source);
    if (ok) {
        const char *title = pu_param_get_value_by_name(&info->text, "Title");
        // The kind is tested first because the path getter applies to file sources only; a memory
        // source therefore ends up with the empty title unless it carries a "Title" text.
        const char *path = pmedia_source_is_kind(source, pmedia_file_source_get_type_id())
                               ? pmedia_file_source_get_path(source)
                               : nullptr;
        if (title) {
            ok = md->set_title(md, title);
        } else if (path) {
            pu_uchar_array name;
            pu_uchar_array_init(&name);
            ok = pmedia_path_get_title(path, &name) && md->set_title(md, pu_uchar_array_str(&name));
            pu_array_free(&name);
        } else {
            ok = md->set_title(md, "");
        }
    }
    if (!ok) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

pmedia_parser *parser_create() {
    return pmedia_image_parser_create(parse);
}

// ---- decoder

struct png_decoder {
    // Must stay the first member, with ops first inside it: as_decoder casts the public pointer
    // straight back to png_decoder, and decoder_free releases that same address as the whole
    // block.
    pmedia_image_decoder_base base;
};

png_decoder *as_decoder(pmedia_image_decoder *d) {
    return reinterpret_cast<png_decoder *>(d);
}

// Everything one pass over the source holds. Plain data only: libpng's error jumps over it.
struct png_pass {
    png_decoder *decoder;
    png_structp png;
    png_infop info;
    pu_input_buffer input;
    // Owned by pass, which frees it before returning; temp below outlives pass and is freed by
    // decoder_decode.
    uint8_t *input_memory;
    // Width and height are as stored in the file, before any orientation is applied.
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    int colour_type;
    uint8_t *rows;  // where the delivered rows go: the caller's buffer or temp
    uint8_t *temp;  // owned: the whole picture for orientations other than 1
    // Set by info_callback and end_callback; the two feeding loops in run wait for these flags.
    uint8_t header_done;
    uint8_t end;
};

// Reports a failed read as a successful one of zero bytes, so feed sees a broken source just as it
// sees one that has ended.
pu_bool source_read(void *destination, uint32_t max, uint32_t *count, void *user_data) {
    pmedia_source *s = static_cast<pmedia_source *>(user_data);
    if (!s->read(s, destination, max, count)) *count = 0;
    return true;
}

// libpng requires that its error handler does not return. The jump lands at the setjmp in run,
// which then returns false, so the message has to be logged here.
void png_error_fn(png_structp png, png_const_charp message) {
    pu_log_wv(kDecoderTag, "libpng: %s", message);
    png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp message) {
    pu_log_dv(kDecoderTag, "libpng warning: %s", message);
}

// libpng calls this once, when it has read everything before the image data. The transformations
// must be requested here, ahead of png_read_update_info, which recomputes the row layout that the
// check below relies on.
void info_callback(png_structp png, png_infop info) {
    png_pass *p = static_cast<png_pass *>(png_get_progressive_ptr(png));
    int interlace = 0;
    png_get_IHDR(png, info, &p->width, &p->height, &p->bit_depth, &p->colour_type, &interlace,
                 nullptr, nullptr);
    // Grey and palette pictures become RGB, samples under 8 bits are widened and 16-bit ones
    // scaled down, so that one row format serves all colour types.
    if (p->colour_type == PNG_COLOR_TYPE_GRAY || p->colour_type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (p->colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (p->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (p->bit_depth == 16) png_set_scale_16(png);
    // Asks for a fourth byte of 0xFF where the stored colour type has no alpha channel, which
    // reads as opaque in the later conversion.
    if (!(p->colour_type & PNG_COLOR_MASK_ALPHA)) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    // Makes libpng deliver the rows of interlaced pictures at full width in several passes;
    // row_callback merges them.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Every row must now be 4 bytes a pixel; rows are placed on that promise.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(p->width) * 4)
        png_error(png, "unexpected row layout");
    p->header_done = 1;
}

void row_callback(png_structp png, png_bytep row, png_uint_32 n, int) {
    png_pass *p = static_cast<png_pass *>(png_get_progressive_ptr(png));
    if (!p->rows) png_error(png, "image data before the header was handled");
    // In an interlaced picture libpng passes a null row when the current pass changes nothing in
    // it; the pixels of earlier passes must then stay as they are.
    if (!row || n >= p->height) return;
    // Merges only the pixels of this pass into the stored row. The cast keeps the offset from
    // being computed in 32 bits; row 3 of a picture 100 wide starts at byte 1200.
    png_progressive_combine_row(png, p->rows + static_cast<size_t>(n) * p->width * 4, row);
}

void end_callback(png_structp png, png_infop) {
    static_cast<png_pass *>(png_get_progressive_ptr(png))->end = 1;
}

// Feeds up to max bytes from the input; false when the source has ended.
bool feed(png_pass *p, uint32_t max) {
    // A fixed stack buffer, so max must not exceed kInputBufferSize.
    uint8_t chunk[kInputBufferSize];
    uint32_t n = 0;
    if (!pu_input_buffer_read(&p->input, chunk, max, &n) || n == 0) return false;
    // The callbacks run inside this call, and an error in libpng leaves feed by the jump instead
    // of returning.
    png_process_data(p->png, p->info, chunk, n);
    return true;
}

struct decode_target {
    uint8_t *buffer;  // NULL: read the header only
    uint64_t buffer_size;
};

// The header and, with a target, the whole picture into its rows. Holds no object with a
// destructor.
bool run(png_pass *p, decode_target t) {
    // Has to come before the other libpng calls in this function, since each of them may jump back
    // here. Cleanup is left to pass and decoder_decode.
    if (setjmp(png_jmpbuf(p->png))) return false;
    // With 4 bytes a pixel, this limit on each side keeps even a single row within the memory
    // limit.
    png_set_user_limits(p->png, PMEDIA_IMAGE_MEMORY_LIMIT / 4, PMEDIA_IMAGE_MEMORY_LIMIT / 4);
    png_set_chunk_malloc_max(p->png, kMaxChunkMemory);
    png_set_progressive_read_fn(p->png, p, info_callback, row_callback, end_callback);
    // Tiny feeds make the loop stop close to the point where info_callback fires, before libpng
    // has been given enough image data to produce rows that have no place yet.
    while (!p->header_done) {
        if (!feed(p, kHeaderFeed)) {
            pu_log_wv(kDecoderTag, "file ends before the image data");
            return false;
        }
    }
    pmedia_image_sizes sizes{};
    pmedia_image_decoder_base *d = &p->decoder->base;
    // Orientation 1 lets libpng write straight into the caller's buffer. Any other needs the whole
    // picture first, because its rows do not land in output order.
    const uint64_t temp_bytes =
        d->orientation == 1 ? 0 : pmedia_image_bytes(p->width, p->height, 4);
    // Comes before the allocation of temp, so a picture that the shared check refuses never claims
    // that memory.
    if (!pmedia_image_decoder_base_sizes(d, p->width, p->height, 4, kOverhead + temp_bytes,
                                         kDecoderTag, &sizes))
        return false;
    // The size queries end here, having read hardly more than the header chunks.
    if (!t.buffer) return true;
    if (t.buffer_size < sizes.buffer) return false;
    if (temp_bytes) {
        p->temp = static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(temp_bytes)));
        if (!p->temp) return false;
    }
    // Only from here on may rows arrive; row_callback raises an error while rows is null.
    p->rows = temp_bytes ? p->temp : t.buffer;
    while (!p->end) {
        if (!feed(p, kInputBufferSize)) {
            pu_log_wv(kDecoderTag, "file ends inside the image data");
            return false;
        }
    }
    return true;
}

// One pass over the source: opens it, runs libpng and closes everything again.
bool pass(png_decoder *d, png_pass *p, decode_target t) {
    pmedia_source *s = d->base.source;
    *p = png_pass{};
    p->decoder = d;
    if (!s || !s->open(s)) return false;
    p->input_memory = static_cast<uint8_t *>(pu_alloc(kInputBufferSize));
    p->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, p, png_error_fn, png_warning_fn);
    p->info = p->png ? png_create_info_struct(p->png) : nullptr;
    bool ok = p->input_memory && p->info;
    if (ok) {
        pu_input_buffer_init(&p->input, p->input_memory, kInputBufferSize, source_read, s);
        ok = run(p, t);
    }
    // Handles a half-built state: png may exist without info. Width, height and temp stay in the
    // record for the caller.
    if (p->png) png_destroy_read_struct(&p->png, p->info ? &p->info : nullptr, nullptr);
    pu_alloc_free(p->input_memory);
    s->close(s);
    return ok;
}

// Here out is a table with one destination pointer for each output byte, as the scanline mapper
// supplies it, so the same code serves every orientation.
inline void convert_pixel(const uint8_t *bgra, uint8_t **out, bool argb) {
    const uint32_t a = bgra[3];
    if (argb) {
        *out[0] = static_cast<uint8_t>(a);
        *out[1] = bgra[2];
        *out[2] = bgra[1];
        *out[3] = bgra[0];
        return;
    }
    // Using 256 for full alpha keeps opaque colours exact: 200 * 256 >> 8 is 200, where 255 would
    // give 199. An alpha of 128 halves 200 to 100, and 0 gives black.
    const uint32_t m = a == 255 ? 256 : a;
    *out[0] = static_cast<uint8_t>((bgra[2] * m) >> 8);
    *out[1] = static_cast<uint8_t>((bgra[1] * m) >> 8);
    *out[2] = static_cast<uint8_t>((bgra[0] * m) >> 8);
}

// Rewrites the rows in place, front to back: every output pixel lies at or before its input.
void convert_in_place(uint8_t *buffer, uint64_t pixels, bool argb) {
    uint8_t *o = buffer;
    const uint8_t *in = buffer;
    for (uint64_t i = 0; i < pixels; ++i, in += 4) {
        // All four bytes are read before the first write because the output overlaps them. In
        // RGB24, pixel 2 is read from bytes 8 to 11 and written to 6 to 8, so pixel 3 at byte 12
        // is still intact.
        const uint8_t b = in[0], g = in[1], r = in[2], a = in[3];
        if (argb) {
            o[0] = a;
            o[1] = r;
            o[2] = g;
            o[3] = b;
            o += 4;
        } else {
            const uint32_t m = a == 255 ? 256 : a;
            o[0] = static_cast<uint8_t>((r * m) >> 8);
            o[1] = static_cast<uint8_t>((g * m) >> 8);
            o[2] = static_cast<uint8_t>((b * m) >> 8);
            o += 3;
        }
    }
}

// Used only when run filled temp. The mapper is set up with the stored size and yields the
// destination table of one source row per call, so rows must be taken strictly from top to bottom.
bool map_rows(const png_decoder *d, const png_pass *p, uint8_t *buffer) {
    pmedia_scanline_mapper mapper;
    if (!pmedia_scanline_mapper_init(&mapper, d->base.orientation, d->base.pixel_format, p->width,
                                     p->height, buffer))
        return false;
    const bool argb = d->base.pixel_format == PMEDIA_PIXEL_FORMAT_ARGB;
    const uint32_t bpp = mapper.bytes_per_pixel;
    for (uint32_t y = 0; y < p->height; ++y) {
        uint8_t **dst = pmedia_scanline_mapper_next_row(&mapper);
        const uint8_t *row = p->temp + static_cast<size_t>(y) * p->width * 4;
        for (uint32_t x = 0; x < p->width; ++x)
            convert_pixel(row + static_cast<size_t>(x) * 4, dst + static_cast<size_t>(x) * bpp,
                          argb);
    }
    pmedia_scanline_mapper_deinit(&mapper);
    return true;
}

void decoder_free(pmedia_image_decoder *d) {
    pu_alloc_free(d);
}

pu_bool decoder_get_size(pmedia_image_decoder *d, uint32_t *width, uint32_t *height) {
    png_pass p;
    if (!pass(as_decoder(d), &p, decode_target{})) return false;
    pmedia_image_decoder_base_size(&as_decoder(d)->base, p.width, p.height, width, height);
    return true;
}

// Repeats the size calculation of run with the same overhead, so the buffer size reported to the
// caller is the one that decode later demands, provided the decoder's settings do not change in
// between.
bool decoder_sizes(png_decoder *d, pmedia_image_sizes *sizes) {
    png_pass p;
    if (!pass(d, &p, decode_target{})) return false;
    const uint64_t temp = d->base.orientation == 1 ? 0 : pmedia_image_bytes(p.width, p.height, 4);
    return pmedia_image_decoder_base_sizes(&d->base, p.width, p.height, 4, kOverhead + temp,
                                           kDecoderTag, sizes);
}

pu_bool decoder_get_buffer_size(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes s{};
    if (!decoder_sizes(as_decoder(d), &s)) return false;
    *bytes = s.buffer;
    return true;
}

pu_bool decoder_get_required_memory(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes s{};
    if (!decoder_sizes(as_decoder(d), &s)) return false;
    *bytes = s.required;
    return true;
}

// With orientation 1 the rows are written into buffer during the pass, so a failed decode may
// leave it partly filled. The temporary picture is freed on success and failure alike, before the
// shared finishing step works on buffer.
pu_bool decoder_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t buffer_size,
                       uint32_t *width, uint32_t *height) {
    png_decoder *pd = as_decoder(d);
    if (!buffer) return false;
    png_pass p;
    bool ok = pass(pd, &p, decode_target{buffer, buffer_size});
    if (ok) {
        const bool argb = pd->base.pixel_format == PMEDIA_PIXEL_FORMAT_ARGB;
        if (p.temp)
            ok = map_rows(pd, &p, buffer);
        else
            convert_in_place(buffer, static_cast<uint64_t>(p.width) * p.height, argb);
    }
    pu_alloc_free(p.temp);
    return ok &&
           pmedia_image_decoder_base_finish(&pd->base, buffer, p.width, p.height, width, height);
}

const char *const kProfiles[] = {"PNG_TN", "PNG_SM_ICO", "PNG_LRG_ICO", "PNG_LRG", nullptr};

}  // namespace

// Meant for a fresh record: on a filled one it would drop the date and texts without freeing them.
// It also clears heap_owned, which is why pmedia_png_info_create sets that flag afterwards.
void pmedia_png_info_init(pmedia_png_info *info) {
    *info = pmedia_png_info{};
    pu_str_array_init(&info->text);
}

pmedia_png_info *pmedia_png_info_create(void) {
    auto *info = static_cast<pmedia_png_info *>(pu_alloc(sizeof(pmedia_png_info)));
    if (!info) return nullptr;
    pmedia_png_info_init(info);
    info->heap_owned = 1;
    return info;
}

void pmedia_png_info_free(pmedia_png_info *info) {
    if (!info) return;
    pu_alloc_free(info->date);
    info->date = nullptr;
    pu_str_array_free(&info->text);
    if (info->heap_owned) pu_alloc_free(info);
}

// Succeeds only on reaching IEND. On failure the record keeps what was collected so far, and the
// caller still has to free it.
pu_bool pmedia_png_info_parse(pmedia_png_info *info, pmedia_source *source) {
    uint8_t signature[8];
    if (!pmedia_image_source_read(source, signature, sizeof(signature)) ||
        memcmp(signature, kSignature, sizeof(kSignature)) != 0)
        return false;
    uint64_t start = sizeof(kSignature);
    for (;;) {
        uint8_t head[8];
        if (!pmedia_image_source_read(source, head, sizeof(head))) return false;
        uint32_t length = 0;
        pu_uint32_unpack_big(head, &length);
        const uint8_t *type = head + 4;
        bool ok = true;
        if (memcmp(type, "IHDR", 4) == 0)
            ok = read_ihdr(info, source, length);
        else if (memcmp(type, "tEXt", 4) == 0 && length > 0)
            ok = read_text(info, source, length);
        else if (memcmp(type, "tIME", 4) == 0 && !info->date)
            ok = read_time(info, source, length);
        else if (memcmp(type, "IEND", 4) == 0)
            return true;
        if (!ok) return false;
        // The 12 bytes are length, type and CRC. IHDR starts at 8 with length 13, so the next
        // chunk starts at 33. The 64-bit sum cannot wrap for a 32-bit length.
        const uint64_t next = start + length + 12;
        uint64_t reached = 0;
        // A source that stops short of the target is a file cut inside a chunk, and the parse
        // fails.
        if (!source->seek(source, next, &reached) || reached != next) return false;
        start = next;
    }
}

pu_bool pmedia_png_info_parse_source(pmedia_png_info *info, pmedia_source *source) {
    if (!source || !source->open(source)) return false;
    const pu_bool ok = pmedia_png_info_parse(info, source);
    source->close(source);
    return ok;
}

pu_bool pmedia_png_info_parse_file(pmedia_png_info *info, const char *path) {
    pmedia_source *s = pmedia_file_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_file_source_set_path(s, path) && pmedia_png_info_parse_source(info, s);
    s->free(s);
    return ok;
}

// The source exists only during this call, so data need not outlive it.
pu_bool pmedia_png_info_parse_memory(pmedia_png_info *info, const void *data, uint64_t size) {
    pmedia_source *s = pmedia_memory_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_memory_source_set_buffer(s, data, size) && pmedia_png_info_parse_source(info, s);
    s->free(s);
    return ok;
}

const char *pmedia_png_metadata_get_type_id(void) {
    return kTypeId;
}

// Casts without a check and always returns true, so the type id test beforehand is what makes the
// result meaningful.
pu_bool pmedia_png_metadata_get_info(pmedia_metadata *metadata, pmedia_png_info **info) {
    *info = static_cast<pmedia_png_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_png_is_mime_type_supported(const char *mime) {
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "png");
}

pmedia_parser_factory *pmedia_png_parser_factory_create(void) {
    return pmedia_image_parser_factory_create(pmedia_png_is_mime_type_supported,
                                              is_extension_supported, parser_create);
}

pmedia_image_decoder_factory *pmedia_png_image_decoder_factory_create(void) {
    return pmedia_image_format_decoder_factory_create(is_extension_supported,
                                                      pmedia_png_is_mime_type_supported, kProfiles,
                                                      pmedia_png_image_decoder_create);
}

// Hands out the embedded ops. The zeroed record has no source yet, and pass returns false until
// one is set.
pmedia_image_decoder *pmedia_png_image_decoder_create(void) {
    auto *d = static_cast<png_decoder *>(pu_alloc_zero(sizeof(png_decoder)));
    if (!d) return nullptr;
    pmedia_image_decoder_base_init(&d->base, decoder_free, decoder_get_size,
                                   decoder_get_buffer_size, decoder_get_required_memory,
                                   decoder_decode);
    return &d->base.ops;
}
