// The GIF screen information through giflib, GIF metadata, the parser and its factory, and the
// GIF decoder, which draws the images through a scanline mapper straight into their oriented
// place.
#include "media/pmedia_gif.h"

#include <gif_lib.h>
#include <string.h>

#include "media/pmedia_image_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTypeId[] = "58dd5a76-bbb4-4789-a08b-10c0c3c0f6a8";
const char kTag[] = "pmedia_gif";
// Memory the decoder takes beside the picture (giflib's state and the line buffer).
constexpr uint64_t kOverhead = 32768;
// Extension labels of the GIF89a format, compared in read_extension with the code giflib returns.
constexpr int kGraphicControl = 0xF9;
constexpr int kApplication = 0xFF;

// giflib reads through the source; a read that fails before any byte reports -1.
int gif_read(GifFileType *gif, GifByteType *buffer, int length) {
    // UserData is the pointer handed to DGifOpen, so it is the source that gif_handle was built
    // on.
    pmedia_source *s = static_cast<pmedia_source *>(gif->UserData);
    int got = 0;
    // A source may deliver fewer bytes than asked, while giflib takes a short count as a failed
    // read, so the loop goes on until length is filled.
    while (got < length) {
        uint32_t count = 0;
        if (!s->read(s, buffer + got, static_cast<uint32_t>(length - got), &count)) {
            if (got == 0) return -1;
            break;
        }
        // A successful read of no bytes means the data has ended; without this exit the loop would
        // spin forever.
        if (count == 0) break;
        got += static_cast<int>(count);
    }
    return got;
}

// giflib open on an open source.
struct gif_handle {
    // Null when DGifOpen failed, which users must test. DGifOpen also reads the screen descriptor,
    // so SWidth, SHeight and the global colour map are ready as soon as this is set.
    GifFileType *gif = nullptr;
    explicit gif_handle(pmedia_source *s) {
        int error = 0;
        gif = DGifOpen(s, gif_read, &error);
        if (!gif) pu_log_wv(kTag, "giflib: %s", GifErrorString(error));
    }
    ~gif_handle() {
        int error = 0;
        if (gif) DGifCloseFile(gif, &error);
    }
    // A copy would close the same GifFileType a second time in its destructor.
    gif_handle(const gif_handle &) = delete;
    gif_handle &operator=(const gif_handle &) = delete;
};

// Logs the error that the last giflib call left in the handle and returns false, so that a caller
// can write return fail(gif).
bool fail(const GifFileType *gif) {
    pu_log_wv(kTag, "giflib: %s", GifErrorString(gif->Error));
    return false;
}

void info_free(void *info) {
    pmedia_gif_info_free(static_cast<pmedia_gif_info *>(info));
}

pu_bool is_extension_supported(const char *extension) {
    return pu_str_case_diff(extension, "gif") == 0;
}

