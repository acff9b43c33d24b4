// Fuzzes the reader of the thumbnail command file with outside file contents. Every word read
// must be one non-empty line of at most the line limit, without line feed or NUL, within the
// word limit, and the words must be the input's non-empty lines (each less the one carriage
// return before its line feed) in order.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "transport/pmsd_cds_thumbnailer.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The non-empty lines of the text, a carriage return before each line end removed.
std::vector<std::string> lines(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) out.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pu_str_array words;
    pu_str_array_init(&words);
    const bool ok =
        pmsd_cds_thumbnailer_parse_command(reinterpret_cast<const char *>(data), size, &words);
    if (ok) {
        const std::vector<std::string> expected = lines(data, size);
        const uint32_t count = pu_array_count(&words.list);
        check(count <= PMSD_CDS_THUMBNAILER_MAX_WORDS);
        check(count == expected.size());
        for (uint32_t i = 0; i < count; ++i) {
            const char *word = pu_str_array_get_pos(&words, i);
            const size_t length = strlen(word);
            check(length > 0 && length <= PMSD_CDS_THUMBNAILER_MAX_LINE);
            check(strchr(word, '\n') == nullptr);
            check(expected[i] == word);
        }
    }
    pu_str_array_free(&words);
    return 0;
}
