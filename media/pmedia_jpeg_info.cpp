// JPEG information: the marker walk, Exif through libexif, the DLNA profile rule, the Exif
// block of transcoded pictures, and the libjpeg glue shared with the JPEG decoder.
#include "media/pmedia_jpeg_info.h"

#include <errno.h>
#include <fcntl.h>
#include <libexif/exif-loader.h>
#include <string.h>
#include <unistd.h>

#include "media/pmedia_jpeg_private.h"
#include "media/pmedia_source_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"

namespace {

// Collects what a JPEG file says about itself and supplies the libjpeg source, error and progress
// callbacks. pmedia_jpeg_info_parse opens the source and runs walk, which lets libjpeg check the
// header, rewinds, and steps through the segments up to the scan while filling the caller's
// record. Exif is read through a separate descriptor on the file's path, so the walk's position is
// not disturbed and sources without a path yield none. An embedded thumbnail goes through the same
// walk as a memory source. The remaining functions load Exif data, look up tags, choose a DLNA
// profile and build a small Exif block.
const char kTag[] = "pmedia_jpeg_info";
const uint32_t kExifBlock = 1024;

// ---- libjpeg glue

struct source_manager {
    // Has to stay first: the callbacks cast cinfo->src back to the whole record.
    struct jpeg_source_mgr pub;
    pmedia_source *source;
    JOCTET *buffer;
};

void init_source(j_decompress_ptr) {}

// A failed read is treated like the end of the data, so libjpeg sees a shortened picture rather
// than an error.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
    source_manager *m = reinterpret_cast<source_manager *>(cinfo->src);
    uint32_t count = 0;
    if (!m->source->read(m->source, m->buffer, PMEDIA_JPEG_INPUT_BUFFER_SIZE, &count) ||
        count == 0) {
        // The data ended: a fake end of image lets libjpeg finish what it has.
        m->buffer[0] = 0xFF;
        m->buffer[1] = JPEG_EOI;
        count = 2;
    }
    m->pub.next_input_byte = m->buffer;
    m->pub.bytes_in_buffer = count;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
    if (num_bytes <= 0) return;
    source_manager *m = reinterpret_cast<source_manager *>(cinfo->src);
    size_t left = static_cast<size_t>(num_bytes);
    // With 100 bytes buffered and 5000 to skip, 4900 are left for the refills. Past the end of the
    // data a refill yields the two fake bytes, so left still shrinks and the loop ends.
    while (left > m->pub.bytes_in_buffer) {
        left -= m->pub.bytes_in_buffer;
        fill_input_buffer(cinfo);
    }
    m->pub.next_input_byte += left;
    m->pub.bytes_in_buffer -= left;
}

void term_source(j_decompress_ptr) {}

// libjpeg requires that this does not return. The jump lands in the setjmp of the function that
// owns cinfo, which must still be running. The cast relies on pub being the first member of the
// error manager.
void error_exit(j_common_ptr cinfo) {
    pmedia_jpeg_error_manager *e = reinterpret_cast<pmedia_jpeg_error_manager *>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    longjmp(e->jump, 1);
}

void output_message(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    pmedia_jpeg_error_manager *e = reinterpret_cast<pmedia_jpeg_error_manager *>(cinfo->err);
    pu_log_wv(e->tag, "libjpeg: %s", text);
}

// Warnings of damaged data are frequent and harmless: keep them at debug level.
void emit_message(j_common_ptr cinfo, int level) {
    // Levels above 0 are trace messages and are dropped; warnings come with -1.
    if (level > 0) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    pmedia_jpeg_error_manager *e = reinterpret_cast<pmedia_jpeg_error_manager *>(cinfo->err);
    pu_log_dv(e->tag, "libjpeg: %s", text);
}

// A progressive file can carry a great many tiny scans, each of which costs work over the whole
// picture, so their number is capped. The jump ends the decode the same way error_exit does.
void progress_monitor(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number <= PMEDIA_JPEG_MAX_SCANS) return;
    pmedia_jpeg_error_manager *e = reinterpret_cast<pmedia_jpeg_error_manager *>(cinfo->err);
    pu_log_wv(e->tag, "more than %d scans", PMEDIA_JPEG_MAX_SCANS);
    longjmp(e->jump, 1);
}

