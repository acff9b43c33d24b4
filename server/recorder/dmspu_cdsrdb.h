// Reading objects of the content database without going through SOAP, for the recorder-facing
// modules: the children of a container, one object's metadata, and a search. Each call opens
// its own connection on the database, reads in one read transaction that is rolled back at the
// end, and frees the connection whatever happened; the objects are the DIDL-Lite objects that
// the database's result parses into (the array is emptied first).
#pragma once

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// The direct children of object_id, all properties, unsorted. server_address (or NULL) is the
// address written into the [[IP]] and [[PORT]] placeholders of resource URLs. No children is
// success with no objects.
pu_bool dmspu_cdsrdb_browse_children(pcdsrdb *db, const char *object_id,
                                     const pu_ip *server_address, pu_array *objects);
// The metadata of object_id: exactly one object, handed out in *object (it lives in objects).
pu_bool dmspu_cdsrdb_browse_metadata(pcdsrdb *db, const char *object_id,
                                     const pu_ip *server_address, pav_didl_object **object,
                                     pu_array *objects);
// Every object below container_id matching the criteria, unsorted. A container that does not
// exist (either back end's code for it) and an empty result are success with no objects.
pu_bool dmspu_cdsrdb_search(pcdsrdb *db, const char *container_id, const char *search_criteria,
                            pu_array *objects);
