// The HttpMediaTransport service: the plain HTTP service under whose URL path every resource
// URL lies. It owns the transporters, resolves each request's path to its ContentDirectory
// object through the ContentDirectory entity, and lets the transporter that the matching
// resource names in pemra:transporter answer, on the task thread or on a thread of its own.
// It loads transporter plug-ins from "transporter_plugin_dir" at the first start, relays the
// transporters' transport events to the listeners of transport/pmsd_transport_event.h, hands
// them the transcoding cache, and runs the streaming monitor: while the regular file
// PEMRA_DMS_RESTRICT_STREAMING exists in the working directory, the transporters are stopped
// and every request is answered 503.
//
// Decisions a reader would not guess:
// - Starting a service whose transporters already run keeps them running and succeeds.
// - The object id taken from the URL reaches the database only as a bound value (the entity's
//   lookup), and a transporter serves only files the object's own DIDL-Lite names.
// - Plug-ins come only from a folder and files that others may not write (the stack's
//   fail-closed plug-in loading); a refused folder fails the first start.
#pragma once

#include "transport/pmsd_transport_event.h"
#include "transport/pmsd_transporter.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

// The name of the switch file, relative to the working directory.
#define PMSD_MT_HTTP_RESTRICT_STREAMING_FILE "PEMRA_DMS_RESTRICT_STREAMING"
// The service parameter naming the plug-in folder (used as a prefix: it ends with "/").
#define PMSD_MT_HTTP_PLUGIN_DIR_PARAMETER "transporter_plugin_dir"
// The symbol a transporter plug-in exports: pmsd_transporter (*)(void).
#define PMSD_MT_HTTP_PLUGIN_SYMBOL "pmsd_transporter_plugin_get_query_interface"
// The interface name under which the ContentDirectory entity of the same device offers the
// lookup of an object by its resource URL path; the service finds it through the stack's
// query interface, so the entity above this library provides it without being linked here.
#define PMSD_MT_HTTP_CDS_LOOKUP_NAME "pmsd_cds_entity_get_object_by_url_path"

pupnp_query_interface pmsd_mt_http_get_query_interface(void);

// Registration of a transporter on the service of that id (before the service starts).
pu_bool pmsd_mt_http_add_transporter(pupnp *device, const char *service_id,
                                     pmsd_transporter transporter);
// set_parameter on every transporter that offers it, in order; false at the first false.
pu_bool pmsd_mt_http_set_transporter_parameter(pupnp *device, const char *service_id,
                                               const char *name, const char *value);
// The first non-NULL get_parameter2 answer, or NULL.
const char *pmsd_mt_http_get_transporter_parameter2(pupnp *device, const char *service_id,
                                                    const char *name);
// The cacher for all services (NULL: none).
void pmsd_mt_http_set_cacher(pmsd_cacher *cacher);
// The URL path the service was configured under (at its init), or NULL before.
const char *pmsd_mt_http_get_base_path(void);
