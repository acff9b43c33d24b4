// Files and directories in the library's conventions: descriptors are plain ints (-1 none),
// every operation returns a pu_bool and delivers data through out-parameters, reads and writes
// restart when a signal interrupts them, offsets and sizes are 64-bit, and a rename across file
// systems falls back to copy, flush and delete. Nothing here logs; on failure the platform's
// errno is left in place. Files are created 0644, directories 0755 (less the umask).
#pragma once

#include <dirent.h>

#include "util/pu_types.h"

typedef struct pu_file_status {
    uint8_t is_dir;  // 1 for a directory
    int32_t mtime;   // modification time, seconds since the epoch
    uint64_t size;   // bytes
} pu_file_status;

typedef struct pu_file_system_status {
    uint64_t total;      // block size * blocks
    uint64_t available;  // block size * blocks available to unprivileged users
    uint64_t used;       // total - available
} pu_file_system_status;

// A directory listing; NULL when none.
typedef DIR *pu_dir;

int pu_file_stdin(void);
int pu_file_stdout(void);
int pu_file_stderr(void);

// Names and paths.
char pu_file_separator(void);
// The one-byte string "\r" (a carriage return).
const char *pu_file_line_feed(void);
// The bytes that may not appear in a file name: "/".
const char *pu_file_get_invalid_file_name_chars(void);
pu_bool pu_file_is_absolute_path(const char *path);
// Points just after the last "." when it follows the last "/"; else at the terminating NUL.
const char *pu_file_get_suffix(const char *path);

// Status (symbolic links followed).
pu_bool pu_file_get_status(const char *path, pu_file_status *out);
pu_bool pu_file_get_fstatus(int fd, pu_file_status *out);
// Exists and is not a directory (devices and pipes count as files).
pu_bool pu_file_is_file(const char *path);
pu_bool pu_file_is_dir(const char *path);
// Sets access and modification time to seconds since the epoch.
pu_bool pu_file_set_time(const char *path, int32_t time);
pu_bool pu_file_get_system_status(const char *path, pu_file_system_status *out);

// Opening: *fd is -1 on failure.
pu_bool pu_file_open_read(int *fd, const char *path);
// Write only; fails when the file exists.
pu_bool pu_file_open_create(int *fd, const char *path);
// Write only, created or emptied.
pu_bool pu_file_open_truncate(int *fd, const char *path);
pu_bool pu_file_open_truncate_tmp(int *fd, const char *path);
// As pu_file_open_truncate for the program's own state (databases, settings, lists): the file
// is readable by its owner alone (0600), also when it existed with a wider mode.
pu_bool pu_file_open_truncate_private(int *fd, const char *path);
// Narrows an existing file to its owner (0600); for files another library creates, such as a
// database, right after it made them.
pu_bool pu_file_make_private(const char *path);
// Write only, created when missing, contents kept; writing starts at offset 0.
pu_bool pu_file_open_write(int *fd, const char *path);
// Read and write, created when missing, contents kept.
pu_bool pu_file_open_readwrite(int *fd, const char *path);

// True for -1 without doing anything.
pu_bool pu_file_close(int fd);
// One read; *count 0 means end of file.
pu_bool pu_file_read(int fd, void *buffer, size_t size, size_t *count);
// One write; *count may be short.
pu_bool pu_file_write(int fd, const void *data, size_t length, size_t *count);
pu_bool pu_file_write_all(int fd, const void *data, size_t length);
// Forces the file's data (not its metadata) to the device.
pu_bool pu_file_flush(int fd);
// Positions from the start; the new position goes to *pos unless pos is NULL.
pu_bool pu_file_seek_set(int fd, uint64_t offset, uint64_t *pos);
pu_bool pu_file_seek_pos(int fd, uint64_t *pos);
// Reads at most size bytes once and stores the text before the first CR or LF, NUL-terminated.
// False when the file cannot be read or the line fills the whole buffer.
pu_bool pu_file_get_first_line(const char *path, char *buffer, size_t size);

// Removes a file (not a directory).
pu_bool pu_file_remove(const char *path);
// Copies contents, permission bits and times. Refuses a target that is the source itself or
// not a regular file (without waiting on a FIFO or device) and does not follow a symbolic link
// at the target; a failed copy removes the partial target only when it created the target.
pu_bool pu_file_copy(const char *source, const char *target);
// Renames; across file systems copies (flushed to the device) and then removes the source.
// Refuses a target that is the source itself.
pu_bool pu_file_rename(const char *source, const char *target);
// pu_file_rename, retried every 300 ms until it succeeds or msec have passed since the first
// failure (at least one retry).
pu_bool pu_file_rename_wait(const char *source, const char *target, uint32_t msec);

// Directories. pu_dir_make creates one level; an existing directory counts as success.
pu_bool pu_dir_make(const char *path);
// Removes an empty directory.
pu_bool pu_dir_remove(const char *path);
pu_bool pu_dir_open(pu_dir *dir, const char *path);
// The next entry's name without "." and ".."; NULL at the end. Valid until the next read or
// close.
const char *pu_dir_read(pu_dir dir);
pu_bool pu_dir_close(pu_dir dir);
