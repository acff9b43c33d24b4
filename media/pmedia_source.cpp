// The memory, file and buffered-file kinds of pmedia_source.
//
// The file kinds keep two copies of their path: the one that open uses, cut at the first "?",
// and the one with the query, from which get_uri builds a "file://" URI, so that a resource
// path that carries derived-picture parameters still names them. Freeing a file kind closes a
// descriptor that is still open.
#include "media/pmedia_source.h"

#include <string.h>

#include <string_view>

#include "media/pmedia_source_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

// Implements three kinds of byte stream behind one table of function pointers. A create function
// allocates a zeroed record and fills the table; a setter then stores the data or the path, and
// open, read, seek and close work on the record that begins with that table. The memory kind
// copies out of a borrowed buffer, the plain file kind passes calls on to its descriptor, and the
// buffered kind reads through an input buffer and tracks its own offset. Both file kinds use a
// descriptor of -1 for "closed", and their reads, seeks and size queries fail until open succeeds.
const char kTag[] = "pmedia_file_source";

// base has to stay the first member: callers hold a pointer to it, as_memory casts that pointer
// back to the whole record, and memory_free releases the block through it. The same holds for the
// two file records below.
struct memory_source {
    pmedia_source base;
    const uint8_t *data;
    uint64_t size;
    // Stays within 0..size: set_buffer and open reset it, seek refuses larger offsets, and read
    // advances by no more than what is left. memory_read depends on this when it subtracts.
    uint64_t position;
};

// Fields shared by the two file kinds.
struct file_paths {
    char *path;             // what open uses: no query
    char *path_with_query;  // what get_uri names
};

struct file_source {
    pmedia_source base;
    file_paths paths;
    int fd;
    // Taken once, by open. file_get_size answers from it, so a file that grows afterwards shows
    // its new size only after the next open.
    pu_file_status status;
};

struct buffered_file_source {
    pmedia_source base;
    file_paths paths;
    // Allocated by create and freed by buffered_free. It outlives close, so a source can be
    // reopened without a new allocation.
    uint8_t *buffer;
    // Reads ahead of the caller, so the descriptor's own offset can lie beyond position.
    pu_file_input_buffer input;
    int fd;
    pu_file_status status;
    uint64_t position;  // logical offset of the next byte, kept here so no lookup costs a call
};

pu_bool reserved_any(pmedia_source *, uintptr_t) {
    return true;
}

// ---- memory source

memory_source *as_memory(pmedia_source *s) {
    return reinterpret_cast<memory_source *>(s);
}

void memory_free(pmedia_source *s) {
    pu_alloc_free(s);
}

// Opening rewinds, so a source that one reader has used up can be opened again by the next.
pu_bool memory_open(pmedia_source *s) {
    as_memory(s)->position = 0;
    return true;
}

pu_bool memory_close(pmedia_source *) {
    return true;
}

// Gives what is left when that is less than length. With size 10 and position 8, a request for 4
// copies 2 bytes and succeeds; the next one sets the count to 0 and fails. A request for 0 bytes
// fails too.
pu_bool memory_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    memory_source *m = as_memory(s);
    uint64_t left = m->size - m->position;
    // The comparison is made in 64 bits, and left is narrowed only when it is smaller than length,
    // so the cast cannot lose bits.
    uint32_t n = left < length ? static_cast<uint32_t>(left) : length;
    if (count) *count = n;
    if (n == 0) return false;
    memcpy(buffer, m->data + m->position, n);
    m->position += n;
    return true;
}

pu_bool memory_get_size(pmedia_source *s, uint64_t *size) {
    *size = as_memory(s)->size;
    return true;
}

pu_bool memory_get_position(pmedia_source *s, uint64_t *position) {
    *position = as_memory(s)->position;
    return true;
}

// The URI is the same for every memory source, so it cannot tell two buffers apart.
pu_bool memory_get_uri(pmedia_source *, pu_uri *uri) {
    pu_uri_reset(uri);
    return pu_uri_parse(uri, "memory:///");
}

