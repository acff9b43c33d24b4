// One DIDL-Lite item parsed into a packed object, for the tests of source types and filters.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"

namespace ads_testing {

class didl_item {
public:
    // inner: the item's elements; attrs: extra namespace declarations of the root.
    explicit didl_item(const std::string &inner, const std::string &attrs = "") {
        pu_array_init(&objects_, sizeof(pav_didl_object));
        std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" " +
            attrs + "><item id=\"1\" parentID=\"0\" restricted=\"1\">" + inner +
            "</item></DIDL-Lite>";
        ok_ = pav_didl_parser_packed_parse(text.data(), text.size(), &objects_) &&
              pu_array_count(&objects_) == 1;
    }
    ~didl_item() { pav_didl_object_array_free_object(&objects_); }
    didl_item(const didl_item &) = delete;
    didl_item &operator=(const didl_item &) = delete;

    bool ok() const { return ok_; }
    const pav_didl_object *object() const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0));
    }
    // The first res property, or NULL.
    const pav_didl_object_property *res() const {
        return pav_didl_object_property_array_find(object()->properties,
                                                   pav_didl_get_element_name("res"), 0);
    }

private:
    pu_array objects_;
    bool ok_ = false;
};

}  // namespace ads_testing
