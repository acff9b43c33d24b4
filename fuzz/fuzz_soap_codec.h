// What the SOAP action codec fuzz programs share: the abort on a broken invariant and the
// buffers of one round trip (the arguments read from the input, the body made from them and
// the arguments read back from that body).
#pragma once

#include <stdlib.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

namespace fuzz_soap_codec {

inline void check(bool condition) {
    if (!condition) abort();
}

struct buffers {
    buffers() {
        pu_str_array_init(&first);
        pu_str_array_init(&second);
        pu_uchar_array_init(&body);
    }
    ~buffers() {
        pu_str_array_free(&first);
        pu_str_array_free(&second);
        pu_array_free(&body);
    }
    buffers(const buffers &) = delete;
    buffers &operator=(const buffers &) = delete;

    pu_param first, second;
    pu_uchar_array body;
};

}  // namespace fuzz_soap_codec
