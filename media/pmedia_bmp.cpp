// The BMP headers, BMP metadata, the parser and its factory, and the BMP decoder, which reads
// each row through an 8192-byte input buffer and writes its pixels straight to the places that
// the scanline mapper gives (rows arrive bottom-up unless the picture is stored top-down).
#include "media/pmedia_bmp.h"

#include <string.h>

#include <initializer_list>

#include "media/pmedia_image_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

const char kTypeId[] = "253f7e39-add1-42d3-b607-61f7e271a01c";
const char kTag[] = "pmedia_bmp";
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInputBufferSize = 8192;
// The alpha bits of a 0xAARRGGBB colour; each reader sets them, so decoded pixels are opaque.
constexpr uint32_t kOpaque = 0xFF000000u;

// Little-endian fields of a header held in memory.
struct fields {
    const uint8_t *p;
    uint32_t left;
    // With too few bytes left, neither v nor the position changes, so a field the header lacks
    // keeps the value it had before.
    bool u16(uint16_t *v) {
        if (left < 2) return false;
        pu_uint16_unpack(p, v);
        p += 2;
        left -= 2;
        return true;
    }
    bool u32(uint32_t *v) {
        if (left < 4) return false;
        pu_uint32_unpack(p, v);
        p += 4;
        left -= 4;
        return true;
    }
};

// The file header (its pixel offset in *offset) and the bitmap header; *position is where the
// source stands afterwards.
bool read_headers(pmedia_bmp_info *info, pmedia_source *source, uint32_t *offset,
                  uint64_t *position) {
    // The header's own size field is read apart from the rest, because it decides how many more
    // bytes belong to the header. Only fields found in that header are written to info; the others
    // keep what the caller put there, so info should be zeroed beforehand.
    uint8_t file[kFileHeaderSize];
    uint8_t size_field[4];
    if (!pmedia_image_source_read(source, file, sizeof(file)) || file[0] != 'B' || file[1] != 'M' ||
        !pmedia_image_source_read(source, size_field, sizeof(size_field)))
        return false;
    pu_uint32_unpack(file + 10, offset);
    uint32_t size = 0;
    pu_uint32_unpack(size_field, &size);
    *position = kFileHeaderSize + uint64_t{size};
    // The size counts its own 4 bytes, which are already read, so each case reads size - 4 more:
    // 36 for 40, 104 for 108, 120 for 124 and 8 for 12. With size 40 the source then stands at 14
    // + 40 = 54.
    switch (size) {
        case 40:
            info->header_kind = PMEDIA_BMP_HEADER_INFO;
            return pmedia_bmp_read_info_header(source, info, 36);
        case 108:
            info->header_kind = PMEDIA_BMP_HEADER_V4;
            return pmedia_bmp_read_info_header(source, info, 104);
        case 124:
            info->header_kind = PMEDIA_BMP_HEADER_V5;
            return pmedia_bmp_read_info_header(source, info, 120);
        case 12: {
            uint8_t b[8];
            if (!pmedia_image_source_read(source, b, sizeof(b))) return false;
            fields f{b, static_cast<uint32_t>(sizeof(b))};
            // This header holds 16-bit unsigned sizes, so they go through w and h, and it has no
            // way to mark a top-down picture.
            uint16_t w = 0, h = 0;
            f.u16(&w);
            f.u16(&h);
            f.u16(&info->planes);
            f.u16(&info->bit_count);
            info->header_kind = PMEDIA_BMP_HEADER_OS2_CORE;
            info->width = w;
            info->height = h;
            return true;
        }
    }
    // 16 is the least that holds the size field, width, height, planes and bit count (4 + 4 + 4 +
    // 2 + 2); 64 is what b can take. Size 40 never gets here, as the switch has claimed it.
    if (size < 16 || size > 64) {
        pu_log_wv(kTag, "unknown header size %u", size);
        return false;
    }
    uint8_t b[64];
    if (!pmedia_image_source_read(source, b, size - 4)) return false;
    fields f{b, size - 4};
    info->header_kind = PMEDIA_BMP_HEADER_OS2_V2;
    f.u32(&info->width);
    f.u32(&info->height);
    f.u16(&info->planes);
    f.u16(&info->bit_count);
    // The optional fields, each only when all of it is there.
    f.u32(&info->compression) && f.u32(&info->image_size) && f.u32(&info->x_pixels_per_meter) &&
        f.u32(&info->y_pixels_per_meter) && f.u32(&info->colors_used) &&
        f.u32(&info->colors_important) && f.u16(&info->os2.units) &&
        f.u16(&info->os2.reserved_os2) && f.u16(&info->os2.recording) &&
        f.u16(&info->os2.rendering) && f.u32(&info->os2.size1) && f.u32(&info->os2.size2) &&
        f.u32(&info->os2.color_encoding) && f.u32(&info->os2.identifier);
    return true;
}

