// Helpers shared by the DIDL-Lite tests: an owning object array and short accessors.
#pragma once

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "util/pu_array.h"

namespace pav_testing {

// A pu_array of pav_didl_object that frees its objects.
class object_array {
public:
    // The element size must match the type that operator[] casts to, since the array itself hands
    // out untyped positions.
    object_array() { pu_array_init(&a_, sizeof(pav_didl_object)); }
    ~object_array() { pav_didl_object_array_free_object(&a_); }
    // A copied wrapper would hold the same objects as the first, and both destructors would free
    // them.
    object_array(const object_array &) = delete;
    object_array &operator=(const object_array &) = delete;

    pu_array *get() { return &a_; }
    uint32_t size() const { return pu_array_count(&a_); }
    // The position is dereferenced unchecked, so i must be below size().
    pav_didl_object &operator[](uint32_t i) {
        return *static_cast<pav_didl_object *>(pu_array_get_pos(&a_, i));
    }
    // The length is passed explicitly, and the objects land in the array that the destructor
    // frees.
    bool parse(const std::string &text, bool clear = false) {
        return pav_didl_parser_packed_parse2(text.data(), text.size(), clear, &a_);
    }

private:
    pu_array a_;
};

inline const char *attr(const pav_didl_object &o, const char *name) {
    return pav_didl_object_attribute_array_get_value(o.attributes, name);
}

inline const pav_didl_object_property *prop(const pav_didl_object &o, const char *name,
                                            uint32_t n = 0) {
    return pav_didl_object_property_array_find(o.properties, name, n);
}

// A missing property gives "(none)" because a std::string must not be built from a null pointer; a
// comparison then fails with readable text.
inline std::string prop_value(const pav_didl_object &o, const char *name, uint32_t n = 0) {
    const pav_didl_object_property *p = prop(o, name, n);
    return p != nullptr ? p->value : "(none)";
}

// The used count sets the length, so NUL bytes inside are kept; an array without storage gives an
// empty string.
inline std::string text_of(const pu_uchar_array &a) {
    return a.data ? std::string(static_cast<const char *>(a.data), a.used) : std::string();
}

// The root start tag with the four namespaces most documents use.
inline std::string didl(const std::string &body) {
    // The body is inserted as it stands, so it must already be well-formed, escaped markup.
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
           body + "</DIDL-Lite>";
}

}  // namespace pav_testing
