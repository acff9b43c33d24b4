// The bit reader of the media parsers: reads fields most significant bit first from a byte
// buffer it never reads past, with the Exp-Golomb codes of the video parameter sets. Every
// read is false when the data ends; a failed read leaves the reader at the end of its data so
// that later reads fail too.
#pragma once

#include <stdint.h>

#include "util/pu_types.h"

typedef struct pmedia_bit_reader {
    const uint8_t *data;
    uint32_t length;
    uint32_t byte;      // index of the next byte
    uint8_t bits_left;  // bits left in data[byte] (8 when the byte is untouched)
} pmedia_bit_reader;

void pmedia_bit_reader_init(pmedia_bit_reader *r, const uint8_t *data, uint32_t length);
// n bits (at most 8, 16 or 32) into value.
pu_bool pmedia_bit_read8(pmedia_bit_reader *r, uint32_t n, uint8_t *value);
pu_bool pmedia_bit_read16(pmedia_bit_reader *r, uint32_t n, uint16_t *value);
pu_bool pmedia_bit_read32(pmedia_bit_reader *r, uint32_t n, uint32_t *value);
pu_bool pmedia_bit_skip(pmedia_bit_reader *r, uint64_t n);
// The byte that holds the next bit.
uint32_t pmedia_bit_position(const pmedia_bit_reader *r);
// Bits left to read.
uint64_t pmedia_bit_remaining(const pmedia_bit_reader *r);
// Exp-Golomb ue(v): false when the data ends or the value does not fit the type (8 bits
// allow 31 leading zeros of which the value must still fit; 32 bits 63 leading zeros).
pu_bool pmedia_bit_read_ue8(pmedia_bit_reader *r, uint8_t *value);
pu_bool pmedia_bit_read_ue32(pmedia_bit_reader *r, uint32_t *value);
pu_bool pmedia_bit_read_se32(pmedia_bit_reader *r, int32_t *value);
pu_bool pmedia_bit_skip_ue(pmedia_bit_reader *r);
