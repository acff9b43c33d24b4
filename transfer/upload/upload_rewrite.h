// upload_rewrite: turns the DIDL-Lite of a local item into the Elements another server
// receives with CreateObject. What is private to this server or to other makers goes (pemra,
// xsrs, av, shp, dlpa and jlabs elements; pemra, pxn, dlpa and jlabs attributes;
// dlna:dlnaManaged), ids are emptied, restricted becomes "0", only the chosen res stays (last,
// with empty text and a rebuilt protocolInfo), and the upload's own marks are added (the
// reservation id, the power-off request, DTCP upload info).
//
// Decisions a reader would not guess:
// - Names are judged by namespace: an element or attribute counts as "pemra:" when its
//   namespace is the one registered for that prefix or when the document itself writes it with
//   that prefix, so neither a foreign prefix for a private namespace nor a private prefix for a
//   foreign one slips through.
// - The album equal to the folder display name is dropped with "USB" followed by a port number
//   read as plain "USB" on both sides, so the port a disk happens to sit on does not count.
// - The text is parsed without DTD, entities or network (pav_xml_parse_memory); a document
//   with a DOCTYPE is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// Texts of the marks added to the item.
#define UPLOAD_REWRITE_POWER_OFF "LC_POWEROFF"
#define UPLOAD_REWRITE_INFO_MOVE "C0000000"
#define UPLOAD_REWRITE_INFO_COPY "00000000"
// Longest DIDL-Lite text taken.
#define UPLOAD_REWRITE_TEXT_MAX (1024u * 1024u)

typedef struct upload_rewrite_params {
    uint32_t res_index;        // the res kept, counted among the item's res elements
    pu_bool protected_res;     // add dtcp:uploadInfo
    pu_bool move;              // with protected_res: a DTCP move
    const char *display_name;  // folder display name of the file; NULL: none
    pu_bool power_off;         // add move:X_move_support "LC_POWEROFF"
    const char *schedule_id;   // add xsrs:reservationID; NULL: none
} upload_rewrite_params;

// Registers the namespaces and elements the rewrite adds ("move", "xsrs"); once at start-up.
pu_bool upload_rewrite_register(void);
// The rewritten document (a string in out, emptied first); false (logged "Failed to remake
// xml.") when the text does not parse, its first object is not an item, a protocolInfo does
// not parse or the chosen res is not there.
pu_bool upload_rewrite_didl(const char *didl, size_t length, const upload_rewrite_params *params,
                            pu_uchar_array *out);
// The folder display name that the media library gives a file (two levels), as a string in out.
pu_bool upload_rewrite_display_name(const char *path, pu_uchar_array *out);
