// The folder-tree categorizer mirrors the shared folders inside a media category: below its
// own container it keeps one container per directory, from each synchronised root folder down
// to an item's directory, and references each item in its directory's container. It listens
// only to the file-system crawler (source "FS"), learns the root folders from the crawler's
// start-of-run events, and removes empty containers at the end of each run.
#pragma once

#include "server/category/pmsd_cds_categorizer.h"

typedef pu_bool (*pmsd_cds_fs_tree_categorizer_set_container_class_function)(const char *class_name,
                                                                             void *instance);

const char *pmsd_cds_fs_tree_categorizer_interface_name_set_container_class(void);
pupnp_function pmsd_cds_fs_tree_categorizer_query_interface(const char *name);
pupnp_query_interface pmsd_cds_fs_tree_categorizer_get_query_interface(void);
// The directory cache bucket of a path (0..99), from its last five characters.
uint32_t pmsd_cds_fs_tree_categorizer_bucket(const char *path);
