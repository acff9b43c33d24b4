// Container files of protected recordings, as the stand-in for the box's DRM library keeps
// them. The product links the real library, whose files look nothing like these; this format
// only lets the server's paths for protected content be tested end to end. It encrypts
// nothing.
//
// The format, all numbers big-endian:
//   offset  size  field
//        0     8  magic "PDRMCF1\n"
//        8     4  header size, 64
//       12     4  status: 0 usable, 1 being written, 2 unusable (aborted), 3 moved away
//       16     4  copy-control code (CCI): 0 copy free, 2 copy once more, 3 copy never, 4 no
//                 more copies (movable when the flag below is set)
//       20     1  move-permitted flag, 0 or 1
//       21     3  zero
//       24     8  content length C
//       32     4  metadata block length D, at most PDRM_CIPHER_FILE_BLOCK_MAX
//       36    28  zero
//       64     C  the recording's bytes, as received
//     64+C     D  the metadata block (text the server stores, usually a DIDL-Lite document)
// The file is exactly 64 + C + D bytes long. Anything else is refused as damaged, so a
// truncated or padded file never passes as a recording.
//
// Every call takes the context of cipher_file_context_global_get_instance last and returns
// nonzero on success, as the real library's container calls do. Failures are logged under
// "pdrm".
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PDRM_CIPHER_FILE_HEADER_SIZE 64u
#define PDRM_CIPHER_FILE_BLOCK_MAX (4u * 1024u * 1024u)

enum {
    PDRM_CIPHER_FILE_STATUS_USABLE = 0,
    PDRM_CIPHER_FILE_STATUS_WRITING = 1,
    PDRM_CIPHER_FILE_STATUS_UNUSABLE = 2,
    PDRM_CIPHER_FILE_STATUS_MOVED = 3,
};

enum {
    PDRM_CCI_COPY_FREE = 0,
    PDRM_CCI_COPY_ONE_GENERATION = 2,
    PDRM_CCI_COPY_NEVER = 3,
    PDRM_CCI_NO_MORE_COPIES = 4,
};

typedef struct cipher_file_context cipher_file_context;

typedef struct cipher_file_status {
    uint32_t status;          // PDRM_CIPHER_FILE_STATUS_*
    int32_t modified;         // the file's modification time, seconds since the epoch
    uint64_t content_length;  // bytes of the recording
} cipher_file_status;

typedef struct cipher_file_cci_status {
    uint32_t cci;     // PDRM_CCI_*
    uint8_t movable;  // the move-permitted flag
} cipher_file_cci_status;

// The header fields of a container in memory form.
typedef struct pdrm_cipher_file_header {
    uint32_t status;
    uint32_t cci;
    uint8_t movable;
    uint64_t content_length;
    uint32_t block_length;
} pdrm_cipher_file_header;

cipher_file_context *cipher_file_context_global_get_instance(void);

int cipher_file_get_status(const char *path, cipher_file_status *status,
                           cipher_file_context *context);
// Only for a usable container.
int cipher_file_get_cci_status(const char *path, cipher_file_cci_status *cci,
                               cipher_file_context *context);
// Whatever the container's status.
int cipher_file_get_cci_status_no_check(const char *path, cipher_file_cci_status *cci,
                                        cipher_file_context *context);
// *text receives the block NUL-terminated, allocated with pu_alloc; the caller frees it with
// pu_alloc_free. An empty block gives an empty text.
int cipher_file_read_didl(const char *path, char **text, cipher_file_context *context);
// Replaces the block; the recording's bytes stay where they are.
int cipher_file_write_didl(const char *path, const char *text, cipher_file_context *context);

// The reader and writer of the 64-byte header, shared with the sessions that make containers.
// Parsing checks the magic, the header size, the reserved bytes, the field ranges and that
// 64 + C + D equals file_size.
int pdrm_cipher_file_header_parse(const uint8_t *bytes, size_t length, uint64_t file_size,
                                  pdrm_cipher_file_header *header);
void pdrm_cipher_file_header_make(const pdrm_cipher_file_header *header,
                                  uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE]);
// Reads and parses the header of the file at path.
int pdrm_cipher_file_read_header(const char *path, pdrm_cipher_file_header *header);
// Rewrites the header of an open container in place.
int pdrm_cipher_file_write_header(int fd, const pdrm_cipher_file_header *header);
