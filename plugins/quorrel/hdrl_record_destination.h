// The plug-in's record destinations: a name, the directory recorded into (or "Default", the
// ContentDirectory's own upload folder), the container of that directory once resolved, and
// whether the destination takes DTCP-protected content. Its id is the MD5 digest of the name
// followed by the path, in 32 lower-case hexadecimal digits, so TVs keep the ids they learnt
// while the configuration stays.
//
// These names are also the daemon's (a record of other fields): the plug-in is built with
// hidden visibility, so its calls bind to its own copies.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct hdrl_record_destination {
    char *dest_id;
    char *name;
    char *path;          // a directory, or "Default"
    char *container_id;  // set by the last resolution; NULL when none
    uint8_t dtcp_support;
} hdrl_record_destination;

#define HDRL_RECORD_DESTINATION_PATH_DEFAULT "Default"

// Zeroes the record and fills it; after a failure nothing stays allocated.
pu_bool hdrl_record_destination_init(hdrl_record_destination *record, const char *name,
                                     const char *path, uint8_t dtcp_support);
void hdrl_record_destination_free(hdrl_record_destination *record);
// Needs dest_id, name and path; copy is overwritten (not freed first).
pu_bool hdrl_record_destination_clone(const hdrl_record_destination *source,
                                      hdrl_record_destination *copy);
pu_bool hdrl_record_destination_set_string(char **field, const char *text);
pu_bool hdrl_record_destination_set_container_id(hdrl_record_destination *record, const char *text);
void hdrl_record_destination_reset_container_id(hdrl_record_destination *record);

// Arrays (a pu_array of records that owns their strings).
void hdrl_record_destination_array_init(pu_array *array);
// Appends the record, which the array then owns; on failure the record is freed.
pu_bool hdrl_record_destination_array_add(pu_array *array, hdrl_record_destination *record);
// Frees the records [start, end); refuses end < start or end beyond the count; an empty array
// or start equal to the count is nothing to do.
pu_bool hdrl_record_destination_array_free_range(pu_array *array, uint32_t start, uint32_t end);
pu_bool hdrl_record_destination_array_truncate_length_object(pu_array *array, uint32_t n);
pu_bool hdrl_record_destination_array_truncate_object(pu_array *array);
void hdrl_record_destination_array_free_object(pu_array *array);
pu_bool hdrl_record_destination_array_remove_object(pu_array *array, uint32_t i);
hdrl_record_destination *hdrl_record_destination_array_get_by_dest_id(const pu_array *array,
                                                                      const char *dest_id);
