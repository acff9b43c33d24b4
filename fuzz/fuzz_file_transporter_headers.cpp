// Fuzzes the file transporter's readers of request header values: the entity-tag list of
// If-Match / If-None-Match and the transfer-mode check over a fourth protocolInfo field. The
// input is split at its first NUL into the header value and the other text. A list holding
// "*" as a whole entry (spaces and tabs around it aside) must match any tag; a matched tag must
// occur in the list; the mode check must leave a mode from 0 to 3 and refuse only with 406.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_transporter.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string value = input.substr(0, split);
    const std::string other = split == std::string::npos ? "" : input.substr(split + 1);
    const std::string tag = other.c_str();

    const bool matched = pmsd_file_transporter_match_etag_list(value.c_str(), tag.c_str());
    if (value == "*") check(matched);
    // An entry that is "*" but for the spaces and tabs around it matches too.
    if (value.find('\\') == std::string::npos) {
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            std::string entry = value.substr(start, comma - start);
            const size_t first = entry.find_first_not_of(" \t");
            const size_t last = entry.find_last_not_of(" \t");
            if (first != std::string::npos && entry.substr(first, last - first + 1) == "*") {
                check(matched);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (matched && value.find('*') == std::string::npos && value.find('\\') == std::string::npos) {
        check(value.find(tag) != std::string::npos);
    }

    static const char *const kClasses[] = {"object.item.videoItem", "object.item.imageItem",
                                           "object.item.audioItem.musicTrack", "object.item"};
    for (int32_t asked = 0; asked <= 3; ++asked) {
        int32_t mode = asked;
        const char *status = nullptr;
        const char *upnp_class = kClasses[size % 4];
        const bool allowed =
            pmsd_transporter_check_transfer_mode(value.c_str(), upnp_class, &mode, &status);
        check(mode >= 0 && mode <= 3);
        if (asked != 0) check(mode == asked);
        if (allowed) check(status == nullptr);
        if (status != nullptr) check(!allowed && strcmp(status, "406") == 0);
    }
    return 0;
}
