// The category tree: the server's fixed set of generated category containers below the root
// ("CAT-VIDEO", "CAT-AUDIO" and "CAT-IMAGE" with their albums, genres, artists, dates,
// rankings, playlists, folders and all-items containers), built at every server start as one
// group of root categorizers whose containers are created in the content database and kept up
// to date from content events. Titles are the resource strings of the current language.
//
// Files crawled under a path that matches one of the category ignore patterns reach no
// category (the folder tree of the synchroniser is not a category and still shows them).
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "server/base/dms_regex_list.h"
#include "server/base/dms_resource_strings.h"
#include "server/category/pmsd_cds_categorizer.h"

typedef struct dms_category_tree {
    pmsd_cds_categorizer_group group;  // the three root categorizers
    dms_regex_list ignore_patterns;
    const dms_resource_strings *strings;
    uint8_t localized_titles;
} dms_category_tree;

pu_bool dms_category_tree_init(dms_category_tree *tree, const dms_resource_strings *strings);
void dms_category_tree_set_localized_titles(dms_category_tree *tree, pu_bool flag);
// A file that cannot be opened gives no patterns; a line that does not compile, or is longer
// than 255 bytes, fails the load.
pu_bool dms_category_tree_load_ignore_patterns(dms_category_tree *tree, const char *path);
// Creates the root categorizers and their children; any failed registration or setting fails.
pu_bool dms_category_tree_build(dms_category_tree *tree);
pu_bool dms_category_tree_set_restricted_value(dms_category_tree *tree, uint8_t value);
// Creates every categorizer's containers in one write transaction and starts the categorizers.
pu_bool dms_category_tree_start(dms_category_tree *tree, pcdsrdb *db);
void dms_category_tree_stop(dms_category_tree *tree);
void dms_category_tree_free(dms_category_tree *tree);
// The group whose event listener producers of content events call
// (pmsd_cds_categorizer_group_get_event_listener).
pmsd_cds_categorizer_group *dms_category_tree_get_group(dms_category_tree *tree);
// The category title of a key such as "{{CDS:Video}}" (see the tree's localised-titles flag).
pu_bool dms_category_tree_title(const dms_category_tree *tree, const char *key,
                                pu_uchar_array *out);
