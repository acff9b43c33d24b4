// The automatic synchroniser: the plain file-system synchroniser (fs_sync.h) whose shared
// folders are watched by the inotify change detector. Every change the detector reports
// becomes a synchronisation request for just the changed files, sub-folders or folders, and
// the crawler carries the requests out on its idle events while the detector runs. It has no
// scheduled synchronisation. Users reach it through the same operations table as the plain
// synchroniser.
#pragma once

#include "server/sync/fs_sync.h"

// The arguments of fs_sync_create without the UPnP stack. NULL when something cannot be made.
fs_sync *fs_sync_auto_create(pcdsrdb *db, const pmedia_parser_factory_list *registry,
                             pmetadata_populator_manager *manager, const char *temp_dir,
                             pmsd_cacher *cache, const char *root_title, dms_rdb *rdb,
                             const dms_resource_strings *resources);

// Installs the detector's watch and event filters of the automatic synchroniser sync: a
// directory matching one of its ignore patterns is not watched, an event whose path (watched
// directory + name) matches one is dropped, an event without a name passes. The patterns are
// fixed before the start and read without the synchroniser's lock.
pu_bool fs_sync_auto_set_detector_filters(fs_sync *sync);