void info_free(void *info) {
    pmedia_bmp_info_free(static_cast<pmedia_bmp_info *>(info));
}

// The info is attached to the metadata before it is parsed, so the failure path has just the
// metadata to free. out is written only on success.
pu_bool parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_format_metadata *m =
        pmedia_image_metadata_create(kTypeId, info_free, source, "image/bmp");
    if (!m) return false;
    pmedia_bmp_info *info = pmedia_bmp_info_create();
    if (info) pmedia_format_metadata_set_info(m, info);
    if (!info || !pmedia_bmp_info_parse_source(info, source)) {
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

enum class reader { none, bits1, bits2, bits4, rle4, bits8, rle8, bits16, bits24, bits32 };

// What the decoder takes from the headers on every call.
struct layout {
    // set_up clears the whole record before it reads, so nothing of an earlier call's picture
    // shows in the next one.
    pmedia_bmp_info info;
    // Number of valid entries in palette; 0 for 16, 24 and 32 bits unless the header names a
    // count.
    uint32_t palette_count;
    uint32_t palette[PMEDIA_BMP_MAX_PALETTE];  // 0xAARRGGBB
    uint32_t masks[3];                         // red, green, blue; 0 when none
    reader kind;
};

struct bmp_decoder {
    pmedia_image_decoder_base base;
    layout l;  // of the running call
};

// Works because base is the first member and pmedia_bmp_decoder_create hands out the address of
// its ops; anything put before base would break the cast.
bmp_decoder *as_decoder(pmedia_image_decoder *d) {
    return reinterpret_cast<bmp_decoder *>(d);
}

// Picks the row reader from bit count, compression and palette size, so palette_count must be
// final when this is called. For 4 and 8 bits a compression other than 0 selects run-length
// decoding. The palette limits match what an index can address: up to 16 entries for 4 bits and
// 256 for 8.
reader reader_of(const layout &l) {
    const uint32_t n = l.palette_count;
    const bool plain = l.info.compression == 0;
    switch (l.info.bit_count) {
        case 1:
            return n == 2 && plain ? reader::bits1 : reader::none;
        case 2:
            return n == 4 ? reader::bits2 : reader::none;
        case 4:
            return n > 16 ? reader::none : plain ? reader::bits4 : reader::rle4;
        case 8:
            return n > 256 ? reader::none : plain ? reader::bits8 : reader::rle8;
        case 16:
            return reader::bits16;
        case 24:
            return plain ? reader::bits24 : reader::none;
        case 32:
            return reader::bits32;
    }
    return reader::none;
}

// Headers, palette and masks from an open source, leaving it where the pixels start.
bool set_up(pmedia_source *s, layout *l) {
    *l = layout{};
    // The reads below follow the file's order (headers, masks, palette, pixels), and position is
    // advanced by hand with each of them so that it can be compared with the pixel offset at the
    // end.
    uint32_t offset = 0;
    uint64_t position = 0;
    uint64_t size = 0;
    if (!read_headers(&l->info, s, &offset, &position) || !s->get_size(s, &size)) return false;
    const pmedia_bmp_info &i = l->info;
    // A count of 0 in the header stands for the full palette of the depth, such as 16 entries for
    // 4 bits. 2 bits has no such default here, so a 2-bit picture must name its count.
    l->palette_count = i.colors_used;
    if (!l->palette_count) {
        switch (i.bit_count) {
            case 1:
                l->palette_count = 2;
                break;
            case 4:
                l->palette_count = 16;
                break;
            case 8:
                l->palette_count = 256;
                break;
            case 16:
            case 24:
            case 32:
                break;
            default:
                pu_log_wv(kTag, "no palette size for %u bits", i.bit_count);
                return false;
        }
    }
    // This bound keeps both the palette array and the local byte buffer below from being overrun,
    // so it has to come before the palette is read.
    if (l->palette_count > PMEDIA_BMP_MAX_PALETTE) {
        pu_log_wv(kTag, "palette of %u entries", l->palette_count);
        return false;
    }
    const bool with_masks = i.header_kind >= PMEDIA_BMP_HEADER_INFO && i.compression == 3 &&
                            (i.bit_count == 16 || i.bit_count == 32);
    // With the plain info header the masks are 12 extra bytes between header and palette, so
    // position has to grow by them (54 becomes 66). The larger headers carry the masks inside,
    // already parsed into info.
    if (with_masks && i.header_kind == PMEDIA_BMP_HEADER_INFO) {
        uint8_t b[12];
        if (!pmedia_image_source_read(s, b, sizeof(b))) return false;
        for (int k = 0; k < 3; ++k) pu_uint32_unpack(b + 4 * k, &l->masks[k]);
        position += sizeof(b);
    } else if (with_masks) {
        l->masks[0] = i.red_mask;
        l->masks[1] = i.green_mask;
        l->masks[2] = i.blue_mask;
    }
    // The OS/2 core header's palette has 3-byte entries, the others 4-byte ones.
    const uint32_t entry = i.header_kind == PMEDIA_BMP_HEADER_OS2_CORE ? 3 : 4;
    const uint64_t palette_bytes = uint64_t{l->palette_count} * entry;
    // Checked in 64 bits against the source's size before any palette byte is read.
    if (position + palette_bytes > size) {
        pu_log_wv(kTag, "palette of %u entries runs past the end", l->palette_count);
        return false;
    }
    uint8_t b[PMEDIA_BMP_MAX_PALETTE * 4];
    if (!pmedia_image_source_read(s, b, static_cast<uint32_t>(palette_bytes))) return false;
    for (uint32_t k = 0; k < l->palette_count; ++k) {
        // Entries are stored blue, green, red, and a fourth byte is ignored: 10 20 30 in hex
        // becomes 0xFF302010.
        const uint8_t *e = b + k * entry;
        l->palette[k] = kOpaque | uint32_t{e[2]} << 16 | uint32_t{e[1]} << 8 | e[0];
    }
    position += palette_bytes;
    // A gap before the pixels: the file header's offset says where they begin.
    if (offset > position && offset < size) {
        // An offset that points back into the headers or past the end is not followed; the pixels
        // are then taken from right after the palette. A seek that stops short of the offset
        // counts as a failure.
        uint64_t reached = 0;
        if (!s->seek(s, offset, &reached) || reached != offset) return false;
    }
    // reader::none is no failure here, so the size queries still answer for a picture that
    // read_rows will refuse.
    l->kind = reader_of(*l);
    return true;
}

// Opens the source around set-up and work, closing it on every path.
template <typename Work>
bool with_layout(bmp_decoder *d, pmedia_image_sizes *sizes, Work work) {
    // The size queries and the decode all pass through here and parse the headers afresh. The
    // layout stays in d->l after the source is closed, which decoder_decode relies on. work runs
    // only when the set-up and the size calculation succeeded.
    pmedia_source *s = d->base.source;
    // A source that failed to open is not closed; from here on there is one exit, through the
    // close below.
    if (!s || !s->open(s)) return false;
    const uint32_t bpp = pmedia_pixel_format_bytes_per_pixel(d->base.pixel_format);
    const bool ok = set_up(s, &d->l) &&
                    pmedia_image_decoder_base_sizes(&d->base, d->l.info.width, d->l.info.height,
                                                    bpp, 0, kTag, sizes) &&
                    work(s);
    s->close(s);
    return ok;
}

// Writes the pixels of one row through the mapper's destinations.
struct row_writer {
    // One pointer per output byte, bpp of them for each pixel, so a rotated or mirrored picture
    // needs no special case in the readers.
    uint8_t **dst;
    uint32_t bpp;
    void put(uint32_t x, uint32_t argb) const {
        uint8_t **o = dst + static_cast<size_t>(x) * bpp;
        // Four-byte pixels are written alpha, red, green, blue. Stepping o past the alpha lets the
        // same three lines serve both layouts.
        if (bpp == 4) *o++[0] = 0xFF;
        o[0][0] = static_cast<uint8_t>(argb >> 16);
        o[1][0] = static_cast<uint8_t>(argb >> 8);
        o[2][0] = static_cast<uint8_t>(argb);
    }
};

// An index past the palette falls back to entry 0: with 10 entries, index 12 gives entry 0.
// Without this, a short palette would let pixel data select entries that were never read.
uint32_t entry(const layout &l, uint32_t index) {
    return l.palette[index < l.palette_count ? index : 0];
}

// Expands 5-6-5 or 5-5-5 bits to 8 per channel by shifting, which leaves the low bits 0: a full
// 5-bit channel of 31 gives 248. 0x7C00 as 5-5-5 is 0xFFF80000; the top bit is ignored there.
uint32_t rgb16(uint16_t v, bool rgb565) {
    const uint32_t r = rgb565 ? (v >> 11 & 0x1F) << 3 : (v >> 10 & 0x1F) << 3;
    const uint32_t g = rgb565 ? (v >> 5 & 0x3F) << 2 : (v >> 5 & 0x1F) << 3;
    const uint32_t b = (v & 0x1F) << 3;
    return kOpaque | r << 16 | g << 8 | b;
}

// One uncompressed row from raw, whose length is the row's 4-byte-aligned size.
void plain_row(const layout &l, const uint8_t *raw, const row_writer &w) {
    const uint32_t width = l.info.width;
    switch (l.kind) {
        case reader::bits1:
            // The leftmost pixel sits in the highest bit: x = 0 uses shift 7 and x = 9 uses byte 1
            // with shift 6.
            for (uint32_t x = 0; x < width; ++x) w.put(x, entry(l, raw[x / 8] >> (7 - x % 8) & 1));
            break;
        case reader::bits2:
            // Four pixels to a byte, highest bits first: x = 5 is in byte 1 at shift 4.
            for (uint32_t x = 0; x < width; ++x)
                w.put(x, entry(l, raw[x / 4] >> (6 - 2 * (x % 4)) & 3));
            break;
        case reader::bits4:
            // Even pixels are the high nibble, odd ones the low nibble.
            for (uint32_t x = 0; x < width; ++x)
                w.put(x, entry(l, x % 2 ? raw[x / 2] & 0xF : raw[x / 2] >> 4));
            break;
        case reader::bits8:
            for (uint32_t x = 0; x < width; ++x) w.put(x, entry(l, raw[x]));
            break;
        case reader::bits16: {
            // A red mask of 0xF800 means 5-6-5; anything else, a picture without masks included,
            // is read as 5-5-5.
            const bool rgb565 = l.masks[0] == 0xF800;
            for (uint32_t x = 0; x < width; ++x) {
                uint16_t v = 0;
                pu_uint16_unpack(raw + 2 * static_cast<size_t>(x), &v);
                w.put(x, rgb16(v, rgb565));
            }
            break;
        }
        case reader::bits24:
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *p = raw + 3 * static_cast<size_t>(x);
                w.put(x, kOpaque | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
            }
            break;
        case reader::bits32:
            for (uint32_t x = 0; x < width; ++x) {
                // Stored blue, green, red; the fourth byte is not used as alpha.
                const uint8_t *p = raw + 4 * static_cast<size_t>(x);
                w.put(x, kOpaque | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
            }
            break;
        // The run-length kinds go to rle_row and reader::none is refused before the rows start, so
        // neither arrives here.
        default:
            break;
    }
}

// Run-length decoding carried from row to row: a delta may move the position down.
struct rle_state {
    // Borrowed from read_rows. It outlives each row, so bytes buffered while reading one row are
    // there for the next.
    pu_input_buffer *in;
    bool four;         // RLE4
    bool ended;        // end of bitmap seen: the rows left stay unwritten
    uint32_t pending;  // whole rows of entry 0 still owed to a delta
    uint32_t start_x;  // where the next row begins after a delta; pixels before it are entry 0
};

bool next_byte(rle_state *r, uint8_t *b) {
    return pu_input_buffer_fill(r->in, b, 1);
}

// One row of RLE4 or RLE8. False when the data ends first.
bool rle_row(const layout &l, rle_state *r, const row_writer &w) {
    const uint32_t width = l.info.width;
    const uint32_t zero = entry(l, 0);
    // Still a success, so that the caller's loop runs on to the last row without reading more
    // data.
    if (r->ended) return true;
    // Rows that a delta skipped take no bytes from the stream. They come before start_x is used,
    // which belongs to the row after them.
    if (r->pending) {
        --r->pending;
        for (uint32_t x = 0; x < width; ++x) w.put(x, zero);
        return true;
    }
    uint32_t x = 0;
    for (; x < r->start_x && x < width; ++x) w.put(x, zero);
    r->start_x = 0;
    // Reaching the width does not end the row; only an escape code does. That way the end-of-line
    // code after a full row is consumed here and not mistaken by the next row for an empty one.
    for (;;) {
        // Codes past the row's end are read and dropped; the position never passes the end.
        if (x > width) x = width;
        // Codes come in pairs: a count above 0 repeats value, and a count of 0 makes value an
        // escape code.
        uint8_t count = 0, value = 0;
        if (!next_byte(r, &count) || !next_byte(r, &value)) return false;
        // In RLE4 a run alternates between the two nibbles, high one first: count 3 with value
        // 0xAB gives indexes A, B, A.
        if (count > 0) {
            // A run; pixels past the row's end are dropped.
            for (uint32_t k = 0; k < count; ++k, ++x)
                if (x < width)
                    w.put(x, entry(l, r->four ? (k % 2 ? value & 0xF : value >> 4) : value));
            continue;
        }
        switch (value) {
            case 0:
                return true;
            case 1:
                r->ended = true;
                return true;
            case 2: {
                uint8_t dx = 0, dy = 0;
                if (!next_byte(r, &dx) || !next_byte(r, &dy)) return false;
                // A delta without a downward step stays in this row, so decoding goes on after the
                // gap of dx pixels.
                if (dy == 0) {
                    for (uint32_t k = 0; k < dx; ++k, ++x)
                        if (x < width) w.put(x, zero);
                    continue;
                }
                // A delta with dy above 0 ends this row and leaves the rest of the move to later
                // calls. At x = 10 with dx = 5 and dy = 3, this row is filled up, the next two
                // rows are all entry 0 (pending 2), and the third begins at pixel 15.
                const uint64_t next = uint64_t{x} + dx;
                for (; x < width; ++x) w.put(x, zero);
                r->pending = dy - 1u;
                r->start_x = static_cast<uint32_t>(next < width ? next : width);
                return true;
            }
            default: {
                // An absolute run of value pixels, its bytes padded to an even count.
                const uint32_t bytes = r->four ? (value + 1u) / 2 : value;
                for (uint32_t k = 0; k < bytes + (bytes & 1); ++k) {
                    uint8_t b = 0;
                    if (!next_byte(r, &b)) return false;
                    if (k >= bytes) continue;
                    if (r->four) {
                        if (x < width) w.put(x, entry(l, b >> 4));
                        ++x;
                        // With an odd pixel count the last byte's low nibble is filler: for value
                        // 5 and k = 2 the test is 5 < 5, so it is dropped.
                        if (2 * k + 1 < value) {
                            if (x < width) w.put(x, entry(l, b & 0xF));
                            ++x;
                        }
                    } else {
                        if (x < width) w.put(x, entry(l, b));
                        ++x;
                    }
                }
                break;
            }
        }
    }
}

// Runs as the work of with_layout: the source is open and stands at the pixels, and d->l is
// filled.
bool read_rows(bmp_decoder *d, pmedia_source *s, uint8_t *buffer, uint64_t size) {
    const layout &l = d->l;
    pmedia_image_sizes sizes{};
    const uint32_t bpp = pmedia_pixel_format_bytes_per_pixel(d->base.pixel_format);
    // The result is not checked because with_layout has already made the same call with the same
    // arguments and succeeded.
    pmedia_image_decoder_base_sizes(&d->base, l.info.width, l.info.height, bpp, 0, kTag, &sizes);
    if (size < sizes.buffer) return false;
    if (l.kind == reader::none) {
        pu_log_wv(kTag, "no reader for %u bits, compression %u, %u colours", l.info.bit_count,
                  l.info.compression, l.palette_count);
        return false;
    }
    const bool rle = l.kind == reader::rle4 || l.kind == reader::rle8;
    // Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // units, so 16 bytes.
    const uint64_t row_bytes = (uint64_t{l.info.width} * l.info.bit_count + 31) / 32 * 4;
    uint64_t file_size = 0, position = 0;
    // A single row has to fit in what is left of the file, which keeps a made-up width from
    // causing a huge allocation below. Missing later rows show up when they are read. Run-length
    // rows have no fixed size and skip this.
    if (!rle && (!s->get_size(s, &file_size) || !s->get_position(s, &position) ||
                 position > file_size || row_bytes > file_size - position)) {
        pu_log_wv(kTag, "rows of %llu bytes do not fit the file",
                  static_cast<unsigned long long>(row_bytes));
        return false;
    }
    pmedia_scanline_mapper mapper;
    if (!pmedia_scanline_mapper_init(&mapper, d->base.orientation, d->base.pixel_format,
                                     l.info.width, l.info.height, buffer))
        return false;
    // The mapper, not the row loop, turns the picture over: rows are read in file order either
    // way.
    if (!l.info.top_down) pmedia_scanline_mapper_set_bottom_up(&mapper, true);
    uint8_t *memory = static_cast<uint8_t *>(pu_alloc(kInputBufferSize));
    uint8_t *raw = rle ? nullptr : static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(row_bytes)));
    pu_input_buffer in;
    // From here on there is no early return, so both buffers and the mapper are released on every
    // path. raw is needed only for uncompressed rows.
    bool ok = memory && (rle || raw);
    if (ok) {
        pu_input_buffer_init(
            &in, memory, kInputBufferSize,
            [](void *dst, uint32_t max, uint32_t *count, void *user) -> pu_bool {
                // A failed read is reported as 0 bytes, so to the buffer it looks like the end of
                // the data. The lambda captures nothing, as it is passed as a callback; the source
                // travels through user.
                pmedia_source *src = static_cast<pmedia_source *>(user);
                if (!src->read(src, dst, max, count)) *count = 0;
                return true;
            },
            s);
    }
    rle_state r{&in, l.kind == reader::rle4, false, 0, 0};
    for (uint32_t y = 0; ok && y < l.info.height; ++y) {
        // Called once for every stored row, even one that rle_row leaves unwritten, since the
        // mapper has to keep step with y.
        const row_writer w{pmedia_scanline_mapper_next_row(&mapper), mapper.bytes_per_pixel};
        if (rle) {
            ok = rle_row(l, &r, w);
        } else {
            ok = pu_input_buffer_fill(&in, raw, static_cast<uint32_t>(row_bytes));
            if (ok) plain_row(l, raw, w);
        }
        // The first bad row ends the loop and fails the decode, but rows already written stay in
        // the caller's buffer.
        if (!ok) pu_log_wv(kTag, "row %u cannot be read", y);
    }
    pu_alloc_free(raw);
    pu_alloc_free(memory);
    pmedia_scanline_mapper_deinit(&mapper);
    return ok;
}

