// Byte packing. The values are assembled byte by byte with shifts, which is independent of
// the host's byte order and of the buffer's alignment; floats are moved through their
// integer bit patterns with std::bit_cast, so no aliasing rule is bent.
#include "util/pu_pack.h"

#include <bit>

namespace {

// Four templates do the work, one per direction and byte order, and the public functions only fix
// the width. When packing, the width follows from the value's type; when unpacking it is named
// explicitly, because the byte pointer does not reveal it. Buffers must hold the full width, as no
// length is passed or checked. The host's byte order is reported at the end but plays no part in
// the packing.
template <typename T>
void pack_le(uint8_t *buf, T value) {
    // The cast keeps the low 8 bits of each shift: 0x12345678 is stored as 78 56 34 12.
    for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
void pack_be(uint8_t *buf, T value) {
    // The same shifts with the index mirrored, so the lowest byte lands last: 0x12345678 is stored
    // as 12 34 56 78.
    for (size_t i = 0; i < sizeof(T); ++i)
        buf[sizeof(T) - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T unpack_le(const uint8_t *buf) {
    T value = 0;
    // Each byte is widened to T before the shift; left as an int, it could not be shifted by the
    // 32 or more bits that the upper half of a 64-bit value needs.
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(buf[i]) << (8 * i));
    return value;
}

template <typename T>
T unpack_be(const uint8_t *buf) {
    T value = 0;
    // Earlier bytes move up as each new one enters: 12 34 gives 0x12, then 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | buf[i]);
    return value;
}

}  // namespace

void pu_uint16_pack(uint8_t *buf, uint16_t value) {
    pack_le(buf, value);
}
void pu_uint16_unpack(const uint8_t *buf, uint16_t *value) {
    *value = unpack_le<uint16_t>(buf);
}
void pu_uint16_pack_big(uint8_t *buf, uint16_t value) {
    pack_be(buf, value);
}
void pu_uint16_unpack_big(const uint8_t *buf, uint16_t *value) {
    *value = unpack_be<uint16_t>(buf);
}

void pu_uint32_pack(uint8_t *buf, uint32_t value) {
    pack_le(buf, value);
}
void pu_uint32_unpack(const uint8_t *buf, uint32_t *value) {
    *value = unpack_le<uint32_t>(buf);
}
void pu_uint32_pack_big(uint8_t *buf, uint32_t value) {
    pack_be(buf, value);
}
void pu_uint32_unpack_big(const uint8_t *buf, uint32_t *value) {
    *value = unpack_be<uint32_t>(buf);
}

void pu_uint64_pack(uint8_t *buf, uint64_t value) {
    pack_le(buf, value);
}
void pu_uint64_unpack(const uint8_t *buf, uint64_t *value) {
    *value = unpack_le<uint64_t>(buf);
}
void pu_uint64_pack_big(uint8_t *buf, uint64_t value) {
    pack_be(buf, value);
}
void pu_uint64_unpack_big(const uint8_t *buf, uint64_t *value) {
    *value = unpack_be<uint64_t>(buf);
}

// The bit pattern is kept exactly, with no numeric conversion: 1.0f is 0x3f800000 and is stored as
// 00 00 80 3f.
void pu_float32_pack(uint8_t *buf, float value) {
    pack_le(buf, std::bit_cast<uint32_t>(value));
}
void pu_float32_unpack(const uint8_t *buf, float *value) {
    *value = std::bit_cast<float>(unpack_le<uint32_t>(buf));
}
void pu_float32_pack_big(uint8_t *buf, float value) {
    pack_be(buf, std::bit_cast<uint32_t>(value));
}
void pu_float32_unpack_big(const uint8_t *buf, float *value) {
    *value = std::bit_cast<float>(unpack_be<uint32_t>(buf));
}

void pu_float64_pack(uint8_t *buf, double value) {
    pack_le(buf, std::bit_cast<uint64_t>(value));
}
void pu_float64_unpack(const uint8_t *buf, double *value) {
    *value = std::bit_cast<double>(unpack_le<uint64_t>(buf));
}
void pu_float64_pack_big(uint8_t *buf, double value) {
    pack_be(buf, std::bit_cast<uint64_t>(value));
}
void pu_float64_unpack_big(const uint8_t *buf, double *value) {
    *value = std::bit_cast<double>(unpack_be<uint64_t>(buf));
}

// Settled at compile time. A host that is neither little- nor big-endian would give 0 here and
// false from both predicates below.
int pu_endian_get(void) {
    return std::endian::native == std::endian::little ? 1 : 0;
}
pu_bool pu_endian_is_little(void) {
    return std::endian::native == std::endian::little;
}
pu_bool pu_endian_is_big(void) {
    return std::endian::native == std::endian::big;
}
