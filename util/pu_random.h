// Random numbers. pu_random_get is a cheap process-wide pseudo-random source for jitter and
// choices that nobody may need to guess; anything used as a secret (session ids, subscription
// ids, nonces) takes its bytes from pu_random_get_strong instead.
#pragma once

#include "util/pu_types.h"

// 0 to 2^31 - 1. Seeded on the first call from 4 bytes of /dev/urandom (little-endian), or
// from the current time when those cannot be read.
uint32_t pu_random_get(void);
// Fills buffer with length bytes from the kernel's cryptographically strong source; false when
// the kernel cannot deliver them (the buffer is then unusable).
pu_bool pu_random_get_strong(void *buffer, size_t length);
