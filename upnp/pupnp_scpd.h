// Service descriptions (SCPD documents) of other devices as a control point reads them: the
// names of the actions and the state variables with their types, defaults, ranges, allowed
// values and eventing flags. Argument lists of actions are not kept.
//
// Each state variable owns one block holding all its texts, so a variable is freed by one call
// and the array of variables by the array functions below. Parsing is strict about the document
// (root "scpd" in the UPnP service namespace, at least one action and one state variable,
// every variable named and typed) and quiet: nothing is logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp_scpd_range {
    const char *minimum;  // each NULL when the document gives none
    const char *maximum;
    const char *step;
} pupnp_scpd_range;

typedef struct pupnp_scpd_allowed_values {
    uint32_t count;
    const char **values;  // count texts, in document order
} pupnp_scpd_allowed_values;

typedef struct pupnp_scpd_state_variable {
    const char *name;
    uint32_t send_events;  // 1 unless sendEvents is present with a value other than "yes"
    const char *data_type;
    const char *default_value;  // NULL when absent
    uint32_t is_string;         // 1 when the data type is "string"
    // A range only for other types, allowed values only for strings; the other is dropped.
    union {
        pupnp_scpd_range range;
        pupnp_scpd_allowed_values allowed;
    };
    void *block;  // owns every text above
} pupnp_scpd_state_variable;

// A pu_array of pupnp_scpd_state_variable.
typedef pu_array pupnp_scpd_state_variable_array;

typedef struct pupnp_scpd {
    pu_str_array action_names;                        // in document order
    pupnp_scpd_state_variable_array state_variables;  // in document order
} pupnp_scpd;

pu_bool pupnp_scpd_init(pupnp_scpd *scpd);
void pupnp_scpd_free(pupnp_scpd *scpd);
// Empties both lists.
void pupnp_scpd_reset(pupnp_scpd *scpd);
// Empties the SCPD and reads the document; false when it is not well-formed or not a usable
// SCPD, or memory ran out (what was read before the failure stays).
pu_bool pupnp_scpd_parse(pupnp_scpd *scpd, const char *text, size_t length);
pu_bool pupnp_scpd_parse_file(pupnp_scpd *scpd, const char *path);

// Index of the first variable with the name; the count when none.
uint32_t pupnp_scpd_state_variable_array_find_name(const pupnp_scpd_state_variable_array *array,
                                                   const char *name);
// Frees the variables from index n on and keeps the first n; false when n is above the count.
pu_bool pupnp_scpd_state_variable_array_truncate_length_object(
    pupnp_scpd_state_variable_array *array, uint32_t n);
// Frees every variable; the array stays usable.
pu_bool pupnp_scpd_state_variable_array_truncate_object(pupnp_scpd_state_variable_array *array);
// Frees every variable and the array's storage.
void pupnp_scpd_state_variable_array_free_object(pupnp_scpd_state_variable_array *array);
// Frees variable n and closes the gap; false when there is no variable n.
pu_bool pupnp_scpd_state_variable_array_remove_object(pupnp_scpd_state_variable_array *array,
                                                      uint32_t n);
