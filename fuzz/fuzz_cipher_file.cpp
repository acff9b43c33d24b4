// Fuzzes the DRM stand-in's container reader with outside files. Whatever the bytes, a
// container that parses must account for every byte of the file (64 + content + block), give
// back a block of exactly its recorded length, and keep its recording's bytes when its block
// is replaced; a file that does not parse must be left untouched by a write.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/drm/pdrm_cipher_file.h"
#include "util/pu_alloc.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The one scratch file of the run, removed when the program ends.
char g_path[] = "/tmp/fuzz_cipher_file_XXXXXX";

void remove_temp() {
    unlink(g_path);
}

std::string temp_path() {
    int fd = mkstemp(g_path);
    check(fd >= 0);
    close(fd);
    atexit(remove_temp);
    return g_path;
}

bool write_all(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

std::string read_all(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    check(f != nullptr);
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = temp_path();
    cipher_file_context *ctx = cipher_file_context_global_get_instance();
    pdrm_cipher_file_header header;
    const bool parsed = pdrm_cipher_file_header_parse(data, size, size, &header) != 0;
    if (parsed) {
        check(PDRM_CIPHER_FILE_HEADER_SIZE + header.content_length + header.block_length == size);
        check(header.block_length <= PDRM_CIPHER_FILE_BLOCK_MAX);
    }
    check(write_all(path, data, size));
    cipher_file_status status;
    check((cipher_file_get_status(path.c_str(), &status, ctx) != 0) == parsed);
    char *text = nullptr;
    if (cipher_file_read_didl(path.c_str(), &text, ctx)) {
        check(parsed && strlen(text) == header.block_length);
        pu_alloc_free(text);
    }
    const std::string before(reinterpret_cast<const char *>(data), size);
    if (cipher_file_write_didl(path.c_str(), "<DIDL-Lite/>", ctx)) {
        check(parsed);
        std::string after = read_all(path);
        const size_t content_end = PDRM_CIPHER_FILE_HEADER_SIZE + header.content_length;
        check(after.size() == content_end + 12);
        check(after.compare(PDRM_CIPHER_FILE_HEADER_SIZE, header.content_length, before,
                            PDRM_CIPHER_FILE_HEADER_SIZE, header.content_length) == 0);
        check(after.compare(content_end, 12, "<DIDL-Lite/>") == 0);
    } else {
        check(read_all(path) == before);
    }
    return 0;
}
