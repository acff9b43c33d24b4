// SHA-1 (see the header). Written from FIPS 180-4; the test compares it with the standard
// test vectors and with sha1sum.
#include "plugins/veltrano/mstweb_sha1.h"

#include <string.h>

namespace {

// Hashes a byte stream that may arrive in pieces of any size. The context carries the five state
// words, the total length and a partly filled 64-byte block; writing fills the block and runs
// transform each time it is full. Finishing pads through the same write path, stores the digest
// and wipes the context, so the order is init, writes, final, and a further hash needs init again.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Clears the words in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n-- > 0) *v++ = 0;
}

void transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Bytes are joined high byte first whatever the machine's byte order: 61 62 63 80 in hex
        // gives 0x61626380.
        w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) |
               (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // The sum is meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The schedule is derived from the message, so it is not left on the stack.
    wipe(w, sizeof w);
    a = b = c = d = e = 0;
}

}  // namespace

void sha1_init(mstweb_sha1 *context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
    context->length = 0;
    context->used = 0;
}

void sha1_write(mstweb_sha1 *context, const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    context->length += length;
    while (length > 0) {
        // Between rounds used is at most 63, so n is at least 1 and the loop advances. With used
        // at 60 and 10 bytes to add, it takes 4, transforms, then stores 6.
        size_t n = 64 - context->used;
        if (n > length) n = length;
        memcpy(context->block + context->used, p, n);
        context->used += static_cast<uint32_t>(n);
        p += n;
        length -= n;
        if (context->used == 64) {
            transform(context->state, context->block);
            context->used = 0;
        }
    }
}

void sha1_final(mstweb_sha1 *context, uint8_t digest[MSTWEB_SHA1_SIZE]) {
    // Taken before padding, because the writes below also add to length.
    const uint64_t bits = context->length * 8;
    const uint8_t pad = 0x80;
    sha1_write(context, &pad, 1);
    // Zeros run until 8 bytes remain in a block. After 3 message bytes and the 0x80, 52 zeros
    // follow; after 60 bytes, 3 zeros close that block and 56 begin another.
    const uint8_t zero = 0;
    while (context->used != 56) sha1_write(context, &zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // Fills the block to 64, which triggers the last transform.
    sha1_write(context, tail, 8);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(context->state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(context->state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(context->state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(context->state[i]);
    }
    wipe(context, sizeof *context);
}
