// Fuzzes the X_DeviceManager request and response parsers with outside SOAP bodies. The first
// byte chooses the parser; the rest is the body. A boolean that parses is written again and
// must read back to the same value.
#include <stdint.h>
#include <stdlib.h>

#include "server/services/xdms_action.h"

namespace {

// Aborting makes libFuzzer report the input as a crash, also in builds where assert is compiled
// out.
void check(bool condition) {
    if (!condition) abort();
}

// Ties the list and the array to a scope, so the early return in round_trip frees them too.
struct buffers {
    buffers() {
        pu_str_array_init(&params);
        pu_uchar_array_init(&body);
    }
    ~buffers() {
        pu_str_array_free(&params);
        pu_array_free(&body);
    }
    const char *text() const { return reinterpret_cast<const char *>(body.data); }
    pu_param params;
    pu_uchar_array body;
};

using boolean_parser = pu_bool (*)(const char *, size_t, pu_param *, pu_bool *);
using boolean_maker = pu_bool (*)(pu_uchar_array *, uint32_t, pu_bool);

// Both parses share b.params: the result is a pu_bool held in a local, so reusing the list cannot
// disturb the first value.
void round_trip(const char *data, size_t size, boolean_parser parse, boolean_maker make) {
    buffers b;
    pu_bool value = false;
    if (!parse(data, size, &b.params, &value)) return;
    check(make(&b.body, 1, value));
    // Starts as the opposite of value, so a parse that returns true without writing its result is
    // caught: with value true, again would stay false and the comparison would abort.
    pu_bool again = !value;
    check(parse(b.text(), b.body.used, &b.params, &again));
    check(again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // This points into the fuzzer's own buffer, which has no terminating NUL, so the parsers must
    // stop at length. A one-byte input gives length 0.
    const char *body = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    buffers b;
    switch (data[0] % 6) {
        case 0:
            // Results are ignored here, so only a crash or a sanitizer report can fail these
            // cases. The second parser gets the list as the first left it.
            xdms_parse_start(body, length, &b.params);
            xdms_parse_stop_response(body, length, &b.params);
            break;
        case 1:
            xdms_parse_get_status(body, length, &b.params);
            xdms_parse_get_auto_run(body, length, &b.params);
            break;
        case 2:
            round_trip(body, length, xdms_parse_set_auto_run, xdms_make_set_auto_run);
            break;
        case 3:
            round_trip(body, length, xdms_parse_get_status_response, xdms_make_get_status_response);
            break;
        case 4:
            round_trip(body, length, xdms_parse_get_auto_run_response,
                       xdms_make_get_auto_run_response);
            break;
        default:
            xdms_parse_set_auto_run_response(body, length, &b.params);
            xdms_parse_start_response(body, length, &b.params);
            break;
    }
    return 0;
}
