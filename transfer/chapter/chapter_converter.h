// Chapter converters: the chapter lists of the four recorder makers into the tag document
// (transfer/tag/tshr_xml.h) and back, and the tag filter that turns a tag document into the
// filtered one that X_TShrGetTags answers. Each converter's name is also its log tag.
//
// All but cc_pemra2sharp stream: one expat pass over the input writes the output as the
// events arrive. The streaming converters copy the input's XML declaration (version as given,
// encoding always "UTF-8" since expat hands on UTF-8 whatever the input was coded in); an
// input without declaration gives an output without one. Once a handler failed (an empty or
// unparsable time, an output that cannot grow) nothing more is written and the conversion
// fails.
//
// Inputs come from other devices: a DOCTYPE is refused, an input of more than
// CC_INPUT_MAX_BYTES or nested deeper than CC_INPUT_MAX_DEPTH fails. Every converter appends
// to out; the caller empties it before and discards it after a failure. Each conversion keeps
// its state on the caller's stack, so converters run on many threads at once.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

#define CC_INPUT_MAX_BYTES 1000000u
#define CC_INPUT_MAX_DEPTH 32u

// The namespaces of the makers' formats.
#define CC_URN_SONY "urn:schemas-sony-com:av"
#define CC_URN_TOSHIBA "urn:schemas-toshiba-co-jp:regzadata-1-0"

// A NUL-terminated input, or NULL for the empty document of the target format.
pu_bool cc_sony2pemra(const char *input, pu_uchar_array *out);
pu_bool cc_pana2pemra(const char *input, pu_uchar_array *out);
pu_bool cc_toshiba2pemra(const char *input, pu_uchar_array *out);
pu_bool cc_sharp2pemra(const char *input, pu_uchar_array *out);
pu_bool cc_pemra2sony(const char *input, pu_uchar_array *out);
pu_bool cc_pemra2pana(const char *input, pu_uchar_array *out);
pu_bool cc_pemra2toshiba(const char *input, pu_uchar_array *out);
// The tree converter: always writes the declaration of the tag document's writers.
pu_bool cc_pemra2sharp(const char *input, pu_uchar_array *out);

// The tag filter. The lists are comma-separated (pu_csv: a backslash takes the next character
// literally); an empty tag id or type list, or one whose first entry is "*", selects every
// tag. The property filter names children ("dc:title") and attributes ("tag@id") that are
// written; "*" first passes all, and the namespace declarations of TSHR, posTime, dc:title,
// item@id, tag@id and tag@type always pass. item is written with item_id as its only
// attribute; NULL input writes the empty tag document for item_id.
pu_bool cc_pemra2pemra(const char *input, const char *item_id, const char *tag_ids,
                       const char *filter, const char *types, pu_uchar_array *out);
