// The JPEG decoder factory, decoder and encoder.
//
// Every libjpeg call runs inside one protected function per operation whose frame holds only
// plain records: libjpeg reports an error by a jump back to its setjmp. Buffers with owners
// live in the callers of those functions.
#include "media/pmedia_jpeg_codec.h"

#include <string.h>

#include <initializer_list>
#include <memory>

#include "media/pmedia_image_private.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_jpeg_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns JPEG data from a source into pixels in the caller's buffer, and pixels into JPEG data for
// a sink. On the decoding side pass opens the source, runs decompress and closes it again; without
// a buffer decompress stops after the header, which is how the buffer sizes are found. Queries and
// decode share reduction and sizes_of, so their answers agree while target and pixel format stay
// the same. On the encoding side a sink has to be set first; encoder_encode then hands the picture
// to compress, whose destination callbacks drain a fixed buffer through write_all.
const char kDecoderTag[] = "pmedia_jpeg_decoder";
const char kEncoderTag[] = "pmedia_jpeg_encoder";

// Memory from pu_alloc has to go back through pu_alloc_free, not delete.
struct buffer_free {
    void operator()(uint8_t *p) const { pu_alloc_free(p); }
};
using buffer_ptr = std::unique_ptr<uint8_t, buffer_free>;

// ---- decoder factory

void factory_free(pmedia_image_decoder_factory *f) {
    pu_alloc_free(f);
}

// The extension comes without its dot: "jpg" matches, ".jpg" does not. NULL is refused before the
// comparison.
pu_bool factory_is_extension_supported(pmedia_image_decoder_factory *, const char *extension) {
    return extension &&
           (pu_str_case_diff(extension, "jpg") == 0 || pu_str_case_diff(extension, "jpeg") == 0);
}

pu_bool factory_is_mime_type_supported(pmedia_image_decoder_factory *, const char *mime) {
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "jpeg");
}

pu_bool factory_is_profile_supported(pmedia_image_decoder_factory *, const char *profile) {
    if (!profile) return false;
    for (const char *p :
         {"JPEG_SM", "JPEG_MED", "JPEG_LRG", "JPEG_TN", "JPEG_SM_ICO", "JPEG_LRG_ICO"})
        if (pu_str_case_diff(profile, p) == 0) return true;
    return false;
}

pmedia_image_decoder *factory_create_decoder(pmedia_image_decoder_factory *) {
    return pmedia_jpeg_image_decoder_create();
}

// ---- decoder

struct jpeg_decoder {
    // Has to stay first: as_decoder casts the public pointer, which is &base.ops, back to the
    // whole record.
    pmedia_image_decoder_base base;
    pmedia_scanline_mapper mapper;  // while decoding
};

jpeg_decoder *as_decoder(pmedia_image_decoder *d) {
    return reinterpret_cast<jpeg_decoder *>(d);
}

// Dimensions as libjpeg delivers them after the DCT reduction, before the scaling to the target.
struct output_size {
    uint32_t width;
    uint32_t height;
};

// Buffer and required memory for output size o and the decoder's target.
struct sizes {
    uint64_t buffer;
    uint64_t required;
};

// The larger of output and target is taken for each axis separately, so the buffer has room for
// the decoded rows as well as the final picture. Without a target the output size wins. For
// 1000x750 decoded towards a 640x480 target the buffer is sized for 1000x750.
sizes sizes_of(const jpeg_decoder *d, output_size o) {
    const uint64_t bpp = pmedia_pixel_format_bytes_per_pixel(d->base.pixel_format);
    const uint64_t w = o.width > d->base.target_width ? o.width : d->base.target_width;
    const uint64_t h = o.height > d->base.target_height ? o.height : d->base.target_height;
    sizes s{pmedia_image_bytes(w, h, bpp), pmedia_image_bytes(w, h, bpp)};
    // A second picture at target size is counted when the decoded one still has to be scaled; an
    // exact match needs the buffer alone.
    if (o.width != d->base.target_width || o.height != d->base.target_height)
        s.required += pmedia_image_bytes(d->base.target_width, d->base.target_height, bpp);
    return s;
}

