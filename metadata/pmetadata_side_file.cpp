// The checks of side files.
#include "metadata/pmetadata_side_file.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "av/pav_xml.h"
#include "media/pmedia_wm_info.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Decides whether a file lying beside a shared file may be used, and supplies the hook record and
// DIDL lookups that side-file populators share. A search joins a folder with candidate names and
// passes them in turn to the status check, which examines the path itself before it follows a
// link. A collection id goes through a text check before a caller can build a file name from it.
// The hooked record is allocated zeroed, then gets its head and two hook lists, and is handed out
// only when both lists exist.
const char kTag[] = "pmetadata_side_file";
// A GUID's text: 32 hex digits and 4 dashes.
constexpr size_t kCollectionIdMax = 36;

// realpath into a string; false when the path cannot be resolved.
bool resolve(const std::string &path, std::string *out) {
    // With a null second argument realpath allocates the result, so it is copied and freed here.
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    out->assign(resolved);
    free(resolved);
    return true;
}

// The directory part of a resolved path, without its last "/" (but "/" for the root).
std::string parent_of(const std::string &resolved) {
    // "/media/a.jpg" gives "/media" and "/a.jpg" gives "/", the same forms realpath gives for
    // those folders, so the two can be compared as text.
    const size_t slash = resolved.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : resolved.substr(0, slash);
}

}  // namespace

pu_bool pmetadata_side_file_status(const std::string &path, int64_t *mtime) {
    struct stat link;
    // lstat rather than stat, so that a link is seen as a link and not as its target. On every
    // false return *mtime stays as the caller left it.
    if (path.empty() || lstat(path.c_str(), &link) != 0) return false;
    if (S_ISLNK(link.st_mode)) {
        // Only a link to a regular file beside it: a link out of the folder would let anyone
        // who writes into the share publish any file the server can read.
        std::string target;
        std::string dir = pmetadata_side_file_directory(path);
        std::string real_dir;
        if (dir.empty()) dir = ".";
        // Both sides are resolved, so a folder that is itself reached through a link still
        // matches. With /media linked to /disk, a link /media/a.thm to b.jpg gives the target
        // /disk/b.jpg and the folder /disk, and counts; a target /disk/sub/b.jpg has the parent
        // /disk/sub and does not.
        if (!resolve(path, &target) || !resolve(dir, &real_dir) || parent_of(target) != real_dir) {
            pu_log_iv(kTag, "%s links out of its folder: ignored", path.c_str());
            return false;
        }
        struct stat st;
        // The time reported is the target's, not the link's, so a changed picture behind an
        // unchanged link still shows as changed.
        if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        *mtime = static_cast<int64_t>(st.st_mtime);
        return true;
    }
    if (!S_ISREG(link.st_mode)) return false;
    *mtime = static_cast<int64_t>(link.st_mtime);
    return true;
}

std::string pmetadata_side_file_time_text(int64_t mtime) {
    // The longest value, -9223372036854775808, takes 20 characters, so the terminator fits. The
    // formatter's returned length is where it goes.
    char text[24];
    text[pu_str_fmt_int64(text, mtime)] = '\0';
    return text;
}

pu_bool pmetadata_side_file_scan_time(const char *text, int64_t *mtime) {
    if (text == nullptr || *text == '\0') return false;
    const size_t length = strlen(text);
    const size_t digits_from = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // The scan must use up the whole text: "12a" stops after 2 of 3 characters and fails. A lone
    // sign fails on the length test before it is scanned.
    return length > digits_from && pu_str_scan_int64(text, mtime) == length;
}

