// DIDL-Lite checks of uploaded objects (see av/pmsd_didl_check.h).
#include "av/pmsd_didl_check.h"

#include <string.h>

#include <iterator>
#include <string_view>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "upnp/pupnp_boolean.h"

namespace {

// Decides whether a DIDL-Lite object sent for creation is acceptable, and which classes a
// container lets callers create in it. The object check is the widest: it tests the basic
// attributes, then each property alone and against the others, then the class and the properties
// that class requires. It leans on the smaller predicates, which can also be called alone. Objects
// are only read, the tables are constant, and no state is kept between calls.
constexpr std::string_view kMultiValued[] = {
    "res",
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
    "arib:captionInfo",
    "pemra:ddd",
    "desc",
};

// Shared by the required-property rule and the new-object check, so a name added here becomes
// required for storage systems and volumes and must also hold "-1" in new objects.
constexpr std::string_view kStorage[] = {"upnp:storageTotal", "upnp:storageUsed",
                                         "upnp:storageFree", "upnp:storageMaxPartition"};

// Attributes that may be present without a value; an empty value in any other attribute makes its
// property invalid.
constexpr std::string_view kEmptyAttributes[] = {"importUri", "dlna:ifoFileURI",
                                                 "dlna:importIfoFileURI"};

// Compares contents, not pointers. A null name equals nothing, so callers can pass names from
// parsed objects unchecked.
bool is(const char *name, std::string_view text) {
    return name && text == name;
}

template <size_t N>
bool in(const char *name, const std::string_view (&list)[N]) {
    for (std::string_view t : list) {
        if (is(name, t)) return true;
    }
    return false;
}

// Returns the first match. NULL means either that the attribute is absent or that it has no value,
// and callers treat both as missing.
const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    for (uint32_t i = 0; attributes && i < attributes->count; ++i) {
        if (is(attributes->attributes[i].name, name)) return attributes->attributes[i].value;
    }
    return nullptr;
}

// Gives the first property of that name, which is enough for single-valued ones. The object must
// not be null, though its property list may be.
const pav_didl_object_property *property(const pav_didl_object *o, std::string_view name) {
    for (uint32_t i = 0; o->properties && i < o->properties->count; ++i) {
        if (is(o->properties->properties[i].name, name)) return &o->properties->properties[i];
    }
    return nullptr;
}

bool derived(const char *class_name, const char *base) {
    return class_name && pav_didl_class_is_derived_from(class_name, base);
}

bool is_container(const pav_didl_object *o) {
    return is(o->name, "container");
}

bool is_item(const pav_didl_object *o) {
    return is(o->name, "item");
}

// The create classes a new container of each class offers by default; any other class offers
// items and containers.
constexpr const char *kCreate0[] = {"object.container.album.musicAlbum",
                                    "object.item.audioItem.musicTrack",
                                    "object.item.videoItem.musicVideoClip"};
constexpr const char *kCreate1[] = {"object.container.album.videoAlbum",
                                    "object.container.playlistContainer", "object.item"};
constexpr const char *kCreate2[] = {"object.item.imageItem", "object.item.audioItem",
                                    "object.item.videoItem"};
constexpr const char *kCreate3[] = {"object.container.person.movieActor",
                                    "object.container.genre.movieGenre", "object.item.videoItem"};
constexpr const char *kCreate4[] = {"object.container.person.musicArtist",
                                    "object.container.album.musicAlbum",
                                    "object.container.genre.musicGenre", "object.item.audioItem"};
constexpr const char *kCreate5[] = {"object.container.person.movieActor",
                                    "object.container.album.videoAlbum", "object.container.genre",
                                    "object.item.audioItem", "object.item.videoItem"};
constexpr const char *kCreate6[] = {"object.container.album.photoAlbum",
                                    "object.item.imageItem.photo"};
constexpr const char *kCreate7[] = {"object.container.album.musicAlbum",
                                    "object.item.audioItem.musicTrack"};
constexpr const char *kCreate8[] = {"object.container.album.videoAlbum", "object.item"};
constexpr const char *kCreateDefault[] = {"object.item", "object.container"};

