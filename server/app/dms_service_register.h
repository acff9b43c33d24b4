// The registration of every service of the media server device, made once during the media
// server's first initialisation: the ContentDirectory (SOAP stub and entity on the service
// adapter), the ConnectionManager (stub and entity), the vendor services, and then the
// platform service table of the recorder-facing and control services. The stack starts the
// services in the order of registration and stops them in reverse.
//
// Both tables keep a row for every service of the system in its fixed place. The row of a
// service whose module is not part of this build yet has no function and is skipped, so
// the order of the others never changes when one is added.
//
// The first failure returns false at once; registrations already made stay on the device
// (the media server frees the whole device when its initialisation fails).
#pragma once

#include <stdint.h>

#include "transport/pmsd_transporter.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

typedef struct dms_service_registration {
    const char *name;  // what the row registers, for the log
    pu_bool (*register_function)(digital_media_server *server);
} dms_service_registration;

pu_bool dms_service_register(digital_media_server *server);
// Fills the platform row named by its registration function ("cdsj_register_service", ...)
// with that function. The libraries above the server provide these rows; the program calls
// this before the media server's first initialisation (the table is read, never written,
// once the server runs). False for an unknown name.
pu_bool dms_service_register_provide(const char *function_name,
                                     pu_bool (*register_function)(digital_media_server *server));
// Fills the transporter slot of that name ("chapter_sony", the last of the HttpMediaTransport
// transporters) with a transporter of a library above the server, before the media server's
// first initialisation. False for an unknown name.
pu_bool dms_service_register_provide_transporter(const char *name, pmsd_transporter transporter);
// The platform service table, each row logged D "+++" before and "---" after it; then the
// vendor description elements that clients may see.
pu_bool dms_service_register_platform(digital_media_server *server);

// The tables and their row counts.
const dms_service_registration *dms_service_table(uint32_t *count);
const dms_service_registration *dms_platform_service_table(uint32_t *count);

// Whether a service with the id is registered on the media server device.
pu_bool dms_service_is_registered(digital_media_server *server, const char *service_id);
