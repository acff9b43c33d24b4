// file_mover: copies or moves one file or one directory tree between folders of this server on
// a job thread of its own, for the transfer manager's local-to-local tasks. A move between two
// folders under one same-volume root is a rename; anything else is copied in 128 KiB blocks
// (progress after each block), by copy_file_range where the kernel and both file systems allow it
// and by read and write elsewhere, and, for a move, the source is removed only once its copy is
// complete and flushed to the device.
//
// Decisions a reader would not guess:
// - Nothing is ever overwritten. A destination name that exists, or that matches one of the
//   directory patterns, becomes base(n).ext with n from 1 to 65533; files are created with
//   O_EXCL, directories with mkdir and renames refuse an existing target, and a name taken in
//   the meantime moves on to the next number.
// - Modes 0666 (files) and 0777 (directories) are given to what the mover made, through the
//   descriptor of what it made, never through a symbolic link.
// - Walks of a tree skip symbolic links, special files and the downloader's temporary files
//   (".dmsp-....dtcp"), and go at most 64 levels deep.
// - Path tests (top directories, a copy into itself, patterns) compare whole path components;
//   "[ID]" in a directory pattern stands for exactly one component.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

enum {
    FILE_MOVER_COPIED = 1,
    FILE_MOVER_MOVED = 2,
    FILE_MOVER_FAILED = 3,
    FILE_MOVER_CANCELLED = 4,
};
enum {
    FILE_MOVER_FILE_DONE = 1,
    FILE_MOVER_FILE_FAILED = 2,
    FILE_MOVER_FILE_CANCELLED = 3,
};

#define FILE_MOVER_BLOCK_SIZE (128u * 1024u)
#define FILE_MOVER_NAME_NUMBER_MAX 65533u
#define FILE_MOVER_DEPTH_MAX 64u
#define FILE_MOVER_RENAME_WAIT_MSEC 30000u

typedef void (*file_mover_status_handler)(int outcome, void *user);
typedef void (*file_mover_progress_handler)(uint64_t done, uint64_t total, void *user);
typedef void (*file_mover_before_file_hook)(const char *source, const char *destination,
                                            pu_bool move, void *user);
typedef void (*file_mover_after_file_hook)(int result, const char *source, void *user);

typedef struct file_mover {
    pu_mutex lock;
    pu_cond cond;
    const pu_str_array *sync_dirs;  // directory patterns, owned by the transfer tool
    pu_str_array same_volume_roots;
    pu_str_array top_dirs;
    pu_bool move;
    pu_bool running;
    pu_bool cancel;
    pu_uchar_array src_path;
    pu_uchar_array dst_path;  // the chosen destination once the job has picked it
    pu_uchar_array title;
    uint64_t total;
    uint64_t done;
    file_mover_status_handler status;
    file_mover_progress_handler progress;
    file_mover_before_file_hook before_file;
    file_mover_after_file_hook after_file;
    void *user;
} file_mover;

pu_bool file_mover_init(file_mover *mover);
void file_mover_free(file_mover *mover);
// Starts one job: source (a file or a directory) into the destination directory, named after
// the source, or after the title when the source is a top directory. Refused while a job runs.
pu_bool file_mover_start(file_mover *mover, const char *src, const char *dst, const char *title,
                         pu_bool move, file_mover_status_handler status,
                         file_mover_progress_handler progress,
                         file_mover_before_file_hook before_file,
                         file_mover_after_file_hook after_file, void *user);
// Returns once no job runs.
void file_mover_wait(file_mover *mover);
void file_mover_cancel(file_mover *mover);
pu_bool file_mover_is_running(file_mover *mover);
// The patterns are read while a job picks its name; the list must outlive the mover.
void file_mover_set_sync_dirs(file_mover *mover, const pu_str_array *patterns);
pu_bool file_mover_add_same_volume_root(file_mover *mover, const char *path);
void file_mover_clear_top_dirs(file_mover *mover);
pu_bool file_mover_add_top_dir(file_mover *mover, const char *path);
// True for the downloader's temporary files: a base name beginning with "." and a path ending
// in "dtcp".
pu_bool file_mover_is_temporary_download(const char *path);
// True when path matches the directory pattern ("[ID]" stands for one component).
pu_bool file_mover_pattern_matches(const char *pattern, const char *path);
