// The result filter of the content database: applies a client's Filter, an additional filter
// of hidden names, res masks and filters and a protocolInfo mask to one DIDL-Lite text in a
// single streaming pass, writing the kept elements again.
//
// What always stays, whatever the Filter says: the elements "DIDL-Lite", "item", "container",
// "dc:title" and "upnp:class"; the attributes id, parentID and restricted of item and
// container, protocolInfo of res and nameSpace of desc. The output is written without
// indentation: the DIDL-Lite and object start tags and every end tag are followed by CRLF, so
// each property of an object, a whole res element included, stands on one line unless its own
// text holds line feeds.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define PMETADATA_DIDL_FILTER_TAG "pmetadata_didl_filter"
// Bytes given to the parser at a time.
#define PMETADATA_DIDL_FILTER_CHUNK 10240

// The seven lists of one filter; all empty after init. The allowed and denied lists are kept
// sorted by byte-wise comparison and searched by binary search.
typedef struct pmetadata_didl_filter {
    pu_str_array allowed_names;       // element names of the Filter, "*" or "" when given
    pu_str_array allowed_attributes;  // "element@attribute" entries, "*" or "" when given
    pu_str_array denied_names;        // element names of the additional filter
    pu_str_array denied_attributes;   // attribute entries of the additional filter
    pu_str_array res_filters;         // a res whose URL contains any of them is dropped
    pu_str_array res_masks;           // a res whose URL lacks any of them is dropped
    pu_str_array protocol_info_mask;  // prefixes of ";" parameters removed from the third
                                      // field of protocolInfo
} pmetadata_didl_filter;

// Always true.
pu_bool pmetadata_didl_filter_init(pmetadata_didl_filter *filter);
pu_bool pmetadata_didl_filter_free(pmetadata_didl_filter *filter);
// The comma-separated Filter; NULL stands for "*". An empty text keeps only what always stays.
pu_bool pmetadata_didl_filter_set_filter(pmetadata_didl_filter *filter, const char *text);
// The comma-separated names to hide; NULL hides nothing.
pu_bool pmetadata_didl_filter_set_additional_filter(pmetadata_didl_filter *filter,
                                                    const char *text);
// Append the text; NULL empties the list.
pu_bool pmetadata_didl_filter_add_res_filter_string(pmetadata_didl_filter *filter,
                                                    const char *text);
pu_bool pmetadata_didl_filter_add_res_mask_string(pmetadata_didl_filter *filter, const char *text);
// Copies the list; NULL empties it.
pu_bool pmetadata_didl_filter_set_protocol_info_mask(pmetadata_didl_filter *filter,
                                                     const pu_str_array *mask);
// Appends the filtered text of the NUL-terminated DIDL-Lite text to out (no NUL is added);
// false when the text cannot be parsed, a protocolInfo cannot be parsed while a mask is set, or
// memory runs out.
pu_bool pmetadata_didl_filter_apply(const pmetadata_didl_filter *filter, const char *text,
                                    pu_uchar_array *out);
// The same result read by expat alone. pmetadata_didl_filter_apply reads the plain XML that
// the database stores with a scan of its own and leaves everything else to expat; the two
// give the same bytes, which the tests and the fuzz target compare.
pu_bool pmetadata_didl_filter_apply_with_expat(const pmetadata_didl_filter *filter,
                                               const char *text, pu_uchar_array *out);
