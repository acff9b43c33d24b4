// The schedule item XML of the scheduled-recording extension service: documents of item
// elements that carry recording schedules in the Elements argument of create, update and
// conflict-list requests and in the Result of every answer. This is a wire format that the
// program's own clients of the service read with their own code.
//
// Namespaces, exactly as the peers expect them:
// - read: the elements inside an item in "urn:schemas-xsrs-org:metadata-1-0/x_srs/"
//   (XSRS_ITEM_NS); attributes carry no namespace; the root's name and namespace play no part;
// - the list documents of list and conflict answers declare the default namespace
//   "urn:schema-xsrs-org:metadata-1-0/x_srs/" (XSRS_LIST_NS, "schema-" without the s), which
//   the clients look the list's elements up in, and carry no XML declaration;
// - the result document of create and update answers starts with <?xml version="1.0"?> and
//   declares XSRS_ITEM_NS.
// Every end tag is followed by CR LF. Writers append no NUL.
#pragma once

#include <stddef.h>

#include "control/xsrs_schedule.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define XSRS_ITEM_NS "urn:schemas-xsrs-org:metadata-1-0/x_srs/"
#define XSRS_LIST_NS "urn:schema-xsrs-org:metadata-1-0/x_srs/"
// Most items one document may hold; a document with more fails the read.
#define XSRS_ITEMS_MAX 1024

// Empties records, then appends one record per item, in document order. False (records
// empty) on unparsable XML, a document with a DOCTYPE, an item without the attribute id, an
// unparsable date, number or flag, more than XSRS_ITEMS_MAX items, or memory exhaustion.
pu_bool xsrs_parse_items(const char *text, size_t length, pu_array *records);
// The same, failing before any item is read when the document holds more than max_items
// items (0: no limit but XSRS_ITEMS_MAX): one-item actions pass 1 and stop at the second item.
pu_bool xsrs_parse_items_at_most(const char *text, size_t length, pu_array *records,
                                 uint32_t max_items);

// Appends one item element.
pu_bool xsrs_write_item(pu_uchar_array *buffer, const xsrs_schedule *record);
// Empties the buffer and writes the list document with every record as an item.
pu_bool xsrs_write_schedule_list(const pu_array *records, pu_uchar_array *buffer);
// The same document with one item.
pu_bool xsrs_write_single_schedule(const xsrs_schedule *record, pu_uchar_array *buffer);
// Empties the buffer and writes the result document of create and update: the item with the
// schedule id and its mediaRemainAlertID ("1" or "0").
pu_bool xsrs_write_result(pu_uchar_array *buffer, const char *schedule_id,
                          const char *media_remain);
