// libjpeg glue that the JPEG information walk and the JPEG decoder share: a source manager
// over a pmedia_source, an error manager that ends a libjpeg call by a non-local jump, and the
// bounds every decompression runs under.
//
// The frames between setjmp and a libjpeg call must hold no object with a destructor: the
// jump would skip it. Callers keep such objects in the frame that calls the protected one.
#pragma once

#include <setjmp.h>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "media/pmedia_source.h"

// Input buffer of the source manager.
#define PMEDIA_JPEG_INPUT_BUFFER_SIZE 8192u
// Working memory that libjpeg may take for one picture (coefficient buffers of progressive
// pictures); beyond it the decompression fails instead of growing.
#define PMEDIA_JPEG_MAX_WORK_MEMORY (128l * 1024 * 1024)
// Most scans a progressive picture may have; each one costs a pass over the coefficients.
#define PMEDIA_JPEG_MAX_SCANS 256

typedef struct pmedia_jpeg_error_manager {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    const char *tag;  // logged with libjpeg's message
} pmedia_jpeg_error_manager;

// Installs the error manager on cinfo (before jpeg_create_*); messages go to the log under tag.
struct jpeg_error_mgr *pmedia_jpeg_error_manager_init(pmedia_jpeg_error_manager *manager,
                                                      const char *tag);

// After jpeg_create_decompress: reads 8192-byte blocks from source (already open) into a
// buffer from libjpeg's pool; a failed or empty read supplies an end-of-image marker. Also
// sets the memory bound and a progress monitor that refuses more than PMEDIA_JPEG_MAX_SCANS
// scans.
void pmedia_jpeg_decompress_setup(j_decompress_ptr cinfo, pmedia_source *source);
