// Container files of the DRM stand-in (see platform/drm/pdrm_cipher_file.h). Reads are
// bounded: the header is 64 bytes, the metadata block is checked against its limit and the
// file size before anything is allocated.
#include "platform/drm/pdrm_cipher_file.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drm/pdrm_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"

namespace {

// Reads and rewrites the fixed header and the trailing text block of container files. The calls
// that take a path open the file afresh through open_header, which hands out a descriptor only
// once pdrm_cipher_file_header_parse has accepted the header against the real file size, so
// offsets can then be computed from its fields. The metadata calls go on to the block behind the
// content. Nothing is cached between calls, and the context argument is ignored.
constexpr uint8_t kMagic[8] = {'P', 'D', 'R', 'M', 'C', 'F', '1', '\n'};

struct cipher_file_context_record {
    int unused;
};
cipher_file_context_record g_context;

// Descriptor guard.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) pu_file_close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Fills the whole buffer or fails: short reads are continued, and an early end of file is a
// failure. A length of 0 only seeks, which lets an empty metadata block succeed.
bool read_at(int fd, uint64_t offset, void *buffer, size_t length) {
    if (!pu_file_seek_set(fd, offset, nullptr)) return false;
    auto *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        size_t got = 0;
        if (!pu_file_read(fd, p, length, &got) || got == 0) return false;
        p += got;
        length -= got;
    }
    return true;
}

// On success the caller owns the open descriptor; when the header is refused it is closed here.
// Containers of any known status pass, so callers that care must test header->status themselves.
bool open_header(const char *path, int flags_write, int *fd, pdrm_cipher_file_header *header) {
    bool opened = flags_write ? pu_file_open_readwrite(fd, path) : pu_file_open_read(fd, path);
    if (!path || !opened) {
        pu_log_wv(PDRM_TAG, "cannot open container %s", path ? path : "(null)");
        return false;
    }
    pu_file_status st;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    // The status query comes first because it supplies the size the parser checks against, and
    // because a directory can be opened for reading and must be turned away before the read.
    if (!pu_file_get_fstatus(*fd, &st) || st.is_dir || !read_at(*fd, 0, bytes, sizeof(bytes)) ||
        !pdrm_cipher_file_header_parse(bytes, sizeof(bytes), st.size, header)) {
        pu_log_wv(PDRM_TAG, "not a container file: %s", path);
        pu_file_close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

// Shared body of both copy-control queries. call is the name a test arms a failure under, so each
// query can fail on its own; *cci is written only on success.
int get_cci(const char *path, cipher_file_cci_status *cci, bool check, const char *call) {
    if (pdrm_injected_failure(call)) return 0;
    pdrm_cipher_file_header header;
    if (!cci || !pdrm_cipher_file_read_header(path, &header)) return 0;
    if (check && header.status != PDRM_CIPHER_FILE_STATUS_USABLE) {
        pu_log_wv(PDRM_TAG, "container is not usable (status %u): %s", header.status, path);
        return 0;
    }
    cci->cci = header.cci;
    cci->movable = header.movable;
    return 1;
}

}  // namespace

int pdrm_cipher_file_header_parse(const uint8_t *bytes, size_t length, uint64_t file_size,
                                  pdrm_cipher_file_header *header) {
    if (!bytes || length < PDRM_CIPHER_FILE_HEADER_SIZE || memcmp(bytes, kMagic, 8) != 0) {
        return 0;
    }
    uint32_t size = 0, status = 0, cci = 0, block = 0;
    uint64_t content = 0;
    pu_uint32_unpack_big(bytes + 8, &size);
    pu_uint32_unpack_big(bytes + 12, &status);
    pu_uint32_unpack_big(bytes + 16, &cci);
    pu_uint64_unpack_big(bytes + 24, &content);
    pu_uint32_unpack_big(bytes + 32, &block);
    const uint8_t movable = bytes[20];
    bool zero = bytes[21] == 0 && bytes[22] == 0 && bytes[23] == 0;
    for (size_t i = 36; i < PDRM_CIPHER_FILE_HEADER_SIZE; ++i) zero = zero && bytes[i] == 0;
    const bool known_cci = cci == PDRM_CCI_COPY_FREE || cci == PDRM_CCI_COPY_ONE_GENERATION ||
                           cci == PDRM_CCI_COPY_NEVER || cci == PDRM_CCI_NO_MORE_COPIES;
    // The order of the size tests keeps the unsigned arithmetic from wrapping: the block is
    // capped, then the file must hold header and block, and only then are both subtracted.
    // Comparing the remainder avoids adding an unchecked 64-bit length. For a file of 1000 bytes
    // with a block of 100, the content length must be 836.
    if (size != PDRM_CIPHER_FILE_HEADER_SIZE || !zero || status > PDRM_CIPHER_FILE_STATUS_MOVED ||
        !known_cci || movable > 1 || block > PDRM_CIPHER_FILE_BLOCK_MAX ||
        file_size < PDRM_CIPHER_FILE_HEADER_SIZE + uint64_t{block} ||
        file_size - PDRM_CIPHER_FILE_HEADER_SIZE - block != content) {
        return 0;
    }
    header->status = status;
    header->cci = cci;
    header->movable = movable;
    header->content_length = content;
    header->block_length = block;
    return 1;
}

void pdrm_cipher_file_header_make(const pdrm_cipher_file_header *header,
                                  uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE]) {
    // Clearing everything first gives the reserved bytes the zeros that the parser insists on.
    memset(bytes, 0, PDRM_CIPHER_FILE_HEADER_SIZE);
    memcpy(bytes, kMagic, sizeof(kMagic));
    pu_uint32_pack_big(bytes + 8, PDRM_CIPHER_FILE_HEADER_SIZE);
    pu_uint32_pack_big(bytes + 12, header->status);
    pu_uint32_pack_big(bytes + 16, header->cci);
    bytes[20] = header->movable ? 1 : 0;
    pu_uint64_pack_big(bytes + 24, header->content_length);
    pu_uint32_pack_big(bytes + 32, header->block_length);
}

