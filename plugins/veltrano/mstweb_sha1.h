// SHA-1 (FIPS 180-4), only to read the 20-byte password files that earlier versions stored;
// new passwords are stored as argon2id strings (mstweb_model_login). The scratch space of the
// transform is cleared after each block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MSTWEB_SHA1_SIZE 20

typedef struct mstweb_sha1 {
    uint32_t state[5];
    uint64_t length;  // bytes written
    uint8_t block[64];
    uint32_t used;  // bytes in block
} mstweb_sha1;

void sha1_init(mstweb_sha1 *context);
void sha1_write(mstweb_sha1 *context, const void *data, size_t length);
// The digest in the standard byte order; the context is cleared afterwards.
void sha1_final(mstweb_sha1 *context, uint8_t digest[MSTWEB_SHA1_SIZE]);
