// DIDL-Lite objects and object arrays: lookups by interned name, class derivation, equality,
// the dlnaManaged checks, and the array operations that free the objects they drop.
#include "av/pav_didl_object.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"

namespace {

// Bits of dlna:dlnaManaged that the checks read.
constexpr int32_t k_managed_upload_bit = 0;
constexpr int32_t k_managed_destroy_bit = 2;
constexpr int32_t k_managed_upload_create_bit = 3;

// Element access that also works on an array whose failed flag is set, so that the objects of
// a failed array can still be freed.
uint32_t object_count(const pu_array *array) {
    // The used field is divided by the element size, so it counts bytes: with 48-byte elements,
    // 144 used bytes give 3 objects. The zero test keeps an array without an element size from
    // causing a division by zero.
    return array->elem_size == 0 ? 0 : array->used / array->elem_size;
}

// There is no bounds check here, so callers must first compare the index with a count. The step is
// one whole pav_didl_object, which requires the array's element size to be exactly that.
pav_didl_object *object_at(const pu_array *array, uint32_t index) {
    return static_cast<pav_didl_object *>(array->data) + index;
}

// Pairs are compared by position, so the same attributes in another order are unequal. An absent
// array equals only another absent one, not a present array with count 0.
bool attribute_arrays_equal(const pav_didl_object_attribute_array *a,
                            const pav_didl_object_attribute_array *b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->count != b->count) return false;
    for (uint32_t i = 0; i < a->count; ++i) {
        if (!pav_didl_object_attribute_equal(&a->attributes[i], &b->attributes[i])) return false;
    }
    return true;
}

// A NULL text equals only NULL, so an absent value and an empty string stay different.
bool texts_equal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

// Shared first steps of both managed checks: "restricted" must read as a boolean; a restricted
// object or one without dlna:dlnaManaged is not managed. *value is set when the bits decide.
bool managed_value(const pav_didl_object *object, pu_bool *managed, const char **value) {
    *managed = false;
    *value = nullptr;
    pu_bool restricted = false;
    const char *text = pav_didl_object_attribute_array_get_value(
        object->attributes, pav_didl_attribute_name_restricted());
    if (!pav_didl_boolean_scan(text, &restricted)) return false;
    // Success with *value still NULL tells the caller that *managed, already false, is the final
    // answer and no bits need reading.
    if (restricted) return true;
    *value = pav_didl_object_attribute_array_get_value(object->attributes,
                                                       pav_didl_attribute_name_dlna_dlna_managed());
    return true;
}

}  // namespace

void pav_didl_object_init(pav_didl_object *object) {
    memset(object, 0, sizeof(*object));
}

// The free operation must run before the zeroing, because it needs the object's pointers. Zeroing
// also clears free_op, so a second call on the same object does nothing.
void pav_didl_object_free(pav_didl_object *object) {
    if (object == nullptr || object->free_op == nullptr) return;
    object->free_op(object);
    pav_didl_object_init(object);
}

// Nothing that destination already holds is released here before the copy operation gets it.
pu_bool pav_didl_object_copy(const pav_didl_object *object, pav_didl_object *destination) {
    if (object == nullptr || destination == nullptr || object->copy_op == nullptr) return false;
    return object->copy_op(object, destination);
}

// Names are matched by pointer, so a name with the same letters from outside the registry finds
// nothing.
const char *pav_didl_object_attribute_array_get_value(const pav_didl_object_attribute_array *array,
                                                      const char *name) {
    if (array == nullptr) return nullptr;
    for (uint32_t i = 0; i < array->count; ++i) {
        if (array->attributes[i].name == name) return array->attributes[i].value;
    }
    return nullptr;
}

uint32_t pav_didl_object_property_array_count(const pav_didl_object_property_array *array,
                                              const char *name) {
    if (array == nullptr) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < array->count; ++i) {
        if (array->properties[i].name == name) ++n;
    }
    return n;
}

pav_didl_object_property *pav_didl_object_property_array_find(
    const pav_didl_object_property_array *array, const char *name, uint32_t n) {
    if (array == nullptr) return nullptr;
    for (uint32_t i = 0; i < array->count; ++i) {
        // The && lowers n only on a name match. For n = 1 and the names title, res, res, the first
        // res takes n from 1 to 0 and is passed over, and the second finds 0 and is returned.
        if (array->properties[i].name == name && n-- == 0) return &array->properties[i];
    }
    return nullptr;
}

pu_bool pav_didl_object_is_derived_from(const pav_didl_object *object, const char *class_text) {
    if (object == nullptr) return false;
    const pav_didl_object_property *p = pav_didl_object_property_array_find(
        object->properties, pav_didl_property_name_upnp_class(), 0);
    return p != nullptr && pav_didl_class_is_derived_from(p->value, class_text);
}

pu_bool pav_didl_class_is_derived_from(const char *class_text, const char *base) {
    if (class_text == nullptr || base == nullptr) return false;
    size_t n = strlen(base);
    // Equality over n characters means class_text is at least n long, so reading class_text[n]
    // stays inside the text. With base "object.item" (n = 11), "object.item.audioItem" has '.' at
    // index 11 and matches, while "object.items" has 's' there and does not.
    return strncmp(class_text, base, n) == 0 && (class_text[n] == '\0' || class_text[n] == '.');
}

pu_bool pav_didl_object_attribute_equal(const pav_didl_object_attribute *a,
                                        const pav_didl_object_attribute *b) {
    return a->name == b->name && texts_equal(a->value, b->value);
}