// An offset equal to size is accepted and leaves nothing to read; one byte more is refused and the
// position stays where it was.
pu_bool memory_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    memory_source *m = as_memory(s);
    if (offset > m->size) return false;
    m->position = offset;
    if (position) *position = offset;
    return true;
}

// The clone shares the borrowed bytes and starts at position 0, so the caller's buffer has to
// outlive both sources.
pu_bool memory_clone(pmedia_source *s, pmedia_source **out) {
    *out = pmedia_memory_source_create();
    if (!*out) return false;
    memory_source *m = as_memory(s);
    return pmedia_memory_source_set_buffer(*out, m->data, m->size);
}

// ---- paths of the file kinds

void paths_clear(file_paths *p) {
    pu_alloc_free(p->path);
    pu_alloc_free(p->path_with_query);
    p->path = nullptr;
    p->path_with_query = nullptr;
}

// Stores text in both fields, the opening path cut at its first "?".
pu_bool paths_set(file_paths *p, const char *text) {
    // The old paths go first, so a failure further down leaves both fields null rather than naming
    // the previous file.
    paths_clear(p);
    if (!text) return false;
    std::string_view whole(text);
    // Without a "?", find returns npos and substr keeps the whole text. "/a/b.tif?w=10" is cut to
    // "/a/b.tif", while the other field keeps all of it.
    std::string_view cut = whole.substr(0, whole.find('?'));
    char *path = static_cast<char *>(pu_alloc(cut.size() + 1));
    // The new path stays in a local until both allocations have succeeded. On failure it is
    // therefore freed here by itself, as paths_clear does not know of it.
    if (!path || !pu_str_clone(text, &p->path_with_query)) {
        pu_alloc_free(path);
        paths_clear(p);
        return false;
    }
    memcpy(path, cut.data(), cut.size());
    path[cut.size()] = '\0';
    p->path = path;
    return true;
}

pu_bool paths_set_uri(file_paths *p, const char *text) {
    if (!text) {
        paths_clear(p);
        return false;
    }
    if (strncmp(text, "file://", 7) != 0) return paths_set(p, text);
    pu_uri uri;
    pu_uri_init(&uri);
    pu_uchar_array decoded;
    pu_uchar_array_init(&decoded);
    pu_bool ok = pu_uri_parse(&uri, text) && pu_uri_get_path(&uri) &&
                 pu_uri_unescape(pu_uri_get_path(&uri), &decoded) &&
                 paths_set(p, pu_uchar_array_str(&decoded));
    pu_uri_free(&uri);
    pu_array_free(&decoded);
    // An early failure, such as a URI that does not parse, skips paths_set, so the old paths are
    // still there and have to be cleared here.
    if (!ok) paths_clear(p);
    return ok;
}

// Resets uri before any check, so the early failures leave no earlier URI in it. A relative path
// has no file URI; warn decides whether that is logged, which the plain kind asks for and the
// buffered kind does not.
pu_bool paths_get_uri(const file_paths *p, pu_uri *uri, bool warn) {
    pu_uri_reset(uri);
    if (!p->path_with_query) return false;
    if (!pu_file_is_absolute_path(p->path_with_query)) {
        if (warn)
            pu_log_w(kTag, "Can't get uri from relative path. To get uri, set absolute path.");
        return false;
    }
    pu_uchar_array file_uri, decoded;
    pu_uchar_array_init(&file_uri);
    pu_uchar_array_init(&decoded);
    // The path is turned into a file URI and unescaped again before parsing, so the parser meets
    // the "?" of a stored query as a plain character.
    pu_bool ok = pu_uri_path_to_file_uri(p->path_with_query, &file_uri) &&
                 pu_uri_unescape(pu_uchar_array_str(&file_uri), &decoded) &&
                 pu_uri_parse(uri, pu_uchar_array_str(&decoded));
    pu_array_free(&file_uri);
    pu_array_free(&decoded);
    return ok;
}

// ---- file source

file_source *as_file(pmedia_source *s) {
    return reinterpret_cast<file_source *>(s);
}