// Builds the metadata, attaches an empty info and then fills it from the source. Since info is
// attached before parsing, the failure path releases only the metadata and leaves info to the
// info_free callback registered with it. *out is written only on success.
pu_bool parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_format_metadata *m =
        pmedia_image_metadata_create(kTypeId, info_free, source, "image/gif");
    if (!m) return false;
    pmedia_gif_info *info = pmedia_gif_info_create();
    if (info) pmedia_format_metadata_set_info(m, info);
    if (!info || !pmedia_gif_info_parse_source(info, source)) {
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

struct gif_decoder {
    // Must stay the first member: as_decoder casts the ops pointer inside base straight back to
    // gif_decoder.
    pmedia_image_decoder_base base;
};

gif_decoder *as_decoder(pmedia_image_decoder *d) {
    return reinterpret_cast<gif_decoder *>(d);
}

struct rgb {
    uint8_t r, g, b;
};

// What one decode draws with.
struct canvas {
    pmedia_scanline_mapper mapper;
    uint32_t bpp;
    uint32_t colour;  // offset of red in a pixel: 1 for ARGB
};

// Opens the source and giflib, checks the screen's sizes and hands the handle to work.
template <typename Work>
bool with_gif(gif_decoder *d, pmedia_image_sizes *sizes, Work work) {
    pmedia_source *s = d->base.source;
    // When the open fails there is nothing to close; from here on s->close runs whatever happens
    // in the block below.
    if (!s || !s->open(s)) return false;
    bool ok = false;
    {
        // The inner block ends the handle's life before s->close, so giflib is shut down while its
        // source is still open.
        gif_handle h(s);
        const uint32_t bpp = pmedia_pixel_format_bytes_per_pixel(d->base.pixel_format);
        // The order of the tests matters: the handle is tested before it is used, the signed sizes
        // are known to be positive before they become unsigned, and work runs only after sizes has
        // been filled.
        ok = h.gif && h.gif->SWidth > 0 && h.gif->SHeight > 0 &&
             pmedia_image_decoder_base_sizes(&d->base, static_cast<uint32_t>(h.gif->SWidth),
                                             static_cast<uint32_t>(h.gif->SHeight), bpp, kOverhead,
                                             kTag, sizes) &&
             work(h.gif);
    }
    s->close(s);
    return ok;
}

// Paints the whole screen before the first image, because images may cover just part of it and
// transparent pixels leave what is below. Black is used when there is no global colour map or the
// background index lies outside it.
void fill_background(GifFileType *gif, uint8_t *buffer, const canvas &c) {
    rgb bg{0, 0, 0};
    const ColorMapObject *map = gif->SColorMap;
    if (map && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < map->ColorCount) {
        const GifColorType &e = map->Colors[gif->SBackGroundColor];
        bg = rgb{e.Red, e.Green, e.Blue};
    }
    // Every pixel gets the same value, so the orientation does not matter here.
    const uint64_t pixels = static_cast<uint64_t>(gif->SWidth) * gif->SHeight;
    uint8_t *p = buffer;
    for (uint64_t i = 0; i < pixels; ++i, p += c.bpp) {
        // Four-byte pixels hold alpha first, so the background is made opaque here and draw_image
        // needs to write only the three colour bytes.
        if (c.bpp == 4) p[0] = 255;
        p[c.colour] = bg.r;
        p[c.colour + 1] = bg.g;
        p[c.colour + 2] = bg.b;
    }
}

// Reads the rows of the current image and draws them.
bool draw_image(GifFileType *gif, canvas *c, GifPixelType *line, int transparent) {
    const GifImageDesc &im = gif->Image;
    // Summed in 64 bits so that the offset plus the size cannot overflow an int before the
    // comparison with the screen.
    const int64_t right = static_cast<int64_t>(im.Left) + im.Width;
    const int64_t bottom = static_cast<int64_t>(im.Top) + im.Height;
    // This test guards every later access: line holds SWidth indices, so Width must not exceed it,
    // and Top + r and Left + x must stay inside the mapper's rows and columns.
    if (im.Left < 0 || im.Top < 0 || im.Width < 0 || im.Height < 0 || right > gif->SWidth ||
        bottom > gif->SHeight) {
        pu_log_wv(kTag, "image %dx%d at %d,%d outside the %dx%d screen", im.Width, im.Height,
                  im.Left, im.Top, gif->SWidth, gif->SHeight);
        return false;
    }
    if (im.Width == 0 || im.Height == 0) {
        // No rows to read: pass over the image data.
        int code_size = 0;
        GifByteType *block = nullptr;
        // The compressed blocks still have to be consumed up to the null block that ends them, or
        // the next DGifGetRecordType would start in the middle of image data.
        if (DGifGetCode(gif, &code_size, &block) != GIF_OK) return fail(gif);
        while (block)
            if (DGifGetCodeNext(gif, &block) != GIF_OK) return fail(gif);
        return true;
    }
    // An image's own colour map takes precedence over the one shared by the screen.
    const ColorMapObject *map = im.ColorMap ? im.ColorMap : gif->SColorMap;
    const int count = map ? map->ColorCount : 255;
    // First row and row distance of the four interlace passes. With a height of 10 the rows arrive
    // as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9, so each row is read exactly once.
    static const int kStart[] = {0, 4, 2, 1};
    static const int kStep[] = {8, 8, 4, 2};
    const int passes = im.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = im.Interlace ? kStart[pass] : 0;
        const int step = im.Interlace ? kStep[pass] : 1;
        for (int r = start; r < im.Height; r += step) {
            // giflib hands out lines in stored order; r is the row of the image where this one
            // belongs.
            if (DGifGetLine(gif, line, im.Width) != GIF_OK) return fail(gif);
            uint8_t **dst =
                pmedia_scanline_mapper_row(&c->mapper, static_cast<uint32_t>(im.Top + r));
            if (!dst) return false;
            for (int x = 0; x < im.Width; ++x) {
                int index = line[x];
                // Tested before the range check below, so a transparent index beyond the map is
                // still skipped. The value -1 matches no pixel, since indices are 0 to 255.
                if (index == transparent) continue;
                // Keeps the lookup inside the map: with 16 colours, index 20 is drawn as entry 0.
                if (index >= count) index = 0;
                // Without any colour map the index serves as a grey level, so index 100 gives 100,
                // 100, 100.
                rgb v{static_cast<uint8_t>(index), static_cast<uint8_t>(index),
                      static_cast<uint8_t>(index)};
                if (map)
                    v = rgb{map->Colors[index].Red, map->Colors[index].Green,
                            map->Colors[index].Blue};
                // dst is a table with one pointer for each byte of the row, aimed by the mapper at
                // its oriented place. With Left 2, x 3 and four-byte pixels, red is entry 5 × 4 +
                // 1 = 21, and green and blue follow in 22 and 23.
                uint8_t **out = dst + static_cast<size_t>(im.Left + x) * c->bpp + c->colour;
                *out[0] = v.r;
                *out[1] = v.g;
                *out[2] = v.b;
            }
        }
    }
    return true;
}