// ---- reads of the walk

pu_bool read_exact(pmedia_source *s, void *buffer, uint32_t length) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    // A source may deliver less than asked, so the rest is requested again. On failure the buffer
    // may be partly filled.
    while (length > 0) {
        uint32_t count = 0;
        if (!s->read(s, p, length, &count) || count == 0 || count > length) return false;
        p += count;
        length -= count;
    }
    return true;
}

pu_bool read_u16(pmedia_source *s, uint16_t *value) {
    uint8_t b[2];
    if (!read_exact(s, b, 2)) return false;
    pu_uint16_unpack_big(b, value);
    return true;
}

pu_bool skip(pmedia_source *s, uint64_t count) {
    uint64_t position = 0;
    if (!s->get_position(s, &position)) return false;
    uint64_t reached = 0;
    // Landing anywhere but the requested position counts as failure.
    return s->seek(s, position + count, &reached) && reached == position + count;
}

// Whether the header is one libjpeg accepts, and its DLNA sampling. No object with a
// destructor lives here: an error jumps back to the setjmp below.
pu_bool read_sampling(pmedia_source *source, uint8_t *sampling) {
    struct jpeg_decompress_struct cinfo;
    pmedia_jpeg_error_manager err;
    cinfo.err = pmedia_jpeg_error_manager_init(&err, kTag);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    pmedia_jpeg_decompress_setup(&cinfo, source);
    // Reads up to the first scan and decodes no pixels.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Component 0 is luma. Sampling 2x2, 2x1 or 1x2 over chroma of 1x1 sets the flag; 1x1 luma,
    // that is 4:4:4, does not. Greyscale fails on the colour space, before c[1] is looked at.
    const jpeg_component_info *c = cinfo.comp_info;
    const int h = c[0].h_samp_factor;
    const int v = c[0].v_samp_factor;
    *sampling = cinfo.jpeg_color_space == JCS_YCbCr && cinfo.num_components == 3 &&
                ((h == 2 && v == 2) || (h == 2 && v == 1) || (h == 1 && v == 2)) &&
                c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// ---- Exif

// A NUL-terminated copy of at most the entry's byte count; *out stays NULL when the tag is
// absent or empty. False only when memory runs out.
pu_bool copy_exif_text(ExifData *exif, ExifTag tag, char **out) {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    if (!pmedia_jpeg_exif_get_data(exif, tag, &data, &size) || !data || size == 0) return true;
    // Exif text may lack its NUL, so the search stops at the entry's size.
    const size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    char *copy = static_cast<char *>(pu_alloc(n + 1));
    if (!copy) return false;
    memcpy(copy, data, n);
    copy[n] = 0;
    pu_alloc_free(*out);
    *out = copy;
    return true;
}

pu_bool walk(pmedia_jpeg_info *info, pmedia_source *source, const char *path,
             pu_bool extract_thumbnail);

// The thumbnail of exif as a picture; NULL when there is none or it does not parse.
pmedia_picture *thumbnail_of(ExifData *exif, const char *path) {
    // In libexif these two fields hold the embedded thumbnail, not the Exif block itself.
    if (!exif->data || exif->size == 0) return nullptr;
    pmedia_picture *picture = pmedia_picture_create();
    pmedia_source *memory = pmedia_memory_source_create();
    pmedia_jpeg_info thumb;
    pmedia_jpeg_info_init(&thumb);
    // The chain stops at the first failure. The NULL path keeps the inner walk from reading Exif,
    // so a thumbnail cannot lead to another one. The picture receives its own copy of the bytes,
    // because exif->data goes away when read_exif releases exif.
    bool ok = picture && memory &&
              pmedia_memory_source_set_buffer(memory, exif->data, exif->size) &&
              walk(&thumb, memory, nullptr, false) &&
              pmedia_jpeg_info_to_picture(&thumb, exif->data, exif->size, picture);
    // Releases a comment the walk may have stored. The record is on the stack, and its heap_owned
    // of 0 keeps it from being freed itself.
    pmedia_jpeg_info_free(&thumb);
    if (memory) memory->free(memory);
    if (!ok) {
        pmedia_picture_free(picture);
        pu_log_wv(kTag, "failed to parse thumbnail: %s", path);
        return nullptr;
    }
    return picture;
}

void read_exif(pmedia_jpeg_info *info, const char *path, pu_bool extract_thumbnail) {
    // Failures in here are logged and not passed on, so a picture with unreadable Exif still
    // parses. Texts copied before memory ran out stay in info.
    ExifData *exif = pmedia_jpeg_exif_load_file(path);
    if (!exif) {
        pu_log_wv(kTag, "Failed to read exif: %s", path);
        return;
    }
    uint16_t orientation = 0;
    if (pmedia_jpeg_exif_get_short(exif, EXIF_TAG_ORIENTATION, &orientation))
        info->orientation = orientation;
    if (!copy_exif_text(exif, EXIF_TAG_DATE_TIME_ORIGINAL, &info->date) ||
        !copy_exif_text(exif, EXIF_TAG_COPYRIGHT, &info->copyright) ||
        !copy_exif_text(exif, EXIF_TAG_IMAGE_DESCRIPTION, &info->description)) {
        exif_data_unref(exif);
        pu_log_wv(kTag, "Failed to read exif: %s", path);
        return;
    }
    if (extract_thumbnail) {
        pmedia_picture_free(info->thumbnail);
        info->thumbnail = thumbnail_of(exif, path);
    }
    exif_data_unref(exif);
}

// The three exceptions in the range are not frames: FFC4 defines Huffman tables, FFC8 is reserved
// and FFCC sets arithmetic coding conditions.
pu_bool is_frame_header(uint16_t marker) {
    return (marker >= 0xFFC0 && marker <= 0xFFCF) && marker != 0xFFC4 && marker != 0xFFC8 &&
           marker != 0xFFCC;
}

// The marker walk on an open source. path is the file's, or NULL for other kinds.
pu_bool walk(pmedia_jpeg_info *info, pmedia_source *source, const char *path,
             pu_bool extract_thumbnail) {
    uint8_t sampling = 0;
    if (!read_sampling(source, &sampling)) return false;
    info->dlna_sampling = sampling;
    // Starts at a value other than 0, so a seek that succeeds without reporting a position is
    // refused. The rewind is needed because read_sampling has consumed part of the source.
    uint64_t position = 1;
    if (!source->seek(source, 0, &position) || position != 0) return false;
    uint16_t marker = 0;
    if (!read_u16(source, &marker) || marker != 0xFFD8) return false;
    bool exif_read = false;
    // The bound keeps a file made of countless tiny segments from holding up the walk.
    for (uint32_t n = 0; n < PMEDIA_JPEG_INFO_MAX_SEGMENTS; ++n) {
        if (!read_u16(source, &marker)) return false;
        // The wanted segments stand before the scan, so the walk ends here. This is its one
        // successful exit and the place where size is set.
        if (marker == 0xFFD9 || marker == 0xFFDA) return source->get_size(source, &info->size);
        uint16_t length = 0;
        // The length counts its own two bytes: 2 means an empty payload, and a smaller value would
        // make the subtraction below wrap around.
        if (!read_u16(source, &length) || length < 2) return false;
        const uint32_t payload = length - 2u;
        if (payload == 0) continue;
        if (is_frame_header(marker)) {
            uint8_t b[6];
            // The bytes are sample precision, height (two), width (two) and component count. One
            // component gives 8 bits per pixel and three give 24; four are reported as 24 as well.
            if (payload < 6 || !read_exact(source, b, 6)) return false;
            if (marker == 0xFFC2) info->progressive = 1;
            pu_uint16_unpack_big(b + 1, &info->height);
            pu_uint16_unpack_big(b + 3, &info->width);
            info->bits_per_pixel = b[5] > 3 ? 24u : b[5] * 8u;
            if (!skip(source, payload - 6)) return false;
        } else if (marker == 0xFFE1) {
            // The loader reads the file from its beginning by itself, so one call is enough. The
            // flag is set whatever the outcome, and later APP1 segments, such as XMP, are skipped.
            if (path && !exif_read) {
                exif_read = true;
                read_exif(info, path, extract_thumbnail);
            }
            if (!skip(source, payload)) return false;
        } else if (marker == 0xFFE2 && payload > 3) {
            uint8_t b[4];
            if (!read_exact(source, b, 4)) return false;
            // The fourth byte compared is the NUL, so the identifier has to be exactly MPF. Other
            // APP2 segments, such as colour profiles, are skipped.
            if (memcmp(b, "MPF", 4) == 0) info->mpf = 1;
            if (!skip(source, payload - 4)) return false;
        } else if (marker == 0xFFFE) {
            // The extra byte holds the NUL, since the segment has none of its own. When there are
            // several comments the last one stays.
            char *text = static_cast<char *>(pu_alloc(payload + 1u));
            if (!text) return false;
            if (!read_exact(source, text, payload)) {
                pu_alloc_free(text);
                return false;
            }
            text[payload] = 0;
            pu_alloc_free(info->comment);
            info->comment = text;
        } else if (!skip(source, payload)) {
            return false;
        }
    }
    pu_log_wv(kTag, "more than %u segments before the scan", PMEDIA_JPEG_INFO_MAX_SEGMENTS);
    return false;
}

// Writes one 12-byte directory entry: tag, type, a count of 1, and the value or its offset. A
// SHORT is packed as 32 bits too; in little-endian order that puts it in the first two bytes of
// the field, where Exif expects it.
void put_entry(uint8_t *p, uint16_t tag, uint16_t type, uint32_t value) {
    pu_uint16_pack(p, tag);
    pu_uint16_pack(p + 2, type);
    pu_uint32_pack(p + 4, 1);
    pu_uint32_pack(p + 8, value);
}

// Feeds a loader until it has what it needs or next gives no more bytes.
template <typename Next>
ExifData *load(Next next) {
    ExifLoader *loader = exif_loader_new();
    if (!loader) return nullptr;
    uint8_t block[kExifBlock];
    for (;;) {
        uint32_t count = next(block);
        // The loader returns 0 once it has the whole Exif block or gives up, so a large file is
        // not read to its end. The caller owns the result, which may be NULL, and releases it with
        // exif_data_unref.
        if (count == 0 || !exif_loader_write(loader, block, count)) break;
    }
    ExifData *exif = exif_loader_get_data(loader);
    exif_loader_unref(loader);
    return exif;
}

}  // namespace