// DCT reduction for the target: 1/2 when either ratio (in 1/256) exceeds 64, 1/8 when both are
// at most 32, 1/4 otherwise, none when either exceeds 128. libjpeg-turbo starts with a
// denominator of 1, so the denominator is set explicitly.
unsigned int reduction(const jpeg_decoder *d, JDIMENSION width, JDIMENSION height) {
    if (!d->base.target_width || !d->base.target_height || !width || !height) return 1;
    // A 4000x3000 picture for a 640x480 target gives 640 * 256 / 4000 = 40 and 480 * 256 / 3000 =
    // 40. Both lie above 32 and not above 64, so the result is 4 and libjpeg delivers 1000x750.
    const uint64_t rw = static_cast<uint64_t>(d->base.target_width) * 256 / width;
    const uint64_t rh = static_cast<uint64_t>(d->base.target_height) * 256 / height;
    if (rw > 128 || rh > 128) return 1;
    // The axis with the larger ratio decides: 1000x1000 for 100x400 gives 25 and 102, and the 102
    // selects 2 although 25 alone would allow 8.
    if (rw > 64 || rh > 64) return 2;
    if (rw <= 32 && rh <= 32) return 8;
    return 4;
}

// Finds the marker only if jpeg_save_markers asked for APP14 before the header was read, since
// libjpeg does not keep markers by default. The length test also keeps the comparison inside the
// saved bytes.
bool has_adobe_marker(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 14 && m->data_length > 11 && memcmp(m->data, "Adobe", 5) == 0)
            return true;
    return false;
}

// For inks stored inverted, with 255 meaning no ink. v = 255 and k = 255 give x = 0 and return
// 255, full brightness; k = 0 gives x = 255 and returns 0 whatever v is. The shift divides by 256
// rather than 255, so v = 0 with k = 255 returns 1, not 0.
inline uint8_t cmyk_inverted(uint32_t v, uint32_t k) {
    uint32_t x = 255 - k + ((k * (255 - v)) >> 8);
    return static_cast<uint8_t>(255 - (x < 255 ? x : 255));
}

// For inks where 0 means none. v = 100 and k = 55 give x = 55 + (100 * 200 >> 8) = 55 + 78 = 133
// and return 122.
inline uint8_t cmyk_plain(uint32_t v, uint32_t k) {
    uint32_t x = k + ((v * (255 - k)) >> 8);
    return static_cast<uint8_t>(255 - (x < 255 ? x : 255));
}

// dst holds one pointer per output byte, bpp of them for a pixel, so a sample lands in its
// oriented place without a separate rotation. With 4 bytes a pixel the first is alpha, set opaque,
// and the colours follow at 1 to 3; with 3 bytes they start at 0.
void write_row(uint8_t **dst, const JSAMPLE *row, JDIMENSION width, uint32_t bpp, bool cmyk,
               bool adobe) {
    const uint32_t colour = bpp == 4 ? 1 : 0;
    for (JDIMENSION p = 0; p < width; ++p) {
        uint8_t **out = dst + static_cast<size_t>(p) * bpp;
        if (bpp == 4) *out[0] = 255;
        if (!cmyk) {
            const JSAMPLE *in = row + static_cast<size_t>(p) * 3;
            for (uint32_t c = 0; c < 3; ++c) *out[colour + c] = in[c];
        } else {
            const JSAMPLE *in = row + static_cast<size_t>(p) * 4;
            for (uint32_t c = 0; c < 3; ++c)
                *out[colour + c] = adobe ? cmyk_inverted(in[c], in[3]) : cmyk_plain(in[c], in[3]);
        }
    }
}

