// Fuzzes the DIDL-Lite parser with outside text, then checks what callers rely on for every
// object it returns: a packed copy equals its source and outlives it, and what the writer
// makes of the object is well-formed DIDL-Lite that parses back to one object with the same
// element, attributes and property names (values may differ where XML normalises white space
// in attributes and line ends in text).
#include <stdint.h>
#include <stdlib.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

uint32_t count_of(const pav_didl_object_attribute_array *a) {
    return a ? a->count : 0;
}

// The property names of a and b are the same multiset (the writer moves titles first).
bool same_property_names(const pav_didl_object &a, const pav_didl_object &b) {
    const uint32_t n = a.properties ? a.properties->count : 0;
    if (n != (b.properties ? b.properties->count : 0)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = a.properties->properties[i].name;
        if (pav_didl_object_property_array_count(a.properties, name) !=
            pav_didl_object_property_array_count(b.properties, name))
            return false;
    }
    return true;
}

void check_round_trip(const pav_didl_object &o, bool used_only) {
    pu_uchar_array xml;
    pu_uchar_array_init(&xml);
    check(pav_didl_object_make_xml3(&o, true, used_only, &xml));
    pu_array again;
    pu_array_init(&again, sizeof(pav_didl_object));
    check(pav_didl_parser_packed_parse(static_cast<const char *>(xml.data), xml.used, &again));
    check(pu_array_count(&again) == 1);
    const pav_didl_object &p = *static_cast<pav_didl_object *>(pu_array_get_pos(&again, 0));
    check(p.name == o.name);
    check(count_of(p.attributes) == count_of(o.attributes));
    check(same_property_names(o, p));
    pav_didl_object_array_free_object(&again);
    pu_array_free(&xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A vendor namespace with names, so that kept desc blocks have children to carry.
    static const bool registered = pav_didl_register_namespace("xf", "urn:fuzz-vendor") &&
                                   pav_didl_register_element_name("xf:e", 6) &&
                                   pav_didl_register_attribute_name("xf:a", 6);
    check(registered);

    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    pav_didl_parser_packed_parse(reinterpret_cast<const char *>(data), size, &objects);
    for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
        pav_didl_object *o = static_cast<pav_didl_object *>(pu_array_get_pos(&objects, i));
        pav_didl_object copy;
        check(pav_didl_object_copy(o, &copy));
        check(pav_didl_object_equal(o, &copy));
        check_round_trip(*o, i % 2 == 0);
        pav_didl_object_free(o);
        check_round_trip(copy, i % 2 != 0);
        pav_didl_object_free(&copy);
    }
    pav_didl_object_array_free_object(&objects);
    return 0;
}
