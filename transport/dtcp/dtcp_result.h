// How the DTCP modules read the results of the box's DRM library: engine and key-exchange
// calls (pdtcp_) succeed at 255 or below, sending and receiving calls (pdrm_) below 0x4000,
// container and checker calls when nonzero. Every caller tests a result through one of these,
// so a rule lives in one place; failures are logged with the code in hexadecimal.
#pragma once

#include <stdint.h>

inline bool dtcp_pdtcp_succeeded(uint32_t result) {
    return result <= 0xffu;
}
inline bool dtcp_pdrm_succeeded(uint32_t result) {
    return result < 0x4000u;
}
inline bool dtcp_lib_succeeded(int result) {
    return result != 0;
}