// The descriptor is set to -1 even when the close reports an error, so that a later close cannot
// hit a number the system has since given to another file.
pu_bool file_close(pmedia_source *s) {
    file_source *f = as_file(s);
    pu_bool ok = pu_file_close(f->fd);
    f->fd = -1;
    return ok;
}

void file_free(pmedia_source *s) {
    file_close(s);
    paths_clear(&as_file(s)->paths);
    pu_alloc_free(s);
}

// Closes first, so opening twice starts over at the beginning of the file instead of leaking the
// earlier descriptor.
pu_bool file_open(pmedia_source *s) {
    file_source *f = as_file(s);
    file_close(s);
    if (!f->paths.path || !pu_file_open_read(&f->fd, f->paths.path)) return false;
    if (!pu_file_get_fstatus(f->fd, &f->status)) {
        // A source whose size is unknown must not look open, since get_size would answer from an
        // old status.
        file_close(s);
        return false;
    }
    return true;
}

// The count is written on failure too, and is 0 for a closed source because n starts at 0 and the
// read is skipped.
pu_bool file_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    file_source *f = as_file(s);
    size_t n = 0;
    pu_bool ok = f->fd >= 0 && pu_file_read(f->fd, buffer, length, &n);
    if (count) *count = static_cast<uint32_t>(n);
    return ok;
}

pu_bool file_get_size(pmedia_source *s, uint64_t *size) {
    file_source *f = as_file(s);
    if (f->fd < 0) return false;
    *size = f->status.size;
    return true;
}

// Asks the descriptor itself, which is right here because nothing is read ahead; the buffered kind
// has to keep its own count.
pu_bool file_get_position(pmedia_source *s, uint64_t *position) {
    file_source *f = as_file(s);
    return f->fd >= 0 && pu_file_seek_pos(f->fd, position);
}

pu_bool file_get_uri(pmedia_source *s, pu_uri *uri) {
    return paths_get_uri(&as_file(s)->paths, uri, true);
}

pu_bool file_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    file_source *f = as_file(s);
    return f->fd >= 0 && pu_file_seek_set(f->fd, offset, position);
}

pu_bool file_clone(pmedia_source *s, pmedia_source **out) {
    *out = pmedia_file_source_create();
    return *out && pmedia_file_source_set_path(*out, as_file(s)->paths.path);
}

// ---- buffered file source

buffered_file_source *as_buffered(pmedia_source *s) {
    return reinterpret_cast<buffered_file_source *>(s);
}

// Puts back the state of a source that was not opened yet. The input buffer is emptied as well, so
// bytes of the old file cannot turn up after a new open.
pu_bool buffered_close(pmedia_source *s) {
    buffered_file_source *b = as_buffered(s);
    pu_bool ok = pu_file_close(b->fd);
    b->fd = -1;
    b->status = pu_file_status{};
    b->position = 0;
    pu_input_buffer_reset(&b->input.input);
    return ok;
}

void buffered_free(pmedia_source *s) {
    buffered_file_source *b = as_buffered(s);
    buffered_close(s);
    paths_clear(&b->paths);
    pu_alloc_free(b->buffer);
    pu_alloc_free(s);
}

// Unlike file_open, a second call on an open source returns true at once and leaves the position
// where it is. Start over with a close or a seek to 0.
pu_bool buffered_open(pmedia_source *s) {
    buffered_file_source *b = as_buffered(s);
    if (b->fd >= 0) return true;
    if (!b->paths.path || !pu_file_open_read(&b->fd, b->paths.path)) return false;
    if (!pu_file_get_fstatus(b->fd, &b->status)) {
        buffered_close(s);
        return false;
    }
    // Ties the buffer to the new descriptor; create and an earlier open bound it to another value.
    pu_file_input_buffer_init(&b->input, b->buffer, PMEDIA_BUFFERED_FILE_SOURCE_BUFFER_SIZE, b->fd);
    b->position = 0;
    return true;
}

pu_bool buffered_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    buffered_file_source *b = as_buffered(s);
    uint32_t n = 0;
    pu_bool ok = b->fd >= 0 && pu_input_buffer_read(&b->input.input, buffer, length, &n);
    if (ok) b->position += n;
    if (count) *count = n;
    return ok;
}

