// The in-memory DIDL-Lite object: an "item" or "container" with its attributes and its
// properties (elements such as dc:title or res, each with a value and attributes), and arrays
// of such objects. Every name in an object is an interned name of the registry
// (av/pav_didl_name.h), so searches compare one pointer per entry.
//
// An object is a plain six-word value. Whoever fills it sets its free and copy operations and
// its storage; the parser fills objects in the packed form, where one heap block holds
// everything the object points to (av/pav_didl_parser.h). pav_didl_object_free must be called
// once for every filled object; object arrays do it for their elements.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pav_didl_object_attribute {
    const char *name;   // interned attribute name
    const char *value;  // attribute text
} pav_didl_object_attribute;

typedef struct pav_didl_object_attribute_array {
    uint32_t count;
    pav_didl_object_attribute *attributes;  // count pairs
} pav_didl_object_attribute_array;

typedef struct pav_didl_object_property {
    const char *name;                             // interned element name
    const char *value;                            // character data; "" for an empty element
    pav_didl_object_attribute_array *attributes;  // NULL when the element has none
} pav_didl_object_property;

typedef struct pav_didl_object_property_array {
    uint32_t count;
    pav_didl_object_property *properties;  // count entries, in document order
} pav_didl_object_property_array;

typedef struct pav_didl_object pav_didl_object;
typedef void (*pav_didl_object_free_operation)(pav_didl_object *object);
typedef pu_bool (*pav_didl_object_copy_operation)(const pav_didl_object *object,
                                                  pav_didl_object *destination);

struct pav_didl_object {
    const char *name;                             // interned "item" or "container"
    pav_didl_object_attribute_array *attributes;  // NULL when the object has none
    pav_didl_object_property_array *properties;   // NULL when the object has none
    pav_didl_object_free_operation free_op;       // NULL: the object owns nothing
    pav_didl_object_copy_operation copy_op;       // NULL: the object cannot be copied
    void *storage;                                // the block that holds the object's data
};

// Zeroes all six words.
void pav_didl_object_init(pav_didl_object *object);
// Calls the free operation and zeroes the object; an object without one is left unchanged.
// NULL is ignored.
void pav_didl_object_free(pav_didl_object *object);
// A copy through the object's copy operation; false without one or for NULL arguments.
pu_bool pav_didl_object_copy(const pav_didl_object *object, pav_didl_object *destination);

// Value of the first pair with this (interned) name; NULL for NULL, empty or no match.
const char *pav_didl_object_attribute_array_get_value(const pav_didl_object_attribute_array *array,
                                                      const char *name);
// Number of properties with this name (0 for NULL).
uint32_t pav_didl_object_property_array_count(const pav_didl_object_property_array *array,
                                              const char *name);
// The n-th (from 0) property with this name in document order, or NULL.
pav_didl_object_property *pav_didl_object_property_array_find(
    const pav_didl_object_property_array *array, const char *name, uint32_t n);

// True when the object's first upnp:class is the class or derives from it.
pu_bool pav_didl_object_is_derived_from(const pav_didl_object *object, const char *class_text);
// True when class_text begins with base and the next character ends the text or is ".".
pu_bool pav_didl_class_is_derived_from(const char *class_text, const char *base);

// Equality in order: same name pointers, byte-equal values, attribute arrays both absent or
// pairwise equal, property arrays both absent or pairwise equal.
pu_bool pav_didl_object_equal(const pav_didl_object *a, const pav_didl_object *b);
pu_bool pav_didl_object_attribute_equal(const pav_didl_object_attribute *a,
                                        const pav_didl_object_attribute *b);
pu_bool pav_didl_object_property_equal(const pav_didl_object_property *a,
                                       const pav_didl_object_property *b);

// Whether the object may be destroyed by its client (bit 2 of dlna:dlnaManaged) or receive
// uploads (a container with bit 0 or bit 3). A "restricted" object is never managed. False
// when "restricted" is missing or unreadable (for an item, the upload test needs neither) or
// dlna:dlnaManaged is unreadable.
pu_bool pav_didl_object_is_managed_destroy(const pav_didl_object *object, pu_bool *managed);
pu_bool pav_didl_object_is_managed_upload(const pav_didl_object *object, pu_bool *managed);

// Object arrays: pu_arrays whose elements are whole pav_didl_object values.
// Comparators of pu_array_find2 and sorting; context is the interned attribute name.
// key is a const char * text, object a pav_didl_object *. 0 when the object's attribute equals
// the key; otherwise the comparison result, or 1 when the attribute is absent.
int pav_didl_object_array_find_comparator_by_attr(const void *key, const void *object, void *name);
// Absent attributes sort first; otherwise byte-wise order of the values.
int pav_didl_object_array_sort_comparator_by_attr(const void *a, const void *b, void *name);
// Index of the first object whose "id" is id; the element count when none.
uint32_t pav_didl_object_array_find_id(const pu_array *array, const char *id);
// Frees objects n to the end and cuts the array to n; n above the count fails unchanged.
pu_bool pav_didl_object_array_truncate_length_object(pu_array *array, uint32_t n);
pu_bool pav_didl_object_array_truncate_object(pu_array *array);
// Frees every object and then the array's storage.
void pav_didl_object_array_free_object(pu_array *array);
// Frees object n and closes the gap.
pu_bool pav_didl_object_array_remove_object(pu_array *array, uint32_t n);
