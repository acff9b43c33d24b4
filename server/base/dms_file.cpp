// Paths with a separator and atomic replacement of settings files.
#include "server/base/dms_file.h"

#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// Builds paths in byte arrays and swaps whole files into place. dms_file_replace takes its
// temporary name from temp_path, and as that name lies in the target's own directory, the closing
// rename stays within one directory.
const char kTempPrefix[] = ".tmp.";

// ".tmp." and the file's name, in the file's directory.
bool temp_path(const char *path, pu_uchar_array *out) {
    size_t slash = pu_str_rchr(path, '/');
    // The character at slash is tested again, so a path without a slash keeps name_at at 0:
    // "/a/b.txt" gives "/a/.tmp.b.txt" and "b.txt" gives ".tmp.b.txt".
    size_t name_at = path[slash] == '/' ? slash + 1 : 0;
    pu_array_truncate(out);
    pu_array_catn(out, path, static_cast<uint32_t>(name_at));
    pu_uchar_array_cats(out, kTempPrefix);
    pu_uchar_array_cats(out, path + name_at);
    return pu_uchar_array_cat0(out);
}

}  // namespace

pu_bool dms_path_with_separator(const char *path, pu_uchar_array *out) {
    pu_array_truncate(out);
    if (path == nullptr) return false;
    const char separator[2] = {pu_file_separator(), '\0'};
    pu_uchar_array_cats(out, path);
    if (!pu_str_end(path, separator)) pu_uchar_array_cats(out, separator);
    return pu_uchar_array_cat0(out);
}

pu_bool dms_file_replace(const char *path, const void *data, size_t length) {
    if (path == nullptr) return false;
    pu_uchar_array temp;
    pu_uchar_array_init(&temp);
    if (!temp_path(path, &temp)) {
        pu_array_free(&temp);
        return false;
    }
    const char *tmp = pu_uchar_array_str(&temp);
    int fd = -1;
    bool ok = pu_file_open_truncate_private(&fd, tmp);
    if (ok) {
        ok = (length == 0 || pu_file_write_all(fd, data, length)) && pu_file_flush(fd);
        // The close stands first in the expression so that the descriptor is released even after a
        // failed write; a failed close also prevents the rename.
        ok = pu_file_close(fd) && ok;
        ok = ok && pu_file_rename(tmp, path);
        if (!ok) pu_file_remove(tmp);
    }
    pu_array_free(&temp);
    return ok;
}