pu_bool buffered_get_size(pmedia_source *s, uint64_t *size) {
    buffered_file_source *b = as_buffered(s);
    if (b->fd < 0) return false;
    *size = b->status.size;
    return true;
}

pu_bool buffered_get_position(pmedia_source *s, uint64_t *position) {
    buffered_file_source *b = as_buffered(s);
    if (b->fd < 0) return false;
    *position = b->position;
    return true;
}

pu_bool buffered_get_uri(pmedia_source *s, pu_uri *uri) {
    return paths_get_uri(&as_buffered(s)->paths, uri, false);
}

// Three cases: a short step forward skips inside the buffer, the current offset needs no work, and
// any other target empties the buffer and moves the descriptor. At position 100 with 500 bytes
// buffered, a seek to 600 skips, while one to 601 or back to 99 goes to the descriptor.
pu_bool buffered_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    buffered_file_source *b = as_buffered(s);
    if (b->fd < 0) return false;
    const uint64_t current = b->position;
    if (offset > current && offset - current <= pu_input_buffer_available(&b->input.input)) {
        // Inside the buffered bytes: no system call.
        if (!pu_input_buffer_skip(&b->input.input, offset - current)) return false;
    } else if (offset != current) {
        uint64_t reached = 0;
        // The buffered bytes belong to the old place and would be returned by the next read if
        // they were kept.
        pu_input_buffer_reset(&b->input.input);
        if (!pu_file_seek_set(b->fd, offset, &reached) || reached != offset) {
            // Where the descriptor stands now is the position.
            if (!pu_file_seek_pos(b->fd, &b->position)) b->position = 0;
            return false;
        }
    }
    b->position = offset;
    if (position) *position = offset;
    return true;
}

pu_bool buffered_clone(pmedia_source *s, pmedia_source **out) {
    *out = pmedia_buffered_file_source_create();
    return *out && pmedia_buffered_file_source_set_path(*out, as_buffered(s)->paths.path);
}

}  // namespace

// Guards the casts in the public functions: a source of another kind has a different record behind
// its table. NULL on either side is no match.
bool pmedia_source_is_kind(const pmedia_source *source, const char *type_id) {
    return source && source->type_id && type_id && strcmp(source->type_id, type_id) == 0;
}

const char *pmedia_memory_source_get_type_id(void) {
    return "32a7f868-317a-421c-9466-9bc7476c5336";
}

const char *pmedia_file_source_get_type_id(void) {
    return "d7e2e962-84f8-4c96-a47b-68e6f229705c";
}

const char *pmedia_buffered_file_source_get_type_id(void) {
    return "fc91f075-855e-4fb1-b68c-e3dd13d9e538";
}

pmedia_source *pmedia_memory_source_create(void) {
    memory_source *m = static_cast<memory_source *>(pu_alloc_zero(sizeof(memory_source)));
    if (!m) return nullptr;
    m->base = pmedia_source{pmedia_memory_source_get_type_id(),
                            memory_free,
                            memory_open,
                            memory_close,
                            memory_read,
                            memory_get_size,
                            memory_get_position,
                            memory_get_uri,
                            reserved_any,
                            memory_seek,
                            memory_clone};
    return &m->base;
}

pu_bool pmedia_memory_source_set_buffer(pmedia_source *source, const void *data, uint64_t size) {
    if (!pmedia_source_is_kind(source, pmedia_memory_source_get_type_id())) return false;
    memory_source *m = as_memory(source);
    m->data = static_cast<const uint8_t *>(data);
    // A null pointer forces the size to 0, so later reads fail before they reach memcpy.
    m->size = data ? size : 0;
    m->position = 0;
    return true;
}

pmedia_source *pmedia_file_source_create(void) {
    file_source *f = static_cast<file_source *>(pu_alloc_zero(sizeof(file_source)));
    if (!f) return nullptr;
    f->base = pmedia_source{pmedia_file_source_get_type_id(),
                            file_free,
                            file_open,
                            file_close,
                            file_read,
                            file_get_size,
                            file_get_position,
                            file_get_uri,
                            reserved_any,
                            file_seek,
                            file_clone};
    // The zeroed record would hold descriptor 0, which is a valid one; the first close would then
    // shut a file this source does not own.
    f->fd = -1;
    return &f->base;
}

