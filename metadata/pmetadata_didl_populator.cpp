// The DIDL side-file populator.
#include "metadata/pmetadata_didl_populator.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_side_file.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

const char kTag[] = "pmetadata_didl_populator";
const char kId[] = "98e0872a-79a2-40e9-997d-adb52ad8b16c";
// Holds the modification time of the side file that was last merged completely. It is kept apart
// from pemra:timestamp, which belongs to the media file, so either file can change without hiding
// a change of the other.
const char kTimestamp2[] = "pemra:timestamp2";
// Names with this prefix are the server's own data; the merge ignores them in a side file, for
// attributes as well as for properties.
const char kServerPrefix[] = "pemra:";

// Attributes of the object that only the server sets.
const char *const kSkippedAttributes[] = {"id",         "parentID",   "refID",
                                          "childCount", "searchable", "restricted"};
// Properties that describe resources, classes or the server's own data.
const char *const kSkippedProperties[] = {"res",        "upnp:albumArtURI", "desc",
                                          "upnp:class", "upnp:createClass", "upnp:searchClass"};
// For these names place_value adds another element when the value is new. For a name not listed
// here it overwrites the existing element, so a missing entry would make a second artist replace
// the first.
const char *const kMultiValued[] = {"res",
                                    "dc:publisher",
                                    "dc:contributor",
                                    "dc:relation",
                                    "dc:rights",
                                    "upnp:createClass",
                                    "upnp:searchClass",
                                    "upnp:artist",
                                    "upnp:actor",
                                    "upnp:author",
                                    "upnp:producer",
                                    "upnp:director",
                                    "upnp:genre",
                                    "upnp:playlist",
                                    "upnp:albumArtURI",
                                    "upnp:scheduledStartTime",
                                    "upnp:scheduledEndTime",
                                    "upnp:userAnnotation",
                                    "arib:longDescription",
                                    "arib:videoComponentType",
                                    "arib:audioComponentType",
                                    "arib:captionInfo"};

// Ties a container class to the properties that an empty value in a side file must not remove.
struct storage_rule {
    const char *upnp_class;
    const char *const *names;
    // The number of entries in names, written by hand in kStorageRules. The search reads exactly
    // this many pointers, so it has to change together with its array.
    uint32_t count;
};
const char *const kStorageSystem[] = {"upnp:storageTotal", "upnp:storageUsed", "upnp:storageFree",
                                      "upnp:storageMaxPartition", "upnp:storageMedium"};
const char *const kStorageVolume[] = {"upnp:storageTotal", "upnp:storageUsed", "upnp:storageFree",
                                      "upnp:storageMedium"};
const char *const kStorageFolder[] = {"upnp:storageUsed"};
const storage_rule kStorageRules[] = {
    {"object.container.storageSystem", kStorageSystem, 5},
    {"object.container.storageVolume", kStorageVolume, 4},
    {"object.container.storageFolder", kStorageFolder, 1},
};

struct didl_populator {
    // Must stay the first field: self casts a pointer to the head into a pointer to the whole
    // struct.
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
};

didl_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<didl_populator *>(p);
}

// Parsed objects freed on scope exit.
class object_list {
public:
    // The element size must be that of pav_didl_object, since first casts the entry back to this
    // type.
    object_list() { pu_array_init(&a_, sizeof(pav_didl_object)); }
    // Frees the parsed objects on each way out of merge. Copying is deleted because two copies
    // would free the same objects twice.
    ~object_list() { pav_didl_object_array_free_object(&a_); }
    object_list(const object_list &) = delete;
    object_list &operator=(const object_list &) = delete;
    pu_array *get() { return &a_; }
    uint32_t count() const { return pu_array_count(&a_); }
    // Meant to be called only after the count was checked, as merge does; what it returns is owned
    // by the list and ends with it.
    const pav_didl_object *first() const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&a_, 0));
    }

private:
    pu_array a_;
};

// Exact comparison, so case and prefix count. The overload below takes the length from the array
// itself, which keeps the fixed lists free of hand-written counts.
bool in_list(const char *name, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(name, list[i]) == 0) return true;
    }
    return false;
}

