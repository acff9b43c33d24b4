// MIME type comparison and parameter lookup over plain NUL-terminated texts.
#include "util/http/pu_mime.h"

#include <string.h>

#include "util/pu_str.h"

namespace {

// Copies n bytes and a NUL when they fit size bytes.
pu_bool copy_out(const char *s, size_t n, char *buffer, size_t size) {
    // The test is n >= size because the NUL needs a byte too: "audio" needs a size of at least 6.
    // On refusal the buffer is left untouched.
    if (buffer == nullptr || n >= size) return false;
    memcpy(buffer, s, n);
    buffer[n] = '\0';
    return true;
}

}  // namespace

pu_bool pu_mime_type_major_equal(const char *type, const char *major) {
    if (type == nullptr || major == nullptr) return false;
    size_t n = pu_str_len(major);
    // The length test comes before type[n] is read, which keeps the index inside the text. For
    // "audio/mpeg" and "audio", n is 5 and type[5] is the "/".
    return pu_str_case_diffn(type, n, major) == 0 && pu_str_len(type) > n && type[n] == '/';
}

pu_bool pu_mime_type_sub_equal(const char *type, const char *sub) {
    if (type == nullptr || sub == nullptr) return false;
    size_t slash = pu_str_chr(type, '/');
    // pu_str_chr gives an index, and that of the terminating NUL when the character is absent.
    if (type[slash] == '\0') return false;
    const char *after = type + slash + 1;
    size_t n = pu_str_len(sub);
    if (pu_str_len(after) < n || pu_str_case_diffn(after, n, sub) != 0) return false;
    // The character after the match must end the name, so "plain" does not match "text/plainer".
    char c = after[n];
    return c == '\0' || c == '\t' || c == ' ' || c == ';';
}

pu_bool pu_mime_type_get_parameter_value(const char *type, const char *name, char *buffer,
                                         size_t size) {
    if (type == nullptr || name == nullptr) return false;
    size_t n = pu_str_len(name);
    for (const char *p = strchr(type, ';'); p != nullptr; p = strchr(p + 1, ';')) {
        const char *q = p + 1;
        while (*q == ' ') ++q;
        // A remainder longer than n guarantees that q[n] lies before the terminator. A mismatch
        // moves on to the next ";".
        if (pu_str_len(q) <= n || pu_str_case_diffn(q, n, name) != 0 || q[n] != '=') continue;
        const char *value = q + n + 1;
        // The first match decides: an empty value is returned as an empty text, and one that does
        // not fit gives false without trying later parameters.
        return copy_out(value, strcspn(value, "; \t"), buffer, size);
    }
    return false;
}

pu_bool pu_mime_type_get_major(const char *type, char *buffer, size_t size) {
    if (type == nullptr) return false;
    size_t slash = pu_str_chr(type, '/');
    if (type[slash] == '\0' || slash == 0) return false;
    return copy_out(type, slash, buffer, size);
}

pu_bool pu_mime_type_get_sub(const char *type, char *buffer, size_t size) {
    if (type == nullptr) return false;
    size_t slash = pu_str_chr(type, '/');
    if (type[slash] == '\0') return false;
    const char *sub = type + slash + 1;
    size_t n = pu_str_chr(sub, ';');
    if (n == 0) return false;
    return copy_out(sub, n, buffer, size);
}