// A "?" in the path is part of the file name here. A null path clears both copies and returns
// false.
pu_bool pmedia_file_source_set_path(pmedia_source *source, const char *path) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) return false;
    file_paths *p = &as_file(source)->paths;
    paths_clear(p);
    if (!path) return false;
    // Both fields hold the text as it is; only set_uri cuts a query off.
    if (!pu_str_clone(path, &p->path) || !pu_str_clone(path, &p->path_with_query)) {
        paths_clear(p);
        return false;
    }
    return true;
}

pu_bool pmedia_file_source_set_uri(pmedia_source *source, const char *text) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) return false;
    return paths_set_uri(&as_file(source)->paths, text);
}

// The string belongs to the source, so the pointer is good only until the next set_path or
// set_uri, or until the source is freed.
const char *pmedia_file_source_get_path(const pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) return nullptr;
    return reinterpret_cast<const file_source *>(source)->paths.path;
}

pmedia_source *pmedia_buffered_file_source_create(void) {
    buffered_file_source *b =
        static_cast<buffered_file_source *>(pu_alloc_zero(sizeof(buffered_file_source)));
    if (!b) return nullptr;
    b->buffer = static_cast<uint8_t *>(pu_alloc(PMEDIA_BUFFERED_FILE_SOURCE_BUFFER_SIZE));
    if (!b->buffer) {
        pu_alloc_free(b);
        return nullptr;
    }
    b->base = pmedia_source{pmedia_buffered_file_source_get_type_id(),
                            buffered_free,
                            buffered_open,
                            buffered_close,
                            buffered_read,
                            buffered_get_size,
                            buffered_get_position,
                            buffered_get_uri,
                            reserved_any,
                            buffered_seek,
                            buffered_clone};
    b->fd = -1;
    // Bound to -1 so that the close in the setters and in buffered_free can reset the input before
    // the first open.
    pu_file_input_buffer_init(&b->input, b->buffer, PMEDIA_BUFFERED_FILE_SOURCE_BUFFER_SIZE, -1);
    return &b->base;
}

pu_bool pmedia_buffered_file_source_set_path(pmedia_source *source, const char *path) {
    if (!pmedia_source_is_kind(source, pmedia_buffered_file_source_get_type_id())) return false;
    buffered_file_source *b = as_buffered(source);
    // buffered_open returns early while a descriptor is held, so without this close the source
    // would go on reading the old file under the new path.
    buffered_close(source);
    paths_clear(&b->paths);
    if (!path) return false;
    if (!pu_str_clone(path, &b->paths.path) || !pu_str_clone(path, &b->paths.path_with_query)) {
        paths_clear(&b->paths);
        return false;
    }
    return true;
}

pu_bool pmedia_buffered_file_source_set_uri(pmedia_source *source, const char *text) {
    if (!pmedia_source_is_kind(source, pmedia_buffered_file_source_get_type_id())) return false;
    buffered_close(source);
    return paths_set_uri(&as_buffered(source)->paths, text);
}

// All or nothing for the caller, in contrast to read, which may return fewer bytes and still
// succeed. Bytes taken by a failed call are not put back, so seek before trying again.
pu_bool pmedia_buffered_file_source_read_exact(pmedia_source *source, void *buffer,
                                               uint32_t length) {
    if (!pmedia_source_is_kind(source, pmedia_buffered_file_source_get_type_id())) return false;
    buffered_file_source *b = as_buffered(source);
    if (b->fd < 0) return false;
    if (pu_input_buffer_fill(&b->input.input, buffer, length)) {
        b->position += length;
        return true;
    }
    // A short fill consumed what there was: ask the descriptor where that left us.
    if (!pu_file_input_buffer_get_pos(&b->input, &b->position)) b->position = 0;
    return false;
}
