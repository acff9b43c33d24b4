// Byte packing: fixed-width integers and IEEE 754 floats written to and read from byte
// buffers in an explicit byte order, with no alignment demand on the buffer. Stored and
// wire formats of the system go through these, so a record written on the 32-bit ARM box
// reads the same on x86_64. Names without suffix are little-endian, "_big" big-endian.
#pragma once

#include "util/pu_types.h"

void pu_uint16_pack(uint8_t *buf, uint16_t value);
void pu_uint16_unpack(const uint8_t *buf, uint16_t *value);
void pu_uint16_pack_big(uint8_t *buf, uint16_t value);
void pu_uint16_unpack_big(const uint8_t *buf, uint16_t *value);

void pu_uint32_pack(uint8_t *buf, uint32_t value);
void pu_uint32_unpack(const uint8_t *buf, uint32_t *value);
void pu_uint32_pack_big(uint8_t *buf, uint32_t value);
void pu_uint32_unpack_big(const uint8_t *buf, uint32_t *value);

void pu_uint64_pack(uint8_t *buf, uint64_t value);
void pu_uint64_unpack(const uint8_t *buf, uint64_t *value);
void pu_uint64_pack_big(uint8_t *buf, uint64_t value);
void pu_uint64_unpack_big(const uint8_t *buf, uint64_t *value);

// Floats travel as their bit patterns (single: 4 bytes, double: 8 bytes).
void pu_float32_pack(uint8_t *buf, float value);
void pu_float32_unpack(const uint8_t *buf, float *value);
void pu_float32_pack_big(uint8_t *buf, float value);
void pu_float32_unpack_big(const uint8_t *buf, float *value);

void pu_float64_pack(uint8_t *buf, double value);
void pu_float64_unpack(const uint8_t *buf, double *value);
void pu_float64_pack_big(uint8_t *buf, double value);
void pu_float64_unpack_big(const uint8_t *buf, double *value);

// Byte order of the host: 1 on a little-endian host, 0 on a big-endian one.
int pu_endian_get(void);
pu_bool pu_endian_is_little(void);
pu_bool pu_endian_is_big(void);
