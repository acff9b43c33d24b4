// Resource URLs built from the base and read back from requests.
#include "metadata/pmetadata_resource_url.h"

#include <string_view>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// Writes resource URLs from a stored base and takes the object id and suffix back out of them. The
// base owns three strings, must be initialised before a setter runs, and is given back with its
// free function. The writer joins the base, id, suffix and extension; both readers first isolate
// the last path segment and then cut it at "_" and ".". Any change to these separators has to be
// made in the writer and the readers alike.
pu_bool replace(char **field, const char *text) {
    char *copy = nullptr;
    // The copy is made before the old string is freed, so a failed copy leaves the field as it
    // was, and text may even be the field's current string.
    if (!pu_str_clone(text, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

bool put(pu_uchar_array *out, std::string_view text) {
    // Empty text counts as success whatever the append returns, so an empty part does not fail the
    // whole URL.
    return pu_array_catn(out, text.data(), static_cast<uint32_t>(text.size())) || text.empty();
}

bool finish(pu_uchar_array *out) {
    return pu_uchar_array_cat0(out) && !out->failed;
}

// The last path segment of url before any "?"; false when there is no "/" or it ends the text.
bool last_segment(const char *url, std::string_view *segment) {
    std::string_view u(url);
    // The query goes first because it may hold a "/" itself: "/m/12?x=a/b" has to yield "12", not
    // "b". Without a "?" the whole text is kept.
    u = u.substr(0, u.find('?'));
    const size_t slash = u.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == u.size()) return false;
    *segment = u.substr(slash + 1);
    return true;
}

}  // namespace

pu_bool pmetadata_resource_url_base_init(pmetadata_resource_url_base *base) {
    base->scheme = nullptr;
    base->host_port = nullptr;
    base->path = nullptr;
    return true;
}

void pmetadata_resource_url_base_free(pmetadata_resource_url_base *base) {
    pu_alloc_free(base->scheme);
    pu_alloc_free(base->host_port);
    pu_alloc_free(base->path);
    // Clearing the pointers lets the base be set again or freed a second time.
    pmetadata_resource_url_base_init(base);
}

pu_bool pmetadata_resource_url_base_set_scheme(pmetadata_resource_url_base *base,
                                               const char *text) {
    return replace(&base->scheme, text);
}

pu_bool pmetadata_resource_url_base_set_host_port(pmetadata_resource_url_base *base,
                                                  const char *text) {
    return replace(&base->host_port, text);
}

pu_bool pmetadata_resource_url_base_set_path(pmetadata_resource_url_base *base, const char *text) {
    return replace(&base->path, text);
}

pu_bool pmetadata_make_resource_url(const pmetadata_resource_url_base *base, const char *object_id,
                                    const char *suffix, const char *extension,
                                    pu_uchar_array *out) {
    pu_array_truncate(out);
    if (base == nullptr || base->scheme == nullptr || object_id == nullptr || *object_id == '\0') {
        return false;
    }
    bool ok = put(out, base->scheme) && put(out, "://");
    if (ok && base->host_port != nullptr) ok = put(out, base->host_port);
    if (ok && base->path != nullptr) ok = put(out, base->path);
    ok = ok && put(out, object_id);
    if (ok && suffix != nullptr) ok = put(out, "_") && put(out, suffix);
    if (ok && extension != nullptr) {
        // Some players only recognise DSD files by a lower-case extension.
        const char *ext = extension;
        if (pu_str_case_diff(extension, "dsf") == 0) ext = "dsf";
        if (pu_str_case_diff(extension, "dff") == 0) ext = "dff";
        ok = put(out, ".") && put(out, ext);
    }
    return ok && finish(out);
}

pu_bool pmetadata_get_object_id_from_resource_url(const char *url, pu_uchar_array *out) {
    pu_array_truncate(out);
    std::string_view segment;
    if (url == nullptr || !last_segment(url, &segment)) return false;
    // "_" is tried before ".", so "12_C0.dsf" gives "12" and so does "12.mp3". With neither, end
    // is npos and the whole segment is the id.
    size_t end = segment.find('_');
    if (end == std::string_view::npos) end = segment.find('.');
    const std::string_view id = segment.substr(0, end);
    return !id.empty() && put(out, id) && finish(out);
}

pu_bool pmetadata_get_resource_suffix_from_url(const char *url, pu_uchar_array *out) {
    pu_array_truncate(out);
    std::string_view segment;
    if (url == nullptr || *url == '\0' || !last_segment(url, &segment)) return false;
    const size_t underscore = segment.rfind('_');
    // The output was emptied above, so finishing it here yields an empty string.
    if (underscore == std::string_view::npos) return finish(out);
    std::string_view suffix = segment.substr(underscore + 1);
    // "12_C0.dsf" leaves "C0.dsf" after the underscore, and the cut at the first "." gives "C0".
    suffix = suffix.substr(0, suffix.find('.'));
    return put(out, suffix) && finish(out);
}
