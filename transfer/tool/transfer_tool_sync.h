// Re-synchronisation of the shared folder that holds a path, which the transfer tool asks for
// after it has written, moved or removed files so that the content database follows the disk.
// The shared folders are the direct children of "FS-Folder" in the content database; the
// folder is matched at path component boundaries.
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "server/sync/fs_sync.h"
#include "util/pu_types.h"

// What the transfer tool hands to the helper: its content database and the ContentDirectory's
// file-system synchroniser.
typedef struct transfer_tool_sync_target {
    pcdsrdb *db;
    fs_sync *sync;
} transfer_tool_sync_target;

// Asks the synchroniser to synchronise the first shared folder holding path; false when no
// shared folder holds it or the synchroniser refuses.
pu_bool transfer_tool_sync_directory(const transfer_tool_sync_target *target, const char *path);
