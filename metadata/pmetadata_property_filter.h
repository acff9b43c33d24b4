// The common populator's property filter: the list of property names that stored objects keep
// beside a fixed set (ids, the class, the title, protocolInfo and every pemra: name), applied
// to the item or container of a document before it is stored.
//
// Decisions a reader would not guess:
// - Entries are qualified names as the document spells them: "dc:date" keeps that element,
//   "res@size" keeps the size attribute of res elements (and, because it starts with "res",
//   the res elements themselves), "@name" keeps an attribute of the item or container.
// - A filter that was never set keeps only the fixed set; the server sets "*", which keeps
//   everything.
#pragma once

#include <libxml/tree.h>

#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pmetadata_property_filter pmetadata_property_filter;

struct pmetadata_property_filter {
    void (*destroy)(pmetadata_property_filter *filter);
    pu_bool (*apply)(pmetadata_property_filter *filter, xmlDoc *doc);
    pu_bool (*set_filter)(pmetadata_property_filter *filter, const char *text);
    pu_str_array names;
    uint8_t all;
};

// NULL when memory runs out.
pmetadata_property_filter *pmetadata_property_filter_create(void);
void pmetadata_property_filter_destroy(pmetadata_property_filter *filter);
// A comma-separated list; a "*" entry keeps everything. A non-empty text replaces the list and
// the all flag; NULL or "" empties the list and leaves the flag.
pu_bool pmetadata_property_filter_set_filter(pmetadata_property_filter *filter, const char *text);
// Filters the root's item, or else its container; false when it has neither.
pu_bool pmetadata_property_filter_apply(pmetadata_property_filter *filter, xmlDoc *doc);
