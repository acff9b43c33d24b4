// What the uploader's benchmark reaches of its inside: one POST of a file as the sending
// thread makes it.
#pragma once

#include <string>

#include "transfer/upload/msd_uploader.h"

// Posts the file to import_uri with the head the uploader sends (the chosen protocolInfo of the
// uploader names the content format and features); the status (3 or 4 when the receiver took
// it, 5 or 6 otherwise) and the last HTTP status read.
uint32_t msd_uploader_post_file(msd_uploader *u, const char *path, const char *import_uri,
                                pu_bool companion, std::string *http_status);