pu_bool pav_didl_object_property_equal(const pav_didl_object_property *a,
                                       const pav_didl_object_property *b) {
    return a->name == b->name && texts_equal(a->value, b->value) &&
           attribute_arrays_equal(a->attributes, b->attributes);
}

// The operations and the storage pointer take no part, so an object and its copy in another block
// can be equal. Property order counts, as attribute order does.
pu_bool pav_didl_object_equal(const pav_didl_object *a, const pav_didl_object *b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->name != b->name || !attribute_arrays_equal(a->attributes, b->attributes)) return false;
    const pav_didl_object_property_array *pa = a->properties;
    const pav_didl_object_property_array *pb = b->properties;
    if (pa == nullptr || pb == nullptr) return pa == pb;
    if (pa->count != pb->count) return false;
    for (uint32_t i = 0; i < pa->count; ++i) {
        if (!pav_didl_object_property_equal(&pa->properties[i], &pb->properties[i])) return false;
    }
    return true;
}

pu_bool pav_didl_object_is_managed_destroy(const pav_didl_object *object, pu_bool *managed) {
    const char *value = nullptr;
    if (object == nullptr || managed == nullptr || !managed_value(object, managed, &value))
        return false;
    // managed_value has already set *managed to false, which is the answer for a restricted object
    // or one without the attribute.
    if (value == nullptr) return true;
    return pav_dlna_managed_is_set(value, k_managed_destroy_bit, managed);
}

pu_bool pav_didl_object_is_managed_upload(const pav_didl_object *object, pu_bool *managed) {
    if (object == nullptr || managed == nullptr) return false;
    *managed = false;
    // This test comes before managed_value so that an item succeeds as not managed even when
    // "restricted" is missing or unreadable.
    if (object->name == pav_didl_element_name_item()) return true;
    const char *value = nullptr;
    if (!managed_value(object, managed, &value)) return false;
    if (value == nullptr) return true;
    // Both bits go into locals first, so a failure on the second read cannot leave *managed true
    // from the first.
    pu_bool upload = false;
    pu_bool create = false;
    if (!pav_dlna_managed_is_set(value, k_managed_upload_bit, &upload) ||
        !pav_dlna_managed_is_set(value, k_managed_upload_create_bit, &create))
        return false;
    *managed = upload || create;
    return true;
}

int pav_didl_object_array_find_comparator_by_attr(const void *key, const void *object, void *name) {
    const char *value = pav_didl_object_attribute_array_get_value(
        static_cast<const pav_didl_object *>(object)->attributes, static_cast<const char *>(name));
    // Any nonzero result means no match to a search; the 1 for an absent attribute says nothing
    // about order, so this comparator does not suit sorting.
    if (value == nullptr) return 1;
    return strcmp(static_cast<const char *>(key), value);
}

int pav_didl_object_array_sort_comparator_by_attr(const void *a, const void *b, void *name) {
    const char *n = static_cast<const char *>(name);
    const char *va = pav_didl_object_attribute_array_get_value(
        static_cast<const pav_didl_object *>(a)->attributes, n);
    const char *vb = pav_didl_object_attribute_array_get_value(
        static_cast<const pav_didl_object *>(b)->attributes, n);
    // Two absent values compare as 0 and a single absent one is the smaller, which keeps the order
    // consistent and keeps NULL away from strcmp.
    if (va == nullptr || vb == nullptr) return va == vb ? 0 : (va == nullptr ? -1 : 1);
    return strcmp(va, vb);
}

// Callers detect a miss by comparing the result with the element count. A NULL id is therefore
// reported as the count, and a NULL array as 0.
uint32_t pav_didl_object_array_find_id(const pu_array *array, const char *id) {
    if (array == nullptr || id == nullptr) return array == nullptr ? 0 : pu_array_count(array);
    // The cast only fits the comparator's void * context; the comparator turns it back into a
    // const pointer and never writes through it.
    uint32_t index = pu_array_find2(array, id, pav_didl_object_array_find_comparator_by_attr,
                                    const_cast<char *>(pav_didl_attribute_name_id()));
    uint32_t count = pu_array_count(array);
    return index < count ? index : count;
}

pu_bool pav_didl_object_array_truncate_length_object(pu_array *array, uint32_t n) {
    if (array == nullptr) return false;
    uint32_t count = object_count(array);
    if (n > count) return false;
    // Objects must be freed before the cut, while they still lie within the used length. With 5
    // objects and n = 3, indexes 3 and 4 are freed; with n = 5 none are.
    for (uint32_t i = n; i < count; ++i) pav_didl_object_free(object_at(array, i));
    return pu_array_truncate_length(array, n);
}

pu_bool pav_didl_object_array_truncate_object(pu_array *array) {
    return pav_didl_object_array_truncate_length_object(array, 0);
}

void pav_didl_object_array_free_object(pu_array *array) {
    if (array == nullptr) return;
    // The result can be ignored: with n = 0 the length check cannot fail, so every object has been
    // freed before the storage goes.
    pav_didl_object_array_truncate_object(array);
    pu_array_free(array);
}

pu_bool pav_didl_object_array_remove_object(pu_array *array, uint32_t n) {
    if (array == nullptr || n >= pu_array_count(array)) return false;
    // The object is freed first because removal drops its slot. Later objects then move down one
    // index, so a forward loop that removes must look at n again.
    pav_didl_object_free(object_at(array, n));
    return pu_array_remove(array, n);
}
