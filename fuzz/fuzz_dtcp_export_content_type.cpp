// Fuzzes the DTCP exporter's Content-Type of a POST, built from the content format of the
// protocolInfo that another server gave for the item: a result must keep the type, name the
// box's address and port, and carry a contentformat value of at most 256 bytes that stands in
// the input and holds no parameter separator.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "transport/dtcp/dtcp_transporter_exporter.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.find('\0') != std::string::npos) return 0;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (dtcp_transporter_exporter_make_content_type(input.c_str(), "192.168.0.2", 8999, &out)) {
        const std::string text = pu_uchar_array_str(&out);
        const std::string type = input.substr(0, input.find(';'));
        const std::string middle = ";DTCP1HOST=192.168.0.2;DTCP1PORT=8999;CONTENTFORMAT=";
        check(text.compare(0, type.size(), type) == 0);
        check(text.compare(type.size(), middle.size(), middle) == 0);
        const std::string value = text.substr(type.size() + middle.size());
        check(value.size() <= 256);
        check(value.find_first_of("; \t") == std::string::npos);
        check(input.find(value) != std::string::npos);
        check(strcasestr(input.c_str(), "contentformat=") != nullptr);
    }
    pu_array_free(&out);
    return 0;
}
