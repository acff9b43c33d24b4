// Sort keys of the current content database back end turned into an ORDER BY clause: each key
// is "+" (ascending) or "-" (descending) followed by one of the sortable property names, and
// names a column of object_cache through a fixed table, so no text of a key reaches the SQL.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Whether SortCriteria may name the property (without its sign).
pu_bool pcdsrdb_sqlite2_sort_is_known(const char *property);
// The sortable properties, comma-separated, as GetSortCapabilities reports them.
const char *pcdsrdb_sqlite2_sort_capabilities(void);
// Appends " ORDER BY " and the keys; nothing for a NULL or empty list. A key whose property is
// not sortable fails.
pu_bool pcdsrdb_sqlite2db_append_order_by(pu_uchar_array *text, const pu_str_array *sort_keys);
