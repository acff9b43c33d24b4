// ContentDirectory set-up pieces of the media server (see server/app/cds_setup.h).
#include "server/app/cds_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "av/pav_didl_object.h"
#include "av/pav_xml.h"
#include "media/pmedia_param.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

// Gives the media server its extractor list, its emptied work directories and the default
// properties of items without tags. A work-directory list keeps each path with a closing separator
// and prepares it once when it is added and again when the list is freed, so leftover files go at
// both ends. The property code looks for the item element in a libxml2 document and adds an
// element only where none of that name exists. A work-directory list must be initialised before
// paths are added to it.
constexpr const char *kTag = "cds_setup";
constexpr const char *kUnknown = "Unknown";

// Takes either a document whose root is the item or one whose root wraps it. Only the root's
// direct children are searched and the first match wins; a null or empty document gives nullptr.
xmlNode *find_item(xmlDoc *doc) {
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) return nullptr;
    if (pav_xml_element_name_equal(root, "item")) return root;
    for (xmlNode *n = root->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(n, "item")) return n;
    }
    return nullptr;
}

bool has_child(xmlNode *item, const char *name) {
    return item->children && pav_xml_find_element(item->children, name) != nullptr;
}

// The || stops at an existing child, so a value already present is kept, whatever its text.
bool add_if_missing(xmlNode *item, const char *name, const char *text) {
    return has_child(item, name) || pav_xml_add_element(item, name, text) != nullptr;
}

}  // namespace

// Adds to the list without initialising it: the caller runs pmedia_extractor_list_init first.
pu_bool cds_media_extractor_list_init(pmedia_extractor_list *list) {
    const pmedia_extractor_query *table = nullptr;
    const uint32_t n = pmedia_builtin_extractors(&table);
    for (uint32_t i = 0; i < n; ++i) {
        if (!pmedia_extractor_list_add(list, table[i])) {
            pu_log_ev(kTag, "cannot build the media extractor list");
            pmedia_extractor_list_clear(list);
            return false;
        }
    }
    return true;
}

void cds_media_extractor_list_clear(pmedia_extractor_list *list) {
    pmedia_extractor_list_clear(list);
}

pu_bool cds_prepare_work_dir(const char *path) {
    pu_file_status st;
    if (!path || !*path) return false;
    if (!pu_file_get_status(path, &st)) {
        if (!pu_dir_make(path)) {
            pu_log_ev(kTag, "cannot create the work directory %s", path);
            return false;
        }
        return true;
    }
    if (!st.is_dir) {
        pu_log_ev(kTag, "the work directory %s is not a directory", path);
        return false;
    }
    pu_dir dir;
    if (!pu_dir_open(&dir, path)) return false;
    // Names are gathered first and removed after the directory is closed, so its contents do not
    // change while it is being read.
    std::vector<std::string> files;
    std::string base(path);
    if (base.back() != pu_file_separator()) base += pu_file_separator();
    for (const char *name = pu_dir_read(dir); name; name = pu_dir_read(dir)) {
        std::string entry = base + name;
        struct stat ls;
        // lstat looks at a link itself, so a link to a directory counts as a non-directory and is
        // unlinked. An entry that lstat cannot examine is passed over without failing the call.
        if (lstat(entry.c_str(), &ls) == 0 && !S_ISDIR(ls.st_mode)) files.push_back(entry);
    }
    pu_dir_close(dir);
    bool ok = true;
    for (const auto &f : files) {
        if (unlink(f.c_str()) != 0) {
            pu_log_wv(kTag, "cannot remove %s", f.c_str());
            // One failed removal does not end the loop; the other files are still tried and the
            // call then reports false.
            ok = false;
        }
    }
    return ok;
}

void cds_work_dir_list_init(cds_work_dir_list *list) {
    pu_str_array_init(&list->dirs);
}

pu_bool cds_work_dir_list_add(cds_work_dir_list *list, const char *path) {
    if (!path || !*path) return false;
    std::string dir(path);
    if (dir.back() != pu_file_separator()) dir += pu_file_separator();
    // An index equal to the count means "not found". With "/" as separator, "/tmp/a" and "/tmp/a/"
    // both become "/tmp/a/", so the second add returns true here without emptying the directory
    // again.
    if (pu_str_array_find(&list->dirs, dir.c_str()) < pu_array_count(&list->dirs.list)) return true;
    if (!pu_str_array_cato(&list->dirs, dir.c_str())) return false;
    if (!cds_prepare_work_dir(dir.c_str())) {
        pu_str_array_remove_end(&list->dirs);
        return false;
    }
    return true;
}

void cds_work_dir_list_free(cds_work_dir_list *list) {
    for (uint32_t i = 0; i < pu_array_count(&list->dirs.list); ++i) {
        cds_prepare_work_dir(pu_str_array_get_pos(&list->dirs, i));
    }
    pu_str_array_free(&list->dirs);
}

pu_bool cds_fill_unknown_properties(const pmedia_source *source, xmlDoc *document) {
    xmlNode *item = find_item(document);
    if (!item) return false;
    bool ok = true;
    if (source && source->type_id == pmedia_file_source_get_type_id() &&
        !has_child(item, "upnp:album")) {
        pu_uchar_array name;
        pu_uchar_array_init(&name);
        const char *path = pmedia_file_source_get_path(source);
        // album may point into name's storage, so name is freed only after the element has been
        // added.
        const char *album =
            path && pmedia_path_make_display_name(path, &name, 2) && *pu_uchar_array_str(&name)
                ? pu_uchar_array_str(&name)
                : kUnknown;
        ok = pav_xml_add_element(item, "upnp:album", album) != nullptr;
        pu_array_free(&name);
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const char *cls =
        item->children ? pav_xml_get_element_value2(item->children, "upnp:class", &text) : nullptr;
    // A failed album add skips both branches. An item of another class, such as an image, gets no
    // further defaults and still succeeds.
    if (ok && cls && pav_didl_class_is_derived_from(cls, "object.item.videoItem")) {
        ok = add_if_missing(item, "upnp:genre", kUnknown) &&
             add_if_missing(item, "upnp:actor", kUnknown) &&
             add_if_missing(item, "dc:creator", kUnknown);
    } else if (ok && cls && pav_didl_class_is_derived_from(cls, "object.item.audioItem")) {
        ok = add_if_missing(item, "upnp:genre", kUnknown) &&
             add_if_missing(item, "upnp:artist", kUnknown) &&
             add_if_missing(item, "dc:creator", kUnknown);
    }
    pu_array_free(&text);
    return ok;
}

pu_bool cds_fill_unknown_properties_hook(pmetadata_populator *, pmedia_metadata *metadata,
                                         xmlDoc *document, void *, void *) {
    return cds_fill_unknown_properties(metadata != nullptr ? metadata->source : nullptr, document);
}
