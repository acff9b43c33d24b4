// What the broadcast-recording populator and ContentDirectory component read of an object: the
// source kind from its first arib:objectType property and the parental rating from its first
// upnp:rating property. Both come from recordings and uploads, so both are read by one rule.
//
// Decisions a reader would not guess:
// - The kinds are compared exactly: "SPTV_CS" followed by anything is another kind.
// - A rating is "0x" and one to eight hexadecimal digits; 0 in any spelling ("0x0", "0x00",
//   "0x0000") is unrated, 1 to 0x11 rated, anything else (a larger number, other text, an empty
//   property) invalid. An object without a upnp:rating is unrated.
#pragma once

#include <libxml/tree.h>

typedef enum sptv_kind {
    sptv_kind_none = 0,  // no arib:objectType
    sptv_kind_terrestrial,
    sptv_kind_bs,
    sptv_kind_cs,
    sptv_kind_sptv,
    sptv_kind_catv,
    sptv_kind_other,
} sptv_kind;

typedef enum sptv_rating {
    sptv_rating_unrated = 0,
    sptv_rating_rated,
    sptv_rating_invalid,
} sptv_rating;

// The kind of an arib:objectType text (NULL: none).
sptv_kind sptv_kind_from_text(const char *text);
// The rating of a upnp:rating text (NULL: unrated).
sptv_rating sptv_rating_from_text(const char *text);
// Whether the kind is one of the three ARIB broadcasts.
bool sptv_kind_is_arib(sptv_kind kind);

// The same, read from the first property of a DIDL-Lite item or container element.
sptv_kind sptv_object_kind(xmlNode *object);
sptv_rating sptv_object_rating(xmlNode *object);

// The parental-lock tag a kind is locked with ("sptv.cs", "catv.jc", "arib.cs"); NULL for the
// kinds without one.
const char *sptv_kind_lock_tag(sptv_kind kind);