int pdrm_cipher_file_read_header(const char *path, pdrm_cipher_file_header *header) {
    int fd = -1;
    if (!open_header(path, 0, &fd, header)) return 0;
    pu_file_close(fd);
    return 1;
}

// Needs a descriptor open for writing. The lengths in the header must match the file as it stands
// when the caller is done, or the next open refuses it.
int pdrm_cipher_file_write_header(int fd, const pdrm_cipher_file_header *header) {
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(header, bytes);
    return pu_file_seek_set(fd, 0, nullptr) && pu_file_write_all(fd, bytes, sizeof(bytes));
}

cipher_file_context *cipher_file_context_global_get_instance(void) {
    return reinterpret_cast<cipher_file_context *>(&g_context);
}

int cipher_file_get_status(const char *path, cipher_file_status *status, cipher_file_context *) {
    if (pdrm_injected_failure("cipher_file_get_status") || !status) return 0;
    int fd = -1;
    pdrm_cipher_file_header header;
    if (!open_header(path, 0, &fd, &header)) return 0;
    fd_guard guard(fd);
    // The second status query uses the same descriptor, so the modification time belongs to the
    // file whose header was read, even if the path is replaced meanwhile.
    pu_file_status st;
    if (!pu_file_get_fstatus(fd, &st)) return 0;
    status->status = header.status;
    status->modified = st.mtime;
    status->content_length = header.content_length;
    return 1;
}

int cipher_file_get_cci_status(const char *path, cipher_file_cci_status *cci,
                               cipher_file_context *) {
    return get_cci(path, cci, true, "cipher_file_get_cci_status");
}

int cipher_file_get_cci_status_no_check(const char *path, cipher_file_cci_status *cci,
                                        cipher_file_context *) {
    return get_cci(path, cci, false, "cipher_file_get_cci_status_no_check");
}

int cipher_file_read_didl(const char *path, char **text, cipher_file_context *) {
    if (pdrm_injected_failure("cipher_file_read_didl") || !text) return 0;
    int fd = -1;
    pdrm_cipher_file_header header;
    if (!open_header(path, 0, &fd, &header)) return 0;
    fd_guard guard(fd);
    char *block = static_cast<char *>(pu_alloc(size_t{header.block_length} + 1));
    if (!block) return 0;
    // A NUL inside the block would silently cut the returned string short, so it is treated as
    // damage.
    if (!read_at(fd, PDRM_CIPHER_FILE_HEADER_SIZE + header.content_length, block,
                 header.block_length) ||
        memchr(block, '\0', header.block_length) != nullptr) {
        pu_log_wv(PDRM_TAG, "unreadable metadata block in %s", path);
        pu_alloc_free(block);
        return 0;
    }
    block[header.block_length] = '\0';
    *text = block;
    return 1;
}

int cipher_file_write_didl(const char *path, const char *text, cipher_file_context *) {
    if (pdrm_injected_failure("cipher_file_write_didl") || !text) return 0;
    const size_t length = strlen(text);
    // Tested before the file is opened, so an overlong text changes nothing; the cap also makes
    // the length fit the 32-bit header field.
    if (length > PDRM_CIPHER_FILE_BLOCK_MAX) {
        pu_log_wv(PDRM_TAG, "metadata block too long (%zu bytes) for %s", length, path);
        return 0;
    }
    int fd = -1;
    pdrm_cipher_file_header header;
    if (!open_header(path, 1, &fd, &header)) return 0;
    fd_guard guard(fd);
    const uint64_t at = PDRM_CIPHER_FILE_HEADER_SIZE + header.content_length;
    // The header is written last, so a failure in between leaves a file that is refused as
    // damaged rather than one with a wrong block.
    header.block_length = static_cast<uint32_t>(length);
    // Cutting the file at the end of the content first means a shorter text leaves no tail to
    // break the size rule. With 1000 content bytes, a block of 50 and a new text of 20, the file
    // goes from 1114 bytes to 1064 and then to 1084.
    if (ftruncate(fd, static_cast<off_t>(at)) != 0 || !pu_file_seek_set(fd, at, nullptr) ||
        !pu_file_write_all(fd, text, length) || !pdrm_cipher_file_write_header(fd, &header) ||
        !pu_file_flush(fd)) {
        pu_log_ev(PDRM_TAG, "cannot write the metadata block of %s", path);
        return 0;
    }
    return 1;
}