// Reads an extension's blocks: a graphic control block sets or clears the transparent index,
// an application extension marks the file as animated.
bool read_extension(GifFileType *gif, int *transparent, bool *animated) {
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return fail(gif);
    if (code == kApplication) *animated = true;
    // block[0] is the length, and it must exceed 3 for block[4] to exist. Bit 0 of block[1] says
    // whether a transparent index is given: the bytes 4, 1, 10, 0, 7 select index 7, while 4, 0,
    // 10, 0, 7 reset it to -1.
    if (code == kGraphicControl && block && block[0] > 3)
        *transparent = (block[1] & 1) ? block[4] : -1;
    // The remaining sub-blocks are read even when they are of no interest, because the next record
    // starts only after them.
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return fail(gif);
    return true;
}

// Walks the file's records, drawing images over one another on the same canvas. A file that ends
// without any image still succeeds and yields the plain background.
bool render(GifFileType *gif, canvas *c, uint8_t *buffer) {
    fill_background(gif, buffer, *c);
    // One index for each pixel of a full screen row, shared by all images; draw_image refuses an
    // image wider than that.
    GifPixelType *line = static_cast<GifPixelType *>(pu_alloc(static_cast<size_t>(gif->SWidth)));
    if (!line) return false;
    int transparent = -1;
    bool animated = false;
    uint32_t images = 0;
    bool ok = true;
    for (bool done = false; ok && !done;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK) {
            ok = fail(gif);
            // Leaves the loop rather than the function, so that line is freed at the single exit.
            break;
        }
        switch (type) {
            case EXTENSION_RECORD_TYPE:
                ok = read_extension(gif, &transparent, &animated);
                break;
            case IMAGE_DESC_RECORD_TYPE:
                // DGifGetImageDesc fills gif->Image with the position, size and local colour map
                // that draw_image relies on.
                ok = DGifGetImageDesc(gif) == GIF_OK ? draw_image(gif, c, line, transparent)
                                                     : fail(gif);
                // Once an application extension has been read, the next image is the last one
                // drawn; otherwise images pile up until the limit or the terminator.
                done = animated || ++images >= PMEDIA_GIF_MAX_IMAGES;
                break;
            case TERMINATE_RECORD_TYPE:
                done = true;
                break;
            default:
                ok = false;
                break;
        }
    }
    pu_alloc_free(line);
    return ok;
}

void decoder_free(pmedia_image_decoder *d) {
    pu_alloc_free(d);
}

// Goes through with_gif like a decode does, so a picture whose sizes are refused there reports no
// size either.
pu_bool decoder_get_size(pmedia_image_decoder *d, uint32_t *width, uint32_t *height) {
    pmedia_image_sizes sizes{};
    gif_decoder *gd = as_decoder(d);
    return with_gif(gd, &sizes, [&](GifFileType *gif) {
        pmedia_image_decoder_base_size(&gd->base, static_cast<uint32_t>(gif->SWidth),
                                       static_cast<uint32_t>(gif->SHeight), width, height);
        return true;
    });
}

pu_bool decoder_get_buffer_size(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    // The work does nothing because with_gif has already computed sizes by the time it is called;
    // *bytes stays untouched on failure.
    if (!with_gif(as_decoder(d), &sizes, [](GifFileType *) { return true; })) return false;
    *bytes = sizes.buffer;
    return true;
}

pu_bool decoder_get_required_memory(pmedia_image_decoder *d, uint64_t *bytes) {
    pmedia_image_sizes sizes{};
    if (!with_gif(as_decoder(d), &sizes, [](GifFileType *) { return true; })) return false;
    *bytes = sizes.required;
    return true;
}

