// What the categorizer kinds share inside the server: the four names every instance copies,
// typed look-ups through a query interface, attribute access by text, and the creation of an
// instance's own container when it is missing.
#pragma once

#include "server/pmsd_cds_categorizer.h"

typedef struct pmsd_cds_categorizer_names {
    char *id;
    char *parent_id;
    char *title;
    char *prefix;  // may be NULL where the kind allows it
    uint8_t restricted;
} pmsd_cds_categorizer_names;

// id, parent id and title are required, and the prefix too when prefix_required is set.
pu_bool pmsd_cds_categorizer_names_init(pmsd_cds_categorizer_names *names, const char *id,
                                        const char *parent_id, const char *title,
                                        const char *prefix, pu_bool prefix_required);
void pmsd_cds_categorizer_names_free(pmsd_cds_categorizer_names *names);

template <typename F>
F pmsd_cds_categorizer_lookup(pupnp_query_interface qif, const char *name) {
    return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
}

// The attribute's value, or NULL when the object lacks it (or the name is unknown).
const char *pmsd_cds_categorizer_object_attribute(const pav_didl_object *object, const char *name);
// Creates the "object.container" with the instance's id, parent and title unless an object
// with that id exists.
pu_bool pmsd_cds_categorizer_create_own_container(pcdsrdb *db, pcdsrdb_connection *c,
                                                  const pmsd_cds_categorizer_names *names,
                                                  uint8_t restricted);