template <size_t N>
bool in_list(const char *name, const char *const (&list)[N]) {
    return in_list(name, list, N);
}

bool is_server_name(const char *name) {
    // The size of the array includes the NUL, hence the minus one: six characters are compared, so
    // "pemra:file" matches.
    return strncmp(name, kServerPrefix, sizeof kServerPrefix - 1) == 0;
}

bool has_text(const char *value) {
    return value != nullptr && *value != '\0';
}

// Gives false when the attribute is absent and true with the value 0 when it does not scan as a
// time. Both leave 0 in value, which the callers read as "not merged yet", so a damaged stamp
// leads to a new merge.
bool stored_time(xmlNode *object, int64_t *value) {
    *value = 0;
    pu_uchar_buffer text;
    const char *stamp = pav_xml_get_attribute_value2(object, kTimestamp2, text.get());
    if (stamp == nullptr) return false;
    if (!pmetadata_side_file_scan_time(stamp, value)) *value = 0;
    return true;
}

// The whole side file when it is at most PMETADATA_DIDL_SIDE_FILE_MAX bytes.
bool read_side_file(const std::string &path, std::string *text) {
    // With O_NONBLOCK the open does not wait for a writer when the path is a FIFO; the
    // regular-file test below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        pu_log_wv(kTag, "cannot open %s", path.c_str());
        return false;
    }
    // The status is taken from the open descriptor, so it describes the very file that is read
    // even if the path is replaced meanwhile.
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= PMETADATA_DIDL_SIDE_FILE_MAX;
    if (ok) {
        // Room for the file as fstat saw it and one byte more, which tells a file that grew;
        // the room grows up to one byte past the limit.
        const size_t limit = PMETADATA_DIDL_SIDE_FILE_MAX + 1;
        // For a file of 1000 bytes the room is 1001. The first read brings 1000 bytes, the next
        // one returns 0 and the loop ends with used at 1000. If the file has grown, the extra byte
        // fills up and the room doubles to 2002.
        text->resize(static_cast<size_t>(st.st_size) + 1);
        size_t used = 0;
        for (;;) {
            // Full room means there may be more data. At the limit the loop stops with one byte
            // too many, which the size test after it refuses; below the limit the room must grow,
            // because a read with a length of zero would return 0 and look like the end of the
            // file.
            if (used == text->size()) {
                if (text->size() == limit) break;
                text->resize(std::min(limit, text->size() * 2));
            }
            const ssize_t n = read(fd, &(*text)[used], text->size() - used);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            used += static_cast<size_t>(n);
        }
        // Repeats the limit on what was really read, since the size from fstat may be out of date
        // by now.
        ok = ok && used <= PMETADATA_DIDL_SIDE_FILE_MAX;
        // Cuts off the spare room, or empties the text after a failure so that no partial content
        // is left.
        text->resize(ok ? used : 0);
    }
    close(fd);
    if (!ok) {
        pu_log_wv(kTag, "%s is not a readable DIDL-Lite file of at most %u bytes: ignored",
                  path.c_str(), PMETADATA_DIDL_SIDE_FILE_MAX);
    }
    return ok;
}

// Whether the text scans whole as a value of the name's type.
bool is_valid_value(const char *name, const char *value) {
    // The numeric scans return the number of characters used, which must equal this length. "12
    // min" scans 2 of 6 characters and does not count as an integer.
    const size_t length = strlen(value);
    // Asked of the signed types in addition to the scan, so that a text without a digit, such as a
    // lone minus sign, is refused whatever the scan reports.
    const bool digit = strpbrk(value, "0123456789") != nullptr;
    switch (pav_didl_get_element_value_type(name)) {
        case PAV_DIDL_VALUE_TYPE_STRING:
            return true;
        case PAV_DIDL_VALUE_TYPE_INTEGER: {
            int32_t v = 0;
            return digit && pu_str_scan_int32(value, &v) == length;
        }
        case PAV_DIDL_VALUE_TYPE_UNSIGNED_INTEGER: {
            uint32_t v = 0;
            return pu_str_scan_uint32(value, &v) == length;
        }
        case PAV_DIDL_VALUE_TYPE_LONG: {
            int64_t v = 0;
            return digit && pu_str_scan_int64(value, &v) == length;
        }
        case PAV_DIDL_VALUE_TYPE_UNSIGNED_LONG: {
            uint64_t v = 0;
            return pu_str_scan_uint64(value, &v) == length;
        }
        case PAV_DIDL_VALUE_TYPE_BOOLEAN: {
            pu_bool v = false;
            return pav_didl_boolean_scan(value, &v);
        }
        case PAV_DIDL_VALUE_TYPE_PRICE: {
            float v = 0;
            return pu_str_scan_float32(value, &v) == length;
        }
        case PAV_DIDL_VALUE_TYPE_URI: {
            pu_uri uri;
            // Init and free frame the parse whether it succeeds or not; only the verdict is kept.
            pu_uri_init(&uri);
            const bool ok = pu_uri_parse(&uri, value);
            pu_uri_free(&uri);
            return ok;
        }
        default:
            // Unknown names, and values that are XML of their own.
            return false;
    }
}

