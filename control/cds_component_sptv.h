// The broadcast-recording content component "service_component_cds_sptv": a component of the
// ContentDirectory service that stands before the ContentDirectory entity in the service's
// `component_order` and takes Browse, Search, CreateObject and UpdateObject from it.
//
// - Browse: BrowseMetadata of a recording that carries a parental-lock tag
//   (pemra:upperTransferableTag) is answered only when the request announces parental-lock
//   support: "sptv.cs" with "X-ParentalLock" or "PEMRA-PPL", "catv.jc" with "X_JLABS_PLR" or
//   "PEMRA-PPL", "arib.cs" with any of the three; any other tag never. A refusal is 701, as if
//   the object did not exist. BrowseDirectChildren and Search are the entity's.
// - CreateObject: an upload into a record-destination container goes into the destination's
//   upload folder, or its rating folder when the recording is rated, the folder and its
//   container made when missing; pay-TV and cable recordings are tagged and managed as the
//   broadcast-recording populator does; "x-srs" metadata is stored as "x_srs".
// - UpdateObject: the whole action, tag values against the stored item
//   (control/sptv_tag_update.h), with limits on ratings: a pay-TV recording's rating is never
//   changed, a cable recording's only with "X-ParentalLock", and its file then moves into the
//   destination's rating folder. A protected recording's metadata block follows the item.
//
// Decisions a reader would not guess:
// - Start finds the entity and the recorder-link entity ("hdrl") by the interfaces they
//   answer and keeps their handlers; any one missing fails the start.
// - The destination search reads every shared folder and matches a destination's root on whole
//   path components (/mnt/disk1 is not /mnt/disk10). Folder paths in search criteria have
//   their quotes and backslashes escaped.
// - A folder is made only inside the destination's resolved root, one component below an
//   existing folder that resolves inside it, never through a symbolic link; it gets mode 0777,
//   since other users of the share record there.
// - Header names are compared without regard to case, as HTTP names are.
// - UpdateObject moves the file and writes the protected file's block inside the write
//   transaction, before its commit: a failure of either rolls the update back (501), and a
//   failed commit moves the file back. The move takes the first free name ("name.ext", then
//   "name0.ext", "name1.ext", ...) without ever replacing a file made meanwhile.
#pragma once

#include <string>

#include "control/sptv_object.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

// Adds the component to the server's ContentDirectory.
pu_bool cds_component_sptv_register_service(digital_media_server *server);
// The component's query interface (exact names).
pupnp_function cds_component_sptv_query_interface(const char *name);

const char *cds_component_sptv_name(void);

// CreateObject's rewriting of a client's elements: the pemra and dlna namespaces declared when
// missing, on the root's first item (else container) the parentID replaced by parent (when not
// empty; the attribute must exist), a rated SPTV or CATV object tagged, an SPTV or CATV object
// managed; serialised with the XML declaration. False when the text is no document, has no
// object, or a change fails.
pu_bool cds_component_sptv_rewrite(const std::string &elements, const std::string &parent,
                                   sptv_kind kind, pu_bool rated,
                                   std::string *out);  // "service_component_cds_sptv"
