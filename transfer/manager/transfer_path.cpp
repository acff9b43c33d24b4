// Path tests shared by the transfer modules (see transfer_path.h).
#include "transfer/manager/transfer_path.h"

#include <string_view>

namespace {

// Compares two paths as text, without looking at the disk: trailing slashes are dropped from both,
// and relation's three-way result answers both public tests.
std::string_view trimmed(const char *s) {
    std::string_view v(s);
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    return v;
}

// 0 not under, 1 equal, 2 strictly below.
int relation(const char *path, const char *dir) {
    if (!path || !dir || !*path || !*dir) return 0;
    const std::string_view p = trimmed(path), d = trimmed(dir);
    if (p.substr(0, d.size()) != d) return 0;
    if (p.size() == d.size()) return 1;
    // A root dir stays "/", so for "/a" p[1] is no separator; d.back() covers that case.
    return (d.back() == '/' || p[d.size()] == '/') ? 2 : 0;
}

}  // namespace

pu_bool transfer_path_is_under(const char *path, const char *dir) {
    return relation(path, dir) != 0;
}

pu_bool transfer_path_is_strictly_under(const char *path, const char *dir) {
    return relation(path, dir) == 2;
}
