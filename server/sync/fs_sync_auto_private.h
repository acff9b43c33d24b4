// The automatic synchroniser's record and its change handler, shared with its tests.
#pragma once

#include <atomic>

#include "server/sync/fs_sync_auto.h"
#include "server/sync/fs_sync_private.h"
#include "media/pmedia_detector.h"

typedef struct fs_sync_auto {
    fs_sync_impl head;            // a complete plain synchroniser, built in place
    fs_sync_operations base_ops;  // the plain table, whose slots the overrides call
    pmedia_detector detector;
    std::atomic<bool> detector_started;
} fs_sync_auto;

static inline fs_sync_auto *fs_sync_auto_of(fs_sync *sync) {
    return reinterpret_cast<fs_sync_auto *>(sync);
}

// The detector's event handler (user: the fs_sync_auto): one report of the watched folder
// root with the folders touched (sub_roots) and the changed entries (files); either list may
// be NULL.
void fs_sync_auto_on_change(const char *root, const pu_str_array *sub_roots,
                            const pu_str_array *files, void *user);
// Makes the detector's targets the shared folders: targets no longer shared are removed, new
// shared folders added, the others keep their watches. False when the targets cannot be read
// or one cannot be removed.
pu_bool fs_sync_auto_refresh_targets(fs_sync_auto *sync);
