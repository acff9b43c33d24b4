// The playlist categorizer: every object carrying "pemra:playlist" (an entry of a playlist
// file, or the playlist itself) is gathered into a playlist container named after that value
// below the categorizer's own container. Playlist containers left empty are removed after a
// run in which something was removed, and after the first run.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

typedef pu_bool (*pmsd_cds_playlist_categorizer_set_create_class_function)(const char *text,
                                                                           void *instance);

// (class, instance): adds a createClass of the playlist containers unless present.
const char *pmsd_cds_playlist_categorizer_interface_name_set_create_class(void);

pupnp_function pmsd_cds_playlist_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_playlist_categorizer_get_query_interface(void);
