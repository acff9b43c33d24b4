// The file and HTTP output-buffer kinds of pmedia_sink.
#include "media/pmedia_sink.h"

#include "util/pu_alloc.h"
#include "util/pu_file.h"

namespace {

// Both sink records keep base as their first member, because the casts in as_file and as_output
// and the release in output_free rely on the pmedia_sink pointer being the address of the whole
// record.
struct file_sink {
    pmedia_sink base;
    int fd;
};

struct output_buffer_sink {
    pmedia_sink base;
    pu_http_output_buffer *output;
};

void set_user_word(pmedia_sink *sink, uintptr_t word) {
    sink->user_word = word;
}

file_sink *as_file(pmedia_sink *s) {
    return reinterpret_cast<file_sink *>(s);
}

void file_free(pmedia_sink *s) {
    file_sink *f = as_file(s);
    pu_file_flush(f->fd);
    pu_file_close(f->fd);
    pu_alloc_free(f);
}

// The count is passed on even when the write fails, and a caller must compare it with length,
// since a short write can leave a remainder to send.
pu_bool file_write(pmedia_sink *s, const void *data, uint32_t length, uint32_t *written) {
    size_t n = 0;
    pu_bool ok = pu_file_write(as_file(s)->fd, data, length, &n);
    if (written) *written = static_cast<uint32_t>(n);
    return ok;
}

pu_bool file_flush(pmedia_sink *s) {
    return pu_file_flush(as_file(s)->fd);
}

output_buffer_sink *as_output(pmedia_sink *s) {
    return reinterpret_cast<output_buffer_sink *>(s);
}

// Unlike file_free this does not flush, so the body is not ended here; call flush first.
void output_free(pmedia_sink *s) {
    pu_alloc_free(s);
}

pu_bool output_write(pmedia_sink *s, const void *data, uint32_t length, uint32_t *written) {
    if (written) *written = 0;
    if (!pu_http_output_buffer_write(as_output(s)->output, data, length)) return false;
    if (written) *written = length;
    return true;
}

// Ends the response body, so call it after the last write and not between writes.
pu_bool output_flush(pmedia_sink *s) {
    return pu_http_output_buffer_send_eos(as_output(s)->output);
}

}  // namespace

pmedia_sink *pmedia_file_sink_create(const char *path) {
    int fd = -1;
    if (!path || !pu_file_open_truncate(&fd, path)) return nullptr;
    file_sink *f = static_cast<file_sink *>(pu_alloc_zero(sizeof(file_sink)));
    if (!f) {
        // The descriptor has no owner yet, so it is closed here; the file at path stays truncated.
        pu_file_close(fd);
        return nullptr;
    }
    f->base = pmedia_sink{set_user_word, file_free, file_write, file_flush, 0};
    f->fd = fd;
    return &f->base;
}

pmedia_sink *pmedia_output_buffer_sink_create(pu_http_output_buffer *output_buffer) {
    if (!output_buffer) return nullptr;
    output_buffer_sink *o =
        static_cast<output_buffer_sink *>(pu_alloc_zero(sizeof(output_buffer_sink)));
    if (!o) return nullptr;
    // Values follow the field order of pmedia_sink, ending with user_word.
    o->base = pmedia_sink{set_user_word, output_free, output_write, output_flush, 0};
    o->output = output_buffer;
    return &o->base;
}