pu_bool decoder_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t buffer_size,
                       uint32_t *width, uint32_t *height) {
    gif_decoder *gd = as_decoder(d);
    if (!buffer) return false;
    pmedia_image_sizes sizes{};
    uint32_t sw = 0, sh = 0;
    const bool ok = with_gif(gd, &sizes, [&](GifFileType *gif) {
        // sizes is captured by reference and was filled by with_gif just before this call, so the
        // check uses this file's real need.
        if (buffer_size < sizes.buffer) return false;
        // Kept outside the lambda because the giflib handle is gone by the time the finishing step
        // needs them.
        sw = static_cast<uint32_t>(gif->SWidth);
        sh = static_cast<uint32_t>(gif->SHeight);
        canvas c{};
        if (!pmedia_scanline_mapper_init(&c.mapper, gd->base.orientation, gd->base.pixel_format, sw,
                                         sh, buffer))
            return false;
        c.bpp = c.mapper.bytes_per_pixel;
        c.colour = c.bpp == 4 ? 1 : 0;
        const bool drawn = render(gif, &c, buffer);
        // Runs whether or not the drawing succeeded, so the mapper's resources are released on
        // both paths.
        pmedia_scanline_mapper_deinit(&c.mapper);
        return drawn;
    });
    // The finishing step runs only on a completely drawn picture, after the source is closed.
    // After a failure the buffer may hold a partly drawn one.
    return ok && pmedia_image_decoder_base_finish(&gd->base, buffer, sw, sh, width, height);
}

}  // namespace

// Leaves heap_owned at 0, so pmedia_gif_info_free does nothing to a record the caller keeps on the
// stack or inside another object.
void pmedia_gif_info_init(pmedia_gif_info *info) {
    *info = pmedia_gif_info{};
}

pmedia_gif_info *pmedia_gif_info_create(void) {
    auto *info = static_cast<pmedia_gif_info *>(pu_alloc_zero(sizeof(pmedia_gif_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_gif_info_free(pmedia_gif_info *info) {
    // Accepts null, and releases only records that pmedia_gif_info_create marked as its own.
    if (info && info->heap_owned) pu_alloc_free(info);
}

// Needs only the screen descriptor, which opening giflib already reads, so no image is decoded.
// info must not be null, and its fields stay as they were when the open fails.
pu_bool pmedia_gif_info_parse_source(pmedia_gif_info *info, pmedia_source *source) {
    if (!source || !source->open(source)) return false;
    bool ok = false;
    {
        gif_handle h(source);
        if (h.gif) {
            info->width = static_cast<uint32_t>(h.gif->SWidth);
            info->height = static_cast<uint32_t>(h.gif->SHeight);
            info->color_resolution = static_cast<uint32_t>(h.gif->SColorResolution);
            ok = true;
        }
    }
    source->close(source);
    return ok;
}

pu_bool pmedia_gif_info_parse_file(pmedia_gif_info *info, const char *path) {
    pmedia_source *s = pmedia_file_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_file_source_set_path(s, path) && pmedia_gif_info_parse_source(info, s);
    // Reached whether or not the path was accepted, so the temporary source does not outlive the
    // call.
    s->free(s);
    return ok;
}

pu_bool pmedia_gif_info_parse_memory(pmedia_gif_info *info, const void *data, uint64_t size) {
    pmedia_source *s = pmedia_memory_source_create();
    if (!s) return false;
    const pu_bool ok =
        pmedia_memory_source_set_buffer(s, data, size) && pmedia_gif_info_parse_source(info, s);
    s->free(s);
    return ok;
}

const char *pmedia_gif_metadata_get_type_id(void) {
    return kTypeId;
}

// Returns true whatever was found, so a caller has to test *info itself.
pu_bool pmedia_gif_metadata_get_info(pmedia_metadata *metadata, pmedia_gif_info **info) {
    *info = static_cast<pmedia_gif_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_gif_is_mime_type_supported(const char *mime) {
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "gif");
}

pmedia_parser_factory *pmedia_gif_parser_factory_create(void) {
    return pmedia_image_parser_factory_create(pmedia_gif_is_mime_type_supported,
                                              is_extension_supported, parser_create);
}

pmedia_image_decoder_factory *pmedia_gif_image_decoder_factory_create(void) {
    return pmedia_image_format_decoder_factory_create(is_extension_supported,
                                                      pmedia_gif_is_mime_type_supported, nullptr,
                                                      pmedia_gif_image_decoder_create);
}

pmedia_image_decoder *pmedia_gif_image_decoder_create(void) {
    // Zeroed memory leaves the source null, and with_gif refuses to work until one has been set.
    auto *d = static_cast<gif_decoder *>(pu_alloc_zero(sizeof(gif_decoder)));
    if (!d) return nullptr;
    pmedia_image_decoder_base_init(&d->base, decoder_free, decoder_get_size,
                                   decoder_get_buffer_size, decoder_get_required_memory,
                                   decoder_decode);
    // Callers hold just this inner pointer; as_decoder turns it back into the whole object.
    return &d->base.ops;
}
