// Fuzzes the M3U playlist reader with outside playlist files. The first byte chooses the
// character set (detected line by line, Shift_JIS named, UTF-8 named); the rest is the file.
// Every entry read must be a parsed URI, carry valid UTF-8 in its URI and title, and, when it
// names a local file, lie inside the shared folder.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crawler/pplaylist_m3u.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool valid_utf8(const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        size_t n = 0;
        if (!pu_utf8_get_char_length(text, left, &n) || n == 0 || n > left) return false;
        text += n;
        left -= n;
    }
    return true;
}

const std::string &share() {
    static const std::string dir = [] {
        // Under the working folder, which the fuzz runner makes and removes.
        char cwd[4096];
        check(getcwd(cwd, sizeof cwd) != nullptr);
        std::string s = std::string(cwd) + "/fuzz_m3u_share_" + std::to_string(getpid());
        mkdir(s.c_str(), 0755);
        check(mkdir((s + "/sub").c_str(), 0755) == 0 || errno == EEXIST);
        return s;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const char *const encodings[] = {nullptr, "CP932", "UTF-8"};
    const char *encoding = encodings[data[0] % 3];
    if (encoding) {
        setenv(PPLAYLIST_M3U_ENCODING_VARIABLE, encoding, 1);
    } else {
        unsetenv(PPLAYLIST_M3U_ENCODING_VARIABLE);
    }
    const std::string path = share() + "/sub/list.m3u";
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(fwrite(data + 1, 1, size - 1, f) == size - 1);
    fclose(f);

    pu_str_array shares;
    pu_str_array_init(&shares);
    check(pu_str_array_cato(&shares, (share() + "/").c_str()));
    pu_array entries;
    pu_array_init(&entries, sizeof(pplaylist_m3u_entry));
    pplaylist_m3u_read(path.c_str(), true, &entries, &shares);
    check(pu_array_count(&entries) <= PPLAYLIST_M3U_MAX_ENTRIES);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    for (uint32_t i = 0; i < pu_array_count(&entries); ++i) {
        auto *e = static_cast<pplaylist_m3u_entry *>(pu_array_get_pos(&entries, i));
        check(pu_uri_to_string(&e->uri, &text));
        check(valid_utf8(pu_uchar_array_str(&text)));
        check(e->title == nullptr || valid_utf8(e->title));
        const char *scheme = pu_uri_get_protocol(&e->uri);
        if (scheme != nullptr && strcasecmp(scheme, "file") == 0) {
            pu_uchar_array decoded;
            pu_uchar_array_init(&decoded);
            check(pu_uri_unescape_path(pu_uri_get_path(&e->uri), &decoded));
            check(strncmp(pu_uchar_array_str(&decoded), (share() + "/").c_str(),
                          share().size() + 1) == 0);
            pu_array_free(&decoded);
        }
    }
    pu_array_free(&text);
    pplaylist_m3u_entry_array_free(&entries);
    pu_str_array_free(&shares);
    return 0;
}