// The decoder is one allocation and d is its address; no source needs closing, as with_layout
// leaves none open between calls.
void decoder_free(pmedia_image_decoder *d) {
    pu_alloc_free(d);
}

pu_bool decoder_get_size(pmedia_image_decoder *d, uint32_t *width, uint32_t *height) {
    bmp_decoder *bd = as_decoder(d);
    pmedia_image_sizes sizes{};
    // The lambda only needs the parsed width and height; the buffer sizes that with_layout
    // computes go unused here.
    return with_layout(bd, &sizes, [&](pmedia_source *) {
        pmedia_image_decoder_base_size(&bd->base, bd->l.info.width, bd->l.info.height, width,
                                       height);
        return true;
    });
}

pu_bool decoder_get_buffer_size(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    // The empty work makes this a pure header pass: bytes is written only when headers and size
    // calculation succeed.
    if (!with_layout(as_decoder(d), &sizes, [](pmedia_source *) { return true; })) return false;
    *bytes = sizes.buffer;
    return true;
}

pu_bool decoder_get_required_memory(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    if (!with_layout(as_decoder(d), &sizes, [](pmedia_source *) { return true; })) return false;
    *bytes = sizes.required;
    return true;
}

pu_bool decoder_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t buffer_size,
                       uint32_t *width, uint32_t *height) {
    bmp_decoder *bd = as_decoder(d);
    if (!buffer) return false;
    pmedia_image_sizes sizes{};
    if (!with_layout(bd, &sizes,
                     [&](pmedia_source *s) { return read_rows(bd, s, buffer, buffer_size); }))
        return false;
    // Runs after the source is closed and takes the stored width and height from the layout that
    // with_layout left in bd.
    return pmedia_image_decoder_base_finish(&bd->base, buffer, bd->l.info.width, bd->l.info.height,
                                            width, height);
}

}  // namespace