// The lists differ in length and have no terminating entry, so the count must travel with the
// pointer.
struct create_class_row {
    const char *container_class;
    const char *const *classes;
    size_t count;
};

}  // namespace

pu_bool pmsd_didl_is_class_property(const char *name) {
    return is(name, "upnp:class") || is(name, "upnp:createClass") || is(name, "upnp:searchClass");
}

// Title and class are required for every object, even when class_name is null; the rest depends on
// the storage class. A storage system needs all four sizes and the medium, a volume the same
// without upnp:storageMaxPartition, and a folder just upnp:storageUsed.
pu_bool pmsd_didl_is_required_property(const char *name, const char *class_name) {
    if (is(name, "dc:title") || is(name, "upnp:class")) return true;
    if (derived(class_name, "object.container.storageSystem")) {
        return in(name, kStorage) || is(name, "upnp:storageMedium");
    }
    if (derived(class_name, "object.container.storageVolume")) {
        return (in(name, kStorage) && !is(name, "upnp:storageMaxPartition")) ||
               is(name, "upnp:storageMedium");
    }
    if (derived(class_name, "object.container.storageFolder")) {
        return is(name, "upnp:storageUsed");
    }
    return false;
}

pu_bool pmsd_didl_is_multi_valued_property(const char *name) {
    return in(name, kMultiValued);
}

pu_bool pmsd_didl_is_creatable_class(const pav_didl_object *container, const char *class_name) {
    if (!container || !is_container(container) || !class_name) return false;
    bool any = false;
    for (uint32_t i = 0; container->properties && i < container->properties->count; ++i) {
        const pav_didl_object_property &p = container->properties->properties[i];
        if (!is(p.name, "upnp:createClass")) continue;
        // Records that the container restricts its children at all, which decides the result when
        // no entry matches.
        any = true;
        pu_bool include_derived = false;
        // A flag that cannot be read refuses the class at once, even if a later entry would allow
        // it; an entry that matched earlier has already returned true.
        if (!pupnp_boolean_scan(attribute(p.attributes, "includeDerived"), &include_derived)) {
            return false;
        }
        // With includeDerived false the names must be equal, so an entry "object.item.audioItem"
        // does not admit "object.item.audioItem.musicTrack".
        if (include_derived ? derived(class_name, p.value) : is(class_name, p.value)) return true;
    }
    // A container without any upnp:createClass accepts every class, while one whose entries all
    // failed to match accepts none.
    return !any;
}

pu_bool pmsd_didl_is_valid_property(const pav_didl_object_property *p) {
    if (!p || !p->name) return false;
    const bool empty = !p->value || !*p->value;
    // Only res and desc may be empty. The strlen and index tests further down rely on this, as
    // they use the value without a null check.
    if (empty && !is(p->name, "res") && !is(p->name, "desc")) return false;
    for (uint32_t i = 0; p->attributes && i < p->attributes->count; ++i) {
        const pav_didl_object_attribute &a = p->attributes->attributes[i];
        if ((!a.value || !*a.value) && !in(a.name, kEmptyAttributes)) return false;
    }
    if (is(p->name, "res")) {
        for (uint32_t i = 0; p->attributes && i < p->attributes->count; ++i) {
            const pav_didl_object_attribute &a = p->attributes->attributes[i];
            uint32_t msec = 0;
            // A scan result of 0 counts as failure. The loop above has already refused an empty
            // duration, so the scanner gets real text.
            if (is(a.name, "duration") && pav_didl_duration_scan(a.value, &msec) == 0) return false;
        }
        return attribute(p->attributes, "protocolInfo") != nullptr;
    }
    if (is(p->name, "dc:date")) {
        const size_t n = strlen(p->value);
        // The length test comes first so that index 7 exists. "2024-05-01" has 10 characters with
        // dashes at 4 and 7 and passes, as does the same date with a time after it; "2024-5-1" has
        // 8 and fails.
        return n > 9 && p->value[4] == '-' && p->value[7] == '-';
    }
    // The limit is inclusive and counts bytes, so a UTF-8 title with multi-byte characters reaches
    // it with fewer characters.
    if (is(p->name, "dc:title")) return strlen(p->value) <= PMSD_DIDL_TITLE_MAX;
    if (is(p->name, "desc")) {
        return attribute(p->attributes, "id") && attribute(p->attributes, "nameSpace");
    }
    if (is(p->name, "upnp:searchClass") || is(p->name, "upnp:createClass")) {
        return attribute(p->attributes, "includeDerived") != nullptr;
    }
    return true;
}