std::string text_of(xmlNode *element) {
    // libxml2 returns a newly allocated string that the caller must release, so it is copied into
    // the result first. An element without content gives an empty string.
    xmlChar *content = xmlNodeGetContent(element);
    std::string out = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return out;
}

// Sets or removes the attributes on the element; the object's own identity attributes are
// left alone when is_object is set, the server's attributes always.
bool merge_attributes(xmlNode *element, const pav_didl_object_attribute_array *attributes,
                      bool is_object) {
    // A null array counts as empty. The attributes are handled in array order, and the first write
    // that fails ends the loop with the earlier changes kept.
    const uint32_t count = attributes != nullptr ? attributes->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const pav_didl_object_attribute &a = attributes->attributes[i];
        // The identity names are skipped only on the object itself; on a property's element the
        // same names are ordinary attributes and are merged.
        if (a.name == nullptr || is_server_name(a.name) ||
            (is_object && in_list(a.name, kSkippedAttributes))) {
            continue;
        }
        // An empty value in the side file is a request to remove the attribute. An attribute that
        // is not there is no error, so its presence is tested before the removal.
        if (!has_text(a.value)) {
            if (pav_xml_find_attribute(element, a.name) != nullptr &&
                !pav_xml_remove_attribute(element, a.name)) {
                return false;
            }
            continue;
        }
        pu_uchar_buffer current;
        const char *value = pav_xml_get_attribute_value2(element, a.name, current.get());
        // An equal value is left as it is, so only a real difference writes to the document.
        if ((value == nullptr || strcmp(value, a.value) != 0) &&
            !pav_xml_set_attribute(element, a.name, a.value)) {
            return false;
        }
    }
    return true;
}

// Asked only for properties with an empty value, to decide whether they may be removed. For an
// object of class object.container.storageFolder, upnp:storageUsed is kept, while upnp:storageFree
// may go. Derived classes are covered by the same rule.
bool is_protected(const char *name, const std::string &upnp_class) {
    if (strcmp(name, "upnp:class") == 0) return true;
    for (const storage_rule &rule : kStorageRules) {
        if (pav_didl_class_is_derived_from(upnp_class.c_str(), rule.upnp_class) &&
            in_list(name, rule.names, rule.count)) {
            return true;
        }
    }
    return false;
}

xmlNode *next_named(xmlNode *node, const char *name) {
    // The search begins with the given node, so a loop passes e->next to get past the current
    // match. The null test covers an object without children and the last sibling.
    return node != nullptr ? pav_xml_find_element(node, name) : nullptr;
}

// A property that carries a pemra: attribute is the server's own (an icon it serves from a
// file, say): a side file neither rewrites nor removes it.
bool is_server_owned(const xmlNode *element) {
    // Compares the namespace URI and not the prefix, because a document may bind another prefix to
    // the same namespace. Attributes without a namespace are passed over.
    const char *uri = pav_didl_get_namespace_uri("pemra");
    for (const xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr && a->ns->href != nullptr && uri != nullptr &&
            strcmp(reinterpret_cast<const char *>(a->ns->href), uri) == 0) {
            return true;
        }
    }
    return false;
}

