// The small records the transfer tool keeps about other servers: their record destinations
// (name and destID), what one destination tells of itself (rec_dest_info) and a remembered
// server's device information (dms_info_record), each with the typed-array operations: free
// the records from a position on and shorten the array, empty it, free it with its storage,
// free and remove one record. A range or index outside the array is refused.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct record_destination_pair {
    char *name;
    char *dest_id;
} record_destination_pair;

void record_destination_pair_init(record_destination_pair *pair);
// Replaces both strings; false (the pair unchanged) when a copy fails.
pu_bool record_destination_pair_set(record_destination_pair *pair, const char *name,
                                    const char *dest_id);
void record_destination_pair_free(record_destination_pair *pair);
void record_destination_pair_array_init(pu_array *array);
// Appends a pair with copies of both strings.
pu_bool record_destination_pair_array_add(pu_array *array, const char *name, const char *dest_id);
pu_bool record_destination_pair_array_truncate_length(pu_array *array, uint32_t count);
pu_bool record_destination_pair_array_truncate(pu_array *array);
pu_bool record_destination_pair_array_remove(pu_array *array, uint32_t index);
void record_destination_pair_array_free(pu_array *array);

typedef struct rec_dest_info {
    char *dest_id;
    char *name;
    pu_bool recordable;
    pu_bool available_capacity_known;
    uint64_t available_capacity;
    pu_bool total_capacity_known;
    uint64_t total_capacity;
} rec_dest_info;

void rec_dest_info_init(rec_dest_info *info);
void rec_dest_info_free(rec_dest_info *info);
pu_bool rec_dest_info_set_id(rec_dest_info *info, const char *dest_id);
pu_bool rec_dest_info_set_name(rec_dest_info *info, const char *name);
void rec_dest_info_set_recordable(rec_dest_info *info, pu_bool recordable);
void rec_dest_info_set_available_capacity(rec_dest_info *info, uint64_t bytes);
void rec_dest_info_set_total_capacity(rec_dest_info *info, uint64_t bytes);
void rec_dest_info_array_init(pu_array *array);
pu_bool rec_dest_info_array_truncate_length(pu_array *array, uint32_t count);
pu_bool rec_dest_info_array_truncate(pu_array *array);
pu_bool rec_dest_info_array_remove(pu_array *array, uint32_t index);
void rec_dest_info_array_free(pu_array *array);

typedef struct dms_info_record {
    char *udn;
    char *friendly_name;
    uint8_t mac[6];
    char *hdlnkdoc;
    pu_bool move_res;
    pu_bool lc_poweroff;
} dms_info_record;

// Copies the three strings and the MAC; on a failed copy frees what it copied and fails.
pu_bool dms_info_record_init(dms_info_record *record, const char *udn, const char *friendly_name,
                             const uint8_t *mac, const char *hdlnkdoc, pu_bool move_res,
                             pu_bool lc_poweroff);
void dms_info_record_free(dms_info_record *record);
void dms_info_record_array_init(pu_array *array);
pu_bool dms_info_record_array_add(pu_array *array, const dms_info_record *record);
pu_bool dms_info_record_array_truncate_length(pu_array *array, uint32_t count);
pu_bool dms_info_record_array_truncate(pu_array *array);
pu_bool dms_info_record_array_remove(pu_array *array, uint32_t index);
void dms_info_record_array_free(pu_array *array);