pu_bool pmsd_didl_is_valid_new_object(const pav_didl_object *o) {
    if (!o || (!is_item(o) && !is_container(o))) return false;
    // Presence is all that is asked here: an empty string still counts, but a missing value does
    // not.
    if (!attribute(o->attributes, "id") || !attribute(o->attributes, "parentID") ||
        !attribute(o->attributes, "restricted")) {
        return false;
    }
    const uint32_t count = o->properties ? o->properties->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const pav_didl_object_property &p = o->properties->properties[i];
        // Must run before the comparisons below, which need a non-null p.name, and before the
        // class value is used after the loop.
        if (!pmsd_didl_is_valid_property(&p)) return false;
        // Comparing only with later properties visits each pair once. A second dc:title is
        // refused, while a second res passes because it is multi-valued.
        for (uint32_t j = i + 1; j < count; ++j) {
            if (is(o->properties->properties[j].name, p.name) &&
                !pmsd_didl_is_multi_valued_property(p.name)) {
                return false;
            }
        }
        // The storage sizes and medium may be sent only as the placeholders "-1" and "UNKNOWN"; a
        // real figure such as "1024" is refused.
        if (in(p.name, kStorage) && !is(p.value, "-1")) return false;
        if (is(p.name, "upnp:storageMedium") && !is(p.value, "UNKNOWN")) return false;
        if ((is(p.name, "upnp:createClass") || is(p.name, "upnp:searchClass")) &&
            !is_container(o)) {
            return false;
        }
    }
    const pav_didl_object_property *cls = property(o, "upnp:class");
    if (!property(o, "dc:title") || !cls) return false;
    // The class must agree with the element: an item carrying "object.container.album" fails even
    // though each property is valid by itself.
    if (!derived(cls->value, is_item(o) ? "object.item" : "object.container")) return false;
    // Title and class were checked above, so just the storage names remain. A storage folder, for
    // example, must bring upnp:storageUsed and may leave out the other four.
    for (const char *name : {"upnp:storageTotal", "upnp:storageUsed", "upnp:storageFree",
                             "upnp:storageMaxPartition", "upnp:storageMedium"}) {
        if (pmsd_didl_is_required_property(name, cls->value) && !property(o, name)) return false;
    }
    return true;
}

// Always writes count, so it must not be null. The returned array is static and belongs to this
// function's tables; callers must not free it.
const char *const *pmsd_didl_default_create_classes(const char *class_name, size_t *count) {
    static const create_class_row kTable[] = {
        {"object.container.person.musicArtist", kCreate0, std::size(kCreate0)},
        {"object.container.person.movieActor", kCreate1, std::size(kCreate1)},
        {"object.container.playlistContainer", kCreate2, std::size(kCreate2)},
        {"object.container.genre.movieGenre", kCreate3, std::size(kCreate3)},
        {"object.container.genre.musicGenre", kCreate4, std::size(kCreate4)},
        {"object.container.genre", kCreate5, std::size(kCreate5)},
        {"object.container.album.photoAlbum", kCreate6, std::size(kCreate6)},
        {"object.container.album.musicAlbum", kCreate7, std::size(kCreate7)},
        {"object.container.album.videoAlbum", kCreate8, std::size(kCreate8)},
    };
    for (const create_class_row &row : kTable) {
        // The match is exact, so subclasses do not inherit a row: "object.container.genre" gets
        // five classes, but an unlisted class below it gets the two defaults. For the same reason
        // the order of rows does not matter.
        if (class_name != nullptr && strcmp(class_name, row.container_class) == 0) {
            *count = row.count;
            return row.classes;
        }
    }
    *count = std::size(kCreateDefault);
    return kCreateDefault;
}