struct jpeg_error_mgr *pmedia_jpeg_error_manager_init(pmedia_jpeg_error_manager *manager,
                                                      const char *tag) {
    // jpeg_std_error fills the whole table, so the replacements have to follow it. The caller must
    // also call setjmp on the manager's jump before using libjpeg, because error_exit jumps there.
    struct jpeg_error_mgr *e = jpeg_std_error(&manager->pub);
    e->error_exit = error_exit;
    e->output_message = output_message;
    e->emit_message = emit_message;
    manager->tag = tag;
    return e;
}

void pmedia_jpeg_decompress_setup(j_decompress_ptr cinfo, pmedia_source *source) {
    // jpeg_create_decompress sets its own limit and creates the memory manager, so it has to run
    // before this function.
    cinfo->mem->max_memory_to_use = PMEDIA_JPEG_MAX_WORK_MEMORY;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    // The permanent pool lasts until jpeg_destroy_decompress, which releases the source manager,
    // its buffer and the progress record together. A failed allocation takes the error jump
    // instead of returning NULL.
    source_manager *m = static_cast<source_manager *>(
        (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(source_manager)));
    m->buffer = static_cast<JOCTET *>(
        (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, PMEDIA_JPEG_INPUT_BUFFER_SIZE));
    m->source = source;
    m->pub.init_source = init_source;
    m->pub.fill_input_buffer = fill_input_buffer;
    m->pub.skip_input_data = skip_input_data;
    m->pub.resync_to_restart = jpeg_resync_to_restart;
    m->pub.term_source = term_source;
    // An empty buffer makes libjpeg call fill_input_buffer for its first byte, so reading starts
    // at the source's current position.
    m->pub.bytes_in_buffer = 0;
    m->pub.next_input_byte = nullptr;
    cinfo->src = &m->pub;
    struct jpeg_progress_mgr *progress = static_cast<struct jpeg_progress_mgr *>(
        (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(struct jpeg_progress_mgr)));
    *progress = jpeg_progress_mgr{};
    progress->progress_monitor = progress_monitor;
    cinfo->progress = progress;
}

