// Source kind and parental rating of broadcast recordings (see control/sptv_object.h).
#include "control/sptv_object.h"

#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_xml.h"
#include "util/pu_array.h"

namespace {

// Turns the object type and rating texts of a DIDL-Lite object into enum values, and a kind into
// its lock tag. The two readers that take an XML node fetch the first matching child's text
// through first_text and hand it to the parser for plain text, so both ways in give the same
// answer. A missing property is settled in the readers and an empty one in the parsers, which is
// why the two differ. Nothing here keeps state or changes the document.
struct kind_name {
    const char *text;
    sptv_kind kind;
};

const kind_name kKinds[] = {
    {"ARIB_TB", sptv_kind_terrestrial}, {"ARIB_BS", sptv_kind_bs},   {"ARIB_CS", sptv_kind_cs},
    {"SPTV_CS", sptv_kind_sptv},        {"CATV_JC", sptv_kind_catv}, {"CATV_CA", sptv_kind_catv},
    {"CATV_CB", sptv_kind_catv},
};

// The highest rating a broadcast carries (age 20, ARIB's 0x11).
const unsigned long kMaxRating = 0x11;

// The text of the first child element of that name; false when there is none.
bool first_text(xmlNode *object, const char *name, std::string *out) {
    if (object == nullptr) return false;
    xmlNode *element = pav_xml_find_element(object->children, name);
    if (element == nullptr) return false;
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *text = pav_xml_get_element_value2(element, name, &buffer);
    // The copy is made before the buffer is freed, as the text may lie in it.
    out->assign(text != nullptr ? text : "");
    pu_array_free(&buffer);
    return true;
}

}  // namespace

sptv_kind sptv_kind_from_text(const char *text) {
    if (text == nullptr) return sptv_kind_none;
    for (const kind_name &k : kKinds) {
        if (strcmp(text, k.text) == 0) return k.kind;
    }
    return sptv_kind_other;
}

sptv_rating sptv_rating_from_text(const char *text) {
    if (text == nullptr) return sptv_rating_unrated;
    // An empty text stops at text[0], so text[1] is read only behind a '0', where it is at worst
    // the terminator.
    if (text[0] != '0' || text[1] != 'x') return sptv_rating_invalid;
    const char *digits = text + 2;
    const size_t length = strlen(digits);
    // Eight digits hold every value a 32-bit unsigned long can; longer is no rating.
    if (length == 0 || length > 8) return sptv_rating_invalid;
    unsigned long value = 0;
    for (size_t i = 0; i < length; i++) {
        const char c = digits[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return sptv_rating_invalid;
        }
        // "0x11" gives 1, then 1 * 16 + 1 = 17, the top of the rated range; "0x12" gives 18 and is
        // invalid.
        value = value * 16 + digit;
    }
    if (value == 0) return sptv_rating_unrated;
    return value <= kMaxRating ? sptv_rating_rated : sptv_rating_invalid;
}

bool sptv_kind_is_arib(sptv_kind kind) {
    return kind == sptv_kind_terrestrial || kind == sptv_kind_bs || kind == sptv_kind_cs;
}

sptv_kind sptv_object_kind(xmlNode *object) {
    std::string text;
    if (!first_text(object, pav_didl_property_name_arib_object_type(), &text)) {
        return sptv_kind_none;
    }
    return sptv_kind_from_text(text.c_str());
}

sptv_rating sptv_object_rating(xmlNode *object) {
    std::string text;
    if (!first_text(object, pav_didl_property_name_upnp_rating(), &text)) {
        return sptv_rating_unrated;
    }
    return sptv_rating_from_text(text.c_str());
}

const char *sptv_kind_lock_tag(sptv_kind kind) {
    if (kind == sptv_kind_sptv) return "sptv.cs";
    // CATV_JC, CATV_CA and CATV_CB share one kind, so all three lock with this tag.
    if (kind == sptv_kind_catv) return "catv.jc";
    if (sptv_kind_is_arib(kind)) return "arib.cs";
    return nullptr;
}
