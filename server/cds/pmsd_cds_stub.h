// The ContentDirectory SOAP stub: the first component of the ContentDirectory service. It
// refuses conditional and ranged requests, reads the service version from SOAPACTION, parses
// each action's arguments with the action codecs, calls the handler that a component of the
// service (normally the entity) resolved for the action, and writes the SOAP response or
// fault. Browse and Search stream their Result as HTTP chunks (plain body for HTTP/1.0).
//
// In asynchronous mode every action runs on an action thread; at most the thread limit run at
// once. The task thread never waits for one: a request over the limit is queued (up to
// PMSD_CDS_STUB_MAX_QUEUED) and an ending action thread takes it over, queued reads before
// queued writes; beyond that it is refused with 503 and Retry-After. Actions that may change
// something (all but Browse, Search and the getters) run on all threads but one when the
// limit is above 1, so reads always find a thread soon; at most
// PMSD_CDS_STUB_MAX_WRITES_PER_PEER of them from one address run or wait at once, and the
// next is refused with 503. A limit of 0 counts as 1. One stub state per process.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define PMSD_CDS_STUB_MAX_QUEUED 64u
#define PMSD_CDS_STUB_MAX_WRITES_PER_PEER 16u

pupnp_function pmsd_cds_stub(const char *name);
pupnp_query_interface pmsd_cds_stub_get_query_interface(void);

// Refused (false, with an error log) once the stub has started.
pu_bool pmsd_cds_stub_set_async_mode(pu_bool async);
// Stored as given; 0 is used as 1.
void pmsd_cds_stub_set_maximum_simultaneous_thread(uint32_t limit);