// The header pass on the open source and, with a buffer, the decode into it at the output
// size. Holds no object with a destructor: an error jumps back to the setjmp.
pu_bool decompress(jpeg_decoder *d, output_size *out, uint8_t *buffer, uint64_t buffer_size) {
    struct jpeg_decompress_struct cinfo;
    pmedia_jpeg_error_manager err;
    // Installed before jpeg_create_decompress, because that call can already report an error.
    cinfo.err = pmedia_jpeg_error_manager_init(&err, kDecoderTag);
    // An error can arrive before the mapper is set up, so the deinit here must also cope with a
    // mapper that is still zeroed or was released by an earlier decode.
    if (setjmp(err.jump)) {
        pmedia_scanline_mapper_deinit(&d->mapper);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    pmedia_jpeg_decompress_setup(&cinfo, d->base.source);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 14, 256);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    // These choices favour speed over quality. They belong after jpeg_read_header, which resets
    // them to defaults, and before jpeg_start_decompress, which acts on them.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so these pictures
    // arrive with four samples a pixel and write_row does the rest.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = reduction(d, cinfo.image_width, cinfo.image_height);
    // Yields the reduced dimensions without starting the decode, so a size query can stop soon
    // after.
    jpeg_calc_output_dimensions(&cinfo);
    *out = output_size{cinfo.output_width, cinfo.output_height};
    const sizes s = sizes_of(d, *out);
    // The limit is applied to size queries too, so a picture too large to decode is refused as
    // soon as its buffer size is asked for.
    if (s.required > PMEDIA_IMAGE_MEMORY_LIMIT || !out->width || !out->height) {
        pu_log_wv(kDecoderTag, "picture too large: %ux%u", out->width, out->height);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (!buffer) {
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    // Checked before the mapper receives the buffer: write_row stores through the mapper's
    // pointers without a bounds check of its own.
    if (buffer_size < s.buffer ||
        !pmedia_scanline_mapper_init(&d->mapper, d->base.orientation, d->base.pixel_format,
                                     out->width, out->height, buffer)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool adobe = cmyk && has_adobe_marker(&cinfo);
    jpeg_start_decompress(&cinfo);
    // The row lives in libjpeg's image pool, so an error jump cannot leak it. It is gone after
    // jpeg_finish_decompress or the destroy call.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * cinfo.output_components, 1);
    const uint32_t bpp = d->mapper.bytes_per_pixel;
    while (cinfo.output_scanline < cinfo.output_height) {
        if (jpeg_read_scanlines(&cinfo, row, 1) != 1) break;
        uint8_t **dst = pmedia_scanline_mapper_next_row(&d->mapper);
        if (!dst) break;
        write_row(dst, row[0], cinfo.output_width, bpp, cmyk, adobe);
    }
    // jpeg_finish_decompress raises an error while rows are outstanding, so an incomplete picture
    // goes straight to the destroy call. A file that was cut short can still count as complete,
    // because the source then supplies an end marker and libjpeg fills up the missing rows.
    const bool complete = cinfo.output_scanline == cinfo.output_height;
    if (complete) jpeg_finish_decompress(&cinfo);
    pmedia_scanline_mapper_deinit(&d->mapper);
    jpeg_destroy_decompress(&cinfo);
    return complete;
}

// Opens the source around one pass and closes it on every path.
pu_bool pass(jpeg_decoder *d, output_size *out, uint8_t *buffer, uint64_t buffer_size) {
    pmedia_source *s = d->base.source;
    // A source that failed to open is not closed. libjpeg errors come back from decompress as
    // false, so the close below still runs after them.
    if (!s || !s->open(s)) return false;
    pu_bool ok = decompress(d, out, buffer, buffer_size);
    s->close(s);
    return ok;
}

void decoder_free(pmedia_image_decoder *d) {
    pu_alloc_free(d);
}

pu_bool decoder_get_size(pmedia_image_decoder *d, uint32_t *width, uint32_t *height) {
    jpeg_decoder *jd = as_decoder(d);
    // With a full target the answer is the target itself and the source is not touched, so success
    // here does not show that the picture can be read.
    if (jd->base.target_width && jd->base.target_height) {
        *width = jd->base.target_width;
        *height = jd->base.target_height;
        return true;
    }
    output_size o{};
    if (!pass(jd, &o, nullptr, 0)) return false;
    *width = o.width;
    *height = o.height;
    return true;
}

// The header is read again on each call, so a new target or pixel format takes effect at once.
pu_bool decoder_sizes(jpeg_decoder *d, sizes *s) {
    output_size o{};
    if (!pass(d, &o, nullptr, 0)) return false;
    *s = sizes_of(d, o);
    return true;
}

pu_bool decoder_get_buffer_size(pmedia_image_decoder *d, uint64_t *bytes) {
    sizes s{};
    if (!decoder_sizes(as_decoder(d), &s)) return false;
    *bytes = s.buffer;
    return true;
}

pu_bool decoder_get_required_memory(pmedia_image_decoder *d, uint64_t *bytes) {
    sizes s{};
    if (!decoder_sizes(as_decoder(d), &s)) return false;
    *bytes = s.required;
    return true;
}

pu_bool decoder_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t buffer_size,
                       uint32_t *width, uint32_t *height) {
    jpeg_decoder *jd = as_decoder(d);
    if (!buffer) return false;
    output_size o{};
    if (!pass(jd, &o, buffer, buffer_size)) return false;
    // The buffer now holds the picture at libjpeg's output size; the shared base completes it and
    // reports the final dimensions.
    return pmedia_image_decoder_base_finish(&jd->base, buffer, o.width, o.height, width, height);
}

// ---- encoder

struct jpeg_encoder {
    // Has to stay first for the cast in as_encoder.
    pmedia_image_encoder base;
    pmedia_sink *sink;  // borrowed
    // Bytes the sink accepted in the latest encode, including one that failed halfway.
    uint64_t written;
    uint8_t *exif;  // owned copy
    uint32_t exif_length;
    uint32_t pixel_format;
    // Part of the record, so one encoder can run one encode at a time.
    JOCTET buffer[PMEDIA_JPEG_ENCODER_BUFFER_SIZE];
};

jpeg_encoder *as_encoder(pmedia_image_encoder *e) {
    return reinterpret_cast<jpeg_encoder *>(e);
}

struct destination_manager {
    struct jpeg_destination_mgr pub;
    jpeg_encoder *encoder;
};

// Hands all of length bytes to the sink, counting them.
bool write_all(jpeg_encoder *e, const JOCTET *data, uint32_t length) {
    // A sink may take less than offered, and the rest is offered again. Taking nothing, or
    // claiming more than was offered, is a failure; otherwise the loop could spin forever or
    // length could wrap around.
    while (length > 0) {
        uint32_t written = 0;
        if (!e->sink->write(e->sink, data, length, &written) || written == 0 || written > length)
            return false;
        e->written += written;
        data += written;
        length -= written;
    }
    return true;
}

void init_destination(j_compress_ptr cinfo) {
    destination_manager *m = reinterpret_cast<destination_manager *>(cinfo->dest);
    m->pub.next_output_byte = m->encoder->buffer;
    m->pub.free_in_buffer = PMEDIA_JPEG_ENCODER_BUFFER_SIZE;
}

// libjpeg expects the whole buffer to be written here, whatever free_in_buffer says. After the
// write init_destination rewinds it for the next fill.
boolean empty_output_buffer(j_compress_ptr cinfo) {
    destination_manager *m = reinterpret_cast<destination_manager *>(cinfo->dest);
    if (!write_all(m->encoder, m->encoder->buffer, PMEDIA_JPEG_ENCODER_BUFFER_SIZE))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    init_destination(cinfo);
    return TRUE;
}

// Writes the part in use: with 7500 bytes free, n is 500. The sink is flushed even when n is 0.
// libjpeg calls this from jpeg_finish_compress, so an encode that failed earlier is not flushed.
void term_destination(j_compress_ptr cinfo) {
    destination_manager *m = reinterpret_cast<destination_manager *>(cinfo->dest);
    const uint32_t n =
        PMEDIA_JPEG_ENCODER_BUFFER_SIZE - static_cast<uint32_t>(m->pub.free_in_buffer);
    if ((n && !write_all(m->encoder, m->encoder->buffer, n)) ||
        !m->encoder->sink->flush(m->encoder->sink))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

// Holds no object with a destructor: an error jumps back to the setjmp. temp_row is a row of
// width x 3 bytes for ARGB input, NULL for RGB24.
pu_bool compress(jpeg_encoder *e, const uint8_t *pixels, uint32_t width, uint32_t height,
                 uint8_t *temp_row) {
    struct jpeg_compress_struct cinfo;
    pmedia_jpeg_error_manager err;
    destination_manager dest;
    cinfo.err = pmedia_jpeg_error_manager_init(&err, kEncoderTag);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    dest.encoder = e;
    cinfo.dest = &dest.pub;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Chooses its defaults by in_color_space, which therefore has to be set before.
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_start_compress has written the start of image and the JFIF segment, while the frame
    // header waits for the first row, so the Exif block lands between them.
    if (e->exif) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, e->exif, e->exif_length);
    const uint32_t bpp = temp_row ? 4 : 3;
    // Rows lie back to back without padding: 10 ARGB pixels make a stride of 40 bytes.
    const size_t stride = static_cast<size_t>(width) * bpp;
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t *in = pixels + cinfo.next_scanline * stride;
        JSAMPROW row = const_cast<JSAMPROW>(in);
        if (temp_row) {
            // Leaves out the leading alpha byte of each pixel; the colours are copied as they are,
            // without blending.
            for (uint32_t p = 0; p < width; ++p) memcpy(temp_row + p * 3, in + p * 4 + 1, 3);
            row = temp_row;
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

void encoder_free(pmedia_image_encoder *e) {
    pu_alloc_free(as_encoder(e)->exif);
    pu_alloc_free(e);
}

// NULL is stored too and returns false; encoding is then refused until another sink is set.
pu_bool encoder_set_sink(pmedia_image_encoder *e, pmedia_sink *sink) {
    as_encoder(e)->sink = sink;
    return sink != nullptr;
}

pu_bool encoder_encode(pmedia_image_encoder *e, const uint8_t *pixels, uint32_t width,
                       uint32_t height) {
    jpeg_encoder *je = as_encoder(e);
    // Reset ahead of the checks, so a refused call reports a size of 0.
    je->written = 0;
    if (!je->sink || !pixels) return false;
    // libjpeg refuses these too, but only after the row below would be sized from them.
    if (!width || !height || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return false;
    buffer_ptr temp;
    // RGB24 rows go to libjpeg straight from the caller's pixels. temp then stays empty, and the
    // NULL tells compress to expect 3 bytes a pixel.
    if (je->pixel_format == PMEDIA_PIXEL_FORMAT_ARGB) {
        temp.reset(static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(width) * 3 + 1)));
        if (!temp) {
            pu_log_wv(kEncoderTag, "cannot allocate a row of %u pixels: out of memory", width);
            return false;
        }
    }
    return compress(je, pixels, width, height, temp.get());
}

uint64_t encoder_get_size(pmedia_image_encoder *e) {
    return as_encoder(e)->written;
}

pu_bool encoder_get_pixel_format(pmedia_image_encoder *e, uint32_t *format) {
    *format = as_encoder(e)->pixel_format;
    return true;
}

pu_bool encoder_set_pixel_format(pmedia_image_encoder *e, uint32_t format) {
    if (format != PMEDIA_PIXEL_FORMAT_RGB24 && format != PMEDIA_PIXEL_FORMAT_ARGB) return false;
    as_encoder(e)->pixel_format = format;
    return true;
}

}  // namespace

pmedia_image_decoder_factory *pmedia_jpeg_image_decoder_factory_create(void) {
    pmedia_image_decoder_factory *f = static_cast<pmedia_image_decoder_factory *>(
        pu_alloc_zero(sizeof(pmedia_image_decoder_factory)));
    if (!f) return nullptr;
    *f = {factory_free, factory_is_extension_supported, factory_is_mime_type_supported,
          factory_is_profile_supported, factory_create_decoder};
    return f;
}

pmedia_image_decoder *pmedia_jpeg_image_decoder_create(void) {
    // The zeroed memory leaves the mapper empty, as the error path of decompress needs.
    jpeg_decoder *d = static_cast<jpeg_decoder *>(pu_alloc_zero(sizeof(jpeg_decoder)));
    if (!d) return nullptr;
    pmedia_image_decoder_base_init(&d->base, decoder_free, decoder_get_size,
                                   decoder_get_buffer_size, decoder_get_required_memory,
                                   decoder_decode);
    return &d->base.ops;
}

pmedia_image_encoder *pmedia_jpeg_encoder_create(void) {
    jpeg_encoder *e = static_cast<jpeg_encoder *>(pu_alloc_zero(sizeof(jpeg_encoder)));
    if (!e) return nullptr;
    e->base = {encoder_free,     encoder_set_sink,         encoder_encode,
               encoder_get_size, encoder_get_pixel_format, encoder_set_pixel_format};
    e->pixel_format = PMEDIA_PIXEL_FORMAT_RGB24;
    return &e->base;
}

pu_bool pmedia_jpeg_encoder_set_exif(pmedia_image_encoder *encoder, const uint8_t *data,
                                     uint32_t length) {
    jpeg_encoder *e = as_encoder(encoder);
    if (length > PMEDIA_JPEG_EXIF_MAX_LENGTH || (length && !data)) return false;
    uint8_t *copy = nullptr;
    // The copy is made before the old block is freed, so running out of memory keeps the old
    // block. Length 0 leaves copy NULL, and compress then writes no Exif marker.
    if (length) {
        copy = static_cast<uint8_t *>(pu_alloc(length));
        if (!copy) return false;
        memcpy(copy, data, length);
    }
    pu_alloc_free(e->exif);
    e->exif = copy;
    e->exif_length = length;
    return true;
}