// Puts one checked value into the object. A genre "Jazz" beside an existing "Rock" is added as a
// second element, since upnp:genre is multi-valued; a new dc:date overwrites the text of the
// existing one.
bool place_value(xmlNode *object, const pav_didl_object_property &p) {
    xmlNode *last = nullptr;
    for (xmlNode *e = next_named(object->children, p.name); e != nullptr;
         e = next_named(e->next, p.name)) {
        // The value is already there, so nothing is added and a repeated merge makes no
        // duplicates. The attributes of that element are not merged either.
        if (text_of(e) == p.value) return true;
        last = e;
    }
    xmlNode *placed = nullptr;
    // last is the final element of this name. Only that one is rewritten for a single-valued name;
    // a name not yet present takes the other branch and is added.
    if (last != nullptr && !in_list(p.name, kMultiValued)) {
        // Success without a change: the server's element stays, and the merge goes on with the
        // next property.
        if (is_server_owned(last)) return true;
        placed = pu_xml_dom_element_set_text(last, p.value) ? last : nullptr;
    } else {
        placed = pav_xml_add_element(object, p.name, p.value);
    }
    // Attributes follow only once the element has its text. The false argument marks it as a
    // property's element, so names such as id are accepted here.
    return placed != nullptr && merge_attributes(placed, p.attributes, false);
}

// False when a write failed or an empty value met an object without a class.
bool merge_properties(xmlNode *object, const pav_didl_object_property_array *properties) {
    pu_uchar_buffer class_text;
    // The class is read once, before the loop, and copied. It cannot change during the merge
    // because upnp:class is among the skipped properties.
    const char *found =
        pav_xml_get_element_value2(object->children, "upnp:class", class_text.get());
    const bool has_class = found != nullptr;
    const std::string upnp_class = has_class ? found : "";
    const uint32_t count = properties != nullptr ? properties->count : 0;
    // Properties are applied in array order, and that order counts. An empty upnp:artist followed
    // by one with the text "A" first removes the old artists and then adds "A", which replaces the
    // list.
    for (uint32_t i = 0; i < count; ++i) {
        const pav_didl_object_property &p = properties->properties[i];
        if (p.name == nullptr || is_server_name(p.name) || in_list(p.name, kSkippedProperties)) {
            continue;
        }
        if (has_text(p.value)) {
            if (!is_valid_value(p.name, p.value)) {
                pu_log_iv(kTag, "value of %s does not fit its type: skipped", p.name);
                // A value that does not fit is dropped alone and does not make the merge fail, so
                // the side file still counts as merged.
                continue;
            }
            if (!place_value(object, p)) return false;
            continue;
        }
        // An empty title is ignored, so a side file can change the title but not take it away.
        if (strcmp(p.name, "dc:title") == 0) continue;
        // Without a class the storage rules cannot be applied, so the removal is refused and the
        // merge ends as incomplete. Properties handled before this one stay changed.
        if (!has_class) return false;
        if (is_protected(p.name, upnp_class)) continue;
        xmlNode *e = next_named(object->children, p.name);
        while (e != nullptr) {
            // The next match is looked up before the removal, because the links of a removed node
            // can no longer be followed.
            xmlNode *next = next_named(e->next, p.name);
            if (!is_server_owned(e)) pu_xml_dom_node_remove(e);
            e = next;
        }
    }
    return true;
}

// Steps 4 to 6: false leaves pemra:timestamp2 unwritten.
bool merge(xmlNode *object, const std::string &side_file, int64_t mtime) {
    std::string text;
    if (!read_side_file(side_file, &text)) return false;
    object_list objects;
    // Exactly one object is required, since the values go to the single object of the document. No
    // object or several leave the document untouched.
    if (!pav_didl_parser_packed_parse(text.data(), text.size(), objects.get()) ||
        objects.count() != 1) {
        pu_log_wv(kTag, "%s does not hold exactly one DIDL-Lite object: ignored",
                  side_file.c_str());
        return false;
    }
    const pav_didl_object *parsed = objects.first();
    if (!merge_attributes(object, parsed->attributes, true) ||
        !merge_properties(object, parsed->properties)) {
        pu_log_wv(kTag, "%s was merged only in part", side_file.c_str());
        return false;
    }
    // Written last, after both merges succeeded. Storing it earlier would mark a partly merged
    // side file as done, and it would not be tried again until its time changed.
    return pav_xml_set_attribute(object, kTimestamp2, pmetadata_side_file_time_text(mtime).c_str());
}

