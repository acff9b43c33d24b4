// Fuzzes the X_DeviceConfiguration request and response parsers with outside SOAP bodies. The
// first byte chooses the parser; the rest is the body. Whatever parses is made again and must
// parse back to the same value.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_soap_codec.h"
#include "server/services/xdcs_action.h"

namespace {

using fuzz_soap_codec::buffers;
using fuzz_soap_codec::check;

// The pointer is borrowed from the array; callers pass body.used beside it as the length.
const char *text(const pu_uchar_array &body) {
    return reinterpret_cast<const char *>(body.data);
}

using empty_parser = pu_bool (*)(const char *, size_t, pu_param *);
using empty_maker = pu_bool (*)(pu_uchar_array *, uint32_t);
using one_parser = pu_bool (*)(const char *, size_t, pu_param *, const char **);
using one_maker = pu_bool (*)(pu_uchar_array *, uint32_t, const char *);

// For actions that carry no value: a body the parser rejects is a normal outcome, but a message
// built by make has to be accepted. With no value to compare, that acceptance is the whole test.
void empty(buffers &b, const char *body, size_t size, empty_parser parse, empty_maker make) {
    if (!parse(body, size, &b.first)) return;
    check(make(&b.body, 1));
    check(parse(text(b.body), b.body.used, &b.second));
}

void one(buffers &b, const char *body, size_t size, one_parser parse, one_maker make) {
    const char *value = nullptr, *again = nullptr;
    if (!parse(body, size, &b.first, &value)) return;
    check(value != nullptr && make(&b.body, 1, value));
    // The second parse fills b.second, so the first list stays as it was while value is still
    // needed for the comparison.
    check(parse(text(b.body), b.body.used, &b.second, &again));
    // again starts as null, so a parse that succeeds without setting it aborts here before strcmp
    // could read a null pointer.
    check(again != nullptr && strcmp(value, again) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // A one-byte input gives an empty body, which still goes to the parser.
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    buffers b;
    // A first byte of 6 gives 6 % 4 = 2, the set request; default is reached only by remainder 3.
    switch (data[0] % 4) {
        case 0:
            empty(b, input.c_str(), input.size(), xdcs_parse_get_friendly_name,
                  xdcs_make_get_friendly_name);
            break;
        case 1:
            one(b, input.c_str(), input.size(), xdcs_parse_get_friendly_name_response,
                xdcs_make_get_friendly_name_response);
            break;
        case 2:
            one(b, input.c_str(), input.size(), xdcs_parse_set_friendly_name,
                xdcs_make_set_friendly_name);
            break;
        default:
            empty(b, input.c_str(), input.size(), xdcs_parse_set_friendly_name_response,
                  xdcs_make_set_friendly_name_response);
            break;
    }
    return 0;
}