// For a record the caller provides: heap_owned stays 0. On a record already filled this would lose
// its strings and thumbnail; free it first.
void pmedia_jpeg_info_init(pmedia_jpeg_info *info) {
    *info = pmedia_jpeg_info{};
}

pmedia_jpeg_info *pmedia_jpeg_info_create(void) {
    pmedia_jpeg_info *info = static_cast<pmedia_jpeg_info *>(pu_alloc_zero(sizeof(*info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_jpeg_info_free(pmedia_jpeg_info *info) {
    if (!info) return;
    pu_alloc_free(info->date);
    pu_alloc_free(info->comment);
    pu_alloc_free(info->copyright);
    pu_alloc_free(info->description);
    // Cleared so that a record not on the heap can be freed again or reused.
    info->date = info->comment = info->copyright = info->description = nullptr;
    pmedia_picture_free(info->thumbnail);
    info->thumbnail = nullptr;
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_jpeg_info_parse(pmedia_jpeg_info *info, pmedia_source *source,
                               pu_bool extract_thumbnail) {
    if (!info || !source || !source->open(source)) return false;
    const char *path = pmedia_source_is_kind(source, pmedia_file_source_get_type_id())
                           ? pmedia_file_source_get_path(source)
                           : nullptr;
    // info is not reset first, and a failed walk leaves the fields it had already set.
    pu_bool ok = walk(info, source, path, extract_thumbnail);
    source->close(source);
    return ok;
}

// Returns a static string that must not be freed, or NULL when no profile fits.
const char *pmedia_jpeg_info_get_dlna_profile(const pmedia_jpeg_info *info) {
    if (!info->dlna_sampling || info->progressive || !info->width || !info->height) return nullptr;
    static const struct {
        const char *name;
        uint16_t width;
        uint16_t height;
    } kProfiles[] = {
        {"JPEG_TN", 160, 160},
        {"JPEG_SM", 640, 480},
        {"JPEG_MED", 1024, 768},
        {"JPEG_LRG", 4096, 4096},
    };
    // The table runs from small to large and the first fit wins: 160x120 gives JPEG_TN and 800x600
    // gives JPEG_MED. Limits are not swapped for upright pictures, so 480x640 is too high for
    // JPEG_SM and becomes JPEG_MED.
    for (const auto &p : kProfiles)
        if (info->width <= p.width && info->height <= p.height) return p.name;
    return nullptr;
}

pu_bool pmedia_jpeg_info_to_picture(const pmedia_jpeg_info *info, const void *data, uint32_t length,
                                    pmedia_picture *picture) {
    pu_alloc_free(picture->data);
    // Cleared at once, so neither a missing data argument nor a failed allocation leaves a stale
    // pointer.
    picture->data = nullptr;
    picture->image_type = PMEDIA_IMAGE_TYPE_JPEG;
    picture->width = info->width;
    picture->height = info->height;
    picture->depth = info->bits_per_pixel;
    picture->dlna_profile = pmedia_jpeg_info_get_dlna_profile(info);
    picture->size = static_cast<uint32_t>(info->size);
    if (!data) return true;
    // At least one byte is requested, so an empty picture is not mistaken for a failed allocation.
    picture->data = static_cast<uint8_t *>(pu_alloc(length ? length : 1));
    if (!picture->data) return false;
    memcpy(picture->data, data, length);
    return true;
}

pu_bool pmedia_jpeg_exif_build(const pmedia_jpeg_info *info, uint8_t **data, uint32_t *length) {
    // Orientation 0 means unknown and gets no entry. The size is 6 for the identifier, 8 for the
    // TIFF header, 2 for the entry count, 12 per entry, 4 for the next directory's offset and 16
    // for two rationals: 72 bytes with three entries, 84 with four.
    const uint32_t n = info->orientation ? 4 : 3;
    const uint32_t size = 6 + 8 + 2 + 12 * n + 4 + 16;
    uint8_t *b = static_cast<uint8_t *>(pu_alloc_zero(size));
    if (!b) return false;
    // II declares little-endian order, so the pack calls below have to write it.
    memcpy(b, "Exif\0\0II", 8);
    pu_uint16_pack(b + 8, 42);
    // Offsets count from the II at b + 6, so 8 points at the entry count at b + 14.
    pu_uint32_pack(b + 10, 8);
    pu_uint16_pack(b + 14, static_cast<uint16_t>(n));
    uint8_t *e = b + 16;
    // Entries must stand in ascending tag order, and orientation has the lowest tag of the four.
    if (info->orientation) {
        put_entry(e, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, info->orientation);
        e += 12;
    }
    // The rationals start at b + 20 + 12 * n, which is 14 + 12 * n from the TIFF header. With n =
    // 4 that is b + 68 and offset 62, and the second follows 8 bytes later at 70.
    put_entry(e, EXIF_TAG_X_RESOLUTION, EXIF_FORMAT_RATIONAL, 14 + 12 * n);
    put_entry(e + 12, EXIF_TAG_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, 22 + 12 * n);
    put_entry(e + 24, EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, 2);
    // Steps over the four bytes after the entries, left zero by pu_alloc_zero to say that no
    // further directory follows. Both rationals become 72/1, and unit 2 means inches.
    uint8_t *values = b + 20 + 12 * n;
    pu_uint32_pack(values, 72);
    pu_uint32_pack(values + 4, 1);
    pu_uint32_pack(values + 8, 72);
    pu_uint32_pack(values + 12, 1);
    *data = b;
    *length = size;
    return true;
}

ExifData *pmedia_jpeg_exif_load_file(const char *path) {
    if (!path) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ExifData *exif = load([fd](uint8_t *block) -> uint32_t {
        for (;;) {
            ssize_t n = read(fd, block, kExifBlock);
            if (n >= 0) return static_cast<uint32_t>(n);
            // A read interrupted by a signal is repeated; other errors end the loading as the end
            // of the file would.
            if (errno != EINTR) return 0;
        }
    });
    close(fd);
    return exif;
}

ExifData *pmedia_jpeg_exif_load_source(pmedia_source *source) {
    if (!source) return nullptr;
    // Reads on from the current position of a source that is already open, and neither rewinds nor
    // closes it.
    return load([source](uint8_t *block) -> uint32_t {
        uint32_t count = 0;
        return source->read(source, block, kExifBlock, &count) ? count : 0;
    });
}

ExifData *pmedia_jpeg_exif_load_memory(const void *data, uint32_t length) {
    if (!data) return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t left = length;
    // The captures are references so that position and remainder carry over between blocks: 1500
    // bytes go out as 1024, 476 and then 0, which ends the loading.
    return load([&p, &left](uint8_t *block) -> uint32_t {
        uint32_t n = left < kExifBlock ? left : kExifBlock;
        memcpy(block, p, n);
        p += n;
        left -= n;
        return n;
    });
}

static ExifEntry *find_entry(ExifData *exif, ExifTag tag) {
    if (!exif) return nullptr;
    // Directories are searched in libexif's order and the first hit wins, so the main picture's
    // entry goes before the thumbnail's.
    for (int i = 0; i < EXIF_IFD_COUNT; ++i) {
        ExifEntry *e = exif->ifd[i] ? exif_content_get_entry(exif->ifd[i], tag) : nullptr;
        if (e) return e;
    }
    return nullptr;
}

pu_bool pmedia_jpeg_exif_get_short(ExifData *exif, ExifTag tag, uint16_t *value) {
    ExifEntry *e = find_entry(exif, tag);
    // A tag stored in another format is refused, and the size test covers the two bytes read
    // below. They are in the file's byte order, not the machine's.
    if (!e || e->format != EXIF_FORMAT_SHORT || !e->data || e->size < 2 || e->components < 1)
        return false;
    *value = exif_get_short(e->data, exif_data_get_byte_order(exif));
    return true;
}

pu_bool pmedia_jpeg_exif_get_data(ExifData *exif, ExifTag tag, const uint8_t **data,
                                  uint32_t *size) {
    // The data handed out belongs to exif and ends with it. An entry without a value still returns
    // true, with NULL and size 0, so callers have to test for that.
    ExifEntry *e = find_entry(exif, tag);
    if (!e) return false;
    *data = e->data;
    *size = e->data ? e->size : 0;
    return true;
}
