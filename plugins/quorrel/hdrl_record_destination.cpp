// The plug-in's record destinations (see plugins/quorrel/hdrl_record_destination.h).
#include "plugins/quorrel/hdrl_record_destination.h"

#include <string.h>

#include <initializer_list>

#include "util/pu_alloc.h"
#include "util/pu_md5.h"
#include "util/pu_str.h"

namespace {

// Builds, copies and frees records whose strings are heap copies owned by the record, and arrays
// that own the records placed in them. Strings enter through one helper that nulls its output
// first and succeeds only with a non-null copy, so a record that fails half way holds only null or
// owned pointers and can go straight to the free function. Adding to an array moves the record:
// the array takes the pointers and the caller's record is emptied. Shrinking an array frees the
// strings first, while their pointers can still be reached.
bool copy(const char *text, char **out) {
    *out = nullptr;
    return text != nullptr && pu_str_clone(text, out) && *out != nullptr;
}

// 32 lower-case hexadecimal digits of MD5(name || path).
bool derive_id(const char *name, const char *path, char **out) {
    pu_md5 md5;
    pu_md5_init(&md5);
    // Nothing is written between the two parts, so the digest is that of the plain concatenation:
    // name "Storage" with path "Default" hashes "StorageDefault".
    pu_md5_write(&md5, name, strlen(name));
    pu_md5_write(&md5, path, strlen(path));
    uint8_t digest[16];
    pu_md5_final(&md5, digest);
    char text[33];
    size_t at = 0;
    // Sixteen bytes at two digits each fill text[0] to text[31], which leaves text[32], the last
    // of the 33, for the terminator.
    for (uint8_t byte : digest) at += pu_str_fmt_0xint8(text + at, byte, 2);
    text[at] = '\0';
    return copy(text, out);
}

hdrl_record_destination *at(const pu_array *array, uint32_t i) {
    return static_cast<hdrl_record_destination *>(pu_array_get_pos(array, i));
}

}  // namespace

// Strings the record already holds are overwritten without being freed, so a filled record must be
// freed before it is initialised again.
pu_bool hdrl_record_destination_init(hdrl_record_destination *record, const char *name,
                                     const char *path, uint8_t dtcp_support) {
    if (record == nullptr) return false;
    *record = hdrl_record_destination{};
    // The null checks must come first, because deriving the id takes the length of both strings.
    // The chain stops at the first failure, and the fields not reached are still null from the
    // zeroing.
    if (name == nullptr || path == nullptr || !derive_id(name, path, &record->dest_id) ||
        !copy(name, &record->name) || !copy(path, &record->path)) {
        hdrl_record_destination_free(record);
        return false;
    }
    record->dtcp_support = dtcp_support;
    return true;
}

void hdrl_record_destination_free(hdrl_record_destination *record) {
    if (record == nullptr) return;
    // Nulling each pointer after its release keeps a second call on the same record from freeing a
    // string twice.
    for (char **field : {&record->dest_id, &record->name, &record->path, &record->container_id}) {
        pu_alloc_free(*field);
        *field = nullptr;
    }
}

// The two records must be distinct, since the output is zeroed before the source's strings are
// read. A source without a container id gives a clone without one, which counts as success.
pu_bool hdrl_record_destination_clone(const hdrl_record_destination *source,
                                      hdrl_record_destination *copy_out) {
    if (source == nullptr || copy_out == nullptr || source->dest_id == nullptr ||
        source->name == nullptr || source->path == nullptr) {
        return false;
    }
    *copy_out = hdrl_record_destination{};
    const bool ok =
        copy(source->dest_id, &copy_out->dest_id) && copy(source->name, &copy_out->name) &&
        copy(source->path, &copy_out->path) &&
        (source->container_id == nullptr || copy(source->container_id, &copy_out->container_id));
    if (!ok) {
        hdrl_record_destination_free(copy_out);
        return false;
    }
    copy_out->dtcp_support = source->dtcp_support;
    return true;
}

pu_bool hdrl_record_destination_set_string(char **field, const char *text) {
    // The new copy is made before the old string is released. A failure therefore leaves the field
    // as it was, and the text may even be the field's own current string.
    char *fresh = nullptr;
    if (field == nullptr || !copy(text, &fresh)) return false;
    pu_alloc_free(*field);
    *field = fresh;
    return true;
}

pu_bool hdrl_record_destination_set_container_id(hdrl_record_destination *record,
                                                 const char *text) {
    return record != nullptr && hdrl_record_destination_set_string(&record->container_id, text);
}

void hdrl_record_destination_reset_container_id(hdrl_record_destination *record) {
    if (record == nullptr) return;
    pu_alloc_free(record->container_id);
    record->container_id = nullptr;
}

void hdrl_record_destination_array_init(pu_array *array) {
    pu_array_init(array, sizeof(hdrl_record_destination));
}

pu_bool hdrl_record_destination_array_add(pu_array *array, hdrl_record_destination *record) {
    if (array == nullptr || record == nullptr) return false;
    // The array receives the struct with its pointers, not new strings. Emptying the caller's
    // record afterwards leaves one owner, so freeing that record later cannot touch what the array
    // holds.
    if (!pu_array_catn(array, record, 1)) {
        hdrl_record_destination_free(record);
        return false;
    }
    *record = hdrl_record_destination{};
    return true;
}

pu_bool hdrl_record_destination_array_free_range(pu_array *array, uint32_t start, uint32_t end) {
    if (array == nullptr) return false;
    const uint32_t count = pu_array_count(array);
    // This test precedes the range check, so an empty array accepts any range. With three records,
    // (1, 3) frees records 1 and 2, (3, 0) succeeds doing nothing, and (2, 5) is refused.
    if (count == 0 || start == count) return true;
    if (end < start || end > count) return false;
    // The count stays the same: the freed records remain in place with null strings until the
    // caller truncates.
    for (uint32_t i = start; i < end; ++i) hdrl_record_destination_free(at(array, i));
    return true;
}

// Keeps the first n records. With five records and n = 2, records 2, 3 and 4 lose their strings
// before the length drops; n equal to the count frees nothing, and a larger n is refused.
pu_bool hdrl_record_destination_array_truncate_length_object(pu_array *array, uint32_t n) {
    if (array == nullptr) return false;
    const uint32_t count = pu_array_count(array);
    if (n > count) return false;
    return hdrl_record_destination_array_free_range(array, n, count) &&
           pu_array_truncate_length(array, n);
}

pu_bool hdrl_record_destination_array_truncate_object(pu_array *array) {
    return hdrl_record_destination_array_truncate_length_object(array, 0);
}

void hdrl_record_destination_array_free_object(pu_array *array) {
    if (array == nullptr) return;
    hdrl_record_destination_array_truncate_object(array);
    pu_array_free(array);
}

pu_bool hdrl_record_destination_array_remove_object(pu_array *array, uint32_t i) {
    if (array == nullptr || i >= pu_array_count(array)) return false;
    hdrl_record_destination_free(at(array, i));
    return pu_array_remove(array, i);
}

// The comparison is exact, including letter case, and the first match wins. The result points to
// the array's own record, so changes through it change the array.
hdrl_record_destination *hdrl_record_destination_array_get_by_dest_id(const pu_array *array,
                                                                      const char *dest_id) {
    if (array == nullptr || dest_id == nullptr) return nullptr;
    const uint32_t n = pu_array_count(array);
    for (uint32_t i = 0; i < n; ++i) {
        hdrl_record_destination *r = at(array, i);
        if (r->dest_id != nullptr && strcmp(r->dest_id, dest_id) == 0) return r;
    }
    return nullptr;
}
