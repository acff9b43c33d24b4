// What the synchronisation task's two source files share: the scratch buffers of a run and
// small helpers on objects and batches.
#pragma once

#include <string>

#include "av/pav_didl_object.h"
#include "crawler/pcrawler_fs_task.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"

struct pcrawler_fs_task_scratch {
    std::string id;  // the container whose children are cached
    bool valid = false;
    pu_uchar_array text;
    pu_array children;         // pav_didl_object
    pu_str_array top_folders;  // pemra:file of the root's children, read when the run starts
    uint32_t walk_ms = 0;
    pcrawler_fs_task_scratch();
    ~pcrawler_fs_task_scratch();
    pcrawler_fs_task_scratch(const pcrawler_fs_task_scratch &) = delete;
    pcrawler_fs_task_scratch &operator=(const pcrawler_fs_task_scratch &) = delete;
    void invalidate() { valid = false; }
};

namespace pcrawler_fs_task_detail {

// The value of an attribute by interned name; NULL when absent.
const char *attribute(const pav_didl_object *object, const char *interned);
const char *file_of(const pav_didl_object *object);
// The attribute read as a UPnP boolean; false when absent.
bool flag_of(const pav_didl_object *object, const char *interned);
// Exactly one object parsed from a DIDL-Lite text (a trailing NUL is ignored).
bool parse_one(const char *data, size_t length, pav_didl_object *out);
// Canceled, or stopped after waiting out a suspension.
bool canceled_or_stopped(pcrawler_fs_task *task);
// A failed step: the interrupt error sets the resync flag; the batch is ended by force.
void step_failed(pcrawler_fs_task *task, bool end_failed);
// A notification inside the batch, ended with outcome 1.
bool notify(pcrawler_fs_task *task, int type, pav_didl_object *object, const char *path);
void count_created(pcrawler_fs_task *task);
bool wait_for_space(pcrawler_fs_task *task);
// The first res still carries an importUri: an upload has not finished.
bool is_receiving_upload(const pav_didl_object *object);
// Keep the cached children right after a write of the run, so that a write into another
// container (the items of a subfolder) does not make the next folder re-read its parent's
// children: an object created or updated under the cached container is read back in its
// stored form and added or replaced, a destroyed child is removed. A destroyed container
// elsewhere may hold the cached one, and anything that cannot be followed drops the cache.
void child_written(pcrawler_fs_task *task, const char *parent_id, const char *object_id);
void child_destroyed(pcrawler_fs_task *task, const pav_didl_object *object);

}  // namespace pcrawler_fs_task_detail
