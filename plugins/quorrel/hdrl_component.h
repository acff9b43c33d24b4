// The "hdrl" component of the ContentDirectory service: the record destinations named by the
// service's "hdrl_storage-" parameters (a CSV list of "path:" and "dtcp_support:" items; without
// any, one "Storage" destination on the ContentDirectory's own upload folder when the file named
// by "upload_dir_path" names one), the three recorder-link actions that the SOAP front of
// control/hdrl_stub.h hands to it, the evented X_RecordDestinationList and the destination list
// for other components.
//
// Every answer first finds each destination's container anew in the content database (the
// container whose folder is the destination's path), except the two that take a destination
// id: those use what the last resolution stored. Resolutions, the three actions and the list
// run under one lock of the component, since each resolution rewrites every container id and
// they arrive from the stub's worker, the event thread and other components.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

pupnp_function hdrl_component_query_interface(const char *name);

// The two documents; both empty out first. Names are XML-encoded; only destinations with a
// container id are listed.
pu_bool hdrl_make_record_destinations_xml(const pu_array *destinations, pu_uchar_array *out);
pu_bool hdrl_make_record_destination_info_xml(const char *name, uint64_t total, uint64_t available,
                                              uint8_t dtcp_support, pu_uchar_array *out);
