// The parameter block of protected recording files: a name/value list (the block's version,
// the item's DIDL-Lite document, its tag document, and room for more) kept as the one text
// block that the DRM library stores per container file. The transporter, the downloader, the
// remover and the tag and chapter modules read and write recordings' metadata through it.
//
// The block is one line, names and values alternating, fields separated by "," with "\," and
// "\\" inside a field (the pu_csv form). A written block always starts with
// CIPHER-FILE-VERSION; a block that does not is an older one holding only the DIDL-Lite text.
#pragma once

#include "platform/drm/pdrm_cipher_file.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

const char *dmspu_cipher_file_param_name_version(void);    // "CIPHER-FILE-VERSION"
const char *dmspu_cipher_file_param_name_didl_lite(void);  // "DIDL-LITE"
const char *dmspu_cipher_file_param_name_tshr(void);       // "TSHR"

// Writes the list as the file's block, CIPHER-FILE-VERSION first (the list's value, or "2.0"
// when it has none), then every other pair in the list's order. An empty list fails.
pu_bool dmspu_cipher_file_write_params(const char *path, const pu_param *list,
                                       cipher_file_context *context);
// Reads the file's block into list, replacing its content. A block that starts with
// CIPHER-FILE-VERSION is split into its pairs (an odd field count fails); any other block
// gives {CIPHER-FILE-VERSION: "2.0", DIDL-LITE: the whole block}.
pu_bool dmspu_cipher_file_read_params(const char *path, pu_param *list,
                                      cipher_file_context *context);
