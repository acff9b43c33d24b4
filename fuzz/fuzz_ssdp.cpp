// Fuzzes the readers of SSDP's outside input: received datagrams (request line and header
// lines) and, for the control point, a peer's description checked for its software code. The
// first byte chooses the reader; the rest is the input. Results are checked for what callers
// rely on: a parsed datagram names one of the two methods and gives header lines that hold
// no line break, and a checked description gives one of the three results with its codes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_dvcdsc_software_code.h"
#include "upnp/pupnp_ssdp.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_datagram(const std::string &text) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    const char *method = nullptr;
    if (pupnp_ssdp_parse_request(text.c_str(), static_cast<uint32_t>(text.size()), &headers,
                                 &scratch, &method)) {
        check(method == pu_http_method_notify() || method == pu_http_method_m_search());
        for (uint32_t i = 0; i < pu_array_count(&headers.list); ++i) {
            const char *line = pu_str_array_get_pos(&headers, i);
            check(line != nullptr && strpbrk(line, "\r\n") == nullptr);
        }
        // What the device side reads of a search.
        for (const char *name : {"Host", "MAN", "MX", "ST"}) {
            const char *value = pu_http_header_get_value2(&headers, name);
            check(value == nullptr || strpbrk(value, "\r\n") == nullptr);
        }
    }
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
}

void fuzz_description(const std::string &text) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_http_header_set_str(&headers, "Date", "Sun, 06 Nov 1994 08:49:37 GMT", true);
    pupnp_dvcdsc_software_code result;
    pupnp_dvcdsc_software_code_init(&result);
    if (pupnp_dvcdsc_software_code_parser_parse(text.data(), static_cast<uint32_t>(text.size()),
                                                &headers, &result)) {
        check(result.result >= PUPNP_DVCDSC_SOFTWARE_CODE_NONE &&
              result.result <= PUPNP_DVCDSC_SOFTWARE_CODE_NOT_VERIFIED);
        check((result.result == PUPNP_DVCDSC_SOFTWARE_CODE_NONE) ==
              (pu_array_count(&result.codes.list) == 0));
    }
    pupnp_dvcdsc_software_code_free(&result);
    pu_str_array_free(&headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The datagram is read from a NUL-terminated receive buffer, as the SSDP part holds it.
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        fuzz_description(input);
    } else {
        fuzz_datagram(input);
    }
    return 0;
}
