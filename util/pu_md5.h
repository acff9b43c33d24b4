// MD5 message digest (RFC 1321), fed incrementally. Used to identify content and to derive
// stable names; not for anything that needs resistance against a chosen input.
#pragma once

#include "util/pu_types.h"

typedef struct pu_md5 {
    uint32_t state[4];     // A, B, C, D
    uint32_t blocks;       // 64-byte blocks already folded into the state
    uint8_t buffer[64];    // bytes of the block being filled
    uint32_t buffer_used;  // bytes waiting in buffer
} pu_md5;

void pu_md5_init(pu_md5 *ctx);
// Adds length bytes; any number of calls with any lengths give the digest of their concatenation.
void pu_md5_write(pu_md5 *ctx, const void *data, size_t length);
// Pads, appends the bit length and writes the 16-byte digest. The context must be
// initialised again before reuse.
void pu_md5_final(pu_md5 *ctx, uint8_t digest[16]);
