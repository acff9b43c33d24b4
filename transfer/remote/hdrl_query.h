// The recorder-link destination queries: the three X_HDLnk actions sent to another server's
// ContentDirectory control URL, and the readers of the RecordDestinations and
// RecordDestinationInfo documents they answer with (namespace "urn:schemas-hdlnk-org").
//
// Decisions a reader would not guess:
// - Elements and attributes are compared by namespace and name: a RecordDestination of another
//   namespace is skipped.
// - Bounds: at most HDRL_QUERY_DESTINATIONS_MAX destinations and HDRL_QUERY_TEXT_MAX bytes per
//   name or destID; more fails the document.
// - The calls reach other devices only (the SOAP client's remote-only URL).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "transfer/remote/record_destination.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define HDRL_QUERY_URN "urn:schemas-hdlnk-org"
#define HDRL_QUERY_DESTINATIONS_MAX 64u
#define HDRL_QUERY_TEXT_MAX 1024u

typedef struct hdrl_destination_info {
    pu_bool recordable;
    pu_bool available_capacity_known;
    uint64_t available_capacity;
    pu_bool total_capacity_known;
    uint64_t total_capacity;
} hdrl_destination_info;

// Empties out and appends one pair per RecordDestination of the document.
pu_bool hdrl_parse_record_destinations(const char *text, pu_array *out);
// Reads a RecordDestinationInfo document; "recordable" is required.
pu_bool hdrl_parse_record_destination_info(const char *text, hdrl_destination_info *out);

pu_bool hdrl_get_record_destinations(const char *control_url, pu_array *out);
pu_bool hdrl_get_record_destination_info(const char *control_url, const char *dest_id,
                                         hdrl_destination_info *out);
// The container id is copied into out (emptied first, NUL-terminated).
pu_bool hdrl_get_record_container_id(const char *control_url, const char *dest_id, const char *item,
                                     pu_uchar_array *out);
