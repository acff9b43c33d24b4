// Record destinations, destination infos and device information records (see
// record_destination.h).
#include "transfer/remote/record_destination.h"

#include <string.h>

#include "util/pu_str.h"

namespace {

// Manages records that own heap copies of their strings, alone and inside arrays that know only an
// element size. A null string is stored as "", so a filled field is never null. Setters make the
// new copies before they free the old ones, and the array operations free a record's strings
// before its slot goes. A record must be initialised before its first set or free, since both hand
// the old pointers to the allocator.
bool clone(const char *s, char **out) {
    *out = nullptr;
    return pu_str_clone(s ? s : "", out);
}

// The copy comes before the free, so a failed copy leaves the field as it was, and s may even be
// the field's current string.
bool replace(char **field, const char *s) {
    char *copy;
    if (!clone(s, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

// Shared by the three record types; T must be the type the array was initialised for, as the
// elements are cast to it unchecked. A count above the length is refused, an equal one frees
// nothing.
template <typename T, void (*Free)(T *)>
bool truncate_length(pu_array *array, uint32_t count) {
    const uint32_t n = pu_array_count(array);
    if (count > n) return false;
    // With 5 records and a count of 2 this frees records 2, 3 and 4. It must precede the
    // shortening, after which their strings could no longer be reached.
    for (uint32_t i = count; i < n; ++i) Free(static_cast<T *>(pu_array_get_pos(array, i)));
    return pu_array_truncate_length(array, count);
}

template <typename T, void (*Free)(T *)>
bool remove_one(pu_array *array, uint32_t index) {
    if (index >= pu_array_count(array)) return false;
    // Freed while the index still names this record; after the removal its pointers would be lost.
    Free(static_cast<T *>(pu_array_get_pos(array, index)));
    return pu_array_remove(array, index);
}

}  // namespace

// A zeroed pair holds null pointers, which lets the first set free the "old" strings without a
// special case.
void record_destination_pair_init(record_destination_pair *pair) {
    memset(pair, 0, sizeof(*pair));
}

// Both copies exist before the pair is touched, so it changes as a whole or not at all, and the
// arguments may be the pair's own strings.
pu_bool record_destination_pair_set(record_destination_pair *pair, const char *name,
                                    const char *dest_id) {
    char *n, *d;
    if (!clone(name, &n)) return false;
    if (!clone(dest_id, &d)) {
        // The first copy belongs to nobody yet, so it is released here when the second fails.
        pu_alloc_free(n);
        return false;
    }
    record_destination_pair_free(pair);
    pair->name = n;
    pair->dest_id = d;
    return true;
}

// Zeroing the pair afterwards keeps a second free from releasing the same strings again.
void record_destination_pair_free(record_destination_pair *pair) {
    pu_alloc_free(pair->name);
    pu_alloc_free(pair->dest_id);
    memset(pair, 0, sizeof(*pair));
}

void record_destination_pair_array_init(pu_array *array) {
    pu_array_init(array, sizeof(record_destination_pair));
}

pu_bool record_destination_pair_array_add(pu_array *array, const char *name, const char *dest_id) {
    record_destination_pair pair;
    record_destination_pair_init(&pair);
    if (!record_destination_pair_set(&pair, name, dest_id)) return false;
    // On success the element in the array owns the two strings, so the local pair must not be
    // freed; on failure it still owns them and is.
    if (!pu_array_catn(array, &pair, 1)) {
        record_destination_pair_free(&pair);
        return false;
    }
    return true;
}

pu_bool record_destination_pair_array_truncate_length(pu_array *array, uint32_t count) {
    return truncate_length<record_destination_pair, record_destination_pair_free>(array, count);
}

// A count of 0 is within every length, so the range check cannot refuse it, even on an empty
// array.
pu_bool record_destination_pair_array_truncate(pu_array *array) {
    return record_destination_pair_array_truncate_length(array, 0);
}

pu_bool record_destination_pair_array_remove(pu_array *array, uint32_t index) {
    return remove_one<record_destination_pair, record_destination_pair_free>(array, index);
}

// pu_array_free knows nothing of the strings inside the elements, so they go first.
void record_destination_pair_array_free(pu_array *array) {
    record_destination_pair_array_truncate(array);
    pu_array_free(array);
}

// Both known flags start false, which marks the zero capacities as not told rather than as full.
void rec_dest_info_init(rec_dest_info *info) {
    memset(info, 0, sizeof(*info));
}

void rec_dest_info_free(rec_dest_info *info) {
    pu_alloc_free(info->dest_id);
    pu_alloc_free(info->name);
    memset(info, 0, sizeof(*info));
}

// Null sets an empty id; on failure the old id stays.
pu_bool rec_dest_info_set_id(rec_dest_info *info, const char *dest_id) {
    return replace(&info->dest_id, dest_id);
}

pu_bool rec_dest_info_set_name(rec_dest_info *info, const char *name) {
    return replace(&info->name, name);
}

void rec_dest_info_set_recordable(rec_dest_info *info, pu_bool recordable) {
    info->recordable = recordable;
}

// Setting the value also sets its flag, so a reported 0 bytes differs from a capacity never given.
// Only init or free clears the flag again.
void rec_dest_info_set_available_capacity(rec_dest_info *info, uint64_t bytes) {
    info->available_capacity = bytes;
    info->available_capacity_known = true;
}

void rec_dest_info_set_total_capacity(rec_dest_info *info, uint64_t bytes) {
    info->total_capacity = bytes;
    info->total_capacity_known = true;
}

void rec_dest_info_array_init(pu_array *array) {
    pu_array_init(array, sizeof(rec_dest_info));
}

pu_bool rec_dest_info_array_truncate_length(pu_array *array, uint32_t count) {
    return truncate_length<rec_dest_info, rec_dest_info_free>(array, count);
}

pu_bool rec_dest_info_array_truncate(pu_array *array) {
    return rec_dest_info_array_truncate_length(array, 0);
}

pu_bool rec_dest_info_array_remove(pu_array *array, uint32_t index) {
    return remove_one<rec_dest_info, rec_dest_info_free>(array, index);
}

// Same order as for the pairs: the strings of each info first, then the storage.
void rec_dest_info_array_free(pu_array *array) {
    rec_dest_info_array_truncate(array);
    pu_array_free(array);
}

// Overwrites the record without freeing it, so one that already holds strings must go through
// dms_info_record_free first.
pu_bool dms_info_record_init(dms_info_record *record, const char *udn, const char *friendly_name,
                             const uint8_t *mac, const char *hdlnkdoc, pu_bool move_res,
                             pu_bool lc_poweroff) {
    memset(record, 0, sizeof(*record));
    // The first failed copy ends the chain. The fields not reached are still null from the memset,
    // so the free below releases just the copies that were made.
    if (!clone(udn, &record->udn) || !clone(friendly_name, &record->friendly_name) ||
        !clone(hdlnkdoc, &record->hdlnkdoc)) {
        dms_info_record_free(record);
        return false;
    }
    // Without a MAC the six bytes stay zero.
    if (mac) memcpy(record->mac, mac, sizeof(record->mac));
    record->move_res = move_res;
    record->lc_poweroff = lc_poweroff;
    return true;
}

void dms_info_record_free(dms_info_record *record) {
    pu_alloc_free(record->udn);
    pu_alloc_free(record->friendly_name);
    pu_alloc_free(record->hdlnkdoc);
    memset(record, 0, sizeof(*record));
}

void dms_info_record_array_init(pu_array *array) {
    pu_array_init(array, sizeof(dms_info_record));
}

// Makes a deep copy, so the caller keeps its own record and still has to free it.
pu_bool dms_info_record_array_add(pu_array *array, const dms_info_record *record) {
    dms_info_record copy;
    if (!dms_info_record_init(&copy, record->udn, record->friendly_name, record->mac,
                              record->hdlnkdoc, record->move_res, record->lc_poweroff))
        return false;
    if (!pu_array_catn(array, &copy, 1)) {
        // The array did not take the copy, so its strings are released here; the caller's record
        // is not touched.
        dms_info_record_free(&copy);
        return false;
    }
    return true;
}

pu_bool dms_info_record_array_truncate_length(pu_array *array, uint32_t count) {
    return truncate_length<dms_info_record, dms_info_record_free>(array, count);
}

pu_bool dms_info_record_array_truncate(pu_array *array) {
    return dms_info_record_array_truncate_length(array, 0);
}

pu_bool dms_info_record_array_remove(pu_array *array, uint32_t index) {
    return remove_one<dms_info_record, dms_info_record_free>(array, index);
}

// Emptying through the typed truncate releases the three strings of each record before the storage
// goes.
void dms_info_record_array_free(pu_array *array) {
    dms_info_record_array_truncate(array);
    pu_array_free(array);
}