// For an info in the caller's own storage: heap_owned becomes 0, so pmedia_bmp_info_free leaves it
// alone. Using it on an info from pmedia_bmp_info_create would clear the mark, and the memory
// would then never be released.
void pmedia_bmp_info_init(pmedia_bmp_info *info) {
    memset(info, 0, sizeof(*info));
}

pmedia_bmp_info *pmedia_bmp_info_create(void) {
    auto *info = static_cast<pmedia_bmp_info *>(pu_alloc_zero(sizeof(pmedia_bmp_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_bmp_info_free(pmedia_bmp_info *info) {
    if (info && info->heap_owned) pu_alloc_free(info);
}

// For callers that want only the header fields. The source must be open and at the start of the
// file header; masks after a plain info header and the palette are not read.
pu_bool pmedia_bmp_info_read(pmedia_bmp_info *info, pmedia_source *source) {
    uint32_t offset = 0;
    uint64_t position = 0;
    return read_headers(info, source, &offset, &position);
}

// length excludes the 4-byte size field, so 36, 104 and 120 stand for headers of 40, 108 and 124
// bytes.
pu_bool pmedia_bmp_read_info_header(pmedia_source *source, pmedia_bmp_info *info, uint32_t length) {
    uint8_t b[120];
    if (length < 36 || length > sizeof(b) || !pmedia_image_source_read(source, b, length))
        return false;
    fields f{b, length};
    uint32_t width = 0, height = 0;
    f.u32(&width);
    f.u32(&height);
    // The stored sizes are signed and a negative height marks a top-down picture: -480 becomes
    // height 480 with top_down set. INT32_MIN is refused because negating it would overflow.
    const int32_t w = static_cast<int32_t>(width);
    const int32_t h = static_cast<int32_t>(height);
    if (w < 0 || h == INT32_MIN) {
        pu_log_wv(kTag, "impossible size %dx%d", w, h);
        return false;
    }
    info->width = width;
    info->height = static_cast<uint32_t>(h < 0 ? -h : h);
    info->top_down = h < 0;
    f.u16(&info->planes);
    f.u16(&info->bit_count);
    f.u32(&info->compression);
    f.u32(&info->image_size);
    f.u32(&info->x_pixels_per_meter);
    f.u32(&info->y_pixels_per_meter);
    f.u32(&info->colors_used);
    f.u32(&info->colors_important);
    // The fields above take 36 bytes, which leaves 0, 68 or 84 for the three header sizes. So this
    // test passes for V4 and V5, and the inner one only for V5 with its 16 extra bytes.
    if (f.left > 67) {
        for (uint32_t *v : {&info->red_mask, &info->green_mask, &info->blue_mask, &info->alpha_mask,
                            &info->color_space_type})
            f.u32(v);
        for (uint32_t &v : info->endpoints) f.u32(&v);
        f.u32(&info->gamma_red);
        f.u32(&info->gamma_green);
        f.u32(&info->gamma_blue);
        if (f.left > 15) {
            f.u32(&info->intent);
            f.u32(&info->profile_data);
            f.u32(&info->profile_size);
            f.u32(&info->reserved);
        }
    }
    return true;
}

// Opens and closes the source itself, so the caller passes it closed. What was read before a
// failure stays in info.
pu_bool pmedia_bmp_info_parse_source(pmedia_bmp_info *info, pmedia_source *source) {
    if (!source || !source->open(source)) return false;
    const pu_bool ok = pmedia_bmp_info_read(info, source);
    source->close(source);
    return ok;
}

// The source lives only for this call and is freed whether or not the parse worked.
pu_bool pmedia_bmp_info_parse_file(pmedia_bmp_info *info, const char *path) {
    pmedia_source *s = pmedia_file_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_file_source_set_path(s, path) && pmedia_bmp_info_parse_source(info, s);
    s->free(s);
    return ok;
}

pu_bool pmedia_bmp_info_parse_memory(pmedia_bmp_info *info, const void *data, uint64_t size) {
    pmedia_source *s = pmedia_memory_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_memory_source_set_buffer(s, data, size) && pmedia_bmp_info_parse_source(info, s);
    s->free(s);
    return ok;
}

const char *pmedia_bmp_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_bmp_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, info_free);
    return m ? &m->base : nullptr;
}

// The cast requires metadata made as a pmedia_format_metadata, as pmedia_bmp_metadata_create and
// parse do.
void pmedia_bmp_metadata_set_info(pmedia_metadata *metadata, pmedia_bmp_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
}

// The result is true in every case, so it does not tell whether an info was set.
pu_bool pmedia_bmp_metadata_get_info(pmedia_metadata *metadata, pmedia_bmp_info **info) {
    *info = static_cast<pmedia_bmp_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_bmp_is_mime_type_supported(const char *mime) {
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "bmp");
}

// The extension is expected without its dot, and NULL is refused before the comparison.
pu_bool pmedia_bmp_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "bmp") == 0;
}

pmedia_parser_factory *pmedia_bmp_parser_factory_create(void) {
    return pmedia_image_parser_factory_create(pmedia_bmp_is_mime_type_supported,
                                              pmedia_bmp_is_extension_supported, parser_create);
}

pmedia_image_decoder_factory *pmedia_bmp_image_decoder_factory_create(void) {
    // The extension test comes before the MIME test here, the reverse of the parser factory above.
    // Both have the same signature, so the compiler would not notice a swap.
    return pmedia_image_format_decoder_factory_create(pmedia_bmp_is_extension_supported,
                                                      pmedia_bmp_is_mime_type_supported, nullptr,
                                                      pmedia_bmp_decoder_create);
}

pmedia_image_decoder *pmedia_bmp_decoder_create(void) {
    // Zeroed memory gives the layout and the base a defined state before the base is set up with
    // this format's functions.
    auto *d = static_cast<bmp_decoder *>(pu_alloc_zero(sizeof(bmp_decoder)));
    if (!d) return nullptr;
    pmedia_image_decoder_base_init(&d->base, decoder_free, decoder_get_size,
                                   decoder_get_buffer_size, decoder_get_required_memory,
                                   decoder_decode);
    return &d->base.ops;
}
