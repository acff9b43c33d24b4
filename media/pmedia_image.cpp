// Pixel formats, orientations and the scanline mapper of the picture decoders.
#include "media/pmedia_image.h"

#include "util/pu_alloc.h"

namespace {

// Start, pixel step and row step for one orientation and row order.
struct mapping {
    // Byte offset in the buffer of the first channel of the first pixel delivered. The offsets are
    // signed because mirrored and rotated pictures are walked backwards.
    int64_t start;
    int64_t pixel_step;
    int64_t row_step;
};

// Orientations 1 to 4 keep source rows as rows, so a pixel moves by B and a row by S. Orientations
// 5 to 8 turn source rows into columns, so a pixel moves by T, the stride of the turned picture,
// and a row by B.
mapping mapping_of(const pmedia_scanline_mapper *m) {
    const int64_t S = m->row_stride;
    const int64_t T = m->transposed_row_stride;
    const int64_t B = m->bytes_per_pixel;
    const int64_t W = m->width;
    const int64_t H = m->height;
    if (!m->bottom_up) {
        switch (m->orientation) {
            case 1:
                return {0, B, S};
            case 2:
                return {S - B, -B, S};
            case 3:
                return {S * H - B, -B, -S};
            case 4:
                return {S * (H - 1), B, -S};
            case 5:
                return {0, T, B};
            case 6:
                // A 3 x 2 RGB24 picture has T = 6, giving start 3, pixel step 6 and row step -3:
                // row 0 lands at bytes 3, 9 and 15, row 1 at 0, 6 and 12.
                return {T - B, T, -B};
            case 7:
                return {T * W - B, -T, -B};
            case 8:
                return {T * (W - 1), -T, B};
        }
    } else {
        // Source row n is now picture row H - 1 - n, so each case equals the top-down case of its
        // partner: 1 with 4, 2 with 3, 5 with 6, 7 with 8.
        switch (m->orientation) {
            case 1:
                return {S * (H - 1), B, -S};
            case 2:
                return {S * H - B, -B, -S};
            case 3:
                return {S - B, -B, S};
            case 4:
                return {0, B, S};
            case 5:
                return {T - B, T, -B};
            case 6:
                return {0, T, B};
            case 7:
                return {T * (W - 1), -T, B};
            case 8:
                return {T * W - B, -T, -B};
        }
    }
    // Reached with the zeroed mapper that a rejected init leaves behind.
    return {0, 0, 0};
}

void apply_mapping(pmedia_scanline_mapper *m) {
    mapping g = mapping_of(m);
    m->start = g.start;
    m->pixel_step = g.pixel_step;
    m->row_step = g.row_step;
    // The pointers still follow the old steps, so the next row must be filled afresh.
    m->next_row = 0;
}

void fill_row(pmedia_scanline_mapper *m, uint32_t n) {
    const int64_t base = m->start + static_cast<int64_t>(n) * m->row_step;
    const uint32_t B = m->bytes_per_pixel;
    for (uint32_t p = 0; p < m->width; ++p) {
        uint8_t *pixel = m->buffer + base + static_cast<int64_t>(p) * m->pixel_step;
        // Channels ascend even when pixel_step is negative, so mirroring never reverses the colour
        // order.
        for (uint32_t c = 0; c < B; ++c) m->pointers[p * B + c] = pixel + c;
    }
}

}  // namespace

uint32_t pmedia_pixel_format_bytes_per_pixel(uint32_t format) {
    switch (format) {
        case PMEDIA_PIXEL_FORMAT_RGB24:
            return 3;
        case PMEDIA_PIXEL_FORMAT_ARGB:
            return 4;
    }
    return 0;
}

pu_bool pmedia_orientation_is_transposed(uint32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

pu_bool pmedia_scanline_mapper_init(pmedia_scanline_mapper *mapper, uint32_t orientation,
                                    uint32_t pixel_format, uint32_t width, uint32_t height,
                                    uint8_t *buffer) {
    *mapper = pmedia_scanline_mapper{};
    if (orientation == 0 || orientation > 8 || pixel_format == 0) return false;
    if (width == 0 || height == 0 || !buffer) return false;
    const uint32_t B = pixel_format == PMEDIA_PIXEL_FORMAT_RGB24 ? 3 : 4;
    const uint64_t count = static_cast<uint64_t>(width) * B;
    // Keeps the byte count of the allocation below from wrapping where size_t is 32 bits.
    if (count > SIZE_MAX / sizeof(uint8_t *)) return false;
    mapper->pointers = static_cast<uint8_t **>(pu_alloc(count * sizeof(uint8_t *)));
    if (!mapper->pointers) return false;
    mapper->buffer = buffer;
    mapper->width = width;
    mapper->height = height;
    mapper->orientation = orientation;
    mapper->pixel_format = pixel_format;
    mapper->bytes_per_pixel = B;
    mapper->row_stride = static_cast<int64_t>(width) * B;
    mapper->transposed_row_stride = static_cast<int64_t>(height) * B;
    apply_mapping(mapper);
    return true;
}

void pmedia_scanline_mapper_set_bottom_up(pmedia_scanline_mapper *mapper, pu_bool flag) {
    mapper->bottom_up = flag ? 1 : 0;
    apply_mapping(mapper);
}

// The same array is returned each time and changed in place, so a caller must use it before asking
// for another row and leave its entries unaltered.
uint8_t **pmedia_scanline_mapper_next_row(pmedia_scanline_mapper *mapper) {
    if (!mapper->pointers || mapper->next_row >= mapper->height) return nullptr;
    if (mapper->next_row == 0) {
        fill_row(mapper, 0);
    } else {
        const uint64_t n = static_cast<uint64_t>(mapper->width) * mapper->bytes_per_pixel;
        // Consecutive rows differ by row_step alone, so shifting the previous row's pointers gives
        // what fill_row would compute.
        for (uint64_t i = 0; i < n; ++i) mapper->pointers[i] += mapper->row_step;
    }
    ++mapper->next_row;
    return mapper->pointers;
}

uint8_t **pmedia_scanline_mapper_row(pmedia_scanline_mapper *mapper, uint32_t n) {
    if (!mapper->pointers || n >= mapper->height) return nullptr;
    fill_row(mapper, n);
    // The pointers now describe row n, which is what next_row needs to step on from here.
    mapper->next_row = n + 1;
    return mapper->pointers;
}

uint32_t pmedia_scanline_mapper_get_row(const pmedia_scanline_mapper *mapper) {
    return mapper->next_row;
}

// The picture buffer stays with the caller. With pointers cleared, later row requests return NULL.
void pmedia_scanline_mapper_deinit(pmedia_scanline_mapper *mapper) {
    pu_alloc_free(mapper->pointers);
    mapper->pointers = nullptr;
}
