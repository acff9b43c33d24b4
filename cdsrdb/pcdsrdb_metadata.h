// Metadata definitions of the older content database back end: the numbered, typed DIDL-Lite
// names it knows, read from a definition XML file at creation, the lists of them sorted by
// number and by name with their lookups, and the digest over one DIDL-Lite property by which an
// update notices a changed resource.
//
// Numbers follow one rule the back end relies on: a property's number is a multiple of 100
// and its attributes' numbers lie in the same hundred; numbers below 100 (attributes of the
// object's own element) are not grouped. Several definitions may share a number; a lookup by
// number then gives the first of them in the list's order (see
// pcdsrdb_metadata_sort_comparator_by_id).
#pragma once

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pcdsrdb_metadata {
    uint32_t id;   // never 0; stored in the "name" column of the metadata table
    char *name;    // owned: "dc:title", "res", "@id" (own element) or "res@protocolInfo"
    int32_t type;  // PAV_DIDL_VALUE_TYPE_INTEGER (1) to PAV_DIDL_VALUE_TYPE_URI (7)
} pcdsrdb_metadata;

// Reads the file at path: appends (prefix, URI) pairs to namespaces and new definitions to
// definitions (a pu_ptr_array of pcdsrdb_metadata *), which it then sorts by id. False on an
// unreadable file, malformed XML, a nesting deeper than the format, an incomplete or invalid
// namespace or metadata element, or no memory; what was appended stays. Logs nothing.
pu_bool pcdsrdb_metadata_def_load(pu_str_array *namespaces, pu_ptr_array *definitions,
                                  const char *path);
// Frees the name and the record; NULL is ignored.
void pcdsrdb_metadata_free(pcdsrdb_metadata *definition);
// Frees every definition of the list and the list's storage.
void pcdsrdb_metadata_array_free(pu_ptr_array *definitions);

// Byte-wise order of the names.
int pcdsrdb_metadata_sort_comparator_by_name(const void *a, const void *b, void *context);
// Ids, smaller first; equal ids: equal names are equal, else a name beginning with '@' goes
// first, else one beginning with 'i', else the two count as equal. Returns -1, 0 or 1.
int pcdsrdb_metadata_sort_comparator_by_id(const void *a, const void *b, void *context);

// Lookups. Binary searches need the list sorted by the matching comparator; linear ones take
// any list. Absence gives NULL, or the list's count for the index functions.
pcdsrdb_metadata *pcdsrdb_metadata_array_find_by_name(const pu_ptr_array *by_name,
                                                      const char *name);
pcdsrdb_metadata *pcdsrdb_metadata_array_find_first_by_id(const pu_ptr_array *by_id, uint32_t id);
uint32_t pcdsrdb_metadata_array_index_by_id(const pu_ptr_array *by_id, uint32_t id);
uint32_t pcdsrdb_metadata_array_index_of_id(const pu_ptr_array *definitions, uint32_t id);
pcdsrdb_metadata *pcdsrdb_metadata_array_get_by_id(const pu_ptr_array *definitions, uint32_t id);
pcdsrdb_metadata *pcdsrdb_metadata_array_find_by_name_linear(const pu_ptr_array *definitions,
                                                             const char *name);

// The 16-byte digest of a property: the XOR of MD5(name + value) and of MD5(attribute name +
// value) for each attribute other than pemra: ones, updateCount and childCount, so that the
// order of the attributes does not matter. A property whose name begins with "pemra:" has
// none: false.
pu_bool pcdsrdb_didl_property_digest(const pav_didl_object_property *property, uint8_t digest[16]);
// For every res property of the object, in order, sets in digests the res URL to the 32 lower
// case hexadecimal digits of its digest; false when setting fails.
pu_bool pcdsrdb_sqlite_res_digests(const pav_didl_object *object, pu_param *digests);
