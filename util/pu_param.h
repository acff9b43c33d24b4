// pu_param and pu_multi_param: name/value pair lists kept in a pu_str_array, the name of pair i
// at string 2i and its value at string 2i + 1. In a pu_param names are unique (pu_param_set
// replaces in place); a pu_multi_param allows repeated names and refuses only an exact repeat of
// a pair in pu_multi_param_add. Names and values compare as exact bytes. Indexes are pair
// indexes; a negative one is out of range. No locking.
#pragma once

#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef pu_str_array pu_param;
typedef pu_str_array pu_multi_param;

// Pair count (string count / 2).
uint32_t pu_param_length(const pu_param *p);
// Name / value of pair index; NULL when out of range.
const char *pu_param_get_name(const pu_param *p, int32_t index);
const char *pu_param_get_value(const pu_param *p, int32_t index);
// Value of the first pair with the name; NULL when none.
const char *pu_param_get_value_by_name(const pu_param *p, const char *name);
// Replaces the value of the first pair with the name in place, else appends name and value.
pu_bool pu_param_set(pu_param *p, const char *name, const char *value);
// Removes the first pair with the name; false when there is none.
pu_bool pu_param_remove(pu_param *p, const char *name);
// Removes pair index; false for a negative index (no change). An index past the end is a bad
// removal, as in pu_str_array_remove: the list is marked failed.
pu_bool pu_param_remove_by_index(pu_param *p, int32_t index);
pu_bool pu_param_contains(const pu_param *p, const char *name, const char *value);
pu_bool pu_param_contains_by_name(const pu_param *p, const char *name);
pu_bool pu_param_contains_by_value(const pu_param *p, const char *value);

// True without change when the pair exists; else appends it (all or nothing).
pu_bool pu_multi_param_add(pu_multi_param *p, const char *name, const char *value);
uint32_t pu_multi_param_length(const pu_multi_param *p);
const char *pu_multi_param_get_name(const pu_multi_param *p, int32_t index);
const char *pu_multi_param_get_value(const pu_multi_param *p, int32_t index);
// Empties out and fills it with each distinct name / value once, in order of first appearance;
// false when out has failed.
pu_bool pu_multi_param_get_names(const pu_multi_param *p, pu_str_array *out);
pu_bool pu_multi_param_get_values(const pu_multi_param *p, pu_str_array *out);
// Empties out and fills it with the name / value of every pair whose value / name equals s, in
// list order, repeats kept.
pu_bool pu_multi_param_get_names_by_value(const pu_multi_param *p, const char *value,
                                          pu_str_array *out);
pu_bool pu_multi_param_get_values_by_name(const pu_multi_param *p, const char *name,
                                          pu_str_array *out);
// Removes the last pair equal to (name, value) if any; false only when the list has failed.
pu_bool pu_multi_param_remove(pu_multi_param *p, const char *name, const char *value);
pu_bool pu_multi_param_remove_by_index(pu_multi_param *p, int32_t index);
// Removes every pair with the name / value; false when a removal leaves the list failed.
pu_bool pu_multi_param_remove_by_name(pu_multi_param *p, const char *name);
pu_bool pu_multi_param_remove_by_value(pu_multi_param *p, const char *value);
pu_bool pu_multi_param_contains(const pu_multi_param *p, const char *name, const char *value);
pu_bool pu_multi_param_contains_by_name(const pu_multi_param *p, const char *name);
pu_bool pu_multi_param_contains_by_value(const pu_multi_param *p, const char *value);
// Index of the first pair equal to (name, value); the pair count when none.
uint32_t pu_multi_param_find(const pu_multi_param *p, const char *name, const char *value);
