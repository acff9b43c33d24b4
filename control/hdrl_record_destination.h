// Record destinations: the places on the box into which TVs and recorders record or upload (a
// storage's root, its upload directory, a separate directory for parental-rated uploads, the
// content types it accepts and the ContentDirectory container that stands for it), and arrays
// of them. The recorder-link entity makes them from its configuration and resolves them
// against the shared folders; the scheduled-recording service, the broadcast-recording
// component and the transfer tools receive arrays of them.
//
// A relative upload directory is joined to the root with exactly one "/" (a root written with
// or without its final separator gives the same directory); an empty one is the root itself,
// and an absolute one is used unchanged. The identifier of a destination with an upload
// directory is, unless given, the MD5 digest of the name followed by the absolute upload
// directory in 32 lower-case hexadecimal digits, so TVs keep the ids they learnt as long as
// the configuration stays.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct hdrl_record_destination {
    char *dest_id;            // NULL without an upload directory
    char *container_id;       // "RD-" and the name; the resolved container once resolved
    char *name;               // storage name
    char *root;               // root directory, "Default", or a template containing "[ID]"
    char *upload_dir;         // absolute upload directory, or NULL
    char *rating_upload_dir;  // absolute directory for parental-rated uploads, or NULL
    char *allowed_types;      // as configured, or NULL
    uint32_t present;         // 1 when the destination's directory is available now
} hdrl_record_destination;

// The root that stands for the server's own upload folder, and the text of removable roots.
#define HDRL_RECORD_DESTINATION_ROOT_DEFAULT "Default"
#define HDRL_RECORD_DESTINATION_ROOT_ID "[ID]"

// Fills a zeroed record; name and root are required. After a failure the record's strings are
// freed and the record is zero.
pu_bool hdrl_record_destination_init(hdrl_record_destination *record, const char *dest_id,
                                     const char *name, const char *root, const char *upload_dir,
                                     const char *rating_upload_dir, const char *allowed_types,
                                     uint32_t present);
void hdrl_record_destination_free(hdrl_record_destination *record);
// A deep copy into a zeroed record.
pu_bool hdrl_record_destination_clone(const hdrl_record_destination *record,
                                      hdrl_record_destination *out);
pu_bool hdrl_record_destination_set_container_id(hdrl_record_destination *record,
                                                 const char *container_id);
// Replaces each one given (not NULL) with a copy.
pu_bool hdrl_record_destination_set_paths(hdrl_record_destination *record, const char *root,
                                          const char *upload_dir, const char *rating_upload_dir);
// A removable destination found on the box: the configured record (whose root holds "[ID]")
// made anew on the resolved root, with its id, name and allowed types, present. The upload and
// rating upload directories keep their place below the root: the template root's text is cut
// from their front and the rest joined to the resolved root; a directory configured outside
// the template stays as it is.
pu_bool hdrl_record_destination_reroot(const hdrl_record_destination *configured,
                                       const char *resolved_root, hdrl_record_destination *out);
// path made absolute against root as described above, NUL-terminated, into out.
pu_bool hdrl_record_destination_absolute_dir(const char *root, const char *path,
                                             pu_uchar_array *out);

// Arrays of records (a pu_array of hdrl_record_destination values that owns their strings).
void hdrl_record_destination_array_init(pu_array *array);
// Appends a record, which the array then owns; on failure the record is freed.
pu_bool hdrl_record_destination_array_add(pu_array *array, hdrl_record_destination *record);
// Frees and removes the records from position n to the end.
pu_bool hdrl_record_destination_array_truncate_length_object(pu_array *array, uint32_t n);
pu_bool hdrl_record_destination_array_truncate_object(pu_array *array);
void hdrl_record_destination_array_free_object(pu_array *array);
pu_bool hdrl_record_destination_array_remove_object(pu_array *array, uint32_t n);
// The first record whose dest_id equals dest_id (records without one are skipped), or NULL.
hdrl_record_destination *hdrl_record_destination_array_get_by_dest_id(const pu_array *array,
                                                                      const char *dest_id);
