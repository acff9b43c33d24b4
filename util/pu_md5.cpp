// MD5 after RFC 1321. The block count is 32 bits wide, so the encoded message length is
// exact up to 256 GiB; the decoded message words are wiped after each block so that no
// copy of the input lingers on the stack.
#include "util/pu_md5.h"

#include <string.h>

#include "util/pu_pack.h"

namespace {

// Turns a byte stream into a 16-byte digest. pu_md5_init sets the start state, pu_md5_write folds
// complete 64-byte blocks into it through transform and keeps the remainder in the context, and
// pu_md5_final sends the padding through pu_md5_write before packing the state. The calls must
// come in that order. All progress lives in the caller's context, so separate contexts can be fed
// independently.
constexpr uint32_t k_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint8_t k_shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) pu_uint32_unpack(block + 4 * i, &m[i]);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words in a different order: here i = 16, 17, 18 give g = 1,
            // 6, 11, and the mask keeps the index inside m.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Needs the old a and b, so it comes before the four values move along. The sums wrap
        // modulo 2^32, as the algorithm requires.
        uint32_t next = b + rotl(a + f + k_sines[i] + m[g], k_shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // A plain memset of a dying local may be dropped by the optimiser; the volatile
    // pointer keeps the stores.
    volatile uint32_t *wipe = m;
    for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

}  // namespace

void pu_md5_init(pu_md5 *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->blocks = 0;
    ctx->buffer_used = 0;
}

void pu_md5_write(pu_md5 *ctx, const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // With 10 bytes waiting and 100 arriving, 54 complete the block and the other 46 end up at the
    // start of the buffer.
    if (ctx->buffer_used > 0) {
        size_t take = 64 - ctx->buffer_used;
        if (take > length) take = length;
        memcpy(ctx->buffer + ctx->buffer_used, p, take);
        ctx->buffer_used += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (ctx->buffer_used < 64) return;
        transform(ctx->state, ctx->buffer);
        ++ctx->blocks;
        ctx->buffer_used = 0;
    }
    // Whole blocks are read straight from the caller's memory; alignment does not matter because
    // transform unpacks the words byte by byte.
    while (length >= 64) {
        transform(ctx->state, p);
        ++ctx->blocks;
        p += 64;
        length -= 64;
    }
    if (length > 0) {
        memcpy(ctx->buffer, p, length);
        ctx->buffer_used = static_cast<uint32_t>(length);
    }
}

void pu_md5_final(pu_md5 *ctx, uint8_t digest[16]) {
    // Taken before the padding is written, since pu_md5_write changes blocks and buffer_used.
    uint64_t bits = (static_cast<uint64_t>(ctx->blocks) * 64 + ctx->buffer_used) * 8;
    // 0x80, zeros up to 56 bytes into a block, then the 64-bit length little-endian.
    uint8_t tail[72] = {0x80};
    // With 3 bytes waiting, pad is 53 and 61 bytes complete the block. With 56 waiting the length
    // no longer fits, so pad is 64 and the 72 bytes, the most tail can hold, run into a second
    // block.
    size_t pad = (ctx->buffer_used < 56) ? 56 - ctx->buffer_used : 120 - ctx->buffer_used;
    pu_uint64_pack(tail + pad, bits);
    pu_md5_write(ctx, tail, pad + 8);
    for (int i = 0; i < 4; ++i) pu_uint32_pack(digest + 4 * i, ctx->state[i]);
}