// Merges the side file when its time differs from the stored one, then fires the hooks. It returns
// false when the object, the path or the side file's status is missing; otherwise the result is
// that of the hooks.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    didl_populator *p = self(populator);
    xmlNode *object = pmetadata_side_file_object(doc, true);
    const char *path =
        metadata != nullptr ? pmetadata_side_file_source_path(metadata->source) : nullptr;
    if (object == nullptr || path == nullptr) return false;
    int64_t stored = 0, mtime = 0;
    stored_time(object, &stored);
    const std::string side_file = pmetadata_didl_populator_side_file_path(path);
    if (!pmetadata_side_file_status(side_file, &mtime)) return false;
    // The result of merge is not passed on: a side file that cannot be used does not stop the
    // hooks or fail the item. With stored 500 and a file time of 400 the merge runs too, because
    // an older file put back in place is also a change.
    if (stored == 0 || stored != mtime) merge(object, side_file, mtime);
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                          nullptr);
}

// Only asks whether the source has a path. Whether a side file exists is found out later, by
// check_update and populate.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *, xmlDoc *) {
    return pmetadata_side_file_source_path(source) != nullptr;
}

// Has to use the same test as populate: an update reported here but not recognised there would be
// reported again without a merge. After a complete merge both times are equal and the answer is
// none; after a failed one it remains update.
int32_t check_update(pmetadata_populator *, pmedia_source *source, const char *, xmlDoc *doc,
                     int32_t) {
    xmlNode *object = pmetadata_side_file_object(doc, true);
    const char *path = pmetadata_side_file_source_path(source);
    int64_t stored = 0, mtime = 0;
    if (object == nullptr || path == nullptr) return pmetadata_check_update_none;
    stored_time(object, &stored);
    // No side file means nothing to do, even if an earlier one was merged. Its values stay in the
    // object.
    if (!pmetadata_side_file_status(pmetadata_didl_populator_side_file_path(path), &mtime)) {
        return pmetadata_check_update_none;
    }
    if (stored == 0 || stored != mtime) return pmetadata_check_update_update;
    return pmetadata_check_update_none;
}

// The one hook type this populator knows. Another name or null makes add_hook and remove_hook
// return false without touching the list.
bool is_post_populate(const char *hook_type) {
    return hook_type != nullptr &&
           strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) == 0;
}

pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    return is_post_populate(hook_type) && list->add(list, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    return is_post_populate(hook_type) && list->remove(list, hook, user);
}

void destroy(pmetadata_populator *populator) {
    didl_populator *p = self(populator);
    // The list goes first, because its pointer is stored in the struct that is freed next.
    pmetadata_populator_hook_list_destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

}  // namespace

// The caller gets the head and releases the populator through its destroy function, which frees
// the whole struct. The memory starts zeroed, so a field not set here is 0 or null.
pmetadata_populator *pmetadata_didl_populator_create(void) {
    auto *p = static_cast<didl_populator *>(pu_alloc_zero(sizeof(didl_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the DIDL side-file populator");
        return nullptr;
    }
    // Runs before the assignments below, so that the functions set here are the ones that stay.
    pmetadata_side_file_head_init(&p->head, kId);
    // Not used: the populator writes no resource.
    p->head.internal_resource_enabled = 1;
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        pu_log_e(kTag, "out of memory for the DIDL side-file populator's hooks");
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmetadata_didl_populator_get_id(void) {
    return kId;
}

// The suffix is added to the full name and does not replace an extension: "/a/film.mkv" gives
// "/a/film.mkv.didl". One trailing slash is removed, so the side file of "/a/show/" is
// "/a/show.didl", beside the folder and not in it. A null path gives just ".didl"; the callers
// test the path for null first.
std::string pmetadata_didl_populator_side_file_path(const char *path) {
    std::string side = path != nullptr ? path : "";
    if (!side.empty() && side.back() == '/') side.pop_back();
    return side + ".didl";
}