std::string pmetadata_side_file_directory(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Turns "ab-1" into "AB-1". A bad character ends the loop with the part before it already in *id,
// so callers must go by the return value and not by whether *id is empty.
pu_bool pmetadata_side_file_collection_id_text(const char *text, std::string *id) {
    id->clear();
    if (text == nullptr || *text == '\0' || strlen(text) > kCollectionIdMax) return false;
    for (const char *c = text; *c != '\0'; ++c) {
        const bool hex =
            (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F');
        if (!hex && *c != '-') return false;
        id->push_back(*c >= 'a' && *c <= 'f' ? static_cast<char>(*c - 'a' + 'A') : *c);
    }
    return true;
}

pu_bool pmetadata_side_file_wm_collection_id(const char *path, std::string *id) {
    id->clear();
    pmedia_wm_info info;
    // Initialised before the null test on path, because the free below runs whatever the outcome.
    // The text buffer is filled only by the last call of the chain, so it is not read unless found
    // is true.
    pmedia_wm_info_init(&info);
    char text[PMEDIA_WM_COLLECTION_ID_SIZE];
    const bool found = path != nullptr && pmedia_wm_info_parse_file(&info, path) &&
                       pmedia_wm_info_get_collection_id(&info, text);
    pmedia_wm_info_free(&info);
    if (!found) return false;
    text[PMEDIA_WM_COLLECTION_ID_SIZE - 1] = '\0';
    if (!pmetadata_side_file_collection_id_text(text, id)) {
        pu_log_wv(kTag, "collection id of %s is not a GUID: ignored", path);
        return false;
    }
    return true;
}

// The order of names is the order of preference, since the first that passes the status check ends
// the search. When none passes, *found is left unchanged.
pu_bool pmetadata_side_file_find(const std::string &dir, const char *const *names, uint32_t count,
                                 std::string *found) {
    int64_t mtime = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string candidate = dir + names[i];
        if (pmetadata_side_file_status(candidate, &mtime)) {
            *found = std::move(candidate);
            return true;
        }
    }
    return false;
}

void pmetadata_side_file_head_init(pmetadata_populator *populator, const char *id) {
    pmetadata_populator_quiet_head_init(populator, id);
}

namespace {

// Picks the list by comparing the type's text, not its address. An unknown or null type gives no
// list, which makes adding or removing a hook answer false. The cast relies on head being the
// record's first field.
pmetadata_populator_hook_list *hook_list(pmetadata_populator *populator, const char *hook_type) {
    auto *p = reinterpret_cast<pmetadata_side_file_hooked *>(populator);
    if (hook_type == nullptr) return nullptr;
    if (strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) == 0) {
        return p->post_populate_hooks;
    }
    return strcmp(hook_type, p->hook_type) == 0 ? p->post_add_hooks : nullptr;
}

pu_bool hooked_add_hook(pmetadata_populator *populator, const char *hook_type,
                        pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = hook_list(populator, hook_type);
    return list != nullptr && list->add(list, hook, user);
}

pu_bool hooked_remove_hook(pmetadata_populator *populator, const char *hook_type,
                           pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = hook_list(populator, hook_type);
    return list != nullptr && list->remove(list, hook, user);
}

// Also called by the create function when a list could not be made, so either list field may still
// be null here.
void hooked_destroy(pmetadata_populator *populator) {
    auto *p = reinterpret_cast<pmetadata_side_file_hooked *>(populator);
    pmetadata_populator_hook_list_destroy(p->post_populate_hooks);
    pmetadata_populator_hook_list_destroy(p->post_add_hooks);
    pu_alloc_free(p);
}

}  // namespace

pmetadata_side_file_hooked *pmetadata_side_file_hooked_create(const char *id, const char *hook_type,
                                                              const char *tag, const char *what) {
    auto *p = static_cast<pmetadata_side_file_hooked *>(
        pu_alloc_zero(sizeof(pmetadata_side_file_hooked)));
    if (p == nullptr) {
        pu_log_ev(tag, "out of memory for the %s", what);
        return nullptr;
    }
    pmetadata_side_file_head_init(&p->head, id);
    p->head.destroy = hooked_destroy;
    p->head.add_hook = hooked_add_hook;
    p->head.remove_hook = hooked_remove_hook;
    // The pointer is kept, not the text, so the caller's string must live as long as the record; a
    // static constant does.
    p->hook_type = hook_type;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    p->post_add_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr || p->post_add_hooks == nullptr) {
        pu_log_ev(tag, "out of memory for the %s's hooks", what);
        hooked_destroy(&p->head);
        return nullptr;
    }
    return p;
}

const char *pmetadata_side_file_source_path(const pmedia_source *source) {
    // The type is checked first, so the file-source getter is called just for sources whose type
    // id says they are file sources.
    if (source == nullptr || source->type_id == nullptr ||
        strcmp(source->type_id, pmedia_file_source_get_type_id()) != 0) {
        return nullptr;
    }
    return pmedia_file_source_get_path(source);
}

xmlNode *pmetadata_side_file_object(xmlDoc *doc, pu_bool container_too) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return nullptr;
    xmlNode *item = pav_xml_find_element(root->children, "item");
    // An item wins even when a container is also allowed; the container is looked for only after
    // no item was found.
    return item != nullptr || !container_too ? item
                                             : pav_xml_find_element(root->children, "container");
}

pu_bool pmetadata_side_file_subtype_is(const char *mime_type, const char *subtype) {
    const char *slash = mime_type != nullptr ? strchr(mime_type, '/') : nullptr;
    if (slash == nullptr) return false;
    const size_t n = strlen(subtype);
    // A match of n characters means slash[1 + n] is still inside the text or is its terminator.
    // For "x-ms-wmv", "video/X-MS-WMV;a=b" ends at ';' and matches, while "video/x-ms-wmvx" ends
    // at 'x' and does not; 'x' also stands in for a failed comparison.
    const char end = strncasecmp(slash + 1, subtype, n) == 0 ? slash[1 + n] : 'x';
    return end == '\0' || end == ';' || end == ' ';
}
