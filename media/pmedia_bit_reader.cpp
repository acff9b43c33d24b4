// Bit reader of the media parsers. Reads go through one 64-bit accumulator so that a field of
// up to 32 bits takes at most five byte loads; a read past the end moves the reader to the end
// and fails.
#include "media/pmedia_bit_reader.h"

namespace {

// Putting byte at length makes pmedia_bit_remaining return 0, which is how a later read of one or
// more bits fails too.
pu_bool fail(pmedia_bit_reader *r) {
    r->byte = r->length;
    r->bits_left = 0;
    return false;
}

// Checks the whole length first, so value is written only when all n bits are there. n = 0
// succeeds with 0, even at the end of the data.
pu_bool read_bits(pmedia_bit_reader *r, uint32_t n, uint64_t *value) {
    if (n > 32) return fail(r);
    if (pmedia_bit_remaining(r) < n) return fail(r);
    uint64_t v = 0;
    while (n > 0) {
        // Takes what the current byte still has, or less when n is smaller. With bits_left 3 and n
        // 5, the first pass takes 3 bits at shift 0 and the second takes 2 at shift 6.
        const uint32_t take = n < r->bits_left ? n : r->bits_left;
        const uint32_t shift = r->bits_left - take;
        const uint32_t bits = (r->data[r->byte] >> shift) & ((1u << take) - 1u);
        v = (v << take) | bits;
        n -= take;
        r->bits_left = static_cast<uint8_t>(r->bits_left - take);
        if (r->bits_left == 0) {
            ++r->byte;
            r->bits_left = 8;
        }
    }
    *value = v;
    return true;
}

// Leading zeros of an Exp-Golomb code, at most max; false when the data ends or there are
// more.
pu_bool leading_zeros(pmedia_bit_reader *r, uint32_t max, uint32_t *zeros) {
    // The 1 bit that ends the zeros is consumed too, so the reader then stands at the suffix.
    uint32_t z = 0;
    for (;;) {
        uint64_t bit = 0;
        if (!read_bits(r, 1, &bit)) return false;
        if (bit) break;
        if (++z > max) return fail(r);
    }
    *zeros = z;
    return true;
}

// The value is 2^z - 1 plus the z bits after the 1: 00101 has z = 2 and suffix 01, which gives 3 +
// 1 = 4.
pu_bool read_ue(pmedia_bit_reader *r, uint32_t max_zeros, uint64_t *value) {
    uint32_t z = 0;
    if (!leading_zeros(r, max_zeros, &z)) return false;
    uint64_t rest = 0;
    for (uint32_t done = 0; done < z;) {
        // z can reach 63 but read_bits takes at most 32 bits, so a long suffix comes in two parts.
        const uint32_t n = z - done < 32 ? z - done : 32;
        uint64_t part = 0;
        if (!read_bits(r, n, &part)) return false;
        rest = (rest << n) | part;
        done += n;
    }
    *value = ((uint64_t{1} << z) - 1u) + rest;
    return true;
}

}  // namespace

void pmedia_bit_reader_init(pmedia_bit_reader *r, const uint8_t *data, uint32_t length) {
    r->data = data;
    // NULL data counts as empty, so no read dereferences it.
    r->length = data ? length : 0;
    r->byte = 0;
    r->bits_left = r->length ? 8 : 0;
}

pu_bool pmedia_bit_read8(pmedia_bit_reader *r, uint32_t n, uint8_t *value) {
    uint64_t v = 0;
    // A width over 8 has to fail the reader here; when read_bits fails, it has done so already.
    if (n > 8 || !read_bits(r, n, &v)) return n > 8 ? fail(r) : false;
    *value = static_cast<uint8_t>(v);
    return true;
}

pu_bool pmedia_bit_read16(pmedia_bit_reader *r, uint32_t n, uint16_t *value) {
    uint64_t v = 0;
    if (n > 16 || !read_bits(r, n, &v)) return n > 16 ? fail(r) : false;
    *value = static_cast<uint16_t>(v);
    return true;
}

pu_bool pmedia_bit_read32(pmedia_bit_reader *r, uint32_t n, uint32_t *value) {
    uint64_t v = 0;
    if (!read_bits(r, n, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

pu_bool pmedia_bit_skip(pmedia_bit_reader *r, uint64_t n) {
    if (pmedia_bit_remaining(r) < n) return fail(r);
    // used counts from the start of the current byte: with bits_left 3 and n 5 it is 10, so byte
    // moves by 1 and bits_left becomes 6.
    const uint64_t used = uint64_t{8} - r->bits_left + n;
    r->byte = static_cast<uint32_t>(r->byte + used / 8);
    r->bits_left = static_cast<uint8_t>(8 - used % 8);
    return true;
}

uint32_t pmedia_bit_position(const pmedia_bit_reader *r) {
    return r->byte;
}

uint64_t pmedia_bit_remaining(const pmedia_bit_reader *r) {
    if (r->byte >= r->length) return 0;
    return uint64_t{r->length - r->byte - 1u} * 8u + r->bits_left;
}

pu_bool pmedia_bit_read_ue8(pmedia_bit_reader *r, uint8_t *value) {
    uint64_t v = 0;
    if (!read_ue(r, 31, &v)) return false;
    if (v > 0xFF) return fail(r);
    *value = static_cast<uint8_t>(v);
    return true;
}

pu_bool pmedia_bit_read_ue32(pmedia_bit_reader *r, uint32_t *value) {
    uint64_t v = 0;
    if (!read_ue(r, 63, &v)) return false;
    if (v > 0xFFFFFFFFu) return fail(r);
    *value = static_cast<uint32_t>(v);
    return true;
}

pu_bool pmedia_bit_read_se32(pmedia_bit_reader *r, int32_t *value) {
    uint32_t k = 0;
    if (!pmedia_bit_read_ue32(r, &k)) return false;
    // Odd k is positive, even k negative or zero: 3 gives 2 and 4 gives -2.
    const int64_t magnitude = (int64_t{k} + 1) / 2;
    *value = static_cast<int32_t>((k & 1u) ? magnitude : -magnitude);
    return true;
}

pu_bool pmedia_bit_skip_ue(pmedia_bit_reader *r) {
    uint64_t v = 0;
    return read_ue(r, 63, &v);
}
